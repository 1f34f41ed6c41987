// The viewer driven for real under the offscreen platform over a real encrypted library: the
// layouts, the header and transport, playback requests, alerts, the halt, clean-up, and the
// transcript pane with its search and following.
#include "ViewerFixture.h"
#include "support/GatedSessionService.h"
#include "support/ScriptedDialogPresenter.h"
#include "support/TestSession.h"

#include "core/ui/DateText.h"
#include "core/ui/DurationText.h"

#include "platform/NotificationCenter.h"
#include "platform/FocusedValues.h"
#include "viewer/NativeTranscriptTextView.h"
#include "viewer/SpeakerTimelineView.h"
#include "viewer/SessionViewerWindow.h"
#include "viewer/TranscriptScrollView.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QClipboard>
#include <QAction>
#include <QBoxLayout>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QThread>
#include <QToolButton>
#include <QWheelEvent>

#include <cstring>
#include <set>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// Fixture that drives a real viewer and view model over the library ViewerFixture sets up. A test
// stores a session with addTalk() or addLongTalk(), passes its id to open(), then waits: loaded()
// for the layout, audioSettled() for the audio, settle() for work still queued in the event loop.
// The checks read widgets through find() and text(), the transcript through transcript(), and
// state straight from `model`. A check made without one of these waits is meant to hold at once.
class SessionViewerContentTest : public orvella::test::ViewerFixture
{
protected:
    // The order matters. The viewer was built on a raw pointer to the model, so it goes first; the
    // model goes next, while the stores and services of the base fixture still exist.
    void TearDown() override
    {
        viewer.reset();
        model.reset();
        // Runs the deletions queued with deleteLater() now. No event loop turns between two tests,
        // so without this, objects the viewer or model left to be deleted would outlive the
        // fixture they may still refer to.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ViewerFixture::TearDown();
    }

    // `count` segments two seconds apart, alternating between two speakers of the analysis.
    QString addTalk(int count, bool withAudio, bool systemAudioIncomplete = false, bool transcriptionIncomplete = false)
    {
        QList<TranscriptEntry> entries;
        for (int i = 0; i < count; ++i)
            entries.append(spoken(i + 1, i * 2.0, 1.5, QStringLiteral("line %1 about the budget").arg(i + 1),
                                  i % 2 ? QStringLiteral("S2") : QStringLiteral("S1")));
        const double duration = count * 2.0;
        const QString id = addSession(entries, duration, withAudio ? std::optional<QByteArray>(tone(duration)) : std::nullopt);
        // addSession() is given no flags, so a session that needs them is loaded back, marked and
        // saved again with the same entries. With both flags false the second save is skipped.
        if (systemAudioIncomplete || transcriptionIncomplete) {
            LibrarySession session = *awaitTask(service->loadSession(id));
            session.systemAudioCaptureIncomplete = systemAudioIncomplete;
            session.transcriptionIncomplete = transcriptionIncomplete;
            awaitTask(service->saveSession(session, entries));
        }
        return id;
    }

    // A long meeting: `count` lines a twentieth of a second apart, alternating between two
    // speakers, the last ten of them "in closing", with its audio.
    QString addLongTalk(int count)
    {
        QList<TranscriptEntry> entries;
        for (int i = 0; i < count; ++i)
            entries.append(spoken(i + 1, i * 0.05, 0.04,
                                  QStringLiteral("line %1 %2").arg(i + 1).arg(i < count - 10 ? QStringLiteral("about the budget")
                                                                                             : QStringLiteral("in closing")),
                                  i % 2 ? QStringLiteral("S2") : QStringLiteral("S1")));
        const double duration = count * 0.05 + 1;
        return addSession(entries, duration, tone(duration));
    }

    // Rebuilds the transcript now, with nothing of the event loop after it: narrowed by `search`
    // and back to the whole of it.
    void rebuildThroughASearch(const QString &search)
    {
        // The flush between the two changes makes the narrowed text really get built. The second
        // flush then has to put the whole transcript in again, and the caller sees the document as
        // that rebuild leaves it, before a later turn has added to it.
        viewer->setTranscriptSearchText(search);
        viewer->transcriptPane()->flushUpdate();
        viewer->setTranscriptSearchText(QString());
        viewer->transcriptPane()->flushUpdate();
    }

    // Builds the model and the viewer over a stored session and shows the viewer; it returns
    // without waiting for the load. With `holdTheLoad` the model reads through a
    // GatedSessionService, so a test can look at the loading state for as long as it likes.
    void open(const QString &sessionId, bool holdTheLoad = false)
    {
        if (holdTheLoad) {
            // The store holds the record back until the test lets it go.
            gated = std::make_shared<orvella::test::GatedSessionService>(stores.sessionIndex, keys);
            // Set before the viewer exists, so that the first lookup already meets the closed
            // gate. Closing it after the viewer is created could let the load slip through.
            gated->holdLookups = true;
            model = std::make_unique<SessionViewerViewModel>(gated, nullptr, nullptr, nullptr, storedAudio(), memory, nullptr);
        } else {
            model = makeModel(storedAudio());
        }
        // Prepared on this thread: the view tests need the audio, not the thread pool.
        model->setAudioMaterializer([](QByteArray pcm, SessionExclusionRanges exclusions,
                                       CancellationToken token) -> QCoro::Task<SessionViewerViewModel::MaterializedAudio> {
            // The lambda is a coroutine: its parameters are taken by value so that they live in
            // the coroutine's own frame, and it captures nothing that could go out of scope before
            // it ends.
            co_return SessionViewerViewModel::materializeAudio(std::move(pcm), exclusions, token);
        });
        // The environment hands the viewer the scripted dialogs and this fixture's own
        // notification center, so alerts are answered from the test and a halt posted on `center`
        // reaches this viewer.
        viewer = std::make_unique<SessionViewerContent>(model.get(), sessionId,
                                                        SessionViewerContent::Environment{&dialogs, &center});
        viewer->resize(900, 700);
        // Without motion the view goes to a line directly, so settle() is enough before positions
        // are read. The test of the follow animation turns motion back on and waits for the
        // animation itself.
        viewer->setReduceMotion(true);
        viewer->show();
    }

