/*
 * Gives library tests a real library on disk, plus helpers that save sessions, unwrap their keys
 * and damage their files. Opening yields the stores first, and the session service is then built
 * on their index. The directory, the keys and the memory object outlive a closing, so a test can
 * close the library and open the same data again.
 */
#pragma once

#include "support/AwaitTask.h"
#include "support/FixedKeyProvider.h"
#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <QCoroTask>

namespace orvella::test {

// A real library in a temporary data root, opened with a fixed random master key.
class LibraryFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // without a directory.
        ASSERT_TRUE(dir.isValid());
        openLibrary();
    }

    void openLibrary()
    {
        stores = awaitTask(core::LibraryStartup::open(dir.path(), keys, memory));
        service = std::make_shared<core::SessionService>(stores.sessionIndex, keys, nullptr, core::SessionServiceLocations{},
                                                         &notifications);
    }

    // Lets go of the service before the stores whose index it works on. The memory object stays
    // and is only detached, since the next openLibrary passes it to the startup again.
    void closeLibrary()
    {
        service.reset();
        stores = {};
        memory->attach(nullptr);
    }

    QString sessionFolder(const QString &id) const { return QDir(dir.path()).filePath(QStringLiteral("sessions/") + id); }
    QString sessionFile(const QString &id, const QString &name) const { return QDir(sessionFolder(id)).filePath(name); }

    // The times follow from the id, so entries with rising ids are in order. Entry 2 is stamped
    // two seconds after the base time and starts at 2.0; its words start at 2.0, 2.1 and so on,
    // each 0.08 long.
    static core::TranscriptEntry entry(int id, const QString &text, std::optional<QString> speaker = std::nullopt,
                                       core::AudioSource source = core::AudioSource::microphone)
    {
        core::TranscriptEntry e;
        e.id = id;
        e.timestamp = QDateTime::fromMSecsSinceEpoch(1700000000000 + id * 1000);
        e.source = source;
        e.phase = core::TranscriptEntryPhase::final;
        e.start = id;
        e.duration = 0.75;
        e.text = text;
        // Skipping empty parts means that an empty text gives no words, and that double spaces add
        // no blank ones.
        const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (int i = 0; i < words.size(); ++i)
            e.words.append({words.at(i), id + i * 0.1, id + i * 0.1 + 0.08});
        e.speaker = std::move(speaker);
        return e;
    }

    // Saves a session starting at `start` with the given title, speaker and transcript text.
    core::LibrarySession saveSession(const QDateTime &start, const std::optional<QString> &title,
                                     const QString &text = QStringLiteral("hello there"),
                                     const QStringList &speakers = {})
    {
        const QString id = awaitTask(service->createSession(start));
        core::LibrarySession session;
        session.id = id;
        session.title = title;
        // Rebuilt from milliseconds, the start is in local time whatever time zone the caller
        // used.
        session.startedAt = QDateTime::fromMSecsSinceEpoch(start.toMSecsSinceEpoch());
        session.duration = 42.5;
        session.speakerLabels = speakers;
        // value(0) returns a null string for an empty list, where at(0) would need an element.
        awaitTask(service->saveSession(session, {entry(1, text, speakers.value(0))}));
        // Reads the session back, so the caller gets what the store kept and not the local copy.
        return *awaitTask(service->loadSession(id));
    }

    // The session's data key, as the store unwraps it.
    QByteArray sessionKey(const QString &id) const
    {
        // An empty result means that the index holds no wrapped key for this session.
        const auto wrapped = stores.sessionIndex->wrappedKey(id);
        return wrapped ? core::EnvelopeCrypto::unwrapDataKey(*wrapped, keys->libraryMasterKey(), id) : QByteArray();
    }

    // Stores the session's timeline edits as given (JSON), the way the store keeps them, so a
    // test can hand the readers ranges no editor would write.
    void writeTimelineEdits(const QString &id, const QByteArray &json) const
    {
        // The associated data joins the kind of file and the session id. It has to match what the
        // reader supplies, or authenticated decryption refuses the file.
        core::EnvelopeCrypto::writeSealedFile(sessionFile(id, core::SessionService::timelineFileName()), json, sessionKey(id),
                                              core::EnvelopeCrypto::associatedData(QStringLiteral("timeline"), id));
    }

    // Every regular file below the data root with its bytes, but the index's shared-memory
    // file of its write-ahead log, which every reader writes to.
    QHash<QString, QByteArray> snapshotFiles() const
    {
        QHash<QString, QByteArray> files;
        // Hidden files are listed too, so a stray dot file shows up when two snapshots are
        // compared.
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QLatin1String("-shm")))
                continue;
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                files.insert(path, file.readAll());
        }
        return files;
    }

    // Flips one bit, so the byte is sure to change and a second call at the same offset restores
    // it: 0x41 becomes 0x51 and then 0x41 again.
    static void flipByte(const QString &path, qint64 offset)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(offset));
        char byte = 0;
        ASSERT_EQ(file.read(&byte, 1), 1);
        byte = char(byte ^ 0x10);
        // The read moved the position on by one, so without this seek the following byte would be
        // overwritten.
        ASSERT_TRUE(file.seek(offset));
        ASSERT_EQ(file.write(&byte, 1), 1);
    }

    // Cuts from the end: removing 16 bytes from a file of 100 leaves the first 84.
    static void truncateFile(const QString &path, qint64 bytesToRemove)
    {
        QFile file(path);
        ASSERT_TRUE(file.resize(file.size() - bytesToRemove));
    }

    QTemporaryDir dir;
    std::shared_ptr<FixedKeyProvider> keys = std::make_shared<FixedKeyProvider>();
    std::shared_ptr<core::SpeakerMemoryService> memory = std::make_shared<core::SpeakerMemoryService>();
    core::EncryptedLibraryStores stores;
    NotificationCenter notifications;
    // Declared after the notification center whose address it is given. Members are destroyed in
    // reverse order, so the fixture releases its service first.
    std::shared_ptr<core::SessionService> service;
};

} // namespace orvella::test
