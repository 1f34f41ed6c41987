#pragma once

#include "platform/EnvelopeMigrationServicing.h"

#include <QCoroSignal>
#include <QObject>

#include <atomic>
#include <exception>

namespace orvella::test {

// A library-key service whose answers the test decides. Each asynchronous call can be held
// until release() so that a test sees the window while the call runs; `fail...` makes the call
// throw that error. Words are those of `words`; the check compares the typed words with the
// words at the positions of the latest recoveryWords() call, as the real service does.
class ScriptedMigrationService : public QObject, public EnvelopeMigrationServicing
{
    Q_OBJECT
public:
    ScriptedMigrationService()
    {
        for (int i = 0; i < 24; ++i)
            words.append(QStringLiteral("word%1").arg(QChar(u'a' + i)));
    }

    bool hasMasterKey() const override
    {
        ++masterKeyChecks;
        return masterKeyPresent;
    }

    QCoro::Task<QStringList> recoveryWords(QList<int> positions) override
    {
        ++recoveryWordCalls;
        keptPositions = positions;
        co_await held(holdRecoveryWords);
        if (failRecoveryWords)
            std::rethrow_exception(failRecoveryWords);
        // A copy: QCoro moves from an lvalue handed to co_return.
        co_return QStringList(words);
    }

    QCoro::Task<bool> verifyRecoveryWords(QStringList typed) override
    {
        checkedWords.append(typed);
        co_await held(holdVerify);
        if (failVerify)
            std::rethrow_exception(failVerify);
        if (typed.size() != keptPositions.size())
            co_return false;
        for (int i = 0; i < typed.size(); ++i) {
            if (typed.at(i) != words.at(keptPositions.at(i)))
                co_return false;
        }
        co_return true;
    }

    QCoro::Task<core::MigrationReport> migrate(std::function<void(double)> progress, CancellationToken) override
    {
        ++migrateCalls;
        for (double fraction : progressSteps)
            progress(fraction);
        co_await held(holdMigrate);
        if (failMigrate)
            std::rethrow_exception(failMigrate);
        co_return core::MigrationReport(report);
    }

    QCoro::Task<> restoreMasterKey(QStringList restoreWords) override
    {
        restoredWords.append(restoreWords);
        co_await held(holdRestore);
        if (failRestore)
            std::rethrow_exception(failRestore);
        masterKeyPresent = true;
    }

    QCoro::Task<> requireMasterKeyPossession() override { co_return; }
    QCoro::Task<core::FreshRecoveryBootstrapDecision> bootstrapDecision(bool) override
    {
        co_return core::FreshRecoveryBootstrapDecision::libraryReady;
    }

    // Lets every held call go on.
    void release()
    {
        holdRecoveryWords = holdVerify = holdMigrate = holdRestore = false;
        emit released();
    }

    QStringList words;
    std::atomic<bool> masterKeyPresent = false;
    mutable std::atomic<int> masterKeyChecks = 0;
    bool holdRecoveryWords = false, holdVerify = false, holdMigrate = false, holdRestore = false;
    std::exception_ptr failRecoveryWords, failVerify, failMigrate, failRestore;
    QList<double> progressSteps;
    core::MigrationReport report;

    int recoveryWordCalls = 0;
    int migrateCalls = 0;
    QList<int> keptPositions;
    QList<QStringList> checkedWords;
    QList<QStringList> restoredWords;

signals:
    void released();

private:
    QCoro::Task<> held(bool &flag)
    {
        while (flag)
            co_await qCoro(this, &ScriptedMigrationService::released);
    }
};

} // namespace orvella::test
