/*
 * Runs the dialog that turns the model's pending segments into a new speaker. The name lives in
 * the model: typing writes it there, and the model's change signals bring the field, the summary
 * and the error row up to date. Create and Return both lead to createSpeaker, which refuses an
 * empty name, offers to reassign the segments when the name is taken, or else starts an
 * asynchronous creation. While that work runs, one flag blocks a second start and makes a cancel
 * wait until it has finished. Every coroutine checks that the dialog still exists after waiting.
 */
#include "viewer/NewSpeakerSheet.h"

#include "platform/DialogPresenter.h"
#include "platform/SymbolImage.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/ViewerClock.h"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace orvella {

namespace {

// Segment texts, names and error messages may contain markup characters. QLabel would otherwise
// guess the format and could render "<b>" as bold instead of showing it.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void useSecondaryColor(QWidget *widget, double alpha = 1.0)
{
    QPalette palette = widget->palette();
    QColor color = secondaryLabelColor(palette);
    color.setAlphaF(float(color.alphaF() * alpha));
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// Two points smaller than the widget's font but never below 6: 11 becomes 9, 7 becomes 6.
void useCaptionFont(QWidget *widget)
{
    QFont font = widget->font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() - 2));
    widget->setFont(font);
}

} // namespace

QString NewSpeakerSheet::formatTime(double seconds)
{
    return viewerclock::formatClock(seconds);
}

// Below a minute the result has one decimal, as in "4.2s"; from 60 seconds on it has minutes and
// whole seconds.
QString NewSpeakerSheet::formatDuration(double seconds)
{
    // Values that are not finite or do not fit a whole number of seconds read as nothing.
    if (!std::isfinite(seconds) || std::abs(seconds) > double(std::numeric_limits<qint32>::max()))
        return QStringLiteral("0.0s");
    if (seconds >= 60) {
        // The fraction is cut off, not rounded: 125.9 gives 125, shown as "2m 5s". The range check
        // above keeps the conversion within bounds.
        const qint64 whole = qint64(seconds);
        return QStringLiteral("%1m %2s").arg(whole / 60).arg(whole % 60);
    }
    return QString::number(seconds, 'f', 1) + QLatin1Char('s');
}

// Compares without regard to case or surrounding spaces, so " guest" finds "Guest". The first
// match in list order wins. A blank name would match a stored blank one, so createSpeaker rejects
// empty names before asking.
std::optional<core::StoredSpeaker> NewSpeakerSheet::speakerNamed(const QList<core::StoredSpeaker> &speakers, const QString &name)
{
    const QString wanted = name.trimmed();
    for (const core::StoredSpeaker &speaker : speakers) {
        if (speaker.name.trimmed().compare(wanted, Qt::CaseInsensitive) == 0)
            return speaker;
    }
    return std::nullopt;
}

