/*
 * Builds the inspector for one recorded session, with its fact rows and action buttons, and the
 * two placeholder views that take its place when no session or several are selected. The view
 * keeps its own copy of the session record, and rebuild() turns that copy into a fresh widget
 * tree, replacing the whole previous one. Model signals lead either to sessionsDidChange(), which
 * swaps the record and rebuilds, or to refreshActions(), which adjusts only the speaker button and
 * the error label. Clicks go the other way, as requests to the library model carrying the session
 * copied when the button was built.
 */
#include "sessions/SessionDetailView.h"

#include "core/ui/DateText.h"
#include "core/library/LibraryViewModel.h"
#include "library/LibraryCommandActions.h"
#include "library/LibraryCommands.h"
#include "platform/SymbolImage.h"
#include "sessions/SessionDetailTexts.h"
#include "sessions/SessionTasks.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvella {

namespace {

// The plain format stops QLabel from guessing at rich text: a comment or speaker name such as
// "<b>x</b>" appears letter by letter instead of in bold.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QString startText(const QDateTime &startedAt)
{
    return core::mediumDateShortTimeText(startedAt);
}

// Keeps a zero-size child at the lower-left corner of its button: the export menu opens there.
class LowerLeftAnchor : public QObject
{
public:
    // The filter is a child of the anchor, so it is destroyed with it and needs no other owner.
    // The anchor must itself be a child of the button, because the position is given in the
    // button's coordinates.
    LowerLeftAnchor(QWidget *anchor, QWidget *button)
        : QObject(anchor)
        , m_anchor(anchor)
    {
        button->installEventFilter(this);
        // Sets a first position at once; later ones come from resize events. A button 30 pixels
        // high puts the anchor at (0, 30).
        m_anchor->move(0, button->height());
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A resize event arrives after the geometry has changed, so height() is already the new
        // one.
        if (event->type() == QEvent::Resize)
            m_anchor->move(0, static_cast<QWidget *>(watched)->height());
        // False passes the event on, so the button still handles its own resize.
        return false;
    }

private:
    QWidget *m_anchor;
};

} // namespace

