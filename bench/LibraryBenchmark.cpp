// Library store figures: opening a library of 10,000 sessions, paging and full-text search
// over it, and the throughput of the envelope encryption against raw libsodium on the same
// buffers.
#include "core/library/EnvelopeCrypto.h"
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionIndex.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sodium.h>
#include "support/BenchmarkMain.h"

using namespace orvella::core;

namespace {

// The store benchmarks share one library, built on the first call to SharedLibrary::instance() and
// kept open until the process ends; most query its open index, while BM_OpenLibrary opens the same
// folder again beside it. The encryption benchmarks don't touch the library: they make their own
// key and random buffer, and pair an envelope call with a direct libsodium call on the same size.
// Set-up stands before each timed loop, so the first benchmark to ask for the library pays for
// filling it outside its measurement. main must initialise libsodium before any of this runs.
constexpr int librarySessions = 10000;

// Derives keys as HMAC-SHA256 of the context under a fixed master key. The same context therefore
// gives the same key each time, which lets a library filled through one SessionIndex be opened
// again later through LibraryStartup.
class BenchmarkKeys : public KeyDerivationProviding
{
public:
    QByteArray deriveKey(const QByteArray &context) const override
    {
        return QMessageAuthenticationCode::hash(context, master, QCryptographicHash::Sha256);
    }
    QByteArray master = QByteArray(32, '\x5a');
};

// Fills the buffer in 4-byte words, so the size must be a multiple of 4: 64 KiB takes 16,384
// words. With any other size the last one to three bytes would stay uninitialised.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// One library of 10,000 sessions for the whole run. It is filled on a memory file system (each
// write commits on its own) and then copied to a disk folder, where the benchmarks open it.
struct SharedLibrary
{
    SharedLibrary()
        : scratch(QStringLiteral("/dev/shm/orvella-bench-XXXXXX"))
    {
        // Without a usable /dev/shm the filling falls back to a sub-folder of the disk folder. It
        // is still a different path from the destination, so the copy below works the same way in
        // both cases.
        const QString fillDirectory = scratch.isValid() ? scratch.path() : disk.path() + QStringLiteral("/fill");
        QDir().mkpath(fillDirectory);
        {
            // The index lives in this inner scope so that it is released before its files are
            // copied.
            auto index = SessionIndex::open(fillDirectory, keys.deriveKey(SessionIndex::keyContext()));
            const QStringList vocabulary{QStringLiteral("roadmap"), QStringLiteral("hiring"), QStringLiteral("budget"),
                                         QStringLiteral("customer"), QStringLiteral("release"), QStringLiteral("incident")};
            // All sessions get this one wrapped key through the callback below, so generating and
            // wrapping a key runs once instead of 10,000 times.
            const QByteArray wrapped = EnvelopeCrypto::wrapDataKey(EnvelopeCrypto::generateDataKey(), keys.master,
                                                                   QStringLiteral("20200101-000000"));
            const QDateTime start(QDate(2021, 1, 1), QTime(9, 0), Qt::LocalTime);
            for (int i = 0; i < librarySessions; ++i) {
                // Sessions start one hour apart, spanning about 416 days. No two share a start
                // time, so ordering by date is unambiguous for the paging benchmarks.
                const QString id = index->insertNewSession(start.addSecs(qint64(i) * 3600), [&](const QString &) { return wrapped; });
                LibrarySession session = *index->session(id);
                // The values follow from i, so each run has the same content. Session 8 becomes
                // "Meeting 8 about budget" (8 % 6 = 2), lasts 608 seconds and has the labels
                // Speaker 8 and Speaker 15.
                session.title = QStringLiteral("Meeting %1 about %2").arg(i).arg(vocabulary.at(i % vocabulary.size()));
                session.duration = 600 + i % 3000;
                session.speakerLabels = {QStringLiteral("Speaker %1").arg(i % 40), QStringLiteral("Speaker %1").arg((i + 7) % 40)};
                session.isActive = false;
                index->upsertSession(session, std::nullopt);
                QString transcript;
                // Both 31 and 7 leave 1 when divided by 6, so the vocabulary index equals (i + w)
                // % 6. Each transcript cycles through all six words, using each 33 or 34 times,
                // between numbered filler words that wrap at 5000.
                for (int w = 0; w < 200; ++w)
                    transcript += vocabulary.at((i * 31 + w * 7) % vocabulary.size()) + QStringLiteral(" word%1 ").arg((i + w) % 5000);
                // Puts the rare word in sessions 0, 100, 200 and so on, 100 of the 10,000.
                if (i % 100 == 0)
                    transcript += QStringLiteral(" zanzibar");
                index->updateSearchText(id, transcript, session.speakerLabels);
            }
        }
        for (const QString &name : {SessionIndex::databaseFileName(), SessionIndex::keyCheckFileName()})
            QFile::copy(QDir(fillDirectory).filePath(name), QDir(disk.path()).filePath(name));
        // Must open with the same keys object that filled the index, since the database key is
        // derived from it.
        stores = LibraryStartup::openBlocking(disk.path(), keys, nullptr);
    }

