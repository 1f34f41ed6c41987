// Agent server figures: search_sessions as an agent application sees it, through the shim (its
// own process, standard input and output) over a library of 10,000 sessions, for a rare word
// (ten sessions) and a common one (every session). The server is wired as the application
// state wires it: the library-readiness, speaker-name and audit steps hop to the main thread,
// the search runs the application's session query, and every call is written to the audit log.
// The figures are each call's round trip, with its median and 95th percentile, next to a ping
// through the shim and the index's own search. Then the worst texts an agent may search for,
// each answered or refused, and the window's own search keystrokes while four agents send them.
#include "app/AppState.h"
#include "core/library/AuditStore.h"
#include "core/library/EnvelopeCrypto.h"
#include "core/library/KeyProviding.h"
#include "core/library/LibraryErrors.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPRateLimiter.h"
#include "core/mcp/MCPService.h"
#include "core/mcp/MCPTokenStore.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/KeychainStoring.h"
#include "platform/ThreadHop.h"
#include "platform/UserDefaults.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>

using namespace orvella;
using namespace orvella::core;

namespace {

constexpr int kSessions = 10000;
constexpr int kCalls = 200;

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

// The token store's keyring, in memory.
class MemoryKeychain : public KeychainStoring
{
public:
    QCoro::Task<std::optional<QByteArray>> read(QString key) override
    {
        QMutexLocker lock(&m_mutex);
        co_return m_items.contains(key) ? std::optional(m_items.value(key)) : std::nullopt;
    }
    QCoro::Task<> write(QString key, QByteArray data) override
    {
        QMutexLocker lock(&m_mutex);
        m_items.insert(key, data);
        co_return;
    }
    QCoro::Task<> remove(QString key) override
    {
        QMutexLocker lock(&m_mutex);
        m_items.remove(key);
        co_return;
    }

private:
    QMutex m_mutex;
    QHash<QString, QByteArray> m_items;
};

template<typename T> T await(QCoro::Task<T> task)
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

void await(QCoro::Task<> task)
{
    await([](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await inner;
        co_return true;
    }(std::move(task)));
}

std::exception_ptr applicationGone()
{
    return std::make_exception_ptr(OrvellaError(QStringLiteral("The application is gone")));
}

QCoro::Task<QList<StoredSpeaker>> listSpeakers(std::shared_ptr<SpeakerMemoryService> speakers)
{
    auto listing = speakers->listSpeakers();
    co_return co_await std::move(listing);
}

QCoro::Task<> appendAudit(std::shared_ptr<AuditStore> audit, MCPAuditEvent event)
{
    auto appending = audit->append(std::move(event));
    co_await std::move(appending);
}

// A library of 10,000 sessions (an hour apart, two speakers each, a 200-word transcript in the
// search index; "budget" in every one, "quetzal" in every thousandth) behind a running agent
// server and a shim that has introduced itself to it.
struct SearchableLibrary
{
    SearchableLibrary()
    {
        fill();
        stores = LibraryStartup::openBlocking(libraryFolder.path(), *keys, nullptr);
        store = std::make_shared<SessionService>(stores.sessionIndex, keys);
        memory->attach(stores.sessionIndex);
        startServer();
        startShim();
    }

    ~SearchableLibrary()
    {
        shim.closeWriteChannel();
        if (!shim.waitForFinished(5000))
            shim.kill();
        await(server->stop());
    }

    // Filled on a memory file system (each write commits on its own), then copied to the disk
    // folder the server opens.
    void fill()
    {
        QTemporaryDir scratch(QStringLiteral("/dev/shm/orvella-bench-XXXXXX"));
        const QString fillFolder = scratch.isValid() ? scratch.path() : libraryFolder.filePath(QStringLiteral("fill"));
        QDir().mkpath(fillFolder);
        {
            fillIndex(fillFolder);
        }
        for (const QString &name : {SessionIndex::databaseFileName(), SessionIndex::keyCheckFileName()})
            QFile::copy(QDir(fillFolder).filePath(name), QDir(libraryFolder.path()).filePath(name));
    }

