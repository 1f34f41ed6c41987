/*
 * Binds the sound server's client library at run time, so that its absence becomes an exception
 * the caller can handle. load() opens the library and fills a table of function pointers, and
 * pulseAudioClient() keeps one such table for the whole process.
 */
#include "platform/PulseAudioClient.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>

#include <dlfcn.h>

namespace orvella {

namespace {

QString loaderError()
{
    // dlerror() clears the message it returns, so this must directly follow the failed call.
    const char *reason = ::dlerror();
    return reason ? QString::fromLocal8Bit(reason) : QString();
}

} // namespace

std::unique_ptr<const PulseAudioClient> PulseAudioClient::load(const QString &fileName)
{
    const QByteArray encoded = QFile::encodeName(fileName);
    // RTLD_NOW: a library lacking a symbol the functions need fails here, not in a recording.
    void *handle = ::dlopen(encoded.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw PulseAudioClientUnavailable(
            QCoreApplication::translate("PulseAudioClient", "The sound server's client library (%1) could not be loaded: %2")
                .arg(fileName, loaderError()));
    auto client = std::make_unique<PulseAudioClient>();
// An entry x is looked up as pa_x and stored in client->x. A missing symbol closes the library
// before throwing; on success it stays open, because the pointers lead into it.
#define ORVELLA_PULSE_AUDIO_RESOLVE(name)                                                                             \
    client->name = reinterpret_cast<decltype(client->name)>(::dlsym(handle, "pa_" #name));                           \
    if (!client->name) {                                                                                              \
        ::dlclose(handle);                                                                                            \
        throw PulseAudioClientUnavailable(QCoreApplication::translate(                                                \
                                              "PulseAudioClient", "The sound server's client library (%1) lacks %2.")  \
                                              .arg(fileName, QStringLiteral("pa_" #name)));                           \
    }
    ORVELLA_PULSE_AUDIO_FUNCTIONS(ORVELLA_PULSE_AUDIO_RESOLVE)
#undef ORVELLA_PULSE_AUDIO_RESOLVE
    return client;
}

const PulseAudioClient &pulseAudioClient()
{
    static QMutex mutex;
    static std::unique_ptr<const PulseAudioClient> loaded;
    QMutexLocker lock(&mutex);
    // If load() throws, the pointer stays empty and the next call tries again.
    if (!loaded)
        loaded = PulseAudioClient::load(QString::fromLatin1(PulseAudioClient::kLibraryFileName));
    return *loaded;
}

} // namespace orvella
