/*
 * Shows the review of a session's detected speakers and passes the user's edits on to the model.
 * The constructor builds the fixed parts once and connects the model's signals to refresh methods,
 * which read the model again instead of keeping copies of its state. Each speaker first gets an
 * empty slot of estimated height, and its card is built only when the slot comes near the visible
 * area. Edits travel from a card's callbacks to the model and return as signals that refresh
 * cards, header and buttons. Confirmations run as coroutines that wait for a dialog and then
 * report the answer to the model.
 */
#include "speakers/SpeakerAttributionView.h"

#include "core/ui/DateText.h"
#include "platform/DialogPresenter.h"
#include "platform/PlainToolTip.h"
#include "platform/SymbolImage.h"
#include "speakers/SpeakerAttributionFormat.h"
#include "speakers/SpeakerAttributionViewModel.h"
#include "speakers/SpeakerCardView.h"
#include "speakers/SpeakerTimelineView.h"
#include "speakers/UnassignedSpeechSection.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvella {

namespace Format = SpeakerAttributionFormat;

namespace {

// The height a card is given before it is built: about a card with a sample and a toggle.
constexpr int kEstimatedCardHeight = 190;

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Small, dimmed text for the header facts and the error line. Plain text format keeps characters
// such as "<" in a message from being read as markup.
QLabel *captionLabel(const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryLabelColor(palette));
    label->setPalette(palette);
    return label;
}

// The button shows no text, so the title serves both as tooltip and as accessible name. It is
// never an automatic default button, so Return in a dialog does not trigger it.
QPushButton *iconButton(const QString &objectName, const QString &symbol, const QString &title, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setIcon(symbolIcon(symbol, parent->palette().color(QPalette::ButtonText)));
    button->setAccessibleName(title);
    setPlainToolTip(button, title);
    button->setAutoDefault(false);
    return button;
}

} // namespace

