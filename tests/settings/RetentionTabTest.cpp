// The Output tab driven under the offscreen platform over a real encrypted library in a
// temporary folder, a real configuration store and the real transcript cleanup: the preview of
// a shorter transcript period, "Apply Now", the audio retention switch with its typed
// confirmation, "Clear All…" and the saves of each field.

#include "core/library/LibraryTestFixture.h"
#include "support/TestGate.h"
#include "support/TestSession.h"
#include "settings/FakeRetentionAppState.h"
#include "settings/FakeSettingsAppState.h"

#include "core/compression/AudioCompressSkipReason.h"
#include "core/config/ConfigurationManager.h"
#include "core/library/LibraryErrors.h"
#include "core/retention/RetentionService.h"
#include "core/retention/RetentionSlider.h"
#include "settings/RetentionTab.h"
#include "settings/SettingsEditor.h"
#include "settings/SettingsView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <QCoroSignal>

#include <algorithm>
#include <cmath>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// Milliseconds, handed to QTest::qWaitFor and QSignalSpy::wait. Both return as soon as what they
// wait for has happened, so a large bound costs time when a test fails and hardly any when it
// passes.
constexpr int waitBound = 30000; // no progress for this long is a failure, on any machine

// The slider runs from 0 to 1000 with the presets evenly spaced, the first at 0 and the last at
// 1000. With eleven presets, for instance, index 3 would sit at 3 / 10 * 1000 = 300. Dividing by
// the size less one needs at least two presets.
int presetPosition(int index)
{
    return int(std::lround(double(index) / double(RetentionSlider::presets().size() - 1) * 1000));
}

// A period that is not among the presets gives -1, and presetPosition would turn that into a place
// left of the slider. The periods used in these tests therefore have to be presets.
int presetIndex(const RetentionPeriod &period) { return int(RetentionSlider::presets().indexOf(period)); }

// RetentionPeriod::count is called with minutes throughout, so a day is count(1440) and a week
// count(10080).
constexpr int minutesPerDay = 24 * 60;

// Owns the objects the tab works on and hands them out as raw pointers and references, so their
// order of creation and release matters. A test typically saves sessions, calls configure(), opens
// the tab with open(), then works its widgets by object name through find(), shown() and text().
class OutputTabTest : public test::LibraryFixture
{
public:
    // The base class goes first: the folder, the stores and the session service used below are its
    // members. After that each object borrows from those made before it, and the library state
    // takes the store, the index and the cleanup together.
    void SetUp() override
    {
        LibraryFixture::SetUp();
        store = std::make_unique<ConfigurationManager>(
            ConfigurationManager::Options{dir.filePath(QStringLiteral("configuration.json")), {}});
        settings = std::make_unique<test::FakeSettingsAppState>(*store);
        settings->setSelectedSettingsTab(SettingsTab::Output);
        // The period is given as a function that reads the store when it is called, not as a value
        // fixed here. A period that "Apply Now" has just stored can thus reach the cleanup that
        // follows.
        cleanup = std::make_unique<RetentionService>([this] { return store->configuration().transcriptRetentionPeriod; });
        // Local copies of the shared pointers, so that the two callbacks below keep the index and
        // the service alive themselves instead of reaching them through the fixture.
        const std::shared_ptr<SessionIndex> index = stores.sessionIndex;
        const std::shared_ptr<SessionService> sessions = service;
        cleanup->configureV2SessionCleanup(RetentionService::sessionIndexRecordsProvider([index] { return index; }),
                                           [sessions](QStringList ids) -> QCoro::Task<QList<SessionDeletionResult>> {
                                               // Turning the list into a set means an id listed
                                               // twice is asked for once.
                                               auto deleting = sessions->deleteSessions(QSet<QString>(ids.begin(), ids.end()));
                                               co_return co_await std::move(deleting);
                                           });
        library = std::make_unique<test::FakeRetentionAppState>(*store, stores.sessionIndex, cleanup.get());
    }

    void TearDown() override
    {
        // The view goes first because its tab holds raw pointers to the settings and library
        // states. The library state in turn holds a raw pointer to the cleanup, and the store is
        // used by all of them, so it goes last.
        view.reset();
        for (QWidget *window : QApplication::topLevelWidgets())
            window->close();
        // Plain event processing can leave deleteLater() requests waiting for an outer event loop,
        // which a test does not have. Sending them by type destroys closed dialogs here, while the
        // objects released below still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        library.reset();
        cleanup.reset();
        settings.reset();
        store.reset();
    }

    // Tests call this before open(), so that the tab starts from the changed configuration. The
    // flush comes before settle() so that events posted by the save are handled here and not in
    // the middle of the next step.
    void configure(const std::function<void(OrvellaConfiguration &)> &change)
    {
        store->updateFields(change);
        store->saveConfiguration();
        store->flush();
        settle();
    }

    static void settle()
    {
        // Several rounds, because handling one event can post another. processEvents() does not
        // wait for anything still to come, so results that take time are awaited with qWaitFor or
        // a signal spy instead.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    // The settings view on the Output tab, wired as the application wires it.
    RetentionTab *open()
    {
        // Tests with a table of cases open the tab once per case. Destroying the former view
        // before building the next keeps find() from meeting widgets of the previous case.
        view.reset();
        SettingsView::TabFactories tabs;
        tabs.output = [this](SettingsEditor &editor) -> QWidget * { return new RetentionTab(settings.get(), library.get(), &editor); };
        view = std::make_unique<SettingsView>(settings.get(), nullptr, tabs);
        view->resize(640, 900);
        // Showing is needed even offscreen: isVisible() is false for each child of a window that
        // is not shown, and shown() relies on it.
        view->show();
        settle();
        // SetUp selected the Output tab, so the current tab is expected to be the one the factory
        // built; for another type the cast gives null. The checks here are EXPECT and not ASSERT
        // because ASSERT cannot be used in a function that returns a value, so callers test the
        // returned pointer themselves.
        auto *tab = qobject_cast<RetentionTab *>(view->currentTab());
        EXPECT_TRUE(tab);
        // The tab measures the storage as it comes on screen.
        EXPECT_TRUE(QTest::qWaitFor([&] { return tab && !tab->isSurveyingAudio(); }, waitBound));
        return tab;
    }

    // Looks in the settings view first, where hidden widgets are found too, then in the visible
    // top-level windows, where the window itself may carry the name. That second search reaches
    // dialogs that stand outside the view. The result is null when nothing matches, and most
    // callers use it directly, so a misspelt name ends in a crash.
    template<typename T> T *find(const char *name) const
    {
        T *found = view ? view->findChild<T *>(QLatin1String(name)) : nullptr;
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (!found && window->isVisible())
                found = window->objectName() == QLatin1String(name) ? qobject_cast<T *>(window)
                                                                    : window->findChild<T *>(QLatin1String(name));
        }
        return found;
    }

