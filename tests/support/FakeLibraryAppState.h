/*
 * Stands in for the application state by answering most getters straight from public fields, which
 * a test fills before or while the code under test reads them. Nothing watches those fields, so an
 * assignment alone goes unnoticed: `setReady` and `changed` send the signals that make listeners
 * read again. Requests coming the other way are appended to logs or counted, and only a few of
 * them also alter the state that the getters report. No work is started by any request, so a test
 * plays the outcome itself by setting fields and signalling.
 */
#pragma once

#include "library/LibraryAppState.h"

#include "core/library/KeyProviding.h"
#include "core/library/SessionIndex.h"
#include "core/library/SpeakerMemoryService.h"

#include <QList>

namespace orvella::test {

// The application state as the library window sees it, with every fact settable and every
// request recorded. Speaker identification is available unless `identificationAvailable` is
// false.
class FakeLibraryAppState final : public LibraryAppState
{
    Q_OBJECT
public:
    // The arguments of one `requestSpeakerAttribution` call, kept in full so a test can compare
    // them later. An empty `bundle` means the caller passed none.
    struct AttributionRequest
    {
        QString sessionId;
        core::LibraryWorkspaceRoute route;
        std::optional<core::SessionSpeakerBundle> bundle;
        bool rerun = false;
    };

    bool ready = true;
    bool recoveryNeedsAttention = false;
    std::optional<QString> soundServer;
    int startListeningRequests = 0;
    std::shared_ptr<core::SessionIndex> index;
    std::shared_ptr<core::SessionKeyProviding> sessionKeys;
    std::shared_ptr<core::KeyDerivationProviding> derivationKeys;
    std::shared_ptr<core::SpeakerMemoryService> memory;
    std::shared_ptr<GDPRComplianceServiceProtocol> rights;
    std::shared_ptr<AudioPlaybackProviding> audio;
    std::shared_ptr<AudioImportServiceProtocol> importer;
    // Called anew for each window session service, so the function decides whether windows share
    // one service or get their own. Left empty, windows get a null service.
    std::function<std::shared_ptr<SessionServiceProtocol>()> sessionServiceFactory;
    bool retain = true;

    // Read only by `hasSpeakerIdentification`; the other getters do not consult it. Setting it to
    // false leaves `matching`, `memory` and the pending list as they were, so a test that wants
    // those gone must clear them too.
    bool identificationAvailable = true;
    std::shared_ptr<core::SpeakerMatchingService> matching;
    QStringList identifiedSessions;
    core::SpeakerAttributionPresentation presentation;
    quint64 requestRevision = 0;
    bool preparing = false;
    double progress = 0;
    std::optional<QString> prepareError;
    QStringList needingIdentification;
    core::SpeakerRefinementProgress refinement;
    std::optional<QString> refinementLabel;
    std::optional<QUuid> warningId;
    bool warningPresented = false;
    // Every attempt to show or hide the warning, including those that name another warning and so
    // change nothing.
    QList<std::pair<bool, std::optional<QUuid>>> warningPresentedWrites;
    QList<std::pair<QUuid, bool>> warningAnswers;
    QList<AttributionRequest> attributionRequests;
    QList<core::SpeakerAttributionPresentation> presentationWrites;
    QStringList joinedPasses;
    int sessionServicesMade = 0;

    // Emits even when the value is the same as before, so a test can repeat the notification. The
    // field is written first because a directly connected slot may call `libraryIsReady` during
    // the emit.
    void setReady(bool value)
    {
        ready = value;
        emit libraryIsReadyChanged(value);
    }
    // To be called after writing the identification fields directly, such as
    // `needingIdentification`, `progress` or `refinement`; one signal covers any number of changes
    // made before it.
    void changed() { emit speakerIdentificationChanged(); }

