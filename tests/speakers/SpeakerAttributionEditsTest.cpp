// The review's edits: what each changes, the undo step each records (or not), the bounded
// history, merges, the user of this computer, the merge by name, unassigned speech, and the
// refusal of every edit while a save runs.
#include "speakers/SpeakerAttributionFixture.h"
#include "support/TestGate.h"

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// The tests name speakers by position: indexes 0 to 3 are S1 to S4 until a merge takes one entry
// out and moves the later ones down by one. An index after a merge must be read with that shift in
// mind.
class SpeakerAttributionEditsTest : public SpeakerAttributionFixture
{
protected:
    // Four speakers: S1 and S2 heard 10 s each, S3 2 s (its voice cannot be remembered), S4
    // 10 s without a voice embedding; two pieces of unassigned speech.
    std::unique_ptr<SpeakerAttributionViewModel> fourSpeakers()
    {
        // Speech runs from 0 to 10, 20 to 30, 40 to 42 and 50 to 60 s, so no two speakers overlap
        // and the order of merged segments can be checked. The three voice vectors are at right
        // angles, so none of these speakers resembles another.
        return makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}, 10, 0), detected(QStringLiteral("S2"), {0, 1, 0}, 10, 20),
                                   detected(QStringLiteral("S3"), {0, 0, 1}, 2, 40), detected(QStringLiteral("S4"), {}, 10, 50)},
                                  {unassigned(100, 101), unassigned(102, 103)}));
    }
    // Returns a copy, so a speaker passed to an edit stays as it was even when that edit reshapes
    // the list. Call it again after an edit to see the new state; the index must lie within the
    // current list.
    static UnidentifiedSpeaker at(const SpeakerAttributionViewModel &model, int index)
    {
        return model.session().speakers.at(index);
    }
};

