#include "platform/KeyboardShortcuts.h"

#include "platform/UserDefaults.h"

#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QSignalBlocker>

namespace orvella {

namespace {
// Escape in a recorder cancels the recording, as in any shortcut field: the recorder shows the
// stored combination again and gives up the focus. Recorded, a bare Escape would be grabbed
// from every other program on the desktop.
class RecorderEscape final : public QObject
{
public:
    RecorderEscape(QKeySequenceEdit *edit, std::function<QKeySequence()> stored)
        : QObject(edit)
        , m_stored(std::move(stored))
    {
        edit->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier)
            return false;
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept(); // the window's own Escape waits for the next press
            return true;
        }
        auto *edit = static_cast<QKeySequenceEdit *>(watched);
        {
            const QSignalBlocker quiet(edit);
            edit->setKeySequence(m_stored());
        }
        edit->clearFocus();
        return true;
    }

private:
    std::function<QKeySequence()> m_stored;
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
    new RecorderEscape(edit, [self, name] { return self ? self->shortcut(name).value_or(QKeySequence()) : QKeySequence(); });
    connect(edit, &QKeySequenceEdit::editingFinished, edit, [self, edit, name] {
        if (!self)
            return;
        const auto recorded = edit->keySequence();
        const std::optional<QKeySequence> chosen = recorded.isEmpty() ? std::nullopt : std::optional(QKeySequence(recorded[0]));
        // One combination runs one action: a combination another name holds is refused.
        if (const auto holder = chosen ? self->holderOf(*chosen, name) : std::nullopt) {
            const QSignalBlocker quiet(edit);
            edit->setKeySequence(self->shortcut(name).value_or(QKeySequence()));
            emit self->shortcutRefused(name.text, *holder);
            return;
        }
        self->setShortcut(name, chosen);
    });
    connect(edit, &QKeySequenceEdit::keySequenceChanged, edit, [self, edit, name](const QKeySequence &sequence) {
        // The clear button empties the field without finishing an edit.
        if (self && sequence.isEmpty() && !edit->hasFocus())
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
    if (m_handlers.value(nameText).empty())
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
