/*
 * These tests run the envelope encryption against real temporary files and in-memory buffers. Data
 * keys are wrapped under a master key, small contents are sealed as one blob, and long contents go
 * through a chunked stream. They rely on one distinction: input that ends too early is reported as
 * truncated, while input that was changed, or opened with the wrong key or associated data, is
 * reported as corrupt. The stream writer holds bytes back until a chunk is full, so append, flush
 * and finish decide together what reaches the disk. The last test repeats the writes on a small
 * disk that runs full.
 */
#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "support/SmallFileSystem.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sodium.h>

#include <functional>

using namespace orvella;
using namespace orvella::core;

namespace {

// Used as a mask on a file's permissions: a result of zero means that nobody but the owner has a
// right to the file.
const QFileDevice::Permissions groupOrOther = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                              | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// Random contents make a lost, repeated or swapped chunk visible, which a constant fill would
// hide. The upper bound is exclusive, so each byte is drawn from 0 to 255.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (auto &b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Returns the raw bytes on disk, still encrypted. It uses EXPECT because ASSERT can't be used in a
// function that returns a value; if opening fails, the result is empty and the caller's own checks
// fail too.
QByteArray readStoredFile(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

} // namespace

TEST(EnvelopeCryptoTest, WrappedKeyOpensOnlyWithItsMasterKeyAndSession)
{
    const QByteArray master = EnvelopeCrypto::generateDataKey();
    const QByteArray dataKey = EnvelopeCrypto::generateDataKey();
    // The session identifier is bound to the wrapped key without being secret, so a key file moved
    // to another session does not open there.
    const QByteArray wrapped = EnvelopeCrypto::wrapDataKey(dataKey, master, QStringLiteral("20240101-101010"));
    EXPECT_TRUE(wrapped.startsWith("ORVK\x01"));
    EXPECT_FALSE(wrapped.contains(dataKey));
    EXPECT_EQ(EnvelopeCrypto::unwrapDataKey(wrapped, master, QStringLiteral("20240101-101010")), dataKey);
    // Two wraps of one key differ (random nonce).
    EXPECT_NE(EnvelopeCrypto::wrapDataKey(dataKey, master, QStringLiteral("20240101-101010")), wrapped);

    // A wrong master key and a wrong session give the same error, because authentication fails in
    // both cases and cannot tell which input was wrong.
    EXPECT_THROW(EnvelopeCrypto::unwrapDataKey(wrapped, EnvelopeCrypto::generateDataKey(), QStringLiteral("20240101-101010")),
                 EncryptedContentCorruptedError);
    EXPECT_THROW(EnvelopeCrypto::unwrapDataKey(wrapped, master, QStringLiteral("20240101-101011")),
                 EncryptedContentCorruptedError);
    EXPECT_THROW(EnvelopeCrypto::unwrapDataKey(wrapped.left(30), master, QStringLiteral("20240101-101010")),
                 EncryptedContentTruncatedError);
    QByteArray flipped = wrapped;
    // One changed bit is enough. The length stays the same, so this must be corruption and not
    // truncation.
    flipped[40] = char(flipped[40] ^ 0x01);
    EXPECT_THROW(EnvelopeCrypto::unwrapDataKey(flipped, master, QStringLiteral("20240101-101010")), EncryptedContentCorruptedError);
    QByteArray otherVersion = wrapped;
    // Index 4 is the byte after the four letters ORVK, which is 1 in what wrapDataKey writes.
    // Another value is refused even with the right key and session.
    otherVersion[4] = 2;
    EXPECT_THROW(EnvelopeCrypto::unwrapDataKey(otherVersion, master, QStringLiteral("20240101-101010")), EncryptedContentCorruptedError);
}

TEST(EnvelopeCryptoTest, SealedBlobsTellTruncationFromTampering)
{
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    // The kind of content and the session together form the associated data. Both must be given
    // again to open the blob.
    const QByteArray ad = EnvelopeCrypto::associatedData(QStringLiteral("transcript"), QStringLiteral("20240101-101010"));
    const QByteArray plain = "the quick brown fox";
    const QByteArray sealed = EnvelopeCrypto::seal(plain, key, ad);
    EXPECT_EQ(EnvelopeCrypto::open(sealed, key, ad), plain);
    EXPECT_FALSE(sealed.contains(plain));
    // Empty contents are valid: they seal to a blob that opens as empty, not as an error.
    EXPECT_EQ(EnvelopeCrypto::open(EnvelopeCrypto::seal({}, key, ad), key, ad), QByteArray());

    // The cuts fall near the start, a little later and one byte before the end. Even two bytes
    // count as a truncated blob, while a foreign beginning, as in the last check of this test,
    // counts as corrupt.
    for (qsizetype cut : {qsizetype(2), qsizetype(10), sealed.size() - 1})
        EXPECT_THROW(EnvelopeCrypto::open(sealed.left(cut), key, ad), EncryptedContentTruncatedError) << cut;
    // Walks through the blob in steps of seven from index 5. Any exception will do here, since the
    // error may depend on which part was hit; the checks after the loop fix the type for the
    // cipher text.
    for (qsizetype at = 5; at < sealed.size(); at += 7) {
        QByteArray flipped = sealed;
        flipped[at] = char(flipped[at] ^ 0x20);
        EXPECT_ANY_THROW(EnvelopeCrypto::open(flipped, key, ad)) << at;
    }
    QByteArray flippedCipher = sealed;
    flippedCipher[sealed.size() - 3] = char(flippedCipher[sealed.size() - 3] ^ 0x01);
    EXPECT_THROW(EnvelopeCrypto::open(flippedCipher, key, ad), EncryptedContentCorruptedError);
    // An extra byte at the end is refused as well, so a blob has to end exactly where its contents
    // do.
    EXPECT_THROW(EnvelopeCrypto::open(sealed + "x", key, ad), EncryptedContentCorruptedError);
    EXPECT_THROW(EnvelopeCrypto::open(sealed, key, EnvelopeCrypto::associatedData(QStringLiteral("speakers"), QStringLiteral("20240101-101010"))),
                 EncryptedContentCorruptedError);
    EXPECT_THROW(EnvelopeCrypto::open("not ours at all", key, ad), EncryptedContentCorruptedError);
}

TEST(EnvelopeCryptoTest, StreamRoundTripsAcrossChunkBoundaries)
{
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray ad = "audio";
    const qsizetype chunk = EnvelopeCrypto::streamChunkBytes;
    // The sizes sit on both sides of a chunk boundary. The last one makes three full chunks and a
    // rest of 17 bytes; size 0 shows that an empty stream still carries its proper end and is not
    // taken for a truncated one.
    for (qsizetype size : {qsizetype(0), qsizetype(1), chunk - 1, chunk, chunk + 1, 3 * chunk + 17}) {
        const QByteArray plain = randomBytes(size);
        const auto contents = decryptStream(encryptStream(plain, key, ad), key, ad);
        EXPECT_EQ(contents.data, plain) << size;
        EXPECT_FALSE(contents.truncated) << size;
    }
}

TEST(EnvelopeCryptoTest, InterruptedStreamKeepsEveryCompleteChunkAndReportsTruncation)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("audio.enc"));
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray ad = "audio";
    const QByteArray first = randomBytes(EnvelopeCrypto::streamChunkBytes + 100);
    const QByteArray second = randomBytes(500);
    {
        EncryptedStreamWriter writer(path, key, ad);
        writer.append(first);  // one full chunk reaches the file, 100 bytes wait
        writer.flush();        // the 100 bytes become a chunk of their own
        writer.append(second); // buffered only: lost when the process stops here
        // No finish(): the recording process stopped.
    }
    // The mode is checked on a file that was never finished, so the file must be private while
    // recording and not only after finish().
    EXPECT_EQ(QFileInfo(path).permissions() & groupOrOther, QFileDevice::Permissions());
    const QByteArray bytes = readStoredFile(path);
    // The writer went out of scope without finish(), and its destructor must not write the waiting
    // 500 bytes or a final tag. Otherwise the data would be longer than the first part, or the
    // truncation would go unnoticed.
    auto contents = decryptStream(bytes, key, ad);
    EXPECT_TRUE(contents.truncated);
    EXPECT_EQ(contents.data, first);

    // The last chunk only partly written: everything before it survives.
    contents = decryptStream(bytes.left(bytes.size() - 10), key, ad);
    // Losing 10 bytes breaks the 100-byte chunk made by flush(). A chunk is authenticated as a
    // whole, so none of its bytes are returned and exactly one full chunk remains.
    EXPECT_TRUE(contents.truncated);
    EXPECT_EQ(contents.data, first.left(EnvelopeCrypto::streamChunkBytes));
    // The 5 + 24 bytes are the stream's beginning, and 2 more bytes start the first record. With
    // no whole chunk the result is empty and truncated, not an exception.
    contents = decryptStream(bytes.left(5 + 24 + 2), key, ad);
    EXPECT_TRUE(contents.truncated);
    EXPECT_TRUE(contents.data.isEmpty());

    // A finished stream reads whole and untruncated.
    {
        // Opening a writer on the same path starts a new stream: the result holds none of the
        // earlier recording.
        EncryptedStreamWriter writer(path, key, ad);
        writer.append(first);
        writer.append(second);
        writer.finish();
    }
    contents = readEncryptedStreamFile(path, key, ad);
    EXPECT_FALSE(contents.truncated);
    EXPECT_EQ(contents.data, first + second);
}