    // False both for a widget that does not exist and for one that is hidden, itself or through a
    // parent. A misspelt name would therefore satisfy an EXPECT_FALSE.
    bool shown(const char *name) const
    {
        auto *widget = find<QWidget>(name);
        return widget && widget->isVisible();
    }

    // For a missing label the result names it, as in "<no audioStorageSize>", so a failed
    // comparison says what was not found instead of crashing.
    QString text(const char *name) const
    {
        auto *label = find<QLabel>(name);
        return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
    }

    // Moves the transcript slider as a drag to `position` does, and waits for its preview.
    void moveTranscriptSlider(RetentionTab *tab, int position)
    {
        // setValue() does nothing when the slider already stands at that value, so a preview
        // starts only on a real move. A failed ASSERT below leaves this helper, not the test that
        // called it.
        find<QSlider>("transcriptRetentionSlider")->setValue(position);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->isCalculatingImpact(); }, waitBound));
        settle();
    }

    // A saved session that started `minutes` ago (and 30 s more, so that no session sits on a
    // cutoff), with its transcript.
    QString sessionAged(qint64 minutes)
    {
        // For 30 minutes the start lies 30 * 60 + 30 = 1830 seconds back. The extra half minute
        // puts a session of exactly one day past the one-day cutoff, and leaves it there while the
        // test runs.
        return saveSession(QDateTime::currentDateTime().addSecs(-minutes * 60 - 30), QStringLiteral("Aged")).id;
    }

    // A saved session keeping `seconds` of a voice-band tone as retained audio.
    QString sessionWithAudio(qint64 minutesAgo, int seconds = 2)
    {
        // Built on sessionAged(), so these sessions have a transcript as well and tests can check
        // that it outlives the audio.
        const QString id = sessionAged(minutesAgo);
        awaitTask(service->writeRetainedAudio(id, tone(seconds)));
        return id;
    }

    static QByteArray tone(int seconds)
    {
        constexpr int rate = 16000;
        // Mono 32-bit float samples at 16,000 a second: two seconds are 32,000 values or 128,000
        // bytes. The buffer may start uninitialized because the loop below writes each value.
        QByteArray samples(qsizetype(seconds) * rate * qsizetype(sizeof(float)), Qt::Uninitialized);
        auto *values = reinterpret_cast<float *>(samples.data());
        for (qsizetype i = 0; i < qsizetype(seconds) * rate; ++i)
            values[i] = float(0.4 * std::sin(2 * M_PI * 440 * double(i) / rate));
        return samples;
    }

    // Every file of the session folders that holds audio (`audio.enc` or a partial copy of it).
    QStringList audioFiles() const
    {
        // Folders and hidden entries are listed too. A folder standing in for an audio file
        // therefore counts, and so does a partial copy such as `audio.enc.Xq7Lp2`, which the
        // trailing wildcard matches.
        QStringList found;
        QDirIterator it(QDir(dir.path()).filePath(QStringLiteral("sessions")), {QStringLiteral("audio.enc*")},
                        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }

    void expectTranscriptsRead(const QStringList &ids)
    {
        for (const QString &id : ids) {
            // Shows that a session survived an audio deletion or a cleanup: its key is still in
            // the index and its transcript still loads with the text the fixture saved.
            EXPECT_TRUE(stores.sessionIndex->wrappedKey(id).has_value()) << qPrintable(id);
            const QList<TranscriptEntry> entries = awaitTask(service->loadTranscriptEntries(id));
            // Has to stop here on a wrong size, since first() on an empty list is not allowed.
            ASSERT_EQ(entries.size(), 1) << qPrintable(id);
            EXPECT_EQ(entries.first().text, QStringLiteral("hello there"));
        }
    }

    // Puts a folder where the session's audio file was: no removal of a file takes it away, as
    // with a file the user may not delete.
    void makeAudioUnremovable(const QString &id)
    {
        const QString path = sessionFile(id, SessionService::audioFileName());
        // The removal is asserted, so the helper also proves that the session had an audio file at
        // this path before the folder takes its place.
        ASSERT_TRUE(QFile::remove(path));
        // The inner folder makes the outer one non-empty, so removing it as an empty directory
        // fails just as removing it as a file does.
        ASSERT_TRUE(QDir().mkpath(QDir(path).filePath(QStringLiteral("held"))));
    }

    // The audio switch turned off by the user, waiting until the tab has decided.
    void turnRetentionOff(RetentionTab *tab)
    {
        // click() toggles, so the switch has to be on beforehand. Afterwards either the
        // confirmation sheet is open with retention still on, or retention is already off; the
        // caller checks which.
        find<QCheckBox>("retainAudioSwitch")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->isSurveyingAudio() && find<QCheckBox>("retainAudioSwitch")->isEnabled(); },
                                    waitBound));
        settle();
    }

    // Declared in order of dependence. Members are destroyed in reverse order, which matches the
    // order TearDown() uses.
    std::unique_ptr<ConfigurationManager> store;
    std::unique_ptr<test::FakeSettingsAppState> settings;
    std::unique_ptr<RetentionService> cleanup;
    std::unique_ptr<test::FakeRetentionAppState> library;
    std::unique_ptr<SettingsView> view;
};

// ---- Transcript retention preview -------------------------------------------------------------

