/*
 * Records the microphone and the system's sound output through PulseAudio, as mono 32-bit float
 * samples. start() brings up a threaded main loop, a context on it and up to two record streams,
 * waiting under the loop's lock for each to become ready. The callbacks run on the loop's own
 * thread: samples go straight to onAudio there, while warnings are queued to the manager's thread.
 * The atomics in each stream carry its state between the two threads. stop() and the destructor go
 * through shutDown(), which releases streams, context and loop in that order.
 */
#include "core/audio/AudioCaptureManager.h"

#include "platform/Logger.h"
#include "platform/PulseAudioClient.h"

#include <QCoreApplication>
#include <QPointer>

#include <array>
#include <atomic>
#include <vector>

namespace orvella::core {

namespace {

const Logger &captureLog()
{
    static const Logger log{QStringLiteral("AudioCapture")};
    return log;
}

// Holds the threaded main loop's lock for a scope.
class LoopLock
{
public:
    // Only for threads other than the loop's own: callbacks already run with the lock held, and
    // PulseAudio does not allow them to take it.
    LoopLock(const PulseAudioClient &pa, pa_threaded_mainloop *loop)
        : m_pa(pa)
        , m_loop(loop)
    {
        m_pa.threaded_mainloop_lock(m_loop);
    }
    ~LoopLock() { m_pa.threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;

private:
    const PulseAudioClient &m_pa;
    pa_threaded_mainloop *m_loop;
};

// Filled in by the reply callback on the loop's thread while the asking thread waits. It lives on
// the asker's stack, which works because wait() returns only once the operation is over. A source
// the server does not know leaves found false.
struct SourceLookup
{
    const PulseAudioClient *pa = nullptr;
    pa_threaded_mainloop *loop = nullptr;
    bool done = false;
    bool found = false;
    bool isMonitor = false;
};

struct ServerLookup
{
    const PulseAudioClient *pa = nullptr;
    pa_threaded_mainloop *loop = nullptr;
    bool done = false;
    QString defaultSource;
    QString defaultSink;
};

} // namespace

struct AudioCaptureManager::Impl
{
    struct Stream
    {
        Impl *owner = nullptr;
        AudioSource source = AudioSource::microphone;
        pa_stream *stream = nullptr;
        QString device;
        std::atomic<qint64> samples{0};
        std::atomic<bool> stopping{false};
        std::atomic<bool> ready{false}; // a failure before this is a failed start, not a lost device
        // Holes the server reports (lost data) are filled with silence so the timeline of a
        // source keeps its length; this buffer is reused between callbacks.
        std::vector<float> silence;
    };

    AudioCaptureManager *q = nullptr;
    PulseAudioClientSource client;
    const PulseAudioClient *pa = nullptr; // set by the first start
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    std::array<std::unique_ptr<Stream>, 2> streams;
    std::atomic<bool> stopping{false};

    static int index(AudioSource source) { return source == AudioSource::microphone ? 0 : 1; }

    // Called on the loop's thread. The queued call moves the report to the manager's thread, so
    // onCaptureWarning and the signal do not run here under the loop's lock.
    void postWarning(const AudioCaptureError &warning)
    {
        QPointer<AudioCaptureManager> target(q);
        QMetaObject::invokeMethod(
            q,
            [target, warning] {
                if (target)
                    target->reportWarning(warning);
            },
            Qt::QueuedConnection);
    }

    // Signals on each state change, which is what wakes the connection loop in start(). A failure
    // becomes a warning only once a stream has been opened; before that, start() sees the bad
    // state itself and turns it into its own error.
    static void contextState(pa_context *context, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        const PulseAudioClient *pa = self->pa;
        const auto state = pa->context_get_state(context);
        if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && !self->stopping && self->hasStreams())
            self->postWarning(AudioCaptureError(AudioCaptureError::Kind::audioServerUnavailable, std::nullopt,
                                                QString::fromUtf8(pa->strerror(pa->context_errno(context)))));
        pa->threaded_mainloop_signal(self->loop, 0);
    }

    bool hasStreams() const { return streams[0] || streams[1]; }

    static void streamState(pa_stream *stream, void *userdata)
    {
        auto *s = static_cast<Stream *>(userdata);
        const PulseAudioClient *pa = s->owner->pa;
        const auto state = pa->stream_get_state(stream);
        // The loss of a stream is reported once: the flag set below stops a second report and
        // makes isCapturing() false for this source. The stream itself is not released here but by
        // shutDown().
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && s->ready && !s->stopping
            && !s->owner->stopping) {
            s->stopping = true;
            captureLog().warning(QStringLiteral("Capture stream of %1 ended: %2")
                                     .arg(audioSourceIdentifier(s->source), s->device));
            s->owner->postWarning(AudioCaptureError(AudioCaptureError::Kind::deviceLost, s->source));
        }
        pa->threaded_mainloop_signal(s->owner->loop, 0);
    }

