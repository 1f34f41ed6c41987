/*
 * Ends a speaker review: the edited session speakers and the targets chosen for unassigned speech
 * become a list of attributed speakers, or a skip is reported. A save runs its checks first, then
 * enrols voices, then creates stored speakers for names that still lack one, and builds the result
 * last, because the result carries the ids which those steps write back into the session. The work
 * suspends often, so the model is held weakly and tested after each wait before its members are
 * touched. Two flags, one for a running save and one for an ended review, keep a second save out.
 */
#include "core/library/SpeakerMemoryService.h"
#include "speakers/SpeakerAttributionLog.h"
#include "speakers/SpeakerAttributionViewModel.h"

#include <QPointer>

#include <algorithm>

namespace orvella {

namespace {

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces);
}

// A name made of spaces alone counts as no name: "  " trims to nothing, so the creation step in
// saveAttributions passes that speaker over.
bool hasName(const core::UnidentifiedSpeaker &speaker)
{
    return speaker.name && !speaker.name->trimmed().isEmpty();
}

// Throws when the model went away while the save was suspended: nothing more may be done.
void requireAlive(const QPointer<SpeakerAttributionViewModel> &self)
{
    if (!self)
        throw CancellationError();
}

} // namespace

// Gives the first name met a second time, or nothing. Names are compared trimmed but with their
// case, so "Anna" and "Anna " collide while "Anna" and "anna" do not. Speakers with a missing or
// blank name are left out, so several unnamed speakers are no obstacle to saving.
std::optional<QString> SpeakerAttributionViewModel::findDuplicateName() const
{
    QSet<QString> seen;
    for (const auto &speaker : m_session.speakers) {
        if (!speaker.name)
            continue;
        const QString name = speaker.name->trimmed();
        if (name.isEmpty())
            continue;
        if (seen.contains(name))
            return name;
        seen.insert(name);
    }
    return std::nullopt;
}

// The entry that may still ask the user something. Duplicate names come before the preview
// question, so nobody confirms a replacement that would then be refused over its names.
void SpeakerAttributionViewModel::requestSave()
{
    if (m_isSaving || m_hasCompleted)
        return;
    if (findDuplicateName()) {
        setShowDuplicateAlert(true);
        return;
    }
    if (m_isAnalysisPreview) {
        setShowAnalysisReplacementConfirmation(true);
        return;
    }
    saveRequestedAttributions();
}

void SpeakerAttributionViewModel::saveRequestedAttributions()
{
    // A second save would enrol the voices twice and create the new speakers twice.
    if (m_isSaving || m_hasCompleted)
        return;
    // The task starts at once and runs to its first suspension, so by the time this call returns
    // from a suspended save m_isSaving is set and a second request stops at the guard above.
    auto saving = runSave();
    Q_UNUSED(saving); // runs to its end on its own; it holds the model weakly
}

// Turns whatever saveAttributions throws into the model's error message, since nobody awaits this
// task and an exception left in it would go unseen.
QCoro::Task<> SpeakerAttributionViewModel::runSave()
{
    QPointer<SpeakerAttributionViewModel> self(this);
    std::exception_ptr failure;
    try {
        co_await saveAttributions();
    } catch (...) {
        failure = std::current_exception();
    }
    // The CancellationError thrown by requireAlive arrives here with self already null, so it is
    // dropped and no member is touched.
    if (failure && self)
        self->setErrorMessage(errorDescription(failure));
}

void SpeakerAttributionViewModel::skipAll()
{
    if (m_isSaving || m_hasCompleted)
        return;
    stopPlayback();
    speakerAttributionLog().info(QStringLiteral("Skipping speaker attribution for session ") + m_session.sessionId);
    finish(core::SpeakerAttributionResult::skipped());
}

// Ends the review for good. The flag is set before the handler runs, so a save or skip requested
// from inside the handler is refused. Callers must not touch the model afterwards except through a
// weak pointer.
void SpeakerAttributionViewModel::finish(const core::SpeakerAttributionResult &result)
{
    m_hasCompleted = true;
    // A copy: the host may release the model from inside its handler.
    const CompletionHandler handler = m_onComplete;
    if (handler)
        handler(result);
}

