// Saving a review into a real speaker memory: the attribution handed to the host, every way a
// save fails and what survives it, a retry, stored speakers that vanish while the review is
// open, and which voice profile each remembered voice goes to.
#include "core/library/LibraryErrors.h"
#include "speakers/SpeakerAttributionFixture.h"
#include "support/TestGate.h"

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// A task that ends once `task` has, whatever it returned.
template<typename T> QCoro::Task<> finished(QCoro::Task<T> task)
{
    // The task is a by-value parameter, so it lives in this coroutine's frame until it has ended.
    // Its result is dropped, which lets tasks of different types stand behind one QCoro::Task<>
    // signature.
    co_await std::move(task);
}
// For work that is already done when its argument is built: the list is ignored and the task ends
// at once.
QCoro::Task<> finished(QList<StoredSpeaker>)
{
    co_return;
}

class SpeakerAttributionSaveTest : public SpeakerAttributionFixture
{
protected:
    // Returns a copy of the speaker as the session has it now. Fetch it again after an edit,
    // because a copy taken earlier keeps the old name and binding.
    static UnidentifiedSpeaker at(const SpeakerAttributionViewModel &model, int index)
    {
        return model.session().speakers.at(index);
    }
    QStringList storedNames()
    {
        QStringList names;
        for (const auto &speaker : storedSpeakers())
            names << speaker.name;
        return names;
    }
    QList<VoiceContribution> contributionsOf(const QUuid &id) { return awaitTask(memory->contributions(id)); }
};

