#pragma once

namespace orvella {

// Which column of the library window holds the keyboard focus.
enum class LibraryFocusField { sidebar, content, detail };

} // namespace orvella
