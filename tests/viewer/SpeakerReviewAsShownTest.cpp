// The speaker review of a session ("Identify Speakers", "Edit Speakers…") against the viewer
// open on the same session: the same people, with the same names and colours, after the
// speakers were named and a line was given to someone else in the viewer.
#include "ViewerFixture.h"

#include "core/library/AttributedSpeaker.h"
#include "core/library/SessionSpeakerAttribution.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/timeline/SpeakerResolver.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <map>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// Sets up sessions through the service, lets the viewer's model and
// SessionSpeakerAttribution::asShown each work out who spoke, and compares the two results. Both
// tests take the same path: enroll stored speakers, add transcript entries, persist a detected
// bundle under the session's id, save names for its voices, then reassign one line. The viewer and
// the review are loaded only after these writes, so both read the same final state. Entries and
// turns are filled from one table of lines, which keeps their words in step.
class SpeakerReviewAsShownTest : public test::ViewerFixture
{
protected:
    // Waits until the speaker is stored and returns the record, whose id the tests need for naming
    // and reassigning. The model identifier matches the one given to the session's voices.
    StoredSpeaker enroll(const QString &name, QList<float> embedding)
    {
        return awaitTask(memory->enrollSpeaker(name, std::move(embedding), QStringLiteral("extractor-v1"), 30));
    }
};

// A person as shown: a name and a colour.
using Person = std::pair<QString, int>;

// Folds a colour into one number so that people can be sorted and compared as plain pairs.
// Different colours stay apart while the palette index is between 0 and 99: kind 2 with index 3
// gives 203.
int colourKey(const SpeakerTimelineColorToken &color) { return int(color.kind()) * 100 + color.paletteIndex(); }

TEST_F(SpeakerReviewAsShownTest, TheReviewShowsThePeopleOfTheViewerWithTheirNamesAndColours)
{
    // The embeddings are unit vectors. A voice at {0.8, 0.6} has a dot product of 0.8 with Ana,
    // 0.6 with Bo and -0.8 with Cleo.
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
        // Three of the four voices share one embedding, so the embedding cannot tell them apart;
        // the names of the first two come from the attributions saved below.
        data.embedding = data.speakerId == QLatin1String("speaker-3") ? QList<float>{0.6f, -0.8f} : QList<float>{0.8f, 0.6f};
        bundle.speakerData.append(data);
    }
    for (int i = 0; i < int(std::size(lines)); ++i) {
        const Line &l = lines[i];
        // The label's last digit gives the index into speakerData: "speaker-3" becomes 3 - 1 = 2.
        // This holds only while labels end in a single digit and the bundle lists them in number
        // order, as the loop above does.
        const int voice = QString::fromLatin1(l.voice).back().digitValue() - 1;
        const AudioSource source = *bundle.speakerData.at(voice).source;
        // Entry ids count from 1, so the line at index 2 has id 3, the one reassigned below.
        entries.append(spoken(i + 1, l.start, 2, QString::fromLatin1(l.words), std::nullopt, source));
        bundle.speakerData[voice].segments.append({QUuid::createUuid(), l.start, l.start + 2, QString::fromLatin1(l.words)});
        bundle.speakerData[voice].totalSpeechDuration += 2;
        bundle.activityIntervals.append({l.start, l.start + 2, SpeakerActivityKind::speaker, QString::fromLatin1(l.voice), source});
    }
    const QString id = addSession(entries);
    // The id is known only once the session has been added, and the bundle must carry it before it
    // is persisted.
    bundle.sessionId = id;
    ASSERT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(bundle)));
    QList<AttributedSpeaker> named;
    // speaker-3 and speaker-4 get no attribution, hence the expected "Speaker 3" and "Me".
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
    // The bundle is dereferenced without a check, which relies on the persist asserted above.
    const SessionSpeakerAttribution review = SessionSpeakerAttribution::asShown(
        *awaitTask(service->loadSpeakerBundle(id)), awaitTask(service->fetchSpeakerPresentationSnapshot(id)), names, 60);
    QList<Person> shownByReview;
    QHash<QString, QStringList> words;
    for (const auto &speaker : review.speakers) {
        // Entries that stand for no person are left out, since the viewer's list holds identified
        // people only.
        if (!speaker.representsPerson())
            continue;
        const QString name = speaker.isLocalUser ? SpeakerResolver::microphoneDisplayName() : speaker.displayName();
        shownByReview.append({name, colourKey(speaker.color)});
        for (const auto &segment : speaker.segments)
            words[name].append(segment.text);
    }
    // Only the set of people matters, not their order, so both lists are sorted by name and then
    // by colour key.
    std::sort(shownByViewer.begin(), shownByViewer.end());
    std::sort(shownByReview.begin(), shownByReview.end());
    EXPECT_EQ(shownByReview, shownByViewer);
    // Equal lists could both be too short; the count rules that out.
    EXPECT_EQ(shownByReview.size(), 5) << "Ana, Bo, Cleo, Speaker 3 and Me";
    // The sample of each person is their own speech.
    EXPECT_EQ(words.value(QStringLiteral("Bo")), QStringList{QStringLiteral("thanks for joining")});
    EXPECT_EQ(words.value(QStringLiteral("Cleo")), QStringList{QStringLiteral("the budget was approved")});
    EXPECT_EQ(words.value(QStringLiteral("Me")), QStringList{QStringLiteral("sounds good to me")});
}

