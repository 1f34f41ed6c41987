/*
 * Drives an UpdaterController against a local HTTP server whose feed is signed with a key pair
 * made anew for each fixture test. SetUp creates the keys first, because serveFeed() signs with
 * the secret one, and ends by publishing a default feed. make() then lends the controller the
 * fixture's network, stores, notification centre and activation policy. The controller runs as
 * version 1.4.0, so both default releases, 1.5.0 without a channel and 1.6.0 on latest, are newer,
 * and the channel decides which is offered. Results are read from the updater, its delegate,
 * signals and the server's request count.
 */
#include "menubar/UpdaterController.h"
#include "menubar/UpdaterDelegate.h"

#include "core/config/ConfigurationManager.h"
#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include "support/AwaitTask.h"
#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

using namespace orvella;
using orvella::test::LocalHttpServer;
using core::UpdateChannel;

namespace {

class UpdaterControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without a
        // folder, a server or a working sodium.
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(server.start());
        // sodium_init() returns 1 when the library is already set up, as it is from the second
        // fixture test of a process on, so only negative values are failures.
        ASSERT_GE(sodium_init(), 0);
        // Both buffers need their full size before crypto_sign_keypair, which writes through raw
        // pointers and checks no length.
        publicKey.resize(crypto_sign_PUBLICKEYBYTES);
        secretKey.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                            reinterpret_cast<unsigned char *>(secretKey.data()));
        configuration = std::make_unique<core::ConfigurationManager>(
            core::ConfigurationManager::Options{folder.filePath(QStringLiteral("configuration.json")), {}});
        defaults = std::make_unique<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini")));
        serveFeed({{"1.5.0", nullptr}, {"1.6.0", "latest"}});
    }

    // Publishes a signed feed, replacing what the server held for this path. The releases become
    // compact JSON, those bytes are signed, and the outer document carries bytes and signature,
    // both in base64. A null channel leaves the key out of the item altogether.
    void serveFeed(std::initializer_list<std::pair<const char *, const char *>> releases)
    {
        QJsonArray items;
        for (const auto &[version, channel] : releases) {
            QJsonObject item{{QStringLiteral("version"), QString::fromLatin1(version)}};
            if (channel)
                item.insert(QStringLiteral("channel"), QString::fromLatin1(channel));
            items.append(item);
        }
        // The signature covers exactly these bytes. Sending them as base64 keeps them intact,
        // whereas nested JSON could come back with other spacing or key order and no longer match.
        const QByteArray feed = QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(QJsonDocument::Compact);
        // A detached signature fills the whole crypto_sign_BYTES, so the call below passes nullptr
        // instead of asking for its length.
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(feed.constData()), quint64(feed.size()),
                             reinterpret_cast<const unsigned char *>(secretKey.constData()));
        const QByteArray document =
            QJsonDocument(QJsonObject{{QStringLiteral("appcast"), QString::fromLatin1(feed.toBase64())},
                                      {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}})
                .toJson();
        server.serve(QStringLiteral("/appcast.json"), {.body = document});
    }

    // Builds a controller over the fixture's shared objects, which it gets as plain pointers and
    // which must therefore outlive it. A second call sees the same stores, so it can play the next
    // launch of the application.
    std::unique_ptr<UpdaterController> make(bool starting = true)
    {
        UpdaterController::Environment environment;
        environment.network = &network;
        environment.configuration = configuration.get();
        environment.notificationCenter = &notifications;
        environment.defaults = defaults.get();
        environment.activationPolicy = &policy;
        environment.updaterOptions.appcastUrl = server.url(QStringLiteral("/appcast.json"));
        environment.updaterOptions.publicKey = publicKey;
        environment.updaterOptions.currentVersion = QStringLiteral("1.4.0");
        environment.updaterOptions.allowLoopbackHttp = true;
        return std::make_unique<UpdaterController>(starting, environment);
    }

    int appcastRequests() const { return server.requestCount(QStringLiteral("/appcast.json")); }

    // Polls until the condition holds or five seconds have passed. QTest::qWait runs the event
    // loop between looks, so network replies and queued calls get delivered; a plain sleep would
    // hold them back.
    static bool waitFor(const std::function<bool()> &condition)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < 5000)
            QTest::qWait(10);
        // Asked once more after the loop, so a condition that came true during the last wait still
        // counts.
        return condition();
    }

    // Members are destroyed in reverse order, so both stores are gone before the folder holding
    // their files is removed.
    QTemporaryDir folder;
    LocalHttpServer server;
    QNetworkAccessManager network;
    QByteArray publicKey;
    QByteArray secretKey;
    std::unique_ptr<core::ConfigurationManager> configuration;
    std::unique_ptr<UserDefaults> defaults;
    NotificationCenter notifications;
    // Starts as Accessory, so that a later isRegular() proves a change.
    ActivationPolicyState policy{ActivationPolicy::Accessory};
};

} // namespace

