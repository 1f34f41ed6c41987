"""Closing the library window and quitting, in the built program on a desktop with a tray: closing
the window (Ctrl+W; under a window manager also the window manager's close, as the title bar's
button asks) leaves Orvella running in the tray, and the window comes back with the Open Library
shortcut; File › Quit (and Ctrl+Q) ends Orvella. Under a window manager and without one."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402
from e2e_tray import TrayHost  # noqa: E402

# The program may grab keys: the test session's X server is its own.
GRAB_SHORTCUTS = {"ORVELLA_TEST_GRAB_SHORTCUTS": "1"}


def library():
    return {"sessions": [{"key": "s1", "title": "Weekly sync", "startedAt": "2025-03-03T09:00:00Z", "duration": 300,
                          "entries": [{"text": "Let us begin."}]}]}


class LibraryQuitAndCloseTest(e2e.TestCase):
    def test_with_a_window_manager(self):
        self.road(window_manager=True)

    def test_without_a_window_manager(self):
        self.road(window_manager=False)

    def open_library(self, program):
        """The Open Library shortcut, pressed while no window of the program has the keyboard."""
        self.session.run_tool(["xdotool", "key", "--clearmodifiers", "ctrl+alt+l"])
        program.wait_for_element("tree", "Library")
        return program.window_id()

    def closed_to_the_tray(self, program, close):
        window = program.window_id()
        close(window)
        e2e.wait_for(lambda: window not in program.window_ids(), what="the library window closed")
        program.check_running()
        # Still there, in the tray: the shortcut brings the window back.
        return self.open_library(program)

    def road(self, window_manager):
        self.session.fill(library())
        tray = TrayHost(self.session)
        self.addCleanup(tray.close)
        program = self.session.start(environment=GRAB_SHORTCUTS, window_manager=window_manager)
        tray.wait_for_item()
        # With a tray the window does not open by itself.
        program.application()
        window = self.open_library(program)

        # Ctrl+W closes the window; Orvella stays in the tray.
        window = self.closed_to_the_tray(program, lambda window: program.keys("ctrl+w", window_id=window))
        if window_manager:
            # The window manager's close (Alt+F4 here, the title bar's button alike).
            window = self.closed_to_the_tray(program, lambda window: program.keys("alt+F4", window_id=window))
            # File › Quit, chosen in the menu, ends Orvella.
            menu_bar = program.wait_for_element("menu bar", "Menu Bar")
            program.click_element(e2e.find(menu_bar, role="menu item", name="File"))
            quit_item = e2e.wait_for(lambda: e2e.find(program.wait_for_popup_menu("File"), role="menu item",
                                                      name=re.compile(r"^Quit"), showing=True),
                                     what="File › Quit")
            self.session.screenshot("library-file-menu-close-and-quit", window)
            program.click_element(quit_item)
        else:
            program.keys("ctrl+q", window_id=window)
        e2e.wait_for(lambda: program.process.poll() is not None, what="Orvella to end")
        self.assertEqual(program.process.returncode, 0, program.log())


if __name__ == "__main__":
    e2e.main()
