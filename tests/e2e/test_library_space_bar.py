"""The space bar of the built program as a new user meets it, read over the accessibility bus:
with a session open in the sessions pane it plays and pauses the session; with the same session
still open behind the speakers pane it reaches the focused speaker list (it chooses the current
row) and leaves the player alone, as it does in the settings. Under a window manager and
without one."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402


def library():
    """One session with half a minute of audio to play, two speakers."""
    return {"speakers": [{"key": "ann", "name": "Ann Lee"}, {"key": "bo", "name": "Bo Park"}], "sessions": [{
        "key": "sync", "title": "Weekly Sync", "startedAt": "2025-03-03T09:00:00Z", "duration": 30,
        "audioSeconds": 30, "entries": [{"text": "The release is ready.", "start": 0, "duration": 5}],
    }]}


class LibrarySpaceBarTest(e2e.TestCase):
    def sidebar_row(self, program, pattern):
        tree = program.wait_for_element("tree", "Library")
        return e2e.wait_for(lambda: e2e.find(tree, role="table cell", name=re.compile(pattern), showing=True),
                            what=f"the sidebar row {pattern}")

    def player(self, program):
        """The transport's play/pause button as shown ("Play" or "Pause") and its clock."""
        transport = program.wait_for_element(None, "Playback")
        button = e2e.find(transport, role="push button", name=re.compile(r"^(Play|Pause)$"), showing=True)
        clock = e2e.find(transport, role="label", name=re.compile(r"^Current time "), showing=True)
        return (button.name if button is not None else None), (clock.name if clock is not None else None)

    def wait_for_player(self, program, state):
        return e2e.wait_for(lambda: self.player(program)[0] == state or None, what=f"the player's {state} button")

    def assert_still_paused(self, program, paused_at, message):
        """Paused, at the moment it was paused. The clock shown at the pause may still read the
        second before (it follows the position a moment later), so a second's difference is the
        pause itself, not playing."""
        def seconds(clock):
            minutes, secs = re.search(r"(\d+):(\d\d)$", clock).groups()
            return int(minutes) * 60 + int(secs)

        button, clock = self.player(program)
        self.assertEqual(button, "Play", message)
        self.assertLessEqual(abs(seconds(clock) - seconds(paused_at)), 1, f"{message}: {paused_at} then {clock}")

    def space_in_each_pane(self, window_manager):
        self.session.fill(library())
        program = self.session.start(window_manager=window_manager)
        program.wait_for_element("label", re.compile(r"^1 session - "))
        window = program.window_id()

        # The session opened in the sessions pane: the space bar plays it, then pauses it.
        program.keys("ctrl+1", window_id=window)
        program.wait_for_element(None, "Session Viewer")
        self.wait_for_player(program, "Play")
        program.keys("space", window_id=window)
        self.wait_for_player(program, "Pause")
        self.session.screenshot("library-space-bar-1-playing", window)
        program.keys("space", window_id=window)
        self.wait_for_player(program, "Play")
        paused_at = self.player(program)[1]

        # The speakers pane, the session still open behind it: Tab past the search field to the
        # speaker list, whose first row is then current but not chosen; the space bar chooses it,
        # as in any list, and leaves the player alone.
        program.click_element(self.sidebar_row(program, r"^All Speakers, 2$"))
        speakers = program.wait_for_element("list", "Speakers")
        ann = e2e.wait_for(lambda: e2e.find(speakers, role="list item", name=re.compile(r"^Ann Lee, "), showing=True),
                           what="Ann Lee's row")
        self.assertIsNone(e2e.find(program.application(), name="Session Viewer", showing=True))
        program.keys("Tab", "Tab", window_id=window)
        e2e.wait_for(lambda: "focused" in e2e.states(ann), what="Ann Lee's row focused")
        self.assertNotIn("selected", e2e.states(ann))
        program.keys("space", window_id=window)
        e2e.wait_for(lambda: "selected" in e2e.states(ann), what="the space bar to choose Ann Lee's row")
        self.session.screenshot("library-space-bar-2-speakers", window)
        program.click_element(self.sidebar_row(program, r"^All Sessions"))
        program.wait_for_element(None, "Session Viewer")
        self.assert_still_paused(program, paused_at, "the space bar in the speakers pane played the session")

        # The settings (Ctrl+,), the session still open behind them: the same.
        program.keys("ctrl+comma", window_id=window)
        program.wait_for_element("push button", "Back")
        program.keys("space", window_id=window)
        self.session.screenshot("library-space-bar-3-settings", window)
        program.keys("Escape", window_id=window)
        program.wait_for_element(None, "Session Viewer")
        self.assert_still_paused(program, paused_at, "the space bar in the settings played the session")

        # Back in the sessions pane the space bar is the player's again.
        program.keys("space", window_id=window)
        self.wait_for_player(program, "Pause")
        program.keys("space", window_id=window)
        self.wait_for_player(program, "Play")

        self.assertEqual(program.stop(), 0, program.log())

    def test_space_plays_only_in_the_sessions_pane(self):
        self.space_in_each_pane(window_manager=True)

    def test_the_same_without_a_window_manager(self):
        self.space_in_each_pane(window_manager=False)


if __name__ == "__main__":
    e2e.main()
