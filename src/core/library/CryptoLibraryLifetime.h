#pragma once

namespace orvella::core {

// Keeps OpenSSL's libcrypto (the cipher library under the encrypted database, and the one Qt's
// secure connections load) from tearing itself down when the process exits. Its exit handler
// frees the per-thread state of every thread that used it, and a worker thread still on its way
// out at that moment (a thread pool's thread, reported finished before its thread-local
// destructors ran) frees the same state again. The operating system takes back the memory anyway.
//
// Only the library's first initialisation decides, so this must run before anything else in the
// process uses it. The program does not link it: the call loads it (it then stays loaded for the
// life of the process). Safe from any thread; later calls do nothing. Returns whether the library
// is kept; a process that cannot load it has nothing to keep (logged once).
bool keepCryptoLibraryUntilExit();

// The same for the libcrypto that an already loaded library depends on (a dlopen handle): it is
// found among that library's own dependencies, so the one it really calls is the one kept.
// Returns false when it depends on none.
bool keepCryptoLibraryUntilExit(void *dependentLibrary);

} // namespace orvella::core
