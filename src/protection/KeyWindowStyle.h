#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>

class QBoxLayout;
class QGroupBox;
class QWidget;

// Shared look of the three library-key windows: symbol icons, colours, labelled boxes, the
// window frame and the decorative-icon and heading roles for assistive technologies.
namespace orvella::keywindow {

enum class Tone { accent, green, red, secondary, normal };

QColor color(Tone tone, const QWidget *widget = nullptr);

// The icon of a symbol name ("lock.shield", "key.horizontal", ...) from the desktop's icon
// theme, with a standard icon as fallback, tinted in `color`.
QIcon symbolIcon(const QString &systemImage, const QColor &color);
QPixmap symbolPixmap(const QString &systemImage, const QColor &color, int extent);

// An icon that assistive technologies skip.
class DecorativeIcon : public QLabel
{
    Q_OBJECT
public:
    DecorativeIcon(const QString &systemImage, const QColor &color, int extent, QWidget *parent = nullptr);
};

// A text that assistive technologies announce as a heading.
class HeadingLabel : public QLabel
{
    Q_OBJECT
public:
    explicit HeadingLabel(const QString &text, QWidget *parent = nullptr);
};

// A line of text with a leading symbol: "label with the symbol" of the key windows.
class SymbolLabel : public QWidget
{
    Q_OBJECT
public:
    SymbolLabel(const QString &text, const QString &systemImage, Tone tone, bool callout, QWidget *parent = nullptr);
    void setContent(const QString &text, const QString &systemImage, Tone tone);
    QString text() const;
    QLabel *textLabel() const { return m_text; }

private:
    DecorativeIcon *m_icon;
    QLabel *m_text;
    bool m_callout;
};

// A box with a symbol and a title above its content.
QGroupBox *groupBox(const QString &title, const QString &systemImage, QWidget *parent = nullptr);

// Every step's frame: a column 440 to 680 wide (ideal 500) with 20 of padding, 16 between
// blocks, at the leading edge of `host`. Returns the column's layout.
QBoxLayout *installFrame(QWidget *host);

// A wrapping plain-text label (never rich text).
QLabel *wrappingLabel(const QString &text, QWidget *parent = nullptr);

void installAccessibilityRoles();

} // namespace orvella::keywindow
