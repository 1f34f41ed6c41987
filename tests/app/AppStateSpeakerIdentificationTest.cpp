// Speaker identification on the real application state over an encrypted library in a
// temporary folder: what a session's speakers do when they arrive, the pending list across a
// restart and deletions, requests with their preparation and the compressed-audio question, and
// the background refinement on a virtual clock. The session store is the real one; the test can
// make one of its reads fail or find the session gone.
#include "AppStateRecordingFixture.h"
#include "support/TestSession.h"
#include "../core/speakers/VoiceFixture.h"

#include "core/compression/AudioPayloadFormat.h"
#include "core/library/LibrarySession.h"
#include "core/library/SessionService.h"
#include "core/library/TranscriptDirectories.h"
#include "core/speakers/PendingSpeakerConfirmationStore.h"
#include "platform/SessionDiarizationServiceProtocol.h"
#include "support/AwaitTask.h"

#include <cmath>

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

// Named, not anonymous: the test files of a batch share one translation unit.
namespace speaker_identification_tests {

// The library's store with a few reads the test can script.
class ScriptedStore final : public core::SessionService
{
public:
    using core::SessionService::SessionService;

    // The session whose lookups are counted, and the lookup (1, 2, ...) from which it is gone.
    QString watchedSession;
    // Zero switches the script off: `loadSession` then neither counts lookups nor hides the
    // session. Tests set it back to 0 before they read the store again, because the session
    // otherwise stays gone from that lookup on.
    int goneFromLookup = 0;
    int lookups = 0;
    QSet<QString> failingConfirmationLoads;
    QHash<QString, core::AudioPayloadFormat> formats;