TEST_F(SpeakerAttributionSaveTest, TheHostReceivesOneEntryPerSpeakerAndPerTarget)
{
    // Bo's own voice counts as his first contribution. S4's voice, {0, 1, 0.1}, is nearly the same
    // and becomes the second when the review is saved.
    const StoredSpeaker bo = enroll(QStringLiteral("Bo"), {0, 1, 0});
    auto model = makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}, 10, 0), detected(QStringLiteral("S2"), {0, 0, 1}, 10, 20),
                                     detected(QStringLiteral("S3"), {1, 1, 0}, 10, 40), detected(QStringLiteral("S4"), {0, 1, 0.1f}, 10, 60)},
                                    {unassigned(100, 101), unassigned(102, 103), unassigned(104, 105)}));
    awaitTask(model->loadKnownSpeakers());
    QStringList identified;
    model->setOnSessionIdentified([&](const QString &id) { identified << id; });

    model->updateName(QStringLiteral("Ana "), at(*model, 0));  // stored as typed, bound trimmed
    model->toggleRemember(at(*model, 0));
    model->updateName(QStringLiteral("Me"), at(*model, 2));
    model->markAsLocalUser(at(*model, 2));
    model->identifySpeaker(at(*model, 3), {bo.id, QStringLiteral("Bo"), 0.99f});
    // A copy taken once, so the indices below keep meaning the same pieces while speech is being
    // assigned.
    const QList<SpeakerSegment> pieces = model->unassignedSegments();
    // The later piece is assigned first. The expected entry for Zed lists piece 0 before piece 2,
    // so the order of assigning must not show in the result.
    model->assignUnassigned(pieces.at(2).id, SpeechAssignment::named(QStringLiteral("Zed")));
    model->assignUnassigned(pieces.at(0).id, SpeechAssignment::named(QStringLiteral("Zed")));
    // Speech handed to a detected speaker is not folded into that speaker's entry: it comes back
    // as a separate hand-assigned entry under the trimmed name, bound to the same stored speaker.
    model->assignUnassigned(pieces.at(1).id, SpeechAssignment::session(QStringLiteral("S1")));
    // Copied before the save, so the comparison below also shows that saving left the segments of
    // an unnamed speaker as they were.
    const UnidentifiedSpeaker s2 = at(*model, 1);

    const auto result = save(*model);
    ASSERT_TRUE(result && result->isCompleted()) << model->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(identified, QStringList{reviewSessionId()});
    EXPECT_EQ(model->enrolledCount(), 2) << "Ana enrolled, Bo's voice accumulated";
    EXPECT_TRUE(model->unrememberedVoiceNames().isEmpty());
    EXPECT_FALSE(model->canUndo());

    const QList<StoredSpeaker> stored = storedSpeakers();
    // The failure is recorded with ADD_FAILURE because an ASSERT macro needs a function returning
    // void. A missing name gives a null id, which then fails the comparisons as well.
    const auto idOf = [&](const QString &name) {
        for (const auto &speaker : stored) {
            if (speaker.name == name)
                return speaker.id;
        }
        ADD_FAILURE() << "nobody stored as " << name.toStdString();
        return QUuid();
    };
    // S2 was left unnamed and is missing here too. Zed is stored although nobody asked to remember
    // a voice for that name.
    EXPECT_EQ(storedNames(), (QStringList{QStringLiteral("Bo"), QStringLiteral("Ana"), QStringLiteral("Zed")}))
        << "the user of this computer gets no stored speaker";
    EXPECT_EQ(contributionsOf(bo.id).size(), 2);
    EXPECT_EQ(contributionsOf(idOf(QStringLiteral("Ana"))).size(), 1);

    const QList<AttributedSpeaker> entries = result->speakers();
    // Four detected speakers and two targets of hand-assigned speech. The three pieces make two
    // entries because Zed got two of them.
    ASSERT_EQ(entries.size(), 6);
    // S1 goes out with the trailing space it was typed with, yet its id is that of the stored
    // "Ana". S2 gets the default name "Speaker 2" and no id, and the local user has a name but no
    // id.
    const AttributedSpeaker expectedSpeakers[] = {
        {QStringLiteral("S1"), QStringLiteral("Ana "), true, idOf(QStringLiteral("Ana")), at(*model, 0).segments, false, {}, false},
        {QStringLiteral("S2"), QStringLiteral("Speaker 2"), false, std::nullopt, s2.segments, false, {}, false},
        {QStringLiteral("S3"), QStringLiteral("Me"), false, std::nullopt, at(*model, 2).segments, true, {}, false},
        {QStringLiteral("S4"), QStringLiteral("Bo"), true, bo.id, at(*model, 3).segments, false, {}, false},
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(entries.at(i), expectedSpeakers[i]) << i;
    // The hand-assigned entries come in no particular order.
    QHash<QString, AttributedSpeaker> manual;
    // Both entries carry the id "manual-audio", so the name is what tells them apart.
    for (int i = 4; i < 6; ++i)
        manual.insert(entries.at(i).name, entries.at(i));
    EXPECT_EQ(manual.value(QStringLiteral("Zed")),
              (AttributedSpeaker{QStringLiteral("manual-audio"), QStringLiteral("Zed"), false, idOf(QStringLiteral("Zed")),
                                 {pieces.at(0), pieces.at(2)}, false, {}, true}));
    EXPECT_EQ(manual.value(QStringLiteral("Ana")),
              (AttributedSpeaker{QStringLiteral("manual-audio"), QStringLiteral("Ana"), false, idOf(QStringLiteral("Ana")),
                                 {pieces.at(1)}, false, {}, true}));

    // The review has ended: nothing more is sent.
    int later = 0;
    // The handler is set after the save, so it counts just what is sent from now on. Two ways of
    // saving and a skip are tried, and each has to be silent.
    model->setOnComplete([&](const SpeakerAttributionResult &) { ++later; });
    model->saveRequestedAttributions();
    model->skipAll();
    awaitTask(model->saveAttributions());
    EXPECT_EQ(later, 0);
}

