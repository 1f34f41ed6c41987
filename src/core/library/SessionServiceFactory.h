#pragma once

#include "core/library/AudioFileManager.h"
#include "core/library/KeyProviding.h"
#include "core/library/SessionService.h"

#include <memory>

namespace orvella::core {

class SessionIndex;

struct SessionServiceConfiguration
{
    std::shared_ptr<AudioFileManager> audioFileManager;
    std::shared_ptr<const SessionKeyProviding> sessionKeyProvider;
    std::shared_ptr<const KeyDerivationProviding> keyDerivationProvider;
    std::shared_ptr<SessionIndex> sessionIndex; // none before the library is open
    SessionServiceLocations locations;
};

// Makes session stores. Every call makes a new store over the shared index; nothing is cached.
class SessionServiceFactory
{
public:
    static std::shared_ptr<SessionService> make(const SessionServiceConfiguration &configuration);

    // `existing` when given (an injected store), otherwise a new store from the other arguments.
    static std::shared_ptr<SessionServiceProtocol> make(std::shared_ptr<SessionServiceProtocol> existing,
                                                        std::shared_ptr<const SessionKeyProviding> securityManager,
                                                        std::shared_ptr<const KeyDerivationProviding> keyProvider,
                                                        std::shared_ptr<SessionIndex> sessionIndex,
                                                        std::shared_ptr<AudioFileManager> audioFileManager,
                                                        SessionServiceLocations locations = {});
};

} // namespace orvella::core
