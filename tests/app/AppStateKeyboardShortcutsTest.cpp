/*
 * Drives the session shortcuts through a fake backend. bind() builds them over a settings file in
 * a temporary directory, migrates that file, then attaches actions that just write their name into
 * `calls`. A test releases a combination at the backend or posts the matching notification, and
 * must then call pump(), because handlers queue their action instead of running it. Stored choices
 * live in `defaults`, which outlasts a second bind(), so a test can play a later launch.
 */
#include "app/AppStateKeyboardShortcuts.h"

#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/FakeGlobalShortcutBackend.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeySequenceEdit>
#include <QTemporaryDir>

using namespace orvella;
using test::FakeGlobalShortcutBackend;

namespace {

const auto kCtrlAlt = Qt::ControlModifier | Qt::AltModifier;

class ShortcutFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test gets as far as
        // using a null `defaults`.
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.ini")));
    }

    void bind(bool available = true)
    {
        backend = std::make_shared<FakeGlobalShortcutBackend>(available);
        shortcuts = std::make_unique<KeyboardShortcuts>(backend, *defaults);
        KeyboardShortcutActions actions;
        // The state is read when a handler asks for it, so a test can assign `state` after bind()
        // and still change the outcome.
        actions.serviceState = [this] { return state; };
        actions.startSession = [this](bool isNewSession) { calls.append(isNewSession ? "startSession(new)" : "startSession"); };
        actions.pauseSession = [this] { calls.append("pauseSession"); };
        actions.startNewSession = [this] { calls.append("startNewSession"); };
        actions.openLibrary = [this] { calls.append("openLibrary"); };
        // Migration comes before the setup, so that outdated stored combinations are already dealt
        // with when the handlers are attached.
        migrateKeyboardShortcutsIfNeeded(*shortcuts, *defaults);
        setupKeyboardShortcuts(*shortcuts, actions, center, &context);
    }

    void pump()
    {
        // Several passes leave room for an event that a handled event queues in turn.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<FakeGlobalShortcutBackend> backend;
    std::unique_ptr<KeyboardShortcuts> shortcuts;
    NotificationCenter center;
    // Declared after `center` and `shortcuts`, so it is destroyed before either of them.
    QObject context;
    core::ServiceState state;
    QStringList calls;
};

} // namespace

TEST_F(ShortcutFixture, DefaultsAreCtrlAltLetters)
{
    bind();
    struct Case { KeyboardShortcutName name; const char *text; Qt::Key key; };
    for (const auto &c : {Case{KeyboardShortcutNames::startListening(), "startListening", Qt::Key_R},
                          Case{KeyboardShortcutNames::stopListening(), "stopListening", Qt::Key_S},
                          Case{KeyboardShortcutNames::newSession(), "newSession", Qt::Key_N},
                          Case{KeyboardShortcutNames::openLibrary(), "openLibrary", Qt::Key_L}}) {
        // Stored choices are keyed by this text, as in KeyboardShortcuts_newSession, so changing
        // it would lose what the user had chosen.
        EXPECT_EQ(c.name.text, QString::fromLatin1(c.text));
        // Nothing is stored in the fresh settings file, so the lookup must supply the default; the
        // check after it shows that the combination was also grabbed.
        EXPECT_EQ(shortcuts->shortcut(c.name), QKeySequence(QKeyCombination(kCtrlAlt, c.key))) << c.text;
        EXPECT_TRUE(backend->grabbed.contains(QKeyCombination(kCtrlAlt, c.key))) << c.text;
    }
}

TEST_F(ShortcutFixture, StartListeningDependsOnTheServiceState)
{
    bind();
    struct Case { core::ServiceState state; bool starts; };
    for (const auto &c : {Case{core::ServiceState(), true}, Case{core::ServiceState::running(true), false},
                          Case{core::ServiceState::running(false), false}, Case{core::ServiceState::downloadingModel(0.5), false},
                          Case{core::ServiceState::error(QStringLiteral("failed")), true}}) {
        calls.clear();
        state = c.state;
        backend->release(QKeyCombination(kCtrlAlt, Qt::Key_R));
        EXPECT_TRUE(calls.isEmpty()); // handlers only queue their action
        pump();
        // Only the idle and error states start anything. The expected text lacks "(new)", so the
        // action must also have been given false for isNewSession.
        EXPECT_EQ(calls, c.starts ? QStringList{"startSession"} : QStringList{}) << int(c.state.kind());
    }

    // The application's notification does exactly what the shortcut does, whoever posts it.
    calls.clear();
    state = core::ServiceState();
    center.post(NotificationNames::startListening(), QVariant::fromValue(42));
    pump();
    EXPECT_EQ(calls, QStringList{"startSession"});
}

