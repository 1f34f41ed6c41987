#pragma once

#include <QString>
#include <QtPlugin>

#include <functional>
#include <memory>

namespace orvella::core {

// One open stream to the sound output, pushed from the main thread. Purely abstract, so that
// the module that implements it needs nothing of the program.
class AudioOutputStream
{
public:
    virtual ~AudioOutputStream() = default;

    // 4 for float samples, 2 for 16-bit ones (when the device takes no float).
    virtual int bytesPerSample() const = 0;
    virtual qint64 bufferSize() const = 0;
    virtual qint64 bytesFree() const = 0;
    virtual qint64 write(const char *data, qint64 size) = 0;
    virtual void stop() = 0;

    // Called on the main thread when the output fails while it plays.
    std::function<void()> failureHandler;
};

// The sound output behind the playback engine. It lives in a module of its own (with Qt
// Multimedia and the sound server's libraries behind it), loaded when playback is first asked
// for, so that the program does not carry it while it only sits in the tray.
class AudioOutputBackend
{
public:
    virtual ~AudioOutputBackend() = default;

    virtual bool hasOutputDevice() const = 0;
    // Opens the default output for mono audio at `sampleRate`, float when the device takes it,
    // with a buffer of `bufferMilliseconds`. None when there is no output device.
    virtual std::unique_ptr<AudioOutputStream> openDefaultOutput(int sampleRate, int bufferMilliseconds) = 0;
};

// Loads the module on first use (main thread); none when it cannot be loaded, which is logged.
AudioOutputBackend *audioOutputBackend();
// Whether the module is loaded in this process.
bool isAudioOutputBackendLoaded();

// File name of the module, beside the program or in its library folder.
inline constexpr char kAudioOutputModuleName[] = "liborvella_playback_output.so";

} // namespace orvella::core

#define OrvellaAudioOutputBackend_iid "app.orvella.AudioOutputBackend/1"
Q_DECLARE_INTERFACE(orvella::core::AudioOutputBackend, OrvellaAudioOutputBackend_iid)
