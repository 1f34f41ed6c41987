/*
 * Turns free text into names that can stand as one path component, and checks such names before
 * use. Cleaning replaces characters one by one, merges white space, trims the ends and cuts to a
 * byte limit; if nothing is left, the fallback goes through the same steps. The check is separate
 * and changes nothing, so code that receives a finished name can refuse it. Numbered names and
 * dated session names are put together here too, without being cleaned again.
 */
#include "core/exporting/ExportPathComponent.h"

#include <QLocale>
#include <QTextBoundaryFinder>

namespace orvella::core {

namespace {

bool isLineOrControl(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        break;
    }
    // Direction overrides and isolates can disguise a name's ending.
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

// Gives one character for each one taken, so the text keeps its length; halves of a surrogate pair
// pass through unchanged and stay together.
QString replacement(QChar c)
{
    switch (c.unicode()) {
    case '/':
    case '\\':
    case ':':
        return QStringLiteral("-");
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return QStringLiteral("_");
    default:
        break;
    }
    if (isLineOrControl(c))
        return QStringLiteral(" ");
    return QString(c);
}

// Drops spaces and dots at the ends: some file systems strip trailing ones, and a leading dot
// hides the file.
QString trimmedEnds(QString text)
{
    while (!text.isEmpty() && (text.front().isSpace() || text.front() == QLatin1Char('.')))
        text.remove(0, 1);
    while (!text.isEmpty() && (text.back().isSpace() || text.back() == QLatin1Char('.')))
        text.chop(1);
    return text;
}

// Measures in UTF-8 bytes but cuts only between graphemes, so no accent or emoji is split. With a
// limit of 2, "aé" takes 3 bytes and becomes "a". If even the first grapheme is too long, the
// result is empty.
QString limitedToBytes(const QString &text, int maxUtf8Bytes)
{
    if (text.toUtf8().size() <= maxUtf8Bytes)
        return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype cut = 0;
    for (qsizetype next = graphemes.toNextBoundary(); next > 0; next = graphemes.toNextBoundary()) {
        if (text.left(next).toUtf8().size() > maxUtf8Bytes)
            break;
        cut = next;
    }
    return text.left(cut);
}

QString sanitized(const QString &name, int maxUtf8Bytes)
{
    QString out;
    // Composing comes first, since it changes how many bytes a character takes.
    const QString normalized = name.normalized(QString::NormalizationForm_C);
    out.reserve(normalized.size());
    for (QChar c : normalized)
        out += replacement(c);
    // Replaced control characters are spaces by now, and simplified merges their runs. The ends
    // are trimmed again after the cut, which may leave a space or a dot last. "a/b: c" comes out
    // as "a-b- c".
    return trimmedEnds(limitedToBytes(trimmedEnds(out.simplified()), maxUtf8Bytes));
}

} // namespace

QString safePathComponent(const QString &name, const QString &fallback, int maxUtf8Bytes)
{
    const QString safe = sanitized(name, maxUtf8Bytes);
    if (!safe.isEmpty())
        return safe;
    // The fallback is cleaned under the same limit; if it is empty too, a fixed name is used, so
    // the result is not empty.
    const QString safeFallback = sanitized(fallback, maxUtf8Bytes);
    return safeFallback.isEmpty() ? QStringLiteral("Untitled") : safeFallback;
}

bool isSafePathComponent(const QString &component)
{
    // The limit of 255 bytes is wider than the default 120 of safePathComponent, which leaves room
    // for a number and an extension added later.
    if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String("..")
        || component.startsWith(QLatin1Char('.')) || component.toUtf8().size() > 255)
        return false;
    for (QChar c : component) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.isNull() || isLineOrControl(c))
            return false;
    }
    return true;
}

QString numberedName(const QString &base, int number, const QString &extension)
{
    QString name = number <= 1 ? base : base + QLatin1Char(' ') + QString::number(number);
    if (!extension.isEmpty())
        name += QLatin1Char('.') + extension;
    return name;
}

QString exportDateText(const QDateTime &startedAt)
{
    // The C locale stands for a fixed POSIX form: Gregorian, ASCII digits, 24-hour clock.
    return QLocale::c().toString(startedAt.toLocalTime(), QStringLiteral("yyyy-MM-dd-HHmm"));
}

QString exportFileName(const QDateTime &startedAt, ExportFormat format)
{
    return QStringLiteral("Session-") + exportDateText(startedAt) + QLatin1Char('.') + fileExtension(format);
}

} // namespace orvella::core
