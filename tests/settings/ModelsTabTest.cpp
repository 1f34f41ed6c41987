// The Models category of the settings as the application installs it: the transcription model
// downloaded from a local HTTP server with progress, cancelled, failed and retried, removed
// (or refused while in use), the same download seen from the model-download window, the
// rows offered for the speech language, and the speaker model's section.
#include "app/OrvellaAppFixture.h"

#include "support/AwaitTask.h"
#include "support/LocalHttpServer.h"
#include "support/TestSession.h"

#include "app/AppState.h"
#include "app/AppStateMenuBarModel.h"
#include "core/config/ConfigurationManager.h"
#include "core/models/WhisperModel.h"
#include "library/LibraryView.h"
#include "settings/ModelsTab.h"
#include "settings/SettingsView.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <csignal>
#include <memory>
#include <optional>
#include <sys/resource.h>

using namespace orvella;
using namespace orvella::test;
using core::WhisperModel;
using core::WhisperModelCatalog;

namespace {

// Each downloadable identifier is also its path on the local server, "/tiny-multi" for kTiny, so
// the catalog's addresses and the served paths come from the same constants.
const QString kTiny = QStringLiteral("tiny-multi");
const QString kSmallEnglish = QStringLiteral("small-en");
const QString kBig = QStringLiteral("big-multi");
const QString kBuiltIn = QStringLiteral("builtin-en");

// A bound on lack of progress, far above what the work takes on a loaded machine.
constexpr int kPatienceMs = 60000;

// Keeps the status cache's thread busy with a task of its own until released, so every probe
// asked for meanwhile waits behind it. Released at the latest when it goes, so the cache's
// thread is never left waiting at the end of a test.
class HeldProbes
{
public:
    // The task copies the shared pointer, so the semaphore stays alive even if this object goes
    // before the task has finished with it. One waiting task holds back the others only because
    // the cache's pool works on a single thread.
    explicit HeldProbes(QThreadPool *pool)
    {
        pool->start([gate = m_gate] { gate->acquire(); });
    }
    // Also covers a failed ASSERT, which leaves the test before its own call of release().
    ~HeldProbes() { release(); }
    HeldProbes(const HeldProbes &) = delete;
    HeldProbes &operator=(const HeldProbes &) = delete;

    // May be called more than once: a test releases by hand and the destructor calls it again, and
    // the flag keeps the semaphore from being given a second permit.
    void release()
    {
        if (!m_released)
            m_gate->release();
        m_released = true;
    }

private:
    // Starts with no permits, so the pool's task blocks in acquire() until release() adds one.
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    bool m_released = false;
};

class ModelsTabTest : public OrvellaAppFixture
{
protected:
    // The order matters: the catalog's entries contain the server's addresses, so the server
    // starts first, and the catalog is shared before the base class sets up the application, which
    // then finds these models from its start.
    void SetUp() override
    {
        ASSERT_TRUE(models.isValid());
        ASSERT_TRUE(server.start());
        // Slow enough that progress and a cancel are seen before the end.
        slow.body = body;
        // The body of 400000 bytes goes out in 20 chunks of 20000, one every 40 ms, so a whole
        // download takes about 0.8 seconds.
        slow.chunkSize = 20000;
        slow.chunkIntervalMs = 40;
        serveModels(slow);
        installCatalog();
        OrvellaAppFixture::SetUp();
        // The launch's model check runs once the permission check has answered, at a moment of
        // the sound server's choosing. It would prepare the default configuration's model, which
        // this catalog does not offer, and that download's failure would then land in the middle
        // of a case. Each case here sets up the models it needs itself.
        state()->checkMissingModelsOnLaunch = [] {};
    }

    // The application goes first, while the catalog it works with is still the shared one. The
    // catalog is shared by the whole process, so it must not be left behind for the next test.
    void TearDown() override
    {
        OrvellaAppFixture::TearDown();
        WhisperModelCatalog::setShared(nullptr);
    }

    // Gives the three downloadable models the same response. Tests call it again while the
    // application runs, to change what the next download or retry meets.
    void serveModels(const LocalHttpServer::Response &response)
    {
        for (const QString &id : {kTiny, kSmallEnglish, kBig})
            server.serve(QStringLiteral("/") + id, response);
    }

