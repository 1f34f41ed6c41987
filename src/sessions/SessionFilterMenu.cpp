/*
 * Offers the session list's sorting and filtering through three widgets: a menu, the toolbar
 * button that opens it, and a bar of chips for the chosen tokens. None of them keeps filter state
 * of its own; the library model holds it. A click writes to the model, whose change signals then
 * make the button and the chip bar read it again, while the menu reads it each time it is about to
 * open. Filter tokens are changed by fetching the current list, editing a copy and setting the
 * whole list back.
 */
#include "sessions/SessionFilterMenu.h"

#include "core/library/LibraryViewModel.h"
#include "platform/SymbolImage.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>

namespace orvella {

namespace {

// Gives the free function sessionSortOrderTitle() a translation context. Inside the widget
// classes, tr means the static member that Q_OBJECT declares, which hides this one.
QString tr(const char *text, const char *comment = nullptr) { return QCoreApplication::translate("SessionFilterMenu", text, comment); }

// Menu titles show names as they are: an ampersand is not a mnemonic there.
QString menuText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The order here is the order in the menu. A new sort order needs an entry and a higher count
// here, and a case in sessionSortOrderTitle(); otherwise it is missing from the menu or has no
// title.
constexpr std::array<core::SessionSortOrder, 6> allSortOrders{
    core::SessionSortOrder::dateDescending,     core::SessionSortOrder::dateAscending,
    core::SessionSortOrder::durationDescending, core::SessionSortOrder::durationAscending,
    core::SessionSortOrder::speakersDescending, core::SessionSortOrder::speakersAscending};

// The model must not be null; the menu's handlers check their guarded pointer before calling.
void toggleToken(core::LibraryViewModel *model, const core::SessionFilterToken &token)
{
    model->setSessionSearchTokens(toggledSessionFilterTokens(model->sessionSearchTokens(), token));
}

} // namespace

QString sessionSortOrderTitle(core::SessionSortOrder order)
{
    // There is no default label, so compilers can warn about an enumerator without a case. A value
    // outside the enumeration falls through to the empty title.
    switch (order) {
    case core::SessionSortOrder::dateDescending:
        return tr("Date (Newest First)", "Sort order title");
    case core::SessionSortOrder::dateAscending:
        return tr("Date (Oldest First)", "Sort order title");
    case core::SessionSortOrder::durationDescending:
        return tr("Duration (Longest First)", "Sort order title");
    case core::SessionSortOrder::durationAscending:
        return tr("Duration (Shortest First)", "Sort order title");
    case core::SessionSortOrder::speakersDescending:
        return tr("Speakers (Most First)", "Sort order title");
    case core::SessionSortOrder::speakersAscending:
        return tr("Speakers (Fewest First)", "Sort order title");
    }
    return {};
}

// Works on its own copy, so the caller's list stays as it was. Toggling twice restores the choice
// but not the position: [a, b] without a is [b], and adding a again gives [b, a].
QList<core::SessionFilterToken> toggledSessionFilterTokens(QList<core::SessionFilterToken> tokens, const core::SessionFilterToken &token)
{
    const qsizetype at = tokens.indexOf(token);
    if (at >= 0)
        tokens.removeAt(at);
    else
        tokens.append(token);
    return tokens;
}

// Looks at both kinds of filter, whereas the chip bar looks at tokens alone: a speaker filter
// without tokens fills the button's symbol while the bar stays hidden.
bool isSessionFilterActive(const core::LibraryViewModel &model)
{
    return model.isSpeakerFilterActive() || !model.sessionSearchTokens().isEmpty();
}

// ---- Menu ---------------------------------------------------------------------------------------------

SessionFilterMenu::SessionFilterMenu(core::LibraryViewModel *model, QWidget *parent)
    : QMenu(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("session-filter-menu"));
    setTitle(menuText(tr("Filter & Sort", "Filter and sort menu")));
    // Rebuilding on opening replaces listening to the model: whatever changed while the menu was
    // closed is picked up here.
    connect(this, &QMenu::aboutToShow, this, &SessionFilterMenu::rebuild);
    rebuild();
}