TEST_F(ShortcutFixture, EachShortcutRunsItsAction)
{
    bind();
    backend->release(QKeyCombination(kCtrlAlt, Qt::Key_S));
    backend->release(QKeyCombination(kCtrlAlt, Qt::Key_N));
    backend->release(QKeyCombination(kCtrlAlt, Qt::Key_L));
    backend->release(QKeyCombination(kCtrlAlt, Qt::Key_X)); // not a shortcut
    pump();
    // The actions run in the order of the releases, and the unassigned X adds nothing.
    EXPECT_EQ(calls, (QStringList{"pauseSession", "startNewSession", "openLibrary"}));
}

TEST_F(ShortcutFixture, RecordedCombinationTakesEffectAtOnce)
{
    bind();
    const QKeyCombination chosen(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_O);
    shortcuts->setShortcut(KeyboardShortcutNames::openLibrary(), QKeySequence(chosen));
    backend->release(QKeyCombination(kCtrlAlt, Qt::Key_L));
    backend->release(chosen);
    pump();
    // Two combinations were released but one call is expected: the old one stopped working as soon
    // as the new one was set.
    EXPECT_EQ(calls, QStringList{"openLibrary"});
    EXPECT_FALSE(backend->grabbed.contains(QKeyCombination(kCtrlAlt, Qt::Key_L)));

    // Cleared: the name has no combination at all.
    shortcuts->setShortcut(KeyboardShortcutNames::openLibrary(), std::nullopt);
    // A cleared shortcut differs from one never set, for which the lookup would return the default
    // Ctrl+Alt+L.
    EXPECT_EQ(shortcuts->shortcut(KeyboardShortcutNames::openLibrary()), std::nullopt);
    EXPECT_FALSE(shortcuts->isRegistered(KeyboardShortcutNames::openLibrary()));

    // The recorder shows and stores the combination.
    auto *recorder = shortcuts->makeRecorder(KeyboardShortcutNames::newSession());
    EXPECT_EQ(recorder->keySequence(), QKeySequence(QKeyCombination(kCtrlAlt, Qt::Key_N)));
    recorder->setKeySequence(QKeySequence(QKeyCombination(kCtrlAlt, Qt::Key_M)));
    // Setting the sequence from code does not emit this signal, which follows real typing, so the
    // test sends it to have the choice stored.
    emit recorder->editingFinished();
    EXPECT_EQ(defaults->string(QStringLiteral("KeyboardShortcuts_newSession")), QStringLiteral("Ctrl+Alt+M"));
    delete recorder;
}

TEST_F(ShortcutFixture, MigrationRunsOnceAndKeepsOtherChoices)
{
    // All four names get the same combination, so the name alone decides what the migration keeps:
    // newSession stays and the other three are removed.
    const QString custom = QStringLiteral("Ctrl+Shift+F5");
    for (const char *name : {"stopListening", "openLibrary", "newSession", "toggleListening"})
        defaults->setValue(KeyboardShortcuts::userDefaultsKey(QString::fromLatin1(name)), custom);
    bind();
    EXPECT_EQ(defaults->value(QStringLiteral("keyboardShortcutsMigration")).toInt(), 1);
    EXPECT_FALSE(defaults->contains(QStringLiteral("KeyboardShortcuts_stopListening")));
    EXPECT_FALSE(defaults->contains(QStringLiteral("KeyboardShortcuts_openLibrary")));
    EXPECT_FALSE(defaults->contains(QStringLiteral("KeyboardShortcuts_toggleListening")));
    EXPECT_EQ(shortcuts->shortcut(KeyboardShortcutNames::newSession()), QKeySequence(custom));
    // With its stored value removed, the name is back at its default.
    EXPECT_EQ(shortcuts->shortcut(KeyboardShortcutNames::stopListening()), QKeySequence(QKeyCombination(kCtrlAlt, Qt::Key_S)));

    // Afterwards a user's choice survives later launches.
    shortcuts->setShortcut(KeyboardShortcutNames::stopListening(), QKeySequence(custom));
    shortcuts.reset();
    // This runs the migration a second time on the same settings. The marker of 1 from the first
    // run makes it spare stopListening, which it removed before.
    bind();
    EXPECT_EQ(shortcuts->shortcut(KeyboardShortcutNames::stopListening()), QKeySequence(custom));
}

TEST_F(ShortcutFixture, DesktopWithoutGlobalShortcutsSaysSo)
{
    // Migration and setup run here as usual, so both have to cope with a backend that grabs
    // nothing.
    bind(false);
    EXPECT_FALSE(shortcuts->isAvailable());
    EXPECT_FALSE(shortcuts->unavailableReason().isEmpty());
    EXPECT_TRUE(backend->grabbed.isEmpty());
    EXPECT_FALSE(shortcuts->isRegistered(KeyboardShortcutNames::startListening()));
    // The stored choices still work as data: the settings can show them.
    EXPECT_EQ(shortcuts->shortcut(KeyboardShortcutNames::startListening()), QKeySequence(QKeyCombination(kCtrlAlt, Qt::Key_R)));
}
