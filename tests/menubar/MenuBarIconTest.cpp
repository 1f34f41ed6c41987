// The rendered tray picture: the badge of each recording status at its place and in its
// colour, the attention mark, the glyph's tint, the mask flag and the cache.
#include "support/TestSession.h"
#include "menubar/MenuBarIcon.h"
#include "platform/AppRuntimeIdentity.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QProcess>

using namespace orvella;
using Status = IndicatorState::RecordingStatus;

namespace {

constexpr int kScale = 4; // render at 72 x 72 so a point covers 4 x 4 pixels

// The colour at a point of the 18 x 18 canvas (y down).
QColor colorAt(const QImage &image, double x, double y)
{
    return image.pixelColor(int(x * kScale), int(y * kScale));
}

bool near(const QColor &a, const QColor &b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

QImage render(const IndicatorState &indicator)
{
    return createMenuBarIcon(indicator).pixmap(QSize(18 * kScale, 18 * kScale)).toImage();
}

int countNear(const QImage &image, const QRect &canvasRect, const QColor &color)
{
    int count = 0;
    for (int y = canvasRect.top() * kScale; y < (canvasRect.bottom() + 1) * kScale; ++y)
        for (int x = canvasRect.left() * kScale; x < (canvasRect.right() + 1) * kScale; ++x)
            count += near(image.pixelColor(x, y), color) ? 1 : 0;
    return count;
}

// Sets the application palette for one test and puts the old one back.
class PaletteScope
{
public:
    explicit PaletteScope(const QPalette &palette)
        : m_saved(QApplication::palette())
    {
        QApplication::setPalette(palette);
    }
    ~PaletteScope() { QApplication::setPalette(m_saved); }

private:
    QPalette m_saved;
};

QPalette palette(bool dark, QColor accent)
{
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(0xf6, 0xf5, 0xf4));
    p.setColor(QPalette::Highlight, accent);
    return p;
}

} // namespace

TEST(MenuBarIconTest, BadgeOfEachStatusAtTheBottomRightInItsColour)
{
    for (bool dark : {false, true}) {
        PaletteScope scope(palette(dark, QColor(0x35, 0x84, 0xe4)));
        const MenuBarIconColors colors = menuBarIconColors(dark);
        // The badge's middle (14, 14); inside the arrow's head (14, 15.5) and its shaft (14, 11).
        const QImage listening = render(IndicatorState::listening);
        EXPECT_TRUE(near(colorAt(listening, 14, 14), colors.green)) << "dark " << dark;
        const QImage transcribing = render(IndicatorState::transcribing);
        EXPECT_TRUE(near(colorAt(transcribing, 14, 14), QColor(255, 0, 0))) << "dark " << dark;
        const QImage downloading = render(IndicatorState::downloading);
        EXPECT_TRUE(near(colorAt(downloading, 14, 15.5), colors.orange)) << "dark " << dark;
        EXPECT_TRUE(near(colorAt(downloading, 14, 11), colors.orange)) << "dark " << dark;
        // The arrow narrows to its tip: beside the shaft there is no orange.
        EXPECT_FALSE(near(colorAt(downloading, 11, 11), colors.orange)) << "dark " << dark;

        const QRect badgeArea(10, 10, 8, 8);
        for (const QColor &badge : {colors.green, QColor(255, 0, 0), colors.orange})
            EXPECT_EQ(countNear(render(IndicatorState::paused), badgeArea, badge), 0) << "paused has no badge";
        // Nothing of the listening badge strays to the top of the canvas.
        EXPECT_EQ(countNear(listening, QRect(0, 0, 18, 9), colors.green), 0);
    }
    EXPECT_NE(menuBarIconColors(false).green, menuBarIconColors(true).green);
    EXPECT_EQ(menuBarIconColors(false).red, menuBarIconColors(true).red);
}

TEST(MenuBarIconTest, AttentionMarkIsDrawnInTheAccentColourOverTheMiddle)
{
    const QColor accent(0xE0, 0x1B, 0x84);
    PaletteScope scope(palette(false, accent));
    const QRect middle(5, 3, 8, 12);
    EXPECT_EQ(countNear(render(IndicatorState::listening), middle, accent), 0);
    const QImage attention = render({Status::listening, true});
    EXPECT_GT(countNear(attention, middle, accent), 40);
    // The badge stays under the mark.
    EXPECT_TRUE(near(colorAt(attention, 14.5, 14.5), menuBarIconColors(false).green));
    // An error shows the paused picture without a badge but with the mark.
    const QImage error = render({Status::paused, true});
    EXPECT_GT(countNear(error, middle, accent), 40);
    EXPECT_EQ(countNear(error, QRect(10, 10, 8, 8), menuBarIconColors(false).green), 0);
}

