"""The built program over a library the test filled: without a tray the library window opens by
itself, its footer reads the library's count and size, the sidebar shows both sections with
their folders and counts, and choosing folders with the pointer and the keyboard narrows the
sessions. Read over the accessibility bus as a screen reader reads it."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402
from e2e_libraries import meetings_library  # noqa: E402

FOOTER = re.compile(r"^\d+ sessions? - ")


class LibraryWindowTest(e2e.TestCase):
    def footer(self, program):
        return program.wait_for_element("label", FOOTER)

    def wait_for_footer(self, program, pattern):
        return e2e.wait_for(lambda: re.match(pattern, self.footer(program).name or ""),
                            what=f"the footer to read {pattern!r}")

    def test_window_footer_and_sidebar_over_a_filled_library(self):
        made = self.session.fill(meetings_library())
        program = self.session.start()

        # Loaded: the footer reads the whole library's count and transcript size.
        footer = e2e.wait_for(lambda: program.wait_for_element("label", re.compile(r"^30 sessions - ")),
                              what="the loaded library in the footer")
        self.assertEqual(footer.name, f"30 sessions - {made['transcriptSize']}")

        # Both sections with their smart views and top-level folders, with counts.
        tree = program.wait_for_element("tree", "Library")
        rows = lambda: {cell.name for cell in e2e.find_all(tree, role="table cell")}  # noqa: E731
        expected = {"Sessions", "All Sessions, 30", "Unfiled Sessions, 21", "Work, 5", "Speakers",
                    "All Speakers, 3", "Unfiled Speakers, 1", "Team, 2"}
        e2e.wait_for(lambda: expected <= rows(), what=f"the sidebar rows {sorted(expected)}")
        clients = re.compile(r"^Clients, ")
        self.assertIsNotNone(e2e.find(tree, role="table cell", name=clients), sorted(rows()))
        self.assertIsNone(e2e.find(tree, role="table cell", name=re.compile(r"^Acme")),
                          "a nested folder stays collapsed until its parent is expanded")
        self.session.screenshot("e2e-library-1-loaded", program.window_id())

        # Choosing a folder with the pointer narrows the sessions.
        program.click_element(e2e.find(tree, role="table cell", name="Work, 5"))
        self.wait_for_footer(program, r"^5 sessions - ")

        # With the keyboard: expand "Clients" and go down to its nested "Acme".
        # The outline's rows are made anew when the selection changes: found again each time.
        program.click_element(e2e.find(tree, role="table cell", name=clients))
        self.wait_for_footer(program, r"^\d+ sessions? - ")
        program.keys("Right")
        e2e.wait_for(lambda: e2e.find(tree, role="table cell", name="Acme, 3"),
                     what="the nested folder after expanding its parent")
        program.keys("Down")
        self.wait_for_footer(program, r"^3 sessions - ")
        e2e.wait_for(lambda: "selected" in e2e.states(e2e.find(tree, role="table cell", name="Acme, 3")),
                     what="the nested folder selected")
        self.session.screenshot("e2e-sidebar-1-nested-folder-selected", program.window_id())

        # Back to everything.
        program.click_element(e2e.find(tree, role="table cell", name="All Sessions, 30"))
        self.wait_for_footer(program, rf"^30 sessions - {re.escape(made['transcriptSize'])}$")

        self.assertEqual(program.stop(), 0, program.log())


if __name__ == "__main__":
    e2e.main()
