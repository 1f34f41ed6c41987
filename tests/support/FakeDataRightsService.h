#pragma once

#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "platform/GDPRComplianceServiceProtocol.h"
#include "platform/SessionServiceProtocol.h"
#include "support/TestGate.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>

#include <memory>

namespace orvella::test {

// A data-rights service over a real library, doing the least of what the real one promises:
// removal deletes the speaker (and its profile); forgetting also deletes every session that
// names the speaker. Speakers in `failing` make both fail (with their `failureMessages` text
// when one is set). Every call waits at `gate` first. Records every call.
class FakeDataRightsService final : public GDPRComplianceServiceProtocol
{
public:
    FakeDataRightsService(std::shared_ptr<core::SessionIndex> index, std::shared_ptr<SessionServiceProtocol> sessions)
        : m_index(std::move(index))
        , m_sessions(std::move(sessions))
    {
    }

    QCoro::Task<> removeSpeaker(QUuid speakerId) override
    {
        removals.append(speakerId);
        co_await gate->pass();
        if (failing.contains(speakerId))
            throw OrvellaError(failureMessages.value(speakerId, QStringLiteral("The voice model could not be deleted.")));
        if (!m_index->deleteSpeaker(speakerId))
            throw core::SpeakerNotFoundError();
        co_return;
    }

    QCoro::Task<> forgetSpeaker(QUuid speakerId, ForgetOption option) override
    {
        forgets.append({speakerId, option});
        co_await gate->pass();
        if (failing.contains(speakerId))
            throw OrvellaError(failureMessages.value(speakerId, QStringLiteral("The speaker's sessions could not be deleted.")));
        const QString id = speakerId.toString(QUuid::WithoutBraces);
        QSet<QString> sessions;
        for (const auto &session : m_index->sessionPage(core::SessionQuery::make({}, {}, {}, 1000, 0)).sessions) {
            for (const QString &label : session.speakerLabels)
                if (label.contains(id, Qt::CaseInsensitive))
                    sessions.insert(session.id);
        }
        if (!sessions.isEmpty())
            co_await m_sessions->deleteSessions(sessions);
        if (!m_index->deleteSpeaker(speakerId))
            throw core::SpeakerNotFoundError();
    }

    QSet<QUuid> failing;
    QHash<QUuid, QString> failureMessages;
    std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
    QList<QUuid> removals;
    QList<QPair<QUuid, ForgetOption>> forgets;

private:
    std::shared_ptr<core::SessionIndex> m_index;
    std::shared_ptr<SessionServiceProtocol> m_sessions;
};

} // namespace orvella::test
