"""The built program's Output and Models settings as a user reaches them: Output from the tray's
rows (the library window's "Recording" menu without a tray) and from the library window
(Ctrl+,). A shorter transcript period is previewed and applied with
"Apply Now": the older sessions go at once, and after a restart the period is kept and they stay
gone. Audio retention is turned off by typing DELETE: after a restart it is still off and no
session keeps an "audio.enc". A transcription model is chosen and is still the choice after a
restart. Every control of both tabs, and of the sheet that turns retention off, has an
accessible name."""

import datetime
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402
from test_settings import CONTROL_ROLES  # noqa: E402

FOOTER = re.compile(r"^\d+ (sessions? - |of \d+ selected - )")


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def library():
    """Two sessions older than 30 days and two younger, each with a few seconds of audio."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ages = {"Old planning": 400, "Old review": 120, "Recent standup": 3, "Recent call": 1}
    sessions = []
    for index, (title, days) in enumerate(ages.items()):
        sessions.append({"key": f"s{index}", "title": title, "startedAt": iso(now - datetime.timedelta(days=days, hours=2)),
                         "duration": 120, "audioSeconds": 2, "entries": [{"text": f"{title} begins."}]})
    return {"sessions": sessions}


class OutputAndModelsTest(e2e.TestCase):
    def app(self, program):
        return program.application()

    def footer_text(self, program):
        return program.wait_for_element("label", FOOTER).name or ""

    def control(self, program, role, name):
        return e2e.wait_for(lambda: e2e.find(self.app(program), role=role, name=name, showing=True),
                            what=f"the {role} {name!r}")

    def category(self, program, name):
        def probe():
            for role in ("list item", "table cell"):
                found = e2e.find(self.app(program), role=role, name=name, showing=True)
                if found is not None:
                    return found
            return None
        return e2e.wait_for(probe, what=f"the settings category {name}")

    def open_category(self, program, name):
        program.click_element(self.category(program, name))
        e2e.wait_for(lambda: "selected" in e2e.states(self.category(program, name)), what=f"{name} selected")

    def open_settings_from_recording_menu(self, program):
        menu_bar = program.wait_for_element("menu bar", "Menu Bar")
        program.click_element(e2e.find(menu_bar, role="menu item", name="Recording"))
        program.click_element(e2e.wait_for(
            lambda: e2e.find(self.app(program), role="menu item", name="Settings…", showing=True),
            what="the Recording menu's Settings…"))
        self.category(program, "General")

    def unnamed_controls(self, root):
        unnamed = []
        for element in e2e.find_all(root, showing=True):
            role = e2e.role_name(element)
            if role in CONTROL_ROLES and not (element.name or "").strip():
                parent = element.parent
                unnamed.append(f"{role} under {e2e.role_name(parent) if parent else '?'} {parent.name if parent else ''!r}")
        return unnamed

    def label(self, program, pattern):
        return e2e.wait_for(lambda: e2e.find(self.app(program), role="label", name=pattern, showing=True),
                            what=f"a label {pattern.pattern!r}")

    def audio_files(self):
        found = []
        for folder, _, files in os.walk(self.session.home):
            found += [os.path.join(folder, name) for name in files if name == "audio.enc" or name.startswith("audio.enc.")]
        return found

    def session_folders(self, ids):
        """The folders in the home named for one of these sessions."""
        found = []
        for folder, directories, _ in os.walk(self.session.home):
            found += [os.path.join(folder, name) for name in directories if name in ids]
        return found

    def dialog(self, program, title):
        """The program's showing dialog of that title."""
        def probe():
            for window in program.windows():
                if e2e.role_name(window) in ("dialog", "alert") and e2e.is_showing(window) and window.name == title:
                    return window
            return None
        return e2e.wait_for(probe, what=f"the dialog {title!r}")

    def model_picker(self, program):
        """The model picker, named by what it chooses; its choice (a model's name and size) is its
        description."""
        return e2e.wait_for(lambda: e2e.find(self.app(program), role="combo box", name="Model", showing=True),
                            what="the model picker")

    def download_size(self, program):
        label = e2e.find(self.app(program), role="label", name=re.compile(r"^Download size: ~[\d,.]+ MB$"), showing=True)
        return label.name if label is not None else None

    def test_period_audio_and_model_kept_after_restart(self):
        made = self.session.fill(library())
        ids = made["sessions"]
        old = {ids["s0"], ids["s1"]}
        self.assertEqual(len(self.audio_files()), 4, "the filler kept no audio")
        self.assertEqual(len(self.session_folders(old)), 2, "the old sessions have no folders")

        # ---- Output from the tray's rows: preview and apply a shorter period.
        program = self.session.start()
        e2e.wait_for(lambda: self.footer_text(program).startswith("4 sessions"), what="the loaded library")
        window = program.window_id()
        self.open_settings_from_recording_menu(program)
        self.open_category(program, "Output")
        self.assertEqual(self.unnamed_controls(self.app(program)), [], "controls without an accessible name in Output")
        self.label(program, re.compile(r"^Current setting: Forever$"))
        slider = self.control(program, "slider", "Keep transcripts for:")
        # From Forever three pages down: a year, 90 days, then 30 days (each snapped to its preset).
        program.focus(window)
        slider.queryComponent().grabFocus()
        e2e.wait_for(lambda: "focused" in e2e.states(slider), what="the slider focused")
        for _ in range(3):
            program.keys("Page_Down", window_id=window)
        self.label(program, re.compile(r"^30 days$"))
        warning = self.label(program, re.compile(r"^2 sessions \(.+\) will be deleted with their audio\.$"))
        self.label(program, re.compile(r"^Transcripts from before .+ will be removed$"))
        apply_now = self.control(program, "push button", "Apply Now")
        e2e.wait_for(lambda: "enabled" in e2e.states(apply_now), what="Apply Now enabled once the preview is in")
        self.session.screenshot("settings-output-e2e-1-preview", window)
        self.assertTrue(warning.name)
        e2e.do_action(apply_now)
        self.label(program, re.compile(r"^Current setting: 30 days$"))
        program.keys("Escape", window_id=window)
        e2e.wait_for(lambda: self.footer_text(program).startswith("2 sessions"), what="the old sessions gone from the library")
        e2e.wait_for(lambda: not self.session_folders(old), what="the old sessions' folders gone")
        self.assertEqual(len(self.audio_files()), 2)
        self.assertEqual(program.stop(), 0, program.log())

        # ---- Restart; Output from the library window (Ctrl+,): the period is kept. Audio
        # retention goes off once DELETE is typed.
        program = self.session.start()
        e2e.wait_for(lambda: self.footer_text(program).startswith("2 sessions"), what="the library after the restart")
        for title in ("Old planning", "Old review"):
            self.assertIsNone(e2e.find(self.app(program), role="list item", name=title, showing=True), title)
        self.assertEqual(self.session_folders(old), [])
        window = program.window_id()
        program.keys("ctrl+comma", window_id=window)
        self.category(program, "General")
        self.open_category(program, "Output")
        self.label(program, re.compile(r"^Current setting: 30 days$"))
        retain = self.control(program, "check box", "Retain audio recordings")
        e2e.wait_for(lambda: "checked" in e2e.states(retain), what="audio retention on")
        # The storage is measured off the main thread; Clear All is offered once audio is found.
        e2e.wait_for(lambda: "enabled" in e2e.states(self.control(program, "push button", "Clear All…")),
                     what="the retained audio measured")
        e2e.do_action(retain)
        sheet = self.dialog(program, "Disable Audio Retention?")
        confirm = e2e.wait_for(lambda: e2e.find(sheet, role="push button", name="Delete Audio and Disable", showing=True),
                               what="the sheet's confirm button")
        self.assertNotIn("enabled", e2e.states(confirm))
        self.assertEqual(self.unnamed_controls(sheet), [], "controls without an accessible name in the sheet")
        typed = e2e.wait_for(lambda: e2e.find(sheet, role="text", name="Type DELETE to confirm.", showing=True),
                             what="the sheet's text field")
        typed.queryComponent().grabFocus()
        e2e.wait_for(lambda: "focused" in e2e.states(typed), what="the text field focused")
        program.type_text("DELETE", window_id=program.newest_window_id())
        e2e.wait_for(lambda: e2e.text(typed) == "DELETE", what="DELETE typed")
        e2e.wait_for(lambda: "enabled" in e2e.states(confirm), what="the confirm button enabled by DELETE")
        self.session.screenshot("settings-output-e2e-2-disable-sheet", program.newest_window_id())
        program.click_element(confirm)
        e2e.wait_for(lambda: "checked" not in e2e.states(self.control(program, "check box", "Retain audio recordings")),
                     what="audio retention off")
        e2e.wait_for(lambda: not self.audio_files(), what="every audio.enc removed")
        self.assertEqual(self.unnamed_controls(self.app(program)), [], "controls without an accessible name in Output")

        # ---- Models: every control named; a Whisper model chosen.
        self.open_category(program, "Models")
        picker = self.model_picker(program)
        program.wait_for_element("label", "Speaker model built in and ready")
        self.assertEqual(self.unnamed_controls(self.app(program)), [], "controls without an accessible name in Models")
        program.click_element(picker)

        def whisper_row():
            for item in e2e.find_all(self.app(program), showing=True):
                if e2e.role_name(item) in ("menu item", "list item", "table cell"):
                    found = re.match(r"^Whisper .* \((\d+) MB\)", item.name or "")
                    if found and int(found.group(1)) < 1000:
                        return item, found.group(1)
            return None
        choice, size = e2e.wait_for(whisper_row, what="a Whisper model in the picker's list")
        chosen = choice.name
        program.click_element(choice, until=lambda: picker.description == chosen, what=f"the picker to read {chosen!r}")
        e2e.wait_for(lambda: self.download_size(program) == f"Download size: ~{size} MB", what="the chosen model's size")
        self.control(program, "push button", "Download")
        self.assertEqual(self.unnamed_controls(self.app(program)), [], "controls without an accessible name in Models")
        self.session.screenshot("settings-models-e2e-1-chosen", window)
        self.assertEqual(program.stop(), 0, program.log())

        # ---- Restart: the chosen model is not on disk, so the launch check opens the settings
        # on Models; everything is kept.
        program = self.session.start()
        program.wait_for_element("list", "Settings categories")
        e2e.wait_for(lambda: "selected" in e2e.states(self.category(program, "Models")), what="the settings opened on Models")
        e2e.wait_for(lambda: self.model_picker(program).description == chosen, what=f"the chosen model {chosen!r} kept")
        e2e.wait_for(lambda: self.download_size(program) == f"Download size: ~{size} MB", what="the chosen model's size")
        self.open_category(program, "Output")
        self.label(program, re.compile(r"^Current setting: 30 days$"))
        retain = self.control(program, "check box", "Retain audio recordings")
        self.assertNotIn("checked", e2e.states(retain))
        self.assertEqual(self.audio_files(), [])
        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    e2e.main()