// Compares the ids the review refers to with a fresh list from the memory, and throws for the
// first one that is gone. A withdrawn speaker counts as gone. Without a memory service there is
// nothing to compare with, so known ids pass unchecked.
QCoro::Task<> SpeakerAttributionViewModel::checkStoredSpeakersStillExist()
{
    if (!m_speakerMemoryService)
        co_return;
    QPointer<SpeakerAttributionViewModel> self(this);
    const auto memory = m_speakerMemoryService;
    const QList<core::StoredSpeaker> stored = co_await memory->listSpeakers();
    requireAlive(self);
    QSet<QUuid> available;
    for (const auto &speaker : stored) {
        if (!speaker.isWithdrawn)
            available.insert(speaker.id);
    }
    // Finds a name for the error message only. The fresh list still holds withdrawn speakers, so a
    // name can be found there even though the id is not in the available set; when both lists
    // fail, the callers fall back to the display name or the id.
    const auto knownName = [&](const QUuid &id) -> std::optional<QString> {
        for (const auto &list : {m_knownSpeakers, stored}) {
            for (const auto &speaker : list) {
                if (speaker.id == id)
                    return speaker.name;
            }
        }
        return std::nullopt;
    };
    for (const auto &speaker : m_session.speakers) {
        if (speaker.knownSpeakerId && !available.contains(*speaker.knownSpeakerId)) {
            speakerAttributionLog().error(QStringLiteral("Known speaker %1 of session speaker %2 is no longer available")
                                              .arg(uuidText(*speaker.knownSpeakerId), speaker.id));
            throw SpeakerAttributionError::knownSpeakerUnavailable(knownName(*speaker.knownSpeakerId).value_or(speaker.displayName()));
        }
    }
    for (const auto &target : m_unassignedSelections) {
        if (target.isKnown() && !available.contains(target.knownSpeakerId())) {
            speakerAttributionLog().error(QStringLiteral("Known speaker %1 given unassigned speech is no longer available")
                                              .arg(uuidText(target.knownSpeakerId())));
            throw SpeakerAttributionError::knownSpeakerUnavailable(
                knownName(target.knownSpeakerId()).value_or(uuidText(target.knownSpeakerId())));
        }
    }
}