    void fillIndex(const QString &folder)
    {
        auto index = SessionIndex::open(folder, keys->deriveKey(SessionIndex::keyContext()));
        const QStringList vocabulary{QStringLiteral("roadmap"), QStringLiteral("hiring"), QStringLiteral("budget"),
                                     QStringLiteral("customer"), QStringLiteral("release"), QStringLiteral("incident")};
        const QByteArray wrapped = EnvelopeCrypto::wrapDataKey(EnvelopeCrypto::generateDataKey(), keys->libraryMasterKey(),
                                                               QStringLiteral("20200101-000000"));
        const QDateTime start(QDate(2021, 1, 1), QTime(9, 0), Qt::LocalTime);
        for (int i = 0; i < kSessions; ++i) {
            const QString id = index->insertNewSession(start.addSecs(qint64(i) * 3600), [&](const QString &) { return wrapped; });
            LibrarySession session = *index->session(id);
            session.title = QStringLiteral("Meeting %1 about %2").arg(i).arg(vocabulary.at(i % vocabulary.size()));
            session.duration = 600 + i % 3000;
            session.speakerLabels = {QStringLiteral("Speaker %1").arg(i % 40), QStringLiteral("name:Guest %1").arg((i + 7) % 40)};
            session.isActive = false;
            index->upsertSession(session, std::nullopt);
            QString transcript;
            for (int w = 0; w < 200; ++w)
                transcript += vocabulary.at((i * 31 + w * 7) % vocabulary.size()) + QStringLiteral(" word%1 ").arg((i + w) % 5000);
            if (i % 1000 == 0)
                transcript += QStringLiteral(" quetzal");
            index->updateSearchText(id, transcript, session.speakerLabels);
        }
    }

    void startServer()
    {
        QObject *application = QCoreApplication::instance();
        std::shared_ptr<SpeakerMemoryService> speakers = memory;
        std::shared_ptr<AuditStore> audit = stores.auditStore;
        // The speakers' names, read on the main thread as the application state does.
        auto speakerNames = [application, speakers]() -> QCoro::Task<QHash<QString, QString>> {
            auto listing = runOnThreadOf(application, [speakers] { return listSpeakers(speakers); }, applicationGone);
            const QList<StoredSpeaker> list = co_await std::move(listing);
            QHash<QString, QString> names;
            for (const StoredSpeaker &speaker : list)
                if (!speaker.isWithdrawn)
                    names.insert(speaker.id.toString(QUuid::WithoutBraces).toLower(), speaker.name);
            co_return names;
        };

        MCPService::Dependencies d;
        UserDefaults *permissionsFile = &defaults;
        MCPPermissionManager::Options permissions;
        permissions.defaults = permissionsFile;
        d.permissionManager = std::make_shared<MCPPermissionManager>(permissions);
        d.tokenStore = std::make_shared<MCPTokenStore>(std::make_shared<MemoryKeychain>());
        // Limits would measure the waiting, not the search.
        d.rateLimiter = std::make_shared<MCPRateLimiter>(1e9, 1e9);
        d.requireLibraryReady = [application] {
            return runOnThreadOf(application, []() -> QCoro::Task<> { co_return; }, applicationGone);
        };
        d.searchSessionsCallback = [storeCopy = store, speakerNames](QString text, int limit, int offset) {
            return AppState::mcpSessionQuery(storeCopy, std::move(text), limit, offset, speakerNames);
        };
        d.auditSink = [application, audit](MCPAuditEvent event) {
            return runOnThreadOf(application, [audit, event] { return appendAudit(audit, event); }, applicationGone);
        };
        MCPService::Options options;
        options.socketPath = QDir(runtimeFolder.path()).filePath(AppRuntimeIdentity::current().mcpSocketName);
        options.shimPath = shimPath();
        server = std::make_unique<MCPService>(std::move(d), options);
        await(server->start(libraryFolder.path()));
        token = await(server->issueClientToken(QStringLiteral("Benchmark"))).token;
    }

    static QString shimPath()
    {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/../src/") + AppRuntimeIdentity::current().mcpShimIdentifier;
    }