    // The built-in model and three downloadable ones: one English-only, two multilingual (the
    // big one needs more memory than any computer has).
    void installCatalog(const QByteArray &tinyDigest = {})
    {
        // The digest of the body really served, so downloads pass the check by default. A
        // tinyDigest given by the caller replaces it for Tiny alone, and an empty one means the
        // right digest.
        const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
        // An empty language list makes a model multilingual: Tiny and Big have one and are offered
        // for "de", while Small English lists "en" and is not.
        auto entry = [&](const QString &id, const QString &name, QJsonArray languages, int sizeMB, int memoryGB,
                         const QByteArray &fileDigest) {
            // The displayed size and the real one are independent: Tiny reads 77 MB in the texts,
            // while "size" gives the 400000 bytes the server sends. The size is turned into a
            // double because JSON numbers are held as such.
            return QJsonObject{{"id", id}, {"displayName", name}, {"engine", "whisper"}, {"modelFile", "model.bin"},
                               {"languages", languages}, {"sizeMB", sizeMB}, {"minimumMemoryGB", memoryGB},
                               {"files", QJsonArray{QJsonObject{{"path", "model.bin"},
                                                                {"url", server.url(QStringLiteral("/") + id).toString()},
                                                                {"size", double(body.size())},
                                                                {"sha256", QString::fromLatin1(fileDigest)}}}}};
        };
        // This entry has no "files" list and no server path, unlike the ones built by entry(), as
        // there is nothing to fetch for it.
        const QJsonObject builtIn{{"id", kBuiltIn}, {"displayName", "Built-in"}, {"builtIn", true},
                                  {"engine", "pocketsphinx"}, {"directory", "@POCKETSPHINX@/en-us"},
                                  {"languages", QJsonArray{"en"}}, {"sizeMB", 37}, {"acousticModel", "en-us"},
                                  {"languageModel", "en-us.lm.bin"}, {"dictionary", "cmudict-en-us.dict"}};
        // The entries stand in a different order from the rows the picker is expected to show, so
        // the tests see the ordering made for the language and not the catalog's own. Big's memory
        // need keeps it from being recommended on whatever machine runs the tests.
        const QJsonArray entries{builtIn,
                                 entry(kTiny, "Tiny", {}, 77, 1, tinyDigest.isEmpty() ? digest : tinyDigest),
                                 entry(kSmallEnglish, "Small English", {"en"}, 153, 2, digest),
                                 entry(kBig, "Big", {}, 999, 1000000, digest)};
        // The catalog is replaced as a whole and never altered in place, so a test may call this
        // again between downloads. Downloads end up below models.path(), which is why tests look
        // there for leftovers.
        WhisperModelCatalog::setShared(std::make_shared<const WhisperModelCatalog>(WhisperModelCatalog::fromJson(
            QJsonDocument(QJsonObject{{"models", entries}}).toJson(), models.path())));
    }

    AppState *state() const { return app->appState(); }

