/*
 * Posts notifications by name and checks who receives them and on which thread. One test covers
 * matching by name and the end of delivery once a context object is destroyed. The other posts
 * from a worker while observers are added and removed on the main thread, then runs the event loop
 * until the deliveries have arrived.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>

using namespace orvella;

TEST(NotificationCenterTest, DeliversOnlyToObserversOfThatNameAndDropsDeadContexts)
{
    NotificationCenter center;
    QStringList seen;
    auto context = std::make_unique<QObject>();
    center.addObserver(QStringLiteral("a"), context.get(), [&](const Notification &n) { seen << n.name + n.object.toString(); });
    center.addObserver(QStringLiteral("b"), nullptr, [&](const Notification &n) { seen << n.name; });
    center.post(QStringLiteral("a"), QStringLiteral("1"));
    center.post(QStringLiteral("b"));
    context.reset();
    center.post(QStringLiteral("a"), QStringLiteral("2"));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("a1"), QStringLiteral("b")}));
}

TEST(NotificationCenterTest, PostsFromWorkerThreadsReachTheContextThreadWhileObserversChange)
{
    NotificationCenter center;
    QObject context;
    std::atomic<int> delivered{0};
    // Needs no atomic: the callback is expected on the thread of the context, which is also the
    // thread that reads this value.
    Qt::HANDLE deliveredOn = nullptr;
    center.addObserver(QStringLiteral("n"), &context, [&](const Notification &) {
        deliveredOn = QThread::currentThreadId();
        ++delivered;
    });

    constexpr int kPosts = 200;
    std::unique_ptr<QThread> poster(QThread::create([&] {
        for (int i = 0; i < kPosts; ++i)
            center.post(QStringLiteral("n"));
    }));
    poster->start();
    // Observers come and go on this thread while the worker posts.
    for (int i = 0; i < kPosts; ++i) {
        const auto token = center.addObserver(QStringLiteral("other"), nullptr, [](const Notification &) {});
        center.removeObserver(token);
    }
    // Blocks without running this thread's event loop, so deliveries waiting for it are handled in
    // the loop below, for five seconds at the longest.
    poster->wait();
    QDeadlineTimer deadline(5000);
    while (delivered.load() < kPosts && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(delivered.load(), kPosts);
    EXPECT_EQ(deliveredOn, QThread::currentThreadId());
}
