/*
 * Turns typing, chip clicks and picked suggestions into the signals textEdited and tokensEdited,
 * and shows whatever its owner sets. A token edit emits a changed copy of m_tokens; the chips
 * follow once the owner passes the new list to setTokens. updateSuggestionList fills the drop-down
 * in the order of m_suggestions, so a row number is also an index there. An event filter on the
 * line edit opens the list on focus, closes it when focus leaves, and routes keys to it while it
 * is shown.
 */
#include "library/LibrarySearchField.h"

#include "platform/SymbolImage.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>

namespace orvella {

LibrarySearchField::LibrarySearchField(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("library-search-field"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    m_chips = new QHBoxLayout;
    m_chips->setSpacing(2);
    layout->addLayout(m_chips);
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("library-search-text"));
    // The clear button comes with the field's first showing (eventFilter): the style reads the
    // icon theme's index for its picture, and the field stays hidden until the library is open.
    m_edit->setMinimumWidth(180);
    m_edit->setAccessibleName(QCoreApplication::translate("LibrarySearchField", "Search", "Accessible name of the library search field"));
    layout->addWidget(m_edit, 1);
    // QLineEdit sends its textEdited for the user's typing but not for setText or clear, so text
    // set by the owner does not come back as an edit.
    connect(m_edit, &QLineEdit::textEdited, this, &LibrarySearchField::textEdited);
    m_edit->installEventFilter(this);

    // The suggestions' list is made when there is first something to suggest (ensureList).
}

QListWidget *LibrarySearchField::ensureList()
{
    if (m_list)
        return m_list;
    // A tool window that never takes the focus, so typing stays in the field.
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("library-search-suggestions"));
    m_list->setAccessibleName(QCoreApplication::translate("LibrarySearchField", "Suggestions", "Accessible name of the search suggestions"));
    // The field owns the list as its child, but these flags make it a window of its own, so
    // updateSuggestionList places it in global coordinates.
    m_list->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    m_list->setAttribute(Qt::WA_ShowWithoutActivating);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->hide();
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { chooseSuggestion(m_list->row(item)); });
    return m_list;
}

QString LibrarySearchField::text() const { return m_edit->text(); }

void LibrarySearchField::setText(const QString &text)
{
    // Setting the text drops the line edit's undo history and selection, which an owner that hands
    // each edit straight back must not cause.
    if (m_edit->text() != text)
        m_edit->setText(text);
}

void LibrarySearchField::setTokens(const QList<core::SessionFilterToken> &tokens)
{
    if (tokens == m_tokens && m_chips->count() == tokens.size())
        return;
    m_tokens = tokens;
    rebuildChips();
}

void LibrarySearchField::setSuggestedTokens(const QList<core::SessionFilterToken> &tokens)
{
    m_suggestions = tokens;
    updateSuggestionList();
}

void LibrarySearchField::setPlaceholderText(const QString &text)
{
    m_edit->setPlaceholderText(text);
    m_edit->setAccessibleDescription(text);
}

QString LibrarySearchField::placeholderText() const { return m_edit->placeholderText(); }

QString LibrarySearchField::tokenSymbol(const core::SessionFilterToken &token)
{
    switch (token.kind()) {
    case core::SessionFilterToken::Kind::speaker:
        return QStringLiteral("person.crop.circle");
    case core::SessionFilterToken::Kind::dateRange:
        return QStringLiteral("calendar");
    case core::SessionFilterToken::Kind::duration:
        return QStringLiteral("clock");
    case core::SessionFilterToken::Kind::audio:
        break;
    }
    return QStringLiteral("speaker.wave.2");
}

void LibrarySearchField::chooseSuggestion(int row)
{
    if (row < 0 || row >= m_suggestions.size())
        return;
    // Works on a copy made before the signals, since a slot on textEdited may replace
    // m_suggestions. A token already present is not added twice, yet the text is still cleared and
    // the unchanged list is still emitted.
    QList<core::SessionFilterToken> tokens = m_tokens;
    if (!tokens.contains(m_suggestions.at(row)))
        tokens.append(m_suggestions.at(row));
    if (m_list)
        m_list->hide();
    // The typed text found the token; it goes with the choice.
    m_edit->clear();
    // clear() sends no textEdited of its own, so the owner learns of the empty text here.
    emit textEdited(QString());
    emit tokensEdited(tokens);
}

