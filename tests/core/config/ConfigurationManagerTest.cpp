/*
 * Tests ConfigurationManager, the store that keeps the settings in memory and in one JSON file.
 * Each test works in its own temporary folder through the fixture; making a second manager on the
 * same path stands for a restart. Changes take effect in memory and notify observers at once,
 * while saveConfiguration only queues a write, so tests flush or destroy the manager before they
 * look at the file. Input that cannot be used is moved or copied aside, the usable rest is kept,
 * and a repaired file takes its place. Failed writes are provoked with a process file-size limit
 * or a blocked folder.
 */
#include "support/TestSession.h"
#include "core/config/ConfigurationManager.h"

#include "platform/Logger.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace orvella;
using namespace orvella::core;

namespace {

class ConfigurationManagerTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The settings folder is not created here, so the first save has to create it, and
        // writeFile() does so for tests that start from a file.
        path = folder.filePath(QStringLiteral("settings/configuration.json"));
    }

    // Each call loads the file afresh, as a launch would. An empty policy path stands for a
    // machine without an organization policy.
    std::unique_ptr<ConfigurationManager> makeManager(const QString &policy = {})
    {
        return std::make_unique<ConfigurationManager>(ConfigurationManager::Options{path, policy});
    }

    void writeFile(const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    }

    QByteArray readFile(const QString &name) const
    {
        QFile file(name);
        // An unreadable or missing file gives the same empty result as an empty one, so callers
        // cannot tell them apart by it.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The entries set aside next to the configuration file.
    QStringList setAside() const
    {
        // What was set aside may be a folder or a link as well as a file. The System filter is
        // needed to list a link that does not resolve, which Qt counts as a system entry.
        return QDir(QFileInfo(path).absolutePath()).entryList({QStringLiteral("configuration.json.corrupt-*")},
                                                             QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    QTemporaryDir folder;
    QString path;
};

// Keeps a copy of each configuration it is given, so tests can check both how many notifications
// came and what the settings were at each one.
struct CountingObserver : ConfigurationObserver
{
    void configurationDidChange(const OrvellaConfiguration &configuration) override { seen.append(configuration); }
    QList<OrvellaConfiguration> seen;
};

} // namespace

TEST_F(ConfigurationManagerTest, SavedConfigurationSurvivesARestart)
{
    auto first = makeManager();
    EXPECT_EQ(first->configuration(), OrvellaConfiguration{});
    EXPECT_FALSE(QFile::exists(path)); // nothing is written until asked

    OrvellaConfiguration changed = first->configuration();
    changed.general.language = QStringLiteral("fr");
    changed.general.expectedLanguages = {QStringLiteral("de"), QStringLiteral("fr")};
    changed.outputFormat = OutputFormat::vtt;
    changed.audioRetentionPeriod = AudioRetentionPeriod::days(14);
    first->updateConfiguration(changed);
    first->setValue(QVariant::fromValue(UpdateChannel::latest), QStringLiteral("updates.channel"));
    first->setValue(false, QStringLiteral("general.promptForSpeakerConsent"));
    first->saveConfiguration();
    const OrvellaConfiguration written = first->configuration();
    // Destroying the first manager writes the save that is still queued, so the second one finds
    // it on disk.
    first.reset();

    auto second = makeManager();
    EXPECT_EQ(second->configuration(), written);
    EXPECT_EQ(second->configuration().updates.channel, UpdateChannel::latest);
    EXPECT_FALSE(second->configuration().general.promptForSpeakerConsent);
    EXPECT_EQ(second->configuration().general.language, QStringLiteral("fr"));
    EXPECT_TRUE(setAside().isEmpty());
}

TEST_F(ConfigurationManagerTest, ReloadPicksUpAnOutsideEditAndReportsIt)
{
    auto manager = makeManager();
    // Puts a complete file on disk, so the edit below changes one key of a real record and leaves
    // the others alone.
    manager->saveConfiguration();
    manager->flush();
    CountingObserver observer;
    manager->addObserver(&observer);

    QJsonObject json = QJsonDocument::fromJson(readFile(path)).object();
    json.insert(QStringLiteral("captureSystemAudio"), false);
    writeFile(QJsonDocument(json).toJson());
    manager->reload();
    manager->reload(); // unchanged the second time
    ASSERT_EQ(observer.seen.size(), 1);
    EXPECT_FALSE(observer.seen.first().captureSystemAudio);
    EXPECT_FALSE(manager->configuration().captureSystemAudio);
    // Locals are destroyed in reverse order, so the observer would go before the manager that
    // still holds its address.
    manager->removeObserver(&observer);
}

TEST_F(ConfigurationManagerTest, DamagedFileIsSetAsideAndDefaultsAreUsed)
{
    struct Case
    {
        const char *name;
        std::function<void(ConfigurationManagerTest &)> damage;
    };
    const QByteArray truncated = R"({"general": {"launchAtLogin": tr)";
    const std::vector<Case> cases{
        {"truncated JSON", [&](ConfigurationManagerTest &t) { t.writeFile(truncated); }},
        {"empty file", [](ConfigurationManagerTest &t) { t.writeFile({}); }},
        {"array instead of object", [](ConfigurationManagerTest &t) { t.writeFile("[1, 2, 3]"); }},
        {"binary garbage", [](ConfigurationManagerTest &t) { t.writeFile(QByteArray("\x00\xff\xfe{", 4)); }},
        {"a folder in its place", [](ConfigurationManagerTest &t) { QDir().mkpath(t.path + QStringLiteral("/inner")); }},
        // Opening fails (too many levels of links) even for the superuser.
        {"a link to itself", [](ConfigurationManagerTest &t) {
             QDir().mkpath(QFileInfo(t.path).absolutePath());
             // The link's target is its bare file name, which is resolved inside the same folder
             // and so leads back to the link.
             QFile::link(QFileInfo(t.path).fileName(), t.path);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case set aside, since the checks below expect exactly one
        // entry.
        QDir(QFileInfo(path).absolutePath()).removeRecursively();
        c.damage(*this);
        // The kind and content of the damaged entry are noted before the manager is made, because
        // its construction moves the entry away.
        const bool wasFolder = QFileInfo(path).isDir();
        const bool wasLink = QFileInfo(path).isSymLink();
        const QByteArray original = wasFolder ? QByteArray() : readFile(path);
        // The recorder is shared by the whole process, so older entries would mix with those of
        // this case.
        DiagnosticsRecorder::shared().clear();

        auto manager = makeManager();
        EXPECT_EQ(manager->configuration(), OrvellaConfiguration{});
        const QStringList aside = setAside();
        ASSERT_EQ(aside.size(), 1);
        const QString asidePath = QFileInfo(path).absolutePath() + QLatin1Char('/') + aside.first();
        // A folder must be moved with its content and a link as the link itself, not as a copy of
        // what it points to.
        if (wasFolder)
            EXPECT_TRUE(QFileInfo(asidePath + QStringLiteral("/inner")).isDir());
        else if (wasLink)
            EXPECT_TRUE(QFileInfo(asidePath).isSymLink());
        else
            EXPECT_EQ(readFile(asidePath), original);
        // The repaired configuration (the defaults) takes the damaged file's place.
        manager->flush();
        // No saveConfiguration() was called: the repair queues this write by itself and flush()
        // completes it.
        ASSERT_TRUE(QFileInfo(path).isFile());
        EXPECT_EQ(OrvellaConfiguration::fromJson(QJsonDocument::fromJson(readFile(path)).object()).configuration,
                  OrvellaConfiguration{});

        const auto logged = DiagnosticsRecorder::shared().entries(QStringLiteral("ConfigurationManager"));
        ASSERT_FALSE(logged.isEmpty());
        EXPECT_EQ(logged.last().level, LogLevel::Warning);
        // The warning names the set-aside entry, so a user can find the old settings from the log.
        EXPECT_TRUE(logged.last().message.contains(aside.first()));

        // The store works normally afterwards and never touches what was set aside.
        manager->setValue(true, QStringLiteral("general.launchAtLogin"));
        EXPECT_NO_THROW(manager->saveConfiguration());
        EXPECT_NO_THROW(manager->flush());
        EXPECT_TRUE(makeManager()->configuration().general.launchAtLogin);
        EXPECT_EQ(setAside(), aside);
    }
}

TEST_F(ConfigurationManagerTest, WrongValuesFallBackPerFieldAndTheOriginalIsCopiedAside)
{
    // Two values have the wrong type, launchAtLogin and vadThreshold; the two others are valid and
    // have to survive.
    const QByteArray original = R"({"general": {"launchAtLogin": "yes", "autoTranscribe": true},
                                    "updates": {"channel": "latest"}, "vadThreshold": "high"})";
    writeFile(original);
    auto manager = makeManager();
    const OrvellaConfiguration c = manager->configuration();
    EXPECT_FALSE(c.general.launchAtLogin);
    EXPECT_EQ(c.vadThreshold, OrvellaConfiguration{}.vadThreshold);
    EXPECT_TRUE(c.general.autoTranscribe);
    EXPECT_EQ(c.updates.channel, UpdateChannel::latest);

    const QStringList aside = setAside();
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFile(QFileInfo(path).absolutePath() + QLatin1Char('/') + aside.first()), original);

    manager->saveConfiguration();
    manager->flush();
    const QJsonObject saved = QJsonDocument::fromJson(readFile(path)).object();
    EXPECT_EQ(saved.value("vadThreshold").toDouble(), OrvellaConfiguration{}.vadThreshold);
    EXPECT_EQ(makeManager()->configuration(), c);
    EXPECT_EQ(setAside().size(), 1); // a clean file is not set aside again
}

