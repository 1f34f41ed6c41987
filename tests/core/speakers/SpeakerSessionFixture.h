#pragma once

// Sessions of synthetic voices taking turns, stored in a real library, and how well an
// analysis found their speakers.

#include "support/TestSession.h"
#include "core/library/LibraryTestFixture.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/speakers/VoiceFixture.h"
#include "support/AwaitTask.h"

#include <QHash>

#include <algorithm>
#include <map>
#include <vector>

namespace orvella::test {

struct ScriptedTurn
{
    int voice = 0;          // index into the session's voices
    QList<int> texts;       // spoken one after another in one turn
    int wordsPerMinute = 160;
    double pauseBefore = 0.3;
};

struct TrueTurn
{
    double start = 0;
    double end = 0;
    int voice = 0;
};

struct SyntheticSession
{
    QStringList voices;
    std::vector<float> samples;
    QList<core::TranscriptEntry> entries;
    QList<TrueTurn> truth;
    double seconds() const { return double(samples.size()) / 16000.0; }
};

// Speaks the script: each turn after its pause, one transcript entry per turn, heard on
// `source`.
inline SyntheticSession speakSession(const QStringList &voices, const QList<ScriptedTurn> &script,
                                     core::AudioSource source = core::AudioSource::systemAudio)
{
    SyntheticSession session;
    session.voices = voices;
    const QStringList &texts = orvella::testing::evaluationTexts();
    int id = 1;
    for (const ScriptedTurn &turn : script) {
        session.samples.insert(session.samples.end(), size_t(turn.pauseBefore * 16000), 0.0f);
        QStringList spoken;
        for (int t : turn.texts)
            spoken << texts.at(t);
        std::vector<float> speech = orvella::testing::synthesiseVoice(voices.at(turn.voice), spoken.join(QLatin1Char(' ')),
                                                                      turn.wordsPerMinute);
        // espeak-ng leaves a little silence at both ends; the truth is the speech itself.
        size_t first = 0, last = speech.size();
        while (first < last && std::abs(speech[first]) < 1e-3f)
            ++first;
        while (last > first && std::abs(speech[last - 1]) < 1e-3f)
            --last;
        const double start = double(session.samples.size()) / 16000.0;
        session.samples.insert(session.samples.end(), speech.begin() + qsizetype(first), speech.begin() + qsizetype(last));
        const double end = double(session.samples.size()) / 16000.0;
        session.truth.append({start, end, turn.voice});
        core::TranscriptEntry entry;
        entry.id = id++;
        entry.source = source;
        entry.phase = core::TranscriptEntryPhase::final;
        entry.start = start;
        entry.duration = end - start;
        entry.timestamp = QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(start * 1000));
        entry.text = spoken.join(QLatin1Char(' '));
        session.entries.append(entry);
    }
    session.samples.insert(session.samples.end(), size_t(0.5 * 16000), 0.0f);
    return session;
}

// How the detected speakers of a bundle line up with the true voices, by time.
struct SpeakerScore
{
    int trueSpeakers = 0;
    int foundSpeakers = 0;
    double purity = 0;           // of assigned speech, the share that belongs to its speaker's main voice
    double coverage = 0;         // of true speech, the share its voice's main speaker holds
    double unassignedShare = 0;  // of true speech, the share left unassigned
    bool oneSpeakerPerVoice = false; // every voice's main speaker is another
    std::map<QString, int> voiceOfSpeaker; // each detected speaker's main voice
};

inline double overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

inline SpeakerScore scoreBundle(const core::SessionSpeakerBundle &bundle, const SyntheticSession &session)
{
    SpeakerScore score;
    score.trueSpeakers = int(session.voices.size());
    score.foundSpeakers = bundle.speakerCount();
    std::map<QString, std::vector<double>> time; // speaker -> seconds per voice
    std::vector<double> truthSeconds(size_t(session.voices.size()), 0.0);
    double unassigned = 0;
    for (const TrueTurn &t : session.truth)
        truthSeconds[size_t(t.voice)] += t.end - t.start;
    for (const auto &interval : bundle.activityIntervals) {
        for (const TrueTurn &t : session.truth) {
            const double o = overlap(interval.start, interval.end, t.start, t.end);
            if (o <= 0)
                continue;
            if (interval.kind == core::SpeakerActivityKind::unassigned) {
                unassigned += o;
            } else {
                auto &row = time[interval.speakerId];
                row.resize(size_t(session.voices.size()), 0.0);
                row[size_t(t.voice)] += o;
            }
        }
    }
    double assigned = 0, pure = 0, total = 0;
    for (double s : truthSeconds)
        total += s;
    std::vector<double> bestPerVoice(size_t(session.voices.size()), 0.0);
    std::vector<QString> bestSpeaker(size_t(session.voices.size()));
    for (const auto &[speaker, row] : time) {
        const auto top = std::max_element(row.begin(), row.end());
        pure += *top;
        for (double s : row)
            assigned += s;
        score.voiceOfSpeaker[speaker] = int(top - row.begin());
        for (size_t v = 0; v < row.size(); ++v)
            if (row[v] > bestPerVoice[v]) {
                bestPerVoice[v] = row[v];
                bestSpeaker[v] = speaker;
            }
    }
    double covered = 0;
    for (double s : bestPerVoice)
        covered += s;
    score.purity = assigned > 0 ? pure / assigned : 0;
    score.coverage = total > 0 ? covered / total : 0;
    score.unassignedShare = total > 0 ? unassigned / total : 0;
    QSet<QString> distinct;
    for (const QString &speaker : bestSpeaker)
        if (!speaker.isEmpty())
            distinct.insert(speaker);
    score.oneSpeakerPerVoice = distinct.size() == session.voices.size();
    return score;
}

// A real library in a temporary home that stores synthetic sessions.
class SpeakerLibraryFixture : public LibraryFixture
{
protected:
    void SetUp() override
    {
        if (!orvella::testing::canSynthesiseVoices())
            ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed";
        LibraryFixture::SetUp();
    }

    // Stores the session with its transcript and retained audio.
    core::LibrarySession storeSession(const SyntheticSession &session, const QDateTime &start)
    {
        const QString id = awaitTask(service->createSession(start));
        core::LibrarySession record;
        record.id = id;
        record.title = QStringLiteral("Speaker evaluation");
        record.startedAt = QDateTime::fromMSecsSinceEpoch(start.toMSecsSinceEpoch());
        record.duration = session.seconds();
        awaitTask(service->saveSession(record, session.entries));
        QByteArray pcm(reinterpret_cast<const char *>(session.samples.data()), qsizetype(session.samples.size() * sizeof(float)));
        awaitTask(service->writeRetainedAudio(id, pcm));
        return *awaitTask(service->loadSession(id));
    }
};

} // namespace orvella::test
