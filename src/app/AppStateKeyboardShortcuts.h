#pragma once

#include "core/recording/ServiceState.h"
#include "platform/KeyboardShortcuts.h"

#include <QList>
#include <QObject>

#include <functional>
#include <optional>

namespace orvella {

class AppState;
class NotificationCenter;
class UserDefaults;

// The application's four global shortcuts; the Shortcuts settings show the same names.
namespace KeyboardShortcutNames {
const KeyboardShortcutName &startListening(); // Ctrl+Alt+R
const KeyboardShortcutName &stopListening();  // Ctrl+Alt+S
const KeyboardShortcutName &newSession();     // Ctrl+Alt+N
const KeyboardShortcutName &openLibrary();    // Ctrl+Alt+L
QList<KeyboardShortcutName> all();
} // namespace KeyboardShortcutNames

// What the shortcut handlers do to the application state.
struct KeyboardShortcutActions
{
    std::function<core::ServiceState()> serviceState;
    std::function<void(bool isNewSession)> startSession;
    std::function<void()> pauseSession;
    std::function<void()> startNewSession;
    std::function<void()> openLibrary;

    // The application state's operations, holding it weakly: once it is gone they do nothing.
    static KeyboardShortcutActions forAppState(AppState &appState);
};

// Once per user: puts "stopListening" and "openLibrary" back to their defaults and removes the
// retired "toggleListening" entry; "keyboardShortcutsMigration" records that it ran.
void migrateKeyboardShortcutsIfNeeded(KeyboardShortcuts &shortcuts, UserDefaults &defaults);

// Binds the four names and the startListening notification to their actions, once per launch.
// Each handler only queues its action on `context`'s (the main) thread.
void setupKeyboardShortcuts(KeyboardShortcuts &shortcuts, KeyboardShortcutActions actions, NotificationCenter &center,
                            QObject *context);

// The process's facility: key grabs on the desktop's X display (unavailable elsewhere), the
// user's combinations in the standard user defaults. Created on first use, on the main thread.
KeyboardShortcuts &sharedKeyboardShortcuts();

// What the menu shows for the shortcut of a name ("startListening", ...): the combination in
// effect as the desktop writes it; none when the user cleared it or the name is unknown.
std::optional<QString> shortcutDisplayText(const KeyboardShortcuts &shortcuts, const QString &nameText);

// What the application state's construction does for shortcuts: the migration, then the
// bindings to the application state's operations.
void attachKeyboardShortcuts(AppState &appState, KeyboardShortcuts &shortcuts, UserDefaults &defaults,
                             NotificationCenter &center);

} // namespace orvella