    void startShim()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder.path());
        environment.insert(QStringLiteral("ORVELLA_MCP_TOKEN"), token);
        shim.setProcessEnvironment(environment);
        shim.start(shimPath(), {});
        if (!shim.waitForStarted(10000))
            throw std::runtime_error("the shim did not start");
        const QJsonObject initialized = roundTrip(
            QStringLiteral(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                           R"("capabilities":{},"clientInfo":{"name":"benchmark","version":"1"}}})"));
        if (!initialized.contains(QStringLiteral("result")))
            throw std::runtime_error("the server did not accept the shim");
        shim.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    }

    // Sends one line to the shim and turns the event loop (the server's main-thread steps
    // need it) until the answer's line is back.
    QJsonObject roundTrip(const QString &line)
    {
        shim.write(line.toUtf8() + '\n');
        QEventLoop loop;
        QObject::connect(&shim, &QProcess::readyReadStandardOutput, &loop, [&] {
            if (shim.canReadLine())
                loop.quit();
        });
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        if (!shim.canReadLine())
            loop.exec();
        return QJsonDocument::fromJson(shim.readLine()).object();
    }

    // Built on first use; released by main while the application object still exists.
    static std::unique_ptr<SearchableLibrary> &shared()
    {
        static std::unique_ptr<SearchableLibrary> library;
        return library;
    }
    static SearchableLibrary &instance()
    {
        if (!shared())
            shared() = std::make_unique<SearchableLibrary>();
        return *shared();
    }

    QTemporaryDir libraryFolder;
    QTemporaryDir runtimeFolder;
    QTemporaryDir settingsFolder;
    UserDefaults defaults{settingsFolder.filePath(QStringLiteral("defaults.ini"))};
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> store;
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    std::unique_ptr<MCPService> server;
    QString token;
    QProcess shim;
};

// Turns the event loop for a while: the server's main-thread steps and the audit rows of the
// calls so far go on meanwhile.
void pause(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// state.range(0): the pause between calls in milliseconds. 200 ms is the steady rate the
// production rate limiter allows one agent (five calls a second); 0 sends each call as soon as
// the last answer is in, so a call meets the audit row of the one before it at the library.
void searchThroughTheShim(benchmark::State &state, const QString &word, int expectedMatches)
{
    SearchableLibrary &library = SearchableLibrary::instance();
    const int pauseMs = int(state.range(0));
    std::vector<double> milliseconds;
    int call = 0;
    int matches = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pause(pauseMs);
        state.ResumeTiming();
        const QString request = QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"tools/call","params":)"
                                               R"({"name":"search_sessions","arguments":{"query":"%2"}}})")
                                    .arg(++call)
                                    .arg(word);
        QElapsedTimer timer;
        timer.start();
        const QJsonObject answer = library.roundTrip(request);
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(elapsed / 1000);
        milliseconds.push_back(elapsed);
        const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
        matches = result.value(QStringLiteral("structuredContent")).toObject().value(QStringLiteral("totalCount")).toInt();
        if (result.value(QStringLiteral("isError")).toBool() || matches != expectedMatches) {
            state.SkipWithError("the search did not find what the library holds");
            return;
        }
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    auto percentile = [&](double fraction) {
        return milliseconds.empty() ? 0.0 : milliseconds.at(std::min(milliseconds.size() - 1, size_t(fraction * milliseconds.size())));
    };
    state.counters["sessions"] = kSessions;
    state.counters["matches"] = matches;
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p95_ms"] = percentile(0.95);
}

// The fixed part of every call: a ping through the shim and the server's protocol handling.
void BM_PingThroughTheShim(benchmark::State &state)
{
    SearchableLibrary &library = SearchableLibrary::instance();
    int call = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const QJsonObject answer = library.roundTrip(QStringLiteral(R"({"jsonrpc":"2.0","id":"p%1","method":"ping"})").arg(++call));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!answer.contains(QStringLiteral("result"))) {
            state.SkipWithError("the server did not answer the ping");
            return;
        }
    }
}
BENCHMARK(BM_PingThroughTheShim)->UseManualTime()->Iterations(kCalls)->Unit(benchmark::kMillisecond);

// The library's own part of it: the same search on the index, on this thread.
void searchTheIndex(benchmark::State &state, const QString &word)
{
    SessionIndex &index = *SearchableLibrary::instance().stores.sessionIndex;
    const SessionQuery query = SessionQuery::make(word, SessionFolderScope::all(), SessionSortOrder::dateDescending, 50, 0);
    int matches = 0;
    for (auto _ : state)
        matches = index.sessionPage(query).totalCount;
    state.counters["matches"] = matches;
}

void BM_SearchTheIndexRareWord(benchmark::State &state)
{
    searchTheIndex(state, QStringLiteral("quetzal"));
}
BENCHMARK(BM_SearchTheIndexRareWord)->Unit(benchmark::kMillisecond);

void BM_SearchTheIndexCommonWord(benchmark::State &state)
{
    searchTheIndex(state, QStringLiteral("budget"));
}
BENCHMARK(BM_SearchTheIndexCommonWord)->Unit(benchmark::kMillisecond);

