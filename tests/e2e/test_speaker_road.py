"""Speakers as a user meets them, in the built program without a tray, read over the accessibility
bus at each step: a recording of the test microphone and of a call played on the system audio,
whose "Identify Speakers" sheet opens by itself, in front and large enough for its cards, and
presents the microphone's speech as the user ("Me"); the call's voices are named there and
remembered. A second call with one of those voices is imported: its sheet
comes up by itself as well, with that voice recognised under the name it was given, and the new
voice is named. A speaker is then renamed and another forgotten
in the Speakers pane, and the call that is left shows the new name. No raw label of the analysis
shows anywhere. Under a window manager and without one."""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402
from e2e_speakers import ANALYSIS_TIMEOUT, SpeakerSheetSteps, conversation  # noqa: E402

VOICE_A = "en+m3"
VOICE_B = "en+f2"
VOICE_C = "en+f4"

SAID = "Good morning. I will take notes on this call about the budget for the new servers next week."

CALL = [
    (VOICE_A, "Good morning everyone, thanks for joining the planning call today."),
    (VOICE_B, "Thanks. I finished the migration scripts yesterday and they are ready for review."),
    (VOICE_A, "Great, then we can schedule the rollout for the second week of the month."),
    (VOICE_B, "That works for me, but the support team needs the release notes first."),
    (VOICE_A, "I will write them this afternoon and send them around before the end of the day."),
    (VOICE_B, "Perfect. Let us also check the budget for the new servers on Thursday."),
] * 2

# A says the same as in the first call, so that its voice resembles the remembered profile
# beyond doubt.
SECOND_CALL = [
    CALL[0],
    (VOICE_C, "Hi. The release notes arrived and the support team has read them already."),
    CALL[2],
    (VOICE_C, "The budget was approved on Thursday, so we can order them this afternoon."),
    CALL[4],
    (VOICE_C, "Thank you. Let us meet again next Monday to look at the first results."),
] * 2

RAW_LABEL = re.compile(r"speaker-\d")

NAMES = ["Avery", "Blake", "Drew", "Emery", "Finley", "Gray"]


