/*
 * Converts between a 32-byte key and 24 words by treating the key and its checksum byte as one run
 * of 264 bits, highest bit first. wordsForKey() reads 11 bits at a time as an index into
 * wordList(); keyFromWords() looks each word up in wordIndex(), puts the bits back and recomputes
 * the checksum. Both tables are built on first use and shared afterwards.
 */
#include "core/keys/RecoveryKey.h"

#include "core/keys/KeyErrors.h"

#include <QHash>

#include <cstring>
#include <iterator>

#include <sodium.h>

namespace orvella::core::RecoveryKey {

namespace {

const char *const kWords[] = {
#include "core/keys/RecoveryWordList.inc"
};
// An 11-bit index runs from 0 to 2047, so this size keeps every lookup in wordsForKey() within the
// list.
static_assert(std::size(kWords) == 2048, "the recovery word list must have 2048 words");

const QHash<QString, int> &wordIndex()
{
    static const QHash<QString, int> index = [] {
        QHash<QString, int> result;
        const QStringList &words = wordList();
        result.reserve(words.size());
        for (int i = 0; i < words.size(); ++i)
            result.insert(words.at(i), i);
        return result;
    }();
    return index;
}

// Hashes just the first 32 bytes, so callers can pass their 33-byte buffer with the checksum slot
// at its end.
unsigned char checksumByte(const unsigned char *key)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key, kKeyBytes);
    return digest[0];
}

} // namespace

const QStringList &wordList()
{
    static const QStringList words = [] {
        QStringList result;
        result.reserve(int(std::size(kWords)));
        for (const char *word : kWords)
            result.append(QString::fromLatin1(word));
        return result;
    }();
    return words;
}

QStringList wordsForKey(const QByteArray &key)
{
    if (key.size() != kKeyBytes)
        throw OrvellaError(QStringLiteral("A recovery key is made from exactly 32 key bytes."));
    unsigned char bits[kKeyBytes + 1];
    std::memcpy(bits, key.constData(), kKeyBytes);
    bits[kKeyBytes] = checksumByte(bits);

    const QStringList &words = wordList();
    QStringList result;
    result.reserve(kWordCount);
    for (int w = 0; w < kWordCount; ++w) {
        int index = 0;
        for (int b = 0; b < 11; ++b) {
            // Word 1 covers bits 11 to 21: the low 5 bits of byte 1, then the high 6 bits of byte
            // 2. The last word holds 3 key bits and the 8 checksum bits.
            const int bit = w * 11 + b;
            index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1);
        }
        result.append(words.at(index));
    }
    sodium_memzero(bits, sizeof bits);
    return result;
}

QByteArray keyFromWords(const QStringList &words)
{
    if (words.size() != kWordCount)
        throw RecoveryKeyError::wrongWordCount(int(words.size()));

    // Has to start zeroed, since the loop below only ever sets bits.
    unsigned char bits[kKeyBytes + 1] = {};
    const QHash<QString, int> &index = wordIndex();
    for (int w = 0; w < kWordCount; ++w) {
        const auto found = index.constFind(words.at(w));
        if (found == index.cend()) {
            sodium_memzero(bits, sizeof bits);
            throw RecoveryKeyError::unknownWord(words.at(w));
        }
        for (int b = 0; b < 11; ++b) {
            const int bit = w * 11 + b;
            // Index 1025 has its first and last bits set; as word 1 it sets bits 11 and 21, that
            // is 0x10 in byte 1 and 0x04 in byte 2.
            if ((*found >> (10 - b)) & 1)
                bits[bit / 8] |= static_cast<unsigned char>(1u << (7 - bit % 8));
        }
    }
    // With one checksum byte, about 1 in 256 wrong phrases made of listed words still passes.
    const bool checksumMatches = checksumByte(bits) == bits[kKeyBytes];
    QByteArray key(reinterpret_cast<const char *>(bits), kKeyBytes);
    sodium_memzero(bits, sizeof bits);
    if (!checksumMatches)
        throw RecoveryKeyError::checksumMismatch();
    return key;
}

} // namespace orvella::core::RecoveryKey