void LibrarySearchField::rebuildChips()
{
    while (QLayoutItem *item = m_chips->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (qsizetype i = 0; i < m_tokens.size(); ++i) {
        const core::SessionFilterToken &token = m_tokens.at(i);
        auto *chip = new QToolButton(this);
        chip->setObjectName(QStringLiteral("library-search-token-") + token.id());
        chip->setText(token.title() + QStringLiteral("  ×"));
        chip->setIcon(symbolIcon(tokenSymbol(token), palette().color(QPalette::ButtonText)));
        chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        chip->setAutoRaise(false);
        chip->setAccessibleName(token.title());
        chip->setAccessibleDescription(QCoreApplication::translate("LibrarySearchField", "Removes this filter",
                                                                   "Accessibility hint of a search token"));
        chip->setToolTip(QCoreApplication::translate("LibrarySearchField", "Remove Filter", "Tooltip of a search token"));
        // The click removes by id rather than by index, so it finds its token in whatever m_tokens
        // holds at that time.
        const QString id = token.id();
        connect(chip, &QToolButton::clicked, this, [this, id] {
            QList<core::SessionFilterToken> tokens = m_tokens;
            tokens.removeIf([&](const core::SessionFilterToken &each) { return each.id() == id; });
            emit tokensEdited(tokens);
        });
        m_chips->addWidget(chip);
    }
}

void LibrarySearchField::updateSuggestionList()
{
    // Nothing was ever suggested: no list to empty or hide (most windows never make one).
    if (!m_list && m_suggestions.isEmpty())
        return;
    ensureList()->clear();
    for (const core::SessionFilterToken &token : std::as_const(m_suggestions)) {
        auto *item = new QListWidgetItem(symbolIcon(tokenSymbol(token), palette().color(QPalette::Text)), token.title(), m_list);
        item->setData(Qt::UserRole, token.id());
    }
    // Rows are filled even while the list cannot show; a later FocusIn calls this method again.
    if (m_suggestions.isEmpty() || !m_edit->hasFocus() || !isVisible()) {
        m_list->hide();
        return;
    }
    // At most 8 rows show and the rest scroll. With 12 suggestions, a row height of 20 and a frame
    // of 1, the height is 8 * 20 + 2 * 1 + 2 = 164.
    const int rows = int(std::min<qsizetype>(m_suggestions.size(), 8));
    m_list->setFixedSize(std::max(width(), 220), rows * m_list->sizeHintForRow(0) + 2 * m_list->frameWidth() + 2);
    m_list->move(mapToGlobal(QPoint(0, height())));
    m_list->show();
}

bool LibrarySearchField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_edit) {
        if (event->type() == QEvent::Show && !m_edit->isClearButtonEnabled())
            m_edit->setClearButtonEnabled(true);
        else if (event->type() == QEvent::FocusIn)
            updateSuggestionList();
        else if (event->type() == QEvent::FocusOut && m_list)
            m_list->hide();
        else if (event->type() == QEvent::KeyPress && m_list && m_list->isVisible()) {
            auto *key = static_cast<QKeyEvent *>(event);
            const int count = m_list->count();
            if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) {
                const int step = key->key() == Qt::Key_Down ? 1 : -1;
                // With no row picked currentRow() is -1, so Down gives 0, and Up gives -2, which
                // the clamp raises to 0. A shown list has at least one row, so the upper bound is
                // not below the lower.
                m_list->setCurrentRow(std::clamp(m_list->currentRow() + step, 0, count - 1));
                return true;
            }
            // Without a picked row Enter goes on to the line edit.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && m_list->currentRow() >= 0) {
                chooseSuggestion(m_list->currentRow());
                return true;
            }
            // Escape closes just the list; the next one finds it hidden and reaches the line edit.
            if (key->key() == Qt::Key_Escape) {
                m_list->hide();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace orvella
