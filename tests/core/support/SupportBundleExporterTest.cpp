/*
 * Exports a diagnostics report to a sealed file and opens it again, to check what the file reveals
 * and to whom. Log lines and session timings go into a recorder and a SupportDiagnostics, whose
 * snapshot becomes a SupportBundleReport, which the exporter encrypts to a public key and writes
 * to a path. KeyPair plays the receiving side: the exporter gets its public half, and open() uses
 * both halves to recover the JSON. A second test covers unusable keys and a destination that
 * cannot be written, where the export must throw.
 */
#include "core/support/SupportBundleExporter.h"

#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sodium.h>

using namespace orvella;
using namespace orvella::core;

namespace {

// A fresh libsodium box key pair and the reading side of the bundle format. The two buffers are
// allocated uninitialised at the exact sizes that crypto_box_keypair fills.
struct KeyPair
{
    QByteArray publicKey{crypto_box_PUBLICKEYBYTES, Qt::Uninitialized};
    QByteArray secretKey{crypto_box_SECRETKEYBYTES, Qt::Uninitialized};
    KeyPair()
    {
        // sodium_init returns 0 the first time, 1 when the library is already initialised and -1
        // on failure. Several pairs are made in one process, so 1 has to pass as well.
        EXPECT_GE(sodium_init(), 0);
        crypto_box_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                           reinterpret_cast<unsigned char *>(secretKey.data()));
    }

    // Returns the decrypted content, or nothing if the prefix is missing, the file is too short or
    // the key does not fit. The expected layout is the magic bytes followed directly by one
    // libsodium sealed box.
    std::optional<QByteArray> open(const QByteArray &file) const
    {
        const QByteArray magic = SupportBundleExporter::fileMagic();
        // The length check must come before the subtraction below: a sealed part shorter than
        // crypto_box_SEALBYTES would give the plain buffer a negative size.
        if (!file.startsWith(magic) || file.size() < magic.size() + qsizetype(crypto_box_SEALBYTES))
            return std::nullopt;
        const QByteArray sealed = file.mid(magic.size());
        // A sealed box is longer than its content by exactly crypto_box_SEALBYTES, so this buffer
        // fits the plain text with nothing left over.
        QByteArray plain(sealed.size() - qsizetype(crypto_box_SEALBYTES), Qt::Uninitialized);
        if (crypto_box_seal_open(reinterpret_cast<unsigned char *>(plain.data()),
                                 reinterpret_cast<const unsigned char *>(sealed.constData()), quint64(sealed.size()),
                                 reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                 reinterpret_cast<const unsigned char *>(secretKey.constData()))
            != 0)
            return std::nullopt;
        return plain;
    }
};

