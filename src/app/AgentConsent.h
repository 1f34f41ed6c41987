#pragma once

#include "app/MeetingRecordingOwner.h"
#include "core/mcp/MCPClientIdentity.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace orvella {

class Clock;
class DialogPresenter;

// Asks the user whether an agent may go ahead with a change it cannot undo. The question is an
// alert whose default is "Don't Allow"; closing it, or leaving it unanswered for a minute,
// declines. Main thread.
class AgentConsentPrompt : public QObject
{
public:
    enum class Answer { allowed, declined, unanswered };
    static constexpr std::chrono::seconds kTimeout{60};

    explicit AgentConsentPrompt(Clock &clock, QObject *parent = nullptr);

    // Where the question is shown; without a presenter every question declines (logged).
    // `parentWindow` gives the window the question belongs to when it is asked (none: its own).
    void setDialogPresenter(DialogPresenter *presenter, std::function<QWidget *()> parentWindow = {});
    DialogPresenter *dialogPresenter() const { return m_presenter; }

    QCoro::Task<Answer> ask(QString message, QString detail);

private:
    Clock &m_clock;
    DialogPresenter *m_presenter = nullptr;
    std::function<QWidget *()> m_parentWindow;
};

// What an agent's stop does to the recording of `owner`: a Trusted client stops any recording,
// an Enabled one an agent's recording at once and any other only when the user allows it.
enum class AgentStopDecision { stop, askUser, refuse };
AgentStopDecision agentStopDecision(const MeetingRecordingOwner &owner, core::MCPClientAccessLevel level);

} // namespace orvella