TEST(EnvelopeCryptoTest, AlteredStreamIsCorruptNeverGarbage)
{
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray plain = randomBytes(2 * EnvelopeCrypto::streamChunkBytes + 5);
    const QByteArray stream = encryptStream(plain, key, "audio");
    // The positions cover the beginning (0 and 4), the secretstream header (10 lies within bytes 5
    // to 28), the first record (40), the middle and the last byte. With the last byte changed, the
    // full chunks before it are intact, yet the call throws and does not hand them out.
    for (qsizetype at : {qsizetype(0), qsizetype(4), qsizetype(10), qsizetype(40), stream.size() / 2, stream.size() - 1}) {
        QByteArray flipped = stream;
        flipped[at] = char(flipped[at] ^ 0x04);
        EXPECT_THROW(decryptStream(flipped, key, "audio"), EncryptedContentCorruptedError) << at;
    }
    EXPECT_THROW(decryptStream(stream, EnvelopeCrypto::generateDataKey(), "audio"), EncryptedContentCorruptedError);
    EXPECT_THROW(decryptStream(stream, key, "other"), EncryptedContentCorruptedError);
    // Bytes after the final tag are corruption, so nothing can be appended to a finished stream.
    EXPECT_THROW(decryptStream(stream + QByteArray(30, 'x'), key, "audio"), EncryptedContentCorruptedError);
}