// Gives an empty array when the file cannot be opened. An export that wrote nothing therefore
// fails later, when open() finds no magic prefix.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(SupportBundleExporterTest, BundleOpensOnlyWithTheSupportKeyAndHoldsNoPrivateText)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Log lines full of what must never leave the machine; only their counts may.
    DiagnosticsRecorder recorder;
    // These strings are kept in variables because they are used twice: first inside log messages,
    // then as the texts that must not turn up in the decrypted bundle.
    const QString transcript = QStringLiteral("we agreed to cut the Lisbon budget");
    const QString speaker = QStringLiteral("Margarethe Okonkwo");
    const QString sessionPath = folder.filePath(QStringLiteral("Sessions/20240611-093015/transcript.enc"));
    recorder.record({QDateTime::currentDateTimeUtc(), LogLevel::Error, QStringLiteral("com.orvella.app"),
                     QStringLiteral("SessionViewer"), QStringLiteral("Failed to open ") + sessionPath});
    recorder.record({QDateTime::currentDateTimeUtc(), LogLevel::Info, QStringLiteral("com.orvella.app"),
                     QStringLiteral("SpeakerAttribution"), speaker + QStringLiteral(" said: ") + transcript});
    recorder.record({QDateTime::currentDateTimeUtc(), LogLevel::Info, QStringLiteral("com.orvella.app"),
                     QStringLiteral("SpeakerAttribution"), QStringLiteral("another line")});
    SupportDiagnostics diagnostics(recorder);
    diagnostics.setSecurityHistoryStatus(QStringLiteral("readable, 12 events"));
    // Records ten timings with load times from 100 to 109 ms. Only the last one, i = 9, is marked
    // as failed, which makes the newest entry recognisable by both its time and its flag.
    for (int i = 0; i < 10; ++i)
        diagnostics.recordSessionTiming({100 + i, 5, i != 9});

    const KeyPair support;
    const QString path = folder.filePath(QStringLiteral("Orvella-diagnostics.pgp"));
    SupportBundleExporter exporter(support.publicKey);
    ASSERT_TRUE(exporter.isAvailable());
    const SupportBundleReport report(QStringLiteral("1.4.2"), QStringLiteral("unknown"), diagnostics.snapshot());
    orvella::test::awaitTask(exporter.exportReport(report, path));

    const QByteArray file = readAll(path);
    // Masks out the read bits for group and others and expects none of them to be set.
    EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    // Sealed: nothing readable on disk, and another key cannot open it.
    EXPECT_FALSE(file.contains("1.4.2"));
    // A new key pair is generated on the spot, so this tries to open the file with a key it was
    // not sealed for.
    EXPECT_FALSE(KeyPair().open(file));

    const std::optional<QByteArray> plain = support.open(file);
    ASSERT_TRUE(plain);
    // The search runs on the decrypted JSON, since a search of the sealed file would prove nothing
    // about its content. The list includes harmless message text such as "Failed to open" and the
    // date part of the session folder, because message text must stay out altogether.
    for (const QString &secret : {transcript, speaker, sessionPath, folder.path(), QStringLiteral("20240611"),
                                  QStringLiteral("Failed to open"), QDir::homePath()})
        EXPECT_FALSE(plain->contains(secret.toUtf8())) << secret.toStdString();

    const QJsonObject json = QJsonDocument::fromJson(*plain).object();
    EXPECT_EQ(json.value(QStringLiteral("appVersion")).toString(), QStringLiteral("1.4.2"));
    EXPECT_EQ(json.value(QStringLiteral("build")).toString(), QStringLiteral("unknown"));
    const QJsonObject content = json.value(QStringLiteral("diagnostics")).toObject();
    EXPECT_EQ(content.value(QStringLiteral("securityHistoryStatus")).toString(), QStringLiteral("readable, 12 events"));
    const QJsonArray timings = content.value(QStringLiteral("sessionTimingChecks")).toArray();
    // The history is capped, and the checks below show which end survives: 109 ms and not
    // succeeded is the timing recorded last.
    ASSERT_EQ(timings.size(), SupportDiagnostics::maximumSessionTimingChecks);
    EXPECT_EQ(timings.first().toObject().value(QStringLiteral("loadMilliseconds")).toInt(), 109); // newest first
    EXPECT_FALSE(timings.first().toObject().value(QStringLiteral("succeeded")).toBool());
    // Adds up the rows of this category, so the result does not depend on how many rows the counts
    // are spread over. Two of the three recorded lines belong to it.
    int attributionLines = 0;
    for (const QJsonValue &value : content.value(QStringLiteral("logCounts")).toArray()) {
        const QJsonObject count = value.toObject();
        if (count.value(QStringLiteral("category")) == QStringLiteral("SpeakerAttribution"))
            attributionLines += count.value(QStringLiteral("count")).toInt();
    }
    EXPECT_EQ(attributionLines, 2);
}

TEST(SupportBundleExporterTest, WithoutAUsableKeyOrDestinationNothingIsWritten)
{
    QTemporaryDir folder;
    const SupportBundleReport report(QStringLiteral("1"), QStringLiteral("2"), SupportDiagnostics(DiagnosticsRecorder()).snapshot());

    // An empty key and one of 31 bytes, one short of a libsodium box public key. The exporter must
    // report itself unavailable, and exportReport must throw even when a caller ignores that.
    for (const QByteArray &key : {QByteArray(), QByteArray(31, 'k')}) {
        SupportBundleExporter exporter(key);
        EXPECT_FALSE(exporter.isAvailable());
        const QString path = folder.filePath(QStringLiteral("bundle.pgp"));
        EXPECT_THROW(orvella::test::awaitTask(exporter.exportReport(report, path)), SupportBundleError);
        EXPECT_FALSE(QFile::exists(path));
    }

    // The key is good this time, but the folder "missing" does not exist, so the failure has to
    // come from the write.
    SupportBundleExporter exporter(KeyPair().publicKey);
    EXPECT_THROW(orvella::test::awaitTask(exporter.exportReport(report, folder.filePath(QStringLiteral("missing/bundle.pgp")))),
                 SupportBundleError);
}
