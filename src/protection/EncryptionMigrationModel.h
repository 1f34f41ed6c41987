#pragma once

#include "core/keys/EncryptionMigrationExitCoordinator.h"
#include "core/keys/MigrationReport.h"
#include "core/keys/RecoveryPhraseActions.h"
#include "platform/EnvelopeMigrationServicing.h"
#include "platform/ModelLifetime.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

namespace orvella {

// State and actions of the encryption-migration window: introduction, recovery words,
// possession check of three random words, the migration with its progress, and its summary or
// failure. Lives on the main thread; the view renders it and calls its actions.
class EncryptionMigrationModel : public QObject
{
    Q_OBJECT
public:
    enum class StepKind { intro, recoveryWords, confirmWords, migrating, done, failed };

    struct Step
    {
        StepKind kind = StepKind::intro;
        QStringList words;            // recoveryWords, confirmWords
        QList<int> sampledIndices;    // confirmWords: three ascending positions
        core::MigrationReport report; // done
    };

    // What the recovery step needs of the desktop: clipboard, save panel, file writer.
    struct RecoveryPlatform
    {
        core::RecoveryPhraseActions::WriteToPasteboard writeToPasteboard;
        core::RecoveryPhraseActions::ChooseSaveDestination chooseSaveDestination;
        core::RecoveryPhraseActions::WriteFile writeFile;
    };

    using PositionSampler = std::function<QList<int>()>;

    static constexpr int kConfirmationCount = 3;
    static constexpr int kWordCount = 24;
    static constexpr double kNarrowGridWidth = 400;

    EncryptionMigrationModel(EnvelopeMigrationServicing *migrationService,
                             core::EncryptionMigrationExitCoordinator exitCoordinator, RecoveryPlatform platform,
                             PositionSampler sampler = {}, QObject *parent = nullptr);
    ~EncryptionMigrationModel() override;

    const Step &step() const { return m_step; }
    const QStringList &confirmationEntries() const { return m_confirmationEntries; }
    bool confirmationError() const { return m_confirmationError; }
    core::RecoveryPhraseActions *recoveryActions() const { return m_recoveryActions; }
    double recoveryGridWidth() const { return m_recoveryGridWidth; }
    int recoveryGridColumns() const { return m_recoveryGridWidth < kNarrowGridWidth ? 2 : 4; }
    double migrationProgress() const { return m_migrationProgress; }
    std::optional<int> focusedConfirmationField() const { return m_focusedConfirmationField; }
    bool isFetchingWords() const { return m_fetchingWords; }
    // A library set up for the first time: there is nothing older to move, so the window speaks
    // of setting up a library, not of an upgrade.
    bool isNewLibrary() const { return m_newLibrary; }
    void setNewLibrary(bool newLibrary) { m_newLibrary = newLibrary; }
    // "Confirm and Migrate" is offered only when every entry has a visible character.
    bool canConfirm() const;

    void setConfirmationEntry(int row, const QString &text);
    void setFocusedConfirmationField(std::optional<int> row);
    void setRecoveryGridWidth(double width);

    // Intro: "Not Now" and "Continue".
    void notNow();
    void startRecoveryFlow();
    // Recovery words: "Copy", "Save as File", "Continue".
    void copyRecoveryKey();
    QCoro::Task<> saveRecoveryKey();
    void continueToConfirmation();
    // Possession check: "Back" and "Confirm and Migrate".
    void back();
    void confirmAndMigrate();
    // Done: "Done"; failed: "Close".
    void finish();
    void closeAfterFailure();

    // The window is going away (by a button or its close control). A migration that has
    // succeeded, or succeeds later, still lets the library open. Deletes the model once its
    // running work has ended.
    void windowClosed();

    // Three distinct positions from 0 to 23, ascending, drawn uniformly from the system's
    // secure random source.
    static QList<int> samplePositions();
    // Trimmed and lower-cased, in row order; inner white space is kept.
    static QStringList normalizedEntries(const QStringList &entries);
    static QString feedbackText(core::RecoveryPhraseActions::Feedback feedback);

signals:
    void changed();
    // The step's screen must be built anew (another step, or the same step entered again).
    void stepChanged();
    void migrationProgressChanged(double progress);
    // Text for assistive technologies to announce now.
    void announcementRequested(const QString &text);

private:
    void setStep(Step step);
    QCoro::Task<> fetchWords(QList<int> positions);
    QCoro::Task<> checkAndMigrate(QStringList words, QList<int> positions, QStringList entries);
    void announceRecoveryFeedback();
    void completeOnce();
    void logFailure(const QString &stage, std::exception_ptr error) const;

    EnvelopeMigrationServicing *m_migrationService;
    core::EncryptionMigrationExitCoordinator m_exitCoordinator;
    RecoveryPlatform m_platform;
    PositionSampler m_sampler;
    ModelLifetime m_lifetime{this};

    Step m_step;
    QStringList m_confirmationEntries;
    bool m_confirmationError = false;
    QPointer<core::RecoveryPhraseActions> m_recoveryActions;
    double m_recoveryGridWidth = 500;
    double m_migrationProgress = 0;
    std::optional<int> m_focusedConfirmationField;
    bool m_fetchingWords = false;
    bool m_newLibrary = false;
    bool m_migrationSucceeded = false;
    bool m_completed = false;
    bool m_windowClosed = false;
};

} // namespace orvella