void BM_SearchSessionsThroughTheShimRareWord(benchmark::State &state)
{
    searchThroughTheShim(state, QStringLiteral("quetzal"), kSessions / 1000);
}
BENCHMARK(BM_SearchSessionsThroughTheShimRareWord)->UseManualTime()->Iterations(kCalls)->Unit(benchmark::kMillisecond)->Arg(200)->Arg(0);

void BM_SearchSessionsThroughTheShimCommonWord(benchmark::State &state)
{
    searchThroughTheShim(state, QStringLiteral("budget"), kSessions);
}
BENCHMARK(BM_SearchSessionsThroughTheShimCommonWord)->UseManualTime()->Iterations(kCalls)->Unit(benchmark::kMillisecond)->Arg(200)->Arg(0);

// The worst texts an agent may search for (at most 1,000 characters): the ones that tied up the
// library before its searches were bounded, and generated ones that ask the most of it. Each is
// sent through the shim; the figure is the time to its answer or refusal.
struct WorstSearch
{
    const char *name;
    QString text;
};

QList<WorstSearch> worstSearches()
{
    QStringList heavyPrefixes{QStringLiteral("wor"), QStringLiteral("word")};
    for (int digit = 1; digit <= 9; ++digit)
        heavyPrefixes.append(QStringLiteral("word%1").arg(digit));
    heavyPrefixes.append(QStringLiteral("budget"));
    QStringList shortWords;
    for (int i = 0; shortWords.join(QLatin1Char(' ')).size() < 997; ++i)
        shortWords.append(QString::number(i + 36, 36));
    QStringList commonExact;
    for (int i = 0; i < SessionSearchBounds::maximumWords; ++i)
        commonExact.append(i % 2 ? QStringLiteral("budget") + QString::number(i) : QStringLiteral("word%1").arg(i));
    // Three letters, the shortest prefix searched, of every word the sessions hold: each stands
    // for a word in every session (and "wor" for five thousand words).
    const QString everyWordsPrefix = QStringLiteral("wor bud roa hir cus rel inc mee abo spe gue");
    return {
        {"333 times w", QStringLiteral("w ").repeated(333).trimmed()},
        {"11 three-letter prefixes of every session's words", everyWordsPrefix},
        {"200 times word", QStringLiteral("word ").repeated(200).trimmed()},
        {"12 prefixes of thousands of words", heavyPrefixes.join(QLatin1Char(' '))},
        {"1000 characters of different words", shortWords.join(QLatin1Char(' ')).left(1000)},
        {"12 words, each in many sessions", commonExact.join(QLatin1Char(' '))},
    };
}

void BM_WorstSearchThroughTheShim(benchmark::State &state)
{
    SearchableLibrary &library = SearchableLibrary::instance();
    const WorstSearch search = worstSearches().at(int(state.range(0)));
    state.SetLabel(search.name);
    static int call = 0;
    double slowest = 0;
    bool refused = false;
    for (auto _ : state) {
        const QJsonObject request{{"jsonrpc", "2.0"},
                                  {"id", QStringLiteral("worst-%1").arg(++call)},
                                  {"method", "tools/call"},
                                  {"params", QJsonObject{{"name", "search_sessions"}, {"arguments", QJsonObject{{"query", search.text}}}}}};
        QElapsedTimer timer;
        timer.start();
        const QJsonObject answer = library.roundTrip(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(elapsed / 1000);
        slowest = std::max(slowest, elapsed);
        const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
        if (result.isEmpty()) {
            state.SkipWithError("no answer");
            return;
        }
        refused = result.value(QStringLiteral("isError")).toBool();
    }
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["characters"] = double(search.text.size());
    state.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_WorstSearchThroughTheShim)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond)->DenseRange(0, 5);

// Four agents, each sending the worst searches one after another as its calls are answered,
// through the session store as the server calls it (their queries run on the store's threads;
// the answers come back on this thread's event loop).
struct SearchingAgents
{
    explicit SearchingAgents(std::shared_ptr<SessionService> store)
    {
        for (int agent = 0; agent < 4; ++agent)
            running.push_back(search(store, agent));
    }

