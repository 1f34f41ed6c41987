/*
 * Builds the contents of two download windows on top of a shared download model and keeps them in
 * step with it. One view states the size still to fetch and either cancels or starts the flow; the
 * other follows the running flow and closes its window once it completes. Both redraw from the
 * model whenever it emits its change signal, so no download data is kept here except the last
 * state seen. The model is held by a guarded pointer, and each use copes with it being null. A
 * zero-size helper widget in each layout brings the window forward on first show.
 */
#include "menubar/ModelDownloadViews.h"

#include "platform/SymbolImage.h"
#include "platform/ActivationPolicy.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace orvella {

namespace {

// The width is fixed and the height a lower bound. With margins of 18 on each side, the contents
// get 420 - 36 = 384 pixels of width to wrap in.
constexpr QSize kFrameSize(420, 156);

// Plain text format stops Qt from detecting markup, so a problem or failure message containing
// "<b>" is shown literally instead of being rendered.
QLabel *plainLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFont headlineFont(const QWidget *widget)
{
    QFont font = widget->font();
    font.setBold(true);
    return font;
}

QFont captionFont(const QWidget *widget)
{
    QFont font = widget->font();
    // Scales the widget's own font, so captions follow the system size: 10 points become 8.5.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

void setSecondaryColor(QLabel *label)
{
    // The colour is set for all three groups because a palette keeps them separately; with only
    // the active one set, the text would change colour when the window loses focus.
    QPalette palette = label->palette();
    const QColor secondary = secondaryLabelColor(palette);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::WindowText, secondary);
    label->setPalette(palette);
}

QVBoxLayout *installFrame(QWidget *view)
{
    // The frame's height is a minimum: a failure message with large system fonts still shows
    // its three lines.
    view->setFixedWidth(kFrameSize.width());
    view->setMinimumHeight(kFrameSize.height());
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(12);
    return layout;
}

// Ties a key to a button by clicking it, so key and mouse run the same slot and a disabled button
// ignores the key too. The window context makes the key work wherever the focus is inside the
// window, and the view owns the shortcut.
void bindKey(QWidget *view, QKeySequence key, QPushButton *button)
{
    auto *shortcut = new QShortcut(key, view);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, button, &QPushButton::click);
}

} // namespace

// ---- WindowAccessorForDownload ----------------------------------------------------------------

WindowAccessorForDownload::WindowAccessorForDownload(bool shouldActivate, ActivationPolicyState *activationPolicy,
                                                     QWidget *parent)
    : QWidget(parent)
    , m_shouldActivate(shouldActivate)
    , m_activationPolicy(activationPolicy)
{
    setObjectName(QStringLiteral("download-window-accessor"));
    // Takes no space itself; it sits in the layout only to receive the window's first show event.
    setFixedSize(0, 0);
}

void WindowAccessorForDownload::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_made)
        return;
    // Set before the request is tested, so the first show settles the matter: a window hidden and
    // shown again is not brought forward a second time, whether or not the first show did so.
    m_made = true;
    if (!m_shouldActivate)
        return;
    // After the window is on screen.
    QTimer::singleShot(0, this, &WindowAccessorForDownload::activate);
}

void WindowAccessorForDownload::activate()
{
    // Without an enclosing window, window() returns this widget itself, and there is nothing to
    // bring forward. A missing policy state skips only the policy change; the window is still
    // raised.
    QWidget *top = window();
    if (!top || top == this)
        return;
    if (m_activationPolicy && !m_activationPolicy->isRegular())
        m_activationPolicy->setPolicy(ActivationPolicy::Regular);
    // The theme lookup gives a null icon when the theme has no entry for the desktop file name;
    // the current application icon is then kept rather than blanked.
    const QIcon applicationIcon = QIcon::fromTheme(QGuiApplication::desktopFileName());
    if (!applicationIcon.isNull())
        QApplication::setWindowIcon(applicationIcon);
    top->raise();
    top->activateWindow();
}

// ---- ModelDownloadView ------------------------------------------------------------------------

