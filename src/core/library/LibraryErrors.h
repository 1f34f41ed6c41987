#pragma once

#include "platform/OrvellaError.h"

#include <QString>

namespace orvella::core {

// Base of every error the session store reports for one session or one store operation.
// Deletion results carry it per session; callers show `localizedDescription()`.
class SessionServiceError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// A session identifier that is not of the form "yyyyMMdd-HHmmss" (or names no real moment).
// Raised before the identifier reaches any path or query.
// A folder repair was confirmed for a preview that no longer matches the library.
class FolderRepairStaleError : public SessionServiceError
{
public:
    FolderRepairStaleError()
        : SessionServiceError(QStringLiteral("The folders changed since they were reviewed. Review them again."))
    {
    }
};

class InvalidSessionIdentifierError : public SessionServiceError
{
public:
    explicit InvalidSessionIdentifierError(const QString &identifier)
        : SessionServiceError(QStringLiteral("“%1” is not a valid session identifier.").arg(identifier.left(40)))
    {
    }
};

class SessionNotFoundError : public SessionServiceError
{
public:
    explicit SessionNotFoundError(const QString &sessionId)
        : SessionServiceError(QStringLiteral("The session %1 does not exist.").arg(sessionId))
    {
    }
};

// An encrypted file ends before its last complete record: written by a process that stopped.
class SessionContentTruncatedError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

// An encrypted file fails authentication or has an unknown format: altered or damaged bytes.
class SessionContentCorruptedError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

// The session's wrapped data key is missing from the index or cannot be unwrapped.
class SessionKeyUnavailableError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

// The session's record in the index cannot be read (damaged row).
class SessionRecordDamagedError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

// The session is being recorded: its timeline cannot be edited or split until the recording
// has stopped and been saved.
class SessionBeingRecordedError : public SessionServiceError
{
public:
    explicit SessionBeingRecordedError(const QString &sessionId)
        : SessionServiceError(
              QStringLiteral("The session %1 is still being recorded. Edit it once the recording has stopped.").arg(sessionId))
    {
    }
};

// The session's stored speaker analysis was replaced after the reviewed one was read: a review
// of the older analysis is not stored over it.
class SpeakerAnalysisChangedError : public SessionServiceError
{
public:
    SpeakerAnalysisChangedError()
        : SessionServiceError(QStringLiteral("Speaker analysis changed. Reopen speaker identification."))
    {
    }
};

// A split or a join the store refuses: a split point outside the session or one that leaves a
// part without any of the recording, a session joined with itself.
class SessionTimelineChangeError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

// The session keeps no retained audio.
class RetainedAudioUnavailableError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

class FolderNotFoundError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

// A folder name that is empty, or a move that would put a folder inside itself.
class InvalidFolderOperationError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

// No stored speaker has the given identifier (any more).
class SpeakerNotFoundError : public SessionServiceError
{
public:
    SpeakerNotFoundError()
        : SessionServiceError(QStringLiteral("The speaker no longer exists."))
    {
    }
    using SessionServiceError::SessionServiceError;
};

// A voice sample the speaker memory will not keep: values that are not finite, a zero vector,
// or a vector of the memory's own extractor whose length is not that extractor's.
class VoiceSampleRejectedError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

// A speaker whose voice was forgotten: their voice is never collected again.
class SpeakerWithdrawnError : public SessionServiceError
{
public:
    SpeakerWithdrawnError()
        : SessionServiceError(QStringLiteral("This speaker asked not to have their voice remembered."))
    {
    }
};

// A transcript segment that the session does not have.
class SegmentNotFoundError : public SessionServiceError
{
public:
    SegmentNotFoundError(int segmentId, const QString &sessionId)
        : SessionServiceError(QStringLiteral("The session %1 has no transcript segment %2.").arg(sessionId).arg(segmentId))
    {
    }
};

// The session store was made without a session index (the library is not open yet).
class LibraryNotOpenError : public SessionServiceError
{
public:
    LibraryNotOpenError()
        : SessionServiceError(QStringLiteral("The library is not open yet."))
    {
    }
    using SessionServiceError::SessionServiceError;
};

// Listing or searching on a store without a session index.
class SessionQueriesUnavailableError : public LibraryNotOpenError
{
public:
    SessionQueriesUnavailableError()
        : LibraryNotOpenError(QStringLiteral("The library is not open, so sessions cannot be listed."))
    {
    }
};

// A search refused because of what it would cost (too many words, too long a run, too many
// searches at once); the message says which, for the one who searched.
class SessionSearchRefusedError : public SessionServiceError
{
public:
    using SessionServiceError::SessionServiceError;
};

// What the system said about a write to the library's storage that failed, where it says
// something the user can act on.
enum class StorageProblem {
    other,
    diskFull,    // no space left on the file system
    notWritable, // the folder or file system refuses writes (permissions, mounted read-only)
};

// Library-level failures: the index as a whole.
class LibraryIndexError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
    LibraryIndexError(QString description, StorageProblem problem)
        : OrvellaError(std::move(description))
        , m_problem(problem)
    {
    }
    StorageProblem problem() const { return m_problem; }

private:
    StorageProblem m_problem = StorageProblem::other;
};

// The key derived from the master key does not open the existing index. Nothing was changed.
class LibraryKeyMismatchError : public LibraryIndexError
{
public:
    LibraryKeyMismatchError()
        : LibraryIndexError(QStringLiteral("The library could not be unlocked with the current key. Restore the key with your recovery words."))
    {
    }
};

// The index file exists but cannot be read with the right key: damaged on disk.
class LibraryIndexDamagedError : public LibraryIndexError
{
public:
    using LibraryIndexError::LibraryIndexError;
};

// The index was written by a newer version of the application.
class LibraryIndexTooNewError : public LibraryIndexError
{
public:
    using LibraryIndexError::LibraryIndexError;
};

// Low-level outcomes of the envelope format, turned into the session errors above by the store.
class EncryptedContentTruncatedError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

class EncryptedContentCorruptedError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// File-system failure while reading or writing library files.
class LibraryFileError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
    LibraryFileError(QString description, StorageProblem problem)
        : OrvellaError(std::move(description))
        , m_problem(problem)
    {
    }
    StorageProblem problem() const { return m_problem; }

private:
    StorageProblem m_problem = StorageProblem::other;
};

// The storage problem behind `error` or any error underlying it; `other` when none is known.
inline StorageProblem storageProblemOf(const OrvellaError &error)
{
    for (const OrvellaError *cause = &error; cause; cause = cause->underlying().get()) {
        if (const auto *file = dynamic_cast<const LibraryFileError *>(cause); file && file->problem() != StorageProblem::other)
            return file->problem();
        if (const auto *index = dynamic_cast<const LibraryIndexError *>(cause); index && index->problem() != StorageProblem::other)
            return index->problem();
    }
    return StorageProblem::other;
}

// The reason a write failed, from the system's error number, in the words shown to the user.
QString storageWriteReason(int errorNumber);
StorageProblem storageProblemOfErrno(int errorNumber);

} // namespace orvella::core