    // A failed ASSERT in here ends only this helper, not the test that called it. The same holds
    // for choose(), click() and answerRemoval().
    void setStoredModelAndLanguage(const QString &model, const QString &language)
    {
        // Both fields change in one update, so no state with the new model and the old language is
        // stored in between.
        state()->configurationStore().updateFields([&](core::OrvellaConfiguration &c) {
            c.general.selectedModel = model;
            c.general.language = language;
        });
        // The application state takes over a stored change later, in the event loop. Both fields
        // are compared because one of them often has its value already, as when only the language
        // changes.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state()->configuration().general.language == language &&
                                                 state()->configuration().general.selectedModel == model; },
                                    kPatienceMs));
    }

    // Opens the library's settings on the Models category.
    QWidget *openModelsTab()
    {
        // Returns null on failure instead of asserting, since the ASSERT macros work only in
        // functions that return void. Callers check the result before they use the tab.
        app->settingsAction()->trigger();
        state()->setSelectedSettingsTab(SettingsTab::Models);
        LibraryView *view = app->libraryView();
        if (!view)
            return nullptr;
        auto *settings = view->findChild<SettingsView *>(QStringLiteral("settingsView"));
        if (!settings || !settings->currentTab())
            return nullptr;
        // Fetched only after the Models category was selected, as currentTab() gives whatever
        // category is shown at the time.
        QWidget *tab = settings->currentTab();
        // The first fill of the status cache has ended.
        ModelStatusCache *cache = ModelStatusCache::of(*settings->editor());
        // Both conditions are needed: the selected model can be known, and its checking state
        // gone, while the cache is still probing the other models. After this wait a test can
        // switch models and read their states at once.
        const bool filled = QTest::qWaitFor(
            [tab, cache] {
                auto *checking = tab->findChild<QWidget *>(QStringLiteral("modelCheckingState"));
                return checking && !checking->isVisibleTo(tab) && !cache->isPreloading();
            },
            kPatienceMs);
        return filled ? tab : nullptr;
    }

    // Opens the library's settings, holds the probes of its status cache from the first fill on,
    // then shows the Models category.
    QWidget *openModelsTabWithProbesHeld(std::optional<HeldProbes> &held)
    {
        // The steps must keep this order: the cache is reached through the settings' editor, so
        // the settings open first, and the blocking task must be in the pool before the Models
        // category asks for its first probes. The holder is an optional owned by the caller
        // because it can be neither copied nor built before the pool is known.
        app->settingsAction()->trigger();
        LibraryView *view = app->libraryView();
        auto *settings = view ? view->findChild<SettingsView *>(QStringLiteral("settingsView")) : nullptr;
        if (!settings || !settings->editor())
            return nullptr;
        held.emplace(ModelStatusCache::of(*settings->editor())->threadPool());
        state()->setSelectedSettingsTab(SettingsTab::Models);
        // There is no wait for the first fill here, unlike in openModelsTab(), because it cannot
        // end before the caller releases the probes.
        return settings->currentTab();
    }

    // Needs the settings to be open already, since neither the library view nor the settings view
    // is checked for null.
    ModelStatusCache *statusCache() const
    {
        auto *settings = app->libraryView()->findChild<SettingsView *>(QStringLiteral("settingsView"));
        return ModelStatusCache::of(*settings->editor());
    }

    // The tab's status cache probes the model's files again (they were changed behind its back).
    void reprobe(const QString &identifier)
    {
        // The result arrives later, so callers follow this with waitForState().
        auto *settings = app->libraryView()->findChild<SettingsView *>(QStringLiteral("settingsView"));
        ModelStatusCache::of(*settings->editor())->refresh(identifier);
    }

    // Gives null when the name is missing or belongs to a widget of another type.
    template<typename T> static T *child(QWidget *tab, const char *name)
    {
        return tab->findChild<T *>(QString::fromLatin1(name));
    }

    // The status block's state now shown.
    static QString shownState(QWidget *tab)
    {
        // Every visible state is collected instead of stopping at the first. Two shown at once
        // give "modelFailedState,modelDownloadedState" or the like, which equals no single name,
        // so the comparisons in the tests fail. Visibility is asked relative to the tab, so it
        // does not depend on the window being on screen.
        QStringList shown;
        for (const char *name : {"modelDownloadingState", "modelFailedState", "modelCheckingState", "modelBuiltInState",
                                 "modelDownloadedState", "modelNotDownloadedState"}) {
            auto *widget = child<QWidget>(tab, name);
            if (widget && widget->isVisibleTo(tab))
                shown.append(QString::fromLatin1(name));
        }
        return shown.join(QLatin1Char(','));
    }

    // Returns the outcome instead of asserting, so a caller can add the state actually shown to
    // its failure message.
    static bool waitForState(QWidget *tab, const char *name)
    {
        return QTest::qWaitFor([&] { return shownState(tab) == QLatin1String(name); }, kPatienceMs);
    }

    static void choose(QWidget *tab, const QString &identifier)
    {
        auto *picker = child<QComboBox>(tab, "modelPicker");
        ASSERT_NE(picker, nullptr);
        // Gives -1 when the model is not offered for the stored language, as Small English under
        // "auto", and the assertion then names the identifier.
        const int index = picker->findData(identifier);
        ASSERT_GE(index, 0) << identifier.toStdString();
        picker->setCurrentIndex(index);
        emit picker->activated(index); // what a choice in the open list does
    }

    static void click(QWidget *tab, const char *name)
    {
        auto *button = child<QPushButton>(tab, name);
        ASSERT_NE(button, nullptr) << name;
        // QPushButton::click() works on a hidden button as well, so without this check a test
        // could press something the user cannot reach.
        ASSERT_TRUE(button->isVisibleTo(tab)) << name;
        button->click();
    }

    // Confirms or cancels the removal confirmation the tab shows.
    static void answerRemoval(QWidget *tab, const char *buttonName)
    {
        // The click on the remove button returns while the confirmation is still open, so the
        // dialog is looked for repeatedly until it turns up and is then answered from here.
        QMessageBox *dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = child<QMessageBox>(tab, "modelRemoveConfirmation")); }, kPatienceMs));
        EXPECT_EQ(dialog->text(), QStringLiteral("Are you sure you want to remove this model?"));
        // "Return" is not the name of a button but asks for the key press, which must end in a
        // cancelled removal.
        if (QLatin1String(buttonName) == QLatin1String("Return")) {
            // Where the keyboard is as the confirmation comes up: on its safe choice.
            QWidget *focus = dialog->focusWidget();
            // focusWidget() names the child that would get the keyboard once the dialog is active,
            // so this works without the dialog being the active window.
            ASSERT_NE(focus, nullptr);
            EXPECT_EQ(focus->objectName(), QStringLiteral("modelRemoveCancel"));
            QTest::keyClick(focus, Qt::Key_Return);
            return;
        }
        auto *button = dialog->findChild<QPushButton *>(QString::fromLatin1(buttonName));
        ASSERT_NE(button, nullptr);
        button->click();
    }

    // Receives the downloaded models and is deleted with its contents when the fixture object
    // goes, which is after TearDown().
    QTemporaryDir models;
    LocalHttpServer server;
    // Well above the 100000 bytes at which one response breaks off and at which the file-size
    // limit stops the writes, so both strike in mid-download.
    QByteArray body = QByteArray(400000, 'w');
    // The response SetUp() serves for each downloadable model; tests copy it to make variants that
    // break off or run slower.
    LocalHttpServer::Response slow;
};

} // namespace

