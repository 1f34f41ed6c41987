#pragma once

#include "core/ui/WindowRole.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>


namespace orvella {

class ActivationPolicyState;

// A top-level window's collection behaviour (core::CollectionBehavior bits). The bits are kept
// on the window itself and translated to window flags:
//   Managed           -> a normal window type (Qt::Window instead of Qt::Tool), so the window
//                        is listed in the task bar and the window switcher;
//   Transient         -> Qt::Tool, kept out of the task bar and the switcher;
//   FullScreenPrimary -> the maximise button is offered (Qt::WindowMaximizeButtonHint);
//   FullScreenNone    -> customised title-bar buttons without maximise or full screen.
// Other bits are carried but change no flag.
quint32 collectionBehavior(const QWidget *window);
// Writes the behaviour only when it differs from the current one; true when it wrote.
bool setCollectionBehavior(QWidget *window, quint32 behavior);
// Gives the window the policy's bits, keeping its bits outside the policy's mask; true when
// it wrote.
bool applyWindowRolePolicy(QWidget *window, const core::WindowRolePolicy &policy);

// A window that must never be reopened or repositioned from saved state.
bool isWindowRestorable(const QWidget *window);
void setWindowNotRestorable(QWidget *window);

// Runs `reassert` with the window after every change of its collection behaviour, until the
// observation is invalidated or destroyed.
class CollectionBehaviorObservation : public QObject
{
public:
    CollectionBehaviorObservation(QWidget *window, std::function<void(QWidget *)> reassert);
    ~CollectionBehaviorObservation() override;

    void invalidate();
    bool isValid() const { return !m_window.isNull(); }
    QWidget *window() const { return m_window; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> m_window;
    std::function<void(QWidget *)> m_reassert;
};

std::unique_ptr<CollectionBehaviorObservation>
reassertingCollectionBehaviorObservation(QWidget *window, std::function<void(QWidget *)> reassert);

// Keeps a window in the role of its scene's identifier: attached to a window, it makes the
// window not restorable when the role says so, switches the application to the regular
// activation policy, applies the role's behaviour and re-applies it whenever something else
// changes it.
class WindowRoleAccessor : public QObject
{
    Q_OBJECT
public:
    WindowRoleAccessor(QString windowID, ActivationPolicyState *activationPolicy, QObject *parent = nullptr);
    ~WindowRoleAccessor() override;

    const QString &windowID() const { return m_windowID; }

    // The accessor moved into `window` (null: it left its window). Drops any earlier
    // observation first.
    void attachToWindow(QWidget *window);
    bool isObserving() const { return m_behaviorObservation && m_behaviorObservation->isValid(); }

private:
    QString m_windowID;
    QPointer<ActivationPolicyState> m_activationPolicy;
    std::unique_ptr<CollectionBehaviorObservation> m_behaviorObservation;
};

// Puts a role accessor for `windowID` into `window` (owned by the window) and attaches it.
WindowRoleAccessor *windowRolePolicy(QWidget *window, const QString &windowID, ActivationPolicyState *activationPolicy);

} // namespace orvella