TEST_F(SpeakerAttributionSaveTest, EveryFailureLeavesTheReviewOpenWithWhatItDid)
{
    const StoredSpeaker bo = enroll(QStringLiteral("Bo"), {0, 1, 0});
    // One way to make a save fail, with what has to be true afterwards. Failures found by the
    // checks keep the undo history and store nothing. The last case fails while storing, so it
    // loses the history and keeps what was stored before it.
    struct Case
    {
        const char *what;
        Options options;
        std::function<void(SpeakerAttributionViewModel &)> prepare;
        QString message;
        // Whether undo is still possible after the failed save.
        bool historyKept;
        // How many voices had gone into the memory by the time of the failure.
        int enrolled;
        // The names stored afterwards, in the order storedNames() gives them. Bo is enrolled
        // before the loop and belongs in each list.
        QStringList storedAfter;
    };
    const QStringList untouched{QStringLiteral("Bo")};
    const QList<Case> cases = {
        {"two speakers share a trimmed name", {},
         [](auto &m) {
             // The names differ as typed but are equal once trimmed, and the message quotes the
             // trimmed form.
             m.updateName(QStringLiteral("Ana"), at(m, 0));
             m.updateName(QStringLiteral(" Ana"), at(m, 1));
         },
         QStringLiteral("More than one speaker is named 'Ana'. Each speaker needs a unique name."), true, 0, untouched},
        {"two users of this computer", {},
         [](auto &m) {
             // Both marks are written into a copy of the session that is then set back, so this
             // state does not depend on how markAsLocalUser() treats a second speaker.
             SessionSpeakerAttribution session = m.session();
             session.speakers[0].isLocalUser = true;
             session.speakers[1].isLocalUser = true;
             m.setSession(session);
         },
         QStringLiteral("Only one speaker can be marked as you."), true, 0, untouched},
        {"speech handed to an unnamed speaker", {},
         [](auto &m) { m.assignUnassigned(m.unassignedSegments().first().id, SpeechAssignment::session(QStringLiteral("S2"))); },
         QStringLiteral("Couldn\u2019t finish saving speaker attribution."), true, 0, untouched},
        {"speech handed to the unbound user", {},
         [](auto &m) {
             // The speaker has a name but, as the user of this computer, no stored speaker. Speech
             // handed to it therefore has nobody to be bound to, and the save fails as it does for
             // an unnamed speaker.
             m.updateName(QStringLiteral("Me"), at(m, 1));
             m.markAsLocalUser(at(m, 1));
             m.assignUnassigned(m.unassignedSegments().first().id, SpeechAssignment::session(QStringLiteral("S2")));
         },
         QStringLiteral("Couldn\u2019t finish saving speaker attribution."), true, 0, untouched},
        {"speech handed to a speaker merged away", {},
         [](auto &m) {
             // No speaker of this session has the id S9, which is how a target looks once its
             // speaker has been merged away.
             m.assignUnassigned(m.unassignedSegments().first().id, SpeechAssignment::session(QStringLiteral("S9")));
         },
         QStringLiteral("Couldn\u2019t finish saving speaker attribution."), true, 0, untouched},
        {"a new name without a speaker memory", Options{.withMemory = false},
         [](auto &m) { m.assignUnassigned(m.unassignedSegments().first().id, SpeechAssignment::named(QStringLiteral("Zed"))); },
         QStringLiteral("Speaker memory service is not available."), true, 0, untouched},
        {"the host's check refuses", {},
         [](auto &m) {
             // Ana would have to be stored by this save. That Bo is still alone afterwards shows
             // that the host's check comes before storing.
             m.updateName(QStringLiteral("Ana"), at(m, 0));
             // The co_return after the throw is what makes this lambda a coroutine. The error is
             // then raised where the task is awaited and not at the call.
             m.setValidateBeforeSaving([]() -> QCoro::Task<> {
                 throw OrvellaError(QStringLiteral("The analysis changed meanwhile."));
                 co_return;
             });
         },
         QStringLiteral("The analysis changed meanwhile."), true, 0, untouched},
        {"a new speaker cannot be made for typed speech", {},
         [](auto &m) {
             // Ana is enrolled and Cy gets a stored speaker before the blank name is reached and
             // refused. Both stay stored, but the enrolled count is 1 because Cy's voice was not
             // to be remembered.
             m.updateName(QStringLiteral("Ana"), at(m, 0));
             m.toggleRemember(at(m, 0));
             m.updateName(QStringLiteral("Cy"), at(m, 1));
             m.assignUnassigned(m.unassignedSegments().first().id, SpeechAssignment::named(QStringLiteral("   ")));
         },
         QStringLiteral("A speaker needs a name."), false, 1, {QStringLiteral("Bo"), QStringLiteral("Ana"), QStringLiteral("Cy")}},
    };
    // A second of silence to preview.
    provider = std::make_shared<MemoryAudioPlaybackProvider>(QByteArray(64000, 0));
    for (const Case &c : cases) {
        // Each case gets its own model, but the speaker memory is shared by the whole loop and has
        // to be cleaned at the end of each round.
        auto model = makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}, 10, 0), detected(QStringLiteral("S2"), {0, 0, 1}, 10, 20)},
                                        {unassigned(100, 101)}),
                               c.options);
        awaitTask(model->loadKnownSpeakers());
        // Naming S2 and clearing the name again leaves an undo step behind without changing the
        // outcome. Each case so has a history that can be kept or lost, and S2 is unnamed again
        // when `prepare` runs.
        model->updateName(QStringLiteral("Temp"), at(*model, 1));
        model->updateName(QString(), at(*model, 1));
        c.prepare(*model);
        // Taken after `prepare`, to show that the failed save left the choices made for unassigned
        // speech in place.
        const SpeechAssignments assignments = model->unassignedSelections();
        // A preview plays when the save starts; the save stops it whatever follows.
        auto previewing = model->playSegment(at(*model, 0).segments.first());
        // Waits until a player exists, so the save meets a preview that is playing and not one
        // still being read.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !players.players().isEmpty(); }, 60000)) << c.what;
        ASSERT_TRUE(model->isPlaying());

        const auto result = save(*model);
        EXPECT_FALSE(result) << c.what;
        EXPECT_EQ(model->errorMessage(), c.message) << c.what;
        EXPECT_FALSE(model->isSaving()) << c.what;
        EXPECT_FALSE(model->isPlaying()) << c.what;
        EXPECT_TRUE(players.players().first()->stopped) << c.what;
        EXPECT_EQ(model->canUndo(), c.historyKept) << c.what;
        EXPECT_EQ(model->enrolledCount(), c.enrolled) << c.what;
        EXPECT_EQ(model->unassignedSelections(), assignments) << c.what;
        EXPECT_EQ(storedNames(), c.storedAfter) << c.what;
        EXPECT_FALSE(model->hasCompleted()) << c.what;
        // Removes what the case stored, so the next one starts with Bo alone and `storedAfter` can
        // be compared as a whole.
        for (const auto &speaker : storedSpeakers()) {
            if (speaker.name != QStringLiteral("Bo"))
                awaitTask(memory->removeSpeaker(speaker.id));
        }
        // A fresh set of players, because the checks look at the first one and would otherwise
        // find the player of an earlier case.
        players = FakeAudioPreviewPlayers();
    }
    (void)bo;
}

