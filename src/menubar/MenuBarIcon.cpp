#include "menubar/MenuBarIcon.h"

#include "platform/AppRuntimeIdentity.h"

#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include <cmath>

// Resources live in a static library; without this call the linker may drop them.
static void initMenuBarResources() { Q_INIT_RESOURCE(orvella_menubar_resources); }

namespace orvella {

namespace {

constexpr qreal kCanvas = 18.0;
constexpr qreal kBadgeSize = 6.0;
const QString kGlyphPath = QStringLiteral(":/menubar/TrayIcon.svg");

// The glyph drawn at `pixels`, or a null image when it cannot be read. It is read through the
// image format plugin for SVG, which the start-up warm-up has loaded beside the main thread
// (with the SVG library behind it): the program does not link that library, whose loading at
// every start cost the main thread more than the glyph's drawing does.
QImage glyphImage(const QSize &pixels)
{
    static const bool resources = [] {
        initMenuBarResources();
        return true;
    }();
    Q_UNUSED(resources);
    QImageReader reader(kGlyphPath, "svg");
    reader.setScaledSize(pixels);
    QImage glyph = reader.read();
    if (glyph.isNull())
        return {};
    return glyph.format() == QImage::Format_ARGB32_Premultiplied ? glyph : glyph.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

struct IconContent
{
    bool isQA = false;
    bool isActive = false;
    IndicatorState::RecordingStatus recording = IndicatorState::RecordingStatus::paused;
    bool needsAttention = false;
};

// The glyph at the device size of `target`, tinted when a tint is given: the tint replaces
// the colour of every painted pixel and keeps its coverage.
void drawGlyph(QPainter &painter, const QRectF &target, const std::optional<QColor> &tint)
{
    const qreal scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QTransform &transform = painter.worldTransform();
    const qreal deviceScale = scale * std::max(std::abs(transform.m11()), std::abs(transform.m22()));
    const QSize pixels(qMax(1, int(std::ceil(target.width() * deviceScale))),
                       qMax(1, int(std::ceil(target.height() * deviceScale))));
    QImage glyph = glyphImage(pixels);
    if (glyph.isNull())
        return; // the badge and the attention mark are still drawn
    if (tint) {
        QPainter glyphPainter(&glyph);
        glyphPainter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        glyphPainter.fillRect(glyph.rect(), *tint);
    }
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    painter.drawImage(target, glyph);
}

// Draws the picture into the 18 x 18 canvas of the painter's current coordinates (y down).
void drawContent(QPainter &painter, const IconContent &content)
{
    const bool isDark = menuBarAppearanceIsDark();
    const MenuBarIconColors colors = menuBarIconColors(isDark);
    painter.setRenderHint(QPainter::Antialiasing);

    std::optional<QColor> tint;
    if (content.isQA)
        tint = colors.purple;
    else if (content.isActive)
        tint = colors.label;
    drawGlyph(painter, QRectF(0, 0, kCanvas, kCanvas), tint);

    // The badge sits in the bottom-right corner, one point in from both edges.
    const qreal x = kCanvas - kBadgeSize - 1;
    const QRectF badge(x, kCanvas - 1 - kBadgeSize, kBadgeSize, kBadgeSize);
    painter.setPen(Qt::NoPen);
    switch (content.recording) {
    case IndicatorState::RecordingStatus::paused:
        break;
    case IndicatorState::RecordingStatus::listening:
        painter.setBrush(colors.green);
        painter.drawEllipse(badge);
        break;
    case IndicatorState::RecordingStatus::transcribing:
        painter.setBrush(colors.red);
        painter.drawEllipse(badge);
        break;
    case IndicatorState::RecordingStatus::downloading: {
        const QRectF box = badge.adjusted(-1, -1, 1, 1);
        const qreal m = box.center().x();
        const qreal c = box.center().y() - 1; // one point above the middle, towards the shaft
        const qreal tip = box.bottom();
        const qreal top = box.top();
        QPainterPath arrow;
        arrow.moveTo(m, tip);
        arrow.lineTo(m + 4, c);
        arrow.lineTo(m + 1.5, c);
        arrow.lineTo(m + 1.5, top);
        arrow.lineTo(m - 1.5, top);
        arrow.lineTo(m - 1.5, c);
        arrow.lineTo(m - 4, c);
        arrow.closeSubpath();
        painter.fillPath(arrow, colors.orange);
        break;
    }
    }

    if (content.needsAttention) {
        QFont font = QGuiApplication::font();
        font.setPixelSize(14);
        font.setWeight(QFont::ExtraBold);
        painter.setFont(font);
        painter.setPen(menuBarAccentColor());
        painter.drawText(QRectF(0, 0, kCanvas, kCanvas), Qt::AlignCenter, QStringLiteral("?"));
    }
}

class MenuBarIconEngine final : public QIconEngine
{
public:
    explicit MenuBarIconEngine(IconContent content)
        : m_content(content)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        painter->save();
        painter->translate(rect.topLeft());
        painter->scale(rect.width() / kCanvas, rect.height() / kCanvas);
        drawContent(*painter, m_content);
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paint(&painter, image.rect(), mode, state);
        }
        return QPixmap::fromImage(std::move(image));
    }


    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine *clone() const override { return new MenuBarIconEngine(m_content); }
    QString key() const override { return QStringLiteral("OrvellaMenuBarIcon"); }

private:
    IconContent m_content;
};

QHash<IconCache::CacheKey, QIcon> &cache()
{
    static QHash<IconCache::CacheKey, QIcon> icons;
    return icons;
}

IconCache::CacheKey currentKey(const IndicatorState &indicator, bool isQA)
{
    return IconCache::CacheKey{indicator, isQA, menuBarAppearanceIsDark(), ::qHash(menuBarAccentColor().rgba())};
}

} // namespace

