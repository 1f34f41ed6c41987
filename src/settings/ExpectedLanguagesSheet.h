#pragma once

#include "core/config/SpeechLanguage.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QSet>

class QCheckBox;
class QLabel;
class QPushButton;

namespace orvella {

class SettingsEditor;

// The text of the Expected Languages button: "All Languages" for none, the names sorted and
// joined with ", " for one to three, "<n> selected" for more.
QString expectedLanguagesLabel(const QSet<core::SpeechLanguage> &languages);

// The checklist of the languages expected in recordings while the speech language is
// automatic. Each checkbox writes the editor's expected languages at once (and so saves);
// "Done" only closes the sheet.
class ExpectedLanguagesSheet : public QDialog
{
    Q_OBJECT
public:
    explicit ExpectedLanguagesSheet(SettingsEditor *editor, QWidget *parent = nullptr);

    // The languages the interface is translated into, in this order.
    static QList<core::SpeechLanguage> localizedLanguages();
    // Every other language, sorted by name.
    static QList<core::SpeechLanguage> otherLanguages();

private:
    void refresh();

    SettingsEditor *m_editor;
    QHash<QString, QCheckBox *> m_boxes;
    QPushButton *m_clearAll;
    QLabel *m_status;
};

} // namespace orvella
