#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "platform/OrvellaError.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QWaitCondition>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThreadPool;

namespace orvella::core {

// Raised when the configuration cannot be changed or persisted.
class ConfigurationError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// Receives every new configuration, on the thread that made the change.
class ConfigurationObserver
{
public:
    virtual ~ConfigurationObserver() = default;
    virtual void configurationDidChange(const OrvellaConfiguration &configuration) = 0;
};

// What the store had to reset when it last read a damaged file.
struct ConfigurationRepair
{
    // The settings set back to their defaults or pulled into range, by key path; empty when
    // the whole file could not be used and every setting is at its default.
    QStringList resetKeyPaths;
    // Those of them that were not set to their defaults but pulled into range, or lists that
    // kept their valid entries.
    QStringList adjustedKeyPaths;
    // Where the file as it was was set aside.
    QString setAsidePath;
};

// The one configuration store of the process: a JSON file in the configuration folder.
//
// Reads are thread-safe. A change (`updateConfiguration`, `setValue`, `reload`) that alters
// the configuration is reported once to every observer and through `configurationChanged`,
// after the store's lock is released. Persisting is explicit (`saveConfiguration`) and atomic,
// and never waits for the disk: the file is written on the store's own worker thread, saves
// that arrive while one is being written are coalesced, and the configuration current at the
// last save is always the one that ends up in the file. Quitting the application and
// destroying the store write a pending save before they return.
//
// A stored file that cannot be read, is not JSON, or holds values of the wrong type is set
// aside as "<name>.corrupt-<time>", logged and kept for `takeRepair`, and the store continues
// from the defaults (for a wrong value, from that field's default; for a number out of range,
// from its bound; for a list, from its valid entries); that repaired configuration is then
// saved in its place, so a damaged file is set aside once. A file that cannot be set aside is
// never overwritten.
class ConfigurationManager : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // The configuration file; empty: "configuration.json" in the application's
        // configuration folder.
        QString filePath;
        // Settings enforced by the user's organization, in the same JSON form; missing or
        // empty: nothing is managed. Only "general.promptForSpeakerConsent" is honoured.
        QString managedPolicyPath;
    };

    explicit ConfigurationManager(QObject *parent = nullptr);
    explicit ConfigurationManager(Options options, QObject *parent = nullptr);
    ~ConfigurationManager() override;

    // The process's store (created on first use with the default locations).
    static ConfigurationManager &shared();
    static QString defaultFilePath();
    static QString defaultManagedPolicyPath();

    QString filePath() const { return m_options.filePath; }

    // A copy of the current configuration.
    OrvellaConfiguration configuration() const;

    // Makes `configuration` the current one. Managed settings keep their enforced values; a
    // number outside its range is pulled to the bound, and any other value the file could not
    // hold takes its default (logged).
    void updateConfiguration(const OrvellaConfiguration &configuration);
    // Applies `change` to the current configuration and makes the result current, in one step
    // under the store's lock: a writer that changes only its own fields never undoes what
    // another writer stored meanwhile. The result is checked as in `updateConfiguration`.
    // `change` must not call the store.
    void updateFields(const std::function<void(OrvellaConfiguration &)> &change);

    // Queues the current configuration to be written to the file atomically, and returns at
    // once. Throws ConfigurationError only when saving is impossible from the start (a damaged
    // file that could not be set aside); a write that fails later is logged and reported by
    // `saveFailed`. The in-memory configuration is unchanged by a failure.
    void saveConfiguration();

    // Waits until every save queued so far is on disk. Throws ConfigurationError when the last
    // write failed. Called on quitting; safe on any thread but the store's writer.
    void flush();

    // Sets one field by its key path ("general.promptForSpeakerConsent", "updates.channel",
    // "vadThreshold", ...) to a value of that field's type: bool, double (any number),
    // QString, QStringList, or the field's own value type (UpdateChannel, OutputFormat,
    // RetentionPeriod, ... through QVariant::fromValue). Throws ConfigurationError for an
    // unknown path, a value of another type, a value out of range, or a managed setting.
    void setValue(const QVariant &value, const QString &keyPath);

    // Reads the file again and reports the result if it differs.
    void reload();

    // The repair of the last read of a damaged file that was set aside, once: it is cleared
    // as it is taken, so the user is told of it once.
    std::optional<ConfigurationRepair> takeRepair();

    // False while the user's organization manages the speaker-consent prompt.
    bool isSpeakerConsentPromptControlEnabled() const;

    // Observers are not owned; remove one before it is destroyed.
    void addObserver(ConfigurationObserver *observer);
    void removeObserver(ConfigurationObserver *observer);

signals:
    void configurationChanged(const orvella::core::OrvellaConfiguration &configuration);
    // A queued save could not be written; emitted on the writer thread.
    void saveFailed(const QString &reason);
    // A queued save was written; emitted on the writer thread.
    void saveSucceeded();

private:
    struct SaveQueue;

    OrvellaConfiguration load();
    void loadManagedPolicy();
    void applyManaged(OrvellaConfiguration &configuration) const;
    void setAside(const QString &reason, bool keepOriginal, const QStringList &resetKeyPaths = {},
                  const QStringList &adjustedKeyPaths = {});
    void storeRepairedConfiguration();
    void replace(const OrvellaConfiguration &configuration);
    OrvellaConfiguration checked(const OrvellaConfiguration &configuration) const;
    void notifyObservers(const OrvellaConfiguration &configuration, const std::vector<ConfigurationObserver *> &observers);
    void writeFile(const OrvellaConfiguration &configuration) const;
    void writePendingSaves();

    Options m_options;
    mutable QMutex m_mutex;
    OrvellaConfiguration m_configuration;
    std::optional<bool> m_managedSpeakerConsentPrompt;
    // Set when a damaged file could not be moved aside: saving would destroy it.
    QString m_blockedSaveReason;
    // A damaged file was set aside; the repaired configuration is to be saved in its place.
    bool m_repairPending = false;
    std::optional<ConfigurationRepair> m_repair;
    std::vector<ConfigurationObserver *> m_observers;
    std::unique_ptr<SaveQueue> m_saves;
};

} // namespace orvella::core
