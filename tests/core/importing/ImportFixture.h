/*
 * Gives import tests a library, a shared transcription engine and generated media files. A test
 * makes a file with speechFile, builds a service with makeService and passes both to
 * importAndWait, which comes back once the batch has its result; transcriptText and recognised
 * then turn the stored transcript into a count of expected words. The transcriber and persister
 * reach the fixture's configuration and library service through callbacks that hold `this`, so a
 * service must not outlive the fixture.
 */
#pragma once

#include "support/TestSession.h"
#include <QCoreApplication>

#include "core/audio/SpeechFixture.h"
#include "core/importing/AudioImportDecoder.h"
#include "core/importing/AudioImportService.h"
#include "core/library/LibraryTestFixture.h"
#include "core/transcription/TranscriptionEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace orvella::test {

using testing::hasCommand;
using testing::runCommand;

// A real library, a real transcription engine and media files made with espeak-ng, sox and
// ffmpeg in the test's folder.
class ImportFixture : public LibraryFixture
{
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        if (!hasCommand(QStringLiteral("espeak-ng")) || !hasCommand(QStringLiteral("sox"))
            || !hasCommand(QStringLiteral("ffmpeg")))
            ORVELLA_MISSING_SERVICE() << "espeak-ng, sox and ffmpeg are needed to make media files";
    }

    static std::shared_ptr<core::TranscriptionEngine> engine()
    {
        // Made on the first call and kept until the program ends, so the tests in one program
        // share one engine and whatever state it holds.
        static auto shared = std::make_shared<core::TranscriptionEngine>();
        return shared;
    }

    std::unique_ptr<core::AudioImportService> makeService(std::function<bool()> liveCapture = {},
                                                          QStringList cleanupRoots = {})
    {
        auto transcriber = std::make_shared<core::DefaultAudioImportTranscriber>(engine(), [this] { return configuration; });
        auto persister = std::make_shared<core::DefaultAudioImportPersister>([this] { return service; });
        // The date callback gives 09:00 on 1 March 2024 on each call, so whatever is derived from
        // it is the same in every run.
        return std::make_unique<core::AudioImportService>(
            decoder, transcriber, persister, std::move(liveCapture), std::chrono::milliseconds(20),
            [] { return QDateTime(QDate(2024, 3, 1), QTime(9, 0)); }, std::move(cleanupRoots));
    }

    QString path(const QString &name) const { return QDir(dir.path()).filePath(name); }

    // Speech as a 16 kHz 16-bit WAV, then converted by ffmpeg with `arguments` into `name`.
    QString speechFile(const QString &name, const QString &text, const QStringList &arguments = {})
    {
        // The longer name keeps the raw speech apart from the result: "talk.mp3" is made from
        // "talk.mp3.speech.wav".
        const QString wav = path(name + QStringLiteral(".speech.wav"));
        EXPECT_TRUE(testing::makeSpeechWav(wav, text, 120));
        if (arguments.isEmpty() && name.endsWith(QStringLiteral(".wav"))) {
            QFile::rename(wav, path(name));
            return path(name);
        }
        // Starts as a failure, so a command that never sets the code is not taken for a success.
        int code = -1;
        QStringList all{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                        QStringLiteral("-y")};
        // Callers that name their own inputs get none added. The input has to stand before the
        // other arguments, because ffmpeg applies options to the file that follows them.
        if (!arguments.contains(QStringLiteral("-i")))
            all += QStringList{QStringLiteral("-i"), wav};
        all += arguments;
        all += path(name);
        runCommand(QStringLiteral("ffmpeg"), all, &code);
        EXPECT_EQ(code, 0) << "ffmpeg could not make " << name.toStdString();
        return path(name);
    }

    static QUrl url(const QString &file) { return QUrl::fromLocalFile(file); }

    core::AudioImportBatchResult importAndWait(core::AudioImportService &importer, const QStringList &files,
                                               std::optional<QString> folder = std::nullopt)
    {
        QList<core::MediaImportSource> sources;
        for (const QString &file : files)
            sources.append({url(file), false});
        // Two waits: the first gives the batch's id, the second its result.
        const QUuid batch = awaitTask(importer.importSources(sources, folder));
        return awaitTask(importer.batchResult(batch));
    }

    QString transcriptText(const QString &sessionId)
    {
        QStringList texts;
        for (const auto &entry : awaitTask(service->loadTranscriptEntries(sessionId)))
            texts.append(entry.text);
        // Lower case here, and exact comparison in recognised, mean that expected words must be
        // given in lower case.
        return texts.join(QLatin1Char(' ')).toLower();
    }

    static int recognised(const QString &text, const QStringList &expected)
    {
        const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        int count = 0;
        // Whole words are compared with their punctuation: "hello," does not count for "hello".
        for (const QString &word : expected)
            count += words.contains(word) ? 1 : 0;
        return count;
    }

    // Runs the event loop until `done` or the deadline.
    static bool spinUntil(const std::function<bool()> &done, int milliseconds = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < milliseconds)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Asked once more, so a condition met during the last pass still counts after the
        // deadline.
        return done();
    }

    core::OrvellaConfiguration configuration;
    // The helper beside the test program, as the program has it beside itself.
    std::shared_ptr<core::DefaultAudioImportDecoder> decoder = std::make_shared<core::DefaultAudioImportDecoder>();
};

} // namespace orvella::test
