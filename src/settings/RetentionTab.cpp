/*
 * Builds and runs the settings page for the output format, transcript retention and audio
 * retention. User actions change member state, which refresh() draws back into the widgets, while
 * stored periods are read through configuration() and written through the settings editor. Slow
 * work (counting the sessions a new period deletes, surveying the library's folders, deleting
 * audio) runs in coroutines that resume on a tab that may be gone or has moved on, so they hold a
 * QPointer and compare generation counters before publishing. Turning audio retention off surveys
 * the library first; if audio is found, a sheet asks for a typed word, and the setting is stored
 * as off only once a second survey finds nothing left. Widgets must be built before the first
 * refresh(), which touches nearly all of them.
 */
#include "settings/RetentionTab.h"

#include "core/config/ConfigurationManager.h"
#include "core/library/BlockingWork.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/retention/AudioRetentionCoordinator.h"
#include "core/retention/RetentionImpact.h"
#include "platform/OrvellaError.h"
#include "platform/SymbolImage.h"
#include "settings/RetentionAppState.h"
#include "settings/SettingsAppState.h"
#include "settings/SettingsEditor.h"
#include "settings/SettingsForm.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvella {

namespace {

using Mode = core::AudioRetentionSlider::RetentionMode;

// QSlider holds integers, while the retention code works with fractions from 0 to 1, so the track
// is cut into this many steps. The deletion progress bar uses the same scale, which lets
// sliderPosition() serve both.
constexpr int sliderSteps = 1000;

double sliderFraction(int position) { return double(position) / sliderSteps; }
// The fraction is clamped first, so a value outside the track lands on its end, and then rounded
// rather than cut: 0.4376 gives 438, 1.2 gives 1000 and -0.1 gives 0.
int sliderPosition(double fraction) { return int(std::lround(std::clamp(fraction, 0.0, 1.0) * sliderSteps)); }

const QColor orange(255, 149, 0);
const QColor green(52, 199, 89);
const QColor blue(0, 122, 255);

// A symbol that only decorates the text beside it: screen readers skip it.
QLabel *decoration(const QString &symbol, const QColor &color, QWidget *parent)
{
    auto *icon = new QLabel(parent);
    // The pixmap is drawn for the parent's pixel ratio at this moment, so the parent must already
    // be given; a null parent would be dereferenced here.
    icon->setPixmap(symbolPixmap(symbol, color, 14, parent->devicePixelRatioF()));
    icon->setAccessibleName(QString());
    icon->setFocusPolicy(Qt::NoFocus);
    return icon;
}

// Plain text keeps markup in a name, size or translation from being interpreted. The parent may be
// null when the label is handed to symbolRow() or the form afterwards, which then places it in a
// parent.
QLabel *plainLabel(const QString &objectName, QWidget *parent, bool secondary = true)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (secondary) {
        QPalette palette = label->palette();
        // The dimmed colour is computed once from the palette the label has now and then fixed on
        // the label itself.
        palette.setColor(QPalette::WindowText, secondaryLabelColor(palette));
        label->setPalette(palette);
    }
    return label;
}

// Text that changes goes through here so that the accessible name changes with it; calling
// setText() alone would leave a screen reader with the previous value.
void setLabelText(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setAccessibleName(text);
}

// A row of a decorating symbol and its text; the row is read as its text.
QWidget *symbolRow(const QString &objectName, const QString &symbol, const QColor &color, QLabel *text, QWidget *parent)
{
    auto *row = new QWidget(parent);
    row->setObjectName(objectName);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(decoration(symbol, color, row), 0, Qt::AlignTop);
    // Labels are often made without a parent and find their owner here. From then on the row
    // deletes the text, and hiding the row hides the symbol and the text together.
    text->setParent(row);
    layout->addWidget(text, 1);
    return row;
}

QPushButton *button(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setAccessibleName(text);
    return b;
}

QSlider *retentionSlider(const QString &objectName, const QString &accessibleName, QWidget *parent)
{
    auto *slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(objectName);
    slider->setAccessibleName(accessibleName);
    // Arrow keys move by 10 of 1000 steps, one percent of the track, and Page Up or Page Down by
    // 100, ten percent. The caller connects valueChanged afterwards, so setting the range here
    // reaches no handler.
    slider->setRange(0, sliderSteps);
    slider->setSingleStep(10);
    slider->setPageStep(100);
    return slider;
}

// The sheet that asks for the typed word; Escape closes it only while nothing is being deleted.
class DisableRetainSheet : public QDialog
{
public:
    // The busy test is a callable and not a flag copied at construction: the sheet is built once
    // with the tab and has to ask for the current state at each attempt to close it.
    DisableRetainSheet(std::function<bool()> busy, QWidget *parent)
        : QDialog(parent)
        , m_busy(std::move(busy))
    {
    }
    // QDialog sends both the Escape key and the window's close button through reject(), so this
    // one override holds the sheet open against either. Code that hides the sheet directly is not
    // held back.
    void reject() override
    {
        if (!m_busy())
            QDialog::reject();
    }

private:
    std::function<bool()> m_busy;
};

QString retentionError()
{
    // A free function has no translation context of its own, so the text is looked up in that of
    // RetentionTab.
    return RetentionTab::tr("Retained audio could not be fully deleted across stored sessions. Audio retention remains enabled.",
                            "Error shown when disable-retain cleanup leaves retained audio behind");
}

} // namespace

// Runs on a worker thread when called through RetentionTab::survey(), so it takes what it needs as
// arguments and must not touch the tab or its widgets. It answers two separate questions: how much
// the audio takes, and whether audio outside a running recording exists at all.
RetainedAudioSurvey surveyRetainedAudio(const QString &sessionsDirectory, const std::shared_ptr<core::SessionIndex> &index)
{
    RetainedAudioSurvey survey;
    survey.storage = core::AudioStorageCalculator{core::AudioFileManager(), sessionsDirectory}.calculateStorageInfo();
    const QDir root(sessionsDirectory);
    // With no sessions folder there is nothing to walk through, and the result carries just the
    // storage figure.
    if (!root.exists())
        return survey;
    if (!QFileInfo(sessionsDirectory).isReadable()) {
        // An unreadable library counts as holding audio.
        survey.audioExists = true;
        return survey;
    }
    for (const QFileInfo &folder : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Anything named like the audio file counts, even what cannot be read as one: it is what
        // a failed removal leaves.
        if (!QFileInfo::exists(QDir(folder.filePath()).filePath(core::SessionService::audioFileName())))
            continue;
        // The audio of a session still being recorded does not count as retained, since it is in
        // use. The index decides this by folder name; without an index, or without a record for
        // the folder, the file counts. A library whose single audio file belongs to an active
        // session therefore reports none from this loop.
        bool recording = false;
        if (index) {
            try {
                const std::optional<core::LibrarySession> record = index->session(folder.fileName());
                recording = record && record->isActive;
            } catch (const OrvellaError &) {
                // A damaged record is no recording.
            }
        }
        if (!recording) {
            survey.audioExists = true;
            // One file is enough to answer the question, so the remaining folders are not visited.
            break;
        }
    }
    return survey;
}

