// Starts a background audio retrieval, lets its reading end while no event is processed, and
// destroys the application with the result still queued and awaited. The program must end.
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "support/MemoryAudioPlaybackProvider.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <memory>

int main(int argc, char **argv)
{
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    auto audio = std::make_shared<orvella::test::MemoryAudioPlaybackProvider>(QByteArray(3200, '\0'));
    {
        auto retrieval = orvella::core::ImportedAudioPlaybackProvider::retrieveInBackground(
            audio, QStringLiteral("session"), nullptr, {}, orvella::CancellationToken::none());
        // The reading is over and its result queued behind it; the task waits on it.
        QThreadPool::globalInstance()->waitForDone();
        app.reset();
    }
    return 0;
}