    // True as soon as the loading layout is gone, whichever layout follows. The error layout
    // counts as well, so a test that cares which one it got checks currentLayout() afterwards.
    bool loaded() { return spinUntil([&] { return viewer->currentLayout() != SessionViewerContent::Layout::loading; }); }
    ::testing::AssertionResult audioSettled()
    {
        // Two conditions, because "not loading" alone also holds before the audio has been asked
        // for. An outcome without audio counts as settled too: sessions stored with no audio pass
        // here, and a test that needs sound asks hasAudio() besides.
        if (spinUntil([&] {
                return !model->audioState().isLoading()
                    && model->audioState().kind() != SessionViewerViewModel::AudioState::Kind::notRequested;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "audio state " << int(model->audioState().kind()) << " progress "
                                             << model->audioState().progress() << ", loading " << model->isLoading()
                                             << ", session " << model->session().has_value();
    }

    template<typename T = QWidget> T *find(const QString &name) const { return viewer->findChild<T *>(name); }
    QString text(const QString &name) const
    {
        auto *label = find<QLabel>(name);
        // A missing label gives a text that names it, so the comparison fails with a readable
        // message where a null pointer would end the whole test run.
        return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
    }
    // Looked up anew on each call and valid only while the viewer exists.
    NativeTranscriptTextView *transcript() const { return viewer->transcriptPane()->textView(); }
    void settle()
    {
        // Several rounds, because handling one event can post another that a single round may
        // leave behind. It does not wait for time to pass: anything that depends on a timer or
        // another thread needs spinUntil().
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    // Declared before the viewer, which holds the addresses of `dialogs` and `center`. Members are
    // destroyed in reverse order, so both would outlive it even if TearDown() had not reset it
    // already.
    ScriptedDialogPresenter dialogs;
    // Carries the playback halt in these tests. Changes to a session's data are posted on
    // NotificationCenter::defaultCenter() instead, so the two must not be exchanged.
    NotificationCenter center;
    // Set only by open() with `holdTheLoad`; null in the other tests.
    std::shared_ptr<orvella::test::GatedSessionService> gated;
    std::unique_ptr<SessionViewerViewModel> model;
    std::unique_ptr<SessionViewerContent> viewer;
};

} // namespace

TEST_F(SessionViewerContentTest, LoadingThenTheSessionWithItsFactsAndTranscript)
{
    const QString id = addTalk(4, true, true, true);
    open(id, true);
    // Waits until the lookup has arrived at the gate. Checking the loading layout earlier would
    // not show that a load was under way.
    ASSERT_TRUE(spinUntil([&] { return gated->heldReads == 1; }));
    EXPECT_EQ(viewer->currentLayout(), SessionViewerContent::Layout::loading);
    EXPECT_TRUE(find(QStringLiteral("session-viewer-loading"))->isVisible());
    EXPECT_EQ(viewer->libraryActivities().size(), 1);
    // An error left from before does not show while the session loads.
    model->setErrorMessage(QStringLiteral("Old failure"));
    EXPECT_EQ(viewer->currentLayout(), SessionViewerContent::Layout::loading);
    model->setErrorMessage(std::nullopt);
    // Opens the gate; the held read can now finish during the spinning in loaded().
    gated->holdLookups = false;
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    settle();

    EXPECT_EQ(viewer->currentLayout(), SessionViewerContent::Layout::session);
    EXPECT_TRUE(find(QStringLiteral("session-viewer-header"))->isVisible());
    // The date in the one style of the neighbouring screens.
    EXPECT_EQ(text(QStringLiteral("session-viewer-title")), core::mediumDateShortTimeText(model->session()->startedAt));
    // The duration is cut to whole seconds before it is formatted, so a fraction is dropped and
    // not rounded up.
    EXPECT_EQ(text(QStringLiteral("session-viewer-duration-text")), core::durationText(std::trunc(model->activeDuration())));
    EXPECT_EQ(text(QStringLiteral("session-viewer-speaker-count-text")), QStringLiteral("2 speakers"));
    EXPECT_TRUE(find(QStringLiteral("session-viewer-speaker-count"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("session-viewer-audio"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("session-viewer-system-audio-incomplete"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("session-viewer-transcription-incomplete"))->isVisible());
    EXPECT_TRUE(viewer->libraryActivities().isEmpty());

    const QString shown = transcript()->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral(" 0:02  \u25CF S2  line 2 about the budget"))) << shown.toStdString();
    EXPECT_EQ(transcript()->document()->blockCount(), 4) << "one block per segment";
    // QTextDocument counts a closing paragraph separator that the layout's string does not have,
    // hence the minus one. The two lengths must agree, because ranges in the layout, such as a
    // line's bodyRange, are used as cursor positions in the document.
    EXPECT_EQ(transcript()->document()->characterCount() - 1, transcript()->transcriptLayout().string.size())
        << "positions in the view are the document's";
}

TEST_F(SessionViewerContentTest, WithoutFlagsOrAudioTheFactsAreFewerAndTheTransportIsDisabled)
{
    open(addTalk(2, false));
    ASSERT_TRUE(loaded());
    // Holds for a session without audio too: it waits until the model has found that out, so the
    // disabled controls below are the final state and not that of a load still running.
    ASSERT_TRUE(audioSettled());
    settle();
    EXPECT_FALSE(find(QStringLiteral("session-viewer-audio"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("session-viewer-system-audio-incomplete"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("session-viewer-transcription-incomplete"))->isVisible());
    for (const char *control : {"session-viewer-play-pause", "session-viewer-skip-back-30", "session-viewer-skip-forward-5",
                                "session-viewer-speed", "session-viewer-volume"})
        EXPECT_FALSE(find(QLatin1String(control))->isEnabled()) << control;
}

// A session opened while its transcription goes on (a killed recording being recovered): the
// save that finishes it brings the last line and takes the header's mark away.
TEST_F(SessionViewerContentTest, TheTranscriptionMarkGoesWithTheSaveThatFinishesTheTranscript)
{
    const QString id = addTalk(3, true, false, true);
    const QList<TranscriptEntry> all = awaitTask(service->loadTranscriptEntries(id));
    // One record serves both saves. It still has transcriptionIncomplete set from addTalk(), so
    // the first save leaves a marked session with two of its three lines.
    LibrarySession record = *awaitTask(service->loadSession(id));
    awaitTask(service->saveSession(record, all.mid(0, 2)));
    open(id);
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    settle();
    ASSERT_EQ(transcript()->document()->blockCount(), 2);
    ASSERT_TRUE(find(QStringLiteral("session-viewer-transcription-incomplete"))->isVisible());

    record.transcriptionIncomplete = false;
    awaitTask(service->saveSession(record, all));
    // Posted on the default center, with the session's id as its object. The store has the new
    // lines and the cleared flag by now, so a reload started by this finds both.
    NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), id);
    ASSERT_TRUE(spinUntil([&] { return transcript()->document()->blockCount() == 3; })) << "the last line comes";
    // A wait of its own: the transcript and the header need not be brought up to date in the same
    // turn.
    EXPECT_TRUE(spinUntil([&] { return !find(QStringLiteral("session-viewer-transcription-incomplete"))->isVisible(); }))
        << "the mark goes with it";
    EXPECT_FALSE(model->session()->transcriptionIncomplete);
}

TEST_F(SessionViewerContentTest, AMissingSessionShowsItsErrorInPlaceOfTheSession)
{
    // A well-formed id with nothing stored under it, so the lookup comes back empty rather than
    // being held or failing to write.
    open(QStringLiteral("20260101-000000"));
    ASSERT_TRUE(loaded());
    EXPECT_EQ(viewer->currentLayout(), SessionViewerContent::Layout::error);
    EXPECT_EQ(text(QStringLiteral("session-viewer-error-message")), QStringLiteral("Session not found."));
    // QLabel guesses the format of its text unless told otherwise; plain text keeps an error
    // message that contains markup from being rendered as such.
    EXPECT_EQ(find<QLabel>(QStringLiteral("session-viewer-error-message"))->textFormat(), Qt::PlainText);
    EXPECT_TRUE(find(QStringLiteral("session-viewer-error"))->isVisible());
    EXPECT_TRUE(dialogs.calls().isEmpty()) << "a load error is no alert";
}

TEST_F(SessionViewerContentTest, TransportControlsDriveTheEngineAndFollowIt)
{
    open(addTalk(10, true));
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    ASSERT_TRUE(model->hasAudio());
    // Both directions are checked below: a control changes the engine, and a change made on the
    // engine itself shows in the control. The session has ten lines of two seconds, so it lasts 20
    // s.
    AudioPlaybackEngine *engine = model->playbackEngine();
    EXPECT_TRUE(find(QStringLiteral("session-viewer-transport"))->isEnabled());
    EXPECT_EQ(text(QStringLiteral("session-viewer-total-time")), QStringLiteral("0:20"));
    EXPECT_EQ(find(QStringLiteral("session-viewer-play-pause"))->accessibleName(), QStringLiteral("Play"));

    auto *speed = find<QToolButton>(QStringLiteral("session-viewer-speed"));
    QStringList titles;
    for (QAction *action : speed->menu()->actions())
        titles << action->text();
    EXPECT_EQ(titles, (QStringList{"0.5x", "0.75x", "1x", "1.25x", "1.5x", "2x"}));
    // Actions are taken by position: index 3 is "1.25x" in the list checked just above.
    speed->menu()->actions().at(3)->trigger();
    EXPECT_FLOAT_EQ(engine->playbackRate(), 1.25f);
    EXPECT_EQ(speed->text(), QStringLiteral("1.25x"));
    engine->setPlaybackRate(0.75f);
    EXPECT_EQ(speed->text(), QStringLiteral("0.75x")) << "the label follows the engine";

    auto *volume = find<QSlider>(QStringLiteral("session-viewer-volume"));
    auto *volumeIcon = find<QLabel>(QStringLiteral("session-viewer-volume-icon"));
    EXPECT_EQ(volume->maximum(), 1000);
    // The slider works in thousandths, since QSlider holds integers: 200 of 1000 is a volume of
    // 0.2.
    volume->setValue(200);
    EXPECT_FLOAT_EQ(engine->volume(), 0.2f);
    EXPECT_EQ(volumeIcon->property("symbol").toString(), QStringLiteral("speaker.wave.1"));
    engine->setVolume(0);
    EXPECT_EQ(volume->value(), 0) << "the slider follows the engine";
    EXPECT_EQ(volumeIcon->property("symbol").toString(), QStringLiteral("speaker.slash"));

    auto *clock = find<QLabel>(QStringLiteral("session-viewer-current-time"));
    // From 0 s, a skip of 30 is held at the end, 20 s. Back 5 gives 15, and back 30 from there is
    // held at 0. The three clicks build on one another.
    find<QToolButton>(QStringLiteral("session-viewer-skip-forward-30"))->click();
    EXPECT_EQ(clock->text(), QStringLiteral("0:20")) << "skipping past the end stops at the end";
    find<QToolButton>(QStringLiteral("session-viewer-skip-back-5"))->click();
    EXPECT_EQ(clock->text(), QStringLiteral("0:15"));
    find<QToolButton>(QStringLiteral("session-viewer-skip-back-30"))->click();
    EXPECT_EQ(clock->text(), QStringLiteral("0:00"));
    // The clock drops the fraction: 7.9 s reads 0:07, not 0:08.
    model->seekPlayback(7.9);
    EXPECT_EQ(clock->text(), QStringLiteral("0:07"));
}

TEST_F(SessionViewerContentTest, PlaybackRequestsActOnceAndOnlyForTheirSession)
{
    const QString id = addTalk(10, true);
    open(id);
    // Each call makes a new id, and it is the id that tells requests apart. Calling this twice
    // with one command gives two requests; passing one result twice gives a repeat.
    const auto request = [&](const QString &session, SessionViewerPlaybackCommand command) {
        return SessionViewerPlaybackRequest{QUuid::createUuid(), session, command};
    };
    const SessionViewerPlaybackRequest initial = request(id, SessionViewerPlaybackCommand::skip(5));
    // Given before the load ends, it marks the request as one already there when the viewer was
    // made. It is not carried out, and the first step below shows that handing it in again moves
    // nothing either.
    viewer->setInitialPlaybackRequest(initial);
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    AudioPlaybackEngine *engine = model->playbackEngine();

    struct Step
    {
        const char *name;
        std::optional<SessionViewerPlaybackRequest> request;
        double expectedTime;
    };
    const SessionViewerPlaybackRequest forward = request(id, SessionViewerPlaybackCommand::skip(5));
    // The steps share one engine and must run in this order. Starting at 0, the first three change
    // nothing; `forward` moves to 5 and its repeat leaves it there; a new request with the same
    // command moves to 10; −3 ends at 7.
    const Step steps[] = {
        {"the request present at creation", initial, 0},
        {"none", std::nullopt, 0},
        {"another session's", request(QStringLiteral("other"), SessionViewerPlaybackCommand::skip(5)), 0},
        {"skip forward", forward, 5},
        {"the same request again", forward, 5},
        {"the same command anew", request(id, SessionViewerPlaybackCommand::skip(5)), 10},
        {"skip back", request(id, SessionViewerPlaybackCommand::skip(-3)), 7},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        viewer->handlePlaybackRequest(step.request);
        EXPECT_NEAR(engine->currentTime(), step.expectedTime, 1e-6);
    }
}

TEST_F(SessionViewerContentTest, ToggleRequestsAndTheHaltBeforeWindowsClose)
{
    // Playing needs a real output, while the transport and request tests above only move the
    // position. Hence the check is made in this test.
    if (!AudioPlaybackEngine::hasOutputDevice())
        ORVELLA_MISSING_SERVICE() << "no audio output (the test session's sound server provides one)";
    const QString id = addTalk(10, true);
    open(id);
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    AudioPlaybackEngine *engine = model->playbackEngine();
    auto *play = find<QToolButton>(QStringLiteral("session-viewer-play-pause"));

    viewer->handlePlaybackRequest(SessionViewerPlaybackRequest{QUuid::createUuid(), id, SessionViewerPlaybackCommand::toggle()});
    ASSERT_TRUE(engine->isPlaying());
    EXPECT_EQ(play->accessibleName(), QStringLiteral("Pause"));
    viewer->handlePlaybackRequest(SessionViewerPlaybackRequest{QUuid::createUuid(), id, SessionViewerPlaybackCommand::toggle()});
    EXPECT_FALSE(engine->isPlaying());
    EXPECT_EQ(play->accessibleName(), QStringLiteral("Play"));

    play->click();
    ASSERT_TRUE(engine->isPlaying());
    // Posting calls the listeners before it returns, so the engine is checked with no event loop
    // turn between. A halt that waited for a later turn would come too late for windows that close
    // right after it.
    center.post(NotificationNames::historicalPlaybackHalt());
    EXPECT_FALSE(engine->isPlaying()) << "halted at once, before any window closes";
    EXPECT_EQ(play->accessibleName(), QStringLiteral("Play"));
}

TEST_F(SessionViewerContentTest, ErrorsOfEditsAndActionsAreAlertsOverTheSession)
{
    open(addTalk(3, false));
    ASSERT_TRUE(loaded());
    struct Case
    {
        const char *name;
        std::function<void(std::optional<QString>)> set;
        std::function<bool()> isSet;
        QString title;
        QStringList buttons;
    };
    // The two kinds of error share the alert but not its title and button. Each case carries a
    // setter and a test of its own error, so the loop below treats them alike.
    const Case cases[] = {
        {"a timeline edit", [&](auto m) { model->setTimelineMutationError(m); }, [&] { return model->timelineMutationError().has_value(); },
         QStringLiteral("Couldn’t Edit Timeline"), {QStringLiteral("Dismiss")}},
        {"an action", [&](auto m) { model->setActionErrorMessage(m); }, [&] { return model->actionErrorMessage().has_value(); },
         QStringLiteral("Error"), {QStringLiteral("OK")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = dialogs.calls().size();
        // The answer is queued before the error is set, so it is ready whenever the alert opens.
        // The number is the index of the button; −1 stands for closing without a choice.
        dialogs.answerAlert(0);
        c.set(QStringLiteral("It <b>failed</b>."));
        ASSERT_TRUE(spinUntil([&] { return dialogs.calls().size() == before + 1; }));
        const ScriptedDialogPresenter::Call &call = dialogs.calls().constLast();
        EXPECT_EQ(call.title, c.title);
        // The markup has to reach the presenter exactly as it was set, neither stripped nor
        // escaped.
        EXPECT_EQ(call.text, QStringLiteral("It <b>failed</b>."));
        EXPECT_EQ(call.choices, c.buttons);
        EXPECT_EQ(call.parent, viewer->window());
        ASSERT_TRUE(spinUntil([&] { return !c.isSet(); })) << "closing the alert clears the error";
        EXPECT_EQ(viewer->currentLayout(), SessionViewerContent::Layout::session) << "the session stays shown";

        // Closed without a choice: cleared all the same, and the next error shows again.
        dialogs.answerAlert(-1);
        // The first alert of the pass must have been closed and its error cleared by now. The
        // count of `before` + 2 then shows that each error opened one alert and none was repeated.
        c.set(QStringLiteral("Again."));
        ASSERT_TRUE(spinUntil([&] { return !c.isSet(); }));
        EXPECT_EQ(dialogs.calls().size(), before + 2);
    }
    // Leftover answers would mean that an alert the test counted on was never shown.
    EXPECT_FALSE(dialogs.hasUnusedAnswers());
}

TEST_F(SessionViewerContentTest, AFailedSpeakerPlaybackIsRetriedOrDismissedFromItsAlert)
{
    const QString id = addTalk(6, true);
    open(id);
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    // Number of mixes still to fail. Each failure uses one up and the next attempt after zero
    // succeeds, so a test sets 2 to have the alert appear twice and the second Retry work.
    int failingMixes = 0;
    model->setPlaybackMixMaterializer([&](SampleBuffer samples, std::optional<QList<TimeInterval>> ranges,
                                          CancellationToken token) -> QCoro::Task<AudioPlaybackEngine::PreparedAudio> {
        if (failingMixes > 0) {
            --failingMixes;
            // Thrown inside a coroutine, the error is kept in the returned task and reaches
            // whoever awaits it, the way a failure of the real preparation would.
            throw OrvellaError(QStringLiteral("no memory for the mix"));
        }
        // With no failure left to play out, the model's own preparation runs, so the isolation
        // that succeeds is a real one.
        co_return SessionViewerViewModel::preparePlaybackMix(samples, ranges, token);
    });
    const SpeakerTimelineIdentity first = model->speakerTimeline().lanes().first().identity;
    model->selectTimelineSpeaker(first);
    QWidget *transport = find(QStringLiteral("session-viewer-transport"));
    const QString title = QStringLiteral("Couldn’t Update Playback");
    const QString message = QStringLiteral("Couldn’t update speaker playback. Try again.");

    // Dismissed: the error and the failed attempt are gone, nothing is isolated.
    failingMixes = 1;
    // Index 1 is Dismiss here, as the choices checked below show; index 0 is Retry.
    dialogs.answerAlert(1);
    awaitTask(model->toggleSpeakerIsolation());
    ASSERT_TRUE(spinUntil([&] { return !model->playbackMixError(); }));
    ASSERT_EQ(dialogs.calls().size(), 1);
    EXPECT_EQ(dialogs.calls()[0].title, title);
    EXPECT_EQ(dialogs.calls()[0].text, message);
    EXPECT_EQ(dialogs.calls()[0].choices, (QStringList{QStringLiteral("Retry"), QStringLiteral("Dismiss")}));
    EXPECT_EQ(dialogs.calls()[0].parent, viewer->window());
    EXPECT_FALSE(model->failedPlaybackMixRequest());
    EXPECT_FALSE(model->isolatedTimelineSpeaker());
    EXPECT_TRUE(transport->isEnabled());

    // Retried: a second failure shows the alert again, the third attempt isolates the speaker.
    failingMixes = 2;
    // Two answers for two failures: the first attempt fails and is retried, the second fails and
    // is retried, the third succeeds. With the one alert from before, that makes three calls.
    dialogs.answerAlert(0);
    dialogs.answerAlert(0);
    awaitTask(model->toggleSpeakerIsolation());
    ASSERT_TRUE(spinUntil([&] { return model->isolatedTimelineSpeaker() == first; }));
    EXPECT_EQ(dialogs.calls().size(), 3);
    EXPECT_FALSE(model->playbackMixError());

    // The session's audio is published again while isolated and the rebuilt mix fails: the
    // alert offers only Retry and the transport waits for the mix.
    failingMixes = 2;
    dialogs.answerAlert(0);
    dialogs.answerAlert(0);
    // One second longer than the 12 s the session was stored with, so the new audio differs from
    // the old and the isolated speaker's mix has to be made again from it.
    awaitTask(service->writeRetainedAudio(id, tone(13)));
    NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), id);
    // The count alone is reached as soon as the second alert opens, before its Retry has run; the
    // cleared error and the finished transition are waited for as well.
    ASSERT_TRUE(spinUntil([&] { return dialogs.calls().size() == 5 && !model->playbackMixError(); }));
    ASSERT_TRUE(spinUntil([&] { return !model->isPlaybackMixTransitioning(); }));
    // Calls 0 to 2 belong to the two rounds above; 3 and 4 are the alerts of this one. Dismiss is
    // missing from them because a speaker is already isolated.
    for (int call : {3, 4}) {
        EXPECT_EQ(dialogs.calls()[call].title, title);
        EXPECT_EQ(dialogs.calls()[call].choices, QStringList{QStringLiteral("Retry")}) << call;
    }
    EXPECT_EQ(model->isolatedTimelineSpeaker(), first);
    EXPECT_FALSE(model->requiresPlaybackMixRetry());
    EXPECT_TRUE(transport->isEnabled());
    EXPECT_EQ(viewer->currentLayout(), SessionViewerContent::Layout::session);
    EXPECT_FALSE(dialogs.hasUnusedAnswers());
}

TEST_F(SessionViewerContentTest, GoingAwayCleansTheModelUpOnceAndAnswersNoMoreRequests)
{
    const QString id = addTalk(3, true);
    open(id);
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    ASSERT_TRUE(model->hasAudio());
    // Attached before the viewer goes, and watching the model, which outlives it. One signal shows
    // that the clean-up took the audio away once and did not run through that change again.
    QSignalSpy cleared(model.get(), &SessionViewerViewModel::hasAudioChanged);
    viewer.reset();
    EXPECT_FALSE(model->isObservingSessionDataChanges()) << "cleaned up";
    EXPECT_FALSE(model->hasAudio());
    EXPECT_EQ(cleared.count(), 1);
    center.post(NotificationNames::historicalPlaybackHalt()); // nobody listens any more
}

TEST_F(SessionViewerContentTest, LeavingWhileTheSessionLoadsDropsTheLoad)
{
    const QString id = addTalk(3, true);
    open(id, true);
    ASSERT_TRUE(spinUntil([&] { return gated->heldReads == 1; }));
    ASSERT_EQ(viewer->currentLayout(), SessionViewerContent::Layout::loading);
    // The viewer goes while the read is still held, so what follows the read later finds nobody to
    // show the session to.
    viewer.reset();
    gated->holdLookups = false;
    spinUntil([&] { return gated->heldReads == 0; });
    // The condition is never met, so this simply turns the event loop for its time limit. A load
    // that had not been dropped would get its chance to continue here and be caught by the checks
    // below.
    spinUntil([] { return false; }, 200);
    EXPECT_FALSE(model->isLoading()) << "the load in flight was dropped";
    EXPECT_FALSE(model->hasAudio());
    EXPECT_EQ(model->audioState().kind(), SessionViewerViewModel::AudioState::Kind::notRequested) << "no audio was asked for";
}

TEST_F(SessionViewerContentTest, TheSearchNarrowsTheTranscriptAndKeepsTheSessionsSelection)
{
    open(addTalk(6, false));
    ASSERT_TRUE(loaded());
    settle();
    ASSERT_EQ(transcript()->document()->blockCount(), 6);
    viewer->setTranscriptSearchText(QStringLiteral("  LINE 3 "));
    settle();
    EXPECT_EQ(transcript()->toPlainText(), QStringLiteral(" 0:04  \u25CF S1  line 3 about the budget"));
    EXPECT_EQ(transcript()->renderedSnapshot()->searchText, QStringLiteral("  LINE 3 ")) << "kept as typed";
    viewer->setTranscriptSearchText(QStringLiteral("nothing like it"));
    settle();
    // No match gives an empty text but not an empty state: the snapshot still belongs to the
    // session, which is how a search without results differs from having no session.
    EXPECT_TRUE(transcript()->toPlainText().isEmpty());
    EXPECT_EQ(transcript()->renderedSnapshot()->sessionID, model->session()->id);
    viewer->setTranscriptSearchText(QString());
    settle();
    EXPECT_EQ(transcript()->document()->blockCount(), 6);
}

TEST_F(SessionViewerContentTest, ATickRestylesOnlyTheTwoLinesWhoseHighlightMoves)
{
    open(addTalk(40, true));
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    settle();
    model->seekPlayback(2.1);
    settle();
    ASSERT_EQ(model->activeSegmentId(), 2);
    // The pointer and the raw text are kept to prove that the same document stays and that its
    // characters do not change; a rebuild could give equal text in the end and would still show in
    // `rebuilds`.
    QTextDocument *document = transcript()->document();
    const QString text = document->toRawText();
    // Each block's look: its background and the colour and font of every run of text.
    const auto looks = [&] {
        QStringList result;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            QString look = block.blockFormat().background().color().name(QColor::HexArgb)
                + QString::number(block.blockFormat().background().style());
            for (auto run = block.begin(); !run.atEnd(); ++run)
                look += run.fragment().charFormat().foreground().color().name(QColor::HexArgb)
                    + run.fragment().charFormat().font().toString();
            result << look;
        }
        return result;
    };
    const QStringList before = looks();
    int rebuilds = 0;
    QObject::connect(transcript(), &NativeTranscriptTextView::rebuilt, [&] { ++rebuilds; });

    model->seekPlayback(6.1); // the fourth line
    settle();
    const QStringList after = looks();
    ASSERT_EQ(after.size(), before.size());
    std::set<int> touched;
    for (int i = 0; i < after.size(); ++i) {
        if (after[i] != before[i])
            touched.insert(i);
    }
    EXPECT_EQ(touched, (std::set<int>{1, 3}));
    EXPECT_EQ(rebuilds, 0);
    EXPECT_EQ(document, transcript()->document());
    EXPECT_EQ(document->toRawText(), text) << "only styles changed";
    // A line without the highlight has no brush at all, so the style tells the two apart without
    // naming a colour.
    const auto highlight = [&](int block) { return document->findBlockByNumber(block).blockFormat().background().style(); };
    EXPECT_EQ(highlight(3), Qt::SolidPattern);
    EXPECT_EQ(highlight(1), Qt::NoBrush);
}

TEST_F(SessionViewerContentTest, AWheelSuspendsFollowingTheViewsOwnAnimationDoesNot)
{
    open(addTalk(200, true));
    // Motion goes on before the transcript is loaded, so the jump below is animated and
    // isFollowAnimating() has something to report.
    viewer->setReduceMotion(false);
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    settle();
    NativeTranscriptTextView *view = transcript();
    auto *resume = viewer->findChild<QToolButton *>(QStringLiteral("transcript-resume-follow"));
    ASSERT_GT(view->verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(resume->isVisible());

    // A jump far down: the view scrolls there with its animation, and following stays on.
    model->seekPlayback(300);
    settle();
    // Seen while it runs, so that the check after it really is about an animated scroll: a
    // position that moves by itself over many steps must not be taken for the user's doing.
    EXPECT_TRUE(view->isFollowAnimating());
    ASSERT_TRUE(spinUntil([&] { return !view->isFollowAnimating(); }, 5000));
    EXPECT_TRUE(model->autoScrollEnabled()) << "the view's own scrolling is no user scroll";
    const double viewportHeight = view->viewport()->height();
    const double top = *view->lineTop(*model->activeSegmentId());
    EXPECT_NEAR(top - view->scrollPosition(), 0.35 * viewportHeight, 2) << "the line sits at 35 %";

    // The user turns the wheel: following stops and "Resume Follow" appears.
    const QPoint inside = view->viewport()->rect().center();
    QWheelEvent wheel(inside, view->viewport()->mapToGlobal(inside), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // Sent to the viewport, where a scroll area gets its wheel events. The delta of 120 is one
    // notch upward, a small move that must be enough to stop the following.
    QApplication::sendEvent(view->viewport(), &wheel);
    settle();
    EXPECT_FALSE(model->autoScrollEnabled());
    EXPECT_TRUE(resume->isVisible());
    const int scrolledTo = view->scrollPosition();
    model->seekPlayback(200);
    settle();
    EXPECT_EQ(view->scrollPosition(), scrolledTo) << "no following while suspended";

    // The scroll bar's own actions count as the user's too.
    model->setAutoScrollEnabled(true);
    settle();
    EXPECT_FALSE(resume->isVisible());
    // triggerAction() takes the path of a click on the bar and announces the action, unlike
    // setValue(), which merely moves it. The view reacts within the call, so no settle() is needed
    // before the check.
    view->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_FALSE(model->autoScrollEnabled());

    // "Resume Follow" brings the active line back, backward too.
    resume->click();
    settle();
    EXPECT_TRUE(model->autoScrollEnabled());
    ASSERT_TRUE(spinUntil([&] { return !view->isFollowAnimating(); }, 5000));
    EXPECT_NEAR(*view->lineTop(*model->activeSegmentId()) - view->scrollPosition(), 0.35 * viewportHeight, 2)
        << "line " << *model->activeSegmentId() << " at " << *view->lineTop(*model->activeSegmentId()) << ", view at "
        << view->scrollPosition() << " of " << view->verticalScrollBar()->maximum();
}

TEST_F(SessionViewerContentTest, TheSelectedSpeakersLinesAreMarkedWhereverTheViewIsScrolled)
{
    open(addTalk(200, true));
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    settle();
    NativeTranscriptTextView *view = transcript();
    const SpeakerTimelineIdentity selected = model->speakerTimeline().lanes().first().identity;
    model->selectTimelineSpeaker(selected);
    settle();
    const NativeTranscriptViewSnapshot snapshot = *view->renderedSnapshot();
    // The bar beside a line has its speaker's own colour, taken from the same snapshot the view
    // painted from.
    const QColor colour = snapshot.colors.value(selected).color();
    QScrollBar *bar = view->verticalScrollBar();
    // More than three viewports of scrolling keeps the three places tested below from overlapping,
    // so each one checks different lines.
    ASSERT_GT(bar->maximum(), 3 * view->viewport()->height());
    // The middle of the bar column in the left margin.
    const int x = int(std::clamp(NativeTranscriptTextView::wrapGeometry(view->viewport()->width()).inset - 5, 2.0, 8.0)) + 1;
    // Adds up the differences of the three channels and allows a small one: 5 off in each channel
    // makes 15 and still counts, 10 off in each makes 30 and does not.
    const auto isBar = [&](QColor pixel) {
        return std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green())
                   + std::abs(pixel.blue() - colour.blue())
            < 24;
    };
    // The top, an odd place in the middle (a line cut by the view's top) and the end.
    for (const int position : {0, bar->maximum() / 2 + 7, bar->maximum()}) {
        SCOPED_TRACE(position);
        bar->setValue(position);
        const QImage image = view->viewport()->grab().toImage();
        int marked = 0;
        int plain = 0;
        for (const NativeTranscriptViewSnapshot::Row &row : snapshot.rows) {
            // The row's id is turned into a block number through the layout, and the block's
            // bounds come in text coordinates; the bar's value brings them into the grabbed image.
            const QTextBlock block = view->document()->findBlockByNumber(int(view->transcriptLayout().indexOfSegment(row.id)));
            const QRectF bounds = view->document()->documentLayout()->blockBoundingRect(block);
            // A third of the way down lies inside the block even when the line is cut by the top
            // of the view. Lines whose sample point falls outside the image are skipped.
            const int middle = int(bounds.top() + bounds.height() / 3) - bar->value();
            if (middle < 0 || middle >= image.height())
                continue;
            const bool expected = row.speakerIdentity == selected;
            EXPECT_EQ(isBar(image.pixelColor(x, middle)), expected) << "line " << row.id << " at " << middle;
            ++(expected ? marked : plain);
        }
        // Both kinds must have been sampled at each place, or the comparison above could pass
        // without having looked at a marked or an unmarked line.
        EXPECT_GT(marked, 3);
        EXPECT_GT(plain, 3);
    }
}

TEST_F(SessionViewerContentTest, MarkingTheSelectedSpeakerLaysOutNoMoreThanIsInView)
{
    // Qt lays a new text out lazily; asking for the bounds of a line far below would lay out
    // everything up to it within one paint.
    open(addTalk(2000, false));
    ASSERT_TRUE(loaded());
    settle();
    NativeTranscriptTextView *view = transcript();
    const SpeakerTimelineIdentity selected = model->speakerTimeline().lanes().first().identity;
    model->selectTimelineSpeaker(selected);
    settle();
    const QColor colour = view->renderedSnapshot()->colors.value(selected).color();

    // A search rebuilds the text (lines 1, 10–19, 100–199 and 1000–1999), which is painted at
    // once, before the view's own layout ahead has had a turn.
    viewer->setTranscriptSearchText(QStringLiteral("line 1"));
    // Rebuilds without turning the event loop; settle() here would let the view lay lines out
    // ahead and the test could no longer tell what the painting alone does.
    viewer->transcriptPane()->flushUpdate();
    ASSERT_EQ(view->renderedSnapshot()->rows.size(), 1111);
    const QImage image = view->viewport()->grab().toImage();
    // A block that has not been laid out has no lines in its QTextLayout, and reading that count
    // does not start the layout.
    EXPECT_EQ(view->document()->lastBlock().layout()->lineCount(), 0) << "the end of the text was laid out";
    // The lines of the selected speaker in view are marked all the same.
    const int x = int(std::clamp(NativeTranscriptTextView::wrapGeometry(view->viewport()->width()).inset - 5, 2.0, 8.0)) + 1;
    int marked = 0;
    // Stops at the first block without lines. Going on would ask for the bounds of blocks not laid
    // out yet, and asking makes Qt lay them out. With one block to a row, the block number is also
    // the row's index.
    for (QTextBlock block = view->document()->firstBlock(); block.isValid() && block.layout()->lineCount() > 0;
         block = block.next()) {
        const NativeTranscriptViewSnapshot::Row &row = view->renderedSnapshot()->rows[block.blockNumber()];
        const QRectF bounds = view->document()->documentLayout()->blockBoundingRect(block);
        const int middle = int(bounds.top() + bounds.height() / 3) - view->verticalScrollBar()->value();
        if (row.speakerIdentity != selected || middle < 0 || middle >= image.height())
            continue;
        EXPECT_EQ(image.pixelColor(x, middle).rgb(), colour.rgb()) << "line " << row.id;
        ++marked;
    }
    EXPECT_GT(marked, 3);
}

TEST_F(SessionViewerContentTest, ALongTranscriptIsLaidOutInSmallStepsAfterItIsShown)
{
    // Left to itself, Qt lays a long text out in steps that double every 10 ms, until one turn
    // of the event loop lays out thousands of lines. Each turn here comes after Qt's step was
    // due; the number of lines laid out in one turn must stay small.
    open(addTalk(2000, false));
    ASSERT_TRUE(loaded());
    NativeTranscriptTextView *view = transcript();
    // The view takes the loaded transcript on a later turn than the one that ends the loading.
    ASSERT_TRUE(spinUntil([&] { return view->document()->blockCount() == 2000; }))
        << view->document()->blockCount() << " blocks";
    // Counts transcript lines laid out, not wrapped lines on screen: the layout goes from the top
    // down, so the run of blocks that have lines is how far it has come.
    const auto laidOutLines = [&] {
        int lines = 0;
        for (QTextBlock block = view->document()->firstBlock(); block.isValid() && block.layout()->lineCount() > 0;
             block = block.next())
            ++lines;
        return lines;
    };
    int laidOut = laidOutLines();
    int largestStep = 0;
    for (int turn = 0; turn < 400 && laidOut < 2000; ++turn) {
        // Sleeping handles no events, so timers fall due during it and fire in the single
        // processEvents() that follows. That makes one pass of the loop one turn to be measured.
        QThread::msleep(12);
        QCoreApplication::processEvents();
        const int now = laidOutLines();
        largestStep = std::max(largestStep, now - laidOut);
        laidOut = now;
    }
    EXPECT_EQ(laidOut, 2000) << "the whole text is laid out";
    // With 2000 lines and at most 400 a turn, the work has to be spread over several turns. The
    // check for more than zero makes sure that layout was seen happening here and had not finished
    // beforehand.
    EXPECT_LE(largestStep, 400);
    EXPECT_GT(largestStep, 0);
}

TEST_F(SessionViewerContentTest, ATranscriptTallerThanThePaneIsWrappedOnceAtTheWidthItIsShownAt)
{
    // The scroll bar such a text needs comes in before the text is put in: the view never
    // narrows with the text in it, which would wrap every line of it again. A text that fits
    // gets no bar.
    open(addTalk(300, false));
    NativeTranscriptTextView *view = transcript();
    // Notes how many lines the text holds at each change of the viewport's width. A value of 300
    // would mean that the full transcript was in place and had to be wrapped a second time.
    struct ResizeWatch : QObject
    {
        NativeTranscriptTextView *view = nullptr;
        QList<int> linesAtResize;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // A change of height wraps nothing anew.
            if (event->type() == QEvent::Resize
                && static_cast<QResizeEvent *>(event)->size().width() != static_cast<QResizeEvent *>(event)->oldSize().width())
                linesAtResize.append(view->document()->blockCount());
            // The event is only watched and goes on to the viewport as usual.
            return false;
        }
    } watch;
    watch.view = view;
    // Installed while the session is still loading, so that no change of width between the empty
    // view and the filled one is missed.
    view->viewport()->installEventFilter(&watch);
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(spinUntil([&] { return view->document()->blockCount() == 300; }));
    settle();
    view->viewport()->removeEventFilter(&watch);
    QStringList resizes;
    for (const int lines : watch.linesAtResize)
        resizes.append(QString::number(lines));
    EXPECT_FALSE(watch.linesAtResize.contains(300))
        << "narrowed with the whole text in it; lines at each change of width: " << resizes.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(view->verticalScrollBar()->isVisible());
    // The policy is the ordinary one once the text is in, which is what lets the bar go away again
    // when the search below leaves a single line.
    EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    const auto geometry = NativeTranscriptTextView::wrapGeometry(view->viewport()->width());
    const double margin = geometry.inset + NativeTranscriptTextView::kLinePadding;
    // The wrap width takes in the margins on both sides: the text width plus twice the inset and
    // line padding. The root frame then takes the margin off again, which leaves the text its own
    // width.
    EXPECT_EQ(view->lineWrapColumnOrWidth(), int(std::lround(geometry.textWidth + 2 * margin)));
    EXPECT_EQ(view->document()->rootFrame()->frameFormat().leftMargin(), margin);

    viewer->setTranscriptSearchText(QStringLiteral("line 17 about"));
    settle();
    ASSERT_EQ(view->document()->blockCount(), 1);
    EXPECT_FALSE(view->verticalScrollBar()->isVisible());
    const auto wide = NativeTranscriptTextView::wrapGeometry(view->viewport()->width());
    EXPECT_EQ(view->lineWrapColumnOrWidth(),
              int(std::lround(wide.textWidth + 2 * (wide.inset + NativeTranscriptTextView::kLinePadding))));
}

TEST_F(SessionViewerContentTest, TheTextWidthFollowsThePaneAndTheDensityMovesTheIndent)
{
    open(addTalk(3, false));
    ASSERT_TRUE(loaded());
    settle();
    NativeTranscriptTextView *view = transcript();
    const auto rootMargin = [&] { return view->document()->rootFrame()->frameFormat().leftMargin(); };
    for (const int width : {400, 570, 800, 1300}) {
        SCOPED_TRACE(width);
        // The difference between the view and its viewport, frame and scroll bar, is added to the
        // width asked for. The expected values are still worked out from the viewport's real
        // width, so they hold even if the pane comes out at another size.
        viewer->resize(width + (view->width() - view->viewport()->width()) + 0, 600);
        settle();
        const auto geometry = NativeTranscriptTextView::wrapGeometry(view->viewport()->width());
        EXPECT_DOUBLE_EQ(rootMargin(), geometry.inset + NativeTranscriptTextView::kLinePadding);
        EXPECT_EQ(view->lineWrapColumnOrWidth(), int(std::lround(geometry.textWidth + 2 * rootMargin())));
    }
    // A hanging indent: the block moves in by 66 and its first line back out by the same amount,
    // so the time and speaker start at the edge and wrapped lines align under the words. The two
    // numbers must stay opposite, as they do at 78 for the spacious density.
    EXPECT_EQ(view->document()->firstBlock().blockFormat().leftMargin(), 66);
    EXPECT_EQ(view->document()->firstBlock().blockFormat().textIndent(), -66);
    const QTextDocument *document = view->document();
    viewer->setDensity(LibraryDensity::spacious);
    settle();
    EXPECT_EQ(view->document(), document) << "restyled, not rebuilt";
    EXPECT_EQ(view->document()->firstBlock().blockFormat().leftMargin(), 78);
    EXPECT_EQ(view->document()->firstBlock().blockFormat().textIndent(), -78);
}

TEST_F(SessionViewerContentTest, TimelineCommandsFollowThePlayheadAndTheSelection)
{
    open(addTalk(6, true)); // 12 seconds
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    ASSERT_TRUE(model->canMutateTimeline());
    QStringList names;
    for (QAction *action : viewer->timelineToolbarActions())
        names.append(action->objectName() + QLatin1Char('=') + action->text());
    EXPECT_EQ(names, (QStringList{QStringLiteral("timeline-split-at-playhead=Split at Playhead"),
                                  QStringLiteral("timeline-keep-before-playhead=Remove After Playhead"),
                                  QStringLiteral("timeline-keep-after-playhead=Remove Before Playhead"),
                                  QStringLiteral("timeline-remove-selection=Remove Selection"),
                                  QStringLiteral("timeline-trim-to-selection=Trim to Selection")}));
    // Finds a command by its object name. The cast in the last return gives both returns the same
    // type, which a lambda without a declared return type needs.
    auto action = [&](const char *name) {
        for (QAction *a : viewer->timelineToolbarActions())
            if (a->objectName() == QLatin1String(name))
                return a;
        return static_cast<QAction *>(nullptr);
    };
    EXPECT_EQ(action("timeline-remove-selection")->toolTip(), QStringLiteral("Remove the selected range"));
    EXPECT_EQ(action("timeline-trim-to-selection")->toolTip(), QStringLiteral("Keep only the selected range"));
    EXPECT_EQ(action("timeline-keep-before-playhead")->toolTip(), QStringLiteral("Drop everything after the playhead"));

    struct Case
    {
        const char *name;
        double playhead;
        std::optional<ClosedTimeRange> selection;
        bool canSplit, hasSelection;
    };
    // Splitting needs a playhead strictly inside the timeline: at 0 or 12 one part would be empty.
    // A selection counts when it leaves something out: 0 to 12 covers the whole session and so
    // offers nothing to remove or trim, while 0 to 6 does.
    const Case cases[] = {
        {"start, nothing selected", 0, std::nullopt, false, false},
        {"inside", 5, std::nullopt, true, false},
        {"at the end", 12, std::nullopt, false, false},
        {"the whole timeline selected", 5, ClosedTimeRange{0, 12}, true, false},
        {"from the start", 5, ClosedTimeRange{0, 6}, true, true},
        {"to the end", 5, ClosedTimeRange{6, 12}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model->seekPlayback(c.playhead);
        if (c.selection)
            model->selectTimeRange(*c.selection);
        else
            model->selectTranscriptSegments({});
        // Asked from the transcript, a widget deep inside the viewer, to show that the value is
        // found from there and not just on the viewer itself.
        const std::optional<SessionViewerTimelineActions> value =
            FocusedValues::shared().focusedFrom<SessionViewerTimelineActions>(transcript());
        ASSERT_TRUE(value.has_value()) << "published by the viewer for every widget in it";
        EXPECT_TRUE(value->canMutate);
        EXPECT_EQ(value->canSplit, c.canSplit);
        EXPECT_EQ(value->hasSelection, c.hasSelection);
        EXPECT_TRUE(bool(value->splitAtPlayhead));
        EXPECT_EQ(action("timeline-keep-before-playhead")->isEnabled(), c.canSplit);
        EXPECT_EQ(action("timeline-keep-after-playhead")->isEnabled(), c.canSplit);
        EXPECT_EQ(action("timeline-split-at-playhead")->isEnabled(), c.canSplit);
        EXPECT_EQ(action("timeline-remove-selection")->isEnabled(), c.hasSelection);
        EXPECT_EQ(action("timeline-trim-to-selection")->isEnabled(), c.hasSelection);
    }
    EXPECT_FALSE(FocusedValues::shared().focusedFrom<SessionViewerTimelineActions>(nullptr)) << "nothing outside the viewer";

    // The selection marks act at once on the model; an edit runs and blocks the others meanwhile.
    const SessionViewerTimelineActions value = *FocusedValues::shared().focusedFrom<SessionViewerTimelineActions>(transcript());
    // The last case left 6 to 12 selected. Setting the start at 3 gives 3 to 12, and setting the
    // end at 7 then gives 3 to 7.
    model->seekPlayback(3);
    value.setSelectionStart();
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{3, 12}));
    model->seekPlayback(7);
    value.setSelectionEnd();
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{3, 7}));
    value.trimToSelection();
    // Read with no event loop turn after the call: the edit has to count as running from the
    // moment it starts, or a second command could begin beside it.
    EXPECT_TRUE(model->isTimelineMutationInProgress());
    EXPECT_FALSE(FocusedValues::shared().focusedFrom<SessionViewerTimelineActions>(transcript())->canMutate);
    EXPECT_FALSE(action("timeline-remove-selection")->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return !model->isTimelineMutationInProgress(); }));
    // Trimming to 3–7 of 12 seconds excludes what lies on either side, 0–3 and 7–12. The same
    // ranges are then read back through the service, so the edit is shown to be stored and not
    // just held by the model.
    EXPECT_EQ(model->sourceExclusionRanges(), (SessionExclusionRanges{{0, 3}, {7, 12}}));
    EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(viewer->sessionId())).exclusionRanges,
              (SessionExclusionRanges{{0, 3}, {7, 12}}));
}