// The model must exist before this view, since it is read and connected here without a null check.
// Without a re-run callback the More menu stays hidden, and without a dialog presenter no
// confirmation is shown.
SpeakerAttributionView::SpeakerAttributionView(SpeakerAttributionViewModel *model, std::function<void()> onRerunAnalysis,
                                               DialogPresenter *dialogs, QLocale locale, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_onRerunAnalysis(std::move(onRerunAnalysis))
    , m_dialogs(dialogs)
    , m_locale(std::move(locale))
{
    setObjectName(QStringLiteral("speaker-attribution-view"));
    setAccessibleName(tr("Identify Speakers", "Title for speaker attribution window"));
    setMinimumSize(500, 400);
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);

    // Header.
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("speaker-attribution-header"));
    auto *headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(32, 0, 32, 0);
    headerColumn->setSpacing(4);
    auto *titleRow = new QHBoxLayout;
    titleRow->addStretch(1);
    auto *title = new QLabel(accessibleName(), header);
    title->setObjectName(QStringLiteral("speaker-attribution-title"));
    title->setAccessibleName(title->text());
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    m_more = new QToolButton(header);
    m_more->setObjectName(QStringLiteral("speaker-attribution-more"));
    m_more->setText(tr("More"));
    m_more->setAccessibleName(m_more->text());
    setPlainToolTip(m_more, m_more->text());
    m_more->setIcon(symbolIcon(QStringLiteral("ellipsis.circle"), palette().color(QPalette::ButtonText)));
    m_more->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_more->setAutoRaise(true);
    m_more->setPopupMode(QToolButton::InstantPopup);
    auto *moreMenu = new QMenu(m_more);
    moreMenu->setObjectName(QStringLiteral("speaker-attribution-more-menu"));
    moreMenu->setAccessibleName(m_more->text());
    m_rerun = moreMenu->addAction(tr("Re-run Speaker Analysis…"));
    m_rerun->setObjectName(QStringLiteral("speaker-attribution-rerun"));
    connect(m_rerun, &QAction::triggered, this, [this] {
        // A menu opened before the state changed must still refuse.
        if (m_model->isSaving() || m_model->hasUnsavedEdits() || locked() || !m_onRerunAnalysis)
            return;
        m_onRerunAnalysis();
    });
    m_rerunNote = moreMenu->addAction(tr("Save or undo your changes before re-running analysis."));
    m_rerunNote->setObjectName(QStringLiteral("speaker-attribution-rerun-note"));
    // A disabled entry serves as an explanation inside the menu; refreshBottomBar shows it only
    // while there are unsaved edits.
    m_rerunNote->setEnabled(false);
    m_more->setMenu(moreMenu);
    titleRow->addWidget(m_more);
    headerColumn->addLayout(titleRow);
    auto *facts = new QHBoxLayout;
    facts->setSpacing(16);
    facts->addStretch(1);
    // Adds one icon and text pair to the facts row and returns both widgets. The callers keep just
    // the label, whose text refreshHeader sets later. It captures locals by reference, so it must
    // not outlive the constructor.
    const auto fact = [&](const QString &symbol, const QString &name) {
        auto *icon = new QLabel(header);
        icon->setObjectName(name + QStringLiteral("-icon"));
        icon->setPixmap(symbolPixmap(symbol, secondaryLabelColor(palette()), 12));
        auto *label = captionLabel(name, header);
        auto *pair = new QHBoxLayout;
        pair->setSpacing(4);
        pair->addWidget(icon);
        pair->addWidget(label);
        facts->addLayout(pair);
        return std::pair(icon, label);
    };
    m_date = fact(QStringLiteral("calendar"), QStringLiteral("speaker-attribution-date")).second;
    m_duration = fact(QStringLiteral("clock"), QStringLiteral("speaker-attribution-duration")).second;
    m_count = fact(QStringLiteral("person.2"), QStringLiteral("speaker-attribution-speaker-count")).second;
    facts->addStretch(1);
    headerColumn->addLayout(facts);
    column->addWidget(header);

    m_timeline = new SpeakerTimelineView(this);
    m_timeline->setOnSegmentTap([this](const core::SpeakerSegment &segment) {
        auto playing = m_model->playSegment(segment);
        Q_UNUSED(playing); // runs until the preview ends
    });
    column->addWidget(m_timeline);
    column->addWidget(divider(this));

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("speaker-attribution-scroll"));
    m_scroll->setAccessibleName(tr("Speakers"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFrameShape(QFrame::NoFrame);
    auto *cards = new QWidget;
    cards->setObjectName(QStringLiteral("speaker-attribution-cards"));
    m_cardsLayout = new QVBoxLayout(cards);
    m_cardsLayout->setSpacing(12);
    // The stretch stays last and takes up spare height, so the cards keep to the top. Everything
    // else is inserted by index in front of it.
    m_cardsLayout->addStretch(1);
    m_scroll->setWidget(cards);
    // Scrolling is one of the triggers that build missing cards; showing, resizing and a changed
    // speaker list are the others.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &SpeakerAttributionView::buildVisibleCards);
    column->addWidget(m_scroll, 1);
    // Decided once, at construction. With no unassigned speech the pointer stays null, which is
    // why later uses test it first.
    if (!m_model->unassignedSegments().isEmpty()) {
        m_unassigned = new UnassignedSpeechSection(m_model, m_locale, cards);
        // Index 0 is only its place for now: rebuildSlots inserts the speaker slots from index 0
        // on, which pushes this section below the cards.
        m_cardsLayout->insertWidget(0, m_unassigned);
    }

    m_errorRow = new QWidget(this);
    m_errorRow->setObjectName(QStringLiteral("speaker-attribution-error-row"));
    auto *errorLine = new QHBoxLayout(m_errorRow);
    auto *warning = new QLabel(m_errorRow);
    warning->setObjectName(QStringLiteral("speaker-attribution-error-icon"));
    warning->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), QColor(255, 149, 0), 12));
    errorLine->addWidget(warning);
    m_error = captionLabel(QStringLiteral("speaker-attribution-error"), m_errorRow);
    m_error->setWordWrap(true);
    errorLine->addWidget(m_error, 1);
    column->addWidget(m_errorRow);
    column->addWidget(divider(this));

    // Bottom bar.
    auto *bar = new QHBoxLayout;
    m_skip = new QPushButton(this);
    m_skip->setObjectName(QStringLiteral("speaker-attribution-skip"));
    setPlainToolTip(m_skip, tr("Keep default speaker names (Speaker 1, Speaker 2, etc.)", "Help text for skip all button"));
    m_skip->setAutoDefault(false);
    // The button has two roles. Before completion it skips the review through the model;
    // afterwards there is nothing left to skip, and it asks the owner to leave, if a handler is
    // set.
    connect(m_skip, &QPushButton::clicked, this, [this] {
        if (m_model->hasCompleted()) {
            if (onLeave)
                onLeave();
            return;
        }
        m_model->skipAll();
    });
    bar->addWidget(m_skip);
    m_undo = iconButton(QStringLiteral("speaker-attribution-undo"), QStringLiteral("arrow.uturn.backward"), tr("Undo"), this);
    connect(m_undo, &QPushButton::clicked, m_model, &SpeakerAttributionViewModel::undo);
    bar->addWidget(m_undo);
    m_redo = iconButton(QStringLiteral("speaker-attribution-redo"), QStringLiteral("arrow.uturn.forward"), tr("Redo"), this);
    connect(m_redo, &QPushButton::clicked, m_model, &SpeakerAttributionViewModel::redo);
    bar->addWidget(m_redo);
    bar->addStretch(1);
    m_apply = new QPushButton(this);
    m_apply->setObjectName(QStringLiteral("speaker-attribution-apply-matches"));
    setPlainToolTip(m_apply, tr("Names each speaker whose voice matches a remembered voice at 85% or higher",
                                "Help text for applying confident speaker matches"));
    m_apply->setAutoDefault(false);
    connect(m_apply, &QPushButton::clicked, m_model, &SpeakerAttributionViewModel::applyConfidentMatches);
    bar->addWidget(m_apply);
    m_save = new QPushButton(tr("Save Names", "Button to save speaker attributions"), this);
    m_save->setObjectName(QStringLiteral("speaker-attribution-save"));
    m_save->setAccessibleName(m_save->text());
    // No default button: Return in a name field must not save the review half typed.
    m_save->setAutoDefault(false);
    // After completion the model's save is not requested again; the click asks the owner to retry
    // storing, and is ignored while a store is still running.
    connect(m_save, &QPushButton::clicked, this, [this] {
        if (m_model->hasCompleted()) {
            if (onRetryStore && !m_storing)
                onRetryStore();
            return;
        }
        m_model->requestSave();
    });
    bar->addWidget(m_save);
    column->addLayout(bar);

    // The slots are matched to the new speaker list first, so that refreshCards finds a slot for
    // each speaker and none for a removed one.
    connect(m_model, &SpeakerAttributionViewModel::sessionChanged, this, [this] {
        rebuildSlots();
        refreshCards();
        refreshHeader();
        refreshBottomBar();
    });
    // The loop needs signals of one common type, because the braced list deduces a single member
    // pointer type. A signal with other parameters needs its own connect.
    for (auto signal : {&SpeakerAttributionViewModel::knownSpeakersChanged, &SpeakerAttributionViewModel::playingSegmentIdChanged,
                        &SpeakerAttributionViewModel::isSavingChanged})
        connect(m_model, signal, this, &SpeakerAttributionView::refreshCards);
    for (auto signal : {&SpeakerAttributionViewModel::knownSpeakersChanged, &SpeakerAttributionViewModel::undoEditsChanged,
                        &SpeakerAttributionViewModel::redoEditsChanged, &SpeakerAttributionViewModel::isSavingChanged,
                        &SpeakerAttributionViewModel::isAnalysisPreviewChanged,
                        &SpeakerAttributionViewModel::unassignedSelectionsChanged})
        connect(m_model, signal, this, &SpeakerAttributionView::refreshBottomBar);
    connect(m_model, &SpeakerAttributionViewModel::playingSegmentIdChanged, this,
            [this] { m_timeline->setPlayingSegmentId(m_model->playingSegmentId()); });
    connect(m_model, &SpeakerAttributionViewModel::errorMessageChanged, this, &SpeakerAttributionView::refreshErrorRow);
    // Queued, so a dialog opens from the event loop and not in the middle of the model call that
    // raised the flag. presentAlerts reads the flags again by then, so one that was withdrawn
    // meanwhile opens nothing.
    for (auto signal : {&SpeakerAttributionViewModel::showAnalysisReplacementConfirmationChanged,
                        &SpeakerAttributionViewModel::showLocalUserMergeConfirmationChanged,
                        &SpeakerAttributionViewModel::showDuplicateAlertChanged})
        connect(m_model, signal, this, &SpeakerAttributionView::presentAlerts, Qt::QueuedConnection);
    // Listens to focus across the whole application, since the unassigned section's name field is
    // recognised by comparing widgets. The cards report their own name fields through a callback.
    connect(qApp, &QApplication::focusChanged, this, &SpeakerAttributionView::onFocusChanged);

    // The signals announce only later changes, so the state the model already holds is read once
    // here. Slots come first, because the card refresh works on them.
    rebuildSlots();
    refreshCards();
    refreshHeader();
    refreshBottomBar();
    refreshErrorRow();
    updateShortcuts();
}