    // Drains the queued blocks until a peek finds nothing. A null data pointer with a size is a
    // hole, replaced by as many zeros; it has to be dropped like a filled block, or the next peek
    // would return it again. The handler runs on the loop's thread under its lock, so it must not
    // call stop(), which waits for this thread to end.
    static void streamRead(pa_stream *stream, size_t, void *userdata)
    {
        auto *s = static_cast<Stream *>(userdata);
        const PulseAudioClient *pa = s->owner->pa;
        for (;;) {
            const void *data = nullptr;
            size_t bytes = 0;
            if (pa->stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            const auto count = static_cast<qsizetype>(bytes / sizeof(float));
            // fetch_add() returns the count before this block, which is the position of its first
            // sample. With blocks of 3840 and then 1920 bytes, at 4 bytes a sample, the handler
            // gets position 0 with 960 samples and then position 960 with 480. The count also
            // advances when no handler is set.
            const qint64 first = s->samples.fetch_add(count);
            auto &handler = s->owner->q->onAudio;
            if (handler) {
                if (data) {
                    // The samples belong to PulseAudio until stream_drop(); a handler that needs
                    // them later has to copy them.
                    handler(s->source, first, std::span<const float>(static_cast<const float *>(data), size_t(count)));
                } else {
                    s->silence.assign(size_t(count), 0.0f);
                    handler(s->source, first, std::span<const float>(s->silence.data(), s->silence.size()));
                }
            }
            pa->stream_drop(stream);
        }
    }

    static void serverInfo(pa_context *, const pa_server_info *info, void *userdata)
    {
        auto *lookup = static_cast<ServerLookup *>(userdata);
        const PulseAudioClient *pa = lookup->pa;
        if (info) {
            lookup->defaultSource = QString::fromUtf8(info->default_source_name ? info->default_source_name : "");
            lookup->defaultSink = QString::fromUtf8(info->default_sink_name ? info->default_sink_name : "");
        }
        lookup->done = true;
        pa->threaded_mainloop_signal(lookup->loop, 0);
    }

    static void sourceInfo(pa_context *, const pa_source_info *info, int eol, void *userdata)
    {
        auto *lookup = static_cast<SourceLookup *>(userdata);
        const PulseAudioClient *pa = lookup->pa;
        // The reply comes in parts: a call with the source and eol at 0, then one with eol nonzero
        // that carries no source. A name the server cannot find brings only the latter.
        if (eol != 0) {
            lookup->done = true;
            pa->threaded_mainloop_signal(lookup->loop, 0);
            return;
        }
        if (info) {
            lookup->found = true;
            lookup->isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
        }
    }

    // Waits (with the lock held) until an operation has finished.
    void wait(pa_operation *operation)
    {
        if (!operation)
            return;
        // threaded_mainloop_wait() releases the lock while it sleeps, which lets the callbacks
        // run. It can also wake for an unrelated signal, hence the loop around it.
        while (pa->operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa->threaded_mainloop_wait(loop);
        pa->operation_unref(operation);
    }

    SourceLookup lookUpSource(const QString &name)
    {
        SourceLookup lookup;
        lookup.pa = pa;
        lookup.loop = loop;
        if (name.isEmpty())
            return lookup;
        const QByteArray utf8 = name.toUtf8();
        wait(pa->context_get_source_info_by_name(context, utf8.constData(), &Impl::sourceInfo, &lookup));
        return lookup;
    }

    // Opens one record stream; on failure returns the error instead of throwing so the
    // caller can decide between a warning and a failed start. Lock held.
    std::optional<AudioCaptureError> openStream(AudioSource source, const QString &device, int fragmentMs)
    {
        // Goes into streams only once it is ready. Until then this function owns it while the
        // callbacks hold a bare pointer to it, so a failure after they are set must go through
        // dropStream() before the entry is destroyed.
        auto entry = std::make_unique<Stream>();
        entry->owner = this;
        entry->source = source;
        entry->device = device;

        pa_sample_spec sampleFormat;
        sampleFormat.format = PA_SAMPLE_FLOAT32LE;
        sampleFormat.rate = kCaptureSampleRate;
        sampleFormat.channels = 1;
        const QByteArray streamName = source == AudioSource::microphone ? QByteArrayLiteral("Microphone")
                                                                        : QByteArrayLiteral("System Audio");
        entry->stream = pa->stream_new(context, streamName.constData(), &sampleFormat, nullptr);
        if (!entry->stream)
            return AudioCaptureError(AudioCaptureError::Kind::streamFailed, source,
                                     QString::fromUtf8(pa->strerror(pa->context_errno(context))));
        pa->stream_set_state_callback(entry->stream, &Impl::streamState, entry.get());
        pa->stream_set_read_callback(entry->stream, &Impl::streamRead, entry.get());

        // With -1 the server picks the value; only fragsize is asked for, the amount delivered at
        // a time. Requests below 10 ms count as 10 ms, which is a hundredth of the sample rate in
        // samples, times four bytes.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(qMax(10, fragmentMs) * kCaptureSampleRate / 1000 * int(sizeof(float)));
        const QByteArray deviceUtf8 = device.toUtf8();
        // DONT_MOVE: when the device goes away the stream fails instead of silently following
        // the server to another device.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa->stream_connect_record(entry->stream, deviceUtf8.constData(), &attr, flags) < 0) {
            const QString reason = QString::fromUtf8(pa->strerror(pa->context_errno(context)));
            dropStream(*entry);
            return AudioCaptureError(AudioCaptureError::Kind::streamFailed, source, reason);
        }
        for (;;) {
            const auto state = pa->stream_get_state(entry->stream);
            if (state == PA_STREAM_READY) {
                entry->ready = true;
                break;
            }
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
                const QString reason = QString::fromUtf8(pa->strerror(pa->context_errno(context)));
                entry->stopping = true;
                dropStream(*entry);
                return AudioCaptureError(AudioCaptureError::Kind::streamFailed, source, reason);
            }
            pa->threaded_mainloop_wait(loop);
        }
        streams[index(source)] = std::move(entry);
        return std::nullopt;
    }

