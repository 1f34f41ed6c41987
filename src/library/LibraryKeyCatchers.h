#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QKeyEvent;
class QWidget;

namespace orvella {

class LibraryView;

// What the two window-wide keys look at, in the order they are tested.
struct LibraryKeyFacts
{
    bool eventInWindow = false;       // the key press is meant for the library window
    bool windowIsActive = false;      // the library window is the active window
    bool sheetOrModal = false;        // a window-modal sheet over it, or an application-modal dialog
    bool popupOpen = false;           // a menu or another popup is open
    bool focusBlocksSpace = false;    // text entry or a control that uses the space bar has focus
    bool focusRecordsShortcut = false; // the shortcut recorder has focus
};

// Whether Escape leaves the settings: Escape (any modifiers) meant for the window while no
// sheet, modal dialog or popup is up and the shortcut recorder is not recording; whatever else
// has the focus, text entry included.
bool librarySettingsEscapeTakesKey(const QKeyEvent &event, const LibraryKeyFacts &facts);
// Whether a bare space bar press toggles playback: the space key with the text " ", no
// modifier but Keypad, no auto-repeat, meant for the active library window, no sheet, modal
// dialog or popup, and no text entry, button, slider or combo box in the focus chain (lists and
// the sidebar's outline do not block).
bool librarySpaceTogglesPlayback(const QKeyEvent &event, const LibraryKeyFacts &facts);

// The facts for a key press delivered to `receiver`, seen from the library window `window`.
LibraryKeyFacts libraryKeyFacts(const QWidget *window, const QObject *receiver);

// The library window's two keys that work wherever the focus is: Escape leaves the settings
// while the settings are shown, and the space bar plays or pauses the session shown. Each is an
// application event filter installed only while its condition holds (settings shown; a session
// shown), so no other key press is examined.
class LibraryKeyCatchers : public QObject
{
    Q_OBJECT
public:
    explicit LibraryKeyCatchers(LibraryView &window);
    ~LibraryKeyCatchers() override;

    bool isEscapeCatcherInstalled() const { return m_escapeInstalled; }
    bool isSpaceCatcherInstalled() const { return m_spaceInstalled; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update();

    LibraryView &m_window;
    bool m_escapeInstalled = false;
    bool m_spaceInstalled = false;
    bool m_filterInstalled = false;
};

} // namespace orvella