TEST(EnvelopeCryptoTest, StreamReadStopsWhenCancelled)
{
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray stream = encryptStream(randomBytes(3 * EnvelopeCrypto::streamChunkBytes), key, "audio");
    TaskHandle handle;
    // Cancelling before the read starts keeps the test independent of timing. Cancellation must
    // surface as its own error and not as a truncated result.
    handle.cancel();
    EXPECT_THROW(decryptStream(stream, key, "audio", handle.token()), CancellationError);
}

TEST(EnvelopeCryptoTest, AtomicWriteLeavesAPrivateFileAndNoTemporaries)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("transcript.enc"));
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    EnvelopeCrypto::writeSealedFile(path, "first", key, "t");
    // The second write meets an existing file, so the checks below cover replacing a file as well
    // as creating one.
    EnvelopeCrypto::writeSealedFile(path, "second", key, "t");
    EXPECT_EQ(EnvelopeCrypto::readSealedFile(path, key, "t"), QByteArray("second"));
    const auto permissions = QFileInfo(path).permissions();
    EXPECT_TRUE(permissions.testFlag(QFileDevice::ReadOwner) && permissions.testFlag(QFileDevice::WriteOwner));
    EXPECT_EQ(permissions & groupOrOther, QFileDevice::Permissions());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("transcript.enc")});
}

