/*
 * Builds the checklist of expected languages and the short label that sums up the selection. The
 * sheet keeps no selection of its own: a toggle or "Clear All" edits the mirrors of the shared
 * SettingsEditor, and refresh() then sets every checkbox, the button and the status from those
 * mirrors. A change made elsewhere reaches the sheet the same way, through mirrorsChanged. An
 * empty set stands for no restriction, not for no language.
 */
#include "settings/ExpectedLanguagesSheet.h"

#include "settings/SettingsEditor.h"
#include "settings/SettingsForm.h"

#include <QCheckBox>
#include <QCollator>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace orvella {

namespace {

// Compares the displayed names by the rules of the default locale, ignoring case and reading
// digits as numbers. Names that compare equal keep their incoming order.
void sortByName(QList<core::SpeechLanguage> &languages)
{
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(languages.begin(), languages.end(), [&](const core::SpeechLanguage &a, const core::SpeechLanguage &b) {
        return collator.compare(a.displayName(), b.displayName()) < 0;
    });
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

QString expectedLanguagesLabel(const QSet<core::SpeechLanguage> &languages)
{
    if (languages.isEmpty())
        return QCoreApplication::translate("GeneralTab", "All Languages");
    // Three names are still spelled out; a fourth language switches the label to "4 selected".
    if (languages.size() > 3)
        return QCoreApplication::translate("GeneralTab", "%n selected", nullptr, int(languages.size()));
    // A QSet has no defined order, so without the sort the same selection could read differently
    // from one time to the next.
    QList<core::SpeechLanguage> sorted(languages.begin(), languages.end());
    sortByName(sorted);
    QStringList names;
    for (const core::SpeechLanguage &language : sorted)
        names.append(language.displayName());
    return names.join(QStringLiteral(", "));
}

QList<core::SpeechLanguage> ExpectedLanguagesSheet::localizedLanguages()
{
    QList<core::SpeechLanguage> languages;
    // The order here is the order shown. Each result is dereferenced unchecked, so a code added
    // here must be one that fromRawValue knows.
    for (const char *code : {"en", "de", "fr", "es", "sv"})
        languages.append(*core::SpeechLanguage::fromRawValue(QString::fromLatin1(code)));
    return languages;
}

QList<core::SpeechLanguage> ExpectedLanguagesSheet::otherLanguages()
{
    const QList<core::SpeechLanguage> localized = localizedLanguages();
    QList<core::SpeechLanguage> others;
    for (const core::SpeechLanguage &language : core::SpeechLanguage::allCases()) {
        // Leaving out the localized languages keeps the two sections disjoint. A language in both
        // would get two checkboxes, and m_boxes, keyed by raw value, would keep only the second
        // for refresh().
        if (!localized.contains(language))
            others.append(language);
    }
    sortByName(others);
    return others;
}

ExpectedLanguagesSheet::ExpectedLanguagesSheet(SettingsEditor *editor, QWidget *parent)
    : QDialog(parent)
    , m_editor(editor)
{
    setObjectName(QStringLiteral("expectedLanguagesSheet"));
    setAccessibleName(tr("Expected Languages"));
    setWindowTitle(tr("Expected Languages"));
    setFixedSize(300, 450);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto *title = new QLabel(tr("Expected Languages"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    auto *done = new QPushButton(tr("Done"), this);
    done->setObjectName(QStringLiteral("expectedLanguagesDone"));
    done->setAccessibleName(tr("Done"));
    // Makes Enter press "Done", which has nothing left to save because each toggle has already
    // been written.
    done->setDefault(true);
    done->setAutoDefault(true);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(done);
    layout->addLayout(header);
    layout->addWidget(divider(this));

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("expectedLanguagesList"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *list = new QWidget(scroll);
    auto *listLayout = new QVBoxLayout(list);
    // Captures the constructor's locals by reference, which is fine only because it is called
    // within the constructor. The toggled handler inside outlives it and therefore copies its
    // language.
    const auto addSection = [&](const QString &header, const QString &objectName, const QList<core::SpeechLanguage> &languages) {
        auto *label = new QLabel(header, list);
        label->setObjectName(objectName);
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        listLayout->addWidget(label);
        for (const core::SpeechLanguage &language : languages) {
            auto *box = settingSwitch(language.displayName(), QStringLiteral("expectedLanguage_") + language.rawValue(), list);
            m_boxes.insert(language.rawValue(), box);
            listLayout->addWidget(box);
            connect(box, &QCheckBox::toggled, this, [this, language](bool on) {
                m_editor->edit([&](SettingsMirrors &m) {
                    if (on)
                        m.expectedLanguages.insert(language);
                    else
                        m.expectedLanguages.remove(language);
                });
                // Brings the count and "Clear All" up to date directly, without depending on the
                // edit to announce itself.
                refresh();
            });
        }
    };
    addSection(tr("Localized"), QStringLiteral("expectedLanguagesLocalized"), localizedLanguages());
    addSection(tr("All Languages"), QStringLiteral("expectedLanguagesAll"), otherLanguages());
    listLayout->addStretch(1);
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);
    layout->addWidget(divider(this));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(12, 12, 12, 12);
    m_clearAll = new QPushButton(tr("Clear All"), this);
    m_clearAll->setObjectName(QStringLiteral("expectedLanguagesClearAll"));
    m_clearAll->setAccessibleName(tr("Clear All"));
    // An auto-default button in a dialog becomes the default while it has the focus. Turned off
    // here, so that Enter does not clear the selection after tabbing to this button.
    m_clearAll->setAutoDefault(false);
    m_status = settingCaption(QString(), QStringLiteral("expectedLanguagesStatus"), this);
    m_status->setWordWrap(false);
    footer->addWidget(m_clearAll);
    footer->addStretch(1);
    footer->addWidget(m_status);
    layout->addLayout(footer);

    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_clearAll, &QPushButton::clicked, this, [this] {
        m_editor->edit([](SettingsMirrors &m) { m.expectedLanguages.clear(); });
        refresh();
    });
    connect(m_editor, &SettingsEditor::mirrorsChanged, this, &ExpectedLanguagesSheet::refresh);
    refresh();
}

void ExpectedLanguagesSheet::refresh()
{
    const QSet<core::SpeechLanguage> &selected = m_editor->mirrors().expectedLanguages;
    for (auto it = m_boxes.cbegin(); it != m_boxes.cend(); ++it) {
        // Without the blocker setChecked() would emit toggled, whose handler edits the settings
        // and calls refresh() again in the middle of this loop.
        const QSignalBlocker quiet(it.value());
        // The keys were made with rawValue() from existing languages, so converting them back is
        // expected to succeed and is not checked.
        it.value()->setChecked(selected.contains(*core::SpeechLanguage::fromRawValue(it.key())));
    }
    m_clearAll->setEnabled(!selected.isEmpty());
    // With nothing selected the text says that all languages are detected, in place of a count of
    // zero.
    const QString status = selected.isEmpty() ? tr("All languages will be detected")
                                              : tr("%n language(s) selected", nullptr, int(selected.size()));
    m_status->setText(status);
    m_status->setAccessibleName(status);
}

} // namespace orvella
