#pragma once

namespace orvella {

// Gives the memory the allocator holds freed back to the system: the free pages inside each of
// its heaps, not only the top of the main one. Start-up frees much of what it built (parsed
// files, the first window's layout, the permission check's and the keyring's replies), spread
// over the heaps of the threads that did it, where it would otherwise stay resident for as long
// as the program sits idle. Takes the allocator's locks for a moment: call it off the main
// thread.
void releaseFreedMemory();

} // namespace orvella
