#pragma once

// A library data folder in a temporary directory with an in-memory keyring, shared by the tests
// of the speaker services and of the application state's library bootstrap.
#include "support/AwaitTask.h"
#include "support/InMemoryMasterKeyStore.h"

#include "app/SpeakerServices.h"
#include "platform/Logger.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>

namespace orvella::test {

struct LibraryFolder
{
    QTemporaryDir directory;
    std::shared_ptr<InMemoryMasterKeyStore> keyring = std::make_shared<InMemoryMasterKeyStore>();

    QString path() const { return directory.path(); }

    static QByteArray randomKey()
    {
        QByteArray key(32, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), 8);
        return key;
    }

    std::unique_ptr<SpeakerServices> makeServices() const { return std::make_unique<SpeakerServices>(keyring, path()); }

    // A session of the older, unencrypted layout, waiting to be moved into the library.
    void writeLegacySession(const QString &sessionId) const
    {
        const QDir root(path());
        root.mkpath(QStringLiteral("transcripts"));
        const QJsonObject entry{{"speaker", "Me"}, {"text", "Hello"}, {"start", 0.0}, {"end", 1.5}, {"source", "microphone"}};
        const QJsonObject document{{"title", "Standup"},
                                   {"startedAt", "2024-03-05T09:30:00"},
                                   {"duration", 1.5},
                                   {"entries", QJsonArray{entry}}};
        QFile file(root.filePath(QStringLiteral("transcripts/%1.json").arg(sessionId)));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(document).toJson());
    }
};

// How often the library index has been opened in this process, by the library's own log.
inline int libraryOpenings()
{
    int count = 0;
    for (const DiagnosticsEntry &entry : DiagnosticsRecorder::shared().entries(QStringLiteral("LibraryStartup")))
        count += entry.message.startsWith(QStringLiteral("Library opened")) ? 1 : 0;
    return count;
}

} // namespace orvella::test
