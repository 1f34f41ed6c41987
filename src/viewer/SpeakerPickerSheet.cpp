/*
 * Offers a fixed-size list of choices for the selected transcript segments: mark them as the
 * microphone user, clear their speaker, give them a stored speaker or start a new one.
 * pickerItems() flattens the model into m_items, rebuild() copies that list into m_rows, and the
 * delegate paints from the roles stored there, so one row number serves both lists. Pointer and
 * keys move the same m_highlightedIndex and both end in choose(), which ignores further choices
 * once a model call has started. The model's change signals run rebuild() again, so a row number
 * is good only until the next signal.
 */
#include "viewer/SpeakerPickerSheet.h"

#include "core/timeline/SpeakerTimelineColorToken.h"
#include "platform/SymbolImage.h"
#include "viewer/SessionViewerViewModel.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvella {

namespace {

// Numbered above Qt::UserRole so they can't collide with Qt's own roles. Colour and "In session"
// are set on speaker rows only; other rows return an empty value, which reads as false.
enum Role {
    KindRole = Qt::UserRole + 1,
    ColorRole,
    InSessionRole,
    HighlightedRole,
};

// Leaves four pixels above and four below the one-pixel line.
constexpr int kDividerHeight = 9;

// Paints a row: the highlight, then a colour dot or a symbol, the title and "In session"; a
// divider is a line.
class PickerRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Row height follows the font but always leaves room for a 16-pixel symbol: a 20-pixel text
    // line gives 20 + 16 = 36, a 12-pixel one gives 16 + 16 = 32.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (index.data(KindRole).toInt() == int(SpeakerPickerSheet::Item::Kind::divider))
            return {option.rect.width(), kDividerHeight};
        const int line = option.fontMetrics.height();
        return {option.rect.width(), std::max(line, 16) + 16};
    }

    // Works inwards from both edges: x moves right past the dot or symbol, the text's right edge
    // moves left past the note, and the title gets what remains. Both ways out must restore the
    // painter, as the view goes on to use it for the next row.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect rect = option.rect;
        const auto kind = SpeakerPickerSheet::Item::Kind(index.data(KindRole).toInt());
        const QPalette &palette = option.palette;
        if (kind == SpeakerPickerSheet::Item::Kind::divider) {
            painter->setPen(QPen(secondaryLabelColor(palette), 1));
            const int y = rect.center().y();
            painter->drawLine(rect.left() + 12, y, rect.right() - 12, y);
            painter->restore();
            return;
        }
        // The base class's paint is not called, so the view's own selection colour never appears;
        // this role alone decides which row looks highlighted.
        if (index.data(HighlightedRole).toBool()) {
            QColor accent = palette.color(QPalette::Highlight);
            accent.setAlphaF(0.15f);
            painter->fillRect(rect, accent);
        }
        int x = rect.left() + 16;
        const int centreY = rect.center().y();
        const QColor secondary = secondaryLabelColor(palette);
        switch (kind) {
        // The title starts 32 pixels in for a speaker (16 margin, 8 dot, 8 gap) and 40 for a
        // symbol row (16 + 16 + 8). A row with neither starts at the 16-pixel margin.
        case SpeakerPickerSheet::Item::Kind::speaker: {
            painter->setPen(Qt::NoPen);
            painter->setBrush(index.data(ColorRole).value<QColor>());
            painter->drawEllipse(QRectF(x, centreY - 4, 8, 8));
            x += 8 + 8;
            break;
        }
        case SpeakerPickerSheet::Item::Kind::thisIsMe:
        case SpeakerPickerSheet::Item::Kind::newSpeaker: {
            const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
            icon.paint(painter, QRect(x, centreY - 8, 16, 16));
            x += 16 + 8;
            break;
        }
        default:
            break;
        }
        QRect textRect(x, rect.top(), rect.right() - 16 - x, rect.height());
        // The note comes before the title because its width limits the title. With a right edge at
        // 399 and a note 60 wide, the note starts at 399 - 16 - 60 = 323 and the title must end at
        // 315.
        if (index.data(InSessionRole).toBool()) {
            QFont caption = option.font;
            // A font sized in pixels reports a point size of -1; the floor of 6 keeps the result
            // valid in that case too.
            caption.setPointSizeF(std::max(6.0, caption.pointSizeF() - 2));
            painter->setFont(caption);
            painter->setPen(secondary);
            const QString note = SpeakerPickerSheet::tr("In session", "Indicator that speaker appears in current session");
            const int noteWidth = QFontMetrics(caption).horizontalAdvance(note);
            painter->drawText(QRect(rect.right() - 16 - noteWidth, rect.top(), noteWidth, rect.height()),
                              Qt::AlignVCenter | Qt::AlignRight, note);
            textRect.setRight(rect.right() - 16 - noteWidth - 8);
        }
        painter->setFont(option.font);
        painter->setPen(palette.color(QPalette::Text));
        // A wide note can leave less than no room, so the width is held at zero or more before the
        // title is shortened.
        const QString title = QFontMetrics(option.font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                                   std::max(0, textRect.width()));
        painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, title);
        painter->restore();
    }
};

