// The application state's own behaviour: observable flags, the ready notification, the
// interface locale and the settings categories.
#include "support/VirtualClock.h"

#include "app/AppState.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace orvella;
using namespace std::chrono_literals;

// Drives an AppState on a VirtualClock, so timed behaviour is checked by advancing the clock by
// hand rather than by sleeping. Signal spies count announcements and a NotificationCenter observer
// counts posts. The remaining tests take plain functions, for the locale and the settings tabs,
// through tables of inputs. Where a test declares the clock and the center, they come before the
// state that holds pointers to them, so the state is destroyed first.
TEST(AppStateTest, FlagsAnnounceOnlyRealChanges)
{
    VirtualClock clock;
    NotificationCenter center;
    AppState state(&center, &clock);
    QSignalSpy library(&state, &AppState::shouldOpenLibraryChanged);
    QSignalSpy tab(&state, &AppState::selectedSettingsTabChanged);
    QSignalSpy service(&state, &AppState::serviceStateChanged);

    state.setShouldOpenLibrary(false);
    state.setShouldOpenLibrary(true);
    state.setShouldOpenLibrary(true);
    state.setSelectedSettingsTab(SettingsTab::General); // the initial tab
    state.setSelectedSettingsTab(SettingsTab::Privacy);
    // A fresh state already equals idle, so this call adds nothing to the count. The two running
    // values differ in their argument and count as separate changes, which makes two signals from
    // three calls.
    state.setServiceState(core::ServiceState::idle());
    state.setServiceState(core::ServiceState::running(true));
    state.setServiceState(core::ServiceState::running(false));

    EXPECT_EQ(library.count(), 1);
    EXPECT_EQ(tab.count(), 1);
    EXPECT_EQ(service.count(), 2);
    EXPECT_TRUE(state.serviceState().isRunning());
}

TEST(AppStateTest, ReadyIsPostedOnceHalfASecondAfterConstruction)
{
    VirtualClock clock;
    NotificationCenter center;
    int posts = 0;
    QObject *posted = nullptr;
    // The observer is registered before the state exists, so no post can be missed, not even one
    // made during construction.
    center.addObserver(NotificationNames::appStateReady(), nullptr, [&](const Notification &n) {
        ++posts;
        posted = n.object.value<QObject *>();
    });
    AppState state(&center, &clock);

    // The two steps pin the delay from both sides: nothing at 499 ms, one post at exactly 500 ms.
    // The later 10 s show that the timer does not repeat.
    clock.advance(499ms);
    EXPECT_EQ(posts, 0);
    clock.advance(1ms);
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(posted, &state);
    clock.advance(10s);
    EXPECT_EQ(posts, 1);
}

TEST(AppStateTest, ReadyIsNotPostedForAStateAlreadyGone)
{
    VirtualClock clock;
    NotificationCenter center;
    int posts = 0;
    center.addObserver(NotificationNames::appStateReady(), nullptr, [&](const Notification &) { ++posts; });
    { AppState state(&center, &clock); }
    // The state died at the end of its block with its delay still pending. Advancing past 500 ms
    // would run a callback that had outlived it.
    clock.advance(1s);
    EXPECT_EQ(posts, 0);
}

TEST(AppStateTest, RetryingTheBootstrapDropsTheKeyWaitRequest)
{
    VirtualClock clock;
    // The state is built without a notification center here, so this path has to work with a null
    // one.
    AppState state(nullptr, &clock);
    state.setShouldShowMasterCarriageWait(true);
    state.retryEncryptionBootstrap();
    EXPECT_FALSE(state.shouldShowMasterCarriageWait());
}

TEST(AppStateTest, InterfaceLocaleFollowsTheConfiguredLanguage)
{
    using L = core::InterfaceLanguage;
    struct Case
    {
        L language;
        const char *expected; // null: the system's choice
    };
    // The last row casts the raw number 9 to the enum and expects Swedish, the same result as
    // L::swedish.
    for (const Case c : {Case{L::system, nullptr}, Case{L::english, "en"}, Case{L::german, "de"}, Case{L::french, "fr"},
                         Case{L::spanish, "es"}, Case{L::swedish, "sv"}, Case{L(9), "sv"}}) {
        const std::optional<QLocale> locale = interfaceLocale(c.language);
        if (!c.expected) {
            EXPECT_FALSE(locale.has_value());
            continue;
        }
        ASSERT_TRUE(locale.has_value()) << c.expected;
        // Only the language is compared, because QLocale fills in a default territory when it is
        // built from a bare code such as "en".
        EXPECT_EQ(locale->language(), QLocale(QString::fromLatin1(c.expected)).language()) << c.expected;
    }
}

TEST(SettingsTabTest, RawValuesInDisplayOrder)
{
    const QStringList expected{QStringLiteral("General"),  QStringLiteral("Audio"),     QStringLiteral("Transcription"),
                               QStringLiteral("Output"),   QStringLiteral("Models"),    QStringLiteral("Shortcuts"),
                               QStringLiteral("Privacy"),  QStringLiteral("Updates")};
    QStringList raw;
    for (SettingsTab tab : allSettingsTabs()) {
        raw.append(settingsTabRawValue(tab));
        EXPECT_EQ(settingsTabFromRawValue(settingsTabRawValue(tab)), tab);
    }
    EXPECT_EQ(raw, expected);
    // Matching is exact: lower case, an empty string and a trailing space each give no tab instead
    // of falling back to one.
    for (const char *other : {"general", "", "Settings", "General "})
        EXPECT_FALSE(settingsTabFromRawValue(QString::fromLatin1(other)).has_value()) << other;
}
