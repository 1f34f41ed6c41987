/*
 * Shows which transcription model is selected and what can be done with it: download, cancel,
 * retry or remove. ModelStatusCache reads presence and disk usage on a worker thread and emits
 * changed() as results arrive; the tab combines them with the selection held by the SettingsEditor
 * and the download state held by ModelsTabState. Each of these sources signals the tab, and the
 * handlers end in render(), which picks one of six prebuilt status panels. The cache belongs to
 * the editor, so a tab built later for the same editor starts with the statuses already read.
 */
#include "settings/ModelsTab.h"

#include "core/models/Device.h"
#include "core/models/WhisperModel.h"
#include "platform/OrvellaError.h"
#include "platform/SymbolImage.h"
#include "settings/ModelsTabState.h"
#include "settings/SettingsAppState.h"
#include "settings/SettingsEditor.h"
#include "settings/SettingsForm.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#include <QCoroFuture>

namespace orvella {

namespace {

// Fills %1, %2, ... in one pass, so a value that itself holds "%2" stays as it is.
QString fill(const QString &format, const QStringList &values)
{
    // Example: "%1 (%2 MB)%3" with {"Base", "142", ""} gives "Base (142 MB)". Only the format is
    // scanned, never the inserted values, which chained QString::arg() calls would scan again.
    QString result;
    result.reserve(format.size());
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format.at(i) == QLatin1Char('%') && i + 1 < format.size() && format.at(i + 1).isDigit()) {
            // A single digit is read, so "%10" means the first value followed by "0". "%0" gives
            // index -1 and, like a number beyond the list, stays in the result as written.
            const int index = format.at(i + 1).digitValue() - 1;
            if (index >= 0 && index < values.size()) {
                result += values.at(index);
                // Steps over the digit; the loop's own increment then moves past it.
                ++i;
                continue;
            }
        }
        result += format.at(i);
    }
    return result;
}

// Rounds to a whole percent after clamping: 0.426 gives 43, and 1.7 gives 100. The number and the
// percent sign both follow the default locale.
QString percentText(double fraction)
{
    const QLocale locale;
    return locale.toString(qRound(std::clamp(fraction, 0.0, 1.0) * 100)) + locale.percent();
}

QLabel *symbolLabel(const QString &symbol, const QColor &color, const QString &objectName, QWidget *parent)
{
    auto *icon = new QLabel(parent);
    icon->setObjectName(objectName);
    icon->setPixmap(symbolPixmap(symbol, color, 16, parent->devicePixelRatioF()));
    icon->setAccessibleName(objectName);
    return icon;
}

// The format is set to plain text so that model names and messages appear literally, even if they
// contain markup characters. The accessible name is separate because callers often give screen
// readers a fuller phrase than the visible one.
QLabel *plainLabel(const QString &text, const QString &accessibleName, const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    label->setAccessibleName(accessibleName);
    return label;
}

QPushButton *button(const QString &text, const QString &hint, const QString &objectName, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setAccessibleName(text);
    b->setAccessibleDescription(hint);
    b->setToolTip(hint);
    return b;
}

// A row of an icon and a status text, then a flexible space and an optional button.
QHBoxLayout *statusRow(QLabel *icon, QLabel *text, QPushButton *action)
{
    // The layout has no parent yet; the caller must add it to another layout, which then owns it.
    // The widgets already have parents of their own.
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(icon);
    row->addWidget(text, 1);
    if (action)
        row->addWidget(action);
    return row;
}

QLabel *indentedCaption(const QString &objectName, QWidget *parent)
{
    QLabel *caption = settingCaption(QString(), objectName, parent);
    // The left margin moves the caption past the 16-pixel icon and the 6-pixel spacing of the
    // status row above, so it sits under the text.
    caption->setContentsMargins(24, 0, 0, 0);
    return caption;
}

} // namespace

// ---- Status cache -----------------------------------------------------------------------------

ModelStatusCache::ModelStatusCache(QObject *parent)
    : QObject(parent)
    , m_pool(new QThreadPool(this))
{
    setObjectName(QStringLiteral("modelStatusCache"));
    m_pool->setObjectName(QStringLiteral("modelStatusCachePool"));
    // One thread means that reads from overlapping probes also queue up instead of hitting the
    // disk together. As a child of the cache the pool is destroyed with it, and that destruction
    // waits for a read still in progress.
    m_pool->setMaxThreadCount(1);
}