TEST_F(OutputTabTest, ThePreviewCountsTheSessionsANewPeriodDeletesThatTheStoredOneKeeps)
{
    // Sessions 30 min, 3 h, 2 days, 10 days and 40 days old.
    for (qint64 minutes : {qint64(30), qint64(180), qint64(2) * minutesPerDay, qint64(10) * minutesPerDay, qint64(40) * minutesPerDay})
        sessionAged(minutes);
    // What the tab shows for a chosen period: the stored setting with no change pending, a count
    // of sessions to be deleted, a change that deletes nothing, or a change to keeping forever,
    // which has its own wording.
    enum class Status { current, warning, noFiles, noneForever };
    struct Case
    {
        const char *name;
        RetentionPeriod stored;
        int target; // the preset the slider is moved to
        int count;
        Status status;
    };
    const RetentionPeriod day = RetentionPeriod::count(minutesPerDay), week = RetentionPeriod::count(7 * minutesPerDay);
    const RetentionPeriod month = RetentionPeriod::count(30 * minutesPerDay), year = RetentionPeriod::count(365 * minutesPerDay);
    const RetentionPeriod hour = RetentionPeriod::count(60);
    // The count is the sessions older than the new period less those the stored one deletes
    // already. From 30 days to 7, the sessions of 10 and 40 days are past the new cutoff, but the
    // one of 40 is past the old one too, which leaves 1. From 1 hour to 5 minutes only the
    // 30-minute session is new. No case presses "Apply Now", so the same five sessions serve the
    // whole table.
    for (const Case &c : {
             Case{"forever to 1 day", RetentionPeriod::keepForever(), presetIndex(day), 3, Status::warning},
             Case{"forever to 1 hour", RetentionPeriod::keepForever(), presetIndex(hour), 4, Status::warning},
             Case{"30 days to 7 days: what 30 days deletes anyway is not counted", month, presetIndex(week), 1, Status::warning},
             Case{"1 hour to 5 min", hour, 0, 1, Status::warning},
             Case{"a year to 90 days: nothing that old", year, presetIndex(RetentionPeriod::count(90 * minutesPerDay)), 0, Status::noFiles},
             Case{"1 day to keep forever", day, presetIndex(RetentionPeriod::keepForever()), 0, Status::noneForever},
             Case{"back to the stored period", week, presetIndex(week), 0, Status::current},
         }) {
        SCOPED_TRACE(c.name);
        configure([&](OrvellaConfiguration &config) { config.transcriptRetentionPeriod = c.stored; });
        RetentionTab *tab = open();
        ASSERT_TRUE(tab);
        // The slider starts at the stored period with nothing to show.
        EXPECT_EQ(find<QSlider>("transcriptRetentionSlider")->value(), presetPosition(presetIndex(c.stored)));
        EXPECT_TRUE(shown("transcriptRetentionCurrentRow"));
        EXPECT_FALSE(find<QPushButton>("transcriptRetentionApply")->isEnabled());

        // The target equals the stored period here, so a direct move would change nothing and
        // start no preview. The detour over the first preset makes it a real return.
        if (c.status == Status::current) {
            // Away and back: the preview and the buttons go with the change.
            moveTranscriptSlider(tab, presetPosition(0));
            EXPECT_TRUE(find<QPushButton>("transcriptRetentionCancel")->isEnabled());
        }
        moveTranscriptSlider(tab, presetPosition(c.target));
        // A change that deletes nothing is still a change to save, so "Apply Now" is enabled for a
        // count of 0 as well.
        const bool pending = c.status != Status::current;
        EXPECT_EQ(shown("transcriptRetentionWarning"), c.status == Status::warning);
        EXPECT_EQ(shown("transcriptRetentionCurrentRow"), !pending);
        EXPECT_EQ(shown("transcriptRetentionInfoRow"), c.status == Status::noFiles || c.status == Status::noneForever);
        EXPECT_FALSE(shown("transcriptRetentionErrorRow"));
        EXPECT_EQ(find<QPushButton>("transcriptRetentionApply")->isEnabled(), pending);
        EXPECT_EQ(find<QPushButton>("transcriptRetentionCancel")->isEnabled(), pending);
        switch (c.status) {
        case Status::warning:
            // The space after the number matters: without it an expected 3 would also accept a
            // text that starts with 30.
            EXPECT_TRUE(text("transcriptRetentionWarningText").startsWith(QString::number(c.count) + QLatin1Char(' ')))
                << qPrintable(text("transcriptRetentionWarningText"));
            EXPECT_TRUE(text("transcriptRetentionCutoff").startsWith(QStringLiteral("Transcripts from before ")));
            break;
        case Status::noFiles:
            EXPECT_EQ(text("transcriptRetentionInfo"), QStringLiteral("No files would be deleted with this setting"));
            break;
        case Status::noneForever:
            EXPECT_EQ(text("transcriptRetentionInfo"), QStringLiteral("No files will be deleted"));
            break;
        case Status::current:
            EXPECT_EQ(text("transcriptRetentionCurrent"),
                      QStringLiteral("Current setting: ") + RetentionSlider::label(c.stored));
            break;
        }
        // "Cancel" returns to the stored period and clears the preview.
        if (pending) {
            find<QPushButton>("transcriptRetentionCancel")->click();
            settle();
            EXPECT_EQ(find<QSlider>("transcriptRetentionSlider")->value(), presetPosition(presetIndex(c.stored)));
            EXPECT_TRUE(shown("transcriptRetentionCurrentRow"));
            EXPECT_FALSE(shown("transcriptRetentionWarning"));
        }
    }
}

TEST_F(OutputTabTest, APositionBetweenPresetsSnapsToTheNearestAndPreviewsThatPreset)
{
    // The stored period is left at its default, keep forever, so the stored period deletes nothing
    // itself and the session counts as soon as a shorter one is previewed.
    sessionAged(2 * minutesPerDay);
    RetentionTab *tab = open();
    ASSERT_TRUE(tab);
    const int day = presetIndex(RetentionPeriod::count(minutesPerDay));
    // The first preset is at 0, so the position of the second is the distance between neighbours.
    const int step = presetPosition(1);
    struct Case
    {
        int position;
        int snapsTo;
    };
    // A third of a step stays nearer to the preset it left and two thirds are nearer to the next.
    // With a step of 100, for example, 33 past the day returns to the day and 66 past goes on to
    // its neighbour. The positions 5 and 995 test both ends of the slider.
    for (const Case c : {Case{presetPosition(day) + step / 3, presetPosition(day)}, Case{presetPosition(day) - step / 3, presetPosition(day)},
                         Case{presetPosition(day) + 2 * step / 3, presetPosition(day + 1)}, Case{5, 0}, Case{995, 1000}}) {
        SCOPED_TRACE(c.position);
        moveTranscriptSlider(tab, c.position);
        EXPECT_EQ(find<QSlider>("transcriptRetentionSlider")->value(), c.snapsTo);
        // The slider's whole numbers are thousandths of the fraction from 0 to 1 that
        // retentionPeriod() expects.
        EXPECT_EQ(text("transcriptRetentionValue"), RetentionSlider::label(RetentionSlider::retentionPeriod(c.snapsTo / 1000.0)));
    }
    // The last position, a day: the two-day-old session is the one counted.
    moveTranscriptSlider(tab, presetPosition(day) + step / 4);
    EXPECT_TRUE(text("transcriptRetentionWarningText").startsWith(QStringLiteral("1 ")));
}

