/*
 * Builds the states that carry data and compares them by kind first, then by the one field that
 * belongs to that kind. `StreamingOrvellaService::setState` relies on this equality to skip
 * repeated notifications.
 */
#include "core/recording/ServiceState.h"

#include <algorithm>
#include <cmath>

namespace orvella::core {

ServiceState ServiceState::running(bool isTranscribing)
{
    ServiceState state;
    state.m_kind = Kind::Running;
    state.m_isTranscribing = isTranscribing;
    return state;
}

ServiceState ServiceState::error(QString message)
{
    ServiceState state;
    state.m_kind = Kind::Error;
    state.m_message = std::move(message);
    return state;
}

ServiceState ServiceState::downloadingModel(double progress)
{
    ServiceState state;
    state.m_kind = Kind::DownloadingModel;
    // NaN is caught first because `std::clamp` would pass it through, and a NaN progress would
    // never equal itself. So 1.2 becomes 1.0 and -0.5 becomes 0.0.
    state.m_progress = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    return state;
}

bool operator==(const ServiceState &a, const ServiceState &b)
{
    if (a.m_kind != b.m_kind)
        return false;
    switch (a.m_kind) {
    case ServiceState::Kind::Idle:
        return true;
    case ServiceState::Kind::Running:
        return a.m_isTranscribing == b.m_isTranscribing;
    case ServiceState::Kind::Error:
        return a.m_message == b.m_message;
    case ServiceState::Kind::DownloadingModel:
        return a.m_progress == b.m_progress;
    }
    return false;
}

} // namespace orvella::core