    bool libraryIsReady() const override { return ready; }
    bool libraryRecoveryNeedsAttention() const override { return recoveryNeedsAttention; }
    std::optional<QString> soundServerNotice() const override { return soundServer; }
    void dismissSoundServerNotice() override
    {
        // Cleared before the signal, so a listener that reads the notice again finds none.
        soundServer.reset();
        emit soundServerNoticeChanged();
    }
    void startListening() override { ++startListeningRequests; }
    std::shared_ptr<core::SessionIndex> sessionIndex() const override { return index; }
    std::shared_ptr<const core::SessionKeyProviding> sessionKeyProvider() const override { return sessionKeys; }
    std::shared_ptr<const core::KeyDerivationProviding> keyDerivationProvider() const override { return derivationKeys; }
    std::shared_ptr<core::SpeakerMemoryService> speakerMemoryService() const override { return memory; }
    std::shared_ptr<SpeakerEmbeddingExtracting> embeddingExtractor() const override { return nullptr; }
    std::shared_ptr<GDPRComplianceServiceProtocol> gdprService() const override { return rights; }
    std::shared_ptr<const SessionDiarizationServiceProtocol> diarizationService() const override { return nullptr; }
    std::shared_ptr<AudioPlaybackProviding> audioPlaybackProvider() const override { return audio; }
    std::shared_ptr<AudioImportServiceProtocol> audioImportService() const override { return importer; }
    std::shared_ptr<SessionServiceProtocol> makeWindowSessionService() const override
    {
        // The interface makes this method const, yet the count has to grow, hence the cast. It is
        // valid only while the fake itself is not declared const. The call is counted even when
        // there is no factory and null is returned.
        ++const_cast<FakeLibraryAppState *>(this)->sessionServicesMade;
        return sessionServiceFactory ? sessionServiceFactory() : nullptr;
    }
    bool retainsAudio() const override { return retain; }
    // Fixed rather than taken from the system, so text formatted with it does not vary with the
    // machine running the tests.
    QLocale locale() const override { return QLocale(QLocale::English, QLocale::UnitedStates); }

    bool hasSpeakerIdentification() const override { return identificationAvailable; }
    core::SpeakerAttributionPresentation speakerAttributionPresentation() const override { return presentation; }
    void setSpeakerAttributionPresentation(const core::SpeakerAttributionPresentation &value) override
    {
        // Logged as well as stored, because `presentation` keeps just the latest value while the
        // log shows each step in order, repeated values included.
        presentationWrites.append(value);
        presentation = value;
        emit speakerIdentificationChanged();
    }
    quint64 speakerAttributionRequestRevision() const override { return requestRevision; }
    bool isPreparingSpeakerAttribution() const override { return preparing; }
    double speakerAttributionProgress() const override { return progress; }
    std::optional<QString> speakerAttributionPrepareError() const override { return prepareError; }
    QStringList sessionsNeedingSpeakerIdentification() const override { return needingIdentification; }
    core::SpeakerRefinementProgress speakerRefinement() const override { return refinement; }
    std::optional<QString> speakerRefinementLabel() const override { return refinementLabel; }
    std::optional<QUuid> speakerAnalysisWarningId() const override { return warningId; }
    bool speakerAnalysisWarningPresented() const override { return warningPresented; }
    void setSpeakerAnalysisWarningPresented(bool value, std::optional<QUuid> id) override
    {
        warningPresentedWrites.append({value, id});
        // Only a write that names the current warning takes effect. With `warningId` A, a write of
        // false for B is logged but leaves `warningPresented` alone, and so does a write without
        // an identifier. No signal follows in either case.
        if (id && id == warningId)
            warningPresented = value;
    }
    // Records the answer only: `warningId` and `warningPresented` keep their values until the test
    // changes them.
    void respondToSpeakerAnalysisWarning(QUuid id, bool proceed) override { warningAnswers.append({id, proceed}); }
    void requestSpeakerAttribution(QString sessionId, core::LibraryWorkspaceRoute route,
                                   std::optional<core::SessionSpeakerBundle> bundle, bool rerun) override
    {
        // `requestRevision`, `preparing` and `presentation` stay untouched, so a request has no
        // visible effect until the test sets them and calls `changed`.
        attributionRequests.append({std::move(sessionId), std::move(route), std::move(bundle), rerun});
    }
    std::shared_ptr<core::PendingSpeakerConfirmationStore> pendingSpeakerConfirmationStore() const override { return nullptr; }
    QCoro::Task<> joinBackgroundSpeakerPass(QString sessionId) override
    {
        // A QCoro task starts running when it is called, so the identifier is logged even before
        // the caller awaits. The task then ends at once, as if no pass were left to wait for.
        joinedPasses.append(sessionId);
        co_return;
    }
    std::shared_ptr<core::SpeakerMatchingService> speakerMatchingService() const override { return matching; }
    // As the application state does: off the pending list, and the window hears of it.
    void markSessionIdentified(const QString &sessionId) override
    {
        identifiedSessions.append(sessionId);
        // Removes each occurrence and does nothing for a session that is not listed; the signal is
        // sent in both cases, after both lists are up to date.
        needingIdentification.removeAll(sessionId);
        emit speakerIdentificationChanged();
    }
};

} // namespace orvella::test
