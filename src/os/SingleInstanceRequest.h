#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>

namespace orvella::os {

// What a later launch sends the running instance: one line of compact JSON naming the files
// it was asked to open, {"files":[...]}.
namespace SingleInstanceRequest {

// The request's line, line feed included.
QByteArray encode(const QStringList &filePaths);
// The paths of a received line (its line feed, if any, is ignored), as sent and unchecked;
// entries that are not texts are left out. None when the line is not such a request.
std::optional<QStringList> decode(const QByteArray &line);

} // namespace SingleInstanceRequest

} // namespace orvella::os
