/*
 * Writes a key envelope into a temporary data folder and checks which keys open it, how a refusal
 * is classed and who may access the files. A refusal has two kinds: unreadable, when there is no
 * well-formed envelope to try, and keyMismatch, when there is one but the key does not open it.
 * The second test starts from a good envelope and damages it one way at a time, always verifying
 * with the right key, so the damage alone decides the result.
 */
#include "core/keys/KeyErrors.h"
#include "core/keys/LibraryKeyEnvelope.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace orvella::core;

namespace {

const QByteArray kEnvelopeKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// Differs from the first key in a single bit of its first byte, 0x10 against 0x00, so even a
// nearly right key has to be refused.
const QByteArray kOtherEnvelopeKey = QByteArray::fromHex("100102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

constexpr QFileDevice::Permissions kGroupOrOther = QFileDevice::ReadGroup | QFileDevice::WriteGroup
    | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// Turns verify's exception into a value that can be compared. No value means the key was accepted;
// an exception of another type passes through and fails the test.
std::optional<KeyEnvelopeError::Case> verifyCase(const QString &dir, const QByteArray &key)
{
    try {
        LibraryKeyEnvelope::verify(dir, key);
    } catch (const KeyEnvelopeError &error) {
        return error.errorCase();
    }
    return std::nullopt;
}

} // namespace

TEST(LibraryKeyEnvelopeTest, OpensOnlyWithItsKeyAndStaysPrivate)
{
    QTemporaryDir root;
    const QString data = root.filePath(QStringLiteral("Library/data"));
    EXPECT_FALSE(LibraryKeyEnvelope::exists(data));
    // Neither Library nor data exists yet, so a missing envelope counts as unreadable, not as a
    // wrong key, and the write below has to create both folders.
    EXPECT_EQ(verifyCase(data, kEnvelopeKey), KeyEnvelopeError::Case::unreadable);

    LibraryKeyEnvelope::write(data, kEnvelopeKey);
    EXPECT_TRUE(LibraryKeyEnvelope::exists(data));
    EXPECT_TRUE(LibraryKeyEnvelope::opens(data, kEnvelopeKey));
    EXPECT_FALSE(LibraryKeyEnvelope::opens(data, kOtherEnvelopeKey));
    EXPECT_EQ(verifyCase(data, kEnvelopeKey), std::nullopt);
    EXPECT_EQ(verifyCase(data, kOtherEnvelopeKey), KeyEnvelopeError::Case::keyMismatch);

    // Masking leaves only the group and other bits, so an empty result means that nobody but the
    // owner has access to the folder.
    EXPECT_EQ(QFile::permissions(data) & kGroupOrOther, QFileDevice::Permissions());
    const QFileDevice::Permissions file = QFile::permissions(LibraryKeyEnvelope::filePath(data));
    EXPECT_EQ(file & kGroupOrOther, QFileDevice::Permissions());
    EXPECT_TRUE(file.testFlag(QFileDevice::ReadOwner));

    // The envelope holds nothing that would give the key away.
    QFile envelope(LibraryKeyEnvelope::filePath(data));
    ASSERT_TRUE(envelope.open(QIODevice::ReadOnly));
    const QByteArray content = envelope.readAll();
    EXPECT_FALSE(content.contains(kEnvelopeKey));
    EXPECT_FALSE(content.contains(kEnvelopeKey.toBase64()));
    EXPECT_FALSE(content.contains(kEnvelopeKey.toHex()));

    // Writing again under another key replaces it.
    LibraryKeyEnvelope::write(data, kOtherEnvelopeKey);
    EXPECT_TRUE(LibraryKeyEnvelope::opens(data, kOtherEnvelopeKey));
    EXPECT_FALSE(LibraryKeyEnvelope::opens(data, kEnvelopeKey));
}

TEST(LibraryKeyEnvelopeTest, DamagedEnvelopesAreUnreadableOrRefuseTheKey)
{
    QTemporaryDir data;
    LibraryKeyEnvelope::write(data.path(), kEnvelopeKey);
    QFile file(LibraryKeyEnvelope::filePath(data.path()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject good = QJsonDocument::fromJson(file.readAll()).object();
    file.close();

    const auto with = [&](const char *field, const QJsonValue &value) {
        QJsonObject changed = good;
        // Insert replaces the field's value in a copy, so good stays intact and each case differs
        // from it in one field.
        changed.insert(QLatin1String(field), value);
        return QJsonDocument(changed).toJson();
    };
    QByteArray sealed = QByteArray::fromBase64(good.value(QStringLiteral("sealed")).toString().toLatin1());
    // One flipped bit keeps the length, and encoding it again gives valid Base64, so the envelope
    // still parses and the damage shows only when it is opened.
    sealed[3] = char(sealed[3] ^ 0x01);

    struct Case
    {
        const char *name;
        QByteArray content;
        KeyEnvelopeError::Case expected;
    };
    // Only the last case expects keyMismatch: its fields are all well formed, and a failed opening
    // cannot tell altered text from a wrong key.
    const Case cases[] = {
        {"empty file", QByteArray(), KeyEnvelopeError::Case::unreadable},
        {"not JSON", "{ envelope", KeyEnvelopeError::Case::unreadable},
        {"JSON array", "[]", KeyEnvelopeError::Case::unreadable},
        {"other format", with("format", QStringLiteral("something-else")), KeyEnvelopeError::Case::unreadable},
        {"newer version", with("version", 2), KeyEnvelopeError::Case::unreadable},
        {"short nonce", with("nonce", QStringLiteral("AAAA")), KeyEnvelopeError::Case::unreadable},
        {"no sealed text", with("sealed", QString()), KeyEnvelopeError::Case::unreadable},
        {"tampered sealed text", with("sealed", QString::fromLatin1(sealed.toBase64())), KeyEnvelopeError::Case::keyMismatch},
    };
    for (const Case &c : cases) {
        QFile damaged(LibraryKeyEnvelope::filePath(data.path()));
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write(c.content);
        // Closing flushes the buffered bytes; without it verify could read an incomplete file.
        damaged.close();
        EXPECT_EQ(verifyCase(data.path(), kEnvelopeKey), c.expected) << c.name;
    }
}
