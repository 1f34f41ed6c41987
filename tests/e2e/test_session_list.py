"""The built program's session list and inspector over a library the test filled, driven with the
pointer and the keyboard and read over the accessibility bus: a session is selected and its
inspector read, a comment is added through the comment sheet, the session is exported as
Markdown through the save panel (the file is written), and it is deleted through the delete
confirmation. Screenshots: the list with its inspector, the chip bar, the multiple-selection
placeholder, the comment editor and the delete confirmation."""

import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

FOOTER = re.compile(r"^\d+ (sessions? - |of \d+ selected - )")


def library():
    """Four sessions of a week, one with a comment and speakers."""
    sessions = []
    titles = ["Design Review", "Budget Planning", "Customer Call", "Weekly Sync"]
    for index, title in enumerate(titles):
        sessions.append({
            "key": f"s{index}",
            "title": title,
            "startedAt": f"2025-03-{index + 3:02d}T09:30:00Z",
            "duration": 1500 + 600 * index,
            "entries": [{"text": f"{title} notes: the agenda item number {index + 1} is settled.", "start": 0, "duration": 4}],
        })
    sessions[1]["comment"] = "Numbers for Q2"
    return {"sessions": sessions}


class SessionListTest(e2e.TestCase):
    def footer_text(self, program):
        return program.wait_for_element("label", FOOTER).name or ""

    def row(self, program, title):
        return e2e.wait_for(lambda: e2e.find(program.application(), role="list item", name=title, showing=True),
                            what=f"the session row {title}")

    def dialog(self, program, pattern):
        def probe():
            for window in program.windows():
                if e2e.role_name(window) in ("dialog", "alert", "file chooser") and e2e.is_showing(window):
                    if e2e.find(window, name=pattern) is not None:
                        return window
            return None
        return e2e.wait_for(probe, what=f"a dialog holding {pattern.pattern!r}")

    def no_dialog(self, program):
        return not any(e2e.role_name(window) in ("dialog", "alert", "file chooser") and e2e.is_showing(window)
                       for window in program.windows())

    def label_texts(self, program):
        return [label.name for label in e2e.find_all(program.application(), role="label", showing=True)]

    def test_select_read_comment_export_and_delete(self):
        self.session.fill(library())
        program = self.session.start()
        e2e.wait_for(lambda: self.footer_text(program).startswith("4 sessions"), what="the loaded library")
        main_window = program.window_id()

        # Select a session with the pointer; the inspector describes it.
        program.click_element(self.row(program, "Budget Planning"))
        e2e.wait_for(lambda: "Session Info" in self.label_texts(program), what="the inspector")
        e2e.wait_for(lambda: "Numbers for Q2" in self.label_texts(program), what="the comment in the inspector")
        labels = self.label_texts(program)
        self.assertIn("35 min", labels)
        self.assertIn("Duration", labels)
        self.session.screenshot("session-list-with-details", main_window)

        # Several sessions: the placeholder with their count.
        program.click_element(self.row(program, "Weekly Sync"))
        program.keys("shift+Down", "shift+Down", window_id=main_window)
        e2e.wait_for(lambda: "3 Sessions Selected" in self.label_texts(program), what="the multiple-selection placeholder")
        self.session.screenshot("session-multiple-selection", main_window)

        # Add a comment to "Customer Call" through its sheet.
        program.click_element(self.row(program, "Customer Call"))
        button = e2e.wait_for(lambda: e2e.find(program.application(), role="push button", name="Add Comment…", showing=True),
                              what="the Add Comment button")
        program.click_element(button)
        sheet = self.dialog(program, re.compile(r"^Add Comment$"))
        program.type_text("Send the offer")
        self.session.screenshot("session-comment-editor", main_window)
        program.keys("Return")
        e2e.wait_for(lambda: not e2e.is_showing(sheet), what="the comment sheet to close")
        e2e.wait_for(lambda: "Send the offer" in self.label_texts(program), what="the new comment in the inspector")

        # Export it as Markdown: the menu under the button, then the save panel.
        program.click_element(e2e.find(program.application(), role="push button", name="Export", showing=True))
        menu = program.wait_for_popup_menu()
        e2e.do_action(e2e.find(menu, role="menu item", name="Export Markdown…"))
        self.dialog(program, re.compile(r"^Export Session$"))
        target = os.path.join(self.session.home, "customer-call.md")
        program.replace_text(target, window_id=program.newest_window_id())
        program.keys("Return", window_id=program.newest_window_id())
        e2e.wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 0, what="the exported Markdown file")
        with open(target, encoding="utf-8") as exported:
            self.assertIn("Customer Call notes", exported.read())
        e2e.wait_for(lambda: self.no_dialog(program), what="the save panel to close")

        # Filters from the toolbar's menu show as chips above the list.
        program.click_element(e2e.find(program.application(), role="push button", name="Filter & Sort", showing=True))
        filters = program.wait_for_popup_menu()
        e2e.do_action(e2e.find(filters, name="No Audio"))
        e2e.wait_for(lambda: "Filtered:" in self.label_texts(program), what="the chip bar")
        self.session.screenshot("session-filter-chips", main_window)
        # An item run over the bus leaves its menu open, as Qt does: closed as a user closes it.
        program.keys("Escape", window_id=main_window)
        e2e.do_action(e2e.find(program.application(), role="push button", name="Clear All Filters", showing=True))
        e2e.wait_for(lambda: "Filtered:" not in self.label_texts(program), what="the chip bar to go")

        # Delete the session with the Delete key and its confirmation. Return is the safe
        # choice: it closes the confirmation and keeps the session; only Delete deletes.
        program.click_element(self.row(program, "Customer Call"))
        e2e.wait_for(lambda: "Send the offer" in self.label_texts(program), what="the session in the inspector")
        program.keys("Delete", window_id=main_window)
        confirmation = self.dialog(program, re.compile(r"^Delete Session\?$"))
        self.assertIsNotNone(e2e.find(confirmation, role="label", name=re.compile(r"^Transcript file \(")))
        self.session.screenshot("session-delete-confirmation", main_window)
        program.keys("Return")
        e2e.wait_for(lambda: self.no_dialog(program), what="Return to close the confirmation")
        self.assertTrue(self.footer_text(program).startswith("1 of 4 selected"), self.footer_text(program))
        program.keys("Delete", window_id=main_window)
        confirmation = self.dialog(program, re.compile(r"^Delete Session\?$"))
        e2e.do_action(e2e.find(confirmation, role="push button", name="Delete"))
        e2e.wait_for(lambda: self.footer_text(program).startswith("3 sessions"), what="three sessions left")
        self.assertIsNone(e2e.find(program.application(), role="list item", name="Customer Call", showing=True))

        self.assertEqual(program.stop(), 0, program.log())

    def menu_item(self, program, name):
        return e2e.wait_for(lambda: e2e.find(program.application(), role="menu item", name=name, showing=True),
                            what=f"the menu item {name!r}")

    def open_menu(self, program, title):
        menu_bar = program.wait_for_element("menu bar", "Menu Bar")
        program.click_element(e2e.find(menu_bar, role="menu item", name=title))

    def export_then_import_and_delete(self, window_manager):
        """File › Export › Markdown… through the save panel, then File › Import Audio Files… is
        enabled; Edit › Delete and the Delete key each ask before deleting. Only the pointer and
        the accessibility bus drive the library window until the Delete key is sent (sending keys
        activates the window), so nothing gives it the focus back behind the program's back."""
        self.session.fill(library())
        program = self.session.start(window_manager=window_manager)
        e2e.wait_for(lambda: self.footer_text(program).startswith("4 sessions"), what="the loaded library")
        main_window = program.window_id()
        program.click_element(self.row(program, "Customer Call"))
        e2e.wait_for(lambda: "Session Info" in self.label_texts(program), what="the inspector")

        self.open_menu(program, "File")
        program.click_element(self.menu_item(program, "Export"))
        e2e.do_action(e2e.find(program.wait_for_popup_menu("Export"), role="menu item", name="Export Markdown…"))
        self.dialog(program, re.compile(r"^Export Session$"))
        target = os.path.join(self.session.home, "exported-call.md")
        program.replace_text(target, window_id=program.newest_window_id())
        program.keys("Return", window_id=program.newest_window_id())
        e2e.wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 0, what="the exported Markdown file")
        e2e.wait_for(lambda: self.no_dialog(program), what="the save panel to close")

        self.open_menu(program, "File")
        item = self.menu_item(program, "Import Audio Files…")
        e2e.wait_for(lambda: "enabled" in e2e.states(item), what="File › Import Audio Files… enabled after the export")
        program.click_element(item)
        self.dialog(program, re.compile(r"^Import Audio Files$"))
        program.keys("Escape", window_id=program.newest_window_id())
        e2e.wait_for(lambda: self.no_dialog(program), what="the import panel to close")

        self.open_menu(program, "Edit")
        delete = self.menu_item(program, "Delete")
        e2e.wait_for(lambda: "enabled" in e2e.states(delete), what="Edit › Delete enabled")
        e2e.do_action(delete)
        self.dialog(program, re.compile(r"^Delete Session\?$"))
        program.keys("Escape")
        e2e.wait_for(lambda: self.no_dialog(program), what="the confirmation to close")

        program.keys("Delete", window_id=main_window)
        self.dialog(program, re.compile(r"^Delete Session\?$"))
        program.keys("Escape")
        e2e.wait_for(lambda: self.no_dialog(program), what="the confirmation to close")
        self.assertTrue(self.footer_text(program).startswith("1 of 4 selected"), self.footer_text(program))
        self.assertEqual(program.stop(), 0, program.log())

    def test_after_an_export_import_is_enabled_and_delete_asks_first(self):
        self.export_then_import_and_delete(window_manager=True)

    def test_the_same_without_a_window_manager(self):
        self.export_then_import_and_delete(window_manager=False)

    def test_a_session_opened_from_the_list_leaves_the_keys_with_the_list(self):
        self.session.fill(library())
        program = self.session.start()
        e2e.wait_for(lambda: self.footer_text(program).startswith("4 sessions"), what="the loaded library")
        main_window = program.window_id()

        # A row chosen with the pointer opens its session in the viewer beside the list; the
        # keys still reach the list: Down chooses the next row, Delete asks about it.
        program.click_element(self.row(program, "Weekly Sync"))
        program.wait_for_element(None, "Session Viewer")
        program.keys("Down", window_id=main_window)
        e2e.wait_for(lambda: "selected" in e2e.states(self.row(program, "Customer Call")), what="the next row chosen")
        e2e.wait_for(lambda: e2e.find(program.application(), name="Session Viewer", showing=True), what="its viewer")
        program.keys("Delete", window_id=main_window)
        self.dialog(program, re.compile(r"^Delete Session\?$"))
        program.keys("Escape")
        e2e.wait_for(lambda: self.no_dialog(program), what="the confirmation to close")
        self.assertTrue(self.footer_text(program).startswith("1 of 4 selected"), self.footer_text(program))
        self.assertIn("selected", e2e.states(self.row(program, "Customer Call")))

        self.assertEqual(program.stop(), 0, program.log())

    def test_sessions_whose_records_cannot_be_read_show_the_unavailable_list(self):
        sessions = library()["sessions"][:2]
        for session in sessions:
            session["damaged"] = True
        self.session.fill({"sessions": sessions})
        program = self.session.start()

        program.wait_for_element("label", "Sessions Could Not Be Loaded")
        program.wait_for_element("push button", "Retry")
        self.assertIsNone(e2e.find(program.application(), role="push button", name="Restore from Recovery Key", showing=True),
                          "the library's key is there: nothing to restore")
        self.session.screenshot("session-list-unavailable", program.window_id())

        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    e2e.main()
