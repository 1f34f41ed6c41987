""""Edit Speakers…" against the session viewer in the built program: an imported call of two
espeak-ng voices is named in the sheet that opens by itself (Avery, Blake); in the viewer one
of its lines is then given to Cleo, a stored speaker ("Identify As…" with Ctrl+I). Edit ›
Edit Speakers… shows the people the viewer shows, with their names filled in: Avery, Blake
and Cleo, the words of Cleo's line in Cleo's card and nobody else's; no button offers to
"recognise" anyone. Walked with a window manager and without."""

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
# The last line, Blake's, is given to Cleo; it differs from Blake's line that it repeats, so that
# some word of it is heard nowhere else in the call.
CALL[-1] = (VOICE_B, "Perfect. One more thing: the office move is planned for early September.")

# A transcript line: its time, its speaker's dot and name, and the words said.
LINE = re.compile(r"^\s*[\d:]+\s+●\s+(\S+)\s+(.*)$")


def spoken_lines(transcript):
    """The transcript's lines as (speaker, words)."""
    lines = []
    for line in e2e.text(transcript).rstrip("\n").split("\n"):
        match = LINE.match(line)
        lines.append((match.group(1), match.group(2)) if match else (None, line))
    return lines


def words_of(text):
    return re.findall(r"[\w']+", text.lower())


class EditSpeakersTest(SpeakerSheetSteps, e2e.TestCase):
    def transcript(self):
        return self.control("text", "Transcript")

    def last_line_point(self, transcript):
        """A point in the time column of the transcript's last line."""
        line_start = e2e.text(transcript).rstrip("\n").rfind("\n") + 1
        extents = transcript.queryText().getCharacterExtents(line_start + 2, 0)  # screen coordinates
        return extents[0] + max(1, extents[2] // 2), extents[1] + extents[3] // 2

    def caret_in_last_line(self, transcript):
        return transcript.queryText().caretOffset >= e2e.text(transcript).rstrip("\n").rfind("\n") + 1

    def card_name_of(self, element):
        """The text of the name field in the card that holds `element`."""
        node = element
        while node is not None:
            fields = self.name_fields(node) if node is not element else []
            if len(fields) == 1:
                return e2e.text(fields[0])
            node = node.parent
        return None

    def wait_in_sheet(self, sheet, probe, what):
        """Awaits probe() over the sheet, whose cards are made once the session is read; a
        timeout shows what the sheet holds."""
        try:
            return e2e.wait_for(probe, what=what)
        except AssertionError as error:
            self.fail(f"{error}\n{e2e.describe(sheet)}")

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

        # In the viewer, the last line goes to Cleo.
        transcript = self.transcript()
        e2e.wait_for(lambda: {"Avery", "Blake"} <= {speaker for speaker, _ in spoken_lines(transcript)},
                     timeout=ANALYSIS_TIMEOUT, what="the transcript naming Avery and Blake")
        lines = spoken_lines(transcript)
        heard_elsewhere = {word for _, words in lines[:-1] for word in words_of(words)}
        # A word of the line given to Cleo that no other line holds: no card but hers may show it.
        cleos_word = max((word for word in words_of(lines[-1][1]) if word not in heard_elsewhere), key=len, default=None)
        self.assertIsNotNone(cleos_word, f"a word of the last line heard nowhere else: {lines}")
        window = self.program.window_id()
        self.program.focus(window)
        self.program.click_point(lambda: self.last_line_point(transcript),
                                 until=lambda: self.caret_in_last_line(transcript), what="the caret in the last line")
        self.program.keys("ctrl+i", window_id=window)
        picker = self.program.wait_for_window(name="Identify As…")
        self.program.click_element(self.control("list item", "Cleo", picker))
        e2e.wait_for(lambda: not e2e.is_showing(picker), what="the picker to close")
        e2e.wait_for(lambda: spoken_lines(self.transcript())[-1][0] == "Cleo", what="the last line to name Cleo")
        # Back in the library window, as a user's click puts them (without a window manager
        # nobody gives it the focus back when the picker closes).
        self.program.focus(window)

        # Edit Speakers… shows the same people, named, each with their own words.
        self.menu_command("Edit", "Edit Speakers…")
        sheet = self.sheet()
        self.wait_in_sheet(sheet, lambda: sorted(e2e.text(field) for field in self.name_fields(sheet)) == ["Avery", "Blake", "Cleo"],
                           "the names Avery, Blake and Cleo in the sheet")
        self.wait_in_sheet(sheet, lambda: self.showing("label", "3 speakers", sheet), "3 speakers")
        word = re.compile(r"\b" + re.escape(cleos_word) + r"\b", re.IGNORECASE)
        samples = self.wait_in_sheet(sheet, lambda: e2e.find_all(sheet, role="label", name=word, showing=True),
                                     f"a sample holding {cleos_word!r}")
        self.assertEqual({self.card_name_of(sample) for sample in samples}, {"Cleo"},
                         f"{cleos_word!r} is only in Cleo's card\n{e2e.describe(sheet)}")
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
