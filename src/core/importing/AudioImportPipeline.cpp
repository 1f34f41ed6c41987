/*
 * Feeds decoded audio through voice activity detection into a pool of transcription decoders, and
 * finds the store for the result. The transcriber's begin() makes a Stream for one file; append()
 * then takes the samples in order, and finish() flushes the last speech, waits for the pool and
 * returns the numbered entries. The engine is shared between streams and replaced when a file's
 * configuration needs another. The persister is independent of this: it waits for the library and
 * then asks for a store.
 */
#include "core/importing/AudioImportPipeline.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionService.h"
#include "core/transcription/TranscriptionEngine.h"
#include "core/transcription/TranscriptionPool.h"

namespace orvella::core {

DefaultAudioImportTranscriber::Stream::Stream(std::shared_ptr<TranscriptionEngine> engine, VoiceActivitySettings settings,
                                              QDateTime startedAt, CancellationToken token, Delivery delivery)
    : m_engine(std::move(engine))
    // An imported file is a recording of other people (a call, a meeting), not of the person at
    // this computer's microphone: its speech is filed as the call's, whose speakers are identified.
    , m_segmenter(AudioSource::systemAudio, settings)
    , m_startedAt(std::move(startedAt))
    , m_token(std::move(token))
    , m_delivery(std::move(delivery))
{
}

// Members are destroyed in reverse order of declaration, so m_delivery and m_startedAt would go
// before m_pool while a decoder may still be calling the lambda that uses them. Dropping the pool
// first prevents that.
DefaultAudioImportTranscriber::Stream::~Stream()
{
    // Its decoders hand entries over through this stream until they have stopped.
    m_pool.reset();
}

void DefaultAudioImportTranscriber::Stream::append(std::span<const float> samples)
{
    transcribe(m_segmenter.process(samples));
}

QList<TranscriptEntry> DefaultAudioImportTranscriber::Stream::finish()
{
    // Speech that runs up to the end of the file is still held by the segmenter; flush() hands it
    // over as a last segment.
    transcribe(m_segmenter.flush());
    // No pool means that no segment was ever cut, so the list is empty.
    if (!m_pool)
        return m_entries;
    for (TranscriptEntry &entry : m_pool->finish()) {
        if (entry.text.trimmed().isEmpty())
            continue;
        // Numbered after blank entries are dropped, so the ids have no gaps: of three entries with
        // a blank second one, the others become 1 and 2.
        entry.id = int(m_entries.size()) + 1;
        complete(entry);
        m_entries.append(std::move(entry));
    }
    m_pool.reset();
    return m_entries;
}

void DefaultAudioImportTranscriber::Stream::complete(TranscriptEntry &entry) const
{
    entry.phase = TranscriptEntryPhase::final;
    entry.source = AudioSource::systemAudio;
    // Turns the offset within the file into a time of day: a start of 12.5 seconds becomes 12500
    // ms after the start of the recording.
    entry.timestamp = m_startedAt.addMSecs(qint64(entry.start * 1000.0));
}

void DefaultAudioImportTranscriber::Stream::transcribe(std::vector<SpeechSegment> segments)
{
    for (SpeechSegment &segment : segments) {
        m_token.checkCancellation();
        // Made on demand, so a file without speech does not start any decoders.
        if (!m_pool) {
            TranscriptionPool::Delivery delivery;
            // The lambda keeps a pointer to this stream, which therefore has to stay at its
            // address for as long as the pool lives. It completes a copy, since the pool passes
            // its entry as const, and hands on blank entries too.
            if (m_delivery)
                delivery = [this](const TranscriptEntry &decoded) {
                    TranscriptEntry entry = decoded;
                    complete(entry);
                    m_delivery(entry);
                };
            m_pool = m_engine->makePool(m_token, std::move(delivery));
        }
        m_pool->submit(std::move(segment));
    }
}

DefaultAudioImportTranscriber::DefaultAudioImportTranscriber(std::shared_ptr<TranscriptionEngine> engine,
                                                             ConfigurationProvider configurationProvider)
    : m_engine(std::move(engine))
    , m_configurationProvider(std::move(configurationProvider))
{
}

OrvellaConfiguration DefaultAudioImportTranscriber::configuration() const
{
    return m_configurationProvider ? m_configurationProvider() : OrvellaConfiguration{};
}

std::unique_ptr<DefaultAudioImportTranscriber::Stream>
DefaultAudioImportTranscriber::begin(const OrvellaConfiguration &configuration, QDateTime startedAt, CancellationToken token,
                                     Stream::Delivery delivery)
{
    const auto wanted = TranscriptionEngineConfiguration::forConfiguration(configuration);
    // A stream holds its own reference to the engine it began with, so replacing it here does not
    // disturb one that is still running.
    if (!m_engine || !m_engine->configuration().sameEngine(wanted))
        m_engine = std::make_shared<TranscriptionEngine>(wanted);
    // The constructor is private and open to this class as a friend; std::make_unique could not
    // call it.
    std::unique_ptr<Stream> stream(
        new Stream(m_engine, VoiceActivitySettings::forConfiguration(configuration), std::move(startedAt), std::move(token),
                   std::move(delivery)));
    // Held by the stream until its destruction, and let go after the pool, which the destructor
    // drops first.
    stream->m_modelInUse = wanted.model.markInUse();
    return stream;
}

DefaultAudioImportPersister::DefaultAudioImportPersister(StoreProvider storeProvider, LibraryReadyCheck requireLibraryReady)
    : m_storeProvider(std::move(storeProvider))
    , m_requireLibraryReady(std::move(requireLibraryReady))
{
}

// A coroutine that uses its members after waiting, so the persister has to outlive the returned
// task. An exception from the readiness check passes on to the caller.
QCoro::Task<std::shared_ptr<SessionService>> DefaultAudioImportPersister::prepareStore()
{
    if (m_requireLibraryReady) {
        auto waiting = m_requireLibraryReady();
        co_await std::move(waiting);
    }
    // Asked for after the wait, because the library may not be open before it. A missing provider
    // and one that returns null end in the same error.
    std::shared_ptr<SessionService> store = m_storeProvider ? m_storeProvider() : nullptr;
    if (!store)
        throw LibraryNotOpenError();
    co_return store;
}

} // namespace orvella::core
