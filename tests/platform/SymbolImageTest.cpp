// Symbols drawn from icon themes: the fallback theme a bare session gets, the tint of a
// one-colour symbol against the colours of a coloured picture, the style's picture where a
// theme has none, and the information symbol for a name without a mapping. The fallback theme
// is installed once per process, at the first symbol looked up: the tests of that first look-up
// run in a child process of their own, as the program's tests that ran before them in this one
// (all of them in one process, in any order) have looked up symbols already. A deferred symbol
// is drawn when first asked for.
#include "platform/SymbolImage.h"
#include "support/SymbolShapes.h"
#include "support/TestSession.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace orvella;
using namespace orvella::test;

namespace {

// The colours a picture shows where it is opaque.
QSet<QRgb> opaqueColours(const QPixmap &pixmap)
{
    QSet<QRgb> colours;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255)
                colours.insert(image.pixel(x, y) & 0xFFFFFFu);
    return colours;
}

// A theme of our own in a temporary folder, made the desktop's theme: one-colour and coloured
// pictures under the names the symbols ask for.
class GeneratedIconTheme
{
public:
    GeneratedIconTheme()
    {
        QDir root(folder.path());
        root.mkpath(QStringLiteral("GeneratedTheme/16x16/actions"));
        QFile index(root.filePath(QStringLiteral("GeneratedTheme/index.theme")));
        index.open(QIODevice::WriteOnly);
        index.write("[Icon Theme]\nName=GeneratedTheme\nDirectories=16x16/actions\n\n"
                    "[16x16/actions]\nSize=16\nContext=Actions\nType=Fixed\n");
        index.close();
        QIcon::setThemeSearchPaths({folder.path()});
        QIcon::setThemeName(QStringLiteral("GeneratedTheme"));
    }

    void add(const QString &name, const QList<QColor> &stripes)
    {
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        for (int i = 0; i < stripes.size(); ++i)
            painter.fillRect(QRect(2, 2 + i * 12 / int(stripes.size()), 12, 12 / int(stripes.size())), stripes.at(i));
        painter.end();
        image.save(folder.filePath(QStringLiteral("GeneratedTheme/16x16/actions/%1.png").arg(name)));
    }

private:
    QTemporaryDir folder;
};

// Runs the disabled test of that name in a child process, with the icon settings the platform
// gives a new process, and fails with its output when it fails there.
void runInNewProcess(const QString &test)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + test});
    ASSERT_TRUE(child.waitForFinished(120000)) << "the child process did not end";
    const QByteArray output = child.readAll();
    if (output.contains("[  SKIPPED ] 1 test"))
        ORVELLA_SKIP_NOT_APPLICABLE() << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace

TEST(SymbolImageTest, WithoutADesktopThemeTheInstalledFallbackThemeDrawsTheSymbols)
{
    runInNewProcess(QStringLiteral("SymbolImageNewProcess.DISABLED_WithoutADesktopThemeTheInstalledFallbackThemeDrawsTheSymbols"));
}

TEST(SymbolImageDesktopThemeTest, ADesktopThemeIsKeptAndItsPicturesAreTintedOnlyWhenOneColoured)
{
    runInNewProcess(QStringLiteral("SymbolImageNewProcess.DISABLED_ADesktopThemeIsKeptAndItsPicturesAreTintedOnlyWhenOneColoured"));
}

