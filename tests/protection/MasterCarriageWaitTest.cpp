/*
 * Checks that the waiting model asks the service for the master key at fixed intervals, reports
 * its arrival once and then stops, and that the view changes its buttons to match. Time is a
 * virtual clock that a test advances, so key presence must be set before the advance whose check
 * should see it. A closed model is destroyed by deferred deletion, which is why the tests flush
 * those events before looking at guarded pointers.
 */
#include "protection/MasterCarriageWaitView.h"

#include "support/ScriptedMigrationService.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace orvella;
using namespace std::chrono_literals;
using orvella::test::ScriptedMigrationService;

namespace {

class MasterCarriageWaitTest : public ::testing::Test
{
protected:
    MasterCarriageWaitTest()
        : model(new MasterCarriageWaitModel(&service, [this] { ++callbacks; }, clock))
    {
    }
    // Ends a loop that is still waiting, lets the clock run whatever is due now, and then flushes
    // deferred deletions. This happens in the destructor body because the service and clock the
    // model uses are destroyed right after it.
    ~MasterCarriageWaitTest() override
    {
        if (model)
            model->windowClosed();
        clock.advance(0ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ScriptedMigrationService service;
    VirtualClock clock;
    // Becomes null when the model is deleted, so the destructor can tell whether it still has to
    // be closed.
    QPointer<MasterCarriageWaitModel> model;
    int callbacks = 0;
};

} // namespace

TEST_F(MasterCarriageWaitTest, ChecksAtOnceThenEveryThreeSecondsUntilTheKeyArrives)
{
    model->start();
    EXPECT_EQ(service.masterKeyChecks, 1);
    // One millisecond short of the interval there must be no second check; the next millisecond
    // brings it.
    clock.advance(2999ms);
    EXPECT_EQ(service.masterKeyChecks, 1);
    clock.advance(1ms);
    EXPECT_EQ(service.masterKeyChecks, 2);
    EXPECT_FALSE(model->masterArrived());

    service.masterKeyPresent = true;
    clock.advance(3s);
    EXPECT_EQ(service.masterKeyChecks, 3);
    EXPECT_TRUE(model->masterArrived());
    EXPECT_EQ(callbacks, 1);

    // No check after arrival, however long the window stays, and no second callback.
    clock.advance(60s);
    model->start();
    EXPECT_EQ(service.masterKeyChecks, 3);
    EXPECT_EQ(callbacks, 1);
    // Nothing is left scheduled, so the loop has really ended and isn't just skipping its checks.
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(MasterCarriageWaitTest, AKeyAlreadyPresentArrivesOnTheFirstCheck)
{
    service.masterKeyPresent = true;
    model->start();
    EXPECT_TRUE(model->masterArrived());
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(service.masterKeyChecks, 1);
}

TEST_F(MasterCarriageWaitTest, ClosingTheWindowEndsTheLoopWithoutACallback)
{
    model->start();
    model->windowClosed();
    service.masterKeyPresent = true;
    // Ten seconds would have allowed three more checks, and the key is present, so an unchanged
    // count shows that closing stopped the loop.
    clock.advance(10s);
    EXPECT_EQ(service.masterKeyChecks, 1);
    EXPECT_EQ(callbacks, 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(model) << "the model outlived its loop";
}

TEST_F(MasterCarriageWaitTest, ViewOffersRestoreWhileWaitingAndContinueOnceArrived)
{
    QStringList opened;
    auto *window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QWidget> guard(window);
    auto *view = new MasterCarriageWaitView(model, [&](const QString &id) { opened.append(id); }, window);
    (new QVBoxLayout(window))->addWidget(view);
    window->resize(500, 380);
    // Showing the window starts the model; the test doesn't call start() itself.
    window->show();
    EXPECT_EQ(service.masterKeyChecks, 1) << "the first check runs when the window appears";

    auto *restore = view->findChild<QPushButton *>(QStringLiteral("master-carriage-restore"));
    ASSERT_TRUE(restore);
    EXPECT_FALSE(restore->isDefault());
    restore->click();
    EXPECT_EQ(opened, QStringList{QStringLiteral("recovery-restore")});
    EXPECT_FALSE(view->findChild<QPushButton *>(QStringLiteral("master-carriage-continue")));

    service.masterKeyPresent = true;
    clock.advance(3s);
    // Removes the waiting step's widgets, so that the restore button can't be found below merely
    // because its deletion is still pending.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(callbacks, 1);
    ASSERT_TRUE(view->findChild<QWidget *>(QStringLiteral("master-carriage-arrived")));
    auto *next = view->findChild<QPushButton *>(QStringLiteral("master-carriage-continue"));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->isDefault());
    EXPECT_FALSE(view->findChild<QPushButton *>(QStringLiteral("master-carriage-restore")));
    next->click();
    // Closing only schedules the window's deletion, so it is flushed before the guard is checked.
    // The callback count stays at 1 because arrival, not Continue, triggers it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(guard) << "Continue closes the window";
    EXPECT_EQ(callbacks, 1);
}
