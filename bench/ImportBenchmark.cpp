// Import and playback figures: importing a 10-minute speech recording end to end (decoding,
// encrypted retained audio, speech detection and transcription on a pool of decoders, saving
// the session) as a multiple of real time with 2, 4 and every core, beside PocketSphinx's own
// command-line decoder on the same decoded audio in the same run; and reading one hour of
// stored session audio back (decryption) for playback.
//
// Needs espeak-ng, sox and ffmpeg to make the recording, and pocketsphinx_continuous for the
// reference.
#include "core/importing/AudioImportDecoder.h"
#include "core/importing/AudioImportService.h"
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "core/models/WhisperModel.h"
#include "core/transcription/TranscriptionEngine.h"
#include "core/transcription/TranscriptionPool.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <cstdlib>

#include <sys/resource.h>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;

namespace {

class BenchmarkKeys : public SessionKeyProviding, public KeyDerivationProviding
{
public:
    QByteArray libraryMasterKey() const override { return master; }
    QByteArray deriveKey(const QByteArray &context) const override
    {
        return QMessageAuthenticationCode::hash(context, master, QCryptographicHash::Sha256);
    }
    QByteArray master = QByteArray(32, '\x3c');
};

template<typename T> T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> value;
    std::exception_ptr error;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            value.emplace(co_await task);
        } catch (...) {
            error = std::current_exception();
        }
        loop.quit();
    };
    auto running = runner();
    if (!value && !error)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// Processor time (user and system) of this process and of its children that have ended: the
// import's media decoder and the reference decoder are children. Beside the wall time it tells a
// slow run from one that waited for processors other programs held.
double processorSeconds()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

double loadAverage()
{
    double load = 0;
    return ::getloadavg(&load, 1) == 1 ? load : -1;
}

bool tool(const QString &program, const QStringList &arguments, int timeoutMs = 300000)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

struct Library
{
    Library()
    {
        stores = LibraryStartup::openBlocking(dir.path(), *keys, nullptr);
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
    }
    QTemporaryDir dir;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
};

