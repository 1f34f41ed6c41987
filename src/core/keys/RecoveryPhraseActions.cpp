/*
 * Offers the recovery words for copying or saving, through functions handed to the constructor.
 * copy() and save() each format the words with recoveryKeyText(), pass the text on, wipe their own
 * copy and report through setFeedback(). save() suspends while a destination is chosen, and the
 * object may be destroyed meanwhile.
 */
#include "core/keys/RecoveryPhraseActions.h"

#include "platform/Logger.h"
#include "platform/OrvellaError.h"

#include <QPointer>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("RecoveryPhrase")};
    return logger;
}

// Overwrites the characters before clearing, because clear() alone would just let go of the
// buffer.
void wipe(QString &text)
{
    text.fill(QChar(0));
    text.clear();
}

} // namespace

RecoveryPhraseActions::RecoveryPhraseActions(QStringList words, QString suggestedFilename,
                                             WriteToPasteboard writeToPasteboard,
                                             ChooseSaveDestination chooseSaveDestination, WriteFile writeFile,
                                             std::function<void()> proceedToConfirmation, QObject *parent)
    : QObject(parent)
    , m_words(std::move(words))
    , m_suggestedFilename(std::move(suggestedFilename))
    , m_writeToPasteboard(std::move(writeToPasteboard))
    , m_chooseSaveDestination(std::move(chooseSaveDestination))
    , m_writeFile(std::move(writeFile))
    , m_proceedToConfirmation(std::move(proceedToConfirmation))
{
}

RecoveryPhraseActions::~RecoveryPhraseActions()
{
    for (QString &word : m_words)
        wipe(word);
}

// Numbers the words from 1, one per line, each line ended by a newline: "1. first", "2. second".
// An empty list gives an empty text.
QString RecoveryPhraseActions::recoveryKeyText(const QStringList &words)
{
    QString text;
    for (qsizetype i = 0; i < words.size(); ++i)
        text += QString::number(i + 1) + QStringLiteral(". ") + words.at(i) + QLatin1Char('\n');
    return text;
}

void RecoveryPhraseActions::copy()
{
    QString text = recoveryKeyText(m_words);
    // Without a pasteboard function this is false, which is reported as copyFailed like a refused
    // copy.
    const bool accepted = m_writeToPasteboard && m_writeToPasteboard(text);
    wipe(text);
    setFeedback(accepted ? Feedback::copied : Feedback::copyFailed);
}

QCoro::Task<RecoveryPhraseActions::SaveOutcome> RecoveryPhraseActions::save()
{
    // Lives in the coroutine's own frame, so it can still be asked after the object has gone.
    QPointer<RecoveryPhraseActions> self(this);
    std::optional<QString> destination;
    if (m_chooseSaveDestination) {
        // Called outside the co_await expression: GCC 12 destroys the arguments of an
        // awaited call twice in some cases.
        QCoro::Task<std::optional<QString>> choosing = m_chooseSaveDestination(m_suggestedFilename);
        destination = co_await std::move(choosing);
    }
    // Covers a destroyed object, a dismissed choice and a missing chooser; members must not be
    // touched before this check. The feedback stays as it was.
    if (!self || !destination)
        co_return SaveOutcome::cancelled;
    // Built only after the wait, so the formatted words are not held in memory while the user
    // chooses.
    QString text = recoveryKeyText(m_words);
    try {
        if (!m_writeFile)
            throw OrvellaError(QStringLiteral("No file writer is available."));
        m_writeFile(text, *destination, kFileMode);
        setFeedback(Feedback::saved);
    } catch (const std::exception &error) {
        // The reason names the folder at most, never the words.
        log().warning(QStringLiteral("The recovery key file was not saved: %1").arg(QString::fromUtf8(error.what())));
        setFeedback(Feedback::saveFailed);
    }
    wipe(text);
    // Also the outcome when writing failed: the caller learns that a destination was chosen, and
    // the feedback tells whether the file was saved.
    co_return SaveOutcome::completed;
}

void RecoveryPhraseActions::proceedToConfirmation()
{
    if (m_proceedToConfirmation)
        m_proceedToConfirmation();
}

void RecoveryPhraseActions::setFeedback(Feedback feedback)
{
    m_feedback = feedback;
    // Told every time, also for the same value: each copy is announced again.
    emit feedbackChanged();
}

} // namespace orvella::core
