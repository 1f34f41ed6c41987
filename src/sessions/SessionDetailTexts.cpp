/*
 * Turns session values into display strings, independent of any widget. Durations, speakers and
 * comments fall back to an em dash when there is nothing to show.
 */
#include "sessions/SessionDetailTexts.h"

#include "core/library/CompactSessionRowPresentation.h"
#include "core/ui/ByteCountText.h"
#include "core/ui/DurationText.h"

#include <QCoreApplication>

namespace orvella {

namespace {
const QString emDash = QStringLiteral("\u2014");
}

QString formatDuration(double seconds, const QLocale &locale)
{
    // The conversion comes first, so a value it cannot turn into whole seconds shows as a dash.
    const std::optional<qint64> whole = core::wholeSeconds(seconds);
    return whole ? core::durationText(double(*whole), locale) : emDash;
}

QString speakersText(const core::LibrarySession &session, const std::optional<core::SessionSpeakerRegistry> &registry)
{
    // A registry for another session counts as none and gives a dash. The right registry with no
    // identified people gives "Unassigned speech" instead.
    if (!registry || registry->sessionID != session.id)
        return emDash;
    QStringList names;
    for (const core::SessionSpeakerRegistry::Person &person : registry->identifiedPeople())
        names.append(person.name);
    if (names.isEmpty())
        return QCoreApplication::translate("SessionDetailView", "Unassigned speech");
    return names.join(QStringLiteral(", "));
}

QString sessionCommentText(const core::LibrarySession &session)
{
    const QString trimmed = session.comment.value_or(QString()).trimmed();
    return trimmed.isEmpty() ? emDash : trimmed;
}

QString audioExpiryText(const QDateTime &expiresAt, const QLocale &locale)
{
    // Built by concatenation: the date is data, not a format argument.
    const QString date = locale.toString(expiresAt.toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
    QString text = QCoreApplication::translate("SessionDetailView", "Expires: %1");
    return text.replace(QStringLiteral("%1"), date);
}

QString fileByteCount(qint64 bytes, const QLocale &locale)
{
    return core::byteCountText(bytes, locale);
}

} // namespace orvella