    // The function-local static is built on the first call and then reused. Callers fetch it
    // before their timed loop to keep the filling out of the figures.
    static SharedLibrary &instance()
    {
        static SharedLibrary library;
        return library;
    }

    // Members are destroyed in reverse order, so the stores are released before the temporary
    // folders holding their files are removed.
    QTemporaryDir scratch;
    QTemporaryDir disk;
    BenchmarkKeys keys;
    EncryptedLibraryStores stores;
};

// The stores opened in an iteration are destroyed at its end, so the time covers closing as well
// as opening.
void BM_OpenLibrary(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    for (auto _ : state) {
        auto stores = LibraryStartup::openBlocking(library.disk.path(), library.keys, nullptr);
        benchmark::DoNotOptimize(stores.sessionIndex);
    }
    state.counters["sessions"] = library.stores.sessionIndex->sessionCount();
}
BENCHMARK(BM_OpenLibrary)->Unit(benchmark::kMillisecond);

void BM_FirstPage(benchmark::State &state)
{
    auto &index = *SharedLibrary::instance().stores.sessionIndex;
    SessionQuery query;
    query.limit = int(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(index.sessionPage(query));
}
BENCHMARK(BM_FirstPage)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_PageByCursorDeepInTheLibrary(benchmark::State &state)
{
    auto &index = *SharedLibrary::instance().stores.sessionIndex;
    // Fetches the single session at offset 9000, newest first, to serve as the cursor. Its
    // position is session 999 by number (9999 - 9000), and finding it happens outside the timed
    // loop.
    SessionQuery query = SessionQuery::make({}, {}, SessionSortOrder::dateDescending, 1, 9000);
    const LibrarySession pivot = index.sessionPage(query).sessions.value(0);
    SessionQuery byCursor;
    byCursor.limit = 50;
    byCursor.after = LibrarySessionCursor{pivot.startedAt, pivot.id};
    for (auto _ : state)
        benchmark::DoNotOptimize(index.sessionPage(byCursor));
}
BENCHMARK(BM_PageByCursorDeepInTheLibrary)->Unit(benchmark::kMicrosecond);

// Reaches the same depth as the cursor benchmark, but by skipping 9,000 rows, so the two figures
// show what the cursor saves.
void BM_PageByOffsetDeepInTheLibrary(benchmark::State &state)
{
    auto &index = *SharedLibrary::instance().stores.sessionIndex;
    const SessionQuery query = SessionQuery::make({}, {}, SessionSortOrder::dateDescending, 50, 9000);
    for (auto _ : state)
        benchmark::DoNotOptimize(index.sessionPage(query));
}
BENCHMARK(BM_PageByOffsetDeepInTheLibrary)->Unit(benchmark::kMicrosecond);

void BM_SearchRareWord(benchmark::State &state)
{
    auto &index = *SharedLibrary::instance().stores.sessionIndex;
    const SessionQuery query = SessionQuery::make(QStringLiteral("zanzibar"), {}, {}, 50, 0);
    int matches = 0;
    for (auto _ : state)
        matches = index.sessionPage(query).totalCount;
    state.counters["matches"] = matches;
}
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMicrosecond);

void BM_SearchCommonWordAndSpeaker(benchmark::State &state)
{
    auto &index = *SharedLibrary::instance().stores.sessionIndex;
    // The word "budget" is in every transcript and narrows nothing by itself. The label Speaker 12
    // belongs to sessions whose number modulo 40 is 12 or 5, which makes 500.
    const SessionQuery query = SessionQuery::make(QStringLiteral("budget speaker 12"), {}, {}, 50, 0);
    int matches = 0;
    for (auto _ : state)
        matches = index.sessionPage(query).totalCount;
    state.counters["matches"] = matches;
}
BENCHMARK(BM_SearchCommonWordAndSpeaker)->Unit(benchmark::kMicrosecond);

// ---- encryption throughput ----

void BM_EnvelopeSeal(benchmark::State &state)
{
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray plain = randomBytes(state.range(0));
    const QByteArray ad = EnvelopeCrypto::associatedData(QStringLiteral("transcript"), QStringLiteral("20240101-101010"));
    for (auto _ : state)
        benchmark::DoNotOptimize(EnvelopeCrypto::seal(plain, key, ad));
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_EnvelopeSeal)->Arg(64 << 10)->Arg(4 << 20);

void BM_RawAeadEncrypt(benchmark::State &state)
{
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray plain = randomBytes(state.range(0));
    const QByteArray ad = EnvelopeCrypto::associatedData(QStringLiteral("transcript"), QStringLiteral("20240101-101010"));
    // The ciphertext is as long as the plain text plus the authentication tag. The buffer is
    // allocated once and reused, whereas the envelope call returns a new array each time.
    QByteArray out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    for (auto _ : state) {
        // A nonce must not repeat under one key, so each message draws a new random one, and that
        // cost is part of the figure.
        randombytes_buf(nonce, sizeof nonce);
        unsigned long long length = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char *>(out.data()), &length,
                                                   reinterpret_cast<const unsigned char *>(plain.constData()), plain.size(),
                                                   reinterpret_cast<const unsigned char *>(ad.constData()), ad.size(), nullptr,
                                                   nonce, reinterpret_cast<const unsigned char *>(key.constData()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_RawAeadEncrypt)->Arg(64 << 10)->Arg(4 << 20);

void BM_EnvelopeStreamEncrypt(benchmark::State &state)
{
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray plain = randomBytes(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(encryptStream(plain, key, "audio"));
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_EnvelopeStreamEncrypt)->Arg(16 << 20);

void BM_EnvelopeStreamDecrypt(benchmark::State &state)
{
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray plain = randomBytes(state.range(0));
    // Encrypted once before the loop, with the same key and label that decryption needs.
    // Throughput is counted in plain bytes, which keeps it comparable with the encrypting
    // benchmarks.
    const QByteArray stream = encryptStream(plain, key, "audio");
    for (auto _ : state)
        benchmark::DoNotOptimize(decryptStream(stream, key, "audio"));
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_EnvelopeStreamDecrypt)->Arg(16 << 20);

void BM_RawSecretstreamEncrypt(benchmark::State &state)
{
    const QByteArray key = EnvelopeCrypto::generateDataKey();
    const QByteArray plain = randomBytes(state.range(0));
    const qsizetype chunk = EnvelopeCrypto::streamChunkBytes;
    // Room for the plain text and one tag per chunk. The count is the number of full chunks plus
    // one, matching the loop below even when the last chunk is empty.
    QByteArray out(plain.size() + (plain.size() / chunk + 1) * crypto_secretstream_xchacha20poly1305_ABYTES, Qt::Uninitialized);
    for (auto _ : state) {
        crypto_secretstream_xchacha20poly1305_state stream;
        unsigned char header[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
        crypto_secretstream_xchacha20poly1305_init_push(&stream, header, reinterpret_cast<const unsigned char *>(key.constData()));
        auto *cursor = reinterpret_cast<unsigned char *>(out.data());
        // The comparison includes the end on purpose. With exactly four chunks of data, offsets 0
        // to 3 push full chunks without the final tag, and a fifth, empty push carries it. With
        // two and a half chunks, the third push holds the half and is final.
        for (qsizetype offset = 0; offset <= plain.size(); offset += chunk) {
            const qsizetype size = qMin(chunk, plain.size() - offset);
            const bool last = offset + chunk > plain.size();
            unsigned long long length = 0;
            // The 5 is the length of "audio" without its terminating zero.
            crypto_secretstream_xchacha20poly1305_push(&stream, cursor, &length,
                                                       reinterpret_cast<const unsigned char *>(plain.constData()) + offset,
                                                       size, reinterpret_cast<const unsigned char *>("audio"), 5,
                                                       last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0);
            // The length includes the chunk's tag, so the next chunk lands directly behind this
            // one.
            cursor += length;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_RawSecretstreamEncrypt)->Arg(16 << 20);

} // namespace

int main(int argc, char **argv)
{
    // Returns 0 on success and 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0)
        return 1;
    return runRegisteredBenchmarks(argc, argv);
}
