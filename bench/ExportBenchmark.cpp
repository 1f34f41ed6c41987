// Folder export figures: a library of 1,000 sessions (40 entries each, three speakers) exported
// as Markdown and as PDF through the same path the library model takes (decrypting reads,
// de-duplication, rendering and writing off the main thread), in sessions per second, and the
// longest time the main thread's event loop was held up meanwhile.
//
// One long session (three hours, an utterance every six seconds) rendered as PDF and as
// Markdown, beside plain Qt's PDF of the same lines in the same run: a QTextDocument holding the
// plain text export, printed by QTextDocument::print to a writer of the same page and
// resolution. Each reports processor time (the figure to read on a loaded machine), wall time
// and the load average.
#include "core/exporting/FolderExporter.h"
#include "core/exporting/SessionExport.h"
#include "core/exporting/SessionExporter.h"
#include "core/exporting/SpeakersMap.h"
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionService.h"

#include <benchmark/benchmark.h>

#include <QCoroTask>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QBuffer>
#include <QMessageAuthenticationCode>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;

namespace {

constexpr int kSessions = 1000;
constexpr int kEntriesPerSession = 40;

// One object serves as both key interfaces, with a fixed master key. Derivation is HMAC-SHA256
// over the context, so the same context gives the same key again and what was written earlier in
// the run can be decrypted.
class BenchmarkKeys : public SessionKeyProviding, public KeyDerivationProviding
{
public:
    QByteArray libraryMasterKey() const override { return m_master; }
    QByteArray deriveKey(const QByteArray &context) const override
    {
        return QMessageAuthenticationCode::hash(context, m_master, QCryptographicHash::Sha256);
    }

private:
    QByteArray m_master = QByteArray(32, '\x5a');
};

// Runs a task to its end from ordinary code by spinning a nested event loop on the calling thread,
// then returns its result or rethrows its exception. Timers and other events of this thread are
// handled meanwhile, which the stall measurement relies on.
template<typename T> T await(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> value;
    std::exception_ptr error;
    // The lambda has a name because its coroutine reaches the captured locals through the lambda
    // object, which therefore has to outlive it.
    auto runner = [&]() -> QCoro::Task<> {
        try {
            value.emplace(co_await task);
        } catch (...) {
            error = std::current_exception();
        }
        loop.quit();
    };
    auto running = runner();
    // A task that finishes without suspending has already called quit() by now, and a quit before
    // exec() has no effect: entering the loop then would wait forever.
    if (!value && !error)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// There is no std::optional<void>, so the task is wrapped in one that returns a bool. It is passed
// as a parameter, not captured, so that it lives in the coroutine frame after the temporary lambda
// is gone.
void await(QCoro::Task<> task)
{
    await([](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await inner;
        co_return true;
    }(std::move(task)));
}

// One library for the whole run, in ten folders of a hundred sessions.
struct SharedLibrary
{
    SharedLibrary()
    {
        stores = await(LibraryStartup::open(directory.path(), keys, nullptr));
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
        QList<LibraryFolder> folders;
        for (int f = 0; f < 10; ++f)
            folders.append(await(service->createFolder(QStringLiteral("Team %1").arg(f), std::nullopt, LibraryFolderDomain::sessions)));
        tree = FolderTreeSnapshot(folders);

        const QDateTime start(QDate(2024, 1, 1), QTime(9, 0), Qt::LocalTime);
        const QStringList speakers{QStringLiteral("name:Ana"), QStringLiteral("name:Björn"), QStringLiteral("Ирина")};
        // Sessions start an hour apart and last 40 × 6 s = 4 minutes, so their times are distinct
        // and do not overlap.
        for (int i = 0; i < kSessions; ++i) {
            const QDateTime startedAt = start.addSecs(qint64(i) * 3600);
            LibrarySession session;
            session.id = await(service->createSession(startedAt));
            session.title = QStringLiteral("Weekly sync %1").arg(i);
            session.startedAt = startedAt;
            session.duration = kEntriesPerSession * 6.0;
            QList<TranscriptEntry> entries;
            for (int e = 0; e < kEntriesPerSession; ++e) {
                TranscriptEntry entry;
                entry.id = e;
                entry.start = e * 6.0;
                entry.duration = 5.5;
                entry.timestamp = startedAt.addSecs(e * 6);
                // The source alternates by two and the speaker by three, so the pairs repeat after
                // six entries; entry 7, for example, is system audio by the second speaker.
                entry.source = e % 2 ? AudioSource::systemAudio : AudioSource::microphone;
                entry.phase = TranscriptEntryPhase::final;
                entry.speaker = speakers.at(e % 3);
                // The entry number makes the texts within a session differ from one another.
                entry.text = QStringLiteral("We looked at the roadmap, the budget and the next release; item %1 stays open "
                                            "until the customer answers.")
                                 .arg(e);
                entries.append(entry);
            }
            await(service->saveSession(session, entries));
            // Sessions are dealt out in turn: 0, 10, 20 and so on go to the first folder, which
            // gives a hundred per folder.
            await(service->assignSessions({session.id}, folders.at(i % folders.size()).id));
            sessions.append({session.id, folders.at(i % folders.size()).id, session.title, startedAt});
        }
    }

    // Built on the first call and reused afterwards. The benchmarks call it ahead of their timed
    // loops, so filling the library is not measured.
    static SharedLibrary &instance()
    {
        static SharedLibrary library;
        return library;
    }

    // Declared first so that it is destroyed last: the folder is removed after the service and the
    // stores that work in it are gone.
    QTemporaryDir directory;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    FolderTreeSnapshot tree;
    QList<FolderExportSession> sessions;
};

// Notes the longest gap between two ticks of a fast timer on the main thread, beyond its
// interval: how long the event loop could not answer the user.
class StallMeter
{
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kIntervalMs);
        // If the thread is blocked for 50 ms, the next tick comes about 52 ms after the last one
        // and 50 is noted. A gap counts once the tick that ends it has been delivered, so the
        // thread must be running an event loop.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_clock.restart() - kIntervalMs);
        });
        m_clock.start();
        m_timer.start();
    }
    qint64 longestMs() const { return std::max<qint64>(m_longest, 0); }

