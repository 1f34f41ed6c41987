// The expiry date of retained audio, derived by the library index from the configured time
// limit for every session it reads: the same instant the audio retention cleanup deletes by.
#include "LibraryTestFixture.h"

#include "core/retention/AudioRetentionExpiry.h"

#include <QTimeZone>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

class AudioRetentionExpiryTest : public LibraryFixture
{
protected:
    QString storeSession(const QDateTime &start, bool withAudio, bool finish = true)
    {
        const QString id = awaitTask(service->createSession(start));
        if (finish) {
            LibrarySession session = *awaitTask(service->loadSession(id));
            session.duration = 60;
            session.isActive = false;
            awaitTask(service->saveSession(session, {}));
        }
        if (withAudio)
            awaitTask(service->writeRetainedAudio(id, QByteArray(16000 * 4, '\0')));
        return id;
    }

    std::optional<QDateTime> expiryOf(const QString &id) { return awaitTask(service->loadSession(id))->audioExpiresAt; }
};

} // namespace

TEST_F(AudioRetentionExpiryTest, ExpiryIsTheStartPlusTheDaysForAudioThatIsKept)
{
    const QDateTime start(QDate(2025, 3, 1), QTime(10, 30), QTimeZone::utc());
    const QString withAudio = storeSession(start, true);
    const QString withoutAudio = storeSession(start.addDays(1), false);
    const QString recording = storeSession(start.addDays(2), true, false);

    // No limit yet: nothing expires.
    EXPECT_FALSE(expiryOf(withAudio));

    stores.sessionIndex->setAudioRetentionPeriod(AudioRetentionPeriod::days(30));
    EXPECT_EQ(expiryOf(withAudio), start.addDays(30));
    EXPECT_FALSE(expiryOf(withoutAudio)) << "no audio, nothing to expire";
    EXPECT_FALSE(expiryOf(recording)) << "the recording in progress keeps its audio";
    // Listed pages carry it too.
    SessionQuery query;
    const LibrarySessionPage page = awaitTask(service->sessionPage(query, std::nullopt));
    for (const LibrarySession &session : page.sessions)
        EXPECT_EQ(session.audioExpiresAt, session.id == withAudio ? std::optional<QDateTime>(start.addDays(30)) : std::nullopt)
            << session.id.toStdString();

    // A record saved again while the limit holds does not keep the date once the limit goes.
    LibrarySession resaved = *awaitTask(service->loadSession(withAudio));
    resaved.title = QStringLiteral("Renamed");
    awaitTask(service->saveSession(resaved, {}));

    // A size limit or none: no date.
    for (const AudioRetentionPeriod &limit : {AudioRetentionPeriod::megabytes(100), AudioRetentionPeriod::unlimited()}) {
        stores.sessionIndex->setAudioRetentionPeriod(limit);
        EXPECT_FALSE(expiryOf(withAudio));
    }
}

TEST_F(AudioRetentionExpiryTest, ExpiryForEachKindOfLimit)
{
    const QDateTime start(QDate(2025, 3, 1), QTime(10, 30), QTimeZone::utc());
    struct Case
    {
        AudioRetentionPeriod limit;
        std::optional<QDateTime> expiry;
    };
    for (const Case &c : {Case{AudioRetentionPeriod::days(7), start.addDays(7)}, Case{AudioRetentionPeriod::days(0), start},
                          Case{AudioRetentionPeriod::days(-3), start}, Case{AudioRetentionPeriod::megabytes(5), std::nullopt},
                          Case{AudioRetentionPeriod::unlimited(), std::nullopt}})
        EXPECT_EQ(audioRetentionExpiry(start, c.limit), c.expiry) << c.limit.value;
    EXPECT_FALSE(audioRetentionExpiry(QDateTime(), AudioRetentionPeriod::days(7)));
}