TEST_F(SpeakerAttributionSaveTest, ARetryAfterAFailedBindingStoresEachNameAndVoiceOnce)
{
    auto model = makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}, 10, 0), detected(QStringLiteral("S2"), {0, 1, 0}, 10, 20),
                                     detected(QStringLiteral("S3"), {0, 0, 1}, 10, 40)}));
    awaitTask(model->loadKnownSpeakers());
    model->updateName(QStringLiteral("Ana"), at(*model, 0));
    model->toggleRemember(at(*model, 0));
    model->updateName(QStringLiteral("Bo"), at(*model, 1));
    model->updateName(QStringLiteral("Cy"), at(*model, 2));

    // The library closes right after Bo was bound: Cy's stored speaker cannot be made.
    bool closed = false;
    // The signal arrives in the middle of the save, as soon as Bo has an id. Closing the library
    // inside the handler puts the failure exactly between Bo and Cy. The flag keeps later signals
    // from closing it again.
    const auto connection = QObject::connect(model.get(), &SpeakerAttributionViewModel::sessionChanged, [&] {
        if (!closed && at(*model, 1).knownSpeakerId) {
            closed = true;
            closeLibrary();
        }
    });
    EXPECT_FALSE(save(*model));
    QObject::disconnect(connection);
    EXPECT_EQ(model->errorMessage(), QStringLiteral("The library is not open yet."));
    EXPECT_FALSE(model->canUndo()) << "past the checks the history is gone";
    EXPECT_TRUE(at(*model, 0).knownSpeakerId) << "enrolled";
    EXPECT_TRUE(at(*model, 1).knownSpeakerId) << "bound before the failure";
    EXPECT_FALSE(at(*model, 2).knownSpeakerId);
    EXPECT_EQ(model->enrolledCount(), 1);

    // The same model is saved again. Ana and Bo still hold the ids from the first try, so they are
    // reused and just Cy is left to be stored.
    openLibrary();
    const auto result = save(*model);
    ASSERT_TRUE(result && result->isCompleted()) << model->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(storedNames(), (QStringList{QStringLiteral("Ana"), QStringLiteral("Bo"), QStringLiteral("Cy")}));
    EXPECT_EQ(contributionsOf(*at(*model, 0).knownSpeakerId).size(), 1) << "the same voice is not added twice";
    // The count is still 1, not 2: the voice enrolled in the first try is not counted again by the
    // retry.
    EXPECT_EQ(model->enrolledCount(), 1);
}

