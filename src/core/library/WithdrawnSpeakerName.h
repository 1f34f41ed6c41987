#pragma once

#include <QString>

namespace orvella::core {

// A withdrawn (forgotten) speaker's record keeps no name and nothing else that identifies
// the person: in the name's place a digest of it with a random salt, which answers only
// whether a name offered later is the same one, so that voice is never collected again under
// that name. The digest is a text "withdrawn:" followed by the salt and the hash, in hex.
QString withdrawnNameDigest(const QString &name);
bool isWithdrawnNameDigest(const QString &storedName);
// Whether `name` (trimmed, any letter case) is the name that `storedName` digests.
bool withdrawnNameMatches(const QString &storedName, const QString &name);

} // namespace orvella::core
