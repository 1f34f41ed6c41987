// Building a review: the unassigned speech it offers, the number of people it names, loading
// the known speakers, and the change signals of its fields.
#include "speakers/SpeakerAttributionFixture.h"

#include <limits>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

using Span = std::pair<double, double>;

// Keeps start and end in the list's order, so expected results can be written as plain number
// pairs. Identifiers and texts are dropped here and checked separately.
QList<Span> spans(const QList<SpeakerSegment> &segments)
{
    QList<Span> result;
    for (const auto &segment : segments)
        result.append({segment.start, segment.end});
    return result;
}

// Adds nothing to the fixture and only gives these tests a suite name. Most of them describe a
// session with bundleOf(), hand it to makeModel() and read the outcome from the model's getters
// and signals.
class SpeakerAttributionConstructionTest : public SpeakerAttributionFixture
{
};

TEST_F(SpeakerAttributionConstructionTest, UnassignedSpeechIsClippedToTheSessionDeduplicatedAndSorted)
{
    // Values that are not finite need cases of their own because clipping would hide some of them:
    // (2, inf) would become a believable (2, 60), and (-inf, 3) would become (0, 3). Such
    // intervals must be dropped whole.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char *what;
        QList<SpeakerActivityInterval> intervals;
        double duration;
        QList<Span> expected;
    };
    // Has the kind of owned speech and names S1 as its owner. It lies well inside the session, so
    // its kind is what keeps it out of the offer.
    const SpeakerActivityInterval owned{1, 2, SpeakerActivityKind::speaker, QStringLiteral("S1"), std::nullopt};
    // Each interval is cut to the range from 0 to the duration and dropped if nothing is left:
    // (-2, 4) gives (0, 4), while (60, 62) shrinks to (60, 60) and goes. Sorting looks at the
    // start alone and is stable, so (5, 9) stays ahead of (5, 6) when it came first. A negative or
    // NaN duration acts as 0, which leaves no room for any speech.
    const QList<Case> cases = {
        {"none", {owned}, 60, {}},
        {"inside", {unassigned(3, 4)}, 60, {{3, 4}}},
        {"starts before 0", {unassigned(-2, 4)}, 60, {{0, 4}}},
        {"reaches past the end", {unassigned(50, 70)}, 60, {{50, 60}}},
        {"wholly outside", {unassigned(61, 70), unassigned(-5, -1)}, 60, {}},
        {"touching the end", {unassigned(60, 62)}, 60, {}},
        {"repeated inside", {unassigned(3, 4), unassigned(3, 4)}, 60, {{3, 4}}},
        // Compared after clipping: the same speech is offered once.
        {"repeated across the start", {unassigned(-1, 4), unassigned(-1, 4)}, 60, {{0, 4}}},
        {"unordered", {unassigned(9, 10), unassigned(1, 2), unassigned(5, 6)}, 60, {{1, 2}, {5, 6}, {9, 10}}},
        {"equal starts keep their order", {unassigned(5, 9), unassigned(5, 6)}, 60, {{5, 9}, {5, 6}}},
        {"not finite", {unassigned(nan, 4), unassigned(2, inf), unassigned(-inf, 3), unassigned(7, 8)}, 60, {{7, 8}}},
        {"a negative duration counts as none", {unassigned(0, 4)}, -5, {}},
        {"a duration that is not a number counts as none", {unassigned(0, 4)}, nan, {}},
        {"owned speech is not offered", {owned, unassigned(3, 4)}, 60, {{3, 4}}},
    };
    for (const Case &c : cases) {
        auto model = makeModel(bundleOf({}, c.intervals), Options{.duration = c.duration});
        EXPECT_EQ(spans(model->unassignedSegments()), c.expected) << c.what;
        // Segments are assigned by identifier, so two sharing one could not be told apart. The set
        // drops repeats, and equal sizes therefore prove them distinct.
        QSet<QUuid> ids;
        for (const auto &segment : model->unassignedSegments()) {
            EXPECT_TRUE(segment.text.isEmpty()) << c.what;
            ids.insert(segment.id);
        }
        EXPECT_EQ(ids.size(), model->unassignedSegments().size()) << c.what << ": identifiers are distinct";
        // Deriving the segments while building the model is not an edit by the user and must not
        // mark the review as changed.
        EXPECT_FALSE(model->hasUnsavedEdits()) << c.what;
    }

    // Without a bundle there is nothing to offer, and still nothing unsaved.
    auto bare = makeModel(bundleOf({}, {unassigned(3, 4)}), Options{.withBundle = false, .duration = 60});
    EXPECT_TRUE(bare->unassignedSegments().isEmpty());
    EXPECT_FALSE(bare->hasUnsavedEdits());
    EXPECT_FALSE(bare->canUndo());
}

