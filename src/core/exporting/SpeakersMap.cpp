/*
 * Speaker references in transcript entries are turned into the names an export shows.
 * makeSpeakersMap resolves each distinct reference once; exportSpeakerName then looks entries up
 * in that map and falls back on the audio source for those without a match. Both use the reference
 * exactly as stored for the key, so the map should be built from the same entries that are later
 * named.
 */
#include "core/exporting/SpeakersMap.h"

#include "core/timeline/SpeakerResolver.h"

#include <QCoreApplication>
#include <QHash>
#include <QRegularExpression>

namespace orvella::core {

namespace {

QString tr(const char *text, const char *comment)
{
    return QCoreApplication::translate("SessionExporter", text, comment);
}

QString unknownName()
{
    return tr("Unknown Speaker", "Export: name of a speaker whose stored speaker no longer exists");
}

// Names are shown inside single lines of every format.
QString singleLine(const QString &text)
{
    // A run of breaks becomes one space, and simplified then trims and collapses the rest:
    // "Ana\r\n Lee" gives "Ana Lee". A name made up of breaks alone ends up empty, which
    // makeSpeakersMap replaces.
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}\\t\\x{0}-\\x{1f}\\x{7f}]+"));
    return QString(text).replace(breaks, QStringLiteral(" ")).simplified();
}

std::optional<QUuid> referencedUuid(const QString &reference)
{
    QString text = reference.trimmed();
    if (text.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
        text = text.mid(5).trimmed();
    if (text.size() != 36 && text.size() != 38) // with or without braces; a name is never read as one
        return std::nullopt;
    const QUuid uuid = QUuid::fromString(text);
    // Text of the right length that is not a UUID parses to a null one. It is then treated as a
    // name.
    if (uuid.isNull())
        return std::nullopt;
    return uuid;
}

} // namespace

BundleSpeakerMap makeSpeakersMap(const QList<TranscriptEntry> &entries, const QList<StoredSpeaker> &knownSpeakers)
{
    // The pointers refer into knownSpeakers and are used only during this call. Withdrawn speakers
    // are left out, so their references resolve like those of deleted ones.
    QHash<QUuid, const StoredSpeaker *> known;
    for (const auto &speaker : knownSpeakers) {
        if (!speaker.isWithdrawn)
            known.insert(speaker.id, &speaker);
    }

    BundleSpeakerMap map;
    for (const auto &entry : entries) {
        if (!entry.speaker || entry.speaker->trimmed().isEmpty() || map.contains(*entry.speaker))
            continue;
        const QString &reference = *entry.speaker;
        BundleSpeaker speaker;
        speaker.id = reference;
        // A UUID stays in this branch even when no stored speaker matches. Its name is left empty
        // for the fallback below, so the raw UUID is not shown as a name.
        if (const auto uuid = referencedUuid(reference)) {
            if (const auto *stored = known.value(*uuid)) {
                speaker.storedSpeakerId = *uuid;
                speaker.name = singleLine(stored->displayName());
            }
        } else if (reference.trimmed().startsWith(QLatin1String("name:"), Qt::CaseInsensitive)) {
            speaker.name = singleLine(reference.trimmed().mid(5));
        } else {
            speaker.name = singleLine(SpeakerResolver::sessionLabelDisplayName(reference.trimmed()));
        }
        if (speaker.name.isEmpty())
            speaker.name = unknownName();
        map.insert(reference, speaker);
    }
    return map;
}

QString exportSpeakerName(const TranscriptEntry &entry, const BundleSpeakerMap &speakers)
{
    if (entry.speaker && !entry.speaker->trimmed().isEmpty()) {
        // A reference missing from the map is not an error: the entry is named by its source, as
        // if it had no speaker.
        const auto it = speakers.constFind(*entry.speaker);
        if (it != speakers.cend())
            return it->name;
    }
    // The viewer's names: unlabelled speech from the microphone is the local user's.
    if (entry.source == AudioSource::microphone)
        return SpeakerResolver::microphoneDisplayName();
    return tr("Unassigned", "Export: speaker name of speech nobody is assigned to");
}

QStringList exportSpeakerNames(const QList<TranscriptEntry> &entries, const BundleSpeakerMap &speakers)
{
    QStringList names;
    for (const auto &entry : entries) {
        const QString name = exportSpeakerName(entry, speakers);
        // Names are compared, not references, so two speakers who are both shown as "Ana" are
        // listed once.
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

} // namespace orvella::core
