#include "os/shortcuts/X11GlobalShortcutBackend.h"

#include "platform/Logger.h"

#include <QKeySequence>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace orvella::os {

namespace {

const Logger &shortcutLog()
{
    static const Logger log(QStringLiteral("GlobalShortcuts"));
    return log;
}

// Lock keys must not decide whether a shortcut fires, so each grab is repeated with them.
constexpr quint16 kNumLock = XCB_MOD_MASK_2;
constexpr quint16 kCapsLock = XCB_MOD_MASK_LOCK;
constexpr quint16 kLockVariants[] = {0, kNumLock, kCapsLock, kNumLock | kCapsLock};
constexpr quint16 kRelevantModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

quint16 xModifiers(Qt::KeyboardModifiers modifiers)
{
    quint16 result = 0;
    if (modifiers & Qt::ShiftModifier)
        result |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        result |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        result |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        result |= XCB_MOD_MASK_4;
    return result;
}

} // namespace

X11GlobalShortcutBackend::X11GlobalShortcutBackend(std::optional<QString> displayName, QObject *parent)
    : GlobalShortcutBackend(parent)
{
    const QString display = displayName ? *displayName : qEnvironmentVariable("DISPLAY");
    if (!displayName && qEnvironmentVariable("XDG_SESSION_TYPE") == QStringLiteral("wayland")) {
        m_unavailableReason = tr("Global keyboard shortcuts are not available in a Wayland session.");
        return;
    }
    if (display.isEmpty()) {
        m_unavailableReason = tr("Global keyboard shortcuts need an X11 desktop; none was found.");
        return;
    }
    int screenNumber = 0;
    const QByteArray name = display.toLocal8Bit();
    xcb_connection_t *connection = xcb_connect(name.constData(), &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        m_unavailableReason = tr("Global keyboard shortcuts need an X11 desktop; the display could not be opened.");
        return;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        m_unavailableReason = tr("Global keyboard shortcuts need an X11 desktop; the display has no screen.");
        return;
    }
    m_connection = connection;
    m_root = screens.data->root;
    m_keySymbols = xcb_key_symbols_alloc(m_connection);
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11GlobalShortcutBackend::readEvents);
}

X11GlobalShortcutBackend::~X11GlobalShortcutBackend()
{
    m_notifier.reset();
    if (m_keySymbols)
        xcb_key_symbols_free(m_keySymbols);
    if (m_connection)
        xcb_disconnect(m_connection); // releases every grab of this connection
}

quint32 X11GlobalShortcutBackend::keySymbol(Qt::Key key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return quint32(key - Qt::Key_A) + 0x61; // lower-case letter symbols
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde)
        return quint32(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return 0xffbe + quint32(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Tab: return 0xff09;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Enter: return 0xff8d;
    case Qt::Key_Insert: return 0xff63;
    case Qt::Key_Delete: return 0xffff;
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    default: return 0;
    }
}

std::optional<X11GlobalShortcutBackend::Grab> X11GlobalShortcutBackend::resolve(QKeyCombination combination) const
{
    if (!m_connection)
        return std::nullopt;
    const quint32 symbol = keySymbol(combination.key());
    if (!symbol)
        return std::nullopt;
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(m_keySymbols, symbol);
    if (!codes)
        return std::nullopt;
    const quint8 keycode = codes[0];
    std::free(codes);
    if (keycode == XCB_NO_SYMBOL)
        return std::nullopt;
    return Grab{combination, keycode, xModifiers(combination.keyboardModifiers())};
}

bool X11GlobalShortcutBackend::grabKey(quint8 keycode, quint16 modifiers, bool grab)
{
    bool ok = true;
    for (quint16 locks : kLockVariants) {
        const auto cookie = grab ? xcb_grab_key_checked(m_connection, 1, m_root, modifiers | locks, keycode, XCB_GRAB_MODE_ASYNC,
                                                        XCB_GRAB_MODE_ASYNC)
                                 : xcb_ungrab_key_checked(m_connection, keycode, m_root, modifiers | locks);
        if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookie)) {
            ok = false;
            std::free(error);
        }
    }
    xcb_flush(m_connection);
    // Checking the requests may have read pending key events off the socket.
    readEvents();
    return ok;
}

bool X11GlobalShortcutBackend::grab(QKeyCombination combination)
{
    const auto resolved = resolve(combination);
    if (!resolved)
        return false;
    if (!grabKey(resolved->keycode, resolved->modifiers, true)) {
        grabKey(resolved->keycode, resolved->modifiers, false);
        shortcutLog().warning(QStringLiteral("Could not register the global shortcut ")
                              + QKeySequence(combination).toString(QKeySequence::PortableText)
                              + QStringLiteral(": another application holds it"));
        return false;
    }
    m_grabs.append(*resolved);
    return true;
}

void X11GlobalShortcutBackend::ungrab(QKeyCombination combination)
{
    for (qsizetype i = m_grabs.size() - 1; i >= 0; --i) {
        if (m_grabs.at(i).combination != combination)
            continue;
        const auto grab = m_grabs.takeAt(i);
        m_pressed.remove(grab.keycode);
        grabKey(grab.keycode, grab.modifiers, false);
    }
}

void X11GlobalShortcutBackend::readEvents()
{
    if (!m_connection)
        return;
    QList<QKeyCombination> released;
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        const auto type = event->response_type & ~0x80;
        if (type == XCB_KEY_PRESS) {
            // The modifiers count when the key goes down; they are often let go before it.
            const auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
            const quint16 state = key->state & kRelevantModifiers;
            for (const auto &grab : std::as_const(m_grabs))
                if (grab.keycode == key->detail && grab.modifiers == state)
                    m_pressed.insert(key->detail, grab.combination);
        } else if (type == XCB_KEY_RELEASE) {
            const auto *key = reinterpret_cast<xcb_key_release_event_t *>(event);
            if (const auto pressed = m_pressed.find(key->detail); pressed != m_pressed.end()) {
                released.append(pressed.value());
                m_pressed.erase(pressed);
            }
        }
        std::free(event);
    }
    if (xcb_connection_has_error(m_connection)) {
        shortcutLog().error(QStringLiteral("The connection to the X server was lost; global shortcuts stop working"));
        m_notifier.reset();
    }
    for (const auto &combination : released)
        emit this->released(combination);
}

} // namespace orvella::os
