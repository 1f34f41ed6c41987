#pragma once

#include "platform/OrvellaError.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

#include <optional>

namespace orvella::core {

class AppcastError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// One release offered by the appcast.
struct AppcastItem
{
    QString version;                // as published ("1.4.0")
    std::optional<QString> channel; // none: the default feed
    QString title;
    QUrl informationUrl;            // release page (HTTPS)

    QVersionNumber versionNumber() const { return QVersionNumber::fromString(version); }
    friend bool operator==(const AppcastItem &, const AppcastItem &) = default;
};

// The signed update feed. The document fetched is a JSON object
//   {"appcast": "<base64 of the feed JSON>", "signature": "<base64 Ed25519 signature>"}
// whose signature covers the exact decoded feed bytes. The feed is
//   {"items": [{"version": "1.4.0", "channel": "latest"?, "title": "...", "url": "https://..."}]}.
namespace Appcast {

// Verifies the signature with the 32-byte Ed25519 `publicKey` and reads the feed. Throws
// AppcastError for a malformed document, a missing or wrong signature, or a malformed feed;
// nothing of an unverified feed is read.
QList<AppcastItem> verifyAndParse(const QByteArray &document, const QByteArray &publicKey);

// The newest item above `currentVersion` that the default feed or one of `allowedChannels`
// offers; none when there is no newer release.
std::optional<AppcastItem> bestUpdate(const QList<AppcastItem> &items, const QVersionNumber &currentVersion,
                                      const QSet<QString> &allowedChannels);

// The build's update key, decoded from hex; empty when the build has none or it is malformed.
QByteArray buildPublicKey();

} // namespace Appcast

} // namespace orvella::core
