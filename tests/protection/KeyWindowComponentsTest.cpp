/*
 * Builds the header and the footer as real widgets, lets Qt lay them out, and then compares
 * positions and heights in pixels; the header test also reads what assistive tools would be told.
 * Layout has to run before any geometry is read, so each check follows a show, an exposure wait or
 * a round of event processing. Expected widths and heights are derived from size hints and font
 * metrics of the running style, while the gaps between parts are fixed numbers.
 */
#include "protection/AdaptiveActionFooter.h"
#include "protection/MigrationHeader.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace orvella;

TEST(MigrationHeaderTest, MessageIsOptionalAndWrapsAndOnlyTheTitleIsAnnounced)
{
    MigrationHeader bare(QStringLiteral("Title"), QStringLiteral("lock"), std::nullopt, Qt::blue);
    EXPECT_FALSE(bare.message());
    EXPECT_FALSE(bare.findChild<QLabel *>(QStringLiteral("migration-header-message")));

    const QString longText = QStringLiteral("A long explanation that has to wrap onto several lines in a narrow window. ").repeated(4);
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *header = new MigrationHeader(QStringLiteral("Title"), QStringLiteral("lock"), longText, Qt::red);
    layout->addWidget(header);
    host.resize(300, 400);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QLabel *message = header->messageLabel();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), longText);
    EXPECT_TRUE(message->wordWrap());
    // heightForWidth is the height the wrapped text needs at the width the layout really gave it,
    // so a smaller label would clip its last lines.
    EXPECT_GE(message->height(), message->heightForWidth(message->width())) << "the message is cut off";
    // More than three line heights proves the text did wrap; wordWrap alone only shows that the
    // flag is set.
    EXPECT_GT(message->height(), 3 * message->fontMetrics().height());
    EXPECT_EQ(message->y() - (header->titleLabel()->y() + header->titleLabel()->height()), 6);

    QAccessibleInterface *title = QAccessible::queryAccessibleInterface(header->titleLabel());
    ASSERT_TRUE(title);
    EXPECT_EQ(title->role(), QAccessible::Heading);
    QAccessibleInterface *icon = QAccessible::queryAccessibleInterface(header->findChild<QLabel *>(QStringLiteral("migration-header-symbol")));
    ASSERT_TRUE(icon);
    // The symbol keeps an accessible interface but is flagged invisible, so the title's heading is
    // not preceded by a decorative icon.
    EXPECT_TRUE(icon->state().invisible);
}

TEST(AdaptiveActionFooterTest, OneRowWhileItFitsElseTheTrailingGroupGoesUnderneath)
{
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *back = new QPushButton(QStringLiteral("Back to the Previous Step"));
    auto *next = new QPushButton(QStringLiteral("Confirm and Migrate"));
    auto *footer = new AdaptiveActionFooter(footerGroup({back}), next);
    layout->addWidget(footer);
    layout->addStretch(1);
    host.show();
    const int row = footer->rowWidth();
    // The gaps add 32 pixels to the two hints: hints of 180 and 140 would give a row of 352.
    EXPECT_EQ(row, back->sizeHint().width() + 8 + 16 + 8 + next->sizeHint().width());

    struct Case
    {
        int width;
        bool stacked;
    };
    // With a row of 352 the widths are 452, 352, 351 and 353. An exact fit stays on one row, one
    // pixel less stacks, and the last case shows that widening brings the single row back.
    for (const Case c : {Case{row + 100, false}, Case{row, false}, Case{row - 1, true}, Case{row + 1, false}}) {
        host.resize(c.width, 200);
        QCoreApplication::processEvents();
        EXPECT_EQ(footer->isStacked(), c.stacked) << c.width;
        // The buttons can sit inside group widgets, so their own coordinates are mapped to the
        // footer before they are compared.
        const QPoint leading = back->mapTo(footer, QPoint(0, 0));
        const QPoint trailing = next->mapTo(footer, QPoint(0, 0));
        EXPECT_EQ(leading.x(), 0) << c.width;
        EXPECT_EQ(trailing.x() + next->width(), footer->width()) << c.width << ": the primary group sits at the trailing edge";
        // Stacked, the trailing button starts 12 pixels below the leading group, whose height is
        // read from the button's parent. Side by side, the vertical centres must match even if the
        // heights differ.
        if (c.stacked)
            EXPECT_EQ(trailing.y(), back->parentWidget()->height() + 12) << c.width;
        else
            EXPECT_EQ(trailing.y() + next->height() / 2, leading.y() + back->height() / 2) << c.width;
    }
}

TEST(AdaptiveActionFooterTest, WithoutALeadingGroupOnlyTheTrailingGroupShowsAtTheEdge)
{
    auto *done = new QPushButton(QStringLiteral("Done"));
    AdaptiveActionFooter footer(nullptr, done);
    footer.resize(40, 50);
    footer.show();
    QCoreApplication::processEvents();
    // Even at 40 pixels there is nothing to stack beneath, so the footer stays in its single-row
    // state.
    EXPECT_FALSE(footer.isStacked());
    footer.resize(400, 50);
    QCoreApplication::processEvents();
    EXPECT_EQ(done->x() + done->width(), 400);
}