// The settings, application state and editor may be null; the methods test for them, and the tab
// then shows default values and stores nothing. Order matters in the body: the stored values are
// copied first because the builders read them, and refresh() comes last because it needs the
// finished widgets, those of the sheet included.
RetentionTab::RetentionTab(SettingsAppState *settings, RetentionAppState *appState, SettingsEditor *editor, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_appState(appState)
    , m_editor(editor)
{
    setObjectName(QStringLiteral("settings-tab-Output"));
    const core::OrvellaConfiguration stored = configuration();
    m_selectedOutputFormat = stored.outputFormat;
    m_isRetainEnabled = stored.retainAudio;
    m_isKeepFullFidelityEnabled = stored.audioFidelityPolicy == core::AudioFidelityPolicy::fullFidelity;

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *form = new SettingsForm(QStringLiteral("settings-output-form"), this);
    m_form = form;
    layout->addWidget(form);
    // The picker is made here without a parent; buildOutputSection() moves it into the group box
    // it creates. The box is not kept in a member, so the next step finds it again as the picker's
    // parent.
    m_formatPicker = new QComboBox;
    buildOutputSection();
    form->addSectionWidget(m_formatPicker->parentWidget());
    form->addFooter(m_formatDescription);
    buildTranscriptSection();
    // The section is again reached through a control that was created with the group box as its
    // direct parent. Moving the slider into a nested container would add that container to the
    // form instead of the whole section.
    form->addSectionWidget(m_transcriptSlider->parentWidget());
    buildAudioSection();
    form->addSectionWidget(m_retainSwitch->parentWidget());
    buildStorageSection();
    form->addSectionWidget(m_storageSection);
    // The sheet is not part of the form, but refreshAudio() reads its input field and sets its
    // buttons, so it has to exist before the refresh() at the end.
    buildDisableRetainSheet();

    if (m_settings)
        connect(m_settings, &SettingsAppState::configurationChanged, this, &RetentionTab::refresh);
    if (m_appState)
        connect(m_appState, &RetentionAppState::libraryIsReadyChanged, this, &RetentionTab::refresh);
    refresh();
}

RetentionTab::~RetentionTab()
{
    // Running work finds the tab gone and publishes nothing.
    ++m_impactGeneration;
    ++m_surveyGeneration;
}

core::OrvellaConfiguration RetentionTab::configuration() const
{
    // Without settings the defaults of a fresh configuration stand in, so callers need no null
    // test of their own. Callers that need several fields take one copy and read them from it.
    return m_settings ? m_settings->configuration() : core::OrvellaConfiguration();
}

// Gates the whole form in refresh() and is tested again by the methods that delete or apply a
// limit, as they can be reached without the form.
bool RetentionTab::libraryIsReady() const { return m_appState && m_appState->libraryIsReady(); }

// ---- Building -------------------------------------------------------------------------------

void RetentionTab::buildOutputSection()
{
    auto *section = new QGroupBox(tr("Output Format", "Section header for output format picker"));
    section->setObjectName(QStringLiteral("settings-output-format"));
    section->setAccessibleName(section->title());
    auto *row = new QHBoxLayout(section);
    auto *label = new QLabel(tr("Format", "Label for output format picker"), section);
    row->addWidget(label);
    m_formatPicker->setParent(section);
    m_formatPicker->setObjectName(QStringLiteral("outputFormatPicker"));
    m_formatPicker->setAccessibleName(label->text());
    label->setBuddy(m_formatPicker);
    // Rows follow the order of selectableFormats(), and both the handler below and refresh() turn
    // a row into a format by that index. Sorting the rows or inserting one of another kind would
    // select the wrong format.
    for (core::OutputFormat format : core::selectableFormats())
        m_formatPicker->addItem(core::displayName(format), core::rawValue(format));
    m_formatPicker->setCurrentIndex(int(core::selectableFormats().indexOf(m_selectedOutputFormat)));
    row->addWidget(m_formatPicker, 1);
    m_formatDescription = plainLabel(QStringLiteral("outputFormatDescription"), nullptr);
    // The activated signal comes from the user's choice and not from setCurrentIndex(), so a
    // redraw cannot store anything. An index outside the list falls back to the current format and
    // ends at the comparison, as does choosing the same row again.
    connect(m_formatPicker, &QComboBox::activated, this, [this](int index) {
        const core::OutputFormat format = core::selectableFormats().value(index, m_selectedOutputFormat);
        if (format == m_selectedOutputFormat)
            return;
        m_selectedOutputFormat = format;
        updateOutputFormat(format);
        refresh();
    });
}

void RetentionTab::buildTranscriptSection()
{
    auto *section = new QGroupBox(tr("Transcript Retention", "Section header for transcript retention"));
    section->setObjectName(QStringLiteral("settings-transcript-retention"));
    section->setAccessibleName(section->title());
    auto *column = new QVBoxLayout(section);
    column->setSpacing(8);

    auto *heading = new QHBoxLayout;
    heading->addWidget(new QLabel(tr("Keep transcripts for:", "Label for transcript retention slider"), section));
    heading->addStretch(1);
    m_transcriptValue = plainLabel(QStringLiteral("transcriptRetentionValue"), section);
    m_transcriptValue->setWordWrap(false);
    QFont medium = m_transcriptValue->font();
    medium.setWeight(QFont::Medium);
    m_transcriptValue->setFont(medium);
    heading->addWidget(m_transcriptValue);
    column->addLayout(heading);

    m_transcriptSlider = retentionSlider(QStringLiteral("transcriptRetentionSlider"),
                                         tr("Keep transcripts for:", "Label for transcript retention slider"), section);
    column->addWidget(m_transcriptSlider);
    auto *ends = new QHBoxLayout;
    ends->addWidget(settingCaption(tr("5 min", "Minimum retention period label"), QStringLiteral("transcriptRetentionMinimum"), section));
    ends->addStretch(1);
    ends->addWidget(settingCaption(tr("Forever", "Maximum retention period label"), QStringLiteral("transcriptRetentionMaximum"), section));
    column->addLayout(ends);

    // The label is created without a parent because symbolRow() adopts it; the row is kept as
    // well, since refreshTranscript() hides and shows the row and not just its text.
    m_transcriptCurrent = plainLabel(QStringLiteral("transcriptRetentionCurrent"), nullptr);
    m_transcriptCurrentRow = symbolRow(QStringLiteral("transcriptRetentionCurrentRow"), QStringLiteral("checkmark.circle"), green,
                                       m_transcriptCurrent, section);
    column->addWidget(m_transcriptCurrentRow);

    // The warning is a container of its own so that its headline and cutoff line appear together
    // and are described to screen readers as one message.
    m_transcriptWarning = new QWidget(section);
    m_transcriptWarning->setObjectName(QStringLiteral("transcriptRetentionWarning"));
    m_transcriptWarning->setAccessibleName(tr("Warning", "VoiceOver prefix for retention warning"));
    auto *warning = new QVBoxLayout(m_transcriptWarning);
    warning->setContentsMargins(0, 0, 0, 0);
    warning->setSpacing(4);
    m_transcriptWarningText = plainLabel(QStringLiteral("transcriptRetentionWarningText"), nullptr, false);
    m_transcriptWarningText->setFont(medium);
    warning->addWidget(symbolRow(QStringLiteral("transcriptRetentionWarningRow"), QStringLiteral("exclamationmark.triangle.fill"),
                                 orange, m_transcriptWarningText, m_transcriptWarning));
    m_transcriptCutoff = settingCaption(QString(), QStringLiteral("transcriptRetentionCutoff"), m_transcriptWarning);
    warning->addWidget(m_transcriptCutoff);
    column->addWidget(m_transcriptWarning);

    m_transcriptInfo = plainLabel(QStringLiteral("transcriptRetentionInfo"), nullptr);
    m_transcriptInfoRow = symbolRow(QStringLiteral("transcriptRetentionInfoRow"), QStringLiteral("info.circle"), blue,
                                    m_transcriptInfo, section);
    column->addWidget(m_transcriptInfoRow);

    m_transcriptError = settingCaption(QString(), QStringLiteral("transcriptRetentionError"));
    m_transcriptErrorRow = symbolRow(QStringLiteral("transcriptRetentionErrorRow"), QStringLiteral("exclamationmark.triangle.fill"),
                                     orange, m_transcriptError, section);
    column->addWidget(m_transcriptErrorRow);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_transcriptCancel = button(tr("Cancel", "Button to cancel retention changes"), QStringLiteral("transcriptRetentionCancel"), section);
    m_transcriptApply = button(tr("Apply Now", "Button to apply retention changes immediately"),
                               QStringLiteral("transcriptRetentionApply"), section);
    m_transcriptApply->setDefault(true);
    buttons->addWidget(m_transcriptCancel);
    buttons->addWidget(m_transcriptApply);
    column->addLayout(buttons);

    // Unlike a button click, valueChanged also fires when code moves the slider. Places that set
    // the value must therefore block signals, or a redraw would count as the user's move and start
    // a new calculation.
    connect(m_transcriptSlider, &QSlider::valueChanged, this, &RetentionTab::setTranscriptSliderFromUser);
    connect(m_transcriptCancel, &QPushButton::clicked, this, [this] {
        // The reset only changes state and the handle; the texts and buttons follow with
        // refresh().
        resetTranscriptSlider();
        refresh();
    });
    connect(m_transcriptApply, &QPushButton::clicked, this, &RetentionTab::applyTranscriptRetention);
}

void RetentionTab::buildAudioSection()
{
    auto *section = new QGroupBox(tr("Audio Retention", "Section header for audio retention settings"));
    section->setObjectName(QStringLiteral("settings-audio-retention"));
    section->setAccessibleName(section->title());
    auto *column = new QVBoxLayout(section);
    column->setSpacing(8);

    m_retainSwitch = settingSwitch(tr("Retain audio recordings", "Toggle label for audio retention"),
                                   QStringLiteral("retainAudioSwitch"), section);
    column->addWidget(m_retainSwitch);
    m_retainError = settingCaption(QString(), QStringLiteral("retainAudioError"));
    m_retainErrorRow = symbolRow(QStringLiteral("retainAudioErrorRow"), QStringLiteral("exclamationmark.triangle.fill"), orange,
                                 m_retainError, section);
    column->addWidget(m_retainErrorRow);

    // Everything that matters only while audio is kept sits in this one widget, so refreshAudio()
    // can hide it with a single call.
    m_retainDetails = new QWidget(section);
    m_retainDetails->setObjectName(QStringLiteral("audioRetentionDetails"));
    auto *details = new QVBoxLayout(m_retainDetails);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(8);
    m_fidelitySwitch = settingSwitch(tr("Keep full fidelity", "Toggle label for keeping retained audio as uncompressed PCM"),
                                     QStringLiteral("keepFullFidelitySwitch"), m_retainDetails);
    details->addWidget(m_fidelitySwitch);
    details->addWidget(settingCaption(
        tr("After speaker analysis, compress recordings to save space. Turn this on to keep uncompressed audio.",
           "Help text under the keep full fidelity toggle"),
        QStringLiteral("keepFullFidelityCaption"), m_retainDetails));

    auto *modeRow = new QHBoxLayout;
    const QString limitBy = tr("Limit by", "Label for retention mode picker");
    modeRow->addWidget(new QLabel(limitBy, m_retainDetails));
    m_modeGroup = new QButtonGroup(this);
    m_modeGroup->setExclusive(true);
    auto *segments = new QWidget(m_retainDetails);
    segments->setObjectName(QStringLiteral("audioRetentionModePicker"));
    segments->setAccessibleName(limitBy);
    auto *segmentLayout = new QHBoxLayout(segments);
    segmentLayout->setContentsMargins(0, 0, 0, 0);
    segmentLayout->setSpacing(0);
    for (Mode mode : core::AudioRetentionSlider::allCases()) {
        const QString name = core::AudioRetentionSlider::displayName(mode);
        auto *segment = button(name, QStringLiteral("audioRetentionMode-") + (mode == Mode::time ? QStringLiteral("time") : QStringLiteral("size")),
                               segments);
        segment->setCheckable(true);
        // The button's id is the numeric value of the mode. The idClicked handler casts it back,
        // and refreshAudio() looks the button up by it, so the two must keep using the same cast.
        m_modeGroup->addButton(segment, int(mode));
        segmentLayout->addWidget(segment);
    }
    modeRow->addWidget(segments);
    modeRow->addStretch(1);
    details->addLayout(modeRow);

    auto *heading = new QHBoxLayout;
    m_audioLabel = new QLabel(m_retainDetails);
    m_audioLabel->setObjectName(QStringLiteral("audioRetentionLabel"));
    heading->addWidget(m_audioLabel);
    heading->addStretch(1);
    m_audioValue = plainLabel(QStringLiteral("audioRetentionValue"), m_retainDetails);
    m_audioValue->setWordWrap(false);
    QFont medium = m_audioValue->font();
    medium.setWeight(QFont::Medium);
    m_audioValue->setFont(medium);
    heading->addWidget(m_audioValue);
    details->addLayout(heading);
    m_audioSlider = retentionSlider(QStringLiteral("audioRetentionSlider"), QString(), m_retainDetails);
    details->addWidget(m_audioSlider);
    auto *ends = new QHBoxLayout;
    m_audioMinimum = settingCaption(QString(), QStringLiteral("audioRetentionMinimum"), m_retainDetails);
    m_audioMaximum = settingCaption(QString(), QStringLiteral("audioRetentionMaximum"), m_retainDetails);
    ends->addWidget(m_audioMinimum);
    ends->addStretch(1);
    ends->addWidget(m_audioMaximum);
    details->addLayout(ends);
    m_audioStatus = plainLabel(QStringLiteral("audioRetentionStatus"), m_retainDetails);
    details->addWidget(m_audioStatus);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_audioCancel = button(tr("Cancel", "Button to cancel audio retention changes"), QStringLiteral("audioRetentionCancel"), m_retainDetails);
    m_audioApply = button(tr("Apply", "Button to apply audio retention changes"), QStringLiteral("audioRetentionApply"), m_retainDetails);
    buttons->addWidget(m_audioCancel);
    buttons->addWidget(m_audioApply);
    details->addLayout(buttons);
    column->addWidget(m_retainDetails);
    // Linux has no system-wide way to keep a folder out of backups: the caption says what holds.
    column->addWidget(settingCaption(tr("Audio is encrypted with your library's key, also in backups of your files. Required for "
                                        "speaker recognition.",
                                        "Info about audio retention"),
                                     QStringLiteral("audioRetentionInfo"), section));

    // The toggled signal fires only on a change, so the old value must be the opposite of the new
    // one. Code that sets the switch blocks this signal, otherwise putting it back to on would
    // store the setting again.
    connect(m_retainSwitch, &QCheckBox::toggled, this, [this](bool on) { handleRetainToggleChange(!on, on); });
    connect(m_fidelitySwitch, &QCheckBox::toggled, this, [this](bool on) {
        m_isKeepFullFidelityEnabled = on;
        updateFidelityPolicy(on ? core::AudioFidelityPolicy::fullFidelity : core::AudioFidelityPolicy::compressAfterAnalysis);
    });
    // Only the user's choice moves the slider to the mode's default: a reset that changes the
    // mode itself leaves the slider at the stored limit.
    connect(m_modeGroup, &QButtonGroup::idClicked, this, [this](int id) { setAudioModeFromUser(Mode(id)); });
    connect(m_audioSlider, &QSlider::valueChanged, this, &RetentionTab::setAudioSliderFromUser);
    connect(m_audioCancel, &QPushButton::clicked, this, [this] {
        resetAudioSlider();
        refresh();
    });
    connect(m_audioApply, &QPushButton::clicked, this, &RetentionTab::applyAudioRetention);
}

void RetentionTab::buildStorageSection()
{
    m_storageSection = new QGroupBox;
    m_storageSection->setObjectName(QStringLiteral("settings-audio-storage"));
    m_storageSection->setAccessibleName(tr("Storage:", "Label for audio storage display"));
    auto *row = new QHBoxLayout(m_storageSection);
    row->addWidget(new QLabel(tr("Storage:", "Label for audio storage display"), m_storageSection));
    m_storageSize = plainLabel(QStringLiteral("audioStorageSize"), m_storageSection);
    m_storageSize->setWordWrap(false);
    row->addWidget(m_storageSize);
    row->addStretch(1);
    m_clearAll = button(tr("Clear All…", "Button to clear all retained audio"), QStringLiteral("clearAllAudioButton"), m_storageSection);
    row->addWidget(m_clearAll);
    connect(m_clearAll, &QPushButton::clicked, this, [this] {
        // One confirmation at a time: another click while the dialog is there does nothing. The
        // dialog deletes itself when closed, and the next click builds a new one.
        if (m_clearDialog)
            return;
        m_clearDialog = new QMessageBox(QMessageBox::Warning, tr("Clear All Audio?", "Confirmation dialog title for clearing audio"),
                                        tr("This will permanently delete all retained audio recordings.",
                                           "Confirmation message for clearing audio"),
                                        QMessageBox::NoButton, this);
        m_clearDialog->setObjectName(QStringLiteral("clearAllAudioDialog"));
        m_clearDialog->setAccessibleName(m_clearDialog->windowTitle());
        m_clearDialog->setTextFormat(Qt::PlainText);
        m_clearDialog->setAttribute(Qt::WA_DeleteOnClose);
        m_clearDialog->setWindowModality(Qt::WindowModal);
        const QString confirmText = tr("Clear All Audio", "Confirmation button to clear all audio");
        QPushButton *confirm = m_clearDialog->addButton(confirmText, QMessageBox::DestructiveRole);
        confirm->setObjectName(QStringLiteral("clearAllAudioConfirm"));
        confirm->setAccessibleName(confirmText);
        QPushButton *cancel = m_clearDialog->addButton(tr("Cancel", "Cancel button"), QMessageBox::RejectRole);
        cancel->setObjectName(QStringLiteral("clearAllAudioCancel"));
        cancel->setAccessibleName(cancel->text());
        // Cancel is both the default and the Escape button, so neither a stray Enter nor Escape
        // deletes anything; the user has to choose the destructive button.
        m_clearDialog->setDefaultButton(cancel);
        m_clearDialog->setEscapeButton(cancel);
        connect(m_clearDialog, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton *clicked) {
            if (clicked == confirm)
                clearAllAudio();
        });
        // open() returns at once and the answer arrives through buttonClicked, so the main thread
        // keeps running while the question is up.
        m_clearDialog->open();
    });
}