void BM_ImportTenMinuteRecording(benchmark::State &state)
{
    Library library;
    const QString clip = library.dir.filePath(QStringLiteral("clip.wav"));
    const QString long16k = library.dir.filePath(QStringLiteral("meeting.wav"));
    const QString recording = library.dir.filePath(QStringLiteral("meeting.mp3"));
    // About 20 seconds of speech and a pause, repeated to ten minutes and stored as MP3, the
    // way recorders usually deliver a meeting.
    if (!tool(QStringLiteral("espeak-ng"),
              {QStringLiteral("-w"), clip, QStringLiteral("Good morning everyone. Let us review the release plan for "
                                                          "next week, the open customer issues and the hiring budget. "
                                                          "Then we will agree on the owners for each action item.")})
        || !tool(QStringLiteral("sox"), {clip, long16k, QStringLiteral("pad"), QStringLiteral("0"), QStringLiteral("3"),
                                         QStringLiteral("repeat"), QStringLiteral("-"), QStringLiteral("trim"),
                                         QStringLiteral("0"), QStringLiteral("600")})
        || !tool(QStringLiteral("ffmpeg"), {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                                            QStringLiteral("-i"), long16k, QStringLiteral("-ar"), QStringLiteral("44100"),
                                            QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
                                            QStringLiteral("libmp3lame"), recording})) {
        state.SkipWithError("espeak-ng, sox and ffmpeg are needed");
        return;
    }
    // The import's decoders share the cores given here (0: every core).
    const int cores = state.range(0) > 0 ? int(state.range(0)) : QThread::idealThreadCount();
    TranscriptionEngineConfiguration configuration;
    configuration.threads = cores;
    auto engine = std::make_shared<TranscriptionEngine>(configuration);
    engine->loadModel();
    auto transcriber = std::make_shared<DefaultAudioImportTranscriber>(engine);
    auto store = library.service;
    auto persister = std::make_shared<DefaultAudioImportPersister>([store] { return store; });
    AudioImportService importer(std::make_shared<DefaultAudioImportDecoder>(), transcriber, persister);

    double seconds = 0;
    double processor = 0;
    double audio = 0;
    state.counters["load"] = loadAverage();
    for (auto _ : state) {
        QElapsedTimer timer;
        const double processorBefore = processorSeconds();
        timer.start();
        const QUuid batch = run(importer.importSources({{QUrl::fromLocalFile(recording), false}}, std::nullopt));
        const AudioImportBatchResult result = run(importer.batchResult(batch));
        seconds = double(timer.nsecsElapsed()) / 1e9;
        processor = processorSeconds() - processorBefore;
        if (result.successes.size() != 1) {
            state.SkipWithError(result.failures.isEmpty() ? "import failed"
                                                          : result.failures.first().reason.toUtf8().constData());
            return;
        }
        audio = result.successes.first().duration;
        state.SetIterationTime(seconds);
    }
    state.counters["audio_s"] = audio;
    state.counters["cores"] = cores;
    state.counters["x_realtime"] = audio / seconds;
    state.counters["cpu_s"] = processor;
    // Processors the import kept busy on average; below `cores` it waited (for work or for a
    // processor another program held).
    state.counters["busy_cores"] = processor / seconds;
    state.counters["x_realtime_per_cpu_s"] = audio / processor;
    // On a shared machine whose kernel groups processes by session (autogroup), the processors
    // are shared between sessions, not threads: the import gets its session's share however
    // many decoders it runs. On a quiet machine each decoder keeps a core busy, and the wall
    // time comes near the processor time spread over the decoders.
    const int decoders = TranscriptionPool::decoderCountFor(cores, 0, 0);
    state.counters["decoders"] = decoders;
    state.counters["x_realtime_quiet_estimate"] = audio / (processor / decoders);

    // The reference: PocketSphinx's own command-line decoder over the same audio, already
    // decoded to 16 kHz mono, with the same model.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pocketsphinx_continuous"));
    if (program.isEmpty()) {
        state.counters["reference_x_realtime"] = 0;
        return;
    }
    const QString decoded = library.dir.filePath(QStringLiteral("decoded.wav"));
    if (!tool(QStringLiteral("ffmpeg"), {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                                         QStringLiteral("-i"), recording, QStringLiteral("-ar"), QStringLiteral("16000"),
                                         QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-c:a"),
                                         QStringLiteral("pcm_s16le"), decoded}))
        return;
    const auto files = WhisperModel::builtIn().engineFiles();
    QElapsedTimer reference;
    const double referenceProcessorBefore = processorSeconds();
    reference.start();
    const bool ran = tool(program, {QStringLiteral("-infile"), decoded, QStringLiteral("-hmm"), files.acousticModel,
                                    QStringLiteral("-lm"), files.languageModel, QStringLiteral("-dict"), files.dictionary,
                                    QStringLiteral("-logfn"), QStringLiteral("/dev/null")},
                          // On a busy machine the single-threaded reference gets a fraction of a
                          // processor; its figure then comes from its processor time.
                          1800000);
    const double referenceSeconds = double(reference.nsecsElapsed()) / 1e9;
    const double referenceProcessor = processorSeconds() - referenceProcessorBefore;
    state.counters["load_after"] = loadAverage();
    if (ran) {
        state.counters["reference_cpu_s"] = referenceProcessor;
        state.counters["reference_x_realtime_per_cpu_s"] = audio / referenceProcessor;
        state.counters["reference_x_realtime"] = audio / referenceSeconds;
        state.counters["speedup_over_reference"] = referenceSeconds / seconds;
    }
}

void BM_DecryptOneHourOfSessionAudio(benchmark::State &state)
{
    Library library;
    const QString id = run(library.service->createSession(QDateTime(QDate(2024, 1, 8), QTime(9, 0))));
    constexpr qint64 samples = 3600LL * 16000;
    {
        auto writer = library.service->openRetainedAudioWriter(id);
        QByteArray second(16000 * 4, Qt::Uninitialized);
        auto *data = reinterpret_cast<float *>(second.data());
        for (qint64 s = 0; s < 3600; ++s) {
            for (int i = 0; i < 16000; ++i)
                data[i] = 0.2f * std::sin(float(s * 16000 + i) * 0.031f);
            writer->append(second);
        }
        writer->finish();
    }
    ImportedAudioPlaybackProvider provider(library.keys, library.stores.sessionIndex);
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray pcm = provider.retrieveAudio(id, {}, CancellationToken::none());
        bytes = pcm.size();
        benchmark::DoNotOptimize(pcm.constData());
    }
    if (bytes != samples * 4)
        state.SkipWithError("the audio read back has the wrong length");
    state.SetBytesProcessed(state.iterations() * bytes);
}

} // namespace

BENCHMARK(BM_ImportTenMinuteRecording)->ArgName("cores")->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DecryptOneHourOfSessionAudio)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    return runRegisteredBenchmarks(argc, argv);
}
