/*
 * Builds a session store from a set of shared dependencies, or hands back a store the caller
 * already has. The long overload only packs its arguments into a configuration and passes it to
 * the short one, so the store is constructed in one place.
 */
#include "core/library/SessionServiceFactory.h"

namespace orvella::core {

std::shared_ptr<SessionService> SessionServiceFactory::make(const SessionServiceConfiguration &configuration)
{
    return std::make_shared<SessionService>(configuration.sessionIndex, configuration.sessionKeyProvider,
                                            configuration.audioFileManager, configuration.locations);
}

std::shared_ptr<SessionServiceProtocol> SessionServiceFactory::make(std::shared_ptr<SessionServiceProtocol> existing,
                                                                    std::shared_ptr<const SessionKeyProviding> securityManager,
                                                                    std::shared_ptr<const KeyDerivationProviding> keyProvider,
                                                                    std::shared_ptr<SessionIndex> sessionIndex,
                                                                    std::shared_ptr<AudioFileManager> audioFileManager,
                                                                    SessionServiceLocations locations)
{
    if (existing)
        return existing;
    // Aggregate initialisation goes by position, so this order must follow the field order of
    // SessionServiceConfiguration, which differs from the parameter order here.
    return make(SessionServiceConfiguration{std::move(audioFileManager), std::move(securityManager),
                                            std::move(keyProvider), std::move(sessionIndex), std::move(locations)});
}

} // namespace orvella::core