// A file with values the store cannot use keeps every valid field, is set aside, and the store
// says once, by key path, what it reset: values of the wrong type, stray list entries, numbers
// out of range, or everything when the file is not JSON.
TEST_F(ConfigurationManagerTest, RepairKeepsValidFieldsAndNamesWhatWasResetOnce)
{
    struct Case
    {
        const char *name;
        QByteArray stored;
        QStringList reset; // empty: every setting
        // Run twice, on the repaired configuration and again after a relaunch, so both must hold
        // the same kept values.
        std::function<void(const OrvellaConfiguration &)> kept;
    };
    // A list keeps its valid entries: 7 and null are dropped, fr and de stay, and the key still
    // counts as reset. A value that is not a list at all falls back to the default.
    const std::vector<Case> cases{
        {"one stray expected language", R"({"general": {"expectedLanguages": ["fr", 7, "de", null]}})",
         {"general.expectedLanguages"},
         [](const OrvellaConfiguration &c) { EXPECT_EQ(c.general.expectedLanguages, QStringList({"fr", "de"})); }},
        {"expected languages not a list", R"({"general": {"expectedLanguages": "fr", "showNotifications": false}})",
         {"general.expectedLanguages"},
         [](const OrvellaConfiguration &c) {
             EXPECT_EQ(c.general.expectedLanguages, GeneralConfig{}.expectedLanguages);
             EXPECT_FALSE(c.general.showNotifications);
         }},
        {"a Boolean of the wrong type", R"({"general": {"launchAtLogin": "yes", "expectedLanguages": ["fr", "de"]},
                                           "captureSystemAudio": false})",
         {"general.launchAtLogin"},
         [](const OrvellaConfiguration &c) {
             EXPECT_FALSE(c.general.launchAtLogin);
             EXPECT_EQ(c.general.expectedLanguages, QStringList({"fr", "de"}));
             EXPECT_FALSE(c.captureSystemAudio);
         }},
        {"numbers out of range", R"({"vadThreshold": 7, "transcriptionInterval": 0.2, "outputFormat": "srt"})",
         {"transcriptionInterval", "vadThreshold"},
         [](const OrvellaConfiguration &c) {
             // Numbers out of range go to the nearest limit, not to the default: 7 becomes the
             // maximum and the interval of 0.2 becomes the minimum.
             EXPECT_EQ(c.vadThreshold, OrvellaConfiguration::maximumVadThreshold);
             EXPECT_EQ(c.transcriptionInterval, OrvellaConfiguration::minimumTranscriptionInterval);
             EXPECT_EQ(c.outputFormat, OutputFormat::srt);
         }},
        {"not JSON", "{\"general\": ", {},
         [](const OrvellaConfiguration &c) { EXPECT_EQ(c, OrvellaConfiguration{}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(QFileInfo(path).absolutePath()).removeRecursively();
        writeFile(c.stored);
        {
            // The inner scope ends the manager before the relaunch below, and its destructor
            // writes the repaired file.
            auto manager = makeManager();
            c.kept(manager->configuration());
            const std::optional<ConfigurationRepair> repair = manager->takeRepair();
            ASSERT_TRUE(repair.has_value()) << "the reset is reported";
            QStringList reset = repair->resetKeyPaths;
            // Sorting makes the check independent of the order in which paths are reported; the
            // expected lists above have to be written in sorted order.
            reset.sort();
            // An empty list with a repair present means that everything was reset, which differs
            // from no repair at all.
            EXPECT_EQ(reset, c.reset);
            ASSERT_EQ(setAside().size(), 1);
            EXPECT_EQ(QFileInfo(repair->setAsidePath).fileName(), setAside().first());
            EXPECT_EQ(readFile(repair->setAsidePath), c.stored);
            EXPECT_FALSE(manager->takeRepair().has_value()) << "reported once";
        }
        // The repaired file reads cleanly at the next launch: nothing more to tell.
        auto relaunched = makeManager();
        c.kept(relaunched->configuration());
        EXPECT_FALSE(relaunched->takeRepair().has_value());
        EXPECT_EQ(setAside().size(), 1);
    }

    // A clean file has nothing to report.
    QDir(QFileInfo(path).absolutePath()).removeRecursively();
    writeFile(R"({"general": {"expectedLanguages": ["fr", "de"]}, "vadThreshold": 0.05})");
    EXPECT_FALSE(makeManager()->takeRepair().has_value());
    EXPECT_TRUE(setAside().isEmpty());
}

TEST_F(ConfigurationManagerTest, DamagedFileIsSetAsideOnceOverSeveralLaunches)
{
    struct Case
    {
        const char *name;
        QByteArray stored;
        OrvellaConfiguration repaired;
    };
    OrvellaConfiguration keptValues;
    keptValues.general.showNotifications = false;
    keptValues.captureSystemAudio = false;
    // 1e300 and -1e300 are valid JSON numbers far beyond what an integer type can hold. They have
    // to be refused before any conversion to an integer, which would be undefined in C++.
    const std::vector<Case> cases{
        {"out-of-range language", R"({"general": {"interfaceLanguage": 1e300, "showNotifications": false},
                                      "captureSystemAudio": false})", keptValues},
        {"values of the wrong type", R"({"general": {"launchAtLogin": "yes", "showNotifications": false},
                                         "captureSystemAudio": false, "transcriptRetentionPeriod": -1e300})", keptValues},
        {"not JSON", "{\"general\": ", OrvellaConfiguration{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(QFileInfo(path).absolutePath()).removeRecursively();
        writeFile(c.stored);
        // The first launch repairs the file; the second and third would set it aside again if the
        // repaired file still held a value the store refuses.
        for (int launch = 1; launch <= 3; ++launch) {
            SCOPED_TRACE(launch);
            {
                auto manager = makeManager();
                EXPECT_EQ(manager->configuration(), c.repaired);
            } // quitting writes what is pending
            EXPECT_EQ(setAside().size(), 1) << "one copy of the damaged file, whatever the number of launches";
            const auto stored = OrvellaConfiguration::fromJson(QJsonDocument::fromJson(readFile(path)).object());
            EXPECT_TRUE(stored.invalidKeyPaths.isEmpty()) << stored.invalidKeyPaths.join(", ").toStdString();
            EXPECT_EQ(stored.configuration, c.repaired);
        }
        EXPECT_EQ(readFile(QFileInfo(path).absolutePath() + QLatin1Char('/') + setAside().first()), c.stored)
            << "the copy holds what the user had";
    }
}

TEST_F(ConfigurationManagerTest, UnreadableFileIsSetAside)
{
    if (::geteuid() == 0)
        ORVELLA_SKIP_NOT_APPLICABLE() << "file permissions do not stop the superuser from reading";
    writeFile(R"({"captureMicrophone": false})");
    // Takes away all permissions on the file. Moving it aside still works, because on Unix a
    // rename needs write permission on the folder, not on the file.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));
    auto manager = makeManager();
    EXPECT_EQ(manager->configuration(), OrvellaConfiguration{});
    EXPECT_EQ(setAside().size(), 1);
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(ConfigurationManagerTest, ObserversSeeEveryChangeExactlyOnce)
{
    auto manager = makeManager();
    CountingObserver observer, second;
    manager->addObserver(&observer);
    manager->addObserver(&observer); // registering twice does not double the calls
    manager->addObserver(&second);
    QSignalSpy spy(manager.get(), &ConfigurationManager::configurationChanged);

    manager->setValue(false, QStringLiteral("captureMicrophone"));
    manager->setValue(false, QStringLiteral("captureMicrophone")); // no change
    OrvellaConfiguration next = manager->configuration();
    manager->updateConfiguration(next); // no change
    next.outputFormat = OutputFormat::csv;
    manager->updateConfiguration(next);
    manager->saveConfiguration(); // persisting is not a change
    EXPECT_THROW(manager->setValue(1, QStringLiteral("captureMicrophone")), ConfigurationError);

    // Of all the calls above two change something: captureMicrophone to false and outputFormat to
    // csv.
    ASSERT_EQ(observer.seen.size(), 2);
    EXPECT_FALSE(observer.seen[0].captureMicrophone);
    // Each notification carries the settings as of its own change, so the first does not yet show
    // csv.
    EXPECT_EQ(observer.seen[0].outputFormat, OrvellaConfiguration{}.outputFormat);
    EXPECT_EQ(observer.seen[1], manager->configuration());
    EXPECT_EQ(second.seen.size(), 2);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.last().first().value<OrvellaConfiguration>(), manager->configuration());

    // One removal is enough although the observer was registered twice.
    manager->removeObserver(&observer);
    manager->setValue(false, QStringLiteral("retainAudio"));
    manager->setValue(true, QStringLiteral("retainAudio"));
    EXPECT_EQ(observer.seen.size(), 2);
    // Two earlier changes plus the two to retainAudio, which starts out true; otherwise setting it
    // to false would change nothing.
    EXPECT_EQ(second.seen.size(), 4);
}

TEST_F(ConfigurationManagerTest, ObserverMayReadTheStoreWhileBeingNotified)
{
    auto manager = makeManager();
    struct Reader : ConfigurationObserver
    {
        ConfigurationManager *store = nullptr;
        bool sawNewValue = false;
        void configurationDidChange(const OrvellaConfiguration &) override
        {
            // Calls back into the store from inside a notification. It would hang if the store
            // held a non-recursive lock of its own here, and see the old value if observers were
            // told before the change was stored.
            sawNewValue = store->configuration().general.autoTranscribe;
        }
    } reader;
    reader.store = manager.get();
    manager->addObserver(&reader);
    manager->setValue(true, QStringLiteral("general.autoTranscribe"));
    EXPECT_TRUE(reader.sawNewValue);
    manager->removeObserver(&reader);
}

TEST_F(ConfigurationManagerTest, SetValueAcceptsOnlyKnownPathsWithValuesOfTheirType)
{
    struct Valid
    {
        const char *path;
        QVariant value;
        std::function<bool(const OrvellaConfiguration &)> applied;
    };
    // 15 is passed as an integer and stored as 15.0, whereas a Boolean setting does not accept an
    // integer.
    const std::vector<Valid> valid{
        {"general.promptForSpeakerConsent", false, [](auto &c) { return !c.general.promptForSpeakerConsent; }},
        {"updates.channel", QVariant::fromValue(UpdateChannel::latest), [](auto &c) { return c.updates.channel == UpdateChannel::latest; }},
        {"general.meetingAutoRecordApps", QStringList{"zoom"}, [](auto &c) { return c.general.isMeetingAutoRecordArmed(); }},
        {"general.selectedModel", QStringLiteral("m2"), [](auto &c) { return c.general.selectedModel == "m2"; }},
        {"general.interfaceLanguage", QVariant::fromValue(InterfaceLanguage::german), [](auto &c) { return c.general.interfaceLanguage == InterfaceLanguage::german; }},
        {"vadThreshold", 0.1, [](auto &c) { return c.vadThreshold == 0.1; }},
        {"transcriptionInterval", 15, [](auto &c) { return c.transcriptionInterval == 15.0; }}, // any number
        {"transcriptRetentionPeriod", QVariant::fromValue(RetentionPeriod::count(5)), [](auto &c) { return c.transcriptRetentionPeriod == RetentionPeriod::count(5); }},
        {"audioRetentionPeriod", QVariant::fromValue(AudioRetentionPeriod::megabytes(100)), [](auto &c) { return c.audioRetentionPeriod == AudioRetentionPeriod::megabytes(100); }},
        {"audioFidelityPolicy", QVariant::fromValue(AudioFidelityPolicy::compressAfterAnalysis), [](auto &c) { return c.audioFidelityPolicy == AudioFidelityPolicy::compressAfterAnalysis; }},
    };
    for (const auto &c : valid) {
        // A new manager per case starts from the defaults, since setValue() alone does not write
        // to disk.
        auto manager = makeManager();
        EXPECT_NO_THROW(manager->setValue(c.value, QString::fromLatin1(c.path))) << c.path;
        EXPECT_TRUE(c.applied(manager->configuration())) << c.path;
    }

    struct Invalid
    {
        const char *path;
        QVariant value;
    };
    // Paths must match in full and in case, down to a single setting. Values are not converted
    // from strings. Out-of-range values are refused here, whereas updateConfiguration() replaces
    // them with usable ones. NaN needs its own case because it compares false with both limits, so
    // a test for below or above would let it pass.
    const std::vector<Invalid> invalid{
        // unknown paths
        {"general.nope", true},
        {"general", true},
        {"updates", QVariant::fromValue(UpdateChannel::latest)},
        {"", true},
        {"channel", QVariant::fromValue(UpdateChannel::latest)},
        {"general.promptForSpeakerConsent.extra", true},
        {"General.promptForSpeakerConsent", true},
        // wrong types
        {"general.promptForSpeakerConsent", QStringLiteral("true")},
        {"general.promptForSpeakerConsent", 1},
        {"general.promptForSpeakerConsent", QVariant()},
        {"updates.channel", QStringLiteral("latest")},
        {"updates.channel", QVariant::fromValue(OutputFormat::csv)},
        {"general.expectedLanguages", QStringLiteral("de")},
        {"vadThreshold", QStringLiteral("0.05")},
        // out of range
        {"vadThreshold", 0.5},
        {"vadThreshold", std::numeric_limits<double>::quiet_NaN()},
        {"transcriptionInterval", 0.5},
        {"general.selectedModel", QString()},
        {"transcriptRetentionPeriod", QVariant::fromValue(RetentionPeriod::count(0))},
        {"audioRetentionPeriod", QVariant::fromValue(AudioRetentionPeriod::days(-1))},
    };
    auto manager = makeManager();
    CountingObserver observer;
    manager->addObserver(&observer);
    for (const auto &c : invalid) {
        EXPECT_THROW(manager->setValue(c.value, QString::fromLatin1(c.path)), ConfigurationError) << c.path;
    }
    // A refused value must leave no partial change behind and must not be reported.
    EXPECT_EQ(manager->configuration(), OrvellaConfiguration{});
    EXPECT_TRUE(observer.seen.isEmpty());
    manager->removeObserver(&observer);

    try {
        manager->setValue(true, QStringLiteral("general.nope"));
        FAIL();
    } catch (const ConfigurationError &error) {
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("general.nope")));
    }
}

