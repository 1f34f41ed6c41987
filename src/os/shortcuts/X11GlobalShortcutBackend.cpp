/*
 * Registers global shortcuts as key grabs on the X root window and reports a shortcut when its key
 * comes up again. The X functions are reached through a table filled by dlopen and dlsym, which
 * backends with the default library files share. The constructor gives up at the first obstacle,
 * leaving a reason and a null connection. Once connected, `grab` and `ungrab` maintain the list of
 * grabs, and `readEvents` matches key presses against it; it runs when the socket has data and
 * after each round of grab requests.
 */
#include "os/shortcuts/X11GlobalShortcutBackend.h"

#include "platform/Logger.h"

#include <QFile>
#include <QKeySequence>
#include <QMutex>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

#include <dlfcn.h>

namespace orvella::os {

// The X client functions the backend calls, from libxcb and its key symbol library. Loaded
// with the first backend: linked with the program, both were loaded and relocated at every
// start, also where no X server is ever asked (a Wayland session, a program without a display).
#define ORVELLA_XCB_FUNCTIONS(core, keySymbols)                                                                       \
    core(xcb_connect) core(xcb_connection_has_error) core(xcb_disconnect) core(xcb_get_setup)                        \
        core(xcb_setup_roots_iterator) core(xcb_screen_next) core(xcb_get_file_descriptor) core(xcb_flush)             \
            core(xcb_grab_key_checked) core(xcb_ungrab_key_checked) core(xcb_request_check) core(xcb_poll_for_event)   \
                keySymbols(xcb_key_symbols_alloc) keySymbols(xcb_key_symbols_free) keySymbols(xcb_key_symbols_get_keycode)

// The pointers are valid only while both libraries stay open. Each backend therefore holds the
// table through a shared pointer, and the last owner to let go closes the libraries.
struct XcbFunctions
{
// decltype takes just the type from the header's declaration, so the program gets no link-time
// reference to the function. The `::` is needed because the member has the same name.
#define ORVELLA_XCB_POINTER(name) decltype(&::name) name = nullptr;
    ORVELLA_XCB_FUNCTIONS(ORVELLA_XCB_POINTER, ORVELLA_XCB_POINTER)
#undef ORVELLA_XCB_POINTER
    void *coreHandle = nullptr;
    void *keySymbolsHandle = nullptr;

    ~XcbFunctions()
    {
        // Closed in the reverse order of loading, as the key symbol library itself builds on
        // libxcb.
        if (keySymbolsHandle)
            ::dlclose(keySymbolsHandle);
        if (coreHandle)
            ::dlclose(coreHandle);
    }

