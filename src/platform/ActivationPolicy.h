#pragma once

#include <QObject>

namespace orvella {

// How present the application is on the desktop. The application starts in the tray only
// (accessory), becomes a regular application with its windows in the task bar while any
// user-facing window is open, and passes through prohibited for a moment on its way back to
// the tray.
enum class ActivationPolicy { Regular, Accessory, Prohibited };

QString activationPolicyName(ActivationPolicy policy);

// The application's current activation policy, observable. A Linux desktop has no switch for
// an application's task-bar presence as such: the windows themselves appear there. So the
// state is what the rest of the application follows (window openings make it regular, the
// delegate returns it to accessory once no user window is left).
class ActivationPolicyState : public QObject
{
    Q_OBJECT
public:
    explicit ActivationPolicyState(ActivationPolicy initial = ActivationPolicy::Accessory, QObject *parent = nullptr);

    // The process-wide state; starts as accessory.
    static ActivationPolicyState &shared();

    ActivationPolicy policy() const { return m_policy; }
    bool isRegular() const { return m_policy == ActivationPolicy::Regular; }

    // Returns whether the policy changed; setting the current policy again changes nothing.
    bool setPolicy(ActivationPolicy policy);

signals:
    void policyChanged(orvella::ActivationPolicy policy);

private:
    ActivationPolicy m_policy;
};

} // namespace orvella