TEST_F(ModelsTabTest, TheApplicationInstallsTheTabWithEveryControlNamed)
{
    setStoredModelAndLanguage(kSmallEnglish, QStringLiteral("en"));
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->objectName(), QStringLiteral("settings-tab-Models"));
    EXPECT_EQ(tab->findChild<QLabel *>(QStringLiteral("settingsPlaceholder")), nullptr);
    EXPECT_EQ(shownState(tab), QStringLiteral("modelNotDownloadedState"));
    EXPECT_EQ(child<QLabel>(tab, "modelDownloadSize")->text(), QStringLiteral("Download size: ~153 MB"));
    // The search covers children at every depth, hidden ones included, so the controls of status
    // states not shown now are checked too.
    for (QWidget *widget : tab->findChildren<QWidget *>()) {
        if (!qobject_cast<QAbstractButton *>(widget) && !qobject_cast<QComboBox *>(widget) &&
            !qobject_cast<QProgressBar *>(widget))
            continue;
        EXPECT_FALSE(widget->objectName().isEmpty()) << widget->metaObject()->className();
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << widget->objectName().toStdString();
    }
}

TEST_F(ModelsTabTest, TheSpeechLanguageDecidesTheOfferedRowsAndTheOneRecommended)
{
    struct Case
    {
        const char *language;
        QStringList rows;
    };
    // Small English drops out for "auto" and "de", while the built-in model, also English-only,
    // stays for "auto" and drops out for "de" alone. Tiny is offered in each case, which is what
    // lets it stay selected throughout.
    const std::vector<Case> cases = {
        {"en", {"Small English (153 MB) (Recommended)", "Built-in (37 MB)", "Tiny (77 MB)", "Big (999 MB)"}},
        {"auto", {"Tiny (77 MB) (Recommended)", "Big (999 MB)", "Built-in (37 MB)"}},
        {"de", {"Tiny (77 MB) (Recommended)", "Big (999 MB)"}},
    };
    setStoredModelAndLanguage(kTiny, QStringLiteral("auto"));
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    auto *picker = child<QComboBox>(tab, "modelPicker");
    for (const Case &c : cases) {
        // Only the language changes here. The rows are read with no further wait, so the picker
        // must be refilled by the time the application's configuration shows the new language.
        setStoredModelAndLanguage(kTiny, QString::fromLatin1(c.language));
        QStringList rows;
        for (int i = 0; i < picker->count(); ++i)
            rows.append(picker->itemText(i));
        EXPECT_EQ(rows, c.rows) << c.language;
        EXPECT_EQ(picker->currentData().toString(), kTiny) << c.language;
    }
}