    QCoro::Task<std::optional<core::LibrarySession>> loadSession(QString sessionId) override
    {
        // The order of the conditions matters, since `++lookups` runs only when the first two
        // hold: the watched session, with the script on. With `goneFromLookup` 2, the first lookup
        // counts to 1 and reads the real store, while the second counts to 2 and finds nothing, as
        // does each one after it.
        if (sessionId == watchedSession && goneFromLookup > 0 && ++lookups >= goneFromLookup)
            co_return std::nullopt;
        // The qualified name calls the base class's reading directly. An unqualified call would be
        // virtual, come back to this override and recurse without end.
        auto reading = core::SessionService::loadSession(sessionId);
        co_return co_await std::move(reading);
    }
    QCoro::Task<std::optional<core::SessionSpeakerBundle>> loadSpeakerConfirmation(QString sessionId) override
    {
        // The set is consulted at each call, so a test can script it before the state starts and
        // the startup scan already meets the failure. The throw happens inside the coroutine and
        // reaches the caller when it awaits the task.
        if (failingConfirmationLoads.contains(sessionId))
            throw OrvellaError(QStringLiteral("The confirmation could not be read."));
        auto reading = core::SessionService::loadSpeakerConfirmation(sessionId);
        co_return co_await std::move(reading);
    }
    // The store's own discard, with each call's end and failure counted.
    int discardsEnded = 0;
    QStringList failedDiscards;
    QCoro::Task<> discardSpeakerConfirmation(QString sessionId) override
    {
        // Both ways out raise `discardsEnded`, so a test can wait for a number of discards without
        // hanging when one fails. The failing id is appended before the counter goes up, which
        // means that whoever sees the final count also sees the failure. The rethrow lets the
        // caller meet the same exception as with the plain store.
        try {
            auto discarding = core::SessionService::discardSpeakerConfirmation(sessionId);
            co_await std::move(discarding);
        } catch (...) {
            failedDiscards << sessionId;
            ++discardsEnded;
            throw;
        }
        ++discardsEnded;
    }
    QCoro::Task<std::optional<core::AudioPayloadFormat>> audioPayloadFormat(QString sessionId) override
    {
        // A scripted format changes the answer and not the stored bytes: the session keeps the
        // uncompressed audio that `session()` wrote, but whoever asks is told otherwise. Sessions
        // without an entry get the real format, which is what `compressed()` in the refinement
        // tests relies on.
        if (formats.contains(sessionId))
            co_return formats.value(sessionId);
        auto reading = core::SessionService::audioPayloadFormat(sessionId);
        co_return co_await std::move(reading);
    }
};

QByteArray tonePcm(int seconds)
{
    // One channel of 32-bit floats at 16000 samples a second. Four seconds make 64000 samples, or
    // 256000 bytes. The buffer starts uninitialized, which is fine because the loop below writes
    // each sample, so its bound must keep matching this size.
    QByteArray pcm(qsizetype(16000) * seconds * qsizetype(sizeof(float)), Qt::Uninitialized);
    auto *samples = reinterpret_cast<float *>(pcm.data());
    // A 220 Hz sine with a peak of 0.3, well inside the range of -1 to 1. It carries no speech, so
    // a test that runs the real analysis asks `session(true)` for voices instead.
    for (int i = 0; i < 16000 * seconds; ++i)
        samples[i] = 0.3f * float(std::sin(2 * 3.14159265 * 220.0 * i / 16000.0));
    return pcm;
}

// The embedding has length 1, as 0.36 + 0.64 = 1, and is the same for each speaker built here, so
// speakers differ by label and not by voice. A known speaker gets a fresh random id per call: two
// bundles built separately with known speakers don't compare equal, and a test that compares must
// keep the one it passed in.
core::SpeakerSessionData speaker(const QString &label, bool known)
{
    core::SpeakerSessionData data;
    data.speakerId = label;
    data.embedding = {0.6f, 0.8f};
    data.totalSpeechDuration = 12;
    if (known)
        data.knownSpeakerId = QUuid::createUuid();
    return data;
}

core::SpeakerActivityInterval activity()
{
    core::SpeakerActivityInterval interval;
    interval.start = 1;
    interval.end = 3;
    return interval;
}

// `knownAndMicrophone`: a stored speaker on the system audio and an unnamed voice on the
// microphone, which is the person at this computer.
enum class Speakers { none, twoUnknown, knownOnly, knownWithActivity, activityOnly, knownAndMicrophone };

// Builds the bundle for one session from a named mix of speakers and activity. The unknown
// speakers are the ones without `knownSpeakerId`, and the expected counts in the tests follow from
// that: `twoUnknown` leads to an announcement with a count of 2.
core::SessionSpeakerBundle bundleFor(const QString &sessionId, Speakers speakers)
{
    core::SessionSpeakerBundle bundle;
    bundle.sessionId = sessionId;
    switch (speakers) {
    case Speakers::none:
        break;
    case Speakers::twoUnknown:
        bundle.speakerData = {speaker(QStringLiteral("S1"), false), speaker(QStringLiteral("S2"), false)};
        break;
    case Speakers::knownOnly:
        bundle.speakerData = {speaker(QStringLiteral("S1"), true)};
        break;
    case Speakers::knownWithActivity:
        bundle.speakerData = {speaker(QStringLiteral("S1"), true)};
        bundle.activityIntervals = {activity()};
        break;
    case Speakers::activityOnly:
        bundle.activityIntervals = {activity()};
        break;
    case Speakers::knownAndMicrophone: {
        // This voice has no `knownSpeakerId` either, so the source is the one thing that keeps it
        // from counting as somebody to name. The session with this mix is expected to stay off the
        // pending list, even with auto-show on.
        core::SpeakerSessionData microphone = speaker(QStringLiteral("S2"), false);
        microphone.source = core::AudioSource::microphone;
        bundle.speakerData = {speaker(QStringLiteral("S1"), true), microphone};
        break;
    }
    }
    return bundle;
}

// Holds one application state and the fakes it runs on. A test calls `start()` first, then usually
// `configure()`, and creates sessions through the store directly, so the state learns about a
// session when the test hands it a bundle, a request or a notification. `start()` can run a second
// time after `state.reset()`, over the same library folder and key, to act out a restart.
class SpeakerIdentification : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in `SetUp` keeps the test body from running, so without a usable folder
        // for the configuration nothing else is attempted.
        ASSERT_TRUE(configFolder.isValid());
        configuration = std::make_unique<core::ConfigurationManager>(
            core::ConfigurationManager::Options{configFolder.filePath(QStringLiteral("configuration.json")), {}});
        // The key has to be in the keyring before `start()` initializes the services, and it stays
        // the same for the whole test, so a second `start()` can read what the first one stored.
        library.keyring->setKeyringContent(LibraryFolder::randomKey());
        // Records the notifications in order of arrival. One that names no session has an invalid
        // `object` and is written down as `<all>`, which is how the expectations tell a general
        // refresh from a change to one session.
        center.addObserver(NotificationNames::sessionDataDidChange(), &observer, [this](const Notification &notification) {
            changes << (notification.object.isValid() ? notification.object.toString() : QStringLiteral("<all>"));
        });
    }

    void TearDown() override
    {
        // The state goes first, while the clock, the notification centre and the configuration it
        // points to are still alive. Settling then lets events that its end has queued run before
        // the store's work is drained.
        state.reset();
        settle();
        // Store work the state left on the pool ends before the library folder and its keyring go.
        drainPendingWork();
    }

    // The state over the library, opened; `customize` adds the test's replacements.
    void start(const std::function<void(AppState::Environment &)> &customize = {})
    {
        // The order here is fixed by ownership. The services are initialized first, the store is
        // built from their index and security manager, and only then do the services move into the
        // environment; after that move the local pointer is empty and could no longer supply them.
        std::unique_ptr<SpeakerServices> services = library.makeServices();
        awaitTask(services->initialize());
        // The store gets the same notification centre as the state, so a deletion made through the
        // store reaches the state as it would in the application. The test keeps a shared pointer
        // to it and can go on scripting it while the state runs.
        store = std::make_shared<ScriptedStore>(services->sessionIndex(), services->securityManager(), nullptr,
                                                core::SessionServiceLocations{}, &center);
        if (prepareStore)
            prepareStore(*store);
        AppState::Environment environment;
        environment.speakerServices = std::move(services);
        environment.notificationCenter = &center;
        environment.clock = &clock;
        environment.streamingService = recorder;
        environment.notificationService = notifications;
        environment.permissionManager = permissions;
        environment.systemEvents = events;
        environment.configurationManager = configuration.get();
        environment.sessionService = store;
        // The hooks stand in for the checks around starting a recording: the model counts as
        // available, and the three asynchronous steps finish at once. These lambdas capture
        // nothing, so their coroutines depend on no object that might be gone by the time they
        // resume.
        AppStateRecordingStartDependencies hooks;
        hooks.modelIsAvailableForUse = [](const QString &) { return true; };
        hooks.awaitBootstrap = []() -> QCoro::Task<> { co_return; };
        hooks.requirePossession = []() -> QCoro::Task<> { co_return; };
        hooks.initializeSecurity = []() -> QCoro::Task<> { co_return; };
        environment.recordingStartDependencies = hooks;
        // Runs last, so a test's replacements win over the defaults set above. The environment is
        // moved into the state right afterwards and can't be changed later.
        if (customize)
            customize(environment);
        state = std::make_unique<AppState>(std::move(environment));
        // The library opens asynchronously, and the constructor returns before it is ready.
        // Requests made earlier would meet a state without a session index.
        ASSERT_TRUE(waitUntil([&] { return state->libraryIsReady() && state->sessionIndex(); }));
        settle();
        // Drops the notifications that opening the library produced, so `changes` starts empty for
        // the test.
        changes.clear();
    }

    void configure(bool retainAudio, bool autoShow)
    {
        // Starts from the current configuration and changes three values, leaving the others as
        // they were. Calling it again in the middle of a test is how the tests switch retention
        // off and on.
        auto value = configuration->configuration();
        value.retainAudio = retainAudio;
        value.general.autoShowSpeakerIdentification = autoShow;
        value.audioFidelityPolicy = core::AudioFidelityPolicy::compressAfterAnalysis;
        configuration->updateConfiguration(value);
        // The manager passes the new values on to the state asynchronously. Without this wait a
        // test could act while the state still follows the old settings. When the state already
        // holds the three values the wait ends at once.
        ASSERT_TRUE(waitUntil([&] {
            return state->configuration().retainAudio == retainAudio
                && state->configuration().general.autoShowSpeakerIdentification == autoShow
                && state->configuration().audioFidelityPolicy == core::AudioFidelityPolicy::compressAfterAnalysis;
        }));
        settle();
    }

    // A stored session with a few seconds of retained audio (a tone, or speech when asked).
    QString session(bool speech = false)
    {
        // Each new session starts a minute earlier than the one before: the first 660 seconds ago,
        // the second 720. A session created later in a test is therefore the older one, which
        // decides the order wherever the store lists sessions by age.
        const QDateTime start = QDateTime::currentDateTime().addSecs(-600 - 60 * ++m_sessions);
        const QString id = awaitTask(store->createSession(start));
        core::LibrarySession stored;
        stored.id = id;
        stored.startedAt = QDateTime::fromMSecsSinceEpoch(start.toMSecsSinceEpoch());
        stored.duration = 4;
        QList<core::TranscriptEntry> entries;
        QByteArray pcm = tonePcm(4);
        if (speech) {
            // Two different voices with two different texts, separated by 8000 zero samples, which
            // is half a second of silence. This gives the real analysis more than one speaker to
            // find.
            std::vector<float> samples = orvella::testing::synthesiseVoice(orvella::testing::evaluationVoices().at(0), orvella::testing::evaluationTexts().at(0));
            std::vector<float> second = orvella::testing::synthesiseVoice(orvella::testing::evaluationVoices().at(1), orvella::testing::evaluationTexts().at(1));
            samples.insert(samples.end(), 8000, 0.0f);
            samples.insert(samples.end(), second.begin(), second.end());
            // The byte array copies the samples, so it remains valid when the vectors end with
            // this block.
            pcm = QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
            // The duration follows from the number of samples, as 64000 samples would give 4.0
            // seconds. It replaces the 4 set above, which fits only the tone.
            stored.duration = double(samples.size()) / 16000.0;
        }
        // The session is saved with an empty transcript. Together with the retained audio written
        // next, that is as much of a session as these tests need.
        awaitTask(store->saveSession(stored, entries));
        awaitTask(store->writeRetainedAudio(id, pcm));
        return id;
    }

    void deleteSessions(const QStringList &ids)
    {
        // Posts the notification alone, and the store still holds the session afterwards. Whatever
        // the state then refuses to do comes from its own memory of the deletion and not from a
        // failed lookup. Tests that need the session really gone call the store's `deleteSessions`
        // instead.
        center.post(NotificationNames::sessionsDeleted(), {}, {{QStringLiteral("sessionIds"), ids}});
    }

    int unknownSpeakerNotifications(const QString &sessionId) const
    {
        // Counts for one session, because several cases in a test share the same fake service and
        // its list of events keeps growing.
        int count = 0;
        for (const NotificationEventValue &event : notifications->events) {
            if (const auto *unknown = std::get_if<NotificationEvent::UnknownSpeakers>(&event))
                count += unknown->sessionId == sessionId ? 1 : 0;
        }
        return count;
    }

    void advance(int polls)
    {
        // One poll is 5 virtual seconds, so `advance(4)` moves the clock by 20. Settling after
        // each step lets the work woken by it run, and set its next timer, before time moves
        // again; a single long jump would give it no chance to do so.
        for (int i = 0; i < polls; ++i) {
            clock.advance(5s);
            settle();
        }
    }

    LibraryFolder library;
    QTemporaryDir configFolder;
    std::unique_ptr<core::ConfigurationManager> configuration;
    VirtualClock clock;
    NotificationCenter center;
    std::shared_ptr<FakeRecordingSessionService> recorder = std::make_shared<FakeRecordingSessionService>();
    std::shared_ptr<FakeNotificationService> notifications = std::make_shared<FakeNotificationService>();
    std::shared_ptr<FakePermissionManager> permissions = std::make_shared<FakePermissionManager>();
    std::shared_ptr<FakeSystemSessionEvents> events = std::make_shared<FakeSystemSessionEvents>();
    std::shared_ptr<ScriptedStore> store;
    // Scripts the store before the state starts (and scans it).
    std::function<void(ScriptedStore &)> prepareStore;
    // The state receives plain pointers to the clock, the notification centre and the
    // configuration. It is declared after them so that it would also be destroyed before them,
    // even without the reset in `TearDown`.
    std::unique_ptr<AppState> state;
    QObject observer;
    QStringList changes;