TEST(MenuBarIconTest, IdleGlyphIsAMaskAndAnActiveOneIsTintedWithTheLabelColour)
{
    PaletteScope scope(palette(false, QColor(0x35, 0x84, 0xe4)));
    // A point inside the microphone capsule of the glyph.
    const QColor idle = colorAt(render(IndicatorState::paused), 9, 5);
    const QColor active = colorAt(render(IndicatorState::listening), 9, 5);
    EXPECT_GT(idle.alpha(), 200);
    // The tint covers the glyph where it is painted, blended over it by the tint's own alpha.
    const QColor label = menuBarIconColors(false).label;
    const double a = label.alphaF();
    const QColor tinted(int(label.red() * a + idle.red() * (1 - a)), int(label.green() * a + idle.green() * (1 - a)),
                        int(label.blue() * a + idle.blue() * (1 - a)), idle.alpha());
    EXPECT_TRUE(near(active, tinted, 4)) << active.name(QColor::HexArgb).toStdString();
    EXPECT_FALSE(near(idle, active));
    EXPECT_TRUE(createMenuBarIcon(IndicatorState::paused).isMask());
    EXPECT_FALSE(createMenuBarIcon(IndicatorState::listening).isMask());
    // Speakers waiting make the idle picture active: no longer a mask.
    EXPECT_FALSE(createMenuBarIcon({Status::paused, true}).isMask());
}

TEST(MenuBarIconTest, CacheReturnsTheSameIconUntilAppearanceOrAccentChange)
{
    const QIcon first = [] {
        PaletteScope scope(palette(false, QColor(0x35, 0x84, 0xe4)));
        const QIcon a = createMenuBarIcon(IndicatorState::transcribing);
        const QIcon b = createMenuBarIcon(IndicatorState::transcribing);
        EXPECT_EQ(a.cacheKey(), b.cacheKey());
        return a;
    }();
    const int entries = IconCache::count();
    {
        PaletteScope scope(palette(true, QColor(0x91, 0x41, 0xac)));
        EXPECT_NE(createMenuBarIcon(IndicatorState::transcribing).cacheKey(), first.cacheKey());
    }
    {
        PaletteScope scope(palette(false, QColor(0x26, 0xa2, 0x69)));
        EXPECT_NE(createMenuBarIcon(IndicatorState::transcribing).cacheKey(), first.cacheKey());
    }
    EXPECT_EQ(IconCache::count(), entries + 2) << "earlier entries stay";
    PaletteScope scope(palette(false, QColor(0x35, 0x84, 0xe4)));
    EXPECT_EQ(createMenuBarIcon(IndicatorState::transcribing).cacheKey(), first.cacheKey());
}

// Runs in a child process started with the QA flavour (the build identity is fixed per
// process); skipped in the production process itself.
TEST(MenuBarIconQAFlavourTest, GlyphIsPurpleAndNeverAMask)
{
    if (!AppRuntimeIdentity::current().isQA())
        ORVELLA_SKIP_NOT_APPLICABLE() << "runs in the QA child process";
    PaletteScope scope(palette(false, QColor(0x35, 0x84, 0xe4)));
    const QColor purple = menuBarIconColors(false).purple;
    for (const IndicatorState &state : {IndicatorState::paused, IndicatorState::listening}) {
        const QIcon icon = createMenuBarIcon(state);
        EXPECT_FALSE(icon.isMask());
        const QImage image = icon.pixmap(QSize(18 * kScale, 18 * kScale)).toImage();
        EXPECT_TRUE(near(image.pixelColor(9 * kScale, 5 * kScale), purple))
            << image.pixelColor(9 * kScale, 5 * kScale).name(QColor::HexArgb).toStdString();
    }
}

TEST(MenuBarIconTest, QABuildDrawsThePurpleGlyph)
{
    ASSERT_FALSE(AppRuntimeIdentity::current().isQA());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVELLA_FLAVOUR"), QStringLiteral("qa"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=MenuBarIconQAFlavourTest.*"), QStringLiteral("--gtest_also_run_disabled_tests=0")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("SKIPPED"))) << output.toStdString();
}
