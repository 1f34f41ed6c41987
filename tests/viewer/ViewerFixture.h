#pragma once

#include "core/library/LibraryTestFixture.h"
#include "support/ScriptedAudioPlaybackProvider.h"

#include "core/library/SessionIndex.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "viewer/SessionViewerViewModel.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cmath>
#include <memory>

namespace orvella::test {

// A real encrypted library in a temporary home with sessions made for the viewer: transcripts
// with word timings, speaker analysis and retained audio, read back through the real store and
// the real audio provider.
class ViewerFixture : public LibraryFixture
{
protected:
    static constexpr int kRate = 16000;

    // A final system-audio entry from `start` to `start + duration` seconds with one timed word
    // per word of its text.
    static core::TranscriptEntry spoken(int id, double start, double duration, const QString &text = QStringLiteral("some words"),
                                        std::optional<QString> speaker = std::nullopt,
                                        core::AudioSource source = core::AudioSource::systemAudio)
    {
        core::TranscriptEntry e;
        e.id = id;
        e.timestamp = QDateTime::fromMSecsSinceEpoch(1700000000000 + qint64(start * 1000));
        e.source = source;
        e.phase = core::TranscriptEntryPhase::final;
        e.start = start;
        e.duration = duration;
        e.text = text;
        e.speaker = std::move(speaker);
        const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (int i = 0; i < words.size(); ++i) {
            const double wordStart = start + duration * i / words.size();
            e.words.append({words.at(i), wordStart, wordStart + duration / words.size()});
        }
        return e;
    }

    // `seconds` of a quiet tone whose level marks the second it is in, so a test can tell which
    // part of the recording a sample came from.
    static QByteArray tone(double seconds)
    {
        const qsizetype count = qsizetype(seconds * kRate);
        QByteArray pcm(count * qsizetype(sizeof(float)), Qt::Uninitialized);
        auto *data = reinterpret_cast<float *>(pcm.data());
        for (qsizetype i = 0; i < count; ++i)
            data[i] = float(0.001 * double(i / kRate + 1)) * float(std::sin(double(i) * 0.07));
        return pcm;
    }

    // Saves a session with these entries (and audio, when given) and returns its identifier.
    QString addSession(const QList<core::TranscriptEntry> &entries, double duration = 60,
                       const std::optional<QByteArray> &audio = std::nullopt, int minuteOfDay = 9 * 60)
    {
        const QDateTime start(QDate(2026, 3, 2), QTime(minuteOfDay / 60, minuteOfDay % 60), Qt::LocalTime);
        const QString id = awaitTask(service->createSession(start));
        core::LibrarySession session;
        session.id = id;
        session.title = QStringLiteral("Planning");
        session.startedAt = start;
        session.duration = duration;
        awaitTask(service->saveSession(session, entries));
        if (audio)
            awaitTask(service->writeRetainedAudio(id, *audio));
        return id;
    }

    std::shared_ptr<core::ImportedAudioPlaybackProvider> storedAudio()
    {
        return std::make_shared<core::ImportedAudioPlaybackProvider>(keys, stores.sessionIndex);
    }

    std::unique_ptr<SessionViewerViewModel> makeModel(std::shared_ptr<const AudioPlaybackProviding> provider,
                                                      std::function<QDateTime()> now = {})
    {
        return std::make_unique<SessionViewerViewModel>(service, nullptr, nullptr, nullptr, std::move(provider), memory,
                                                        nullptr, std::move(now));
    }

    // Runs the event loop until `done` holds or `timeoutMs` passed; true when it holds.
    template<typename Predicate> static bool spinUntil(Predicate done, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }
};

} // namespace orvella::test