SpeakerAttributionView::~SpeakerAttributionView() = default;

// True while the result is being stored and, from completion on, for good as far as the model
// keeps that state. The model's own saving phase is not included; callers that need it test
// isSaving as well.
bool SpeakerAttributionView::locked() const { return m_storing || m_model->hasCompleted(); }

// Holds only cards that exist so far, in speaker order, so the list can be shorter than the
// session's speaker list.
QList<SpeakerCardView *> SpeakerAttributionView::builtCards() const
{
    QList<SpeakerCardView *> cards;
    for (const Slot &slot : m_slots) {
        if (slot.card)
            cards.append(slot.card);
    }
    return cards;
}

// Storing locks editing and the bottom buttons, so both are refreshed; an unchanged value costs
// nothing.
void SpeakerAttributionView::setStoring(bool storing)
{
    if (m_storing == storing)
        return;
    m_storing = storing;
    refreshCards();
    refreshBottomBar();
}

// An empty value clears the failure, and the row then falls back to the model's own message.
void SpeakerAttributionView::setStoreFailure(std::optional<QString> message)
{
    m_storeFailure = std::move(message);
    refreshErrorRow();
    refreshBottomBar();
}

// Brings the slots in line with the session's speakers, compared by identifier and order. A
// changed name leaves the identifiers equal, so the cards survive, along with the focus and cursor
// in a name field. If b is merged away from a, b, c, the lists differ and all slots are made anew,
// not only the missing one.
void SpeakerAttributionView::rebuildSlots()
{
    QStringList ids;
    for (const auto &speaker : m_model->session().speakers)
        ids.append(speaker.id);
    QStringList current;
    for (const Slot &slot : std::as_const(m_slots))
        current.append(slot.speakerId);
    if (ids == current)
        return;
    // A merge removed a speaker (or an undo brought one back): the cards are laid out anew.
    for (Slot &slot : m_slots)
        delete slot.container;
    // Each card was deleted with its container, as its child, so the entries that refer to them
    // have to go as well.
    m_slots.clear();
    int at = 0;
    for (const QString &id : ids) {
        Slot slot;
        slot.speakerId = id;
        slot.container = new QWidget;
        slot.container->setObjectName(QStringLiteral("speaker-card-slot"));
        auto *layout = new QVBoxLayout(slot.container);
        layout->setContentsMargins(0, 0, 0, 0);
        // An empty container would have next to no height, so all slots would crowd into the
        // visible area and every card would be built at once. The estimate spreads them out and
        // gives the scroll bar a plausible range.
        slot.container->setMinimumHeight(kEstimatedCardHeight);
        // Inserting also gives the container its parent. Counting up from 0 keeps speaker order
        // and leaves the unassigned section and the stretch behind the slots.
        m_cardsLayout->insertWidget(at++, slot.container);
        m_slots.append(slot);
    }
    // Deferred to the event loop so that the new slots can be laid out first. A hidden view skips
    // this, because showEvent schedules the same step.
    if (isVisible())
        QTimer::singleShot(0, this, &SpeakerAttributionView::buildVisibleCards);
}