TEST_F(SpeakerAttributionEditsTest, EachEditRecordsOneUndoStepOnlyWhenItChangesSomething)
{
    // This identifier belongs to no enrolled speaker. The edits below take it as given, so the
    // table needs no stored speakers.
    const QUuid ana = QUuid::createUuid();
    using Edit = std::function<void(SpeakerAttributionViewModel &)>;
    // One row of the table. An edit may make several calls on the model, and `changes` speaks for
    // all of them together.
    struct Case
    {
        const char *what;
        Edit edit;
        // Decides what is expected of the snapshot, the undo stack and the redo stack, and whether
        // the undo loop runs at all.
        bool changes;
    };
    // Looks the identifier up in the model being edited, because each run builds a new model and
    // the detected intervals carry no identifier that could be known beforehand.
    const auto segment = [](SpeakerAttributionViewModel &m, int i) { return m.unassignedSegments().at(i).id; };
    // Carries an identifier that no speaker of the session has, so edits aimed at it must find
    // nothing and record nothing.
    UnidentifiedSpeaker stranger;
    stranger.id = QStringLiteral("nobody");
    const QList<Case> cases = {
        {"rename", [&](auto &m) { m.updateName(QStringLiteral("Ana"), at(m, 0)); }, true},
        {"rename an unknown speaker", [&](auto &m) { m.updateName(QStringLiteral("Ana"), stranger); }, false},
        {"blank name on an unnamed speaker", [&](auto &m) { m.updateName(QStringLiteral("  "), at(m, 0)); }, false},
        {"toggle remember on a named speaker",
         [&](auto &m) {
             // The name has to come first: toggling an unnamed speaker changes nothing, as the
             // next row shows. This row therefore records two steps.
             m.updateName(QStringLiteral("Ana"), at(m, 0));
             m.toggleRemember(at(m, 0));
         },
         true},
        {"toggle remember on an unnamed speaker", [&](auto &m) { m.toggleRemember(at(m, 0)); }, false},
        {"toggle remember on too little speech", [&](auto &m) { m.toggleRemember(at(m, 2)); }, false},
        {"identify", [&](auto &m) { m.identifySpeaker(at(m, 0), {ana, QStringLiteral("Ana"), 0.9f}); }, true},
        {"merge", [&](auto &m) { m.mergeSpeaker(at(m, 1), at(m, 0)); }, true},
        {"merge into itself", [&](auto &m) { m.mergeSpeaker(at(m, 0), at(m, 0)); }, false},
        {"merge an unknown speaker", [&](auto &m) { m.mergeSpeaker(stranger, at(m, 0)); }, false},
        {"mark the user", [&](auto &m) { m.markAsLocalUser(at(m, 0)); }, true},
        {"merge by a name one speaker carries",
         [&](auto &m) {
             m.updateName(QStringLiteral("Ana"), at(m, 0));
             m.mergeSpeakersWithName(QStringLiteral("Ana"));
         },
         true},
        {"merge by a name nobody carries", [&](auto &m) { m.mergeSpeakersWithName(QStringLiteral("Ana")); }, false},
        {"assign a segment", [&](auto &m) { m.assignUnassigned(segment(m, 0), SpeechAssignment::known(ana)); }, true},
        {"assign an unknown segment", [&](auto &m) { m.assignUnassigned(QUuid::createUuid(), SpeechAssignment::known(ana)); }, false},
        {"clear an unassigned segment", [&](auto &m) { m.assignUnassigned(segment(m, 0), std::nullopt); }, false},
        {"assign an empty selection", [&](auto &m) { m.assignSelectedUnassigned(SpeechAssignment::known(ana)); }, false},
        {"assign the selection",
         [&](auto &m) {
             // Selecting records no undo step of its own; the last row also selects a segment and
             // still expects an empty history.
             m.setSelectedUnassignedSegmentIDs({segment(m, 0), segment(m, 1)});
             m.assignSelectedUnassigned(SpeechAssignment::known(ana));
         },
         true},
        {"typed name with nothing selected",
         [&](auto &m) {
             // The typed name stays in its field because there is no segment to give it to. That
             // alone counts as an unsaved edit, although session and history stay untouched.
             m.setNewUnassignedSpeakerName(QStringLiteral("Bo"));
             m.assignSelectedUnassignedToNewName();
         },
         false},
        {"blank typed name",
         [&](auto &m) {
             // A segment is selected here, so the blank name is the one reason for the refusal.
             m.setSelectedUnassignedSegmentIDs({segment(m, 0)});
             m.setNewUnassignedSpeakerName(QStringLiteral("  "));
             m.assignSelectedUnassignedToNewName();
         },
         false},
    };
    for (const Case &c : cases) {
        // Each row runs twice on a new model, once with an empty history and once with a step
        // waiting to be redone, so rows cannot influence each other.
        for (bool withRedo : {false, true}) {
            auto model = fourSpeakers();
            if (withRedo) {
                // One undone step waits on the redo stack.
                model->updateName(QStringLiteral("Zed"), at(*model, 3));
                // Taking the rename back leaves S4 unnamed again, so the edit under test meets the
                // same session as in the run without a redo step.
                model->undo();
                ASSERT_TRUE(model->canRedo());
            }
            // Taken after the redo step is set up, so that preparation does not count as a change.
            // It holds the session and the assignments, but neither the selection nor the typed
            // name.
            const EditSnapshot before{model->session(), model->unassignedSelections()};
            c.edit(*model);
            const bool changed = EditSnapshot{model->session(), model->unassignedSelections()} != before;
            EXPECT_EQ(changed, c.changes) << c.what;
            // Holds in both directions: an edit that changes something must be undoable, and one
            // without effect must not leave an empty step behind.
            EXPECT_EQ(model->canUndo(), c.changes) << c.what;
            // Unsaved work is an edit or a name still waiting in the field. With "Bo" typed and
            // nothing selected the result is true without any change; two spaces trim to nothing
            // and give false.
            EXPECT_EQ(model->hasUnsavedEdits(), c.changes || !model->newUnassignedSpeakerName().trimmed().isEmpty()) << c.what;
            if (withRedo) {
                EXPECT_EQ(model->canRedo(), !c.changes) << c.what << ": a change empties the redo stack, no change keeps it";
            }
            if (c.changes) {
                // Loops because some rows record more than one step, such as the rename followed
                // by the toggle. A single undo would stop halfway and not match the snapshot.
                while (model->canUndo())
                    model->undo();
                EXPECT_EQ(model->session(), before.session) << c.what;
                EXPECT_EQ(model->unassignedSelections(), before.assignments) << c.what;
            }
        }
    }
}