// Plain text is forced because QLabel otherwise guesses the format and would interpret markup in a
// translated string.
QLabel *hintLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// A text key for the row. Speakers use their UUID, in capitals and without braces; dividers need
// their own dividerId, since one list can hold three of them.
QString SpeakerPickerSheet::Item::id() const
{
    switch (kind) {
    case Kind::speaker:
        return speaker.id.toString(QUuid::WithoutBraces).toUpper();
    case Kind::divider:
        return QStringLiteral("divider-") + dividerId;
    case Kind::unassigned:
        return QStringLiteral("unassigned");
    case Kind::thisIsMe:
        return QStringLiteral("this-is-me");
    case Kind::newSpeaker:
        return QStringLiteral("new-speaker");
    }
    return {};
}

// With one speaker A heard in the session and B and C not, the rows are: this is me, unassigned,
// divider, A, divider, B, C, divider, new speaker. With no speakers at all, four rows are left:
// the two fixed ones, a divider and new speaker.
QList<SpeakerPickerSheet::Item> SpeakerPickerSheet::pickerItems(const SessionViewerViewModel &model)
{
    QList<Item> items{{Item::Kind::thisIsMe, {}, {}}, {Item::Kind::unassigned, {}, {}}};
    const QSet<QUuid> inSession = model.sessionSpeakerIds();
    // The model's order: this session's speakers first, each group by name.
    const QList<core::StoredSpeaker> sorted = model.sortedSpeakersForPicker();
    // Splitting in one pass keeps the model's order inside each group, and the groups come out
    // right even if the model's list mixes them.
    QList<core::StoredSpeaker> heard;
    QList<core::StoredSpeaker> others;
    for (const core::StoredSpeaker &speaker : sorted)
        (inSession.contains(speaker.id) ? heard : others).append(speaker);
    if (!heard.isEmpty() || !others.isEmpty())
        items.append({Item::Kind::divider, {}, QStringLiteral("this-is-me")});
    for (const core::StoredSpeaker &speaker : std::as_const(heard))
        items.append({Item::Kind::speaker, speaker, {}});
    // Drawn only between two groups that both have speakers; otherwise two dividers would meet.
    if (!heard.isEmpty() && !others.isEmpty())
        items.append({Item::Kind::divider, {}, QStringLiteral("session-other")});
    for (const core::StoredSpeaker &speaker : std::as_const(others))
        items.append({Item::Kind::speaker, speaker, {}});
    items.append({Item::Kind::divider, {}, QStringLiteral("speakers-new")});
    items.append({Item::Kind::newSpeaker, {}, {}});
    return items;
}

// The rows that the keys may stop on. For the nine-row example in pickerItems() this gives 0, 1,
// 3, 5, 6, 8.
QList<int> SpeakerPickerSheet::selectableIndices(const QList<Item> &items)
{
    QList<int> indices;
    for (int i = 0; i < items.size(); ++i) {
        if (items[i].kind != Item::Kind::divider)
            indices.append(i);
    }
    return indices;
}

