/*
 * Lays out a heading block: an icon at the left and, in a column that takes the remaining width, a
 * bold title with an optional message under it.
 */
#include "protection/MigrationHeader.h"

#include "protection/KeyWindowStyle.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvella {

MigrationHeader::MigrationHeader(const QString &title, const QString &systemImage,
                                 const std::optional<QString> &message, const QColor &symbolColor, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("migration-header"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    // The icon scales with the font: a text height of 16 gives an extent of 32.
    const int titleExtent = fontMetrics().height() * 2;
    auto *icon = new keywindow::DecorativeIcon(systemImage, symbolColor, titleExtent, this);
    icon->setObjectName(QStringLiteral("migration-header-symbol"));
    // Top alignment keeps the icon beside the title when the message wraps to several lines.
    row->addWidget(icon, 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setSpacing(6);
    column->setContentsMargins(0, 0, 0, 0);
    m_title = new keywindow::HeadingLabel(title, this);
    m_title->setObjectName(QStringLiteral("migration-header-title"));
    QFont titleFont = m_title->font();
    // A label font of 10 points becomes 13.5 points.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    column->addWidget(m_title);
    // Without a message no label is made and m_message stays null, which message() reports as
    // nullopt. An empty string still makes a label.
    if (message) {
        m_message = keywindow::wrappingLabel(*message, this);
        m_message->setObjectName(QStringLiteral("migration-header-message"));
        m_message->setStyleSheet(
            QStringLiteral("color: %1;").arg(keywindow::color(keywindow::Tone::secondary, this).name()));
        column->addWidget(m_message);
    }
    row->addLayout(column, 1);
}

QString MigrationHeader::title() const { return m_title->text(); }

std::optional<QString> MigrationHeader::message() const
{
    if (!m_message)
        return std::nullopt;
    return m_message->text();
}

} // namespace orvella
