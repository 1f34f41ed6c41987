"""The harness's clicks against a window still being laid out (tests/e2e/LateWindow.cpp): its
first mouse press is taken by a late layout that moves every control down, as the first click
on a just-opened window of a loaded machine can land before the window is in place. A click at
the element's place is made again at the place read anew until it takes; a control with an
accessible action is pressed over the bus, needing no place; either way it takes once."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402


class ClickRetryTest(e2e.TestCase):
    def start(self):
        program = self.session.start(executable=os.environ["ORVELLA_E2E_LATE_WINDOW"])
        program.wait_for_element("list item", "Second")
        return program

    def control(self, program, role, name):
        return e2e.wait_for(lambda: e2e.find(program.application(), role=role, name=name, showing=True),
                            what=f"the {role} {name!r}")

    def presses(self, program):
        label = self.control(program, "label", re.compile(r"^Pressed \d+$"))
        return int(label.name.split()[1])

    def laid_out_late(self, program):
        return e2e.find(program.application(), role="label", name="Laid out late", showing=True) is not None

    def test_a_click_during_the_late_layout_is_made_again_and_takes_once(self):
        def row(program):
            return self.control(program, "list item", "Second")

        def row_selected(program):
            return "selected" in e2e.states(row(program))

        def field_focused(program):
            return "focused" in e2e.states(self.control(program, "text", "Note"))

        def armed(program):
            return "checked" in e2e.states(self.control(program, "check box", "Armed"))

        # Each case: how the click is made, whether it is the pointer's (and so meets the late
        # layout), and what shows once it has taken.
        cases = {
            "a row, selected with the pointer": (
                lambda program: program.click_element(lambda: row(program)), True, row_selected),
            "a text field, focused with the pointer": (
                lambda program: program.click_element(self.control(program, "text", "Note")), True, field_focused),
            "a point read from the bus": (
                lambda program: program.click_point(lambda: e2e.Program.element_centre(row(program)),
                                                    until=lambda: row_selected(program)), True, row_selected),
            "a button clicked with the pointer on purpose": (
                lambda program: program.click_element(self.control(program, "push button", "Count"), by_mouse=True,
                                                      until=lambda: self.presses(program) > 0), True,
                lambda program: self.presses(program) == 1),
            "a button, pressed over the bus": (
                lambda program: program.click_element(self.control(program, "push button", "Count")), False,
                lambda program: self.presses(program) == 1),
            "a check box, toggled over the bus": (
                lambda program: program.click_element(self.control(program, "check box", "Armed")), False, armed),
        }
        for name, (click, by_pointer, took) in cases.items():
            with self.subTest(name):
                program = self.start()
                click(program)
                e2e.wait_for(lambda: took(program), what=f"{name}: the click to take")
                self.assertEqual(self.laid_out_late(program), by_pointer)
                # Taken once: a click that took is not made again.
                self.assertTrue(took(program))
                program.stop()


    def test_a_key_taken_twice_is_typed_anew_until_the_field_reads_the_text(self):
        program = self.start()
        field = self.control(program, "text", "Note")
        program.click_element(field)
        e2e.wait_for(lambda: "focused" in e2e.states(field), what="the field to take the focus")
        program.replace_text("quartz")
        self.assertEqual(e2e.text(field), "quartz")
        program.stop()


if __name__ == "__main__":
    e2e.main()
