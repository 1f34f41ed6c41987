"""The session viewer's speaker timeline in the built program: a two-speaker session opened from
the keyboard shows a lane per speaker, each read over the accessibility bus with its name, its
speaking time and its three actions; "Select Speaker" run over the bus selects the lane; the
timeline zooms, takes a range dragged with the pointer, follows the needle while playing and
isolates a speaker; a session without kept audio says so, one without speech shows no speaker
timing, and audio that cannot be read offers Retry. Screenshots of each. A session of twelve
speakers has lanes out of view: they are on the bus as well, and act."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

LINES = [
    ("ana", 2, 9, "Good morning, let us go over the launch plan for next week."),
    ("bo", 12, 7, "The build is ready and waiting for the last review."),
    ("ana", 21, 5, "Then we ship on Thursday morning."),
    ("bo", 28, 10, "I will write the release notes tonight and share them."),
    ("ana", 40, 6, "Perfect, thank you both for the work."),
    ("bo", 48, 1, "Sure."),
]


# A stand-up of twelve: each says one thing for two seconds.
CROWD = [f"p{index:02d}" for index in range(1, 13)]


def viewer_library():
    return {
        "speakers": [{"key": "ana", "name": "Ana Ruiz"}, {"key": "bo", "name": "Bo Chen"}]
        + [{"key": key, "name": f"Member {key[1:]}"} for key in CROWD],
        "sessions": [
            # Newest first in the list: Ctrl+1, Ctrl+2, Ctrl+3.
            {"key": "plan", "title": "Launch plan", "startedAt": "2026-03-03T09:00:00Z", "duration": 60,
             "speakers": ["ana", "bo"], "audioSeconds": 60,
             "entries": [{"text": text, "start": start, "duration": duration, "source": "systemAudio",
                          "speaker": key, "words": True} for key, start, duration, text in LINES]},
            {"key": "call", "title": "Supplier call", "startedAt": "2026-03-02T09:00:00Z", "duration": 30,
             "speakers": ["bo"],
             "entries": [{"text": "The parts arrive on Monday.", "start": 3, "duration": 4, "source": "systemAudio",
                          "speaker": "bo"}]},
            {"key": "empty", "title": "Empty room", "startedAt": "2026-03-01T09:00:00Z", "duration": 0, "entries": []},
            {"key": "broken", "title": "Damaged recording", "startedAt": "2026-02-28T09:00:00Z", "duration": 20,
             "speakers": ["ana"], "audioSeconds": 20,
             "entries": [{"text": "Can you hear me now?", "start": 2, "duration": 3, "source": "systemAudio",
                          "speaker": "ana"}]},
            {"key": "standup", "title": "Stand-up", "startedAt": "2026-02-27T09:00:00Z", "duration": 40,
             "speakers": CROWD,
             "entries": [{"text": "Nothing blocks me today.", "start": 1 + index * 3, "duration": 2,
                          "source": "systemAudio", "speaker": key} for index, key in enumerate(CROWD)]},
        ],
    }


def damage_audio(home, session_id):
    """Flips bytes inside a session's sealed audio, as a failing disk would."""
    for folder, _, files in os.walk(home):
        if "audio.enc" in files and session_id in folder:
            path = os.path.join(folder, "audio.enc")
            with open(path, "r+b") as audio:
                audio.seek(200)
                block = bytearray(audio.read(64))
                audio.seek(200)
                audio.write(bytes(byte ^ 0xFF for byte in block))
            return
    raise AssertionError(f"no stored audio for {session_id} under {home}")


