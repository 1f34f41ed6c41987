#pragma once

#include <QString>

QT_FORWARD_DECLARE_CLASS(QWidget)

namespace orvella {

// Shows `text` as the widget's tooltip character for character (Qt would otherwise guess
// whether a name is markup), and gives assistive technologies the same text as the widget's
// description: they read the tooltip when no description is set, markup and all.
void setPlainToolTip(QWidget *widget, const QString &text);

// The tooltip form of `text`: rich text that shows exactly the characters of `text`.
QString plainToolTipText(const QString &text);

} // namespace orvella
