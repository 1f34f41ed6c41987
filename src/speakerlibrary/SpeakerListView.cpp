/*
 * Shows the library model's filtered speakers as a list with selection, dragging, a kept scroll
 * position and a context menu. Signals of the library model refresh rows and selection here, and
 * the user's selection is written back to it; m_syncingSelection keeps the two directions from
 * answering each other. m_applyingAnchor does the same for the scroll position, which the window
 * holds. Menu commands carry copies of the speakers they were built for. Remove and Forget ask
 * first and then go to SpeakerActionRuns, so they do not need this widget to stay alive.
 */
#include "speakerlibrary/SpeakerListView.h"

#include "core/library/LibraryDragPayload.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionFilterToken.h"
#include "core/timeline/SpeakerTimelineColorToken.h"
#include "core/timeline/SpeakerTimelineIdentity.h"
#include "library/LibraryView.h"
#include "platform/Clock.h"
#include "platform/DialogPresenter.h"
#include "platform/SymbolImage.h"
#include "sidebar/LibraryFolderDestinationMenu.h"
#include "speakerlibrary/SpeakerActionRuns.h"
#include "speakerlibrary/SpeakerLibraryTexts.h"
#include "speakerlibrary/SpeakerRenameSheet.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

namespace orvella {

namespace {

QDateTime nowOf(Clock *clock) { return clock ? clock->now() : Clock::system().now(); }

// Files speakers; the model reports a failure itself.
QCoro::Task<> assignDetached(QPointer<core::LibraryViewModel> model, QSet<QString> ids, std::optional<QString> folderId)
{
    // The parameters are taken by value because this coroutine goes on after the menu action that
    // started it has returned; references could dangle by then.
    if (!model)
        co_return;
    // The caller drops the task it gets from here. A QCoro coroutine runs on without it, so the
    // assignment still finishes.
    auto assigning = model->assignSpeakers(std::move(ids), std::move(folderId));
    co_await std::move(assigning);
}

// The row: a dot in the speaker's colour, the name over the quality (in its colour) and the
// relative "last seen" date.
class SpeakerRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        const QFontMetrics body(option.font);
        QFont captionFont = option.font;
        captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
        const QFontMetrics caption(captionFont);
        // The sum is padding, name, gap, caption, padding and 4 spare. With a name height of 16
        // and a caption height of 14 that is 3 + 16 + 2 + 14 + 3 + 4 = 42. The font factor and the
        // gaps must match those in paint().
        return {200, 3 + body.height() + 2 + caption.height() + 3 + 4};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        // initStyleOption has filled in the name from the model. With text and icon emptied the
        // style draws just the background, selection and focus; otherwise the name would appear
        // twice.
        background.text.clear();
        background.icon = QIcon();
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

        // The view uses one painter for its rows, so pen, font and render hint must be put back
        // before the next row.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect area = option.rect.adjusted(8, 3, -8, -3);
        const QColor dot = index.data(SpeakerListModel::colorRole).value<QColor>();
        painter->setPen(Qt::NoPen);
        painter->setBrush(dot);
        painter->drawEllipse(QRectF(area.left(), area.center().y() - 5, 10, 10));

        const bool selected = option.state & QStyle::State_Selected;
        const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // The text starts after the dot's width of 10 and a gap of 10.
        const int left = area.left() + 10 + 10;
        const QFontMetrics body(option.font);
        QFont captionFont = option.font;
        captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
        const QFontMetrics caption(captionFont);
        // Centres the two lines in the row. In the 42 high row of sizeHint() the area is 36 high
        // after the insets, the text needs 32, and 2 stay free above and below.
        const int top = area.top() + (area.height() - body.height() - 2 - caption.height()) / 2;
        painter->setFont(option.font);
        painter->setPen(text);
        const QString name = body.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.right() - left);
        painter->drawText(QRect(left, top, area.right() - left, body.height()), Qt::AlignLeft | Qt::AlignVCenter, name);

