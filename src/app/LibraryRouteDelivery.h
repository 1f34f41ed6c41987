#pragma once

#include "core/library/LibraryWorkspaceRoute.h"

#include <QtGlobal>

#include <optional>

namespace orvella {

// A route handed to the library window. A route is delivered by a change of `revision`, so
// the same route can be delivered twice.
struct LibraryRouteDelivery
{
    std::optional<core::LibraryWorkspaceRoute> route;
    quint64 revision = 0;
    // Owned by the library window; the application object carries it unchanged.
    quint64 consumedAttributionRevision = 0;

    // The next delivery: `newRoute` with the revision raised by one.
    LibraryRouteDelivery delivering(core::LibraryWorkspaceRoute newRoute) const
    {
        return LibraryRouteDelivery{std::move(newRoute), revision + 1, consumedAttributionRevision};
    }

    friend bool operator==(const LibraryRouteDelivery &a, const LibraryRouteDelivery &b)
    {
        return a.route == b.route && a.revision == b.revision
               && a.consumedAttributionRevision == b.consumedAttributionRevision;
    }
    friend bool operator!=(const LibraryRouteDelivery &a, const LibraryRouteDelivery &b) { return !(a == b); }
};

} // namespace orvella
