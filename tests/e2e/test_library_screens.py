"""Pictures of the library window's commands and guidance in the built program, each reached as a
user reaches it and checked over the accessibility bus first: the File and Edit menus, the search
field's suggestions and the token a suggestion becomes, the recovery notice over an empty library
with its placeholder, and the folder repair sheet from its preview to its end."""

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
    def menu_items(self, program):
        return [item.name for item in e2e.find_all(program.application(), role="menu item", showing=True)]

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

        self.open_menu(program, "File", ["Import Audio Files...", "New Folder..."])
        self.session.screenshot("library-commands-5-file-menu", window)
        program.keys("Escape")
        e2e.wait_for(lambda: "New Folder..." not in self.menu_items(program), what="the File menu to close")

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

    def test_unreadable_folders_show_the_recovery_notice_and_are_repaired(self):
        self.session.fill({"sessions": [], "damagedFolders": DAMAGED_FOLDERS})
        program = self.session.start()
        window = program.window_id()

        # An empty library whose folders cannot be read: the notice above, the placeholder in
        # the detail column instead of the onboarding.
        repair = program.wait_for_element("push button", re.compile(r"^Repair Folders"))
        program.wait_for_element("label", "No Sessions Yet")
        self.assertIsNone(e2e.find(program.application(), role="push button", name="Start Listening", showing=True))
        self.session.screenshot("library-commands-9-recovery-notice-and-placeholder", window)

        # The sheet reviews both domains; one is picked and repaired.
        program.click_element(repair)
        confirm = program.wait_for_element("push button", re.compile(r"^(Rebuild Folders|Create New Folders)$"),
                                           timeout=e2e.WAIT_TIMEOUT)
        program.wait_for_element(None, "Folders")
        self.session.screenshot("library-commands-10-repair-sheet-preview", window)
        program.click_element(confirm)
        done = program.wait_for_element("push button", "Done", timeout=e2e.WAIT_TIMEOUT)
        self.session.screenshot("library-commands-11-repair-sheet-done", window)
        program.click_element(done)

        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    e2e.main()