// The selected model reads "Checking" until the first probe of its files ends, then what
// the files say (here: on disk, so "Downloaded").
TEST_F(ModelsTabTest, TheStatusReadsCheckingUntilTheFirstProbeEnds)
{
    // The file is put where a download would leave it, with the very content the catalog's size
    // and digest describe.
    const QString folder = WhisperModel(kTiny).directory();
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + QStringLiteral("/model.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(body), body.size());
    // Closed before anything probes it, so that all 400000 bytes have reached the file and none
    // wait in the buffer.
    file.close();
    setStoredModelAndLanguage(kTiny, QStringLiteral("auto"));

    // A local of the test, so it is destroyed, and the probes released, before TearDown() takes
    // the application down, even when an assertion ends the test early.
    std::optional<HeldProbes> held;
    QWidget *tab = openModelsTabWithProbesHeld(held);
    ASSERT_NE(tab, nullptr);
    ASSERT_EQ(tab->objectName(), QStringLiteral("settings-tab-Models"));
    ModelStatusCache *cache = statusCache();
    EXPECT_TRUE(waitForState(tab, "modelCheckingState")) << shownState(tab).toStdString();
    // Turns of the event loop bring nothing while the probes wait.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(shownState(tab).toStdString(), "modelCheckingState");
    EXPECT_TRUE(cache->isPreloading());
    // No value means not known yet, which is different from a known status that says the model is
    // not downloaded.
    EXPECT_FALSE(cache->status(kTiny).has_value());

    held->release();
    // The fill may go on with other models after the selected one is known.
    EXPECT_TRUE(waitForState(tab, "modelDownloadedState")) << shownState(tab).toStdString();
    // Once the fill has ended the state is read again, to see that the probes of the other models
    // did not change what the selected one shows.
    EXPECT_TRUE(QTest::qWaitFor([cache] { return !cache->isPreloading(); }, kPatienceMs));
    EXPECT_EQ(shownState(tab).toStdString(), "modelDownloadedState");
    ASSERT_TRUE(cache->status(kTiny).has_value());
    EXPECT_TRUE(cache->status(kTiny)->isDownloaded);
}

TEST_F(ModelsTabTest, TheBuiltInModelHasNothingToDownloadOrRemove)
{
    setStoredModelAndLanguage(kBuiltIn, QStringLiteral("en"));
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(shownState(tab), QStringLiteral("modelBuiltInState"));
    // Both buttons exist but are hidden; child() would give null here if the tab had left them
    // out.
    EXPECT_FALSE(child<QPushButton>(tab, "modelDownloadButton")->isVisibleTo(tab));
    EXPECT_FALSE(child<QPushButton>(tab, "modelRemoveButton")->isVisibleTo(tab));
}

TEST_F(ModelsTabTest, DownloadsShowProgressAndEndDownloadedCancelledOrFailed)
{
    // A well-formed SHA-256 digest of other content, so the download itself succeeds and only the
    // comparison at its end fails.
    const QByteArray wrongDigest = QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex();
    LocalHttpServer::Response serverError{.body = QByteArrayLiteral("no"), .status = 500};
    LocalHttpServer::Response breaksOff = slow;
    // A quarter of the body, or 5 of the 20 chunks, so the bar has moved before the connection
    // breaks and the progress checks apply to this case as well.
    breaksOff.failAfterBytes = 100000;
    struct Case
    {
        const char *name;
        LocalHttpServer::Response response;
        QByteArray catalogDigest; // empty: the right one
        bool cancel;
        const char *endState;
        QString messagePart; // of a failure
    };
    const std::vector<Case> cases = {
        {"completes", slow, {}, false, "modelDownloadedState", {}},
        {"cancelled", slow, {}, true, "modelNotDownloadedState", {}},
        {"server error", serverError, {}, false, "modelFailedState", QStringLiteral("The download of Tiny failed")},
        {"broken off", breaksOff, {}, false, "modelFailedState", QStringLiteral("The download of Tiny failed")},
        {"digest mismatch", slow, wrongDigest, false, "modelFailedState", QStringLiteral("SHA-256 checksum does not match")},
    };
    setStoredModelAndLanguage(kTiny, QStringLiteral("auto"));
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The tab stays open through all cases, so each must end with the model absent. The
        // response and the catalog are exchanged before the click, as the download is to use both.
        serveModels(c.response);
        installCatalog(c.catalogDigest);
        ASSERT_EQ(shownState(tab), QStringLiteral("modelNotDownloadedState"));
        click(tab, "modelDownloadButton");
        // Only a response sent in intervals lasts long enough to be seen half-way; the server
        // error skips this part.
        if (c.response.chunkIntervalMs > 0) {
            // Progress is seen on the bar, as its accessible value and beside it.
            auto *bar = child<QProgressBar>(tab, "modelDownloadProgress");
            ASSERT_TRUE(QTest::qWaitFor([&] { return shownState(tab) == QLatin1String("modelDownloadingState") &&
                                                     bar->value() > 0; },
                                        kPatienceMs));
            // Shows that the download is still under way, so the cancel that may follow really
            // interrupts it.
            EXPECT_LT(bar->value(), bar->maximum());
            // No event loop turn lies between reading the fraction and reading the texts, so they
            // belong to the same moment. A fraction of 0.25 gives 25 and the locale's percent
            // sign.
            const double fraction = state()->modelDownloadProgress();
            const QString percent = QLocale().toString(qRound(fraction * 100)) + QLocale().percent();
            EXPECT_EQ(child<QLabel>(tab, "modelDownloadPercent")->text(), percent);
            EXPECT_EQ(bar->accessibleDescription(), percent);
            EXPECT_EQ(child<QLabel>(tab, "modelDownloadingLabel")->text(), QStringLiteral("Downloading Tiny…"));
            EXPECT_TRUE(state()->isDownloadingModel());
        }
        if (c.cancel)
            click(tab, "modelCancelDownloadButton");
        ASSERT_TRUE(waitForState(tab, c.endState)) << shownState(tab).toStdString();
        EXPECT_FALSE(state()->isDownloadingModel());
        if (QLatin1String(c.endState) == QLatin1String("modelFailedState")) {
            // The two kinds of failure are told apart by their text: a failed transfer names the
            // model, while content that arrived whole but wrong is reported as a checksum
            // mismatch.
            EXPECT_TRUE(child<QLabel>(tab, "modelDownloadErrorMessage")->text().contains(c.messagePart))
                << child<QLabel>(tab, "modelDownloadErrorMessage")->text().toStdString();
            EXPECT_EQ(state()->modelToDownload(), kTiny); // kept for "Retry"
            EXPECT_FALSE(WhisperModel(kTiny).isDownloaded());
            // "Retry" downloads again, now from a server that serves the model whole.
            serveModels(slow);
            // Puts the right digest back, which only the mismatch case needs. The retry must
            // therefore use the catalog as it is now, not as it was at the first attempt.
            installCatalog();
            click(tab, "modelRetryButton");
            ASSERT_TRUE(waitForState(tab, "modelDownloadedState")) << shownState(tab).toStdString();
        }
        // True for the failed cases too, because their retry has downloaded the model by now; only
        // the cancelled case ends without files.
        const bool present = QLatin1String(c.endState) != QLatin1String("modelNotDownloadedState");
        EXPECT_EQ(WhisperModel(kTiny).isDownloaded(), present);
        if (present) {
            EXPECT_FALSE(state()->modelToDownload().has_value());
            auto *usage = child<QLabel>(tab, "modelDiskUsage");
            // The size on disk may appear later than the downloaded state, so it gets a wait of
            // its own.
            ASSERT_TRUE(QTest::qWaitFor([&] { return usage->isVisibleTo(tab); }, kPatienceMs));
            EXPECT_EQ(usage->text(), *WhisperModel(kTiny).formattedDiskUsage());
            // Deletes the files without going through the tab or the application state, so the
            // cache still takes the model for downloaded until reprobe() asks again.
            WhisperModel(kTiny).deleteModel();
            reprobe(kTiny);
            ASSERT_TRUE(waitForState(tab, "modelNotDownloadedState"));
        }
        // Nothing of a cancelled or failed download is left behind.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return QDir(models.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty(); },
            kPatienceMs));
    }
}

