// The speaker timeline and the session speaker registry, the known speakers, the pending
// local-user merge and the snippet files.
#include "viewer/SessionViewerViewModel.h"

#include "core/library/SpeakerMemoryService.h"
#include "core/timeline/SessionSpeech.h"
#include "core/timeline/SpeakerResolver.h"

#include <QDir>
#include <QPointer>

namespace orvella {

// An activity crossed by an exclusion can yield several pieces, and one that yields none
// disappears. Each piece keeps the speaker of the activity it came from.
QList<core::SessionSpeakerActivity> SessionViewerViewModel::activeSpeakerActivity() const
{
    QList<core::SessionSpeakerActivity> active;
    active.reserve(m_sourceSpeakerActivity.size());
    for (const auto &activity : m_sourceSpeakerActivity) {
        for (const auto &piece : activity.interval.compacted(m_sourceExclusionRanges))
            active.append({activity.speaker, piece});
    }
    return active;
}

// The timeline base has to be set before the registry is built, because the registry takes its
// people and colours from the new lanes. Run this again after the segments, activity, exclusions,
// known speakers or local-user binding change, since the results are stored.
void SessionViewerViewModel::rebuildSpeakerTimelineBase()
{
    QList<core::SpeakerTimelineSegment> spoken;
    spoken.reserve(m_segments.size());
    // The timeline wants an end, not a duration: a segment at 12.0 s lasting 3.5 s becomes 12.0 to
    // 15.5.
    for (const auto &segment : std::as_const(m_segments))
        spoken.append({segment.speakerIdentity, segment.source, segment.relativeTime, segment.relativeTime + segment.duration});
    QList<core::SpeakerTimelineSegment> detected;
    for (const auto &activity : activeSpeakerActivity()) {
        // Activity that names no source counts as system audio.
        detected.append({activity.speaker, activity.interval.source.value_or(core::AudioSource::systemAudio),
                         activity.interval.start, activity.interval.end});
    }
    setSpeakerTimelineBase(core::SpeakerTimelineModel(spoken, detected, 0, std::nullopt, {}));

    // Without a session the registry is dropped, but the timeline set above stays.
    if (!m_session) {
        setSpeakerRegistryBase(std::nullopt);
        return;
    }
    const core::SpeakerNameDirectory names = speakerNameDirectory();
    core::SessionSpeakerRegistry registry;
    registry.sessionID = m_session->id;
    for (const auto &lane : m_speakerTimelineBase.lanes()) {
        std::optional<QString> name;
        for (const auto &segment : std::as_const(m_segments)) {
            if (segment.speakerIdentity == lane.identity) {
                name = segment.speakerName; // only the first segment of the speaker counts
                break;
            }
        }
        // A lane may come from detected activity alone, with no transcript segment to name it; the
        // directory then supplies the name.
        registry.people.append({lane.identity, name.value_or(names.name(lane.identity, m_localUserBinding)), lane.color});
    }
    registry.colors = m_speakerTimelineBase.colors();
    setSpeakerRegistryBase(std::move(registry));
}

// The selection is put on a copy, so selecting another speaker needs no rebuild of the base.
core::SpeakerTimelineModel SessionViewerViewModel::speakerTimeline() const
{
    core::SpeakerTimelineModel timeline = m_speakerTimelineBase;
    timeline.setSelectedSpeaker(m_selectedTimelineSpeaker);
    return timeline;
}

std::optional<core::SessionSpeakerRegistry> SessionViewerViewModel::speakerRegistry() const
{
    // The id comparison keeps a registry built for one session from being shown for another while
    // the two members are out of step.
    if (m_isLoading || m_errorMessage || !m_session || !m_speakerRegistryBase || m_speakerRegistryBase->sessionID != m_session->id)
        return std::nullopt;
    return m_speakerRegistryBase;
}

core::SpeakerNameDirectory SessionViewerViewModel::speakerNameDirectory() const
{
    core::SpeakerNameDirectory directory;
    for (const auto &speaker : m_knownSpeakers) {
        // Withdrawn speakers are left out, so their stored names cannot be used as a fallback.
        if (!speaker.isWithdrawn)
            directory.storedSpeakerNames.insert(speaker.id, speaker.name);
    }
    directory.microphoneDisplayName = core::SpeakerResolver::microphoneDisplayName();
    return directory;
}

// The registry comes first so that a name here matches the one listed for the session. It is read
// directly, not through speakerRegistry(), so names remain available during loading or after an
// error.
QString SessionViewerViewModel::timelineSpeakerName(const core::SpeakerTimelineIdentity &identity) const
{
    if (m_speakerRegistryBase) {
        for (const auto &person : m_speakerRegistryBase->people) {
            if (person.id == identity)
                return person.name;
        }
    }
    return speakerNameDirectory().name(identity, m_localUserBinding);
}

core::SpeakerTimelineColorToken SessionViewerViewModel::sessionColor(const QUuid &storedSpeakerId) const
{
    // The id is passed in upper case without braces. The identity has to equal the one the
    // timeline used as its key, or the lookup ends in the unallocated colour.
    const auto identity = core::SessionSpeech::person(core::AudioSource::systemAudio,
                                                      storedSpeakerId.toString(QUuid::WithoutBraces).toUpper(),
                                                      m_localUserBinding, false);
    return timelineColor(identity);
}

core::SpeakerTimelineColorToken SessionViewerViewModel::timelineColor(const core::SpeakerTimelineIdentity &identity) const
{
    return m_speakerTimelineBase.colors().value(identity, core::SpeakerTimelineColorToken::unallocated());
}

bool SessionViewerViewModel::isTimelineSpeakerSelected(const ViewerSegment &segment) const
{
    return m_selectedTimelineSpeaker && *m_selectedTimelineSpeaker == segment.speakerIdentity;
}

void SessionViewerViewModel::selectTimelineSpeaker(const core::SpeakerTimelineIdentity &identity)
{
    setSelectedTimelineSpeaker(identity);
}

void SessionViewerViewModel::clearTimelineSpeakerSelection()
{
    setSelectedTimelineSpeaker(std::nullopt);
}

// A failed listing is swallowed and changes nothing, so callers cannot tell it from success.
QCoro::Task<> SessionViewerViewModel::loadKnownSpeakers()
{
    auto memory = m_speakerMemoryService;
    if (!memory)
        co_return;
    QPointer<SessionViewerViewModel> self(this);
    // Stays empty on failure, which is different from a successful listing with no speakers: that
    // one does replace the known speakers with an empty list.
    std::optional<QList<core::StoredSpeaker>> speakers;
    try {
        auto listing = memory->listSpeakers();
        speakers = co_await std::move(listing);
    } catch (...) {
        // The speakers already known stay.
    }
    // The model may have gone during the await, so self is tested before the setter is called.
    if (self && speakers)
        setKnownSpeakers(std::move(*speakers));
}

QSet<int> SessionViewerViewModel::selectedSystemAudioSegmentIds() const
{
    QSet<int> ids;
    for (const auto &segment : m_segments) {
        if (segment.isSystemAudio && m_selection->contains(segment.id))
            ids.insert(segment.id);
    }
    return ids;
}

// A speaker heard in many segments appears once. The isStoredSpeaker() test comes before
// speakerId() because other identities have no stored id to report.
QSet<QUuid> SessionViewerViewModel::sessionSpeakerIds() const
{
    QSet<QUuid> ids;
    for (const auto &segment : m_segments) {
        if (segment.isSystemAudio && segment.speakerIdentity.isStoredSpeaker())
            ids.insert(segment.speakerIdentity.speakerId());
    }
    return ids;
}

// With no merge pending this closes the confirmation instead of opening it.
void SessionViewerViewModel::presentPendingLocalUserMerge()
{
    setShowLocalUserMergeConfirmation(m_pendingLocalUserMerge.has_value());
}

// The confirmation is closed even when nothing was pending, so it cannot stay open without a merge
// behind it.
void SessionViewerViewModel::cancelLocalUserMerge()
{
    if (m_pendingLocalUserMerge)
        setPendingLocalUserMerge(std::nullopt);
    setShowLocalUserMergeConfirmation(false);
}

} // namespace orvella