class SpeakerRoadTest(SpeakerSheetSteps, e2e.TestCase):
    def open_menu(self, title):
        menu_bar = self.program.wait_for_element("menu bar", "Menu Bar")
        self.program.click_element(e2e.find(menu_bar, role="menu item", name=title))
        return self.program.wait_for_popup_menu(title)

    def choose(self, menu_title, item):
        self.program.choose_from_menu_bar(menu_title, item)

    def rows(self):
        sessions = self.program.wait_for_element("list", "Sessions")
        return e2e.find_all(sessions, role="list item", showing=True)

    def assert_in_front(self, sheet):
        """The sheet has the keyboard, starts on the screen and shows its first cards."""
        e2e.wait_for(lambda: "active" in e2e.states(sheet), what="the sheet in front with the keyboard")

        # Two cards in view at least: the sheet no longer opens at its minimum size with one. It
        # comes up around a placeholder and grows once its cards are laid out, which a window
        # manager on a busy machine carries out a moment later: read again until it has.
        def outside():
            x, y, width, height = self.program.element_extents(sheet)
            if x < 0 or y < 0:
                return f"the sheet starts off the screen at {x},{y}"
            for field in self.name_fields(sheet)[:2]:
                fx, fy, fw, fh = self.program.element_extents(field)
                if not (y <= fy and fy + fh <= y + height):
                    return f"a name field outside the sheet: {fy}+{fh} in {y}+{height}"
            return None

        seen = []

        def in_view():
            seen.append(outside())
            return seen[-1] is None

        try:
            e2e.wait_for(in_view, what="the sheet showing two cards on the screen")
        except AssertionError as error:
            self.fail(f"{error}: {seen[-1] if seen else 'nothing read'}")

    def everything_said(self):
        """Every name the window shows now, for the raw labels check."""
        return " ".join(filter(None, (element.name for element in e2e.find_all(self.app(), showing=True))))

    def test_recording_naming_recognition_rename_and_forget(self):
        self.road(window_manager=True)

    def test_the_same_without_a_window_manager(self):
        self.road(window_manager=False)

    def road(self, window_manager):
        # The pictures are of the desktop as users have it, with a window manager.
        screenshot = self.session.screenshot if window_manager else (lambda *arguments: None)
        self.session.fill({"sessions": []})
        folder = tempfile.mkdtemp(dir=self.session.home)
        said = conversation(folder, "note", [(VOICE_C, SAID)])
        call = conversation(folder, "planning-call", CALL)
        second_call = conversation(folder, "follow-up-call", SECOND_CALL)
        self.program = self.session.start(window_manager=window_manager)
        window = self.program.window_id()

        # Record: the user speaks into the microphone, then the call plays on the system audio.
        self.choose("Recording", re.compile(r"^Start Listening"))
        e2e.wait_for(lambda: e2e.find(self.app(), role="menu item", name=re.compile(r"^Stop Listening")),
                     what="the recording to run")
        self.session.run_tool(["paplay", "--device=orvella_mic_feed", said], timeout=120)
        self.session.run_tool(["paplay", "--device=orvella_speakers", call], timeout=240)
        self.choose("Recording", re.compile(r"^Stop Listening"))

        # The sheet comes up by itself, in front, every card on it; the microphone's speech is
        # the user's, the call's voices are numbered as the viewer numbers them.
        sheet = self.sheet()
        self.assert_in_front(sheet)
        fields = [field.name for field in self.name_fields(sheet)]
        self.assertTrue(len(fields) >= 2, fields)
        self.assertIsNotNone(self.showing("label", "Me", sheet), e2e.describe(sheet))
        self.assertNotRegex(" ".join(fields), RAW_LABEL)
        self.assertIsNotNone(self.showing("label", re.compile(r"^\d+ speakers?$"), sheet))
        screenshot("speaker-road-1-sheet-after-recording")
        # Every voice is named and remembered: the analysis of a recorded call may hear one
        # person as two voices, and a fragment of a few seconds is too little to know the voice by.
        voices = [name[len("Name of "):] for name in fields]
        names = NAMES[:len(voices)]
        self.assertEqual(len(names), len(voices), fields)
        for title, name in zip(voices, names):
            self.type_name(sheet, title, name)
        for name in names:
            self.remember(sheet, name)
        self.save(sheet)

        # The row names the user and the two voices; no raw label on screen.
        row = e2e.wait_for(lambda: self.rows()[0] if len(self.rows()) == 1 else None, timeout=240, what="the recording's row")
        e2e.wait_for(lambda: "Avery" in (self.rows()[0].description or ""), what="the row naming Avery")
        self.assertTrue(self.rows()[0].description.startswith("Me, "), self.rows()[0].description)
        self.program.click_element(row)
        transcript = self.control("text", "Transcript")
        e2e.wait_for(lambda: "Avery" in e2e.text(transcript), what="the transcript to name Avery")
        self.assertNotRegex(self.everything_said(), RAW_LABEL)
        screenshot("speaker-road-2-recording-named", window)

        # A second call, one of its voices VOICE_A's, remembered in the recording: its sheet comes
        # up by itself too, in front; that voice's card carries the name it was given, filled in
        # and marked recognised and already saved; the new voice is numbered as the viewer
        # numbers it.
        self.choose("File", "Import Audio Files…")
        name_field = self.control("text", re.compile(r"^File name"))
        self.program.click_element(name_field)
        self.program.type_text(second_call)
        self.program.keys("Return")
        sheet = self.sheet()
        self.assert_in_front(sheet)
        fields = [field.name for field in self.name_fields(sheet)]
        self.assertNotRegex(" ".join(fields), RAW_LABEL)
        self.assertIsNone(self.showing("label", "Me", sheet), "an imported call has nobody at this microphone")
        screenshot("speaker-road-3-sheet-second-call")
        filled = {field.name[len("Name of "):]: e2e.text(field) for field in self.name_fields(sheet)}
        known = [text for text in filled.values() if text in names]
        self.assertEqual(len(known), 1, e2e.describe(sheet))
        recognised = known[0]
        self.assertIsNotNone(self.showing("label", recognised, sheet), e2e.describe(sheet))
        self.assertEqual(len(e2e.find_all(sheet, role="image", name="Recognized from previous sessions", showing=True)), 1,
                         e2e.describe(sheet))
        self.assertIsNotNone(self.showing("label", "Voice profile already saved", sheet), e2e.describe(sheet))
        voices = [voice for voice, text in filled.items() if text not in names]
        self.assertEqual(len(voices), 1, fields)
        self.assertRegex(voices[0], r"^Speaker \d+$")
        self.type_name(sheet, voices[0], "Casey")
        self.remember(sheet, "Casey")
        self.save(sheet)
        e2e.wait_for(lambda: len(self.rows()) == 2, what="two sessions")
        e2e.wait_for(lambda: any({recognised, "Casey"} <= set((row.description or "").split(", ")) for row in self.rows()),
                     what=f"the second call's row naming {recognised} and Casey")
        self.assertNotRegex(self.everything_said(), RAW_LABEL)

        # The Speakers pane: Casey renamed, a voice heard only in the recording forgotten (with the
        # recording).
        forgotten = next(name for name in names if name != recognised)
        tree = self.program.wait_for_element("tree", "Library")
        sidebar = lambda pattern: e2e.wait_for(  # noqa: E731
            lambda: e2e.find(tree, role="table cell", name=re.compile(pattern), showing=True), what=f"the row {pattern}")
        self.program.click_element(sidebar(rf"^All Speakers, {len(names) + 1}$"))  # the recording's voices and Casey
        speakers = lambda: [item.name for item in e2e.find_all(  # noqa: E731
            self.control("list", "Speakers"), role="list item", showing=True)]
        speaker_row = lambda name: e2e.wait_for(  # noqa: E731
            lambda: next((item for item in e2e.find_all(self.control("list", "Speakers"), role="list item", showing=True)
                          if (item.name or "").startswith(name + ",")), None), what=f"the speaker row {name}")
        self.program.click_element(speaker_row("Casey"), button=3)
        menu = self.program.wait_for_popup_menu()
        self.program.click_element(e2e.wait_for(lambda: e2e.find(menu, role="menu item", name="Rename…"), what="Rename…"))
        field = self.control("text", "Speaker name")
        self.program.click_element(field)
        self.program.keys("ctrl+a")
        self.program.type_text("Casey Jones")
        self.program.click_element(self.control("push button", "Rename"))
        speaker_row("Casey Jones")

        self.program.click_element(speaker_row(forgotten), button=3)
        menu = self.program.wait_for_popup_menu()
        self.program.click_element(e2e.wait_for(lambda: e2e.find(menu, role="menu item", name="Forget Speaker…"),
                                                what="Forget Speaker…"))
        self.program.click_element(self.control("push button", "Forget Speaker"))
        e2e.wait_for(lambda: not any((name or "").startswith(forgotten + ",") for name in speakers()), what=f"{forgotten} forgotten")
        sidebar(rf"^All Speakers, {len(names)}$")
        sidebar(r"^All Sessions, 1$")
        screenshot("speaker-road-4-after-forget", window)

        # Back in the sessions: the call that is left names the renamed speaker by the new
        # name, in its row and its transcript (which gives a stored speaker's first name as its
        # initial), and the forgotten one nowhere.
        self.program.click_element(sidebar(r"^All Sessions, 1$"))
        e2e.wait_for(lambda: len(self.rows()) == 1 and "Casey Jones" in (self.rows()[0].description or "").split(", "),
                     what="the call's row naming Casey Jones")
        self.assertIn(recognised, self.rows()[0].description.split(", "))
        self.program.click_element(self.rows()[0])
        transcript = self.control("text", "Transcript")
        e2e.wait_for(lambda: "● C Jones " in e2e.text(transcript), what="the transcript to name C Jones")
        shown = self.everything_said() + " " + e2e.text(transcript)
        self.assertNotIn(forgotten, shown)
        self.assertNotRegex(shown, RAW_LABEL)
        self.assertEqual(self.program.stop(), 0, self.program.log())


if __name__ == "__main__":
    for tool in ("espeak-ng", "paplay", "sox"):
        if not e2e.shutil.which(tool):
            print(f"missing service: {tool} is not installed", file=sys.stderr)
            sys.exit(1 if e2e.under_ci() else e2e.SKIP_EXIT_CODE)
    e2e.main()
