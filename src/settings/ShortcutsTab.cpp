/*
 * Builds a form with one recorder per shortcut name and explains refused combinations. The
 * recorders come from the shortcut facility; without one, disabled key fields show the defaults.
 * The rows share one hidden message label, which the facility's shortcutRefused signal fills and
 * moves under the row concerned, and which goes away when a shortcut changes or a field listens
 * again.
 */
#include "settings/ShortcutsTab.h"

#include "settings/SettingsForm.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvella {

namespace {

// nameText is the key matched against a shortcut name's text. label and comment are the source
// text and its disambiguation, translated when a label is asked for and not when the table is
// built.
struct Row
{
    const char *nameText;
    const char *label;
    const char *comment;
};

constexpr Row kRows[] = {
    {"startListening", "Start Listening:", "Label for start listening keyboard shortcut"},
    {"stopListening", "Stop Listening:", "Label for stop listening keyboard shortcut"},
    {"newSession", "New Session:", "Label for new session keyboard shortcut"},
    {"openLibrary", "Open Library:", "Label for open library keyboard shortcut"},
};

// A name outside the table gives an empty string, so its row would have no label and its title
// would be empty.
QString rowLabel(const QString &nameText)
{
    for (const Row &row : kRows) {
        if (nameText == QLatin1String(row.nameText))
            return QCoreApplication::translate("ShortcutsTab", row.label, row.comment);
    }
    return {};
}

} // namespace

QString ShortcutsTab::shortcutTitle(const QString &nameText)
{
    // The colon is cut after translation: "Open Library:" becomes "Open Library", while a
    // translation that ends otherwise stays whole.
    QString label = rowLabel(nameText);
    if (label.endsWith(QLatin1Char(':')))
        label.chop(1);
    return label;
}

ShortcutsTab::ShortcutsTab(KeyboardShortcuts *shortcuts, QList<KeyboardShortcutName> names, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("settings-tab-Shortcuts"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *form = new SettingsForm(QStringLiteral("settings-shortcuts-form"), this);
    layout->addWidget(form);

    const QString header = tr("Global Keyboard Shortcuts", "Section header for keyboard shortcuts");
    auto *section = new QGroupBox(header);
    section->setObjectName(QStringLiteral("settings-shortcuts"));
    section->setAccessibleName(header);
    auto *rows = new QFormLayout(section);
    // False both for a missing facility and for one that cannot work here; the recorders are still
    // built in either case.
    const bool available = shortcuts && shortcuts->isAvailable();
    if (!available) {
        const QString reason = shortcuts ? shortcuts->unavailableReason()
                                         : tr("Global shortcuts are not available in this session.");
        auto *unavailable = settingCaption(reason, QStringLiteral("shortcutsUnavailable"));
        rows->addRow(unavailable);
    }
    for (const KeyboardShortcutName &name : names) {
        const QString label = rowLabel(name.text);
        QWidget *recorder = nullptr;
        if (shortcuts) {
            recorder = shortcuts->makeRecorder(name, section);
        } else {
            // Shows the default shortcut; nothing here listens to this field, and it ends up
            // disabled because available is false without a facility.
            recorder = new QKeySequenceEdit(name.defaultShortcut, section);
            recorder->setObjectName(QStringLiteral("shortcutRecorder_") + name.text);
        }
        recorder->setAccessibleName(label);
        // A screen reader lands on the recorder's own field and clear button, not on the
        // recorder: they carry the row's name too.
        if (auto *field = recorder->findChild<QLineEdit *>()) {
            field->setAccessibleName(label);
            for (QToolButton *clear : field->findChildren<QToolButton *>())
                clear->setAccessibleName(tr("Clear %1", "Accessible name of the button that clears a keyboard shortcut")
                                             .replace(QLatin1String("%1"), shortcutTitle(name.text)));
        }
        recorder->setEnabled(available);
        rows->addRow(label, recorder);
    }
    m_refusal = settingCaption(QString(), QStringLiteral("shortcutRefusal"));
    m_refusal->hide();
    rows->addRow(m_refusal);
    form->addSectionWidget(section);
    form->addFooter(settingCaption(tr("These shortcuts work even when Orvella is in the background.", "Footer explaining global shortcuts"),
                                   QStringLiteral("shortcutsFooter")));

    if (shortcuts) {
        connect(shortcuts, &KeyboardShortcuts::shortcutRefused, this, [this, rows](const QString &nameText, const QString &holder) {
            // The holder's title is put in whole; it is never read as a format.
            const QString text = tr("That combination is already used for %1.").replace(QLatin1String("%1"), shortcutTitle(holder));
            m_refusal->setText(text);
            m_refusal->setAccessibleName(text);
            // Said right under the field that refused it.
            if (auto *recorder = findChild<QWidget *>(QStringLiteral("shortcutRecorder_") + nameText)) {
                // The row stays -1 for a widget that is not in this layout; the message then keeps
                // its place and is still shown.
                int row = -1;
                QFormLayout::ItemRole role;
                rows->getWidgetPosition(recorder, &row, &role);
                if (row >= 0) {
                    // takeRow removes the row without deleting the label, which removeRow would
                    // do, and hands over the layout items, which have to be deleted here.
                    const QFormLayout::TakeRowResult taken = rows->takeRow(m_refusal);
                    delete taken.labelItem;
                    delete taken.fieldItem; // the item, not the label it held
                    // Taking the message out may have moved the recorder up. With the message in
                    // row 1 and the recorder in row 3, the recorder is now in row 2 and the
                    // message goes to row 3, right after it; the old number would put it in row 4,
                    // one shortcut too low.
                    rows->getWidgetPosition(recorder, &row, &role);
                    rows->insertRow(row + 1, m_refusal);
                }
            }
            m_refusal->show();
        });
        connect(shortcuts, &KeyboardShortcuts::shortcutChanged, m_refusal, &QWidget::hide);
        // A field listening again is a new attempt.
        connect(shortcuts, &KeyboardShortcuts::listeningChanged, m_refusal, [this](bool listening) {
            // The end of listening leaves the message up, so a refusal can still be read.
            if (listening)
                m_refusal->hide();
        });
    }
}

} // namespace orvella