private:
    static constexpr int kIntervalMs = 2;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

void BM_FolderExport(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    const auto format = static_cast<ExportFormat>(state.range(0));
    const auto plan = FolderExportPlanner::plan(library.tree, library.sessions, std::nullopt, format);
    SessionService *service = library.service.get();
    // Loads one session and renders it when the exporter asks for its file. The id is taken by
    // value so that it survives the suspensions, and the service pointer stays valid because the
    // shared library lives until the program exits.
    const FolderExportPayload payload = [service, format](QString sessionId) -> QCoro::Task<QByteArray> {
        auto sources = co_await loadSessionExportSources(*service, nullptr, sessionId);
        co_return co_await renderSessionExport(std::move(sources), format, QStringLiteral("1.0"), nullptr);
    };

    qint64 stall = 0;
    double seconds = 0;
    for (auto _ : state) {
        // A fresh folder for each pass keeps earlier files from affecting the names or the writes.
        // Creating and removing it falls outside the clock below, though not outside the time the
        // benchmark library reports.
        QTemporaryDir destination;
        StallMeter meter;
        QElapsedTimer clock;
        clock.start();
        const auto report = await(FolderExporter::exportPlan(plan, destination.path(), payload));
        seconds += clock.nsecsElapsed() / 1e9;
        stall = std::max(stall, meter.longestMs());
        // A run that skipped sessions would look faster than it is, so it is reported as an error.
        if (report.writtenFiles.size() != kSessions)
            state.SkipWithError("not every session was written");
    }
    // The rate is already worked out here, so it is a plain counter: 1000 sessions in 20 s show as
    // 50.
    state.counters["sessions_per_s"] = benchmark::Counter(double(kSessions) * double(state.iterations()) / seconds);
    state.counters["longest_main_thread_stall_ms"] = benchmark::Counter(double(stall));
}
BENCHMARK(BM_FolderExport)
    ->ArgName("format")
    ->Arg(int(ExportFormat::markdown))
    ->Arg(int(ExportFormat::pdf))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One session of 40 entries rendered on the calling thread, without reads or writes.
void BM_RenderOneSession(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    const auto format = static_cast<ExportFormat>(state.range(0));
    // Loaded once ahead of the loop, which keeps reading and decrypting out of the timing.
    const auto sources = await(loadSessionExportSources(*library.service, nullptr, library.sessions.first().id));
    const SessionExporter exporter;
    for (auto _ : state)
        benchmark::DoNotOptimize(exporter.render(sources.metadata, sources.entries, {}, format, QStringLiteral("1.0")));
}
BENCHMARK(BM_RenderOneSession)
    ->ArgName("format")
    ->Arg(int(ExportFormat::markdown))
    ->Arg(int(ExportFormat::pdf))
    ->Arg(int(ExportFormat::transcriptBundle))
    ->Unit(benchmark::kMicrosecond);