TEST_F(SpeakerAttributionSaveTest, AStoredSpeakerGoneWhileTheReviewIsOpenIsNamedAndNothingStored)
{
    // One way for a stored speaker to disappear after the review has picked it.
    struct Case
    {
        const char *what;
        // Returns a task so that work done by the memory and a direct write to the index can be
        // awaited alike.
        std::function<QCoro::Task<>(const StoredSpeaker &gone, const StoredSpeaker &other)> vanish;
        // When true, the vanished speaker is the target of an unassigned piece. Otherwise a
        // detected speaker is identified as it. The save has to notice both.
        bool asUnassignedTarget;
    };
    const QList<Case> cases = {
        {"removed", [&](const StoredSpeaker &gone, const StoredSpeaker &) { return memory->removeSpeaker(gone.id); }, false},
        {"merged into another",
         [&](const StoredSpeaker &gone, const StoredSpeaker &other) {
             // `other` survives the merge and the id of `gone` is the one absorbed.
             return finished(memory->mergeSpeakers(other.id, QSet<QUuid>{gone.id}));
         },
         false},
        {"forgotten",
         [&](const StoredSpeaker &gone, const StoredSpeaker &) {
             // The mark is written straight to the session index. It is in place before finished()
             // is called, so the returned task has nothing to wait for.
             StoredSpeaker withdrawn = gone;
             withdrawn.isWithdrawn = true;
             stores.sessionIndex->upsertSpeaker(withdrawn);
             return finished(QList<StoredSpeaker>());
         },
         false},
        {"removed, given unassigned speech", [&](const StoredSpeaker &gone, const StoredSpeaker &) { return memory->removeSpeaker(gone.id); },
         true},
    };
    int round = 0;
    for (const Case &c : cases) {
        // Speakers of earlier rounds stay stored, so the number keeps the names apart: "Gwen 1" in
        // the first round, "Gwen 2" in the second.
        ++round;
        const StoredSpeaker gone = enroll(QStringLiteral("Gwen %1").arg(round), {1, 0, 0});
        const StoredSpeaker other = enroll(QStringLiteral("Olga %1").arg(round), {0, 1, 0});
        // The model is made while the speaker is still stored, so the choice below is valid when
        // it is made and goes stale only later.
        auto model = loadedModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}), detected(QStringLiteral("S2"), {0, 0, 1})},
                                          {unassigned(100, 101)}));
        if (c.asUnassignedTarget)
            model->assignUnassigned(model->unassignedSegments().first().id, SpeechAssignment::known(gone.id));
        else
            model->identifySpeaker(at(*model, 0), {gone.id, gone.name, 0.99f});
        // This name would need a new stored speaker. That none appears shows that stored speakers
        // are checked before the first write.
        model->updateName(QStringLiteral("New person"), at(*model, 1));
        awaitTask(c.vanish(gone, other));
        // Taken after the speaker vanished, since vanishing changes the store too. What is
        // compared is the effect of the save alone.
        const QList<StoredSpeaker> before = storedSpeakers();

        EXPECT_FALSE(save(*model)) << c.what;
        EXPECT_EQ(model->errorMessage(), SpeakerAttributionError::knownSpeakerUnavailable(gone.name).localizedDescription())
            << c.what;
        EXPECT_EQ(storedSpeakers(), before) << c.what << ": nothing stored";
        EXPECT_TRUE(model->canUndo()) << c.what;
    }
}

