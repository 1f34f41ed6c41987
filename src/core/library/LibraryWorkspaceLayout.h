#pragma once

namespace orvella::core {

// Which columns of the library window's split view are visible. The window maps its split
// view's state to it (detail only; content and detail; all) and back.
struct LibraryColumnVisibility
{
    bool showsSidebar = true;
    bool showsContent = true;
    bool showsDetail = true;

    bool operator==(const LibraryColumnVisibility &) const = default;
};

// How densely the library window sets its lists: `standard` by default, `spacious` in a large
// window (taller rows, larger text).
enum class LibraryDensity { standard, spacious };

} // namespace orvella::core