// The model pointer is read from m_inputs, which must stay declared before m_model, since members
// are initialised in declaration order. The model may be null: the details are still shown, but no
// signals are connected and the buttons do nothing.
SessionDetailView::SessionDetailView(core::LibrarySession session, std::optional<core::SessionSpeakerRegistry> speakerRegistry,
                                     Inputs inputs, QWidget *parent)
    : QScrollArea(parent)
    , m_session(std::move(session))
    , m_registry(std::move(speakerRegistry))
    , m_inputs(std::move(inputs))
    , m_model(m_inputs.model)
{
    setObjectName(QStringLiteral("session-detail-view"));
    setAccessibleName(tr("Session Info", "Inspector header for session details"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setMinimumWidth(200);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // With the resizable content above, this fits the rows to the width of the view, so long
    // values wrap instead of running off sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Must precede the connections: the slots use widgets that rebuild() creates.
    rebuild();
    if (m_model) {
        connect(m_model, &core::LibraryViewModel::isDiarizingChanged, this, &SessionDetailView::refreshActions);
        connect(m_model, &core::LibraryViewModel::diarizationErrorChanged, this, &SessionDetailView::refreshActions);
        // The record shown follows the library: a reload brings new sizes, comments, expiry.
        connect(m_model, &core::LibraryViewModel::sessionsChanged, this, &SessionDetailView::sessionsDidChange, Qt::QueuedConnection);
    }
}

// Looks for the shown session by id in the library's current list. If the id is gone, the last
// known record stays on screen.
void SessionDetailView::sessionsDidChange()
{
    if (!m_model)
        return;
    for (const core::LibrarySession &session : m_model->sessions()) {
        if (session.id != m_session.id)
            continue;
        // An equal record is skipped, as a rebuild would needlessly throw away the widgets and
        // with them any text the user has selected.
        if (session != m_session) {
            m_session = session;
            rebuild();
        }
        return;
    }
}

// Changes just the one label, without a rebuild. The registry is stored as well, so that a later
// rebuild() shows the same names.
void SessionDetailView::setSpeakerRegistry(const std::optional<core::SessionSpeakerRegistry> &registry)
{
    if (registry == m_registry)
        return;
    m_registry = registry;
    if (m_speakersValue)
        m_speakersValue->setText(speakersText(m_session, m_registry));
}

// The key is the row's object name, such as "session-detail-duration", not its visible title, so
// the lookup does not depend on the language. Optional rows, such as "session-detail-audio" for a
// session without audio, give an empty string.
QString SessionDetailView::detailValue(const QString &rowObjectName) const
{
    if (auto *row = m_content->findChild<QWidget *>(rowObjectName)) {
        if (auto *value = row->findChild<QLabel *>(QStringLiteral("session-detail-value")))
            return value->text();
    }
    return {};
}

// Adds one row to the given layout: the icon at the left, the title above the value at the right.
// The two labels have the same object names in every row, so a value has to be looked up within
// its row; the row is returned for that purpose.
QWidget *SessionDetailView::detailRow(QVBoxLayout *into, const QString &name, const QString &icon, const QString &title,
                                      const QString &value)
{
    auto *row = new QWidget(m_content);
    row->setObjectName(name);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *symbol = new QLabel(row);
    symbol->setPixmap(symbolPixmap(icon, secondaryLabelColor(palette()), 16, devicePixelRatioF()));
    symbol->setFixedWidth(20);
    symbol->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    // Top alignment keeps the icon beside the title when the value wraps over several lines.
    layout->addWidget(symbol, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel *titleLabel = plainLabel(title, row);
    titleLabel->setObjectName(QStringLiteral("session-detail-title"));
    titleLabel->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(titleLabel);
    QLabel *valueLabel = plainLabel(value, row);
    valueLabel->setObjectName(QStringLiteral("session-detail-value"));
    valueLabel->setWordWrap(true);
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Ties the value to its title for assistive technology, which otherwise meets two unrelated
    // labels.
    valueLabel->setAccessibleDescription(title);
    texts->addWidget(valueLabel);
    layout->addLayout(texts, 1);
    into->addWidget(row);
    return row;
}

// Creates the complete content from m_session and m_registry and points the widget members at the
// new widgets. The old tree lives until setWidget() near the end, so nothing here may reuse a
// widget from an earlier build.
void SessionDetailView::rebuild()
{
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("session-detail-content"));
    auto *stack = new QVBoxLayout(m_content);
    stack->setSpacing(16);

    QLabel *header = plainLabel(tr("Session Info", "Inspector header for session details"), m_content);
    header->setObjectName(QStringLiteral("session-detail-header"));
    QFont headerFont = header->font();
    headerFont.setBold(true);
    header->setFont(headerFont);
    header->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(header);
    stack->addWidget(divider(m_content));

    auto *details = new QVBoxLayout;
    details->setSpacing(12);
    const QLocale locale;
    detailRow(details, QStringLiteral("session-detail-date"), QStringLiteral("calendar"), tr("Date", "Session detail: date label"),
              startText(m_session.startedAt));
    detailRow(details, QStringLiteral("session-detail-duration"), QStringLiteral("clock"),
              tr("Duration", "Session detail: duration label"), formatDuration(m_session.duration, locale));
    // The two warning rows exist only when their flag is set; a complete recording shows neither.
    if (m_session.systemAudioCaptureIncomplete)
        detailRow(details, QStringLiteral("session-detail-capture"), QStringLiteral("exclamationmark.triangle.fill"),
                  tr("Capture", "Session detail: capture completeness label"),
                  tr("System audio incomplete", "Session detail: system audio capture or saved audio was incomplete"));
    if (m_session.transcriptionIncomplete)
        detailRow(details, QStringLiteral("session-detail-transcription"), QStringLiteral("exclamationmark.bubble.fill"),
                  tr("Transcript"), tr("Transcription may be incomplete"));
    QWidget *speakers = detailRow(details, QStringLiteral("session-detail-speakers"), QStringLiteral("person.2"),
                                  tr("Speakers", "Session detail: speakers label"), speakersText(m_session, m_registry));
    // Kept so that setSpeakerRegistry() can replace the text later. It has to be taken anew on
    // each build, since the previous label is deleted with its tree.
    m_speakersValue = speakers->findChild<QLabel *>(QStringLiteral("session-detail-value"));
    detailRow(details, QStringLiteral("session-detail-comment"), QStringLiteral("text.bubble"),
              tr("Comment", "Session detail: comment label"), sessionCommentText(m_session));
    detailRow(details, QStringLiteral("session-detail-transcript"), QStringLiteral("doc.text"),
              tr("Transcript", "Session detail: transcript label"), fileByteCount(m_session.transcriptSize, locale));
    // The size and expiry share a layout of their own with a spacing of 4 instead of 12, so that
    // they read as one entry. A missing size is shown as zero bytes.
    if (m_session.hasAudio()) {
        auto *audio = new QVBoxLayout;
        audio->setSpacing(4);
        detailRow(audio, QStringLiteral("session-detail-audio"), QStringLiteral("speaker.wave.2.fill"),
                  tr("Audio", "Session detail: audio label"), fileByteCount(m_session.audioSize.value_or(0), locale));
        if (m_session.audioExpiresAt) {
            QLabel *expiry = plainLabel(audioExpiryText(*m_session.audioExpiresAt, locale), m_content);
            expiry->setObjectName(QStringLiteral("session-detail-audio-expiry"));
            expiry->setForegroundRole(QPalette::PlaceholderText);
            // Lines the expiry up with the value above it: 20 for the icon column plus 8 for the
            // row's spacing makes 28.
            expiry->setContentsMargins(28, 0, 0, 0);
            audio->addWidget(expiry);
        }
        details->addLayout(audio);
    }
    stack->addLayout(details);
    stack->addWidget(divider(m_content));

    auto *actions = new QVBoxLayout;
    actions->setSpacing(8);
    // The click handlers capture these copies and not the view's members. The guarded pointer
    // turns null if the model is destroyed first. The session copy cannot fall behind m_session,
    // because sessionsDidChange() rebuilds the buttons whenever it replaces the record.
    QPointer<core::LibraryViewModel> model = m_model;
    const core::LibrarySession session = m_session;
    const QColor ink = palette().color(QPalette::ButtonText);
    // Buttons appear from top to bottom in the order of these calls. The title also becomes the
    // accessible name, which the comment button below has to override.
    auto button = [&](const QString &title, const QString &icon, const char *name) {
        auto *created = new QPushButton(symbolIcon(icon, ink), title, m_content);
        created->setObjectName(QLatin1String(name));
        created->setAccessibleName(title);
        created->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        actions->addWidget(created);
        return created;
    };
    // Comment actions are left out entirely while the session is active, rather than disabled; the
    // rebuild after the record changes brings them in.
    if (!m_session.isActive) {
        QString commentTitle = libraryCommentActionTitle(m_session);
        // Doubling makes an ampersand visible, where a single one would mark a keyboard mnemonic.
        // replace() changes commentTitle in place, which is why the accessible name is fetched
        // again below: "A & B" is drawn from "A && B", but should be read out with one ampersand.
        QPushButton *comment = button(commentTitle.replace(QLatin1Char('&'), QStringLiteral("&&")), QStringLiteral("text.bubble"),
                                      "session-detail-comment-button");
        comment->setAccessibleName(libraryCommentActionTitle(m_session));
        connect(comment, &QPushButton::clicked, this, [model, session] {
            if (model)
                model->setCommentEditorSession(session);
        });
        if (m_session.hasComment()) {
            QPushButton *clear = button(tr("Clear Comment", "Button to clear session comment"), QStringLiteral("trash"),
                                        "session-detail-clear-comment");
            connect(clear, &QPushButton::clicked, this, [model, session] {
                if (model)
                    runDetached(model->clearSessionComment(session));
            });
        }
    }
    m_editSpeakers = button(tr("Edit Speakers", "Button to edit session speakers"), QStringLiteral("person.crop.circle.badge.plus"),
                            "session-detail-edit-speakers");
    connect(m_editSpeakers, &QPushButton::clicked, this, [model, session] {
        if (model)
            runDetached(model->editSpeakers(session));
    });
    m_export = button(tr("Export", "Session inspector export menu"), QStringLiteral("square.and.arrow.up"), "session-detail-export");
    m_exportAnchor = new QWidget(m_export);
    m_exportAnchor->setObjectName(QStringLiteral("session-detail-export-anchor"));
    // The anchor lies on the button and must not take clicks meant for it.
    m_exportAnchor->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_exportAnchor->resize(0, 0);
    new LowerLeftAnchor(m_exportAnchor, m_export);
    connect(m_export, &QPushButton::clicked, this, &SessionDetailView::presentExportMenu);
    m_diarizationError = plainLabel(QString(), m_content);
    m_diarizationError->setObjectName(QStringLiteral("session-detail-diarization-error"));
    m_diarizationError->setWordWrap(true);
    QPalette errorPalette = m_diarizationError->palette();
    // QLabel draws its text in the WindowText role, so changing this one colour is enough; the
    // rest of the palette stays as inherited.
    errorPalette.setColor(QPalette::WindowText, Qt::red);
    m_diarizationError->setPalette(errorPalette);
    actions->addWidget(m_diarizationError);
    stack->addLayout(actions);
    stack->addStretch(1);
    // The scroll area takes ownership of the new content and deletes the old one, so pointers into
    // the previous tree are invalid from here on.
    setWidget(m_content);
    // New widgets know nothing of the model's state: without this call, a rebuild during an
    // analysis would leave Edit Speakers enabled.
    refreshActions();
}

// Brings the speaker button and the error label in line with the model. It runs on either analysis
// signal and after each rebuild, and reads both states every time, so the order in which the
// signals arrive does not matter.
void SessionDetailView::refreshActions()
{
    if (!m_model)
        return;
    m_editSpeakers->setEnabled(!m_model->isDiarizing());
    const std::optional<QString> error = m_model->diarizationError();
    m_diarizationError->setText(error.value_or(QString()));
    // A hidden label takes no room in the layout, so no gap is left when there is no error.
    m_diarizationError->setVisible(error.has_value());
}

// Asks for the configured format at each click, so a changed setting counts the next time the menu
// opens. Without a callback, the format of a default configuration is used. The handler holds its
// own session copy, so the export concerns the session shown at the click, even if the record
// changes while the menu is open.
void SessionDetailView::presentExportMenu()
{
    QPointer<core::LibraryViewModel> model = m_model;
    const core::LibrarySession session = m_session;
    const core::OutputFormat configured =
        m_inputs.configuredOutputFormat ? m_inputs.configuredOutputFormat() : core::OrvellaConfiguration().outputFormat;
    // The member is a guarded pointer, so exportMenu() returns null once the menu has been
    // destroyed.
    m_exportMenu = SessionExportMenuItems::present(m_exportAnchor, configured, [model, session](core::ExportFormat format) {
        if (model)
            runDetached(model->exportSession(session, format));
    });
}

// ---- Placeholders -------------------------------------------------------------------------------------------

NoSessionSelectedView::NoSessionSelectedView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("no-session-selected"));
    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto *icon = new QLabel(this);
    icon->setPixmap(symbolPixmap(QStringLiteral("doc.text"), secondaryLabelColor(palette()), 32, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    QLabel *title = plainLabel(tr("No Session Selected", "Placeholder when no session selected"), this);
    title->setObjectName(QStringLiteral("no-session-selected-title"));
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);
    QLabel *description = plainLabel(tr("Select a session to view its details.", "Instruction to select a session"), this);
    description->setObjectName(QStringLiteral("no-session-selected-description"));
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    description->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(description);
    layout->addStretch(1);
}

// Takes a count and a total worked out by the caller and shows them as they were at construction;
// nothing here updates them, so a changed selection needs a new view.
MultipleSessionsSelectedView::MultipleSessionsSelectedView(int count, qint64 totalSize, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("multiple-sessions-selected"));
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->addStretch(1);
    auto *icon = new QLabel(this);
    icon->setPixmap(symbolPixmap(QStringLiteral("doc.on.doc"), secondaryLabelColor(palette()), 40, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    QString countText = tr("%1 Sessions Selected", "Multiple sessions selected count");
    // Filled in by hand to get the locale's digit grouping, which a plain %1 passed to arg() would
    // not give: 1200 becomes "1,200" in US English.
    countText.replace(QStringLiteral("%1"), QLocale().toString(count));
    QLabel *title = plainLabel(countText, this);
    title->setObjectName(QStringLiteral("multiple-sessions-selected-count"));
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);
    QLabel *size = plainLabel(fileByteCount(totalSize), this);
    size->setObjectName(QStringLiteral("multiple-sessions-selected-size"));
    size->setAlignment(Qt::AlignCenter);
    size->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(size);
    layout->addStretch(1);
}

} // namespace orvella