// Every mode survives the trip to its raw value and back, and the lookup is case sensitive, so
// "Manual" finds nothing. The table runs through all four pairs of switches: only false with false
// gives manual, the other three give notify.
TEST(AutomaticUpdateModeTest, RawValuesAndDerivationFromTheUpdaterSwitches)
{
    EXPECT_EQ(allAutomaticUpdateModes(),
              (QList<AutomaticUpdateMode>{AutomaticUpdateMode::manual, AutomaticUpdateMode::notify, AutomaticUpdateMode::automatic}));
    for (AutomaticUpdateMode mode : allAutomaticUpdateModes())
        EXPECT_EQ(automaticUpdateModeFromRawValue(rawValue(mode)), mode);
    EXPECT_EQ(rawValue(AutomaticUpdateMode::notify), QStringLiteral("notify"));
    EXPECT_FALSE(automaticUpdateModeFromRawValue(QStringLiteral("Manual")));

    struct Case { bool checks; bool downloads; AutomaticUpdateMode mode; };
    for (const Case c : {Case{false, false, AutomaticUpdateMode::manual}, Case{true, false, AutomaticUpdateMode::notify},
                         Case{true, true, AutomaticUpdateMode::notify}, Case{false, true, AutomaticUpdateMode::notify}})
        EXPECT_EQ(UpdaterController::modeFor(c.checks, c.downloads), c.mode) << c.checks << c.downloads;
}

// Checks the setter's effect on the updater's two switches, and that the mode the controller
// publishes stays as it was while it lives.
TEST_F(UpdaterControllerTest, SettingTheModeTurnsTheUpdaterSwitchesOnly)
{
    auto controller = make();
    EXPECT_TRUE(controller->canCheckForUpdates());
    struct Case { AutomaticUpdateMode mode; bool checks; bool downloads; };
    for (const Case c : {Case{AutomaticUpdateMode::manual, false, false}, Case{AutomaticUpdateMode::notify, true, false},
                         Case{AutomaticUpdateMode::automatic, true, false}}) {
        // Read before the setter runs, so the comparison at the end of the loop body shows that
        // the call left the published mode alone.
        const AutomaticUpdateMode published = controller->automaticUpdateMode();
        controller->setAutomaticUpdateMode(c.mode);
        EXPECT_EQ(controller->updaterController()->automaticallyChecksForUpdates(), c.checks);
        EXPECT_EQ(controller->updaterController()->automaticallyDownloadsUpdates(), c.downloads);
        EXPECT_EQ(controller->automaticUpdateMode(), published);
    }
    // The next launch derives the mode from the stored switches.
    controller->setAutomaticUpdateMode(AutomaticUpdateMode::notify);
    // The first controller must be gone before the next one is made, as both work on the same
    // defaults. Notify was stored as checks on and downloads off, and modeFor(true, false) turns
    // that back into notify.
    controller.reset();
    EXPECT_EQ(make()->automaticUpdateMode(), AutomaticUpdateMode::notify);
    // Neither making the two controllers nor switching the modes has asked the server for the feed
    // up to this point.
    EXPECT_EQ(appcastRequests(), 0);
}

TEST_F(UpdaterControllerTest, TheChannelDecidesTheFeedChannelsAndIsStored)
{
    // Set before make(), so the controller has to pick the channel up from the stored
    // configuration.
    configuration->setValue(QVariant::fromValue(UpdateChannel::latest), QStringLiteral("updates.channel"));
    auto controller = make();
    EXPECT_EQ(controller->currentChannel(), UpdateChannel::latest);
    EXPECT_EQ(controller->updaterDelegate()->allowedChannels(), QSet<QString>{QStringLiteral("latest")});

    controller->setChannel(UpdateChannel::stable);
    EXPECT_EQ(controller->currentChannel(), UpdateChannel::stable);
    // Stable is expressed as an empty set: a release without a channel is offered regardless, and
    // one with a channel needs its name in the set.
    EXPECT_TRUE(controller->updaterDelegate()->allowedChannels().isEmpty());
    // A second manager reads the same file on the next line, so the value must be on disk by then.
    configuration->flush(); // the store writes on its own thread
    EXPECT_EQ(core::ConfigurationManager({folder.filePath(QStringLiteral("configuration.json")), {}}).configuration().updates.channel,
              UpdateChannel::stable);
    // Changing the channel starts a check at once.
    ASSERT_TRUE(waitFor([&] { return appcastRequests() == 1 && controller->canCheckForUpdates(); }));
    // Guards the dereference that follows. On stable the 1.6.0 release is passed over because its
    // channel is not allowed, which leaves 1.5.0.
    ASSERT_TRUE(controller->updaterController()->availableUpdate());
    EXPECT_EQ(controller->updaterController()->availableUpdate()->version, QStringLiteral("1.5.0"));

    controller->setChannel(UpdateChannel::latest);
    // The count alone is not enough, since it rises when the request arrives and the reply is
    // still to be handled. Asking for canCheckForUpdates() as well waits for the check to finish.
    ASSERT_TRUE(waitFor([&] { return appcastRequests() == 2 && controller->canCheckForUpdates(); }));
    EXPECT_EQ(controller->updaterController()->availableUpdate()->version, QStringLiteral("1.6.0"));
}