TEST_F(SessionViewerContentTest, TheTimelineSitsInItsPlaceAndRefitsWhenRangesAreRemoved)
{
    open(addTalk(6, true));
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    auto *timeline = viewer->timeline();
    ASSERT_NE(timeline, nullptr);
    EXPECT_TRUE(find(QStringLiteral("session-viewer-timeline-place"))->isAncestorOf(timeline));
    EXPECT_EQ(timeline->laneTracks().size(), 2);
    EXPECT_EQ(timeline->detailHeight(), viewer->height());
    // Zoomed in around 5 s, then the start is removed: the window stays, clamped to the shorter
    // timeline, and following ends once it shows everything.
    timeline->setNavigation({{2, 6, 12}, true});
    // Ranges are given on the timeline as it stands after earlier edits. Removing 0–4 of 12 s
    // leaves 8, 0–5 of those leaves 3, and 0–1 of those leaves 2.
    model->selectTimeRange({0, 4});
    awaitTask(model->removeSelection());
    EXPECT_EQ(model->activeDuration(), 8);
    // The window from 2 to 6 still fits into 8 s, so only the total changes.
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{2, 6, 8}, true}));
    model->selectTimeRange({0, 5});
    awaitTask(model->removeSelection());
    // With 3 s left, a window starting at 2 would show a single second. It comes out at 1 to 3,
    // two seconds wide and ending at the new end.
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{1, 3, 3}, true})) << "kept at the minimum span";
    model->selectTimeRange({0, 1});
    awaitTask(model->removeSelection());
    // Two seconds remain, which is just what the window shows; it covers the whole timeline, so
    // the following flag goes off.
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{0, 2, 2}, false}));
    EXPECT_EQ(find<QLabel>(QStringLiteral("timeline-visible-range"))->text(), QStringLiteral("0:00 to 0:02"));
}