TEST_F(ModelsTabTest, ADownloadThatCannotBeWrittenFails)
{
    // Without root no small filesystem can be mounted; a file-size limit makes the writes of the
    // download fail as a full disk does.
    setStoredModelAndLanguage(kTiny, QStringLiteral("auto"));
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it leaves
    // the write to fail with an error the download can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = original;
    // Only the soft limit is lowered, to a quarter of the body; with the hard limit untouched, the
    // process may raise it again afterwards.
    limited.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    click(tab, "modelDownloadButton");
    // Kept in a variable, not asserted on the spot: the limit applies to the whole process and
    // must be lifted before an assertion can leave the test.
    const bool failed = waitForState(tab, "modelFailedState");
    setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_TRUE(failed) << shownState(tab).toStdString();
    // A failure to write has its own wording, different from the one for a failed transfer.
    EXPECT_TRUE(child<QLabel>(tab, "modelDownloadErrorMessage")->text().contains(QStringLiteral("could not be saved")))
        << child<QLabel>(tab, "modelDownloadErrorMessage")->text().toStdString();
    EXPECT_FALSE(WhisperModel(kTiny).isDownloaded());
    EXPECT_TRUE(QDir(models.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(ModelsTabTest, TheModelDownloadWindowAndTheTabShowOneDownload)
{
    // English offers both Tiny and Small English, so the picker can follow the window to one and
    // be set back to the other.
    setStoredModelAndLanguage(kTiny, QStringLiteral("en"));
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    AppStateModelDownloadModel *window = app->modelDownloadModel();
    ASSERT_NE(window, nullptr);

    // Started in the window for a model the launch check prepared: the tab follows.
    state()->prepareModelDownload(kSmallEnglish);
    window->startRequiredModelsDownloadFlow();
    auto *bar = child<QProgressBar>(tab, "modelDownloadProgress");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownState(tab) == QLatin1String("modelDownloadingState") && bar->value() > 0; },
                                kPatienceMs));
    // Tiny was the selected model, so the picker has moved by itself to the one the window is
    // downloading.
    EXPECT_EQ(child<QComboBox>(tab, "modelPicker")->currentData().toString(), kSmallEnglish);
    EXPECT_EQ(child<QLabel>(tab, "modelDownloadingLabel")->text(), QStringLiteral("Downloading Small English…"));
    ASSERT_TRUE(waitForState(tab, "modelDownloadedState"));
    EXPECT_TRUE(WhisperModel(kSmallEnglish).isDownloaded());
    // The prepared model became the stored choice.
    EXPECT_EQ(state()->configurationStore().configuration().general.selectedModel, kSmallEnglish);

    // Started in the tab: the window shows it, and the tab's cancel ends it there as well.
    choose(tab, kTiny);
    click(tab, "modelDownloadButton");
    // The window's model has a state and a progress of its own to read, and both must follow a
    // download it did not start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->requiredModelsDownloadState().kind ==
                                                 RequiredModelsDownloadState::Kind::downloadingTranscription &&
                                             window->requiredModelsDownloadProgress() > 0; },
                                kPatienceMs));
    click(tab, "modelCancelDownloadButton");
    // Checked without a wait: the cancel must have reached the window by the time the click
    // returns.
    EXPECT_NE(window->requiredModelsDownloadState().kind, RequiredModelsDownloadState::Kind::downloadingTranscription);
    ASSERT_TRUE(waitForState(tab, "modelNotDownloadedState"));
    EXPECT_FALSE(WhisperModel(kTiny).isDownloaded());
}