        painter->setFont(captionFont);
        // The role carries the enum as an int, written by SpeakerListModel::data(), so the cast
        // gives back the same value.
        const auto quality = SpeakerQuality(index.data(SpeakerListModel::qualityRole).toInt());
        const QString qualityText = speakerQualityText(quality);
        const int captionTop = top + body.height() + 2;
        // In a selected row the quality colour gives way to the highlight's own text colour, which
        // the palette pairs with the selection background.
        painter->setPen(selected ? text : speakerQualityColor(quality));
        painter->drawText(QRect(left, captionTop, area.right() - left, caption.height()), Qt::AlignLeft | Qt::AlignVCenter, qualityText);
        const int dateLeft = left + caption.horizontalAdvance(qualityText) + 8;
        painter->setPen(selected ? text : secondaryLabelColor(option.palette));
        // In a narrow row the quality text can reach past the right edge and make the remaining
        // width negative; qMax holds it at 0.
        painter->drawText(QRect(dateLeft, captionTop, qMax(0, area.right() - dateLeft), caption.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          caption.elidedText(index.data(SpeakerListModel::lastSeenRole).toString(), Qt::ElideRight,
                                             qMax(0, area.right() - dateLeft)));
        painter->restore();
    }
};

} // namespace

// ---- Rows ---------------------------------------------------------------------------------------------------

SpeakerListModel::SpeakerListModel(core::LibraryViewModel *model, Clock *clock, QObject *parent)
    : QAbstractListModel(parent)
    , m_model(model)
    , m_clock(clock)
{
    // Filled at once, so the model has its rows before a view is attached.
    reload();
}

void SpeakerListModel::reload()
{
    // The rows are a snapshot that stays until the next reload. A reset makes attached views drop
    // their selection and current row, so the caller has to restore them.
    beginResetModel();
    m_speakers = m_model ? m_model->filteredSpeakers() : QList<core::StoredSpeaker>();
    endResetModel();
}

// A flat list: a valid parent is itself a row, and rows have no children.
int SpeakerListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_speakers.size()); }

QModelIndex SpeakerListModel::indexOf(const QUuid &id) const
{
    for (int row = 0; row < m_speakers.size(); ++row) {
        if (m_speakers[row].id == id)
            return index(row);
    }
    // An invalid index tells the caller that the speaker has no row, for example because the
    // filter hides it.
    return {};
}

QVariant SpeakerListModel::data(const QModelIndex &index, int role) const
{
    // Also turns away an index kept from before a reload that shortened the list.
    if (!index.isValid() || index.row() >= m_speakers.size())
        return {};
    const core::StoredSpeaker &speaker = m_speakers[index.row()];
    switch (role) {
    case Qt::DisplayRole: return speaker.displayName();
    case idRole: return speaker.id;
    case qualityRole: return int(speakerQuality(speaker.totalSpeechSeconds));
    // Worked out at each request and not stored, so a repaint brings the relative date up to date.
    case lastSeenRole: return abbreviatedRelativeDate(speaker.lastSeenAt, nowOf(m_clock));
    case colorRole:
        // The colour is derived from the identifier alone, so renaming a speaker does not change
        // it.
        return core::SpeakerTimelineColorToken::token(core::SpeakerTimelineIdentity::storedSpeaker(speaker.id)).color();
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole: return speakerQualityExplanation(speakerQuality(speaker.totalSpeechSeconds));
    case Qt::AccessibleTextRole:
        return speakerRowAccessibleLabel(speaker.displayName(), speakerQuality(speaker.totalSpeechSeconds),
                                         abbreviatedRelativeDate(speaker.lastSeenAt, nowOf(m_clock)));
    default: return {};
    }
}

Qt::ItemFlags SpeakerListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Without the drop flag rows can be dragged away, but nothing can be dropped on them.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList SpeakerListModel::mimeTypes() const
{
    return {core::LibraryDragTypes::generic(), core::LibraryDragTypes::speakers()};
}

QMimeData *SpeakerListModel::mimeData(const QModelIndexList &indexes) const
{
    // The row the drag started on; the model adds the rest of the selection it belongs to.
    if (!m_model || indexes.isEmpty())
        return nullptr;
    QModelIndex dragged = indexes.first();
    // Qt does not promise an order of the indexes, so the topmost row is looked for: rows 4, 2 and
    // 7 give row 2.
    for (const QModelIndex &index : indexes) {
        if (index.row() < dragged.row())
            dragged = index;
    }
    if (!dragged.isValid() || dragged.row() >= m_speakers.size())
        return nullptr;
    // The drag takes over the returned object, so the smart pointer has to let go of it; otherwise
    // it would be freed on return.
    return m_model->itemProvider(m_model->speakerDragPayload(m_speakers[dragged.row()].id)).release();
}