TEST_F(SessionViewerContentTest, TheClockStaysWholeWhenTheDetailColumnIsNarrow)
{
    open(addTalk(300, true)); // ten minutes: "10:00"
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    auto *current = find<QLabel>(QStringLiteral("session-viewer-current-time"));
    auto *total = find<QLabel>(QStringLiteral("session-viewer-total-time"));
    auto *volume = find<QSlider>(QStringLiteral("session-viewer-volume"));
    auto *row = qobject_cast<QBoxLayout *>(find(QStringLiteral("session-viewer-transport"))->layout());
    ASSERT_TRUE(current && total && volume && row);
    // One second before the end, so the clock reads 9:59 beside a total of 10:00.
    model->seekPlayback(599);
    struct Case
    {
        int width;
        int spacing; // -1: narrower than usual
        int sliderWidth; // -1: narrower than usual
    };
    // The detail column's narrowest (420), one where the gaps alone give way, and a wide one;
    // then wide again: the usual gaps and slider come back.
    const Case cases[] = {{420, -1, -1}, {520, -1, 100}, {900, 16, 100}, {420, -1, -1}, {1000, 16, 100}};
    // The widths go down and up again on one viewer, so a gap or slider that was made smaller and
    // not restored would show in the later cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        viewer->resize(c.width, 600);
        settle();
        // A widget cannot be resized below its minimum size, so this also shows that no control in
        // the row forces the viewer wider than 420.
        ASSERT_EQ(viewer->width(), c.width) << "the viewer may be this narrow";
        EXPECT_EQ(total->text(), QStringLiteral("10:00"));
        EXPECT_EQ(current->text(), QStringLiteral("9:59"));
        for (QLabel *label : {current, total}) {
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << "cut";
            // Having enough width is not the same as being seen: a neighbour could still lie over
            // the label, so the uncovered part is measured as well.
            EXPECT_TRUE(label->visibleRegion().boundingRect().width() >= label->fontMetrics().horizontalAdvance(label->text()))
                << "hidden behind the next control";
        }
        if (c.spacing < 0)
            EXPECT_LT(row->spacing(), 16);
        else
            EXPECT_EQ(row->spacing(), c.spacing);
        if (c.sliderWidth < 0)
            EXPECT_LT(volume->width(), 100);
        else
            EXPECT_EQ(volume->width(), c.sliderWidth);
        EXPECT_LE(volume->geometry().right(), volume->parentWidget()->width()) << "the slider fits its place";
        EXPECT_LE(find(QStringLiteral("session-viewer-transport"))->childrenRect().right(), c.width) << "nothing spills over";
    }
}

