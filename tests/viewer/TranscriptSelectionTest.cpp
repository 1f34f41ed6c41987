// The transcript text view driven with real pointer and key events under the offscreen platform,
// over a real encrypted library: clicks in the text and the time column, double and triple
// clicks, drags, the selection shared with the model and the timeline, its restoration after a
// search, Escape, Space, Ctrl+I, undo through the window, the focus report, and the context menu.
#include "ViewerFixture.h"
#include "support/ScriptedDialogPresenter.h"
#include "support/TestSession.h"

#include "core/playback/AudioPlaybackEngine.h"
#include "core/timeline/SegmentSelection.h"
#include "platform/NotificationCenter.h"
#include "platform/UndoManager.h"
#include "viewer/NativeTranscriptTextView.h"
#include "viewer/SessionViewerWindow.h"
#include "viewer/TranscriptScrollView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>
#include <QTextBlock>

#include <algorithm>
#include <atomic>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// The desktop portal's "open with" chooser, standing in on the test session's bus; it records
// what it was handed and refuses files while told to. It serves on a thread of its own, or on the
// main thread, where it answers only while the main thread is not waiting for it.
class PortalStandIn : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.OpenURI")
    Q_PROPERTY(uint version READ version)

public:
    // One accepted call: the bytes read from the file handed over, and whether the caller asked
    // for a choice of application. Refused calls leave no entry.
    struct Shared
    {
        QByteArray content;
        bool ask = false;
    };

    enum class Serving { ownThread, mainThread };
    explicit PortalStandIn(Serving serving = Serving::ownThread)
        : m_connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal-stand-in")))
    {
        if (serving == Serving::ownThread) {
            m_thread.start();
            // Qt D-Bus runs a slot in the thread its object lives in, so this move is what takes
            // OpenFile off the main thread. It comes before the object is registered, so no call
            // can arrive while it is moving.
            moveToThread(&m_thread);
        }
        // The object is registered before the name, so whoever sees the name finds something
        // behind it. If either step fails, for example because the name is taken, the flag stays
        // false and the tests stop at their assertion.
        registered = m_connection.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)
                     && m_connection.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    ~PortalStandIn() override
    {
        // Gives up the name first, so that no new caller finds the object while it is taken down.
        m_connection.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        m_connection.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        QDBusConnection::disconnectFromBus(m_connection.name());
        m_thread.quit();
        // The thread must have ended before its member is destroyed, since destroying a running
        // QThread aborts the program. When serving on the main thread it was never started, and
        // both calls return at once.
        m_thread.wait();
    }

    uint version() const { return 4; }
    // Returns a copy made under the lock. A reference would let the test read the list while
    // OpenFile appends to it on the serving thread.
    QList<Shared> shared() const
    {
        QMutexLocker lock(&m_mutex);
        return m_shared;
    }

    bool registered = false;
    // Atomic because the test sets it on the main thread while OpenFile may read it on the serving
    // thread.
    std::atomic<bool> refuse = false;

public Q_SLOTS:
    // Exported over D-Bus as a public slot, so its name and parameter types are the method callers
    // see. The first argument is not used.
    QDBusObjectPath OpenFile(const QString &, const QDBusUnixFileDescriptor &fd, const QVariantMap &options)
    {
        if (refuse) {
            // After an error reply Qt D-Bus ignores the slot's return value, so the empty path
            // below never reaches the caller.
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Sharing is turned off on this desktop"));
            return {};
        }
        QFile file;
        Shared shared;
        // Opening by descriptor does not pass its ownership to the QFile; the descriptor stays
        // with the argument. The file is read here because the argument lasts only as long as the
        // call. If opening fails, the entry is still recorded, with empty content.
        if (file.open(fd.fileDescriptor(), QIODevice::ReadOnly))
            shared.content = file.readAll();
        shared.ask = options.value(QStringLiteral("ask")).toBool();
        // Locked only now, so that reading the file does not keep the test from looking at the
        // list.
        QMutexLocker lock(&m_mutex);
        m_shared.append(shared);
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/orvella"));
    }

private:
    QDBusConnection m_connection;
    QThread m_thread;
    // Mutable so that the const reader can lock it. It guards the list below, which both threads
    // use.
    mutable QMutex m_mutex;
    QList<Shared> m_shared;
};

// Exactly forty characters.
const QString kForty = QStringLiteral("speech that runs for exactly forty chars");

