#pragma once

#include <QString>

#include <memory>

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

namespace orvella::core {

// The encrypted database library (SQLCipher, and OpenSSL's libcrypto behind it), loaded when
// the library index is first opened instead of at start-up: the index is opened by the
// library bootstrap off the main thread, so the program's start does not carry their loading.
// Only the declarations come from its header; the program does not link it.
//
// Each member is the library function of the same name without its "sqlite3_" prefix.
#define ORVELLA_SQLCIPHER_FUNCTIONS(X)                                                                                \
    X(open_v2) X(close) X(key) X(exec) X(free) X(errmsg) X(errstr) X(changes) X(prepare_v2) X(finalize) X(step)       \
    X(bind_text) X(bind_null) X(bind_int64) X(bind_double) X(bind_blob) X(column_type) X(column_text)                 \
    X(column_bytes) X(column_int64) X(column_double) X(column_blob) X(busy_timeout) X(progress_handler)             \
    X(create_function_v2) X(user_data) X(value_int64) X(result_int)

struct SqlCipherLibrary
{
#define ORVELLA_SQLCIPHER_MEMBER(name) decltype(&::sqlite3_##name) name = nullptr;
    ORVELLA_SQLCIPHER_FUNCTIONS(ORVELLA_SQLCIPHER_MEMBER)
#undef ORVELLA_SQLCIPHER_MEMBER

    // The file the process loads: the library's versioned name, found where the system keeps it.
    static constexpr const char *kLibraryFileName = "libsqlcipher.so.0";

    // Loads `fileName` (a library name or a path) and resolves every function. Refuses a
    // library whose functions another SQLite library already loaded in the process would
    // stand in for (its own calls would reach that library, which encrypts nothing). The
    // library stays loaded for the life of the process, and the libcrypto it depends on is
    // kept from tearing itself down at exit (keepCryptoLibraryUntilExit). Throws
    // LibraryIndexError naming the library and the reason.
    static std::unique_ptr<const SqlCipherLibrary> load(const QString &fileName);
};

// The process's library (kLibraryFileName), loaded by the first call, from any thread; later
// calls only read it. A failed load throws LibraryIndexError and is tried again by the next call.
const SqlCipherLibrary &sqlCipher();

} // namespace orvella::core
