#pragma once

// What the benchmarks share: the keys of a benchmark library, running a coroutine to its end, the
// main thread's CPU time and its longest stall; a library of 10,000 sessions (or another count),
// 200 folders and 50 speakers (the library model and window), and a library holding one
// three-hour session (the session viewer), or a longer one of more segments.
#include "core/library/EnvelopeCrypto.h"
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

namespace orvella::bench {

using namespace orvella::core;

constexpr int librarySessions = 10000;
constexpr int libraryFolders = 200;
constexpr int librarySpeakers = 50;

class BenchmarkKeys : public SessionKeyProviding, public KeyDerivationProviding
{
public:
    QByteArray libraryMasterKey() const override { return master; }
    QByteArray deriveKey(const QByteArray &context) const override
    {
        return QMessageAuthenticationCode::hash(context, master, QCryptographicHash::Sha256);
    }
    QByteArray master = QByteArray(32, '\x5a');
};

// Runs a coroutine to its end on a nested event loop.
inline void await(QCoro::Task<> task)
{
    QEventLoop loop;
    bool done = false;
    auto runner = [](QCoro::Task<> inner, bool *finished, QEventLoop *l) -> QCoro::Task<> {
        co_await std::move(inner);
        *finished = true;
        l->quit();
    }(std::move(task), &done, &loop);
    if (!done)
        loop.exec();
}

template<typename T> T await(QCoro::Task<T> task)
{
    std::optional<T> value;
    await([](QCoro::Task<T> inner, std::optional<T> *out) -> QCoro::Task<> { out->emplace(co_await std::move(inner)); }(
        std::move(task), &value));
    return std::move(*value);
}

// CPU time the calling thread has used, in milliseconds.
inline double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The longest time the main thread's event loop did not come round while it lives, and the most
// CPU time the thread used within one such gap. On a busy machine the wall-clock gap includes the
// time the thread waited for a processor, which the CPU figure leaves out.
class StallMonitor
{
public:
    StallMonitor()
    {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double cpu = threadCpuMilliseconds();
            m_longest = std::max(m_longest, m_clock.nsecsElapsed());
            m_longestCpu = std::max(m_longestCpu, cpu - m_cpu);
            m_clock.restart();
            m_cpu = cpu;
        });
        m_clock.start();
        m_cpu = threadCpuMilliseconds();
        m_timer.start();
    }
    double longestMilliseconds() const { return double(m_longest) / 1e6; }
    double longestCpuMilliseconds() const { return m_longestCpu; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
    double m_cpu = 0;
    double m_longestCpu = 0;
};

