// Window roles by identifier, how a policy combines with a window's behaviour, and which
// windows count as the user's own.
#include "core/ui/UserFacingWindowPolicy.h"
#include "core/ui/WindowRole.h"

#include <gtest/gtest.h>

using namespace orvella::core;

TEST(WindowRoleTest, EveryWindowIdentifierHasItsRole)
{
    namespace B = CollectionBehavior;
    struct Case
    {
        const char *identifier;
        WindowRole::Case role;
        quint32 bits;
        bool notRestorable;
    };
    // Only the exact identifier "library" gets the Library role. An empty string or another
    // capitalisation lands on Auxiliary, the same result as the named secondary windows, so a
    // mistyped identifier would pass silently as an auxiliary window.
    const Case cases[] = {
        {"library", WindowRole::Library, B::Managed | B::FullScreenPrimary, false},
        {"about", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true},
        {"feedback", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true},
        {"permissions", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true},
        {"model-download", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true},
        {"model-download-progress", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true},
        {"encryption-migration", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true},
        {"recovery-restore", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true},
        {"master-carriage-wait", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true},
        {"Library", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true}, // exact match only
        {"", WindowRole::Auxiliary, B::Managed | B::FullScreenNone, true},
    };
    for (const Case &c : cases) {
        const WindowRole role = WindowRole::role(QString::fromLatin1(c.identifier));
        EXPECT_EQ(role.value(), c.role) << c.identifier;
        const WindowRolePolicy policy = role.policy();
        EXPECT_EQ(policy.collectionBehaviorToSet, c.bits) << c.identifier;
        EXPECT_EQ(policy.notRestorable, c.notRestorable) << c.identifier;
        // A role never sets a bit it does not own, and owns both sides of each choice.
        EXPECT_EQ(policy.collectionBehaviorToSet & ~policy.ownedCollectionBehaviorMask, 0u) << c.identifier;
        // The mask is the same for both roles. If a role owned only the bits it sets, a window
        // could keep Transient next to Managed, or both full screen choices at once.
        EXPECT_EQ(policy.ownedCollectionBehaviorMask,
                  B::Managed | B::Transient | B::FullScreenPrimary | B::FullScreenNone)
            << c.identifier;
    }
}

TEST(WindowRoleTest, PolicyReplacesOwnedBitsAndKeepsTheRest)
{
    namespace B = CollectionBehavior;
    // Stands for a behaviour bit set by something other than the policy; it has to survive when
    // the policy is applied.
    constexpr quint32 foreign = 1u << 12;
    const WindowRolePolicy library = WindowRole(WindowRole::Library).policy();
    struct Case
    {
        quint32 current;
        quint32 expected;
    };
    for (const Case c : {
             // The expected value is the current bits without the owned ones, plus the bits to
             // set. Transient | FullScreenNone | foreign first shrinks to foreign, then gains
             // Managed and FullScreenPrimary.
             Case{0, B::Managed | B::FullScreenPrimary},
             Case{B::Transient, B::Managed | B::FullScreenPrimary},
             Case{B::Transient | B::FullScreenNone | foreign, B::Managed | B::FullScreenPrimary | foreign},
             Case{B::Managed | B::FullScreenPrimary, B::Managed | B::FullScreenPrimary},
         }) {
        EXPECT_EQ(library.applied(c.current), c.expected) << c.current;
        EXPECT_EQ(library.applied(library.applied(c.current)), c.expected) << "applying twice changes nothing";
    }
}

// One window that counts as the user's own is enough to prevent demotion; helpers beside it do not
// change that, and an empty list demotes.
TEST(UserFacingWindowPolicyTest, DemotesOnlyWithoutAnyUserWindow)
{
    // The baseline that counts: visible, titled, third flag true, an ordinary widget class. The
    // facts below depart from it to show which one rules a window out.
    const UserFacingWindowFacts library{true, QStringLiteral("Orvella"), true, QStringLiteral("QWidget"), {}};
    const UserFacingWindowFacts hidden{false, QStringLiteral("About Orvella"), true, QStringLiteral("QWidget"), {}};
    const UserFacingWindowFacts popup{true, QString(), false, QStringLiteral("QMenu"), {}};
    // Visible and titled with the same class as the library window, so only the false third flag
    // can exclude it.
    const UserFacingWindowFacts onTop{true, QStringLiteral("Overlay"), false, QStringLiteral("QWidget"), {}};
    // Differs from the dialog below in its class name alone. That name is what excludes it, since
    // a missing title does not stop the dialog from counting.
    const UserFacingWindowFacts trayEmbed{true, QString(), true, QStringLiteral("QSystemTrayIconSys"), {}};
    const UserFacingWindowFacts dialog{true, QString(), true, QStringLiteral("QMessageBox"), {}};
    struct Case
    {
        const char *name;
        QList<UserFacingWindowFacts> windows;
        bool demote;
    };
    const Case cases[] = {
        {"no windows", {}, true},
        {"visible window", {library}, false},
        {"only hidden", {hidden}, true},
        {"pop-up and always-on-top", {popup, onTop}, true},
        {"the tray icon's own window", {trayEmbed}, true},
        {"a dialog without title", {dialog}, false},
        {"one user window among helpers", {hidden, popup, trayEmbed, library}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UserFacingWindowPolicy::shouldDemoteToAccessory(c.windows), c.demote) << c.name;
}
