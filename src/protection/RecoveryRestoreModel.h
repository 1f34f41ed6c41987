#pragma once

#include "platform/EnvelopeMigrationServicing.h"
#include "platform/ModelLifetime.h"

#include <QObject>

#include <exception>
#include <functional>
#include <optional>

namespace orvella {

// State and action of the recovery-restore window: the typed recovery words, the restore of
// the master key from them, and the outcome line.
class RecoveryRestoreModel : public QObject
{
    Q_OBJECT
public:
    RecoveryRestoreModel(EnvelopeMigrationServicing *migrationService, std::function<void()> onRestored,
                         QObject *parent = nullptr);

    const QString &phrase() const { return m_phrase; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    bool restored() const { return m_restored; }
    bool isRestoring() const { return m_restoring; }
    // "Restore" is offered while the phrase has a visible character and no restore runs.
    bool canRestore() const;

    void setPhrase(const QString &phrase);
    // Starts a restore from the phrase; ignored while one runs.
    void restore();
    // The window is going away; the model goes once a running restore has ended.
    void windowClosed();

    // Lower-cased, split at any white space or line break, empty pieces dropped.
    static QStringList wordsFromPhrase(const QString &phrase);
    static QString restoreErrorMessage(std::exception_ptr error);

signals:
    void changed();
    // The phrase was cleared by the model (after a successful restore).
    void phraseCleared();

private:
    QCoro::Task<> runRestore(QStringList words);
    void clearPhrase();

    EnvelopeMigrationServicing *m_migrationService;
    std::function<void()> m_onRestored;
    ModelLifetime m_lifetime{this};
    QString m_phrase;
    std::optional<QString> m_errorMessage;
    bool m_restored = false;
    bool m_restoring = false;
};

} // namespace orvella
