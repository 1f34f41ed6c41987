#pragma once

#include "platform/SessionDiarizationServiceProtocol.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <chrono>
#include <optional>

namespace orvella::test {

// A speaker analysis a test scripts: it reports the given progress steps, then returns the
// scripted bundle (stamped with the analysed session's identifier) or throws the scripted
// failure. `hold()` makes every analysis wait after its progress until `release()`, so a test
// can look at the caller while the analysis runs, and cancel it. Thread-safe, like the real one.
class FakeDiarizationService final : public SessionDiarizationServiceProtocol
{
public:
    core::SessionSpeakerBundle analyzeSpeakers(const core::LibrarySession &session,
                                               const QList<core::TranscriptEntry> &entries,
                                               const ProgressHandler &progress,
                                               const CancellationToken &token) const override
    {
        QList<double> steps;
        {
            QMutexLocker lock(&m_mutex);
            ++m_calls;
            m_lastSession = session;
            m_lastEntries = entries;
            steps = m_progressSteps;
        }
        for (double step : steps) {
            token.checkCancellation();
            if (progress)
                progress(step);
        }
        {
            QMutexLocker lock(&m_mutex);
            m_running = true;
            m_stateChanged.wakeAll();
            // Polls the token so that a cancellation ends the wait, as the real analysis checks
            // it between its stages.
            while (m_held && !token.isCancelled())
                m_stateChanged.wait(&m_mutex, 5);
            m_running = false;
            m_stateChanged.wakeAll();
        }
        token.checkCancellation();
        QMutexLocker lock(&m_mutex);
        if (m_error)
            throw SpeakerAnalysisError(*m_error);
        core::SessionSpeakerBundle bundle = m_bundle;
        bundle.sessionId = session.id;
        return bundle;
    }

    void setBundle(core::SessionSpeakerBundle bundle)
    {
        QMutexLocker lock(&m_mutex);
        m_bundle = std::move(bundle);
        m_error.reset();
    }
    void setError(QString description)
    {
        QMutexLocker lock(&m_mutex);
        m_error = std::move(description);
    }
    void setProgressSteps(QList<double> steps)
    {
        QMutexLocker lock(&m_mutex);
        m_progressSteps = std::move(steps);
    }

    void hold()
    {
        QMutexLocker lock(&m_mutex);
        m_held = true;
    }
    void release()
    {
        QMutexLocker lock(&m_mutex);
        m_held = false;
        m_stateChanged.wakeAll();
    }
    // Whether an analysis is inside its held phase now.
    bool isRunning() const
    {
        QMutexLocker lock(&m_mutex);
        return m_running;
    }
    // Waits (blocking the calling thread, so not the thread the caller of the analysis resumes
    // on) until an analysis is inside its held phase; false on timeout.
    bool waitUntilRunning(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        QMutexLocker lock(&m_mutex);
        QDeadlineTimer deadline(timeout);
        while (!m_running) {
            if (!m_stateChanged.wait(&m_mutex, deadline))
                return m_running;
        }
        return true;
    }

    int callCount() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    std::optional<core::LibrarySession> lastSession() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lastSession;
    }
    QList<core::TranscriptEntry> lastEntries() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lastEntries;
    }

private:
    mutable QMutex m_mutex;
    mutable QWaitCondition m_stateChanged;
    core::SessionSpeakerBundle m_bundle;
    std::optional<QString> m_error;
    QList<double> m_progressSteps;
    bool m_held = false;
    mutable bool m_running = false;
    mutable int m_calls = 0;
    mutable std::optional<core::LibrarySession> m_lastSession;
    mutable QList<core::TranscriptEntry> m_lastEntries;
};

} // namespace orvella::test