    ~SearchingAgents()
    {
        stop = true;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (finished == int(running.size()))
                loop.quit();
        });
        poll.start(5);
        loop.exec();
    }

    QCoro::Task<> search(std::shared_ptr<SessionService> store, int first)
    {
        const QList<WorstSearch> worst = worstSearches();
        for (int i = first; !stop; ++i) {
            SessionQuery query = SessionQuery::make(worst.at(i % worst.size()).text, SessionFolderScope::all(),
                                                    SessionSortOrder::dateDescending, 50, 0);
            query.bounded = true;
            try {
                auto paging = store->sessionPage(query, std::nullopt);
                co_await std::move(paging);
                ++answered;
            } catch (const SessionSearchRefusedError &) {
                ++refused;
            }
        }
        ++finished;
    }

    bool stop = false;
    int finished = 0;
    int answered = 0;
    int refused = 0;
    std::vector<QCoro::Task<>> running;
};

// The window's own search, a keystroke's query of the session store (what the library model asks
// for each change of the search text), alone and while four agents send the worst searches.
// state.range(0): whether the agents search; state.range(1): the shared thread pool's threads,
// 0 for this machine's (2 is that of a 2-core machine, where the store's blocking work of the
// whole application shares two threads).
void BM_WindowSearchWhileFourAgentsSearch(benchmark::State &state)
{
    SearchableLibrary &library = SearchableLibrary::instance();
    const int sharedThreads = QThreadPool::globalInstance()->maxThreadCount();
    if (state.range(1) > 0)
        QThreadPool::globalInstance()->setMaxThreadCount(int(state.range(1)));
    std::optional<SearchingAgents> agents;
    if (state.range(0) != 0) {
        agents.emplace(library.store);
        pause(500); // every agent has a search running
    }
    const QStringList keystrokes{QStringLiteral("b"), QStringLiteral("bu"), QStringLiteral("bud"), QStringLiteral("budg"),
                                 QStringLiteral("budge"), QStringLiteral("budget"), QStringLiteral("budget q"),
                                 QStringLiteral("budget qu"), QStringLiteral("budget que")};
    std::vector<double> milliseconds;
    int keystroke = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(await(library.store->matchingSessionIds(keystrokes.at(keystroke++ % keystrokes.size()))).size());
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(elapsed / 1000);
        milliseconds.push_back(elapsed);
    }
    int answered = 0;
    int refused = 0;
    if (agents) {
        answered = agents->answered;
        refused = agents->refused;
        agents.reset();
    }
    QThreadPool::globalInstance()->setMaxThreadCount(sharedThreads);
    std::sort(milliseconds.begin(), milliseconds.end());
    state.counters["p50_ms"] = milliseconds.at(milliseconds.size() / 2);
    state.counters["p95_ms"] = milliseconds.at(std::min(milliseconds.size() - 1, size_t(0.95 * milliseconds.size())));
    state.counters["max_ms"] = milliseconds.back();
    state.counters["agent_answers"] = answered;
    state.counters["agent_refusals"] = refused;
}
BENCHMARK(BM_WindowSearchWhileFourAgentsSearch)
    ->UseManualTime()
    ->Iterations(90)
    ->Unit(benchmark::kMillisecond)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 2})
    ->Args({1, 2});

// Four agent applications, each with a shim of its own, searching for heavy prefixes in a loop
// (the next call 0.2 s after each answer) while the library is written: every call's audit row,
// and the window renaming a session four times a second. state.range(0): the calls of all four
// together. Every call must be answered or refused with a reason; "lock_errors" counts those
// that failed on the library's lock instead, "refused" those refused as too many at once,
// "timed_out" those stopped at the time limit, and "worst_ms" is the slowest answer.
struct ShimAgent
{
    explicit ShimAgent(const SearchableLibrary &library)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), library.runtimeFolder.path());
        environment.insert(QStringLiteral("ORVELLA_MCP_TOKEN"), library.token);
        shim.setProcessEnvironment(environment);
        shim.start(SearchableLibrary::shimPath(), {});
        if (!shim.waitForStarted(10000))
            throw std::runtime_error("a shim did not start");
        shim.write(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                   R"("capabilities":{},"clientInfo":{"name":"benchmark agent","version":"1"}}})" "\n");
    }
    ~ShimAgent()
    {
        shim.closeWriteChannel();
        if (!shim.waitForFinished(5000))
            shim.kill();
    }

    QProcess shim;
    QElapsedTimer sentAt;
    bool initialized = false;
};

