// The library's sealed content as it lies on disk: a wrapped session key, a sealed blob and an
// encrypted stream. Damaged bytes are refused with a content error, never read; and whatever
// is sealed opens again to the same bytes.
#include "FuzzSupport.h"

#include "core/library/EnvelopeCrypto.h"
#include "platform/OrvellaError.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace orvella;
    using core::EnvelopeCrypto;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString session = QString::fromLatin1(fuzz::sessionId());
    const QByteArray purpose = EnvelopeCrypto::associatedData(QStringLiteral("transcript"), session);
    const QByteArray audio = EnvelopeCrypto::associatedData(QStringLiteral("audio"), session);

    try {
        EnvelopeCrypto::unwrapDataKey(bytes, fuzz::masterKey(), session);
    } catch (const OrvellaError &) {
    }
    try {
        EnvelopeCrypto::open(bytes, fuzz::dataKey(), purpose);
    } catch (const OrvellaError &) {
    }
    try {
        const core::EncryptedStreamContents contents = core::decryptStream(bytes, fuzz::dataKey(), audio);
        if (contents.data.size() > bytes.size())
            std::abort();
    } catch (const OrvellaError &) {
    }

    if (EnvelopeCrypto::open(EnvelopeCrypto::seal(bytes, fuzz::dataKey(), purpose), fuzz::dataKey(), purpose) != bytes)
        std::abort();
    const core::EncryptedStreamContents streamed =
        core::decryptStream(core::encryptStream(bytes, fuzz::dataKey(), audio), fuzz::dataKey(), audio);
    if (streamed.truncated || streamed.data != bytes)
        std::abort();
    return 0;
}