// Drives a real viewer over a stored session of four segments. A test calls openSession, takes
// pointer positions from the layout through span and pointAt, sends events with click or
// highlight, and then compares the text view with the model. The viewer works on the model through
// a plain pointer, so the model has to outlive it.
class TranscriptSelectionTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        // The seek tests divide by this length: four seconds over forty characters make a tenth of
        // a second for each. A changed text would make their expected times wrong.
        ASSERT_EQ(kForty.size(), 40);
        // "A & B" will speak segment 3 and Zed speaks nowhere at first, so the identify menu has a
        // name for each of its speaker groups. The ampersand is there because menus treat it as a
        // mnemonic mark.
        pair = awaitTask(memory->enrollSpeaker(QStringLiteral("A & B"), {1, 0, 0}, QStringLiteral("test-voice-features-v1"), 30));
        zed = awaitTask(memory->enrollSpeaker(QStringLiteral("Zed"), {0, 1, 0}, QStringLiteral("test-voice-features-v1"), 30));
    }
    void TearDown() override
    {
        // The viewer goes first because it holds a plain pointer to the model. Objects left for
        // deferred deletion are then deleted here, before the base fixture takes down what they
        // may still use.
        viewer.reset();
        model.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ViewerFixture::TearDown();
    }

    // 1: 2 s to 4 s; 2: 10 s to 14 s with forty characters of text; 3: at 15 s, no duration,
    // spoken by "A & B"; 4: the microphone, 16 s to 19 s. Twenty seconds of audio.
    void openSession()
    {
        // Segment 3 carries the id of an enrolled speaker as its label, which ties it to "A & B".
        // Segment 4 is the one from the microphone and has no label; several tests rely on it
        // being treated differently from system audio.
        const QString id = addSession({spoken(1, 2, 2, QStringLiteral("first line of the talk"), QStringLiteral("S1")),
                                       spoken(2, 10, 4, kForty, QStringLiteral("S2")),
                                       spoken(3, 15, 0, QStringLiteral("instant"), pair.id.toString(QUuid::WithoutBraces)),
                                       spoken(4, 16, 3, QStringLiteral("the last words"), std::nullopt, AudioSource::microphone)},
                                      20, tone(20));
        model = makeModel(storedAudio());
        // Builds the audio inside the coroutine itself, with no co_await and so no change of
        // thread. The lambda captures nothing: captures would live in the lambda object, not in
        // the coroutine's frame, while the parameters taken by value are kept in that frame.
        model->setAudioMaterializer([](QByteArray pcm, SessionExclusionRanges exclusions,
                                       CancellationToken token) -> QCoro::Task<SessionViewerViewModel::MaterializedAudio> {
            co_return SessionViewerViewModel::materializeAudio(std::move(pcm), exclusions, token);
        });
        viewer = std::make_unique<SessionViewerContent>(model.get(), id, SessionViewerContent::Environment{&dialogs, &center});
        viewer->resize(900, 700);
        // The tests read a position in the viewport and then click there. An animated scroll could
        // move the text between the two.
        viewer->setReduceMotion(true);
        viewer->show();
        // Loading is asynchronous, so the layout and then the audio are waited for in turn.
        // Without ready audio, the seeks that the click tests measure could not be checked.
        ASSERT_TRUE(spinUntil([&] { return viewer->currentLayout() == SessionViewerContent::Layout::session; }));
        ASSERT_TRUE(spinUntil([&] { return model->audioState().isReady(); })) << "the audio is needed for seeking";
        settle();
        // One text block for each segment. This holds because none of the four texts has a line
        // break inside it.
        ASSERT_EQ(transcript()->document()->blockCount(), 4);
    }

    NativeTranscriptTextView *transcript() const { return viewer->transcriptPane()->textView(); }
    // Looks a segment up by id, which must be among the lines shown now. The reference points into
    // the current layout, so take it again after a search or a relabelling instead of keeping it.
    const NativeTranscriptDocument::Span &span(int id) const
    {
        const auto &layout = transcript()->transcriptLayout();
        return layout.spans[layout.indexOfSegment(id)];
    }
    void settle()
    {
        // Several passes, because handling one queued event can queue another. This does not wait
        // for time to pass or for other threads; use spinUntil for those.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    // Where the character at `position` starts, in the text view's viewport.
    QPoint pointAt(qsizetype position) const
    {
        // A separate cursor on the same document, so asking for a position does not move the
        // view's own caret or highlight.
        QTextCursor cursor(transcript()->document());
        cursor.setPosition(int(position));
        const QRect caret = transcript()->cursorRect(cursor);
        // One pixel to the right of the caret and halfway down the line, so the point falls on the
        // character that starts there and not on the one before.
        return {caret.left() + 1, caret.center().y()};
    }
    void send(QEvent::Type type, QPoint point, quint64 time, Qt::MouseButtons buttons, Qt::MouseButton button = Qt::LeftButton)
    {
        QWidget *viewport = transcript()->viewport();
        // The button is the one that changed, the buttons are those held after the event. A
        // release therefore passes no held buttons, and a move during a drag passes the left one
        // as held and none as changed.
        QMouseEvent event(type, point, viewport->mapToGlobal(point), button, buttons, Qt::NoModifier);
        // Set by hand, so that the time between clicks as the view sees it does not depend on how
        // fast the machine runs.
        event.setTimestamp(time);
        // Goes to the viewport, where a scroll area receives its pointer events, and is handled
        // before the call returns.
        QApplication::sendEvent(viewport, &event);
    }
    // `count` clicks in quick succession at one point, as the window system reports them: the
    // second press of a pair arrives as a double click.
    void click(QPoint point, int count = 1)
    {
        // Steps ten seconds on, far beyond a double-click interval, so that one call's clicks
        // never join those of the call before.
        const quint64 start = m_time += 10000;
        for (int i = 0; i < count; ++i) {
            const quint64 at = start + quint64(i) * 60;
            // Only the second press is a double click; a third is a plain press again. Three
            // clicks thus give press, double click, press, each with its release, 60 ms apart.
            send(i == 1 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, point, at, Qt::LeftButton);
            send(QEvent::MouseButtonRelease, point, at + 20, Qt::NoButton);
        }
        settle();
    }
    // The user makes a highlight from `from` to `to` (as a drag or the keyboard would).
    void highlight(qsizetype from, qsizetype to)
    {
        QTextCursor cursor(transcript()->document());
        cursor.setPosition(int(from));
        // Keeps the anchor at `from` and moves the caret to `to`. With both equal, as in
        // highlight(0, 0), an existing highlight is removed.
        cursor.setPosition(int(to), QTextCursor::KeepAnchor);
        transcript()->setTextCursor(cursor);
        settle();
    }
    QSet<int> selected() const { return model->selection()->selectedIDs(); }
    double now() const { return model->playbackEngine()->currentTime(); }
    void activate()
    {
        viewer->activateWindow();
        // A widget becomes the application's focus widget, and window shortcuts fire, only in an
        // active window. Tests that send keys therefore call this first.
        ASSERT_TRUE(QTest::qWaitForWindowActive(viewer.get()));
    }
    QMenu *openMenuAt(QPoint point)
    {
        QWidget *viewport = transcript()->viewport();
        QContextMenuEvent event(QContextMenuEvent::Mouse, point, viewport->mapToGlobal(point));
        QApplication::sendEvent(viewport, &event);
        // Works because sending the event returns while the menu is still open. Gives null when no
        // menu came up. The caller has to close the menu, or the next lookup may find the old one.
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        return menu;
    }
    // Whether the menu at `point` offers sharing now; opening it asks the portal again.
    bool offersSharing(QPoint point)
    {
        QMenu *menu = openMenuAt(point);
        const bool offered = menu && titles(menu).contains(QStringLiteral("Share Text…"));
        // Closed again so that this can be polled: each round of spinUntil opens a fresh menu with
        // the latest answer in it.
        if (menu)
            menu->close();
        return offered;
    }
    static QStringList titles(const QMenu *menu)
    {
        QStringList found;
        // Separators become "---", so one list comparison covers the grouping as well as the
        // items.
        for (const QAction *action : menu->actions())
            found << (action->isSeparator() ? QStringLiteral("---") : action->text());
        return found;
    }
    // How many items a screen reader reads under `title`: without the mnemonic mark and the
    // shortcut after the tab.
    static qsizetype spokenCount(const QStringList &items, const QString &title)
    {
        // Takes each text by value because remove() changes it in place. "&Copy\tCtrl+C" loses the
        // mark, then everything from the tab on, and counts as "Copy".
        return std::count_if(items.cbegin(), items.cend(), [&](QString text) {
            return text.remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0) == title;
        });
    }
    // Matches the text exactly as the action holds it, so an ampersand in a name has to be given
    // doubled. Returns null when there is no such item.
    static QAction *item(const QMenu *menu, const QString &title)
    {
        for (QAction *action : menu->actions()) {
            if (action->text() == title)
                return action;
        }
        return nullptr;
    }

    ScriptedDialogPresenter dialogs;
    NotificationCenter center;
    StoredSpeaker pair, zed;
    // Declared before the viewer, so the viewer is destroyed first even when TearDown has not
    // reset them.
    std::unique_ptr<SessionViewerViewModel> model;
    std::unique_ptr<SessionViewerContent> viewer;
    // The made-up clock of the pointer events, in milliseconds. It only moves forward, so each
    // click or drag is later than the one before.
    quint64 m_time = 100000;
};

} // namespace