TEST_F(ConfigurationManagerTest, FailedWriteLeavesThePreviousFileWholeAndMemoryUpdated)
{
    auto manager = makeManager();
    manager->saveConfiguration();
    manager->flush();
    const QByteArray before = readFile(path);
    ASSERT_FALSE(before.isEmpty());

    OrvellaConfiguration bigger = manager->configuration();
    // 500 entries of 13 characters are at least 6500 bytes, far more than the 64 bytes of room
    // left by the limit below.
    bigger.general.expectedLanguages.fill(QStringLiteral("language-code"), 500);
    manager->updateConfiguration(bigger);

    // Limit the size of any file this process writes, so the write fails part-way.
    struct rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = previous;
    // Lowers just the soft limit, which a process may raise again up to the unchanged hard limit
    // without special rights.
    limited.rlim_cur = rlim_t(before.size() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    QSignalSpy failures(manager.get(), &ConfigurationManager::saveFailed);
    DiagnosticsRecorder::shared().clear();
    EXPECT_NO_THROW(manager->saveConfiguration()) << "the write happens later, off the caller's thread";
    // The write fails in the background, so flush() is where a caller learns of it.
    EXPECT_THROW(manager->flush(), ConfigurationError);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // Restored after the limit, so that no write can meet the low limit with the default handler
    // in place.
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(failures.count(), 1);
    const auto logged = DiagnosticsRecorder::shared().entries(QStringLiteral("ConfigurationManager"));
    ASSERT_FALSE(logged.isEmpty());
    EXPECT_EQ(logged.last().level, LogLevel::Error);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"configuration.json"});
    // The settings stay in force although they could not be stored, so a later save can still
    // write them.
    EXPECT_EQ(manager->configuration(), bigger);

    manager->saveConfiguration();
    EXPECT_NO_THROW(manager->flush()) << "a later write that succeeds clears the failure";
    EXPECT_EQ(makeManager()->configuration(), bigger);
}