    // Takes a stream out of service; the lock must be held. The callbacks are detached before the
    // disconnect, so the resulting state change is not taken for a lost device and nothing reaches
    // the entry afterwards. Clearing the pointer makes a second call do nothing.
    static void dropStream(Stream &entry)
    {
        const PulseAudioClient *pa = entry.owner->pa;
        if (!entry.stream)
            return;
        entry.stopping = true;
        pa->stream_set_state_callback(entry.stream, nullptr, nullptr);
        pa->stream_set_read_callback(entry.stream, nullptr, nullptr);
        if (pa->stream_get_state(entry.stream) == PA_STREAM_READY)
            pa->stream_disconnect(entry.stream);
        pa->stream_unref(entry.stream);
        entry.stream = nullptr;
    }

    // Does nothing without a loop, so it can be called repeatedly and also before the first start,
    // when pa is still null.
    void shutDown()
    {
        if (!loop)
            return;
        // Set before the lock is requested, since a callback may be running at this moment and
        // would otherwise post a warning for an ending that is intended.
        stopping = true;
        {
            LoopLock lock(*pa, loop);
            for (auto &entry : streams) {
                if (entry)
                    dropStream(*entry);
            }
            if (context) {
                pa->context_set_state_callback(context, nullptr, nullptr);
                pa->context_disconnect(context);
                pa->context_unref(context);
                context = nullptr;
            }
        }
        // Has to come after the lock is released: it waits for the loop's thread to finish, and
        // that thread needs the lock to get there.
        pa->threaded_mainloop_stop(loop);
        pa->threaded_mainloop_free(loop);
        loop = nullptr;
        // Streams are kept until here: the read callback may still have been running.
        for (auto &entry : streams)
            entry.reset();
    }
};

AudioCaptureManager::AudioCaptureManager(QObject *parent)
    : AudioCaptureManager(&pulseAudioClient, parent)
{
}

AudioCaptureManager::AudioCaptureManager(PulseAudioClientSource client, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    d->q = this;
    d->client = std::move(client);
}

AudioCaptureManager::~AudioCaptureManager()
{
    d->shutDown();
}

