/*
 * Drives the encryption migration as a sequence of steps: intro, recovery words, confirmation of
 * sampled words, migration, then done or failed. User actions check the current step first and are
 * ignored in any other. Calls to the migration service run in coroutines, which report their
 * outcome through setStep() and its signals. The confirmation rows and the sampled positions share
 * one order, which has to hold from sampling to checking. Closing the window and completing the
 * migration are separate callbacks, and completion is reported at most once, only after success.
 */
#include "protection/EncryptionMigrationModel.h"

#include "platform/Logger.h"
#include "platform/OrvellaError.h"

#include <QRandomGenerator>

#include <algorithm>
#include <set>
#include <typeinfo>

namespace orvella {

namespace {

// Built on first use, so it does not depend on the initialisation order of other static objects.
const Logger &log()
{
    static const Logger logger{QStringLiteral("EncryptionMigration")};
    return logger;
}

// Uniform in [0, bound) without the modulo bias: values of the incomplete last block are
// drawn again.
int uniformBelow(quint32 bound)
{
    // `limit` is the last value of the last full block. For bound 10, 0xFFFFFFFF % 10 is 5, so 6
    // values are cut off and 4294967290 remain, a multiple of 10. For bound 8 the outer remainder
    // is 0 and nothing is redrawn. `bound` must not be 0.
    const quint32 limit = quint32(0xFFFFFFFFu - (0xFFFFFFFFu % bound + 1) % bound);
    quint32 value = 0;
    do {
        value = QRandomGenerator::system()->generate();
    } while (value > limit);
    return int(value % bound);
}

} // namespace

// An empty sampler falls back to samplePositions(). The entries start as kConfirmationCount empty
// strings, so canConfirm() is false until each row has been filled.
EncryptionMigrationModel::EncryptionMigrationModel(EnvelopeMigrationServicing *migrationService,
                                                   core::EncryptionMigrationExitCoordinator exitCoordinator,
                                                   RecoveryPlatform platform, PositionSampler sampler,
                                                   QObject *parent)
    : QObject(parent)
    , m_migrationService(migrationService)
    , m_exitCoordinator(std::move(exitCoordinator))
    , m_platform(std::move(platform))
    , m_sampler(sampler ? std::move(sampler) : PositionSampler(&EncryptionMigrationModel::samplePositions))
    , m_confirmationEntries(kConfirmationCount)
{
}

EncryptionMigrationModel::~EncryptionMigrationModel()
{
    // Deleted here rather than left to the QObject base, which removes children only after this
    // class's members are gone; the actions hold a callback that uses those members.
    delete m_recoveryActions;
}

QList<int> EncryptionMigrationModel::samplePositions()
{
    // The set drops duplicates and yields ascending positions. The loop ends only if kWordCount is
    // at least kConfirmationCount.
    std::set<int> chosen;
    while (chosen.size() < size_t(kConfirmationCount))
        chosen.insert(uniformBelow(kWordCount));
    return QList<int>(chosen.begin(), chosen.end());
}

// Trims and lowercases only, so "  Apple " becomes "apple". Blank entries are kept, so that each
// word stays at the index of its row.
QStringList EncryptionMigrationModel::normalizedEntries(const QStringList &entries)
{
    QStringList normalized;
    for (const QString &entry : entries)
        normalized.append(entry.trimmed().toLower());
    return normalized;
}

QString EncryptionMigrationModel::feedbackText(core::RecoveryPhraseActions::Feedback feedback)
{
    using Feedback = core::RecoveryPhraseActions::Feedback;
    switch (feedback) {
    case Feedback::copied:
        return tr("Copied", "Recovery key copy success feedback");
    case Feedback::copyFailed:
        return tr("Copy Failed", "Generic recovery key copy failure feedback");
    case Feedback::saved:
        return tr("Saved", "Recovery key file save success feedback");
    case Feedback::saveFailed:
        return tr("Save Failed", "Generic recovery key file save failure feedback");
    }
    // Reached only for a value outside the cases above; without a `default`, compilers can warn
    // when an enumerator is added and not handled.
    return {};
}

bool EncryptionMigrationModel::canConfirm() const
{
    return std::all_of(m_confirmationEntries.begin(), m_confirmationEntries.end(),
                       [](const QString &entry) { return !entry.trimmed().isEmpty(); });
}

void EncryptionMigrationModel::setConfirmationEntry(int row, const QString &text)
{
    if (row < 0 || row >= m_confirmationEntries.size() || m_confirmationEntries.at(row) == text)
        return;
    m_confirmationEntries[row] = text;
    emit changed();
}

void EncryptionMigrationModel::setFocusedConfirmationField(std::optional<int> row)
{
    if (m_focusedConfirmationField == row)
        return;
    m_focusedConfirmationField = row;
    emit changed();
}

void EncryptionMigrationModel::setRecoveryGridWidth(double width)
{
    if (qFuzzyCompare(m_recoveryGridWidth, width))
        return;
    // The new width is always stored, but listeners hear of it only if the column count differs
    // before and after, which spares them a signal for each pixel of a resize.
    const int columns = recoveryGridColumns();
    m_recoveryGridWidth = width;
    if (columns != recoveryGridColumns())
        emit changed();
}

void EncryptionMigrationModel::setStep(Step step)
{
    // The whole step is replaced, so words, positions or a report survive only if the caller
    // passes them on. The focus below is set before the signals, so that slots already read the
    // new value.
    m_step = std::move(step);
    // The possession check takes keyboard focus in its first field each time it appears.
    if (m_step.kind == StepKind::confirmWords)
        m_focusedConfirmationField = 0;
    emit stepChanged();
    emit changed();
}

void EncryptionMigrationModel::notNow()
{
    if (m_step.kind == StepKind::intro && m_exitCoordinator.close)
        m_exitCoordinator.close();
}

void EncryptionMigrationModel::startRecoveryFlow()
{
    // A second press while the words are on their way is ignored: its new positions would
    // replace those the service keeps, and the check could then never pass.
    if (m_step.kind != StepKind::intro || m_fetchingWords)
        return;
    QList<int> positions = m_sampler();
    // An injected sampler may return any order; sorting makes the confirmation rows follow the
    // order of the words.
    std::sort(positions.begin(), positions.end());
    m_fetchingWords = true;
    emit changed();
    fetchWords(std::move(positions));
}

QCoro::Task<> EncryptionMigrationModel::fetchWords(QList<int> positions)
{
    // Held until the coroutine returns; windowClosed() calls releaseWhenIdle() on the same object.
    const auto work = m_lifetime.begin();
    QStringList words;
    std::exception_ptr failure;
    try {
        QCoro::Task<QStringList> fetching = m_migrationService->recoveryWords(positions);
        words = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on success and failure alike, before the step changes, so that listeners do not see
    // a fetch still running.
    m_fetchingWords = false;
    if (failure) {
        logFailure(QStringLiteral("Fetching the recovery words"), failure);
        setStep(Step{StepKind::failed});
        co_return;
    }

    // A former actions object goes first, so its signal and callback can no longer reach this
    // model.
    delete m_recoveryActions;
    m_recoveryActions = new core::RecoveryPhraseActions(
        words, tr("Orvella Recovery Key.txt", "Neutral suggested filename for a recovery key"),
        m_platform.writeToPasteboard, m_platform.chooseSaveDestination, m_platform.writeFile,
        [this, words, positions] {
            // Runs on each pass to the check, also after back(): earlier entries and the error are
            // wiped, while the captured positions stay the ones sent to the service.
            m_confirmationEntries = QStringList(kConfirmationCount);
            m_confirmationError = false;
            setStep(Step{StepKind::confirmWords, words, positions, {}});
        },
        this);
    connect(m_recoveryActions, &core::RecoveryPhraseActions::feedbackChanged, this, &EncryptionMigrationModel::changed);
    // The positions are left out of this step; they travel in the callback above until the check
    // begins.
    setStep(Step{StepKind::recoveryWords, words, {}, {}});
}

void EncryptionMigrationModel::copyRecoveryKey()
{
    if (m_step.kind != StepKind::recoveryWords)
        return;
    if (m_recoveryActions)
        m_recoveryActions->copy();
    announceRecoveryFeedback();
}

QCoro::Task<> EncryptionMigrationModel::saveRecoveryKey()
{
    if (m_step.kind != StepKind::recoveryWords || !m_recoveryActions)
        co_return;
    const auto work = m_lifetime.begin();
    // The save waits for the user, and the actions object can be deleted or replaced meanwhile;
    // feedback is announced only if it is still the current one.
    const QPointer<core::RecoveryPhraseActions> actions = m_recoveryActions;
    const auto outcome = co_await actions->save();
    if (outcome == core::RecoveryPhraseActions::SaveOutcome::completed && actions == m_recoveryActions)
        announceRecoveryFeedback();
}

void EncryptionMigrationModel::continueToConfirmation()
{
    if (m_step.kind == StepKind::recoveryWords && m_recoveryActions)
        m_recoveryActions->proceedToConfirmation();
}

void EncryptionMigrationModel::back()
{
    if (m_step.kind != StepKind::confirmWords)
        return;
    setStep(Step{StepKind::recoveryWords, m_step.words, {}, {}});
}

void EncryptionMigrationModel::confirmAndMigrate()
{
    if (m_step.kind != StepKind::confirmWords || !canConfirm())
        return;
    // Copied before setStep(), which overwrites m_step. Leaving confirmWords before the coroutine
    // starts also makes a second press fail the guard above.
    const QStringList entries = normalizedEntries(m_confirmationEntries);
    const QStringList words = m_step.words;
    const QList<int> positions = m_step.sampledIndices;
    m_migrationProgress = 0;
    setStep(Step{StepKind::migrating});
    checkAndMigrate(words, positions, entries);
}

QCoro::Task<> EncryptionMigrationModel::checkAndMigrate(QStringList words, QList<int> positions, QStringList entries)
{
    const auto work = m_lifetime.begin();
    bool matches = false;
    try {
        // Only the entries are passed, without their positions, so their order has to match the
        // positions given to recoveryWords().
        QCoro::Task<bool> checking = m_migrationService->verifyRecoveryWords(entries);
        matches = co_await std::move(checking);
    } catch (...) {
        logFailure(QStringLiteral("Checking the recovery words"), std::current_exception());
        setStep(Step{StepKind::failed});
        co_return;
    }
    // A mismatch is not a failure: the same words and positions come back with the error set, and
    // the typed entries stay for correction.
    if (!matches) {
        m_confirmationError = true;
        setStep(Step{StepKind::confirmWords, words, positions, {}});
        co_return;
    }

    // Calls are made outside the co_await expression: GCC 12 destroys the temporaries and
    // arguments of an awaited call twice (when it throws, or when an argument is converted).
    const QPointer<EncryptionMigrationModel> self(this);
    // Updates are queued to the model's event loop, so the member is written and the signal
    // emitted there and not inside the service's call. One queued late can arrive after the
    // migration has returned.
    std::function<void(double)> progress = [self](double fraction) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, fraction] {
                if (!self)
                    return;
                self->m_migrationProgress = fraction;
                emit self->migrationProgressChanged(fraction);
            },
            Qt::QueuedConnection);
    };
    core::MigrationReport report;
    std::exception_ptr failure;
    try {
        QCoro::Task<core::MigrationReport> migrating = m_migrationService->migrate(std::move(progress));
        report = co_await std::move(migrating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logFailure(QStringLiteral("The migration"), failure);
        setStep(Step{StepKind::failed});
        co_return;
    }
    // Set before the window check because windowClosed() reads it. Closed during the migration,
    // the completion is reported just below; closed afterwards, windowClosed() or finish() reports
    // it.
    m_migrationSucceeded = true;
    log().notice(QStringLiteral("Encryption migration complete: %1 items verified, %2 unreadable")
                     .arg(report.verifiedItems.size())
                     .arg(report.unreadableItems.size()));
    if (m_windowClosed) {
        // Nobody is left to press "Done", yet the library is now under its new key.
        completeOnce();
        co_return;
    }
    setStep(Step{StepKind::done, {}, {}, report});
}