// A three-hour session: an utterance every six seconds by one of four speakers, of two to four
// sentences.
struct LongSession
{
    LongSession()
    {
        metadata.id = QStringLiteral("20240108-090000");
        metadata.title = QStringLiteral("Quarterly planning");
        metadata.startedAt = QDateTime(QDate(2024, 1, 8), QTime(9, 0), Qt::LocalTime);
        metadata.duration = 3 * 3600;
        const QStringList people{QStringLiteral("name:Ana"), QStringLiteral("name:Björn"), QStringLiteral("Ирина"),
                                 QStringLiteral("name:Kwame")};
        const QStringList sentences{QStringLiteral("We looked at the roadmap and the budget."),
                                    QStringLiteral("The next release waits for the customer's answer on item %1."),
                                    QStringLiteral("Let us keep the hiring plan as it is until the review in March, "
                                                   "then decide with the numbers of the first quarter in hand."),
                                    QStringLiteral("Agreed.")};
        for (int e = 0; e < kEntries; ++e) {
            TranscriptEntry entry;
            entry.id = e + 1;
            entry.start = e * 6.0;
            entry.duration = 5.5;
            entry.timestamp = metadata.startedAt.addSecs(e * 6);
            entry.source = e % 2 ? AudioSource::systemAudio : AudioSource::microphone;
            entry.phase = TranscriptEntryPhase::final;
            entry.speaker = people.at(e % people.size());
            // Two to four sentences: two or three lines on the page, now and then more.
            QString text = sentences.at(e % sentences.size());
            // Adds one to three sentences to the first: e = 1 adds one, e = 2 adds two, and e = 14
            // adds three (1 + 1 + 1). They follow on from the first in list order, and with four
            // in the list none repeats within an entry.
            for (int more = 0; more < 1 + e % 3 / 2 + (e % 7 == 0 ? 1 : 0); ++more)
                text += QLatin1Char(' ') + sentences.at((e + 1 + more) % sentences.size());
            // Replaced after joining, so the marker is filled in wherever its sentence landed;
            // text without the marker stays as it is.
            entry.text = text.replace(QLatin1String("%1"), QString::number(e));
            entries.append(entry);
        }
        // Comes last because the map is made from the finished entries.
        speakers = makeSpeakersMap(entries, {});
    }

    static const LongSession &instance()
    {
        static const LongSession session;
        return session;
    }

    // 10800 s / 6 s = 1800 entries. The last one starts at 10794 s and ends at 10799.5 s, within
    // the session's duration.
    static constexpr int kEntries = 3 * 3600 / 6;
    SessionMetadata metadata;
    QList<TranscriptEntry> entries;
    BundleSpeakerMap speakers;
};

// CPU time of the calling thread alone. It leaves out time spent waiting for a processor, and also
// any work done on other threads, so it suits rendering that runs where it is called.
double threadProcessorSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The one-minute average, or -1 when the system cannot supply it.
double loadAverage()
{
    double load = 0;
    return ::getloadavg(&load, 1) == 1 ? load : -1;
}

// Processor time is the sum over the iterations and is averaged here (2.5 s over five gives 500
// ms), while the byte count is that of the last output.
void reportLongSession(benchmark::State &state, double processor, qint64 bytes)
{
    state.counters["cpu_ms"] = benchmark::Counter(processor * 1000 / double(state.iterations()));
    state.counters["bytes"] = benchmark::Counter(double(bytes));
    state.counters["load"] = benchmark::Counter(loadAverage());
}

void BM_ThreeHourSession(benchmark::State &state)
{
    const auto &session = LongSession::instance();
    const auto format = static_cast<ExportFormat>(state.range(0));
    const SessionExporter exporter;
    double processor = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        const double before = threadProcessorSeconds();
        const QByteArray out = exporter.render(session.metadata, session.entries, session.speakers, format, QStringLiteral("1.0"));
        processor += threadProcessorSeconds() - before;
        bytes = out.size();
    }
    reportLongSession(state, processor, bytes);
}
BENCHMARK(BM_ThreeHourSession)
    ->ArgName("format")
    ->Arg(int(ExportFormat::pdf))
    ->Arg(int(ExportFormat::markdown))
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The reference: the same lines (the plain text export) as plain Qt prints them.
void BM_PlainQtPdfOfThreeHourSession(benchmark::State &state)
{
    const auto &session = LongSession::instance();
    // Rendered once before the loop, so the reference is charged for Qt's layout and printing but
    // not for producing the text.
    const QString lines = QString::fromUtf8(
        SessionExporter().render(session.metadata, session.entries, session.speakers, ExportFormat::plainText, QStringLiteral("1.0")));
    double processor = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        const double before = threadProcessorSeconds();
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        // Set before printing, because the document has no page size of its own and print() lays
        // it out to the writer's page.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(18, 18, 18, 18),
                                         QPageLayout::Millimeter));
        writer.setResolution(300);
        QTextDocument document;
        document.setPlainText(lines);
        document.print(&writer);
        buffer.close();
        processor += threadProcessorSeconds() - before;
        bytes = out.size();
    }
    reportLongSession(state, processor, bytes);
}
BENCHMARK(BM_PlainQtPdfOfThreeHourSession)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same measure with the event loop idle: what the machine's own load costs the main thread,
// to read the export's figure against.
void BM_IdleEventLoopBaseline(benchmark::State &state)
{
    for (auto _ : state) {
        StallMeter meter;
        QEventLoop loop;
        // Eight seconds with nothing but the meter's own ticks to handle.
        QTimer::singleShot(8000, &loop, &QEventLoop::quit);
        loop.exec();
        state.counters["longest_main_thread_stall_ms"] = benchmark::Counter(double(meter.longestMs()));
    }
}
BENCHMARK(BM_IdleEventLoopBaseline)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    // The platform plugin is chosen when the application object is constructed, so the variable
    // has to be set before that. Offscreen lets the run do without a display, and a value already
    // set is respected.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Needed before any benchmark runs, since text layout uses its fonts and the nested event
    // loops and timers depend on it.
    QGuiApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
