// Start-up of the real program on the offscreen platform, each figure beside the same figure
// of a minimal Qt Widgets program (one empty window) measured in the same run:
//
// - BM_ColdStart: time from process start until the event loop first waits for events, the
//   two programs launched in turn; `startup_ratio` is the program's time over the minimal one's
//   (the sums), `startup_ratio_median` the median of the launch-by-launch ratios, and
//   `processor_ratio_median` the same for the processor time all threads used to that moment.
//   The minimal program showing one line of text is launched too (`text_window_startup_ms`,
//   `startup_ratio_to_text_window`): what remains when laying out text is counted on both sides.
// - BM_SettledIdleMemory: resident memory once a program has settled, that is used no
//   processor time for one whole second and the launch's model check (2 s after start) is
//   behind it (the first idle moment reads low: the launch tasks still run);
//   `settled_rss_MiB` is the program's, `rss_ratio` its ratio to the minimal one. Its private
//   share, the proportional set size of /proc/<pid>/smaps_rollup (`settled_pss_MiB`; pages
//   shared with other processes, the libraries' and the mapped model files', count in part),
//   its anonymous memory (`settled_anonymous_MiB`, what no file backs) and whether the
//   transcription model was preloaded (`model_preloaded`).
// - BM_StartToFirstCapturedBuffer: time from a recording's start to the first audio buffer the
//   sound server delivers, through the real recording service, with the transcription model
//   loaded at the start (argument 0) or preloaded beforehand as the launch does (argument 1).
//
// Each launch gets a fresh home and runtime folder so that no launch history or lock carries
// over. The sound server of the session the benchmark runs in is handed to each launch
// (`sound_server` 1), as a desktop session has one: the launch's permission check then finds it
// and the launch preloads the transcription model, which is most of the settled memory.
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/recording/AudioCaptureProviding.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/recording/TranscriptManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <vector>

#include <signal.h>
#include <unistd.h>
#include "support/BenchmarkMain.h"

using namespace orvella;

namespace {

QString buildFolder()
{
    const QString binaryDir = qEnvironmentVariable("ORVELLA_BINARY_DIR");
    return binaryDir.isEmpty() ? QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/..")) : binaryDir;
}

QString programPath() { return buildFolder() + QStringLiteral("/src/orvella"); }
QString minimalProgramPath() { return buildFolder() + QStringLiteral("/bench/orvella_bench_minimal_widgets"); }

// Resident set size in KiB from /proc/<pid>/status, or -1.
double residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble();
    }
    return -1;
}

// A field of /proc/<pid>/smaps_rollup in KiB ("Pss", "Anonymous"), or -1.
double smapsRollupKiB(qint64 pid, const QByteArray &field)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toDouble();
    }
    return -1;
}

// Processor time the process has used so far, in clock ticks (user and system), or -1.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // After the name: state is the first field, utime the 12th and stime the 13th.
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// Processor seconds all threads of the process have run so far, from the scheduler's own
// accounting (nanoseconds, where /proc/<pid>/stat counts ticks), or -1.
double processorSeconds(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return -1;
    double total = 0;
    for (const QString &thread : threads) {
        QFile schedstat(tasks.filePath(thread + QStringLiteral("/schedstat")));
        if (!schedstat.open(QIODevice::ReadOnly))
            continue; // the thread ended meanwhile
        total += schedstat.readAll().split(' ').first().toDouble() / 1e9;
    }
    return total;
}

// The address of the sound server of the session this runs in, or none. A launch's runtime
// folder is its own, so the server is not found there.
QString soundServer()
{
    if (qEnvironmentVariableIsSet("PULSE_SERVER"))
        return qEnvironmentVariable("PULSE_SERVER");
    const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/pulse/native");
    return QFile::exists(socket) ? QStringLiteral("unix:") + socket : QString();
}

