#pragma once

#include "core/library/SessionSpeakerAttribution.h"
#include "speakers/SpeakerAttributionTypes.h"

#include <QFrame>
#include <QList>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;
class QWidget;

namespace orvella {

// One detected speaker of the review: its title and badges, a quoted sample to play, the
// Identify menu (this is me, another speaker of the session, a stored speaker), the name
// field and the remember toggle. It holds no model: the sheet gives it values and one
// callback per control, each bound to one operation of the review model.
class SpeakerCardView : public QFrame
{
    Q_OBJECT
public:
    struct Values
    {
        core::UnidentifiedSpeaker speaker;
        bool isPlaying = false;
        bool audioEnabled = false;
        QList<core::UnidentifiedSpeaker> mergeCandidates;
        QList<KnownSpeakerCandidate> knownSpeakerCandidates;
        // While the sheet waits for its result to be stored, nothing on the card is editable.
        bool locked = false;
    };
    struct Callbacks
    {
        std::function<void(const core::SpeakerSegment &)> onPlay;
        std::function<void(const QString &)> onNameChange;
        std::function<void()> onRememberToggle;
        std::function<void(const core::UnidentifiedSpeaker &)> onMerge;
        std::function<void(const KnownSpeakerCandidate &)> onIdentify;
        std::function<void()> onMarkAsLocalUser;
        std::function<void(bool)> onNameFocusChange;
    };

    SpeakerCardView(Values values, Callbacks callbacks, QWidget *parent = nullptr);
    // Reports the lost focus of its name field.
    ~SpeakerCardView() override;

    void setValues(Values values);
    const Values &values() const { return m_values; }
    QLineEdit *nameField() const { return m_nameField; }
    // The Identify menu, its entries up to date.
    QMenu *identifyMenu();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render(bool first);
    void rebuildMenu();

    Values m_values;
    Callbacks m_callbacks;
    std::optional<QString> m_shownName; // the model's name the field last followed
    bool m_menuBuilt = false;
    bool m_nameFocused = false;
    bool m_followingModel = false;

    QLabel *m_title = nullptr;
    QLabel *m_unconfirmed = nullptr;
    QLabel *m_recognized = nullptr;
    QToolButton *m_identify = nullptr;
    QMenu *m_menu = nullptr;
    QLabel *m_dot = nullptr;
    QWidget *m_sample = nullptr;
    QLabel *m_sampleText = nullptr;
    QPushButton *m_play = nullptr;
    QLabel *m_sampleRange = nullptr;
    QLabel *m_audioNote = nullptr;
    QLabel *m_localUser = nullptr;
    QWidget *m_nameRow = nullptr;
    QLineEdit *m_nameField = nullptr;
    QWidget *m_savedNote = nullptr;
    QCheckBox *m_remember = nullptr;
    QLabel *m_rememberDetail = nullptr;
};

} // namespace orvella