// Lays the widgets out from top to bottom, then connects to the model, and finally fills
// everything in through refreshSummary and refresh. Both need all the widgets to exist, so they
// come last. A null model leaves the sheet empty with Create disabled.
NewSpeakerSheet::NewSpeakerSheet(SessionViewerViewModel *model, DialogPresenter *dialogs, QWidget *parent)
    : QDialog(parent)
    , m_model(model)
    , m_dialogs(dialogs)
{
    setObjectName(QStringLiteral("new-speaker-sheet"));
    setWindowTitle(tr("New Speaker", "Title for new speaker sheet"));
    setAccessibleName(windowTitle());
    setFixedWidth(kWidth);

    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);

    auto *title = plainLabel(windowTitle(), this);
    title->setObjectName(QStringLiteral("new-speaker-title"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    // What was selected: the one segment's text, or how many, and the first one's time.
    auto *box = new QGroupBox(this);
    box->setObjectName(QStringLiteral("new-speaker-selection"));
    m_summaryBox = box;
    {
        auto *inner = new QVBoxLayout(box);
        inner->setSpacing(4);
        m_summary = plainLabel(QString(), box);
        m_summary->setObjectName(QStringLiteral("new-speaker-summary"));
        m_summary->setWordWrap(true);
        useSecondaryColor(m_summary);
        inner->addWidget(m_summary);
        m_timing = plainLabel(QString(), box);
        m_timing->setObjectName(QStringLiteral("new-speaker-timing"));
        useCaptionFont(m_timing);
        useSecondaryColor(m_timing, 0.7);
        inner->addWidget(m_timing);
    }
    column->addWidget(box);

    auto *nameRow = new QHBoxLayout;
    auto *nameLabel = plainLabel(tr("Name:", "Label for speaker name input"), this);
    nameRow->addWidget(nameLabel);
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("new-speaker-name"));
    m_name->setAccessibleName(tr("Name", "Accessible name of the speaker name field"));
    m_name->setPlaceholderText(tr("Enter speaker name", "Placeholder for speaker name"));
    nameLabel->setBuddy(m_name);
    // Lets eventFilter see Return before the field and the dialog do.
    m_name->installEventFilter(this);
    nameRow->addWidget(m_name, 1);
    column->addLayout(nameRow);
    // textEdited fires only for the user's own edits, not for setText, so a name coming from the
    // model is not sent back to it.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (!m_model)
            return;
        // While this is set, the model's change signal leaves the field alone; rewriting the text
        // during typing would move the caret to the end.
        m_settingName = true;
        m_model->setNewSpeakerName(text);
        m_settingName = false;
        refresh();
    });

    // Puts an icon beside a label the caller has made and returns the row. Hiding the row hides
    // both, while the caller can keep its pointer to the label to change the text later.
    const auto iconRow = [this](const QString &symbol, const QColor &color, QLabel *text, const QString &name) {
        auto *row = new QWidget(this);
        row->setObjectName(name);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *icon = new QLabel(row);
        // The device pixel ratio keeps the icon sharp on high-density screens.
        icon->setPixmap(symbolPixmap(symbol, color, 12, devicePixelRatioF()));
        icon->setAlignment(Qt::AlignTop);
        layout->addWidget(icon, 0, Qt::AlignTop);
        text->setParent(row);
        text->setWordWrap(true);
        useCaptionFont(text);
        useSecondaryColor(text);
        layout->addWidget(text, 1);
        return row;
    };
    m_degradedRow = iconRow(QStringLiteral("info.circle"), secondaryLabelColor(palette()),
                            plainLabel(tr("This session's audio was compressed after speaker analysis. A new speaker created "
                                          "from it may be less reliable.",
                                          "Caption in the new speaker sheet when enrollment reads compressed audio"),
                                       this),
                            QStringLiteral("new-speaker-degraded"));
    column->addWidget(m_degradedRow);
    m_error = plainLabel(QString(), this);
    m_error->setObjectName(QStringLiteral("new-speaker-error-text"));
    m_errorRow = iconRow(QStringLiteral("exclamationmark.triangle.fill"), QColor(QStringLiteral("orange")), m_error,
                         QStringLiteral("new-speaker-error"));
    column->addWidget(m_errorRow);

    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    column->addWidget(line);

    auto *buttons = new QHBoxLayout;
    m_cancel = new QPushButton(tr("Cancel", "Cancel button"), this);
    m_cancel->setObjectName(QStringLiteral("new-speaker-cancel"));
    // Buttons in a dialog are auto-default unless told otherwise, and a focused Cancel would then
    // take over Return from Create.
    m_cancel->setAutoDefault(false);
    // Leads to the overridden reject(), the same way Escape and closing the window go, so each of
    // them waits for a running creation.
    connect(m_cancel, &QPushButton::clicked, this, &NewSpeakerSheet::reject);
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    m_create = new QPushButton(tr("Create", "Create speaker button"), this);
    m_create->setObjectName(QStringLiteral("new-speaker-create"));
    m_create->setDefault(true);
    connect(m_create, &QPushButton::clicked, this, &NewSpeakerSheet::createSpeaker);
    buttons->addWidget(m_create);
    column->addLayout(buttons);

    if (m_model) {
        SessionViewerViewModel *m = m_model;
        connect(m, &SessionViewerViewModel::newSpeakerNameChanged, this, [this] {
            // Writes only a differing text, since setText moves the caret even when nothing
            // changes.
            if (!m_settingName && m_model && m_name->text() != m_model->newSpeakerName())
                m_name->setText(m_model->newSpeakerName());
            refresh();
        });
        for (auto signal : {&SessionViewerViewModel::actionErrorMessageChanged,
                            &SessionViewerViewModel::newSpeakerEnrollmentIsDegradedChanged})
            connect(m, signal, this, &NewSpeakerSheet::refresh);
        connect(m, &SessionViewerViewModel::pendingNewSpeakerSegmentsChanged, this, &NewSpeakerSheet::refreshSummary);
        m_name->setText(m->newSpeakerName());
    }
    refreshSummary();
    refresh();
}