// The list and its row model must exist before the first rebuild(), which fills them, so that call
// comes near the end. With a null model nothing is connected and the list stays empty.
SpeakerPickerSheet::SpeakerPickerSheet(SessionViewerViewModel *model, QWidget *parent)
    : QDialog(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("speaker-picker"));
    setWindowTitle(tr("Identify As…", "Title for speaker picker sheet"));
    setAccessibleName(windowTitle());
    setFixedSize(kWidth, kHeight);
    // Read once here, so a change to the system's effects setting while the sheet exists is not
    // picked up.
    m_reduceMotion = !QApplication::isEffectEnabled(Qt::UI_General);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    auto *title = new QLabel(windowTitle(), this);
    title->setObjectName(QStringLiteral("speaker-picker-title"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    header->addWidget(title);
    header->addStretch();
    auto *close = new QToolButton(this);
    close->setObjectName(QStringLiteral("speaker-picker-close"));
    close->setAutoRaise(true);
    close->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), secondaryLabelColor(palette())));
    close->setToolTip(tr("Close", "Close the speaker picker"));
    close->setAccessibleName(tr("Close", "Close the speaker picker"));
    // Keeps the focus in the list, since the arrow, Enter and Escape keys are handled only for
    // events sent to it.
    close->setFocusPolicy(Qt::NoFocus);
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    column->addLayout(header);

    const auto line = [this] {
        auto *frame = new QFrame(this);
        frame->setFrameShape(QFrame::HLine);
        frame->setFrameShadow(QFrame::Plain);
        frame->setFixedHeight(1);
        return frame;
    };
    column->addWidget(line());

    m_rows = new QStandardItemModel(this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("speaker-picker-list"));
    m_list->setAccessibleName(tr("Speakers", "Speaker picker list"));
    m_list->setModel(m_rows);
    m_list->setItemDelegate(new PickerRowDelegate(m_list));
    // Without mouse tracking the view reports an entered row only while a button is held, and
    // hovering would not move the highlight.
    m_list->setMouseTracking(true);
    m_list->viewport()->setMouseTracking(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Dividers are shorter than other rows, so the view must ask for each row's size instead of
    // reusing the first one.
    m_list->setUniformItemSizes(false);
    m_list->setSpacing(0);
    m_list->setContentsMargins(0, 4, 0, 4);
    // The filter sees keys before the list does. The list's own arrow handling would move its
    // current row without changing m_highlightedIndex.
    m_list->installEventFilter(this);
    column->addWidget(m_list, 1);
    m_scrollAnimation = new QPropertyAnimation(m_list->verticalScrollBar(), "value", this);
    m_scrollAnimation->setDuration(kScrollMilliseconds);
    m_scrollAnimation->setEasingCurve(QEasingCurve::InOutQuad);

    // The pointer entering a row highlights it; a divider keeps the highlight where it was.
    connect(m_list, &QListView::entered, this, [this](const QModelIndex &index) {
        // No scrolling for the pointer: the row is already under it, and centring the row would
        // slide another one beneath the pointer.
        if (index.isValid() && index.row() < m_items.size() && m_items[index.row()].kind != Item::Kind::divider)
            setHighlightedIndex(index.row(), false);
    });
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) {
        if (index.isValid())
            choose(index.row());
    });

    column->addWidget(line());
    auto *hints = new QHBoxLayout;
    hints->setContentsMargins(16, 8, 16, 8);
    hints->setSpacing(12);
    const QColor secondary = secondaryLabelColor(palette());
    // The widgets already belong to the sheet; the nested layout only places them, with a tighter
    // gap of 4 inside a group than the 12 between groups.
    const auto group = [&](QList<QWidget *> widgets) {
        auto *row = new QHBoxLayout;
        row->setSpacing(4);
        for (QWidget *widget : widgets)
            row->addWidget(widget);
        hints->addLayout(row);
    };
    const auto symbol = [&](const QString &name) {
        auto *label = new QLabel(this);
        label->setPixmap(symbolPixmap(name, secondary, 12, devicePixelRatioF()));
        return label;
    };
    group({symbol(QStringLiteral("arrow.up")), symbol(QStringLiteral("arrow.down")),
           hintLabel(tr("Navigate", "Keyboard hint for navigation"), this)});
    group({symbol(QStringLiteral("return")), hintLabel(tr("Select", "Keyboard hint for selection"), this)});
    auto *escape = hintLabel(tr("esc"), this);
    escape->setObjectName(QStringLiteral("speaker-picker-esc"));
    escape->setContentsMargins(4, 2, 4, 2);
    escape->setStyleSheet(QStringLiteral("QLabel#speaker-picker-esc { border-radius: 3px; background: palette(midlight); }"));
    group({escape, hintLabel(tr("Cancel", "Keyboard hint for cancel"), this)});
    hints->addStretch();
    QPalette hintPalette = palette();
    hintPalette.setColor(QPalette::WindowText, secondary);
    // Searches the whole sheet for labels, so it must run after the last hint is created. The
    // title is left out and keeps the normal text colour.
    for (QLabel *label : findChildren<QLabel *>()) {
        if (label != title)
            label->setPalette(hintPalette);
    }
    column->addLayout(hints);

    if (m_model) {
        SessionViewerViewModel *m = m_model;
        // The list deduces one pointer type for all its entries, so a signal with different
        // parameters can't be added here and needs its own connect().
        for (auto signal : {&SessionViewerViewModel::knownSpeakersChanged, &SessionViewerViewModel::segmentsChanged,
                            &SessionViewerViewModel::localUserBindingChanged,
                            &SessionViewerViewModel::speakerTimelineBaseChanged})
            connect(m, signal, this, &SpeakerPickerSheet::rebuild);
    }
    rebuild();
    m_list->setFocus();
}