ModelDownloadView::ModelDownloadView(ModelDownloadModel *model, OpenWindow openWindow,
                                     ActivationPolicyState *activationPolicy, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_openWindow(std::move(openWindow))
{
    setObjectName(QStringLiteral("model-download-view"));
    QVBoxLayout *layout = installFrame(this);

    QLabel *title = plainLabel(this);
    title->setObjectName(QStringLiteral("model-download-title"));
    title->setText(tr("Download Required", "Title for required model download dialog"));
    title->setFont(headlineFont(this));
    layout->addWidget(title);

    m_problem = plainLabel(this);
    m_problem->setObjectName(QStringLiteral("model-download-problem"));
    m_problem->setAccessibleName(tr("Model problem", "Accessibility label of the text that says why the model cannot be used"));
    m_problem->setWordWrap(true);
    m_problem->hide();
    layout->addWidget(m_problem);

    m_message = plainLabel(this);
    m_message->setObjectName(QStringLiteral("model-download-message"));
    m_message->setWordWrap(true);
    setSecondaryColor(m_message);
    layout->addWidget(m_message);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 2, 0, 0);
    buttons->addStretch(1);
    auto *later = new QPushButton(tr("Later", "Button to defer required model download"), this);
    later->setObjectName(QStringLiteral("model-download-later"));
    auto *download = new QPushButton(tr("Download Now", "Button to start required model downloads"), this);
    download->setObjectName(QStringLiteral("model-download-now"));
    // The default button shows what Return does. Return and the keypad's Enter are distinct key
    // codes in Qt, so each is bound separately below.
    download->setDefault(true);
    buttons->addWidget(later);
    buttons->addWidget(download);
    layout->addLayout(buttons);
    layout->addStretch(1);
    bindKey(this, QKeySequence(Qt::Key_Escape), later);
    bindKey(this, QKeySequence(Qt::Key_Return), download);
    bindKey(this, QKeySequence(Qt::Key_Enter), download);
    connect(later, &QPushButton::clicked, this, &ModelDownloadView::later);
    connect(download, &QPushButton::clicked, this, &ModelDownloadView::downloadNow);

    // Evaluated once, at construction: with no model pending, the window closes itself on show and
    // should not pull the application forward first.
    layout->addWidget(new WindowAccessorForDownload(anyModelPending(), activationPolicy, this));

    if (m_model)
        connect(m_model, &ModelDownloadModel::changed, this, &ModelDownloadView::refresh);
    // Runs last because it writes into the labels created above. The change signal only reports
    // later changes, so the initial text has to be filled in here.
    refresh();
}

bool ModelDownloadView::anyModelPending() const
{
    // Tests whether a size is present, not whether it is above zero: a pending model reported with
    // 0 MB still counts as pending.
    return m_model && (m_model->modelToDownloadSizeMB() || m_model->speakerModelToDownloadSizeMB());
}

int ModelDownloadView::totalDownloadSizeInMB() const
{
    if (!m_model)
        return 0;
    // A model that need not be downloaded has no size and adds nothing. With 480 MB and 30 MB
    // pending the sum is 510, which the message shows as 0.51 GB.
    return m_model->modelToDownloadSizeMB().value_or(0) + m_model->speakerModelToDownloadSizeMB().value_or(0);
}

QString ModelDownloadView::formattedSizeInGB(int megabytes)
{
    // Divides by 1000, not 1024, and rounds to two decimals: 1536 MB gives "1.54".
    return QString::asprintf("%.2f", megabytes / 1000.0);
}

void ModelDownloadView::refresh()
{
    // A model that is there but cannot be loaded is downloaded again; the window says why.
    const QString problem = m_model ? m_model->modelProblem() : QString();
    m_problem->setText(problem);
    // The label is hidden when there is no problem, so that its empty row takes no room in the
    // layout.
    m_problem->setVisible(!problem.isEmpty());
    m_message->setText(tr("To capture speech, a one-time download of %1 GB is needed.",
                          "Required model download message with approximate total size in GB")
                           .arg(formattedSizeInGB(totalDownloadSizeInMB())));
}

void ModelDownloadView::showEvent(QShowEvent *event)
{
    // Nothing pending means nothing to ask, so the window closes again. The zero timer puts this
    // off until the show event has been handled, and with the view as its context it does not fire
    // if the view is destroyed first.
    QWidget::showEvent(event);
    if (!anyModelPending())
        QTimer::singleShot(0, this, &ModelDownloadView::dismiss);
}

// Cancels both downloads separately, since either one may be pending, and then closes the window.
// If the model is gone, only the closing remains.
void ModelDownloadView::later()
{
    if (m_model) {
        m_model->cancelModelDownload();
        m_model->cancelSpeakerModelDownload();
    }
    dismiss();
}

// The flow is started before the progress window is requested, so a progress view created by the
// callback reads the state of a flow already under way. This window closes last, after its
// successor has been asked for.
void ModelDownloadView::downloadNow()
{
    if (m_model)
        m_model->startRequiredModelsDownloadFlow();
    if (m_openWindow)
        m_openWindow(QStringLiteral("model-download-progress"));
    dismiss();
}

void ModelDownloadView::dismiss()
{
    if (QWidget *top = window())
        top->close();
}

// ---- ModelDownloadProgressView ----------------------------------------------------------------