void SessionFilterMenu::rebuild()
{
    // Also deletes the actions, since the menu owns them, and their connections go with them;
    // repeated rebuilds do not pile up handlers.
    clear();
    if (!m_model)
        return;
    // Captured by the handlers in place of the menu, so each can check that the model still exists
    // when it is triggered.
    QPointer<core::LibraryViewModel> model = m_model;
    auto checkable = [this](const QString &title, bool checked, const QString &name) {
        QAction *action = addAction(menuText(title));
        action->setCheckable(true);
        // Setting the mark from code does not emit triggered(), the signal the handlers use, so
        // building the menu never writes to the model.
        action->setChecked(checked);
        action->setObjectName(name);
        return action;
    };

    addSection(tr("Sort By", "Filter section: sort"));
    // The entries are not in an exclusive group; a single one is checked because only one order
    // equals the model's.
    for (core::SessionSortOrder order : allSortOrders) {
        QAction *action = checkable(sessionSortOrderTitle(order), order == m_model->sessionSortOrder(),
                                    QStringLiteral("session-sort-") + core::sessionSortOrderRawValue(order));
        connect(action, &QAction::triggered, this, [model, order] {
            if (model)
                model->setSessionSortOrder(order);
        });
    }
    addSeparator();

    addSection(tr("Speakers", "Filter section: speakers"));
    if (m_model->availableSpeakers().isEmpty()) {
        QAction *none = addAction(tr("No speakers found"));
        // A disabled line keeps the section from looking empty and cannot be triggered.
        none->setEnabled(false);
        none->setObjectName(QStringLiteral("session-filter-no-speakers"));
    }
    for (const QString &name : m_model->availableSpeakers()) {
        QAction *action = checkable(name, m_model->isSpeakerFilterActive(name), QStringLiteral("session-filter-speaker"));
        // Speaker entries share one object name, so the data tells them apart. It holds the name
        // as it is, "A&B", while the menu text has the ampersand doubled.
        action->setData(name);
        connect(action, &QAction::triggered, this, [model, name] {
            if (model)
                model->toggleSpeakerFilter(name);
        });
    }

    addSection(tr("Date", "Filter section: date"));
    // Each range is a token that is toggled by itself: choosing a second range passes the model a
    // list that still holds the first.
    for (core::DateRange range : core::allDateRanges) {
        const core::SessionFilterToken token = core::SessionFilterToken::dateRange(range);
        QAction *action = checkable(core::dateRangeTitle(range), m_model->sessionSearchTokens().contains(token),
                                    QStringLiteral("session-filter-date-") + core::dateRangeWord(range));
        connect(action, &QAction::triggered, this, [model, token] {
            if (model)
                toggleToken(model, token);
        });
    }

    addSection(tr("Audio", "Filter section: audio"));
    // Two separate tokens, not one switch, so neither, one or both can be checked.
    for (bool hasAudio : {true, false}) {
        const core::SessionFilterToken token = core::SessionFilterToken::audio(hasAudio);
        QAction *action = checkable(hasAudio ? tr("Has Audio") : tr("No Audio"), m_model->sessionSearchTokens().contains(token),
                                    hasAudio ? QStringLiteral("session-filter-has-audio") : QStringLiteral("session-filter-no-audio"));
        connect(action, &QAction::triggered, this, [model, token] {
            if (model)
                toggleToken(model, token);
        });
    }

    // Decided when the menu is built, which suffices because every opening builds it again.
    if (isSessionFilterActive(*m_model)) {
        addSeparator();
        QAction *clearAll = addAction(tr("Clear All Filters", "Clear all filters"));
        clearAll->setObjectName(QStringLiteral("session-filter-clear-all"));
        connect(clearAll, &QAction::triggered, this, [model] {
            if (model)
                model->clearAllFilters();
        });
    }
}

// ---- Toolbar button ---------------------------------------------------------------------------------------

SessionFilterMenuButton::SessionFilterMenuButton(core::LibraryViewModel *model, QWidget *parent)
    : QToolButton(parent)
    , m_model(model)
    , m_menu(new SessionFilterMenu(model, this))
{
    setObjectName(QStringLiteral("session-filter-menu-button"));
    const QString title = tr("Filter & Sort", "Filter and sort menu");
    // Only the button text treats an ampersand as a mnemonic marker and needs it doubled; the
    // accessible name takes the title unchanged.
    setText(menuText(title));
    setToolTip(title);
    setAccessibleName(title);
    // setMenu() does not take ownership; the menu is deleted with the button because the button is
    // its parent.
    setMenu(m_menu);
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Both signals are needed, since either kind of filter can make the button active.
    connect(model, &core::LibraryViewModel::sessionSearchTokensChanged, this, &SessionFilterMenuButton::refresh);
    connect(model, &core::LibraryViewModel::speakerFilterChanged, this, &SessionFilterMenuButton::refresh);
    refresh();
}

// Compares the symbol wanted with the one shown and stops when they match, as when a second token
// joins a first. m_symbol starts empty, so the constructor's call gets past this check and sets
// the first icon.
void SessionFilterMenuButton::refresh()
{
    if (!m_model)
        return;
    const bool active = isSessionFilterActive(*m_model);
    const QString symbol = active ? QStringLiteral("line.3.horizontal.decrease.circle.fill")
                                  : QStringLiteral("line.3.horizontal.decrease.circle");
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    // Themes draw both forms alike: an active filter shows in the accent colour.
    setIcon(symbolIcon(symbol, palette().color(active ? QPalette::Highlight : QPalette::ButtonText)));
}

// ---- Chip bar ---------------------------------------------------------------------------------------------