TEST_F(SpeakerAttributionEditsTest, HistoryKeepsTheNewestHundredSteps)
{
    auto model = fourSpeakers();
    // Each name differs from the one before, so all 101 calls record a step, one more than the
    // history holds. The step from no name to "Name 1" is the one that drops out.
    for (int i = 1; i <= 101; ++i)
        model->updateName(QStringLiteral("Name %1").arg(i), at(*model, 0));
    int undos = 0;
    while (model->canUndo()) {
        model->undo();
        ++undos;
    }
    // Going back 100 steps from "Name 101" ends at "Name 1", not at the unnamed speaker the model
    // began with.
    EXPECT_EQ(undos, 100);
    EXPECT_EQ(at(*model, 0).name, QStringLiteral("Name 1")) << "the first edit can no longer be undone";
    // The undo stack is empty here, yet the session still differs from its start. An empty history
    // must not be taken to mean that there is nothing to save.
    EXPECT_TRUE(model->hasUnsavedEdits());
    int redos = 0;
    while (model->canRedo()) {
        model->redo();
        ++redos;
    }
    // The steps taken back all wait on the redo side, so the way forward is as long as the way
    // back.
    EXPECT_EQ(redos, 100);
    EXPECT_EQ(at(*model, 0).name, QStringLiteral("Name 101"));
}

TEST_F(SpeakerAttributionEditsTest, RenamingFollowsTheNameRules)
{
    const QUuid ana = QUuid::createUuid();
    auto model = fourSpeakers();
    // Makes S1 Ana again before each row. The rows share one model, so without this a row would
    // start from the name and the lost identity that the previous one left.
    const auto identified = [&] {
        model->identifySpeaker(at(*model, 0), {ana, QStringLiteral("Ana"), 0.9f});
        return at(*model, 0);
    };
    struct Case
    {
        const char *typed;
        // Empty for a blank entry: the speaker then has no name at all, which is different from
        // having an empty string as its name.
        std::optional<QString> stored;
        bool keepsIdentity;
    };
    // Whether the identity survives is judged without regard to letter case or outer spaces, while
    // the text is stored just as typed. "Ana " stays linked to Ana and keeps its space; "Anna" is
    // stored and loses the link.
    const Case cases[] = {
        {"ANA", QStringLiteral("ANA"), true},        // letter case only
        {"Ana ", QStringLiteral("Ana "), true},      // typed with a trailing space
        {"Anna", QStringLiteral("Anna"), false},     // another name
        {"   ", std::nullopt, false},                // blank: no name, and no longer Ana
    };
    for (const Case &c : cases) {
        identified();
        model->updateName(QString::fromUtf8(c.typed), at(*model, 0));
        EXPECT_EQ(at(*model, 0).name, c.stored) << c.typed;
        EXPECT_EQ(at(*model, 0).knownSpeakerId.has_value(), c.keepsIdentity) << c.typed;
    }

    // Identifying remembers the voice even where it cannot be remembered; the save leaves it out.
    model->identifySpeaker(at(*model, 2), {ana, QStringLiteral("Ana"), 0.9f});
    EXPECT_TRUE(at(*model, 2).rememberVoice);
    // The flag holds the choice and canRememberVoice() judges the speaker, here with only 2 s of
    // speech. The two can disagree, so a true flag alone does not mean that the voice can be
    // stored.
    EXPECT_FALSE(at(*model, 2).canRememberVoice());

    // A rename that makes the voice unrememberable clears the choice; renaming back keeps it off.
    model->updateName(QStringLiteral("Bo"), at(*model, 1));
    model->toggleRemember(at(*model, 1));
    EXPECT_TRUE(at(*model, 1).rememberVoice);
    // A null string counts as blank and removes the name, and without a name the voice cannot be
    // remembered.
    model->updateName(QString(), at(*model, 1));
    EXPECT_FALSE(at(*model, 1).rememberVoice);
    model->updateName(QStringLiteral("Bo"), at(*model, 1));
    // The flag is not tied to the old name: typing "Bo" again gives back the name only. The choice
    // has to be made anew.
    EXPECT_FALSE(at(*model, 1).rememberVoice);
}

