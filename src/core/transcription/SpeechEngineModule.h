#pragma once

#include "core/models/WhisperModel.h"
#include "core/transcription/SpeechRecognizer.h"

#include <memory>

namespace orvella::core {

// A model as the engines load it: which engine, its files, and the names its errors carry.
struct SpeechModelFiles
{
    SpeechEngineKind engine = SpeechEngineKind::whisper;
    QString identifier;
    QString displayName;
    WhisperModel::EngineFiles files;
};

// The speech engines (PocketSphinx and whisper.cpp, with the numeric libraries behind them)
// live in a module loaded when a model is first loaded, so that the program does not load
// them at every start while it only sits in the tray. The interface is purely abstract: the
// module needs nothing of the program but what it is handed.
class SpeechEngineModule
{
public:
    virtual ~SpeechEngineModule() = default;
    // Loads the model's files with its engine. Throws ModelLoadError when the engine refuses
    // them. Any thread.
    virtual std::shared_ptr<SpeechRecognitionModel> load(const SpeechModelFiles &model) const = 0;
};

// Receives the engines' warnings and errors for the program's log.
using SpeechEngineLogFunction = void (*)(const QString &message);

// Bumped whenever the interface above changes, so a stale module is refused, not misused.
inline constexpr int kSpeechEngineModuleInterface = 3;
// File name of the module, beside the program or in its library folder, and its entry point:
// `const SpeechEngineModule *orvella_speech_engine_module(int interface, SpeechEngineLogFunction)`,
// none when the interface differs.
inline constexpr char kSpeechEngineModuleName[] = "liborvella_speech_engines.so";
inline constexpr char kSpeechEngineModuleEntryPoint[] = "orvella_speech_engine_module";
using SpeechEngineModuleEntryPoint = const SpeechEngineModule *(*)(int, SpeechEngineLogFunction);

// Loads the module on first use (any thread; later calls return the same module). Throws
// ModelLoadError (rejected, naming `model`) when it is missing or cannot be loaded.
const SpeechEngineModule &speechEngineModule(const SpeechModelFiles &model);
// Whether the module is loaded in this process.
bool isSpeechEngineModuleLoaded();
// Serves `module` in place of the module file's from now on (none: the file's again), for a
// program that brings engines of its own, as tests do with scripted ones. Models loaded
// before stay as they are.
void substituteSpeechEngineModule(const SpeechEngineModule *module);
// The module served in place of the file's, none when there is none.
const SpeechEngineModule *substitutedSpeechEngineModule();

} // namespace orvella::core
