/*
 * Builds the small widgets and colours that the key windows share. Tones become colours from a
 * widget's palette or fixed values, those colours tint the symbol pixmaps, and the icon, label and
 * box builders put the pixmaps next to plain text. The icon and heading constructors also register
 * one accessibility factory, which picks a screen-reader role by class name.
 */
#include "protection/KeyWindowStyle.h"

#include "platform/SymbolImage.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvella::keywindow {

namespace {

// Qt calls this with class names from the object's meta-object chain, so the strings must match
// the namespaced Q_OBJECT names exactly. Returning null leaves the object to Qt's other factories.
QAccessibleInterface *keyWindowAccessibleFactory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (className == QLatin1String("orvella::keywindow::HeadingLabel"))
        return new QAccessibleWidget(widget, QAccessible::Heading, static_cast<QLabel *>(widget)->text());
    if (className == QLatin1String("orvella::keywindow::DecorativeIcon")) {
        class Hidden : public QAccessibleWidget
        {
        public:
            using QAccessibleWidget::QAccessibleWidget;
            QAccessible::State state() const override
            {
                QAccessible::State s = QAccessibleWidget::state();
                // Screen readers pass over items marked invisible, while the pixmap is still
                // drawn.
                s.invisible = true;
                return s;
            }
        };
        return new Hidden(widget, QAccessible::Graphic);
    }
    return nullptr;
}

} // namespace

void installAccessibilityRoles()
{
    // The static initialiser runs once per process, so constructors can call this freely without
    // adding the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(keyWindowAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

QColor color(Tone tone, const QWidget *widget)
{
    const QPalette palette = widget ? widget->palette() : QApplication::palette();
    switch (tone) {
    case Tone::accent:
        return palette.color(QPalette::Highlight);
    case Tone::green:
        return QColor(0x2e, 0x9d, 0x4f);
    case Tone::red:
        return QColor(0xd7, 0x3a, 0x3a);
    case Tone::secondary:
        return palette.color(QPalette::PlaceholderText);
    // Leaves the switch for the window text colour below, which also serves an unlisted value.
    case Tone::normal:
        break;
    }
    return palette.color(QPalette::WindowText);
}

QPixmap symbolPixmap(const QString &systemImage, const QColor &tint, int extent)
{
    // The qualifier is needed: without it this function would call itself.
    return orvella::symbolPixmap(systemImage, tint, extent);
}

QIcon symbolIcon(const QString &systemImage, const QColor &tint)
{
    QIcon icon;
    // Several sizes let QIcon pick a close match instead of scaling one pixmap.
    for (int extent : {16, 24, 32, 48})
        icon.addPixmap(symbolPixmap(systemImage, tint, extent));
    return icon;
}

DecorativeIcon::DecorativeIcon(const QString &systemImage, const QColor &tint, int extent, QWidget *parent)
    : QLabel(parent)
{
    installAccessibilityRoles();
    setPixmap(symbolPixmap(systemImage, tint, extent));
    setFixedSize(extent, extent);
    setProperty("systemImage", systemImage);
}

HeadingLabel::HeadingLabel(const QString &text, QWidget *parent)
    : QLabel(parent)
{
    installAccessibilityRoles();
    setTextFormat(Qt::PlainText);
    setText(text);
    setAccessibleName(text);
    setWordWrap(true);
}

QLabel *wrappingLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    // Fixed vertical size: the text takes every line it needs and is never cut off.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // The layout then asks for the height at the real width, so a narrower label wraps into more
    // lines and grows.
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

SymbolLabel::SymbolLabel(const QString &text, const QString &systemImage, Tone tone, bool callout, QWidget *parent)
    : QWidget(parent)
    , m_icon(nullptr)
    , m_text(wrappingLabel(text, this))
    , m_callout(callout)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    if (callout) {
        QFont font = m_text->font();
        // A 10 point font becomes 9.2 points.
        font.setPointSizeF(font.pointSizeF() * 0.92);
        m_text->setFont(font);
    }
    m_icon = new DecorativeIcon(systemImage, color(tone, this), 16, this);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    setContent(text, systemImage, tone);
}

void SymbolLabel::setContent(const QString &text, const QString &systemImage, Tone tone)
{
    m_text->setText(text);
    setAccessibleName(text);
    m_icon->setPixmap(symbolPixmap(systemImage, color(tone, this), 16));
    m_icon->setProperty("systemImage", systemImage);
    setProperty("tone", int(tone));
    if (tone == Tone::normal) {
        // Clears the colour of an earlier tone so that the label follows its palette again.
        m_text->setStyleSheet(QString());
    } else {
        // name() yields #rrggbb, so Tone::green gives "color: #2e9d4f;".
        m_text->setStyleSheet(QStringLiteral("color: %1;").arg(color(tone, this).name()));
    }
}

QString SymbolLabel::text() const { return m_text->text(); }

// The title goes into a heading row, not the box's built-in title, so the accessible name is set
// separately. Content added to the box's layout lands below that row.
QGroupBox *groupBox(const QString &title, const QString &systemImage, QWidget *parent)
{
    auto *box = new QGroupBox(parent);
    auto *column = new QVBoxLayout(box);
    auto *heading = new QWidget(box);
    auto *headingRow = new QHBoxLayout(heading);
    headingRow->setContentsMargins(0, 0, 0, 0);
    headingRow->setSpacing(6);
    headingRow->addWidget(new DecorativeIcon(systemImage, color(Tone::normal, box), 16, heading));
    auto *label = new QLabel(heading);
    label->setTextFormat(Qt::PlainText);
    label->setText(title);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    headingRow->addWidget(label, 1);
    column->addWidget(heading);
    box->setAccessibleName(title);
    return box;
}

// The host must not have a layout yet. In a host 1000 wide the column stops at 680 and the stretch
// takes the other 320; at 500 it fills the host and leaves 460 for content between the margins.
QBoxLayout *installFrame(QWidget *host)
{
    auto *outer = new QHBoxLayout(host);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget(host);
    column->setObjectName(QStringLiteral("key-window-frame"));
    column->setMinimumWidth(440);
    column->setMaximumWidth(680);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    return layout;
}

} // namespace orvella::keywindow
