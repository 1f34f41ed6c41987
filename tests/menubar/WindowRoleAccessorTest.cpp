// Window roles applied to real widgets: the flag translation, the re-assertion after outside
// changes, and what attaching an accessor does to the application.
#include "core/ui/WindowRole.h"
#include "menubar/WindowRoleAccessor.h"
#include "platform/ActivationPolicy.h"

#include <gtest/gtest.h>

#include <QDynamicPropertyChangeEvent>
#include <QWidget>

using namespace orvella;
namespace B = core::CollectionBehavior;

namespace {

// Counts writes of the collection behaviour to a window.
class BehaviorWrites : public QObject
{
public:
    // Qt delivers the property event while the property is being set, so the count is up to date
    // as soon as the setter returns. Writes made before this object exists are not counted.
    explicit BehaviorWrites(QWidget *window)
        : m_window(window)
    {
        window->installEventFilter(this);
    }
    // The guarded pointer turns null if the window is destroyed first, so the filter is only taken
    // off a living window.
    ~BehaviorWrites() override
    {
        if (m_window)
            m_window->removeEventFilter(this);
    }
    int count = 0;

protected:
    // The cast is valid only once the event type has been checked, which the order of the two
    // conditions ensures. Returning false lets the event travel on, so counting does not disturb
    // other observers.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::DynamicPropertyChange
            && static_cast<QDynamicPropertyChangeEvent *>(event)->propertyName() == "orvellaCollectionBehavior")
            ++count;
        return false;
    }

private:
    QPointer<QWidget> m_window;
};

} // namespace

// Each row gives a new window its initial flags, applies the behaviour bits and checks the
// resulting type and hints. Transient turns a window into a tool window and Managed turns it back,
// but Managed leaves a dialog a dialog.
TEST(WindowRoleAccessorTest, BehaviourBitsBecomeWindowFlags)
{
    struct Case
    {
        const char *name;
        Qt::WindowFlags initial;
        quint32 behavior;
        Qt::WindowType type;
        std::optional<bool> maximiseButton; // none: the toolkit's default decoration
        bool customised;
    };
    const Case cases[] = {
        {"helper window", Qt::Window, B::Transient, Qt::Tool, std::nullopt, false},
        {"back to managed", Qt::Tool, B::Managed, Qt::Window, std::nullopt, false},
        {"managed dialog stays a dialog", Qt::Dialog, B::Managed, Qt::Dialog, std::nullopt, false},
        {"may be maximised", Qt::Window, B::Managed | B::FullScreenPrimary, Qt::Window, true, false},
        {"never full screen", Qt::Window | Qt::WindowMaximizeButtonHint, B::Managed | B::FullScreenNone, Qt::Window, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window(nullptr, c.initial);
        EXPECT_TRUE(setCollectionBehavior(&window, c.behavior));
        EXPECT_EQ(collectionBehavior(&window), c.behavior);
        EXPECT_EQ(window.windowType(), c.type);
        if (c.maximiseButton) {
            EXPECT_EQ(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint), *c.maximiseButton);
        }
        // In Qt, CustomizeWindowHint switches off the default title bar hints. The row that
        // removes the maximise button expects it, and the others keep it clear.
        EXPECT_EQ(window.windowFlags().testFlag(Qt::CustomizeWindowHint), c.customised);
    }
}

// Qt hides a visible widget when its window flags change, so the setter has to show it again.
// Going from a normal to a tool window forces such a change.
TEST(WindowRoleAccessorTest, ChangingFlagsOfAShownWindowKeepsItShown)
{
    QWidget window;
    window.show();
    setCollectionBehavior(&window, B::Transient);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowType(), Qt::Tool);
}

