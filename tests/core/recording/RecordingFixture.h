#pragma once

#include "core/library/LibraryTestFixture.h"
#include "core/library/TranscriptDirectories.h"
#include "core/recording/TranscriptManager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace orvella::test {

// Runs the event loop until `done` holds or `milliseconds` pass; answers `done()`.
inline bool runEventsUntil(const std::function<bool()> &done, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

inline core::TranscriptEntry spokenEntry(int id, const QString &text, core::AudioSource source, double start)
{
    core::TranscriptEntry entry;
    entry.id = id;
    entry.source = source;
    entry.phase = core::TranscriptEntryPhase::final;
    entry.start = start;
    entry.duration = 1.5;
    entry.timestamp = QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(start * 1000));
    entry.text = text;
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int i = 0; i < words.size(); ++i)
        entry.words.append({words.at(i), start + i * 0.3, start + i * 0.3 + 0.25});
    return entry;
}

// A real library in a temporary data root and a transcript manager writing into it.
class RecordingLibraryFixture : public LibraryFixture
{
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        manager = makeManager();
    }

    // With the library's own key unless the test hands the manager another key provider.
    std::shared_ptr<core::TranscriptManager> makeManager(std::shared_ptr<const core::SessionKeyProviding> keyProvider = {}) const
    {
        return std::make_shared<core::TranscriptManager>(std::nullopt, keyProvider ? keyProvider : keys, stores.sessionIndex);
    }

    // Paths of files below the data root that contain `needle` (raw bytes).
    QStringList filesContaining(const QByteArray &needle) const
    {
        QStringList found;
        const auto files = snapshotFiles();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            if (it.value().contains(needle))
                found << it.key();
        return found;
    }

    std::shared_ptr<core::TranscriptManager> manager;
};

} // namespace orvella::test