QSize SpeakerAttributionView::sizeHint() const
{
    QSize hint = QWidget::sizeHint();
    // The scroll area asks for little of its own; the sheet asks for what it holds.
    const QSize cards = m_scroll->widget()->sizeHint();
    const int frame = 2 * m_scroll->frameWidth();
    // Swaps the scroll area's own height for that of its content. If the plain hint is 400, with
    // 100 of it for the scroll area, and the cards want 900, the result is 1200 plus the frame.
    hint.setHeight(hint.height() - m_scroll->sizeHint().height() + cards.height() + frame);
    // The vertical scroll bar's width is reserved even if it is not showing, so its appearance
    // does not squeeze the cards, which cannot scroll sideways.
    hint.setWidth(std::max(hint.width(), cards.width() + frame + m_scroll->verticalScrollBar()->sizeHint().width()));
    return hint.expandedTo(minimumSize());
}

// Builds the missing cards whose slots lie near the visible area. It can be called at any time:
// built slots are skipped, and a hidden view does nothing, as its geometry means little yet. Built
// cards stay until rebuildSlots replaces them.
void SpeakerAttributionView::buildVisibleCards()
{
    if (!isVisible())
        return;
    // The slots must have their places before they can be compared with the viewport.
    m_cardsLayout->activate();
    QWidget *viewport = m_scroll->viewport();
    // One screen ahead, so a short scroll finds its cards built.
    const QRect visible = viewport->rect().adjusted(0, 0, 0, viewport->height());
    bool built = false;
    for (Slot &slot : m_slots) {
        if (slot.card)
            continue;
        // Mapping to the viewport takes the scroll position into account. With a viewport 600
        // high, a slot starting at 1150 is built and one starting at 1250 waits; a slot scrolled
        // off above the top waits too.
        const QRect place(slot.container->mapTo(viewport, QPoint(0, 0)), slot.container->size());
        if (!visible.intersects(place))
            continue;
        const QString id = slot.speakerId;
        SpeakerCardView::Callbacks callbacks;
        // Looks the speaker up on each call, because a copy taken now would be out of date after
        // the first edit. For a speaker that is no longer in the session it returns nothing, and
        // the callbacks then leave the model alone.
        const auto speaker = [this, id]() -> std::optional<core::UnidentifiedSpeaker> {
            for (const auto &s : m_model->session().speakers) {
                if (s.id == id)
                    return s;
            }
            return std::nullopt;
        };
        callbacks.onPlay = [this](const core::SpeakerSegment &segment) {
            auto playing = m_model->playSegment(segment);
            Q_UNUSED(playing);
        };
        callbacks.onNameChange = [this, speaker](const QString &name) {
            if (const auto s = speaker())
                m_model->updateName(name, *s);
        };
        callbacks.onRememberToggle = [this, speaker] {
            if (const auto s = speaker())
                m_model->toggleRemember(*s);
        };
        callbacks.onMerge = [this, speaker](const core::UnidentifiedSpeaker &into) {
            if (const auto s = speaker())
                m_model->mergeSpeaker(*s, into);
        };
        callbacks.onIdentify = [this, speaker](const KnownSpeakerCandidate &candidate) {
            if (const auto s = speaker())
                m_model->identifySpeaker(*s, candidate);
        };
        callbacks.onMarkAsLocalUser = [this, speaker] {
            if (const auto s = speaker())
                m_model->markAsLocalUser(*s);
        };
        // A name field can lose its focus while this view is being destroyed. The guarded pointer
        // is null by then, which keeps the callback from touching members that are gone.
        QPointer<SpeakerAttributionView> self(this);
        callbacks.onNameFocusChange = [self, id](bool focused) {
            if (!self)
                return;
            // Identifiers are kept as a set, so the order in which one field gains and another
            // loses the focus does not matter.
            if (focused)
                self->m_focusedNameIds.insert(id);
            else
                self->m_focusedNameIds.remove(id);
            self->updateShortcuts();
        };
        // Only the speaker is filled in here; refreshCards below supplies the playing state, the
        // candidates and the lock for new cards.
        SpeakerCardView::Values values;
        if (const auto s = speaker())
            values.speaker = *s;
        slot.card = new SpeakerCardView(values, std::move(callbacks), slot.container);
        slot.container->layout()->addWidget(slot.card);
        // From here on the card decides the height, which may be less than the estimate.
        slot.container->setMinimumHeight(0);
        built = true;
    }
    if (built)
        refreshCards();
}

