#pragma once

namespace orvella::core {

// Keeps the cipher library under the encrypted database from tearing itself down when the
// process exits. Its exit handler frees the per-thread state of every thread that used it, and a
// worker thread that is still on its way out at that moment (a thread pool's thread, reported
// finished before its thread-local destructors ran) frees the same state again. The operating
// system takes back the memory anyway. Call it first thing in main, before any thread starts.
void keepCryptoLibraryUntilExit();

} // namespace orvella::core
