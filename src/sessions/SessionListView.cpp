/*
 * Runs the session column: it shows one of four pages, keeps the list's selection and the library
 * model's in step, and hosts the inline title field. Signals from the library model lead to
 * refreshState, which picks the page, and to syncSelectionFromModel, which writes the selection
 * into the list; the user's own changes go back through userSelectionChanged, and
 * m_syncingSelection keeps the two from answering each other. A rename opens in
 * renameRequestChanged, lives in m_editing and closes in finishEditing, which hands the text on to
 * be settled. Keys caught by the list become playback skips, a focus move or a delete request.
 */
#include "sessions/SessionListView.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryToolbar.h"
#include "library/LibrarySearchField.h"
#include "library/LibraryWorkspaceRules.h"
#include "platform/SymbolImage.h"
#include "sessions/CompactSessionRowDelegate.h"
#include "sessions/SessionContextMenu.h"
#include "sessions/SessionFilterMenu.h"
#include "sessions/SessionListModel.h"
#include "sessions/SessionTasks.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace orvella {

namespace {

// Takes its arguments by value because the coroutine can outlive the call in finishEditing;
// references to that method's locals would dangle after the first suspension.
QCoro::Task<> settleTitleEdit(QPointer<core::LibraryViewModel> model, core::LibrarySession session,
                              core::SessionTitleEditTransaction transaction, core::SessionTitleEditTrigger trigger)
{
    if (!model)
        co_return;
    // A reverted edit needs nothing more here: the field is filled from the stored title each
    // time it opens, and a new title reaches the row with the refreshed record.
    auto resolving = model->resolveSessionTitleEdit(std::move(session), std::move(transaction), trigger);
    co_await std::move(resolving);
}

} // namespace

SessionListState sessionListState(bool isSearchingSessions, bool sessionsEmpty, bool isLoading, bool showsUnavailableWarning,
                                  bool hasLoadError)
{
    // A search outranks the rest, so even loaded sessions give way to the loading text while it
    // runs.
    if (isSearchingSessions)
        return SessionListState::loading;
    // Loading counts only while there is nothing to show. A refresh with sessions already present
    // falls through to the list, so the rows stay on screen.
    if (sessionsEmpty && isLoading)
        return SessionListState::loading;
    if (!sessionsEmpty)
        return SessionListState::list;
    return showsUnavailableWarning || hasLoadError ? SessionListState::unavailable : SessionListState::blank;
}

// ---- The list ---------------------------------------------------------------------------------------------

SessionListWidget::SessionListWidget(QWidget *parent)
    : QListView(parent)
{
    setObjectName(QStringLiteral("session-list"));
    setAccessibleName(tr("Sessions", "Accessible name of the session list"));
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The view measures one row and uses that size for all, which is why setDensity must announce
    // a new size.
    setUniformItemSizes(true);
    // The view's own item editing stays off, as titles are edited in the column's separate line
    // edit.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(false);
}

void SessionListWidget::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        // Not the view's own handling: an arrow nobody uses goes on to the window.
        event->ignore();
        // The event is ignored before the signal goes out, so that handleArrow can still accept
        // it; in the reverse order its answer would be overwritten. The receiver must be connected
        // directly, since the event is valid only during this call.
        emit arrowPressed(event);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit returnPressed();
        return;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        emit deletePressed();
        return;
    default:
        QListView::keyPressEvent(event);
    }
}

// ---- The column ---------------------------------------------------------------------------------------------