ModelDownloadProgressView::ModelDownloadProgressView(ModelDownloadModel *model, ActivationPolicyState *activationPolicy,
                                                     QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("model-download-progress-view"));
    QVBoxLayout *layout = installFrame(this);

    m_status = plainLabel(this);
    m_status->setObjectName(QStringLiteral("model-download-status"));
    m_status->setFont(headlineFont(this));
    layout->addWidget(m_status);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("model-download-progress-bar"));
    // A thousand steps let the bar move in tenths of a percent, finer than the whole percentages
    // in the label below it.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    layout->addWidget(m_progress);

    m_percentage = plainLabel(this);
    m_percentage->setObjectName(QStringLiteral("model-download-percentage"));
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(captionFont(this).pointSizeF());
    m_percentage->setFont(digits);
    setSecondaryColor(m_percentage);
    layout->addWidget(m_percentage);

    m_failure = plainLabel(this);
    m_failure->setObjectName(QStringLiteral("model-download-failure"));
    m_failure->setFont(captionFont(this));
    m_failure->setWordWrap(true);
    // Reserves three caption lines whatever the message's length, so the window grows by a fixed
    // amount: a line spacing of 15 pixels gives 45.
    m_failure->setFixedHeight(QFontMetrics(m_failure->font()).lineSpacing() * 3);
    m_failure->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSecondaryColor(m_failure);
    layout->addWidget(m_failure);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Cancel", "Button to cancel required model download"), this);
    cancel->setObjectName(QStringLiteral("model-download-cancel"));
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    layout->addStretch(1);
    bindKey(this, QKeySequence(Qt::Key_Escape), cancel);
    connect(cancel, &QPushButton::clicked, this, &ModelDownloadProgressView::cancel);

    layout->addWidget(new WindowAccessorForDownload(true, activationPolicy, this));

    if (m_model) {
        // Records the starting state before any signal arrives, so that handleChange compares
        // against what was true on opening. A view opened on an already completed download
        // therefore does not close on the next unrelated signal.
        m_lastState = m_model->requiredModelsDownloadState();
        connect(m_model, &ModelDownloadModel::changed, this, &ModelDownloadProgressView::handleChange);
    }
    refresh();
}

QString ModelDownloadProgressView::statusText(const RequiredModelsDownloadState &state)
{
    switch (state.kind) {
    case RequiredModelsDownloadState::Kind::idle:
        return tr("Preparing download", "Status text while preparing required model downloads");
    case RequiredModelsDownloadState::Kind::downloadingTranscription:
        return tr("Downloading transcription model", "Status text while downloading transcription model");
    case RequiredModelsDownloadState::Kind::downloadingSpeakerRecognition:
        return tr("Downloading speaker recognition model", "Status text while downloading speaker recognition model");
    case RequiredModelsDownloadState::Kind::completed:
        return tr("Download complete", "Status text when required model downloads are complete");
    case RequiredModelsDownloadState::Kind::failed:
        return tr("Download failed", "Status text when required model downloads fail");
    }
    // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
    // that check enum switches warn when a new kind has no text.
    return {};
}

void ModelDownloadProgressView::refresh()
{
    const RequiredModelsDownloadState state = m_model ? m_model->requiredModelsDownloadState() : RequiredModelsDownloadState{};
    // Clamped because the bar ignores values outside its range: 1.2 would become 1200 and leave
    // the old position standing.
    const double progress = m_model ? std::clamp(m_model->requiredModelsDownloadProgress(), 0.0, 1.0) : 0.0;
    m_status->setText(statusText(state));
    // Bar and label round separately: 0.4567 sets the bar to 457 and the label to 46 percent, and
    // 0.996 already reads 100 percent while the bar stands at 996.
    m_progress->setValue(int(std::lround(progress * 1000)));
    const QLocale locale = this->locale();
    m_percentage->setText(locale.toString(int(std::lround(progress * 100))) + locale.percent());
    const bool failed = state.kind == RequiredModelsDownloadState::Kind::failed;
    m_failure->setText(failed ? state.message : QString());
    // Compares with the label's own hidden flag, since isVisible() would be false for as long as
    // the window is not shown. The window is resized only when the flag flips, so ordinary
    // progress signals leave its size alone.
    if (m_failure->isVisibleTo(this) != failed) {
        m_failure->setVisible(failed);
        // The message's lines make room for themselves.
        if (QWidget *top = window(); top && top->isVisible())
            top->adjustSize();
    }
}

// Progress signals arrive with an unchanged state and merely redraw. The window closes only on the
// step into completion; a failure stays on screen so that its message can be read.
void ModelDownloadProgressView::handleChange()
{
    refresh();
    const RequiredModelsDownloadState state = m_model ? m_model->requiredModelsDownloadState() : RequiredModelsDownloadState{};
    const bool stateChanged = state != m_lastState;
    m_lastState = state;
    if (stateChanged && state.kind == RequiredModelsDownloadState::Kind::completed)
        dismiss();
}

// The percentage's digits and sign come from the widget's locale, so the text must be rebuilt when
// that locale changes.
void ModelDownloadProgressView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange)
        refresh();
}

void ModelDownloadProgressView::cancel()
{
    if (m_model)
        m_model->cancelRequiredModelsDownloadFlow();
    dismiss();
}

void ModelDownloadProgressView::dismiss()
{
    if (QWidget *top = window())
        top->close();
}

} // namespace orvella