TEST_F(SpeakerAttributionEditsTest, MergesCombineSpeakersAndCarryTheirAssignments)
{
    const QUuid ana = QUuid::createUuid();
    auto model = fourSpeakers();
    model->updateName(QStringLiteral("Bo"), at(*model, 1));
    model->identifySpeaker(at(*model, 1), {ana, QStringLiteral("Ana"), 0.9f});
    model->markAsLocalUser(at(*model, 1));
    const SpeakerSegment first = model->unassignedSegments().at(0);
    model->assignUnassigned(first.id, SpeechAssignment::session(QStringLiteral("S2")));
    // The second segment points at S3, which the first merge does not touch. It shows that a merge
    // moves only the assignments of the speaker that disappears.
    model->assignUnassigned(model->unassignedSegments().at(1).id, SpeechAssignment::session(QStringLiteral("S3")));
    // Taken after all the preparation, so that undoing exactly the two merges below must lead back
    // to it.
    const EditSnapshot before{model->session(), model->unassignedSelections()};
    // Both are copied before the merge, because the source leaves the session and the target gains
    // its segments; the counts compared below need the old state.
    const UnidentifiedSpeaker source = at(*model, 1);
    const UnidentifiedSpeaker target = at(*model, 0);

    // A named, identified, remembered user merged into an unnamed speaker.
    model->mergeSpeaker(source, target);
    // The first argument joins the second, which keeps its identifier and place. The list is now
    // S1, S3, S4.
    ASSERT_EQ(model->session().speakers.size(), 3);
    const UnidentifiedSpeaker merged = at(*model, 0);
    EXPECT_EQ(merged.id, QStringLiteral("S1"));
    EXPECT_FALSE((merged.name).has_value()) << "the target's name, even when it has none";
    EXPECT_EQ(merged.knownSpeakerId, ana) << "the source's identity when the target has none";
    EXPECT_TRUE(merged.isLocalUser);
    EXPECT_TRUE(merged.rememberVoice);
    EXPECT_EQ(merged.mergedSpeakerIds, QSet<QString>{QStringLiteral("S2")});
    // Ten one-second pieces from each speaker make 20; none may be lost or joined together.
    EXPECT_EQ(merged.segments.size(), source.segments.size() + target.segments.size());
    // The pieces must be in order of time whichever speaker was the source. Here those of S2 start
    // at 20 s, after S1 has ended at 10 s.
    EXPECT_TRUE(std::is_sorted(merged.segments.cbegin(), merged.segments.cend(),
                               [](const auto &a, const auto &b) { return a.start < b.start; }));
    // The assignment has to move to S1 along with the speech, since S2 is no longer in the session
    // for it to point at.
    EXPECT_EQ(model->unassignedSelections().value(first.id), SpeechAssignment::session(QStringLiteral("S1")));
    EXPECT_EQ(model->unassignedSelections().value(model->unassignedSegments().at(1).id),
              SpeechAssignment::session(QStringLiteral("S3")));

    // Merged again: the identifiers merged before travel along.
    model->mergeSpeaker(at(*model, 0), at(*model, 1));
    // Index 1 was S3, which has taken in S1 and so moved up to index 0. Its set names S1 and also
    // S2, which S1 had brought along.
    EXPECT_EQ(at(*model, 0).mergedSpeakerIds, (QSet<QString>{QStringLiteral("S1"), QStringLiteral("S2")}));
    // The same segment has now been moved twice, from S2 to S1 and from S1 to S3.
    EXPECT_EQ(model->unassignedSelections().value(first.id), SpeechAssignment::session(QStringLiteral("S3")));

    // One undo for each merge. Speakers and assignments belong to the same step, so they come back
    // together.
    model->undo();
    model->undo();
    EXPECT_EQ(model->session(), before.session) << "speakers, their order and flags come back";
    EXPECT_EQ(model->unassignedSelections(), before.assignments);

    // After merging named speakers, speech handed to the first is labelled with the second's name.
    model->updateName(QStringLiteral("Cy"), at(*model, 2));
    // The undos restored the four speakers, so index 1 is S2 again and index 2 is S3, now called
    // Cy. The first segment is assigned to S2 and follows it.
    model->mergeSpeaker(at(*model, 1), at(*model, 2));
    EXPECT_EQ(model->unassignedSelectionName(first.id), QStringLiteral("Cy"));
}