// Run in a child process by the tests above.
TEST(SymbolImageNewProcess, DISABLED_WithoutADesktopThemeTheInstalledFallbackThemeDrawsTheSymbols)
{
    // The test display names no theme, as a bare window manager does not.
    if (!QIcon::themeName().isEmpty() && QIcon::themeName() != QLatin1String("hicolor"))
        ORVELLA_SKIP_NOT_APPLICABLE() << "the platform names an icon theme";
    ASSERT_FALSE(QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                        QStringLiteral("icons/%1/index.theme").arg(QLatin1String(kFallbackIconTheme)))
                     .isEmpty())
        << "the fallback icon theme is not installed (scripts/debian-packages.txt names its package)";

    // Nothing was drawn yet: the symbols' first look-up installs the theme.
    EXPECT_TRUE(symbolThemeName(QStringLiteral("trash")).endsWith(QLatin1String("-symbolic")));
    EXPECT_EQ(QIcon::fallbackThemeName(), QLatin1String(kFallbackIconTheme));
    EXPECT_TRUE(installFallbackIconTheme()) << "asked again, the answer stays";

    // Symbols that used to show the information symbol or the style's few pictures, each now
    // drawn from a symbolic theme icon of its own shape.
    const QStringList names{QStringLiteral("trash"),       QStringLiteral("folder.badge.plus"), QStringLiteral("sidebar.right"),
                            QStringLiteral("square.and.arrow.up"), QStringLiteral("plus.magnifyingglass"),
                            QStringLiteral("minus.magnifyingglass"), QStringLiteral("clock"), QStringLiteral("person.2"),
                            // The help buttons' glyph and the uncertain-match badge: one symbol
                            // name each, so neither takes the other's picture.
                            QStringLiteral("questionmark.circle"), QStringLiteral("questionmark.diamond")};
    const QImage information = informationShape(16);
    QList<QImage> shapes;
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(isMappedSymbol(name));
        const QString theme = symbolThemeName(name);
        EXPECT_FALSE(theme.isEmpty()) << "drawn from the style, not the theme";
        EXPECT_FALSE(theme.startsWith(QLatin1String("dialog-information")));
        const QImage shape = symbolShape(symbolPixmap(name, Qt::black, 16), 16);
        EXPECT_FALSE(isBlankShape(shape));
        EXPECT_NE(shape, information);
        EXPECT_FALSE(shapes.contains(shape)) << "looks like another symbol of the list";
        shapes.append(shape);
    }
}

TEST(SymbolImageNewProcess, DISABLED_ADesktopThemeIsKeptAndItsPicturesAreTintedOnlyWhenOneColoured)
{
    GeneratedIconTheme theme;
    theme.add(QStringLiteral("user-trash-symbolic"), {QColor(0x2e, 0x34, 0x36)});
    theme.add(QStringLiteral("folder-new-symbolic"), {Qt::red, Qt::blue});

    // The desktop named a theme: no fallback theme is put before or after it.
    EXPECT_FALSE(installFallbackIconTheme());
    EXPECT_NE(QIcon::fallbackThemeName(), QLatin1String(kFallbackIconTheme));
    EXPECT_EQ(symbolThemeName(QStringLiteral("trash")), QStringLiteral("user-trash-symbolic"));

    // A one-colour picture takes the asked colour; a coloured one keeps its colours, which
    // tinting would fill into one blob.
    const QColor green(0x34, 0xC7, 0x59);
    EXPECT_EQ(opaqueColours(symbolPixmap(QStringLiteral("trash"), green, 16)), QSet<QRgb>{green.rgb() & 0xFFFFFFu});
    const QSet<QRgb> coloured = opaqueColours(symbolPixmap(QStringLiteral("folder.badge.plus"), green, 16));
    EXPECT_TRUE(coloured.contains(QColor(Qt::red).rgb() & 0xFFFFFFu));
    EXPECT_TRUE(coloured.contains(QColor(Qt::blue).rgb() & 0xFFFFFFu));
    EXPECT_FALSE(coloured.contains(green.rgb() & 0xFFFFFFu));

    // The extent asked for is kept when the theme only has a smaller picture.
    const QPixmap large = symbolPixmap(QStringLiteral("trash"), green, 32);
    EXPECT_EQ(large.size(), QSize(32, 32));
    EXPECT_FALSE(isBlankShape(symbolShape(large, 32)));
}

