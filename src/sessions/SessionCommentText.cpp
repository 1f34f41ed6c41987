/*
 * Turns comment text into one trimmed line, measures it in grapheme clusters and decides whether a
 * draft may be saved. canSaveComment ties the helpers together: it normalises both texts, counts
 * the draft, then compares prefixes. The functions keep no state between calls.
 */
#include "sessions/SessionCommentText.h"

#include <QTextBoundaryFinder>

namespace orvella {

QString normalizedComment(const QString &text)
{
    QString result = text;
    // The pair goes first: replacing LF and CR separately would turn "a\r\nb" into two spaces
    // between the letters.
    result.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    result.replace(QLatin1Char('\n'), QLatin1Char(' '));
    result.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return result.trimmed();
}

namespace {

// Positions of grapheme boundaries after the start, up to `limit` of them (all for -1).
qsizetype prefixLength(const QString &text, int count)
{
    if (count <= 0)
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    qsizetype position = 0;
    // For "e", a combining acute and "x" the boundaries are 2 and 3, so a count of 1 returns 2.
    while ((position = finder.toNextBoundary()) != -1) {
        if (++seen == count)
            return position;
    }
    return text.size();
}

} // namespace

int commentCharacterCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString commentPrefix(const QString &text, int count) { return text.left(prefixLength(text, count)); }

bool canSaveComment(const QString &draft, const std::optional<QString> &storedComment, bool isSaving)
{
    if (isSaving)
        return false;
    const QString normalizedDraft = normalizedComment(draft);
    if (commentCharacterCount(normalizedDraft) > sessionCommentCharacterLimit)
        return false;
    const QString stored = normalizedComment(storedComment.value_or(QString()));
    const QString draftPrefix = commentPrefix(normalizedDraft, sessionCommentCharacterLimit);
    // A stored text of 130 characters equals a draft holding its first 120, so that draft cannot
    // be saved.
    const QString storedPrefix = commentPrefix(stored, sessionCommentCharacterLimit);
    return draftPrefix.normalized(QString::NormalizationForm_C) != storedPrefix.normalized(QString::NormalizationForm_C);
}

} // namespace orvella