TEST_F(SpeakerAttributionEditsTest, TheUserIsMarkedOnceOrMergedAfterConfirmation)
{
    auto model = fourSpeakers();
    model->updateName(QStringLiteral("Me myself"), at(*model, 0));
    model->markAsLocalUser(at(*model, 0));
    EXPECT_TRUE(at(*model, 0).isLocalUser);
    model->markAsLocalUser(at(*model, 0));
    EXPECT_FALSE(model->showLocalUserMergeConfirmation()) << "the speaker already marked: no question";

    // The state that cancelling, undoing and even a confirmed merge taken back must all return to.
    const SessionSpeakerAttribution marked = model->session();
    QSignalSpy pending(model.get(), &SpeakerAttributionViewModel::pendingLocalUserMergeChanged);
    // A session has one local user. Marking a second speaker therefore does not move the mark but
    // asks whether the two are the same person.
    model->markAsLocalUser(at(*model, 1));
    EXPECT_TRUE(model->showLocalUserMergeConfirmation());
    EXPECT_EQ(model->session(), marked) << "nothing changes before the answer";
    model->cancelLocalUserMerge();
    EXPECT_FALSE(model->showLocalUserMergeConfirmation());
    EXPECT_EQ(model->session(), marked);
    // With no question open, confirming must do nothing; the cancelled speaker must not still be
    // held somewhere.
    model->confirmLocalUserMerge();
    EXPECT_EQ(model->session(), marked) << "a cancelled question merges nothing";

    // An undo while asked hides the question and forgets it.
    model->updateName(QStringLiteral("Bo"), at(*model, 1));
    model->markAsLocalUser(at(*model, 1));
    // Asking recorded no step, so this takes back the rename to "Bo", which is why the session
    // equals the marked state again.
    model->undo();
    EXPECT_FALSE(model->showLocalUserMergeConfirmation());
    model->confirmLocalUserMerge();
    EXPECT_EQ(model->session(), marked);

    // Confirmed: the chosen speaker joins the user, who keeps identifier and name; one step.
    model->markAsLocalUser(at(*model, 2));
    model->confirmLocalUserMerge();
    // Three speakers remain: S3 went into S1, although S3 was the one being marked.
    ASSERT_EQ(model->session().speakers.size(), 3);
    EXPECT_EQ(at(*model, 0).id, QStringLiteral("S1"));
    EXPECT_EQ(at(*model, 0).name, QStringLiteral("Me myself"));
    EXPECT_TRUE(at(*model, 0).mergedSpeakerIds.contains(QStringLiteral("S3")));
    // Three questions are asked, and they end by cancel, undo and confirm. The bound is four and
    // not an exact number, so further signals do not break the test.
    EXPECT_GE(pending.size(), 4) << "the pending merge signals on every assignment";
    model->undo();
    EXPECT_EQ(model->session(), marked);
}

TEST_F(SpeakerAttributionEditsTest, MergingByNameTakesTheTrimmedCaseSensitiveName)
{
    auto model = fourSpeakers();
    model->updateName(QStringLiteral("Ana"), at(*model, 0));
    model->updateName(QStringLiteral(" Ana"), at(*model, 1));
    model->updateName(QStringLiteral("ana"), at(*model, 2));
    // The first two names differ only by a leading space and count as the same; the one reported
    // is trimmed.
    EXPECT_EQ(model->duplicateNameForAlert(), QStringLiteral("Ana"));
    model->mergeSpeakersWithName(QStringLiteral("Ana "));
    ASSERT_EQ(model->session().speakers.size(), 3);
    // S2 joins S1, the first speaker who carries the name. The space after "Ana" in the call is
    // trimmed too, otherwise nobody would match.
    EXPECT_EQ(at(*model, 0).mergedSpeakerIds, QSet<QString>{QStringLiteral("S2")});
    EXPECT_EQ(at(*model, 1).id, QStringLiteral("S3")) << "the name in lower case is another name";
    EXPECT_FALSE((model->duplicateNameForAlert()).has_value());
    model->undo();
    EXPECT_EQ(model->session().speakers.size(), 4) << "one step for the whole merge";
}