private:
    // Raised with each call to `session()`, which keeps the start times of a test's sessions apart
    // and in a known order.
    int m_sessions = 0;
};

// ---- Session end ------------------------------------------------------------------------------------

TEST_F(SpeakerIdentification, ASessionsSpeakersAreKeptListedAndAnnouncedAsTheSettingsSay)
{
    start();
    struct Case
    {
        // The rows below fill these fields by position, inputs first and expectations after. A new
        // field belongs at the end of the struct, or each row that reaches past it would silently
        // shift its values.
        const char *name;
        Speakers speakers;
        bool retainAudio = true;
        bool autoShow = false;
        bool deletedBefore = false;
        bool goneAfterPersisting = false; // gone from the store at the second publication check
        bool requiresOwnership = false;      // the refinement holds no ownership here
        bool twice = false;
        // Expected.
        bool kept = false;       // in the pending-confirmation store
        bool persisted = false;  // the library holds its confirmation
        bool listed = false;
        int notifications = 0;
        QString firstChange;     // "" none, "<all>" without object, "id" the session
        bool presented = false;  // the review asked for at once
    };
    const QList<Case> cases{
        {"empty bundle", Speakers::none},
        {"deleted before it arrived", Speakers::twoUnknown, true, false, true},
        {"gone once persisted", Speakers::twoUnknown, true, false, false, true, false, false, false, true},
        {"refinement without ownership", Speakers::twoUnknown, true, false, false, false, true},
        {"retention off, speakers", Speakers::twoUnknown, false, false, false, false, false, false, false, true, false, 0,
         QStringLiteral("<all>")},
        {"retention off, activity only", Speakers::activityOnly, false, false, false, false, false, false, false, true, false,
         0, QStringLiteral("id")},
        {"activity only", Speakers::activityOnly, true, false, false, false, false, false, true, true, true, 0,
         QStringLiteral("id")},
        {"no unknowns, with activity", Speakers::knownWithActivity, true, false, false, false, false, false, true, true, true,
         0, QStringLiteral("<all>")},
        {"no unknowns, no activity", Speakers::knownOnly, true, false, false, false, false, false, true, true, false, 0,
         QStringLiteral("<all>")},
        {"auto-show off", Speakers::twoUnknown, true, false, false, false, false, false, true, true, true, 1,
         QStringLiteral("<all>")},
        {"auto-show on", Speakers::twoUnknown, true, true, false, false, false, false, true, true, true, 0,
         QStringLiteral("<all>"), true},
        {"auto-show on, nobody left to name but the microphone's person", Speakers::knownAndMicrophone, true, true, false,
         false, false, false, true, true, false, 0, QStringLiteral("<all>"), false},
        {"a second bundle", Speakers::twoUnknown, true, false, false, false, false, true, true, true, true, 2,
         QStringLiteral("<all>")},
    };
    // The cases share one state and one store, so each works on a new session and is judged by
    // that session's id. What the state keeps across cases, such as the revision, is compared with
    // a value taken just before the bundle is handed over.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.retainAudio, c.autoShow);
        const QString id = session();
        const core::SessionSpeakerBundle bundle = bundleFor(id, c.speakers);
        // Only the notification is sent, so the session can still be found in the store. That
        // nothing is persisted for it shows that the state remembered the deletion and turned the
        // late bundle away.
        if (c.deletedBefore)
            deleteSessions({id});
        store->watchedSession = id;
        store->lookups = 0;
        // With 2, the first lookup still finds the session and its confirmation is written, while
        // the second finds it gone. The row therefore expects a persisted confirmation, but
        // nothing in the pending store, on the list or in the notifications.
        store->goneFromLookup = c.goneAfterPersisting ? 2 : 0;
        const quint64 revision = state->speakerAttributionRequestRevision();
        changes.clear();
        // Cleared so that the checks below see whether this case asked for the library window, and
        // not what an earlier one left behind.
        state->setShouldOpenLibrary(false);
        std::shared_ptr<Outcome> handled = launch(state->handleSessionEndWithSpeakers(bundle, c.requiresOwnership));
        ASSERT_TRUE(waitUntil([&] { return handled->done; }));
        // The same bundle arrives again for the same session. The list must still hold the id
        // once, while the announcement is made a second time, hence the 2 expected in that row.
        if (c.twice) {
            std::shared_ptr<Outcome> again = launch(state->handleSessionEndWithSpeakers(bundle, false));
            ASSERT_TRUE(waitUntil([&] { return again->done; }));
        }
        settle();
        // Ends the script before the checks, which read through the same store and should see what
        // it really holds.
        store->goneFromLookup = 0;

        EXPECT_EQ(state->pendingSpeakerConfirmationStore()->storedBundle(id).has_value(), c.kept);
        EXPECT_EQ(awaitTask(store->loadSpeakerConfirmation(id)).has_value(), c.persisted);
        // Counting the id, and not just asking whether the list contains it, makes a duplicate
        // entry fail the case as well.
        EXPECT_EQ(state->sessionsNeedingSpeakerIdentification().count(id), c.listed ? 1 : 0);
        EXPECT_EQ(unknownSpeakerNotifications(id), c.notifications);
        if (c.notifications > 0) {
            const auto &last = std::get<NotificationEvent::UnknownSpeakers>(notifications->events.back());
            EXPECT_EQ(last.count, 2);
        }
        // The word `id` in a row stands for the session's real id, which isn't known when the
        // table is built. When no notification came, `changes.value(0)` yields an empty string and
        // so equals the default of `firstChange`. Later notifications are not checked.
        const QString expectedFirst = c.firstChange == QLatin1String("id") ? id : c.firstChange;
        EXPECT_EQ(changes.value(0), expectedFirst) << changes.join(QLatin1Char(' ')).toStdString();
        const core::SpeakerAttributionPresentation &presentation = state->speakerAttributionPresentation();
        if (c.presented) {
            // Exactly one step: presenting the review counts as one request, and handling the
            // bundle must not add another.
            EXPECT_EQ(state->speakerAttributionRequestRevision(), revision + 1);
            EXPECT_TRUE(presentation.isPresented);
            EXPECT_EQ(presentation.sessionID, id);
            EXPECT_EQ(presentation.route, core::LibraryWorkspaceRoute::sessions({id}));
            EXPECT_EQ(presentation.bundle, bundle);
            EXPECT_TRUE(state->shouldOpenLibrary());
        } else {
            EXPECT_EQ(state->speakerAttributionRequestRevision(), revision) << "no review was asked for";
            EXPECT_FALSE(state->shouldOpenLibrary());
        }
        // With retention off the whole list has to be empty, not just free of this session, and
        // the count and the flag must agree with it.
        if (!c.retainAudio) {
            EXPECT_TRUE(state->sessionsNeedingSpeakerIdentification().isEmpty());
            EXPECT_EQ(state->pendingSpeakerIdentificationCount(), 0);
            EXPECT_FALSE(state->hasPendingSpeakerIdentification());
        }
        // The next case starts without a sheet.
        state->setSpeakerAttributionPresentation(state->speakerAttributionPresentation().dismissing(id));
    }
}

