/*
 * Binds four global key combinations and one notification to operations of the application state.
 * Attaching runs the one-time migration first, then declares the names and registers their
 * handlers. A key release or notification passes through a queued call on the context object
 * before it reaches an action, and the actions hold the application state weakly. The process-wide
 * facility is built on first use, with a backend that grabs keys or, in test mode, normally one
 * that refuses to.
 */
#include "app/AppStateKeyboardShortcuts.h"

#include "app/AppState.h"
#include "os/shortcuts/X11GlobalShortcutBackend.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QPointer>

namespace orvella {

namespace KeyboardShortcutNames {

namespace {
// The modifiers are fixed here, so the names must differ in their letter to get distinct defaults.
KeyboardShortcutName make(const char *text, Qt::Key key)
{
    return {QString::fromLatin1(text), QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, key))};
}
} // namespace

const KeyboardShortcutName &startListening()
{
    static const auto name = make("startListening", Qt::Key_R);
    return name;
}
const KeyboardShortcutName &stopListening()
{
    static const auto name = make("stopListening", Qt::Key_S);
    return name;
}
const KeyboardShortcutName &newSession()
{
    static const auto name = make("newSession", Qt::Key_N);
    return name;
}
const KeyboardShortcutName &openLibrary()
{
    static const auto name = make("openLibrary", Qt::Key_L);
    return name;
}
// Setup declares exactly these names and shortcutDisplayText() searches them, so a new shortcut
// has to be added here as well to be declared and shown.
QList<KeyboardShortcutName> all() { return {startListening(), stopListening(), newSession(), openLibrary()}; }

} // namespace KeyboardShortcutNames

KeyboardShortcutActions KeyboardShortcutActions::forAppState(AppState &appState)
{
    QPointer<AppState> state(&appState);
    KeyboardShortcutActions actions;
    // Without the state this yields a default ServiceState, so the start handler still has a value
    // to test.
    actions.serviceState = [state] { return state ? state->serviceState() : core::ServiceState(); };
    actions.startSession = [state](bool isNewSession) {
        if (state)
            state->startSession(isNewSession);
    };
    actions.pauseSession = [state] {
        if (state)
            state->pauseSession();
    };
    actions.startNewSession = [state] {
        if (state)
            state->startNewSession();
    };
    actions.openLibrary = [state] {
        if (state)
            state->setShouldOpenLibrary(true);
    };
    return actions;
}

void migrateKeyboardShortcutsIfNeeded(KeyboardShortcuts &shortcuts, UserDefaults &defaults)
{
    const QString key = QStringLiteral("keyboardShortcutsMigration");
    // A missing entry reads as 0 and lets the migration run. The 1 is written last, so a run cut
    // short is repeated at the next call.
    if (defaults.value(key, 0).toInt() > 0)
        return;
    shortcuts.reset({KeyboardShortcutNames::stopListening()});
    shortcuts.reset({KeyboardShortcutNames::openLibrary()});
    defaults.remove(KeyboardShortcuts::userDefaultsKey(QStringLiteral("toggleListening")));
    defaults.setValue(key, 1);
}