TEST_F(TranscriptSelectionTest, AClickInTheTextSeeksToTheCharacterUnderThePointer)
{
    openSession();
    struct Case
    {
        const char *what;
        // A function, because the layout and the scroll position must be read at the moment of the
        // click.
        std::function<QPoint()> where;
        double seconds;
    };
    // Ten of forty characters into four seconds from 10 s give 10 + 4 × 10 / 40 = 11 s. Beyond a
    // text its end counts, so a click below the last line gives 16 + 3 = 19 s, and a click on the
    // name gives the start.
    const Case cases[] = {
        {"ten characters into a four-second body of forty", [&] { return pointAt(span(2).bodyRange.location + 10); }, 11},
        {"past the end of the body", [&] { return pointAt(span(2).bodyRange.end() - 1) + QPoint(80, 0); }, 14},
        {"the speaker's name", [&] { return pointAt(span(2).cueRange.location + 1); }, 10},
        {"a segment without duration", [&] { return pointAt(span(3).bodyRange.location + 3); }, 15},
        {"below the last line", [&] { return QPoint(200, transcript()->viewport()->height() - 4); }, 19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the playhead at a time that none of the cases expects, so a click that failed to
        // seek cannot pass.
        model->seekPlayback(5);
        click(c.where());
        EXPECT_NEAR(now(), c.seconds, 1e-6);
        EXPECT_FALSE(transcript()->textCursor().hasSelection()) << "the text keeps only a caret";
        EXPECT_FALSE(model->playbackEngine()->isPlaying());
    }
    // The character count includes the end mark of the last block, so the last place a caret can
    // take is one less.
    EXPECT_EQ(transcript()->textCursor().position(), transcript()->document()->characterCount() - 1)
        << "a click below the text puts the caret at its end";
}

TEST_F(TranscriptSelectionTest, AClickInTheTimeColumnSeeksAndMakesTheSegmentTheSharedSelection)
{
    openSession();
    // Selected beforehand so that the click has a timeline speaker to let go of.
    model->selectTimelineSpeaker(SpeakerTimelineIdentity::localUser());
    click(pointAt(span(2).gutterRange.location + 2));

    // The start of the segment, wherever in the time column the click lands; nothing is worked out
    // from the character as it is in the body.
    EXPECT_NEAR(now(), 10, 1e-6);
    EXPECT_EQ(selected(), QSet<int>{2});
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{10, 14}));
    EXPECT_FALSE(model->selectedTimelineSpeaker()) << "the timeline's speaker is let go";
    EXPECT_FALSE(transcript()->textCursor().hasSelection());
    EXPECT_EQ(transcript()->textCursor().position(), span(2).bodyRange.location);
    EXPECT_EQ(QApplication::focusWidget(), transcript());
    settle();
    // The projection is the view's record of a selection it made itself. Still being there after
    // the events have run shows that the model's update was not mistaken for a selection made
    // elsewhere.
    ASSERT_TRUE(transcript()->localProjection());
    EXPECT_EQ(transcript()->localProjection()->gutterSegmentId, 2) << "the update keeps what the view gave the model";

    // A drag that starts in the time column highlights nothing.
    const quint64 at = m_time += 10000;
    // Press, move and release from the first line's time column into the last line's body. Segment
    // 1, where the press landed, is all that gets selected.
    send(QEvent::MouseButtonPress, pointAt(span(1).gutterRange.location + 1), at, Qt::LeftButton);
    send(QEvent::MouseMove, pointAt(span(4).bodyRange.location + 5), at + 50, Qt::LeftButton, Qt::NoButton);
    send(QEvent::MouseButtonRelease, pointAt(span(4).bodyRange.location + 5), at + 90, Qt::NoButton);
    settle();
    EXPECT_FALSE(transcript()->textCursor().hasSelection());
    EXPECT_EQ(selected(), QSet<int>{1});
}

TEST_F(TranscriptSelectionTest, ADoubleClickInTheTimeColumnPlaysFromTheSegmentsStart)
{
    if (!AudioPlaybackEngine::hasOutputDevice())
        ORVELLA_MISSING_SERVICE() << "no audio output (the test session's sound server provides one)";
    openSession();
    // Moves the playhead to 12 s, away from the first segment, so that the range checked below
    // shows the jump back to 2 s.
    model->seekPlayback(12);
    click(pointAt(span(1).gutterRange.location + 2), 2);
    EXPECT_TRUE(model->playbackEngine()->isPlaying());
    EXPECT_GE(now(), 2);
    // Playback is running, so its time has moved on from 2 s by the time it is read. The margin of
    // 1.5 s allows for a slow machine and still lies before the segment's end at 4 s.
    EXPECT_LT(now(), 3.5);
    EXPECT_EQ(selected(), QSet<int>{1});
    model->playbackEngine()->pause();
}

