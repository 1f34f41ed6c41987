/*
 * Saves one session with its transcript and audio in a test library, then loads it back through
 * the export code so that tests can render it in the format they choose. SetUp runs in a fixed
 * order: enrolling the speaker gives the reference used in the entries, creating the session gives
 * the id for saving, and the sources are loaded last. The expected entries and the speaker map
 * come from the same stored list, which lets a test compare rendered bytes with what went in.
 */
#pragma once

#include "core/library/LibraryTestFixture.h"
#include "core/exporting/SessionExport.h"
#include "core/exporting/SpeakersMap.h"
#include "core/library/TranscriptDeduplication.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"

#include <QStandardPaths>

#include <cmath>

namespace orvella::test {

// One stored session meant to trip every format: two sources, three speakers (a known one by
// UUID, one by "name:" and one by plain name), non-Latin text, a line holding a comma, a quote
// and a line break, "-->", markup and a formula; a live entry replaced by its final one, and
// retained audio.
class ExportFixture : public LibraryFixture
{
protected:
    void SetUp() override
    {
        // Runs first because the memory, service, keys and stores used below come from the base
        // fixture.
        LibraryFixture::SetUp();
        const core::StoredSpeaker ana = awaitTask(memory->enrollSpeaker(QStringLiteral("Ana"), {0.1f, 0.2f, 0.3f},
                                                                       QStringLiteral("test-model"), 12));
        anaRef = QStringLiteral("uuid:") + ana.id.toString(QUuid::WithoutBraces);

        // Must be set before the entries are built, since line() counts their timestamps from it.
        start = QDateTime(QDate(2025, 3, 3), QTime(14, 5), Qt::LocalTime);
        sessionId = awaitTask(service->createSession(start));
        core::LibrarySession session;
        session.id = sessionId;
        session.title = QStringLiteral("Planning: Q2 / budget");
        session.startedAt = start;
        session.duration = 75.5;
        session.comment = QStringLiteral("private note");

        using core::AudioSource;
        // Seven entries carry six ids: id 1 comes first as live, then as final with the same start
        // and longer text. The last entry has zero duration, the edge case for formats that write
        // an end time.
        stored = {
            line(1, 1.25, 2.0, AudioSource::microphone, anaRef, "Hello everyone", core::TranscriptEntryPhase::live),
            line(2, 4.0, 3.5, AudioSource::systemAudio, QStringLiteral("name:Björn"), "She said \"yes, later\"\nand left."),
            line(1, 1.25, 2.5, AudioSource::microphone, anaRef, "Hello everyone, welcome!"),
            line(3, 9.5, 2.0, AudioSource::systemAudio, QStringLiteral("Ирина"), "Привет, как дела? Καλημέρα σας"),
            line(4, 12.0, 1.5, AudioSource::microphone, anaRef, "The arrow --> points <b>here</b> & there"),
            line(5, 14.25, 1.0, AudioSource::systemAudio, QStringLiteral("name:Björn"), "=1+1"),
            line(6, 70.0, 0.0, AudioSource::microphone, anaRef, "Wrap up:\n# not a heading\n1. not a list"),
        };
        awaitTask(service->saveSession(session, stored));

        pcm = tone(1.5);
        awaitTask(service->writeRetainedAudio(sessionId, pcm));
        audio = std::make_shared<core::ImportedAudioPlaybackProvider>(keys, stores.sessionIndex);

        // Derived from the list in memory, not from the loaded session, so a loss in saving or
        // loading shows up as a difference.
        expected = core::deduplicateEntries(stored);
        sources = awaitTask(core::loadSessionExportSources(*service, memory.get(), sessionId));
        speakers = core::makeSpeakersMap(expected, sources.knownSpeakers);
    }

    // Times are seconds from the session start; an entry at 1.25 gets a timestamp 1250 ms after
    // it. The phase defaults to final, so only the live entry names one.
    core::TranscriptEntry line(int id, double at, double duration, core::AudioSource source, QString speaker,
                               const char *text, core::TranscriptEntryPhase phase = core::TranscriptEntryPhase::final)
    {
        core::TranscriptEntry e;
        e.id = id;
        e.start = at;
        e.duration = duration;
        e.timestamp = start.addMSecs(qint64(at * 1000));
        e.source = source;
        e.phase = phase;
        e.speaker = std::move(speaker);
        e.text = QString::fromUtf8(text);
        // Only spaces split words, so a line break stays inside one: `later"`, the break and "and"
        // form a single word.
        const QStringList words = e.text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Word times are made up: one word every 0.25 s, each 0.2 s long, without regard to the
        // entry's duration. The seven words of the entry at 12.0 run to 13.7, past its end at
        // 13.5.
        for (int i = 0; i < words.size(); ++i)
            e.words.append({words.at(i), at + i * 0.25, at + i * 0.25 + 0.2});
        return e;
    }

    // Makes raw 32-bit float samples, 16000 per second, with no header: 1.5 seconds give 24000
    // samples, or 96000 bytes. The loop fills every sample, so the uninitialized buffer is never
    // read.
    static QByteArray tone(double seconds)
    {
        const int count = int(seconds * 16000);
        QByteArray bytes(qsizetype(count) * 4, Qt::Uninitialized);
        auto *samples = reinterpret_cast<float *>(bytes.data());
        for (int i = 0; i < count; ++i)
            samples[i] = 0.25f * float(std::sin(2 * 3.14159265358979 * 330.0 * i / 16000.0));
        return bytes;
    }

    QByteArray render(core::ExportFormat format, const QString &version = QStringLiteral("1.2.3"))
    {
        return awaitTask(core::renderSessionExport(sources, format, version, audio));
    }

    QString speakerName(const core::TranscriptEntry &entry) const { return core::exportSpeakerName(entry, speakers); }

    // A missing tool is recorded as a failure but does not stop the test: the caller gets an empty
    // path back.
    static QString requireTool(const char *name)
    {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        EXPECT_FALSE(path.isEmpty()) << name << " is needed (scripts/debian-packages.txt)";
        return path;
    }

    QDateTime start;
    QString sessionId;
    QString anaRef;
    QList<core::TranscriptEntry> stored;
    QList<core::TranscriptEntry> expected; // what every export must carry
    QByteArray pcm;
    std::shared_ptr<core::ImportedAudioPlaybackProvider> audio;
    core::SessionExportSources sources;
    core::BundleSpeakerMap speakers;
};

} // namespace orvella::test
