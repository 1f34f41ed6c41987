// The module's one exported symbol: the program resolves it by name after loading the module.
#include "core/transcription/SpeechEngineModule.h"
#include "speechengines/EngineLog.h"
#include "speechengines/PocketSphinxRecognizer.h"
#include "speechengines/WhisperRecognizer.h"

#include <atomic>

namespace orvella::core {

namespace {

// Null until the entry function stores the program's function; atomic, so one thread may log while
// another stores it.
std::atomic<SpeechEngineLogFunction> programLog{nullptr};

// Chooses the engine by kind: whatever is not whisper goes to PocketSphinx.
class SpeechEngines final : public SpeechEngineModule
{
public:
    std::shared_ptr<SpeechRecognitionModel> load(const SpeechModelFiles &model) const override
    {
        if (model.engine == SpeechEngineKind::whisper)
            return WhisperRecognitionModel::loadFile(model.files.modelFile, model.identifier, model.displayName);
        return PocketSphinxRecognitionModel::load(model);
    }
};

} // namespace

void logEngineWarning(const QString &message)
{
    // Read once into a local, so the pointer tested is the pointer called; without one the message
    // is dropped.
    if (const SpeechEngineLogFunction log = programLog.load())
        log(message);
}

} // namespace orvella::core

extern "C" __attribute__((visibility("default"))) const orvella::core::SpeechEngineModule *
orvella_speech_engine_module(int interfaceVersion, orvella::core::SpeechEngineLogFunction log)
{
    // A mismatch returns before the log function is stored.
    if (interfaceVersion != orvella::core::kSpeechEngineModuleInterface)
        return nullptr;
    orvella::core::programLog = log;
    // Built on the first matching call and shared by later ones; the caller must not delete it.
    static const orvella::core::SpeechEngines engines;
    return &engines;
}
