/*
 * Exercises the update feed from signed bytes to installed release. The helpers build a feed, sign
 * its exact bytes and wrap both in a JSON envelope, which the tests pass to the parser directly or
 * serve from a local HTTP server. Parsing and version choice are tested as plain functions first.
 * The updater tests then run whole checks, with a recording delegate and a replaced installer
 * showing what was offered and what was installed. Keys are generated afresh for each test, so no
 * fixed key material is needed.
 */
#include "core/updates/Appcast.h"
#include "core/updates/AppcastUpdater.h"
#include "platform/UserDefaults.h"

#include "support/AwaitTask.h"
#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

using namespace orvella;
using namespace orvella::core;
using orvella::test::LocalHttpServer;

namespace {

// A fresh libsodium signing pair per instance, so two instances act as two unrelated signers.
struct SigningKey
{
    QByteArray publicKey{crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized};
    QByteArray secretKey{crypto_sign_SECRETKEYBYTES, Qt::Uninitialized};
    SigningKey()
    {
        // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so
        // every later instance still passes. A fatal ASSERT cannot be used in a constructor.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                            reinterpret_cast<unsigned char *>(secretKey.data()));
    }
    QByteArray sign(const QByteArray &feed) const
    {
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        // A detached signature always has crypto_sign_BYTES bytes, so the length output is left
        // null.
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(feed.constData()), quint64(feed.size()),
                             reinterpret_cast<const unsigned char *>(secretKey.constData()));
        return signature;
    }
};

// Returns the bytes that get signed. Callers keep this array and reuse it, because serialising
// again with other formatting would no longer match the signature.
QByteArray feedJson(const QJsonArray &items)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(QJsonDocument::Compact);
}

QJsonObject item(const char *version, const char *channel = nullptr)
{
    QJsonObject object{{QStringLiteral("version"), QString::fromLatin1(version)},
                       {QStringLiteral("title"), QStringLiteral("Orvella ") + QString::fromLatin1(version)},
                       {QStringLiteral("url"), QStringLiteral("https://orvella.app/releases/") + QString::fromLatin1(version)}};
    // Without a channel the key is left out altogether, which the parser reports as an empty
    // optional.
    if (channel)
        object.insert(QStringLiteral("channel"), QString::fromLatin1(channel));
    return object;
}

// Base64 carries the feed through the outer JSON byte for byte, so the envelope's own formatting
// has no effect on the signature. Feed and signature are separate arguments so that tests can pair
// ones that do not belong together.
QByteArray document(const QByteArray &feed, const QByteArray &signature)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("appcast"), QString::fromLatin1(feed.toBase64())},
                                     {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}})
        .toJson();
}

} // namespace