TEST_F(OutputTabTest, WithoutIndexOrWithAFailingListingThePreviewShowsWhyAndApplyNowStaysDisabled)
{
    sessionAged(3 * minutesPerDay);
    struct Case
    {
        const char *name;
        bool withIndex;
        QString error;
    };
    // The two causes have different messages, so the user can tell a library that needs a restart
    // from a passing failure.
    for (const Case &c : {Case{"no index", false, QStringLiteral("Retention impact requires the Storage v2 index. Restart Orvella to retry.")},
                          Case{"a failing listing", true, QStringLiteral("Retention impact could not be calculated. Try again later.")}}) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<SessionIndex> index = stores.sessionIndex;
        library->index = c.withIndex ? index : nullptr;
        library->directory = QDir(dir.path()).filePath(QStringLiteral("sessions"));
        int pagesRead = 0;
        // The second page fails, as an index whose file went bad while it was read does.
        library->recordsProvider = [index, &pagesRead](int limit, int offset) -> QCoro::Task<QList<SessionRecord>> {
            // Counted before anything can fail, so this is the number of pages asked for and not
            // of those delivered.
            ++pagesRead;
            if (offset > 0)
                throw LibraryIndexDamagedError(QStringLiteral("The library index cannot be read."));
            QList<SessionRecord> page = readSessionRecords(*index, limit, offset);
            // With one saved session the page is that record repeated up to the limit. A short
            // page would end the listing and the failure at the second offset would not be
            // reached. The check for an empty page keeps last() from being called on nothing and
            // the loop from running forever.
            while (page.size() < limit && !page.isEmpty())
                page.append(page.last()); // a full page, so that the next one is asked for
            co_return page;
        };
        RetentionTab *tab = open();
        ASSERT_TRUE(tab);
        moveTranscriptSlider(tab, presetPosition(presetIndex(RetentionPeriod::count(minutesPerDay))));
        EXPECT_TRUE(shown("transcriptRetentionErrorRow"));
        EXPECT_EQ(text("transcriptRetentionError"), c.error);
        EXPECT_FALSE(shown("transcriptRetentionWarning"));
        EXPECT_FALSE(find<QPushButton>("transcriptRetentionApply")->isEnabled());
        // A disabled button ignores click(), so this shows that no period is stored by that route;
        // the default, keep forever, is still in place below.
        find<QPushButton>("transcriptRetentionApply")->click();
        settle();
        EXPECT_EQ(store->configuration().transcriptRetentionPeriod, RetentionPeriod::keepForever());
        // Without an index the provider is not asked at all, while the failing listing must have
        // been reached for its case to mean anything.
        EXPECT_EQ(pagesRead > 0, c.withIndex);
        // "Cancel" still returns to the stored period.
        find<QPushButton>("transcriptRetentionCancel")->click();
        settle();
        EXPECT_FALSE(shown("transcriptRetentionErrorRow"));
        EXPECT_TRUE(shown("transcriptRetentionCurrentRow"));
    }
}

TEST_F(OutputTabTest, AnOvertakenPreviewNeverReachesTheScreen)
{
    // The ages are chosen so that the two previews differ: 5 minutes counts both sessions, 1 day
    // only the older one. The number on screen then tells which preview wrote it.
    sessionAged(3 * minutesPerDay);
    sessionAged(2 * 60);
    const std::shared_ptr<SessionIndex> index = stores.sessionIndex;
    // The first listing waits until the test lets it go; later ones answer at once.
    test::TestGate gate(false);
    int calls = 0;
    library->recordsProvider = [index, &gate, &calls](int limit, int offset) -> QCoro::Task<QList<SessionRecord>> {
        const bool first = ++calls == 1;
        // Read before the wait, so the overtaken preview has a complete page to count once it is
        // released. If its result is not shown, that is not for want of data.
        QList<SessionRecord> page = readSessionRecords(*index, limit, offset);
        if (first)
            co_await gate.pass();
        co_return page;
    };
    RetentionTab *tab = open();
    ASSERT_TRUE(tab);
    // Set directly and not through moveTranscriptSlider(), which would wait for the end of a
    // preview that the closed gate is holding up.
    find<QSlider>("transcriptRetentionSlider")->setValue(presetPosition(0)); // 5 min: would count 2
    settle();
    EXPECT_TRUE(tab->isCalculatingImpact());
    // While the preview runs it says so, and "Apply Now" waits for it.
    EXPECT_EQ(text("transcriptRetentionInfo"), QStringLiteral("Calculating…"));
    EXPECT_FALSE(find<QPushButton>("transcriptRetentionApply")->isEnabled());

    moveTranscriptSlider(tab, presetPosition(presetIndex(RetentionPeriod::count(minutesPerDay)))); // 1 day: counts 1
    EXPECT_TRUE(text("transcriptRetentionWarningText").startsWith(QStringLiteral("1 ")));
    // Connected after the second preview has finished, so a publication counted from here on could
    // only come from the released first one.
    int published = 0;
    QObject::connect(tab, &RetentionTab::impactPublished, tab, [&] { ++published; });
    gate.open();
    // The released listing ends its task without a word on the screen.
    QTest::qWait(0);
    // That something does not happen cannot be waited for, so the released listing gets many
    // rounds of events in which to finish before the checks.
    for (int i = 0; i < 50; ++i)
        settle();
    EXPECT_EQ(published, 0);
    EXPECT_TRUE(text("transcriptRetentionWarningText").startsWith(QStringLiteral("1 ")));
    // One listing for each of the two slider moves: releasing the first does not start another.
    EXPECT_EQ(calls, 2);
}

// A library larger than one listing: the oldest sessions, those a shorter period deletes first,
// are read and counted too.
TEST_F(OutputTabTest, ThePreviewReadsEverySessionOfALargeLibrary)
{
    constexpr int sessionCount = 12000;
    const QDateTime now = QDateTime::currentDateTime();
    QList<SessionRecordWrite> writes;
    QList<QDateTime> starts;
    int expected = 0;
    for (int i = 0; i < sessionCount; ++i) {
        // One a minute, the newest an hour old.
        SessionRecordWrite write;
        // Session i started 3630 + 60 * i seconds ago. Number 1379 is 86,370 seconds old and
        // within the day of 86,400, number 1380 is 86,430 seconds old and past it. That leaves
        // 12,000 - 1380 = 10,620 sessions to be counted.
        write.session.startedAt = now.addSecs(-3600 - qint64(i) * 60 - 30);
        write.session.id = write.session.startedAt.toString(QStringLiteral("yyyyMMdd-HHmmss"));
        write.session.duration = 60;
        write.session.transcriptSize = 1000;
        write.wrappedKey = QByteArray(72, 'k');
        writes.append(write);
        starts.append(write.session.startedAt);
        if (write.session.startedAt < now.addSecs(-qint64(minutesPerDay) * 60))
            ++expected;
    }
    // Only index records are written, in one change, with no session folders or transcripts behind
    // them. That keeps 12,000 sessions affordable, and the preview needs no more than the records.
    stores.sessionIndex->applySessionChange(writes, {});
    // More than any first 10,000 records could hold: the newest 1,380 are kept.
    ASSERT_GT(expected, 10000);

    RetentionTab *tab = open();
    ASSERT_TRUE(tab);
    moveTranscriptSlider(tab, presetPosition(presetIndex(RetentionPeriod::count(minutesPerDay))));
    // The preview counts against its own clock: on a slow machine (a sanitized build under load
    // took ten minutes) a session a minute has crossed the day's boundary meanwhile.
    const QDateTime later = QDateTime::currentDateTime();
    // The same start times are counted again with the clock read after the preview. As time passes
    // sessions only get older, so this count is at least the first one, and the preview's own lies
    // between the two.
    const int expectedLater = int(std::count_if(starts.begin(), starts.end(), [&](const QDateTime &started) {
        return started < later.addSecs(-qint64(minutesPerDay) * 60);
    }));
    const QString warning = text("transcriptRetentionWarningText");
    bool counted = false;
    // Tries each count in that range, both with the locale's digit grouping and without, so
    // "10,620 " and "10620 " are equally accepted.
    for (int count = expected; count <= expectedLater && !counted; ++count)
        counted = warning.startsWith(QLocale().toString(count) + QLatin1Char(' '))
            || warning.startsWith(QString::number(count) + QLatin1Char(' '));
    EXPECT_TRUE(counted) << qPrintable(warning) << " expected " << expected << " to " << expectedLater;
}