TEST_F(SpeakerIdentification, NewerSpeakersOfASessionUnderReviewWaitInsteadOfReplacingTheSheet)
{
    start();
    // Auto-show is on, so the first bundle opens the sheet without a request from the test.
    configure(true, true);
    const QString id = session();
    const core::SessionSpeakerBundle first = bundleFor(id, Speakers::twoUnknown);
    awaitTask(state->handleSessionEndWithSpeakers(first, false));
    ASSERT_TRUE(state->speakerAttributionPresentation().isPresented);
    const quint64 revision = state->speakerAttributionRequestRevision();

    core::SessionSpeakerBundle refined = first;
    // The third speaker makes the two bundles unequal. The comparisons below can then tell which
    // of them the sheet shows and which one waits in the pending store.
    refined.speakerData.append(speaker(QStringLiteral("S3"), false));
    awaitTask(state->handleSessionEndWithSpeakers(refined, false));

    EXPECT_EQ(state->speakerAttributionRequestRevision(), revision) << "the open review keeps the user's names";
    EXPECT_EQ(state->speakerAttributionPresentation().bundle, first);
    EXPECT_EQ(state->pendingSpeakerConfirmationStore()->storedBundle(id), refined) << "the newer speakers wait";
    EXPECT_EQ(state->sessionsNeedingSpeakerIdentification(), QStringList{id});
}

// ---- The pending list ----------------------------------------------------------------------------

TEST_F(SpeakerIdentification, TheStartupScanListsStoredConfirmationsOnceAndSkipsAFailedLoad)
{
    start();
    configure(true, false);
    const QStringList ids{session(), session(), session()};
    // Written straight to the store, behind the first state's back. The list of the second state
    // can therefore only come from its own startup scan.
    for (const QString &id : ids)
        ASSERT_TRUE(awaitTask(store->persistSpeakerConfirmation(bundleFor(id, Speakers::twoUnknown))));

    // A second state over the same library, as at the next start; its bootstrap scans, and a
    // retried bootstrap scans again.
    state.reset();
    // The test gives up its own reference to the old store too, so the second `start()` builds a
    // new one over the same folder instead of sharing it with the previous run.
    store.reset();
    settle();
    // Has to be set before `start()`, because the scan runs while the library opens, and a script
    // applied afterwards would come too late to fail the load.
    prepareStore = [&](ScriptedStore &next) { next.failingConfirmationLoads = {ids.at(1)}; };
    start();
    ASSERT_TRUE(waitUntil([&] { return state->sessionsNeedingSpeakerIdentification().size() == 3; }));
    // In the store's order.
    const auto sorted = [](QStringList list) {
        list.sort();
        return list;
    };
    EXPECT_EQ(sorted(state->sessionsNeedingSpeakerIdentification()), sorted(ids));
    state->scheduleSpeakerServicesBootstrap();
    // The retried bootstrap should change nothing, so there is no condition to wait for. Ten
    // rounds of settling give its scan time to add duplicates if it were going to, and the scan
    // awaited next checks the same thing directly.
    for (int i = 0; i < 10; ++i)
        settle();
    awaitTask(state->scanForPendingSpeakersOnStartup());
    EXPECT_EQ(sorted(state->sessionsNeedingSpeakerIdentification()), sorted(ids)) << "a retried bootstrap adds no duplicates";
    EXPECT_EQ(state->pendingSpeakerIdentificationCount(), 3);
    EXPECT_TRUE(state->pendingSpeakerConfirmationStore()->storedBundle(ids.at(0)));
    EXPECT_FALSE(state->pendingSpeakerConfirmationStore()->storedBundle(ids.at(1))) << "its load failed; it stays listed";
    EXPECT_TRUE(state->pendingSpeakerConfirmationStore()->storedBundle(ids.at(2)));

    configure(false, false);
    EXPECT_TRUE(state->sessionsNeedingSpeakerIdentification().isEmpty()) << "retention off clears the list";
    awaitTask(state->scanForPendingSpeakersOnStartup());
    EXPECT_TRUE(state->sessionsNeedingSpeakerIdentification().isEmpty());
    // Switching retention off empties the copies held in memory, and the scan doesn't bring them
    // back. The next check shows that the confirmations in the library are still there.
    EXPECT_FALSE(state->pendingSpeakerConfirmationStore()->storedBundle(ids.at(0)));
    EXPECT_TRUE(awaitTask(store->loadSpeakerConfirmation(ids.at(0)))) << "nothing stored is lost";
}

TEST_F(SpeakerIdentification, DeletingSessionsTakesThemOffEverythingThatWaitsForThem)
{
    start();
    configure(true, false);
    const QString kept = session();
    const QString deleted = session();
    for (const QString &id : {kept, deleted})
        awaitTask(state->handleSessionEndWithSpeakers(bundleFor(id, Speakers::twoUnknown), false));
    ASSERT_EQ(state->sessionsNeedingSpeakerIdentification(), (QStringList{kept, deleted}));
    // Gives the deleted session an open sheet besides its place on the list, so the notification
    // has both to clear up.
    state->requestSpeakerAttribution(deleted, core::LibraryWorkspaceRoute::session(deleted));
    ASSERT_TRUE(state->speakerAttributionPresentation().isPresented);
    state->pendingLibrarySessionIds = {deleted};
    // Background work queued for it: a refinement job (held back by a recording) and compression.
    state->setServiceState(core::ServiceState::running(true));
    // The running recording was set first, so this job can't start and is still in the queue when
    // the deletion arrives.
    ASSERT_TRUE(awaitTask(state->speakerRefinementQueue().enqueue(deleted, 60)));
    awaitTask(state->audioCompressQueue().enqueue(deleted));
    // Taken after the request, which may have moved the revision itself, so the check below
    // measures the deletion alone.
    const quint64 routeRevision = state->speakerAttributionPresentation().routeRevision;

    deleteSessions({deleted});

    // This check and those on the sheet, the pending window ids and the tombstone come without a
    // wait: the state has to have dealt with them by the time the notification has been posted.
    // The two queues and the stored confirmation are cleared asynchronously and are waited for
    // further down.
    EXPECT_EQ(state->sessionsNeedingSpeakerIdentification(), QStringList{kept});
    EXPECT_FALSE(state->speakerAttributionPresentation().sessionID);
    EXPECT_FALSE(state->speakerAttributionPresentation().isPresented);
    EXPECT_EQ(state->speakerAttributionPresentation().routeRevision, routeRevision + 1);
    EXPECT_TRUE(state->pendingLibrarySessionIds.isEmpty());
    EXPECT_FALSE(state->shouldOpenLibrary());
    EXPECT_TRUE(state->pendingSpeakerConfirmationStore()->isTombstoned(deleted));
    EXPECT_TRUE(waitUntil([&] { return !state->speakerRefinementQueue().pendingSessionIds().contains(deleted); }));
    EXPECT_TRUE(waitUntil([&] { return !state->audioCompressQueue().pendingSessionIds().contains(deleted); }));
    // The predicate reads the store again on each try until the discard started by the
    // notification has removed the confirmation.
    EXPECT_TRUE(waitUntil([&] { return !awaitTask(store->loadSpeakerConfirmation(deleted)).has_value(); }));
    EXPECT_TRUE(awaitTask(store->loadSpeakerConfirmation(kept)));
    state->setServiceState(core::ServiceState::idle());
}