SpeakerPickerSheet::~SpeakerPickerSheet() = default;

// Replaces every row instead of comparing old and new. If the list gets shorter than the highlight
// index, no row is highlighted, choosing by key does nothing, and the next arrow key starts again
// from the first selectable row.
void SpeakerPickerSheet::rebuild()
{
    if (!m_model)
        return;
    // The list follows the model; the highlight index stays where it was.
    m_items = pickerItems(*m_model);
    m_rows->clear();
    const QColor secondary = secondaryLabelColor(palette());
    const QSet<QUuid> inSession = m_model->sessionSpeakerIds();
    for (int i = 0; i < m_items.size(); ++i) {
        const Item &item = m_items[i];
        auto *row = new QStandardItem;
        row->setData(int(item.kind), KindRole);
        // New items carry no highlight of their own, so the flag has to be written again for the
        // row that holds it.
        row->setData(i == m_highlightedIndex, HighlightedRole);
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        switch (item.kind) {
        case Item::Kind::thisIsMe: {
            row->setText(tr("This is me", "Mark this detected speaker as the microphone user"));
            const bool bound = m_model->microphoneUserIsBound();
            row->setData(bound ? symbolIcon(QStringLiteral("checkmark.circle.fill"), palette().color(QPalette::Highlight))
                               : symbolIcon(QStringLiteral("person.crop.circle"), secondary),
                         Qt::DecorationRole);
            row->setToolTip(tr("The microphone person and this speaker are the same",
                               "Help text for marking the detected speaker as the local user"));
            row->setData(bound, kMicrophoneUserBoundRole);
            break;
        }
        case Item::Kind::unassigned:
            row->setText(tr("Mark as unassigned"));
            break;
        case Item::Kind::speaker: {
            row->setText(item.speaker.name);
            row->setData(m_model->sessionColor(item.speaker.id).color(), ColorRole);
            const bool heard = inSession.contains(item.speaker.id);
            row->setData(heard, InSessionRole);
            // The note is painted by the delegate and is not part of the row's text, so assistive
            // tools get it through this role.
            if (heard)
                row->setData(tr("In session", "Indicator that speaker appears in current session"), Qt::AccessibleDescriptionRole);
            break;
        }
        case Item::Kind::newSpeaker:
            row->setText(tr("New Speaker…", "Option to create new speaker"));
            row->setData(symbolIcon(QStringLiteral("plus.circle.fill"), secondary), Qt::DecorationRole);
            break;
        case Item::Kind::divider:
            // Never highlighted, chosen or read out.
            row->setFlags(Qt::NoItemFlags);
            break;
        }
        // The row model takes ownership of the item and deletes it on the next clear().
        m_rows->appendRow(row);
    }
    // Clearing the rows also dropped the view's current row, so it is set again from the index.
    if (m_highlightedIndex >= 0 && m_highlightedIndex < m_items.size())
        m_list->setCurrentIndex(m_rows->index(m_highlightedIndex, 0));
}

