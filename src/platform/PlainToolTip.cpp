/*
 * Turns plain text into an escaped rich-text tooltip whose spaces and line breaks survive.
 */
#include "platform/PlainToolTip.h"

#include <QWidget>

namespace orvella {

QString plainToolTipText(const QString &text)
{
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

void setPlainToolTip(QWidget *widget, const QString &text)
{
    // Wrapping empty text would give a non-empty tooltip.
    widget->setToolTip(text.isEmpty() ? QString() : plainToolTipText(text));
    widget->setAccessibleDescription(text);
}

} // namespace orvella