MenuBarIconColors menuBarIconColors(bool isDark)
{
    if (isDark)
        return {QColor(0x30, 0xD1, 0x58), QColor(0xFF, 0x00, 0x00), QColor(0xFF, 0x9F, 0x0A), QColor(0xBF, 0x5A, 0xF2),
                QColor(255, 255, 255, 217)};
    return {QColor(0x34, 0xC7, 0x59), QColor(0xFF, 0x00, 0x00), QColor(0xFF, 0x95, 0x00), QColor(0xAF, 0x52, 0xDE),
            QColor(0, 0, 0, 217)};
}

bool menuBarAppearanceIsDark()
{
    return QGuiApplication::palette().color(QPalette::Active, QPalette::Window).lightness() < 128;
}

QColor menuBarAccentColor()
{
    return QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight);
}

QIcon createMenuBarIcon(const IndicatorState &indicator)
{
    const bool isQA = AppRuntimeIdentity::current().isQA();
    if (std::optional<QIcon> cached = IconCache::getIcon(indicator, isQA))
        return *cached;
    QIcon icon(new MenuBarIconEngine(IconContent{isQA, indicator.isActive(), indicator.recording, indicator.needsAttention}));
    icon.setIsMask(!isQA && indicator.isIdle());
    IconCache::setIcon(icon, indicator, isQA);
    return icon;
}

namespace IconCache {

size_t qHash(const CacheKey &key, size_t seed)
{
    return qHashMulti(seed, key.indicator, key.isQA, key.isDark, key.accentColorHash);
}

std::optional<QIcon> getIcon(const IndicatorState &indicator, bool isQA)
{
    const auto found = cache().constFind(currentKey(indicator, isQA));
    if (found == cache().constEnd())
        return std::nullopt;
    return *found;
}

void setIcon(const QIcon &icon, const IndicatorState &indicator, bool isQA)
{
    cache().insert(currentKey(indicator, isQA), icon);
}

int count() { return int(cache().size()); }

} // namespace IconCache

} // namespace orvella
