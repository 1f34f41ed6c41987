"""The built program's library commands over a library the test filled, driven with keys and read
over the accessibility bus: Ctrl+digit selects a session of the list, Ctrl+Shift+digit a sidebar
item (on the digit key whatever the layout prints with Shift), the Go menu lists the first
sessions' titles, Escape leaves the settings, a space typed into the search field stays a space;
over an empty library the onboarding shows."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

FOOTER = re.compile(r"^\d+ (sessions? - |of \d+ selected - )")


def library():
    """Twelve sessions, one folder."""
    sessions = []
    for index in range(12):
        sessions.append({
            "key": f"s{index}",
            "title": f"Meeting {index + 1:02d}",
            "startedAt": f"2025-03-{index + 1:02d}T10:00:00Z",
            "duration": 600,
            "entries": [{"text": f"Item {index + 1} is on the agenda."}],
        })
    return {"folders": [{"key": "work", "name": "Work", "domain": "sessions"}], "sessions": sessions}


class LibraryCommandsTest(e2e.TestCase):
    def footer_text(self, program):
        return program.wait_for_element("label", FOOTER).name or ""

    def test_keys_menus_and_settings_over_a_filled_library(self):
        self.session.fill(library())
        program = self.session.start()
        e2e.wait_for(lambda: self.footer_text(program).startswith("12 sessions"), what="the loaded library")
        tree = program.wait_for_element("tree", "Library")

        # Ctrl+1 selects the first session of the list (the newest).
        program.keys("ctrl+1")
        e2e.wait_for(lambda: self.footer_text(program).startswith("1 of 12 selected"), what="one session selected")

        # Ctrl+Shift+2 selects the second sidebar item, "Unfiled Sessions".
        program.keys("ctrl+shift+2")
        e2e.wait_for(lambda: "selected" in e2e.states(e2e.find(tree, role="table cell", name=re.compile(r"^Unfiled Sessions"))),
                     what="the second sidebar item selected")

        # The Go menu lists the first nine sessions of the list, newest first.
        menu_bar = program.wait_for_element("menu bar", "Menu Bar")
        program.click_element(e2e.find(menu_bar, role="menu item", name="Go"))
        items = lambda: [item.name for item in e2e.find_all(program.application(), role="menu item", showing=True)]  # noqa: E731
        expected = [f"Meeting {number:02d}" for number in range(12, 3, -1)]
        e2e.wait_for(lambda: all(title in items() for title in expected), what=f"the Go menu's sessions {expected}")
        self.assertNotIn("Meeting 03", items())
        self.session.screenshot("library-commands-1-go-menu", program.window_id())
        program.keys("Escape")

        # Ctrl+, opens the settings; Escape leaves them.
        program.keys("ctrl+comma")
        e2e.wait_for(lambda: e2e.find(program.application(), role="push button", name="Back", showing=True),
                     what="the settings' Back button")
        self.session.screenshot("library-commands-2-settings-toolbar", program.window_id())
        program.keys("Escape")
        e2e.wait_for(lambda: e2e.find(program.application(), role="push button", name="New Folder", showing=True),
                     what="the library's toolbar after Escape")

        # A space typed into the search field is a space, not a playback toggle.
        search = program.wait_for_element("text", "Search")
        program.click_element(search)
        program.type_text("to do")
        e2e.wait_for(lambda: e2e.text(search) == "to do", what="the search field to read 'to do'")
        self.session.screenshot("library-commands-3-search", program.window_id())

        self.assertEqual(program.stop(), 0, program.log())

    def test_an_empty_library_shows_the_onboarding(self):
        self.session.fill({"sessions": []})
        program = self.session.start()
        program.wait_for_element("push button", "Start Listening")
        self.session.screenshot("library-commands-4-onboarding", program.window_id())
        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    e2e.main()