TEST(AppcastTest, SignatureIsCheckedBeforeTheFeedIsRead)
{
    const SigningKey key;
    const SigningKey otherKey;
    const QByteArray feed = feedJson({item("1.5.0"), item("1.6.0-beta", "latest")});
    // The change keeps the JSON valid and the length equal, so only the signature can give it
    // away.
    QByteArray tampered = feed;
    tampered.replace("1.5.0", "9.5.0");
    QByteArray flipped = key.sign(feed);
    // XOR with 0x01 inverts the lowest bit of the first byte and leaves the length right.
    flipped[0] = char(flipped[0] ^ 0x01);

    struct Case { const char *name; QByteArray document; bool accepted; };
    // Each refused row breaks one thing: the signer, the feed, the signature or the envelope. An
    // Ed25519 signature has 64 bytes, so left(63) is one byte short.
    const Case cases[] = {
        {"signed by the update key", document(feed, key.sign(feed)), true},
        {"signed by another key", document(feed, otherKey.sign(feed)), false},
        {"feed changed after signing", document(tampered, key.sign(feed)), false},
        {"one signature bit flipped", document(feed, flipped), false},
        {"signature missing", QJsonDocument(QJsonObject{{QStringLiteral("appcast"), QString::fromLatin1(feed.toBase64())}}).toJson(), false},
        {"signature truncated", document(feed, key.sign(feed).left(63)), false},
        {"signature not base64", QByteArray(R"({"appcast":")") + feed.toBase64() + R"(","signature":"***"})", false},
        {"plain feed without envelope", feed, false},
        {"not JSON", QByteArray("<rss/>"), false},
    };
    for (const Case &c : cases) {
        if (c.accepted) {
            const auto items = Appcast::verifyAndParse(c.document, key.publicKey);
            // Fatal, because the at() calls below would be out of range on a shorter list.
            ASSERT_EQ(items.size(), 2) << c.name;
            EXPECT_EQ(items.at(0).version, QStringLiteral("1.5.0"));
            EXPECT_FALSE(items.at(0).channel);
            EXPECT_EQ(items.at(1).channel, QStringLiteral("latest"));
        } else {
            EXPECT_THROW(Appcast::verifyAndParse(c.document, key.publicKey), AppcastError) << c.name;
        }
    }
    // No key in the build: nothing is trusted.
    EXPECT_THROW(Appcast::verifyAndParse(document(feed, key.sign(feed)), QByteArray()), AppcastError);

    // A signed feed that is malformed inside is refused too.
    const QByteArray badVersion = feedJson({QJsonObject{{QStringLiteral("version"), QStringLiteral("soon")}}});
    // The signature is valid here, so the refusal must come from the version "soon", which is not
    // a number.
    EXPECT_THROW(Appcast::verifyAndParse(document(badVersion, key.sign(badVersion)), key.publicKey), AppcastError);
}

TEST(AppcastTest, ChannelsAndVersionsDecideTheOfferedUpdate)
{
    // Two releases without a channel and two with one. No case below allows "internal", so 2.0.0
    // must never be offered although it is the highest.
    const QList<AppcastItem> items{{QStringLiteral("1.4.0"), std::nullopt, {}, {}},
                                   {QStringLiteral("1.5.0"), std::nullopt, {}, {}},
                                   {QStringLiteral("1.6.0"), QStringLiteral("latest"), {}, {}},
                                   {QStringLiteral("2.0.0"), QStringLiteral("internal"), {}, {}}};
    struct Case { const char *current; QSet<QString> channels; const char *expected; };
    // From 1.4.0 without channels the best is 1.5.0; allowing "latest" raises it to 1.6.0. An
    // equal version is no update. The 1.10.0 row needs segments compared as numbers: compared as
    // text, 1.10.0 would sort below 1.5.0 and be offered it.
    for (const Case &c : {Case{"1.4.0", {}, "1.5.0"}, Case{"1.4.0", {QStringLiteral("latest")}, "1.6.0"},
                          Case{"1.5.0", {}, nullptr}, Case{"1.6.0", {QStringLiteral("latest")}, nullptr},
                          Case{"1.5.1", {QStringLiteral("latest")}, "1.6.0"}, Case{"1.10.0", {}, nullptr}}) {
        const auto best = Appcast::bestUpdate(items, QVersionNumber::fromString(QString::fromLatin1(c.current)), c.channels);
        if (c.expected) {
            ASSERT_TRUE(best) << c.current;
            EXPECT_EQ(best->version, QString::fromLatin1(c.expected)) << c.current;
        } else {
            EXPECT_FALSE(best) << c.current << " offered " << (best ? best->version.toStdString() : "");
        }
    }
}

namespace {

// Stands in for the application: tests set the channels and the postpone flag, then read back what
// was shown and the installation that was held.
class RecordingDelegate : public AppcastUpdaterDelegate
{
public:
    QSet<QString> channels;
    bool postpone = false;
    std::function<void()> held;
    QList<QString> shown;

    QSet<QString> allowedChannels() const override { return channels; }
    // Returning true takes over the installation, which then happens only when the stored callback
    // is called. When it returns false nothing is stored and the updater goes on by itself.
    bool shouldPostponeRelaunch(std::function<void()> install) override
    {
        if (postpone)
            held = std::move(install);
        return postpone;
    }
    void updaterWillRelaunchApplication() override {}
    void willShowUpdate(const AppcastItem &item) override { shown.append(item.version); }
};

} // namespace

TEST(AppcastUpdaterTest, ACheckOffersTheReleaseOfTheAllowedChannelsAndHoldsItWhenAskedTo)
{
    const SigningKey key;
    const QByteArray feed = feedJson({item("1.5.0"), item("1.6.0", "latest")});
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    server.serve(QStringLiteral("/appcast.json"), {.body = document(feed, key.sign(feed))});

    QTemporaryDir folder;
    UserDefaults defaults(folder.filePath(QStringLiteral("defaults.ini")));
    QNetworkAccessManager network;
    RecordingDelegate delegate;
    QList<QString> installed;
    AppcastUpdater::Options options;
    options.appcastUrl = server.url(QStringLiteral("/appcast.json"));
    options.publicKey = key.publicKey;
    options.currentVersion = QStringLiteral("1.4.0");
    // The local server speaks plain HTTP, which is refused unless this is set, as the next test
    // shows.
    options.allowLoopbackHttp = true;
    // Records the version in place of a real installation.
    options.installer = [&](const AppcastItem &found) { installed.append(found.version); };
    // The updater is given pointers to the network, defaults and delegate, so it is declared after
    // them and destroyed first.
    AppcastUpdater updater(&network, &defaults, &delegate, options);
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.startUpdater();
    EXPECT_TRUE(updater.canCheckForUpdates());

    // No channel is allowed yet, so 1.6.0 is passed over and 1.5.0 goes straight to the installer.
    auto found = orvella::test::awaitTask(updater.checkNow());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, QStringLiteral("1.5.0"));
    EXPECT_EQ(installed, QList<QString>{QStringLiteral("1.5.0")});
    EXPECT_EQ(delegate.shown, QList<QString>{QStringLiteral("1.5.0")});

    // Changed on the live delegate, so the next check must ask for the channels again. The current
    // version is still 1.4.0, as the fake installer updates nothing.
    delegate.channels = {QStringLiteral("latest")};
    delegate.postpone = true;
    found = orvella::test::awaitTask(updater.checkNow());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, QStringLiteral("1.6.0"));
    EXPECT_EQ(installed.size(), 1); // held back
    // Calling an empty std::function throws, so the test stops here if nothing was held.
    ASSERT_TRUE(delegate.held);
    delegate.held();
    EXPECT_EQ(installed.last(), QStringLiteral("1.6.0"));

    // A feed signed by someone else is never offered.
    const SigningKey stranger;
    // Same feed and path, different signer: the signature is the only reason to refuse.
    server.serve(QStringLiteral("/appcast.json"), {.body = document(feed, stranger.sign(feed))});
    EXPECT_THROW(orvella::test::awaitTask(updater.checkNow()), AppcastError);
    // A failed check must leave the updater ready for another one.
    EXPECT_TRUE(updater.canCheckForUpdates());
}