TEST_F(UpdaterControllerTest, AnUpdateReadyDuringARecordingWaitsForTheSessionToEnd)
{
    auto controller = make();
    bool recording = true;
    // Captures the flag by reference, so changing the variable later changes what the controller
    // sees.
    controller->installSessionTest([&] { return recording; });
    // Had this second test taken over, the check below would find no session and announce the
    // update at once; the count of 0 shows it did not.
    controller->installSessionTest([] { return false; }); // installed once, never replaced
    QSignalSpy ready(controller.get(), &UpdaterController::updateReady);
    QSignalSpy pending(controller.get(), &UpdaterController::hasPendingUpdateChanged);

    auto check = controller->updaterController()->checkNow();
    orvella::test::awaitTask(std::move(check));
    EXPECT_EQ(ready.count(), 0);
    EXPECT_TRUE(controller->hasPendingUpdate());
    ASSERT_EQ(pending.count(), 1);

    recording = false;
    // The flag is already down when the end is reported. The held update is then announced once,
    // and the second call below finds nothing left to announce.
    controller->sessionDidEnd();
    EXPECT_EQ(ready.count(), 1);
    EXPECT_FALSE(controller->hasPendingUpdate());
    controller->sessionDidEnd();
    EXPECT_EQ(ready.count(), 1);

    // Without a recording nothing waits.
    orvella::test::awaitTask(controller->updaterController()->checkNow());
    EXPECT_EQ(ready.count(), 2);
    EXPECT_FALSE(controller->hasPendingUpdate());
}

// Works on the delegate directly, with no session test installed at first. Each handler adds a
// different amount to installs, so the total tells which of them ran.
TEST_F(UpdaterControllerTest, WithoutASessionTestNothingIsPostponedAndARelaunchIsAnnounced)
{
    auto controller = make();
    UpdaterDelegate *delegate = controller->updaterDelegate();
    int installs = 0;
    // False means the relaunch may go ahead, and the handler is neither called nor kept. Otherwise
    // its 1 would show up in the total further down.
    EXPECT_FALSE(delegate->shouldPostponeRelaunch([&] { ++installs; }));
    EXPECT_FALSE(controller->hasPendingUpdate());

    delegate->isSessionActive = [] { return true; };
    EXPECT_TRUE(delegate->shouldPostponeRelaunch([&] { installs += 10; }));
    EXPECT_TRUE(delegate->shouldPostponeRelaunch([&] { installs += 100; })); // replaces the earlier one
    controller->sessionDidEnd();
    // Only the last handler ran: 100, not 110 for both postponed ones and not 101 with the refused
    // one.
    EXPECT_EQ(installs, 100);

    QList<Notification> posted;
    notifications.addObserver(UpdaterDelegate::willRestartNotification(), nullptr,
                              [&](const Notification &notification) { posted.append(notification); });
    delegate->updaterWillRelaunchApplication();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.first().object.value<QObject *>(), delegate);
    EXPECT_TRUE(UpdaterDelegate::willRestartNotification().endsWith(QStringLiteral(".updaterWillRestart")));

    // Showing an update brings the application forward.
    delegate->willShowUpdate({QStringLiteral("1.5.0"), std::nullopt, {}, {}});
    // Polled, because the policy need not have changed by the time willShowUpdate() returns.
    ASSERT_TRUE(waitFor([&] { return policy.isRegular(); }));
}

// Passing false leaves the updater idle until startUpdater() is called, after which a check is
// possible at once, without waiting for events.
TEST_F(UpdaterControllerTest, AnUpdaterNotStartedCannotCheck)
{
    auto controller = make(false);
    EXPECT_FALSE(controller->canCheckForUpdates());
    controller->updaterController()->startUpdater();
    EXPECT_TRUE(controller->canCheckForUpdates());
}
