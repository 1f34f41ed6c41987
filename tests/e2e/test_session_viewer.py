"""A recording of two voices (espeak-ng) imported through the program's own import into a
temporary library, each turn stored as its speaker's speech, then opened in the library
window's viewer beside the session's row in the list: its header, the transcript with both
speakers, playing, skipping and searching the transcript, read over the accessibility bus as a
screen reader reads them."""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

# Each speaker's turn: voice and words. A second of silence follows each turn.
TURNS = [
    ("alice", "en+f2", "Good morning everyone. The release is ready for testing today."),
    ("bob", "en+m3", "Thank you. I will check the budget numbers before lunch."),
]
CLOCK = re.compile(r"^\d+:\d\d$")
CURRENT = re.compile(r"^Current time (\d+:\d\d)$")


def seconds(clock_text):
    minutes, secs = clock_text.split(":")
    return int(minutes) * 60 + int(secs)


class SessionViewerTest(e2e.TestCase):
    def speak(self, folder):
        """The two turns in one 16 kHz mono WAV file, and where each turn lies in it."""
        parts, turns, at = [], [], 0.0
        for index, (speaker, voice, words) in enumerate(TURNS):
            raw = os.path.join(folder, f"turn-{index}-raw.wav")
            part = os.path.join(folder, f"turn-{index}.wav")
            self.session.run_tool(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, words])
            self.session.run_tool(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", part, "pad", "0", "1"])
            length = float(self.session.run_tool(["soxi", "-D", part]).stdout)
            turns.append({"speaker": speaker, "from": at, "to": at + length})
            parts.append(part)
            at += length
        recording = os.path.join(folder, "stand-up.wav")
        self.session.run_tool(["sox", *parts, recording])
        return recording, turns, at

    def clocks(self, program):
        """The transport's current time and total, as shown."""
        transport = program.wait_for_element(None, "Playback")
        labels = [label.name or "" for label in e2e.find_all(transport, role="label", showing=True)]
        current = [CURRENT.match(name).group(1) for name in labels if CURRENT.match(name)]
        total = [name for name in labels if CLOCK.match(name)]
        self.assertEqual((len(current), len(total)), (1, 1), labels)
        return current[0], total[0]

    def test_an_imported_conversation_is_played_skipped_and_searched(self):
        folder = tempfile.mkdtemp(prefix="orvella-e2e-speech-")
        self.addCleanup(shutil.rmtree, folder, True)
        recording, turns, length = self.speak(folder)
        made = self.session.fill({
            "speakers": [{"key": "alice", "name": "Alice Berg"}, {"key": "bob", "name": "Bob Stone"}],
            "imports": [{"key": "standup", "file": recording, "title": "Stand-up", "turns": turns}],
        })
        texts = made["transcripts"]["standup"]
        self.assertTrue(texts, "the import transcribed nothing")
        program = self.session.start()

        # The session opens in the viewer: its title and facts in the header.
        program.wait_for_element("label", re.compile(r"^1 sessions? - "))
        program.keys("ctrl+1")
        program.wait_for_element(None, "Session Viewer")
        program.wait_for_element(None, "2 speakers")
        transcript = program.wait_for_element("text", "Transcript")
        program.wait_for_element("slider", "Volume")
        program.wait_for_element("push button", "Playback speed 1x")
        # Each line carries its speaker's name, shortened to the first name's initial.
        shown = e2e.wait_for(lambda: e2e.text(transcript) if "B Stone" in e2e.text(transcript) else None,
                             what="both speakers in the transcript")
        self.assertIn("A Berg", shown)
        for line in texts:
            self.assertIn(line.strip(), shown)
        current, total = e2e.wait_for(lambda: self.clocks(program) if self.clocks(program)[1] != "0:00" else None,
                                      what="the audio's length in the transport")
        self.assertEqual(current, "0:00")
        self.assertLessEqual(abs(seconds(total) - length), 1.5, (total, length))
        # The list beside the viewer shows the imported session's row, chosen, inside the list.
        sessions = program.wait_for_element("list", "Sessions")
        row = e2e.wait_for(lambda: e2e.find(sessions, role="list item", name="Stand-up", showing=True),
                           what="the imported session's row in the session list")
        e2e.wait_for(lambda: "selected" in e2e.states(row), what="the opened session's row chosen")
        list_x, list_y, list_width, list_height = program.element_extents(sessions)
        row_x, row_y, row_width, row_height = program.element_extents(row)
        self.assertGreater(row_height, 0)
        self.assertTrue(list_x <= row_x and row_x + row_width <= list_x + list_width
                        and list_y <= row_y and row_y + row_height <= list_y + list_height,
                        ((row_x, row_y, row_width, row_height), (list_x, list_y, list_width, list_height)))
        self.session.screenshot("viewer-session", program.window_id())

        # Play: the button becomes Pause and the clock runs.
        program.click_element(program.wait_for_element("push button", "Play"))
        pause = program.wait_for_element("push button", "Pause", timeout=e2e.WAIT_TIMEOUT)
        e2e.wait_for(lambda: seconds(self.clocks(program)[0]) >= 2, what="the clock to run while playing")
        self.session.screenshot("viewer-playing", program.window_id())
        program.click_element(pause)
        program.wait_for_element("push button", "Play", timeout=e2e.WAIT_TIMEOUT)

        # Skipping: forward five seconds, then back to the start.
        before = seconds(self.clocks(program)[0])
        program.click_element(program.wait_for_element("push button", "Skip forward 5 seconds"))
        e2e.wait_for(lambda: seconds(self.clocks(program)[0]) == min(before + 5, seconds(total)),
                     what=f"the clock at {before + 5} s after skipping forward")
        program.click_element(program.wait_for_element("push button", "Skip back 30 seconds"))
        e2e.wait_for(lambda: self.clocks(program)[0] == "0:00", what="the clock back at the start")

        # Searching the transcript: with the transcript in use, the toolbar's field narrows it
        # to the lines that hold the word.
        # A word of the first line that the others do not hold, when there is one.
        words = re.findall(r"[A-Za-z]{4,}", texts[0])
        word = next((w for w in words if all(w.lower() not in line.lower() for line in texts[1:])), words[0])
        program.click_element(transcript)
        search = program.wait_for_element("text", "Search")
        program.click_element(search)
        program.type_text(word)
        e2e.wait_for(lambda: e2e.text(search) == word, what=f"the search field to read {word!r}")
        expected = [line.strip() for line in texts if word.lower() in line.lower()]
        narrowed = e2e.wait_for(
            lambda: e2e.text(transcript) if len(expected) == len(texts) or e2e.text(transcript) != shown else None,
            what="the transcript to narrow")
        for line in expected:
            self.assertIn(line, narrowed)
        for line in texts:
            if line.strip() not in expected:
                self.assertNotIn(line.strip(), narrowed)
        self.session.screenshot("viewer-search", program.window_id())

        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    for tool in ("espeak-ng", "sox", "soxi"):
        if not shutil.which(tool):
            print(f"missing service: {tool} is not installed", file=sys.stderr)
            sys.exit(1 if e2e.under_ci() else e2e.SKIP_EXIT_CODE)
    e2e.main()
