"""Speaker identification as a user meets it, in the built program without a tray: a conversation
of two espeak-ng voices imported through File › Import Audio Files, with the automatic review
turned off in the settings. The background pass is heard reporting "Finding speakers, about …"
while it runs; the window's "Recording" menu (the tray's rows) offers "Identify Speakers", which
opens the library window on that session."""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

# Two voices taking turns, each turn a few seconds, as in a short call.
TURNS = [
    ("en+m3", "Good morning everyone, thanks for joining the planning call today."),
    ("en+f2", "Thanks. I finished the migration scripts yesterday and they are ready for review."),
    ("en+m3", "Great, then we can schedule the rollout for the second week of the month."),
    ("en+f2", "That works for me, but the support team needs the release notes first."),
    ("en+m3", "I will write them this afternoon and send them around before the end of the day."),
    ("en+f2", "Perfect. Let us also check the budget for the new servers on Thursday."),
]


def conversation(folder):
    """A WAV file of TURNS with short pauses between them."""
    parts = []
    silence = os.path.join(folder, "pause.wav")
    subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", silence, "trim", "0", "0.6"], check=True)
    for index, (voice, words) in enumerate(TURNS):
        turn = os.path.join(folder, f"turn-{index}.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", turn, words], check=True)
        parts += [turn, silence]
    path = os.path.join(folder, "planning-call.wav")
    subprocess.run(["sox", *parts, path], check=True)
    return path


class SpeakerIdentificationTest(e2e.TestCase):
    def app(self, program):
        return program.application()

    def control(self, program, role, name, showing=True):
        return e2e.wait_for(lambda: e2e.find(self.app(program), role=role, name=name, showing=showing),
                            what=f"the {role} {name!r}")

    def open_menu(self, program, title):
        menu_bar = program.wait_for_element("menu bar", "Menu Bar")
        program.click_element(e2e.find(menu_bar, role="menu item", name=title))

    def test_an_imported_conversation_waits_for_identification(self):
        self.session.fill({"sessions": []})
        recording = conversation(tempfile.mkdtemp(dir=self.session.home))
        program = self.session.start()
        window = program.window_id()

        # The review waits for the user: "Auto-show speaker identification" off.
        program.keys("ctrl+comma", window_id=window)
        auto_show = self.control(program, "check box", "Auto-show speaker identification")
        self.assertIn("checked", e2e.states(auto_show))
        # Over the bus: the settings window may still be moving into place under the window
        # manager, where a click at the box's reported place would miss it.
        e2e.do_action(auto_show)
        e2e.wait_for(lambda: "checked" not in e2e.states(auto_show), what="auto-show off")
        program.keys("Escape", window_id=window)

        # What the program says as it works, heard from the accessibility bus's events from
        # before the import on: the pass's report comes and goes with the pass, which on a quick
        # machine is over between two looks at the tree. A label that changes its text says so
        # with its new name; an element that comes on screen is read as the event arrives.
        heard = []

        def hear(event):
            if isinstance(event.any_data, str):
                heard.append(event.any_data)
            try:
                heard.append(event.source.name or "")
            except Exception:  # gone again before the event was read
                pass

        e2e._atspi().Registry.registerEventListener(hear, "object:property-change:accessible-name",
                                                    "object:state-changed:showing")
        self.addCleanup(e2e._atspi().Registry.deregisterEventListener, hear, "object:property-change:accessible-name",
                        "object:state-changed:showing")

        # File › Import Audio Files… and the file typed into the panel.
        self.open_menu(program, "File")
        program.click_element(self.control(program, "menu item", "Import Audio Files…"))
        name_field = self.control(program, "text", re.compile(r"^File name"))
        program.click_element(name_field)
        program.type_text(recording)
        program.keys("Return")

        # The background pass reports its estimate while it runs ("Finding speakers, about
        # …"); then the session waits behind the tray's rows.
        finding = re.compile(r"^Finding speakers, about \S")
        e2e.wait_for(lambda: any(finding.search(name) for name in heard), timeout=240,
                     what="the background pass's \"Finding speakers, about …\"")
        e2e.wait_for(lambda: e2e.find(self.app(program), role="menu item", name=re.compile(r"^Identify Speakers")),
                     timeout=240, what="the Identify Speakers row")
        self.session.screenshot("speaker-identification-1-list", window)

        # The row opens the window on the session that waits.
        self.open_menu(program, "Recording")
        row = self.control(program, "menu item", re.compile(r"^Identify Speakers"))
        self.session.screenshot("speaker-identification-2-menu-row", window)
        program.click_element(row)
        e2e.wait_for(lambda: any("selected" in e2e.states(item)
                                 for item in e2e.find_all(self.app(program), role="list item", name=re.compile(r"planning-call"),
                                                          showing=True)),
                     what="the imported session selected")
        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    e2e.main()