TEST_F(OutputTabTest, ApplyNowStoresThePeriodAndDeletesThoseSessionsWithTheirKeys)
{
    const QString recent = sessionAged(30);
    // One session with retained audio and one without, so the deletion has to clear both kinds of
    // folder.
    const QStringList old{sessionWithAudio(3 * minutesPerDay), sessionAged(9 * minutesPerDay)};
    RetentionTab *tab = open();
    ASSERT_TRUE(tab);
    const RetentionPeriod day = RetentionPeriod::count(minutesPerDay);
    moveTranscriptSlider(tab, presetPosition(presetIndex(day)));
    ASSERT_TRUE(text("transcriptRetentionWarningText").startsWith(QStringLiteral("2 ")));
    QStringList announced;
    // Registered before the click so that no announcement is missed. The ids are added up because
    // the deletion may be announced in one notification or in several.
    notifications.addObserver(NotificationNames::sessionsDeleted(), nullptr, [&](const Notification &n) {
        announced += n.userInfo.value(QStringLiteral("sessionIds")).toStringList();
    });
    find<QPushButton>("transcriptRetentionApply")->click();

    // The records and keys go first, then the folders; the deletion ends with its announcement.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const QString &id : old)
                if (stores.sessionIndex->containsSession(id) || QFileInfo::exists(sessionFolder(id)))
                    return false;
            return announced.size() == old.size();
        },
        waitBound));
    // Compared as sets, since the order of the ids is of no concern; the wait above has already
    // compared the number of them, so a repeated id would show.
    EXPECT_EQ(QSet<QString>(announced.begin(), announced.end()), QSet<QString>(old.begin(), old.end()));
    EXPECT_EQ(library->cleanupRuns, 1);
    for (const QString &id : old) {
        EXPECT_FALSE(stores.sessionIndex->wrappedKey(id).has_value()) << qPrintable(id);
        EXPECT_FALSE(QFileInfo::exists(sessionFolder(id))) << qPrintable(id);
    }
    expectTranscriptsRead({recent});
    store->flush();
    EXPECT_EQ(store->configuration().transcriptRetentionPeriod, day);
    // A second manager loads the file afresh, which proves that the period reached the disk and
    // not just the memory of the first one.
    ConfigurationManager reread(ConfigurationManager::Options{dir.filePath(QStringLiteral("configuration.json")), {}});
    EXPECT_EQ(reread.configuration().transcriptRetentionPeriod, day);
    settle();
    EXPECT_TRUE(shown("transcriptRetentionCurrentRow"));
    EXPECT_EQ(text("transcriptRetentionCurrent"), QStringLiteral("Current setting: ") + RetentionSlider::label(day));
    EXPECT_FALSE(find<QPushButton>("transcriptRetentionApply")->isEnabled());
}

// ---- Audio retention switch -------------------------------------------------------------------

TEST_F(OutputTabTest, TurningRetentionOffAsksForTheTypedWordOnlyWhileOtherAudioExists)
{
    struct Case
    {
        const char *name;
        bool otherAudio;     // a saved session keeps audio
        bool recordingAudio; // the session being recorded keeps audio
        bool asks;
    };
    // Audio of the session being recorded does not call for the question on its own, because
    // turning retention off leaves that file alone. Only audio in other sessions would be lost and
    // has to be confirmed.
    for (const Case &c : {Case{"no audio", false, false, false}, Case{"saved audio", true, false, true},
                          Case{"only the recording's audio", false, true, false}, Case{"both", true, true, true}}) {
        SCOPED_TRACE(c.name);
        configure([](OrvellaConfiguration &config) { config.retainAudio = true; });
        QStringList made;
        if (c.otherAudio)
            made.append(sessionWithAudio(60));
        QString recording;
        if (c.recordingAudio) {
            // The session is created but not finished, which makes it the one being recorded.
            recording = awaitTask(service->createSession(QDateTime::currentDateTime().addSecs(-120)));
            awaitTask(service->writeRetainedAudio(recording, tone(1)));
        }
        RetentionTab *tab = open();
        ASSERT_TRUE(tab);
        turnRetentionOff(tab);
        // While the sheet asks, nothing has been decided: the switch, the stored flag and the
        // details all stay on. Without a question the click takes effect at once. One expected
        // value therefore serves for all four checks.
        EXPECT_EQ(shown("disableRetainSheet"), c.asks);
        EXPECT_EQ(find<QCheckBox>("retainAudioSwitch")->isChecked(), c.asks);
        store->flush();
        settle();
        EXPECT_EQ(store->configuration().retainAudio, c.asks);
        EXPECT_EQ(shown("audioRetentionDetails"), c.asks);
        if (c.asks) {
            EXPECT_TRUE(find<QLineEdit>("disableRetainInput")->text().isEmpty());
            find<QPushButton>("disableRetainCancel")->click();
            settle();
            EXPECT_FALSE(shown("disableRetainSheet"));
            EXPECT_TRUE(find<QCheckBox>("retainAudioSwitch")->isChecked());
            EXPECT_TRUE(store->configuration().retainAudio);
        }
        // The recording keeps its audio whatever the answer.
        if (c.recordingAudio)
            EXPECT_TRUE(QFileInfo::exists(sessionFile(recording, SessionService::audioFileName())));
        // The cases share one library, so the sessions of each are deleted before the next, or
        // their audio would change its outcome. The view goes first, so no tab is open while they
        // disappear.
        view.reset();
        awaitTask(service->deleteSessions(QSet<QString>(made.begin(), made.end()) + (recording.isEmpty() ? QSet<QString>() : QSet<QString>{recording})));
    }
}

