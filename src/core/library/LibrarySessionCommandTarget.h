#pragma once

#include "core/library/LibrarySession.h"

namespace orvella::core {

// What the session commands (menus, context menu, inspector) act on: one session, and whether
// speaker editing is blocked for it because a speaker analysis is running.
struct LibrarySessionCommandTarget
{
    LibrarySession session;
    bool isDiarizing = false;

    bool operator==(const LibrarySessionCommandTarget &) const = default;
};

} // namespace orvella::core