// Deleted through the library, as the library window and retention delete: the notification
// comes once the sessions are gone, so there is no pending confirmation left to discard, and
// clearing one must not fail on the missing session (nor log that it did).
TEST_F(SpeakerIdentification, SessionsDeletedThroughTheLibraryLeaveNoConfirmationAndNoFailure)
{
    start();
    configure(true, false);
    const QString kept = session();
    const QString awaitingReview = session();
    // This session gets no bundle, so it has no confirmation at all. Its deletion covers the
    // discard that finds nothing to remove.
    const QString withoutSpeakers = session();
    for (const QString &id : {kept, awaitingReview})
        awaitTask(state->handleSessionEndWithSpeakers(bundleFor(id, Speakers::twoUnknown), false));
    ASSERT_EQ(state->sessionsNeedingSpeakerIdentification(), (QStringList{kept, awaitingReview}));
    // `awaitingReview` was created after `kept` and so starts a minute earlier, which puts it
    // first here. The state's list above has the opposite order, that in which the bundles
    // arrived.
    ASSERT_EQ(awaitTask(store->sessionIdsWithPendingSpeakerConfirmation()), // oldest first
              (QStringList{awaitingReview, kept}));
    // Entries from opening the library and handling the bundles are dropped, so the check on log
    // levels below covers the deletion alone.
    DiagnosticsRecorder::shared().clear();

    const QList<SessionDeletionResult> results = awaitTask(store->deleteSessions({awaitingReview, withoutSpeakers}));
    ASSERT_EQ(results.size(), 2);
    for (const SessionDeletionResult &result : results)
        EXPECT_FALSE(result.error) << result.sessionId.toStdString();

    // One discard is expected for each of the two deleted sessions, including the one without
    // speakers. The counter runs from the creation of the store and the wait asks for exactly 2,
    // so it also relies on the steps before the deletion making no discard.
    ASSERT_TRUE(waitUntil([&] { return store->discardsEnded == 2; }));
    settle();
    EXPECT_TRUE(store->failedDiscards.isEmpty()) << store->failedDiscards.join(QLatin1Char(' ')).toStdString();
    // Errors swallowed on the way would still leave an entry, so the log is checked in addition to
    // the failures the store has counted. Levels below a warning are allowed.
    for (const DiagnosticsEntry &entry : DiagnosticsRecorder::shared().entries())
        EXPECT_LT(int(entry.level), int(LogLevel::Warning)) << entry.message.toStdString();
    EXPECT_EQ(state->sessionsNeedingSpeakerIdentification(), QStringList{kept});
    EXPECT_TRUE(state->pendingSpeakerConfirmationStore()->isTombstoned(awaitingReview));
    EXPECT_EQ(awaitTask(store->sessionIdsWithPendingSpeakerConfirmation()), QStringList{kept});
    for (const QString &id : {awaitingReview, withoutSpeakers})
        EXPECT_FALSE(QFileInfo::exists(core::TranscriptDirectories::sessionFolder(store->sessionsDirectory(), id))) << id.toStdString();
    // A session still in the library keeps its confirmation until it is discarded.
    EXPECT_TRUE(awaitTask(store->loadSpeakerConfirmation(kept)));
    awaitTask(store->discardSpeakerConfirmation(kept));
    EXPECT_TRUE(awaitTask(store->sessionIdsWithPendingSpeakerConfirmation()).isEmpty());
    EXPECT_FALSE(awaitTask(store->loadSpeakerConfirmation(kept)));
}

TEST_F(SpeakerIdentification, TheReviewsAnswerTakesTheSessionOffTheListAndEndsItsRefinement)
{
    QSet<QString> refining;
    // The replaced analysis uses `refining` as a gate: it enters its session's id, which tells the
    // test that it runs, and goes on once the test takes the id out. The job is taken by value and
    // so lives in the coroutine across the sleeps. The sleep runs in real time and needs no step
    // of the virtual clock.
    start([&](AppState::Environment &environment) {
        environment.speakerRefinementPreparation = [&](core::SpeakerRefinementQueue::Job job,
                                                       std::function<void(double)>) -> QCoro::Task<core::SessionSpeakerBundle> {
            refining.insert(job.sessionId);
            while (refining.contains(job.sessionId)) {
                auto sleeping = cancellableSleep(5ms, CancellationToken::none());
                co_await std::move(sleeping);
            }
            co_return bundleFor(job.sessionId, Speakers::twoUnknown);
        };
    });
    configure(true, false);
    const QString id = session();
    awaitTask(state->handleSessionEndWithSpeakers(bundleFor(id, Speakers::twoUnknown), false));
    ASSERT_TRUE(awaitTask(state->speakerRefinementQueue().enqueue(id, 30)));
    // One poll of 5 virtual seconds is enough for the queue to pick up the waiting job, as no
    // recording holds it back.
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return refining.contains(id); }));
    const int notified = unknownSpeakerNotifications(id);

    // The answer has to come while the analysis is still held at its gate. Releasing the gate
    // first would let the pass publish before the answer and leave the case untested.
    state->markSessionIdentified(id);
    refining.remove(id);
    ASSERT_TRUE(waitUntil([&] { return state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle; }));
    settle();

    EXPECT_TRUE(state->sessionsNeedingSpeakerIdentification().isEmpty());
    EXPECT_FALSE(state->pendingSpeakerConfirmationStore()->storedBundle(id));
    EXPECT_EQ(unknownSpeakerNotifications(id), notified) << "the refinement publishes nothing over the answer";
}

// ---- Requests -----------------------------------------------------------------------------------------

class SpeakerIdentificationRequests : public SpeakerIdentification
{
protected:
    // Starts the state with a scripted analysis, which counts its calls, keeps their tokens and
    // can be held back. Its result names the call it came from, so a test can tell a fresh
    // analysis from a stored or given bundle, and one analysis from another.
    void startWithPreparation()
    {
        start([this](AppState::Environment &environment) {
            environment.speakerAttributionPreparation = [this](QString sessionId, std::function<void(double)> progress,
                                                               CancellationToken token) -> QCoro::Task<core::SessionSpeakerBundle> {
                ++prepared;
                tokens << token;
                // The number is copied before the wait, because a second preparation may raise
                // `prepared` while this one sleeps. The first call then still reports 0.1 and
                // returns `fresh-1`, however late it ends.
                const int call = prepared;
                // Cancellation ends the wait but not the coroutine, which goes on to report
                // progress and return a bundle. That is deliberate input for the state: it has to
                // drop what a superseded preparation still delivers.
                while (holdPreparation && !token.isCancelled()) {
                    auto sleeping = cancellableSleep(5ms, CancellationToken::none());
                    co_await std::move(sleeping);
                }
                progress(call / 10.0);
                core::SessionSpeakerBundle fresh = bundleFor(sessionId, Speakers::twoUnknown);
                fresh.speakerData.first().speakerId = QStringLiteral("fresh-%1").arg(call);
                co_return fresh;
            };
        });
        configure(true, false);
    }

    bool presents(const QString &id) const
    {
        // Asks for the bundle's own session id as well, so a sheet that named the right session
        // but showed the speakers of another would not pass.
        const core::SpeakerAttributionPresentation &p = state->speakerAttributionPresentation();
        return p.isPresented && p.sessionID == id && p.bundle && p.bundle->sessionId == id;
    }

    int prepared = 0;
    bool holdPreparation = false;
    QList<CancellationToken> tokens;
};

