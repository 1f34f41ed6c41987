#pragma once

#include <functional>

namespace orvella::core {

// The two ways out of the encryption-migration window: `close` closes the window, `complete`
// lets the library open under its new key.
struct EncryptionMigrationExitCoordinator
{
    std::function<void()> close;
    std::function<void()> complete;
};

} // namespace orvella::core
