#pragma once

#include "speakers/SpeakerAttributionTypes.h"

#include <QHash>
#include <QList>
#include <QLocale>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace orvella {

class SpeakerAttributionViewModel;

// The review's speech that no detected speaker owns: a collapsible group (collapsed at first)
// listing each segment with a check box, its target and time range, a menu that gives it a
// target and a play button; below them a menu that gives every selected segment one target,
// and a field with "Use Name" that gives them a newly typed name. It reads and writes the
// review model only.
class UnassignedSpeechSection : public QWidget
{
    Q_OBJECT
public:
    UnassignedSpeechSection(SpeakerAttributionViewModel *model, QLocale locale, QWidget *parent = nullptr);

    QLineEdit *nameField() const { return m_nameField; }
    // While the sheet waits for its result to be stored, nothing here is editable.
    void setLocked(bool locked);

private:
    struct Row
    {
        QUuid segmentId;
        QCheckBox *check = nullptr;
        QLabel *range = nullptr;
        QToolButton *identify = nullptr;
        QMenu *menu = nullptr;
        QPushButton *play = nullptr;
    };

    void refresh();
    void refreshMenus();
    void fillMenu(QMenu *menu, const std::function<void(const std::optional<SpeechAssignment> &)> &assign,
                  const QString &namePrefix);
    void fillWhenShown(QMenu *menu, std::function<void(const std::optional<SpeechAssignment> &)> assign,
                       const QString &namePrefix);

    SpeakerAttributionViewModel *m_model;
    QLocale m_locale;
    bool m_locked = false;
    QList<SpeechAssignmentCandidate> m_menuCandidates;
    int m_candidatesRevision = 0; // counts the changes of m_menuCandidates

    QToolButton *m_disclosure = nullptr;
    QWidget *m_content = nullptr;
    QList<Row> m_rows;
    QToolButton *m_assignSelected = nullptr;
    QMenu *m_assignSelectedMenu = nullptr;
    QLineEdit *m_nameField = nullptr;
    QPushButton *m_useName = nullptr;
};

} // namespace orvella
