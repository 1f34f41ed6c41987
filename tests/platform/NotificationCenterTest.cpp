#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QObject>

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