TEST_F(OutputTabTest, OnlyTheExactWordConfirmsAndTheConfirmedDeletionTurnsRetentionOff)
{
    const QStringList ids{sessionWithAudio(60), sessionWithAudio(2 * 60), sessionWithAudio(3 * 60)};
    RetentionTab *tab = open();
    ASSERT_TRUE(tab);
    turnRetentionOff(tab);
    ASSERT_TRUE(shown("disableRetainSheet"));
    auto *input = find<QLineEdit>("disableRetainInput");
    auto *confirm = find<QPushButton>("disableRetainConfirm");
    struct Case
    {
        QString typed;
        bool confirms;
    };
    // The word is compared as typed, with case and surrounding spaces counting. Each near miss
    // differs from it in just one such respect.
    for (const Case &c : {Case{QStringLiteral("delete"), false}, Case{QStringLiteral(" DELETE"), false}, Case{QStringLiteral("DELETE "), false},
                          Case{QStringLiteral("DELET"), false}, Case{QStringLiteral("Delete"), false}, Case{QStringLiteral("DELETE"), true}}) {
        // keyClicks() types into what is already there, so the field is emptied before each
        // attempt.
        input->clear();
        QTest::keyClicks(input, c.typed);
        EXPECT_EQ(confirm->isEnabled(), c.confirms) << qPrintable(c.typed);
    }
    // Not while the library is closed.
    library->setReady(false);
    EXPECT_FALSE(confirm->isEnabled());
    library->setReady(true);
    ASSERT_TRUE(confirm->isEnabled());

    // Created before the click, so that a signal sent while the click is being handled is recorded
    // as well.
    QSignalSpy finished(tab, &RetentionTab::audioDeletionFinished);
    confirm->click();
    // Checked with no events processed since the click: the sheet locks itself as the deletion
    // starts, so it cannot be cancelled or retyped halfway.
    EXPECT_FALSE(input->isEnabled());
    EXPECT_FALSE(find<QPushButton>("disableRetainCancel")->isEnabled());
    // wait() notices only signals sent after it begins. The count covers one that arrived earlier,
    // so either way exactly this deletion has finished.
    ASSERT_TRUE(finished.wait(waitBound) || finished.count() == 1);
    settle();
    EXPECT_FALSE(shown("disableRetainSheet"));
    EXPECT_FALSE(find<QCheckBox>("retainAudioSwitch")->isChecked());
    EXPECT_FALSE(shown("retainAudioErrorRow"));
    store->flush();
    EXPECT_FALSE(store->configuration().retainAudio);
    EXPECT_TRUE(audioFiles().isEmpty()) << qPrintable(audioFiles().join(QLatin1Char(',')));
    expectTranscriptsRead(ids);
}

TEST_F(OutputTabTest, ADeletionThatLeavesAFileKeepsRetentionOnAndSaysSo)
{
    const QStringList ids{sessionWithAudio(60), sessionWithAudio(2 * 60)};
    // Replaced before the tab opens, so the tab sees the same files from its first measurement on.
    // The first session keeps a normal audio file, which gives the deletion one success and one
    // failure.
    makeAudioUnremovable(ids[1]);
    RetentionTab *tab = open();
    ASSERT_TRUE(tab);
    turnRetentionOff(tab);
    ASSERT_TRUE(shown("disableRetainSheet"));
    QTest::keyClicks(find<QLineEdit>("disableRetainInput"), QStringLiteral("DELETE"));
    QSignalSpy finished(tab, &RetentionTab::audioDeletionFinished);
    find<QPushButton>("disableRetainConfirm")->click();
    ASSERT_TRUE(finished.wait(waitBound) || finished.count() == 1);
    settle();
    EXPECT_FALSE(shown("disableRetainSheet"));
    EXPECT_TRUE(find<QCheckBox>("retainAudioSwitch")->isChecked());
    EXPECT_TRUE(shown("retainAudioErrorRow"));
    EXPECT_EQ(text("retainAudioError"),
              QStringLiteral("Retained audio could not be fully deleted across stored sessions. Audio retention remains enabled."));
    store->flush();
    // Retention is turned off only after a complete deletion. One file left behind is enough to
    // keep the setting on, so the switch does not claim that the audio is gone.
    EXPECT_TRUE(store->configuration().retainAudio);
    // The other session's audio went.
    EXPECT_FALSE(QFileInfo::exists(sessionFile(ids[0], SessionService::audioFileName())));
}

// ---- Clear All ----------------------------------------------------------------------------------

TEST_F(OutputTabTest, ClearAllRemovesEveryAudioFileAndEveryTranscriptStillReads)
{
    // Raw audio written in stream chunks, audio compressed after analysis, and a partial copy
    // left by a rewrite that was cut off.
    const QString raw = sessionWithAudio(60);
    const QString compressed = sessionWithAudio(2 * 60, 3);
    AudioCompressConditions conditions;
    conditions.fidelityPolicy = AudioFidelityPolicy::compressAfterAnalysis;
    // The call returns a reason when it skips a session, so no value means that the audio really
    // was compressed.
    ASSERT_EQ(awaitTask(service->compressRetainedAudio(compressed, conditions)), std::nullopt);
    const QString partial = sessionWithAudio(3 * 60);
    {
        // A block of its own, so that the file is closed and its bytes are on disk before the
        // files are counted.
        QFile copy(sessionFile(partial, SessionService::audioFileName() + QStringLiteral(".Xq7Lp2")));
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        copy.write(QByteArray(4096, '\2'));
    }
    const QString recording = awaitTask(service->createSession(QDateTime::currentDateTime().addSecs(-60)));
    awaitTask(service->writeRetainedAudio(recording, tone(1)));
    // One file each for the raw, the compressed and the recording session, and two for the third,
    // which has its audio and the partial copy.
    ASSERT_EQ(audioFiles().size(), 5);

    RetentionTab *tab = open();
    ASSERT_TRUE(tab);
    // The measurement is optional and dereferenced below. open() has waited for the survey to end,
    // so it is expected to be there.
    ASSERT_TRUE(tab->storageInfo());
    EXPECT_GT(tab->storageInfo()->totalBytes, 0);
    EXPECT_EQ(text("audioStorageSize"), tab->storageInfo()->formattedSize);
    auto *clear = find<QPushButton>("clearAllAudioButton");
    ASSERT_TRUE(clear->isEnabled());

    // "Cancel" in the dialog deletes nothing.
    clear->click();
    settle();
    // click() has returned while the dialog is up, so the test can go on to press its buttons. A
    // dialog that blocked in its own event loop would hold the test at the click.
    ASSERT_TRUE(shown("clearAllAudioDialog"));
    EXPECT_EQ(find<QMessageBox>("clearAllAudioDialog")->windowTitle(), QStringLiteral("Clear All Audio?"));
    find<QPushButton>("clearAllAudioCancel")->click();
    settle();
    EXPECT_EQ(audioFiles().size(), 5);

    // Created after the cancelled attempt, so the spy counts the confirmed deletion alone.
    QSignalSpy finished(tab, &RetentionTab::audioDeletionFinished);
    clear->click();
    settle();
    find<QPushButton>("clearAllAudioConfirm")->click();
    ASSERT_TRUE(finished.wait(waitBound) || finished.count() == 1);
    // The tab measures the storage again after a deletion; waiting for that too keeps the survey
    // from overlapping the file checks below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->isSurveyingAudio(); }, waitBound));
    settle();
    // Only the recording keeps its audio.
    EXPECT_EQ(audioFiles(), QStringList{sessionFile(recording, SessionService::audioFileName())});
    expectTranscriptsRead({raw, compressed, partial});
    // The records have to follow the files: a size left behind would still report audio for a
    // session that has none.
    for (const QString &id : {raw, compressed, partial})
        EXPECT_FALSE(awaitTask(service->loadSession(id))->audioSize.has_value()) << qPrintable(id);
    EXPECT_FALSE(shown("retainAudioErrorRow"));
    store->flush();
    // Clearing the audio there is does not change whether future recordings keep theirs; that is
    // the switch's business.
    EXPECT_TRUE(store->configuration().retainAudio);
}

