"""Settings and back, in the built program without a tray, read over the accessibility bus: after a
setting is clicked on and off and Back is pressed, Ctrl+F, a word and Enter narrow the sessions
(the search is the sessions', not a transcript's). In Settings › Shortcuts, Start Listening's
combination pressed in Stop Listening's field starts nothing: the field keeps its combination and
says which action has the one pressed. Under a window manager and without one."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

# The program may grab keys: the test session's X server is its own.
GRAB_SHORTCUTS = {"ORVELLA_TEST_GRAB_SHORTCUTS": "1"}

FOOTER = re.compile(r"^\d+ sessions? - ")


def library():
    return {"sessions": [
        {"key": "s1", "title": "Weekly sync", "startedAt": "2025-03-03T09:00:00Z", "duration": 300,
         "entries": [{"text": "Let us begin with the roadmap."}]},
        {"key": "s2", "title": "Budget review", "startedAt": "2025-03-04T09:00:00Z", "duration": 300,
         "entries": [{"text": "The shipment reached Zanzibar on Tuesday."}]},
        {"key": "s3", "title": "Retrospective", "startedAt": "2025-03-05T09:00:00Z", "duration": 300,
         "entries": [{"text": "What went well this sprint?"}]},
    ]}


class LibraryAfterSettingsTest(e2e.TestCase):
    def test_with_a_window_manager(self):
        self.road(window_manager=True)

    def test_without_a_window_manager(self):
        self.road(window_manager=False)

    def app(self):
        return self.program.application()

    def showing(self, role, name):
        return e2e.wait_for(lambda: e2e.find(self.app(), role=role, name=name, showing=True),
                            what=f"the {role} {name!r}")

    def footer_reads(self, pattern):
        return e2e.wait_for(lambda: re.match(pattern, self.program.wait_for_element("label", FOOTER).name or ""),
                            what=f"the footer to read {pattern!r}")

    def category(self, name):
        for role in ("list item", "table cell"):
            found = e2e.find(self.app(), role=role, name=name, showing=True)
            if found is not None:
                return found
        return None

    def open_settings(self, window, category):
        self.program.keys("ctrl+comma", window_id=window)
        item = e2e.wait_for(lambda: self.category(category), what=f"the settings category {category}")
        self.program.click_element(item)
        e2e.wait_for(lambda: "selected" in e2e.states(self.category(category)), what=f"{category} selected")

    def recording_menu_offers(self, name):
        menu_bar = self.program.wait_for_element("menu bar", "Menu Bar")
        self.program.click_element(e2e.find(menu_bar, role="menu item", name="Recording"))
        menu = self.program.wait_for_popup_menu("Recording")
        found = e2e.wait_for(lambda: e2e.find(menu, role="menu item", name=re.compile(r"^(Start|Stop) Listening"),
                                              showing=True), what="the Recording menu's listening row")
        offered = found.name.startswith(name)
        # Closed where it is: the menu holds the keyboard.
        self.session.run_tool(["xdotool", "key", "Escape"])
        e2e.wait_for(lambda: not e2e.is_showing(menu), what="the Recording menu closed")
        return offered

    def road(self, window_manager):
        # The pictures are of the desktop as users have it, with a window manager.
        screenshot = self.session.screenshot if window_manager else (lambda *arguments: None)
        self.session.fill(library())
        self.program = self.session.start(environment=GRAB_SHORTCUTS, window_manager=window_manager)
        self.program.wait_for_element("tree", "Library")
        window = self.program.window_id()
        self.footer_reads(r"^3 sessions - ")

        # Settings, a setting clicked on and off, Back; then the search finds the session.
        self.open_settings(window, "General")
        notifications = self.showing("check box", "Show notifications")
        was = "checked" in e2e.states(notifications)
        for _ in range(2):
            self.program.click_element(notifications)
            e2e.wait_for(lambda: ("checked" in e2e.states(notifications)) != was, what="the setting changed")
            was = not was
        self.program.click_element(self.showing("push button", "Back"))
        self.program.wait_for_element("tree", "Library")
        self.program.keys("ctrl+f", window_id=window)
        search = self.showing("text", "Search")
        e2e.wait_for(lambda: "focused" in e2e.states(search), what="the search field focused")
        self.program.type_text("zanzibar", window_id=window)
        self.program.keys("Return", window_id=window)
        self.footer_reads(r"^1 session - ")
        sessions = self.program.wait_for_element("list", "Sessions")
        rows = e2e.wait_for(lambda: e2e.find_all(sessions, role="list item", showing=True), what="the listed sessions")
        self.assertEqual(len(rows), 1)
        self.assertIn("Budget review", rows[0].name)
        screenshot("library-search-after-settings", window)

        # Settings › Shortcuts: Start Listening's combination in Stop Listening's field.
        self.open_settings(window, "Shortcuts")
        field = self.showing("text", "Stop Listening:")
        self.assertEqual(e2e.text(field), "Ctrl+Alt+S")
        self.program.click_element(field)
        e2e.wait_for(lambda: "focused" in e2e.states(field), what="Stop Listening's field listening")
        self.program.keys("ctrl+alt+r", window_id=window)
        self.showing("label", "That combination is already used for Start Listening.")
        e2e.wait_for(lambda: e2e.text(field) == "Ctrl+Alt+S", what="the field to keep its combination")
        screenshot("settings-shortcut-already-used", window)
        self.assertTrue(self.recording_menu_offers("Start Listening"), "no recording started")
        # The field let go: the shortcut starts a recording again.
        self.program.click_element(self.category("Shortcuts"))
        self.session.run_tool(["xdotool", "key", "--clearmodifiers", "ctrl+alt+r"])
        e2e.wait_for(lambda: not self.recording_menu_offers("Start Listening"), what="the shortcut to start a recording")
        self.assertEqual(self.program.stop(), 0, self.program.log())


if __name__ == "__main__":
    e2e.main()