// Does the whole save and throws on any refusal. It may be called directly, so it repeats the
// running and duplicate checks rather than relying on requestSave.
QCoro::Task<> SpeakerAttributionViewModel::saveAttributions()
{
    if (m_isSaving || m_hasCompleted) {
        speakerAttributionLog().debug(QStringLiteral("Save refused: a save is running or the review has ended"));
        co_return;
    }
    QPointer<SpeakerAttributionViewModel> self(this);
    setIsSaving(true);
    // Clears the saving flag however the coroutine ends, by return or by exception. On success
    // finish has set m_hasCompleted before this destructor runs, so no gap opens for a second
    // save. The pointer is weak because the completion handler may have released the model.
    struct SavingEnd
    {
        QPointer<SpeakerAttributionViewModel> model;
        ~SavingEnd()
        {
            if (model)
                model->setIsSaving(false);
        }
    } savingEnd{self};

    // Leftovers of a failed attempt are cleared, so a retry counts its enrolments from zero and
    // reports its own unremembered voices.
    setEnrolledCount(0);
    assign(m_unrememberedVoiceNames, QStringList(), &SpeakerAttributionViewModel::unrememberedVoiceNamesChanged);
    stopPlayback();

    if (const auto duplicate = findDuplicateName())
        throw SpeakerAttributionError::duplicateNames(*duplicate);
    const auto localUsers = std::count_if(m_session.speakers.cbegin(), m_session.speakers.cend(),
                                          [](const auto &s) { return s.isLocalUser; });
    if (localUsers > 1)
        throw SpeakerAttributionError::multipleLocalUsers();

    // Many segments may share one target; the set lets each target be checked once.
    const QSet<SpeechAssignment> targets(m_unassignedSelections.cbegin(), m_unassignedSelections.cend());
    for (const auto &target : targets) {
        if (target.isSession()) {
            const int index = indexOfSpeaker(target.text());
            if (index < 0)
                throw SpeakerAttributionError::assignmentTargetUnavailable();
            const auto &speaker = m_session.speakers.at(index);
            // A session speaker without a stored id is accepted only if the creation loop further
            // down can supply one. The three conditions therefore mirror that loop's skip test: a
            // memory service, a name, and not the local user. Change them together, or unassigned
            // speech could reach the result step with no id to go to.
            if (!speaker.knownSpeakerId && (!m_speakerMemoryService || speaker.isLocalUser || !hasName(speaker)))
                throw SpeakerAttributionError::assignmentTargetUnavailable();
        } else if (target.isNamed() && !m_speakerMemoryService) {
            throw SpeakerAttributionError::memoryServiceUnavailable();
        }
    }

    // This check and the validation hook both come before this method's first write to the speaker
    // memory, so a refusal from either leaves no voice enrolled and no speaker created.
    co_await checkStoredSpeakersStillExist();
    requireAlive(self);

    if (m_validateBeforeSaving) {
        // A local copy, because the member could be replaced or destroyed while the hook is
        // suspended.
        const ValidationHook hook = m_validateBeforeSaving;
        co_await hook();
        requireAlive(self);
    }

    // The edit history goes only once the checks have passed: a save refused earlier keeps undo
    // and redo, while a failure after this point does not bring them back.
    assign(m_undoEdits, QList<EditSnapshot>(), &SpeakerAttributionViewModel::undoEditsChanged);
    assign(m_redoEdits, QList<EditSnapshot>(), &SpeakerAttributionViewModel::redoEditsChanged);

    // Copied out first, since enrolment writes ids into m_session.speakers while it works through
    // this list.
    QList<core::UnidentifiedSpeaker> remembered;
    for (const auto &speaker : m_session.speakers) {
        if (speaker.rememberVoice && speaker.canRememberVoice())
            remembered.append(speaker);
    }
    if (!remembered.isEmpty()) {
        co_await enrollSpeakers(remembered);
        requireAlive(self);
    }

    // Gives a stored identity to named speakers that enrolment left without one: those whose voice
    // was not to be remembered, and those whose enrolment failed. The loop goes by index because
    // changeSpeaker alters the list on the way.
    const auto memory = m_speakerMemoryService;
    for (qsizetype i = 0; i < m_session.speakers.size(); ++i) {
        const core::UnidentifiedSpeaker &speaker = m_session.speakers.at(i);
        if (speaker.knownSpeakerId || speaker.isLocalUser || !hasName(speaker) || !memory)
            continue;
        // The id is copied because the speaker reference may not hold after the wait; from there
        // on the speaker is found again by id.
        const QString speakerId = speaker.id;
        const core::StoredSpeaker stored = co_await memory->createSpeaker(speaker.name->trimmed());
        requireAlive(self);
        const int index = indexOfSpeaker(speakerId);
        // The new id is recorded straight away, so if a later step fails, a retry finds it and
        // does not create this speaker again.
        if (index >= 0)
            changeSpeaker(index, [&](core::UnidentifiedSpeaker &s) { s.knownSpeakerId = stored.id; });
    }

    // Built only now, when enrolment and creation have filled in knownSpeakerId where they could.
    // It can still be empty, for instance for a speaker without a name.
    QList<core::AttributedSpeaker> attributed;
    for (const auto &speaker : m_session.speakers) {
        core::AttributedSpeaker entry;
        entry.sessionSpeakerId = speaker.id;
        entry.name = speaker.name ? *speaker.name : speaker.displayName();
        entry.rememberVoice = speaker.rememberVoice && speaker.canRememberVoice();
        entry.knownSpeakerId = speaker.knownSpeakerId;
        entry.segments = speaker.segments;
        entry.isLocalUser = speaker.isLocalUser;
        entry.mergedSpeakerIds = speaker.mergedSpeakerIds;
        entry.isManualAssignment = false;
        attributed.append(std::move(entry));
    }

    // Taken afresh from the selections instead of reusing the set from before the waits. The local
    // set also keeps each target valid while createSpeaker suspends below.
    const QSet<SpeechAssignment> finalTargets(m_unassignedSelections.cbegin(), m_unassignedSelections.cend());
    // Makes one entry per target, not per segment: with segments 1 and 3 given to one target and 2
    // to another, two entries result, holding [1, 3] and [2]. These entries share the manual
    // assignment id, so that id does not tell them apart, and a set gives them no fixed order.
    for (const auto &target : finalTargets) {
        core::AttributedSpeaker entry;
        entry.sessionSpeakerId = core::AttributedSpeaker::manualAssignmentId();
        entry.isManualAssignment = true;
        switch (target.kind()) {
        case SpeechAssignment::Kind::known: {
            entry.knownSpeakerId = target.knownSpeakerId();
            const auto known = std::find_if(m_knownSpeakers.cbegin(), m_knownSpeakers.cend(),
                                            [&](const auto &s) { return s.id == target.knownSpeakerId(); });
            entry.name = known != m_knownSpeakers.cend() ? known->name : QString();
            break;
        }
        case SpeechAssignment::Kind::session: {
            const int index = indexOfSpeaker(target.text());
            // The first check accepted speakers that were still to be created; here the id must
            // really be there.
            if (index < 0 || !m_session.speakers.at(index).knownSpeakerId)
                throw SpeakerAttributionError::assignmentTargetUnavailable();
            entry.knownSpeakerId = m_session.speakers.at(index).knownSpeakerId;
            entry.name = m_session.speakers.at(index).displayName();
            break;
        }
        case SpeechAssignment::Kind::named: {
            if (!memory)
                throw SpeakerAttributionError::memoryServiceUnavailable();
            const core::StoredSpeaker stored = co_await memory->createSpeaker(target.text());
            requireAlive(self);
            entry.knownSpeakerId = stored.id;
            entry.name = target.text();
            break;
        }
        }
        // Walks the segments in their own order, so each entry keeps it. A segment without a
        // selection matches no target and is left out of the result.
        for (const auto &segment : m_unassignedSegments) {
            const auto it = m_unassignedSelections.constFind(segment.id);
            if (it != m_unassignedSelections.cend() && *it == target)
                entry.segments.append(segment);
        }
        attributed.append(std::move(entry));
    }

    speakerAttributionLog().info(QStringLiteral("Saving attributions for %1 speakers").arg(attributed.size()));
    if (m_speakerBundle && m_onSessionIdentified) {
        // Copied and followed by a liveness check, because the handler may release the model. In
        // that case the save ends here and the completion handler is not called.
        const SessionIdentifiedHandler identified = m_onSessionIdentified;
        identified(m_speakerBundle->sessionId);
        requireAlive(self);
    }
    finish(core::SpeakerAttributionResult::completed(std::move(attributed)));
}

