"""The built program's settings as a user reaches them without a tray: from the library window's
"Recording" menu (the tray's rows), the application menu and Ctrl+,. The speech
language, a meeting app and the Open Library shortcut are set, and survive a restart in the same
home; the new shortcut then opens the library window from the background. Every control of every
tab (and of Transcription's Advanced mode and the expected-languages sheet) has an accessible name,
as a screen reader needs. A configuration that cannot be written shows the save notice."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

# Roles of the elements a user operates; each must carry a name a screen reader can say.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "slider",
                 "spin button", "menu item", "check menu item", "page tab", "link"}

# The categories of the settings list, in its order, as the list names them.
CATEGORIES = ["General", "AI Apps", "Sources", "Transcription", "Output", "Models", "Shortcuts", "Updates"]


# The program may grab keys: the test session's X server is its own.
GRAB_SHORTCUTS = {"ORVELLA_TEST_GRAB_SHORTCUTS": "1"}


# The tabs pictured as they first show.
SCREENSHOTS = {"General": "settings-general", "Sources": "settings-sources",
               "Transcription": "settings-transcription-simple", "Shortcuts": "settings-shortcuts-available",
               "Updates": "settings-updates"}


def library():
    return {"sessions": [{"key": "s1", "title": "Weekly sync", "startedAt": "2025-03-03T09:00:00Z", "duration": 300,
                          "entries": [{"text": "Let us begin."}]}]}


class SettingsTest(e2e.TestCase):
    def app(self, program):
        return program.application()

    def category(self, program, name):
        return e2e.wait_for(lambda: self.find_any(program, ("list item", "table cell"), name),
                            what=f"the settings category {name}")

    def find_any(self, program, roles, name):
        for role in roles:
            found = e2e.find(self.app(program), role=role, name=name, showing=True)
            if found is not None:
                return found
        return None

    def open_category(self, program, name):
        program.click_element(self.category(program, name))
        e2e.wait_for(lambda: "selected" in e2e.states(self.category(program, name)), what=f"{name} selected")

    def control(self, program, role, name):
        return e2e.wait_for(lambda: e2e.find(self.app(program), role=role, name=name, showing=True),
                            what=f"the {role} {name!r}")

    def speech_language(self, program):
        """The combo box beside the label "Speech Language" (named by what it chooses; its choice is its
        description)."""
        def probe():
            panel = e2e.find(self.app(program), role="panel", name="Language", showing=True)
            row = e2e.children(panel) if panel is not None else []
            for index, element in enumerate(row[:-1]):
                if e2e.role_name(element) == "label" and element.name == "Speech Language" \
                        and e2e.role_name(row[index + 1]) == "combo box":
                    return row[index + 1]
            return None
        return e2e.wait_for(probe, what="the speech language's combo box")

    def unnamed_controls(self, program):
        """The showing controls of the program without an accessible name."""
        unnamed = []
        for element in e2e.find_all(self.app(program), showing=True):
            role = e2e.role_name(element)
            if role in CONTROL_ROLES and not (element.name or "").strip():
                parent = element.parent
                unnamed.append(f"{role} under {e2e.role_name(parent) if parent else '?'} {parent.name if parent else ''!r}")
        return unnamed

    def combo_choose(self, program, combo, item_name):
        program.click_element(combo)
        item = e2e.wait_for(lambda: self.find_any(program, ("menu item", "list item", "table cell"), item_name),
                            what=f"the choice {item_name!r}")
        program.click_element(item, until=lambda: combo.description == item_name,
                              what=f"the combo box to read {item_name!r}")

    def test_kept_after_restart(self):
        self.session.fill(library())
        program = self.session.start(environment=GRAB_SHORTCUTS)
        program.wait_for_element("tree", "Library")
        window = program.window_id()

        # Without a tray the tray's rows are the library window's "Recording" menu.
        menu_bar = program.wait_for_element("menu bar", "Menu Bar")
        program.click_element(e2e.find(menu_bar, role="menu item", name="Recording"))
        settings_row = e2e.wait_for(lambda: e2e.find(self.app(program), role="menu item", name="Settings…", showing=True),
                                    what="the Recording menu's Settings…")
        program.click_element(settings_row)
        self.category(program, "General")
        speech = self.speech_language(program)
        self.session.screenshot("settings-e2e-1-general-from-menu", window)

        # Every category shows a tab whose controls all have names.
        for name in CATEGORIES:
            self.open_category(program, name)
            self.assertEqual(self.unnamed_controls(program), [], f"controls without an accessible name in {name}")
            if name in SCREENSHOTS:
                self.session.screenshot(SCREENSHOTS[name], window)

        # The parts shown on demand: Transcription's Advanced mode and the expected-languages sheet.
        self.open_category(program, "Transcription")
        advanced = self.control(program, "radio button", "Advanced")
        program.click_element(advanced)
        e2e.wait_for(lambda: "checked" in e2e.states(advanced), what="Advanced chosen")
        self.assertEqual(self.unnamed_controls(program), [], "controls without an accessible name in Advanced")
        self.session.screenshot("settings-transcription-advanced", window)
        program.click_element(self.control(program, "radio button", "Simple"))
        self.open_category(program, "General")
        program.click_element(self.control(program, "push button", re.compile(r"^Expected Languages: ")))
        done = self.control(program, "push button", "Done")
        self.assertEqual(self.unnamed_controls(program), [], "controls without an accessible name in the languages sheet")
        self.session.screenshot("settings-expected-languages", window)
        program.click_element(done)
        e2e.wait_for(lambda: e2e.find(self.app(program), role="push button", name="Done", showing=True) is None,
                     what="the languages sheet closed")

        # General: the speech language and a meeting app.
        self.open_category(program, "General")
        speech = self.speech_language(program)
        # Named by what it chooses; its choice is its description.
        self.assertEqual(speech.name, "Speech Language")
        self.assertEqual(speech.description, "Auto")
        self.combo_choose(program, speech, "English Only")
        zoom = self.control(program, "check box", "Zoom")
        if "checked" in e2e.states(zoom):
            raise AssertionError("Zoom is armed in a fresh home")
        program.click_element(zoom)
        e2e.wait_for(lambda: "checked" in e2e.states(zoom), what="Zoom armed")

        # Shortcuts: Open Library becomes Ctrl+Alt+O.
        self.open_category(program, "Shortcuts")
        recorder = self.control(program, "text", "Open Library:")
        program.click_element(recorder)
        program.keys("ctrl+alt+o", window_id=window)
        e2e.wait_for(lambda: e2e.text(recorder) == "Ctrl+Alt+O", what="the recorder to show the new combination")
        self.session.screenshot("settings-e2e-2-shortcut-recorded", window)

        # Escape leaves the settings; Ctrl+, brings them back at the same tab.
        program.keys("Escape", window_id=window)
        program.wait_for_element("tree", "Library")
        program.keys("ctrl+comma", window_id=window)
        self.category(program, "General")
        self.assertEqual(program.stop(), 0, program.log())

        # Restart in the same home: the values are kept.
        program = self.session.start(environment=GRAB_SHORTCUTS)
        program.wait_for_element("tree", "Library")
        window = program.window_id()
        # This time through Edit › "Settings…".
        menu_bar = program.wait_for_element("menu bar", "Menu Bar")
        program.click_element(e2e.find(menu_bar, role="menu item", name="Edit"))
        program.click_element(e2e.wait_for(lambda: e2e.find(self.app(program), role="menu item", name="Settings…", showing=True),
                                           what="the Edit menu's Settings…"))
        e2e.wait_for(lambda: self.speech_language(program).description == "English Only", what="the speech language kept")
        e2e.wait_for(lambda: "checked" in e2e.states(self.control(program, "check box", "Zoom")), what="Zoom kept")
        self.open_category(program, "Shortcuts")
        recorder = self.control(program, "text", "Open Library:")
        self.assertEqual(e2e.text(recorder), "Ctrl+Alt+O")
        self.session.screenshot("settings-e2e-3-kept-after-restart", window)

        # The new shortcut brings the library window back from the background.
        program.keys("Escape", window_id=window)
        program.wait_for_element("tree", "Library")
        self.session.run_tool(["xdotool", "windowminimize", "--sync", str(window)])
        e2e.wait_for(lambda: window not in program.window_ids(), what="the library window minimized")
        self.session.run_tool(["xdotool", "key", "--clearmodifiers", "ctrl+alt+o"])
        e2e.wait_for(lambda: window in program.window_ids(), what="the library window shown by the shortcut")
        self.assertEqual(program.stop(), 0, program.log())

        # Where the program may not grab keys the recorders say why and take nothing.
        program = self.session.start()
        program.wait_for_element("tree", "Library")
        window = program.window_id()
        program.keys("ctrl+comma", window_id=window)
        self.open_category(program, "Shortcuts")
        program.wait_for_element("label", "Global shortcuts are off in test mode.")
        self.assertNotIn("enabled", e2e.states(self.control(program, "text", "Open Library:")))
        self.session.screenshot("settings-shortcuts-unavailable", window)

        # A configuration that can no longer be written: the change applies, and a notice says so.
        stored = [os.path.join(folder, "configuration.json")
                  for folder, _, files in os.walk(os.path.join(self.session.home, "config")) if "configuration.json" in files]
        self.assertEqual(len(stored), 1, stored)
        os.replace(stored[0], stored[0] + ".kept")
        os.mkdir(stored[0])
        self.open_category(program, "General")
        notifications = self.control(program, "check box", "Show notifications")
        program.click_element(notifications)
        program.wait_for_element("label", re.compile(r"^Settings could not be saved: .+\. They apply until Orvella quits\.$"))
        self.assertNotIn("checked", e2e.states(notifications))
        self.session.screenshot("settings-save-failure", window)
        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    e2e.main()
