#pragma once

#include <QByteArray>
#include <QStringList>

// The 24-word recovery key of the library master key: the 32 key bytes followed by the first
// byte of their SHA-256 as checksum, cut into 24 indexes of 11 bits into the standard English
// word list of 2048 words.
namespace orvella::core::RecoveryKey {

inline constexpr int kWordCount = 24;
inline constexpr int kKeyBytes = 32;

// The 2048 words, in list order.
const QStringList &wordList();

// The recovery words of a 32-byte key. Throws OrvellaError for a key of another length.
QStringList wordsForKey(const QByteArray &key);

// The key that the words stand for. The words must already be lower case and trimmed.
// Throws RecoveryKeyError: wrongWordCount, unknownWord (first unknown word), checksumMismatch.
QByteArray keyFromWords(const QStringList &words);

} // namespace orvella::core::RecoveryKey