void SpeakerAttributionView::refreshCards()
{
    // Cards are also locked while the model saves, which locked() alone does not cover.
    const bool lockedNow = locked() || m_model->isSaving();
    const QList<core::UnidentifiedSpeaker> &speakers = m_model->session().speakers;
    for (const Slot &slot : std::as_const(m_slots)) {
        if (!slot.card)
            continue;
        const auto found = std::find_if(speakers.cbegin(), speakers.cend(), [&](const auto &s) { return s.id == slot.speakerId; });
        // A refresh that arrives before the slots match the session leaves such a card with its
        // last values; rebuildSlots removes it.
        if (found == speakers.cend())
            continue;
        SpeakerCardView::Values values;
        values.speaker = *found;
        const auto sample = found->sampleSegment();
        // A card counts as playing only if the preview is its own sample. Another segment of the
        // same speaker, started from the timeline, does not mark it.
        values.isPlaying = sample && m_model->playingSegmentId() && *m_model->playingSegmentId() == sample->id;
        values.audioEnabled = m_model->audioRetentionEnabled();
        values.mergeCandidates = m_model->mergeCandidates(*found);
        values.knownSpeakerCandidates = m_model->knownSpeakerCandidates(*found);
        values.locked = lockedNow;
        slot.card->setValues(std::move(values));
    }
    if (m_unassigned)
        m_unassigned->setLocked(locked());
    m_timeline->setSession(m_model->session());
}

