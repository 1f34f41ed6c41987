#include "speechengines/PocketSphinxRecognizer.h"

#include "core/transcription/RecognizedText.h"
#include "core/transcription/TranscriptionError.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime exports this; GCC's Debian packages ship no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

namespace orvella::core {

namespace {

class PocketSphinxDecoder : public SpeechDecoder
{
public:
    PocketSphinxDecoder(cmd_ln_t *config, ps_decoder_t *decoder)
        : m_config(config)
        , m_decoder(decoder)
        , m_frameRate(std::max(1, int(cmd_ln_int32_r(config, "-frate"))))
    {
    }
    ~PocketSphinxDecoder() override
    {
        ps_free(m_decoder);
        cmd_ln_free_r(m_config);
    }

    TranscriptEntry decode(const SpeechSegment &segment, const CancellationToken &token) override
    {
        token.checkCancellation();
        TranscriptEntry entry;
        entry.source = segment.source;
        entry.phase = TranscriptEntryPhase::final;
        entry.start = segment.startSeconds;
        entry.duration = segment.durationSeconds();

        // Digital silence (zeros in files and idle devices) has no energy to take a logarithm
        // of and wrecks the features, so a least significant bit of noise is added to every
        // fourth sample or so. The library's own dither draws from one generator shared by
        // every decoder of the process; this one starts afresh for each segment, so a result
        // depends on the segment alone, whatever was decoded before it or beside it.
        std::mt19937 dither(1);
        std::vector<int16> pcm(segment.samples.size());
        std::transform(segment.samples.begin(), segment.samples.end(), pcm.begin(), [&](float sample) {
            const float clamped = std::clamp(sample, -1.0f, 1.0f);
            const int value = int(std::lrint(clamped * 32767.0f)) + ((dither() >> 1) % 4 == 0 ? 1 : 0);
            return int16(std::min(value, 32767));
        });
        if (ps_start_utt(m_decoder) < 0)
            throw TranscriptionError(QStringLiteral("The transcription engine refused to start an utterance."));
        const int processed = ps_process_raw(m_decoder, pcm.data(), pcm.size(), FALSE, TRUE);
        ps_end_utt(m_decoder);
        if (processed < 0)
            throw TranscriptionError(QStringLiteral("The transcription engine could not decode the audio."));
        token.checkCancellation();

        QStringList words;
        for (ps_seg_t *seg = ps_seg_iter(m_decoder); seg; seg = ps_seg_next(seg)) {
            const QString text = cleanRecognizedWord(QString::fromUtf8(ps_seg_word(seg)));
            if (text.isEmpty())
                continue;
            int startFrame = 0;
            int endFrame = 0;
            ps_seg_frames(seg, &startFrame, &endFrame);
            TranscriptWord word;
            word.text = text;
            word.start = segment.startSeconds + double(startFrame) / m_frameRate;
            word.end = segment.startSeconds + double(endFrame + 1) / m_frameRate;
            entry.words << word;
            words << text;
        }
        entry.text = words.join(QLatin1Char(' '));
        return entry;
    }

private:
    cmd_ln_t *m_config;
    ps_decoder_t *m_decoder;
    int m_frameRate;
};

qint64 bytesBelow(const QString &path)
{
    const QFileInfo info(path);
    if (info.isFile())
        return info.size();
    qint64 total = 0;
    QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// Bytes the allocator has handed out, in every arena and in mapped blocks (in a build checked
// by the address sanitizer, its own allocator's count).
qint64 heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

} // namespace

std::shared_ptr<PocketSphinxRecognitionModel> PocketSphinxRecognitionModel::load(const SpeechModelFiles &model)
{
    std::shared_ptr<PocketSphinxRecognitionModel> loaded(new PocketSphinxRecognitionModel);
    loaded->m_identifier = model.identifier;
    loaded->m_displayName = model.displayName;
    loaded->m_files = model.files;
    // One decoder now: a model PocketSphinx refuses fails here, where it is loaded. Each decoder
    // holds its own copy of the acoustic and language models and the dictionary, in structures
    // about twice the files' size, so what it added to the heap is the figure of one more; the
    // files give a floor where the allocator cannot tell (another thread freeing meanwhile).
    const qint64 heapBefore = heapInUse();
    loaded->m_spare = loaded->newDecoder();
    const qint64 heapGrowth = heapInUse() - heapBefore;
    loaded->m_decoderMemoryBytes = std::max(heapGrowth, bytesBelow(loaded->m_files.acousticModel)
                                                            + bytesBelow(loaded->m_files.languageModel)
                                                            + 4 * bytesBelow(loaded->m_files.dictionary));
    return loaded;
}

std::unique_ptr<SpeechDecoder> PocketSphinxRecognitionModel::makeDecoder(const SpeechDecodingOptions &)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_spare)
            return std::move(m_spare);
    }
    return newDecoder();
}

std::unique_ptr<SpeechDecoder> PocketSphinxRecognitionModel::newDecoder()
{
    static std::once_flag quiet;
    // The library's own log is verbose and goes to standard error; ours says what matters.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    const QByteArray hmm = QFile::encodeName(m_files.acousticModel);
    const QByteArray lm = QFile::encodeName(m_files.languageModel);
    const QByteArray dict = QFile::encodeName(m_files.dictionary);
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), "-samprate", "16000",
                                   // Each segment is decoded whole, its features normalised over
                                   // the segment alone.
                                   "-cmn", "batch",
                                   // The decoder dithers each segment itself (see decode).
                                   "-dither", "no",
                                   // Search limits that keep a source's decoding well inside real
                                   // time on a laptop's core: the first pass keeps at most 10,000
                                   // active HMMs a frame (the library allows 30,000, which noisy
                                   // audio fills), and the flat-lexicon second pass is left out;
                                   // the lattice's best path still runs. On sentences of five
                                   // voices, clean, through a telephone line, noise or a room
                                   // (BM_PocketSphinxWordErrors), they took 10-47 % off the
                                   // processor time, and the word error rate was the library's
                                   // own or lower in every condition.
                                   "-maxhmmpf", "10000", "-fwdflat", "no", nullptr);
    if (!config)
        throw ModelLoadError(ModelLoadError::Reason::rejected, m_identifier,
                             QStringLiteral("The transcription model %1 could not be configured.").arg(m_displayName));
    ps_decoder_t *decoder = ps_init(config);
    if (!decoder) {
        cmd_ln_free_r(config);
        throw ModelLoadError(ModelLoadError::Reason::rejected, m_identifier,
                             QStringLiteral("The transcription model %1 could not be loaded.").arg(m_displayName));
    }
    return std::make_unique<PocketSphinxDecoder>(config, decoder);
}

} // namespace orvella::core