NewSpeakerSheet::~NewSpeakerSheet() = default;

// Also true while segments are being reassigned, because that sets m_creating too.
bool NewSpeakerSheet::isCreateDisabled() const
{
    return !m_model || m_model->newSpeakerName().trimmed().isEmpty() || m_creating;
}

// The sheet's own complaint about the name takes precedence over the model's message. It is
// dropped when a creation starts or the sheet is cancelled.
std::optional<QString> NewSpeakerSheet::shownError() const
{
    if (m_nameError)
        return m_nameError;
    return m_model ? m_model->actionErrorMessage() : std::nullopt;
}

// Shows what the speaker will be made from, and hides the box when nothing is pending. With
// several segments the text is their number, but the time and duration below are still those of
// the first.
void NewSpeakerSheet::refreshSummary()
{
    const QList<ViewerSegment> pending = m_model ? m_model->pendingNewSpeakerSegments() : QList<ViewerSegment>{};
    m_summaryBox->setVisible(!pending.isEmpty());
    if (pending.isEmpty())
        return;
    const ViewerSegment &first = pending.first();
    if (pending.size() > 1) {
        m_summary->setText(tr("%n segments selected", "Multi-segment selection indicator", int(pending.size())));
        // Lifts the three-line limit that an earlier single segment may have set.
        m_summary->setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        m_summary->setText(first.text);
        // At most three lines of the segment's text.
        m_summary->setMaximumHeight(m_summary->fontMetrics().lineSpacing() * 3);
    }
    m_timing->setText(formatTime(first.relativeTime) + QStringLiteral(" · ") + formatDuration(first.duration));
}

// Derives the button, the notice and the error row anew from the current state, so it can be
// called at any time and in any order. Call it after changing m_creating or m_nameError, which
// send no signal of their own.
void NewSpeakerSheet::refresh()
{
    m_create->setEnabled(!isCreateDisabled());
    m_degradedRow->setVisible(m_model && m_model->newSpeakerEnrollmentIsDegraded());
    const std::optional<QString> error = shownError();
    m_errorRow->setVisible(error.has_value());
    m_error->setText(error.value_or(QString()));
}

// Reached from the button and, through the event filter, from Return even while the button is
// disabled. It therefore checks everything itself and does not rely on isCreateDisabled.
void NewSpeakerSheet::createSpeaker()
{
    // Return while a creation runs, or while the offer to reassign is up, does nothing.
    if (!m_model || m_creating || m_alertShowing)
        return;
    // The trimmed name is the one compared and created, so surrounding spaces are not passed on.
    const QString name = m_model->newSpeakerName().trimmed();
    if (name.isEmpty()) {
        m_nameError = tr("Please enter a name for the speaker.", "Error when speaker name is empty");
        refresh();
        return;
    }
    // A name already taken never leads to a creation from here: the user is offered the existing
    // speaker, or, without a presenter, nothing happens.
    if (const std::optional<core::StoredSpeaker> existing = speakerNamed(m_model->knownSpeakers(), name)) {
        if (m_dialogs)
            runDuplicateAlert(*existing);
        return;
    }
    // Set before the model is touched, as its signals may call refresh, which must already find
    // the button disabled.
    m_creating = true;
    m_nameError.reset();
    // Removes the message of an earlier attempt, so that one shown afterwards belongs to this one.
    m_model->setActionErrorMessage(std::nullopt);
    refresh();
    runCreation(name);
}