void SpeakerAttributionView::refreshHeader()
{
    const auto &session = m_model->session();
    const QString date = core::mediumDateShortTimeText(session.date, m_locale);
    m_date->setText(date);
    m_date->setAccessibleName(date);
    const QString length = Format::headerDuration(session.duration);
    m_duration->setText(length);
    m_duration->setAccessibleName(length);
    // The count selects the plural form of the translation as well as replacing %n.
    const QString count = tr("%n speakers", "Number of speakers detected", m_model->speakerCount());
    m_count->setText(count);
    m_count->setAccessibleName(count);
}

// Derives every button's text and state from the model and the storing flag on each call, so it
// can be connected to any signal that affects one of them.
void SpeakerAttributionView::refreshBottomBar()
{
    const bool lockedNow = locked();
    const bool saving = m_model->isSaving();
    const QString skip = m_model->isAnalysisPreview() ? tr("Cancel") : tr("Skip All", "Button to skip speaker attribution");
    m_skip->setText(skip);
    m_skip->setAccessibleName(skip);
    // Stays usable after completion, when it leaves the review; only a running store blocks it.
    m_skip->setEnabled(!m_storing);
    m_undo->setEnabled(m_model->canUndo() && !lockedNow);
    m_redo->setEnabled(m_model->canRedo() && !lockedNow);
    const int matches = m_model->confidentMatchCount();
    // Says what it does: the speakers recognised by a remembered voice take that voice's name.
    const QString apply = tr("Name %n Recognized Speakers", "Apply every confident enrolled-speaker match", matches);
    m_apply->setText(apply);
    m_apply->setAccessibleName(apply);
    m_apply->setVisible(matches > 0);
    m_apply->setEnabled(!lockedNow);
    // Does not test locked(), because after completion this button is the way to retry the store.
    m_save->setEnabled(!saving && !m_storing);

    const bool menu = m_onRerunAnalysis && !m_model->isAnalysisPreview();
    m_more->setVisible(menu);
    const bool unsaved = m_model->hasUnsavedEdits();
    // Unsaved edits block a re-run, and the note made visible below tells the user why.
    m_rerun->setEnabled(!saving && !unsaved && !lockedNow);
    m_rerunNote->setVisible(unsaved);
}

void SpeakerAttributionView::refreshErrorRow()
{
    // A failure to store takes precedence over the model's message, which shows again once the
    // failure is cleared.
    const std::optional<QString> message = m_storeFailure ? m_storeFailure : m_model->errorMessage();
    m_errorRow->setVisible(message.has_value());
    m_error->setText(message.value_or(QString()));
    m_error->setAccessibleName(message.value_or(QString()));
}

void SpeakerAttributionView::onFocusChanged(QWidget *, QWidget *now)
{
    // The new focus widget is null when the application loses the focus, and this counts as not
    // typing.
    m_unassignedNameFocused = m_unassigned && now && now == m_unassigned->nameField();
    updateShortcuts();
}

void SpeakerAttributionView::updateShortcuts()
{
    // While a name field has the focus, Ctrl+Z belongs to its own undo of typing.
    const bool typing = nameFieldFocused();
    // An empty key sequence removes the shortcut, so the key press reaches the text field; the
    // buttons themselves can still be clicked.
    m_undo->setShortcut(typing ? QKeySequence() : QKeySequence(Qt::CTRL | Qt::Key_Z));
    m_redo->setShortcut(typing ? QKeySequence() : QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
}

// Runs on every show, so stored speakers are loaded again each time. Cards wait for the event loop
// and thus for a layout, and the alert check catches a flag that was raised before the view could
// be seen.
void SpeakerAttributionView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    auto loading = m_model->loadKnownSpeakers();
    Q_UNUSED(loading); // ends on its own; the model holds itself weakly
    QTimer::singleShot(0, this, &SpeakerAttributionView::buildVisibleCards);
    presentAlerts();
}

