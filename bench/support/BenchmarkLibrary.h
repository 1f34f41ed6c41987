#pragma once

// A library of 10,000 sessions, 200 folders and 50 speakers, filled once per benchmark run, and
// a helper that runs a coroutine to its end, for the benchmarks of the library model and window.
#include "core/library/EnvelopeCrypto.h"
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include <QCoroTask>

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

// One library for the whole run, filled on a memory file system and then copied to a disk
// folder, where the model reads it.
struct SharedLibrary
{
    SharedLibrary()
        : scratch(QStringLiteral("/dev/shm/orvella-bench-XXXXXX"))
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
            for (int i = 0; i < librarySessions; ++i) {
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

    static SharedLibrary &instance()
    {
        static SharedLibrary library;
        return library;
    }

    QTemporaryDir scratch;
    QTemporaryDir disk;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
};

} // namespace orvella::bench