TEST_F(ModelsTabTest, AModelThatDidNotLoadShowsAsFailedWithTheReason)
{
    setStoredModelAndLanguage(kTiny, QStringLiteral("auto"));
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    // Tiny was never downloaded here, so the reported failure has to take precedence over the "not
    // downloaded" state its files would give.
    state()->reportModelLoadFailure(kTiny, QStringLiteral("The model file is cut short."));
    ASSERT_TRUE(waitForState(tab, "modelFailedState"));
    EXPECT_EQ(child<QLabel>(tab, "modelDownloadErrorMessage")->text(), QStringLiteral("The model file is cut short."));
    // Another model: its own state; back: the failure again.
    choose(tab, kBig);
    // Read without a wait, since openModelsTab() returns only after the cache knows each model.
    // The failure belongs to Tiny and must not show for Big, yet must still be there on the way
    // back.
    EXPECT_EQ(shownState(tab), QStringLiteral("modelNotDownloadedState"));
    choose(tab, kTiny);
    EXPECT_EQ(shownState(tab), QStringLiteral("modelFailedState"));
}

TEST_F(ModelsTabTest, RemovalDeletesTheFilesOrShowsWhyItWasRefused)
{
    struct Case
    {
        const char *name;
        const char *answer; // a button's name, or "Return"
        bool inUse;
        std::optional<QString> preparedElsewhere; // a download prepared for another model
        const char *endState;
        bool present;
    };
    // The "removed" case leaves no files, so the loop downloads the model again for the one after
    // it. The last case has a download prepared for Big, to show that a refusal concerning Tiny
    // still appears in the tab.
    const std::vector<Case> cases = {
        {"cancelled", "modelRemoveCancel", false, std::nullopt, "modelDownloadedState", true},
        {"Return", "Return", false, std::nullopt, "modelDownloadedState", true},
        {"removed", "modelRemoveConfirm", false, std::nullopt, "modelNotDownloadedState", false},
        {"in use", "modelRemoveConfirm", true, std::nullopt, "modelDownloadedState", true},
        {"in use, another model prepared", "modelRemoveConfirm", true, kBig, "modelDownloadedState", true},
    };
    serveModels(LocalHttpServer::Response{body});
    setStoredModelAndLanguage(kTiny, QStringLiteral("auto"));
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!WhisperModel(kTiny).isDownloaded()) {
            // Downloads through the model itself and waits for the end, with no part taken by the
            // tab, so the cache has to be told to look again.
            awaitTask(WhisperModel(kTiny).download({}));
            reprobe(kTiny);
        }
        ASSERT_TRUE(waitForState(tab, "modelDownloadedState")) << shownState(tab).toStdString();
        if (c.preparedElsewhere) {
            state()->prepareModelDownload(*c.preparedElsewhere);
            // The settings follow the prepared model; the test goes back to its own.
            choose(tab, kTiny);
        }
        // The model counts as in use for as long as this handle is held; the other cases hold a
        // null pointer.
        std::shared_ptr<void> use = c.inUse ? WhisperModel(kTiny).markInUse() : nullptr;
        click(tab, "modelRemoveButton");
        answerRemoval(tab, c.answer);
        ASSERT_TRUE(waitForState(tab, c.endState)) << shownState(tab).toStdString();
        EXPECT_EQ(WhisperModel(kTiny).isDownloaded(), c.present);
        auto *failure = child<QLabel>(tab, "modelRemovalFailure");
        // The message must show in the refused cases and stay hidden when the removal was
        // cancelled or succeeded.
        EXPECT_EQ(failure->isVisibleTo(tab), c.inUse);
        if (c.inUse) {
            EXPECT_TRUE(failure->text().startsWith(QStringLiteral("Failed to delete model: "))) << failure->text().toStdString();
            EXPECT_EQ(failure->accessibleName(), failure->text());
            // The refusal is also kept as the download error, yet the status block must go on
            // reading "downloaded" and not "failed", as the end state above has shown.
            EXPECT_EQ(state()->modelDownloadError(), failure->text());
        }
        use.reset();
    }
}

TEST_F(ModelsTabTest, AChosenModelIsStoredForTheNextLaunch)
{
    setStoredModelAndLanguage(kTiny, QStringLiteral("auto"));
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    choose(tab, kBig);
    // Choosing starts no download.
    EXPECT_EQ(shownState(tab), QStringLiteral("modelNotDownloadedState"));
    EXPECT_FALSE(state()->isDownloadingModel());
    core::ConfigurationManager &store = state()->configurationStore();
    // Writes out what is still pending; without it the second manager below could read the file
    // before the choice is in it.
    store.flush();
    core::ConfigurationManager::Options options;
    options.filePath = store.filePath();
    // A second manager reading the same file takes the part of the next launch, so the value
    // compared comes from disk and not from the running application's memory.
    core::ConfigurationManager nextLaunch(options);
    EXPECT_EQ(nextLaunch.configuration().general.selectedModel, kBig);
}

