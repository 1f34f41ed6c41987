"""The built program's session viewer over a two-speaker session the test filled, driven with the
pointer and the keyboard and read over the accessibility bus: a segment chosen in the time
column, the transcript's context menu with its "Identify as…" submenu, the "Identify As…"
picker opened with Ctrl+I (its rows found by name), the new-speaker sheet with the model's
failure under its name field, and "Merge with Me?" once the microphone user is bound."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402


def two_speaker_library():
    """One session: Ana and Ben on the system audio, the user on the microphone; Cleo is known
    but speaks in no session."""
    entries = [
        {"text": "Welcome everyone, let us start with the design review.", "speaker": "ana", "source": "systemAudio"},
        {"text": "I have the new mock-ups for the settings window here.", "speaker": "ben", "source": "systemAudio"},
        {"text": "Looks good to me, the spacing is much better.", "source": "microphone"},
        {"text": "Then we ship it on Friday with the release notes.", "speaker": "ana", "source": "systemAudio"},
        {"text": "I will write the notes tomorrow morning.", "speaker": "ben", "source": "systemAudio"},
    ]
    return {
        "speakers": [{"key": "ana", "name": "Ana"}, {"key": "ben", "name": "Ben"}, {"key": "cleo", "name": "Cleo"}],
        "sessions": [{"key": "review", "title": "Design review", "startedAt": "2025-03-04T10:00:00Z", "duration": 30,
                      "speakers": ["ana", "ben"], "entries": entries}],
    }


class ViewerSpeakersTest(e2e.TestCase):
    def setUp(self):
        super().setUp()
        self.session.fill(two_speaker_library())
        self.program = self.session.start()
        self.program.wait_for_element("table cell", "All Sessions, 1")
        # The newest session opens in the viewer.
        self.program.keys("ctrl+1")
        self.transcript = self.program.wait_for_element("text", "Transcript")
        e2e.wait_for(lambda: "Welcome everyone" in e2e.text(self.transcript), what="the transcript's text")
        self.main_window = self.program.window_id()

    def offset_point(self, offset):
        """The middle of the transcript's character at `offset`, as the bus places it."""
        extents = self.transcript.queryText().getCharacterExtents(offset, 0)  # screen coordinates
        return extents[0] + max(1, extents[2] // 2), extents[1] + extents[3] // 2

    def char_point(self, fragment, delta=0):
        """A character `delta` after the start of the first occurrence of `fragment`."""
        return self.offset_point(e2e.text(self.transcript).index(fragment) + delta)

    def gutter_point(self, line_text):
        """A point in the time column of the line whose spoken text begins with `line_text`."""
        content = e2e.text(self.transcript)
        return self.offset_point(content.rfind("\n", 0, content.index(line_text)) + 1 + 2)

    def choose_line(self, line_text):
        """Clicks the time column of the line whose spoken text begins with `line_text`; the caret
        goes to that line once the click has taken."""
        content = e2e.text(self.transcript)
        start = content.rfind("\n", 0, content.index(line_text)) + 1
        end = content.find("\n", start)
        end = len(content) if end < 0 else end
        self.program.click_point(lambda: self.gutter_point(line_text),
                                 until=lambda: start <= self.transcript.queryText().caretOffset <= end,
                                 what=f"the caret in the line {line_text!r}")

    def dialog(self, name):
        return self.program.wait_for_window(name=name)

    def no_window(self, name):
        return not any(window.name == name and e2e.is_showing(window) for window in self.program.windows())

    def test_identify_menu_picker_new_speaker_sheet_and_merge(self):
        # A click in the time column of Ben's first line makes it the selection.
        self.program.focus(self.main_window)
        self.choose_line("I have the new")
        self.session.screenshot("viewer-speakers-1-selection", self.main_window)

        # The context menu of that line, with its "Identify as…" submenu open.
        self.program.click_point(lambda: self.char_point("mock-ups", 2), button=3, what="the line's menu")
        menu = self.program.wait_for_popup_menu()
        identify = e2e.find(menu, role="menu item", name="Identify as…")
        self.assertIsNotNone(identify, [item.name for item in e2e.children(menu)])
        self.program.hover_element(identify)
        submenu = self.program.wait_for_popup_menu("Identify as…")
        names = [item.name for item in e2e.children(submenu) if e2e.role_name(item) == "menu item"]
        self.assertEqual(names, ["This is me", "Mark as unassigned", "Ana", "Ben", "Cleo", "New Speaker…"])
        self.session.screenshot("viewer-speakers-2-identify-menu", self.main_window)
        self.program.keys("Escape", "Escape", window_id=self.main_window)
        e2e.wait_for(lambda: not e2e.is_showing(menu), what="the menu to close")

        # Ctrl+I opens the picker over the selected system-audio speech; its rows have names.
        self.program.keys("ctrl+i", window_id=self.main_window)
        picker = self.dialog("Identify As…")
        for row in ("This is me", "Mark as unassigned", "Ana", "Ben", "Cleo", "New Speaker…"):
            self.assertIsNotNone(e2e.find(picker, role="list item", name=row), row)
        self.assertIsNotNone(e2e.find(picker, role="push button", name="Close"))
        self.session.screenshot("viewer-speakers-3-picker", self.main_window)

        # "New Speaker…" hands over to the sheet; without audio the model cannot enrol, and
        # says so under the name field.
        self.program.keys("Up", "Return")
        sheet = self.dialog("New Speaker")
        name = e2e.find(sheet, role="text", name="Name")
        self.assertIsNotNone(name)
        self.program.type_text("Dee")
        self.program.keys("Return")
        e2e.wait_for(lambda: e2e.find(sheet, role="label", name=re.compile(r"^Could not extract speaker embedding"),
                                      showing=True), what="the failure under the name field")
        self.assertTrue(self.no_window("Error"), "no alert over the session")
        self.session.screenshot("viewer-speakers-4-new-speaker-error", self.main_window)
        self.program.keys("Escape")
        e2e.wait_for(lambda: self.no_window("New Speaker"), what="the sheet to close")

        # "This is me" for Ana binds the microphone user; then for Ben it asks to merge.
        self.choose_line("Welcome everyone")
        self.program.keys("ctrl+i", window_id=self.main_window)
        self.dialog("Identify As…")
        self.program.keys("Return")
        e2e.wait_for(lambda: self.no_window("Identify As…"), what="the picker to close")
        self.choose_line("I have the new")
        self.program.keys("ctrl+i", window_id=self.main_window)
        self.dialog("Identify As…")
        self.program.keys("Return")
        merge = self.dialog("Merge with Me?")
        self.assertIsNotNone(e2e.find(merge, role="push button", name="Merge"))
        self.session.screenshot("viewer-speakers-5-merge-with-me", self.main_window)
        self.program.keys("Escape")
        e2e.wait_for(lambda: self.no_window("Merge with Me?"), what="the confirmation to close")
        self.assertEqual(self.program.stop(), 0)


if __name__ == "__main__":
    e2e.main()