TEST_F(SpeakerIdentificationRequests, ARequestPresentsWhatIsAtHandOrPreparesIt)
{
    startWithPreparation();
    struct Case
    {
        const char *name;
        std::function<void(const QString &id)> arrange;
        std::function<void(const QString &id)> request;
        // Expected.
        bool analysed;          // the preparation ran a fresh analysis (shown as a preview)
        bool presented;
        std::optional<QString> error;
        bool opensLibrary = true;
    };
    const QString other = session();
    // The table covers the sources a request can draw on: nothing when retention is off or the
    // session is deleted, the bundle given, the stored analysis, and a fresh analysis.
    const QList<Case> cases{
        {"retention off",
         [&](const QString &) { configure(false, false); },
         [&](const QString &id) { state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id)); }, false, false,
         std::nullopt, false},
        {"deleted session", [&](const QString &id) { deleteSessions({id}); },
         [&](const QString &id) { state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id)); }, false, false,
         std::nullopt, false},
        {"another session's bundle", [](const QString &) {},
         [&](const QString &id) {
             // The bundle belongs to `other`, so it can't be shown for `id`. The session has no
             // stored analysis either, which leaves a fresh one, and the row expects exactly one
             // preparation.
             state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id), bundleFor(other, Speakers::twoUnknown));
         },
         true, true, std::nullopt},
        {"the stored analysis",
         [&](const QString &id) { ASSERT_TRUE(awaitTask(store->persistDetectedSpeakerBundle(bundleFor(id, Speakers::knownOnly)))); },
         [&](const QString &id) { state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id)); }, false, true,
         std::nullopt},
        {"a bundle given", [](const QString &) {},
         [&](const QString &id) {
             state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id), bundleFor(id, Speakers::twoUnknown));
         },
         false, true, std::nullopt},
        {"a re-run with a bundle given", [](const QString &) {},
         [&](const QString &id) {
             // The last argument asks for a new analysis, and it outweighs the bundle given: the
             // preparation runs although there are speakers that could be shown at once.
             state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id), bundleFor(id, Speakers::twoUnknown), true);
         },
         true, true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Switches retention on again, since the first row turns it off while arranging its case.
        configure(true, false);
        const QString id = session();
        c.arrange(id);
        state->setShouldOpenLibrary(false);
        const quint64 revision = state->speakerAttributionRequestRevision();
        const int preparedBefore = prepared;
        c.request(id);
        // Checked straight after the call, before anything asynchronous has run. The rows that are
        // refused count as well, so a preparation begun for an earlier request can tell that it is
        // out of date.
        EXPECT_EQ(state->speakerAttributionRequestRevision(), revision + 1) << "every request counts";
        ASSERT_TRUE(waitUntil([&] { return !state->isPreparingSpeakerAttribution(); }));
        settle();
        EXPECT_EQ(prepared - preparedBefore, c.analysed ? 1 : 0);
        EXPECT_EQ(presents(id), c.presented);
        if (c.presented) {
            // The replacement revision is what marks a preview. Stored speakers and a given bundle
            // are shown without one, since they come from no new analysis.
            EXPECT_EQ(state->speakerAttributionPresentation().replacementRevision.has_value(), c.analysed)
                << "a fresh analysis is a preview of a replacement";
        }
        EXPECT_EQ(state->speakerAttributionPrepareError(), c.error);
        EXPECT_EQ(state->shouldOpenLibrary(), c.opensLibrary);
        EXPECT_EQ(state->speakerAttributionPreparationCount(), 0);
    }
}

TEST_F(SpeakerIdentificationRequests, ARunningBackgroundPassIsAwaitedAndItsSpeakersShown)
{
    startWithPreparation();
    const QString id = session();
    // Marks the session as being worked on by a background pass, without running one. The request
    // then has to wait instead of starting an analysis of its own.
    state->pendingSpeakerConfirmationStore()->rememberInFlight(id);

    state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id));
    settle();
    EXPECT_TRUE(state->isPreparingSpeakerAttribution()) << "waits for the pass";
    EXPECT_FALSE(state->speakerAttributionPresentation().isPresented);

    // The pass ends with its speakers stored, as a published refinement does.
    core::SessionSpeakerBundle refined = bundleFor(id, Speakers::twoUnknown);
    refined.speakerData.first().speakerId = QStringLiteral("refined");
    // Writing the speakers to the library comes first and does not end the wait, as the next check
    // shows. The wait ends when the bundle reaches the pending store, and by then the library
    // already holds what the sheet will show.
    ASSERT_TRUE(awaitTask(store->persistDetectedSpeakerBundle(refined)));
    EXPECT_TRUE(state->isPreparingSpeakerAttribution());
    state->pendingSpeakerConfirmationStore()->store(refined);
    ASSERT_TRUE(waitUntil([&] { return !state->isPreparingSpeakerAttribution(); }));
    EXPECT_TRUE(presents(id));
    // The label tells where the speakers came from: a preparation of the test's own would have
    // shown `fresh-1` here.
    EXPECT_EQ(state->speakerAttributionPresentation().bundle->speakerData.first().speakerId, QStringLiteral("refined"));
    EXPECT_EQ(prepared, 0);
}

TEST_F(SpeakerIdentificationRequests, CompressedAudioIsAnalysedOnlyOnceTheUserAgrees)
{
    startWithPreparation();
    const QString id = session();
    // Only the reported format is changed, which is enough to raise the question. The audio in the
    // library is still the plain tone.
    store->formats.insert(id, core::AudioPayloadFormat::opusSpeech);
    const QString gone = session();
    const QString other = session();

    struct Case
    {
        const char *name;
        std::function<void(const AppState::SpeakerAnalysisWarning &warning)> answer;
        bool analysed;
        bool warningStays;
    };
    const QList<Case> cases{
        {"proceed", [&](const AppState::SpeakerAnalysisWarning &w) { state->respondToSpeakerAnalysisWarning(w.id, true); }, true,
         false},
        {"cancel", [&](const AppState::SpeakerAnalysisWarning &w) { state->respondToSpeakerAnalysisWarning(w.id, false); }, false,
         false},
        {"stale answer",
         [&](const AppState::SpeakerAnalysisWarning &w) {
             // A request for a deleted session only advances the revision.
             deleteSessions({gone});
             // The warning remembers the revision of the request that raised it. This request
             // moves the state's revision one further, so the answer that follows belongs to an
             // outdated question: it starts no analysis and leaves the warning in place.
             state->requestSpeakerAttribution(gone, core::LibraryWorkspaceRoute::session(gone));
             state->respondToSpeakerAnalysisWarning(w.id, true);
         },
         false, true},
        {"another warning's answer",
         [&](const AppState::SpeakerAnalysisWarning &) { state->respondToSpeakerAnalysisWarning(QUuid::createUuid(), true); },
         false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int preparedBefore = prepared;
        state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id), std::nullopt, true);
        // The request asks for a new analysis, so neither stored speakers nor those of an earlier
        // case are used, and the question comes up each time.
        ASSERT_TRUE(waitUntil([&] { return state->speakerAnalysisWarning().has_value(); }));
        // A copy, because the answer may clear the state's warning while the checks below still
        // need its id and revision.
        const AppState::SpeakerAnalysisWarning warning = *state->speakerAnalysisWarning();
        EXPECT_EQ(warning.sessionID, id);
        EXPECT_EQ(warning.requestRevision, state->speakerAttributionRequestRevision());
        EXPECT_TRUE(state->speakerAnalysisWarningPresented());
        EXPECT_FALSE(state->isPreparingSpeakerAttribution());
        EXPECT_FALSE(state->speakerAttributionPresentation().isPresented);
        EXPECT_EQ(prepared, preparedBefore) << "nothing is analysed before the answer";
        // Closing an alert carries the id of its warning. A late close that belongs to another
        // warning must not hide the one on show.
        state->setSpeakerAnalysisWarningPresented(false, QUuid::createUuid());
        EXPECT_TRUE(state->speakerAnalysisWarningPresented()) << "another warning's alert changes nothing";

        c.answer(warning);
        // For the answers that start nothing this is true at once. The settling after it gives an
        // analysis started by mistake the chance to show up in `prepared`.
        ASSERT_TRUE(waitUntil([&] { return !state->isPreparingSpeakerAttribution(); }));
        settle();
        EXPECT_EQ(prepared - preparedBefore, c.analysed ? 1 : 0);
        EXPECT_EQ(state->speakerAnalysisWarning().has_value(), c.warningStays);
        if (c.analysed) {
            EXPECT_TRUE(presents(id));
            // The preview carries the revision that the warning noted when the question was asked,
            // not one taken when the analysis ended.
            EXPECT_EQ(state->speakerAttributionPresentation().replacementRevision, warning.analysisRevision);
        } else {
            EXPECT_FALSE(state->speakerAttributionPresentation().isPresented);
        }
        // The next case starts from a fresh question.
        state->requestSpeakerAttribution(other, core::LibraryWorkspaceRoute::session(other), bundleFor(other, Speakers::twoUnknown));
    }
}

