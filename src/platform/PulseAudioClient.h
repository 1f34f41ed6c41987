#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

#include <pulse/pulseaudio.h>

namespace orvella {

// The sound server's client library (libpulse), loaded the first time the program talks to the
// sound server instead of at start-up: the program sitting in the tray does not carry it nor
// the codec libraries behind it. Only the declarations come from its headers; the program does
// not link it.
//
// Each member is the library function of the same name without its "pa_" prefix.
#define ORVELLA_PULSE_AUDIO_FUNCTIONS(X)                                                                              \
    X(mainloop_new) X(mainloop_get_api) X(mainloop_prepare) X(mainloop_poll) X(mainloop_dispatch) X(mainloop_free)    \
    X(threaded_mainloop_new) X(threaded_mainloop_free) X(threaded_mainloop_start) X(threaded_mainloop_stop)           \
    X(threaded_mainloop_lock) X(threaded_mainloop_unlock) X(threaded_mainloop_wait) X(threaded_mainloop_signal)       \
    X(threaded_mainloop_get_api)                                                                                      \
    X(context_new) X(context_connect) X(context_disconnect) X(context_unref) X(context_get_state)                     \
    X(context_set_state_callback) X(context_errno) X(context_get_server_info) X(context_get_source_info_by_name)      \
    X(operation_unref) X(operation_get_state)                                                                         \
    X(stream_new) X(stream_set_state_callback) X(stream_set_read_callback) X(stream_connect_record)                  \
    X(stream_get_state) X(stream_peek) X(stream_drop) X(stream_disconnect) X(stream_unref)                            \
    X(strerror)

// The client library could not be loaded, or lacks a function the program uses. `what()` and
// `message()` name the library and the loader's reason.
class PulseAudioClientUnavailable : public std::runtime_error
{
public:
    explicit PulseAudioClientUnavailable(const QString &message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {
    }
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

struct PulseAudioClient
{
#define ORVELLA_PULSE_AUDIO_MEMBER(name) decltype(&::pa_##name) name = nullptr;
    ORVELLA_PULSE_AUDIO_FUNCTIONS(ORVELLA_PULSE_AUDIO_MEMBER)
#undef ORVELLA_PULSE_AUDIO_MEMBER

    // The file the process loads: the library's versioned name, found where the system keeps it.
    static constexpr const char *kLibraryFileName = "libpulse.so.0";

    // Loads `fileName` (a library name or a path) and resolves every function. The library
    // stays loaded for the life of the process: its threads and exit handlers would outlive an
    // unload. Throws PulseAudioClientUnavailable.
    static std::unique_ptr<const PulseAudioClient> load(const QString &fileName);
};

// Hands out the client library; throws PulseAudioClientUnavailable when it cannot be had.
using PulseAudioClientSource = std::function<const PulseAudioClient &()>;

// The process's client library (kLibraryFileName), loaded by the first call, from any thread.
// A failed load throws PulseAudioClientUnavailable and is tried again by the next call, so a
// library installed meanwhile is found.
const PulseAudioClient &pulseAudioClient();

} // namespace orvella