TEST_F(ModelsTabTest, TheSpeakerExtractorShowsAsBuiltInAndCannotBeRemoved)
{
    QWidget *tab = openModelsTab();
    ASSERT_NE(tab, nullptr);
    auto *section = child<QWidget>(tab, "settings-models-speaker");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(child<QLabel>(tab, "speakerModelStatus")->text(), QStringLiteral("Built in"));
    EXPECT_EQ(child<QLabel>(tab, "speakerModelCaption")->text(),
              QStringLiteral("Required for speaker identification when audio retention is enabled."));
    // Neither a download nor a remove button is in this section, not even a hidden one.
    EXPECT_TRUE(section->findChildren<QPushButton *>().isEmpty());
    // The application state still asks the manager, which refuses the removal.
    ASSERT_TRUE(state()->isSpeakerModelDownloaded());
    // Asks for the removal directly, as the tab has no button for it. The turns of the event loop
    // that follow give it time to run, since there is no change to wait for when it is refused.
    state()->deleteSpeakerModel();
    // The removal runs in a later turn of the event loop.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(state()->isSpeakerModelDownloaded());
    EXPECT_EQ(child<QLabel>(tab, "speakerModelStatus")->text(), QStringLiteral("Built in"));
}

// Pictures of the tab in each status, for review; only when ORVELLA_SCREENSHOT_DIR names the
// folder that receives them.
TEST_F(ModelsTabTest, Screenshots)
{
    const QString folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
    ASSERT_TRUE(QDir().mkpath(folder));
    setStoredModelAndLanguage(kTiny, QStringLiteral("auto"));
    std::optional<HeldProbes> held;
    // With the probes held, the checking state lasts until its picture is taken.
    QWidget *tab = openModelsTabWithProbesHeld(held);
    ASSERT_NE(tab, nullptr);
    QWidget *window = tab->window();
    window->resize(980, 640);
    window->show();
    // Pending events are handled first, so the picture shows the latest layout and texts. The
    // numbers in the names order the files, not the taking: the checking state is shot first but
    // named 8.
    auto shoot = [&](const char *name) {
        QCoreApplication::processEvents();
        const QString path = QDir(folder).filePath(QStringLiteral("settings-models-") + QLatin1String(name) + QStringLiteral(".png"));
        ASSERT_TRUE(window->grab().save(path)) << path.toStdString();
    };
    ASSERT_TRUE(waitForState(tab, "modelCheckingState"));
    shoot("8-checking");
    held->release();
    ASSERT_TRUE(waitForState(tab, "modelNotDownloadedState"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !statusCache()->isPreloading(); }, kPatienceMs));
    shoot("1-not-downloaded");
    LocalHttpServer::Response slower = slow;
    // 20 chunks at 200 ms make about 4 seconds, enough to take the picture before the download
    // ends.
    slower.chunkIntervalMs = 200;
    serveModels(slower);
    click(tab, "modelDownloadButton");
    auto *bar = child<QProgressBar>(tab, "modelDownloadProgress");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() >= 200 && bar->isVisibleTo(tab); }, kPatienceMs));
    shoot("2-downloading");
    click(tab, "modelCancelDownloadButton");
    ASSERT_TRUE(waitForState(tab, "modelNotDownloadedState"));
    serveModels(LocalHttpServer::Response{.body = QByteArrayLiteral("no"), .status = 503});
    click(tab, "modelDownloadButton");
    ASSERT_TRUE(waitForState(tab, "modelFailedState"));
    shoot("3-failed");
    serveModels(slow);
    click(tab, "modelRetryButton");
    ASSERT_TRUE(waitForState(tab, "modelDownloadedState"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return child<QLabel>(tab, "modelDiskUsage")->isVisibleTo(tab); }, kPatienceMs));
    shoot("4-downloaded");
    {
        // Held to the end of this block, so the confirmed removal is refused and the message for
        // the next picture appears.
        std::shared_ptr<void> use = WhisperModel(kTiny).markInUse();
        click(tab, "modelRemoveButton");
        QMessageBox *dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = child<QMessageBox>(tab, "modelRemoveConfirmation")); }, kPatienceMs));
        QCoreApplication::processEvents();
        const QString path = QDir(folder).filePath(QStringLiteral("settings-models-5-remove-confirmation.png"));
        // The confirmation is a window of its own, which a picture of the settings window would
        // not contain, so it is grabbed directly and not through shoot().
        ASSERT_TRUE(dialog->grab().save(path));
        dialog->findChild<QPushButton *>(QStringLiteral("modelRemoveConfirm"))->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return child<QLabel>(tab, "modelRemovalFailure")->isVisibleTo(tab); }, kPatienceMs));
        shoot("6-removal-refused");
    }
    // The built-in model can be chosen because the stored language is "auto", for which it is
    // offered.
    choose(tab, kBuiltIn);
    ASSERT_TRUE(waitForState(tab, "modelBuiltInState"));
    shoot("7-built-in-and-speaker-model");
}
