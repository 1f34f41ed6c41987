#pragma once

#include "core/library/SessionFilterToken.h"

#include <QList>
#include <QWidget>

class QHBoxLayout;
class QLineEdit;
class QListWidget;

namespace orvella {

// The library's search field: a text entry with the filter tokens in front of it as removable
// chips and a list of suggested tokens that drops down while there are some and the field has
// the focus. What the field edits belongs to its owner: the field reports the user's edits and
// is told what to show.
class LibrarySearchField : public QWidget
{
    Q_OBJECT
public:
    explicit LibrarySearchField(QWidget *parent = nullptr);

    QString text() const;
    // Shows `text` (the cursor stays where it is when the text is the same).
    void setText(const QString &text);
    const QList<core::SessionFilterToken> &tokens() const { return m_tokens; }
    void setTokens(const QList<core::SessionFilterToken> &tokens);
    const QList<core::SessionFilterToken> &suggestedTokens() const { return m_suggestions; }
    void setSuggestedTokens(const QList<core::SessionFilterToken> &tokens);
    void setPlaceholderText(const QString &text);
    QString placeholderText() const;

    QLineEdit *lineEdit() const { return m_edit; }
    // The drop-down of suggestions; shown while there are suggestions and the field has focus.
    // Null until something was first suggested.
    QListWidget *suggestionList() const { return m_list; }
    // Adds the suggestion at `row` as a token and clears the text.
    void chooseSuggestion(int row);

    // The symbol a token is shown with, by kind.
    static QString tokenSymbol(const core::SessionFilterToken &token);

Q_SIGNALS:
    void textEdited(const QString &text);
    void tokensEdited(const QList<core::SessionFilterToken> &tokens);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildChips();
    void updateSuggestionList();
    QListWidget *ensureList();

    QHBoxLayout *m_chips = nullptr;
    QLineEdit *m_edit = nullptr;
    QListWidget *m_list = nullptr;
    QList<core::SessionFilterToken> m_tokens;
    QList<core::SessionFilterToken> m_suggestions;
};

} // namespace orvella
