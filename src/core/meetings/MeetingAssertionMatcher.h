#pragma once

#include "core/meetings/MeetingContext.h"
#include "core/meetings/ProcessPowerAssertion.h"
#include "platform/PowerAssertions.h"
#include "platform/TaskHandle.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <optional>

namespace orvella::core {

// The supported meeting applications and the rules that turn assertions into meetings. The
// table is data (a resource of this library): per application its catalog identifier, vendor
// identity and installations, and the assertions it holds only during a call.
class MeetingAssertionMatcher
{
public:
    struct Match
    {
        QString bundleIdentifier;
        QString teamIdentifier;
        QString assertionType;
        QString name;
        QString signingRequirement;

        friend bool operator==(const Match &, const Match &) = default;
    };

    using ProcessIdentityForProcess = std::function<std::optional<ProcessIdentity>(qint32 processIdentifier)>;

    // Every row, in table order.
    static const QList<Match> &table();
    // The vendors' installations, for the process identity check.
    static const QList<VendorInstallation> &installations();

    // The rows of the applications with these catalog identifiers ("zoom", "teams"), in table
    // order; other identifiers are ignored.
    static QList<Match> matches(const QStringList &catalogIDs);

    // The meetings these assertions show, in the order first met. The identity function is
    // called at most once per process; its errors pass through.
    static QList<MeetingContext> contexts(const QList<ProcessPowerAssertion> &assertions, const QList<Match> &matches,
                                          const ProcessIdentityForProcess &processIdentityForProcess,
                                          CancellationToken token = CancellationToken::none());

    // The vendor's code-signing requirement for a known (bundle, team) pair.
    static std::optional<QString> signingRequirement(const QString &bundleIdentifier, const QString &teamIdentifier);
    static bool supports(const QString &bundleIdentifier);
};

} // namespace orvella::core
