#include "core/library/SqlCipherLibrary.h"

#include "core/library/CryptoLibraryLifetime.h"
#include "core/library/LibraryErrors.h"

#include <QFile>
#include <QMutex>

#include <atomic>

#include <dlfcn.h>

namespace orvella::core {

namespace {

QString loaderError()
{
    const char *reason = ::dlerror();
    return reason ? QString::fromLocal8Bit(reason) : QString();
}

// The file a function was loaded from, or none.
QString definingFile(const void *function)
{
    Dl_info info{};
    return ::dladdr(function, &info) && info.dli_fname ? QFile::decodeName(info.dli_fname) : QString();
}

} // namespace

std::unique_ptr<const SqlCipherLibrary> SqlCipherLibrary::load(const QString &fileName)
{
    const auto unavailable = [&fileName](const QString &reason) {
        return LibraryIndexError(QStringLiteral("The library index cannot be opened: the database library (%1) %2")
                                     .arg(fileName, reason));
    };
    const QByteArray encoded = QFile::encodeName(fileName);
    // RTLD_NOW: a library lacking a symbol its functions need fails here, not mid-query.
    void *handle = ::dlopen(encoded.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw unavailable(QStringLiteral("could not be loaded: %1").arg(loaderError()));
    auto library = std::make_unique<SqlCipherLibrary>();
#define ORVELLA_SQLCIPHER_RESOLVE(name)                                                                              \
    library->name = reinterpret_cast<decltype(library->name)>(::dlsym(handle, "sqlite3_" #name));                    \
    if (!library->name) {                                                                                            \
        ::dlclose(handle);                                                                                           \
        throw unavailable(QStringLiteral("lacks %1.").arg(QStringLiteral("sqlite3_" #name)));                       \
    }
    ORVELLA_SQLCIPHER_FUNCTIONS(ORVELLA_SQLCIPHER_RESOLVE)
#undef ORVELLA_SQLCIPHER_RESOLVE
    // The library's calls among its own functions are bound through the process's global
    // scope first: a plain SQLite loaded there earlier would answer them instead.
    if (void *global = ::dlsym(RTLD_DEFAULT, "sqlite3_open_v2"); global && global != reinterpret_cast<void *>(library->open_v2)) {
        const QString other = definingFile(global);
        ::dlclose(handle);
        throw unavailable(QStringLiteral("cannot be used beside %1, which the process has already loaded.").arg(other));
    }
    // Before any of its functions runs, so that its cipher library's first initialisation is ours.
    keepCryptoLibraryUntilExit(handle);
    return library;
}

const SqlCipherLibrary &sqlCipher()
{
    static std::atomic<const SqlCipherLibrary *> loaded{nullptr};
    if (const SqlCipherLibrary *library = loaded.load(std::memory_order_acquire))
        return *library;
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    if (!loaded.load(std::memory_order_relaxed))
        loaded.store(SqlCipherLibrary::load(QString::fromLatin1(SqlCipherLibrary::kLibraryFileName)).release(),
                     std::memory_order_release);
    return *loaded.load(std::memory_order_relaxed);
}

} // namespace orvella::core