void RetentionTab::buildDisableRetainSheet()
{
    // The sheet asks for the deletion flag through this callable each time it is about to close.
    // The tab is the sheet's parent and so outlives it, which keeps the captured pointer valid.
    m_disableSheet = new DisableRetainSheet([this] { return m_isDisablingRetain; }, this);
    m_disableSheet->setObjectName(QStringLiteral("disableRetainSheet"));
    const QString title = tr("Disable Audio Retention?", "Title for disable-audio-retention confirmation sheet");
    m_disableSheet->setWindowTitle(title);
    m_disableSheet->setAccessibleName(title);
    m_disableSheet->setWindowModality(Qt::WindowModal);
    m_disableSheet->setFixedWidth(460);
    auto *column = new QVBoxLayout(m_disableSheet);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto *titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("disableRetainTitle"));
    QFont headline = titleLabel->font();
    headline.setBold(true);
    titleLabel->setFont(headline);
    column->addWidget(symbolRow(QStringLiteral("disableRetainTitleRow"), QStringLiteral("exclamationmark.triangle.fill"), orange,
                                titleLabel, m_disableSheet));
    auto *warning = plainLabel(QStringLiteral("disableRetainWarning"), m_disableSheet);
    setLabelText(warning, tr("This will permanently delete all retained audio recordings.",
                             "Warning text for disable-audio-retention confirmation sheet"));
    column->addWidget(warning);
    //: Only the word DELETE typed in capitals confirms, in every language: keep "DELETE" as it is.
    column->addWidget(settingCaption(tr("Type DELETE to confirm.", "Instruction for typed confirmation when disabling audio retention"),
                                     QStringLiteral("disableRetainInstruction"), m_disableSheet));
    m_disableInput = new QLineEdit(m_disableSheet);
    m_disableInput->setObjectName(QStringLiteral("disableRetainInput"));
    //: The word to type; it is compared with DELETE whatever the language: keep "DELETE" as it is.
    m_disableInput->setPlaceholderText(tr("DELETE", "Placeholder for typed delete confirmation"));
    m_disableInput->setAccessibleName(tr("Type DELETE to confirm.", "Instruction for typed confirmation when disabling audio retention"));
    column->addWidget(m_disableInput);

    m_disableProgressRow = new QWidget(m_disableSheet);
    m_disableProgressRow->setObjectName(QStringLiteral("disableRetainProgressRow"));
    auto *progressRow = new QHBoxLayout(m_disableProgressRow);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->setSpacing(8);
    m_disableProgress = new QProgressBar(m_disableProgressRow);
    m_disableProgress->setObjectName(QStringLiteral("disableRetainProgress"));
    // The bar runs from 0 to 1000 like the sliders, so a progress of 0.25 is shown as 250.
    m_disableProgress->setRange(0, sliderSteps);
    m_disableProgress->setTextVisible(false);
    m_disableProgress->setFixedWidth(72);
    const QString deleting = tr("Deleting retained audio…", "Progress message while deleting retained audio");
    m_disableProgress->setAccessibleName(deleting);
    progressRow->addWidget(m_disableProgress);
    progressRow->addWidget(settingCaption(deleting, QStringLiteral("disableRetainProgressText"), m_disableProgressRow), 1);
    column->addWidget(m_disableProgressRow);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_disableCancel = button(tr("Cancel", "Cancel button in disable-retain confirmation sheet"), QStringLiteral("disableRetainCancel"),
                             m_disableSheet);
    m_disableConfirm = button(tr("Delete Audio and Disable", "Destructive confirm button for disable-retain flow"),
                              QStringLiteral("disableRetainConfirm"), m_disableSheet);
    m_disableConfirm->setStyleSheet(QStringLiteral("QPushButton:enabled { color: white; background-color: rgb(255, 59, 48); }"));
    // Push buttons in a dialog are automatic defaults unless told otherwise, and Enter in the text
    // field would then press one of them. With this off for both, Enter neither cancels nor
    // deletes.
    m_disableCancel->setAutoDefault(false);
    m_disableConfirm->setAutoDefault(false);
    buttons->addWidget(m_disableCancel);
    buttons->addWidget(m_disableConfirm);
    column->addLayout(buttons);

    // Each change of the text redraws, which is how the confirm button becomes enabled when the
    // word is complete and disabled again when a letter is removed.
    connect(m_disableInput, &QLineEdit::textChanged, this, &RetentionTab::refresh);
    connect(m_disableCancel, &QPushButton::clicked, this, &RetentionTab::cancelDisableRetain);
    // Escape and the close button end here too, so the typed word is cleared in the same way as by
    // Cancel.
    connect(m_disableSheet, &QDialog::rejected, this, &RetentionTab::cancelDisableRetain);
    connect(m_disableConfirm, &QPushButton::clicked, this, &RetentionTab::confirmDisableRetain);
}

