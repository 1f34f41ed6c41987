"""The road a new user takes through the library, in the built program without a tray, read as a
screen reader reads it at each step: speech recorded from the test microphone, a file imported
through File › Import Audio Files, the recording renamed, the session exported in every format of
its Export menu and the library in every format of the sidebar's, and the recording deleted."""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

SAID = "Good morning. This is a short note about the budget for the new servers next week."
CALL = "Thanks for joining the planning call today. The migration scripts are ready for review."

# The session Export menu (configured format first) and the sidebar's library formats, with the
# file name extension each writes.
SESSION_FORMATS = [("Export Markdown…", "md"), ("Transcript Bundle…", "json"), ("PDF…", "pdf"), ("Plain Text…", "txt")]
LIBRARY_FORMATS = [("TOON", "toon"), ("Markdown", "md"), ("Plain Text", "txt"), ("PDF", "pdf")]


def speech(folder, name, words, voice="en+m3"):
    path = os.path.join(folder, name)
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", path, words], check=True)
    return path


def files_under(folder):
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names]


class LibraryNewUserRoadTest(e2e.TestCase):
    def app(self):
        return self.program.application()

    def control(self, role, name, showing=True, timeout=e2e.WAIT_TIMEOUT):
        return e2e.wait_for(lambda: e2e.find(self.app(), role=role, name=name, showing=showing), timeout=timeout,
                            what=f"the {role} {name!r}")

    def open_menu(self, title):
        menu_bar = self.program.wait_for_element("menu bar", "Menu Bar")
        self.program.click_element(e2e.find(menu_bar, role="menu item", name=title))
        return self.program.wait_for_popup_menu(title)

    def choose(self, menu_title, item):
        """A menu bar item chosen with the pointer, as a user chooses it."""
        self.program.choose_from_menu_bar(menu_title, item)

    def footer(self, count):
        pattern = re.compile(rf"^{count} sessions? - ")
        return e2e.wait_for(lambda: e2e.find(self.app(), role="label", name=pattern, showing=True), timeout=240,
                            what=f"the footer counting {count}")

    def rows(self):
        sessions = self.program.wait_for_element("list", "Sessions")
        return e2e.find_all(sessions, role="list item", showing=True)

    def row(self, name):
        return e2e.wait_for(lambda: e2e.find(self.app(), role="list item", name=name, showing=True), timeout=240,
                            what=f"the session row {name!r}")

    def focused_element(self, role, name):
        return e2e.focused_element(self.program.pid, role, name)

    def transcript_lines(self):
        """The selected session's transcript as (time, speaker and words) lines, once it shows
        some: the small built-in speech engine mishears espeak-ng's voice too often to hold the
        words themselves to what was said."""
        line = re.compile(r"(\d+:\d\d)\s+●\s+(.+?)\s*$")

        def shown():
            transcript = e2e.find(self.app(), role="text", name="Transcript", showing=True)
            if transcript is None:
                return None
            return [match.groups() for match in map(line.match, e2e.text(transcript).strip().split("\n")) if match]

        return e2e.wait_for(shown, timeout=120, what="the transcript's lines")

    def no_dialog(self):
        return not any(e2e.role_name(window) in ("dialog", "alert", "file chooser") and e2e.is_showing(window)
                       for window in self.program.windows())

    def panel_file_name(self, path):
        """Types a path into the open file panel's name field and accepts it."""
        field = self.control("text", re.compile(r"^File name"))
        self.program.click_element(field)
        self.program.replace_text(path, window_id=self.program.newest_window_id())
        self.program.keys("Return", window_id=self.program.newest_window_id())
        e2e.wait_for(self.no_dialog, what="the panel to close")

    def test_record_import_rename_export_every_format_and_delete(self):
        self.session.fill({"sessions": []})
        folder = tempfile.mkdtemp(dir=self.session.home)
        said = speech(folder, "note.wav", SAID)
        call = speech(folder, "planning-call.wav", CALL, voice="en+f2")
        self.program = self.session.start()
        window = self.program.window_id()

        # The speaker review waits for the user ("Auto-show speaker identification" off), so that
        # no sheet comes up over the steps below.
        self.program.keys("ctrl+comma", window_id=window)
        auto_show = self.control("check box", "Auto-show speaker identification")
        if "checked" in e2e.states(auto_show):
            # Over the bus: the settings window may still be moving into place under the
            # window manager, where a click at the box's reported place would miss it.
            e2e.do_action(auto_show)
            e2e.wait_for(lambda: "checked" not in e2e.states(auto_show), what="auto-show off")
        self.program.keys("Escape", window_id=window)

        # Record: Start Listening, the speech played into the test microphone, Stop Listening.
        self.choose("Recording", re.compile(r"^Start Listening"))
        e2e.wait_for(lambda: e2e.find(self.app(), role="menu item", name=re.compile(r"^Stop Listening")),
                     what="the recording to run")
        self.session.run_tool(["paplay", "--device=orvella_mic_feed", said], timeout=120)
        self.choose("Recording", re.compile(r"^Stop Listening"))
        self.footer(1)
        recorded = e2e.wait_for(lambda: self.rows()[0] if len(self.rows()) == 1 else None, timeout=240,
                                what="the recording's row")
        recorded_title = recorded.name
        # Not selected, the row names the person at the microphone, as the viewer will.
        self.assertTrue(recorded.description.startswith("Me, "), recorded.description)
        self.session.screenshot("new-user-1-recorded", window)

        # Import: File › Import Audio Files…, the file typed into the panel.
        menu = self.open_menu("File")
        import_item = e2e.wait_for(lambda: e2e.find(menu, role="menu item", name="Import Audio Files…", showing=True),
                                   what="File › Import Audio Files…")
        self.assertIn("enabled", e2e.states(import_item))
        self.program.click_element(import_item)
        e2e.wait_for(lambda: not self.no_dialog(), what="the import panel")
        self.panel_file_name(call)
        self.footer(2)
        # Listed under its file's name, its transcript read from the file. Whose speech an
        # imported file holds is left open here: only the recording is known to be the user's.
        imported = self.row(re.compile(r"^planning-call"))
        self.assertTrue(imported.description, "the imported row describes itself")
        self.program.click_element(imported)
        self.assertTrue(any(len(words.split()) >= 3 for _, words in self.transcript_lines()), "the import's transcript")
        self.session.screenshot("new-user-2-imported", window)

        # Rename the recording: Edit › Rename, a new title, Return.
        self.program.click_element(self.row(recorded_title))
        self.choose("Edit", "Rename")
        self.focused_element("text", "Title")
        self.session.run_tool(["xdotool", "key", "--delay", "40", "ctrl+a"])
        self.session.run_tool(["xdotool", "type", "--delay", "30", "Budget note"])
        self.session.run_tool(["xdotool", "key", "Return"])
        renamed = self.row("Budget note")
        self.assertTrue(renamed.description.startswith("Me, "), renamed.description)
        self.assertNotIn(recorded_title, [row.name for row in self.rows()])
        # The viewer names the person at the microphone before what was heard.
        lines = self.transcript_lines()
        self.assertTrue(all(words.startswith("Me ") for _, words in lines), lines)
        heard = lines[0][1][len("Me "):].strip()
        self.session.screenshot("new-user-3-renamed", window)

        # Export the session in every format of File › Export.
        exports = os.path.join(self.session.home, "exports")
        os.makedirs(exports)
        for title, extension in SESSION_FORMATS:
            self.program.click_element(self.row("Budget note"))
            file_menu = self.open_menu("File")
            export_menu = e2e.wait_for(lambda: e2e.find(file_menu, role="menu item", name="Export", showing=True),
                                       what="File › Export")
            self.program.hover_element(export_menu)
            formats = self.program.wait_for_popup_menu("Export")
            self.program.click_element(e2e.wait_for(lambda: e2e.find(formats, role="menu item", name=title, showing=True),
                                                    what=f"File › Export › {title}"))
            target = os.path.join(exports, f"budget-note.{extension}")
            e2e.wait_for(lambda: not self.no_dialog(), what=f"the save panel of {title}")
            self.panel_file_name(target)
            e2e.wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 0, what=f"the {title} file")
        with open(os.path.join(exports, "budget-note.md"), encoding="utf-8") as markdown:
            written = markdown.read()
        # The export holds what the viewer showed, under the name the viewer gave its speaker.
        self.assertIn("Budget note", written)
        self.assertIn("] Me:**", written)
        self.assertIn(heard, written)
        self.assertNotIn("Microphone", written)

        # Export the library in every format of the sidebar's "Export Library as".
        tree = self.program.wait_for_element("tree", "Library")
        for title, extension in LIBRARY_FORMATS:
            target = os.path.join(self.session.home, f"library-{extension}")
            os.makedirs(target)
            self.program.click_element(e2e.wait_for(
                lambda: e2e.find(tree, role="table cell", name=re.compile(r"^All Sessions"), showing=True),
                what="the All Sessions row"), button=3)
            menu = self.program.wait_for_popup_menu()
            self.program.hover_element(e2e.find(menu, role="menu item", name="Export Library as"))
            formats = self.program.wait_for_popup_menu("Export Library as")
            self.program.click_element(e2e.find(formats, role="menu item", name=title))
            e2e.wait_for(lambda: not self.no_dialog(), what=f"the folder panel of {title}")
            self.program.replace_text(target, window_id=self.program.newest_window_id())
            self.program.keys("Return", window_id=self.program.newest_window_id())
            e2e.wait_for(self.no_dialog, what="the folder panel to close")
            e2e.wait_for(lambda: len([f for f in files_under(target) if f.endswith("." + extension)]) >= 2,
                         what=f"the library exported as {title}")

        # Delete the recording: the confirmation names it; its Delete button deletes it (Return
        # would answer Cancel).
        self.program.click_element(self.row("Budget note"))
        self.program.keys("Delete", window_id=window)
        confirmation = e2e.wait_for(
            lambda: next((w for w in self.program.windows()
                          if e2e.role_name(w) in ("dialog", "alert") and e2e.is_showing(w)
                          and e2e.find(w, role="label", name="Delete Session?") is not None),
                         None),
            what="the delete confirmation")
        self.assertIsNotNone(e2e.find(confirmation, role="label", name=re.compile(r"^Budget note \(")),
                             e2e.describe(confirmation))
        e2e.do_action(e2e.find(confirmation, role="push button", name="Delete"))
        self.footer(1)
        e2e.wait_for(lambda: e2e.find(self.app(), role="list item", name="Budget note", showing=True) is None,
                     what="the deleted row to go")
        self.assertTrue(self.row(re.compile(r"planning-call")))
        self.assertEqual(self.program.stop(), 0, self.program.log())


if __name__ == "__main__":
    for tool in ("espeak-ng", "paplay"):
        if not e2e.shutil.which(tool):
            print(f"missing service: {tool} is not installed", file=sys.stderr)
            sys.exit(1 if e2e.under_ci() else e2e.SKIP_EXIT_CODE)
    e2e.main()