void setupKeyboardShortcuts(KeyboardShortcuts &shortcuts, KeyboardShortcutActions actions, NotificationCenter &center,
                            QObject *context)
{
    QPointer<QObject> guard(context);
    // Wraps an action for later use. The guard is tested when the shortcut fires, and Qt discards
    // a call still queued when the context object is destroyed.
    const auto queue = [guard](std::function<void()> action) {
        return [guard, action = std::move(action)] {
            if (!guard)
                return;
            // A shortcut never blocks event handling while a recording starts or stops.
            QMetaObject::invokeMethod(guard.data(), action, Qt::QueuedConnection);
        };
    };
    // The service state is read when the queued call runs, not when the key is released. Of two
    // quick presses, the second therefore returns early if the first has already set the service
    // running or downloading a model.
    const auto startListening = [actions] {
        const auto state = actions.serviceState ? actions.serviceState() : core::ServiceState();
        if (state.isRunning() || state.isDownloadingModel())
            return;
        if (actions.startSession)
            actions.startSession(false);
    };
    for (const auto &name : KeyboardShortcutNames::all())
        shortcuts.declare(name);
    shortcuts.onKeyUp(KeyboardShortcutNames::startListening(), queue(startListening));
    // The notification takes the same queued path as the key, so the check for a running service
    // covers it too.
    center.addObserver(NotificationNames::startListening(), context, [run = queue(startListening)](const Notification &) { run(); });
    // No state is tested here, unlike for starting: pauseSession() is called whatever the service
    // is doing.
    shortcuts.onKeyUp(KeyboardShortcutNames::stopListening(), queue([actions] {
                          if (actions.pauseSession)
                              actions.pauseSession();
                      }));
    shortcuts.onKeyUp(KeyboardShortcutNames::newSession(), queue([actions] {
                          if (actions.startNewSession)
                              actions.startNewSession();
                      }));
    shortcuts.onKeyUp(KeyboardShortcutNames::openLibrary(), queue([actions] {
                          if (actions.openLibrary)
                              actions.openLibrary();
                      }));
}

namespace {
// Tests never grab keys on the display they share: in test mode the facility keeps its names
// and the user's combinations, and grabs nothing.
class TestModeShortcutBackend final : public GlobalShortcutBackend
{
public:
    bool isAvailable() const override { return false; }
    QString unavailableReason() const override { return QStringLiteral("Global shortcuts are off in test mode."); }
    bool grab(QKeyCombination) override { return false; }
    void ungrab(QKeyCombination) override {}
};

// Outside test mode, always. In test mode only on the test session's own X server, and only
// when the test asks for it (an end-to-end test of the shortcuts): nobody else sees that display.
bool grabsKeysOnThisDisplay()
{
    // Only the variable's presence counts, so ORVELLA_TEST_MODE=0 is test mode as well.
    if (!qEnvironmentVariableIsSet("ORVELLA_TEST_MODE"))
        return true;
    // With the grab variable at 1 and the test display at :99, a DISPLAY of :99 gives true and :0
    // gives false. The test for an empty value keeps two unset variables from passing as equal.
    const QByteArray privateDisplay = qgetenv("ORVELLA_TEST_DISPLAY");
    return qEnvironmentVariableIntValue("ORVELLA_TEST_GRAB_SHORTCUTS") == 1 && !privateDisplay.isEmpty()
        && qgetenv("DISPLAY") == privateDisplay;
}
} // namespace

KeyboardShortcuts &sharedKeyboardShortcuts()
{
    // Never destroyed: the X server drops the grabs when the process ends.
    static auto *shortcuts = new KeyboardShortcuts(
        grabsKeysOnThisDisplay() ? std::shared_ptr<GlobalShortcutBackend>(std::make_shared<os::X11GlobalShortcutBackend>())
                                 : std::make_shared<TestModeShortcutBackend>(),
        UserDefaults::standard());
    return *shortcuts;
}

std::optional<QString> shortcutDisplayText(const KeyboardShortcuts &shortcuts, const QString &nameText)
{
    for (const KeyboardShortcutName &name : KeyboardShortcutNames::all()) {
        if (name.text != nameText)
            continue;
        const std::optional<QKeySequence> sequence = shortcuts.shortcut(name);
        // A missing combination and an empty one are treated alike, so the menu never receives an
        // empty text.
        if (!sequence || sequence->isEmpty())
            return std::nullopt;
        return sequence->toString(QKeySequence::NativeText);
    }
    return std::nullopt;
}

void attachKeyboardShortcuts(AppState &appState, KeyboardShortcuts &shortcuts, UserDefaults &defaults, NotificationCenter &center)
{
    migrateKeyboardShortcutsIfNeeded(shortcuts, defaults);
    // The application state is also the context object, so its destruction ends the delivery of
    // queued actions.
    setupKeyboardShortcuts(shortcuts, KeyboardShortcutActions::forAppState(appState), center, &appState);
}

} // namespace orvella
