#pragma once

#include "core/library/StoredSpeaker.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace orvella::core {

// The names by which a session with these speaker labels is found: a stored speaker's current
// name ("uuid:…", none for a withdrawn or unknown one), a typed one ("name:…"), any other label
// as it stands; each name once.
QStringList searchableSpeakerNames(const QStringList &labels,
                                   const std::function<std::optional<StoredSpeaker>(const QUuid &)> &storedSpeaker);

} // namespace orvella::core