TEST_F(SpeakerAttributionSaveTest, EachRememberedVoiceGoesToTheRightProfileUnderItsExtractor)
{
    // Given both to Pat's enrolment and to the detected voice. Finding it on the new contribution
    // shows that the save passed on the analysis' own value.
    const QString extractor = QStringLiteral("extractor-of-this-analysis");
    // `data` shapes the detected speaker before the model is made, `edit` does what the user would
    // do, and `outcome` says where the voice must end up.
    struct Case
    {
        const char *what;
        std::function<SpeakerSessionData(SpeakerSessionData)> data;
        std::function<void(SpeakerAttributionViewModel &, const StoredSpeaker &pat)> edit;
        // The voice is added to Pat's profile, starts the profile of a new speaker, or is not
        // stored at all. The last says nothing about the name, which may still be bound.
        enum { accumulated, enrolledNew, nothing } outcome;
    };
    // Types a name and asks to remember the voice, without picking a stored speaker. The name is
    // captured by value, as the returned lambda outlives this call.
    const auto named = [](const QString &name) {
        return [name](SpeakerAttributionViewModel &m, const StoredSpeaker &) {
            m.updateName(name, at(m, 0));
            m.toggleRemember(at(m, 0));
        };
    };
    // Sets whether the match that the analysis came with is still unconfirmed. Together with the
    // typed name this decides if the match may be followed.
    const auto matchedAs = [](bool unconfirmed) {
        return [unconfirmed](SpeakerSessionData d) {
            d.isUnconfirmed = unconfirmed;
            return d;
        };
    };
    const auto same = [](SpeakerSessionData d) { return d; };
    const QList<Case> cases = {
        {"identified as the stored speaker", same,
         [](auto &m, const StoredSpeaker &pat) { m.identifySpeaker(at(m, 0), {pat.id, QStringLiteral("Someone"), 0.9f}); },
         Case::accumulated},
        {"typed the confident match's name", matchedAs(false), named(QStringLiteral("Patty")), Case::accumulated},
        {"typed the match's name, unconfirmed", matchedAs(true), named(QStringLiteral("Patty")), Case::enrolledNew},
        {"typed the stored speaker's name", same, named(QStringLiteral("patricia ")), Case::accumulated},
        {"typed a new name", same, named(QStringLiteral("Quinn")), Case::enrolledNew},
        {"4.9 s of speech",
         [](SpeakerSessionData d) {
             // Just below the limit of five seconds: the save completes but the voice is not
             // stored.
             d.totalSpeechDuration = 4.9;
             return d;
         },
         named(QStringLiteral("Quinn")), Case::nothing},
        {"5.0 s of speech",
         [](SpeakerSessionData d) {
             // The limit itself is enough, so exactly 5.0 s enrols the voice.
             d.totalSpeechDuration = 5.0;
             return d;
         },
         named(QStringLiteral("Quinn")), Case::enrolledNew},
        {"no voice",
         [](SpeakerSessionData d) {
             // An empty embedding leaves nothing to add, even though the speaker is identified and
             // bound.
             d.embedding.clear();
             return d;
         },
         [](auto &m, const StoredSpeaker &pat) { m.identifySpeaker(at(m, 0), {pat.id, QStringLiteral("Patricia"), 0.9f}); },
         Case::nothing},
    };
    int round = 0;
    for (const Case &c : cases) {
        ++round;
        // Pat's voice and the detected {1, 0, 0} are far apart, with a cosine of about 0.2. Where
        // the voice goes is therefore decided by the id, the name or the match given below.
        const StoredSpeaker pat = enroll(QStringLiteral("Patricia"), {0.2f, 1, 0}, extractor, 12);
        SpeakerSessionData data = detected(QStringLiteral("S1"), {1, 0, 0}, 10, 0, extractor);
        // Each case starts with this match to Pat under another name, so the outcomes differ by
        // the edit and the changed data alone.
        data.knownSpeakerMatch = KnownSpeakerMatch{pat.id, QStringLiteral("Patty"), 0.9f, true};
        auto model = loadedModel(bundleOf({c.data(data)}));
        c.edit(*model, pat);
        const auto result = save(*model);
        ASSERT_TRUE(result && result->isCompleted()) << c.what;

        const QList<VoiceContribution> patVoice = contributionsOf(pat.id);
        const std::optional<QUuid> bound = result->speakers().first().knownSpeakerId;
        switch (c.outcome) {
        case Case::accumulated:
            // One contribution from the enrolment and one from this save. It is an ASSERT because
            // the next line reads the last one as the new voice.
            ASSERT_EQ(patVoice.size(), 2) << c.what;
            EXPECT_EQ(patVoice.last().modelIdentifier, extractor) << c.what << ": the analysis' extractor is passed";
            EXPECT_EQ(bound, pat.id) << c.what;
            EXPECT_EQ(model->enrolledCount(), 1) << c.what;
            break;
        case Case::enrolledNew: {
            EXPECT_EQ(patVoice.size(), 1) << c.what;
            // The voice must have gone to somebody, and that must not be Pat, although the match
            // points to her.
            ASSERT_TRUE(bound && *bound != pat.id) << c.what;
            const QList<VoiceContribution> voice = contributionsOf(*bound);
            ASSERT_EQ(voice.size(), 1) << c.what;
            EXPECT_EQ(voice.first().modelIdentifier, extractor) << c.what;
            EXPECT_EQ(voice.first().embedding, (QList<float>{1, 0, 0})) << c.what;
            EXPECT_EQ(model->enrolledCount(), 1) << c.what;
            break;
        }
        case Case::nothing:
            EXPECT_EQ(patVoice.size(), 1) << c.what;
            EXPECT_EQ(model->enrolledCount(), 0) << c.what;
            // If Pat is the one bound, her unchanged count above already settles it. Otherwise the
            // speaker may have been stored by name, but without a voice.
            if (!bound || *bound != pat.id) {
                const QList<VoiceContribution> voice = bound ? contributionsOf(*bound) : QList<VoiceContribution>();
                EXPECT_TRUE(voice.isEmpty()) << c.what << ": a name-only speaker at most";
            }
            break;
        }
        // Several cases type "Quinn" and expect a new speaker or no voice. One left over from an
        // earlier round would be found by name and change the outcome.
        for (const auto &speaker : storedSpeakers())
            awaitTask(memory->removeSpeaker(speaker.id));
    }
}

