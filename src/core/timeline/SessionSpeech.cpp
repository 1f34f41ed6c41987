/*
 * Works out who spoke each piece of a session and under what name it is shown. For each entry,
 * project lets person turn the audio source and label into an identity, asks the directory for
 * that identity's name, and makes the times finite and non-negative. Labels from the speaker
 * analysis are named through sessionLabelDisplayName, which gives numbered voices a readable form.
 * Identity and name both depend on the session's local user binding, so both steps have to get the
 * same one.
 */
#include "core/timeline/SessionSpeech.h"

#include "core/timeline/SpeakerResolver.h"

#include <QCoreApplication>

#include <cmath>

namespace orvella::core {

QString SpeakerResolver::microphoneDisplayName()
{
    return QCoreApplication::translate("SpeakerResolver", "Me", "Name shown for the person at this computer's microphone");
}

QString SpeakerResolver::unnamedSpeakerName(int number)
{
    return QCoreApplication::translate("UnidentifiedSpeaker", "Speaker %1", "Name of a detected speaker nobody has named yet")
        .arg(number);
}

namespace {

// The number of an analysis label ("speaker-2"), the form the speaker analysis numbers its
// voices in; 0 for any other label.
int unnamedVoiceNumber(const QString &label)
{
    static const QLatin1String prefix("speaker-");
    if (!label.startsWith(prefix))
        return 0;
    bool ok = false;
    const int number = QStringView(label).mid(prefix.size()).toInt(&ok);
    // Writing the number back and comparing rejects other spellings, so two labels cannot share
    // one displayed number: "speaker-2" gives 2, while "speaker-02" parses as 2 but differs from
    // "2" and gives 0.
    return ok && number > 0 && QString::number(number) == QStringView(label).mid(prefix.size()) ? number : 0;
}

} // namespace

QString SpeakerResolver::sessionLabelDisplayName(const QString &label)
{
    // A user never sees the analysis' label raw.
    if (const int number = unnamedVoiceNumber(label))
        return unnamedSpeakerName(number);
    return label;
}

bool SpeakerResolver::isUnnamedVoiceLabel(const QString &label) { return unnamedVoiceNumber(label) != 0; }

QString SpeakerNameDirectory::name(const SpeakerTimelineIdentity &identity, const LocalUserBinding &bound) const
{
    switch (identity.kind()) {
    case SpeakerTimelineIdentity::Kind::storedSpeaker:
        if (const auto stored = storedName(identity.speakerId()))
            return *stored;
        return QCoreApplication::translate("SpeakerNameDirectory", "Unknown Speaker",
                                           "Name of a stored speaker that is no longer known");
    case SpeakerTimelineIdentity::Kind::sessionLabel:
        return SpeakerResolver::sessionLabelDisplayName(identity.label());
    case SpeakerTimelineIdentity::Kind::unassigned:
        return QCoreApplication::translate("SpeakerNameDirectory", "Unassigned", "Name of speech attributed to nobody");
    case SpeakerTimelineIdentity::Kind::localUser:
        // A bound speaker missing from the directory falls back to the microphone's name, unlike a
        // stored speaker identity, which then shows as unknown.
        if (const auto &speakerId = bound.boundSpeakerId()) {
            if (const auto stored = storedName(*speakerId))
                return *stored;
        }
        return microphoneDisplayName;
    }
    return {};
}

std::optional<QString> SpeakerNameDirectory::storedName(const QUuid &speakerId) const
{
    const auto found = storedSpeakerNames.constFind(speakerId);
    // An absent result differs from an empty stored name, which is returned as it is.
    if (found == storedSpeakerNames.constEnd())
        return std::nullopt;
    return found.value();
}

namespace SessionSpeech {

namespace {

std::optional<QUuid> speechSpeakerReference(const QString &label)
{
    QString text = label;
    if (text.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
        text = text.mid(5).trimmed();
    // Text that is not a UUID parses to the null UUID, so a null result means the label names no
    // stored speaker.
    const QUuid id = QUuid::fromString(text);
    if (id.isNull())
        return std::nullopt;
    return id;
}

} // namespace

SpeakerTimelineIdentity person(AudioSource source, const std::optional<QString> &speakerLabel,
                               const LocalUserBinding &localUser, bool microphonePerson)
{
    // Comes first, so the label of such speech is ignored.
    if (source == AudioSource::microphone || microphonePerson)
        return SpeakerTimelineIdentity::localUser();
    const QString label = speakerLabel.value_or(QString()).trimmed();
    if (label.isEmpty())
        return SpeakerTimelineIdentity::unassigned();
    if (const auto speakerId = speechSpeakerReference(label)) {
        // While nobody is bound, the empty optional equals no id, so the speaker stays a stored
        // one.
        if (localUser.boundSpeakerId() == *speakerId)
            return SpeakerTimelineIdentity::localUser();
        return SpeakerTimelineIdentity::storedSpeaker(*speakerId);
    }
    if (label.startsWith(QLatin1String("name:"), Qt::CaseInsensitive)) {
        const QString name = label.mid(5).trimmed();
        // "name: Guest" becomes the label "Guest", and a prefix with nothing after it counts as no
        // label.
        return name.isEmpty() ? SpeakerTimelineIdentity::unassigned() : SpeakerTimelineIdentity::sessionLabel(name);
    }
    return SpeakerTimelineIdentity::sessionLabel(label);
}

SessionSpeechProjection project(const QList<TranscriptEntry> &entries, const QDateTime &sessionStart,
                                const LocalUserBinding &localUser, const SpeakerNameDirectory &names,
                                const QSet<int> &microphonePersonSegments)
{
    SessionSpeechProjection projection;
    projection.utterances.reserve(entries.size());
    for (const auto &entry : entries) {
        PresentedUtterance utterance;
        // An entry without a source was not captured from a known stream; it is nobody's
        // microphone speech.
        const AudioSource source = entry.source.value_or(AudioSource::systemAudio);
        utterance.speakerIdentity = person(source, entry.speaker, localUser, microphonePersonSegments.contains(entry.id));
        // The directory would return a placeholder in both cases; leaving speakerName empty lets a
        // reader tell that no name is known.
        if (!utterance.speakerIdentity.isUnassigned()
            && !(utterance.speakerIdentity.isStoredSpeaker() && !names.storedName(utterance.speakerIdentity.speakerId())))
            utterance.speakerName = names.name(utterance.speakerIdentity, localUser);
        utterance.text = entry.text;
        double start = entry.start;
        if (!std::isfinite(start)) {
            // A session start of 12:00:00 and a stamp of 12:00:02.5 give 2500 ms, so 2.5 seconds.
            start = entry.timestamp.isValid() && sessionStart.isValid()
                        ? double(sessionStart.msecsTo(entry.timestamp)) / 1000.0
                        : 0.0;
        }
        // A stamp from before the session start gives a negative time, which becomes 0.
        utterance.relativeTime = std::max(start, 0.0);
        utterance.duration = std::isfinite(entry.duration) && entry.duration > 0 ? entry.duration : 0.0;
        utterance.source = source;
        utterance.id = entry.id;
        projection.utterances.append(std::move(utterance));
    }
    return projection;
}

} // namespace SessionSpeech
} // namespace orvella::core
