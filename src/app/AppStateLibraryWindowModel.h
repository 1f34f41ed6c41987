/*
 * Declares the adapter through which the library window sees AppState and the speaker
 * identification callbacks as one LibraryAppState. Its owner constructs it, fills hooks() and
 * calls notifySpeakerIdentificationChanged() after a hooked fact changes, since plain functions
 * cannot signal by themselves. Overridden queries ask their source at the moment of the call, so a
 * service that was null once may be there the next time.
 */
#pragma once

#include "library/LibraryAppState.h"

#include <QPointer>

#include <functional>

namespace orvella {

class AppState;

namespace core {
// A forward declaration is enough for the shared_ptr below; the source file needs the full class
// to convert it to the two key interfaces.
class BiometricSecurityManager;
} // namespace core

// The library window's view of the application state. The library itself (readiness,
// recovery, services, configuration, locale) is the state's own. Speaker identification is
// reached through hooks that its owner sets; until `speakerAttributionPresentation` is set,
// the window shows no identification sheet, none of its activities and installs none of its
// callbacks.
class AppStateLibraryWindowModel final : public LibraryAppState
{
    Q_OBJECT
public:
    // Any member may be left empty, and each is tested on its own before use, so a partly filled
    // set is valid. A query then falls back to a default value and an action does nothing.
    struct Hooks
    {
        std::function<core::SpeakerAttributionPresentation()> speakerAttributionPresentation;
        std::function<void(const core::SpeakerAttributionPresentation &)> setSpeakerAttributionPresentation;
        // Read as a plain number and passed on unchanged; 0 is what callers get without this hook.
        std::function<quint64()> speakerAttributionRequestRevision;
        std::function<bool()> isPreparingSpeakerAttribution;
        std::function<double()> speakerAttributionProgress;
        std::function<std::optional<QString>()> speakerAttributionPrepareError;
        std::function<QStringList()> sessionsNeedingSpeakerIdentification;
        std::function<core::SpeakerRefinementProgress()> speakerRefinement;
        std::function<std::optional<QString>()> speakerRefinementLabel;
        std::function<std::optional<QUuid>()> speakerAnalysisWarningId;
        std::function<bool()> speakerAnalysisWarningPresented;
        // The getter above and this setter are independent functions, so the owner should set both
        // or a written value cannot be read back.
        std::function<void(bool presented, std::optional<QUuid> warningId)> setSpeakerAnalysisWarningPresented;
        std::function<void(QUuid warningId, bool proceed)> respondToSpeakerAnalysisWarning;
        // Receives its arguments by value and may keep them; the caller has moved its own copies
        // away.
        std::function<void(QString sessionId, core::LibraryWorkspaceRoute route, std::optional<core::SessionSpeakerBundle> bundle,
                           bool rerun)>
            requestSpeakerAttribution;
        std::function<std::shared_ptr<core::PendingSpeakerConfirmationStore>()> pendingSpeakerConfirmationStore;
        // The refinement queue's wait for the session, then the pending store's.
        std::function<QCoro::Task<>(QString sessionId)> joinBackgroundSpeakerPass;
        // The speaker analysis of a stored session, made on first use.
        std::function<std::shared_ptr<const SessionDiarizationServiceProtocol>()> diarizationService;
        // The id is a reference valid for the duration of the call, so a hook that works on later
        // has to copy it.
        std::function<void(const QString &sessionId)> markSessionIdentified;
    };

    explicit AppStateLibraryWindowModel(AppState *appState, QObject *parent = nullptr);

    // Gives write access to the stored set. Assigning a hook emits nothing, so follow a change
    // with notifySpeakerIdentificationChanged() if the window is already listening.
    Hooks &hooks() { return m_hooks; }
    // The owner of the hooked facts calls this after any of them changed.
    void notifySpeakerIdentificationChanged() { emit speakerIdentificationChanged(); }

    bool libraryIsReady() const override;
    bool libraryRecoveryNeedsAttention() const override;
    std::optional<QString> soundServerNotice() const override;
    void dismissSoundServerNotice() override;
    void startListening() override;
    std::shared_ptr<core::SessionIndex> sessionIndex() const override;
    std::shared_ptr<const core::SessionKeyProviding> sessionKeyProvider() const override;
    std::shared_ptr<const core::KeyDerivationProviding> keyDerivationProvider() const override;
    std::shared_ptr<core::SpeakerMemoryService> speakerMemoryService() const override;
    std::shared_ptr<SpeakerEmbeddingExtracting> embeddingExtractor() const override;
    std::shared_ptr<GDPRComplianceServiceProtocol> gdprService() const override;
    std::shared_ptr<const SessionDiarizationServiceProtocol> diarizationService() const override;
    std::shared_ptr<AudioPlaybackProviding> audioPlaybackProvider() const override;
    std::shared_ptr<AudioImportServiceProtocol> audioImportService() const override;
    // Can be called without a state; the service is then requested with null keys and a null
    // index.
    std::shared_ptr<SessionServiceProtocol> makeWindowSessionService() const override;
    bool retainsAudio() const override;
    QLocale locale() const override;

    // True as soon as speakerAttributionPresentation is set, whatever the other hooks hold.
    bool hasSpeakerIdentification() const override;
    core::SpeakerAttributionPresentation speakerAttributionPresentation() const override;
    void setSpeakerAttributionPresentation(const core::SpeakerAttributionPresentation &presentation) override;
    quint64 speakerAttributionRequestRevision() const override;
    bool isPreparingSpeakerAttribution() const override;
    double speakerAttributionProgress() const override;
    std::optional<QString> speakerAttributionPrepareError() const override;
    QStringList sessionsNeedingSpeakerIdentification() const override;
    core::SpeakerRefinementProgress speakerRefinement() const override;
    std::optional<QString> speakerRefinementLabel() const override;
    std::optional<QUuid> speakerAnalysisWarningId() const override;
    bool speakerAnalysisWarningPresented() const override;
    void setSpeakerAnalysisWarningPresented(bool presented, std::optional<QUuid> warningId) override;
    void respondToSpeakerAnalysisWarning(QUuid warningId, bool proceed) override;
    void requestSpeakerAttribution(QString sessionId, core::LibraryWorkspaceRoute route,
                                   std::optional<core::SessionSpeakerBundle> bundle, bool rerun) override;
    std::shared_ptr<core::PendingSpeakerConfirmationStore> pendingSpeakerConfirmationStore() const override;
    QCoro::Task<> joinBackgroundSpeakerPass(QString sessionId) override;
    std::shared_ptr<core::SpeakerMatchingService> speakerMatchingService() const override;
    void markSessionIdentified(const QString &sessionId) override;

private:
    // Returns the concrete manager, from which both key provider overrides are derived, so the
    // lookup and its null checks live in one place.
    std::shared_ptr<core::BiometricSecurityManager> securityManager() const;
    // Weak and not owned: it reads as null after the state is destroyed, and the state-backed
    // methods test it first.
    QPointer<AppState> m_appState;
    // Called synchronously on the caller's thread. What the functions capture must outlive this
    // object or be guarded by the hook itself.
    Hooks m_hooks;
};

} // namespace orvella