    // The functions of both libraries, or none with the reason in `problem`.
    static std::shared_ptr<const XcbFunctions> load(const X11GlobalShortcutBackend::ClientLibraries &files, QString &problem)
    {
        // Every failing return below drops this object, whose destructor closes whatever was
        // already opened.
        auto functions = std::make_shared<XcbFunctions>();
        const auto open = [&problem](const QString &file) -> void * {
            // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL
            // keeps the library's symbols out of the lookups of libraries loaded afterwards.
            void *handle = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char *reason = ::dlerror();
                problem = QStringLiteral("%1 could not be loaded: %2").arg(file, reason ? QString::fromLocal8Bit(reason) : QString());
            }
            return handle;
        };
        // The second library is not tried when the first fails, so `problem` keeps the first
        // reason.
        if (!(functions->coreHandle = open(files.xcb)) || !(functions->keySymbolsHandle = open(files.keySymbols)))
            return nullptr;
        bool complete = true;
        const auto resolve = [&](void *handle, const char *name, const QString &file) {
            void *function = ::dlsym(handle, name);
            // Only the first missing function is named; the later ones are still looked up but do
            // not overwrite the message.
            if (!function && complete) {
                problem = QStringLiteral("%1 lacks %2").arg(file, QString::fromLatin1(name));
                complete = false;
            }
            return function;
        };
#define ORVELLA_XCB_CORE(name) functions->name = reinterpret_cast<decltype(functions->name)>(resolve(functions->coreHandle, #name, files.xcb));
#define ORVELLA_XCB_KEYSYMS(name)                                                                                     \
    functions->name = reinterpret_cast<decltype(functions->name)>(resolve(functions->keySymbolsHandle, #name, files.keySymbols));
        ORVELLA_XCB_FUNCTIONS(ORVELLA_XCB_CORE, ORVELLA_XCB_KEYSYMS)
#undef ORVELLA_XCB_CORE
#undef ORVELLA_XCB_KEYSYMS
        return complete ? functions : nullptr;
    }
};

namespace {

// The libraries of the default files, loaded once for the whole process.
std::shared_ptr<const XcbFunctions> sharedXcbFunctions(const X11GlobalShortcutBackend::ClientLibraries &files, QString &problem)
{
    const X11GlobalShortcutBackend::ClientLibraries defaults;
    // Differing files get a table of their own on each call, so neither their success nor their
    // failure touches the shared one.
    if (files.xcb != defaults.xcb || files.keySymbols != defaults.keySymbols)
        return XcbFunctions::load(files, problem);
    static QMutex mutex;
    static std::shared_ptr<const XcbFunctions> loaded;
    static QString loadProblem;
    QMutexLocker lock(&mutex);
    // A failure is remembered too: once `loadProblem` has text, later backends receive the same
    // reason without another attempt.
    if (!loaded && loadProblem.isEmpty())
        loaded = XcbFunctions::load(defaults, loadProblem);
    problem = loadProblem;
    return loaded;
}

const Logger &shortcutLog()
{
    static const Logger log(QStringLiteral("GlobalShortcuts"));
    return log;
}

// Lock keys must not decide whether a shortcut fires, so each grab is repeated with them.
constexpr quint16 kNumLock = XCB_MOD_MASK_2;
constexpr quint16 kCapsLock = XCB_MOD_MASK_LOCK;
// X matches a grab's modifiers exactly, so one shortcut takes four grabs. Ctrl+Alt is 0x0C and is
// grabbed as 0x0C, 0x1C with Num Lock, 0x0E with Caps Lock and 0x1E with both.
constexpr quint16 kLockVariants[] = {0, kNumLock, kCapsLock, kNumLock | kCapsLock};
// Applied to an event's state, this drops the lock and mouse button bits, so that the rest can be
// compared with a grab's own modifiers.
constexpr quint16 kRelevantModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// Modifiers outside these four, such as the keypad flag, are dropped without failing the shortcut.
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
    : X11GlobalShortcutBackend(std::move(displayName), ClientLibraries{}, parent)
{
}

X11GlobalShortcutBackend::X11GlobalShortcutBackend(std::optional<QString> displayName, const ClientLibraries &libraries,
                                                   QObject *parent)
    : GlobalShortcutBackend(parent)
{
    const QString display = displayName ? *displayName : qEnvironmentVariable("DISPLAY");
    // Only the display from the environment is subject to this test; a caller that names a display
    // gets it even in a Wayland session.
    if (!displayName && qEnvironmentVariable("XDG_SESSION_TYPE") == QStringLiteral("wayland")) {
        m_unavailableReason = tr("Global keyboard shortcuts are not available in a Wayland session.");
        return;
    }
    if (display.isEmpty()) {
        m_unavailableReason = tr("Global keyboard shortcuts need an X11 desktop; none was found.");
        return;
    }
    QString problem;
    m_xcb = sharedXcbFunctions(libraries, problem);
    if (!m_xcb) {
        shortcutLog().error(QStringLiteral("The X client libraries cannot be used: ") + problem);
        m_unavailableReason = tr("Global keyboard shortcuts need the X client libraries; they could not be loaded.");
        return;
    }
    const XcbFunctions &xcb = *m_xcb;
    int screenNumber = 0;
    const QByteArray name = display.toLocal8Bit();
    xcb_connection_t *connection = xcb.xcb_connect(name.constData(), &screenNumber);
    // xcb_connect reports failure through the connection's error state rather than a null pointer,
    // and a failed connection must still be disconnected to free it.
    if (!connection || xcb.xcb_connection_has_error(connection)) {
        if (connection)
            xcb.xcb_disconnect(connection);
        m_unavailableReason = tr("Global keyboard shortcuts need an X11 desktop; the display could not be opened.");
        return;
    }
    auto screens = xcb.xcb_setup_roots_iterator(xcb.xcb_get_setup(connection));
    // Walks to the screen the display name selects: ":0.1" gives screen number 1, hence one step
    // from the first screen. `rem` reaches 0 when the list is too short.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb.xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb.xcb_disconnect(connection);
        m_unavailableReason = tr("Global keyboard shortcuts need an X11 desktop; the display has no screen.");
        return;
    }
    // Set only after every check has passed, because a non-null connection is what makes the
    // backend count as available.
    m_connection = connection;
    m_root = screens.data->root;
    m_keySymbols = xcb.xcb_key_symbols_alloc(m_connection);
    m_notifier = std::make_unique<QSocketNotifier>(xcb.xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11GlobalShortcutBackend::readEvents);
}

X11GlobalShortcutBackend::~X11GlobalShortcutBackend()
{
    // The notifier watches the connection's descriptor, so it goes before the disconnect closes
    // that. The key symbols were allocated from the connection and are freed while it still
    // exists.
    m_notifier.reset();
    if (m_keySymbols)
        m_xcb->xcb_key_symbols_free(m_keySymbols);
    if (m_connection)
        m_xcb->xcb_disconnect(m_connection); // releases every grab of this connection
}

quint32 X11GlobalShortcutBackend::keySymbol(Qt::Key key)
{
    // Letters must be tested before the printable range below, which contains them. Qt::Key_C is
    // 0x43 and becomes 0x63, the symbol of the unshifted key.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return quint32(key - Qt::Key_A) + 0x61; // lower-case letter symbols
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde)
        return quint32(key);
    // Function key symbols are consecutive: F5 gives 0xffbe + 4 = 0xffc2.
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

// Gives none without a connection, for a key that has no symbol here, and for a symbol the current
// keyboard layout has on no key.
std::optional<X11GlobalShortcutBackend::Grab> X11GlobalShortcutBackend::resolve(QKeyCombination combination) const
{
    if (!m_connection)
        return std::nullopt;
    const quint32 symbol = keySymbol(combination.key());
    if (!symbol)
        return std::nullopt;
    xcb_keycode_t *codes = m_xcb->xcb_key_symbols_get_keycode(m_keySymbols, symbol);
    if (!codes)
        return std::nullopt;
    // A symbol may sit on several keys; only the first one listed is used. The list is allocated
    // by the library and belongs to the caller.
    const quint8 keycode = codes[0];
    std::free(codes);
    if (keycode == XCB_NO_SYMBOL)
        return std::nullopt;
    return Grab{combination, keycode, xModifiers(combination.keyboardModifiers())};
}

// Sends the request for all four lock variants and waits for the server's verdict on each. A
// refusal does not stop the loop, so after false some variants may be grabbed; undoing them is
// left to the caller.
bool X11GlobalShortcutBackend::grabKey(quint8 keycode, quint16 modifiers, bool grab)
{
    bool ok = true;
    for (quint16 locks : kLockVariants) {
        const auto cookie = grab ? m_xcb->xcb_grab_key_checked(m_connection, 1, m_root, modifiers | locks, keycode, XCB_GRAB_MODE_ASYNC,
                                                        XCB_GRAB_MODE_ASYNC)
                                 : m_xcb->xcb_ungrab_key_checked(m_connection, keycode, m_root, modifiers | locks);
        if (xcb_generic_error_t *error = m_xcb->xcb_request_check(m_connection, cookie)) {
            ok = false;
            std::free(error);
        }
    }
    m_xcb->xcb_flush(m_connection);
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
        // Another client may hold just one of the lock variants, in which case the others were
        // granted and have to be given back. Ungrabbing a variant that was not granted does
        // nothing.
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
    // Runs backwards so that removing an entry does not shift those still to be visited; a
    // combination grabbed twice loses both entries.
    for (qsizetype i = m_grabs.size() - 1; i >= 0; --i) {
        if (m_grabs.at(i).combination != combination)
            continue;
        // Taken off the lists before the request, since `grabKey` reads events at its end and must
        // no longer match this shortcut there.
        const auto grab = m_grabs.takeAt(i);
        m_pressed.remove(grab.keycode);
        grabKey(grab.keycode, grab.modifiers, false);
    }
}

// Handles everything that is queued. Since `grabKey` calls it too, `released` can be emitted in
// the middle of a `grab` or `ungrab` call.
void X11GlobalShortcutBackend::readEvents()
{
    if (!m_connection)
        return;
    QList<QKeyCombination> released;
    while (xcb_generic_event_t *event = m_xcb->xcb_poll_for_event(m_connection)) {
        // The top bit only marks events sent by another client; without it the plain event type
        // remains.
        const auto type = event->response_type & ~0x80;
        if (type == XCB_KEY_PRESS) {
            // The modifiers count when the key goes down; they are often let go before it.
            const auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
            // With Num Lock on, Ctrl+Alt arrives as 0x1C; masked with 0x4D it is 0x0C, the value
            // stored in the grab.
            const quint16 state = key->state & kRelevantModifiers;
            for (const auto &grab : std::as_const(m_grabs))
                if (grab.keycode == key->detail && grab.modifiers == state)
                    m_pressed.insert(key->detail, grab.combination);
        } else if (type == XCB_KEY_RELEASE) {
            const auto *key = reinterpret_cast<xcb_key_release_event_t *>(event);
            // Looked up by key code alone, and removed so that one press yields one report.
            if (const auto pressed = m_pressed.find(key->detail); pressed != m_pressed.end()) {
                released.append(pressed.value());
                m_pressed.erase(pressed);
            }
        }
        std::free(event);
    }
    // Polling returns null both for an empty queue and for a broken connection, so the two are
    // told apart here.
    if (m_xcb->xcb_connection_has_error(m_connection)) {
        shortcutLog().error(QStringLiteral("The connection to the X server was lost; global shortcuts stop working"));
        m_notifier.reset();
    }
    // Emitted only after the queue is drained: a receiver may call `grab` or `ungrab`, which
    // change the lists used above and enter this method again.
    for (const auto &combination : released)
        emit this->released(combination);
}

} // namespace orvella::os
