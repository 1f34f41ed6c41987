#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

namespace orvella {

// A symbol by name ("mic.badge.plus", "checkmark.circle.fill", ...) from the desktop's icon
// theme, with one of the style's standard icons where the theme has none, in one colour.
QPixmap symbolPixmap(const QString &systemImage, const QColor &color, int extent, qreal devicePixelRatio = 1.0);
QIcon symbolIcon(const QString &systemImage, const QColor &color, int extent = 16);

// The colour of secondary texts: the palette's text colour, faded.
QColor secondaryLabelColor(const QPalette &palette);

} // namespace orvella
