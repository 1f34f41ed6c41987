#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

namespace orvella {

// A symbol by name ("mic.badge.plus", "trash", "folder.badge.plus", ...) from the desktop's
// icon theme, with one of the style's standard icons where the theme has none, in one colour.
// A coloured picture (the style's, or a theme's without a symbolic form) keeps its colours.
// A name without a mapping shows the information symbol.
QPixmap symbolPixmap(const QString &systemImage, const QColor &color, int extent, qreal devicePixelRatio = 1.0);
QIcon symbolIcon(const QString &systemImage, const QColor &color, int extent = 16);
// The same icon, drawn only when a picture of it is first asked for (painted or measured), for
// controls that may never be shown, such as the buttons a toolbar hides until they apply.
// Whether it is null is known without drawing where the style has a picture for the symbol.
QIcon deferredSymbolIcon(const QString &systemImage, const QColor &color, int extent = 16);

// The untinted icon a symbol is drawn from (for views that let the icon follow the item's
// state); null where neither the theme nor the style has a fitting picture.
QIcon symbolSourceIcon(const QString &systemImage);

// The theme icon name a symbol is drawn from, empty where it comes from the style.
QString symbolThemeName(const QString &systemImage);
// Whether the symbol has its own icon mapping (an unknown one shows the information symbol).
bool isMappedSymbol(const QString &systemImage);

// The theme that supplies the symbols where the desktop names no icon theme (a bare window
// manager, a virtual display), as toolkits without a desktop do.
inline constexpr char kFallbackIconTheme[] = "Adwaita";
// Makes that theme the fallback when the platform names no theme and the theme is installed.
// Runs once per process (the first symbol asks for it too); true when it was installed.
bool installFallbackIconTheme();

// The colour of secondary texts: the palette's text colour, faded.
QColor secondaryLabelColor(const QPalette &palette);

} // namespace orvella