class SessionViewerTimelineTest(e2e.TestCase):
    def drag(self, program, accessible, from_fraction, to_fraction):
        """Presses on an element, moves across it and lets go, as a hand would."""
        def points():
            x, y, width, height = e2e.Program.element_extents(accessible)
            middle = y + height // 2
            return (x + int(width * from_fraction), middle), (x + int(width * to_fraction), middle)
        program.drag(points)

    def seek(self, program, lane, fraction):
        """Clicks a lane at a fraction of its width: the playhead goes there."""
        def point():
            x, y, width, height = e2e.Program.element_extents(lane)
            return x + int(width * fraction), y + height // 2
        before = self.current_time(program)
        program.click_point(point, until=lambda: self.current_time(program) != before, what="the playhead to move")

    def current_time(self, program):
        transport = program.wait_for_element(None, "Playback")
        return [label.name for label in e2e.find_all(transport, role="label", name=re.compile(r"^Current time "),
                                                     showing=True)]

    def test_lanes_over_the_bus_zoom_range_isolation_and_audio_states(self):
        made = self.session.fill(viewer_library())
        damage_audio(self.session.home, made["sessions"]["broken"])
        program = self.session.start()
        program.wait_for_element("label", re.compile(r"^5 sessions - "))
        window = program.window_id()

        # The newest session opens in the viewer: a lane per speaker.
        program.keys("ctrl+1")
        ana = program.wait_for_element("chart", "Ana Ruiz activity timeline")
        bo = program.wait_for_element("chart", "Bo Chen activity timeline")
        self.assertEqual(ana.description, "0:20", "9 + 5 + 6 seconds of speech")
        self.assertEqual(bo.description, "0:18")
        action = ana.queryAction()
        self.assertEqual([action.getName(i) for i in range(action.nActions)],
                         ["Select Speaker", "Set Selection Start", "Set Selection End"])
        visible = program.wait_for_element("label", "Visible time range")
        self.assertEqual(visible.description, "0:00 to 1:00")
        e2e.wait_for(lambda: e2e.find(program.application(), role="label", name="Retained Audio", showing=True),
                     what="the retained-audio row")
        self.session.screenshot("viewer-timeline-1-whole-session", window)

        # Zoom in, drag a range over Bo's lane, then select Ana's lane over the bus.
        program.click_element(program.wait_for_element("push button", "Zoom In"))
        e2e.wait_for(lambda: visible.description != "0:00 to 1:00",
                     what="a zoomed window")
        self.drag(program, bo, 0.3, 0.6)
        # A click seeks: the played part of the timeline is veiled up to the needle.
        self.seek(program, bo, 0.45)
        e2e.do_action(ana, "Select Speaker")
        name_button = program.wait_for_element("push button", "Ana Ruiz")
        e2e.wait_for(lambda: "selected" in e2e.states(name_button), what="Ana's lane selected")
        isolate = program.wait_for_element("push button", "Isolate Speaker")
        self.session.screenshot("viewer-timeline-2-zoomed-range-speaker", window)

        # Playing while zoomed: the window follows the needle, which keeps to its middle. A seek
        # past the window's middle first, so the window has to move.
        zoomed = visible.description
        self.seek(program, ana, 0.85)
        program.click_element(program.wait_for_element("push button", "Play"))
        pause = program.wait_for_element("push button", "Pause", timeout=e2e.WAIT_TIMEOUT)
        e2e.wait_for(lambda: visible.description != zoomed, what="the window following the playhead")
        self.session.screenshot("viewer-timeline-7-playing-following", window)
        program.click_element(pause)
        program.wait_for_element("push button", "Play", timeout=e2e.WAIT_TIMEOUT)

        # Ana alone.
        program.click_element(isolate)
        program.wait_for_element("push button", "Play All Speakers")
        self.session.screenshot("viewer-timeline-3-isolated", window)

        # A session whose audio was not kept says so.
        program.keys("ctrl+2")
        program.wait_for_element("chart", "Bo Chen activity timeline")
        program.wait_for_element("label", "Audio not retained")
        self.session.screenshot("viewer-timeline-4-audio-not-retained", window)

        # Without speech or audio: no speaker timing.
        program.keys("ctrl+3")
        program.wait_for_element("label", "No speaker timing")
        self.session.screenshot("viewer-timeline-5-no-speaker-timing", window)

        # Audio that cannot be read offers Retry.
        program.keys("ctrl+4")
        program.wait_for_element("push button", "Retry")
        self.session.screenshot("viewer-timeline-6-retry", window)

        # Twelve speakers: rows past the visible ones are not built, yet every lane is on the bus
        # with its name, speaking time and actions; "Select Speaker" on the last one selects it
        # and scrolls it into view.
        program.keys("ctrl+5")
        program.wait_for_element("chart", "Member 01 activity timeline")
        last = e2e.wait_for(lambda: e2e.find(program.application(), role="chart", name="Member 12 activity timeline"),
                            what="the last lane on the bus")
        self.assertFalse(e2e.is_showing(last), "the last lane is out of view")
        self.assertEqual(last.description, "0:02")
        action = last.queryAction()
        self.assertEqual([action.getName(i) for i in range(action.nActions)],
                         ["Select Speaker", "Set Selection Start", "Set Selection End"])
        e2e.do_action(last, "Select Speaker")
        name_button = program.wait_for_element("push button", "Member 12")
        e2e.wait_for(lambda: "selected" in e2e.states(name_button), what="the last lane selected")

        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    e2e.main()