TEST_F(SpeakerIdentificationRequests, ANewerRequestMakesTheOlderPreparationStaleAndStopsIt)
{
    startWithPreparation();
    const QString first = session();
    const QString second = session();
    holdPreparation = true;
    state->requestSpeakerAttribution(first, core::LibraryWorkspaceRoute::session(first), std::nullopt, true);
    // The first analysis must be running before the second request arrives; otherwise there would
    // be no token to cancel and no late result to drop.
    ASSERT_TRUE(waitUntil([&] { return prepared == 1; }));
    state->requestSpeakerAttribution(second, core::LibraryWorkspaceRoute::session(second), std::nullopt, true);
    ASSERT_TRUE(waitUntil([&] { return prepared == 2; }));
    EXPECT_TRUE(tokens.at(0).isCancelled()) << "the superseded analysis is told to stop";
    EXPECT_FALSE(tokens.at(1).isCancelled());

    // The first one's progress (0.1) and result come late and are dropped.
    ASSERT_TRUE(waitUntil([&] { return state->speakerAttributionPreparationCount() == 1; }));
    settle();
    // The cancelled call has reported 0.1 by now, and the second is still held in front of its own
    // report. Zero therefore means that the late progress was not taken for that of the running
    // preparation.
    EXPECT_EQ(state->speakerAttributionProgress(), 0.0);
    EXPECT_TRUE(state->isPreparingSpeakerAttribution());
    EXPECT_FALSE(state->speakerAttributionPresentation().isPresented);

    holdPreparation = false;
    ASSERT_TRUE(waitUntil([&] { return !state->isPreparingSpeakerAttribution(); }));
    EXPECT_TRUE(presents(second));
    // The second call's own result. A sheet filled by the superseded call would show `fresh-1`.
    EXPECT_EQ(state->speakerAttributionPresentation().bundle->speakerData.first().speakerId, QStringLiteral("fresh-2"));
    EXPECT_EQ(state->speakerAttributionPreparationCount(), 0);
}

TEST_F(SpeakerIdentificationRequests, ARequestWhileASheetIsOpenPublishesThePresentationOnce)
{
    startWithPreparation();
    const QString first = session();
    const QString second = session();
    state->requestSpeakerAttribution(first, core::LibraryWorkspaceRoute::session(first), bundleFor(first, Speakers::twoUnknown));
    ASSERT_TRUE(presents(first));
    QList<core::SpeakerAttributionPresentation> published;
    // Connected after the first sheet is open, so the list holds what the second request publishes
    // and nothing from before.
    QObject::connect(state.get(), &AppState::speakerAttributionPresentationChanged, &observer,
                     [&] { published << state->speakerAttributionPresentation(); });

    state->requestSpeakerAttribution(second, core::LibraryWorkspaceRoute::session(second), bundleFor(second, Speakers::twoUnknown));

    // A request with a usable bundle is presented before the call returns, so no wait is needed. A
    // second entry would mean that the sheet was closed and opened again in between.
    ASSERT_EQ(published.size(), 1) << "no intermediate value closes the open sheet";
    EXPECT_TRUE(published.first().isPresented);
    EXPECT_EQ(published.first().sessionID, second);
}

// The real analysis of the session's stored audio, with the session disappearing at one lookup.
TEST_F(SpeakerIdentification, ASessionGoneAtALookupEndsThePreparation)
{
    if (!orvella::testing::canSynthesiseVoices())
        ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed";
    // No preparation is replaced here, so the state runs its real analysis on the stored audio.
    // That is why the sessions below are made from synthesised speech and not from the tone.
    start();
    configure(true, false);
    struct Case
    {
        const char *name;
        int goneFromLookup;
        std::optional<QString> error;
        bool listed;
    };
    for (const Case &c : {Case{"before the analysis", 1, QStringLiteral("Session is no longer available."), false},
                          Case{"after the analysis", 2, std::nullopt, true}}) {
        SCOPED_TRACE(c.name);
        const QString id = session(true);
        // An activity-only bundle puts the session on the list, so the case can see whether the
        // preparation takes it off again. It is handled before the store starts watching, which
        // keeps its lookups out of the count.
        awaitTask(state->handleSessionEndWithSpeakers(bundleFor(id, Speakers::activityOnly), false));
        ASSERT_TRUE(state->sessionsNeedingSpeakerIdentification().contains(id));
        store->watchedSession = id;
        store->lookups = 0;
        store->goneFromLookup = c.goneFromLookup;
        state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id), std::nullopt, true);
        // The real analysis takes real time, so the loop allows it a minute and keeps delivering
        // events in turns of up to 20 milliseconds. The check after it tells an analysis that
        // ended from one that ran out of time.
        QDeadlineTimer deadline(60000);
        while (state->isPreparingSpeakerAttribution() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_FALSE(state->isPreparingSpeakerAttribution());
        // The two lookups end differently. Gone at the first, the session gives an error and
        // leaves the list; gone at the second, after the analysis, the result is dropped without
        // an error and the session stays listed. In neither case does a sheet open.
        EXPECT_EQ(state->speakerAttributionPrepareError(), c.error);
        EXPECT_EQ(state->sessionsNeedingSpeakerIdentification().contains(id), c.listed);
        EXPECT_FALSE(state->speakerAttributionPresentation().isPresented);
        // An exact count: a further lookup after the session was found gone would have raised it
        // above the scripted number.
        EXPECT_EQ(store->lookups, c.goneFromLookup) << "the preparation looked the session up that often";
        store->goneFromLookup = 0;
    }
}

// ---- Background refinement ------------------------------------------------------------------------

class SpeakerRefinement : public SpeakerIdentification
{
protected:
    void startWithRefinement()
    {
        start([this](AppState::Environment &environment) {
            environment.speakerRefinementPreparation = [this](core::SpeakerRefinementQueue::Job job,
                                                              std::function<void(double)> progress) -> QCoro::Task<core::SessionSpeakerBundle> {
                // The session is noted before the wait, so `refined` says that an analysis has
                // begun and not that it has ended. Tests that need the end wait for the idle phase
                // or for an empty queue.
                refined << job.sessionId;
                while (holdRefinement) {
                    auto sleeping = cancellableSleep(5ms, CancellationToken::none());
                    co_await std::move(sleeping);
                }
                progress(0.5);
                // Read after the hold, at the moment the analysis would end. The progress of 0.5
                // has been reported by then, so the failure comes from a pass already under way.
                if (failRefinement)
                    throw SpeakerAnalysisError(QStringLiteral("Too little speech to tell voices apart."));
                core::SessionSpeakerBundle bundle = bundleFor(job.sessionId, Speakers::twoUnknown);
                // `bundleFor` leaves this flag alone, so a published bundle that carries it must
                // have kept what the analysis said.
                bundle.analyzedCompressedAudio = true;
                co_return bundle;
            };
        });
        configure(true, false);
    }

    // Lets the compression queue poll until it has nothing left to do.
    bool compressedAfterPolls(const QString &id)
    {
        // At most ten polls, which is 50 virtual seconds. After each one the queue gets time to
        // finish, and the loop stops as soon as it is no longer active. The answer comes from the
        // stored format, not from the way the loop ended.
        for (int i = 0; i < 10; ++i) {
            advance(1);
            if (waitUntil([&] { return !state->audioCompressQueue().isActive(); }))
                break;
        }
        return compressed(id);
    }

    bool compressed(const QString &id)
    {
        // A session without a known format counts as uncompressed, so missing audio can't pass for
        // audio that was compressed.
        return awaitTask(store->audioPayloadFormat(id)).value_or(core::AudioPayloadFormat::pcmFloat32)
            != core::AudioPayloadFormat::pcmFloat32;
    }

    QStringList refined;
    bool holdRefinement = false;
    bool failRefinement = false;
};

