"""The "Identify Speakers" sheet as a user meets it in the built program: two conversations of
espeak-ng voices imported one after the other through File › Import Audio Files, each sheet
opened on its own once the background pass has refined the speakers ("Auto-show speaker
identification" is on). The first call (voices A and B) is saved with both named and their
voices remembered; in the second (A and C) A is recognised by its remembered voice and named, C
is named, and the names are saved. No session waits any more."""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

VOICE_A = "en+m3"
VOICE_B = "en+f2"
VOICE_C = "en+f4"

FIRST_CALL = [
    (VOICE_A, "Good morning everyone, thanks for joining the planning call today."),
    (VOICE_B, "Thanks. I finished the migration scripts yesterday and they are ready for review."),
    (VOICE_A, "Great, then we can schedule the rollout for the second week of the month."),
    (VOICE_B, "That works for me, but the support team needs the release notes first."),
    (VOICE_A, "I will write them this afternoon and send them around before the end of the day."),
    (VOICE_B, "Perfect. Let us also check the budget for the new servers on Thursday."),
]

# A says the same as in the first call, so that its voice in this call resembles the profile
# remembered from the first one beyond doubt.
SECOND_CALL = [
    FIRST_CALL[0],
    (VOICE_C, "Hi. The release notes arrived and the support team has read them already."),
    FIRST_CALL[2],
    (VOICE_C, "The budget was approved on Thursday, so we can order them this afternoon."),
    FIRST_CALL[4],
    (VOICE_C, "Thank you. Let us meet again next Monday to look at the first results."),
]

# Each voice speaks for half a minute or more in each call: the same voice then resembles its
# remembered profile closely enough to be offered as a confident match.
FIRST_CALL = FIRST_CALL * 2
SECOND_CALL = SECOND_CALL * 2

# The background pass decodes, transcribes and analyses the speakers of each import.
ANALYSIS_TIMEOUT = 600


def conversation(folder, name, turns):
    """A WAV file of the turns with short pauses between them."""
    parts = []
    silence = os.path.join(folder, "pause.wav")
    subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", silence, "trim", "0", "0.6"], check=True)
    for index, (voice, words) in enumerate(turns):
        turn = os.path.join(folder, f"{name}-turn-{index}.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", turn, words], check=True)
        parts += [turn, silence]
    path = os.path.join(folder, f"{name}.wav")
    subprocess.run(["sox", *parts, path], check=True)
    return path


class SpeakerAttributionSheetTest(e2e.TestCase):
    def app(self):
        return self.program.application()

    def showing(self, role, name, root=None):
        return e2e.find(root or self.app(), role=role, name=name, showing=True)

    def control(self, role, name, root=None, timeout=e2e.WAIT_TIMEOUT):
        return e2e.wait_for(lambda: self.showing(role, name, root), timeout=timeout, what=f"the {role} {name!r}")

    def import_recording(self, path):
        menu_bar = self.program.wait_for_element("menu bar", "Menu Bar")
        self.program.click_element(e2e.find(menu_bar, role="menu item", name="File"))
        self.program.click_element(self.control("menu item", "Import Audio Files..."))
        name_field = self.control("text", re.compile(r"^File name"))
        self.program.click_element(name_field)
        self.program.type_text(path)
        self.program.keys("Return")

    def sheet(self):
        """The sheet, once it has opened on its own after the background pass."""
        return self.program.wait_for_window(containing_role="push button", containing_name="Save Names",
                                            timeout=ANALYSIS_TIMEOUT)

    def name_fields(self, sheet):
        return e2e.find_all(sheet, role="text", name=re.compile(r"^Name of "), showing=True)

    def type_name(self, sheet, title, name):
        """Types `name` into the name field of the card titled `title`."""
        field = self.control("text", f"Name of {title}", sheet)
        field.queryComponent().grabFocus()
        e2e.wait_for(lambda: "focused" in e2e.states(field), what=f"the name field of {title} focused")
        self.program.type_text(name)
        # The field is then named after what was typed.
        field = self.control("text", f"Name of {name}", sheet)
        self.assertEqual(e2e.text(field), name)

    def remember(self, sheet, name):
        toggle = self.control("check box", f"Remember {name}'s voice", sheet)
        e2e.do_action(toggle, "Toggle")
        e2e.wait_for(lambda: "checked" in e2e.states(toggle), what=f"{name}'s voice to be remembered")

    def save(self, sheet):
        e2e.do_action(self.control("push button", "Save Names", sheet), "Press")
        e2e.wait_for(lambda: not e2e.is_showing(sheet), what="the sheet to close once the names are stored")

    def test_two_calls_are_named_and_the_second_recognises_the_remembered_voice(self):
        self.session.fill({"sessions": []})
        folder = tempfile.mkdtemp(dir=self.session.home)
        first = conversation(folder, "planning-call", FIRST_CALL)
        second = conversation(folder, "follow-up-call", SECOND_CALL)
        self.program = self.session.start()
        window = self.program.window_id()

        # The first call: A and B named, both voices remembered.
        self.import_recording(first)
        sheet = self.sheet()
        fields = self.name_fields(sheet)
        self.assertEqual(len(fields), 2, "two voices found")
        self.assertIsNone(self.showing("push button", re.compile(r"^Apply \d+ Match"), sheet), "nobody is known yet")
        for title, name in [("Speaker 1", "Avery"), ("Speaker 2", "Blake")]:
            self.type_name(sheet, title, name)
        for name in ["Avery", "Blake"]:
            self.remember(sheet, name)
        self.save(sheet)

        self.import_recording(second)
        sheet = self.sheet()
        # The second call: the background pass recognises A from its remembered voice and the
        # sheet opens with A's card under the remembered name; C gets a name.
        self.control("text", "Name of Avery", sheet)
        self.assertTrue(self.showing("image", "Recognized from previous sessions", sheet))
        self.session.screenshot("speaker-attribution-e2e-1-recognised-voice", window)
        self.assertEqual(len(self.name_fields(sheet)), 2)
        other = next(field.name[len("Name of "):] for field in self.name_fields(sheet) if field.name != "Name of Avery")
        self.type_name(sheet, other, "Casey")
        self.save(sheet)

        # No session waits: the toolbar's "Identify Speakers" (with its count) is gone.
        e2e.wait_for(lambda: self.showing("push button", re.compile(r"^Identify Speakers")) is None
                     and self.showing("menu item", re.compile(r"^Identify Speakers")) is None,
                     what="no session pending")

        self.assertEqual(self.program.stop(), 0, self.program.log())


if __name__ == "__main__":
    e2e.main()
