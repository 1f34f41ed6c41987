// Destroys the application while work it was handed is still queued to it and awaited; the
// program must end. Without an argument: a background audio retrieval whose reading ended while
// no event was processed. With "keyring": a keyring read whose job the main thread never took.
#include "core/keys/KeychainStorage.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "support/MemoryAudioPlaybackProvider.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <cstring>
#include <memory>

int main(int argc, char **argv)
{
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "keyring") == 0) {
        orvella::core::KeychainStorage storage(QStringLiteral("orvella-exit-probe"));
        // Suspended on the job's answer; the job waits in the application's queue.
        auto read = storage.read(QStringLiteral("never-read"));
        app.reset();
        return 0;
    }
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