// One library of each size for the whole run, filled on a memory file system and then copied to
// a disk folder, where the model reads it.
struct SharedLibrary
{
    explicit SharedLibrary(int sessionCount = librarySessions)
        : scratch(QStringLiteral("/dev/shm/orvella-bench-XXXXXX"))
        , sessions(sessionCount)
    {
        const QString fillDirectory = scratch.isValid() ? scratch.path() : disk.path() + QStringLiteral("/fill");
        QDir().mkpath(fillDirectory);
        {
            auto index = SessionIndex::open(fillDirectory, keys->deriveKey(SessionIndex::keyContext()));
            // Nested session folders (ten trees of depth 20) and a few speaker folders.
            QStringList folderIds;
            for (int tree = 0; tree < 10; ++tree) {
                std::optional<QString> parent;
                for (int depth = 0; depth < (libraryFolders - 10) / 10; ++depth) {
                    parent = index->createFolder(QStringLiteral("Folder %1.%2").arg(tree).arg(depth), parent, LibraryFolderDomain::sessions).id;
                    folderIds.append(*parent);
                }
            }
            QStringList speakerFolders;
            for (int i = 0; i < 10; ++i)
                speakerFolders.append(index->createFolder(QStringLiteral("Team %1").arg(i), std::nullopt, LibraryFolderDomain::speakers).id);
            QStringList speakerLabels;
            for (int i = 0; i < librarySpeakers; ++i) {
                StoredSpeaker speaker;
                speaker.id = QUuid::createUuid();
                speaker.name = QStringLiteral("Person %1").arg(i);
                speaker.createdAt = QDateTime::currentDateTimeUtc();
                speaker.lastSeenAt = speaker.createdAt;
                speaker.embedding = QList<float>(192, 0.1f);
                speaker.modelIdentifier = QStringLiteral("extractor-v1");
                speaker.totalSpeechSeconds = 60;
                index->upsertSpeaker(speaker);
                index->assignSpeakers({speaker.id}, speakerFolders.at(i % speakerFolders.size()));
                speakerLabels.append(QStringLiteral("uuid:") + speaker.id.toString(QUuid::WithoutBraces));
            }

            const QStringList vocabulary{QStringLiteral("roadmap"), QStringLiteral("hiring"), QStringLiteral("budget"),
                                         QStringLiteral("customer"), QStringLiteral("release"), QStringLiteral("incident")};
            const QByteArray wrapped = EnvelopeCrypto::wrapDataKey(EnvelopeCrypto::generateDataKey(), keys->master,
                                                                   QStringLiteral("20200101-000000"));
            const QDateTime start(QDate(2021, 1, 1), QTime(9, 0), Qt::LocalTime);
            for (int i = 0; i < sessionCount; ++i) {
                const QString id = index->insertNewSession(start.addSecs(qint64(i) * 3600), [&](const QString &) { return wrapped; });
                LibrarySession session = *index->session(id);
                session.title = QStringLiteral("Meeting %1 about %2").arg(i).arg(vocabulary.at(i % vocabulary.size()));
                session.duration = 600 + i % 3000;
                session.speakerLabels = {speakerLabels.at(i % librarySpeakers), speakerLabels.at((i + 7) % librarySpeakers)};
                session.transcriptSize = 20000 + i;
                session.isActive = false;
                if (i % 3 != 0)
                    session.folderId = folderIds.at(i % folderIds.size());
                index->upsertSession(session, std::nullopt);
                QString transcript;
                for (int w = 0; w < 200; ++w)
                    transcript += vocabulary.at((i * 31 + w * 7) % vocabulary.size()) + QStringLiteral(" word%1 ").arg((i + w) % 5000);
                if (i % 100 == 0)
                    transcript += QStringLiteral(" zanzibar");
                index->updateSearchText(id, transcript, session.speakerLabels);
            }
        }
        for (const QString &name : {SessionIndex::databaseFileName(), SessionIndex::keyCheckFileName()})
            QFile::copy(QDir(fillDirectory).filePath(name), QDir(disk.path()).filePath(name));
        stores = LibraryStartup::openBlocking(disk.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
    }

    std::unique_ptr<LibraryViewModel> makeModel() const
    {
        return std::make_unique<LibraryViewModel>(service, keys, keys, stores.sessionIndex, memory, nullptr, nullptr, nullptr, nullptr);
    }

    static SharedLibrary &instance(int sessionCount = librarySessions)
    {
        static std::map<int, std::unique_ptr<SharedLibrary>> libraries;
        std::unique_ptr<SharedLibrary> &library = libraries[sessionCount];
        if (!library)
            library = std::make_unique<SharedLibrary>(sessionCount);
        return *library;
    }

    QTemporaryDir scratch;
    int sessions = librarySessions;
    QTemporaryDir disk;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
};

// Writes a session's retained audio: `seconds` of a quiet tone, second by second (`phase` shifts
// it, so that sessions hold different audio).
inline void writeRetainedTone(SessionService &service, const QString &id, qint64 seconds, int sampleRate, qint64 phase = 0)
{
    auto writer = service.openRetainedAudioWriter(id);
    QByteArray second(sampleRate * 4, Qt::Uninitialized);
    auto *data = reinterpret_cast<float *>(second.data());
    for (qint64 s = 0; s < seconds; ++s) {
        for (int i = 0; i < sampleRate; ++i)
            data[i] = 0.2f * std::sin(float((s * sampleRate + i + phase) % 100000) * 0.031f);
        writer->append(second);
    }
    writer->finish();
}

// What the three-hour session holds besides its segments (4,000 unless told: a segment every
// 2.7 s, 80 % of it spoken, final, in turn by "S0", "S1", ...). More segments make a longer
// session at the same pace (16,000: a twelve-hour meeting).
struct ThreeHourSessionShape
{
    int segments = 4000;
    // The segments' texts, in turn.
    QStringList texts;
    int speakers = 3;
    // Every n-th segment (the first included) is the microphone's; 0: all are system audio.
    int microphoneEvery = 0;
    // Each segment's words timed evenly over it.
    bool timedWords = false;
    // The session's length of retained audio (a quiet tone at 16 kHz), and a playback provider
    // over it.
    bool retainedAudio = false;
};

// A library in a temporary folder holding one three-hour session of that shape.
struct ThreeHourSessionLibrary
{
    static constexpr int seconds = 3 * 3600;
    static constexpr int segments = 4000;
    static constexpr int sampleRate = 16000;

    explicit ThreeHourSessionLibrary(const ThreeHourSessionShape &shape)
        : segmentCount(shape.segments)
        , durationSeconds(int(std::lround(double(seconds) * shape.segments / segments)))
    {
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
        const QDateTime start(QDate(2026, 2, 3), QTime(9, 0));
        id = await(service->createSession(start));
        QList<TranscriptEntry> entries;
        entries.reserve(segmentCount);
        const double spacing = double(seconds) / segments;
        for (int i = 0; i < segmentCount; ++i) {
            TranscriptEntry entry;
            entry.id = i + 1;
            entry.start = i * spacing;
            entry.duration = spacing * 0.8;
            entry.timestamp = start.addMSecs(qint64(entry.start * 1000));
            entry.source = shape.microphoneEvery > 0 && i % shape.microphoneEvery == 0 ? AudioSource::microphone
                                                                                      : AudioSource::systemAudio;
            entry.phase = TranscriptEntryPhase::final;
            entry.speaker = QStringLiteral("S%1").arg(i % shape.speakers);
            entry.text = shape.texts.at(i % shape.texts.size());
            if (shape.timedWords) {
                const QStringList words = entry.text.split(QLatin1Char(' '));
                for (int w = 0; w < words.size(); ++w)
                    entry.words.append({words[w], entry.start + entry.duration * w / words.size(),
                                        entry.start + entry.duration * (w + 1) / words.size()});
            }
            entries.append(entry);
            entryIds.append(entry.id);
        }
        LibrarySession session;
        session.id = id;
        session.startedAt = start;
        session.duration = durationSeconds;
        await(service->saveSession(session, entries));
        if (!shape.retainedAudio)
            return;
        writeRetainedTone(*service, id, durationSeconds, sampleRate);
        provider = std::make_shared<ImportedAudioPlaybackProvider>(keys, stores.sessionIndex);
    }

    int segmentCount = segments;
    int durationSeconds = seconds;
    QTemporaryDir dir;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    // Only with retained audio.
    std::shared_ptr<ImportedAudioPlaybackProvider> provider;
    QString id;
    QList<int> entryIds;
};

} // namespace orvella::bench
