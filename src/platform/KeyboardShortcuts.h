#pragma once

#include "platform/GlobalShortcutBackend.h"

#include <QHash>
#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QKeySequenceEdit;
class QWidget;

namespace orvella {

class UserDefaults;

// A shortcut name: the text the user's choice is stored under, and its default combination.
struct KeyboardShortcutName
{
    QString text;
    QKeySequence defaultShortcut;
};

// The global keyboard-shortcut facility: declared names, the user's combination for each
// (stored in the user defaults under "KeyboardShortcuts_<name>"; an empty text means the user
// cleared it), handlers run when a name's combination is released, and a recorder control.
// A changed combination takes effect for the bound handler at once. Main thread.
class KeyboardShortcuts : public QObject
{
    Q_OBJECT
public:
    KeyboardShortcuts(std::shared_ptr<GlobalShortcutBackend> backend, UserDefaults &defaults, QObject *parent = nullptr);
    ~KeyboardShortcuts() override;

    static QString userDefaultsKey(const QString &nameText);

    bool isAvailable() const { return m_backend && m_backend->isAvailable(); }
    // Why shortcuts do not work here; empty while they do.
    QString unavailableReason() const;

    // Makes the name known with its default; declaring again changes nothing.
    void declare(const KeyboardShortcutName &name);
    // Runs `handler` each time the name's combination is released.
    void onKeyUp(const KeyboardShortcutName &name, std::function<void()> handler);
    // Forgets the user's combinations of these names: their defaults apply again.
    void reset(const QList<KeyboardShortcutName> &names);

    // The combination in effect for the name: the user's, else the default; none when the
    // user cleared it.
    std::optional<QKeySequence> shortcut(const KeyboardShortcutName &name) const;
    // Stores the user's combination (none clears it) and applies it at once.
    void setShortcut(const KeyboardShortcutName &name, const std::optional<QKeySequence> &shortcut);

    // A recorder showing the name's combination; a recorded or cleared combination is stored
    // and applied at once. A combination that another declared name holds is refused: the
    // recorder goes back to the name's combination and `shortcutRefused` names the holder.
    // While a recorder has the keyboard focus no global shortcut is grabbed and none runs.
    QKeySequenceEdit *makeRecorder(const KeyboardShortcutName &name, QWidget *parent = nullptr);

    // Whether a recorder listens (has the keyboard focus) now.
    bool isListening() const { return !m_listeningRecorders.isEmpty(); }

    // The declared name other than `except` whose combination is `combination`.
    std::optional<QString> holderOf(const QKeySequence &combination, const KeyboardShortcutName &except) const;

    // Whether the name's combination is grabbed now.
    bool isRegistered(const KeyboardShortcutName &name) const;

signals:
    void shortcutChanged(const QString &nameText);
    // A recorder's combination was refused because `holderNameText` has it.
    void shortcutRefused(const QString &nameText, const QString &holderNameText);
    void listeningChanged(bool listening);

private:
    void apply(const QString &nameText);
    void setRecorderListening(const QObject *recorder, bool listening);
    void handleReleased(QKeyCombination combination);

    std::shared_ptr<GlobalShortcutBackend> m_backend;
    UserDefaults &m_defaults;
    QHash<QString, KeyboardShortcutName> m_names;
    // Filled by onKeyUp(); every handler of a name runs when its combination is released.
    QHash<QString, std::vector<std::function<void()>>> m_handlers;
    // What is grabbed for each name that has a handler.
    QHash<QString, QKeyCombination> m_grabbed;
    // The recorders that have the keyboard focus (one at a time, but a window's focus may move
    // before the old recorder hears of it).
    QSet<const QObject *> m_listeningRecorders;
};

} // namespace orvella
