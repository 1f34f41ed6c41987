#pragma once

#include "core/audio/VoiceActivitySegmenter.h"
#include "core/config/OrvellaConfiguration.h"
#include "core/library/TranscriptEntry.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>

#include <functional>
#include <memory>
#include <span>

namespace orvella::core {

class SessionService;
class TranscriptionEngine;
class TranscriptionPool;

// Transcribes imported audio as it is decoded: speech is cut by voice activity with the
// configuration's thresholds and each segment is decoded by the transcription engine of the
// configured model.
class DefaultAudioImportTranscriber
{
public:
    using ConfigurationProvider = std::function<OrvellaConfiguration()>;

    // One file's transcription. `append` and `finish` block (they run the engine) and are
    // called on one worker thread. The segments are decoded on a pool of decoders as they are
    // cut; `finish` waits for them and returns the entries in order of their start times.
    class Stream
    {
    public:
        // Each segment's entry as soon as it and every segment before it are decoded, in
        // order, one call at a time, on a decoder's thread or in `finish`; empty text when
        // nothing was recognised. Times are the stream's, ids are not given yet.
        using Delivery = std::function<void(const TranscriptEntry &entry)>;

        void append(std::span<const float> samples);
        QList<TranscriptEntry> finish();
        ~Stream();

    private:
        friend class DefaultAudioImportTranscriber;
        Stream(std::shared_ptr<TranscriptionEngine> engine, VoiceActivitySettings settings, QDateTime startedAt,
               CancellationToken token, Delivery delivery);
        void transcribe(std::vector<SpeechSegment> segments);
        // What an entry of the pool becomes in the transcript (but its id).
        void complete(TranscriptEntry &entry) const;

        std::shared_ptr<TranscriptionEngine> m_engine;
        std::unique_ptr<TranscriptionPool> m_pool; // made with the first segment, on the worker thread
        std::shared_ptr<void> m_modelInUse;
        VoiceActivitySegmenter m_segmenter;
        QDateTime m_startedAt;
        CancellationToken m_token;
        Delivery m_delivery;
        QList<TranscriptEntry> m_entries;
    };

    // `engine`: the engine to start with; a file whose configuration names another model (or
    // other languages) gets an engine of its own, kept for the files after it.
    // `configurationProvider` none: the default configuration.
    explicit DefaultAudioImportTranscriber(std::shared_ptr<TranscriptionEngine> engine,
                                           ConfigurationProvider configurationProvider = {});

    // Reads the configuration (main thread) for one file.
    OrvellaConfiguration configuration() const;
    // Main thread, or the worker thread that runs the stream when nothing else uses this
    // transcriber.
    std::unique_ptr<Stream> begin(const OrvellaConfiguration &configuration, QDateTime startedAt, CancellationToken token,
                                  Stream::Delivery delivery = {});

private:
    std::shared_ptr<TranscriptionEngine> m_engine;
    ConfigurationProvider m_configurationProvider;
};

// Where imported sessions are written: a session store over the open library. The readiness
// check waits for the library to open and throws when it cannot.
class DefaultAudioImportPersister
{
public:
    using StoreProvider = std::function<std::shared_ptr<SessionService>()>;
    using LibraryReadyCheck = std::function<QCoro::Task<>()>;

    explicit DefaultAudioImportPersister(StoreProvider storeProvider, LibraryReadyCheck requireLibraryReady = {});

    // Awaits the readiness check, then returns a store. Throws LibraryNotOpenError when no
    // store can be made.
    QCoro::Task<std::shared_ptr<SessionService>> prepareStore();

private:
    StoreProvider m_storeProvider;
    LibraryReadyCheck m_requireLibraryReady;
};

} // namespace orvella::core