TEST_F(SpeakerAttributionEditsTest, UnassignedTargetsAreGroupedAndLabelled)
{
    const StoredSpeaker ana = enroll(QStringLiteral("Ana"), {1, 0, 0});
    const StoredSpeaker bo = enroll(QStringLiteral("Bo"), {0, 1, 0});
    auto model = fourSpeakers();
    // Must come after both enrolments, as it reads the stored speakers into the model; they are
    // offered as targets below.
    awaitTask(model->loadKnownSpeakers());
    const QUuid first = model->unassignedSegments().at(0).id;
    const QUuid second = model->unassignedSegments().at(1).id;

    model->updateName(QStringLiteral("Cleo"), at(*model, 1));
    // Makes S3 stand for the stored Ana. S1 and S4 have neither name nor identity, so they are not
    // offered as targets.
    model->identifySpeaker(at(*model, 2), {ana.id, QStringLiteral("Ana"), 0.9f});
    model->assignUnassigned(first, SpeechAssignment::named(QStringLiteral("zoe")));
    model->assignUnassigned(second, SpeechAssignment::named(QStringLiteral("Yan")));
    // The order is part of the check: speakers of the session in their own order, then stored
    // speakers, then typed names.
    const QList<SpeechAssignmentCandidate> expected = {
        {SpeechAssignment::session(QStringLiteral("S2")), QStringLiteral("Cleo")},
        {SpeechAssignment::session(QStringLiteral("S3")), QStringLiteral("Ana")},
        {SpeechAssignment::known(bo.id), QStringLiteral("Bo")}, // Ana is S3's identity: not offered again
        {SpeechAssignment::named(QStringLiteral("Yan")), QStringLiteral("Yan")}, // code-point order: upper case first
        {SpeechAssignment::named(QStringLiteral("zoe")), QStringLiteral("zoe")},
    };
    EXPECT_EQ(model->unassignedSpeakerCandidates(), expected);
    EXPECT_EQ(model->unassignedSelectionName(first), QStringLiteral("zoe"));

    // Typing a target's name in other letter case reuses it: a stored speaker, a typed name.
    model->setSelectedUnassignedSegmentIDs({first, second});
    model->setNewUnassignedSpeakerName(QStringLiteral("  bo "));
    model->assignSelectedUnassignedToNewName();
    // "  bo " is trimmed and matched to the stored Bo regardless of case, so both segments get his
    // identifier and no new name "bo" appears.
    EXPECT_EQ(model->unassignedSelections().value(first), SpeechAssignment::known(bo.id));
    EXPECT_EQ(model->unassignedSelections().value(second), SpeechAssignment::known(bo.id));
    // The field empties once the name is used; left filled, it would go on counting as an unsaved
    // edit.
    EXPECT_TRUE(model->newUnassignedSpeakerName().isEmpty());
    model->undo();
    // One undo covers both segments and gives each its own earlier target, although the edit had
    // set them to the same one.
    EXPECT_EQ(model->unassignedSelections().value(first), SpeechAssignment::named(QStringLiteral("zoe")));
    EXPECT_EQ(model->unassignedSelections().value(second), SpeechAssignment::named(QStringLiteral("Yan")));
    EXPECT_EQ(model->selectedUnassignedSegmentIDs(), (QSet<QUuid>{first, second})) << "undo leaves the selection";

    model->setSelectedUnassignedSegmentIDs({second});
    model->setNewUnassignedSpeakerName(QStringLiteral("ZOE"));
    model->assignSelectedUnassignedToNewName();
    // The first segment still holds "zoe", so "ZOE" finds that name. Otherwise the same person
    // would be listed twice in different spellings.
    EXPECT_EQ(model->unassignedSelections().value(second), SpeechAssignment::named(QStringLiteral("zoe")))
        << "joins the name as first typed";

    // Labels follow renames; a target that lost its name and identity has no label.
    model->assignUnassigned(first, SpeechAssignment::session(QStringLiteral("S2")));
    model->updateName(QStringLiteral("Cleo B"), at(*model, 1));
    // The label is worked out from the speaker when asked for, so the assignment itself does not
    // change with the rename.
    EXPECT_EQ(model->unassignedSelectionName(first), QStringLiteral("Cleo B"));
    model->updateName(QString(), at(*model, 1));
    EXPECT_FALSE((model->unassignedSelectionName(first)).has_value());
    EXPECT_EQ(model->unassignedSelections().value(first), SpeechAssignment::session(QStringLiteral("S2"))) << "kept for the save";

    // Clearing the selection's target removes only the selected segments' assignments.
    model->assignSelectedUnassigned(std::nullopt);
    // Only the second segment is still selected from above, so an assignment without a target
    // clears that one and leaves the first with S2.
    EXPECT_FALSE(model->unassignedSelections().contains(second));
    EXPECT_TRUE(model->unassignedSelections().contains(first));
}

