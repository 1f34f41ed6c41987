// Play, seek, pause and skip, each on audio that is still the audio the store holds.
#include "viewer/SessionViewerViewModel.h"

#include <QPointer>

namespace orvella {

// Asked twice for a refreshed action: before the fetch and again after it, since a mix change may
// begin in between.
bool SessionViewerViewModel::canControlPlaybackTransport() const
{
    return m_hasAudio && !m_isPlaybackMixTransitioning && !m_requiresFullMixPublication;
}

void SessionViewerViewModel::playFrom(double time)
{
    withFreshPlayback([time](core::AudioPlaybackEngine &engine) {
        engine.seek(time);
        engine.play();
    });
}

void SessionViewerViewModel::seekPlayback(double time)
{
    withFreshPlayback([time](core::AudioPlaybackEngine &engine) { engine.seek(time); });
}

void SessionViewerViewModel::togglePlayback()
{
    // Pausing always goes through, even while the transport is otherwise blocked.
    if (m_playbackEngine->isPlaying()) {
        m_playbackEngine->pause();
        return;
    }
    withFreshPlayback([](core::AudioPlaybackEngine &engine) { engine.play(); });
}

void SessionViewerViewModel::skipPlayback(double offset)
{
    withFreshPlayback([offset](core::AudioPlaybackEngine &engine) { engine.skip(offset); });
}

// Runs the action at once if the loaded audio has the provider's current revision; otherwise the
// audio is fetched first and the action waits for it.
void SessionViewerViewModel::withFreshPlayback(std::function<void(core::AudioPlaybackEngine &)> action)
{
    if (!canControlPlaybackTransport())
        return;
    if (!m_session) {
        action(*m_playbackEngine);
        return;
    }
    const QString sessionId = m_session->id;
    const std::optional<QString> revision = m_audioProvider ? m_audioProvider->audioRevision(sessionId) : std::nullopt;
    // Two absent revisions also count as equal, so no fetch starts when neither side has one.
    if (revision == m_loadedAudioRevision) {
        action(*m_playbackEngine);
        return;
    }
    // Only the newest waiting request acts. If a second skip comes during a fetch, the first one's
    // token is cancelled and its action is dropped.
    if (m_playbackRefreshTask)
        m_playbackRefreshTask->cancel();
    TaskHandle refresh;
    setPlaybackRefreshTask(refresh);
    // Runs to its end on its own; it holds the model weakly.
    auto refreshing = refreshPlaybackThen(m_loadGeneration, sessionId, refresh.token(), std::move(action));
    Q_UNUSED(refreshing);
}

// Everything is taken by value because the caller returns while the fetch runs. Afterwards the
// model may be gone, the request superseded or another session loaded, so each is checked before
// the engine is touched.
QCoro::Task<> SessionViewerViewModel::refreshPlaybackThen(quint64 generation, QString sessionId, CancellationToken token,
                                                          std::function<void(core::AudioPlaybackEngine &)> action)
{
    QPointer<SessionViewerViewModel> self(this);
    auto retrieving = retrieveAndPublishAudio(2, std::nullopt);
    co_await std::move(retrieving);
    if (!self || token.isCancelled() || !isCurrentSession(generation, sessionId) || !canControlPlaybackTransport())
        co_return;
    action(*m_playbackEngine);
}

} // namespace orvella
