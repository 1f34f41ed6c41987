"""The "Identify Speakers" sheet as a user meets it in the built program: two conversations of
espeak-ng voices imported one after the other through File › Import Audio Files, each sheet
opened on its own once the background pass has refined the speakers ("Auto-show speaker
identification" is on) and put aside for later. From the toolbar's "Identify Speakers" the first
call (voices A and B) is then saved with both named and their voices remembered; the second (A
and C), analysed before A's voice was remembered, offers "Name 1 Recognized Speaker", which names A; C is
named and the names are saved. The viewer's transcript names the speakers of the imported call,
and no session waits any more."""

import os
import re
import subprocess
import sys
import tempfile
from datetime import datetime, timedelta

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402
from e2e_speakers import ANALYSIS_TIMEOUT, SpeakerSheetSteps, conversation  # noqa: E402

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

# Twice over: each voice speaks long enough in each call to be found, and remembered.
FIRST_CALL = FIRST_CALL * 2
SECOND_CALL = SECOND_CALL * 2


def recorded_at(path, start):
    """Dates the recording as made from `start` on: a recorder's file was last changed when the
    meeting ended, and an import takes the session's start from that."""
    duration = float(subprocess.run(["soxi", "-D", path], check=True, capture_output=True, text=True).stdout)
    end = start.timestamp() + duration
    os.utime(path, (end, end))


class SpeakerAttributionSheetTest(SpeakerSheetSteps, e2e.TestCase):
    def put_aside(self, sheet):
        """Closes the sheet without an answer: the session keeps waiting for identification."""
        self.program.keys("Escape")
        e2e.wait_for(lambda: not e2e.is_showing(sheet), what="the sheet to close")

    def identify_button(self):
        """The toolbar's "Identify Speakers" (a menu of the sessions when several wait)."""
        for role in ("push button", "push button menu"):
            button = self.showing(role, "Identify Speakers")
            if button is not None:
                return button
        return None

    def pending_count(self):
        """The toolbar's count of sessions waiting for identification (0 when the button is gone)."""
        button = self.identify_button()
        if button is None:
            return 0
        found = re.match(r"^(\d+) sessions? pending", button.description or "")
        return int(found.group(1)) if found else 1

    def open_pending(self, minute):
        """Opens the sheet of a waiting session from the toolbar's "Identify Speakers": with
        several waiting, the one that started at `minute` past the hour (its row in the menu
        reads the session's date and time)."""
        button = e2e.wait_for(self.identify_button, what="the toolbar's Identify Speakers")
        if self.pending_count() > 1:
            self.program.click_element(button)
            menu = self.program.wait_for_popup_menu()
            row = re.compile(rf":{minute:02d}\b")
            self.program.click_element(e2e.wait_for(lambda: e2e.find(menu, role="menu item", name=row, showing=True),
                                                    what=f"the pending session of :{minute:02d}"))
        else:
            self.program.click_element(button)
        return self.sheet()

    def test_two_calls_are_named_and_the_second_offers_the_remembered_voice(self):
        self.session.fill({"sessions": []})
        folder = tempfile.mkdtemp(dir=self.session.home)
        first = conversation(folder, "planning-call", FIRST_CALL)
        second = conversation(folder, "follow-up-call", SECOND_CALL)
        # The calls began at :05 and :35 past an hour earlier today (half a minute in, so that
        # nothing rounds them into another minute): the pending sessions are told apart by time.
        hour = (datetime.now() - timedelta(hours=2)).replace(minute=0, second=30, microsecond=0)
        recorded_at(first, hour + timedelta(minutes=5))
        recorded_at(second, hour + timedelta(minutes=35))
        self.program = self.session.start()
        window = self.program.window_id()

        # Each call's sheet opens by itself after the background pass; both are put aside, so
        # the second call is analysed while nobody is known yet.
        self.import_recording(first)
        sheet = self.sheet()
        self.assertEqual(len(self.name_fields(sheet)), 2, "two voices found")
        self.put_aside(sheet)
        self.import_recording(second)
        sheet = self.sheet()
        self.assertEqual(len(self.name_fields(sheet)), 2, "two voices found")
        self.assertIsNone(self.showing("push button", re.compile(r"^Name \d+ Recognized Speaker"), sheet), "nobody is known yet")
        self.put_aside(sheet)
        e2e.wait_for(lambda: self.pending_count() == 2, what="two sessions pending")

        # The first call: A and B named, both voices remembered.
        sheet = self.open_pending(5)  # the first call
        self.assertIsNone(self.showing("push button", re.compile(r"^Name \d+ Recognized Speaker"), sheet), "nobody is known yet")
        for title, name in [("Speaker 1", "Avery"), ("Speaker 2", "Blake")]:
            self.type_name(sheet, title, name)
        for name in ["Avery", "Blake"]:
            self.remember(sheet, name)
        self.save(sheet)
        e2e.wait_for(lambda: self.pending_count() == 1, what="one session pending")

        # The second call: A's voice is now remembered, and the sheet offers it as a confident
        # match; applied, A's card carries the remembered name. C gets a name.
        sheet = self.open_pending(35)  # the second call
        apply = self.control("push button", "Name 1 Recognized Speaker", sheet)
        self.session.screenshot("speaker-attribution-e2e-1-apply-match", window)
        e2e.do_action(apply, "Press")
        e2e.wait_for(lambda: self.field_named(sheet, "Avery"), what="a name field holding Avery")
        e2e.wait_for(lambda: self.showing("push button", re.compile(r"^Name \d+ Recognized Speaker"), sheet) is None,
                     what="the match applied")
        self.assertEqual(len(self.name_fields(sheet)), 2)
        other = next(field.name[len("Name of "):] for field in self.name_fields(sheet) if e2e.text(field) != "Avery")
        self.type_name(sheet, other, "Casey")
        self.save(sheet)

        # No session waits: the toolbar's "Identify Speakers" is gone.
        e2e.wait_for(lambda: self.pending_count() == 0
                     and self.showing("menu item", re.compile(r"^Identify Speakers")) is None,
                     what="no session pending")

        # The viewer shows the call just named: its lines name Avery and Casey, none the
        # person at this computer's microphone.
        transcript = self.control("text", "Transcript")
        e2e.wait_for(lambda: "Avery" in e2e.text(transcript) and "Casey" in e2e.text(transcript),
                     what="the transcript to name the call's speakers")
        self.assertNotRegex(e2e.text(transcript), r"(?m)^\s*Me\b", "nobody at this computer's microphone")
        self.session.screenshot("speaker-attribution-e2e-2-named-transcript", window)

        self.assertEqual(self.program.stop(), 0, self.program.log())


if __name__ == "__main__":
    e2e.main()