TEST_F(SessionViewerContentTest, ASavedAudioRangeRunsFromTheFirstLineToTheLastAndNeedsOne)
{
    // Lines 2 and 4 start at 2 s and 6 s and last 1.5 s: the range is 2 s to 7.5 s, the gap
    // and line 3 included.
    open(addTalk(6, true));
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    TranscriptScrollView *pane = viewer->transcriptPane();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString chosen = folder.filePath(QStringLiteral("range.wav"));
    dialogs.answerFile(chosen);
    // The ids are given later line first; the range must come out the same as for {2, 4}.
    awaitTask(pane->saveSnippetAudio({4, 2}));
    ASSERT_EQ(dialogs.calls().size(), 1);
    EXPECT_EQ(dialogs.calls()[0].message, QStringLiteral("This WAV contains the full range from the earliest selected segment "
                                                         "to the latest, including gaps and any other speech between them."));
    EXPECT_EQ(dialogs.calls()[0].choices, QStringList{QStringLiteral("WAV audio (*.wav)")});
    QFile file(chosen);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray wav = file.readAll();
    EXPECT_EQ(wav.mid(8, 4), QByteArray("WAVE"));
    // The chunk is searched for and not expected at a fixed place, because other chunks may stand
    // before it. Its length follows the four letters of its name; memcpy reads it without relying
    // on alignment.
    const qsizetype data = wav.indexOf("data");
    ASSERT_GT(data, 0);
    quint32 length = 0;
    std::memcpy(&length, wav.constData() + data + 4, sizeof(length));
    EXPECT_EQ(length, quint32(5.5 * 16000 * sizeof(float))) << "from the first line's start to the last one's end";

    // Nothing to save: no loaded line named, or no audio; nothing is asked.
    awaitTask(pane->saveSnippetAudio({42}));
    awaitTask(pane->saveSnippetAudio({}));
    // Comes last, because it unloads the audio: the two calls above are turned away for their
    // lines, the next one for the missing audio. The number of dialogs stays at one through all
    // three.
    model->cleanup();
    awaitTask(pane->saveSnippetAudio({2}));
    EXPECT_EQ(dialogs.calls().size(), 1);
    EXPECT_FALSE(dialogs.hasUnusedAnswers());
}