// ---- Output format and transcript retention ---------------------------------------------------

void RetentionTab::updateOutputFormat(core::OutputFormat format)
{
    // The editor gets a function that changes one field of the configuration it is given, so the
    // tab does not write back its own copy of the other fields. The remaining update methods work
    // the same way.
    if (m_editor)
        m_editor->saveFields([format](core::OrvellaConfiguration &c) { c.outputFormat = format; });
}

bool RetentionTab::hasTranscriptChanges() const
{
    // The periods are compared and not the slider fractions. A move that still maps to the stored
    // period is no change, and rounding in the conversion from period to fraction and back matters
    // only if it yields another period.
    return core::RetentionSlider::retentionPeriod(m_transcriptSliderValue) != configuration().transcriptRetentionPeriod;
}

void RetentionTab::setTranscriptSliderFromUser(int position)
{
    // The handle jumps to the preset the snapping picks. If a drag to 437 snapped to 0.45, the
    // member would hold 0.45 and the handle would be moved on to 450.
    const double snapped = core::RetentionSlider::snapToPreset(sliderFraction(position));
    m_transcriptSliderValue = snapped;
    if (sliderPosition(snapped) != position) {
        // Without the blocker, moving the handle would call this method again from within itself
        // and start the calculation twice.
        const QSignalBlocker blocker(m_transcriptSlider);
        m_transcriptSlider->setValue(sliderPosition(snapped));
    }
    calculateTranscriptImpact();
    refresh();
}