QProcessEnvironment privateEnvironment(const QString &home, const QString &runtime)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (const QString server = soundServer(); !server.isEmpty())
        env.insert(QStringLiteral("PULSE_SERVER"), server);
    env.insert(QStringLiteral("HOME"), home);
    for (const auto &[name, sub] : {std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_DATA_HOME", "/data"},
                                    std::pair{"XDG_CACHE_HOME", "/cache"}}) {
        QDir().mkpath(home + QLatin1String(sub));
        env.insert(QLatin1String(name), home + QLatin1String(sub));
    }
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ORVELLA_TEST_MODE"), QStringLiteral("1"));
    env.insert(QStringLiteral("ORVELLA_REPORT_IDLE"), QStringLiteral("1"));
    return env;
}

// One launch of a program in a fresh home, ended when dropped.
class Launch
{
public:
    explicit Launch(const QString &program, const QStringList &arguments = {})
    {
        m_process.setProcessEnvironment(privateEnvironment(m_home.path(), runtimeFolder()));
        m_clock.start();
        m_process.start(program, arguments);
    }

    ~Launch()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGTERM);
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    qint64 pid() const { return m_process.processId(); }

    // Seconds until the program's event loop first waited, or none. The processor time the
    // program had used by then is read at the same moment (`processorSecondsAtIdle`).
    std::optional<double> secondsToIdle()
    {
        while (m_clock.elapsed() < 30000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(5);
            m_output += m_process.readAllStandardError();
            if (m_output.contains("orvella: event loop idle")) {
                const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
                m_processorSecondsAtIdle = processorSeconds(m_process.processId());
                return seconds;
            }
        }
        return std::nullopt;
    }

    double processorSecondsAtIdle() const { return m_processorSecondsAtIdle; }

    // Whether the program has said that it loaded the transcription model ahead of recording.
    bool preloadedModel()
    {
        // What the program wrote meanwhile waits in the pipes until it is read.
        for (const QProcess::ProcessChannel channel : {QProcess::StandardError, QProcess::StandardOutput}) {
            m_process.setReadChannel(channel);
            m_process.waitForReadyRead(100);
        }
        m_output += m_process.readAllStandardError() + m_process.readAllStandardOutput();
        return m_output.contains("Transcription model loaded ahead of recording");
    }

    // Resident KiB once the process used no processor time for a whole second, and not before
    // the launch's model check has run (at most 60 s of waiting), or -1.
    double settledResidentKiB()
    {
        constexpr qint64 kLaunchChecksDoneMs = 3000;
        const qint64 pid = m_process.processId();
        qint64 last = cpuTicks(pid);
        QElapsedTimer quiet, overall;
        quiet.start();
        overall.start();
        while (overall.elapsed() < 60000 && m_process.state() == QProcess::Running) {
            QThread::msleep(100);
            const qint64 now = cpuTicks(pid);
            if (now != last) {
                last = now;
                quiet.restart();
            } else if (quiet.elapsed() >= 1000 && m_clock.elapsed() >= kLaunchChecksDoneMs) {
                return residentKiB(pid);
            }
        }
        return -1;
    }

private:
    // The session's runtime folder is a memory file system on a desktop (the instance lock
    // lives there), so the launch's is one too where the machine has one.
    QString runtimeFolder()
    {
        if (m_memoryRuntime.isValid())
            return m_memoryRuntime.path();
        QDir().mkpath(m_home.path() + QStringLiteral("/run"));
        return m_home.path() + QStringLiteral("/run");
    }

    QTemporaryDir m_home;
    QTemporaryDir m_memoryRuntime{QStringLiteral("/dev/shm/orvella-bench-XXXXXX")};
    QProcess m_process;
    QElapsedTimer m_clock;
    QByteArray m_output;
    double m_processorSecondsAtIdle = -1;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool programsBuilt(benchmark::State &state)
{
    if (!QFile::exists(programPath()) || !QFile::exists(minimalProgramPath())) {
        state.SkipWithError("the orvella program or the minimal Qt Widgets program is not built");
        return false;
    }
    return true;
}