void BM_FourAgentsSearchWhileTheLibraryIsWritten(benchmark::State &state)
{
    SearchableLibrary &library = SearchableLibrary::instance();
    const int calls = int(state.range(0));
    const QList<WorstSearch> worst = worstSearches();
    // The heavy ones: prefixes of every session's words and of thousands of words, and a word in
    // every session.
    const QStringList heavy{worst.at(1).text, worst.at(3).text, QStringLiteral("budget"), worst.at(5).text};
    for (auto _ : state) {
        std::vector<std::unique_ptr<ShimAgent>> agents;
        for (int i = 0; i < 4; ++i)
            agents.push_back(std::make_unique<ShimAgent>(library));
        int sent = 0;
        int answered = 0;
        int lockErrors = 0;
        int refused = 0;
        int timedOut = 0;
        int otherErrors = 0;
        std::vector<double> milliseconds;
        QStringList otherTexts;
        QEventLoop loop;
        auto send = [&](ShimAgent &agent, int index) {
            if (sent >= calls)
                return;
            const QJsonObject request{{"jsonrpc", "2.0"},
                                      {"id", ++sent},
                                      {"method", "tools/call"},
                                      {"params", QJsonObject{{"name", "search_sessions"},
                                                             {"arguments", QJsonObject{{"query", heavy.at((sent + index) % heavy.size())}}}}}};
            agent.sentAt.start();
            agent.shim.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        };
        for (int i = 0; i < 4; ++i) {
            ShimAgent *each = agents[size_t(i)].get();
            QObject::connect(&each->shim, &QProcess::readyReadStandardOutput, &loop, [&, i, each] {
                ShimAgent &agent = *each;
                while (agent.shim.canReadLine()) {
                    const QJsonObject answer = QJsonDocument::fromJson(agent.shim.readLine()).object();
                    if (!agent.initialized) {
                        agent.initialized = true;
                        agent.shim.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
                        send(agent, i);
                        continue;
                    }
                    milliseconds.push_back(double(agent.sentAt.nsecsElapsed()) / 1e6);
                    ++answered;
                    const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
                    const QString text = result.value(QStringLiteral("content")).toArray().first().toObject().value(QStringLiteral("text")).toString();
                    if (result.isEmpty()) {
                        ++otherErrors;
                        otherTexts.append(QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
                    } else if (result.value(QStringLiteral("isError")).toBool()) {
                        if (text.contains(QLatin1String("locked")))
                            ++lockErrors;
                        else if (text.contains(QLatin1String("Retry in a moment")))
                            ++refused;
                        else if (text.contains(QLatin1String("was stopped after")))
                            ++timedOut;
                        else {
                            ++otherErrors;
                            otherTexts.append(text);
                        }
                    }
                    if (answered >= calls) {
                        loop.quit();
                        return;
                    }
                    QTimer::singleShot(200, &loop, [&, i] { send(*agents[size_t(i)], i); });
                }
            });
        }
        // The window meanwhile: a rename of a session four times a second, on the shared pool as
        // the window's store writes.
        const QString renamed = library.stores.sessionIndex->allSessions().constFirst().id;
        std::atomic<int> renames{0};
        std::atomic<int> renameErrors{0};
        QTimer window;
        QObject::connect(&window, &QTimer::timeout, &loop, [&] {
            QThreadPool::globalInstance()->start([&, index = library.stores.sessionIndex, n = renames.load()] {
                try {
                    index->setTitle(renamed, QStringLiteral("Renamed %1").arg(n));
                } catch (const OrvellaError &) {
                    ++renameErrors;
                }
                ++renames;
            });
        });
        window.start(250);
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        loop.exec();
        window.stop();
        QThreadPool::globalInstance()->waitForDone();
        std::sort(milliseconds.begin(), milliseconds.end());
        state.counters["calls"] = answered;
        state.counters["lock_errors"] = lockErrors;
        state.counters["refused"] = refused;
        state.counters["timed_out"] = timedOut;
        state.counters["other_errors"] = otherErrors;
        state.counters["renames"] = renames.load();
        state.counters["rename_errors"] = renameErrors.load();
        state.counters["p50_ms"] = milliseconds.empty() ? 0 : milliseconds.at(milliseconds.size() / 2);
        state.counters["worst_ms"] = milliseconds.empty() ? 0 : milliseconds.back();
        for (const QString &text : otherTexts.mid(0, 3))
            std::fprintf(stderr, "other error: %s\n", qPrintable(text));
        if (answered < calls)
            state.SkipWithError("not every call was answered");
    }
}
BENCHMARK(BM_FourAgentsSearchWhileTheLibraryIsWritten)->Iterations(1)->Unit(benchmark::kMillisecond)->Arg(200);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    SearchableLibrary::shared().reset();
    benchmark::Shutdown();
    return 0;
}
