#include "menubar/AboutView.h"

#include "platform/ActivationPolicy.h"
#include "platform/AppRuntimeIdentity.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace orvella;

namespace {

// The platform built here captures this fixture and points at its policy, so the fixture must
// outlive the view. Each test declares it before the view or window, which are then destroyed
// first.
struct AboutFixture
{
    QList<QUrl> opened;
    // Starts as Accessory so that a later isRegular() result proves that something changed it.
    ActivationPolicyState policy{ActivationPolicy::Accessory};

    AboutView::Platform platform(QIcon icon = {})
    {
        AboutView::Platform p;
        p.openUrl = [this](const QUrl &url) {
            opened.append(url);
            return true;
        };
        p.applicationIcon = icon;
        p.activationPolicy = &policy;
        p.websiteUrl = QStringLiteral("https://orvella.app");
        return p;
    }
};

// A label that does not exist yields a marker text, so the comparison fails with a readable
// message instead of dereferencing null.
QString labelText(const QWidget &view, const char *name)
{
    const auto *label = view.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

} // namespace

TEST(AboutViewTest, ShowsTheProductVersionTaglineLinksAndCopyright)
{
    AboutFixture fixture;
    AboutView view(QStringLiteral("help@orvella.test"), QStringLiteral("2023-2026"), fixture.platform());
    EXPECT_EQ(view.size(), QSize(300, 440));
    EXPECT_EQ(labelText(view, "about-product-name"), AppRuntimeIdentity::current().productName);
    EXPECT_EQ(labelText(view, "about-version"), QStringLiteral("Version ") + AboutView::appVersion());
    EXPECT_EQ(labelText(view, "about-tagline"), AboutView::tagline());
    EXPECT_TRUE(labelText(view, "about-copyright").contains(QStringLiteral("2023-2026")));
    // No icon image: no icon row.
    EXPECT_EQ(view.findChild<QLabel *>(QStringLiteral("about-icon")), nullptr);

    auto *website = view.findChild<QPushButton *>(QStringLiteral("about-website"));
    auto *support = view.findChild<QPushButton *>(QStringLiteral("about-support"));
    ASSERT_TRUE(website && support);
    EXPECT_EQ(website->text(), QStringLiteral("orvella.app"));
    EXPECT_EQ(website->accessibleName(), QStringLiteral("Orvella website"));
    EXPECT_EQ(support->text(), QStringLiteral("help@orvella.test"));
    EXPECT_EQ(support->accessibleName(), QStringLiteral("Contact support"));

    QTest::mouseClick(website, Qt::LeftButton);
    QTest::mouseClick(support, Qt::LeftButton);
    // Fatal on purpose: the at() calls below would be out of range if a click had opened nothing.
    // The order of entries follows the order of the clicks.
    ASSERT_EQ(fixture.opened.size(), 2);
    EXPECT_EQ(fixture.opened.at(0), QUrl(QStringLiteral("https://orvella.app")));
    EXPECT_EQ(fixture.opened.at(1).toString(), QStringLiteral("mailto:help@orvella.test"));
}

TEST(AboutViewTest, VersionFallsBackToTheBuildVersionAndBadLinksAreLeftOut)
{
    // The application version is shared by the whole process, so it is saved here and put back
    // before the other checks. The expectations in between are non-fatal, which means the restore
    // is reached even when one fails.
    const QString saved = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_FALSE(AboutView::appVersion().isEmpty());
    QCoreApplication::setApplicationVersion(QStringLiteral("7.1"));
    EXPECT_EQ(AboutView::appVersion(), QStringLiteral("7.1"));
    QCoreApplication::setApplicationVersion(saved);

    EXPECT_FALSE(AboutView::mailToUrl(QStringLiteral("help orvella@test")));
    EXPECT_FALSE(AboutView::mailToUrl(QString()));
    EXPECT_TRUE(AboutView::mailToUrl(QStringLiteral("help@orvella.test")));

    AboutFixture fixture;
    auto platform = fixture.platform();
    // The two bad addresses are handled differently: an unusable website removes its button, while
    // the support button stays and a click on it opens nothing.
    platform.websiteUrl = QStringLiteral("not a :// website");
    AboutView view(QStringLiteral("help orvella@test"), QStringLiteral("2026"), platform);
    EXPECT_EQ(view.findChild<QPushButton *>(QStringLiteral("about-website")), nullptr);
    QTest::mouseClick(view.findChild<QPushButton *>(QStringLiteral("about-support")), Qt::LeftButton);
    EXPECT_TRUE(fixture.opened.isEmpty());
}

TEST(AboutViewTest, ShownInAWindowItTitlesItAndMakesTheApplicationRegular)
{
    AboutFixture fixture;
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::darkCyan);
    QWidget window;
    // The window becomes the parent and deletes the view, so the raw pointer needs no cleanup.
    auto *view = new AboutView(QStringLiteral("help@orvella.test"), QStringLiteral("2026"), fixture.platform(QIcon(pixmap)), &window);
    (void)view;
    window.show();
    QElapsedTimer timer;
    timer.start();
    // The title need not be set by the time show() returns, so events are pumped in 10 ms steps
    // for up to two seconds. On a timeout the loop just ends and the title check below reports the
    // failure.
    while (window.windowTitle().isEmpty() && timer.elapsed() < 2000)
        QTest::qWait(10);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("About Orvella"));
    EXPECT_TRUE(fixture.policy.isRegular());
    auto *icon = window.findChild<QLabel *>(QStringLiteral("about-icon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->accessibleName(), QStringLiteral("Orvella app icon"));
}