// Tries to remember each given voice and publishes the display names of those that could not be. A
// missing bundle, too little speech or a failed enrolment does not throw, so the save goes on and
// the names are still stored.
QCoro::Task<> SpeakerAttributionViewModel::enrollSpeakers(QList<core::UnidentifiedSpeaker> speakers)
{
    QStringList unremembered;
    const auto publishUnremembered = [&] {
        assign(m_unrememberedVoiceNames, unremembered, &SpeakerAttributionViewModel::unrememberedVoiceNamesChanged);
    };
    const auto allUnremembered = [&] {
        for (const auto &speaker : speakers)
            unremembered.append(speaker.displayName());
        publishUnremembered();
    };
    if (!m_speakerBundle) {
        speakerAttributionLog().error(QStringLiteral("Cannot enroll speakers: no speaker bundle provided"));
        allUnremembered();
        co_return;
    }
    if (!m_speakerMemoryService) {
        speakerAttributionLog().error(QStringLiteral("Cannot enroll speakers: no memory service provided"));
        allUnremembered();
        co_return;
    }
    QList<core::UnidentifiedSpeaker> eligible;
    for (const auto &speaker : speakers) {
        const auto &data = m_speakerBundle->speakerData;
        // speakerIndex points into the bundle's data and may lie outside it: with three entries, 0
        // to 2 are inside, while -1 and 3 send the speaker to the unremembered list.
        const bool inside = speaker.speakerIndex >= 0 && speaker.speakerIndex < data.size();
        // Speech of exactly the minimum length is enough. The bounds test has to come first, as
        // the other two read the entry.
        if (inside && data.at(speaker.speakerIndex).totalSpeechDuration >= core::UnidentifiedSpeaker::minimumRememberedSpeech
            && !data.at(speaker.speakerIndex).embedding.isEmpty())
            eligible.append(speaker);
        else
            unremembered.append(speaker.displayName());
    }
    if (eligible.isEmpty()) {
        speakerAttributionLog().info(QStringLiteral("No speakers eligible for enrollment"));
        publishUnremembered();
        co_return;
    }
    QPointer<SpeakerAttributionViewModel> self(this);
    for (const auto &speaker : eligible) {
        const std::optional<QUuid> profile = co_await enrollSpeakerWithoutAuth(speaker);
        // Returns without publishing, since that would write to the model; the caller's own
        // requireAlive then ends the save.
        if (!self)
            co_return;
        if (!profile) {
            unremembered.append(speaker.displayName());
            continue;
        }
        // With the id written back, the creation loop in saveAttributions skips this speaker and
        // does not store it twice.
        const int index = indexOfSpeaker(speaker.id);
        if (index >= 0)
            changeSpeaker(index, [&](core::UnidentifiedSpeaker &s) { s.knownSpeakerId = *profile; });
    }
    publishUnremembered();
    if (m_enrolledCount >= 1)
        speakerAttributionLog().info(QStringLiteral("Enrolled %1 speaker(s)").arg(m_enrolledCount));
}