TEST_F(ConfigurationManagerTest, SaveFailsWhenTheFolderCannotBeCreated)
{
    // A plain file takes the name of the settings folder, so creating the folder fails whatever
    // the user's rights.
    QFile blocker(folder.filePath(QStringLiteral("settings")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto manager = makeManager();
    manager->setValue(false, QStringLiteral("retainAudio"));
    manager->saveConfiguration();
    EXPECT_THROW(manager->flush(), ConfigurationError);
    EXPECT_FALSE(manager->configuration().retainAudio);
}

TEST_F(ConfigurationManagerTest, OrganizationPolicyManagesTheSpeakerConsentPrompt)
{
    writeFile(R"({"general": {"promptForSpeakerConsent": true}})");
    const QString policy = folder.filePath(QStringLiteral("managed.json"));
    {
        QFile file(policy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"general": {"promptForSpeakerConsent": false}})");
    }
    auto managed = makeManager(policy);
    EXPECT_FALSE(managed->isSpeakerConsentPromptControlEnabled());
    // The policy wins over the user's own file, which says true.
    EXPECT_FALSE(managed->configuration().general.promptForSpeakerConsent);
    EXPECT_THROW(managed->setValue(true, QStringLiteral("general.promptForSpeakerConsent")), ConfigurationError);
    OrvellaConfiguration attempt = managed->configuration();
    attempt.general.promptForSpeakerConsent = true;
    // A whole record is accepted with the managed value put back, while setting that one path
    // directly throws. A caller that edits some other field therefore does not fail over the
    // policy.
    managed->updateConfiguration(attempt);
    EXPECT_FALSE(managed->configuration().general.promptForSpeakerConsent);

    EXPECT_TRUE(makeManager()->isSpeakerConsentPromptControlEnabled());
    // A policy path with no file behind it counts as no policy.
    EXPECT_TRUE(makeManager(folder.filePath(QStringLiteral("absent.json")))->isSpeakerConsentPromptControlEnabled());
}

TEST_F(ConfigurationManagerTest, UpdateNeverHoldsAValueTheNextLaunchWouldReject)
{
    auto manager = makeManager();
    OrvellaConfiguration edited = manager->configuration();
    edited.transcriptionInterval = 1.0 + 0.1 * 140; // a slider's 15.000000000000002
    edited.vadThreshold = 0.0005;
    edited.general.selectedModel.clear();
    edited.transcriptRetentionPeriod = RetentionPeriod::count(0);
    edited.captureMicrophone = false;
    manager->updateConfiguration(edited);

    // Numbers go to the nearest limit, so 15.000000000000002 becomes 15 and 0.0005 becomes the
    // minimum. An empty model name and a retention count of 0 go back to the default. The valid
    // captureMicrophone is kept.
    const OrvellaConfiguration held = manager->configuration();
    EXPECT_EQ(held.transcriptionInterval, OrvellaConfiguration::maximumTranscriptionInterval);
    EXPECT_EQ(held.vadThreshold, OrvellaConfiguration::minimumVadThreshold);
    EXPECT_EQ(held.general.selectedModel, OrvellaConfiguration{}.general.selectedModel);
    EXPECT_EQ(held.transcriptRetentionPeriod, OrvellaConfiguration{}.transcriptRetentionPeriod);
    EXPECT_FALSE(held.captureMicrophone);

    manager->saveConfiguration();
    manager->flush();
    EXPECT_EQ(makeManager()->configuration(), held);
    // Had the store written a refused value, the new launch would have set the file aside.
    EXPECT_TRUE(setAside().isEmpty());
}

TEST_F(ConfigurationManagerTest, ChangeSignalCrossesThreadsWithItsValue)
{
    auto manager = makeManager();
    QThread worker;
    QObject receiver;
    // The receiver lives in the worker's thread, so the default connection queues the call: the
    // configuration is copied and the lambda runs there.
    receiver.moveToThread(&worker);
    worker.start();
    std::atomic<int> seenChannel{-1};
    QObject::connect(manager.get(), &ConfigurationManager::configurationChanged, &receiver,
                     [&](const OrvellaConfiguration &configuration) { seenChannel = int(configuration.updates.channel); });
    manager->setValue(QVariant::fromValue(UpdateChannel::latest), QStringLiteral("updates.channel"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return seenChannel.load() == int(UpdateChannel::latest); }, 5000));
    // The thread has to end before the receiver and the QThread are destroyed; destroying a
    // running QThread aborts the program.
    worker.quit();
    worker.wait();
}

