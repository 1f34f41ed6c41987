"""Pictures of the library window's commands and guidance in the built program, each reached as a
user reaches it and checked over the accessibility bus first: the File and Edit menus, the search
field's suggestions and the token a suggestion becomes, the setup notice while the library is not
set up, the recovery notice over an empty library with its placeholder, and the folder repair
sheet from its preview through a failed repair to its end."""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402
from e2e_libraries import meetings_library  # noqa: E402

# Folders whose parent no longer exists, one in each domain: neither tree can be read.
DAMAGED_FOLDERS = [
    {"id": "orphan-sessions", "name": "Orphaned Sessions", "parent": "gone", "domain": "sessions"},
    {"id": "orphan-speakers", "name": "Orphaned Speakers", "parent": "gone", "domain": "speakers"},
]


class LibraryScreensTest(e2e.TestCase):
    def data_directory(self):
        """The folder of the library's index in this home."""
        for folder, _, files in os.walk(self.session.home):
            if "library.db" in files:
                return folder
        raise AssertionError("the library has no index in the home")

    def menu_items(self, program):
        return [item.name for item in e2e.find_all(program.application(), role="menu item", showing=True)]

    def wait_until_loaded(self, program):
        """Pictures show the window at rest: nothing is still loading in the sidebar's footer."""
        e2e.wait_for(lambda: not e2e.find(program.application(), name=re.compile(r"^Loading "), showing=True),
                     what="the window to finish loading")

    def open_menu(self, program, title, expected):
        menu_bar = program.wait_for_element("menu bar", "Menu Bar")
        program.click_element(e2e.find(menu_bar, role="menu item", name=title))
        e2e.wait_for(lambda: all(item in self.menu_items(program) for item in expected),
                     what=f"the {title} menu's items {expected}")

    def test_menus_and_the_search_fields_suggestions_and_tokens(self):
        self.session.fill(meetings_library())
        program = self.session.start()
        program.wait_for_element("label", re.compile(r"^30 sessions - "))
        program.keys("ctrl+1")
        program.wait_for_element("label", re.compile(r"^1 of 30 selected - "))
        window = program.window_id()
        self.wait_until_loaded(program)

        self.open_menu(program, "File", ["Import Audio Files…", "New Folder…"])
        self.session.screenshot("library-commands-5-file-menu", window)
        program.keys("Escape")
        e2e.wait_for(lambda: "New Folder…" not in self.menu_items(program), what="the File menu to close")

        self.open_menu(program, "Edit", ["Rename", "Delete"])
        self.session.screenshot("library-commands-6-edit-menu", window)
        program.keys("Escape")
        e2e.wait_for(lambda: "Rename" not in self.menu_items(program), what="the Edit menu to close")

        # Typing part of a speaker's name offers the speaker (and what else matches) as tokens.
        search = program.wait_for_element("text", "Search")
        program.click_element(search)
        program.type_text("an")
        suggestions = program.wait_for_element("list", "Suggestions", timeout=e2e.WAIT_TIMEOUT)
        e2e.wait_for(lambda: e2e.find(suggestions, name="Ana"), what="Ana among the suggestions")
        self.session.screenshot("library-commands-7-search-suggestions", window)

        # Choosing it makes the token and clears the typed text.
        program.click_element(e2e.find(suggestions, name="Ana"))
        e2e.wait_for(lambda: e2e.text(search) == "", what="the typed text to clear")
        e2e.wait_for(lambda: e2e.find(program.application(), name=re.compile(r"Ana"), role="push button", showing=True),
                     what="the token of Ana in the search field")
        program.wait_for_element("label", re.compile(r"^\d+ (of \d+ selected|sessions?) - "))
        self.session.screenshot("library-commands-8-search-token", window)

        self.assertEqual(program.stop(), 0, program.log())

    def test_a_library_not_set_up_yet_shows_the_setup_notice(self):
        # A new home: the program asks to set up the library's encryption, beside the window.
        program = self.session.start()
        not_now = program.wait_for_element("push button", "Not Now")

        # Put off: the window says the library is not open and offers to go on. (Pressed over
        # the bus: the set-up window may still be moving into place under the window manager.)
        e2e.do_action(not_now)
        e2e.wait_for(lambda: e2e.find(program.application(), role="push button", name="Not Now", showing=True) is None,
                     what="the set-up to be put away")
        program.wait_for_element("label", "The encrypted library is not open yet.")
        resume = program.wait_for_element("push button", "Continue")
        self.session.screenshot("library-setup-notice", program.window_id())

        # Going on brings the set-up back.
        e2e.do_action(resume)
        program.wait_for_element("push button", "Not Now", timeout=e2e.WAIT_TIMEOUT)

        self.assertEqual(program.stop(), 0, program.log())

    def test_an_empty_library_without_sound_or_model_shows_both_in_its_onboarding(self):
        # No sound server to reach, and a configured transcription model that is not here yet.
        self.session.fill({"sessions": []})
        configuration = os.path.join(self.session.home, "config", "Orvella", "Orvella", "configuration.json")
        os.makedirs(os.path.dirname(configuration), exist_ok=True)
        with open(configuration, "w", encoding="utf-8") as file:
            json.dump({"general": {"selectedModel": "whisper-base"}}, file)
        program = self.session.start(environment={"PULSE_SERVER": "unix:" + os.path.join(self.session.home, "no-sound-server")})

        program.wait_for_element("label", "Permissions Required")
        program.wait_for_element("push button", "Grant Permissions")
        program.wait_for_element("label", "Download Required")
        program.wait_for_element("push button", "Download Now")
        program.wait_for_element("label", re.compile(r"^To capture speech, a one-time download of [\d.]+ GB is needed\.$"))
        self.session.screenshot("library-onboarding-permissions-and-model", program.window_id())

        self.assertEqual(program.stop(), 0, program.log())

    def test_unreadable_folders_show_the_recovery_notice_and_are_repaired(self):
        self.session.fill({"sessions": [], "damagedFolders": DAMAGED_FOLDERS})
        program = self.session.start()
        window = program.window_id()

        # An empty library whose folders cannot be read: the notice above, the placeholder in
        # the detail column instead of the onboarding.
        repair = program.wait_for_element("push button", re.compile(r"^Repair Folders"))
        program.wait_for_element("label", "No Sessions Yet")
        self.assertIsNone(e2e.find(program.application(), role="push button", name="Start Listening", showing=True))
        self.wait_until_loaded(program)
        self.session.screenshot("library-commands-9-recovery-notice-and-placeholder", window)

        # The sheet reviews both domains; one is picked and repaired.
        program.click_element(repair)
        confirm = program.wait_for_element("push button", re.compile(r"^(Rebuild Folders|Create New Folders)$"),
                                           timeout=e2e.WAIT_TIMEOUT)
        program.wait_for_element(None, "Folders")
        self.session.screenshot("library-commands-10-repair-sheet-preview", window)

        # A file stands where the repair archives go: the repair stops before it changes
        # anything and says why; it is reviewed again once the place is free.
        blocker = os.path.join(self.data_directory(), "Repair Archives")
        with open(blocker, "w", encoding="utf-8") as file:
            file.write("not a folder")
        program.click_element(confirm)
        review = program.wait_for_element("push button", "Review Again", timeout=e2e.WAIT_TIMEOUT)
        program.wait_for_element("label", re.compile(r"The repair archive folder could not be made\.$"))
        self.session.screenshot("folder-repair-failed", window)
        os.remove(blocker)
        program.click_element(review)
        confirm = program.wait_for_element("push button", re.compile(r"^(Rebuild Folders|Create New Folders)$"),
                                           timeout=e2e.WAIT_TIMEOUT)
        program.click_element(confirm)
        done = program.wait_for_element("push button", "Done", timeout=e2e.WAIT_TIMEOUT)
        self.session.screenshot("library-commands-11-repair-sheet-done", window)
        program.click_element(done)

        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    e2e.main()