void EncryptionMigrationModel::finish()
{
    if (m_step.kind != StepKind::done)
        return;
    // If closing leads straight into windowClosed(), the completion is reported there and the call
    // below does nothing.
    if (m_exitCoordinator.close)
        m_exitCoordinator.close();
    completeOnce();
}

// Closes without reporting completion, which is kept for a migration that succeeded.
void EncryptionMigrationModel::closeAfterFailure()
{
    if (m_step.kind == StepKind::failed && m_exitCoordinator.close)
        m_exitCoordinator.close();
}

void EncryptionMigrationModel::windowClosed()
{
    if (m_windowClosed)
        return;
    m_windowClosed = true;
    if (m_migrationSucceeded)
        completeOnce();
    m_lifetime.releaseWhenIdle();
}

void EncryptionMigrationModel::completeOnce()
{
    if (m_completed)
        return;
    // Set before the callback, so a call that comes back here from within it returns at once.
    m_completed = true;
    if (m_exitCoordinator.complete)
        m_exitCoordinator.complete();
}

void EncryptionMigrationModel::announceRecoveryFeedback()
{
    if (!m_recoveryActions)
        return;
    if (const auto feedback = m_recoveryActions->feedback())
        emit announcementRequested(feedbackText(*feedback));
}

// Rethrows the stored exception to find its type. `error` must not be null, since rethrowing a
// null pointer is undefined; callers pass it from a handler or after testing it.
void EncryptionMigrationModel::logFailure(const QString &stage, std::exception_ptr error) const
{
    // Only the kind of failure and the core's own description are logged: neither carries
    // the recovery words or key material, and nothing of what the user typed is added.
    QString reason = QStringLiteral("unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        reason = QStringLiteral("cancelled");
    } catch (const OrvellaError &failure) {
        reason = failure.localizedDescription();
    } catch (const std::exception &failure) {
        // Gives the dynamic type's name in the compiler's own spelling; what() is left out of the
        // log.
        reason = QString::fromLatin1(typeid(failure).name());
    } catch (...) {
    }
    // Passing both strings to one arg() call keeps a "%1" inside either of them from being
    // replaced in turn.
    log().error(QStringLiteral("%1 failed: %2").arg(stage, reason));
}

} // namespace orvella
