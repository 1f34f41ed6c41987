#pragma once

namespace orvella::core {

// What the library bootstrap must do next, judged from the library's key state.
enum class FreshRecoveryBootstrapDecision {
    encryptionMigrationRequired,   // older sessions wait to move under a master key
    masterKeyWaitRequired,         // the library exists but its master key is not on this computer
    libraryReady,                  // the master key is present and opens the library
    encryptionSetupRequired,       // no library and no master key yet
};

// The decision from the facts the migration service gathers. `keyOpensEnvelope` is only
// looked at when there is an envelope and a master key.
FreshRecoveryBootstrapDecision decideFreshRecoveryBootstrap(bool envelopeExists, bool masterKeyPresent,
                                                            bool keyOpensEnvelope, bool legacySessionsExist);

} // namespace orvella::core
