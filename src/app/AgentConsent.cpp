#include "app/AgentConsent.h"

#include "platform/Clock.h"
#include "platform/DialogPresenter.h"
#include "platform/Logger.h"

#include <QCoreApplication>
#include <QPointer>
#include <QPromise>
#include <QTimer>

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

QCoro::Task<AgentConsentPrompt::Answer> AgentConsentPrompt::ask(QString message, QString detail, QString clientId,
                                                                CancellationToken cancellation)
{
    if (cancellation.isCancelled())
        co_return Answer::cancelled;
    // An agent that asks again before the user answered gets no second window on the desktop.
    if (!clientId.isEmpty() && m_askingClients.contains(clientId))
        co_return Answer::busy;
    DialogPresenter *presenter = m_presenter;
    if (!presenter) {
        log().warning(QStringLiteral("An agent asked for a change that needs the user's consent, but no window can ask"));
        co_return Answer::unanswered;
    }
    QPointer<AgentConsentPrompt> self(this);
    if (!clientId.isEmpty())
        m_askingClients.insert(clientId);
    // The question closes itself when its time is up or its request ends; either only finishes
    // the promise, so a question answered earlier is left alone.
    auto dismissal = std::make_shared<QPromise<void>>();
    dismissal->start();
    QFuture<void> dismissed = dismissal->future();
    auto timedOut = std::make_shared<bool>(false);
    auto withdrawn = std::make_shared<bool>(false);
    m_clock.schedule(kTimeout, this, [dismissal, timedOut] {
        if (!dismissal->future().isFinished()) {
            *timedOut = true;
            dismissal->finish();
        }
    });
    // The request's cancellation is a flag set on the server's thread: looked at while the
    // question is open.
    QPointer<QTimer> watch = new QTimer(this);
    watch->setInterval(100);
    connect(watch, &QTimer::timeout, watch, [dismissal, withdrawn, cancellation] {
        if (cancellation.isCancelled() && !dismissal->future().isFinished()) {
            *withdrawn = true;
            dismissal->finish();
        }
    });
    watch->start();
    QWidget *parent = m_parentWindow ? m_parentWindow() : nullptr;
    const QStringList buttons{tr("Don't Allow", "Button of the question whether an agent may go ahead; the default"),
                              tr("Allow", "Button of the question whether an agent may go ahead")};
    auto asking = presenter->dismissibleAlert(parent, std::move(message), std::move(detail), buttons, dismissed);
    const int choice = co_await std::move(asking);
    if (!dismissal->future().isFinished())
        dismissal->finish();
    delete watch.data(); // already gone with the prompt, if the prompt went meanwhile
    if (self && !clientId.isEmpty())
        m_askingClients.remove(clientId);
    // A request that ended while it was asked about is never carried out, whatever the answer.
    if (*withdrawn || cancellation.isCancelled())
        co_return Answer::cancelled;
    if (choice == 1)
        co_return Answer::allowed;
    co_return choice == -1 && *timedOut ? Answer::unanswered : Answer::declined;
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
