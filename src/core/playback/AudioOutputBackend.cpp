/*
 * Finds the audio output plugin, loads it on first request and remembers the outcome for the rest
 * of the process. Both public functions read one static state, which has no lock, so they belong
 * on the main thread.
 */
#include "core/playback/AudioOutputBackend.h"

#include "platform/Logger.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPluginLoader>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("AudioPlayback")};
    return logger;
}

struct LoadedBackend
{
    bool tried = false;
    AudioOutputBackend *backend = nullptr;
};

LoadedBackend &loaded()
{
    static LoadedBackend state;
    return state;
}

} // namespace

AudioOutputBackend *audioOutputBackend()
{
    LoadedBackend &state = loaded();
    if (state.tried)
        return state.backend;
    // Set before the search, so a failure is remembered too: later calls return null without
    // searching or logging again.
    state.tried = true;
    // Beside the program in a build, in the program's library folder when installed.
    const QString programs = QCoreApplication::applicationDirPath();
    const QString name = QLatin1String(kAudioOutputModuleName);
    for (const QString &candidate : {programs + QLatin1Char('/') + name, programs + QStringLiteral("/../lib/orvella/") + name}) {
        if (!QFileInfo::exists(candidate))
            continue;
        // The loader stays: unloading the module would take the backend's code with it.
        auto *loader = new QPluginLoader(candidate, QCoreApplication::instance());
        // The cast gives null when loading failed and also when the plugin does not implement this
        // interface.
        state.backend = qobject_cast<AudioOutputBackend *>(loader->instance());
        if (state.backend)
            return state.backend;
        // A module that exists but does not load ends the search; the second folder is not tried.
        log().error(QStringLiteral("The audio output module %1 could not be loaded: %2").arg(candidate, loader->errorString()));
        return nullptr;
    }
    log().error(QStringLiteral("The audio output module %1 is missing; audio cannot be played").arg(name));
    return nullptr;
}

bool isAudioOutputBackendLoaded()
{
    // Asking does not trigger loading.
    return loaded().backend != nullptr;
}

} // namespace orvella::core
