/*
 * Edits a session's speakers and the targets of its unassigned speech, and keeps the undo and redo
 * history of both. An edit opens with ORVELLA_EDIT_SCOPE, which snapshots the state on the
 * outermost entry; when the last nested scope closes, endEdit compares that snapshot with the
 * current state and stores one undo step if they differ. Bulk operations call the single ones
 * inside their own scope, so a whole batch undoes together. Speakers are looked up by identifier,
 * since positions shift when a merge removes one.
 */
#include "speakers/SpeakerAttributionLog.h"
#include "speakers/SpeakerAttributionViewModel.h"

#include <algorithm>

namespace orvella {

namespace {

constexpr qsizetype kUndoLimit = 100;

QString trimmedName(const std::optional<QString> &name)
{
    return name.value_or(QString()).trimmed();
}

} // namespace

// Opens an edit for the length of a scope; every way out closes it, refusals included.
class EditScope
{
public:
    // Takes the closing method as a pointer because endEdit is private: the macro names it inside
    // a member function, where access is allowed, so this class needs no friendship.
    explicit EditScope(SpeakerAttributionViewModel *model, void (SpeakerAttributionViewModel::*end)())
        : m_model(model)
        , m_end(end)
    {
    }
    ~EditScope() { (m_model->*m_end)(); }
    EditScope(const EditScope &) = delete;
    EditScope &operator=(const EditScope &) = delete;

private:
    SpeakerAttributionViewModel *m_model;
    void (SpeakerAttributionViewModel::*m_end)();
};

// The save check precedes beginEdit, so a refused call leaves depth and snapshot untouched. The
// bare return limits the macro to functions returning void.
#define ORVELLA_EDIT_SCOPE()                                                                                          \
    if (m_isSaving)                                                                                                   \
        return;                                                                                                       \
    beginEdit();                                                                                                      \
    EditScope editScope(this, &SpeakerAttributionViewModel::endEdit)

void SpeakerAttributionViewModel::beginEdit()
{
    // Only the outermost edit takes the snapshot. Merging three speakers of one name runs through
    // depths 1, 2, 1, 2, 1, 0, and the state kept is the one from before the first merge.
    if (m_editDepth == 0)
        assign(m_editBefore, std::optional<EditSnapshot>(editSnapshot()), &SpeakerAttributionViewModel::editBeforeChanged);
    assign(m_editDepth, m_editDepth + 1, &SpeakerAttributionViewModel::editDepthChanged);
}

void SpeakerAttributionViewModel::endEdit()
{
    assign(m_editDepth, m_editDepth - 1, &SpeakerAttributionViewModel::editDepthChanged);
    if (m_editDepth != 0 || !m_editBefore)
        return;
    EditSnapshot before = std::move(*m_editBefore);
    assign(m_editBefore, std::optional<EditSnapshot>(), &SpeakerAttributionViewModel::editBeforeChanged);
    // An edit that changed nothing, such as one refused for an unknown identifier, adds no undo
    // step and leaves the redo list intact.
    if (before == editSnapshot())
        return;
    m_undoEdits.append(std::move(before));
    // Entries are dropped from the front, oldest first: with 101 steps, one goes and the newest
    // 100 stay.
    if (m_undoEdits.size() > kUndoLimit)
        m_undoEdits.remove(0, m_undoEdits.size() - kUndoLimit);
    Q_EMIT undoEditsChanged();
    assign(m_redoEdits, QList<EditSnapshot>(), &SpeakerAttributionViewModel::redoEditsChanged);
}

void SpeakerAttributionViewModel::updateName(const QString &name, const core::UnidentifiedSpeaker &speaker)
{
    ORVELLA_EDIT_SCOPE();
    const int index = indexOfSpeaker(speaker.id);
    if (index < 0) {
        speakerAttributionLog().error(QStringLiteral("Attempted to update name for unknown speaker: ") + speaker.id);
        return;
    }
    changeSpeaker(index, [&](core::UnidentifiedSpeaker &s) {
        // With "Anna" stored, typing "anna " trims to "anna", compares equal and keeps the stored
        // identity; "Ann" differs and clears it.
        const QString typed = name.trimmed();
        // Another name is another person; a change of letter case is not.
        if (typed.compare(trimmedName(s.name), Qt::CaseInsensitive) != 0)
            s.knownSpeakerId.reset();
        // Kept as typed: the card calls this on every keystroke, spaces included.
        s.name = typed.isEmpty() ? std::nullopt : std::optional<QString>(name);
        if (!s.canRememberVoice())
            s.rememberVoice = false;
    });
}

void SpeakerAttributionViewModel::toggleRemember(const core::UnidentifiedSpeaker &speaker)
{
    ORVELLA_EDIT_SCOPE();
    const int index = indexOfSpeaker(speaker.id);
    if (index < 0) {
        speakerAttributionLog().error(QStringLiteral("Attempted to toggle remember for unknown speaker: ") + speaker.id);
        return;
    }
    if (!m_session.speakers.at(index).canRememberVoice())
        return;
    changeSpeaker(index, [](core::UnidentifiedSpeaker &s) { s.rememberVoice = !s.rememberVoice; });
}

void SpeakerAttributionViewModel::identifySpeaker(const core::UnidentifiedSpeaker &speaker,
                                                  const KnownSpeakerCandidate &candidate)
{
    ORVELLA_EDIT_SCOPE();
    const int index = indexOfSpeaker(speaker.id);
    if (index < 0) {
        speakerAttributionLog().error(QStringLiteral("Attempted to identify unknown speaker: ") + speaker.id);
        return;
    }
    speakerAttributionLog().info(QStringLiteral("Identifying speaker %1 as known speaker %2 (similarity: %3)")
                                     .arg(speaker.id, candidate.id.toString(QUuid::WithoutBraces),
                                          QString::number(double(candidate.similarityScore))));
    changeSpeaker(index, [&](core::UnidentifiedSpeaker &s) {
        s.name = candidate.name;
        s.rememberVoice = true;
        s.knownSpeakerId = candidate.id;
    });
}

// Builds the merged speaker from a copy of the target, so the target's identifier and name stay,
// then replaces the session and finally redirects the speech assignments. One scope covers it all,
// so both parts undo together.
void SpeakerAttributionViewModel::mergeSpeaker(const core::UnidentifiedSpeaker &source, const core::UnidentifiedSpeaker &target)
{
    ORVELLA_EDIT_SCOPE();
    const int sourceIndex = indexOfSpeaker(source.id);
    const int targetIndex = indexOfSpeaker(target.id);
    if (sourceIndex < 0 || targetIndex < 0) {
        speakerAttributionLog().error(QStringLiteral("Attempted to merge unknown speakers: ") + source.id
                                      + QStringLiteral(" -> ") + target.id);
        return;
    }
    if (sourceIndex == targetIndex) {
        speakerAttributionLog().error(QStringLiteral("Cannot merge speaker into itself: ") + source.id);
        return;
    }
    const core::UnidentifiedSpeaker from = m_session.speakers.at(sourceIndex);
    const core::UnidentifiedSpeaker into = m_session.speakers.at(targetIndex);
    speakerAttributionLog().info(QStringLiteral("Merging speaker ") + from.id + QStringLiteral(" into ") + into.id);

    core::UnidentifiedSpeaker merged = into;
    merged.segments = into.segments + from.segments;
    // The sort is stable, so where both have a segment starting at 5.0 s the target's comes first,
    // as in the joined list.
    std::stable_sort(merged.segments.begin(), merged.segments.end(),
                     [](const auto &a, const auto &b) { return a.start < b.start; });
    merged.rememberVoice = into.rememberVoice || from.rememberVoice;
    merged.isUnconfirmed = into.isUnconfirmed || from.isUnconfirmed;
    merged.isLocalUser = into.isLocalUser || from.isLocalUser;
    if (!merged.knownSpeakerId)
        merged.knownSpeakerId = from.knownSpeakerId;
    // Earlier merges are carried along: after A goes into B and B into C, C lists both A and B.
    merged.mergedSpeakerIds.unite(from.mergedSpeakerIds);
    merged.mergedSpeakerIds.insert(from.id);

    core::SessionSpeakerAttribution session = m_session;
    // The target is written before the source is removed, because removal shifts later positions:
    // with source 0 and target 2, the merged speaker ends up at index 1.
    session.speakers[targetIndex] = std::move(merged);
    session.speakers.removeAt(sourceIndex);
    setSession(std::move(session));

    SpeechAssignments selections = m_unassignedSelections;
    // Speech handed to the source must follow it; otherwise its target would name a speaker no
    // longer in the session, and unassignedSelectionName would find no label.
    for (auto it = selections.begin(); it != selections.end(); ++it) {
        if (it->isSession() && it->text() == from.id)
            *it = SpeechAssignment::session(into.id);
    }
    setUnassignedSelections(std::move(selections));
    speakerAttributionLog().info(QStringLiteral("Merge complete: %1 speakers remaining").arg(m_session.speakers.size()));
}

void SpeakerAttributionViewModel::markAsLocalUser(const core::UnidentifiedSpeaker &speaker)
{
    ORVELLA_EDIT_SCOPE();
    const int index = indexOfSpeaker(speaker.id);
    if (index < 0) {
        speakerAttributionLog().error(QStringLiteral("Attempted to mark unknown speaker as local user: ") + speaker.id);
        return;
    }
    const auto marked = std::find_if(m_session.speakers.cbegin(), m_session.speakers.cend(),
                                     [](const auto &s) { return s.isLocalUser; });
    // Another marked speaker turns the request into a question. The newly chosen speaker becomes
    // the source and the marked one the target, so the marked one would remain. The session is
    // untouched here, so no undo step arises until the merge is confirmed.
    if (marked != m_session.speakers.cend() && marked->id != speaker.id) {
        setPendingLocalUserMerge(LocalUserMerge{speaker.id, marked->id});
        setShowLocalUserMergeConfirmation(true);
        return;
    }
    m_session.markMicrophoneUser(speaker.id);
    Q_EMIT sessionChanged();
}

void SpeakerAttributionViewModel::confirmLocalUserMerge()
{
    if (!m_pendingLocalUserMerge)
        return;
    const LocalUserMerge merge = *m_pendingLocalUserMerge;
    cancelLocalUserMerge();
    const int sourceIndex = indexOfSpeaker(merge.sourceId);
    if (sourceIndex < 0)
        return;
    // The session may have changed since the question was asked, so the target must still exist
    // and still be marked; otherwise the merge is dropped.
    const auto target = std::find_if(m_session.speakers.cbegin(), m_session.speakers.cend(),
                                     [&](const auto &s) { return s.id == merge.targetId && s.isLocalUser; });
    if (target == m_session.speakers.cend())
        return;
    const core::UnidentifiedSpeaker source = m_session.speakers.at(sourceIndex);
    const core::UnidentifiedSpeaker into = *target;
    mergeSpeaker(source, into);
}

void SpeakerAttributionViewModel::cancelLocalUserMerge()
{
    setPendingLocalUserMerge(std::nullopt);
    setShowLocalUserMergeConfirmation(false);
}

void SpeakerAttributionViewModel::mergeSpeakersWithName(const QString &name)
{
    ORVELLA_EDIT_SCOPE();
    const QString wanted = name.trimmed();
    QList<core::UnidentifiedSpeaker> carriers;
    for (const auto &speaker : m_session.speakers) {
        if (speaker.name && speaker.name->trimmed() == wanted)
            carriers.append(speaker);
    }
    if (carriers.size() < 2)
        return;
    // The carriers are copies from before the first merge, which is enough because mergeSpeaker
    // looks speakers up again by identifier. With carriers A, B and C, C joins A, then B joins A.
    for (qsizetype i = carriers.size() - 1; i >= 1; --i)
        mergeSpeaker(carriers.at(i), carriers.first());
    speakerAttributionLog().info(QStringLiteral("Merged %1 speakers of one name into one").arg(carriers.size()));
}

void SpeakerAttributionViewModel::undo()
{
    restore(true);
}

void SpeakerAttributionViewModel::redo()
{
    restore(false);
}

// Takes the newest snapshot from one list and puts the current state on the other, so the step can
// be reversed. It opens no edit scope, since endEdit would record the restoration as a new edit
// and clear the redo list.
void SpeakerAttributionViewModel::restore(bool undoing)
{
    QList<EditSnapshot> &from = undoing ? m_undoEdits : m_redoEdits;
    QList<EditSnapshot> &to = undoing ? m_redoEdits : m_undoEdits;
    if (m_isSaving || from.isEmpty())
        return;
    const EditSnapshot snapshot = from.takeLast();
    to.append(editSnapshot());
    Q_EMIT undoEditsChanged();
    Q_EMIT redoEditsChanged();
    stopPlayback();
    // A pending question refers to speakers of the session being replaced, so it is withdrawn
    // before the restored session is set.
    cancelLocalUserMerge();
    setSession(snapshot.session);
    setUnassignedSelections(snapshot.assignments);
}

bool SpeakerAttributionViewModel::canUndo() const
{
    return !m_isSaving && !m_undoEdits.isEmpty();
}

bool SpeakerAttributionViewModel::canRedo() const
{
    return !m_isSaving && !m_redoEdits.isEmpty();
}

bool SpeakerAttributionViewModel::hasUnsavedEdits() const
{
    // Compares states instead of looking at the undo list, so edits that were undone or reversed
    // by hand do not count. Without an initial snapshot the answer is yes.
    if (!m_initialEditSnapshot || *m_initialEditSnapshot != editSnapshot())
        return true;
    return !m_newUnassignedSpeakerName.trimmed().isEmpty();
}

// The order carries meaning: assignSelectedUnassignedToNewName takes the first matching name, so a
// session speaker wins over a stored one, and a stored one over a typed name.
QList<SpeechAssignmentCandidate> SpeakerAttributionViewModel::unassignedSpeakerCandidates() const
{
    QList<SpeechAssignmentCandidate> candidates;
    QSet<QUuid> identities;
    for (const auto &speaker : m_session.speakers) {
        if (speaker.knownSpeakerId)
            identities.insert(*speaker.knownSpeakerId);
        if (speaker.knownSpeakerId || !trimmedName(speaker.name).isEmpty())
            candidates.append(SpeechAssignmentCandidate{SpeechAssignment::session(speaker.id), speaker.displayName()});
    }
    for (const auto &known : m_knownSpeakers) {
        if (!identities.contains(known.id))
            candidates.append(SpeechAssignmentCandidate{SpeechAssignment::known(known.id), known.name});
    }
    // Collected in a set, so a name typed for three segments is offered once; sorting then
    // replaces the set's arbitrary order with a repeatable one.
    QSet<QString> typedNames;
    for (const auto &assignment : m_unassignedSelections) {
        if (assignment.isNamed())
            typedNames.insert(assignment.text());
    }
    QStringList sorted(typedNames.cbegin(), typedNames.cend());
    std::sort(sorted.begin(), sorted.end()); // code-point order, not localized
    for (const auto &typed : sorted)
        candidates.append(SpeechAssignmentCandidate{SpeechAssignment::named(typed), typed});
    return candidates;
}

std::optional<QString> SpeakerAttributionViewModel::unassignedSelectionName(const QUuid &segmentId) const
{
    const auto it = m_unassignedSelections.constFind(segmentId);
    if (it == m_unassignedSelections.cend())
        return std::nullopt;
    // The label is looked up on each call, so a renamed speaker shows the new name. A stored
    // speaker whom a session speaker has since been identified as is no longer offered, and yields
    // none.
    for (const auto &candidate : unassignedSpeakerCandidates()) {
        if (candidate.id == *it)
            return candidate.name;
    }
    return std::nullopt;
}

void SpeakerAttributionViewModel::assignUnassigned(const QUuid &segmentId, const std::optional<SpeechAssignment> &target)
{
    ORVELLA_EDIT_SCOPE();
    const bool known = std::any_of(m_unassignedSegments.cbegin(), m_unassignedSegments.cend(),
                                   [&](const auto &segment) { return segment.id == segmentId; });
    if (!known)
        return;
    SpeechAssignments selections = m_unassignedSelections;
    if (target)
        selections.insert(segmentId, *target);
    else
        selections.remove(segmentId);
    setUnassignedSelections(std::move(selections));
}

void SpeakerAttributionViewModel::assignSelectedUnassigned(const std::optional<SpeechAssignment> &target)
{
    ORVELLA_EDIT_SCOPE();
    const QSet<QUuid> selected = m_selectedUnassignedSegmentIDs;
    for (const auto &id : selected)
        assignUnassigned(id, target);
}

void SpeakerAttributionViewModel::assignSelectedUnassignedToNewName()
{
    ORVELLA_EDIT_SCOPE();
    const QString typed = m_newUnassignedSpeakerName.trimmed();
    if (typed.isEmpty())
        return;
    SpeechAssignment target = SpeechAssignment::named(typed);
    // Typing "anna" when a session speaker "Anna" exists assigns the speech to that speaker
    // instead of creating a typed target.
    for (const auto &candidate : unassignedSpeakerCandidates()) {
        if (candidate.name.compare(typed, Qt::CaseInsensitive) == 0) {
            target = candidate.id;
            break;
        }
    }
    assignSelectedUnassigned(target);
    setNewUnassignedSpeakerName(QString());
}

} // namespace orvella
