#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/library/LibrarySession.h"
#include "core/timeline/SessionSpeakerRegistry.h"

#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// The session inspector beside the viewer: "Session Info" with the date, duration, capture and
// transcription warnings, speakers, comment, transcript and audio sizes (with the audio's expiry)
// of one session, and its actions: add, edit or clear the comment (not while it records), edit
// the speakers (not while an analysis runs) and export, whose menu opens under the button's
// lower-left corner. An analysis error of the library is shown in red under the buttons.
class SessionDetailView : public QScrollArea
{
    Q_OBJECT
public:
    struct Inputs
    {
        core::LibraryViewModel *model = nullptr;
        std::function<core::OutputFormat()> configuredOutputFormat;
    };

    SessionDetailView(core::LibrarySession session, std::optional<core::SessionSpeakerRegistry> speakerRegistry, Inputs inputs,
                      QWidget *parent = nullptr);

    const core::LibrarySession &session() const { return m_session; }
    void setSpeakerRegistry(const std::optional<core::SessionSpeakerRegistry> &registry);

    // The value shown in the detail row titled `title` (empty when the row is absent).
    QString detailValue(const QString &rowObjectName) const;
    // The export menu while it is open.
    QMenu *exportMenu() const { return m_exportMenu; }

private:
    void rebuild();
    void refreshActions();
    void sessionsDidChange();
    QWidget *detailRow(QVBoxLayout *into, const QString &name, const QString &icon, const QString &title, const QString &value);
    void presentExportMenu();

    core::LibrarySession m_session;
    std::optional<core::SessionSpeakerRegistry> m_registry;
    Inputs m_inputs;
    QPointer<core::LibraryViewModel> m_model;
    QWidget *m_content = nullptr;
    QLabel *m_speakersValue = nullptr;
    QPushButton *m_editSpeakers = nullptr;
    QPushButton *m_export = nullptr;
    QWidget *m_exportAnchor = nullptr;
    QLabel *m_diarizationError = nullptr;
    QPointer<QMenu> m_exportMenu;
};

// The inspector and detail while no session is selected.
class NoSessionSelectedView : public QWidget
{
    Q_OBJECT
public:
    explicit NoSessionSelectedView(QWidget *parent = nullptr);
};

// The inspector and detail for several selected sessions: their number and stored bytes.
class MultipleSessionsSelectedView : public QWidget
{
    Q_OBJECT
public:
    MultipleSessionsSelectedView(int count, qint64 totalSize, QWidget *parent = nullptr);
};

} // namespace orvella