TEST(AppcastUpdaterTest, PlainHttpFeedsAreRefusedAndSwitchesPersist)
{
    QTemporaryDir folder;
    UserDefaults defaults(folder.filePath(QStringLiteral("defaults.ini")));
    QNetworkAccessManager network;
    RecordingDelegate delegate;
    AppcastUpdater::Options options;
    // Loopback HTTP is not enabled in these options and no server is started; the check has to end
    // in AppcastError.
    options.appcastUrl = QUrl(QStringLiteral("http://127.0.0.1:9/appcast.json"));
    options.publicKey = SigningKey().publicKey;
    AppcastUpdater updater(&network, &defaults, &delegate, options);
    EXPECT_THROW(orvella::test::awaitTask(updater.checkNow()), AppcastError);

    // Without an update key the updater never starts.
    AppcastUpdater::Options keyless = options;
    // Everything else stays equal, so the two updaters differ only in the key.
    keyless.publicKey.clear();
    AppcastUpdater unkeyed(&network, &defaults, &delegate, keyless);
    unkeyed.startUpdater();
    EXPECT_FALSE(unkeyed.canCheckForUpdates());

    updater.setAutomaticallyChecksForUpdates(false);
    updater.setAutomaticallyDownloadsUpdates(true);
    // A second updater over the same defaults stands for the next launch: it can know the switches
    // only from what the first one stored.
    AppcastUpdater again(&network, &defaults, &delegate, options);
    EXPECT_FALSE(again.automaticallyChecksForUpdates());
    EXPECT_TRUE(again.automaticallyDownloadsUpdates());
}

