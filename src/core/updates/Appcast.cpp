/*
 * Checks a signed update feed, reads its items and picks the newest one that applies. The document
 * is a JSON envelope holding the feed and its signature, both in Base64; the feed is parsed as
 * JSON only after the signature matches its decoded bytes. Any failure up to there, or a malformed
 * item, throws AppcastError, so a caller gets the whole list or nothing. Choosing an update is a
 * separate step that works on the parsed list alone.
 */
#include "core/updates/Appcast.h"

#include "BuildConfig.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <sodium.h>

namespace orvella::core::Appcast {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("Appcast", text); }

// Gives an empty array for a value that is not a string or has invalid Base64, which the caller's
// size checks then refuse.
QByteArray strictBase64(const QJsonValue &value)
{
    if (!value.isString())
        return {};
    const auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return result ? *result : QByteArray();
}

} // namespace

QList<AppcastItem> verifyAndParse(const QByteArray &document, const QByteArray &publicKey)
{
    // A repeated call returns 1, not an error, so only a negative result counts as failure.
    if (sodium_init() < 0)
        throw AppcastError(tr("The update feed could not be verified."));
    // The verify call takes no key length and reads a fixed number of bytes, so the size must be
    // right beforehand. The empty key from buildPublicKey ends here.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        throw AppcastError(tr("This build has no key to verify updates with."));

    const QJsonDocument outer = QJsonDocument::fromJson(document);
    if (!outer.isObject())
        throw AppcastError(tr("The update feed is malformed."));
    const QByteArray feed = strictBase64(outer.object().value(QStringLiteral("appcast")));
    const QByteArray signature = strictBase64(outer.object().value(QStringLiteral("signature")));
    if (feed.isEmpty() || signature.size() != crypto_sign_BYTES)
        throw AppcastError(tr("The update feed is not signed."));
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                    reinterpret_cast<const unsigned char *>(feed.constData()), quint64(feed.size()),
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()))
        != 0)
        throw AppcastError(tr("The update feed's signature is not valid."));

    const QJsonDocument inner = QJsonDocument::fromJson(feed);
    if (!inner.isObject() || !inner.object().value(QStringLiteral("items")).isArray())
        throw AppcastError(tr("The update feed is malformed."));
    QList<AppcastItem> items;
    for (const QJsonValue &value : inner.object().value(QStringLiteral("items")).toArray()) {
        const QJsonObject object = value.toObject();
        AppcastItem item;
        item.version = object.value(QStringLiteral("version")).toString();
        if (item.versionNumber().isNull())
            throw AppcastError(tr("The update feed is malformed."));
        // A missing or null channel leaves the item open to everyone; an empty string or another
        // type rejects the feed.
        const QJsonValue channel = object.value(QStringLiteral("channel"));
        if (channel.isString() && !channel.toString().isEmpty())
            item.channel = channel.toString();
        else if (!channel.isUndefined() && !channel.isNull())
            throw AppcastError(tr("The update feed is malformed."));
        item.title = object.value(QStringLiteral("title")).toString();
        // An item with another kind of address stays in the list, just without a link.
        const QUrl url(object.value(QStringLiteral("url")).toString());
        // Only a secure release page is offered to the user.
        if (url.isValid() && url.scheme() == QLatin1String("https"))
            item.informationUrl = url;
        items.append(item);
    }
    return items;
}

std::optional<AppcastItem> bestUpdate(const QList<AppcastItem> &items, const QVersionNumber &currentVersion,
                                      const QSet<QString> &allowedChannels)
{
    std::optional<AppcastItem> best;
    for (const AppcastItem &item : items) {
        if (item.channel && !allowedChannels.contains(*item.channel))
            continue;
        const QVersionNumber version = item.versionNumber();
        if (QVersionNumber::compare(version, currentVersion) <= 0)
            continue;
        // Versions compare by numeric segments: from 1.2.0, with 1.3.0 and 1.10.0 on offer, 1.10.0
        // wins. Of equal versions the first listed stays.
        if (!best || QVersionNumber::compare(version, best->versionNumber()) > 0)
            best = item;
    }
    return best;
}

QByteArray buildPublicKey()
{
    const QString hex = QStringLiteral(ORVELLA_UPDATE_PUBLIC_KEY).trimmed();
    static const QRegularExpression hexOnly(QStringLiteral("^[0-9A-Fa-f]+$"));
    // Two digits per byte are required, and the pattern is checked because fromHex skips invalid
    // characters instead of failing.
    if (hex.size() != 2 * crypto_sign_PUBLICKEYBYTES || !hexOnly.match(hex).hasMatch())
        return {};
    return QByteArray::fromHex(hex.toLatin1());
}

} // namespace orvella::core::Appcast