TEST_F(SpeakerAttributionConstructionTest, SpeakerCountCountsEachPersonOnce)
{
    // A fresh identifier that is never enrolled: counting people goes by identifier and needs no
    // stored record behind it.
    const QUuid ana = QUuid::createUuid();
    struct Case
    {
        const char *what;
        int speakers;                                         // detected, each heard for 10 s
        std::function<void(SpeakerAttributionViewModel &)> edit;
        int expected;
    };
    // Returns a copy, so the speaker passed to an edit stays valid while the model changes its own
    // list. Each call reads the current session and sees earlier edits.
    const auto at = [](SpeakerAttributionViewModel &m, int i) { return m.session().speakers.at(i); };
    const auto bind = [&](SpeakerAttributionViewModel &m, int i) {
        m.identifySpeaker(at(m, i), KnownSpeakerCandidate{ana, QStringLiteral("Ana"), 0.9f});
    };
    // Picks the segment by position at the time of the call. Cases that use 0 and then 1 rely on
    // an assigned segment staying in the list; if it left, position 1 would be out of range.
    const auto assignSegment = [](SpeakerAttributionViewModel &m, int segment, SpeechAssignment target) {
        m.assignUnassigned(m.unassignedSegments().at(segment).id, target);
    };
    const QList<Case> cases = {
        {"no speakers, nothing assigned", 0, {}, 0},
        {"three heard speakers", 3, {}, 3},
        {"two identified as the same stored speaker", 3,
         [&](SpeakerAttributionViewModel &m) {
             // S1 and S2 become one person and S3 stays another, so three detected speakers count
             // as 2.
             bind(m, 0);
             bind(m, 1);
         },
         2},
        {"a person and speech handed to them", 2,
         [&](SpeakerAttributionViewModel &m) { assignSegment(m, 0, SpeechAssignment::session(at(m, 0).id)); }, 2},
        {"speech handed to an identified person counts as that stored speaker", 2,
         [&](SpeakerAttributionViewModel &m) {
             // S1 is now Ana. The first segment reaches her through the session label and the
             // second through her stored identifier, and both must resolve to the same person.
             // With S2 that makes 2.
             bind(m, 0);
             assignSegment(m, 0, SpeechAssignment::session(at(m, 0).id));
             assignSegment(m, 1, SpeechAssignment::known(ana));
         },
         2},
        {"two typed names add two", 1,
         [&](SpeakerAttributionViewModel &m) {
             // S1 plus Bo plus Cy makes 3: different typed names are different people, even though
             // neither has a stored identifier.
             assignSegment(m, 0, SpeechAssignment::named(QStringLiteral("Bo")));
             assignSegment(m, 1, SpeechAssignment::named(QStringLiteral("Cy")));
         },
         3},
        {"one typed name twice adds one", 1,
         [&](SpeakerAttributionViewModel &m) {
             // Typed names are matched by their text, so the second Bo joins the first: S1 plus Bo
             // makes 2.
             assignSegment(m, 0, SpeechAssignment::named(QStringLiteral("Bo")));
             assignSegment(m, 1, SpeechAssignment::named(QStringLiteral("Bo")));
         },
         2},
        {"a stored speaker absent from the session adds one", 1,
         [&](SpeakerAttributionViewModel &m) { assignSegment(m, 0, SpeechAssignment::known(ana)); }, 2},
    };
    for (const Case &c : cases) {
        // Every detected speaker gets the same vector, so the expected counts also show that
        // likeness alone does not join two speakers into one person.
        QList<SpeakerSessionData> data;
        for (int i = 0; i < c.speakers; ++i)
            data.append(detected(QStringLiteral("S%1").arg(i + 1), {1, 0, 0}, 10, i * 10));
        auto model = makeModel(bundleOf(data, {unassigned(100, 101), unassigned(102, 103)}));
        // The first cases carry an empty function, and calling one would throw
        // std::bad_function_call.
        if (c.edit)
            c.edit(*model);
        EXPECT_EQ(model->speakerCount(), c.expected) << c.what;
    }

    // Unconfirmed and silent speakers are no person, but speech handed to one is counted.
    SpeakerSessionData unconfirmed = detected(QStringLiteral("S1"), {1, 0, 0});
    unconfirmed.isUnconfirmed = true;
    SpeakerSessionData silent = detected(QStringLiteral("S2"), {1, 0, 0}, 0);
    auto model = makeModel(bundleOf({unconfirmed, silent}, {unassigned(100, 101)}));
    EXPECT_EQ(model->speakerCount(), 0);
    // S1 is still unconfirmed; the assigned segment is what brings it into the count. S2 has
    // neither speech nor an assignment and stays out, so 0 becomes 1.
    model->assignUnassigned(model->unassignedSegments().first().id, SpeechAssignment::session(QStringLiteral("S1")));
    EXPECT_EQ(model->speakerCount(), 1);
}

