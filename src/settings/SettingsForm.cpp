/*
 * Lays out a settings page as a scrolling column of group boxes and gives its controls the names
 * that assistive technology reads. The constructor closes the column with a stretch, and sections
 * and footers are inserted just before it, so they appear in the order of the calls. Creating a
 * form also installs the accessibility factory, which answers for combo boxes that have an
 * accessible name and leaves other widgets to Qt.
 */
#include "settings/SettingsForm.h"

#include "platform/SymbolImage.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace orvella {

SettingsForm::SettingsForm(const QString &objectName, QWidget *parent)
    : QScrollArea(parent)
{
    // Comes first because Qt keeps the accessible interface it once made for a widget; a combo box
    // queried before the factory is installed would keep the standard one.
    installPickerAccessibleNames();
    setObjectName(objectName);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setBackgroundRole(QPalette::Window);
    auto *content = new QWidget(this);
    content->setObjectName(objectName + QStringLiteral("-content"));
    content->setBackgroundRole(QPalette::Window);
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(20, 16, 20, 16);
    m_column->setSpacing(14);
    // Takes the spare height, so short pages stay at the top. The insertions count on it being the
    // last item: with the stretch alone the count is 1 and the first section goes to index 0, the
    // next to index 1.
    m_column->addStretch(1);
    setWidget(content);
}

// `spokenName` is used only when the header is empty, to keep an untitled group from being
// nameless. The caller fills the returned layout, which belongs to the section.
QVBoxLayout *SettingsForm::addSection(const QString &header, const QString &objectName, const QString &spokenName)
{
    auto *section = new QGroupBox(header, widget());
    section->setObjectName(objectName);
    section->setAccessibleName(header.isEmpty() ? spokenName : header);
    auto *layout = new QVBoxLayout(section);
    layout->setSpacing(8);
    addSectionWidget(section);
    return layout;
}

void SettingsForm::addSectionWidget(QWidget *section)
{
    // Before the closing stretch.
    m_column->insertWidget(m_column->count() - 1, section);
}

// A section added afterwards lands below the footer, so call this last.
void SettingsForm::addFooter(QLabel *footer)
{
    m_column->insertWidget(m_column->count() - 1, footer);
}

QLabel *settingCaption(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *caption = new QLabel(parent);
    caption->setObjectName(objectName);
    // Set before the text, so that characters that look like markup are shown as they are.
    caption->setTextFormat(Qt::PlainText);
    caption->setText(text);
    caption->setWordWrap(true);
    caption->setAccessibleName(text);
    QFont font = caption->font();
    // Relative to the label's own font: 10 points become 8.5.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    caption->setFont(font);
    QPalette palette = caption->palette();
    palette.setColor(QPalette::WindowText, secondaryLabelColor(palette));
    caption->setPalette(palette);
    return caption;
}

QCheckBox *settingSwitch(const QString &label, const QString &objectName, QWidget *parent)
{
    auto *box = new QCheckBox(label, parent);
    box->setObjectName(objectName);
    box->setAccessibleName(label);
    return box;
}

namespace {

// A combo box read as what it chooses: its accessible name, its choice as the description, the
// list of choices as its child and "press" opening it.
class NamedPickerAccessible final : public QAccessibleWidget
{
public:
    explicit NamedPickerAccessible(QComboBox *picker)
        : QAccessibleWidget(picker, QAccessible::ComboBox)
    {
        addControllingSignal(QStringLiteral("currentIndexChanged(int)"));
    }

    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Name:
            return picker()->accessibleName();
        case QAccessible::Value:
        case QAccessible::Description:
            return picker()->currentText();
        default:
            return QAccessibleWidget::text(kind);
        }
    }
    int childCount() const override { return 1; }
    QAccessibleInterface *child(int index) const override
    {
        // The one child is the popup's list view; `indexOfChild` must stay the inverse of this.
        return index == 0 ? QAccessible::queryAccessibleInterface(picker()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && child->object() == picker()->view() ? 0 : -1;
    }
    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    void doAction(const QString &action) override
    {
        if (action == pressAction() || action == showMenuAction())
            picker()->showPopup();
    }

private:
    QComboBox *picker() const { return static_cast<QComboBox *>(object()); }
};

// Qt asks with the name of each class up the widget's inheritance, so subclasses of QComboBox
// arrive here too. Null passes the request on. The accessible name must be set before the first
// query, as it decides which interface the box gets.
QAccessibleInterface *namedPickerFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("QComboBox") || !object || static_cast<QComboBox *>(object)->accessibleName().isEmpty())
        return nullptr;
    return new NamedPickerAccessible(static_cast<QComboBox *>(object));
}

} // namespace

void installPickerAccessibleNames()
{
    // The static's initializer runs once per process, however many forms are created.
    static const bool installed = [] {
        QAccessible::installFactory(namedPickerFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace orvella
