/*
 * Connects an agent in steps that can be undone, and disconnects it again. create issues a token,
 * saves it as a profile, prepares a handoff URL and opens it; a failure between issuing and
 * opening leads to revoking the token and then deleting the profile. revoke does the same two
 * removals for an existing connection. Both refresh at the end, whether the steps before it worked
 * or not.
 */
#include "agents/MCPAgentSetupOperation.h"

#include "platform/OrvellaError.h"

#include <exception>
#include <optional>

namespace orvella {

QCoro::Task<MCPAgentSetupOperation::Result> MCPAgentSetupOperation::create() const
{
    // Copies: the operation may be dropped by its maker while a step suspends.
    const MCPAgentSetupOperation self = *this;
    Result result = Failed{};
    std::optional<core::MCPIssuedClientToken> token;
    try {
        self.validateEligibility();
        auto issuing = self.issue();
        token = co_await std::move(issuing);
    } catch (...) {
        // With no token there is nothing to revoke, so result stays Failed and only the refresh
        // follows.
        token.reset();
    }
    if (token) {
        std::optional<QUuid> profileID;
        // co_await is not allowed inside a catch block, so the handler only sets this flag and the
        // clean-up runs after it.
        bool stepFailed = false;
        QUrl handoff;
        try {
            self.validateEligibility();
            auto saving = self.saveProfile(*token);
            profileID = co_await std::move(saving);
            auto preparing = self.prepare(*profileID);
            handoff = co_await std::move(preparing);
            // Checked again because eligibility may have changed while the steps were suspended; a
            // throw here still leads to the clean-up.
            self.validateEligibility();
        } catch (...) {
            // The first error is not shown: the clean-up decides what the user is told.
            stepFailed = true;
        }
        if (!stepFailed) {
            // A handoff that does not open is not undone: the token and the profile stay.
            result = self.open(handoff) ? Result(Opened{}) : Result(OpenFailed{});
        } else {
            bool revoked = true;
            try {
                auto revoking = self.revokeToken(token->clientID);
                co_await std::move(revoking);
            } catch (...) {
                revoked = false;
            }
            if (!revoked) {
                // The profile is left in place when revoking fails, and the result carries the
                // client's ID.
                result = CleanupRequired{token->clientID};
            } else if (profileID) {
                bool deleted = true;
                try {
                    auto deleting = self.deleteProfile(*profileID);
                    co_await std::move(deleting);
                } catch (...) {
                    deleted = false;
                }
                result = deleted ? Result(Failed{}) : Result(CleanupRequired{token->clientID});
            }
        }
    }
    auto refreshing = self.refresh();
    co_await std::move(refreshing);
    co_return result;
}

QCoro::Task<bool> MCPAgentSetupOperation::revoke(QString clientID, QUuid profileID) const
{
    const MCPAgentSetupOperation self = *this;
    bool gone = true;
    try {
        auto revoking = self.revokeToken(clientID);
        co_await std::move(revoking);
    } catch (...) {
        gone = false;
    }
    if (gone) {
        std::exception_ptr deleteFailure;
        try {
            auto deleting = self.deleteProfile(profileID);
            co_await std::move(deleting);
        } catch (...) {
            deleteFailure = std::current_exception();
        }
        if (deleteFailure) {
            // A profile left behind counts as a failure even though the token is already revoked.
            gone = false;
            QString description;
            try {
                std::rethrow_exception(deleteFailure);
            } catch (const OrvellaError &error) {
                description = error.localizedDescription();
            } catch (const std::exception &error) {
                description = QString::fromUtf8(error.what());
            } catch (...) {
            }
            self.logger(QStringLiteral("Disconnect revoked the token but could not delete its keychain profile: ")
                        + description);
        }
    }
    auto refreshing = self.refresh();
    co_await std::move(refreshing);
    co_return gone;
}

} // namespace orvella