TEST_F(TranscriptSelectionTest, DoubleAndTripleClicksInTheTextSelectAWordThenTheSpokenText)
{
    openSession();
    // "speech" and a space take offsets 0 to 6, so "that" covers 7 to 10 and offset 8 is its
    // second letter. The seek must go to that letter, 10.8 s, and not to the word's start at 10.7
    // s.
    const QPoint word = pointAt(span(2).bodyRange.location + 8); // "that"
    model->seekPlayback(1);
    click(word, 2);
    EXPECT_NEAR(now(), 10 + 4.0 * 8 / 40, 1e-6) << "seeks once, on the first click";
    EXPECT_FALSE(model->playbackEngine()->isPlaying()) << "a double click in the text never plays";
    EXPECT_EQ(transcript()->textCursor().selectedText(), QStringLiteral("that"));
    // A word is highlighted in the text, but the shared selection is made of whole segments.
    EXPECT_EQ(selected(), QSet<int>{2});

    // Qt's own triple click would take the whole block, with the time and the name. Here the
    // highlight has to begin at the body.
    click(word, 3);
    const QTextCursor cursor = transcript()->textCursor();
    EXPECT_EQ(cursor.selectionStart(), span(2).bodyRange.location);
    EXPECT_EQ(cursor.selectionEnd(), span(2).bodyRange.end());
    EXPECT_EQ(cursor.selectedText(), kForty) << "the spoken text without its time and name";
    EXPECT_EQ(selected(), QSet<int>{2});
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{10, 14}));
    // Publishing the selection makes the model report back to the view; after that round the
    // highlight must still stand.
    settle();
    EXPECT_TRUE(transcript()->textCursor().hasSelection()) << "kept by the update";
}

TEST_F(TranscriptSelectionTest, ASelectionMadeElsewhereWinsOverTheHighlight)
{
    openSession();
    const qsizetype start = span(1).bodyRange.location + 2;
    highlight(start, span(3).bodyRange.location + 2);
    EXPECT_EQ(selected(), (QSet<int>{1, 2, 3}));
    // From the start of the first segment touched to the end of the last one, though the highlight
    // begins and ends inside their texts. Segment 3 has no duration, so its end is 15 s.
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{2, 15}));

    // Grown within the same three lines, the highlight stands; into a fourth it is published.
    highlight(start, span(3).bodyRange.location + 5);
    EXPECT_TRUE(transcript()->textCursor().hasSelection());
    EXPECT_EQ(selected(), (QSet<int>{1, 2, 3}));
    highlight(start, span(4).bodyRange.location + 3);
    EXPECT_EQ(selected(), (QSet<int>{1, 2, 3, 4}));
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{2, 19}));

    // A range chosen on the timeline collapses the highlight to a caret where it began.
    model->selectTimeRange({16.5, 18});
    settle();
    EXPECT_FALSE(transcript()->textCursor().hasSelection());
    // The start of the former highlight, not the end where the caret stood.
    EXPECT_EQ(transcript()->textCursor().position(), start);
    EXPECT_FALSE(transcript()->localProjection());
    // Of the four segments only the one from 16 to 19 s overlaps 16.5 to 18 s. The chosen range
    // itself is not widened to the segment, as the next check shows.
    EXPECT_EQ(selected(), QSet<int>{4});
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{16.5, 18})) << "the timeline's selection stays in the model";

    // A click in the text then clears the segments, the time range and the timeline speaker.
    model->selectTimelineSpeaker(SpeakerTimelineIdentity::localUser());
    // A plain click in the text selects nothing, but it must still release what was selected
    // elsewhere, in all three forms.
    click(pointAt(span(1).bodyRange.location + 4));
    EXPECT_TRUE(selected().isEmpty());
    EXPECT_FALSE(model->timeSelection());
    EXPECT_FALSE(model->selectedTimelineSpeaker());
}

TEST_F(TranscriptSelectionTest, ARebuiltTranscriptRestoresOrClearsTheViewsSelection)
{
    openSession();
    struct Case
    {
        const char *what;
        std::function<void()> select;
        QString search;
        QSet<int> selectedAfter;
        std::function<qsizetype()> caretAfter; // the caret, or the highlight's start
        bool highlightAfter;
    };
    const Case cases[] = {
        {"the time column's segment still shown", [&] { click(pointAt(span(2).gutterRange.location + 1)); },
         QStringLiteral("forty"), {2}, [&] { return span(2).bodyRange.location; }, false},
        {"the time column's segment hidden", [&] { click(pointAt(span(2).gutterRange.location + 1)); },
         QStringLiteral("last words"), {}, [] { return qsizetype(0); }, false},
        {"a highlight whose text and line stay", [&] { highlight(span(1).bodyRange.location, span(1).bodyRange.location + 5); },
         QStringLiteral("first"), {1}, [&] { return span(1).bodyRange.location; }, true},
        {"a highlight whose line moves", [&] { highlight(span(4).bodyRange.location, span(4).bodyRange.location + 3); },
         QStringLiteral("last"), {}, [] { return qsizetype(0); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Shows all four lines again before selecting; otherwise span would look for lines the
        // last search has hidden.
        viewer->setTranscriptSearchText(QString());
        settle();
        c.select();
        viewer->setTranscriptSearchText(c.search);
        settle();
        EXPECT_EQ(selected(), c.selectedAfter);
        const QTextCursor cursor = transcript()->textCursor();
        EXPECT_EQ(cursor.hasSelection(), c.highlightAfter);
        EXPECT_EQ(cursor.selectionStart(), c.caretAfter());
        // The view keeps its own record exactly when its selection came through the rebuild.
        EXPECT_EQ(transcript()->localProjection().has_value(), !c.selectedAfter.isEmpty());
    }

    // Without a selection of the view's own, a rebuild leaves the model's selection alone.
    viewer->setTranscriptSearchText(QString());
    settle();
    model->selectTimeRange({9, 12});
    settle();
    viewer->setTranscriptSearchText(QStringLiteral("line"));
    settle();
    // The range from 9 to 12 s selects segment 2, and the search for "line" hides it. The
    // selection stays all the same, because the view did not make it.
    EXPECT_EQ(selected(), QSet<int>{2});
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{9, 12}));
    EXPECT_EQ(transcript()->textCursor().position(), 0);
}

TEST_F(TranscriptSelectionTest, EscapeClearsTheSharedSelectionAndLeavesACaret)
{
    openSession();
    activate();
    transcript()->setFocus();
    const qsizetype start = span(2).bodyRange.location + 3;
    highlight(start, span(3).bodyRange.location + 1);
    ASSERT_EQ(selected(), (QSet<int>{2, 3}));
    QTest::keyClick(transcript(), Qt::Key_Escape);
    settle();
    EXPECT_TRUE(selected().isEmpty());
    EXPECT_FALSE(model->timeSelection());
    EXPECT_FALSE(transcript()->textCursor().hasSelection());
    // The caret goes to where the highlight began, as it does when a selection made elsewhere
    // replaces it.
    EXPECT_EQ(transcript()->textCursor().position(), start);

    // Only a timeline range and speaker selected: Escape clears them too.
    model->selectTimeRange({1, 3});
    model->selectTimelineSpeaker(SpeakerTimelineIdentity::localUser());
    QTest::keyClick(transcript(), Qt::Key_Escape);
    // Checked without letting events run first: the key press itself has to clear the model.
    EXPECT_TRUE(selected().isEmpty());
    EXPECT_FALSE(model->timeSelection());
    EXPECT_FALSE(model->selectedTimelineSpeaker());
}