void BM_ColdStart(benchmark::State &state)
{
    if (!programsBuilt(state))
        return;
    double programTotal = 0, minimalTotal = 0, textTotal = 0;
    std::vector<double> ratios, processorRatios;
    int launches = 0;
    for (auto _ : state) {
        std::optional<double> program, minimal, text;
        double programProcessor = -1, minimalProcessor = -1;
        {
            Launch launch(programPath());
            program = launch.secondsToIdle();
            programProcessor = launch.processorSecondsAtIdle();
        }
        {
            Launch launch(minimalProgramPath());
            minimal = launch.secondsToIdle();
            minimalProcessor = launch.processorSecondsAtIdle();
        }
        {
            Launch launch(minimalProgramPath(), {QStringLiteral("--text")});
            text = launch.secondsToIdle();
        }
        if (!program || !minimal || !text) {
            state.SkipWithError("a program did not reach its event loop");
            return;
        }
        state.SetIterationTime(*program);
        ratios.push_back(*program / *minimal);
        if (programProcessor > 0 && minimalProcessor > 0)
            processorRatios.push_back(programProcessor / minimalProcessor);
        programTotal += *program;
        minimalTotal += *minimal;
        textTotal += *text;
        ++launches;
    }
    state.counters["startup_ms"] = 1000 * programTotal / launches;
    state.counters["minimal_startup_ms"] = 1000 * minimalTotal / launches;
    state.counters["startup_ratio"] = programTotal / minimalTotal;
    state.counters["text_window_startup_ms"] = 1000 * textTotal / launches;
    state.counters["startup_ratio_to_text_window"] = programTotal / textTotal;
    // Launch by launch, the program beside the minimal one started right after it: the median
    // holds when the machine's speed drifts during the run.
    state.counters["startup_ratio_median"] = median(ratios);
    // Processor time of all threads to the first idle, less moved by other work on the machine
    // than the wall clock (though not free of it: caches and frequency are shared).
    state.counters["processor_ratio_median"] = median(processorRatios);
}

void BM_SettledIdleMemory(benchmark::State &state)
{
    if (!programsBuilt(state))
        return;
    double programTotal = 0, minimalTotal = 0, firstIdleTotal = 0, pssTotal = 0, anonymousTotal = 0;
    int launches = 0, preloads = 0;
    for (auto _ : state) {
        double program = -1, minimal = -1, firstIdle = -1, pss = -1, anonymous = -1;
        {
            Launch launch(programPath());
            if (launch.secondsToIdle()) {
                firstIdle = residentKiB(launch.pid());
                program = launch.settledResidentKiB();
                pss = smapsRollupKiB(launch.pid(), "Pss");
                anonymous = smapsRollupKiB(launch.pid(), "Anonymous");
                preloads += launch.preloadedModel() ? 1 : 0;
            }
        }
        {
            Launch launch(minimalProgramPath());
            if (launch.secondsToIdle())
                minimal = launch.settledResidentKiB();
        }
        if (program < 0 || minimal < 0 || firstIdle < 0 || pss < 0 || anonymous < 0) {
            state.SkipWithError("a program did not settle");
            return;
        }
        pssTotal += pss;
        anonymousTotal += anonymous;
        programTotal += program;
        minimalTotal += minimal;
        firstIdleTotal += firstIdle;
        ++launches;
    }
    state.counters["settled_rss_MiB"] = programTotal / launches / 1024;
    state.counters["settled_pss_MiB"] = pssTotal / launches / 1024;
    state.counters["settled_anonymous_MiB"] = anonymousTotal / launches / 1024;
    state.counters["model_preloaded"] = double(preloads) / launches;
    state.counters["first_idle_rss_MiB"] = firstIdleTotal / launches / 1024;
    state.counters["minimal_settled_rss_MiB"] = minimalTotal / launches / 1024;
    state.counters["rss_ratio"] = programTotal / minimalTotal;
    state.counters["sound_server"] = soundServer().isEmpty() ? 0 : 1;
}

