// Start-up of the real program on the offscreen platform: time from process start until its
// event loop first waits for events, and its resident memory at that moment. Each launch
// gets a fresh home so that no launch history or lock carries over.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>

namespace {

QString programPath()
{
    const QString binaryDir = qEnvironmentVariable("ORVELLA_BINARY_DIR");
    if (!binaryDir.isEmpty())
        return binaryDir + QStringLiteral("/src/orvella");
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../src/orvella"));
}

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

QProcessEnvironment privateEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    for (const auto &[name, sub] : {std::pair{"XDG_RUNTIME_DIR", "/run"}, std::pair{"XDG_CONFIG_HOME", "/config"},
                                    std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_CACHE_HOME", "/cache"}}) {
        QDir().mkpath(home + QLatin1String(sub));
        env.insert(QLatin1String(name), home + QLatin1String(sub));
    }
    QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ORVELLA_TEST_MODE"), QStringLiteral("1"));
    env.insert(QStringLiteral("ORVELLA_REPORT_IDLE"), QStringLiteral("1"));
    return env;
}

void BM_StartupToIdleEventLoop(benchmark::State &state)
{
    const QString program = programPath();
    if (!QFile::exists(program)) {
        state.SkipWithError("the orvella program is not built");
        return;
    }
    double rssTotal = 0;
    int launches = 0;
    for (auto _ : state) {
        QTemporaryDir home;
        QProcess process;
        process.setProcessEnvironment(privateEnvironment(home.path()));

        QElapsedTimer timer;
        timer.start();
        process.start(program, {});
        QByteArray seen;
        bool idle = false;
        while (!idle && timer.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(20);
            seen += process.readAllStandardError();
            idle = seen.contains("orvella: event loop idle");
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (!idle) {
            state.SkipWithError("the program did not reach its event loop");
            process.kill();
            process.waitForFinished();
            return;
        }
        state.SetIterationTime(seconds);
        rssTotal += residentKiB(process.processId());
        ++launches;

        ::kill(pid_t(process.processId()), SIGTERM);
        process.waitForFinished(10000);
    }
    state.counters["rss_KiB"] = launches ? rssTotal / launches : 0;
}

} // namespace

BENCHMARK(BM_StartupToIdleEventLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
