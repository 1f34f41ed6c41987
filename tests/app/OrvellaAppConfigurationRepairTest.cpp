// A settings file repaired at start is told where the user looks: as a notification and in the
// library window, naming the settings as the Settings window does.
#include "OrvellaAppLibraryFixture.h"

#include "library/LibraryView.h"

#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

using namespace orvella;
using namespace orvella::test;

namespace {

class OrvellaAppConfigurationRepairTest : public OrvellaAppConfiguredFixture
{
protected:
    void SetUp() override
    {
        // Written before the store reads it: a list with an entry that is not a language, a
        // number far out of range and a setting of the wrong kind.
        ASSERT_TRUE(configFolder.isValid());
        QFile damaged(configFolder.filePath(QStringLiteral("configuration.json")));
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write(R"({"general": {"meetingAutoRecordApps": ["zoom", 3]}, "vadThreshold": 9, "captureMicrophone": "yes"})");
        damaged.close();
        OrvellaAppConfiguredFixture::SetUp();
    }

    static QMessageBox *shownAlert()
    {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            for (auto *box : window->findChildren<QMessageBox *>(QStringLiteral("alert"))) {
                if (box->isVisible())
                    return box;
            }
        }
        return nullptr;
    }
};

} // namespace

TEST_F(OrvellaAppConfigurationRepairTest, TheRepairIsToldInTheLibraryWindowAndAsANotificationInTheSettingsOwnWords)
{
    startConfigured([](core::OrvellaConfiguration &) {});
    const QStringList said{QStringLiteral("• Sources › Transcribe Microphone: reset to its default"),
                           QStringLiteral("• Transcription › Speech Detection Threshold: set to the nearest allowed value"),
                           QStringLiteral("• General › Meetings: removed the invalid entries")};

    ASSERT_EQ(notifications->count<NotificationEvent::SettingsReset>(), 1);
    const NotificationEvent::SettingsReset *posted = nullptr;
    for (const auto &event : notifications->events)
        if (const auto *reset = std::get_if<NotificationEvent::SettingsReset>(&event))
            posted = reset;
    ASSERT_NE(posted, nullptr);
    EXPECT_EQ(posted->title, QStringLiteral("Some Settings Were Reset"));
    for (const QString &line : said)
        EXPECT_TRUE(posted->text.contains(line)) << posted->text.toStdString();

    app->openLibraryWindow();
    QMessageBox *alert = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (alert = shownAlert()) != nullptr; }, 10000)) << "the window says it too";
    EXPECT_EQ(alert->text(), QStringLiteral("Some Settings Were Reset"));
    for (const QString &line : said)
        EXPECT_TRUE(alert->informativeText().contains(line)) << alert->informativeText().toStdString();
    for (const char *key : {"vadThreshold", "meetingAutoRecordApps", "captureMicrophone"})
        EXPECT_FALSE(alert->informativeText().contains(QLatin1String(key))) << "no internal names";
    alert->buttons().first()->click();
    settle();

    // Told once: a library window opened again says nothing more.
    closeAllWindows();
    app->openLibraryWindow();
    settle();
    EXPECT_EQ(shownAlert(), nullptr);
}
