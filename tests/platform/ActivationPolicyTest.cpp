// The observable activation policy: starts in the tray, announces only real changes.
#include "platform/ActivationPolicy.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace orvella;

TEST(ActivationPolicyTest, AnnouncesEachRealChangeOnce)
{
    ActivationPolicyState state;
    EXPECT_EQ(state.policy(), ActivationPolicy::Accessory);
    QSignalSpy changes(&state, &ActivationPolicyState::policyChanged);

    EXPECT_TRUE(state.setPolicy(ActivationPolicy::Regular));
    // Setting the policy already in force returns false and sends no signal, which is why four
    // calls lead to three announcements.
    EXPECT_FALSE(state.setPolicy(ActivationPolicy::Regular));
    EXPECT_TRUE(state.isRegular());
    EXPECT_TRUE(state.setPolicy(ActivationPolicy::Prohibited));
    EXPECT_TRUE(state.setPolicy(ActivationPolicy::Accessory));

    // Stops the test here on a wrong count, as the lines below read entries 0 to 2.
    ASSERT_EQ(changes.count(), 3);
    EXPECT_EQ(changes.at(0).at(0).value<ActivationPolicy>(), ActivationPolicy::Regular);
    EXPECT_EQ(changes.at(1).at(0).value<ActivationPolicy>(), ActivationPolicy::Prohibited);
    EXPECT_EQ(changes.at(2).at(0).value<ActivationPolicy>(), ActivationPolicy::Accessory);
    // Accessory is in force again, and only Regular counts as regular.
    EXPECT_FALSE(state.isRegular());
}