void SpeakerAttributionView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Deferred so that the slots have moved to their new places; a taller viewport may bring
    // unbuilt ones into range.
    QTimer::singleShot(0, this, &SpeakerAttributionView::buildVisibleCards);
}

// Opens a dialog for each confirmation the model wants. The model's flag stays raised while its
// dialog waits, so the view's matching open mark is what prevents a second dialog when another
// signal or show event leads here.
void SpeakerAttributionView::presentAlerts()
{
    if (!m_dialogs)
        return;
    if (m_model->showAnalysisReplacementConfirmation() && !m_replacementOpen) {
        auto asking = askReplacement();
        Q_UNUSED(asking);
    }
    if (m_model->showLocalUserMergeConfirmation() && !m_mergeOpen) {
        auto asking = askLocalUserMerge();
        Q_UNUSED(asking);
    }
    if (m_model->showDuplicateAlert() && !m_duplicateOpen) {
        // No duplicate left: no alert, whatever the flag says.
        if (const auto name = m_model->findDuplicateName()) {
            auto asking = askDuplicateName(*name);
            Q_UNUSED(asking);
        }
    }
}

QCoro::Task<> SpeakerAttributionView::askReplacement()
{
    QPointer<SpeakerAttributionView> self(this);
    m_replacementOpen = true;
    const QString message = m_model->replacesOriginalPCMAnalysis()
        ? tr("This replaces the original full-quality speaker analysis with analysis of the available recording, which may be "
             "compressed. The original analysis cannot be restored. Your transcript and recording stay unchanged.")
        : tr("Save this analysis and your speaker assignments? Your previous analysis is kept until you save. Your transcript "
             "and recording stay unchanged.");
    // The buttons are made before the await: GCC cannot keep a braced list across it.
    QStringList buttons;
    buttons << tr("Save Analysis") << tr("Cancel");
    const int answer = co_await m_dialogs->alert(this, tr("Save New Speaker Analysis?"), message, buttons);
    // The view may have been destroyed while the dialog was open. The test must come before any
    // member is used, as the coroutine outlives the call that started it.
    if (!self)
        co_return;
    // Mark and flag are both cleared before the model acts on the answer, so that a new request
    // raised by the save can open its own dialog.
    m_replacementOpen = false;
    m_model->setShowAnalysisReplacementConfirmation(false);
    // The answer is a button's index in the list, so 0 is the first button added. Reordering the
    // buttons would change what the answer means.
    if (answer == 0)
        m_model->saveRequestedAttributions();
}

QCoro::Task<> SpeakerAttributionView::askLocalUserMerge()
{
    QPointer<SpeakerAttributionView> self(this);
    m_mergeOpen = true;
    QStringList buttons;
    buttons << tr("Merge") << tr("Cancel");
    const int answer = co_await m_dialogs->alert(
        this, tr("Merge with Me?"),
        tr("This speaker’s speech will join yours in this session. Saved speakers in other sessions will stay separate."), buttons);
    if (!self)
        co_return;
    m_mergeOpen = false;
    // The model is told of either answer, since this view does not lower the flag itself as the
    // other two dialogs do.
    if (answer == 0)
        m_model->confirmLocalUserMerge();
    else
        m_model->cancelLocalUserMerge();
}

// The name is taken by value on purpose: the caller's string is gone once this coroutine suspends,
// and the name is needed again for the merge after the answer.
QCoro::Task<> SpeakerAttributionView::askDuplicateName(QString name)
{
    QPointer<SpeakerAttributionView> self(this);
    m_duplicateOpen = true;
    QString message = tr("Two speakers are named \"%1\". Merge them into one speaker?",
                         "Alert asking to merge two detected speakers that share a name");
    // The name goes in as plain text at the marker's place. A translation without the marker is
    // shown unchanged.
    if (const qsizetype at = message.indexOf(QLatin1String("%1")); at >= 0)
        message.replace(at, 2, name);
    QStringList buttons;
    buttons << tr("Merge") << tr("Cancel");
    const int answer = co_await m_dialogs->alert(this, tr("Duplicate Speaker Names", "Alert title when two detected speakers share a name"),
                                                 message, buttons);
    if (!self)
        co_return;
    m_duplicateOpen = false;
    // Lowered before the merge, so a flag raised again for another shared name is not wiped out
    // afterwards. Cancel leaves both speakers as they are.
    m_model->setShowDuplicateAlert(false);
    if (answer == 0)
        m_model->mergeSpeakersWithName(name);
}

} // namespace orvella