// Returns the editor's single cache, creating it on first use. The lookup relies on the object
// name set in the constructor, so the two strings must stay equal; otherwise each call would add
// another cache and probe the models again.
ModelStatusCache *ModelStatusCache::of(SettingsEditor &editor)
{
    if (auto *cache = editor.findChild<ModelStatusCache *>(QStringLiteral("modelStatusCache"), Qt::FindDirectChildrenOnly))
        return cache;
    auto *cache = new ModelStatusCache(&editor);
    // The first changed() is emitted in here, before the caller can connect to it. A new tab
    // therefore has to read the current state itself, as the ModelsTab constructor does by ending
    // with render().
    cache->fill();
    return cache;
}

// An empty result means the model has not been probed yet, which differs from an entry whose
// isDownloaded is false. render() needs the difference to choose between checking and not
// downloaded.
std::optional<ModelStatus> ModelStatusCache::status(const QString &modelIdentifier) const
{
    const auto found = m_entries.constFind(modelIdentifier);
    if (found == m_entries.constEnd())
        return std::nullopt;
    return *found;
}

void ModelStatusCache::fill()
{
    QStringList identifiers;
    for (const core::WhisperModel &model : core::WhisperModel::allCases())
        identifiers.append(model.identifier());
    // Set before the signal, so that a listener sees the preload as running. The flag drops again
    // only at the end of the probe started below, which is why that call passes true.
    m_preloading = true;
    emit changed();
    probe(identifiers, true);
}

// Probes one model again without touching the preload flag. The old entry stays until the new one
// replaces it, so the tab keeps its last known status and does not fall back to checking.
void ModelStatusCache::refresh(const QString &modelIdentifier)
{
    probe({modelIdentifier}, false);
}

// Takes the list by value because the coroutine outlives its caller's arguments: refresh() passes
// a temporary that is gone after the first suspension. The task is dropped by both callers, and
// the work carries on regardless. Disk reads happen on the pool thread, while m_entries and the
// signals are used only between the awaits, after control has come back.
QCoro::Task<> ModelStatusCache::probe(QStringList identifiers, bool endsPreload)
{
    // Must be a local, not a member, since it is consulted after an await, when the cache itself
    // may no longer exist.
    QPointer<ModelStatusCache> self(this);
    // The worker lambdas copy the identifier and build their own model object, so they share no
    // data with the cache.
    for (const QString &identifier : identifiers) {
        // Presence, then disk usage: the two reads never run together.
        auto present = QtConcurrent::run(m_pool, [identifier] { return core::WhisperModel(identifier).isDownloaded(); });
        const bool isDownloaded = co_await present;
        if (!self) // the pool went with the cache
            co_return;
        auto usage = QtConcurrent::run(m_pool, [identifier] { return core::WhisperModel(identifier).formattedDiskUsage(); });
        std::optional<QString> diskUsage = co_await usage;
        if (!self)
            co_return;
        m_entries.insert(identifier, ModelStatus{isDownloaded, std::move(diskUsage)});
        // Emitted after each model, so the selected one can appear as soon as its turn is over,
        // without waiting for the rest.
        emit changed();
    }
    // Only the initial fill ends the preload. A refresh that finishes earlier must not, or models
    // still waiting in the queue would show as not downloaded instead of checking.
    if (endsPreload && self) {
        m_preloading = false;
        emit changed();
    }
}

// ---- Tab --------------------------------------------------------------------------------------

QString ModelsTab::pickerLabel(const QString &displayName, int sizeMB, bool recommended)
{
    // The suffix brings its own leading space, so a row without it has no trailing blank: "Base
    // (142 MB) (Recommended)" against "Base (142 MB)".
    const QString suffix = recommended ? tr(" (Recommended)", "Suffix of the recommended model in the model picker")
                                       : QString();
    return fill(tr("%1 (%2 MB)%3", "Model picker row: the model's name, its download size in megabytes, "
                                        "then the recommendation suffix or nothing"),
                {displayName, QLocale().toString(sizeMB), suffix});
}