TEST_F(SpeakerAttributionSaveTest, AVoiceTheMemoryRefusesIsReportedAndTheSaveCompletes)
{
    // Wren is enrolled first and then marked as withdrawn directly in the index, so the name
    // exists in the store when it is typed below.
    StoredSpeaker withdrawn = enroll(QStringLiteral("Wren"), {0, 1, 0});
    withdrawn.isWithdrawn = true;
    stores.sessionIndex->upsertSpeaker(withdrawn);
    auto model = loadedModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}, 10, 0), detected(QStringLiteral("S2"), {0, 0, 1}, 10, 20),
                                       detected(QStringLiteral("S3"), {0, 1, 1}, 10, 40)}));
    model->updateName(QStringLiteral("Wren"), at(*model, 0)); // the memory refuses a withdrawn speaker's voice
    model->toggleRemember(at(*model, 0));
    model->updateName(QStringLiteral("Xia"), at(*model, 1));
    model->toggleRemember(at(*model, 1));
    // Yve is named but not to be remembered. Her voice is neither enrolled nor listed among those
    // that could not be.
    model->updateName(QStringLiteral("Yve"), at(*model, 2));
    const auto result = save(*model);
    ASSERT_TRUE(result && result->isCompleted()) << model->errorMessage().value_or(QString()).toStdString();
    // This one is Xia. The refusal of Wren's voice, which comes first, does not keep the later
    // speakers from being saved.
    EXPECT_EQ(model->enrolledCount(), 1);
    EXPECT_EQ(model->unrememberedVoiceNames(), QStringList{QStringLiteral("Wren")});
    // A refused voice is reported through unrememberedVoiceNames() and not as an error, because
    // the attribution itself went through.
    EXPECT_FALSE(model->errorMessage());
}

TEST_F(SpeakerAttributionSaveTest, SaveRequestsAskFirstWhereTheyMustAndSkipsSendSkipped)
{
    auto model = makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}), detected(QStringLiteral("S2"), {0, 1, 0})}));
    QList<SpeakerAttributionResult> results;
    model->setOnComplete([&](const SpeakerAttributionResult &result) { results.append(result); });
    model->updateName(QStringLiteral("Ana"), at(*model, 0));
    model->updateName(QStringLiteral("Ana "), at(*model, 1));
    // Now there are two reasons to ask: names that are equal once trimmed, and an analysis that
    // the save would replace. One request must raise just the first question.
    model->setIsAnalysisPreview(true);
    model->requestSave();
    EXPECT_TRUE(model->showDuplicateAlert()) << "the duplicate comes before the confirmation";
    EXPECT_FALSE(model->showAnalysisReplacementConfirmation());
    EXPECT_FALSE(model->isSaving());

    model->updateName(QStringLiteral("ana"), at(*model, 1)); // another name: letter case counts
    EXPECT_FALSE(model->hasDuplicateNames());
    // With the duplicate gone the same request gets as far as the confirmation, but still does not
    // start saving by itself.
    model->requestSave();
    EXPECT_TRUE(model->showAnalysisReplacementConfirmation());
    EXPECT_FALSE(model->isSaving());
    EXPECT_TRUE(results.isEmpty());

    // Skipping works while the confirmation is still open, and ends the review with a single
    // skipped result.
    model->skipAll();
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.first().isSkipped());
    EXPECT_TRUE(storedSpeakers().isEmpty()) << "a skip stores nothing";
    // After the skip neither a request nor a direct save starts anything, so the host still has
    // one result.
    model->requestSave();
    model->saveRequestedAttributions();
    EXPECT_FALSE(model->isSaving());
    EXPECT_EQ(results.size(), 1);
}

} // namespace