TEST_F(SpeakerAttributionConstructionTest, KnownSpeakersLoadWithoutWithdrawnOnesAndEmptyOnFailure)
{
    const StoredSpeaker ana = enroll(QStringLiteral("Ana"), {1, 0, 0});
    // Enrolled in full first and flagged afterwards, so the withdrawn flag is what separates this
    // record from Ana's.
    StoredSpeaker gone = enroll(QStringLiteral("Gone"), {0, 1, 0});
    gone.isWithdrawn = true;
    stores.sessionIndex->upsertSpeaker(gone);
    // Created from a name alone, without a vector, to show that a speaker needs no voice data to
    // be listed.
    const StoredSpeaker bo = awaitTask(memory->createSpeaker(QStringLiteral("Bo")));

    auto model = makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0})}));
    QSignalSpy changed(model.get(), &SpeakerAttributionViewModel::knownSpeakersChanged);
    // Building the model does not load the list; it stays empty until loadKnownSpeakers() has been
    // awaited.
    EXPECT_TRUE(model->knownSpeakers().isEmpty());
    awaitTask(model->loadKnownSpeakers());
    QList<QUuid> ids;
    for (const auto &speaker : model->knownSpeakers())
        ids.append(speaker.id);
    EXPECT_EQ(ids, (QList<QUuid>{ana.id, bo.id})) << "in the memory's order, the withdrawn speaker left out";
    EXPECT_EQ(changed.size(), 1);
    awaitTask(model->loadKnownSpeakers());
    EXPECT_EQ(changed.size(), 1) << "the same list again signals nothing";

    // A memory that fails (the library closed) empties the list.
    closeLibrary();
    // The list held two speakers before this load, so a failure must clear them instead of leaving
    // stale names on offer. Clearing is a real change and brings the second signal.
    awaitTask(model->loadKnownSpeakers());
    EXPECT_TRUE(model->knownSpeakers().isEmpty());
    EXPECT_EQ(changed.size(), 2);

    // No memory: nothing is loaded and nothing fails.
    auto bare = makeModel(bundleOf({}), Options{.withMemory = false});
    // The task must still finish without a memory, or awaiting it here would not return normally.
    awaitTask(bare->loadKnownSpeakers());
    EXPECT_TRUE(bare->knownSpeakers().isEmpty());
}

