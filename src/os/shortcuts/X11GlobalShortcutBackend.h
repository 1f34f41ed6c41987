#pragma once

#include "platform/GlobalShortcutBackend.h"

#include <QHash>
#include <QList>

#include <memory>
#include <optional>

class QSocketNotifier;
struct xcb_connection_t;
struct _XCBKeySymbols;

namespace orvella::os {

struct XcbFunctions;

// System-wide shortcuts through key grabs on the X server's root window. Wayland sessions
// and desktops without an X server offer no such grabs: the backend then says unavailable.
class X11GlobalShortcutBackend final : public GlobalShortcutBackend
{
    Q_OBJECT
public:
    // `displayName`: the X display to use; none takes $DISPLAY. On a Wayland session the
    // X server (if any) sees only its own windows' keys, so it is not used.
    explicit X11GlobalShortcutBackend(std::optional<QString> displayName = std::nullopt, QObject *parent = nullptr);
    // The X client libraries are loaded when the first backend is made, not with the program:
    // on a Wayland session or without a display they are never needed. These are their files.
    struct ClientLibraries
    {
        QString xcb = QStringLiteral("libxcb.so.1");
        QString keySymbols = QStringLiteral("libxcb-keysyms.so.1");
    };
    // With other library files (a test names one that does not exist). A library that cannot be
    // loaded makes the backend unavailable, with the reason.
    X11GlobalShortcutBackend(std::optional<QString> displayName, const ClientLibraries &libraries, QObject *parent = nullptr);
    ~X11GlobalShortcutBackend() override;

    bool isAvailable() const override { return m_connection != nullptr; }
    QString unavailableReason() const override { return m_unavailableReason; }
    bool grab(QKeyCombination combination) override;
    void ungrab(QKeyCombination combination) override;

    // The X key symbol of a Qt key, or 0 for a key that cannot be a global shortcut.
    static quint32 keySymbol(Qt::Key key);

private:
    struct Grab
    {
        QKeyCombination combination;
        quint8 keycode;
        quint16 modifiers;
    };
    std::optional<Grab> resolve(QKeyCombination combination) const;
    bool grabKey(quint8 keycode, quint16 modifiers, bool grab);
    void readEvents();

    std::shared_ptr<const XcbFunctions> m_xcb;
    xcb_connection_t *m_connection = nullptr;
    _XCBKeySymbols *m_keySymbols = nullptr;
    quint32 m_root = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QList<Grab> m_grabs;
    // Keys of a grabbed combination that went down and have not come up yet.
    QHash<quint8, QKeyCombination> m_pressed;
    QString m_unavailableReason;
};

} // namespace orvella::os
