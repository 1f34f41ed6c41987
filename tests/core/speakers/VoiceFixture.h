/*
 * Turns a voice name, a text and a speaking rate into samples by running two command-line programs
 * one after the other, with WAV files in a temporary folder between them. Callers check first that
 * both programs are present; after that, an empty result still means that a program failed. The
 * folder, the cache and the lock are shared by all callers in the process, so a repeated request
 * is answered from memory.
 */
#pragma once

// Synthetic voices for the speaker-analysis tests: espeak-ng voice variants speaking given
// texts, resampled to 16 kHz mono floats with sox (no random dither, so the same voice and
// text always give the same samples). Files are cached per test process.

#include "core/audio/SpeechFixture.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QTemporaryDir>

#include <vector>

namespace orvella::testing {

// The evaluation's voices and its texts. None of them is in the extractor's reference set.
inline const QStringList &evaluationVoices()
{
    static const QStringList voices{QStringLiteral("en+m3"), QStringLiteral("en+f2"), QStringLiteral("en-us+m7"),
                                    QStringLiteral("en+f4")};
    return voices;
}

// Scripts pick these by position, counted from 0, so a text inserted in the middle changes what
// existing scripts speak; add new ones at the end. The lengths differ widely: index 8 is a single
// word, index 10 a long sentence.
inline const QStringList &evaluationTexts()
{
    static const QStringList texts{
        QStringLiteral("The quarterly budget review starts after lunch, so please bring the updated figures and the draft of the hiring plan."),
        QStringLiteral("I think we should move the launch to next month because the testing team still has several open reports."),
        QStringLiteral("Could you share the slides from yesterday's call? I want to check the numbers before I send them to the board."),
        QStringLiteral("Our customers keep asking for offline access, and honestly it would help us win the larger accounts this spring."),
        QStringLiteral("The weather in the mountains was lovely, although the last part of the hike took much longer than we expected."),
        QStringLiteral("Let me summarise what we agreed: two more interviews, a short pilot in March, and a decision before Easter."),
        QStringLiteral("Nobody told me the server moved; my scripts failed all night and I only noticed it this morning."),
        QStringLiteral("Four hundred people signed up for the workshop, which is twice as many as the room can actually hold."),
        QStringLiteral("Yes."),
        QStringLiteral("Right, okay."),
        QStringLiteral("Please write down the address of the new office, the parking is behind the building and the entrance faces the river, so you cannot miss it even in the dark."),
        QStringLiteral("We ordered pizza for everyone."),
        QStringLiteral("The printer on the third floor jams whenever someone sends a document with more than fifty pages."),
        QStringLiteral("If the contract arrives on Thursday, legal can review it over the weekend and we sign on Monday."),
        QStringLiteral("My daughter started learning the violin, and our neighbours have been remarkably patient about it."),
        QStringLiteral("The new dashboard shows every order in real time, including the ones that are stuck in customs."),
        QStringLiteral("Honestly, the train was so crowded that I stood all the way from the airport to the city centre."),
        QStringLiteral("Before we close, does anyone have questions about the travel policy or the holiday schedule?"),
    };
    return texts;
}

// Tells only that both commands are found; a voice that espeak-ng cannot speak shows up later, as
// an empty result.
inline bool canSynthesiseVoices() { return hasCommand(QStringLiteral("espeak-ng")) && hasCommand(QStringLiteral("sox")); }

// `voice` speaking `text` at `wordsPerMinute`; empty when the tools failed.
inline std::vector<float> synthesiseVoice(const QString &voice, const QString &text, int wordsPerMinute = 160)
{
    // Guards the cache and also the two files, whose names are the same for every call. It stays
    // locked through both programs and the reading, since a second call in between would overwrite
    // the audio; voices are therefore made one at a time.
    static QMutex mutex;
    static QTemporaryDir folder;
    static QHash<QString, std::vector<float>> cache;
    // For example "en+m3|160|Yes.": the rate is part of the key, so the same words at another
    // speed get their own entry.
    const QString key = voice + QLatin1Char('|') + QString::number(wordsPerMinute) + QLatin1Char('|') + text;
    QMutexLocker lock(&mutex);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    const QString raw = folder.filePath(QStringLiteral("raw.wav"));
    const QString wav = folder.filePath(QStringLiteral("voice.wav"));
    // Starts as a failure, so the first check passes only if the run has set it to 0.
    int code = -1;
    runCommand(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-s"), QString::number(wordsPerMinute),
                                             QStringLiteral("-w"), raw, text},
               &code);
    // Returns before the cache is touched, so a failed request is tried afresh next time.
    if (code != 0)
        return {};
    // -D turns dithering off and -R keeps sox's random numbers the same from run to run; without
    // them, equal requests could give slightly different samples.
    runCommand(QStringLiteral("sox"), {QStringLiteral("-R"), QStringLiteral("-D"), raw, QStringLiteral("-r"), QStringLiteral("16000"),
                                       QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), wav},
               &code);
    if (code != 0)
        return {};
    std::vector<float> samples = readWavSamples(wav);
    // Stores a copy, so the next call may overwrite the file.
    cache.insert(key, samples);
    return samples;
}

} // namespace orvella::testing