TEST(WindowRoleAccessorTest, AttachingAppliesTheRoleAndMakesTheApplicationRegular)
{
    struct Case
    {
        const char *identifier;
        bool restorable;
    };
    for (const Case c : {Case{"about", false}, Case{"library", true}}) {
        SCOPED_TRACE(c.identifier);
        // Declared before the window, so it is destroyed after it. The accessor is a child of the
        // window and goes with it, while the policy it was given still exists.
        ActivationPolicyState policy(ActivationPolicy::Accessory);
        QWidget window;
        WindowRoleAccessor *accessor = windowRolePolicy(&window, QString::fromLatin1(c.identifier), &policy);
        EXPECT_EQ(accessor->parent(), &window);
        EXPECT_TRUE(accessor->isObserving());
        EXPECT_EQ(policy.policy(), ActivationPolicy::Regular);
        EXPECT_EQ(isWindowRestorable(&window), c.restorable);
        EXPECT_EQ(collectionBehavior(&window),
                  core::WindowRole::role(QString::fromLatin1(c.identifier)).policy().collectionBehaviorToSet);
    }
}

// Attaching to a window whose bits already match must write nothing, and applyWindowRolePolicy()
// reports false because there is nothing to change.
TEST(WindowRoleAccessorTest, AWindowAlreadyInItsRoleIsNotWritten)
{
    const auto policy = core::WindowRole(core::WindowRole::Auxiliary).policy();
    QWidget window;
    setCollectionBehavior(&window, policy.collectionBehaviorToSet);
    // Created after the first set, so that write is not counted and the total starts at 0.
    BehaviorWrites writes(&window);
    ActivationPolicyState activation(ActivationPolicy::Regular);
    WindowRoleAccessor accessor(QStringLiteral("about"), &activation);
    accessor.attachToWindow(&window);
    EXPECT_FALSE(applyWindowRolePolicy(&window, policy));
    EXPECT_EQ(writes.count, 0);
}

TEST(WindowRoleAccessorTest, OutsideChangesOfOwnedBitsAreUndoneOthersKept)
{
    // A bit outside those the role owns, which the accessor must carry over unchanged.
    constexpr quint32 foreign = 1u << 9;
    const quint32 role = core::WindowRole(core::WindowRole::Auxiliary).policy().collectionBehaviorToSet;
    ActivationPolicyState activation;
    QWidget window;
    WindowRoleAccessor accessor(QStringLiteral("permissions"), &activation);
    accessor.attachToWindow(&window);
    // Installed after attaching, so only the writes that follow are counted.
    BehaviorWrites writes(&window);

    setCollectionBehavior(&window, B::Transient | B::FullScreenPrimary | foreign);
    // The outside write loses Transient and FullScreenPrimary and keeps the foreign bit. The
    // accessor's own correction is a write too and is observed again, but by then the owned bits
    // are right, so it stops at two.
    EXPECT_EQ(collectionBehavior(&window), role | foreign);
    EXPECT_EQ(window.windowType(), Qt::Window);
    EXPECT_EQ(writes.count, 2) << "one outside write, one reassertion, no loop";

    // Detached, the accessor no longer interferes.
    accessor.attachToWindow(nullptr);
    EXPECT_FALSE(accessor.isObserving());
    setCollectionBehavior(&window, B::Transient);
    // The value stays exactly as written, without the role's bits.
    EXPECT_EQ(collectionBehavior(&window), B::Transient);
}

// An observation ends in two ways: by an explicit invalidate() while the object lives on, or by
// destroying the object that holds it.
TEST(WindowRoleAccessorTest, ObservationEndsWhenInvalidatedOrDropped)
{
    QWidget window;
    int calls = 0;
    auto observation = reassertingCollectionBehaviorObservation(&window, [&](QWidget *observed) {
        EXPECT_EQ(observed, &window);
        ++calls;
    });
    // The values alternate between Managed and Transient throughout, so each set is a real change
    // and a count that stays at 1 means nobody was listening.
    setCollectionBehavior(&window, B::Managed);
    EXPECT_EQ(calls, 1);
    observation->invalidate();
    EXPECT_FALSE(observation->isValid());
    setCollectionBehavior(&window, B::Transient);
    EXPECT_EQ(calls, 1);

    observation = reassertingCollectionBehaviorObservation(&window, [&](QWidget *) { ++calls; });
    observation.reset();
    setCollectionBehavior(&window, B::Managed);
    EXPECT_EQ(calls, 1);
}
