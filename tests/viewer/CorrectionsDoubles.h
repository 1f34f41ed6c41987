#pragma once

// Doubles shared by the viewer's speaker-correction tests: the real store with its correction
// calls recorded (and a reassignment or a record read held at a gate, or refused), and audio
// handed out as given.
#include "support/TestGate.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionService.h"
#include "platform/AudioPlaybackProviding.h"

#include <QStringList>

namespace orvella::test {

using namespace orvella::core;

// The real store; the corrections it is asked for are recorded, and a reassignment can be held
// at a gate or refused.
class CorrectionsStore : public SessionService
{
public:
    using SessionService::SessionService;

    QCoro::Task<> reassignSegmentSpeakers(QString sessionId, QList<int> segmentIds, std::optional<QUuid> speakerId) override
    {
        calls.append(QStringLiteral("reassign"));
        reassigned.append(segmentIds);
        if (gate) {
            auto passing = gate->pass();
            co_await std::move(passing);
        }
        if (failReassignment)
            throw SessionServiceError(QStringLiteral("The disk is full."));
        auto storing = SessionService::reassignSegmentSpeakers(sessionId, segmentIds, speakerId);
        co_await std::move(storing);
    }
    QCoro::Task<> bindLocalUser(QString sessionId, QUuid speakerId) override
    {
        calls.append(QStringLiteral("bind"));
        auto storing = SessionService::bindLocalUser(sessionId, speakerId);
        co_await std::move(storing);
    }
    QCoro::Task<> markMicrophonePersonSegments(QString sessionId, QList<int> segmentIds) override
    {
        calls.append(QStringLiteral("mark"));
        auto storing = SessionService::markMicrophonePersonSegments(sessionId, segmentIds);
        co_await std::move(storing);
    }
    QCoro::Task<> mergeSpeakersIntoLocalUser(QString sessionId, QSet<QUuid> speakerIds, QUuid localUserId,
                                             QList<int> segmentIds) override
    {
        calls.append(QStringLiteral("merge"));
        auto storing = SessionService::mergeSpeakersIntoLocalUser(sessionId, speakerIds, localUserId, segmentIds);
        co_await std::move(storing);
    }

    QCoro::Task<std::optional<core::LibrarySession>> loadSession(QString sessionId) override
    {
        if (loadGate) {
            auto passing = loadGate->pass();
            co_await std::move(passing);
        }
        auto loading = SessionService::loadSession(sessionId);
        auto session = co_await std::move(loading);
        co_return session;
    }

    QStringList calls;
    QList<QList<int>> reassigned;
    TestGate *gate = nullptr;
    // Holds the reading of a session's record, when set.
    TestGate *loadGate = nullptr;
    bool failReassignment = false;
};

// Audio handed out as given, in a given payload format; or a read failure.
class FixedAudioProvider : public AudioPlaybackProviding
{
public:
    std::optional<QString> audioRevision(const QString &) const override { return QStringLiteral("1"); }
    bool hasAudio(const QString &) const override { return true; }
    std::optional<AudioPayloadFormat> payloadFormat(const QString &) const override { return format; }
    QByteArray retrieveAudio(const QString &, const ProgressHandler &, const CancellationToken &) const override
    {
        if (fail)
            throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("The stored audio could not be read."));
        return pcm;
    }

    QByteArray pcm;
    std::optional<AudioPayloadFormat> format;
    bool fail = false;
};

} // namespace orvella::test