// Touches only the old and the new row, whose data changes make the view repaint them. It doesn't
// check for dividers; callers pass selectable rows only. The same index again returns early,
// without scrolling either.
void SpeakerPickerSheet::setHighlightedIndex(int index, bool scroll)
{
    if (index == m_highlightedIndex)
        return;
    // An index with no row, such as one left over from a longer list, gives null here and there is
    // nothing to clear.
    if (QStandardItem *old = m_rows->item(m_highlightedIndex))
        old->setData(false, HighlightedRole);
    m_highlightedIndex = index;
    if (QStandardItem *now = m_rows->item(index)) {
        now->setData(true, HighlightedRole);
        m_list->setCurrentIndex(now->index());
    }
    if (scroll)
        scrollToHighlight();
}

// Lets the view work out the target: jump to it, read the bar, jump back, then animate between the
// two values. From 0 with a centred position of 120, the bar returns to 0 and glides to 120. With
// reduced motion the jump simply stands.
void SpeakerPickerSheet::scrollToHighlight()
{
    const QModelIndex index = m_rows->index(m_highlightedIndex, 0);
    if (!index.isValid())
        return;
    QScrollBar *bar = m_list->verticalScrollBar();
    // A running animation would keep writing its own values to the bar. Stopping it first also
    // makes the new movement start from wherever the bar is now, which keeps quick key presses
    // smooth.
    m_scrollAnimation->stop();
    const int from = bar->value();
    m_list->scrollTo(index, QAbstractItemView::PositionAtCenter);
    const int to = bar->value();
    if (m_reduceMotion || from == to)
        return;
    bar->setValue(from);
    m_scrollAnimation->setStartValue(from);
    m_scrollAnimation->setEndValue(to);
    m_scrollAnimation->start();
}

// Steps through the selectable rows and wraps at both ends. With rows 0, 1, 3, 5, 6, 8, down from
// 1 goes to 3, skipping the divider at 2, and down from 8 returns to 0.
void SpeakerPickerSheet::moveHighlight(Direction direction)
{
    const QList<int> selectable = selectableIndices(m_items);
    if (selectable.isEmpty())
        return;
    const qsizetype position = selectable.indexOf(m_highlightedIndex);
    // The highlight is not on a selectable row, for instance after a rebuild put a divider there,
    // so either direction starts at the top.
    if (position < 0) {
        setHighlightedIndex(selectable.first(), true);
        return;
    }
    const qsizetype count = selectable.size();
    // Going up adds count before subtracting, because % keeps the sign in C++: from position 0 of
    // 6, (0 + 6 - 1) % 6 is 5, while (0 - 1) % 6 would be -1.
    const qsizetype next = direction == Direction::down ? (position + 1) % count : (position + count - 1) % count;
    setHighlightedIndex(selectable[next], true);
}

void SpeakerPickerSheet::selectHighlighted()
{
    choose(m_highlightedIndex);
}

void SpeakerPickerSheet::choose(int index)
{
    // One choice at a time: two reassignments racing could end on the first one.
    if (m_acting || !m_model || index < 0 || index >= m_items.size())
        return;
    // A copy, not a reference: the actions below can make the model signal a change, and rebuild()
    // then replaces m_items while the speaker is still in use.
    const Item item = m_items[index];
    switch (item.kind) {
    case Item::Kind::speaker:
        selectSpeaker(item.speaker);
        break;
    case Item::Kind::unassigned:
        selectUnassigned();
        break;
    case Item::Kind::thisIsMe:
        selectThisIsMe();
        break;
    case Item::Kind::newSpeaker:
        selectNewSpeaker();
        break;
    case Item::Kind::divider:
        break;
    }
}

namespace {

// Runs a model call, then closes the sheet, whatever the call's outcome (the model reports it).
template<typename Call> QCoro::Task<> runThenClose(QPointer<SpeakerPickerSheet> sheet, Call call)
{
    // The callable is held by value in this coroutine's frame. That keeps its captures alive while
    // the task it started is suspended; a temporary lambda at the call site would be gone by then.
    auto running = call();
    co_await std::move(running);
    // The user may have closed the sheet, or it may have been deleted, during the wait. Accepting
    // then would touch a dead object or turn a cancel into an accept.
    if (sheet && sheet->isVisible())
        sheet->accept();
}

} // namespace