SessionListView::SessionListView(Inputs inputs, QWidget *parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_model(m_inputs.model)
{
    setObjectName(QStringLiteral("session-list-view"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_filterButton = new SessionFilterMenuButton(m_model, this);
    if (m_inputs.toolbar) {
        // Beside the toolbar's other items, before the space that pushes the search field right.
        QAction *before = nullptr;
        // Looks for the search field and takes the action in front of it as the insertion point.
        // With actions A, B, space, search the match is at 3, so the button lands before the
        // space, right after B. If the search field comes first, the button goes directly before
        // it; with no match, it is appended at the end.
        const QList<QAction *> actions = m_inputs.toolbar->actions();
        if (auto *toolbar = qobject_cast<LibraryToolbar *>(m_inputs.toolbar)) {
            for (qsizetype i = 0; i < actions.size(); ++i) {
                if (m_inputs.toolbar->widgetForAction(actions[i]) == toolbar->searchField()) {
                    before = i > 0 ? actions[i - 1] : actions[i];
                    break;
                }
            }
        }
        m_toolbarAction = before ? m_inputs.toolbar->insertWidget(before, m_filterButton) : m_inputs.toolbar->addWidget(m_filterButton);
    } else {
        layout->addWidget(m_filterButton, 0, Qt::AlignRight);
    }

    m_chips = new SessionFilterChipBar(m_model, this);
    layout->addWidget(m_chips);

    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack, 1);

    m_loading = new QLabel(tr("Loading session…", "Library session list loading state"), m_stack);
    m_loading->setObjectName(QStringLiteral("session-list-loading"));
    m_loading->setTextFormat(Qt::PlainText);
    m_loading->setAlignment(Qt::AlignCenter);
    m_loading->setForegroundRole(QPalette::PlaceholderText);
    m_stack->addWidget(m_loading);

    m_rows = new SessionListModel(m_model, this);
    m_delegate = new CompactSessionRowDelegate(m_rows, this);
    m_list = new SessionListWidget(m_stack);
    // The view does not take ownership of its model or delegate, so both are children of the
    // column instead.
    m_list->setModel(m_rows);
    m_list->setItemDelegate(m_delegate);
    m_stack->addWidget(m_list);

    m_unavailable = buildUnavailableView();
    m_stack->addWidget(m_unavailable);

    m_blank = new QWidget(m_stack);
    m_blank->setObjectName(QStringLiteral("session-list-blank"));
    m_stack->addWidget(m_blank);

    // A child of the view, over the list rather than inside it: the list tells assistive
    // technologies only of its rows, so a field inside it would not be reachable by them.
    m_titleEditor = new QLineEdit(this);
    m_titleEditor->setObjectName(QStringLiteral("session-title-editor"));
    m_titleEditor->setAccessibleName(tr("Title", "Accessible name of the session title field"));
    m_titleEditor->hide();
    m_titleEditor->installEventFilter(this);
    // Only Return has a signal to use here; Escape and the loss of focus are caught in
    // eventFilter.
    connect(m_titleEditor, &QLineEdit::returnPressed, this, [this] { finishEditing(core::SessionTitleEditTrigger::submit); });
    m_list->viewport()->installEventFilter(this);
    // The field does not scroll with the rows because it is no child of the list, so each scroll
    // step has to move it.
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &SessionListView::placeTitleEditor);

    core::LibraryViewModel *model = m_model;
    // Each of these feeds the choice of page. refreshState reads the whole state afresh, so the
    // order in which they arrive does not matter.
    for (auto signal : {&core::LibraryViewModel::isSearchingSessionsChanged, &core::LibraryViewModel::sessionsChanged,
                        &core::LibraryViewModel::isLoadingChanged, &core::LibraryViewModel::unavailableSessionsChanged,
                        &core::LibraryViewModel::sessionLoadErrorChanged, &core::LibraryViewModel::sessionLoadNeedsKeyRecoveryChanged})
        connect(model, signal, this, &SessionListView::refreshState);
    connect(model, &core::LibraryViewModel::selectedSessionIdsChanged, this, &SessionListView::syncSelectionFromModel);
    // The selection is brought up to date before the check on the edit, which may end the rename
    // and move the focus.
    connect(model, &core::LibraryViewModel::primarySessionIdChanged, this, [this] {
        syncSelectionFromModel();
        primaryChanged();
    });
    connect(model, &core::LibraryViewModel::renamingSessionIdChanged, this, &SessionListView::renameRequestChanged);
    // A reset clears the list's selection, so it is written again from the library model. This
    // connection is made after setModel, so the view has already reset itself when it runs. An
    // edit whose row is gone ends first; renameRequestChanged comes last because it does nothing
    // while an edit is open, and it picks up a request that was waiting for its row to appear.
    connect(m_rows, &QAbstractItemModel::modelReset, this, [this] {
        syncSelectionFromModel();
        if (m_editing && !m_rows->rowOf(m_editing->sessionId))
            finishEditing(core::SessionTitleEditTrigger::focusLoss);
        placeTitleEditor();
        renameRequestChanged();
    });
    // The selection model is created by setModel, so this must come after it; giving the list
    // another model later would leave this connection on the old selection model.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &SessionListView::userSelectionChanged);
    connect(m_list, &QListView::doubleClicked, this, &SessionListView::primaryAction);
    connect(m_list, &SessionListWidget::returnPressed, this, &SessionListView::primaryAction);
    connect(m_list, &SessionListWidget::arrowPressed, this, &SessionListView::handleArrow);
    // The key acts on the library model's selection, not on the list's, and does nothing when that
    // is empty.
    connect(m_list, &SessionListWidget::deletePressed, this, [this] {
        if (m_model && !m_model->selectedSessionIds().isEmpty())
            m_model->confirmDeleteSelectedSessions();
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, &SessionListView::popUpContextMenu);

    // Signals report only later changes, so these calls take over what the library model already
    // holds, including a rename requested before the column existed.
    refreshState();
    syncSelectionFromModel();
    renameRequestChanged();
}

// The pointer is a QPointer: if the toolbar was destroyed first it is null, and deleting null does
// nothing. The same holds when no toolbar was given.
SessionListView::~SessionListView()
{
    // The button lives in the window's toolbar; it goes with the column.
    delete m_toolbarAction;
}

// Also sets m_unavailableDescription and m_restoreButton, which refreshState fills in, so it has
// to run before the first refreshState.
QWidget *SessionListView::buildUnavailableView()
{
    auto *view = new QWidget(m_stack);
    view->setObjectName(QStringLiteral("session-list-unavailable"));
    auto *layout = new QVBoxLayout(view);
    layout->addStretch(1);
    auto *icon = new QLabel(view);
    icon->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle"), secondaryLabelColor(palette()), 32, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto *title = new QLabel(tr("Sessions Could Not Be Loaded"), view);
    title->setObjectName(QStringLiteral("session-list-unavailable-title"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);
    m_unavailableDescription = new QLabel(view);
    m_unavailableDescription->setObjectName(QStringLiteral("session-list-unavailable-description"));
    // The description can be the load error's own text; the plain format shows characters such as
    // angle brackets as they are instead of reading them as markup.
    m_unavailableDescription->setTextFormat(Qt::PlainText);
    m_unavailableDescription->setAlignment(Qt::AlignCenter);
    m_unavailableDescription->setWordWrap(true);
    m_unavailableDescription->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(m_unavailableDescription);

    auto *retry = new QPushButton(tr("Retry"), view);
    retry->setObjectName(QStringLiteral("session-list-retry"));
    retry->setAccessibleName(retry->text());
    connect(retry, &QPushButton::clicked, this, [this] {
        // The page is not switched here; it changes when the library model's signals reach
        // refreshState.
        if (m_model)
            runDetached(m_model->refreshSessions());
    });
    layout->addWidget(retry, 0, Qt::AlignHCenter);
    m_restoreButton = new QPushButton(tr("Restore from Recovery Key", "Button opening the recovery key restore window"), view);
    m_restoreButton->setObjectName(QStringLiteral("session-list-restore"));
    m_restoreButton->setAccessibleName(m_restoreButton->text());
    connect(m_restoreButton, &QPushButton::clicked, this, [this] {
        if (m_inputs.openRecoveryRestore)
            m_inputs.openRecoveryRestore();
    });
    layout->addWidget(m_restoreButton, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return view;
}

void SessionListView::setDensity(core::LibraryDensity density)
{
    m_delegate->setDensity(density);
    // Uniform rows: the list measures again.
    emit m_delegate->sizeHintChanged(QModelIndex());
    // The title's place depends on the row height, so an open field is moved after the delegate
    // has its new density.
    placeTitleEditor();
}

void SessionListView::setCommandHints(bool held)
{
    m_rows->setCommandHints(held);
    m_list->viewport()->update();
}

void SessionListView::setSpeakerRegistry(const std::optional<core::SessionSpeakerRegistry> &registry)
{
    m_rows->setSpeakerRegistry(registry);
}

// The line edit exists as long as the column does; m_editing, not the widget, tells whether an
// edit is open.
QLineEdit *SessionListView::titleEditor() const { return m_editing ? m_titleEditor : nullptr; }

std::optional<QString> SessionListView::editingSessionId() const
{
    return m_editing ? std::optional<QString>(m_editing->sessionId) : std::nullopt;
}

void SessionListView::refreshState()
{
    if (!m_model)
        return;
    m_state = sessionListState(m_model->isSearchingSessions(), m_model->sessions().isEmpty(), m_model->isLoading(),
                               m_model->showsUnavailableSessionWarning(), m_model->sessionLoadError().has_value());
    switch (m_state) {
    case SessionListState::loading:
        m_stack->setCurrentWidget(m_loading);
        break;
    case SessionListState::list:
        m_stack->setCurrentWidget(m_list);
        break;
    case SessionListState::unavailable:
        // The warning alone can lead to this page without any load error, and then the general
        // sentence stands in.
        m_unavailableDescription->setText(m_model->sessionLoadError().value_or(
            tr("Existing session files could not be loaded. Your files have been kept.")));
        m_restoreButton->setVisible(m_model->sessionLoadNeedsKeyRecovery());
        m_stack->setCurrentWidget(m_unavailable);
        break;
    case SessionListState::blank:
        m_stack->setCurrentWidget(m_blank);
        break;
    }
}

// ---- Selection ------------------------------------------------------------------------------------------------

void SessionListView::syncSelectionFromModel()
{
    if (!m_model)
        return;
    const QSet<QString> wanted = m_model->selectedSessionIds();
    QSet<QString> shown;
    // Compares by session id, so the order of the selected rows plays no part. Ids hidden by a
    // filter cannot be in the shown set: with A and B wanted and only A listed, the sets differ
    // and the selection is applied again with the same result.
    for (const QModelIndex &index : m_list->selectionModel()->selectedIndexes())
        shown.insert(index.data(SessionListModel::SessionIdRole).toString());
    if (shown == wanted)
        return;
    // Selecting below emits selectionChanged at once. Without this flag userSelectionChanged would
    // report the visible rows as the user's choice, and selected sessions that have no row would
    // be missing from it.
    m_syncingSelection = true;
    QItemSelection selection;
    for (int row = 0; row < m_rows->rowCount(); ++row) {
        if (wanted.contains(m_rows->session(row).id))
            selection.select(m_rows->index(row), m_rows->index(row));
    }
    // The selection is gathered first and applied in one step, so the list never passes through an
    // empty or partial selection.
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (const std::optional<QString> primary = m_model->primarySessionId()) {
        const QModelIndex index = m_rows->indexOf(*primary);
        if (index.isValid()) {
            // NoUpdate moves only the current row, from which the arrow keys go on, and leaves the
            // selection just applied alone.
            m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
            m_list->scrollTo(index);
        }
    }
    m_syncingSelection = false;
}

void SessionListView::userSelectionChanged()
{
    if (m_syncingSelection || !m_model)
        return;
    QSet<QString> ids;
    // Sends the complete set of selected rows, not the difference that the signal carries.
    for (const QModelIndex &index : m_list->selectionModel()->selectedIndexes())
        ids.insert(index.data(SessionListModel::SessionIdRole).toString());
    // Ctrl stands for the Command key: held, the selection grows around the primary session.
    const bool commandModified = QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier);
    m_model->applySessionListSelection(ids, commandModified);
}

void SessionListView::primaryAction()
{
    if (!m_model)
        return;
    const bool hasSelection = !m_list->selectionModel()->selectedIndexes().isEmpty();
    // Goes on when either is present: a primary session without a selected row is enough, and so
    // is the reverse.
    if (!m_model->primarySessionId() && !hasSelection)
        return;
    if (m_inputs.setFocusedField)
        m_inputs.setFocusedField(LibraryFocusField::detail);
}

void SessionListView::handleArrow(QKeyEvent *event)
{
    LibraryArrowKeyFacts facts;
    facts.libraryReady = true;
    facts.editingText = libraryIsEditingText(QApplication::focusWidget());
    // A modal widget counts as a sheet, and so does an active dialog that is not modal.
    facts.sheetIsKey = QApplication::activeModalWidget() != nullptr || qobject_cast<QDialog *>(QApplication::activeWindow()) != nullptr;
    // Playback can be absent in three ways: no callback was given, the callback returns nothing,
    // or its skip function is unset. All three end up as hasPlaybackActions being false.
    const std::optional<SessionViewerPlaybackActions> actions =
        m_inputs.playbackActions ? m_inputs.playbackActions() : std::nullopt;
    facts.hasPlaybackActions = actions.has_value() && bool(actions->skip);
    if (const std::optional<double> seconds = libraryArrowSkipSeconds(event->key(), event->modifiers(), facts)) {
        // The optional is not tested again, so this relies on libraryArrowSkipSeconds giving no
        // value when hasPlaybackActions is false.
        actions->skip(*seconds);
        // Without this the event stays ignored, as keyPressEvent left it, and travels on to the
        // parent widgets.
        event->accept();
    }
}

// ---- Context menu --------------------------------------------------------------------------------------------------

QSet<QString> SessionListView::contextMenuIds(const QPoint &viewportPosition) const
{
    // The position is in the viewport's coordinates, as the custom context menu signal of a scroll
    // area gives it.
    const QModelIndex index = m_list->indexAt(viewportPosition);
    if (!index.isValid() || !m_model)
        return {};
    const QString id = index.data(SessionListModel::SessionIdRole).toString();
    // With A and B selected, a click on B acts on both, while a click on C acts on C alone and
    // leaves the selection as it is. A click below the rows has already returned an empty set.
    if (m_model->selectedSessionIds().contains(id))
        return m_model->selectedSessionIds();
    return {id};
}

QMenu *SessionListView::popUpContextMenu(const QPoint &viewportPosition)
{
    if (!m_model)
        return nullptr;
    auto *menu = new QMenu(m_list);
    menu->setObjectName(QStringLiteral("session-context-menu"));
    // The menu deletes itself when it closes, so a caller must not hold on to the returned pointer
    // beyond that.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    SessionContextMenu::Environment environment;
    environment.focusDetail = [this] {
        if (m_inputs.setFocusedField)
            m_inputs.setFocusedField(LibraryFocusField::detail);
    };
    environment.configuredOutputFormat = m_inputs.configuredOutputFormat;
    // A menu that got no entries is never shown, so it would never close and delete itself; it is
    // deleted by hand.
    if (!SessionContextMenu::fill(menu, m_model, contextMenuIds(viewportPosition), environment)) {
        delete menu;
        return nullptr;
    }
    // popup returns without waiting for a choice, so the menu has to live on the heap.
    menu->popup(m_list->viewport()->mapToGlobal(viewportPosition));
    return menu;
}

// ---- Inline rename -------------------------------------------------------------------------------------------------

void SessionListView::renameRequestChanged()
{
    // A request that arrives during an edit is not taken up here, and one for a session without a
    // row stays with the library model until a reset brings that row.
    if (!m_model || m_editing)
        return;
    const std::optional<QString> requested = m_model->renamingSessionId();
    if (requested && m_rows->rowOf(*requested))
        beginEditing(*requested);
}

void SessionListView::beginEditing(const QString &sessionId)
{
    const std::optional<int> row = m_rows->rowOf(sessionId);
    if (!row)
        return;
    const core::LibrarySession &session = m_rows->session(*row);
    // A session without a title starts with an empty field, and the placeholder shows the title
    // text that its row displays.
    const QString draft = session.title.value_or(QString());
    // Set before the field is placed, because placeTitleEditor returns at once while there is no
    // edit.
    m_editing = Editing{sessionId, core::SessionTitleEditTransaction{draft, false}};
    m_editingWasPrimary = m_model->primarySessionId() == sessionId;
    m_rows->setEditingSessionId(sessionId);
    m_titleEditor->setPlaceholderText(m_rows->presentation(*row).titleText);
    m_titleEditor->setText(draft);
    m_titleEditor->selectAll();
    // Scrolling comes before placing, since the field's position is taken from where the row is
    // then visible.
    m_list->scrollTo(m_rows->index(*row));
    placeTitleEditor();
    m_titleEditor->show();
    m_titleEditor->setFocus(Qt::OtherFocusReason);
}

void SessionListView::finishEditing(core::SessionTitleEditTrigger trigger)
{
    // Only the first way out of an edit counts (Return, then the focus leaving, is one edit).
    if (!m_editing || !m_model)
        return;
    // Copied because m_editing is emptied below while the id and the transaction are still needed.
    const Editing editing = *m_editing;
    const core::SessionTitleEditTransaction transaction{m_titleEditor->text(), editing.transaction.allowsEmptyTitle};
    // Emptied before the field is hidden: hiding a focused field makes it lose the focus, and
    // eventFilter would otherwise end the same edit a second time as a focus loss.
    m_editing.reset();
    m_rows->setEditingSessionId(std::nullopt);
    // Has to be read before hide, which takes the focus away.
    const bool hadFocus = m_titleEditor->hasFocus();
    m_titleEditor->hide();
    // After Return or Escape the keyboard goes back to the list. On a focus loss the user has
    // already gone elsewhere, and the focus must not be pulled back.
    if (hadFocus && trigger != core::SessionTitleEditTrigger::focusLoss)
        m_list->setFocus(Qt::OtherFocusReason);
    // Withdraws the request this edit answered; left in place, renameRequestChanged would find it
    // at the next reset and open the field again.
    m_model->clearSessionRenameRequest(editing.sessionId);

    // The row is tried first, then all sessions, because a filter may have hidden the session
    // during the edit. If neither has it, the end of the edit is still announced but there is
    // nothing to settle.
    std::optional<core::LibrarySession> session;
    if (const std::optional<int> row = m_rows->rowOf(editing.sessionId))
        session = m_rows->session(*row);
    else
        for (const core::LibrarySession &candidate : m_model->sessions())
            if (candidate.id == editing.sessionId)
                session = candidate;
    emit titleEditFinished(editing.sessionId, trigger);
    // The returned task is not kept: a QCoro task starts running at once and continues without its
    // handle.
    if (session)
        settleTitleEdit(m_model, *session, transaction, trigger);
}

void SessionListView::primaryChanged()
{
    if (!m_editing || !m_model)
        return;
    // The edited row lost the primary role: the edit ends as if the field lost the focus.
    const bool isPrimary = m_model->primarySessionId() == m_editing->sessionId;
    // The edit ends only if its row was primary before. Renaming B while A is primary goes on when
    // B becomes primary, and that is remembered; when A then takes over again, the edit ends.
    if (m_editingWasPrimary && !isPrimary)
        finishEditing(core::SessionTitleEditTrigger::focusLoss);
    else
        m_editingWasPrimary = isPrimary;
}

void SessionListView::placeTitleEditor()
{
    if (!m_editing)
        return;
    const QModelIndex index = m_rows->indexOf(m_editing->sessionId);
    // The row can be gone for a moment before the reset handler ends the edit; until then the
    // field stays where it is.
    if (!index.isValid())
        return;
    const QRect row = m_list->visualRect(index);
    const QRect title = CompactSessionRowDelegate::titleRect(row, m_delegate->rowHeight());
    // The field keeps its preferred height but stays 2 pixels lower than the row: a preferred 28
    // in a row of 24 becomes 22, in a row of 40 it stays 28.
    const int height = std::min(m_titleEditor->sizeHint().height(), row.height() - 2);
    // Row rectangles are in viewport coordinates, while the field is a child of the column, hence
    // the mapping. The field sticks out 2 pixels on each side: a title from x 10 with width 100
    // gets a field from 8 with width 104.
    const QPoint origin = m_list->viewport()->mapTo(this, QPoint(title.left() - 2, title.center().y() - height / 2));
    m_titleEditor->setGeometry(QRect(origin, QSize(title.width() + 4, height)));
    // The page stack is a sibling that covers the same area, so the field must lie above it.
    m_titleEditor->raise();
}

bool SessionListView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_titleEditor) {
        // Returning true keeps Escape from going on to the field or the window after it has
        // cancelled the edit.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape && m_editing) {
            finishEditing(core::SessionTitleEditTrigger::cancel);
            return true;
        }
        if (event->type() == QEvent::FocusOut && m_editing) {
            // A menu or another window taking the focus for a moment does not end the edit.
            const auto reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
                finishEditing(core::SessionTitleEditTrigger::focusLoss);
        }
    } else if (watched == m_list->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        // A viewport that changes size or place shifts the rows without any scroll signal, so the
        // field is placed again here.
        placeTitleEditor();
    }
    // Apart from the handled Escape, events are only watched, and the field and the viewport still
    // process them.
    return QWidget::eventFilter(watched, event);
}

} // namespace orvella
