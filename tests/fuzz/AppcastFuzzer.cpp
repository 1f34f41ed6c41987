// The update feed fetched from the network. The first byte chooses what the rest is: the
// fetched document as it arrives (only a correct signature lets a feed be read), or a feed
// signed with the test key, so that the feed reader itself sees arbitrary bytes. Either way a
// malformed input is refused with an appcast error, and an item read has
// an HTTPS release page or none.
#include "FuzzSupport.h"

#include "core/updates/Appcast.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace orvella;
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QByteArray document = rest;
    if (data[0] & 1) {
        const QJsonObject signedFeed{{QStringLiteral("appcast"), QString::fromLatin1(rest.toBase64())},
                                     {QStringLiteral("signature"), QString::fromLatin1(fuzz::signAppcastFeed(rest).toBase64())}};
        document = QJsonDocument(signedFeed).toJson(QJsonDocument::Compact);
    }
    try {
        const QList<core::AppcastItem> items = core::Appcast::verifyAndParse(document, fuzz::appcastPublicKey());
        for (const core::AppcastItem &item : items) {
            if (!item.informationUrl.isEmpty() && item.informationUrl.scheme() != QLatin1String("https"))
                std::abort();
        }
        core::Appcast::bestUpdate(items, QVersionNumber(1, 0, 0), {QStringLiteral("latest")});
    } catch (const core::AppcastError &) {
    }
    return 0;
}