// Builds all six status panels once, stacked in the same section, then wires the signals and
// renders. The panels are never rebuilt; render() fills in the texts that vary and switches
// visibility. The editor, both state objects and the cache may be null, and each use checks for
// that.
ModelsTab::ModelsTab(SettingsEditor *editor, SettingsAppState *settings, ModelsTabState *models, ModelStatusCache *cache,
                     QWidget *parent)
    : QWidget(parent)
    , m_editor(editor)
    , m_settings(settings)
    , m_models(models)
    , m_cache(cache)
{
    setObjectName(QStringLiteral("settings-tab-Models"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *form = new SettingsForm(QStringLiteral("settings-models-form"), this);
    layout->addWidget(form);
    const QColor secondary = secondaryLabelColor(palette());

    // Transcription model: the picker, then the status of the selected model.
    QVBoxLayout *section = form->addSection(tr("Transcription Model", "Section header for the transcription model"),
                                            QStringLiteral("settings-models-transcription"));
    auto *pickerRow = new QHBoxLayout;
    auto *pickerLabelWidget = plainLabel(tr("Model", "Label of the transcription model picker"),
                                         tr("Model", "Label of the transcription model picker"),
                                         QStringLiteral("modelPickerLabel"), this);
    m_picker = new QComboBox(this);
    m_picker->setObjectName(QStringLiteral("modelPicker"));
    m_picker->setAccessibleName(tr("Model", "Label of the transcription model picker"));
    pickerLabelWidget->setBuddy(m_picker);
    pickerRow->addWidget(pickerLabelWidget);
    pickerRow->addWidget(m_picker, 1);
    section->addLayout(pickerRow);

    // Downloading.
    m_downloading = new QWidget(this);
    m_downloading->setObjectName(QStringLiteral("modelDownloadingState"));
    m_downloading->setAccessibleName(QStringLiteral("modelDownloadingState"));
    {
        auto *stack = new QVBoxLayout(m_downloading);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        m_downloadingLabel = plainLabel(QString(), QString(), QStringLiteral("modelDownloadingLabel"), m_downloading);
        stack->addLayout(statusRow(symbolLabel(QStringLiteral("square.and.arrow.down"), palette().color(QPalette::Highlight),
                                               QStringLiteral("modelDownloadingIcon"), m_downloading),
                                   m_downloadingLabel, nullptr));
        m_progress = new QProgressBar(m_downloading);
        m_progress->setObjectName(QStringLiteral("modelDownloadProgress"));
        m_progress->setAccessibleName(tr("Download progress", "Accessibility label of the download progress bar"));
        // Thousandths, matching the factor render() applies to the download fraction.
        m_progress->setRange(0, 1000);
        m_progress->setTextVisible(false);
        stack->addWidget(m_progress);
        auto *row = new QHBoxLayout;
        m_percent = settingCaption(QString(), QStringLiteral("modelDownloadPercent"), m_downloading);
        m_percent->setAccessibleName(QString()); // the bar carries the value
        auto *cancel = button(tr("Cancel", "Button to cancel the model download"),
                              tr("Cancels the current download", "Hint of the cancel download button"),
                              QStringLiteral("modelCancelDownloadButton"), m_downloading);
        cancel->setFlat(true);
        connect(cancel, &QPushButton::clicked, this, [this] {
            if (m_models)
                m_models->cancelModelDownload();
        });
        row->addWidget(m_percent);
        row->addStretch(1);
        row->addWidget(cancel);
        stack->addLayout(row);
    }
    section->addWidget(m_downloading);

    // Failed.
    m_failed = new QWidget(this);
    m_failed->setObjectName(QStringLiteral("modelFailedState"));
    m_failed->setAccessibleName(QStringLiteral("modelFailedState"));
    {
        auto *stack = new QVBoxLayout(m_failed);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        stack->addLayout(statusRow(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), QColor(255, 149, 0),
                                               QStringLiteral("modelFailedIcon"), m_failed),
                                   plainLabel(tr("Download Failed", "Status of a failed model download"),
                                              tr("Download failed", "Accessibility label of a failed model download"),
                                              QStringLiteral("modelFailedLabel"), m_failed),
                                   nullptr));
        m_failureMessage = settingCaption(QString(), QStringLiteral("modelDownloadErrorMessage"), m_failed);
        stack->addWidget(m_failureMessage);
        auto *row = new QHBoxLayout;
        auto *retry = button(tr("Retry", "Button to retry the model download"),
                             tr("Attempts to download the model again", "Hint of the retry button"),
                             QStringLiteral("modelRetryButton"), m_failed);
        retry->setDefault(true);
        connect(retry, &QPushButton::clicked, this, &ModelsTab::download);
        row->addStretch(1);
        row->addWidget(retry);
        stack->addLayout(row);
    }
    section->addWidget(m_failed);

    // Checking.
    m_checking = new QWidget(this);
    m_checking->setObjectName(QStringLiteral("modelCheckingState"));
    m_checking->setAccessibleName(QStringLiteral("modelCheckingState"));
    {
        auto *row = new QHBoxLayout(m_checking);
        row->setContentsMargins(0, 0, 0, 0);
        auto *spinner = new QProgressBar(m_checking);
        spinner->setObjectName(QStringLiteral("modelCheckingSpinner"));
        spinner->setAccessibleName(tr("Checking model status…", "Shown while the model status is probed"));
        // An empty range turns a QProgressBar into a busy indicator, fitting a probe that has no
        // measurable progress.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setMaximumWidth(48);
        row->addStretch(1);
        row->addWidget(spinner);
        auto *text = plainLabel(tr("Checking model status…", "Shown while the model status is probed"),
                                tr("Checking model status…", "Shown while the model status is probed"),
                                QStringLiteral("modelCheckingLabel"), m_checking);
        // Short, and centred between stretches: wrapping would squeeze it onto two lines.
        text->setWordWrap(false);
        QPalette p = text->palette();
        p.setColor(QPalette::WindowText, secondary);
        text->setPalette(p);
        row->addWidget(text);
        row->addStretch(1);
    }
    section->addWidget(m_checking);

    // Built in: nothing to download or remove.
    m_builtIn = new QWidget(this);
    m_builtIn->setObjectName(QStringLiteral("modelBuiltInState"));
    m_builtIn->setAccessibleName(QStringLiteral("modelBuiltInState"));
    {
        auto *stack = new QVBoxLayout(m_builtIn);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        stack->addLayout(statusRow(symbolLabel(QStringLiteral("checkmark.circle.fill"), QColor(52, 199, 89),
                                               QStringLiteral("modelBuiltInIcon"), m_builtIn),
                                   plainLabel(tr("Built in", "Status of the model installed with the application"),
                                              tr("Model built in and ready", "Accessibility label of the built-in model"),
                                              QStringLiteral("modelBuiltInLabel"), m_builtIn),
                                   nullptr));
    }
    section->addWidget(m_builtIn);

    // Downloaded.
    m_downloaded = new QWidget(this);
    m_downloaded->setObjectName(QStringLiteral("modelDownloadedState"));
    m_downloaded->setAccessibleName(QStringLiteral("modelDownloadedState"));
    {
        auto *stack = new QVBoxLayout(m_downloaded);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        auto *remove = button(tr("Remove", "Button to remove the downloaded model"),
                              tr("Removes the model from this computer", "Hint of the remove model button"),
                              QStringLiteral("modelRemoveButton"), m_downloaded);
        remove->setStyleSheet(QStringLiteral("color: #d70015;"));
        connect(remove, &QPushButton::clicked, this, &ModelsTab::confirmRemoval);
        stack->addLayout(statusRow(symbolLabel(QStringLiteral("checkmark.circle.fill"), QColor(52, 199, 89),
                                               QStringLiteral("modelDownloadedIcon"), m_downloaded),
                                   plainLabel(tr("Downloaded", "Status of a downloaded model"),
                                              tr("Model downloaded and ready", "Accessibility label of a downloaded model"),
                                              QStringLiteral("modelDownloadedLabel"), m_downloaded),
                                   remove));
        m_diskUsage = indentedCaption(QStringLiteral("modelDiskUsage"), m_downloaded);
        stack->addWidget(m_diskUsage);
    }
    section->addWidget(m_downloaded);

    // Not downloaded.
    m_notDownloaded = new QWidget(this);
    m_notDownloaded->setObjectName(QStringLiteral("modelNotDownloadedState"));
    m_notDownloaded->setAccessibleName(QStringLiteral("modelNotDownloadedState"));
    {
        auto *stack = new QVBoxLayout(m_notDownloaded);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        auto *downloadButton = button(tr("Download", "Button to download the model"),
                                      tr("Downloads the model to this computer", "Hint of the download model button"),
                                      QStringLiteral("modelDownloadButton"), m_notDownloaded);
        downloadButton->setDefault(true);
        connect(downloadButton, &QPushButton::clicked, this, &ModelsTab::download);
        stack->addLayout(statusRow(symbolLabel(QStringLiteral("square.and.arrow.down"), secondary,
                                               QStringLiteral("modelNotDownloadedIcon"), m_notDownloaded),
                                   plainLabel(tr("Not downloaded", "Status of a model not on disk"),
                                              tr("Model not downloaded", "Accessibility label of a model not on disk"),
                                              QStringLiteral("modelNotDownloadedLabel"), m_notDownloaded),
                                   downloadButton));
        m_downloadSize = indentedCaption(QStringLiteral("modelDownloadSize"), m_notDownloaded);
        stack->addWidget(m_downloadSize);
    }
    section->addWidget(m_notDownloaded);

    // A removal that failed stays visible under the status, whatever download is prepared.
    m_removalFailure = settingCaption(QString(), QStringLiteral("modelRemovalFailure"), this);
    section->addWidget(m_removalFailure);

    // Speaker recognition.
    QVBoxLayout *speaker = form->addSection(
        tr("Speaker Identification Model", "Section header for the speaker identification model"),
        QStringLiteral("settings-models-speaker"));
    speaker->setSpacing(12);
    m_speakerIcon = symbolLabel(QStringLiteral("checkmark.circle.fill"), QColor(52, 199, 89),
                                QStringLiteral("speakerModelIcon"), this);
    m_speakerStatus = plainLabel(QString(), QString(), QStringLiteral("speakerModelStatus"), this);
    speaker->addLayout(statusRow(m_speakerIcon, m_speakerStatus, nullptr));
    speaker->addWidget(settingCaption(tr("Required for speaker identification when audio retention is enabled.",
                                              "Caption under the speaker identification model status"),
                                      QStringLiteral("speakerModelCaption"), this));

    // Has to come before rebuildPicker(), which selects the row by m_shownModel.
    m_shownModel = m_editor ? m_editor->mirrors().selectedModel : QString();
    rebuildPicker();
    // activated fires for a choice made by the user, not for setCurrentIndex(), so rebuilding the
    // picker cannot write a selection back to the editor.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        const QString identifier = m_picker->itemData(index).toString();
        // Choosing the current model again changes nothing and so stores nothing.
        if (!m_editor || identifier.isEmpty() || identifier == m_editor->mirrors().selectedModel)
            return;
        // Recorded before the edit, so that a mirrorsChanged caused by it finds both values equal
        // in selectionChangedElsewhere() and is not taken for a change from outside.
        m_shownModel = identifier;
        // Choosing starts no download and no probe: the status shows what is known.
        m_editor->edit([identifier](SettingsMirrors &mirrors) { mirrors.selectedModel = identifier; });
        render();
    });
    if (m_editor)
        connect(m_editor, &SettingsEditor::mirrorsChanged, this, &ModelsTab::selectionChangedElsewhere);
    // The configuration carries the language, which decides both the models on offer and the
    // recommended one, so the picker is checked before the status is drawn.
    if (m_settings)
        connect(m_settings, &SettingsAppState::configurationChanged, this, [this] {
            rebuildPicker();
            render();
        });
    if (m_models) {
        // Starts from the present state, so a download that was already running when the tab was
        // built is still noticed when it ends. The handler looks for the step from true to false;
        // progress signals in between start no probe.
        m_wasDownloading = m_models->isDownloadingModel();
        connect(m_models, &ModelsTabState::changed, this, [this] {
            const bool downloading = m_models->isDownloadingModel();
            // A download that ended (done, failed or cancelled) leaves files to look at again.
            if (m_wasDownloading && !downloading && m_cache && m_editor)
                m_cache->refresh(m_editor->mirrors().selectedModel);
            m_wasDownloading = downloading;
            // The error text is shared between downloads and removals, and m_removalFailedModel
            // marks it as coming from a removal. Once the error is gone the mark has no meaning,
            // and keeping it would mislabel a later download error for the same model.
            if (!m_models->modelDownloadError())
                m_removalFailedModel.reset();
            render();
        });
    }
    if (m_cache)
        connect(m_cache, &ModelStatusCache::changed, this, &ModelsTab::render);
    // The signals only report later changes, so the first picture has to be drawn here.
    render();
}

