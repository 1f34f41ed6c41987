/*
 * Plays a short sample of one segment and keeps the playing state in step with it. playSegment
 * stops the previous preview, has a worker thread read and cut the audio, then hands the WAV data
 * to playPCMAudio, which polls the player until it ends. The coroutines share the model's state
 * with whatever runs while they are suspended, so each preview carries a generation number and a
 * cancellation token, and checks them after a suspension before it touches that state again.
 */
#include "core/library/BlockingWork.h"
#include "core/speakers/AudioSegmentExtractor.h"
#include "platform/AudioPlaybackProviding.h"
#include "speakers/SegmentPreviewAudio.h"
#include "speakers/SpeakerAttributionLog.h"
#include "speakers/SpeakerAttributionViewModel.h"

#include <QPointer>

#include <cmath>

namespace orvella {

namespace {

constexpr double kBytesPerSecond = 64000;
constexpr std::chrono::milliseconds kPollingPeriod{100};

// Rounds down to a multiple of 4: 0.3333 s is 21331.2 bytes and becomes 21328. Negative and
// non-finite times give 0. The result serves only the log; the extractor does the actual cut.
qint64 byteOffset(double seconds)
{
    const double bytes = std::floor(seconds * kBytesPerSecond / 4) * 4;
    return std::isfinite(bytes) && bytes > 0 ? qint64(bytes) : 0;
}

// Reads the session's audio, cuts the segment and builds its WAV data. Runs on a worker thread:
// a long session's audio is hundreds of megabytes, and it is released here, not on the main
// thread. Throws CancellationError once `token` is cancelled.
QByteArray previewWAVData(const std::shared_ptr<const AudioPlaybackProviding> &provider, const QString &sessionId,
                          const core::SpeakerSegment &segment, const CancellationToken &token)
{
    const Logger &log = speakerAttributionLog();
    QByteArray cut;
    {
        // The inner block ends this buffer's life before the WAV data is built, so the full audio
        // and the result are not both held here.
        const QByteArray pcm = provider->retrieveAudio(sessionId, {}, token);
        token.checkCancellation();
        const double audioSeconds = double(pcm.size()) / kBytesPerSecond;
        log.info(QStringLiteral("Session audio: %1 bytes (%2s)").arg(QString::number(pcm.size()), QString::number(audioSeconds)));
        log.info(QStringLiteral("Segment: %1s - %2s (duration: %3s)")
                     .arg(QString::number(segment.start), QString::number(segment.end),
                          QString::number(segment.end - segment.start)));
        log.info(QStringLiteral("Byte range: %1...%2")
                     .arg(QString::number(byteOffset(segment.start)), QString::number(byteOffset(segment.end))));
        // A segment beyond the end of the audio is only logged; the extraction below still runs.
        if (audioSeconds < segment.start)
            log.error(QStringLiteral("Segment starts AFTER audio ends! startTime=%1s > audioLength=%2s")
                          .arg(QString::number(segment.start), QString::number(audioSeconds)));
        if (audioSeconds < segment.end)
            log.error(QStringLiteral("Segment extends past audio end: endTime=%1s > audioLength=%2s")
                          .arg(QString::number(segment.end), QString::number(audioSeconds)));
        cut = core::AudioSegmentExtractor::extractSegment(segment, pcm);
    }
    token.checkCancellation();
    log.info(QStringLiteral("Extracted: %1 bytes (%2s)")
                 .arg(QString::number(cut.size()), QString::number(double(cut.size()) / kBytesPerSecond)));
    return SegmentPreviewAudio::createNormalizedWAVData(cut);
}

} // namespace

void SpeakerAttributionViewModel::setPlaying(bool playing, std::optional<QUuid> segmentId)
{
    assign(m_isPlaying, playing, &SpeakerAttributionViewModel::isPlayingChanged);
    assign(m_playingSegmentId, std::move(segmentId), &SpeakerAttributionViewModel::playingSegmentIdChanged);
}

void SpeakerAttributionViewModel::setPlaybackTask(std::optional<PlaybackTask> task)
{
    assign(m_playbackTask, std::move(task), &SpeakerAttributionViewModel::playbackTaskChanged);
}

void SpeakerAttributionViewModel::setAudioPlayer(std::unique_ptr<AudioPreviewPlaying> player)
{
    if (!player && !m_audioPlayer)
        return;
    m_audioPlayer = std::move(player);
    Q_EMIT audioPlayerChanged();
}

// Cancels the token before anything else, so a suspended preview finds itself superseded when it
// resumes and leaves the cleared state alone. Calling it with nothing playing changes nothing.
void SpeakerAttributionViewModel::stopPlayback()
{
    if (m_playbackTask) {
        m_playbackTask->handle.cancel();
        setPlaybackTask(std::nullopt);
    }
    if (m_audioPlayer) {
        m_audioPlayer->stop();
        setAudioPlayer(nullptr);
    }
    setPlaying(false, std::nullopt);
}

QCoro::Task<> SpeakerAttributionViewModel::playSegment(core::SpeakerSegment segment)
{
    if (!m_audioRetentionEnabled) {
        speakerAttributionLog().error(QStringLiteral("Audio playback requested but audio retention is disabled"));
        co_return;
    }
    if (!m_audioProvider) {
        speakerAttributionLog().error(QStringLiteral("Audio playback requested but no audio provider available"));
        co_return;
    }
    stopPlayback();
    setPlaying(true, segment.id);
    const quint64 generation = ++m_playbackGeneration;
    TaskHandle handle;
    const CancellationToken token = handle.token();
    setPlaybackTask(PlaybackTask{generation, handle});

    // The model may be destroyed while the coroutine is suspended, so the guarded pointer is
    // tested before any member is read.
    QPointer<SpeakerAttributionViewModel> self(this);
    // A stopped or newer preview owns the state from then on: this one touches nothing more.
    const auto superseded = [&] { return !self || token.isCancelled() || m_playbackGeneration != generation; };
    const auto becomeIdle = [&](const std::exception_ptr &failure) {
        speakerAttributionLog().error(QStringLiteral("Audio playback failed: ") + errorDescription(failure));
        if (m_audioPlayer) {
            m_audioPlayer->stop();
            setAudioPlayer(nullptr);
        }
        setPlaybackTask(std::nullopt);
        setPlaying(false, std::nullopt);
    };

    // The worker gets copies and never the model itself, so it can finish after the model is gone.
    auto preparing = core::detail::startBlocking(
        [provider = m_audioProvider, sessionId = m_session.sessionId, segment, token] {
            return previewWAVData(provider, sessionId, segment, token);
        });
    QByteArray wav;
    std::exception_ptr failure;
    try {
        wav = (co_await preparing).take();
    } catch (...) {
        failure = std::current_exception();
    }
    // Tested before the failure is looked at, so a read that ended through cancellation is not
    // logged as a playback failure and does not reset a newer preview's state.
    if (superseded())
        co_return;
    if (failure) {
        becomeIdle(failure);
        co_return;
    }
    try {
        co_await playPCMAudio(std::move(wav), generation, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !superseded())
        becomeIdle(failure);
}

QCoro::Task<> SpeakerAttributionViewModel::playPCMAudio(QByteArray wavData, quint64 generation, CancellationToken token)
{
    std::unique_ptr<AudioPreviewPlaying> made = m_previewPlayers();
    if (!made)
        throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("No audio output is available."));
    // The model owns the player; this raw pointer is valid only while the preview is current,
    // because stopPlayback destroys the player.
    AudioPreviewPlaying *player = made.get();
    setAudioPlayer(std::move(made));
    player->play(wavData);

    QPointer<SpeakerAttributionViewModel> self(this);
    const auto superseded = [&] { return !self || m_playbackGeneration != generation; };
    // The end is noticed at the next poll: a 350 ms sample is seen as finished after about 400 ms.
    // After each sleep the checks come before the loop condition, which would otherwise call a
    // destroyed player.
    while (player->isPlaying()) {
        if (token.isCancelled()) {
            speakerAttributionLog().debug(QStringLiteral("Audio playback cancelled"));
            break;
        }
        try {
            co_await cancellableSleep(kPollingPeriod, token);
        } catch (const CancellationError &) {
        }
        // Stopped or replaced meanwhile: that player is gone, and the state is another's.
        if (superseded() || token.isCancelled())
            co_return;
    }
    if (superseded() || m_audioPlayer.get() != player)
        co_return;
    player->stop();
    setAudioPlayer(nullptr);
    setPlaybackTask(std::nullopt);
    setPlaying(false, std::nullopt);
}

} // namespace orvella
