/*
 * Asks a PulseAudio server over a main loop of its own what the default devices offer, and carries
 * the answer as one line of text. The server info callback first stores the names of the default
 * source and sink; two lookups by those names then follow, and their callbacks fill the same
 * ProbeState. Callbacks run only while the loop is dispatched on the calling thread, so that state
 * needs no lock.
 */
#include "os/permissions/SoundServerProbe.h"

#include <QElapsedTimer>
#include <QList>

#include <functional>

namespace orvella::os {

namespace {

struct ProbeState
{
    QByteArray defaultSource;
    QByteArray defaultSink;
    bool serverInfoDone = false;
    // Raised before each lookup is sent and lowered when its list ends or the request cannot be
    // made, so zero means nothing is left to wait for.
    int pendingLookups = 0;
    bool sourceFound = false;
    bool sourceIsMonitor = false;
    bool monitorFound = false;
};

void onServerInfo(pa_context *, const pa_server_info *info, void *userdata)
{
    auto *state = static_cast<ProbeState *>(userdata);
    if (info) {
        state->defaultSource = info->default_source_name ? info->default_source_name : "";
        state->defaultSink = info->default_sink_name ? info->default_sink_name : "";
    }
    // Set even when `info` is null, so that a failed request ends the wait instead of using up the
    // time limit.
    state->serverInfoDone = true;
}

void onSource(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *state = static_cast<ProbeState *>(userdata);
    // A source that exists brings two calls: one with its info and eol 0, then one with eol above
    // zero. An error brings a negative eol. Either non-zero value ends the lookup, and `info` is
    // not to be read then.
    if (eol != 0) {
        --state->pendingLookups;
        return;
    }
    if (info) {
        state->sourceFound = true;
        state->sourceIsMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
}

void onMonitor(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *state = static_cast<ProbeState *>(userdata);
    if (eol != 0) {
        --state->pendingLookups;
        return;
    }
    if (info && info->monitor_of_sink != PA_INVALID_INDEX)
        state->monitorFound = true;
}

} // namespace

AudioDeviceAvailability askSoundServer(const PulseAudioClient &pa)
{
    AudioDeviceAvailability result;
    pa_mainloop *loop = pa.mainloop_new();
    if (!loop)
        return result;
    pa_context *context = pa.context_new(pa.mainloop_get_api(loop), "Orvella permission check");
    ProbeState state;
    // One clock serves all three waits: if connecting takes 1500 ms, the lookups share the
    // remaining 500 ms.
    QElapsedTimer clock;
    clock.start();
    auto iterateUntil = [&](const std::function<bool()> &done) {
        // Each round waits at most 100 ms, so the whole probe ends within about two seconds
        // even when the server stops answering.
        while (!done()) {
            if (clock.elapsed() > 2000 || pa.mainloop_prepare(loop, 100000) < 0 || pa.mainloop_poll(loop) < 0
                || pa.mainloop_dispatch(loop) < 0)
                return false;
        }
        return true;
    };

    // Without autospawn the check only looks for a server and does not start one.
    if (context && pa.context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        // The wait also ends when the connection fails, hence the second look at the state.
        const bool ready = iterateUntil([&] {
            const auto s = pa.context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }) && pa.context_get_state(context) == PA_CONTEXT_READY;
        if (ready) {
            result.soundServerReachable = true;
            if (pa_operation *op = pa.context_get_server_info(context, &onServerInfo, &state))
                pa.operation_unref(op);
            iterateUntil([&] { return state.serverInfoDone; });
            if (!state.defaultSource.isEmpty()) {
                ++state.pendingLookups;
                if (pa_operation *op = pa.context_get_source_info_by_name(context, state.defaultSource.constData(), &onSource, &state))
                    pa.operation_unref(op);
                else
                    --state.pendingLookups;
            }
            if (!state.defaultSink.isEmpty()) {
                // A sink named "speakers" is expected to have its monitor source under
                // "speakers.monitor".
                const QByteArray monitor = state.defaultSink + ".monitor";
                ++state.pendingLookups;
                if (pa_operation *op = pa.context_get_source_info_by_name(context, monitor.constData(), &onMonitor, &state))
                    pa.operation_unref(op);
                else
                    --state.pendingLookups;
            }
            // When time runs out, whatever was not answered stays false and counts as not
            // available.
            iterateUntil([&] { return state.pendingLookups <= 0; });
            result.microphone = state.sourceFound && !state.sourceIsMonitor;
            result.systemAudio = state.monitorFound;
        }
        pa.context_disconnect(context);
    }
    // The context uses the loop's API, so it has to go before the loop is freed.
    if (context)
        pa.context_unref(context);
    pa.mainloop_free(loop);
    return result;
}

QByteArray encodeAvailability(const AudioDeviceAvailability &availability)
{
    return QByteArray::number(int(availability.soundServerReachable)) + ' ' + QByteArray::number(int(availability.microphone))
           + ' ' + QByteArray::number(int(availability.systemAudio)) + '\n';
}

std::optional<AudioDeviceAvailability> decodeAvailability(const QByteArray &answer)
{
    // The line end shows that the answer is whole; "1 1 0" without it is refused as cut off.
    if (!answer.endsWith('\n'))
        return std::nullopt;
    // Exactly one space may separate the fields: a doubled one yields an empty fourth field, and
    // the answer is refused.
    const QList<QByteArray> fields = answer.chopped(1).split(' ');
    if (fields.size() != 3)
        return std::nullopt;
    bool flags[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (fields[i] != "0" && fields[i] != "1")
            return std::nullopt;
        flags[i] = fields[i] == "1";
    }
    // A server that cannot be reached offers no device.
    if (!flags[0] && (flags[1] || flags[2]))
        return std::nullopt;
    return AudioDeviceAvailability{flags[0], flags[1], flags[2]};
}

} // namespace orvella::os