// Brings the picker in line with the language and m_shownModel. The rows depend only on the
// language and on fixed facts about the computer, so with the same language it just moves the
// current row.
void ModelsTab::rebuildPicker()
{
    const QString language = m_settings ? m_settings->configuration().general.language : QStringLiteral("auto");
    if (m_picker->count() > 0 && language == m_pickerLanguage) {
        const QSignalBlocker blocker(m_picker);
        // findData() returns -1 if the language filter leaves out the selected model. The picker
        // then shows no current row, while the selection in the editor stays as it is.
        m_picker->setCurrentIndex(m_picker->findData(m_shownModel));
        return;
    }
    m_pickerLanguage = language;
    // Clearing and refilling changes the current index several times; the blocker keeps the combo
    // box from announcing these passing values.
    const QSignalBlocker blocker(m_picker);
    m_picker->clear();
    // The recommendation weighs the chip, the memory and the language, so it has to be worked out
    // again whenever the language differs.
    const core::WhisperModel recommended =
        core::WhisperModel::recommended(core::Device::chipName(), core::Device::physicalMemoryGB(), language);
    for (const core::WhisperModel &model : core::WhisperModel::filtered(language))
        m_picker->addItem(pickerLabel(model.displayName(), model.approximateSizeMB(), model == recommended),
                          model.identifier());
    m_picker->setCurrentIndex(m_picker->findData(m_shownModel));
}

