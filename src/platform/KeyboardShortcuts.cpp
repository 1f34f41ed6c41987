#include "platform/KeyboardShortcuts.h"

#include "platform/UserDefaults.h"

#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QSignalBlocker>

namespace orvella {

namespace {
// A recorder's focus and keys. While it has the keyboard focus it listens: the global shortcuts
// are let go (`listening`), so a combination another action holds reaches the field instead of
// running that action. Escape cancels the recording, as in any shortcut field: the recorder
// shows the stored combination again and gives up the focus (recorded, a bare Escape would be
// grabbed from every other program on the desktop).
class RecorderKeys final : public QObject
{
public:
    RecorderKeys(QKeySequenceEdit *edit, std::function<QKeySequence()> stored, std::function<void(bool)> listening)
        : QObject(edit)
        , m_stored(std::move(stored))
        , m_listening(std::move(listening))
    {
        edit->installEventFilter(this);
    }
    ~RecorderKeys() override { setListening(false); }

    // Keys have been pressed since the last finished recording.
    bool isRecording() const { return m_recording; }
    void finishRecording() { m_recording = false; }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn:
            setListening(true);
            return false;
        case QEvent::FocusOut:
            // The field finishes its recording as it loses the focus (editingFinished).
            setListening(false);
            return false;
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
            break;
        default:
            return false;
        }
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) {
            if (event->type() == QEvent::KeyPress)
                m_recording = true;
            return false;
        }
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept(); // the window's own Escape waits for the next press
            return true;
        }
        m_recording = false;
        // Cast only here: the filter also sees the field's last events while it is being
        // destroyed, when it is no longer a key sequence field.
        auto *edit = static_cast<QKeySequenceEdit *>(watched);
        showStored(edit);
        edit->clearFocus();
        return true;
    }

private:
    void showStored(QKeySequenceEdit *edit)
    {
        const QSignalBlocker quiet(edit);
        edit->setKeySequence(m_stored());
    }
    void setListening(bool listening)
    {
        if (listening == m_isListening)
            return;
        m_isListening = listening;
        m_listening(listening);
    }

    std::function<QKeySequence()> m_stored;
    std::function<void(bool)> m_listening;
    bool m_recording = false;
    bool m_isListening = false;
};
} // namespace

KeyboardShortcuts::KeyboardShortcuts(std::shared_ptr<GlobalShortcutBackend> backend, UserDefaults &defaults, QObject *parent)
    : QObject(parent)
    , m_backend(std::move(backend))
    , m_defaults(defaults)
{
    if (m_backend)
        connect(m_backend.get(), &GlobalShortcutBackend::released, this, &KeyboardShortcuts::handleReleased);
}

KeyboardShortcuts::~KeyboardShortcuts()
{
    if (m_backend)
        for (const auto &combination : std::as_const(m_grabbed))
            m_backend->ungrab(combination);
}

QString KeyboardShortcuts::userDefaultsKey(const QString &nameText) { return QStringLiteral("KeyboardShortcuts_") + nameText; }

QString KeyboardShortcuts::unavailableReason() const
{
    if (!m_backend)
        return tr("Global keyboard shortcuts are not available on this desktop.");
    return m_backend->isAvailable() ? QString() : m_backend->unavailableReason();
}

void KeyboardShortcuts::declare(const KeyboardShortcutName &name)
{
    if (!m_names.contains(name.text))
        m_names.insert(name.text, name);
}

void KeyboardShortcuts::onKeyUp(const KeyboardShortcutName &name, std::function<void()> handler)
{
    declare(name);
    m_handlers[name.text].push_back(std::move(handler));
    apply(name.text);
}

void KeyboardShortcuts::reset(const QList<KeyboardShortcutName> &names)
{
    for (const auto &name : names) {
        declare(name);
        m_defaults.remove(userDefaultsKey(name.text));
        apply(name.text);
        emit shortcutChanged(name.text);
    }
}

std::optional<QKeySequence> KeyboardShortcuts::shortcut(const KeyboardShortcutName &name) const
{
    const auto key = userDefaultsKey(name.text);
    if (!m_defaults.contains(key)) {
        const auto declared = m_names.constFind(name.text);
        return declared != m_names.constEnd() ? declared->defaultShortcut : name.defaultShortcut;
    }
    const auto stored = QKeySequence::fromString(m_defaults.string(key), QKeySequence::PortableText);
    if (stored.isEmpty())
        return std::nullopt;
    return stored;
}

void KeyboardShortcuts::setShortcut(const KeyboardShortcutName &name, const std::optional<QKeySequence> &shortcut)
{
    declare(name);
    // Only the first chord of a sequence can be a system-wide shortcut.
    const QString text = shortcut && !shortcut->isEmpty() ? QKeySequence((*shortcut)[0]).toString(QKeySequence::PortableText) : QString();
    m_defaults.setValue(userDefaultsKey(name.text), text);
    apply(name.text);
    emit shortcutChanged(name.text);
}