SessionFilterChipBar::SessionFilterChipBar(core::LibraryViewModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("session-filter-chips"));
    setAccessibleName(tr("Filters", "Accessible name of the session filter chips"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    auto *label = new QLabel(tr("Filtered:", "Filter active label"), this);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("session-filter-chips-label"));
    label->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(label);

    // Holds the chips so that many of them cannot force the bar wider; both scroll bars are off to
    // keep it one row high.
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto *chips = new QWidget(scroll);
    m_chips = new QHBoxLayout(chips);
    m_chips->setContentsMargins(0, 0, 0, 0);
    m_chips->setSpacing(6);
    scroll->setWidget(chips);
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(scroll, 1);

    auto *clearAll = new QToolButton(this);
    clearAll->setObjectName(QStringLiteral("session-filter-chips-clear"));
    clearAll->setAutoRaise(true);
    clearAll->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), secondaryLabelColor(palette())));
    clearAll->setAccessibleName(tr("Clear All Filters", "Clear all filters"));
    clearAll->setToolTip(clearAll->accessibleName());
    connect(clearAll, &QToolButton::clicked, this, [this] {
        if (m_model)
            m_model->clearAllFilters();
    });
    layout->addWidget(clearAll);

    // The speaker filter's signal is not needed here, because chips stand for tokens only.
    connect(model, &core::LibraryViewModel::sessionSearchTokensChanged, this, &SessionFilterChipBar::rebuild);
    rebuild();
}

// Reads the layout, not the child widgets: replaced chips leave the layout at once but remain
// children until the event loop deletes them. The closing stretch has no widget and is skipped, so
// two chips make three items and two labels.
QStringList SessionFilterChipBar::chipLabels() const
{
    QStringList labels;
    for (int i = 0; i < m_chips->count(); ++i) {
        if (QWidget *chip = m_chips->itemAt(i)->widget())
            labels.append(chip->property("chipLabel").toString());
    }
    return labels;
}

void SessionFilterChipBar::rebuild()
{
    // Old chips go from the event loop: the click that led here came from one of them.
    while (QLayoutItem *item = m_chips->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Deletion comes later, so the old chip is hidden now; otherwise it would stay on
            // screen along with the new ones.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands over the layout item, which is separate from the widget and has to be
        // deleted here.
        delete item;
    }
    if (!m_model)
        return;
    const QList<core::SessionFilterToken> tokens = m_model->sessionSearchTokens();
    // With no tokens the whole bar disappears, including its label and clear button.
    setVisible(!tokens.isEmpty());
    int position = 0;
    for (const core::SessionFilterToken &token : tokens) {
        // Created without a parent; adding it to m_chips below makes it a child of the scrolled
        // widget, which then owns it.
        auto *chip = new QFrame;
        chip->setObjectName(QStringLiteral("session-filter-chip"));
        chip->setProperty("chipLabel", token.title());
        // The selector names the frame, so the label and button inside do not get the background.
        // The alpha of 26 out of 255 gives a tint of about 10 percent.
        chip->setStyleSheet(QStringLiteral("#session-filter-chip { background: rgba(0, 122, 255, 26); border-radius: 9px; }"));
        auto *chipLayout = new QHBoxLayout(chip);
        chipLayout->setContentsMargins(6, 2, 4, 2);
        chipLayout->setSpacing(4);
        auto *text = new QLabel(token.title(), chip);
        text->setTextFormat(Qt::PlainText);
        chipLayout->addWidget(text);
        auto *remove = new QToolButton(chip);
        // Numbered from 0 in token order, so the second chip's button ends in "-1". The numbers
        // are given afresh on every rebuild.
        remove->setObjectName(QStringLiteral("session-filter-chip-remove-%1").arg(position++));
        remove->setAutoRaise(true);
        remove->setIcon(symbolIcon(QStringLiteral("xmark"), palette().color(QPalette::Text), 10));
        remove->setAccessibleName(tr("Remove %1", "Accessible name of a filter chip's remove button").replace(QStringLiteral("%1"), token.title()));
        // Captures the token and not its position, which could be out of date by the time of the
        // click. The list is fetched from the model again for the same reason, so changes made
        // elsewhere are kept.
        connect(remove, &QToolButton::clicked, this, [model = m_model, token] {
            if (!model)
                return;
            // The first equal token goes; none left means nothing happens.
            QList<core::SessionFilterToken> current = model->sessionSearchTokens();
            const qsizetype at = current.indexOf(token);
            if (at < 0)
                return;
            current.removeAt(at);
            model->setSessionSearchTokens(current);
        });
        chipLayout->addWidget(remove);
        m_chips->addWidget(chip);
    }
    // Takes up the spare width so that the chips stay together at the start of the row. The loop
    // at the top removes it with the chips, so stretches do not accumulate.
    m_chips->addStretch(1);
}

} // namespace orvella