TEST_F(OutputTabTest, ClearAllReportsAFileThatCannotBeRemovedAndRetentionStaysOn)
{
    const QStringList ids{sessionWithAudio(60), sessionWithAudio(2 * 60)};
    // Here the first session is the one that fails, while the disable test blocks the second.
    // Between them they show that a failure at either place does not spare the other session's
    // audio.
    makeAudioUnremovable(ids[0]);
    RetentionTab *tab = open();
    ASSERT_TRUE(tab);
    QSignalSpy finished(tab, &RetentionTab::audioDeletionFinished);
    find<QPushButton>("clearAllAudioButton")->click();
    settle();
    find<QPushButton>("clearAllAudioConfirm")->click();
    ASSERT_TRUE(finished.wait(waitBound) || finished.count() == 1);
    settle();
    EXPECT_TRUE(shown("retainAudioErrorRow"));
    EXPECT_TRUE(find<QCheckBox>("retainAudioSwitch")->isChecked());
    store->flush();
    EXPECT_TRUE(store->configuration().retainAudio);
    EXPECT_FALSE(QFileInfo::exists(sessionFile(ids[1], SessionService::audioFileName())));
}

TEST_F(OutputTabTest, TheStorageRowFollowsRetentionAndTheMeasuredTotal)
{
    struct Case
    {
        const char *name;
        bool retain;
        bool audio;
        bool rowShown;
        bool clearEnabled;
    };
    // The row is shown when retention is on or audio is left over, so that remaining audio can
    // still be cleared after retention was turned off. The button depends on the audio alone.
    for (const Case &c : {Case{"on, no audio", true, false, true, false}, Case{"on, audio", true, true, true, true},
                          Case{"off, audio left", false, true, true, true}, Case{"off, no audio", false, false, false, false}}) {
        SCOPED_TRACE(c.name);
        configure([&](OrvellaConfiguration &config) { config.retainAudio = c.retain; });
        QString id;
        if (c.audio)
            id = sessionWithAudio(60);
        RetentionTab *tab = open();
        ASSERT_TRUE(tab);
        EXPECT_EQ(shown("settings-audio-storage"), c.rowShown);
        EXPECT_EQ(find<QPushButton>("clearAllAudioButton")->isEnabled(), c.clearEnabled);
        EXPECT_EQ(text("audioStorageSize") == QStringLiteral("0 KB"), !c.audio);
        // What holds on this system: the audio is encrypted, backups included; nothing keeps
        // it out of them.
        EXPECT_EQ(text("audioRetentionInfo"), QStringLiteral("Audio is encrypted with your library's key, also in backups of "
                                                             "your files. Required for speaker recognition."));
        view.reset();
        if (!id.isEmpty())
            awaitTask(service->deleteSessions({id}));
    }
}

// ---- Audio limit, format and saves --------------------------------------------------------------

TEST_F(OutputTabTest, TheLimitStartsAtTheStoredOneAndOnlyTheUsersModeChoiceMovesIt)
{
    struct Case
    {
        AudioRetentionPeriod stored;
        const char *checkedMode;
    };
    // A limit in megabytes opens in size mode; one in days and the unlimited one open in time
    // mode.
    for (const Case &c : {Case{AudioRetentionPeriod::megabytes(5000), "audioRetentionMode-size"},
                          Case{AudioRetentionPeriod::days(30), "audioRetentionMode-time"},
                          Case{AudioRetentionPeriod::unlimited(), "audioRetentionMode-time"}}) {
        SCOPED_TRACE(c.checkedMode);
        configure([&](OrvellaConfiguration &config) { config.audioRetentionPeriod = c.stored; });
        RetentionTab *tab = open();
        ASSERT_TRUE(tab);
        EXPECT_TRUE(find<QPushButton>(c.checkedMode)->isChecked());
        // Selecting the mode while the tab is being built must not move the slider to that mode's
        // default, or the tab would open with a change the user did not make.
        EXPECT_FALSE(tab->hasAudioChanges());
        EXPECT_EQ(text("audioRetentionStatus"), QStringLiteral("Current setting: ") + AudioRetentionSlider::label(c.stored));
        EXPECT_FALSE(find<QPushButton>("audioRetentionApply")->isEnabled());
    }
    // The user picks the other mode: the slider goes to that mode's default preset.
    find<QPushButton>("audioRetentionMode-size")->click();
    settle();
    // The last case stored the unlimited limit, which opens in time mode, so choosing size was a
    // real change. The expected value is taken from the slider's own conversion and follows if the
    // presets change.
    const AudioRetentionPeriod picked =
        AudioRetentionSlider::retentionPeriod(AudioRetentionSlider::defaultSliderValue, AudioRetentionSlider::RetentionMode::size);
    EXPECT_EQ(text("audioRetentionValue"), AudioRetentionSlider::label(picked));
    EXPECT_EQ(text("audioRetentionStatus"), QStringLiteral("Will change to: ") + AudioRetentionSlider::label(picked));
    find<QPushButton>("audioRetentionApply")->click();
    store->flush();
    EXPECT_EQ(store->configuration().audioRetentionPeriod, picked);
}

