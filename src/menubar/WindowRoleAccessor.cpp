/*
 * Keeps a window's behaviour bits in a dynamic property and translates them into Qt window flags.
 * Every write goes through setCollectionBehavior, and the property change it causes reaches the
 * observation's event filter, which calls the reassertion. The accessor supplies that reassertion:
 * it looks up the role's policy by window ID and applies it again. The cycle ends because a value
 * equal to the stored one is not written.
 */
#include "menubar/WindowRoleAccessor.h"

#include "platform/ActivationPolicy.h"

#include <QDynamicPropertyChangeEvent>
#include <QEvent>
#include <QWidget>

namespace orvella {

namespace {
constexpr const char *kCollectionBehaviorProperty = "orvellaCollectionBehavior";
constexpr const char *kNotRestorableProperty = "orvellaNotRestorable";

// Qt::CustomizeWindowHint turns off the default title-bar hints, so the ones to keep are listed
// here.
constexpr Qt::WindowFlags kTitleButtons = Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

Qt::WindowFlags translatedFlags(Qt::WindowFlags flags, quint32 behavior)
{
    using namespace core::CollectionBehavior;
    const Qt::WindowType type = Qt::WindowType(int(flags & Qt::WindowType_Mask));
    // Transient wins when Managed is set as well. Managed changes only a Qt::Tool window, so a
    // dialog keeps its type. The type bits are cleared before the new type is set because the
    // values overlap: Qt::Tool (0xb) contains Qt::Window (0x1), and OR alone would leave a tool
    // window as it was.
    if (behavior & Transient) {
        flags = (flags & ~Qt::WindowType_Mask) | Qt::Tool;
    } else if ((behavior & Managed) && type == Qt::Tool) {
        flags = (flags & ~Qt::WindowType_Mask) | Qt::Window;
    }
    if (behavior & FullScreenNone) {
        flags |= Qt::CustomizeWindowHint | kTitleButtons;
        flags &= ~(Qt::WindowMaximizeButtonHint | Qt::WindowFullscreenButtonHint);
    } else if (behavior & FullScreenPrimary) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    return flags;
}
} // namespace

quint32 collectionBehavior(const QWidget *window)
{
    // A window whose property was never written reads as 0, just like a null window.
    return window ? window->property(kCollectionBehaviorProperty).toUInt() : 0;
}

bool setCollectionBehavior(QWidget *window, quint32 behavior)
{
    if (!window)
        return false;
    // The validity test tells "never written" from a stored 0: the first write of 0 goes through
    // and returns true, the second returns false.
    const QVariant stored = window->property(kCollectionBehaviorProperty);
    if (stored.isValid() && stored.toUInt() == behavior)
        return false;

    const Qt::WindowFlags flags = translatedFlags(window->windowFlags(), behavior);
    if (flags != window->windowFlags()) {
        // Changing the flags of a shown window hides it; show it again as it was.
        const bool wasVisible = window->isVisible();
        window->setWindowFlags(flags);
        if (wasVisible)
            window->show();
    }
    // Written last, so that observers see the window as it now is.
    window->setProperty(kCollectionBehaviorProperty, QVariant::fromValue<uint>(behavior));
    return true;
}

bool applyWindowRolePolicy(QWidget *window, const core::WindowRolePolicy &policy)
{
    if (!window)
        return false;
    // The policy works from the bits now on the window, so applying it again to a window that
    // already conforms writes nothing.
    return setCollectionBehavior(window, policy.applied(collectionBehavior(window)));
}

bool isWindowRestorable(const QWidget *window)
{
    // A null window counts as not restorable; a window without the property counts as restorable.
    return window && !window->property(kNotRestorableProperty).toBool();
}

void setWindowNotRestorable(QWidget *window)
{
    if (window)
        window->setProperty(kNotRestorableProperty, true);
}

CollectionBehaviorObservation::CollectionBehaviorObservation(QWidget *window, std::function<void(QWidget *)> reassert)
    : m_window(window)
    , m_reassert(std::move(reassert))
{
    if (m_window)
        m_window->installEventFilter(this);
}

CollectionBehaviorObservation::~CollectionBehaviorObservation() { invalidate(); }

void CollectionBehaviorObservation::invalidate()
{
    // The QPointer is null once the window is destroyed, so this can be called late, or twice,
    // without touching a dead window.
    if (m_window)
        m_window->removeEventFilter(this);
    m_window.clear();
}

bool CollectionBehaviorObservation::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::DynamicPropertyChange) {
        const auto *change = static_cast<QDynamicPropertyChangeEvent *>(event);
        // setProperty sends this event synchronously, so the reassertion runs inside the write
        // that caused it. Changes to other dynamic properties are passed over.
        if (change->propertyName() == kCollectionBehaviorProperty && m_reassert) {
            // The reassertion may write the property again; that write sees an unchanged
            // value on its next round and stops.
            QPointer<QWidget> window = m_window;
            m_reassert(window);
        }
    }
    // The event is only watched, never consumed, so the window still receives it.
    return false;
}

std::unique_ptr<CollectionBehaviorObservation>
reassertingCollectionBehaviorObservation(QWidget *window, std::function<void(QWidget *)> reassert)
{
    return std::make_unique<CollectionBehaviorObservation>(window, std::move(reassert));
}

WindowRoleAccessor::WindowRoleAccessor(QString windowID, ActivationPolicyState *activationPolicy, QObject *parent)
    : QObject(parent)
    , m_windowID(std::move(windowID))
    , m_activationPolicy(activationPolicy)
{
}

WindowRoleAccessor::~WindowRoleAccessor() = default;

void WindowRoleAccessor::attachToWindow(QWidget *window)
{
    // Dropped first, so the old callback does not answer the writes below. With a null window the
    // accessor then stays idle until it is attached again.
    m_behaviorObservation.reset();
    if (!window)
        return;

    const core::WindowRolePolicy policy = core::WindowRole::role(m_windowID).policy();
    if (policy.notRestorable)
        setWindowNotRestorable(window);
    if (m_activationPolicy && !m_activationPolicy->isRegular())
        m_activationPolicy->setPolicy(ActivationPolicy::Regular);
    applyWindowRolePolicy(window, policy);

    // The callback captures a copy of the ID instead of `this`, so it does not depend on the
    // accessor. It is installed after the first application of the policy, which therefore does
    // not trigger it.
    const QString windowID = m_windowID;
    m_behaviorObservation = reassertingCollectionBehaviorObservation(window, [windowID](QWidget *observed) {
        applyWindowRolePolicy(observed, core::WindowRole::role(windowID).policy());
    });
}

WindowRoleAccessor *windowRolePolicy(QWidget *window, const QString &windowID, ActivationPolicyState *activationPolicy)
{
    // The window is the parent and deletes the accessor with itself, so the returned pointer must
    // not be used after the window is gone.
    auto *accessor = new WindowRoleAccessor(windowID, activationPolicy, window);
    accessor->attachToWindow(window);
    return accessor;
}

} // namespace orvella
