#pragma once

#include "core/library/SessionFilterToken.h"
#include "core/library/SessionQuery.h"

#include <QMenu>
#include <QToolButton>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;


namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// "Date (Newest First)" ... "Speakers (Fewest First)".
QString sessionSortOrderTitle(core::SessionSortOrder order);
// Removes the first token equal to `token`, or appends it when there is none.
QList<core::SessionFilterToken> toggledSessionFilterTokens(QList<core::SessionFilterToken> tokens, const core::SessionFilterToken &token);
// A filter is active while tokens are chosen or the speaker filter holds a name (the sort order
// is no filter).
bool isSessionFilterActive(const core::LibraryViewModel &model);

// The "Filter & Sort" menu: the sort orders, the speaker filter, date ranges, the audio filters
// and, while a filter is active, "Clear All Filters". Built afresh each time it opens; every
// item edits the library model at once.
class SessionFilterMenu : public QMenu
{
    Q_OBJECT
public:
    explicit SessionFilterMenu(core::LibraryViewModel *model, QWidget *parent = nullptr);

    void rebuild();

private:
    QPointer<core::LibraryViewModel> m_model;
};

// The toolbar's button that opens the menu; its symbol is filled while a filter is active.
class SessionFilterMenuButton : public QToolButton
{
    Q_OBJECT
public:
    explicit SessionFilterMenuButton(core::LibraryViewModel *model, QWidget *parent = nullptr);

    SessionFilterMenu *filterMenu() const { return m_menu; }
    // The symbol shown now ("line.3.horizontal.decrease.circle" or its ".fill" variant).
    const QString &symbolName() const { return m_symbol; }

private:
    void refresh();

    QPointer<core::LibraryViewModel> m_model;
    SessionFilterMenu *m_menu;
    QString m_symbol;
};

// The bar above the list while filter tokens are chosen: "Filtered:", one removable chip per
// token in order, and a button that clears every filter.
class SessionFilterChipBar : public QWidget
{
    Q_OBJECT
public:
    explicit SessionFilterChipBar(core::LibraryViewModel *model, QWidget *parent = nullptr);

    // The chips' labels, in order.
    QStringList chipLabels() const;

private:
    void rebuild();

    QPointer<core::LibraryViewModel> m_model;
    QHBoxLayout *m_chips = nullptr;
};

} // namespace orvella