TEST_F(OutputTabTest, AFailedSaveOfAnyFieldShowsTheNoticeAndTheValueStaysInMemory)
{
    // Three days old, so the move to a year in the transcript case deletes nothing and the case is
    // about the save alone.
    sessionAged(3 * minutesPerDay);
    struct Case
    {
        const char *name;
        std::function<void(OutputTabTest &, RetentionTab *)> act;
        // Looks at the configuration in memory for the new value, since the file cannot take it.
        std::function<bool(const OrvellaConfiguration &)> changed;
    };
    const Case cases[] = {
        {"format",
         [](OutputTabTest &t, RetentionTab *) {
             auto *picker = t.find<QComboBox>("outputFormatPicker");
             const int index = int(selectableFormats().indexOf(OutputFormat::srt));
             picker->setCurrentIndex(index);
             // setCurrentIndex() does not emit activated(), which the combo box sends for a choice
             // made by the user, so the signal is sent by hand.
             emit picker->activated(index);
         },
         [](const OrvellaConfiguration &c) { return c.outputFormat == OutputFormat::srt; }},
        {"transcript period",
         [](OutputTabTest &t, RetentionTab *tab) {
             t.moveTranscriptSlider(tab, presetPosition(presetIndex(RetentionPeriod::count(365 * minutesPerDay))));
             t.find<QPushButton>("transcriptRetentionApply")->click();
         },
         [](const OrvellaConfiguration &c) { return c.transcriptRetentionPeriod == RetentionPeriod::count(365 * minutesPerDay); }},
        {"retention flag", [](OutputTabTest &t, RetentionTab *tab) { t.turnRetentionOff(tab); },
         [](const OrvellaConfiguration &c) { return !c.retainAudio; }},
        {"fidelity policy", [](OutputTabTest &t, RetentionTab *) { t.find<QCheckBox>("keepFullFidelitySwitch")->click(); },
         [](const OrvellaConfiguration &c) { return c.audioFidelityPolicy == AudioFidelityPolicy::compressAfterAnalysis; }},
    };
    const QString path = dir.filePath(QStringLiteral("configuration.json"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the defaults, so a value changed by an earlier one cannot pass for
        // the result of this one.
        configure([](OrvellaConfiguration &config) { config = OrvellaConfiguration(); });
        RetentionTab *tab = open();
        ASSERT_TRUE(tab);
        // Found although it is hidden, because find() does not ask for visibility inside the view.
        // The pointer holds for this case only: the next open() destroys the label.
        auto *notice = find<QLabel>("settingsSaveFailure");
        EXPECT_FALSE(notice->isVisible());
        // The configuration's place becomes a folder: the write cannot replace it.
        store->flush();
        QFile::remove(path);
        ASSERT_TRUE(QDir().mkpath(path));
        c.act(*this, tab);
        EXPECT_TRUE(QTest::qWaitFor([&] { return notice->isVisible(); }, waitBound));
        EXPECT_TRUE(c.changed(store->configuration()));
        // Frees the path again, since the next case's configure() has to write the file there.
        ASSERT_TRUE(QDir(path).removeRecursively());
    }
}

// Pictures of the tab for review: the stored period, a warning, nothing to delete, an error,
// the disable sheet while it deletes and the Clear All dialog. Runs only when
// ORVELLA_SCREENSHOT_DIR names the folder that receives them.
TEST_F(OutputTabTest, Pictures)
{
    const QString folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto shoot = [&](QWidget *widget, const QString &name) {
        // Alternates event processing with short waits, about 100 ms in all, so that layout and
        // repainting catch up before the picture is taken.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        ASSERT_TRUE(widget->grab().save(path)) << path.toStdString();
    };
    // Ages run from one hour to 33 days and an hour, three days apart. A stored period of a year
    // deletes none of them, and seven days counts the nine from 9 days on.
    for (int i = 0; i < 12; ++i)
        sessionWithAudio(qint64(i) * 3 * minutesPerDay + 60, 1);
    configure([](OrvellaConfiguration &config) { config.transcriptRetentionPeriod = RetentionPeriod::count(365 * minutesPerDay); });
    RetentionTab *tab = open();
    ASSERT_TRUE(tab);
    shoot(view.get(), QStringLiteral("settings-output-1-current"));
    moveTranscriptSlider(tab, presetPosition(presetIndex(RetentionPeriod::count(7 * minutesPerDay))));
    shoot(view.get(), QStringLiteral("settings-output-2-warning"));
    moveTranscriptSlider(tab, presetPosition(presetIndex(RetentionPeriod::keepForever())));
    shoot(view.get(), QStringLiteral("settings-output-3-no-files"));
    library->recordsProvider = [](int, int) -> QCoro::Task<QList<SessionRecord>> {
        throw LibraryIndexDamagedError(QStringLiteral("The library index cannot be read."));
        // Not reached, but it makes the lambda a coroutine: the exception is then kept in the task
        // and arrives when the listing is awaited, instead of leaving the call itself.
        co_return {};
    };
    moveTranscriptSlider(tab, presetPosition(presetIndex(RetentionPeriod::count(minutesPerDay))));
    shoot(view.get(), QStringLiteral("settings-output-4-error"));
    find<QPushButton>("transcriptRetentionCancel")->click();

    // Taken before the disable sheet although its number is higher: confirming the sheet deletes
    // the audio, and this button is enabled only while there is some.
    find<QPushButton>("clearAllAudioButton")->click();
    shoot(find<QWidget>("clearAllAudioDialog"), QStringLiteral("settings-output-6-clear-all-dialog"));
    find<QPushButton>("clearAllAudioCancel")->click();

    turnRetentionOff(tab);
    QTest::keyClicks(find<QLineEdit>("disableRetainInput"), QStringLiteral("DELETE"));
    QSignalSpy finished(tab, &RetentionTab::audioDeletionFinished);
    find<QPushButton>("disableRetainConfirm")->click();
    // Taken as the deletion starts: the sheet shows its progress.
    ASSERT_TRUE(shown("disableRetainProgressRow"));
    // Grabbed directly and not through shoot(), whose waits could let the deletion finish and take
    // the progress row away.
    ASSERT_TRUE(find<QWidget>("disableRetainSheet")->grab().save(QDir(folder).filePath(QStringLiteral("settings-output-5-disable-sheet.png"))));
    // Lets the deletion end before TearDown() releases the library it works on.
    ASSERT_TRUE(finished.wait(waitBound) || finished.count() == 1);
}

} // namespace
