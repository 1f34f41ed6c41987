#include "app/AgentConsent.h"

#include "platform/Clock.h"
#include "platform/DialogPresenter.h"
#include "platform/Logger.h"

#include <QCoreApplication>
#include <QPromise>

#include <memory>

namespace orvella {

namespace {

QString tr(const char *text, const char *comment)
{
    return QCoreApplication::translate("AgentConsentPrompt", text, comment);
}

const Logger &log()
{
    static const Logger logger{QStringLiteral("AppState")};
    return logger;
}

} // namespace

AgentConsentPrompt::AgentConsentPrompt(Clock &clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
{
    setObjectName(QStringLiteral("agentConsentPrompt"));
}

void AgentConsentPrompt::setDialogPresenter(DialogPresenter *presenter, std::function<QWidget *()> parentWindow)
{
    m_presenter = presenter;
    m_parentWindow = std::move(parentWindow);
}

QCoro::Task<AgentConsentPrompt::Answer> AgentConsentPrompt::ask(QString message, QString detail)
{
    DialogPresenter *presenter = m_presenter;
    if (!presenter) {
        log().warning(QStringLiteral("An agent asked for a change that needs the user's consent, but no window can ask"));
        co_return Answer::unanswered;
    }
    // The question closes itself when its time is up; the clock's callback only finishes the
    // promise, so a question answered earlier is left alone.
    auto timeUp = std::make_shared<QPromise<void>>();
    timeUp->start();
    QFuture<void> dismissed = timeUp->future();
    m_clock.schedule(kTimeout, this, [timeUp] {
        if (!timeUp->future().isFinished())
            timeUp->finish();
    });
    QWidget *parent = m_parentWindow ? m_parentWindow() : nullptr;
    const QStringList buttons{tr("Don't Allow", "Button of the question whether an agent may go ahead; the default"),
                              tr("Allow", "Button of the question whether an agent may go ahead")};
    auto asking = presenter->dismissibleAlert(parent, std::move(message), std::move(detail), buttons, dismissed);
    const int choice = co_await std::move(asking);
    const bool timedOut = dismissed.isFinished();
    if (!timedOut)
        timeUp->finish();
    if (choice == 1)
        co_return Answer::allowed;
    co_return choice == -1 && timedOut ? Answer::unanswered : Answer::declined;
}

AgentStopDecision agentStopDecision(const MeetingRecordingOwner &owner, core::MCPClientAccessLevel level)
{
    // Nothing recording, or an agent's own recording: any agent that got this far may stop it.
    if (owner.isNone() || owner.kind() == MeetingRecordingOwner::Kind::mcp)
        return AgentStopDecision::stop;
    switch (level) {
    case core::MCPClientAccessLevel::disabled:
        return AgentStopDecision::refuse;
    case core::MCPClientAccessLevel::trusted:
        return AgentStopDecision::stop;
    case core::MCPClientAccessLevel::enabled:
        break;
    }
    return AgentStopDecision::askUser;
}

} // namespace orvella
