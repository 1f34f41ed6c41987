// The keyring's jobs run by the keyring helper (see KeychainJob.h).
#include "core/keys/KeychainJob.h"

#include "platform/Logger.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QVariant>

#include <qt6keychain/keychain.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace orvella::core {

namespace {

const Logger &keychainLog()
{
    static const Logger log{QStringLiteral("Keychain")};
    return log;
}

const char *kindArgument(KeychainJobKind kind)
{
    switch (kind) {
    case KeychainJobKind::read:
        return "read";
    case KeychainJobKind::write:
        return "write";
    case KeychainJobKind::remove:
        return "remove";
    }
    return "";
}

// Marks an application whose end already ends the keyring helper's jobs.
constexpr const char *kEndsKeychainHelpersProperty = "orvellaEndsKeychainHelpers";

// A job under way in the keyring helper: the helper's process, with the answer it owes. It is
// answered once, by the helper's end or by endKeychainJob(), and goes after its answer.
class HelperJob : public QProcess
{
public:
    HelperJob(std::function<void(KeychainJobOutcome)> done, QObject *parent)
        : QProcess(parent)
        , m_done(std::move(done))
    {
        setProperty(kKeychainJobProperty, true);
        running().push_back(this);
    }

    ~HelperJob() override
    {
        auto &jobs = running();
        jobs.erase(std::remove(jobs.begin(), jobs.end(), this), jobs.end());
    }

    // Whether the job still owes its answer and the helper's end still gives it.
    bool awaitsTheHelper() const { return m_done && !m_stopping; }

    void answer(KeychainJobOutcome outcome)
    {
        if (!m_done)
            return;
        const auto done = std::move(m_done);
        m_done = nullptr;
        deleteLater();
        done(std::move(outcome));
    }

    // Kills the helper, waits for it, and answers that the keyring is not to be had.
    void stop(const QString &reason)
    {
        if (!m_done)
            return;
        m_stopping = true;
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished(kStopWaitMs);
        }
        answer(KeychainJobOutcome{QKeychain::NoBackendAvailable, QStringLiteral("The keyring helper was stopped: %1").arg(reason), {}});
    }

    // The jobs under way on the calling thread.
    static std::vector<HelperJob *> &running()
    {
        thread_local std::vector<HelperJob *> jobs;
        return jobs;
    }

private:
    // A killed process ends at once; the bound only keeps a stuck kernel from holding the end.
    static constexpr int kStopWaitMs = 5000;

    std::function<void(KeychainJobOutcome)> m_done;
    bool m_stopping = false;
};

// Ends every helper job of the calling thread that still owes its answer. `freeNow`: the jobs
// are freed here, not from the event loop (which runs no more).
void endRunningHelperJobs(const QString &reason, bool freeNow)
{
    // Answers may start or end other jobs: the list is taken first, and each job checked again.
    std::vector<QPointer<HelperJob>> jobs;
    for (HelperJob *job : HelperJob::running())
        jobs.emplace_back(job);
    for (const QPointer<HelperJob> &job : jobs) {
        if (!job)
            continue;
        job->stop(reason);
        if (freeNow)
            delete job.data();
    }
}

// The application's end ends the helper jobs of its thread, while its objects still stand: at
// the end of its event loop, the jobs are answered and whoever awaits their futures resumes
// before the application goes (the posted hand-overs of futures would be dropped with it);
// jobs still running when the application goes without such an end are killed and answered then.
void endHelperJobsWithTheApplication()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || application->thread() != QThread::currentThread()
        || application->property(kEndsKeychainHelpersProperty).toBool())
        return;
    application->setProperty(kEndsKeychainHelpersProperty, true);
    QObject::connect(application, &QCoreApplication::aboutToQuit, application, [] {
        endRunningHelperJobs(QStringLiteral("the program is ending"), false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
    });
    QObject::connect(application, &QObject::destroyed, [] { endRunningHelperJobs(QStringLiteral("the program ended"), true); });
}

} // namespace

QString keychainHelperPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/orvella-keyring");
}

QObject *startKeychainJob(const QString &service, KeychainJobKind kind, const QString &key, const QByteArray &data,
                          QObject *parent, std::function<void(KeychainJobOutcome)> done)
{
    const QString helper = keychainHelperPath();
    if (QFileInfo(helper).isExecutable())
        return startKeychainJobThrough(helper, service, kind, key, data, parent, std::move(done));
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        keychainLog().warning(QStringLiteral("The keyring helper is missing (%1): the program asks the keyring itself").arg(helper));
    // Answered from the event loop, as through the helper.
    auto answer = std::make_shared<std::function<void(KeychainJobOutcome)>>(std::move(done));
    return startKeychainJobHere(service, kind, key, data, parent, [answer](KeychainJobOutcome outcome) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [answer, outcome = std::move(outcome)]() mutable { (*answer)(std::move(outcome)); },
            Qt::QueuedConnection);
    });
}

QObject *startKeychainJobThrough(const QString &helperPath, const QString &service, KeychainJobKind kind, const QString &key,
                                 const QByteArray &data, QObject *parent, std::function<void(KeychainJobOutcome)> done)
{
    endHelperJobsWithTheApplication();
    auto *helper = new HelperJob(std::move(done), parent);
    const auto failed = [helperPath](const QString &reason) {
        return KeychainJobOutcome{QKeychain::OtherError, QStringLiteral("The keyring helper (%1) %2").arg(helperPath, reason), {}};
    };
    QObject::connect(helper, &QProcess::errorOccurred, helper, [helper, failed](QProcess::ProcessError error) {
        // Every other error is followed by the helper's end.
        if (error == QProcess::FailedToStart && helper->awaitsTheHelper())
            helper->answer(failed(QStringLiteral("could not be started: %1").arg(helper->errorString())));
    });
    QObject::connect(helper, &QProcess::finished, helper, [helper, kind, failed](int exitCode, QProcess::ExitStatus status) {
        if (!helper->awaitsTheHelper())
            return;
        if (status != QProcess::NormalExit)
            return helper->answer(failed(QStringLiteral("crashed")));
        if (exitCode < QKeychain::NoError || exitCode > QKeychain::OtherError)
            return helper->answer(failed(QStringLiteral("failed (exit status %1)").arg(exitCode)));
        KeychainJobOutcome outcome{exitCode, QString::fromUtf8(helper->readAllStandardError()).trimmed(), {}};
        if (kind == KeychainJobKind::read && exitCode == QKeychain::NoError)
            outcome.data = helper->readAllStandardOutput();
        helper->answer(std::move(outcome));
    });
    helper->start(helperPath, {QString::fromLatin1(kindArgument(kind)), service, key});
    // The item's bytes go through the pipe, never on the command line.
    if (kind == KeychainJobKind::write)
        helper->write(data);
    helper->closeWriteChannel();
    return helper;
}

bool endKeychainJob(QObject *job, const QString &reason)
{
    // QProcess has no meta-object of this file's class: the job is recognised by its registration.
    const auto &jobs = HelperJob::running();
    const auto found = std::find(jobs.begin(), jobs.end(), job);
    if (found != jobs.end()) {
        HelperJob *helper = *found;
        const bool owed = helper->awaitsTheHelper();
        helper->stop(reason);
        return owed;
    }
    // A job in this process cannot be stopped: it is let go and answers by itself.
    if (job->property(kKeychainJobProperty).toBool())
        job->setParent(nullptr);
    return false;
}

} // namespace orvella::core