// ---- List -----------------------------------------------------------------------------------------------------

SpeakerListView::SpeakerListView(Inputs inputs, QWidget *parent)
    : QWidget(parent)
    , m_inputs(inputs)
    , m_model(inputs.window ? inputs.window->model() : nullptr)
    , m_runs(inputs.window ? SpeakerActionRuns::of(*inputs.window) : nullptr)
{
    setObjectName(QStringLiteral("speaker-list-view"));
    // The layout shows one of two pages, the empty text or the list; reloadRows() chooses between
    // them.
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    m_empty = new QWidget(this);
    m_empty->setObjectName(QStringLiteral("speaker-list-empty"));
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->addStretch(1);
    auto *icon = new QLabel(m_empty);
    icon->setPixmap(symbolPixmap(QStringLiteral("person.crop.circle.badge.questionmark"), secondaryLabelColor(palette()), 32,
                                 devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(icon);
    auto *title = new QLabel(tr("No Known Speakers", "Empty speaker library title"), m_empty);
    title->setObjectName(QStringLiteral("speaker-list-empty-title"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    emptyLayout->addWidget(title);
    auto *description = new QLabel(tr("Speakers are enrolled when you label voices after a transcription session.",
                                      "Empty speaker library description"),
                                   m_empty);
    description->setObjectName(QStringLiteral("speaker-list-empty-description"));
    description->setTextFormat(Qt::PlainText);
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    description->setForegroundRole(QPalette::PlaceholderText);
    emptyLayout->addWidget(description);
    emptyLayout->addStretch(1);
    m_stack->addWidget(m_empty);

    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("speaker-list"));
    m_list->setAccessibleName(tr("Speakers", "Accessible name of the speaker list"));
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The view measures one row and uses its height for the others. This holds as long as
    // sizeHint() depends on the font and not on the row's content.
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    m_list->setDragEnabled(true);
    m_list->setDragDropMode(QAbstractItemView::DragOnly);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // A view does not own its delegate, so the list is passed as parent to free it.
    m_list->setItemDelegate(new SpeakerRowDelegate(m_list));
    m_rows = new SpeakerListModel(m_model, inputs.clock, this);
    m_list->setModel(m_rows);
    m_stack->addWidget(m_list);

    // setModel() installs a new selection model, so this connection has to come after it.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &SpeakerListView::writeSelection);
    connect(m_list, &QListView::customContextMenuRequested, this, &SpeakerListView::openContextMenu);
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &SpeakerListView::writeScrollAnchor);
    if (m_model) {
        connect(m_model, &core::LibraryViewModel::filteredSpeakersChanged, this, &SpeakerListView::reloadRows);
        // Needed besides the filtered signal, because the choice between list and empty page
        // depends on the full set of speakers.
        connect(m_model, &core::LibraryViewModel::speakersChanged, this, &SpeakerListView::reloadRows);
        connect(m_model, &core::LibraryViewModel::selectedSpeakerIdsChanged, this, &SpeakerListView::applyModelSelection);
    }
    if (m_inputs.window)
        connect(m_inputs.window, &LibraryView::speakerListScrollAnchorChanged, this, &SpeakerListView::applyScrollAnchor);
    // The rows are loaded already. This call chooses the page and shows the selection that the
    // library model holds at this moment.
    reloadRows();
    // The anchor waits for the first layout: rows have no place before it.
    QTimer::singleShot(0, this, &SpeakerListView::applyScrollAnchor);
}

void SpeakerListView::reloadRows()
{
    // The full list decides, not the filtered one: when a filter matches nobody, an empty list
    // appears instead of the text about no known speakers.
    const bool known = m_model && !m_model->speakers().isEmpty();
    m_stack->setCurrentWidget(known ? static_cast<QWidget *>(m_list) : m_empty);
    QList<core::StoredSpeaker> filtered = m_model ? m_model->filteredSpeakers() : QList<core::StoredSpeaker>();
    // Both signals end here, often with nothing new for the rows. Comparing them one by one avoids
    // a reset, which would cost the current row and the selection.
    bool same = filtered.size() == m_rows->rowCount();
    for (int row = 0; same && row < filtered.size(); ++row)
        same = filtered[row] == m_rows->speaker(row);
    if (!same) {
        // While the flag is set writeSelection() returns at once, so a selection lost in the reset
        // is not passed on as the user's wish.
        m_syncingSelection = true;
        m_rows->reload();
        m_syncingSelection = false;
    }
    // Runs for unchanged rows too; after a reset it puts the selection back.
    applyModelSelection();
}

void SpeakerListView::applyModelSelection()
{
    if (!m_model)
        return;
    const QSet<QUuid> &ids = m_model->selectedSpeakerIds();
    // Two sets are compared below: what the list shows as selected, and which of the library
    // model's selected speakers have a row.
    QSet<QUuid> shown;
    for (const QModelIndex &index : m_list->selectionModel()->selectedIndexes())
        shown.insert(m_rows->speaker(index.row()).id);
    QItemSelection selection;
    QModelIndex first;
    QSet<QUuid> listed;
    for (int row = 0; row < m_rows->rowCount(); ++row) {
        if (ids.contains(m_rows->speaker(row).id)) {
            const QModelIndex index = m_rows->index(row);
            selection.select(index, index);
            listed.insert(m_rows->speaker(row).id);
            if (!first.isValid())
                first = index;
        }
    }
    // Speakers without a row do not count. With A, B and C selected in the model and C filtered
    // out, a list that shows A and B selected is left alone.
    if (listed == shown)
        return; // the user's own selection coming back
    // The change below comes from the library model. Without the flag it would be written back and
    // would drop the selected speakers that have no row.
    m_syncingSelection = true;
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // Keyboard movement goes on from the selection, unless the current row is part of it.
    const QModelIndex current = m_list->selectionModel()->currentIndex();
    // NoUpdate moves the current row alone and leaves the selection as it was just set.
    if (first.isValid() && (!current.isValid() || !selection.contains(current)))
        m_list->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
    m_syncingSelection = false;
}

void SpeakerListView::writeSelection()
{
    if (m_syncingSelection || !m_model)
        return;
    // The whole set is sent, not the difference. If the model answers with its change signal,
    // applyModelSelection() finds equal sets and stops there.
    QSet<QUuid> ids;
    for (const QModelIndex &index : m_list->selectionModel()->selectedIndexes())
        ids.insert(m_rows->speaker(index.row()).id);
    // Selected speakers that this filter hides stay out: the list shows what is selected.
    m_model->setSelectedSpeakerIds(ids);
}

void SpeakerListView::applyScrollAnchor()
{
    if (!m_inputs.window)
        return;
    const std::optional<QUuid> anchor = m_inputs.window->speakerListScrollAnchor();
    if (!anchor)
        return;
    const QModelIndex index = m_rows->indexOf(*anchor);
    // An anchor without a row leaves the list where it is, and the window keeps the anchor for a
    // later call.
    if (!index.isValid())
        return;
    // scrollTo() moves the scroll bar, which calls writeScrollAnchor(). Rows near the end cannot
    // reach the top: with ten rows and five in view, an anchor on the tenth leaves the sixth on
    // top, and without the flag the sixth would become the anchor.
    m_applyingAnchor = true;
    m_list->scrollTo(index, QAbstractItemView::PositionAtTop);
    m_applyingAnchor = false;
}

void SpeakerListView::writeScrollAnchor()
{
    if (m_applyingAnchor || !m_inputs.window)
        return;
    // A point just inside the viewport's corner, so a row that is partly scrolled out still counts
    // as the top one.
    const QModelIndex top = m_list->indexAt(QPoint(1, 1));
    // An empty list has no row there, and the old anchor stays.
    if (top.isValid())
        m_inputs.window->setSpeakerListScrollAnchor(m_rows->speaker(top.row()).id);
}

void SpeakerListView::openContextMenu(const QPoint &position)
{
    // deleteLater() frees the earlier menu once control is back in the event loop, not beneath
    // code that may still run in it.
    if (m_contextMenu)
        m_contextMenu->deleteLater();
    const QModelIndex index = m_list->indexAt(position);
    std::optional<QUuid> clicked;
    if (index.isValid())
        clicked = m_rows->speaker(index.row()).id;
    // Read from the library model, the same set that writeSelection() fills.
    const QSet<QUuid> selection = m_model ? m_model->selectedSpeakerIds() : QSet<QUuid>();
    m_contextMenu = makeContextMenu(speakerContextMenuTargets(clicked, selection));
    // No menu is made for a click beside the rows. popup() returns at once, so the menu's actions
    // run later from the event loop.
    if (m_contextMenu)
        m_contextMenu->popup(m_list->viewport()->mapToGlobal(position));
}

QMenu *SpeakerListView::makeContextMenu(const QSet<QUuid> &targets)
{
    if (!m_model)
        return nullptr;
    // Looked up among all stored speakers, not just the filtered ones, so a target without a row
    // is still found.
    const SpeakerContextMenuContent content = speakerContextMenuContent(targets, m_model->speakers());
    if (content.kind == SpeakerContextMenuContent::Kind::none)
        return nullptr;
    // As a child of this view an open menu is destroyed together with it.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("speaker-context-menu"));
    menu->setAccessibleName(tr("Speaker actions", "Accessible name of the speaker context menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [menu](const QString &text, const QString &objectName) {
        QAction *action = menu->addAction(text);
        action->setObjectName(objectName);
        return action;
    };
    // For the callbacks that work on the model alone and may find it gone.
    QPointer<core::LibraryViewModel> model = m_model;
    const auto addMoveMenu = [this, menu, targets, model] {
        QMenu *move = menu->addMenu(tr("Move to Folder", "Move speakers to folder menu"));
        move->setObjectName(QStringLiteral("speaker-menu-move"));
        move->menuAction()->setObjectName(QStringLiteral("speaker-menu-move-action"));
        LibraryFolderDestinationMenu::addAll(move, m_model->speakerAssignmentDestinations(targets),
                                             [targets, model](const core::LibraryFolderMoveDestination &destination) {
                                                 // The model files speakers by text, so each
                                                 // identifier is written in lower case without
                                                 // braces.
                                                 QSet<QString> ids;
                                                 for (const QUuid &id : targets)
                                                     ids.insert(id.toString(QUuid::WithoutBraces).toLower());
                                                 assignDetached(model, ids, destination.folderId);
                                             });
        // With no folder to move to, the entry says so instead of opening an empty submenu.
        move->menuAction()->setEnabled(!move->isEmpty());
    };
    const auto addDestructive = [this, add, targets](qsizetype count) {
        const QString removeText = count == 1 ? tr("Remove Speaker…", "Context menu: remove speaker data")
                                              : tr("Remove %1 Speakers…", "Context menu: remove multiple speakers").arg(count);
        const QString forgetText = count == 1 ? tr("Forget Speaker…", "Context menu: forget speaker")
                                              : tr("Forget %1 Speakers…", "Context menu: forget multiple speakers").arg(count);
        QAction *remove = add(removeText, QStringLiteral("speaker-menu-remove"));
        QAction *forget = add(forgetText, QStringLiteral("speaker-menu-forget"));
        // Builds the handler for either action. Both handlers hold their own copy of the targets,
        // so a later change of selection does not reach an open menu.
        const auto confirmWith = [this, targets](bool isRemove) {
            return [this, targets, isRemove] {
                // The targets are taken now: the dialog acts on what it was opened for.
                m_speakersToForget = targets;
                // Both members must be set before the call, because confirmAndRun() reads its
                // request from them.
                m_actionIsRemove = isRemove;
                confirmAndRun();
            };
        };
        connect(remove, &QAction::triggered, this, confirmWith(true));
        connect(forget, &QAction::triggered, this, confirmWith(false));
    };
    if (content.kind == SpeakerContextMenuContent::Kind::single) {
        // The kind single is set together with the speaker, so the optional holds a value here.
        // The copy lets the handlers work after the rows have been reloaded.
        const core::StoredSpeaker speaker = *content.speaker;
        connect(add(tr("Rename…", "Context menu: rename speaker"), QStringLiteral("speaker-menu-rename")), &QAction::triggered, this,
                [this, speaker] { showRenameSheet(speaker); });
        menu->addSeparator();
        connect(add(tr("Show Sessions", "Context menu: show sessions for speaker"), QStringLiteral("speaker-menu-show-sessions")),
                &QAction::triggered, this, [this, speaker] { showSessions(speaker); });
        menu->addSeparator();
        addMoveMenu();
        menu->addSeparator();
        addDestructive(1);
    } else {
        QAction *count = add(tr("%1 speakers selected", "Context menu: multi-selection count").arg(content.count),
                             QStringLiteral("speaker-menu-count"));
        // Serves as a heading, so it cannot be chosen.
        count->setEnabled(false);
        menu->addSeparator();
        addMoveMenu();
        menu->addSeparator();
        connect(add(tr("Merge Speakers…", "Context menu: merge selected speakers"), QStringLiteral("speaker-menu-merge")),
                &QAction::triggered, this, [model, targets] {
                    if (model)
                        model->initiateMerge(targets);
                });
        menu->addSeparator();
        addDestructive(content.count);
    }
    return menu;
}

void SpeakerListView::showRenameSheet(const core::StoredSpeaker &speaker)
{
    if (!m_inputs.window)
        return;
    // The sheet's callback has to close a dialog that exists only after presentSheet() returns.
    // The shared pointer starts out empty and is filled below; the QPointer inside turns null when
    // the dialog goes, so a late callback does nothing.
    auto dialog = std::make_shared<QPointer<QDialog>>();
    auto *sheet = new SpeakerRenameSheet(m_model, speaker, [dialog] {
        if (*dialog)
            (*dialog)->close();
    });
    *dialog = m_inputs.window->presentSheet(sheet, QStringLiteral("speaker-rename-dialog"));
}

void SpeakerListView::showSessions(const core::StoredSpeaker &speaker)
{
    // The list goes away once the sessions pane shows; only the model is used from here on.
    QPointer<core::LibraryViewModel> model = m_model;
    if (!model)
        return;
    model->setSelectedSidebarItem(core::LibrarySidebarItem::smartView(core::LibrarySection::sessions, core::LibrarySmartViewKind::all));
    // Checked again because changing the sidebar item runs other code, which may take the model
    // away too.
    if (!model)
        return;
    // The old filters go before the token is set, so that clearing them cannot take the new token
    // along.
    model->clearAllFilters();
    // By identifier, so that another speaker of the same name is not taken for this one.
    model->setSessionSearchTokens({core::SessionFilterToken::storedSpeaker(speaker.id, speaker.name)});
}

QCoro::Task<> SpeakerListView::confirmAndRun()
{
    // One confirmation at a time: a second request while a dialog is open ends here.
    if (!m_inputs.dialogs || !m_model || m_confirmationShowing)
        co_return;
    // The view can be destroyed while the dialog is open, and its members with it. What is needed
    // after the wait is therefore copied into locals, and `self` tells whether members may still
    // be touched.
    QPointer<SpeakerListView> self(this);
    QPointer<SpeakerActionRuns> runs = m_runs;
    // A request made while the dialog is open overwrites the member but not this copy, so the
    // dialog acts on the speakers it names.
    const QSet<QUuid> targets = m_speakersToForget;
    const bool isRemove = m_actionIsRemove;
    m_confirmationShowing = true;
    // Title and button are worked out before the wait, from the names stored at that moment.
    auto asking = m_inputs.dialogs->destructiveAlert(window(), speakerActionConfirmationTitle(isRemove, targets, m_model->speakers()),
                                          isRemove ? speakerRemoveWarning() : speakerForgetWarning(),
                                          {speakerActionConfirmationButton(isRemove, targets.size()), tr("Cancel", "Cancel button")});
    const int answer = co_await std::move(asking);
    // Frees the view for the next request, whichever button was chosen.
    if (self) {
        m_confirmationShowing = false;
        m_speakersToForget.clear();
    }
    // 0 is the first button, the confirming one; any other answer changes nothing. A missing view
    // does not stop the action, because the run needs just the copied targets.
    if (answer != 0 || !runs)
        co_return;
    if (isRemove)
        runs->startRemove(targets);
    else
        runs->startForget(targets);
}

} // namespace orvella