TEST(AppcastUpdaterTest, ScheduledChecksRunWhenAutomaticChecksAreOnAndTheLastCheckIsOld)
{
    const SigningKey key;
    const QByteArray feed = feedJson({item("1.5.0")});
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    server.serve(QStringLiteral("/appcast.json"), {.body = document(feed, key.sign(feed))});
    QTemporaryDir folder;
    UserDefaults defaults(folder.filePath(QStringLiteral("defaults.ini")));
    QNetworkAccessManager network;
    RecordingDelegate delegate;
    AppcastUpdater::Options options;
    options.appcastUrl = server.url(QStringLiteral("/appcast.json"));
    options.publicKey = key.publicKey;
    options.currentVersion = QStringLiteral("1.4.0");
    options.allowLoopbackHttp = true;
    // Lets a due check start as soon as the event loop runs.
    options.firstCheckDelay = std::chrono::milliseconds(0);
    options.installer = [](const AppcastItem &) {};

    // A negative lastCheckHoursAgo means no check was ever recorded.
    struct Case { const char *name; bool automatic; int lastCheckHoursAgo; int expectedRequests; };
    for (const Case c : {Case{"manual", false, -1, 0}, Case{"never checked", true, -1, 1},
                         Case{"checked an hour ago", true, 1, 0}, Case{"checked two days ago", true, 48, 1}}) {
        // Both settings are written before the updater is built and started, so each case begins
        // from its own state and not from what the previous case left.
        defaults.setValue(QLatin1String(AppcastUpdater::automaticChecksKey), c.automatic);
        if (c.lastCheckHoursAgo < 0)
            defaults.remove(QLatin1String(AppcastUpdater::lastCheckKey));
        else
            defaults.setValue(QLatin1String(AppcastUpdater::lastCheckKey),
                              QDateTime::currentDateTimeUtc().addSecs(-3600LL * c.lastCheckHoursAgo));
        // The server is shared by all cases, so requests are counted as a difference.
        const int before = server.requestCount(QStringLiteral("/appcast.json"));
        AppcastUpdater updater(&network, &defaults, &delegate, options);
        QList<bool> userInitiated;
        QObject::connect(&updater, &AppcastUpdater::checkFinished,
                         [&](bool byUser, bool found, const QString &failure) {
                             userInitiated.append(byUser);
                             EXPECT_TRUE(found) << failure.toStdString();
                         });
        updater.startUpdater();
        // Where no request is expected, 100 ms gives an unwanted one time to show up. Otherwise
        // the loop below polls for the finished signal and gives up after 5 s, so a missing check
        // fails instead of hanging.
        QTest::qWait(c.expectedRequests ? 0 : 100);
        QElapsedTimer timer;
        timer.start();
        while (userInitiated.size() < c.expectedRequests && timer.elapsed() < 5000)
            QTest::qWait(10);
        EXPECT_EQ(server.requestCount(QStringLiteral("/appcast.json")) - before, c.expectedRequests) << c.name;
        // One false entry per expected check, as scheduled checks are not started by the user;
        // with zero expected the list must be empty.
        EXPECT_EQ(userInitiated, QList<bool>(c.expectedRequests, false)) << c.name;
    }
}