QKeySequenceEdit *KeyboardShortcuts::makeRecorder(const KeyboardShortcutName &name, QWidget *parent)
{
    declare(name);
    auto *edit = new QKeySequenceEdit(parent);
    edit->setObjectName(QStringLiteral("shortcutRecorder_") + name.text);
    edit->setClearButtonEnabled(true);
    if (const auto current = shortcut(name))
        edit->setKeySequence(*current);
    QPointer<KeyboardShortcuts> self(this);
    auto *keys = new RecorderKeys(
        edit, [self, name] { return self ? self->shortcut(name).value_or(QKeySequence()) : QKeySequence(); },
        [self, recorder = static_cast<const QObject *>(edit)](bool listening) {
            if (self)
                self->setRecorderListening(recorder, listening);
        });
    connect(edit, &QKeySequenceEdit::editingFinished, edit, [self, edit, keys, name] {
        keys->finishRecording();
        if (!self)
            return;
        const auto recorded = edit->keySequence();
        const QKeySequence stored = self->shortcut(name).value_or(QKeySequence());
        // Modifiers pressed and let go record nothing; the stored combination stays (the clear
        // button is how a combination is removed).
        if (recorded.isEmpty()) {
            const QSignalBlocker quiet(edit);
            edit->setKeySequence(stored);
            return;
        }
        const QKeySequence chosen(recorded[0]);
        if (chosen == stored)
            return;
        // One combination runs one action: a combination another name holds is refused.
        if (const auto holder = self->holderOf(chosen, name)) {
            const QSignalBlocker quiet(edit);
            edit->setKeySequence(stored);
            emit self->shortcutRefused(name.text, *holder);
            return;
        }
        self->setShortcut(name, chosen);
    });
    connect(edit, &QKeySequenceEdit::keySequenceChanged, edit, [self, keys, name](const QKeySequence &sequence) {
        // The clear button empties the field without finishing an edit; a recording empties it
        // too, as it begins, and that is no choice yet.
        if (self && sequence.isEmpty() && !keys->isRecording())
            self->setShortcut(name, std::nullopt);
    });
    return edit;
}

std::optional<QString> KeyboardShortcuts::holderOf(const QKeySequence &combination, const KeyboardShortcutName &except) const
{
    for (const KeyboardShortcutName &other : m_names) {
        if (other.text != except.text && shortcut(other) == combination)
            return other.text;
    }
    return std::nullopt;
}

bool KeyboardShortcuts::isRegistered(const KeyboardShortcutName &name) const { return m_grabbed.contains(name.text); }

void KeyboardShortcuts::setRecorderListening(const QObject *recorder, bool listening)
{
    const bool was = isListening();
    if (listening)
        m_listeningRecorders.insert(recorder);
    else
        m_listeningRecorders.remove(recorder);
    if (was == isListening())
        return;
    if (isListening()) {
        // Let go of every combination while a recorder listens, so the key goes to it.
        if (m_backend && m_backend->isAvailable()) {
            QList<QKeyCombination> released;
            for (const auto &combination : std::as_const(m_grabbed)) {
                if (!released.contains(combination)) {
                    released.append(combination);
                    m_backend->ungrab(combination);
                }
            }
        }
        m_grabbed.clear();
    } else {
        for (auto it = m_handlers.cbegin(); it != m_handlers.cend(); ++it)
            apply(it.key());
    }
    emit listeningChanged(isListening());
}

void KeyboardShortcuts::apply(const QString &nameText)
{
    if (!m_backend || !m_backend->isAvailable())
        return;
    if (const auto previous = m_grabbed.constFind(nameText); previous != m_grabbed.constEnd()) {
        const auto combination = *previous;
        m_grabbed.erase(previous);
        // Another name may share the combination; it keeps its grab.
        bool shared = false;
        for (const auto &other : std::as_const(m_grabbed))
            shared = shared || other == combination;
        if (!shared)
            m_backend->ungrab(combination);
    }
    if (m_handlers.value(nameText).empty() || isListening())
        return;
    const auto current = shortcut(m_names.value(nameText));
    if (!current || current->isEmpty())
        return;
    const auto combination = (*current)[0];
    bool alreadyGrabbed = false;
    for (const auto &other : std::as_const(m_grabbed))
        alreadyGrabbed = alreadyGrabbed || other == combination;
    if (alreadyGrabbed || m_backend->grab(combination))
        m_grabbed.insert(nameText, combination);
}

void KeyboardShortcuts::handleReleased(QKeyCombination combination)
{
    // A desktop that keeps delivering a combination let go of: no action runs while recording.
    if (isListening())
        return;
    QStringList names;
    for (auto it = m_grabbed.cbegin(); it != m_grabbed.cend(); ++it)
        if (it.value() == combination)
            names.append(it.key());
    for (const auto &name : names) {
        const auto handlers = m_handlers.value(name);
        for (const auto &handler : handlers)
            handler();
    }
}

} // namespace orvella