TEST_F(ConfigurationManagerTest, SavesAreCoalescedAndTheLastValueAlwaysWins)
{
    auto manager = makeManager();
    // A slider drag: many saves in a row, each returning before the disk is touched.
    for (int step = 1; step <= 300; ++step) {
        // Climbs to 0.1 and starts over: step 99 gives 0.1, step 100 gives 0.001. The values must
        // stay within the limits, or setValue() would throw.
        manager->setValue(0.001 * (1 + step % 100), QStringLiteral("vadThreshold"));
        manager->setValue(step % 2 == 0, QStringLiteral("general.launchAtLogin"));
        manager->saveConfiguration();
    }
    manager->setValue(0.042, QStringLiteral("vadThreshold"));
    manager->saveConfiguration();
    manager->flush();
    EXPECT_EQ(makeManager()->configuration(), manager->configuration());
    EXPECT_DOUBLE_EQ(makeManager()->configuration().vadThreshold, 0.042);

    // Saves from several threads at once: whatever order they run in, the file ends with the
    // configuration current at the last save, never an older one written late.
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it. The manager is captured by
        // reference, so it must not be reset until the threads have been joined.
        threads.push_back(std::unique_ptr<QThread>(QThread::create([&manager, t] {
            for (int i = 0; i < 100; ++i) {
                manager->setValue(QStringLiteral("model-%1-%2").arg(t).arg(i), QStringLiteral("general.selectedModel"));
                manager->saveConfiguration();
            }
        })));
        threads.back()->start();
    }
    for (auto &thread : threads)
        ASSERT_TRUE(thread->wait(30000));
    // Set after all threads have ended, so this is the last save and the one that must be on disk.
    manager->setValue(QStringLiteral("final"), QStringLiteral("general.selectedModel"));
    manager->saveConfiguration();
    manager.reset(); // destroying the store writes what is pending
    EXPECT_EQ(makeManager()->configuration().general.selectedModel, QStringLiteral("final"));
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"configuration.json"})
        << "no temporary file is left behind";
}

