#pragma once

#include "menubar/IndicatorState.h"

#include <QColor>
#include <QIcon>

#include <optional>

namespace orvella {

// The colours of the tray picture in one appearance.
struct MenuBarIconColors
{
    QColor green;       // listening badge
    QColor red;         // transcribing badge: the plain red in both appearances
    QColor orange;      // downloading arrow
    QColor purple;      // the QA build's glyph
    QColor label;       // an active glyph in the production build
};

MenuBarIconColors menuBarIconColors(bool isDark);
// Whether the application currently draws in a dark appearance (a dark window background).
bool menuBarAppearanceIsDark();
// The accent colour that marks attention: the palette's highlight.
QColor menuBarAccentColor();

// The tray picture of an indicator: an 18 x 18 icon drawn on demand at whatever size and
// scale the tray asks for. The glyph carries a badge at its bottom right (green dot while
// listening, red dot while transcribing, orange downward arrow while downloading) and a "?"
// over everything when the indicator needs attention. The plain idle picture of the
// production build is a mask, so desktops that recolour tray masks may do so.
QIcon createMenuBarIcon(const IndicatorState &indicator);

// Rendered pictures, one per indicator, build flavour, appearance and accent colour seen in
// this process. Main thread only.
namespace IconCache {

struct CacheKey
{
    IndicatorState indicator;
    bool isQA = false;
    bool isDark = false;
    size_t accentColorHash = 0;

    friend bool operator==(const CacheKey &, const CacheKey &) = default;
};

size_t qHash(const CacheKey &key, size_t seed = 0);

// The appearance and accent colour are read afresh on every call.
std::optional<QIcon> getIcon(const IndicatorState &indicator, bool isQA);
void setIcon(const QIcon &icon, const IndicatorState &indicator, bool isQA);
int count();

} // namespace IconCache

} // namespace orvella
