"""The built program as a new user finds it, driven with the pointer and the keyboard and read over
the accessibility bus: every context menu (sidebar, session row, transcript) and the rename field
can be found by a screen reader; the transcript's menu has one "Copy"; the import panel blocks
the window behind it; the library exports from the sidebar; the delete confirmation names the
session it deletes."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402


def library():
    """Two sessions; the newer one has speech from the system audio and the microphone."""
    entries = [
        {"text": "Welcome everyone, let us start with the design review.", "speaker": "ana", "source": "systemAudio"},
        {"text": "Looks good to me, the spacing is much better.", "source": "microphone"},
        {"text": "Then we ship it on Friday with the release notes.", "speaker": "ana", "source": "systemAudio"},
    ]
    return {
        "speakers": [{"key": "ana", "name": "Ana"}],
        "sessions": [
            {"key": "standup", "title": "Standup", "startedAt": "2025-03-03T09:00:00Z", "duration": 600,
             "entries": [{"text": "Yesterday I fixed the build."}]},
            {"key": "review", "title": "Design review", "startedAt": "2025-03-04T10:00:00Z", "duration": 32,
             "speakers": ["ana"], "entries": entries},
        ],
    }


class LibraryFirstUseTest(e2e.TestCase):
    def setUp(self):
        super().setUp()
        self.session.fill(library())
        self.program = self.session.start()
        self.tree = self.program.wait_for_element("tree", "Library")
        self.program.wait_for_element("table cell", "All Sessions, 2")
        self.main_window = self.program.window_id()

    def items(self, menu):
        return [item.name for item in e2e.children(menu) if e2e.role_name(item) == "menu item"]

    def close_menus(self, menu):
        self.program.keys("Escape", "Escape", "Escape", window_id=self.main_window)
        e2e.wait_for(lambda: not e2e.is_showing(menu), what="the menu to close")

    def row(self, title):
        return e2e.wait_for(lambda: e2e.find(self.program.application(), role="list item", name=title, showing=True),
                            what=f"the session row {title}")

    def sidebar_row(self, name):
        return e2e.wait_for(lambda: e2e.find(self.tree, role="table cell", name=name, showing=True),
                            what=f"the sidebar row {name}")

    def dialog(self, pattern):
        """A showing dialog of the program whose title or text matches."""
        def probe():
            for window in self.program.windows():
                if e2e.role_name(window) in ("dialog", "alert", "file chooser") and e2e.is_showing(window):
                    if pattern.search(window.name or "") or e2e.find(window, name=pattern) is not None:
                        return window
            return None
        return e2e.wait_for(probe, what=f"a dialog reading {pattern.pattern!r}")

    def no_dialog(self):
        return not any(e2e.role_name(window) in ("dialog", "alert", "file chooser") and e2e.is_showing(window)
                       for window in self.program.windows())

    def focused_element(self, role, name):
        return e2e.focused_element(self.program.pid, role, name)

    def showing_popup(self, name):
        """Whether a popup menu of that title is on screen, as the bus announced it."""
        for element in e2e.recorded_elements():
            try:
                if element.get_process_id() == self.program.pid and e2e.role_name(element) == "popup menu" \
                        and element.name == name and e2e.is_showing(element):
                    return True
            except Exception:
                continue  # an element that has gone
        return False

    def menu_bar_item(self, title):
        bar = self.program.wait_for_element("menu bar", "Menu Bar")
        return e2e.find(bar, role="menu item", name=title)

    def test_menus_editors_panels_and_the_delete_sheet_as_a_new_user_meets_them(self):
        # The sidebar's menu over "All Sessions".
        self.program.click_element(self.sidebar_row("All Sessions, 2"), button=3)
        menu = self.program.wait_for_popup_menu()
        self.assertIn("Export Library as", self.items(menu))
        self.close_menus(menu)

        # A session row's menu.
        self.program.click_element(self.row("Design review"), button=3)
        menu = self.program.wait_for_popup_menu()
        for item in ("Open", "Rename", "Delete"):
            self.assertIn(item, [name.split("\t")[0] for name in self.items(menu)], self.items(menu))
        self.close_menus(menu)

        # The transcript's menu over a line, with one "Copy".
        self.program.click_element(self.row("Design review"))
        transcript = self.program.wait_for_element("text", "Transcript")
        e2e.wait_for(lambda: "Welcome everyone" in e2e.text(transcript), what="the transcript's text")
        def spacing():
            extents = transcript.queryText().getCharacterExtents(e2e.text(transcript).index("spacing"), 0)
            return extents[0] + 2, extents[1] + extents[3] // 2
        menu = self.program.click_point(spacing, button=3, what="the transcript's menu")
        spoken = [re.sub(r"&", "", name).split("\t")[0] for name in self.items(menu)]
        self.assertEqual(spoken.count("Copy"), 1, spoken)
        self.close_menus(menu)

        # The rename field: Edit › Rename puts the focus into it, and a screen reader hears of it.
        self.program.click_element(self.row("Design review"))
        self.program.click_element(self.menu_bar_item("Edit"))
        edit = self.program.wait_for_popup_menu("Edit")
        # Clicked as a user clicks it: an item run over the bus would leave its menu open.
        self.program.click_element(e2e.find(edit, role="menu item", name="Rename"))
        field = self.focused_element("text", "Title")
        self.session.run_tool(["xdotool", "key", "--delay", "40", "ctrl+a"])
        self.session.run_tool(["xdotool", "type", "--delay", "30", "Design review, final"])
        self.session.run_tool(["xdotool", "key", "Return"])
        self.row("Design review, final")
        self.assertIsNotNone(field)

        # The import panel is modal: a click on the Edit menu behind it opens nothing.
        self.program.click_element(self.row("Standup"))
        self.program.keys("ctrl+i", window_id=self.main_window)
        panel = self.dialog(re.compile(r"^Import Audio Files$"))
        self.session.screenshot("first-use-1-import-panel", self.main_window)
        self.program.click_element(self.menu_bar_item("Edit"), until=e2e.no_change)
        self.assertTrue(e2e.is_showing(panel))
        self.assertFalse(self.showing_popup("Edit"), "the Edit menu opened behind the import panel")
        self.program.keys("Escape", window_id=self.program.newest_window_id())
        e2e.wait_for(self.no_dialog, what="the import panel to close")

        # The library exported as Markdown through the sidebar's menu and the folder panel.
        target = os.path.join(self.session.home, "library-export")
        os.makedirs(target)
        self.program.click_element(self.sidebar_row("All Sessions, 2"), button=3)
        menu = self.program.wait_for_popup_menu()
        self.program.hover_element(e2e.find(menu, role="menu item", name="Export Library as"))
        formats = self.program.wait_for_popup_menu("Export Library as")
        e2e.do_action(e2e.find(formats, role="menu item", name="Markdown"))
        self.dialog(re.compile(r"^Choose a destination folder for the export\.$"))
        self.program.replace_text(target, window_id=self.program.newest_window_id())
        self.program.keys("Return", window_id=self.program.newest_window_id())
        e2e.wait_for(self.no_dialog, what="the folder panel to close")
        e2e.wait_for(lambda: len([name for _, _, names in os.walk(target) for name in names]) >= 2,
                     what="the exported Markdown files")
        # Once the export has its folder, File › Import works again without a key press first.
        self.program.click_element(self.menu_bar_item("File"))
        file_menu = self.program.wait_for_popup_menu("File")
        import_item = e2e.wait_for(lambda: e2e.find(file_menu, role="menu item", name="Import Audio Files…", showing=True),
                                   what="File › Import Audio Files…")
        self.assertIn("enabled", e2e.states(import_item), "File › Import is disabled after the library export")
        self.close_menus(file_menu)

        # The delete confirmation names the session it deletes.
        self.program.click_element(self.row("Standup"))
        self.program.keys("Delete", window_id=self.main_window)
        confirmation = self.dialog(re.compile(r"^Delete Session\?$"))
        self.assertIsNotNone(e2e.find(confirmation, role="label", name=re.compile(r"^Standup \(Mar 3, 2025, ")),
                             e2e.describe(confirmation))
        self.session.screenshot("first-use-2-delete-confirmation", self.main_window)
        # Return is the safe choice and keeps the session; only the Delete button deletes.
        self.program.keys("Return")
        e2e.wait_for(self.no_dialog, what="Return to close the confirmation")
        self.assertIsNotNone(self.row("Standup"))
        self.program.keys("Delete", window_id=self.main_window)
        confirmation = self.dialog(re.compile(r"^Delete Session\?$"))
        e2e.do_action(e2e.find(confirmation, role="push button", name="Delete"))
        e2e.wait_for(lambda: e2e.find(self.program.application(), role="list item", name="Standup", showing=True) is None,
                     what="the session to go")

        self.assertEqual(self.program.stop(), 0, self.program.log())


if __name__ == "__main__":
    e2e.main()
