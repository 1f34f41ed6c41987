// Recovery words as a user types them into the restore window: any text either names a key,
// whose words are exactly the ones given, or is refused with a recovery-key error.
#include "core/keys/KeyErrors.h"
#include "core/keys/RecoveryKey.h"

#include <QString>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    namespace RecoveryKey = orvella::core::RecoveryKey;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList words = text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    try {
        const QByteArray key = RecoveryKey::keyFromWords(words);
        if (key.size() != RecoveryKey::kKeyBytes || RecoveryKey::wordsForKey(key) != words)
            std::abort();
    } catch (const orvella::OrvellaError &) {
        // Refused: the words name no key.
    }
    // Any 32 bytes are a key whose words give it back.
    if (size >= std::size_t(RecoveryKey::kKeyBytes)) {
        const QByteArray key(reinterpret_cast<const char *>(data), RecoveryKey::kKeyBytes);
        if (RecoveryKey::keyFromWords(RecoveryKey::wordsForKey(key)) != key)
            std::abort();
    }
    return 0;
}
