#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QThreadPool;

namespace orvella {

class ModelsTabState;
class SettingsAppState;
class SettingsEditor;

// What is known of one transcription model's files: whether they are present, and the disk
// they take as the core formats it.
struct ModelStatus
{
    bool isDownloaded = false;
    std::optional<QString> diskUsage;
    friend bool operator==(const ModelStatus &, const ModelStatus &) = default;
};

// The status of every transcription model as last probed, kept beside the settings editor for
// as long as the settings view lives. The probes read the disk off the main thread, one
// after another, on the cache's own single thread: they neither wait behind nor hold up the
// application's shared pool, which painting also uses.
class ModelStatusCache : public QObject
{
    Q_OBJECT
public:
    explicit ModelStatusCache(QObject *parent = nullptr);

    // The cache of this editor's settings view, made on the first request with its fill of
    // every catalog model started.
    static ModelStatusCache *of(SettingsEditor &editor);

    std::optional<ModelStatus> status(const QString &modelIdentifier) const;
    // True while the first fill runs.
    bool isPreloading() const { return m_preloading; }
    // Probes every model of the catalog.
    void fill();
    // Probes one model again; its entry is replaced when the probe ends.
    void refresh(const QString &modelIdentifier);
    // The thread the probes run on, in the order they were asked for.
    QThreadPool *threadPool() const { return m_pool; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> probe(QStringList identifiers, bool endsPreload);

    QThreadPool *m_pool = nullptr;
    QHash<QString, ModelStatus> m_entries;
    bool m_preloading = false;
};

// The Models category of the settings: the transcription model, chosen among those that serve
// the stored speech language, with its download, progress, cancel, retry and removal; and the
// speaker-recognition model's status. The download state is the application's, so a download
// started elsewhere shows here too.
class ModelsTab : public QWidget
{
    Q_OBJECT
public:
    ModelsTab(SettingsEditor *editor, SettingsAppState *settings, ModelsTabState *models, ModelStatusCache *cache,
              QWidget *parent = nullptr);

    // The picker's text for a model: name, size and the recommendation suffix.
    static QString pickerLabel(const QString &displayName, int sizeMB, bool recommended);

private:
    void rebuildPicker();
    void render();
    void selectionChangedElsewhere();
    void download();
    void confirmRemoval();
    void deleteModel();

    QPointer<SettingsEditor> m_editor;
    QPointer<SettingsAppState> m_settings;
    QPointer<ModelsTabState> m_models;
    QPointer<ModelStatusCache> m_cache;

    QString m_shownModel;         // the selection the picker shows
    QString m_pickerLanguage;     // the language the picker's rows were made for
    bool m_wasDownloading = false;
    // The model whose removal failed while this tab was shown; its message stays under its
    // status until a download is prepared or started.
    std::optional<QString> m_removalFailedModel;

    QComboBox *m_picker = nullptr;
    QWidget *m_downloading = nullptr;
    QLabel *m_downloadingLabel = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_percent = nullptr;
    QWidget *m_failed = nullptr;
    QLabel *m_failureMessage = nullptr;
    QWidget *m_checking = nullptr;
    QWidget *m_builtIn = nullptr;
    QWidget *m_downloaded = nullptr;
    QLabel *m_diskUsage = nullptr;
    QWidget *m_notDownloaded = nullptr;
    QLabel *m_downloadSize = nullptr;
    QLabel *m_removalFailure = nullptr;
    QLabel *m_speakerStatus = nullptr;
    QLabel *m_speakerIcon = nullptr;
    QPointer<QMessageBox> m_confirmation;
};

// The factory of the settings view's Models category over the application's settings and
// download state.
std::function<QWidget *(SettingsEditor &)> modelsTabFactory(SettingsAppState *settings, ModelsTabState *models);

} // namespace orvella