// One turn of a voice reaching over several lines, one of which is then given to Cleo in the
// viewer: each card holds the words of the lines the viewer shows as that person's, wherever
// the turn's middle lies, and the turn's speech is neither lost nor counted twice.
TEST_F(SpeakerReviewAsShownTest, ALineGivenByHandTakesItsPartOfATurnThatReachesOverIt)
{
    const StoredSpeaker bo = enroll(QStringLiteral("Bo"), {0, 1});
    const StoredSpeaker cleo = enroll(QStringLiteral("Cleo"), {-1, 0});
    struct Line
    {
        double start;
        double end;
        const char *words;
    };
    struct Case
    {
        const char *what;
        QList<Line> lines; // all heard in one turn of Bo's voice, from 0 to 10 s
        int givenToCleo;   // the line's index
    };
    // The turn's middle is at 5 s. In the first case Bo's line covers 0 to 6 and holds it; in the
    // second Cleo's line covers 4 to 10 and holds it.
    const Case cases[] = {
        {"the turn's middle in the line Bo keeps",
         {{0, 6, "we start with the roadmap"}, {6, 10, "the budget is approved"}}, 1},
        {"the turn's middle in the line given to Cleo",
         {{0, 4, "we start"}, {4, 10, "the budget is approved today"}}, 1},
        {"the line given to Cleo holds the turn's middle and Bo's lines lie either side",
         {{0, 3, "good morning"}, {3, 7, "the budget is approved"}, {7, 10, "thank you"}}, 1},
        {"the turn's middle in the line given to Cleo, Bo's line after it",
         {{0, 6, "we start with the roadmap"}, {6, 10, "the budget is approved"}}, 0},
    };
    QHash<QUuid, QString> names{{bo.id, bo.name}, {cleo.id, cleo.name}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QList<TranscriptEntry> entries;
        QStringList said;
        for (int i = 0; i < c.lines.size(); ++i) {
            const Line &line = c.lines.at(i);
            entries.append(spoken(i + 1, line.start, line.end - line.start, QString::fromLatin1(line.words)));
            said.append(QString::fromLatin1(line.words));
        }
        SessionSpeakerBundle bundle;
        SpeakerSessionData voice;
        voice.speakerId = QStringLiteral("speaker-1");
        voice.embeddingModelIdentifier = QStringLiteral("extractor-v1");
        voice.source = AudioSource::systemAudio;
        voice.embedding = {0.8f, 0.6f};
        // Equals the length of the single turn, and is the total that the review's speakers must
        // add up to at the end.
        voice.totalSpeechDuration = 10;
        // The analysis gives a turn the words of every line whose middle lies in it.
        voice.segments.append({QUuid::createUuid(), 0, 10, said.join(QLatin1Char(' '))});
        bundle.speakerData.append(voice);
        bundle.activityIntervals.append({0, 10, SpeakerActivityKind::speaker, voice.speakerId, AudioSource::systemAudio});
        const QString id = addSession(entries);
        bundle.sessionId = id;
        ASSERT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(bundle)));
        AttributedSpeaker attributed;
        attributed.sessionSpeakerId = voice.speakerId;
        attributed.name = bo.name;
        attributed.knownSpeakerId = bo.id;
        ASSERT_TRUE(awaitTask(service->saveSpeakerAttributions(id, {attributed})));
        // The table counts lines from 0 and the entries from 1, so index 0 in the last case means
        // entry 1.
        awaitTask(service->reassignSegmentSpeakers(id, {c.givenToCleo + 1}, cleo.id));

        auto viewer = makeModel(storedAudio());
        awaitTask(viewer->loadSessionById(id));
        std::map<QString, QString> wordsInViewer;
        for (const auto &line : viewer->segments()) {
            // The map creates an empty text for a new name. Later lines of the same person are
            // joined with a space, so Bo has "good morning thank you" in the third case.
            QString &words = wordsInViewer[line.speakerName.value_or(QString())];
            words = words.isEmpty() ? line.text : words + QLatin1Char(' ') + line.text;
        }
        // Looks a name up without operator[], which would add an empty entry and upset the
        // comparison of the maps below.
        const auto viewerWordsOf = [&](const QString &name) {
            const auto found = wordsInViewer.find(name);
            return found == wordsInViewer.end() ? QString() : found->second;
        };
        // Makes sure that the viewer really moved the line; otherwise the two maps could agree
        // with nothing reassigned.
        ASSERT_EQ(viewerWordsOf(QStringLiteral("Cleo")), QString::fromLatin1(c.lines.at(c.givenToCleo).words));

        const SessionSpeakerAttribution review = SessionSpeakerAttribution::asShown(
            *awaitTask(service->loadSpeakerBundle(id)), awaitTask(service->fetchSpeakerPresentationSnapshot(id)), names, 60);
        std::map<QString, QString> wordsInReview;
        double speech = 0;
        for (const auto &speaker : review.speakers) {
            QStringList words;
            for (const auto &segment : speaker.segments) {
                // An empty text would leave a stray space in the joined words.
                if (!segment.text.isEmpty())
                    words.append(segment.text);
            }
            wordsInReview[speaker.displayName()] = words.join(QLatin1Char(' '));
            speech += speaker.totalDuration();
        }
        // Compares names as well as words, so a speaker whom only one side shows fails here even
        // without any words.
        EXPECT_EQ(wordsInReview, wordsInViewer);
        // In the first case the lines last 6 and 4 s: dropping Cleo's part would give 6, and
        // counting it for both people would give 14.
        EXPECT_DOUBLE_EQ(speech, 10);
    }
}

} // namespace