// Handles mirrorsChanged, which also arrives for settings that do not concern this tab. The
// comparison with m_shownModel filters those out, along with selections made in this tab's own
// picker.
void ModelsTab::selectionChangedElsewhere()
{
    if (!m_editor)
        return;
    const QString selected = m_editor->mirrors().selectedModel;
    if (selected == m_shownModel)
        return;
    // Updated before the picker and before saving: rebuildPicker() reads it, and a further
    // mirrorsChanged raised by the save then stops at the comparison above.
    m_shownModel = selected;
    rebuildPicker();
    // A model prepared for download elsewhere becomes the choice, stored at once.
    m_editor->saveSettings();
    render();
}

// Derives the whole view from the editor, the download state and the cache, and changes nothing
// but widgets, so it can be called after any signal and more than once. The work goes in three
// steps: classify the selected model, fill the texts of the chosen panel, then switch visibility.
void ModelsTab::render()
{
    if (!m_editor)
        return;
    const QString selected = m_editor->mirrors().selectedModel;
    const core::WhisperModel model(selected);
    const std::optional<QString> prepared = m_models ? m_models->modelToDownload() : std::nullopt;
    const std::optional<QString> error = m_models ? m_models->modelDownloadError() : std::nullopt;
    // ModelsTabState tracks one prepared model, which need not be the selected one. If "a" is
    // downloading while "b" is selected, the tab shows the cached status of "b", not the progress
    // of "a".
    const bool preparedIsSelected = prepared && *prepared == selected;
    const bool downloading = m_models && m_models->isDownloadingModel() && preparedIsSelected;
    // A failed removal is not a failed download: it shows under the status instead.
    const bool removalFailed = m_removalFailedModel && *m_removalFailedModel == selected && error;
    // A removal error is taken out first, because it arrives through the same modelDownloadError()
    // and would otherwise offer Retry for a download that was never attempted.
    const bool failed = error && preparedIsSelected && !removalFailed;
    const std::optional<ModelStatus> entry = m_cache ? m_cache->status(selected) : std::nullopt;
    // A missing entry counts as checking only during the preload. Afterwards, or without a cache,
    // it falls through to not downloaded.
    const bool checking = m_cache && m_cache->isPreloading() && !entry;

    enum class Shown { downloading, failed, builtIn, checking, downloaded, notDownloaded };
    Shown shown = Shown::notDownloaded;
    // The order sets the priority. A running or failed download outranks the cached status, which
    // may date from before it, and a built-in model is settled before the cache is consulted.
    // Example: an error for the prepared and selected model shows the failed panel even if the
    // cache holds an entry for it.
    if (downloading)
        shown = Shown::downloading;
    else if (failed)
        shown = Shown::failed;
    else if (model.isBuiltIn())
        shown = Shown::builtIn;
    else if (checking)
        shown = Shown::checking;
    else if (entry && entry->isDownloaded)
        shown = Shown::downloaded;

    const QString name = model.displayName();
    if (shown == Shown::downloading) {
        m_downloadingLabel->setText(fill(tr("Downloading %1…", "Status while a model downloads"), {name}));
        m_downloadingLabel->setAccessibleName(
            fill(tr("Downloading %1 model", "Accessibility label while a model downloads"), {name}));
        // m_models needs no check here, since downloading is only true when it exists. A fraction
        // of 0.4267 sets the bar to 427 and the label to 43%.
        const double fraction = std::clamp(m_models->modelDownloadProgress(), 0.0, 1.0);
        m_progress->setValue(qRound(fraction * 1000));
        m_progress->setAccessibleDescription(percentText(fraction));
        m_percent->setText(percentText(fraction));
    }
    if (shown == Shown::failed) {
        m_failureMessage->setText(*error);
        m_failureMessage->setAccessibleName(*error);
    }
    if (shown == Shown::downloaded) {
        // The entry is known to exist, because the downloaded panel is chosen only when it does.
        // Disk usage can still be absent, and the caption is then hidden rather than left showing
        // another model's figure.
        const bool hasUsage = entry->diskUsage.has_value();
        m_diskUsage->setVisible(hasUsage);
        if (hasUsage) {
            m_diskUsage->setText(*entry->diskUsage);
            m_diskUsage->setAccessibleName(
                fill(tr("Disk usage: %1", "Accessibility label of a model's disk usage"), {*entry->diskUsage}));
        }
    }
    if (shown == Shown::notDownloaded) {
        const QString size = fill(tr("Download size: ~%1 MB", "Download size of a model in megabytes"),
                                  {QLocale().toString(model.approximateSizeMB())});
        m_downloadSize->setText(size);
        m_downloadSize->setAccessibleName(size);
    }
    // Each panel is compared with the same value, so exactly one is visible and the previous one
    // is hidden in the same pass.
    m_downloading->setVisible(shown == Shown::downloading);
    m_failed->setVisible(shown == Shown::failed);
    m_builtIn->setVisible(shown == Shown::builtIn);
    m_checking->setVisible(shown == Shown::checking);
    m_downloaded->setVisible(shown == Shown::downloaded);
    m_notDownloaded->setVisible(shown == Shown::notDownloaded);

    // Independent of the panels above: the failed removal appears below whichever status was
    // chosen, and disappears when another model is selected.
    m_removalFailure->setVisible(removalFailed);
    if (removalFailed) {
        m_removalFailure->setText(*error);
        m_removalFailure->setAccessibleName(*error);
    }

    // The speaker extractor is part of the application: nothing to download or remove.
    const bool speakerPresent = m_models && m_models->isSpeakerModelDownloaded();
    const QString speakerText = speakerPresent ? tr("Built in", "Status of the speaker model built into the application")
                                               : tr("Not downloaded", "Status of a model not on disk");
    m_speakerStatus->setText(speakerText);
    m_speakerStatus->setAccessibleName(speakerPresent
                                           ? tr("Speaker model built in and ready", "Accessibility label of the speaker model")
                                           : tr("Speaker model not downloaded", "Accessibility label of the speaker model"));
    m_speakerIcon->setPixmap(speakerPresent ? symbolPixmap(QStringLiteral("checkmark.circle.fill"), QColor(52, 199, 89), 16,
                                                           devicePixelRatioF())
                                            : symbolPixmap(QStringLiteral("square.and.arrow.down"),
                                                           secondaryLabelColor(palette()), 16, devicePixelRatioF()));
}

