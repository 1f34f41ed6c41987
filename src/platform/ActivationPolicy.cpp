/*
 * Holds the application's current activation policy in one shared object and announces each change
 * by a signal, with a debug log entry.
 */
#include "platform/ActivationPolicy.h"

#include "platform/Logger.h"

namespace orvella {

QString activationPolicyName(ActivationPolicy policy)
{
    switch (policy) {
    case ActivationPolicy::Regular:
        return QStringLiteral("regular");
    case ActivationPolicy::Accessory:
        return QStringLiteral("accessory");
    case ActivationPolicy::Prohibited:
        return QStringLiteral("prohibited");
    }
    // Reached only by a value outside the enumeration.
    return QString();
}

ActivationPolicyState::ActivationPolicyState(ActivationPolicy initial, QObject *parent)
    : QObject(parent)
    , m_policy(initial)
{
}

ActivationPolicyState &ActivationPolicyState::shared()
{
    static ActivationPolicyState state;
    return state;
}

bool ActivationPolicyState::setPolicy(ActivationPolicy policy)
{
    // Setting the same policy again neither logs nor signals.
    if (policy == m_policy)
        return false;
    // Stored before the signal, so receivers already find the new policy in place.
    m_policy = policy;
    static const Logger log(QStringLiteral("Lifecycle"));
    log.debug(QStringLiteral("Activation policy: %1").arg(activationPolicyName(policy)));
    emit policyChanged(policy);
    return true;
}

} // namespace orvella