void RetentionTab::calculateTranscriptImpact()
{
    // Taking a new number first makes any preview still running stale, also on the paths below
    // that start none. If the user drags from one week to one day and back to the stored period,
    // the late answer for one day is dropped.
    const quint64 generation = ++m_impactGeneration;
    m_impactRunning = false;
    if (!hasTranscriptChanges()) {
        clearImpact();
        return;
    }
    // The time is taken once, at the request, and passed along. The cutoff thus does not depend on
    // how long the records take to read.
    const QDateTime now = QDateTime::currentDateTime();
    const core::RetentionPeriod current = configuration().transcriptRetentionPeriod;
    const core::RetentionPeriod next = core::RetentionSlider::retentionPeriod(m_transcriptSliderValue);
    if (!m_appState || !m_appState->sessionIndex()) {
        applyImpactError(tr("Retention impact requires the Storage v2 index. Restart Orvella to retry.",
                            "Error shown when retention impact cannot be calculated without v2 index"));
        return;
    }
    // The old figures go before the new run starts, so the count for the previous slider position
    // cannot appear beside the new period.
    clearImpact();
    m_impactRunning = true;
    // The returned task is dropped on purpose: a QCoro task starts running at the call and
    // finishes on its own. Its outcome comes back through the members and impactPublished().
    runTranscriptImpact(generation, current, next, now);
}

QCoro::Task<> RetentionTab::runTranscriptImpact(quint64 generation, core::RetentionPeriod current, core::RetentionPeriod next,
                                                QDateTime now)
{
    // The tab can be destroyed during any co_await below. The pointer becomes null then, so after
    // a suspension members are reached through it and only once overtaken() has said no.
    QPointer<RetentionTab> self(this);
    // Read before the first suspension, while the caller's check of the application state still
    // holds. The local copy then serves all pages.
    const core::RetentionService::SessionRecordsProvider provider = m_appState->sessionRecordsProvider();
    // The null test must come first, as the second half reads a member. A true result means the
    // tab is gone or a newer request, a reset, an apply or hiding the tab has taken over; the
    // coroutine then leaves without touching the running flag, which is no longer its own.
    const auto overtaken = [&] { return !self || self->m_impactGeneration != generation; };
    // Every record, page by page as the cleanup reads them: the oldest sessions, which a
    // shorter period deletes first, are in the last pages.
    QList<core::SessionRecord> records;
    try {
        // Reading by offset can deliver a record twice if the library changes between two pages: a
        // session inserted ahead pushes the last record of one page to the start of the next.
        // Counting identifiers once keeps the number and size in the warning right.
        QSet<QString> seen;
        for (int offset = 0;;) {
            auto reading = provider(core::RetentionService::recordPageSize, offset);
            const QList<core::SessionRecord> page = co_await std::move(reading);
            if (overtaken())
                co_return;
            int fresh = 0;
            for (const core::SessionRecord &record : page) {
                if (!seen.contains(record.id)) {
                    seen.insert(record.id);
                    records.append(record);
                    ++fresh;
                }
            }
            // A page that is not full is the last one. The second test ends the loop when a full
            // page brings nothing new, which a provider repeating itself would otherwise keep
            // going forever. With a page size of 100 and 250 records, the reads at 0, 100 and 200
            // return 100, 100 and 50, and the third ends it.
            if (page.size() < core::RetentionService::recordPageSize || fresh == 0)
                break;
            // Advances by what the page held and not by the number of new records, since repeated
            // ones also take up places in the provider's order.
            offset += int(page.size());
        }
    } catch (...) {
        if (overtaken())
            co_return;
        self->m_impactRunning = false;
        self->applyImpactError(tr("Retention impact could not be calculated. Try again later.",
                                  "Error shown when retention impact calculation fails"));
        co_return;
    }
    // The list is moved into the worker and must not be used here afterwards. The worker gets
    // values only, so it needs nothing from the tab, which may vanish meanwhile.
    auto computing = core::detail::startBlocking(
        [current, next, records = std::move(records), now] { return core::calculateRetentionImpact(current, next, records, now); });
    auto outcome = co_await computing;
    if (overtaken())
        co_return;
    const core::RetentionImpact impact = outcome.take();
    self->m_impactRunning = false;
    self->m_impactFileCount = impact.fileCount;
    self->m_impactFileSize = impact.totalBytes;
    self->m_impactCutoffDate = impact.cutoffDate;
    self->m_impactError.reset();
    // The widgets are brought up to date before the signal, so a listener finds the finished
    // warning.
    self->refresh();
    emit self->impactPublished();
}

// Puts the slider back to the stored period and gives up any preview. It does not redraw; its
// callers do that once their own changes are complete.
void RetentionTab::resetTranscriptSlider()
{
    ++m_impactGeneration;
    m_impactRunning = false;
    m_transcriptSliderValue = core::RetentionSlider::sliderValue(configuration().transcriptRetentionPeriod);
    {
        // Blocked so that the move is not taken for the user's, which would snap the value and ask
        // for a preview.
        const QSignalBlocker blocker(m_transcriptSlider);
        m_transcriptSlider->setValue(sliderPosition(m_transcriptSliderValue));
    }
    clearImpact();
}