// Serves both the Download and the Retry button. The model must be prepared before the start, as
// the start call names none, and render() shows progress only when the prepared model is the
// selected one.
void ModelsTab::download()
{
    if (!m_models || !m_editor)
        return;
    // Cleared first, so that an error from this attempt is classed as a failed download and not as
    // the earlier failed removal of the same model.
    m_removalFailedModel.reset();
    m_models->prepareModelDownload(m_editor->mirrors().selectedModel);
    m_models->startModelDownload();
}

void ModelsTab::confirmRemoval()
{
    // A further click while the question is open is ignored, so confirmations do not pile up.
    if (m_confirmation)
        return;
    auto *dialog = new QMessageBox(this);
    dialog->setObjectName(QStringLiteral("modelRemoveConfirmation"));
    dialog->setIcon(QMessageBox::Warning);
    dialog->setTextFormat(Qt::PlainText);
    const QString title = tr("Are you sure you want to remove this model?", "Title of the model removal confirmation");
    dialog->setWindowTitle(title);
    dialog->setText(title);
    dialog->setInformativeText(tr("This will delete the model files from this computer. You can download them again later.",
                                       "Message of the model removal confirmation"));
    dialog->setAccessibleName(title);
    QPushButton *remove = dialog->addButton(tr("Remove Model", "Destructive button of the model removal confirmation"),
                                            QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("modelRemoveConfirm"));
    remove->setAccessibleName(remove->text());
    QPushButton *cancel = dialog->addButton(tr("Cancel", "Cancel button of a removal confirmation"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("modelRemoveCancel"));
    cancel->setAccessibleName(cancel->text());
    // Cancel answers both Enter and Escape, so removal takes a deliberate click on the other
    // button.
    dialog->setDefaultButton(cancel);
    dialog->setEscapeButton(cancel);
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog frees itself on closing; otherwise each closed one would stay a child of the tab
    // for as long as the tab lives.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(remove, &QPushButton::clicked, this, &ModelsTab::deleteModel);
    m_confirmation = dialog;
    // open() returns at once instead of running a nested event loop, so the answer arrives through
    // the clicked connection to deleteModel().
    dialog->open();
}

// Runs from the confirmation's button and deletes on the calling thread. A failure is turned into
// text and shown under the status; nothing is thrown on, since an exception must not travel
// through Qt's signal delivery.
void ModelsTab::deleteModel()
{
    if (!m_editor)
        return;
    const QString selected = m_editor->mirrors().selectedModel;
    try {
        core::WhisperModel(selected).deleteModel();
    } catch (...) {
        // The prefix is a fixed part of the record; the reason is the core's own text.
        const QString message = QStringLiteral("Failed to delete model: ") + errorDescription(std::current_exception());
        // Set before the error is handed over, because setting the error may trigger render() at
        // once. In the other order that pass could take the text for a failed download.
        m_removalFailedModel = selected;
        if (m_models)
            m_models->setModelDownloadError(message);
        render();
        return;
    }
    // Success draws nothing directly: the refresh reads the disk again, and its changed() signal
    // leads to render() with the new status.
    m_removalFailedModel.reset();
    if (m_cache)
        m_cache->refresh(selected);
}

// Returns a function that builds a tab on demand, possibly long after this call. The QPointers
// turn null if a state object has been destroyed by then, and the tab accepts null for both. No
// parent is passed, so the caller has to take over the new widget, while the cache comes from the
// editor and is shared between tabs.
std::function<QWidget *(SettingsEditor &)> modelsTabFactory(SettingsAppState *settings, ModelsTabState *models)
{
    QPointer<SettingsAppState> settingsState(settings);
    QPointer<ModelsTabState> modelsState(models);
    return [settingsState, modelsState](SettingsEditor &editor) -> QWidget * {
        return new ModelsTab(&editor, settingsState, modelsState, ModelStatusCache::of(editor));
    };
}

} // namespace orvella