TEST_F(TranscriptSelectionTest, SpacePlaysAndPausesWithoutModifiersOnly)
{
    if (!AudioPlaybackEngine::hasOutputDevice())
        ORVELLA_MISSING_SERVICE() << "no audio output (the test session's sound server provides one)";
    openSession();
    activate();
    transcript()->setFocus();
    AudioPlaybackEngine *engine = model->playbackEngine();
    QTest::keyClick(transcript(), Qt::Key_Space);
    EXPECT_TRUE(engine->isPlaying());
    QTest::keyClick(transcript(), Qt::Key_Space);
    EXPECT_FALSE(engine->isPlaying());
    // Pressed while paused, so a key wrongly taken as play or pause would show up as playing.
    QTest::keyClick(transcript(), Qt::Key_Space, Qt::ControlModifier);
    EXPECT_FALSE(engine->isPlaying()) << "with Ctrl held the key is not the transcript's";
}

TEST_F(TranscriptSelectionTest, CtrlIOpensThePickerForSystemAudioAndLeavesImportTheRest)
{
    openSession();
    // The window's File › Import shares the key.
    QAction import(QStringLiteral("Import Audio Files…"), viewer.get());
    import.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    // Adding the action to the viewer makes its shortcut work in this window. Qt offers a key to
    // the focused widget before it fires a matching shortcut, and the spy below counts how often
    // the import got it in the end.
    viewer->addAction(&import);
    QSignalSpy imports(&import, &QAction::triggered);
    activate();

    click(pointAt(span(4).gutterRange.location + 1)); // microphone speech
    ASSERT_EQ(QApplication::focusWidget(), transcript());
    QTest::keyClick(transcript(), Qt::Key_I, Qt::ControlModifier);
    EXPECT_EQ(imports.count(), 1) << "only microphone speech selected: the import takes the key";
    EXPECT_FALSE(model->showSpeakerPicker());

    click(pointAt(span(2).gutterRange.location + 1));
    QTest::keyClick(transcript(), Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(model->showSpeakerPicker()) << "Ctrl+Shift+I is not the picker's";
    QTest::keyClick(transcript(), Qt::Key_I, Qt::ControlModifier);
    EXPECT_TRUE(model->showSpeakerPicker());
    EXPECT_EQ(imports.count(), 1) << "system-audio speech selected: the picker takes the key";

    // The focus elsewhere in the viewer (the transport, after a click on play): still the picker.
    model->setShowSpeakerPicker(false);
    // Found by its object name, so renaming the button breaks this lookup and the assertion after
    // it.
    auto *play = viewer->findChild<QWidget *>(QStringLiteral("session-viewer-play-pause"));
    ASSERT_NE(play, nullptr);
    play->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), play);
    // The time column's selection of segment 2 is still there, and that, not the focused widget,
    // decides who gets the key.
    QTest::keyClick(play, Qt::Key_I, Qt::ControlModifier);
    EXPECT_TRUE(model->showSpeakerPicker());
    EXPECT_EQ(imports.count(), 1) << "the import does not take the key from the selected speech";
}