void RetentionTab::applyTranscriptRetention()
{
    // The button is already disabled in most of these cases, but the slot tests again. A period
    // must not be stored while its preview is running or has failed, because the user has then not
    // been told what it deletes.
    if (!libraryIsReady() || !hasTranscriptChanges() || m_impactError || m_impactRunning)
        return;
    const core::RetentionPeriod period = core::RetentionSlider::retentionPeriod(m_transcriptSliderValue);
    if (m_editor)
        m_editor->saveFields([period](core::OrvellaConfiguration &c) { c.transcriptRetentionPeriod = period; });
    // The coroutine lambda captures nothing and takes its pointer as an argument. Arguments are
    // copied into the coroutine's frame, whereas captures live in the lambda object, which is
    // destroyed at the end of this statement while the coroutine may still be suspended. The save
    // comes first because the cleanup works with the stored period.
    [](QPointer<RetentionAppState> appState) -> QCoro::Task<> {
        if (!appState || !appState->libraryIsReady())
            co_return;
        auto cleaning = appState->runTranscriptCleanup();
        co_await std::move(cleaning);
    }(m_appState);
    // The stored period is now the slider's: a preview still running has nothing to show.
    ++m_impactGeneration;
    m_impactRunning = false;
    clearImpact();
    refresh();
}

// Empties the figures and the error only. Whether a calculation runs, and which one is current, is
// left to the callers, who set those themselves.
void RetentionTab::clearImpact()
{
    m_impactFileCount = 0;
    m_impactFileSize = 0;
    m_impactCutoffDate.reset();
    m_impactError.reset();
}

void RetentionTab::applyImpactError(const QString &error)
{
    // The figures are cleared first because clearImpact() also resets the error; the other way
    // round the message would be lost.
    clearImpact();
    m_impactError = error;
    refresh();
    emit impactPublished();
}

QString RetentionTab::formatDate(const QDateTime &date) const
{
    // A medium date ("10 Mar 2026") and a short time, in the interface language.
    const QLocale locale = m_appState ? m_appState->currentLocale() : QLocale();
    // The order of day, month and year is fixed, and the locale supplies the month's name and the
    // form of the time, which may be 24-hour or with a day-period mark.
    return locale.toString(date.date(), QStringLiteral("d MMM yyyy")) + QLatin1Char(' ')
        + locale.toString(date.time(), QLocale::ShortFormat);
}

// ---- Audio retention --------------------------------------------------------------------------

void RetentionTab::setRetainSwitch(bool on)
{
    // Without the blocker, turning the switch on from code would run the toggle handler, and
    // turning it off after a deletion would start another survey.
    const QSignalBlocker blocker(m_retainSwitch);
    m_retainSwitch->setChecked(on);
}

// Turning on takes effect at once, since nothing is lost by it. Turning off goes through
// turnRetentionOff(), and m_isRetainEnabled stays true until that has decided, so the details
// below the switch remain visible meanwhile. Toggles arriving during the survey are ignored.
void RetentionTab::handleRetainToggleChange(bool oldValue, bool newValue)
{
    if (oldValue == newValue || m_isCheckingRetainedAudio)
        return;
    m_disableRetainError.reset();
    if (newValue) {
        m_isRetainEnabled = true;
        updateRetainSetting(true);
        refresh();
        return;
    }
    turnRetentionOff();
}

QCoro::Task<> RetentionTab::turnRetentionOff()
{
    QPointer<RetentionTab> self(this);
    // The switch waits, off and disabled, until the library has been looked through.
    m_isCheckingRetainedAudio = true;
    refresh();
    auto surveying = survey();
    const std::optional<RetainedAudioSurvey> found = co_await std::move(surveying);
    if (!self)
        co_return;
    m_isCheckingRetainedAudio = false;
    if (found && found->audioExists) {
        // Retention is still on at this point, so the switch returns to on before the sheet opens.
        // If the user cancels the sheet, switch and stored setting already agree and nothing has
        // to be undone.
        setRetainSwitch(true);
        openDisableRetainSheet();
    } else {
        m_isRetainEnabled = false;
        updateRetainSetting(false);
    }
    refresh();
}

void RetentionTab::updateRetainSetting(bool retain)
{
    if (m_editor)
        m_editor->saveFields([retain](core::OrvellaConfiguration &c) { c.retainAudio = retain; });
}

void RetentionTab::updateFidelityPolicy(core::AudioFidelityPolicy policy)
{
    if (m_editor)
        m_editor->saveFields([policy](core::OrvellaConfiguration &c) { c.audioFidelityPolicy = policy; });
}

bool RetentionTab::hasAudioChanges() const
{
    // Compares the limits the slider stands for, mode included, so a different mode counts as a
    // change when it yields a different limit.
    return core::AudioRetentionSlider::retentionPeriod(m_audioSliderValue, m_audioRetentionMode) != configuration().audioRetentionPeriod;
}

void RetentionTab::setAudioModeFromUser(Mode mode)
{
    // Clicking the segment that is already chosen keeps the slider where the user put it; without
    // this return it would jump to the default.
    if (mode == m_audioRetentionMode)
        return;
    m_audioRetentionMode = mode;
    // The same fraction stands for a duration in one mode and a size in the other, so carrying it
    // over would pick an unrelated limit. The default is snapped with the new mode, whose presets
    // now apply.
    m_audioSliderValue = core::AudioRetentionSlider::snapToPreset(core::AudioRetentionSlider::defaultSliderValue, mode);
    refresh();
}

void RetentionTab::setAudioSliderFromUser(int position)
{
    // The handle is not moved here as in the transcript slider: refreshAudio() sets it from the
    // member, so a snapped value reaches the widget through the redraw.
    m_audioSliderValue = core::AudioRetentionSlider::snapToPreset(sliderFraction(position), m_audioRetentionMode);
    refresh();
}

void RetentionTab::resetAudioSlider()
{
    const core::AudioRetentionPeriod stored = configuration().audioRetentionPeriod;
    // Sets the members only. The handle and the checked segment follow when the caller redraws;
    // the mode must be set first, as the conversion on the next line uses it.
    m_audioRetentionMode = stored.kind == core::AudioRetentionPeriod::Kind::size ? Mode::size : Mode::time;
    m_audioSliderValue = core::AudioRetentionSlider::sliderValue(stored, m_audioRetentionMode);
}

void RetentionTab::applyAudioRetention()
{
    // There is no preview to wait for here, unlike with transcripts: a limit that differs from the
    // stored one and an open library are enough.
    if (!libraryIsReady() || !hasAudioChanges())
        return;
    const core::AudioRetentionPeriod limit = core::AudioRetentionSlider::retentionPeriod(m_audioSliderValue, m_audioRetentionMode);
    if (m_editor)
        m_editor->saveFields([limit](core::OrvellaConfiguration &c) { c.audioRetentionPeriod = limit; });
    // Captures nothing for the same reason as the coroutine in applyTranscriptRetention(). The
    // coordinator is a local of the coroutine, so it lives in its frame until the awaited pass has
    // ended.
    [](QPointer<RetentionTab> self) -> QCoro::Task<> {
        if (!self || !self->libraryIsReady())
            co_return;
        core::AudioRetentionCoordinator coordinator(self->m_appState->configurationStore(), std::nullopt,
                                                    self->m_appState->sessionIndex(), self->m_appState->sessionsDirectory());
        // The new limit is saved before this runs, and the coordinator is given the configuration
        // store to work with. Once it ends, storage is measured again because the pass may have
        // removed audio.
        auto applying = coordinator.applyRetentionPolicy();
        co_await std::move(applying);
        if (self)
            self->measureStorage();
    }(this);
    refresh();
}

