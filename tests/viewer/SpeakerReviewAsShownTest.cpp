// The speaker review of a session ("Identify Speakers", "Edit Speakers…") against the viewer
// open on the same session: the same people, with the same names and colours, after the
// speakers were named and a line was given to someone else in the viewer.
#include "ViewerFixture.h"

#include "core/library/AttributedSpeaker.h"
#include "core/library/SessionSpeakerAttribution.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/timeline/SpeakerResolver.h"

#include <gtest/gtest.h>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

class SpeakerReviewAsShownTest : public test::ViewerFixture
{
protected:
    StoredSpeaker enroll(const QString &name, QList<float> embedding)
    {
        return awaitTask(memory->enrollSpeaker(name, std::move(embedding), QStringLiteral("extractor-v1"), 30));
    }
};

// A person as shown: a name and a colour.
using Person = std::pair<QString, int>;

int colourKey(const SpeakerTimelineColorToken &color) { return int(color.kind()) * 100 + color.paletteIndex(); }

TEST_F(SpeakerReviewAsShownTest, TheReviewShowsThePeopleOfTheViewerWithTheirNamesAndColours)
{
    const StoredSpeaker ana = enroll(QStringLiteral("Ana"), {1, 0});
    const StoredSpeaker bo = enroll(QStringLiteral("Bo"), {0, 1});
    const StoredSpeaker cleo = enroll(QStringLiteral("Cleo"), {-1, 0});
    // Three voices on the system audio and the user on the microphone.
    struct Line
    {
        double start;
        const char *voice;
        const char *words;
    };
    const Line lines[] = {{0, "speaker-1", "good morning everyone"},
                          {10, "speaker-2", "thanks for joining"},
                          {12, "speaker-2", "the budget was approved"},
                          {20, "speaker-3", "let us begin"},
                          {30, "speaker-4", "sounds good to me"}};
    QList<TranscriptEntry> entries;
    SessionSpeakerBundle bundle;
    for (const char *label : {"speaker-1", "speaker-2", "speaker-3", "speaker-4"}) {
        SpeakerSessionData data;
        data.speakerId = QString::fromLatin1(label);
        data.embeddingModelIdentifier = QStringLiteral("extractor-v1");
        data.source = data.speakerId == QLatin1String("speaker-4") ? AudioSource::microphone : AudioSource::systemAudio;
        data.embedding = data.speakerId == QLatin1String("speaker-3") ? QList<float>{0.6f, -0.8f} : QList<float>{0.8f, 0.6f};
        bundle.speakerData.append(data);
    }
    for (int i = 0; i < int(std::size(lines)); ++i) {
        const Line &l = lines[i];
        const int voice = QString::fromLatin1(l.voice).back().digitValue() - 1;
        const AudioSource source = *bundle.speakerData.at(voice).source;
        entries.append(spoken(i + 1, l.start, 2, QString::fromLatin1(l.words), std::nullopt, source));
        bundle.speakerData[voice].segments.append({QUuid::createUuid(), l.start, l.start + 2, QString::fromLatin1(l.words)});
        bundle.speakerData[voice].totalSpeechDuration += 2;
        bundle.activityIntervals.append({l.start, l.start + 2, SpeakerActivityKind::speaker, QString::fromLatin1(l.voice), source});
    }
    const QString id = addSession(entries);
    bundle.sessionId = id;
    ASSERT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(bundle)));
    QList<AttributedSpeaker> named;
    for (const auto &[voice, speaker] : {std::pair{QStringLiteral("speaker-1"), ana}, std::pair{QStringLiteral("speaker-2"), bo}}) {
        AttributedSpeaker attributed;
        attributed.sessionSpeakerId = voice;
        attributed.name = speaker.name;
        attributed.knownSpeakerId = speaker.id;
        named.append(attributed);
    }
    ASSERT_TRUE(awaitTask(service->saveSpeakerAttributions(id, named)));
    awaitTask(service->reassignSegmentSpeakers(id, {3}, cleo.id)); // "Identify as… › Cleo" on Bo's second line

    auto viewer = makeModel(storedAudio());
    awaitTask(viewer->loadSessionById(id));
    ASSERT_TRUE(viewer->speakerRegistry());
    QList<Person> shownByViewer;
    for (const auto &person : viewer->speakerRegistry()->identifiedPeople())
        shownByViewer.append({person.name, colourKey(person.color)});

    QHash<QUuid, QString> names;
    for (const StoredSpeaker &speaker : {ana, bo, cleo})
        names.insert(speaker.id, speaker.name);
    const SessionSpeakerAttribution review = SessionSpeakerAttribution::asShown(
        *awaitTask(service->loadSpeakerBundle(id)), awaitTask(service->fetchSpeakerPresentationSnapshot(id)), names, 60);
    QList<Person> shownByReview;
    QHash<QString, QStringList> words;
    for (const auto &speaker : review.speakers) {
        if (!speaker.representsPerson())
            continue;
        const QString name = speaker.isLocalUser ? SpeakerResolver::microphoneDisplayName() : speaker.displayName();
        shownByReview.append({name, colourKey(speaker.color)});
        for (const auto &segment : speaker.segments)
            words[name].append(segment.text);
    }
    std::sort(shownByViewer.begin(), shownByViewer.end());
    std::sort(shownByReview.begin(), shownByReview.end());
    EXPECT_EQ(shownByReview, shownByViewer);
    EXPECT_EQ(shownByReview.size(), 5) << "Ana, Bo, Cleo, Speaker 3 and Me";
    // The sample of each person is their own speech.
    EXPECT_EQ(words.value(QStringLiteral("Bo")), QStringList{QStringLiteral("thanks for joining")});
    EXPECT_EQ(words.value(QStringLiteral("Cleo")), QStringList{QStringLiteral("the budget was approved")});
    EXPECT_EQ(words.value(QStringLiteral("Me")), QStringList{QStringLiteral("sounds good to me")});
}

} // namespace
