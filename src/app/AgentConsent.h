#pragma once

#include "app/MeetingRecordingOwner.h"
#include "core/mcp/MCPClientIdentity.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace orvella {

class Clock;
class DialogPresenter;

// Asks the user whether an agent may go ahead with a change it cannot undo. The question is an
// alert whose default is "Don't Allow"; closing it, or leaving it unanswered for its time,
// declines. The question belongs to its request: when the agent cancels the request or goes,
// it closes and nothing is allowed. One client has at most one question open. Main thread.
class AgentConsentPrompt : public QObject
{
public:
    enum class Answer { allowed, declined, unanswered, cancelled, busy };
    // Shorter than the minute agent clients wait for an answer by default, so that they read
    // the refusal instead of giving up on the request.
    static constexpr std::chrono::seconds kTimeout{45};

    explicit AgentConsentPrompt(Clock &clock, QObject *parent = nullptr);

    // Where the question is shown; without a presenter every question declines (logged).
    // `parentWindow` gives the window the question belongs to when it is asked (none: its own).
    void setDialogPresenter(DialogPresenter *presenter, std::function<QWidget *()> parentWindow = {});
    DialogPresenter *dialogPresenter() const { return m_presenter; }

    // `clientId`: who asks (empty: nobody in particular, never busy); `cancellation`: the
    // request's own, watched while the question is open.
    QCoro::Task<Answer> ask(QString message, QString detail, QString clientId = {},
                            CancellationToken cancellation = CancellationToken::none());
    // Clients with a question open now.
    int openQuestions() const { return int(m_askingClients.size()); }

private:
    Clock &m_clock;
    DialogPresenter *m_presenter = nullptr;
    std::function<QWidget *()> m_parentWindow;
    QSet<QString> m_askingClients;
};

// What an agent's stop does to the recording of `owner`: a Trusted client stops any recording,
// an Enabled one an agent's recording at once and any other only when the user allows it.
enum class AgentStopDecision { stop, askUser, refuse };
AgentStopDecision agentStopDecision(const MeetingRecordingOwner &owner, core::MCPClientAccessLevel level);

} // namespace orvella