// The sound server's capture, noting when the first buffer arrives.
class TimedCapture : public core::AudioCaptureProviding
{
public:
    void start(const core::AudioCaptureOptions &options, AudioHandler onAudio, WarningHandler onCaptureWarning) override
    {
        m_capture.start(options,
                        [this, onAudio](core::AudioSource source, qint64 first, std::span<const float> samples) {
                            // The moment is kept before the flag is raised: the benchmark's
                            // loop, which spins on the flag, read the moment still unset (0 ms).
                            if (!firstBufferNoted.exchange(true)) {
                                firstBufferNanoseconds.store(clock.nsecsElapsed(), std::memory_order_relaxed);
                                firstBuffer.store(true, std::memory_order_release);
                            }
                            onAudio(source, first, samples);
                        },
                        std::move(onCaptureWarning));
    }
    void stop() override { m_capture.stop(); }
    bool isCapturing(core::AudioSource source) const override { return m_capture.isCapturing(source); }
    std::optional<core::AudioCaptureError> captureWarning() const override { return m_capture.captureWarning(); }

    QElapsedTimer clock;
    std::atomic<bool> firstBuffer{false};
    std::atomic<qint64> firstBufferNanoseconds{0};

private:
    std::atomic<bool> firstBufferNoted{false};
    core::SoundServerAudioCapture m_capture;
};

class BenchmarkKeys : public core::SessionKeyProviding, public core::KeyDerivationProviding
{
public:
    QByteArray libraryMasterKey() const override { return m_key; }
    QByteArray deriveKey(const QByteArray &context) const override
    {
        return QMessageAuthenticationCode::hash(context, m_key, QCryptographicHash::Sha256);
    }

private:
    QByteArray m_key = QByteArray(32, '\x5a');
};

template<typename T> T awaitTask(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            result = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

void awaitTask(QCoro::Task<> task)
{
    awaitTask([&]() -> QCoro::Task<bool> {
        co_await std::move(task);
        co_return true;
    }());
}

void BM_StartToFirstCapturedBuffer(benchmark::State &state)
{
    if (soundServer().isEmpty()) {
        state.SkipWithError("no sound server in this session");
        return;
    }
    qputenv("PULSE_SERVER", soundServer().toUtf8());
    const bool preload = state.range(0) == 1;
    double total = 0;
    int starts = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        auto keys = std::make_shared<BenchmarkKeys>();
        const core::EncryptedLibraryStores stores =
            awaitTask(core::LibraryStartup::open(dir.path(), keys, std::make_shared<core::SpeakerMemoryService>()));
        auto manager = std::make_shared<core::TranscriptManager>(std::nullopt, keys, stores.sessionIndex);
        auto capture = std::make_shared<TimedCapture>();
        core::StreamingOrvellaService service(core::OrvellaConfiguration{}, capture, manager);
        if (preload)
            awaitTask(service.preloadModelIfNeeded());
        capture->clock.start();
        try {
            awaitTask(service.start([] { return true; }));
        } catch (const std::exception &error) {
            state.SkipWithError(error.what());
            return;
        }
        while (!capture->firstBuffer && capture->clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!capture->firstBuffer) {
            state.SkipWithError("no audio buffer arrived");
            return;
        }
        const double seconds = double(capture->firstBufferNanoseconds) / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
        ++starts;
        awaitTask(service.stop());
    }
    state.counters["start_to_first_buffer_ms"] = 1000 * total / starts;
    state.counters["model_preloaded"] = preload ? 1 : 0;
}

} // namespace

BENCHMARK(BM_ColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SettledIdleMemory)->Unit(benchmark::kSecond)->Iterations(3);
// The cold start first: the process has loaded no model yet.
BENCHMARK(BM_StartToFirstCapturedBuffer)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
