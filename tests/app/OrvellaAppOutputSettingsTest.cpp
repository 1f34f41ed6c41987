// The Output settings as the application installs them: the library window's settings mode on
// the production state over a library in a temporary home, with the delegate's transcript
// cleanup.

#include "OrvellaAppLibraryFixture.h"

#include "core/library/SessionIndex.h"
#include "core/retention/RetentionService.h"
#include "core/retention/RetentionSlider.h"
#include "library/LibraryView.h"
#include "settings/RetentionTab.h"
#include "settings/SettingsView.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>

#include <cmath>

namespace orvella::test {
namespace {

class OrvellaAppOutputSettingsTest : public OrvellaAppSessionsFixture
{
protected:
    // As the process's own service: the period as the store holds it.
    core::RetentionService retention{[this] {
        return app && app->appState() ? app->appState()->configurationStore().configuration().transcriptRetentionPeriod
                                      : core::RetentionPeriod::keepForever();
    }};
};

TEST_F(OrvellaAppOutputSettingsTest, TheLibrarysOutputCategoryPreviewsAndAppliesAShorterPeriod)
{
    startApp({.waitUntilLibraryIsReady = true, .retentionService = &retention});
    // The state announces itself ready; the delegate then hands the library to its cleanup.
    delegate->handleAppStateReady(Notification{QStringLiteral("appStateReady"), QVariant::fromValue<QObject *>(app->appState()), {}});
    const QStringList ids = fill(3);
    AppState *state = app->appState();
    state->pendingLibrarySettingsTab = SettingsTab::Output;
    state->setShouldOpenLibrary(true);
    settle();
    LibraryView *window = app->libraryView();
    ASSERT_NE(window, nullptr);
    auto *settings = window->findChild<SettingsView *>(QStringLiteral("settingsView"));
    ASSERT_NE(settings, nullptr);
    auto *tab = qobject_cast<RetentionTab *>(settings->currentTab());
    ASSERT_NE(tab, nullptr) << "the Output category shows the tab, not a notice";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->isSurveyingAudio(); }, 30000));

    // Every control is reachable by its name (the form's own scroll bars are the platform's).
    for (QWidget *control : tab->findChildren<QWidget *>()) {
        if (qobject_cast<QScrollBar *>(control))
            continue;
        if (qobject_cast<QAbstractButton *>(control) || qobject_cast<QAbstractSlider *>(control) || qobject_cast<QLineEdit *>(control)
            || qobject_cast<QComboBox *>(control)) {
            EXPECT_FALSE(control->accessibleName().isEmpty() || control->objectName().isEmpty())
                << qPrintable(control->metaObject()->className()) << " " << qPrintable(control->objectName());
        }
    }

    // The preview reads the library through the application's state.
    const int day = int(core::RetentionSlider::presets().indexOf(core::RetentionPeriod::count(24 * 60)));
    auto *slider = tab->findChild<QSlider *>(QStringLiteral("transcriptRetentionSlider"));
    slider->setValue(int(std::lround(double(day) / double(core::RetentionSlider::presets().size() - 1) * 1000)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->isCalculatingImpact(); }, 30000));
    settle();
    auto *warning = tab->findChild<QLabel *>(QStringLiteral("transcriptRetentionWarningText"));
    EXPECT_TRUE(warning->isVisible());
    EXPECT_TRUE(warning->text().startsWith(QStringLiteral("3 "))) << qPrintable(warning->text());

    // "Apply Now" stores the period in the application's configuration and runs the
    // delegate's cleanup, which deletes the sessions.
    tab->findChild<QPushButton *>(QStringLiteral("transcriptRetentionApply"))->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const QString &id : ids)
                if (state->sessionIndex()->containsSession(id))
                    return false;
            return true;
        },
        30000));
    // The state learns of the stored period from the configuration's change notice, which may
    // come after the cleanup has run.
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->configuration().transcriptRetentionPeriod == core::RetentionPeriod::count(24 * 60); },
                                30000))
        << "the period is the application's";
}

} // namespace
} // namespace orvella::test