// Adds the voice to an existing profile or enrols a new one, and returns the profile's id, or
// nothing on failure. The caller must have checked that the bundle and the memory service exist
// and that speakerIndex is in range, since neither is tested here.
QCoro::Task<std::optional<QUuid>> SpeakerAttributionViewModel::enrollSpeakerWithoutAuth(core::UnidentifiedSpeaker speaker)
{
    if (!speaker.rememberVoice || !speaker.canRememberVoice())
        co_return std::nullopt;
    const core::SpeakerSessionData data = m_speakerBundle->speakerData.at(speaker.speakerIndex);
    const auto memory = m_speakerMemoryService;
    // Stored under the name as shown (trimmed): a name typed with a trailing space is the same name.
    const QString name = speaker.displayName();
    // The profile is chosen in falling order of certainty: the id already set, then a confident
    // match, then a known speaker of the same name. If none applies, a new speaker is enrolled.
    std::optional<QUuid> profile = speaker.knownSpeakerId;
    const auto &match = speaker.knownSpeakerMatch;
    // The match counts only while the name still equals the matched one. If "Anna" was matched and
    // the user typed "Ben", the voice must not go to Anna; it goes to a known Ben or to a new
    // profile.
    if (!profile && !speaker.isUnconfirmed && match && match->isConfident && speaker.name && *speaker.name == match->speakerName)
        profile = match->speakerId;
    if (!profile) {
        if (const auto named = core::speakerNamed(m_knownSpeakers, name)) {
            profile = named->id;
            speakerAttributionLog().info(QStringLiteral("Session speaker %1 was given the name of known speaker %2; accumulating.")
                                             .arg(speaker.id, uuidText(named->id)));
        }
    }
    QPointer<SpeakerAttributionViewModel> self(this);
    std::exception_ptr failure;
    std::optional<QUuid> received;
    try {
        // The extractor that made this vector: the memory compares vectors of one extractor only.
        if (profile) {
            co_await memory->accumulateSpeech(*profile, data.embedding, data.embeddingModelIdentifier, data.totalSpeechDuration);
            received = profile;
        } else {
            const core::StoredSpeaker stored =
                co_await memory->enrollSpeaker(name, data.embedding, data.embeddingModelIdentifier, data.totalSpeechDuration);
            received = stored.id;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Tested before the failure, because the counter below belongs to the model. The caller finds
    // the model gone as well and ignores the empty result.
    if (!self)
        co_return std::nullopt;
    if (failure) {
        speakerAttributionLog().error(QStringLiteral("Failed to enroll/accumulate session speaker %1: ").arg(speaker.id)
                                      + errorDescription(failure));
        co_return std::nullopt;
    }
    // Counts speech added to an existing profile as well as new profiles.
    setEnrolledCount(m_enrolledCount + 1);
    if (profile)
        speakerAttributionLog().info(QStringLiteral("Accumulated %1s of speech into known speaker %2 (session speaker %3)")
                                         .arg(QString::number(data.totalSpeechDuration), uuidText(*profile), speaker.id));
    else
        speakerAttributionLog().info(QStringLiteral("Enrolled new speaker %1 for session speaker %2 with %3s of speech")
                                         .arg(uuidText(*received), speaker.id, QString::number(data.totalSpeechDuration)));
    co_return received;
}

} // namespace orvella
