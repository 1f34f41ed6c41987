""""Edit Speakers…" against the session viewer in the built program: an imported call of two
espeak-ng voices is named in the sheet that opens by itself (Avery, Blake); in the viewer one
of its lines is then given to Cleo, a stored speaker ("Identify As…" with Ctrl+I). Edit ›
Edit Speakers… shows the people the viewer shows, with their names filled in: Avery, Blake
and Cleo, Cleo's line in Cleo's card and nobody else's; no button offers to "recognise"
anyone. Walked with a window manager and without."""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402
from e2e_speakers import ANALYSIS_TIMEOUT, SpeakerSheetSteps, conversation  # noqa: E402

VOICE_A = "en+m3"
VOICE_B = "en+f2"

CALL = [
    (VOICE_A, "Good morning everyone, thanks for joining the planning call today."),
    (VOICE_B, "Thanks. I finished the migration scripts yesterday and they are ready for review."),
    (VOICE_A, "Great, then we can schedule the rollout for the second week of the month."),
    (VOICE_B, "That works for me, but the support team needs the release notes first."),
    (VOICE_A, "I will write them this afternoon and send them around before the end of the day."),
    (VOICE_B, "Perfect. Let us also check the budget for the new servers on Thursday."),
] * 2

# A word of the line given to Cleo.
CLEOS_WORD = "budget"


class EditSpeakersTest(SpeakerSheetSteps, e2e.TestCase):
    def transcript(self):
        return self.control("text", "Transcript")

    def gutter_point(self, transcript, word):
        """A point in the time column of the last line that holds `word`."""
        content = e2e.text(transcript)
        line_start = content.rfind("\n", 0, content.rindex(word)) + 1
        extents = transcript.queryText().getCharacterExtents(line_start + 2, 0)  # screen coordinates
        return extents[0] + max(1, extents[2] // 2), extents[1] + extents[3] // 2

    def card_name_of(self, element):
        """The text of the name field in the card that holds `element`."""
        node = element
        while node is not None:
            fields = self.name_fields(node) if node is not element else []
            if len(fields) == 1:
                return e2e.text(fields[0])
            node = node.parent
        return None

    def walk(self, window_manager):
        self.session.fill({"speakers": [{"key": "cleo", "name": "Cleo"}], "sessions": []})
        folder = tempfile.mkdtemp(dir=self.session.home)
        call = conversation(folder, "planning-call", CALL)
        self.program = self.session.start(window_manager=window_manager)

        # The sheet opens by itself once the call's voices are found; both are named.
        self.import_recording(call)
        sheet = self.sheet()
        fields = [field.name[len("Name of "):] for field in self.name_fields(sheet)]
        self.assertEqual(len(fields), 2, e2e.describe(sheet))
        for title, name in zip(fields, ["Avery", "Blake"]):
            self.type_name(sheet, title, name)
        self.save(sheet)

        # In the viewer, the line about the budget goes to Cleo.
        transcript = self.transcript()
        e2e.wait_for(lambda: "Avery" in e2e.text(transcript) and "Blake" in e2e.text(transcript)
                     and CLEOS_WORD in e2e.text(transcript), timeout=ANALYSIS_TIMEOUT, what="the named transcript")
        window = self.program.window_id()
        self.program.focus(window)
        x, y = self.gutter_point(transcript, CLEOS_WORD)
        self.session.run_tool(["xdotool", "mousemove", str(x), str(y), "click", "1"])
        self.program.keys("ctrl+i", window_id=window)
        picker = self.program.wait_for_window(name="Identify As…")
        self.program.click_element(self.control("list item", "Cleo", picker))
        e2e.wait_for(lambda: not e2e.is_showing(picker), what="the picker to close")
        e2e.wait_for(lambda: "Cleo" in e2e.text(self.transcript()), what="the transcript to name Cleo")
        # Back in the library window, as a user's click puts them (without a window manager
        # nobody gives it the focus back when the picker closes).
        self.program.focus(window)

        # Edit Speakers… shows the same people, named, each with their own words.
        self.menu_command("Edit", "Edit Speakers…")
        sheet = self.sheet()
        self.assertEqual(sorted(e2e.text(field) for field in self.name_fields(sheet)), ["Avery", "Blake", "Cleo"],
                         e2e.describe(sheet))
        self.assertIsNotNone(self.showing("label", "3 speakers", sheet), e2e.describe(sheet))
        samples = e2e.find_all(sheet, role="label", name=re.compile(CLEOS_WORD), showing=True)
        self.assertTrue(samples, e2e.describe(sheet))
        self.assertEqual({self.card_name_of(sample) for sample in samples}, {"Cleo"}, "Cleo's words are only in her card")
        self.assertIsNone(self.showing("push button", re.compile(r"^Name \d+ Recognized Speaker"), sheet),
                          "everyone is named already")
        self.session.screenshot("edit-speakers-beside-the-viewer" + ("" if window_manager else "-without-window-manager"))

        # Nothing changed: the names stay as they were.
        self.program.keys("Escape")
        e2e.wait_for(lambda: not e2e.is_showing(sheet), what="the sheet to close")
        self.assertEqual(self.program.stop(), 0, self.program.log())

    def test_edit_speakers_shows_the_viewers_people(self):
        self.walk(window_manager=True)

    def test_the_same_without_a_window_manager(self):
        self.walk(window_manager=False)


if __name__ == "__main__":
    e2e.main()