TEST(SymbolImageStylePictureTest, WhereTheThemeHasNoPictureTheStylesFittingOneOrNoneIsShown)
{
    GeneratedIconTheme theme; // an empty theme: every look-up misses

    struct Case
    {
        const char *symbol;
        std::optional<QStyle::StandardPixmap> style; // none: nothing fits, the control shows its text
    };
    const Case cases[] = {
        {"trash", QStyle::SP_TrashIcon},
        {"play.fill", QStyle::SP_MediaPlay},
        {"folder.badge.plus", QStyle::SP_FileDialogNewFolder},
        {"clock", std::nullopt},
        {"person.2", std::nullopt},
    };
    for (const Case &c : cases) {
        const QString name = QString::fromLatin1(c.symbol);
        SCOPED_TRACE(c.symbol);
        EXPECT_TRUE(symbolThemeName(name).isEmpty());
        const QPixmap drawn = symbolPixmap(name, Qt::black, 16);
        if (!c.style) {
            EXPECT_TRUE(drawn.isNull());
            EXPECT_TRUE(symbolIcon(name, Qt::black).isNull());
            continue;
        }
        const QPixmap style = QApplication::style()->standardIcon(*c.style).pixmap(16, 16);
        EXPECT_EQ(symbolShape(drawn, 16), symbolShape(style, 16));
    }
}

TEST(SymbolImageUnmappedTest, ANameWithoutAMappingStillShowsTheInformationSymbol)
{
    const UnmappedSymbolsAllowed asked;
    const QString unknown = QStringLiteral("questionmark.app.dashed");
    EXPECT_FALSE(isMappedSymbol(unknown));
    for (int extent : {12, 16, 32}) {
        SCOPED_TRACE(extent);
        const QPixmap drawn = symbolPixmap(unknown, Qt::black, extent);
        ASSERT_FALSE(drawn.isNull());
        EXPECT_EQ(drawn.size(), QSize(extent, extent));
        EXPECT_FALSE(isBlankShape(symbolShape(drawn, extent)));
        EXPECT_EQ(symbolShape(drawn, extent), symbolShape(symbolPixmap(QStringLiteral("info.circle"), Qt::black, extent), extent));
    }
    EXPECT_FALSE(symbolIcon(unknown, Qt::black).isNull());
}

TEST(SymbolImageDeferredTest, ADeferredSymbolIsDrawnWhenFirstAskedForAndThenAsTheSymbolIcon)
{
    GeneratedIconTheme theme;
    const QColor green(0x34, 0xC7, 0x59);
    // Made before the theme has its picture; drawn when first asked for, it comes from the
    // theme (made at once, it would be the style's coloured picture).
    const QIcon deferred = deferredSymbolIcon(QStringLiteral("trash"), green);
    EXPECT_FALSE(deferred.isNull());
    theme.add(QStringLiteral("user-trash-symbolic"), {QColor(0x2e, 0x34, 0x36)});
    const QPixmap drawn = deferred.pixmap(16, 16);
    EXPECT_EQ(opaqueColours(drawn), QSet<QRgb>{green.rgb() & 0xFFFFFFu});
    EXPECT_EQ(symbolShape(drawn, 16), symbolShape(symbolIcon(QStringLiteral("trash"), green).pixmap(16, 16), 16));

    // Where the theme has no picture: the style's, or none at all, as the symbol icon.
    struct Case
    {
        const char *symbol;
        bool drawn;
    };
    for (const Case &c : {Case{"play.fill", true}, Case{"clock", false}, Case{"person.2", false}}) {
        SCOPED_TRACE(c.symbol);
        const QString name = QString::fromLatin1(c.symbol);
        const QIcon icon = deferredSymbolIcon(name, Qt::black);
        EXPECT_EQ(icon.isNull(), !c.drawn);
        EXPECT_EQ(icon.pixmap(16, 16).isNull(), !c.drawn);
        if (c.drawn)
            EXPECT_EQ(symbolShape(icon.pixmap(16, 16), 16), symbolShape(symbolIcon(name, Qt::black).pixmap(16, 16), 16));
    }
}