TEST_F(SpeakerAttributionEditsTest, NothingIsEditedWhileASaveRuns)
{
    const StoredSpeaker ana = enroll(QStringLiteral("Ana"), {1, 0, 0});
    auto model = fourSpeakers();
    awaitTask(model->loadKnownSpeakers());
    model->updateName(QStringLiteral("Bo"), at(*model, 1));
    model->markAsLocalUser(at(*model, 1));
    model->updateName(QStringLiteral("Cy"), at(*model, 2));
    model->updateName(QStringLiteral("Dee"), at(*model, 3));
    // Puts the rename to "Dee" on the redo side while earlier steps stay undoable, so that both
    // directions have something to refuse.
    model->undo();
    model->markAsLocalUser(at(*model, 2)); // asks to merge
    // These four checks make sure that there is something to refuse. Without an open question,
    // history or match, the calls below would change nothing even when no save is running.
    ASSERT_TRUE(model->showLocalUserMergeConfirmation());
    ASSERT_TRUE(model->canUndo());
    ASSERT_TRUE(model->canRedo());
    // The voice of S1 is the same vector that was enrolled for Ana, which makes it the one
    // confident match.
    ASSERT_EQ(model->confidentMatchCount(), 1);

    TestGate gate(false);
    // Holds the save in its validation until the gate opens. The coroutine uses the gate by
    // reference, so the test must not end before the save does.
    model->setValidateBeforeSaving([&]() -> QCoro::Task<> { co_await gate.pass(); });
    int completions = 0;
    model->setOnComplete([&](const SpeakerAttributionResult &) { ++completions; });
    model->saveRequestedAttributions();
    // Waits until the save has really reached the gate, for up to a minute. Only then do the edits
    // below fall into a running save.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.arrivals == 1; }, 60000));
    ASSERT_TRUE(model->isSaving());
    EXPECT_FALSE(model->canUndo());
    EXPECT_FALSE(model->canRedo());

    const EditSnapshot before{model->session(), model->unassignedSelections()};
    const QUuid segment = model->unassignedSegments().first().id;
    // Selection and typed name are not part of the snapshot. They are set so that the assignments
    // below would have a segment and a name to work with.
    model->setSelectedUnassignedSegmentIDs({segment});
    model->setNewUnassignedSpeakerName(QStringLiteral("Eve"));
    model->updateName(QStringLiteral("X"), at(*model, 0));
    model->toggleRemember(at(*model, 1));
    model->identifySpeaker(at(*model, 0), {ana.id, QStringLiteral("Ana"), 1});
    model->mergeSpeaker(at(*model, 0), at(*model, 1));
    model->markAsLocalUser(at(*model, 0));
    model->mergeSpeakersWithName(QStringLiteral("Bo"));
    model->applyConfidentMatches();
    model->assignUnassigned(segment, SpeechAssignment::known(ana.id));
    model->assignSelectedUnassigned(SpeechAssignment::known(ana.id));
    model->assignSelectedUnassignedToNewName();
    model->undo();
    model->redo();
    model->confirmLocalUserMerge();
    EXPECT_FALSE(model->showLocalUserMergeConfirmation()) << "the question is dropped";
    model->requestSave();
    model->saveRequestedAttributions();
    model->skipAll();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((EditSnapshot{model->session(), model->unassignedSelections()}), before);

    gate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isSaving(); }, 60000));
    EXPECT_EQ(completions, 1) << "one save, one result; the skip and second save were refused";
    // The second save did not even get as far as validation, so it was turned away at once and not
    // queued for later.
    EXPECT_EQ(gate.arrivals, 1);
    model->skipAll();
    model->saveRequestedAttributions();
    EXPECT_EQ(completions, 1) << "the review has ended";
}

} // namespace