TEST_F(SpeakerAttributionConstructionTest, FieldsSignalOnlyRealChangesButHooksAlways)
{
    auto model = makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0})}, {unassigned(1, 2)}));
    struct Flag
    {
        const char *what;
        std::function<void(bool)> set;
        // A pointer to the member signal lets one loop spy on each field in turn.
        void (SpeakerAttributionViewModel::*signal)();
    };
    SpeakerAttributionViewModel *m = model.get();
    const QList<Flag> flags = {
        {"showUnassignedSpeech", [m](bool v) { m->setShowUnassignedSpeech(v); }, &SpeakerAttributionViewModel::showUnassignedSpeechChanged},
        {"showDuplicateAlert", [m](bool v) { m->setShowDuplicateAlert(v); }, &SpeakerAttributionViewModel::showDuplicateAlertChanged},
        {"isAnalysisPreview", [m](bool v) { m->setIsAnalysisPreview(v); }, &SpeakerAttributionViewModel::isAnalysisPreviewChanged},
        {"replacesOriginalPCMAnalysis", [m](bool v) { m->setReplacesOriginalPCMAnalysis(v); },
         &SpeakerAttributionViewModel::replacesOriginalPCMAnalysisChanged},
        {"showAnalysisReplacementConfirmation", [m](bool v) { m->setShowAnalysisReplacementConfirmation(v); },
         &SpeakerAttributionViewModel::showAnalysisReplacementConfirmationChanged},
        {"showLocalUserMergeConfirmation", [m](bool v) { m->setShowLocalUserMergeConfirmation(v); },
         &SpeakerAttributionViewModel::showLocalUserMergeConfirmationChanged},
    };
    for (const Flag &flag : flags) {
        QSignalSpy spy(m, flag.signal);
        // Expecting no signal here relies on every flag starting out false. Setting true twice
        // then has to signal once, for the first call.
        flag.set(false);
        EXPECT_EQ(spy.size(), 0) << flag.what << ": equal value";
        flag.set(true);
        flag.set(true);
        EXPECT_EQ(spy.size(), 1) << flag.what;
    }

    QSignalSpy typed(m, &SpeakerAttributionViewModel::newUnassignedSpeakerNameChanged);
    // The name starts empty, so this call changes nothing. Only the first Bo is a change, which
    // makes one signal for three calls.
    m->setNewUnassignedSpeakerName(QString());
    m->setNewUnassignedSpeakerName(QStringLiteral("Bo"));
    m->setNewUnassignedSpeakerName(QStringLiteral("Bo"));
    EXPECT_EQ(typed.size(), 1);
    EXPECT_TRUE(m->hasUnsavedEdits()) << "a typed new name is unsaved";

    QSignalSpy selected(m, &SpeakerAttributionViewModel::selectedUnassignedSegmentIDsChanged);
    m->setSelectedUnassignedSegmentIDs({});
    // The empty selection before this equals the initial one, and the next call passes an equal
    // set built anew. Sets are compared by content, so this line alone signals.
    m->setSelectedUnassignedSegmentIDs({m->unassignedSegments().first().id});
    m->setSelectedUnassignedSegmentIDs({m->unassignedSegments().first().id});
    EXPECT_EQ(selected.size(), 1);

    QSignalSpy complete(m, &SpeakerAttributionViewModel::onCompleteChanged);
    QSignalSpy validate(m, &SpeakerAttributionViewModel::validateBeforeSavingChanged);
    QSignalSpy identified(m, &SpeakerAttributionViewModel::onSessionIdentifiedChanged);
    // Callables offer no equality to compare, so a setter cannot tell that a hook is unchanged.
    // Even replacing an empty hook with an empty one signals, giving 2 for two calls.
    m->setOnComplete({});
    m->setOnComplete({});
    m->setValidateBeforeSaving({});
    m->setOnSessionIdentified({});
    EXPECT_EQ(complete.size(), 2);
    EXPECT_EQ(validate.size(), 1);
    EXPECT_EQ(identified.size(), 1);

    // An in-place change of one speaker always signals, even when it changes nothing.
    QSignalSpy session(m, &SpeakerAttributionViewModel::sessionChanged);
    m->updateName(QStringLiteral("Ana"), m->session().speakers.first());
    // The speaker is read again and already bears the name Ana, yet the update signals a second
    // time. Listeners must therefore not take sessionChanged as proof of a difference.
    m->updateName(QStringLiteral("Ana"), m->session().speakers.first());
    EXPECT_EQ(session.size(), 2);
}

TEST_F(SpeakerAttributionConstructionTest, ErrorTextsAreTheApplicationsOwn)
{
    // The name itself contains %1 and must come through untouched. Filling the placeholder in a
    // way that scans the inserted name again would damage it.
    EXPECT_EQ(SpeakerAttributionError::duplicateNames(QStringLiteral("Ana %1")).localizedDescription(),
              QStringLiteral("More than one speaker is named 'Ana %1'. Each speaker needs a unique name."));
    EXPECT_EQ(SpeakerAttributionError::memoryServiceUnavailable().localizedDescription(),
              QStringLiteral("Speaker memory service is not available."));
    EXPECT_EQ(SpeakerAttributionError::multipleLocalUsers().localizedDescription(),
              QStringLiteral("Only one speaker can be marked as you."));
    EXPECT_EQ(SpeakerAttributionError::assignmentTargetUnavailable().localizedDescription(),
              QStringLiteral("Couldn\u2019t finish saving speaker attribution."));
    // Checks just the quoted name, so the wording around it can change without breaking this test.
    EXPECT_TRUE(SpeakerAttributionError::knownSpeakerUnavailable(QStringLiteral("Ana")).localizedDescription().contains(
        QStringLiteral("'Ana'")));
}

} // namespace
