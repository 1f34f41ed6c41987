// Reading the older, plain session documents that the envelope migration moves: what is read,
// and which damaged documents are refused before any of their numbers is converted.
#include "core/keys/LegacyLibrary.h"
#include "platform/OrvellaError.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace orvella;
using namespace orvella::core;

namespace {

// Gives each test its own temporary data folder, removed with the fixture. A test passes text from
// document to write, and hands the item that write returns to EnvelopeMigrationDiscovery::read.
class LegacyLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        // QFile creates no missing folders, so this one has to exist before write opens a file.
        // The path in write spells the folder out, so it must agree with kFolderName.
        ASSERT_TRUE(QDir(data.path()).mkpath(QString::fromLatin1(EnvelopeMigrationDiscovery::kFolderName)));
    }

    LegacySessionItem write(const QByteArray &document, const QString &sessionId = QStringLiteral("20240305-093000"))
    {
        const QString path = QDir(data.path()).filePath(QStringLiteral("transcripts/%1.json").arg(sessionId));
        QFile file(path);
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. Truncate lets a loop write the same session id again and again.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(document);
        return {sessionId, path};
    }

    // The numbers come in as text and are pasted unquoted into the JSON, so a case controls the
    // exact spelling, such as 1e300.
    static QByteArray document(const char *duration, const char *start, const char *end)
    {
        return QByteArrayLiteral(R"({"title": "Standup", "startedAt": "2024-03-05T09:30:00", "duration": )") + duration
            + QByteArrayLiteral(R"(, "entries": [{"speaker": "Me", "text": "Hello", "source": "system", "start": )") + start
            + QByteArrayLiteral(R"(, "end": )") + end + QByteArrayLiteral("}]}");
    }

    QTemporaryDir data;
};

} // namespace

TEST_F(LegacyLibraryTest, ADocumentIsReadIntoASessionWithItsTimes)
{
    const LegacySessionRecord record = EnvelopeMigrationDiscovery::read(write(document("95.5", "12.25", "14.0")));
    const MigratedSession migrated = migratedSession(record);
    EXPECT_EQ(migrated.session.id, QStringLiteral("20240305-093000"));
    EXPECT_EQ(migrated.session.title, QStringLiteral("Standup"));
    EXPECT_DOUBLE_EQ(migrated.session.duration, 95.5);
    ASSERT_EQ(migrated.entries.size(), 1);
    const TranscriptEntry &entry = migrated.entries.first();
    EXPECT_DOUBLE_EQ(entry.start, 12.25);
    // The document gives an end, not a length: 14.0 - 12.25 = 1.75 seconds.
    EXPECT_DOUBLE_EQ(entry.duration, 1.75);
    EXPECT_EQ(entry.source, AudioSource::systemAudio);
    // The entry's clock time is the session's start plus its offset, 12.25 s or 12250 ms.
    EXPECT_EQ(entry.timestamp, migrated.session.startedAt.addMSecs(12250));
    EXPECT_EQ(migrated.session.speakerLabels, QStringList{QStringLiteral("Me")});
}

TEST_F(LegacyLibraryTest, TimesNoRecordingCanHaveRefuseTheDocument)
{
    struct Case
    {
        const char *duration;
        const char *start;
        const char *end;
        bool readable;
    };
    // With start and end both 1e10 the length is zero, so the refusal must come from the size of
    // the times themselves. At 1e8 a start is still accepted, with an end one second later.
    for (const Case &c : {Case{"1e300", "0", "1", false}, Case{"60", "1e300", "2", false}, Case{"60", "-1e300", "2", false},
                          Case{"60", "1", "1e300", false}, Case{"60", "1e10", "1e10", false},
                          // Kept as before: an end before its start reads as an empty entry.
                          Case{"60", "5", "3", true}, Case{"60", "1e8", "1.00000001e8", true}}) {
        SCOPED_TRACE(std::string("duration ") + c.duration + ", start " + c.start + ", end " + c.end);
        const LegacySessionItem item = write(document(c.duration, c.start, c.end));
        if (!c.readable) {
            EXPECT_THROW(EnvelopeMigrationDiscovery::read(item), OrvellaError);
            continue;
        }
        const MigratedSession migrated = migratedSession(EnvelopeMigrationDiscovery::read(item));
        ASSERT_EQ(migrated.entries.size(), 1);
        // For start 5 and end 3 the plain difference would be -2, so the length has to be held at
        // zero or above.
        EXPECT_GE(migrated.entries.first().duration, 0.0);
        EXPECT_TRUE(migrated.entries.first().timestamp.isValid());
    }
}
