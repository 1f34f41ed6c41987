#pragma once

#include "core/library/StoredSpeaker.h"

#include <QCoroTask>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QUuid>

#include <atomic>
#include <memory>
#include <optional>

namespace orvella::core {

class SessionIndex;

// The store of known speakers and their voice profiles, kept in the library index. It exists
// before the library is open (the speaker services are built at launch) and is attached to the
// index when `LibraryStartup::open` succeeds; until then its operations throw LibraryNotOpenError.
//
// A voice profile is built from contributions (an embedding, its seconds of speech, the
// extractor that made it, the date). The profile's vector (`StoredSpeaker::embedding`) is the
// speech-weighted mean (centroid) of the contributions of the memory's own
// extractor; a speaker without any is given the centroid of its latest other extractor's ones.
// Contributions under the placeholder identifier (a vector made from a name, not from speech)
// count as speech but are never part of a centroid, so they are never compared with a voice.
// Withdrawn speakers (whose voice was forgotten) never receive speech again.
class SpeakerMemoryService
{
public:
    // The extractor whose vectors the memory compares: its identifier and vector length.
    struct VoiceModel
    {
        QString identifier;
        int dimension = 0;
    };
    // The identifier agents enrol a name-made placeholder vector under.
    static QString placeholderModelIdentifier()
    {
        return QStringLiteral("3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced");
    }

    // Without a voice model, vectors of any length are kept (tests that need no extractor).
    explicit SpeakerMemoryService(std::optional<VoiceModel> voiceModel = std::nullopt);
    const std::optional<VoiceModel> &voiceModel() const { return m_voiceModel; }

    void attach(std::shared_ptr<SessionIndex> index);
    bool isAttached() const;

    // All stored speakers in the store's order (creation order), withdrawn ones included.
    QCoro::Task<QList<StoredSpeaker>> listSpeakers();
    // The same on the calling thread, for work that already runs off the main thread.
    QList<StoredSpeaker> listSpeakersBlocking() const;
    // Grows with every change of the stored speakers (and with a new index), so readers that
    // keep a copy know when to read again. Any thread.
    quint64 changeRevision() const { return m_changeRevision.load(); }
    // Writers of speakers outside this service announce their change here.
    void noteSpeakersChanged() { ++m_changeRevision; }
    // A speaker with a name only. The speaker of that name (trimmed, letter case ignored) is
    // returned when one exists and is not withdrawn, so a retried save makes no second one.
    QCoro::Task<StoredSpeaker> createSpeaker(QString name);
    // Stores a new speaker with its first contribution. Refuses a name of a withdrawn speaker
    // (SpeakerWithdrawnError) and a sample `checkVoiceSample` refuses.
    QCoro::Task<StoredSpeaker> enrollSpeaker(QString name, QList<float> embedding, QString modelIdentifier,
                                             double speechDuration);
    // Adds speech to a speaker's profile and marks the speaker seen now. A contribution the
    // profile already holds (same vector, extractor and seconds) changes nothing. Throws
    // SpeakerNotFoundError, SpeakerWithdrawnError and VoiceSampleRejectedError.
    QCoro::Task<> accumulateSpeech(QUuid speakerId, QList<float> embedding, QString modelIdentifier, double speechDuration);
    // The speech a speaker's profile was built from, oldest first.
    QCoro::Task<QList<VoiceContribution>> contributions(QUuid speakerId);
    QList<VoiceContribution> contributionsBlocking(QUuid speakerId) const;

    // Throws VoiceSampleRejectedError for an empty vector, a value that is not finite, a zero
    // vector, a vector of the memory's extractor whose length is not its dimension, or speech
    // seconds that are negative or not finite.
    void checkVoiceSample(const QList<float> &embedding, const QString &modelIdentifier, double speechSeconds) const;
    // The record with its profile rebuilt from `contributions` (rules above); pure.
    static StoredSpeaker withProfile(StoredSpeaker speaker, const QList<VoiceContribution> &contributions,
                                     const QString &preferredModelIdentifier);
    // What tells a contribution already held from a new one.
    static QByteArray contributionDigest(const VoiceContribution &contribution);

    // Deletes a speaker and its voice profile. Only for a speaker that owns no speech in any
    // session (one just enrolled whose speech could not be moved to it): speech attributed to a
    // removed speaker shows as an unknown speaker. Throws SpeakerNotFoundError.
    QCoro::Task<> removeSpeaker(QUuid speakerId);
    // Gives a speaker a new name (trimmed, not empty). Throws SpeakerNotFoundError.
    QCoro::Task<> renameSpeaker(QUuid speakerId, QString name);
    // Files speakers in a speaker folder, or out of every folder with none. Throws
    // SpeakerNotFoundError (nothing filed) or the folder errors of the index.
    QCoro::Task<> assignSpeakers(QSet<QUuid> speakerIds, std::optional<QString> folderId);
    // Merges the other speakers into `primaryId` and deletes them, in one write: the primary
    // keeps its name and folder, takes the earliest creation and the latest last-seen date and
    // the sum of enrolled speech, and its voice profile becomes the speech-weighted mean of the
    // profiles made by the same extractor (others cannot be compared and are dropped). Unknown
    // other identifiers are ignored. Returns the primary as stored. Throws SpeakerNotFoundError
    // for an unknown primary.
    QCoro::Task<StoredSpeaker> mergeSpeakers(QUuid primaryId, QSet<QUuid> otherIds);

    // The merged record `mergeSpeakers` writes, from the primary and the others; pure.
    static StoredSpeaker mergedSpeaker(const StoredSpeaker &primary, const QList<StoredSpeaker> &others);

private:
    std::shared_ptr<SessionIndex> index() const;
    std::shared_ptr<SessionIndex> requireIndex() const;
    QString preferredModelIdentifier() const { return m_voiceModel ? m_voiceModel->identifier : QString(); }

    std::optional<VoiceModel> m_voiceModel;
    mutable QMutex m_mutex;
    std::atomic<quint64> m_changeRevision{0};
    std::shared_ptr<SessionIndex> m_index;
};

} // namespace orvella::core
