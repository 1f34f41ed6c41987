#pragma once

#include "core/mcp/MCPToolValues.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <variant>

namespace orvella {

// The setup of one agent application in a fixed order, the clean-up after a failure, and the
// disconnection of a stored credential profile. The members are the panel's routines for one
// agent; the operation keeps only the token and profile of the setup it runs, reports every
// outcome as a value and lets no error out. Main thread.
struct MCPAgentSetupOperation
{
    struct Opened {};
    struct OpenFailed {};
    struct Failed {};
    struct CleanupRequired
    {
        QString clientID;
    };
    // Opened: the artefact reached the agent application. OpenFailed: token, profile and
    // artefact exist but the hand-off failed. Failed: nothing is left that needs the user.
    // CleanupRequired: the token (and maybe the profile) could not be removed after a failure.
    using Result = std::variant<Opened, OpenFailed, Failed, CleanupRequired>;

    std::function<void()> validateEligibility;
    std::function<QCoro::Task<core::MCPIssuedClientToken>()> issue;
    std::function<QCoro::Task<QUuid>(core::MCPIssuedClientToken token)> saveProfile;
    std::function<QCoro::Task<QUrl>(QUuid profileID)> prepare;
    std::function<QCoro::Task<>(QString clientID)> revokeToken;
    std::function<QCoro::Task<>(QUuid profileID)> deleteProfile;
    std::function<bool(QUrl url)> open;
    std::function<QCoro::Task<>()> refresh;
    std::function<void(const QString &line)> logger;

    QCoro::Task<Result> create() const;
    // True when both the token and the profile are gone.
    QCoro::Task<bool> revoke(QString clientID, QUuid profileID) const;
};

} // namespace orvella