// Waits for the model to create the speaker, then closes the sheet or leaves it open with the
// model's error. Expects createSpeaker to have checked the name and set m_creating; each path that
// finds the sheet still there clears that flag again.
QCoro::Task<> NewSpeakerSheet::runCreation(QString name)
{
    // The sheet may be destroyed during the wait. Members may be used after it only once this
    // pointer has been checked.
    QPointer<NewSpeakerSheet> self(this);
    QPointer<SessionViewerViewModel> model = m_model;
    const QList<ViewerSegment> segments = model->pendingNewSpeakerSegments();
    if (segments.isEmpty()) {
        m_creating = false;
        refresh();
        co_return;
    }
    auto creating = model->createNewSpeaker(segments, name);
    const bool created = co_await std::move(creating);
    if (!self)
        co_return;
    m_creating = false;
    // Looked at before the result: a cancel asked for meanwhile closes the sheet as cancelled,
    // even if the speaker was created.
    if (m_cancelRequested) {
        finishCancel();
        co_return;
    }
    if (created) {
        accept();
        co_return;
    }
    // The creation failed: Create becomes usable again for another try with the same name.
    refresh();
}

// Asks whether to use the existing speaker instead. The speaker is taken by value, because the
// coroutine's frame must hold it beyond the wait, when the caller's object is gone.
QCoro::Task<> NewSpeakerSheet::runDuplicateAlert(core::StoredSpeaker speaker)
{
    QPointer<NewSpeakerSheet> self(this);
    // Keeps createSpeaker from opening a second alert while this one waits for its answer.
    m_alertShowing = true;
    // One argument, the name as stored; the alert shows it as plain text.
    const QString message =
        tr("A speaker named \"%1\" already exists. Would you like to reassign this segment to them instead?",
           "Alert message for duplicate speaker name")
            .arg(speaker.name);
    auto asking = m_dialogs->alert(this, tr("Speaker Already Exists", "Alert title for duplicate speaker name"), message,
                                   {tr("Reassign", "Button to reassign segment to existing speaker"), tr("Cancel", "Cancel button")});
    const int choice = co_await std::move(asking);
    if (!self)
        co_return;
    m_alertShowing = false;
    // Choices count in the order of the buttons given above, so 0 is Reassign. With any other
    // answer the sheet stays open and the name can be changed.
    if (choice == 0) {
        auto reassigning = reassignToExisting(speaker);
        co_await std::move(reassigning);
    }
}

// Gives the pending segments to the existing speaker and closes the sheet. With nothing pending,
// or the model gone, it closes straight away.
QCoro::Task<> NewSpeakerSheet::reassignToExisting(core::StoredSpeaker speaker)
{
    QPointer<NewSpeakerSheet> self(this);
    QPointer<SessionViewerViewModel> model = m_model;
    if (!model || model->pendingNewSpeakerSegments().isEmpty()) {
        accept();
        co_return;
    }
    QSet<int> ids;
    for (const ViewerSegment &segment : model->pendingNewSpeakerSegments())
        ids.insert(segment.id);
    // Reassigning counts as a creation for the rest of the sheet: Create is disabled and reject()
    // does not close the dialog in the middle of it.
    m_creating = true;
    refresh();
    auto reassigning = model->reassignSegments(ids, speaker);
    co_await std::move(reassigning);
    if (!self)
        co_return;
    m_creating = false;
    // Closed whatever the outcome: a failure stays in the model, and the viewer shows it.
    if (isVisible())
        accept();
}

void NewSpeakerSheet::reject()
{
    // A creation in flight would still enrol the speaker: the sheet closes once it is done.
    if (m_creating) {
        // Only noted here; runCreation reads it when the model has finished and then calls
        // finishCancel.
        m_cancelRequested = true;
        return;
    }
    finishCancel();
}

// Does the actual closing, either straight from reject() or after a creation that was cancelled
// while running. The error, the pending segments and the name are cleared because they live in the
// model and would outlast this sheet.
void NewSpeakerSheet::finishCancel()
{
    if (m_model) {
        m_model->setActionErrorMessage(std::nullopt);
        m_model->setPendingNewSpeakerSegments({});
        m_model->setNewSpeakerName(QString());
    }
    m_nameError.reset();
    // Calls the base class, since the override would come back here. A sheet already hidden is not
    // rejected again.
    if (isVisible())
        QDialog::reject();
}

bool NewSpeakerSheet::eventFilter(QObject *watched, QEvent *event)
{
    // Return in the name field submits it, also while Create is disabled (an empty name is then
    // refused with its message); the dialog's default button does not see it a second time.
    if (watched == m_name && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Key_Enter is the one on the keypad. Other keys go on to the field as usual.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            createSpeaker();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void NewSpeakerSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Each time the sheet is shown, typing can start in the name field without a click.
    m_name->setFocus();
}

} // namespace orvella