// With no system-audio segment selected there is nothing to reassign, so the sheet closes at once
// without a model call.
void SpeakerPickerSheet::selectSpeaker(const core::StoredSpeaker &speaker)
{
    const QSet<int> ids = m_model->selectedSystemAudioSegmentIds();
    if (ids.isEmpty()) {
        accept();
        return;
    }
    // Set before the call, because a QCoro task starts running immediately and not at the first
    // await.
    m_acting = true;
    QPointer<SessionViewerViewModel> model = m_model;
    // The segment ids and the speaker are captured by value, so a later change of selection
    // doesn't alter this reassignment. The returned task is dropped; QCoro lets the coroutine run
    // on to its end by itself.
    runThenClose(QPointer<SpeakerPickerSheet>(this), [model, ids, speaker]() -> QCoro::Task<> {
        if (model) {
            auto reassigning = model->reassignSegments(ids, speaker);
            co_await std::move(reassigning);
        }
    });
}

// An empty optional in place of a speaker stands for no speaker. Unlike selectSpeaker(), an empty
// selection is still passed on to the model.
void SpeakerPickerSheet::selectUnassigned()
{
    const QSet<int> ids = m_model->selectedSystemAudioSegmentIds();
    m_acting = true;
    QPointer<SessionViewerViewModel> model = m_model;
    runThenClose(QPointer<SpeakerPickerSheet>(this), [model, ids]() -> QCoro::Task<> {
        if (model) {
            auto reassigning = model->reassignSegments(ids, std::nullopt);
            co_await std::move(reassigning);
        }
    });
}

// Passes no segment ids, so the result depends on the model's own selection when the call runs.
void SpeakerPickerSheet::selectThisIsMe()
{
    m_acting = true;
    QPointer<SessionViewerViewModel> model = m_model;
    runThenClose(QPointer<SpeakerPickerSheet>(this), [model]() -> QCoro::Task<> {
        if (model) {
            auto identifying = model->identifySelectedAsMicrophoneUser();
            co_await std::move(identifying);
        }
    });
}

// Only hands work over: no speaker is created and no segment changed here, so there is no task to
// wait for and m_acting stays as it is. The segments and the blank name go to the model before the
// flags change, so they are ready when the next sheet opens.
void SpeakerPickerSheet::selectNewSpeaker()
{
    const QSet<int> ids = m_model->selectedSystemAudioSegmentIds();
    QList<ViewerSegment> pending;
    for (const ViewerSegment &segment : m_model->segments()) {
        // Keeps the order of the model's segments, not that of the unordered id set. If 3, 5 and 8
        // are selected and 5 is not system audio, 3 and 8 are pending.
        if (ids.contains(segment.id) && segment.isSystemAudio)
            pending.append(segment);
    }
    if (pending.isEmpty()) {
        accept();
        return;
    }
    QPointer<SessionViewerViewModel> model = m_model;
    model->setPendingNewSpeakerSegments(pending);
    model->setNewSpeakerName(QString());
    // Clearing the picker's flag closes this sheet; the other flag opens the new-speaker sheet.
    model->setShowSpeakerPicker(false);
    // Closing can destroy this sheet, and the model may be gone as well, so from here on only the
    // local guarded pointer is used and no member.
    if (model)
        model->setShowNewSpeakerSheet(true);
}

// Each showing puts the highlight back on the first selectable row, whatever it was before, so the
// arrow keys and Enter have a row to work from at once.
void SpeakerPickerSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    m_list->setFocus();
    const QList<int> selectable = selectableIndices(m_items);
    if (!selectable.isEmpty())
        setHighlightedIndex(selectable.first(), false);
}

// Returning true keeps a handled key from the list, which would otherwise act on it a second time.
// All other keys go on to the list as usual.
bool SpeakerPickerSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Down:
            moveHighlight(Direction::down);
            return true;
        case Qt::Key_Up:
            moveHighlight(Direction::up);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            selectHighlighted();
            return true;
        case Qt::Key_Escape:
            reject();
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace orvella