TEST_F(SessionViewerContentTest, AnAudioRangeThatCannotBeSavedSaysWhy)
{
    open(addTalk(6, true));
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    TranscriptScrollView *pane = viewer->transcriptPane();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case
    {
        const char *what;
        QString chosen;
        bool unloadWhileChoosing;
        QStringList said; // parts of the alert's message
    };
    const QString missing = folder.filePath(QStringLiteral("gone/range.wav"));
    // The order matters. The second case unloads the audio for good, so the case that needs it to
    // reach the writing has to come first.
    const Case cases[] = {
        {"the chosen folder does not exist", missing, false,
         {QStringLiteral("could not be written to ") + QDir::toNativeSeparators(missing), QStringLiteral("range.wav")}},
        {"the audio was unloaded while the panel was open", folder.filePath(QStringLiteral("range.wav")), true,
         {QStringLiteral("audio is no longer loaded")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype before = dialogs.calls().size();
        // Runs while the scripted panel is open, between the moment the saving is asked for and
        // the moment a file is chosen. It is set anew in each pass because it refers to that
        // pass's case.
        dialogs.whilePanelOpen = [&] {
            if (c.unloadWhileChoosing)
                model->cleanup();
        };
        dialogs.answerFile(c.chosen);
        dialogs.answerAlert(0);
        awaitTask(pane->saveSnippetAudio({2}));
        // One call for the file panel and one for the alert that follows it.
        ASSERT_EQ(dialogs.calls().size(), before + 2);
        const auto &alert = dialogs.calls().last();
        EXPECT_EQ(alert.title, QStringLiteral("Couldn’t Save Audio Range"));
        for (const QString &part : c.said)
            EXPECT_TRUE(alert.text.contains(part)) << alert.text.toStdString();
        // The reason is more than the place: a line saying what went wrong follows it.
        EXPECT_FALSE(alert.text.endsWith(QDir::toNativeSeparators(c.chosen) + QLatin1Char('.'))) << alert.text.toStdString();
        EXPECT_FALSE(QFileInfo::exists(c.chosen));
    }
    // The function refers to a loop variable that no longer exists, so it is taken away before a
    // later dialog could call it.
    dialogs.whilePanelOpen = nullptr;
}

TEST_F(SessionViewerContentTest, ALongTranscriptIsWholeForSelectAllCopyAndAssistiveTechnologyFromItsFirstPaint)
{
    // A long transcript is put into the text a page first and the rest over later turns of the
    // event loop; whatever the user or an assistive technology does with it meets all of it.
    constexpr int kLines = 3000;
    open(addLongTalk(kLines));
    ASSERT_TRUE(loaded());
    NativeTranscriptTextView *view = transcript();
    // Waits for the rows of the snapshot, not for the blocks of the document: the snapshot and the
    // layout's string are whole while the text itself may still be filling up.
    ASSERT_TRUE(spinUntil([&] { return view->renderedSnapshot() && view->renderedSnapshot()->rows.size() == kLines; }));
    const QStringList lines = view->transcriptLayout().string.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), kLines);
    ASSERT_EQ(lines.last(), QStringLiteral(" 2:29  \u25CF S2  line 3000 in closing"));

    // Builds a new menu for each command, as a right click does, and triggers the action by its
    // object name. The menu is deleted on return, after the action has run.
    const auto menuAction = [&](const QString &name) {
        std::unique_ptr<QMenu> menu(view->buildContextMenu(view->viewport()->rect().center()));
        QAction *action = menu->findChild<QAction *>(name);
        if (!action)
            ADD_FAILURE() << "no " << name.toStdString();
        else
            action->trigger();
    };
    struct Case
    {
        const char *name;
        std::function<void()> takeTheText; // selects all and copies
    };
    const QList<Case> cases{
        {"the keyboard",
         [&] {
             QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
         }},
        {"the context menu",
         [&] {
             menuAction(QStringLiteral("select-all"));
             menuAction(QStringLiteral("edit-copy"));
         }},
        {"a click in the text, then the keyboard",
         [&] {
             const QPoint point = view->viewport()->rect().center();
             QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, point);
             QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
         }},
        {"after the event loop has had its turns",
         [&] {
             // An ASSERT inside a lambda leaves just the lambda. The comparisons in the loop below
             // still run and report the missing text.
             ASSERT_TRUE(spinUntil([&] { return view->document()->blockCount() == kLines; }));
             view->selectAll();
             view->copy();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Done for each way of copying, since the one before has made the text whole. The check
        // after it makes sure that the case really starts from a partly filled document.
        rebuildThroughASearch(QStringLiteral("line 1"));
        ASSERT_LT(view->document()->blockCount(), kLines) << "the rest of the text comes in later turns";
        // Emptied so that the text copied by the previous case cannot pass for this one's.
        QGuiApplication::clipboard()->clear();
        c.takeTheText();
        EXPECT_EQ(view->document()->blockCount(), kLines);
        const QStringList copied = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
        // Compared inside EXPECT_TRUE on purpose: a failing EXPECT_EQ would print both lists,
        // thousands of lines, where the count and the last line say what was lost.
        EXPECT_TRUE(copied == lines) << copied.size() << " lines copied; the last: " << copied.last().toStdString();
        EXPECT_TRUE(view->toPlainText() == view->transcriptLayout().string);
    }

    // An assistive technology reads the text as it stands: it is whole at once.
    QAccessible::setActive(true);
    // Rebuilt after assistive technology is switched on, because that is what makes the view put
    // the whole text in at once. No event loop turn comes between the rebuild and the reading.
    rebuildThroughASearch(QStringLiteral("line 2"));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(view);
    ASSERT_TRUE(accessible && accessible->textInterface());
    const QString read = accessible->textInterface()->text(0, accessible->textInterface()->characterCount());
    // The switch holds for the whole process, so it is turned off again before the checks, for the
    // sake of the tests that run after this one.
    QAccessible::setActive(false);
    // The accessible text may part its lines with Unicode paragraph separators; they are turned
    // into newlines so that both lists are split alike.
    const QStringList readLines = QString(read).replace(QChar::ParagraphSeparator, QLatin1Char('\n')).split(QLatin1Char('\n'));
    EXPECT_TRUE(readLines == lines) << readLines.size() << " lines read; the last: " << readLines.last().toStdString();
}

TEST_F(SessionViewerContentTest, AHighlightFarDownALongTranscriptSurvivesTheSearchThatRebuildsIt)
{
    open(addLongTalk(3000));
    ASSERT_TRUE(loaded());
    NativeTranscriptTextView *view = transcript();
    ASSERT_TRUE(spinUntil([&] { return view->document()->blockCount() == 3000; }));
    // Two words of line 2950 highlighted, as a drag would.
    const auto &whole = view->transcriptLayout();
    const NativeTranscriptDocument::Span &line = whole.spans[whole.indexOfSegment(2950)];
    const qsizetype wordStart = line.bodyRange.location + QStringLiteral("line 2950 ").size();
    QTextCursor cursor(view->document());
    cursor.setPosition(int(wordStart));
    cursor.setPosition(int(wordStart + QStringLiteral("about the").size()), QTextCursor::KeepAnchor);
    view->setTextCursor(cursor);
    settle();
    // A highlight of two words selects the line they stand in.
    ASSERT_EQ(model->selection()->selectedIDs(), QSet<int>{2950});

    // The search leaves out only the last lines: the highlighted words stay where they were,
    // far below the first page of the rebuilt text.
    viewer->setTranscriptSearchText(QStringLiteral("budget"));
    viewer->transcriptPane()->flushUpdate();
    ASSERT_EQ(view->renderedSnapshot()->rows.size(), 2990);
    // Checked before the event loop turns: a cursor can only select text that is there, so the
    // rebuild must have put in the lines as far as the highlight at once.
    EXPECT_EQ(view->textCursor().selectedText(), QStringLiteral("about the"));
    EXPECT_EQ(view->textCursor().selectionStart(), wordStart);
    EXPECT_EQ(model->selection()->selectedIDs(), QSet<int>{2950});

    // Lines put in after it leave the highlight as it is.
    ASSERT_TRUE(spinUntil([&] { return view->document()->blockCount() == 2990; }));
    EXPECT_EQ(view->textCursor().selectedText(), QStringLiteral("about the"));
    EXPECT_EQ(model->selection()->selectedIDs(), QSet<int>{2950});
}

// A long transcript goes into the text a page first, from the playhead's line on; a line put
// into the shown text lays out every line before it. The playhead at the first line, a rebuild
// (an opening, a search) leaves the page's lines to be laid out as they are painted or in the
// view's own steps ahead.
TEST_F(SessionViewerContentTest, ARebuiltLongTranscriptLaysOutNoLineBeyondItsFirstPageAtOnce)
{
    open(addLongTalk(3000));
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    settle();
    NativeTranscriptTextView *view = transcript();
    model->seekPlayback(0.01);
    settle();
    ASSERT_EQ(model->activeSegmentId(), 1);
    ASSERT_TRUE(model->autoScrollEnabled());

    rebuildThroughASearch(QStringLiteral("line 1"));
    ASSERT_EQ(view->renderedSnapshot()->rows.size(), 3000);
    // Makes sure that the rebuild stopped after a page. With the whole text in place, the last
    // block would be the transcript's end and the next check would say nothing about the page.
    ASSERT_LT(view->document()->blockCount(), 3000) << "the rest of the text comes in later turns";
    EXPECT_EQ(view->document()->lastBlock().layout()->lineCount(), 0)
        << "the last of the " << view->document()->blockCount() << " lines put in was laid out";
}

TEST_F(SessionViewerContentTest, ThePlayheadsLineFarDownALongTranscriptIsShownAfterARebuild)
{
    open(addLongTalk(3000));
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(audioSettled());
    settle();
    NativeTranscriptTextView *view = transcript();
    model->seekPlayback(2900 * 0.05 + 0.01);
    settle();
    ASSERT_EQ(model->activeSegmentId(), 2901);
    ASSERT_TRUE(model->autoScrollEnabled());

    for (const QString &search : {QStringLiteral("line 1"), QStringLiteral("line 29")}) {
        SCOPED_TRACE(search.toStdString());
        // Starts from the top, so that the line can only be in view afterwards if the rebuild
        // brought it there. Moving the bar by its value does not count as the user's scrolling, so
        // following stays on.
        view->verticalScrollBar()->setValue(0);
        rebuildThroughASearch(search);
        const std::optional<double> top = view->lineTop(2901);
        ASSERT_TRUE(top.has_value()) << "the line is in the text";
        // Needs both the lines above, which give the line its place, and enough lines below to
        // scroll it up to 35 % of the height. It is read right after the rebuild, before later
        // turns could add to the text.
        EXPECT_NEAR(*top - view->scrollPosition(), 0.35 * view->viewport()->height(), 2) << "the line sits at 35 %";
        const QTextBlock block = view->document()->findBlockByNumber(2900);
        EXPECT_TRUE(block.text().endsWith(QStringLiteral("line 2901 about the budget")));
    }
}
