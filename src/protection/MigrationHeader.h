#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

class QLabel;

namespace orvella {

// The heading block of every step of the library-key windows: a symbol in the step's colour
// beside a bold title and, when given, one explanatory line that wraps as far as it needs.
class MigrationHeader : public QWidget
{
    Q_OBJECT
public:
    MigrationHeader(const QString &title, const QString &systemImage, const std::optional<QString> &message,
                    const QColor &symbolColor, QWidget *parent = nullptr);

    QString title() const;
    std::optional<QString> message() const;
    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }

private:
    QLabel *m_title;
    QLabel *m_message = nullptr;
};

} // namespace orvella