TEST_F(SpeakerRefinement, APassWaitsForTheRecordingThenPublishesASecondBundleAndQueuesCompression)
{
    startWithRefinement();
    // Has to be asked before the first call to `speakerRefinementQueue()`, which builds the queue.
    // The label is read here too and must cope with there being none.
    EXPECT_FALSE(state->hasSpeakerRefinementQueue()) << "built on first use";
    EXPECT_FALSE(state->speakerRefinementLabel());
    const QString id = session();
    state->setServiceState(core::ServiceState::running(true));
    ASSERT_TRUE(awaitTask(state->speakerRefinementQueue().enqueue(id, 60)));
    // Four polls, or 20 virtual seconds, in which the job would have started if the recording did
    // not hold it back; after the recording a single poll is enough.
    advance(4);
    EXPECT_TRUE(refined.isEmpty()) << "no job while the recording runs";
    EXPECT_EQ(state->speakerRefinement().phase, core::SpeakerRefinementQueue::Progress::Phase::waitingForRecording);
    EXPECT_EQ(state->speakerRefinementLabel(), QStringLiteral("Finding speakers after this recording"));

    state->setServiceState(core::ServiceState::idle());
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return refined == QStringList{id}; }));
    ASSERT_TRUE(waitUntil([&] { return state->sessionsNeedingSpeakerIdentification().contains(id); }));
    const std::optional<core::SessionSpeakerBundle> published = state->pendingSpeakerConfirmationStore()->storedBundle(id);
    ASSERT_TRUE(published);
    EXPECT_TRUE(published->analyzedCompressedAudio) << "the analysis' own account of its audio is kept";
    // Auto-show is off, so the speakers are announced instead of opening the sheet, and just once
    // for the pass.
    EXPECT_EQ(unknownSpeakerNotifications(id), 1);
    EXPECT_TRUE(compressedAfterPolls(id)) << "the audio is compressed once the pass is over";
}

// The compression asks the queue itself: a session waiting for its turn behind another session's
// analysis keeps its whole audio, though the published progress names only the running one.
TEST_F(SpeakerRefinement, AudioOfferedToThePassStaysWholeUntilThePassHasReadIt)
{
    using RunResult = core::AudioCompressQueue::RunResult;
    startWithRefinement();
    const QString running = session();
    const QString queued = session();
    const QString other = session();
    holdRefinement = true;
    // Started alone and held at its gate, so which session runs and which one waits is certain
    // before the second is added.
    ASSERT_TRUE(awaitTask(state->speakerRefinementQueue().enqueue(running, 4)));
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return refined == QStringList{running}; }));
    ASSERT_TRUE(awaitTask(state->speakerRefinementQueue().enqueue(queued, 4)));
    ASSERT_EQ(state->speakerRefinement().sessionId, running);

    // A request to compress is not refused for good: `retry` leaves the session to be tried again
    // later, and after the pass the same call returns `done`.
    EXPECT_EQ(awaitTask(state->compressSessionAudio(running)), RunResult::retry) << "being analysed";
    EXPECT_EQ(awaitTask(state->compressSessionAudio(queued)), RunResult::retry) << "waiting for its turn";
    EXPECT_FALSE(compressed(running));
    EXPECT_FALSE(compressed(queued));
    // The pass is still running at this point, but it holds other sessions. What counts is whether
    // the session itself is in the queue, not whether the queue is busy.
    EXPECT_EQ(awaitTask(state->compressSessionAudio(other)), RunResult::done) << "a session the pass does not hold";
    EXPECT_TRUE(compressed(other));

    holdRefinement = false;
    // One flag holds both analyses, so the waiting one starts without a further hold. It is noted
    // here at its start, which is why the next wait asks the queue itself whether it has let go of
    // both sessions.
    ASSERT_TRUE(waitUntil([&] { return refined == (QStringList{running, queued}); }));
    ASSERT_TRUE(waitUntil([&] {
        return state->speakerRefinementQueue().pendingSessionIds().isEmpty() && !state->speakerRefinementQueue().runningSessionId();
    }));
    for (const QString &id : {running, queued}) {
        EXPECT_EQ(awaitTask(state->compressSessionAudio(id)), RunResult::done);
        EXPECT_TRUE(compressed(id));
    }
}

TEST_F(SpeakerRefinement, JobsOfDeletedSessionsOrFailedAnalysesPublishNothing)
{
    startWithRefinement();
    struct Case
    {
        const char *name;
        bool deleted;
        bool fails;
        bool analysed;
        bool compressedAfterwards;
    };
    // The first case marks the session as deleted without posting the notification, so the queue
    // isn't told and still accepts the job. The pass has to notice by itself, when the job's turn
    // comes, that nobody wants the result.
    for (const Case &c : {Case{"deleted before it ran", true, false, false, false},
                          Case{"failing analysis", false, true, true, true}}) {
        SCOPED_TRACE(c.name);
        const QString id = session();
        failRefinement = c.fails;
        if (c.deleted)
            state->deletedSessionIDs.insert(id);
        // Emptied for each case, so that `refined` speaks for this session's job alone.
        refined.clear();
        ASSERT_TRUE(awaitTask(state->speakerRefinementQueue().enqueue(id, 30)));
        advance(2);
        ASSERT_TRUE(waitUntil([&] { return state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle; }));
        // Six more polls, or 30 virtual seconds, in which something late could still publish. The
        // checks that follow expect nothing, so there is no condition to wait for.
        for (int i = 0; i < 6; ++i)
            advance(1);
        EXPECT_EQ(refined.contains(id), c.analysed);
        EXPECT_FALSE(state->pendingSpeakerConfirmationStore()->storedBundle(id));
        EXPECT_FALSE(state->pendingSpeakerConfirmationStore()->isInFlight(id)) << "the pass is over for the session";
        EXPECT_FALSE(state->sessionsNeedingSpeakerIdentification().contains(id));
        // A failed analysis must not hold the audio back for ever, so that session is compressed
        // once its pass is over. The deleted one is left as it is, although the store still has
        // it.
        EXPECT_EQ(compressedAfterPolls(id), c.compressedAfterwards);
    }
}

TEST_F(SpeakerRefinement, TheLabelTellsTheRemainingTimeInItsLargestUnit)
{
    startWithRefinement();
    holdRefinement = true;
    const QString id = session();
    // The first estimate is a tenth of the session's length.
    ASSERT_TRUE(awaitTask(state->speakerRefinementQueue().enqueue(id, 2400)));
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::running; }));
    // A tenth of 2400 seconds. The analysis is held in front of its first report of progress, so
    // this is still the untouched first estimate, and 240 seconds divide evenly into the 4 minutes
    // of the label.
    EXPECT_EQ(state->speakerRefinement().estimatedSecondsRemaining, 240.0);
    EXPECT_EQ(state->speakerRefinementLabel(), QStringLiteral("Finding speakers, about 4 minutes"));
    EXPECT_TRUE(state->isAudioCompressionBusy()) << "compression waits for the pass";
    EXPECT_TRUE(state->canRefineSpeakers());
    // Switched off while the analysis is held. New refinement is ruled out at once, while the pass
    // that is already running can still come to its end below.
    configure(false, false);
    EXPECT_FALSE(state->canRefineSpeakers()) << "nothing is refined without retained audio";
    holdRefinement = false;
    ASSERT_TRUE(waitUntil([&] { return state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle; }));
    EXPECT_FALSE(state->speakerRefinementLabel());

    // A short session's estimate is under a second; the label still promises some time.
    configure(true, false);
    holdRefinement = true;
    // A tenth of 3 seconds is 0.3, which would round to 0. The label must show 1 second instead,
    // and in the singular.
    ASSERT_TRUE(awaitTask(state->speakerRefinementQueue().enqueue(session(), 3)));
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::running; }));
    EXPECT_LT(state->speakerRefinement().estimatedSecondsRemaining, 0.5);
    EXPECT_EQ(state->speakerRefinementLabel(), QStringLiteral("Finding speakers, about 1 second"));
    holdRefinement = false;
    // Lets the second pass finish before the test ends, so that no analysis is left waiting at its
    // gate when the state goes.
    ASSERT_TRUE(waitUntil([&] { return state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle; }));
}

} // namespace speaker_identification_tests