void RetentionTab::clearAllAudio()
{
    // The flag keeps a second deletion from starting while one runs. It also disables the button
    // through refresh(), and deleteAllAudio() takes it back at the end.
    if (!libraryIsReady() || m_isClearingAudio)
        return;
    m_isClearingAudio = true;
    refresh();
    deleteAllAudio(false);
}

void RetentionTab::openDisableRetainSheet()
{
    // Each opening starts with an empty field and no old error, so a word typed in an earlier
    // attempt cannot leave the destructive button enabled.
    m_disableInput->clear();
    m_disableRetainError.reset();
    m_isDisablingRetain = false;
    refresh();
    m_disableSheet->open();
    m_disableInput->setFocus();
}

void RetentionTab::cancelDisableRetain()
{
    // Once deletion has begun there is nothing to cancel, and the sheet has to stay to show the
    // progress; deleteAllAudio() hides it when done.
    if (m_isDisablingRetain)
        return;
    m_disableInput->clear();
    m_disableSheet->hide();
    refresh();
}

bool RetentionTab::canConfirmDisableRetain() const
{
    // The typed word is compared as it stands, whatever the interface language.
    return libraryIsReady() && m_disableInput->text() == QLatin1String("DELETE") && !m_isDisablingRetain;
}

void RetentionTab::confirmDisableRetain()
{
    // Tested again although the button is disabled otherwise, so the deletion does not depend on
    // the button's state having been redrawn. The word must match exactly: "delete", or "DELETE"
    // with a space after it, is refused.
    if (!canConfirmDisableRetain())
        return;
    m_isDisablingRetain = true;
    m_disableRetainProgress = 0;
    m_disableRetainError.reset();
    refresh();
    deleteAllAudio(true);
}

// Serves both Clear All and the sheet. The caller has already set the matching busy flag, and each
// way out that finds the tab alive must call finish(), or the controls stay disabled. Success is
// judged by a survey afterwards and not by what the coordinator reports.
QCoro::Task<> RetentionTab::deleteAllAudio(bool disablingRetention)
{
    QPointer<RetentionTab> self(this);
    // Dereferences the pointer without a test, so it may be called only where the tab is known to
    // exist: before the first suspension or after a check of self.
    const auto finish = [self, disablingRetention] {
        if (disablingRetention)
            self->m_isDisablingRetain = false;
        else
            self->m_isClearingAudio = false;
    };
    if (!libraryIsReady()) {
        finish();
        refresh();
        co_return;
    }
    {
        // The inner scope destroys the coordinator before the library is surveyed. Its arguments
        // are read from the application state here, ahead of the first suspension.
        core::AudioRetentionCoordinator coordinator(m_appState->configurationStore(), std::nullopt, m_appState->sessionIndex(),
                                                    m_appState->sessionsDirectory());
        core::AudioRetentionCoordinator::Progress progress;
        // Only the sheet has a progress bar; for Clear All the callback is left empty.
        if (disablingRetention) {
            progress = [self](double value) {
                // A report may arrive when the tab is gone or the deletion has been closed off,
                // and is then ignored. Otherwise the value is kept in the member and the bar is
                // set directly: a full refresh() for each step is not needed, and one that happens
                // in between draws the same value.
                if (!self || !self->m_isDisablingRetain)
                    return;
                self->m_disableRetainProgress = value;
                self->m_disableProgress->setValue(sliderPosition(value));
            };
        }
        auto deleting = coordinator.deleteAllAudio(progress);
        co_await std::move(deleting);
    }
    if (!self)
        co_return;
    // Whatever the deletion reports, the folders say what is left.
    auto surveying = survey();
    const std::optional<RetainedAudioSurvey> found = co_await std::move(surveying);
    if (!self)
        co_return;
    // No answer from the survey is treated like audio found, so retention is never turned off on a
    // guess.
    const bool audioLeft = !found || found->audioExists;
    finish();
    if (audioLeft)
        m_disableRetainError = retentionError();
    if (disablingRetention) {
        if (!audioLeft) {
            // Only a verified deletion turns retention off.
            updateRetainSetting(false);
            m_isRetainEnabled = false;
            setRetainSwitch(false);
        }
        // The sheet closes in both outcomes. If audio is left, the error appears under the switch
        // in the tab, which still stands at on.
        m_disableInput->clear();
        m_disableSheet->hide();
    }
    refresh();
    // Comes last, when the flags, the switch and the sheet have reached their final state.
    emit audioDeletionFinished();
}

// Looks through the library on a worker thread. The result goes back to whoever awaits it even if
// a later survey has started, because that caller has to decide on it; only the storage figure
// shown in the tab is limited to the latest run. Yields nothing when there is no application state
// or the tab is destroyed meanwhile.
QCoro::Task<std::optional<RetainedAudioSurvey>> RetentionTab::survey()
{
    QPointer<RetentionTab> self(this);
    if (!m_appState)
        co_return std::nullopt;
    const quint64 generation = ++m_surveyGeneration;
    ++m_surveysRunning;
    // The folder and the index are fetched on the main thread and handed over as copies. The
    // shared pointer keeps the index alive for the worker even if the application lets go of it.
    const QString directory = m_appState->sessionsDirectory();
    const std::shared_ptr<core::SessionIndex> index = m_appState->sessionIndex();
    auto future = core::detail::startBlocking([directory, index] { return surveyRetainedAudio(directory, index); });
    auto outcome = co_await future;
    if (!self)
        co_return std::nullopt;
    --m_surveysRunning;
    std::optional<RetainedAudioSurvey> result;
    try {
        // A failure in the worker surfaces here and not at the co_await, so this is the call that
        // has to be inside the try.
        result = outcome.take();
    } catch (...) {
        // A library that cannot be looked through counts as holding audio.
        result = RetainedAudioSurvey{{}, true};
    }
    // A later measurement overtook this one: its figure stands.
    if (generation == m_surveyGeneration) {
        m_storageInfo = result->storage;
        refresh();
        emit storageMeasured();
    }
    co_return result;
}

void RetentionTab::measureStorage()
{
    // For callers that want the figure updated and have no use for the survey's answer. survey()
    // itself stores the result and redraws.
    [](QPointer<RetentionTab> self) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto surveying = self->survey();
        co_await std::move(surveying);
    }(this);
}

// ---- Lifecycle ------------------------------------------------------------------------------

void RetentionTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. Returning here keeps a slider the user has moved but not applied. When the tab is
    // shown by the application, the sliders go back to the stored values and storage is measured
    // anew.
    if (event->spontaneous())
        return;
    resetTranscriptSlider();
    resetAudioSlider();
    refresh();
    measureStorage();
}

void RetentionTab::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    // A preview for a tab no longer on view is abandoned. The slider needs no reset here, as the
    // next showEvent() does it before drawing.
    ++m_impactGeneration;
    m_impactRunning = false;
}

// ---- Drawing --------------------------------------------------------------------------------

void RetentionTab::refresh()
{
    // Draws the tab from its members and the stored configuration, and may be called at any time
    // after construction. It must not trigger the handlers of the controls it sets, since these
    // call refresh() again; hence the signal blockers here and in refreshAudio().
    m_form->setEnabled(libraryIsReady());
    {
        const QSignalBlocker blocker(m_formatPicker);
        // A format that is not among the selectable ones gives index -1, which leaves the picker
        // without a selection instead of showing a wrong one.
        m_formatPicker->setCurrentIndex(int(core::selectableFormats().indexOf(m_selectedOutputFormat)));
    }
    setLabelText(m_formatDescription, core::formatDescription(m_selectedOutputFormat));
    refreshTranscript();
    refreshAudio();
}

