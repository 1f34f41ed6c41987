#pragma once

#include "core/library/KeyProviding.h"

#include <QList>
#include <QString>

// Errors of the library-key services. A locked keyring is always LockedKeychainError and a
// missing master key always MasterKeyMissingError (both in KeyProviding.h), whichever service
// reports it, so callers tell the cases apart by type alone.
namespace orvella::core {

// A keyring failure of the master-key store that is neither "locked" nor "missing": the entry
// could not be written or deleted, or the stored value is not a master key.
class MasterKeyStoreError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// A failure of the security manager other than a locked keyring or a missing master key.
class BiometricSecurityError : public OrvellaError
{
public:
    enum class Case {
        invalidMasterKey,   // the stored master key has the wrong length
        invalidContext,     // a key was asked for without a context label
    };

    BiometricSecurityError(Case errorCase, QString description)
        : OrvellaError(std::move(description))
        , m_case(errorCase)
    {
    }
    Case errorCase() const { return m_case; }

private:
    Case m_case;
};

// The recovery words do not make a recovery key. The description never quotes the words:
// they are the key.
class RecoveryKeyError : public OrvellaError
{
public:
    enum class Case {
        wrongWordCount,     // not exactly 24 words
        unknownWord,        // a word outside the word list; word() carries it
        checksumMismatch,   // the words fail the key's checksum
        invalidPositions,   // word positions asked for that are not 3 distinct ascending 0...23; positions() carries them
    };

    static RecoveryKeyError wrongWordCount(int count);
    static RecoveryKeyError unknownWord(QString word);
    static RecoveryKeyError checksumMismatch();
    static RecoveryKeyError invalidPositions(QList<int> positions);

    Case errorCase() const { return m_case; }
    const QString &word() const { return m_word; }
    const QList<int> &positions() const { return m_positions; }

private:
    RecoveryKeyError(Case errorCase, QString description)
        : OrvellaError(std::move(description))
        , m_case(errorCase)
    {
    }
    Case m_case;
    QString m_word;
    QList<int> m_positions;
};

// The library's key envelope (the record that proves which master key the library is under).
class KeyEnvelopeError : public OrvellaError
{
public:
    enum class Case {
        keyMismatch,   // the key does not open this library's key envelope
        unreadable,    // the envelope file is damaged or of an unknown format
        writeFailed,   // the envelope could not be written
    };

    KeyEnvelopeError(Case errorCase, QString description)
        : OrvellaError(std::move(description))
        , m_case(errorCase)
    {
    }
    Case errorCase() const { return m_case; }

private:
    Case m_case;
};

// A restore from recovery words was refused: this computer already has a master key and no
// library data can show that the key from the words is the right one.
class MasterRestoreError : public OrvellaError
{
public:
    MasterRestoreError()
        : OrvellaError(QStringLiteral("This computer already has a master key, and no library data can verify a replacement."))
    {
    }
};

inline RecoveryKeyError RecoveryKeyError::wrongWordCount(int count)
{
    return RecoveryKeyError(Case::wrongWordCount,
                            QStringLiteral("A recovery key has exactly 24 words, not %1.").arg(count));
}

inline RecoveryKeyError RecoveryKeyError::unknownWord(QString word)
{
    RecoveryKeyError error(Case::unknownWord, QStringLiteral("A recovery word is not in the word list."));
    error.m_word = std::move(word);
    return error;
}

inline RecoveryKeyError RecoveryKeyError::checksumMismatch()
{
    return RecoveryKeyError(Case::checksumMismatch, QStringLiteral("The recovery words fail the key's checksum."));
}

inline RecoveryKeyError RecoveryKeyError::invalidPositions(QList<int> positions)
{
    RecoveryKeyError error(Case::invalidPositions,
                           QStringLiteral("Recovery word positions must be three distinct ascending numbers from 0 to 23."));
    error.m_positions = std::move(positions);
    return error;
}

} // namespace orvella::core