void AudioCaptureManager::start(const AudioCaptureOptions &options)
{
    stop();
    m_warning.reset();
    d->stopping = false;

    try {
        d->pa = &d->client();
    } catch (const PulseAudioClientUnavailable &error) {
        captureLog().error(QStringLiteral("Capture could not start: %1").arg(error.message()));
        throw AudioCaptureError(AudioCaptureError::Kind::audioServerUnavailable, std::nullopt, error.message());
    }
    const PulseAudioClient *pa = d->pa;
    d->loop = pa->threaded_mainloop_new();
    if (!d->loop)
        throw AudioCaptureError(AudioCaptureError::Kind::audioServerUnavailable);
    pa_mainloop_api *api = pa->threaded_mainloop_get_api(d->loop);
    const QByteArray appName = QCoreApplication::applicationName().isEmpty()
                                   ? QByteArrayLiteral("Orvella")
                                   : QCoreApplication::applicationName().toUtf8();

    std::vector<AudioCaptureError> problems;
    {
        if (pa->threaded_mainloop_start(d->loop) < 0) {
            pa->threaded_mainloop_free(d->loop);
            d->loop = nullptr;
            throw AudioCaptureError(AudioCaptureError::Kind::audioServerUnavailable);
        }
        // Held to the end of this block and given up only inside the waits. Once the first stream
        // is ready, those waits let it deliver, so onAudio may be called before start() returns.
        // The block ends before shutDown() is called below, because the loop must not be stopped
        // under a lock held here.
        LoopLock lock(*d->pa, d->loop);
        d->context = pa->context_new(api, appName.constData());
        pa->context_set_state_callback(d->context, &Impl::contextState, d.get());
        bool ready = false;
        if (pa->context_connect(d->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            for (;;) {
                const auto state = pa->context_get_state(d->context);
                if (state == PA_CONTEXT_READY) {
                    ready = true;
                    break;
                }
                if (!PA_CONTEXT_IS_GOOD(state))
                    break;
                pa->threaded_mainloop_wait(d->loop);
            }
        }
        if (!ready) {
            const QString reason = QString::fromUtf8(pa->strerror(pa->context_errno(d->context)));
            problems.emplace_back(AudioCaptureError::Kind::audioServerUnavailable, std::nullopt, reason);
        } else {
            ServerLookup server;
            server.pa = d->pa;
            server.loop = d->loop;
            d->wait(pa->context_get_server_info(d->context, &Impl::serverInfo, &server));

            if (options.microphone) {
                const QString name = options.microphoneSourceName.isEmpty() ? server.defaultSource
                                                                            : options.microphoneSourceName;
                const SourceLookup found = d->lookUpSource(name);
                // A default source that is a monitor means there is no input device at all;
                // recording it as the microphone would silently record the speakers instead.
                if (!found.found || found.isMonitor) {
                    problems.emplace_back(AudioCaptureError::Kind::microphoneUnavailable, AudioSource::microphone);
                } else if (auto error = d->openStream(AudioSource::microphone, name, options.fragmentMilliseconds)) {
                    problems.push_back(*error);
                }
            }
            if (options.systemAudio) {
                const QString sink = options.systemAudioSinkName.isEmpty() ? server.defaultSink
                                                                           : options.systemAudioSinkName;
                // A sink is recorded through its monitor source, named after it: a sink called
                // speakers gives speakers.monitor. An empty name stays empty, so that
                // lookUpSource() answers not found without asking the server, instead of looking
                // for a source called just .monitor.
                const QString monitor = sink.isEmpty() ? QString() : sink + QStringLiteral(".monitor");
                const SourceLookup found = d->lookUpSource(monitor);
                if (!found.found || !found.isMonitor) {
                    problems.emplace_back(AudioCaptureError::Kind::systemAudioUnavailable, AudioSource::systemAudio);
                } else if (auto error = d->openStream(AudioSource::systemAudio, monitor, options.fragmentMilliseconds)) {
                    problems.push_back(*error);
                }
            }
        }
    }

    // One working source is enough: the problem of the other becomes a warning. With none, the
    // first problem is thrown, which is the microphone's if both were asked for and failed.
    if (!isCapturing()) {
        d->shutDown();
        if (problems.empty())
            throw AudioCaptureError(AudioCaptureError::Kind::message, std::nullopt,
                                    tr("No audio source was selected for recording."));
        captureLog().error(QStringLiteral("Capture could not start: %1").arg(problems.front().localizedDescription()));
        throw problems.front();
    }
    for (const auto &problem : problems) {
        captureLog().warning(problem.localizedDescription());
        reportWarning(problem);
    }
}

void AudioCaptureManager::stop()
{
    d->shutDown();
}

bool AudioCaptureManager::isCapturing() const
{
    return isCapturing(AudioSource::microphone) || isCapturing(AudioSource::systemAudio);
}

bool AudioCaptureManager::isCapturing(AudioSource source) const
{
    const auto &entry = d->streams[Impl::index(source)];
    return d->loop && entry && !entry->stopping;
}

QString AudioCaptureManager::deviceName(AudioSource source) const
{
    const auto &entry = d->streams[Impl::index(source)];
    return isCapturing(source) ? entry->device : QString();
}

qint64 AudioCaptureManager::capturedSamples(AudioSource source) const
{
    // A lost source still reports what it had captured, as its entry stays; after stop() the
    // entries are gone and the result is 0.
    const auto &entry = d->streams[Impl::index(source)];
    return entry ? entry->samples.load() : 0;
}

std::optional<AudioCaptureError> AudioCaptureManager::captureWarning() const
{
    return m_warning;
}

void AudioCaptureManager::reportWarning(const AudioCaptureError &warning)
{
    // Stored first, so that the callback and the slots already find it in captureWarning(). It
    // stays until a later warning replaces it or start() clears it.
    m_warning = warning;
    if (onCaptureWarning)
        onCaptureWarning(m_warning);
    Q_EMIT captureWarningChanged();
}

} // namespace orvella::core
