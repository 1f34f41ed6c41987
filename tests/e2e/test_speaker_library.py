"""The Speakers pane of the built program over a library whose speakers were enrolled from
espeak-ng speech, read and driven as a screen reader user does: the rows say name, recognition
quality and when the voice was last seen; a speaker's page lists the sessions it spoke in, one of
them opens and "Back to Speaker" returns, the page's "More" menu offers the export, and a speaker heard
in no session has an empty history; a rename to a name another speaker has is refused in the sheet,
then a speaker is renamed, two are merged, one is removed with the Delete command's key and one is
forgotten with its sessions. The list and the sessions follow; forgetting the last speaker leaves the
empty state."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

ROW = re.compile(r"^(?P<name>.+), (?P<quality>Minimal|Fair|Good|Excellent) recognition quality, last seen (?P<seen>.+)$")


def library():
    speakers = [
        {"key": "avery", "name": "Avery", "voice": "en+m3"},
        {"key": "blake", "name": "Blake", "voice": "en+f2"},
        {"key": "casey", "name": "Casey", "voice": "en-us+m7", "words": 120},
        {"key": "devon", "name": "Devon", "voice": "en+f4"},
    ]
    sessions = [
        {"key": "kickoff", "title": "Project kickoff", "startedAt": "2025-03-03T09:00:00Z", "duration": 60,
         "speakers": ["avery", "blake"],
         "entries": [{"text": "Welcome to the kickoff.", "speaker": "avery"}, {"text": "Glad to be here.", "speaker": "blake"}]},
        {"key": "retro", "title": "Sprint retro", "startedAt": "2025-03-05T15:00:00Z", "duration": 60,
         "speakers": ["avery", "devon"],
         "entries": [{"text": "What went well?", "speaker": "avery"}, {"text": "The release went smoothly.", "speaker": "devon"}]},
        {"key": "solo", "title": "Solo notes", "startedAt": "2025-03-06T08:00:00Z", "duration": 30,
         "entries": [{"text": "Remember to book the room."}]},
    ]
    return {"speakers": speakers, "sessions": sessions}


class SpeakerLibraryTest(e2e.TestCase):
    def app(self):
        return self.program.application()

    def sidebar_row(self, pattern):
        return e2e.wait_for(lambda: e2e.find(self.tree, role="table cell", name=re.compile(pattern), showing=True),
                            what=f"the sidebar row {pattern}")

    def speaker_rows(self):
        speakers = e2e.find(self.app(), role="list", name="Speakers", showing=True)
        return [item for item in (e2e.children(speakers) if speakers is not None else []) if e2e.role_name(item) == "list item"]

    def speaker_names(self):
        names = []
        for row in self.speaker_rows():
            match = ROW.match(row.name or "")
            names.append(match.group("name") if match else row.name)
        return sorted(names)

    def wait_for_speakers(self, expected):
        e2e.wait_for(lambda: self.speaker_names() == sorted(expected), what=f"the speakers {sorted(expected)}")

    def row(self, name):
        return e2e.wait_for(lambda: next((row for row in self.speaker_rows() if (row.name or "").startswith(name + ",")), None),
                            what=f"the speaker row {name}")

    def control(self, role, name):
        return e2e.wait_for(lambda: e2e.find(self.app(), role=role, name=name, showing=True), what=f"the {role} {name!r}")

    def menu_item(self, name):
        """An entry of the context menu that just opened."""
        menu = self.program.wait_for_popup_menu()
        return e2e.wait_for(lambda: e2e.find(menu, role="menu item", name=name), what=f"the menu item {name!r}")

    def test_speakers_pane_over_enrolled_voices(self):
        self.session.fill(library())
        self.program = self.session.start()
        self.tree = self.program.wait_for_element("tree", "Library")
        window = self.program.window_id()
        self.program.click_element(self.sidebar_row(r"^All Speakers, 4$"))
        self.wait_for_speakers(["Avery", "Blake", "Casey", "Devon"])

        # Each row says the name, the recognition quality and when the voice was last seen.
        for row in self.speaker_rows():
            self.assertRegex(row.name or "", ROW)
        casey = ROW.match(self.row("Casey").name)
        avery = ROW.match(self.row("Avery").name)
        self.assertNotEqual(casey.group("quality"), avery.group("quality"), "less speech enrolled, a lower quality")
        self.control("label", "No Speaker Selected")
        self.session.screenshot("speaker-library-1-list", window)

        # A speaker's page, one session of its history, and back.
        self.program.click_element(self.row("Avery"))
        history = self.control("push button", re.compile(r"^Open Sprint retro, recorded "))
        self.control("push button", re.compile(r"^Open Project kickoff, recorded "))
        self.session.screenshot("speaker-library-2-detail-with-history", window)
        self.program.click_element(history)
        back = self.control("push button", "Back to Speaker")
        transcript = self.control("text", "Transcript")
        e2e.wait_for(lambda: "What went well?" in e2e.text(transcript), what="the session's transcript")
        self.program.click_element(back)
        self.control("push button", re.compile(r"^Open Sprint retro, recorded "))

        # The page's "More" menu.
        self.program.click_element(self.control("push button", "More"))
        self.menu_item("Export Speaker Data…")
        self.program.keys("Escape")

        # Casey spoke in no session: the page says so.
        self.program.click_element(self.row("Casey"))
        self.control("label", "No Session History")

        # Rename Blake to Blair from the row's menu.
        self.program.click_element(self.row("Blake"), button=3)
        self.program.click_element(self.menu_item("Rename…"))
        field = self.control("text", "Speaker name")
        # A name another speaker has is refused; the sheet stays and says why.
        self.program.click_element(field)
        self.program.keys("ctrl+a")
        self.program.type_text("avery")
        self.program.click_element(self.control("push button", "Rename"))
        self.control("label", "Another speaker is already named \u201cAvery\u201d.")
        self.program.click_element(field)
        self.program.keys("ctrl+a")
        self.program.type_text("Blair")
        self.program.click_element(self.control("push button", "Rename"))
        self.wait_for_speakers(["Avery", "Blair", "Casey", "Devon"])

        # Merge Casey into Avery: both chosen, the merge sheet keeps the primary.
        self.program.click_element(self.row("Avery"))
        self.session.run_tool(["xdotool", "keydown", "ctrl"])
        try:
            self.program.click_element(self.row("Casey"))
        finally:
            self.session.run_tool(["xdotool", "keyup", "ctrl"])
        e2e.wait_for(lambda: sum("selected" in e2e.states(row) for row in self.speaker_rows()) == 2, what="two speakers selected")
        self.program.click_element(self.row("Casey"), button=3)
        self.program.click_element(self.menu_item("Merge Speakers…"))
        merge = self.control("push button", "Merge")
        self.session.screenshot("speaker-library-3-merge-sheet", window)
        self.program.click_element(merge)
        e2e.wait_for(lambda: len(self.speaker_rows()) == 3, what="three speakers after the merge")
        self.assertEqual(len([name for name in self.speaker_names() if name in ("Avery", "Casey")]), 1, self.speaker_names())
        kept = next(name for name in self.speaker_names() if name in ("Avery", "Casey"))

        # Remove Blair with the Delete command's key (Delete); the confirmation names the
        # speaker.
        self.program.click_element(self.row("Blair"))
        self.program.keys("Delete")
        confirm = self.control("push button", "Remove Speaker")
        self.session.screenshot("speaker-library-4-remove-confirmation", window)
        self.program.click_element(confirm)
        self.wait_for_speakers([kept, "Devon"])
        self.sidebar_row(r"^All Sessions, 3$")

        # Forget Devon: the speaker goes, and with it the session Devon spoke in.
        self.program.click_element(self.row("Devon"), button=3)
        self.program.click_element(self.menu_item("Forget Speaker…"))
        confirm = self.control("push button", "Forget Speaker")
        self.session.screenshot("speaker-library-5-forget-confirmation", window)
        self.program.click_element(confirm)
        self.wait_for_speakers([kept])
        self.sidebar_row(r"^All Speakers, 1$")
        self.program.click_element(self.sidebar_row(r"^All Sessions, "))
        sessions = self.program.wait_for_element("list", "Sessions")
        titles = lambda: sorted(item.name for item in e2e.find_all(sessions, role="list item", showing=True))  # noqa: E731
        e2e.wait_for(lambda: titles() == ["Project kickoff", "Solo notes"], what="the sessions without Devon's")
        self.sidebar_row(r"^All Sessions, 2$")

        # The last speaker forgotten: the empty state.
        self.program.click_element(self.sidebar_row(r"^All Speakers, 1$"))
        self.program.click_element(self.row(kept), button=3)
        self.program.click_element(self.menu_item("Forget Speaker…"))
        self.program.click_element(self.control("push button", "Forget Speaker"))
        self.control("label", "No Known Speakers")
        self.sidebar_row(r"^All Speakers, 0$")
        self.assertEqual(self.program.stop(), 0, self.program.log())


if __name__ == "__main__":
    e2e.main()
