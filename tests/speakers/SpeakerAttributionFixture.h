/*
 * Builds review models over the encrypted test library and feeds them invented speakers. The free
 * functions make speech, detected speakers and unassigned intervals; bundleOf() joins them into a
 * session, and makeModel() turns that into a view model wired to the library's speaker memory, an
 * in-memory audio provider and fake players. Stored speakers must be enrolled before the model
 * loads them, which loadedModel() does at once and makeModel() leaves to the test. Asynchronous
 * work is awaited in the helpers, so the tests read as plain sequences.
 */
#pragma once

// Reviews of detected speakers over a real encrypted library: the speaker memory is the
// library's, suggestions use the core's similarity, previews read audio held in memory and play
// on recording fake players.

#include "core/library/LibraryTestFixture.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "speakers/SpeakerAttributionViewModel.h"
#include "support/AwaitTask.h"
#include "support/FakeAudioPreviewPlayer.h"
#include "support/MemoryAudioPlaybackProvider.h"
#include "support/TestSession.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <memory>

namespace orvella::test {

// Detected voices and enrolled speakers both use this identifier unless told otherwise, so a test
// has to pass another one to get voices from different extractors.
inline const QString &testExtractor()
{
    static const QString id = QStringLiteral("test-extractor-v1");
    return id;
}

inline const QString &reviewSessionId()
{
    static const QString id = QStringLiteral("20260302-090000");
    return id;
}

// Segments of `seconds` of speech in one-second pieces from `from`.
inline QList<core::SpeakerSegment> speech(double from, double seconds)
{
    QList<core::SpeakerSegment> segments;
    // The last piece is cut to fit: 2.5 s from 40 gives 40 to 41, 41 to 42 and 42 to 42.5. Zero
    // seconds give no segments.
    for (double t = 0; t < seconds; t += 1)
        segments.append({QUuid::createUuid(), from + t, from + std::min(t + 1, seconds), QStringLiteral("words")});
    return segments;
}

// One detected speaker: its label, voice and seconds of speech (its segments cover them).
inline core::SpeakerSessionData detected(const QString &label, QList<float> embedding, double seconds = 10,
                                         double from = 0, const QString &model = testExtractor())
{
    core::SpeakerSessionData data;
    data.speakerId = label;
    data.embedding = std::move(embedding);
    // The total and the segments come from the same number, so they agree. An empty embedding
    // makes a speaker without a voice, though the extractor's identifier is still set.
    data.totalSpeechDuration = seconds;
    data.embeddingModelIdentifier = model;
    data.segments = speech(from, seconds);
    return data;
}

inline core::SpeakerActivityInterval unassigned(double start, double end)
{
    // Carries no speaker label, as nobody was recognised in this stretch; start and end are in
    // seconds.
    return {start, end, core::SpeakerActivityKind::unassigned, QString(), std::nullopt};
}

class SpeakerAttributionFixture : public LibraryFixture
{
protected:
    // Previews and saves still winding down finish before the library goes.
    void TearDown() override { drainPendingWork(); }

    // What the model is given. Switching a part off passes a null pointer or an empty optional in
    // its place, to test the review without it.
    struct Options
    {
        bool withBundle = true;
        bool withMemory = true;
        bool withMatching = true;
        bool retention = true;
        std::optional<double> duration; // replaces the attribution's own
    };

    std::unique_ptr<SpeakerAttributionViewModel> makeModel(const core::SessionSpeakerBundle &bundle, Options options)
    {
        // Built from the bundle in any case, so a model made with `withBundle` off still has its
        // speakers and lacks only the bundle itself.
        core::SessionSpeakerAttribution attribution = core::SessionSpeakerAttribution::fromBundle(bundle);
        if (options.duration)
            attribution.duration = *options.duration;
        // The matching service works on the same memory, also when the model is not given that
        // memory directly.
        return std::make_unique<SpeakerAttributionViewModel>(
            attribution, options.withBundle ? std::optional(bundle) : std::nullopt,
            options.withMemory ? memory : nullptr,
            options.withMatching ? std::make_shared<core::SpeakerMatchingService>(memory) : nullptr, provider,
            options.retention, players.factory());
    }
    std::unique_ptr<SpeakerAttributionViewModel> makeModel(const core::SessionSpeakerBundle &bundle)
    {
        return makeModel(bundle, Options{});
    }
    std::unique_ptr<SpeakerAttributionViewModel> loadedModel(const core::SessionSpeakerBundle &bundle)
    {
        auto model = makeModel(bundle);
        awaitTask(model->loadKnownSpeakers());
        return model;
    }

    static core::SessionSpeakerBundle bundleOf(QList<core::SpeakerSessionData> speakers,
                                              QList<core::SpeakerActivityInterval> intervals = {})
    {
        return core::SessionSpeakerBundle{reviewSessionId(), std::move(speakers), std::move(intervals)};
    }

    core::StoredSpeaker enroll(const QString &name, QList<float> vector, const QString &model = testExtractor(),
                               double seconds = 10)
    {
        // Waits for the real speaker memory and returns the stored entry, whose identifier tests
        // use to refer to the speaker.
        return awaitTask(memory->enrollSpeaker(name, std::move(vector), model, seconds));
    }

    QList<core::StoredSpeaker> storedSpeakers() { return awaitTask(memory->listSpeakers()); }

    static const core::UnidentifiedSpeaker &speakerOf(const SpeakerAttributionViewModel &model, const QString &id)
    {
        for (const auto &speaker : model.session().speakers) {
            if (speaker.id == id)
                return speaker;
        }
        // A missing speaker marks the test as failed but still returns something valid, so the
        // test goes on without a dangling reference.
        static const core::UnidentifiedSpeaker none;
        ADD_FAILURE() << "no speaker " << id.toStdString();
        return none;
    }

    // Saves and returns the result the host received (none when the save failed or sent nothing).
    std::optional<core::SpeakerAttributionResult> save(SpeakerAttributionViewModel &model)
    {
        std::optional<core::SpeakerAttributionResult> received;
        model.setOnComplete([&](const core::SpeakerAttributionResult &result) { received = result; });
        model.saveRequestedAttributions();
        // ASSERT macros return from a function without a value, which save() is not, so the check
        // sits in a lambda. A timeout fails the test but does not leave save().
        [&] { ASSERT_TRUE(QTest::qWaitFor([&] { return !model.isSaving(); }, 60000)); }();
        // The callback refers to the local `received`, so it must be removed before returning; a
        // later result would otherwise write to a variable that is gone.
        model.setOnComplete({});
        return received;
    }

    // Starts without any audio bytes. Provider and players belong to the fixture and so outlive
    // the models that the test bodies create as locals.
    std::shared_ptr<MemoryAudioPlaybackProvider> provider = std::make_shared<MemoryAudioPlaybackProvider>(QByteArray());
    FakeAudioPreviewPlayers players;
};

} // namespace orvella::test