TEST_F(ConfigurationManagerTest, ReloadAfterASaveDoesNotReadThePastBack)
{
    auto manager = makeManager();
    manager->saveConfiguration();
    manager->flush();
    manager->setValue(false, QStringLiteral("captureSystemAudio"));
    // Until this save is written, the file still says true; a reload that read it then would undo
    // the change.
    manager->saveConfiguration();
    manager->reload(); // the save just queued is on disk before the file is read again
    EXPECT_FALSE(manager->configuration().captureSystemAudio);
}


TEST_F(ConfigurationManagerTest, UpdateFieldsChangesOnlyTheGivenFieldsOfTheCurrentRecordAndReportsOnce)
{
    auto manager = makeManager();
    const OrvellaConfiguration stale = manager->configuration();
    manager->setValue(true, QStringLiteral("general.autoTranscribe")); // another writer
    QSignalSpy changes(manager.get(), &ConfigurationManager::configurationChanged);
    QSignalSpy saved(manager.get(), &ConfigurationManager::saveSucceeded);

    // The function is applied to the record as it stands now, so the caller needs no copy that
    // could be out of date and the other writer's change survives.
    manager->updateFields([](OrvellaConfiguration &configuration) { configuration.captureMicrophone = false; });
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(manager->configuration().general.autoTranscribe);
    EXPECT_FALSE(manager->configuration().captureMicrophone);
    // A whole stale record would have undone the other writer.
    EXPECT_FALSE(stale.general.autoTranscribe);

    // No change, no report; values are checked as for a whole record.
    manager->updateFields([](OrvellaConfiguration &) {});
    EXPECT_EQ(changes.count(), 1);
    manager->updateFields([](OrvellaConfiguration &configuration) { configuration.transcriptionInterval = 99; });
    EXPECT_DOUBLE_EQ(manager->configuration().transcriptionInterval, OrvellaConfiguration::maximumTranscriptionInterval);

    manager->saveConfiguration();
    manager->flush();
    // The success signal may reach the spy later than flush() returns, so the event loop runs for
    // up to 10 seconds until it does.
    EXPECT_TRUE(QTest::qWaitFor([&] { return saved.count() >= 1; }, 10000));
}
