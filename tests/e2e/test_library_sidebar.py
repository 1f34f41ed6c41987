"""The built program's sidebar over a library the test filled, driven with the pointer and the
keyboard and read over the accessibility bus: Ctrl shows the jump shortcuts, a folder's context
menu offers its commands and its "Move To" destinations, deleting a folder that still holds
sessions is refused with the blocked-delete alert, a duplicate folder name is refused with the
"Library Error" alert, and a new folder appears in the outline."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402
from e2e_libraries import meetings_library  # noqa: E402


class LibrarySidebarTest(e2e.TestCase):
    def setUp(self):
        super().setUp()
        self.made = self.session.fill(meetings_library())
        self.program = self.session.start()
        self.program.wait_for_element("label", re.compile(r"^30 sessions - "))
        self.tree = self.program.wait_for_element("tree", "Library")
        self.main_window = self.program.window_id()

    def row(self, name):
        """The outline's row of that accessible name ("Work, 5"), found anew: the rows are made
        again whenever the outline updates."""
        return e2e.wait_for(lambda: e2e.find(self.tree, role="table cell", name=name, showing=True),
                            what=f"the sidebar row {name}")

    def context_menu(self, row_name):
        """Opens a row's context menu with the right button; returns the menu."""
        self.program.click_element(self.row(row_name), button=3)
        return self.program.wait_for_popup_menu()

    def menu_items(self, menu):
        return [item.name for item in e2e.children(menu) if e2e.role_name(item) == "menu item"]

    def dialog(self, pattern):
        """A showing dialog of the program whose text matches."""
        def probe():
            for window in self.program.windows():
                if e2e.role_name(window) in ("dialog", "alert") and e2e.is_showing(window):
                    if e2e.find(window, name=pattern) is not None:
                        return window
            return None
        return e2e.wait_for(probe, what=f"a dialog reading {pattern.pattern!r}")

    def no_dialog(self):
        return not any(e2e.role_name(window) in ("dialog", "alert") and e2e.is_showing(window)
                       for window in self.program.windows())

    def sidebar_picture(self, name):
        """The outline's rows: the top of the outline, whose height changes as the activity dock
        below it comes and goes with running work."""
        x, y, width, height = self.program.element_extents(self.tree)
        return self.session.screenshot(name, region=(x, y, width, min(height, 300)), scratch=name.endswith("plain"))

    def settled_sidebar_picture(self, name):
        """The sidebar's picture once two grabs in a row agree (the window has repainted)."""
        last = None

        def probe():
            nonlocal last
            with open(self.sidebar_picture(name), "rb") as picture:
                data = picture.read()
            settled, last = data == last, data
            return data if settled else None

        return e2e.wait_for(probe, what=f"the sidebar to settle ({name})", interval=0.3)

    def test_shortcut_badges_context_menus_and_folder_alerts(self):
        # Ctrl held shows the Go menu's shortcuts on the sidebar rows.
        self.program.focus(self.main_window)
        plain = self.settled_sidebar_picture("e2e-sidebar-plain")
        self.session.run_tool(["xdotool", "keydown", "ctrl"])
        try:
            badges = self.settled_sidebar_picture("e2e-sidebar-2-shortcut-badges")
        finally:
            self.session.run_tool(["xdotool", "keyup", "ctrl"])
        self.assertNotEqual(badges, plain, "Ctrl held shows the badges")
        self.assertEqual(self.settled_sidebar_picture("e2e-sidebar-plain"), plain, "released, the counts are back")

        # A nested folder's context menu, with its "Move To" destinations open.
        self.program.click_element(self.row(re.compile(r"^Clients, ")))
        self.program.keys("Right", window_id=self.main_window)
        menu = self.context_menu("Acme, 3")
        items = self.menu_items(menu)
        for expected in ("New Folder…", "Rename…", "Export Folder as", "Move To", "Delete Folder…"):
            self.assertIn(expected, items)
        self.program.hover_element(e2e.find(menu, role="menu item", name="Move To"))
        destinations = self.program.wait_for_popup_menu("Move To")
        self.assertIn("Work", self.menu_items(destinations))
        self.assertNotIn("Acme", self.menu_items(destinations), "a folder is no destination of itself")
        self.session.screenshot("e2e-sidebar-3-move-to-menu", self.main_window)
        self.program.keys("Escape", "Escape")
        e2e.wait_for(lambda: not e2e.is_showing(menu), what="the menu to close")

        # Deleting a folder that still holds sessions is refused.
        e2e.do_action(e2e.find(self.context_menu("Work, 5"), role="menu item", name="Delete Folder…"))
        alert = self.dialog(re.compile(r"The folder \"Work\" can't be deleted\."))
        self.assertIsNotNone(e2e.find(alert, role="push button", name="OK"))
        self.session.screenshot("e2e-sidebar-5-blocked-delete", self.main_window)
        self.program.keys("Return")
        e2e.wait_for(self.no_dialog, what="the blocked-delete alert to close")
        self.row("Work, 5")

        # A new top-level folder named like an existing one is refused with the library's alert.
        e2e.do_action(e2e.find(self.context_menu("Sessions"), role="menu item", name="New Folder…"))
        editor = self.dialog(re.compile(r"^Folder Name$"))
        self.program.type_text("Work")
        self.session.screenshot("e2e-sidebar-4-folder-editor", self.main_window)
        self.program.keys("Return")
        error = self.dialog(re.compile("A folder named “Work” already exists here."))
        self.assertEqual(error.name, "Library Error")
        self.session.screenshot("e2e-library-2-library-error", self.main_window)
        self.program.keys("Return")

        # The editor stays open with the refused name for another try.
        e2e.wait_for(lambda: e2e.find(self.program.application(), name="Library Error", showing=True) is None,
                     what="the error alert to close")
        self.assertTrue(e2e.is_showing(editor))
        self.program.keys("ctrl+a")
        self.program.type_text("Archive")
        self.program.keys("Return")
        self.row("Archive, 0")
        e2e.wait_for(self.no_dialog, what="the folder editor to close")

        self.assertEqual(self.program.stop(), 0, self.program.log())


if __name__ == "__main__":
    e2e.main()
