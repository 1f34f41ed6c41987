#pragma once

#include <QHostAddress>
#include <QUrl>

namespace orvella::core {

// Whether a network endpoint may be used: HTTPS always; plain HTTP only when the caller
// allows it for a server on this machine (a test's local server).
inline bool isAcceptedEndpoint(const QUrl &url, bool allowLoopbackHttp)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    return allowLoopbackHttp && url.scheme() == QLatin1String("http") && QHostAddress(url.host()).isLoopback();
}

} // namespace orvella::core