// On a file system that runs full, both writers name the reason; the stream keeps ending at its
// last whole chunk, goes on where it stopped once there is room, or is sealed at that chunk.
TEST(EnvelopeCryptoTest, AFullDiskIsNamedAndTheStreamEndsAtItsLastWholeChunk)
{
    QTemporaryDir dir;
    orvella::test::SmallFileSystem disk(dir.path(), 1024 * 1024);
    if (!disk.isMounted()) {
        // Where mounting isn't possible the test is skipped, but on the build server that counts
        // as a failure so the case can't silently drop out.
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "a small file system could not be mounted: " << disk.error().toStdString();
        GTEST_SKIP() << "a small file system could not be mounted: " << disk.error().toStdString();
    }
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray ad = "audio";
    const qint64 headerBytes = 5 + crypto_secretstream_xchacha20poly1305_HEADERBYTES;
    // The size on disk of one full chunk: 4 bytes, the cipher text as long as the plain text, and
    // the 17 bytes secretstream adds to each message.
    const qint64 recordBytes = 4 + EnvelopeCrypto::streamChunkBytes + crypto_secretstream_xchacha20poly1305_ABYTES;
    // Only a LibraryFileError is caught. Another exception leaves the lambda and fails the test,
    // and so does a write that succeeds.
    const auto expectFullDisk = [](const std::function<void()> &write, const char *what) {
        try {
            write();
            ADD_FAILURE() << what << " succeeded on a full disk";
        } catch (const LibraryFileError &error) {
            EXPECT_EQ(error.problem(), StorageProblem::diskFull) << what;
            EXPECT_TRUE(error.localizedDescription().endsWith(QStringLiteral(": The disk is full.")))
                << what << ": " << error.localizedDescription().toStdString();
        }
    };

    // A whole-file write that does not fit.
    ASSERT_TRUE(disk.fillLeaving(16 * 1024));
    const QString small = QDir(dir.path()).filePath(QStringLiteral("transcript.enc"));
    // 48 KiB cannot fit in the 16 KiB left. The target must not exist afterwards, not even in
    // part.
    expectFullDisk([&] { EnvelopeCrypto::writeFileAtomically(small, randomBytes(48 * 1024)); }, "the atomic write");
    EXPECT_FALSE(QFileInfo::exists(small));
    ASSERT_TRUE(disk.freeUp());

    for (const bool spaceComesBack : {true, false}) {
        SCOPED_TRACE(spaceComesBack ? "space comes back" : "sealed where it stopped");
        const QString path = QDir(dir.path()).filePath(QStringLiteral("audio.enc"));
        const QByteArray data = randomBytes(8 * EnvelopeCrypto::streamChunkBytes);
        EncryptedStreamWriter writer(path, key, ad);
        // Filling comes after the writer is created, so the disk runs full during the appends.
        // There is room for about two records plus some slack.
        ASSERT_TRUE(disk.fillLeaving(2 * recordBytes + 4096));
        qsizetype appended = 0;
        expectFullDisk(
            [&] {
                // The counter moves on only after an append has returned, so when one throws it
                // still points at the start of that chunk.
                for (; appended < data.size(); appended += EnvelopeCrypto::streamChunkBytes)
                    writer.append(data.mid(appended, EnvelopeCrypto::streamChunkBytes));
            },
            "the stream");
        appended += EnvelopeCrypto::streamChunkBytes; // the chunk that failed waits in the writer
        // The number of whole records is taken from the file, as the file system's own use of
        // space makes it hard to predict. The division rounds down; the next check then fails if
        // part of a record was left behind. With two records on disk and the third append failing,
        // two chunks are written and one is waiting.
        const qint64 whole = (QFileInfo(path).size() - headerBytes) / recordBytes;
        EXPECT_EQ(QFileInfo(path).size(), headerBytes + whole * recordBytes) << "the cut-off chunk is gone again";
        EXPECT_EQ(writer.plainBytesWritten(), whole * EnvelopeCrypto::streamChunkBytes);
        EXPECT_EQ(writer.plainBytesWaiting(), appended - writer.plainBytesWritten());
        const auto written = readEncryptedStreamFile(path, key, ad);
        EXPECT_TRUE(written.truncated);
        EXPECT_EQ(written.data, data.left(writer.plainBytesWritten())) << "what reached the disk reads back";

        if (spaceComesBack) {
            // A failed finish() must leave the writer usable, with its waiting chunk, so that the
            // same call can succeed once there is room.
            expectFullDisk([&] { writer.finish(); }, "finishing while full");
            ASSERT_TRUE(disk.freeUp());
            writer.finish(); // the same chunks again, then the final tag
            const auto read = readEncryptedStreamFile(path, key, ad);
            EXPECT_FALSE(read.truncated);
            EXPECT_EQ(read.data, data.left(appended));
        } else {
            const qint64 kept = writer.plainBytesWritten();
            // Called while the disk is still full. The waiting chunk is given up, and the stream
            // ends properly after the chunks already written.
            writer.sealWritten();
            EXPECT_TRUE(writer.isFinished());
            const auto read = readEncryptedStreamFile(path, key, ad);
            EXPECT_FALSE(read.truncated) << "sealed";
            EXPECT_EQ(read.data, data.left(kept));
            ASSERT_TRUE(disk.freeUp());
        }
    }
}
