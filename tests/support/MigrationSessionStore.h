#pragma once

#include "platform/SessionServiceProtocol.h"

#include <QHash>

#include <atomic>
#include <stdexcept>

namespace orvella::test {

// Session store in memory for the envelope migration's tests: keeps what saveSession() was
// given and hands it back. `failSaveOf` makes the save of one session fail; `damageReadBackOf`
// makes one session read back altered, as a faulty store would.
class MigrationSessionStore : public SessionServiceProtocol
{
public:
    QCoro::Task<> saveSession(core::LibrarySession session, QList<core::TranscriptEntry> entries) override
    {
        if (session.id == failSaveOf)
            throw core::SessionServiceError(QStringLiteral("The store refused the session."));
        ++saves;
        sessions.insert(session.id, session);
        transcripts.insert(session.id, entries);
        co_return;
    }

    QCoro::Task<std::optional<core::LibrarySession>> loadSession(QString sessionId) override
    {
        if (!sessions.contains(sessionId))
            co_return std::nullopt;
        co_return sessions.value(sessionId);
    }

    QCoro::Task<QList<core::TranscriptEntry>> loadTranscriptEntries(QString sessionId) override
    {
        QList<core::TranscriptEntry> entries = transcripts.value(sessionId);
        if (sessionId == damageReadBackOf && !entries.isEmpty())
            entries.first().text += QStringLiteral(" (damaged)");
        co_return entries;
    }

    QCoro::Task<QString> createSession(QDateTime) override { notUsed(); }
    QCoro::Task<> renameSession(QString, std::optional<QString>) override { notUsed(); }
    QCoro::Task<> setSessionComment(QString, std::optional<QString>) override { notUsed(); }
    QCoro::Task<> assignSessions(QSet<QString>, std::optional<QString>) override { notUsed(); }
    QCoro::Task<QList<SessionDeletionResult>> deleteSessions(QSet<QString>) override { notUsed(); }
    QCoro::Task<QList<core::LibraryFolder>> listFolders() override { notUsed(); }
    QCoro::Task<core::LibraryFolder> createFolder(QString, std::optional<QString>, core::LibraryFolderDomain) override { notUsed(); }
    QCoro::Task<> renameFolder(QString, QString) override { notUsed(); }
    QCoro::Task<> moveFolder(QString, std::optional<QString>) override { notUsed(); }
    QCoro::Task<> deleteFolder(QString) override { notUsed(); }
    QCoro::Task<> writeRetainedAudio(QString, QByteArray) override { notUsed(); }
    QCoro::Task<RetainedAudio> readRetainedAudio(QString, CancellationToken) override { notUsed(); }
    QCoro::Task<bool> hasRetainedAudio(QString) override { notUsed(); }
    QCoro::Task<bool> persistDetectedSpeakerBundle(core::SessionSpeakerBundle) override { notUsed(); }
    QCoro::Task<std::optional<core::SessionSpeakerBundle>> loadSpeakerBundle(QString) override { notUsed(); }

    QHash<QString, core::LibrarySession> sessions;
    QHash<QString, QList<core::TranscriptEntry>> transcripts;
    QString failSaveOf;
    QString damageReadBackOf;
    std::atomic<int> saves = 0;

private:
    [[noreturn]] static void notUsed() { throw std::logic_error("not used by the envelope migration"); }
};

} // namespace orvella::test
