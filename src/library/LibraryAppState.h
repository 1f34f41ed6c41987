#pragma once

#include "core/library/LibraryActivity.h"
#include "core/library/LibraryWorkspaceRoute.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/SpeakerAttributionPresentation.h"

#include <QCoroTask>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <QUuid>

#include <memory>
#include <optional>

namespace orvella {

class AudioImportServiceProtocol;
class AudioPlaybackProviding;
class GDPRComplianceServiceProtocol;
class SessionDiarizationServiceProtocol;
class SessionServiceProtocol;
class SpeakerEmbeddingExtracting;

namespace core {
class KeyDerivationProviding;
class PendingSpeakerConfirmationStore;
class SessionIndex;
class SessionKeyProviding;
class SpeakerMatchingService;
class SpeakerMemoryService;
} // namespace core

// What the library window reads of the application state and asks of it. The application's
// single state implements it (`AppStateLibraryWindowModel`); tests use a double. Main thread.
//
// Speaker identification (the sheet, its progress and the background speaker pass) belongs to
// a subsystem of its own: while `hasSpeakerIdentification()` is false, the window shows no
// identification sheet, reports none of its activities and installs none of its callbacks on
// the library model.
class LibraryAppState : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // ---- The library ----------------------------------------------------------------------------
    virtual bool libraryIsReady() const = 0;
    virtual bool libraryRecoveryNeedsAttention() const = 0;

    // ---- The sound server ---------------------------------------------------------------------------
    // What the window says about the sound server (none runs for a start, or it went away and
    // ended a recording); none when there is nothing to say.
    virtual std::optional<QString> soundServerNotice() const = 0;
    virtual void dismissSoundServerNotice() = 0;
    // "Start Listening" as the menu's: the permissions are looked at again first.
    virtual void startListening() = 0;

    // Absent until the library opens.
    virtual std::shared_ptr<core::SessionIndex> sessionIndex() const = 0;
    // The library's key, as session-key and as key-derivation provider (one object in the
    // application).
    virtual std::shared_ptr<const core::SessionKeyProviding> sessionKeyProvider() const = 0;
    virtual std::shared_ptr<const core::KeyDerivationProviding> keyDerivationProvider() const = 0;
    virtual std::shared_ptr<core::SpeakerMemoryService> speakerMemoryService() const = 0;
    virtual std::shared_ptr<SpeakerEmbeddingExtracting> embeddingExtractor() const = 0;
    virtual std::shared_ptr<GDPRComplianceServiceProtocol> gdprService() const = 0;
    virtual std::shared_ptr<const SessionDiarizationServiceProtocol> diarizationService() const = 0;
    virtual std::shared_ptr<AudioPlaybackProviding> audioPlaybackProvider() const = 0;
    virtual std::shared_ptr<AudioImportServiceProtocol> audioImportService() const = 0;
    // A new session store for the window over the library as it is now.
    virtual std::shared_ptr<SessionServiceProtocol> makeWindowSessionService() const = 0;
    // The configuration's audio-retention switch.
    virtual bool retainsAudio() const = 0;
    // The interface locale.
    virtual QLocale locale() const = 0;

    // ---- Speaker identification -------------------------------------------------------------------
    virtual bool hasSpeakerIdentification() const = 0;
    virtual core::SpeakerAttributionPresentation speakerAttributionPresentation() const = 0;
    virtual void setSpeakerAttributionPresentation(const core::SpeakerAttributionPresentation &presentation) = 0;
    virtual quint64 speakerAttributionRequestRevision() const = 0;
    virtual bool isPreparingSpeakerAttribution() const = 0;
    virtual double speakerAttributionProgress() const = 0;
    virtual std::optional<QString> speakerAttributionPrepareError() const = 0;
    virtual QStringList sessionsNeedingSpeakerIdentification() const = 0;
    virtual core::SpeakerRefinementProgress speakerRefinement() const = 0;
    virtual std::optional<QString> speakerRefinementLabel() const = 0;
    // The pending compressed-audio question, by its identifier.
    virtual std::optional<QUuid> speakerAnalysisWarningId() const = 0;
    virtual bool speakerAnalysisWarningPresented() const = 0;
    virtual void setSpeakerAnalysisWarningPresented(bool presented, std::optional<QUuid> warningId) = 0;
    virtual void respondToSpeakerAnalysisWarning(QUuid warningId, bool proceed) = 0;
    // Asks for the session's identification; returns at once. The window never passes an
    // accepted lower-fidelity revision.
    virtual void requestSpeakerAttribution(QString sessionId, core::LibraryWorkspaceRoute route,
                                           std::optional<core::SessionSpeakerBundle> bundle, bool rerun) = 0;
    virtual std::shared_ptr<core::PendingSpeakerConfirmationStore> pendingSpeakerConfirmationStore() const = 0;
    // Resumes once the session's background speaker pass is over: the refinement queue's wait,
    // then the pending-confirmation store's. Never throws.
    virtual QCoro::Task<> joinBackgroundSpeakerPass(QString sessionId) = 0;
    // Recognises voices across sessions, for the review's suggestions; absent until the
    // library opens.
    virtual std::shared_ptr<core::SpeakerMatchingService> speakerMatchingService() const = 0;
    // The review saved or skipped the session's speakers: it leaves the pending list, its
    // waiting confirmation is dropped and a background refinement still running for it
    // publishes nothing over the user's answer.
    virtual void markSessionIdentified(const QString &sessionId) = 0;

    // Audio retention is on and sessions wait for identification.
    bool hasPendingSpeakerIdentification() const
    {
        return hasSpeakerIdentification() && retainsAudio() && !sessionsNeedingSpeakerIdentification().isEmpty();
    }
    // The identification's preparation and the background speaker pass as footer activities.
    QList<core::LibraryActivity> libraryActivities() const;

Q_SIGNALS:
    void libraryIsReadyChanged(bool ready);
    void libraryRecoveryNeedsAttentionChanged(bool needsAttention);
    void soundServerNoticeChanged();
    void configurationChanged();
    // Any fact of the speaker identification changed; the window reads them all again.
    void speakerIdentificationChanged();
};

} // namespace orvella
