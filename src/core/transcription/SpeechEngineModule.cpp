#include "core/transcription/SpeechEngineModule.h"

#include "core/transcription/TranscriptionError.h"
#include "platform/Logger.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QMutex>

#include <atomic>
#include <memory>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("Transcription")};
    return logger;
}

void logEngineMessage(const QString &message)
{
    log().warning(message);
}

QMutex loadMutex;
// The module's library and its interface, kept for the life of the process once loaded: the
// loaded models' code lives in it, so it is never unloaded nor deleted.
QLibrary *moduleLibrary = nullptr; // guarded by loadMutex
const SpeechEngineModule *loadedModule = nullptr; // guarded by loadMutex
std::atomic<bool> moduleLoaded{false};
const SpeechEngineModule *substitute = nullptr; // guarded by loadMutex

// The loaded library with its interface in `module`, or none with the problem; a library that
// does not serve this program is unloaded again.
std::unique_ptr<QLibrary> loadModule(const SpeechEngineModule *&module, QString &problem)
{
    // Beside the program in a build, in the program's library folder when installed.
    const QString programs = QCoreApplication::applicationDirPath();
    const QString name = QLatin1String(kSpeechEngineModuleName);
    for (const QString &candidate : {programs + QLatin1Char('/') + name, programs + QStringLiteral("/../lib/orvella/") + name}) {
        if (!QFileInfo::exists(candidate))
            continue;
        auto library = std::make_unique<QLibrary>(candidate);
        const auto entry = reinterpret_cast<SpeechEngineModuleEntryPoint>(library->resolve(kSpeechEngineModuleEntryPoint));
        if (!entry) {
            problem = library->errorString();
            library->unload();
            return nullptr;
        }
        module = entry(kSpeechEngineModuleInterface, &logEngineMessage);
        if (!module) {
            problem = QStringLiteral("%1 was built for another version of the program").arg(candidate);
            library->unload();
            return nullptr;
        }
        return library;
    }
    problem = QStringLiteral("%1 is missing").arg(name);
    return nullptr;
}

} // namespace

const SpeechEngineModule &speechEngineModule(const SpeechModelFiles &model)
{
    QMutexLocker lock(&loadMutex);
    if (substitute)
        return *substitute;
    if (!moduleLibrary) {
        QString problem;
        const SpeechEngineModule *module = nullptr;
        std::unique_ptr<QLibrary> library = loadModule(module, problem);
        if (!library) {
            // Tried again at the next load: a module put back in place is then found.
            log().error(QStringLiteral("The speech engine module could not be loaded: %1").arg(problem));
            throw ModelLoadError(ModelLoadError::Reason::rejected, model.identifier,
                                 QStringLiteral("The transcription engine for %1 could not be loaded.").arg(model.displayName));
        }
        moduleLibrary = library.release();
        loadedModule = module;
        moduleLoaded = true;
    }
    return *loadedModule;
}

bool isSpeechEngineModuleLoaded()
{
    return moduleLoaded;
}

void substituteSpeechEngineModule(const SpeechEngineModule *module)
{
    QMutexLocker lock(&loadMutex);
    substitute = module;
}

const SpeechEngineModule *substitutedSpeechEngineModule()
{
    QMutexLocker lock(&loadMutex);
    return substitute;
}

} // namespace orvella::core