void RetentionTab::refreshTranscript()
{
    const core::OrvellaConfiguration stored = configuration();
    const core::RetentionPeriod next = core::RetentionSlider::retentionPeriod(m_transcriptSliderValue);
    setLabelText(m_transcriptValue, core::RetentionSlider::label(next));
    const bool pending = hasTranscriptChanges();
    // A warning needs a finished count of at least one session. With 3 sessions affected it is
    // shown; with none, or while the count still runs, the info row takes its place. Together with
    // the row for the unchanged setting, one of the three is visible at a time.
    const bool warn = pending && !m_impactRunning && m_impactFileCount >= 1;
    m_transcriptCurrentRow->setVisible(!pending);
    m_transcriptWarning->setVisible(warn);
    m_transcriptInfoRow->setVisible(pending && !warn);
    if (!pending) {
        const QString text = tr("Current setting: %1", "Display of current retention setting")
                                 .replace(QLatin1String("%1"), core::RetentionSlider::label(stored.transcriptRetentionPeriod));
        setLabelText(m_transcriptCurrent, text);
        m_transcriptCurrentRow->setAccessibleName(text);
    } else if (m_impactRunning) {
        setLabelText(m_transcriptInfo, tr("Calculating…", "Shown while the sessions a new retention period deletes are counted"));
    } else if (!warn) {
        setLabelText(m_transcriptInfo, next.isForever()
                                           ? tr("No files will be deleted", "Information message when no files are affected by retention change")
                                           : tr("No files would be deleted with this setting",
                                                "Information message when no files are currently affected by retention change"));
    }
    if (warn) {
        // Passing the count lets the translation choose the plural form and fill in %n. The size
        // is put in for %1 afterwards, once the right form has been chosen.
        const QString text = tr("%n sessions (%1) will be deleted with their audio.", "Warning about files to be deleted: count, size",
                                m_impactFileCount)
                                 .replace(QLatin1String("%1"), core::AudioStorageCalculator::formatByteCount(m_impactFileSize));
        setLabelText(m_transcriptWarningText, text);
        m_transcriptCutoff->setVisible(m_impactCutoffDate.has_value());
        QString description = text;
        // The cutoff line is filled and shown only if the calculation gave a date. The same
        // sentence is added to the description, so screen readers hear the warning whole.
        if (m_impactCutoffDate) {
            const QString cutoff = tr("Transcripts from before %1 will be removed", "Explanation of which files will be deleted")
                                       .replace(QLatin1String("%1"), formatDate(*m_impactCutoffDate));
            setLabelText(m_transcriptCutoff, cutoff);
            description += QLatin1Char(' ') + cutoff;
        }
        m_transcriptWarning->setAccessibleDescription(description);
    }
    m_transcriptErrorRow->setVisible(m_impactError.has_value());
    if (m_impactError)
        setLabelText(m_transcriptError, *m_impactError);
    m_transcriptCancel->setEnabled(pending);
    // After a failed preview Apply stays disabled until the slider is moved, which calculates
    // again, or reset. Cancel needs only a pending change, so there is a way back while a count is
    // running.
    m_transcriptApply->setEnabled(pending && !m_impactError && !m_impactRunning);
}

void RetentionTab::refreshAudio()
{
    const core::OrvellaConfiguration stored = configuration();
    {
        const QSignalBlocker blocker(m_retainSwitch);
        // During the survey the user's switch is at off while m_isRetainEnabled is still true.
        // Setting it here would make it jump back to on before the answer is known.
        if (!m_isCheckingRetainedAudio)
            m_retainSwitch->setChecked(m_isRetainEnabled);
    }
    m_retainSwitch->setEnabled(!m_isCheckingRetainedAudio && !m_isDisablingRetain);
    m_retainErrorRow->setVisible(m_disableRetainError.has_value());
    if (m_disableRetainError)
        setLabelText(m_retainError, *m_disableRetainError);

    // Follows the member and not the switch, so the details do not vanish while the survey runs or
    // the sheet is open.
    m_retainDetails->setVisible(m_isRetainEnabled);
    {
        const QSignalBlocker blocker(m_fidelitySwitch);
        m_fidelitySwitch->setChecked(m_isKeepFullFidelityEnabled);
    }
    // The group is exclusive, so checking one segment releases the other. Checking by code does
    // not emit idClicked, which is why no blocker is needed and the slider is not sent to the
    // mode's default.
    if (QAbstractButton *segment = m_modeGroup->button(int(m_audioRetentionMode)))
        segment->setChecked(true);
    const QString label = m_audioRetentionMode == Mode::time ? tr("Keep audio for:", "Label for time-based audio retention slider")
                                                             : tr("Keep audio up to:", "Label for size-based audio retention slider");
    m_audioLabel->setText(label);
    m_audioSlider->setAccessibleName(label);
    const core::AudioRetentionPeriod limit = core::AudioRetentionSlider::retentionPeriod(m_audioSliderValue, m_audioRetentionMode);
    setLabelText(m_audioValue, core::AudioRetentionSlider::label(limit));
    {
        const QSignalBlocker blocker(m_audioSlider);
        // The one place that moves the audio handle: snapping, a change of mode and a reset all
        // reach it through the member. The blocker keeps the move from returning to
        // setAudioSliderFromUser().
        m_audioSlider->setValue(sliderPosition(m_audioSliderValue));
    }
    setLabelText(m_audioMinimum, core::AudioRetentionSlider::minimumLabel(m_audioRetentionMode));
    setLabelText(m_audioMaximum, core::AudioRetentionSlider::maximumLabel(m_audioRetentionMode));
    const bool pending = hasAudioChanges();
    setLabelText(m_audioStatus, pending ? tr("Will change to: %1", "Display of pending audio retention setting")
                                              .replace(QLatin1String("%1"), core::AudioRetentionSlider::label(limit))
                                        : tr("Current setting: %1", "Display of current audio retention setting")
                                              .replace(QLatin1String("%1"), core::AudioRetentionSlider::label(stored.audioRetentionPeriod)));
    m_audioCancel->setEnabled(pending);
    m_audioApply->setEnabled(pending);

    // With retention off the section still shows as long as some audio is stored, so what remains
    // can be seen and cleared. It disappears only when retention is off and the last measurement
    // is missing or zero.
    const bool hasStorage = m_storageInfo && m_storageInfo->totalBytes != 0;
    m_storageSection->setVisible(m_isRetainEnabled || hasStorage);
    // A fixed text: the size of nothing measured yet.
    setLabelText(m_storageSize, m_storageInfo ? m_storageInfo->formattedSize : QStringLiteral("0 KB"));
    m_clearAll->setEnabled(hasStorage && !m_isClearingAudio);

    // The sheet's controls are kept up to date with the rest, whether it is open or not. While
    // deleting, the field and both buttons are locked and the progress row appears; the confirm
    // button's state comes from the same test that confirmDisableRetain() applies.
    m_disableInput->setEnabled(!m_isDisablingRetain);
    m_disableCancel->setEnabled(!m_isDisablingRetain);
    m_disableConfirm->setEnabled(canConfirmDisableRetain());
    m_disableProgressRow->setVisible(m_isDisablingRetain);
    m_disableProgress->setValue(sliderPosition(m_disableRetainProgress));
}

} // namespace orvella
