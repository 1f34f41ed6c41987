#pragma once

#include "core/keys/FreshRecoveryBootstrapDecision.h"
#include "core/keys/KeyErrors.h"
#include "core/keys/MigrationReport.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QList>
#include <QStringList>

#include <functional>

namespace orvella {

// The library-key service the key windows and the library bootstrap use: the master key's
// presence, its recovery words, the move of older sessions under it, and its restore.
// Implemented by orvella::core::EnvelopeMigrationService. Asynchronous calls are made from the
// main thread and run one at a time; hasMasterKey() may be called from any thread.
class EnvelopeMigrationServicing
{
public:
    virtual ~EnvelopeMigrationServicing() = default;

    // True when the master key is on this computer and opens the library (when there is one).
    // Answers at once; never fails.
    virtual bool hasMasterKey() const = 0;

    // The 24 recovery words of the library's master key (a new one when there is none yet), for
    // three distinct ascending positions from 0 to 23 that are kept for the check.
    // Throws RecoveryKeyError(invalidPositions), LockedKeychainError, ...
    virtual QCoro::Task<QStringList> recoveryWords(QList<int> positions) = 0;

    // True when the three typed words (trimmed, lower case) equal the words at the kept
    // positions. Changes nothing stored. Throws when no words were issued.
    virtual QCoro::Task<bool> verifyRecoveryWords(QStringList words) = 0;

    // Puts the library under the master key and moves the older sessions into it. `progress`
    // gets fractions from 0 to 1, on any thread. Throws CancellationError when `token` is
    // cancelled (sessions already moved stay moved; a later run goes on from there).
    virtual QCoro::Task<core::MigrationReport> migrate(std::function<void(double)> progress,
                                                       CancellationToken token = CancellationToken::none()) = 0;

    // Makes the master key of the recovery words present on this computer. On an error the
    // stored keys are unchanged. Throws MasterRestoreError, RecoveryKeyError,
    // KeyEnvelopeError(keyMismatch), LockedKeychainError, ...
    virtual QCoro::Task<> restoreMasterKey(QStringList words) = 0;

    // Fails unless the master key is present and opens the library: MasterKeyMissingError,
    // LockedKeychainError, KeyEnvelopeError.
    virtual QCoro::Task<> requireMasterKeyPossession() = 0;

    // The library bootstrap's decision, given the security manager's answer whether the
    // keyring holds a master key.
    virtual QCoro::Task<core::FreshRecoveryBootstrapDecision> bootstrapDecision(bool hasLibraryKeys) = 0;
};

} // namespace orvella