// A plain click on speech leaves only a caret, no selection: Ctrl+I names the caret's line when
// it is system-audio speech, and leaves the key to File › Import on the microphone's line.
TEST_F(TranscriptSelectionTest, CtrlIAfterAPlainClickOnSpeechNamesTheClickedLine)
{
    openSession();
    QAction import(QStringLiteral("Import Audio Files…"), viewer.get());
    import.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    viewer->addAction(&import);
    QSignalSpy imports(&import, &QAction::triggered);
    activate();

    // `named` is the selection expected after the key. It is empty for the microphone's line,
    // where the key must select nothing.
    struct Case { const char *what; std::function<qsizetype()> where; bool picker; QSet<int> named; };
    const Case cases[] = {
        {"the body of system-audio speech", [&] { return span(2).bodyRange.location + 10; }, true, {2}},
        {"a speaker's name", [&] { return span(3).cueRange.location + 1; }, true, {3}},
        {"the microphone's speech", [&] { return span(4).bodyRange.location + 3; }, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Closes the picker the case before has opened; the microphone's case would otherwise find
        // it still showing.
        model->setShowSpeakerPicker(false);
        transcript()->setFocus();
        click(pointAt(c.where()));
        ASSERT_EQ(QApplication::focusWidget(), transcript());
        ASSERT_FALSE(transcript()->textCursor().hasSelection()) << "a plain click leaves a caret";
        ASSERT_TRUE(selected().isEmpty());
        // The spy keeps counting through the loop, so each case compares with the count it started
        // from.
        const int importsBefore = int(imports.count());
        QTest::keyClick(transcript(), Qt::Key_I, Qt::ControlModifier);
        EXPECT_EQ(model->showSpeakerPicker(), c.picker);
        EXPECT_EQ(imports.count() - importsBefore, c.picker ? 0 : 1);
        EXPECT_EQ(selected(), c.named) << "the picker acts on the clicked line";
    }
}

TEST_F(TranscriptSelectionTest, UndoAndRedoFromTheTranscriptReachTheWindowsUndoManager)
{
    openSession();
    UndoManager undo;
    viewer->addAction(undo.undoAction());
    viewer->addAction(undo.redoAction());
    QObject target;
    QStringList ran;
    // The action registered while the undo runs is the one that redo must run. Both write to the
    // same list, which shows their order and that each ran once.
    undo.registerUndo(&target, [&] {
        ran << QStringLiteral("undo");
        undo.registerUndo(&target, [&] { ran << QStringLiteral("redo"); });
    });
    undo.setActionName(QStringLiteral("Remove Selection"));
    settle();
    activate();
    transcript()->setFocus();
    // Uses the action's own shortcut instead of fixed keys, since the platform decides what undo
    // and redo are bound to. The text view has undo keys of its own in Qt and must let these
    // through.
    QTest::keySequence(transcript(), undo.undoAction()->shortcut());
    EXPECT_EQ(ran, QStringList{"undo"});
    settle();
    // The platform's Redo keys (Ctrl+Shift+Z on the Linux desktops).
    ASSERT_FALSE(undo.redoAction()->shortcut().isEmpty());
    QTest::keySequence(transcript(), undo.redoAction()->shortcut());
    EXPECT_EQ(ran, (QStringList{"undo", "redo"}));
}

TEST_F(TranscriptSelectionTest, FocusIsReportedOnceTheChangeHasFinished)
{
    openSession();
    activate();
    // Puts the focus elsewhere first, so that focusing the transcript is a real change and has
    // something to report.
    viewer->setFocus();
    settle();
    QSignalSpy reports(transcript(), &NativeTranscriptTextView::focusChanged);
    transcript()->setFocus();
    EXPECT_EQ(reports.count(), 0) << "not from inside the focus change";
    // Runs the event loop until the report arrives, for two seconds at most.
    ASSERT_TRUE(reports.wait(2000));
    EXPECT_TRUE(reports.last().at(0).toBool());
    viewer->setFocus();
    ASSERT_TRUE(reports.wait(2000));
    EXPECT_FALSE(reports.last().at(0).toBool());
}

TEST_F(TranscriptSelectionTest, TheContextMenuActsOnTheHighlightTheRowOrTheSharedSelection)
{
    openSession();
    struct Case
    {
        const char *what;
        std::function<void()> prepare;
        std::function<QPoint()> where;
        std::optional<QString> identify; // the submenu's title; none: no submenu
        QSet<int> acting;
    };
    // A highlight decides wherever the pointer is, then the row under the pointer, then the shared
    // selection. The title counts the segments that can be identified: segments 3 and 4 are both
    // acted on, but 4 is the microphone's, so no number appears. The case that empties the
    // transcript has to stay last, because its search remains set.
    const Case cases[] = {
        {"a highlight over system audio and the microphone",
         [&] { highlight(span(3).bodyRange.location, span(4).bodyRange.location + 2); },
         [&] { return pointAt(span(1).bodyRange.location); }, QStringLiteral("Identify as…"), {3, 4}},
        {"the row under the pointer, whatever the timeline selected",
         [&] {
             // Removes the highlight the case before left behind, which would otherwise win over
             // the row.
             highlight(0, 0);
             model->selectTimeRange({0, 13});
         },
         [&] { return pointAt(span(3).bodyRange.location + 1); }, QStringLiteral("Identify as…"), {3}},
        {"a highlight over three lines", [&] { highlight(span(1).bodyRange.location, span(3).bodyRange.location + 1); },
         [&] { return pointAt(span(1).bodyRange.location); }, QStringLiteral("Identify 3 segments as…"), {1, 2, 3}},
        {"a microphone row", [&] { highlight(0, 0); }, [&] { return pointAt(span(4).bodyRange.location + 1); }, std::nullopt,
         {4}},
        {"outside every row: the shared selection",
         [&] {
             viewer->setTranscriptSearchText(QStringLiteral("nothing says this"));
             settle();
             // The range from 0 to 13 s overlaps the segments at 2 to 4 s and 10 to 14 s, hence 1
             // and 2, even though the search shows no row for them.
             model->selectTimeRange({0, 13});
         },
         [] { return QPoint(100, 100); }, QStringLiteral("Identify 2 segments as…"), {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        settle();
        // Read after the preparation has settled, since a search or a highlight can move the
        // lines.
        const QPoint point = c.where();
        EXPECT_EQ(transcript()->actionSegmentIDs(point), c.acting);
        QMenu *menu = openMenuAt(point);
        ASSERT_TRUE(menu);
        const QStringList items = titles(menu);
        const QString last = items.isEmpty() ? QString() : items.last();
        if (c.identify) {
            EXPECT_EQ(last, *c.identify);
            EXPECT_EQ(items.at(items.size() - 2), QStringLiteral("---"));
        } else {
            EXPECT_FALSE(last.startsWith(QStringLiteral("Identify")));
        }
        menu->close();
        settle();
    }
}

TEST_F(TranscriptSelectionTest, TheIdentifySubmenuListsTheSessionsSpeakersThenTheOthersAndActs)
{
    openSession();
    QMenu *menu = openMenuAt(pointAt(span(3).bodyRange.location + 1));
    ASSERT_TRUE(menu);
    auto *identify = menu->findChild<QMenu *>(QStringLiteral("transcript-identify-menu"));
    ASSERT_TRUE(identify);
    // "&&" is how Qt writes a plain ampersand in a menu; a single one would vanish and underline
    // the next character.
    EXPECT_EQ(titles(identify), (QStringList{"This is me", "Mark as unassigned", "---", "A && B", "---", "Zed", "---",
                                             "New Speaker…"}))
        << "the session's speaker first; a name with \"&\" is shown as written";

    item(identify, QStringLiteral("Zed"))->trigger();
    menu->close();
    ASSERT_TRUE(spinUntil([&] {
        // Index 2 holds segment 3. The change is applied after the menu action returns, so it has
        // to be waited for.
        return model->segments().at(2).speakerIdentity == SpeakerTimelineIdentity::storedSpeaker(zed.id);
    }));
    // Opened again instead of reusing the old pointer: the items belong to the menu that was open
    // and do not follow the change.
    menu = openMenuAt(pointAt(span(3).bodyRange.location + 1));
    identify = menu->findChild<QMenu *>(QStringLiteral("transcript-identify-menu"));
    EXPECT_EQ(titles(identify), (QStringList{"This is me", "Mark as unassigned", "---", "Zed", "---", "A && B", "---",
                                             "New Speaker…"}))
        << "Zed speaks in the session now";
    // The text is rebuilt for the changed label (after the model changed, at a later turn of the
    // event loop); a highlight made before that would be the old text's. The text showing the
    // label is what counts: on a busy machine the rebuild for the change before can come first.
    item(identify, QStringLiteral("Mark as unassigned"))->trigger();
    menu->close();
    ASSERT_TRUE(spinUntil([&] { return model->segments().at(2).speakerIdentity == SpeakerTimelineIdentity::unassigned(); }));
    const int changedId = model->segments().at(2).id;
    // The model's change alone is not enough to go on. The highlight further down uses positions
    // in the shown text, so the rendered row must carry the new identity first.
    ASSERT_TRUE(spinUntil([&] {
        const auto &shown = transcript()->renderedSnapshot();
        if (!shown)
            return false;
        const auto row = std::find_if(shown->rows.begin(), shown->rows.end(), [&](const auto &r) { return r.id == changedId; });
        return row != shown->rows.end() && row->speakerIdentity == SpeakerTimelineIdentity::unassigned();
    })) << "the transcript shows the change";

    // Nobody known speaks in the session: one group, no separator inside it.
    menu = openMenuAt(pointAt(span(3).bodyRange.location + 1));
    identify = menu->findChild<QMenu *>(QStringLiteral("transcript-identify-menu"));
    EXPECT_EQ(titles(identify), (QStringList{"This is me", "Mark as unassigned", "---", "A && B", "Zed", "---", "New Speaker…"}));
    menu->close();

    // "New Speaker…" over a highlight of system audio and the microphone: the system audio only.
    highlight(span(3).bodyRange.location, span(4).bodyRange.end());
    menu = openMenuAt(pointAt(span(1).bodyRange.location));
    identify = menu->findChild<QMenu *>(QStringLiteral("transcript-identify-menu"));
    item(identify, QStringLiteral("New Speaker…"))->trigger();
    menu->close();
    // The highlight covers segments 3 and 4, but the microphone's speech is left out of what a new
    // speaker would be given.
    ASSERT_EQ(model->pendingNewSpeakerSegments().size(), 1);
    EXPECT_EQ(model->pendingNewSpeakerSegments().first().id, 3);
    EXPECT_TRUE(model->newSpeakerName().isEmpty());
    EXPECT_TRUE(model->showNewSpeakerSheet());
    model->setShowNewSpeakerSheet(false);
    settle();

    // "This is me" for a row other than the selection makes that row the selection first.
    highlight(0, 0);
    // Row 1 is selected while the menu opens on row 3, so the check below can tell which of the
    // two the action used.
    model->selectTranscriptSegments({1});
    menu = openMenuAt(pointAt(span(3).bodyRange.location + 1));
    identify = menu->findChild<QMenu *>(QStringLiteral("transcript-identify-menu"));
    item(identify, QStringLiteral("This is me"))->trigger();
    // Checked straight after the trigger with no wait, because the selection has to change before
    // the asynchronous relabelling starts.
    EXPECT_EQ(selected(), QSet<int>{3}) << "in the model before the model's \"This is me\" runs";
    menu->close();
    ASSERT_TRUE(spinUntil([&] { return model->segments().at(2).speakerIdentity == SpeakerTimelineIdentity::localUser(); }));
}

TEST_F(TranscriptSelectionTest, TheMenuCopiesSharesAndSavesWithoutWritingAudioToBuildIt)
{
    if (!QDBusConnection::sessionBus().isConnected())
        ORVELLA_MISSING_SERVICE() << "no session bus (the test session starts one)";
    openSession();
    const QPoint row = pointAt(span(2).bodyRange.location + 3);
    // The text the model gives for segment 2, taken before any menu opens and compared with the
    // clipboard after "Copy".
    const QString snippet = *model->snippetText({2});

    // Without a portal answering, nothing is offered for sharing.
    QMenu *menu = openMenuAt(row);
    ASSERT_TRUE(menu);
    QStringList items = titles(menu);
    EXPECT_FALSE(items.contains(QStringLiteral("Share Text…")));
    EXPECT_FALSE(items.contains(QStringLiteral("Share Audio Range, Including Gaps…")));
    menu->close();

    PortalStandIn portal;
    ASSERT_TRUE(portal.registered);
    // The portal is asked each time the menu opens, without waiting; the next menu has its answer.
    ASSERT_TRUE(spinUntil([&] { return offersSharing(row); }));
    menu = openMenuAt(row);
    items = titles(menu);
    const qsizetype copy = items.indexOf(QStringLiteral("Copy"));
    // "Copy" must not be the first item, because the next check reads the separator just before
    // it.
    ASSERT_GE(copy, 1);
    EXPECT_EQ(items.mid(copy - 1, 5), (QStringList{"---", "Copy", "Share Text…", "Share Audio Range, Including Gaps…",
                                                   "Save Audio Range, Including Gaps…"}));
    EXPECT_TRUE(item(menu, QStringLiteral("Copy"))->isEnabled());
    // One "Copy" as a screen reader reads them: the text's own, which has nothing to copy
    // without a highlight, is not beside ours.
    EXPECT_EQ(spokenCount(items, QStringLiteral("Copy")), 1) << items.join(u'|').toStdString();
    EXPECT_FALSE(model->materializedSnippet()) << "no audio is written to build the menu";
    EXPECT_TRUE(model->snippetAudioDirectories().isEmpty());

    // Emptied first, so the text found afterwards must come from this "Copy".
    QGuiApplication::clipboard()->clear();
    item(menu, QStringLiteral("Copy"))->trigger();
    menu->close();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), snippet);
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml()) << "plain text only";

    // Sharing the audio writes the span's file then, and hands it to the chooser.
    menu = openMenuAt(row);
    item(menu, QStringLiteral("Share Audio Range, Including Gaps…"))->trigger();
    menu->close();
    // Handed over without holding the window: the portal has it a moment later.
    ASSERT_TRUE(spinUntil([&] { return portal.shared().size() == 1; }));
    // A WAV file begins with the letters RIFF, so the portal was given audio and not text.
    EXPECT_TRUE(portal.shared().at(0).content.startsWith("RIFF"));
    EXPECT_TRUE(portal.shared().at(0).ask) << "the user picks the application";
    ASSERT_TRUE(model->materializedSnippet());

    // A highlight shares exactly its characters, from a private file; the text's own Copy serves.
    const qsizetype from = span(2).gutterRange.location;
    highlight(from, span(3).bodyRange.location + 4);
    ASSERT_TRUE(transcript()->textCursor().hasSelection());
    menu = openMenuAt(row);
    items = titles(menu);
    EXPECT_FALSE(items.contains(QStringLiteral("Copy")));
    EXPECT_EQ(spokenCount(items, QStringLiteral("Copy")), 1) << items.join(u'|').toStdString();
    item(menu, QStringLiteral("Share Text…"))->trigger();
    menu->close();
    ASSERT_TRUE(spinUntil([&] { return portal.shared().size() == 2; }));
    const qsizetype to = span(3).bodyRange.location + 4;
    // Compared with the layout's own string and not with the cursor's selected text, because Qt
    // returns paragraph separators there in place of line breaks.
    EXPECT_EQ(QString::fromUtf8(portal.shared().at(1).content), transcript()->transcriptLayout().string.mid(from, to - from))
        << "time and speaker columns included, lines ending in line breaks";
    bool privateFile = false;
    // The model may hold several folders by now, the shared audio's among them, so the one with
    // the text file is searched for.
    for (const QUrl &folder : model->snippetAudioDirectories()) {
        const QFileInfo text(QDir(folder.toLocalFile()).filePath(QStringLiteral("Orvella Snippet.txt")));
        if (text.exists()) {
            // Qt reports the owner's rights a second time as those of the current user, so a file
            // only its owner can read and write shows these four flags. The equality rules out any
            // right for the group or for others.
            privateFile = text.permissions() == (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
            EXPECT_EQ(QFileInfo(folder.toLocalFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        }
    }
    EXPECT_TRUE(privateFile) << "the shared text is the user's alone";
    model->cleanup();
}

TEST_F(TranscriptSelectionTest, ThePortalIsAskedWithoutHoldingTheWindowAndARefusedShareIsSaid)
{
    if (!QDBusConnection::sessionBus().isConnected())
        ORVELLA_MISSING_SERVICE() << "no session bus (the test session starts one)";
    openSession();
    const QPoint row = pointAt(span(2).bodyRange.location + 3);
    // Served from the main thread: the portal can answer only while the window is not waiting
    // for it.
    PortalStandIn portal(PortalStandIn::Serving::mainThread);
    ASSERT_TRUE(portal.registered);
    ASSERT_TRUE(spinUntil([&] { return offersSharing(row); })) << "the portal's answer reached the menu";

    struct Case
    {
        const char *item;
        bool refused;
    };
    // Both kinds of sharing are refused before one is accepted, so the last round also shows that
    // a refusal does not stop a later share.
    for (const Case c : {Case{"Share Text…", true}, Case{"Share Audio Range, Including Gaps…", true},
                         Case{"Share Text…", false}}) {
        SCOPED_TRACE(std::string(c.item) + (c.refused ? ", refused" : ", taken"));
        portal.refuse = c.refused;
        // The answer is laid out before the action, ready for when the alert appears.
        if (c.refused)
            dialogs.answerAlert(0);
        const qsizetype sharedBefore = portal.shared().size();
        const qsizetype callsBefore = dialogs.calls().size();
        QMenu *menu = openMenuAt(row);
        ASSERT_TRUE(menu);
        QAction *share = item(menu, QString::fromUtf8(c.item));
        ASSERT_TRUE(share);
        share->trigger();
        menu->close();
        if (c.refused) {
            ASSERT_TRUE(spinUntil([&] { return dialogs.calls().size() == callsBefore + 1; }));
            const ScriptedDialogPresenter::Call &alert = dialogs.calls().constLast();
            EXPECT_EQ(alert.title, QStringLiteral("Couldn’t Share"));
            // The text of the D-Bus error has to reach the user, not just the fact that sharing
            // failed.
            EXPECT_TRUE(alert.text.contains(QStringLiteral("Sharing is turned off on this desktop"))) << alert.text.toStdString();
            EXPECT_EQ(alert.choices, QStringList{"Dismiss"});
            EXPECT_EQ(portal.shared().size(), sharedBefore);
        } else {
            ASSERT_TRUE(spinUntil([&] { return portal.shared().size() == sharedBefore + 1; }));
            // Gives an unwanted alert time to appear before the calls are counted.
            settle();
            EXPECT_EQ(dialogs.calls().size(), callsBefore) << "a share that was taken says nothing";
        }
    }
    // An answer left over would mean that an expected alert never came.
    EXPECT_FALSE(dialogs.hasUnusedAnswers());
    model->cleanup();
}

TEST_F(TranscriptSelectionTest, SavingTheAudioRangeAsksWhereAndReportsAFailure)
{
    openSession();
    const QPoint row = pointAt(span(2).bodyRange.location + 3);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString written = folder.filePath(QStringLiteral("range.wav"));
    // A "folder" that is a file: no one can write into it, whoever runs the test.
    const QString locked = folder.filePath(QStringLiteral("not-a-folder"));
    {
        QFile file(locked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct Case
    {
        const char *what;
        // No value stands for a dialog that was cancelled.
        std::optional<QString> chosen;
        bool alert;
    };
    const Case cases[] = {
        {"cancelled", std::nullopt, false},
        {"an unwritable folder", QDir(locked).filePath(QStringLiteral("range.wav")), true},
        {"written", written, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.answerFile(c.chosen);
        if (c.alert)
            dialogs.answerAlert(0);
        const qsizetype before = dialogs.calls().size();
        QMenu *menu = openMenuAt(row);
        item(menu, QStringLiteral("Save Audio Range, Including Gaps…"))->trigger();
        menu->close();
        // The answers are used up once the file dialog, and the alert where one is expected, have
        // been shown. The events run after that would bring out an alert too many.
        ASSERT_TRUE(spinUntil([&] { return !dialogs.hasUnusedAnswers(); }));
        settle();
        const QList<ScriptedDialogPresenter::Call> calls = dialogs.calls().mid(before);
        // An ASSERT, because the second call is read further down when an alert is expected.
        ASSERT_EQ(calls.size(), c.alert ? 2 : 1);
        EXPECT_EQ(calls.at(0).kind, ScriptedDialogPresenter::Kind::saveFile);
        EXPECT_EQ(calls.at(0).title, QStringLiteral("Save Audio Range"));
        // Only the file name is compared; the folder suggested with it is left open.
        EXPECT_EQ(QFileInfo(calls.at(0).text).fileName(), QStringLiteral("Orvella Audio Range.wav"));
        EXPECT_EQ(calls.at(0).message, QStringLiteral("This WAV contains the full range from the earliest selected segment to "
                                                      "the latest, including gaps and any other speech between them."));
        if (c.alert) {
            EXPECT_EQ(calls.at(1).title, QStringLiteral("Couldn’t Save Audio Range"));
            EXPECT_EQ(calls.at(1).choices, QStringList{"Dismiss"});
        }
        EXPECT_FALSE(model->materializedSnippet()) << "saving writes no shared file";
    }
    // Only the last case chose this path, so the file shows that an accepted choice was written
    // where the user said, after a cancelled and a failed attempt.
    QFile wav(written);
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    EXPECT_TRUE(wav.read(4) == "RIFF");
}

#include "TranscriptSelectionTest.moc"
