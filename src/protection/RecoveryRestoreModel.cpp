/*
 * Holds the typed phrase, splits it into words and passes them to the migration service, then
 * turns the outcome into a flag or a message for display. A restore sets m_restoring, waits in
 * runRestore() for the service and clears it on either outcome; changed tells listeners to read
 * the state anew. Success also wipes the phrase and runs the onRestored callback last.
 */
#include "protection/RecoveryRestoreModel.h"

#include "core/keys/KeyErrors.h"
#include "platform/Logger.h"

namespace orvella {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("RecoveryRestore")};
    return logger;
}

// Line breaks count too, so a phrase typed one word per line splits like one with spaces.
bool isSeparator(QChar c)
{
    const char16_t u = c.unicode();
    return c.isSpace() || (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

// Fills the string with zeros before emptying it; clear() alone would let go of the buffer without
// writing to it.
void wipe(QString &text)
{
    text.fill(QChar(0));
    text.clear();
}

} // namespace

RecoveryRestoreModel::RecoveryRestoreModel(EnvelopeMigrationServicing *migrationService,
                                           std::function<void()> onRestored, QObject *parent)
    : QObject(parent)
    , m_migrationService(migrationService)
    , m_onRestored(std::move(onRestored))
{
}

bool RecoveryRestoreModel::canRestore() const { return !m_restoring && !m_phrase.trimmed().isEmpty(); }

void RecoveryRestoreModel::setPhrase(const QString &phrase)
{
    // Equal text ends here without a signal, so an editor echoing the model's own clearing starts
    // no further round.
    if (m_phrase == phrase)
        return;
    m_phrase = phrase;
    emit changed();
}

// "One  TWO" gives one and two: the second space finds current empty and adds nothing, and the
// last word is added after the loop because no separator follows it.
QStringList RecoveryRestoreModel::wordsFromPhrase(const QString &phrase)
{
    const QString lowered = phrase.toLower();
    QStringList words;
    QString current;
    for (const QChar c : lowered) {
        if (isSeparator(c)) {
            if (!current.isEmpty())
                words.append(std::exchange(current, QString()));
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        words.append(current);
    return words;
}

// Rethrows the stored exception to sort it by type, so error must not be null. The
// invalidPositions case, envelope errors other than keyMismatch and unknown types all end at the
// generic text.
QString RecoveryRestoreModel::restoreErrorMessage(std::exception_ptr error)
{
    using core::KeyEnvelopeError;
    using core::RecoveryKeyError;
    try {
        std::rethrow_exception(error);
    } catch (const core::MasterRestoreError &) {
        return tr("This computer already has a key, but no library data can verify a replacement. Nothing changed.",
                  "Restore refusal when no library data can prove a replacement key");
    } catch (const RecoveryKeyError &failure) {
        switch (failure.errorCase()) {
        case RecoveryKeyError::Case::wrongWordCount:
            return tr("A recovery key has exactly 24 words.", "Restore error for wrong word count");
        case RecoveryKeyError::Case::unknownWord:
            return tr("One or more words are not recognized. Check your recovery key.",
                      "Generic restore error for an unknown word");
        case RecoveryKeyError::Case::checksumMismatch:
            return tr("That combination of words is not a valid recovery key.", "Restore error for checksum failure");
        case RecoveryKeyError::Case::invalidPositions:
            break;
        }
    } catch (const KeyEnvelopeError &failure) {
        if (failure.errorCase() == KeyEnvelopeError::Case::keyMismatch)
            return tr("This recovery key does not match this library.",
                      "Restore error when the key does not match the library");
    } catch (...) {
    }
    return tr("The recovery key could not be restored. Nothing changed.", "Generic recovery restore failure");
}

void RecoveryRestoreModel::restore()
{
    // One restore at a time: a second press would race the first for the keyring and could
    // leave the outcome line showing the older answer.
    if (!canRestore())
        return;
    m_restoring = true;
    emit changed();
    // The returned task is dropped: a QCoro task starts at once and runs to its end without being
    // held.
    runRestore(wordsFromPhrase(m_phrase));
}

QCoro::Task<> RecoveryRestoreModel::runRestore(QStringList words)
{
    // Lives in the coroutine frame until the end, so a window closed meanwhile doesn't take the
    // model away in mid-restore.
    const auto work = m_lifetime.begin();
    std::exception_ptr failure;
    try {
        // The call is made outside the co_await expression: GCC 12 destroys the arguments of
        // an awaited call twice when it throws.
        QCoro::Task<> restoring = m_migrationService->restoreMasterKey(words);
        co_await std::move(restoring);
    } catch (...) {
        failure = std::current_exception();
    }
    // Both outcomes pass here, so the words are wiped after a failure too. m_phrase stays after a
    // failure, for the user to correct.
    for (QString &word : words)
        wipe(word);
    m_restoring = false;
    if (failure) {
        m_restored = false;
        m_errorMessage = restoreErrorMessage(failure);
        log().warning(QStringLiteral("Restore from the recovery key refused"));
        emit changed();
        co_return;
    }
    m_errorMessage.reset();
    m_restored = true;
    // The words are the key: once they have done their work they leave the window.
    clearPhrase();
    emit changed();
    if (m_onRestored)
        m_onRestored();
}

void RecoveryRestoreModel::clearPhrase()
{
    wipe(m_phrase);
    emit phraseCleared();
}

// Emits no phraseCleared, as the view that calls this is being destroyed.
void RecoveryRestoreModel::windowClosed()
{
    wipe(m_phrase);
    m_lifetime.releaseWhenIdle();
}

} // namespace orvella
