"""What the speaker tests share: conversations spoken by espeak-ng, and the steps of the
"Identify Speakers" sheet as a user takes them over the accessibility bus."""

import os
import re
import subprocess

import orvella_e2e as e2e

# The background pass decodes, transcribes and analyses the speakers of each recording or import.
ANALYSIS_TIMEOUT = 600


def conversation(folder, name, turns):
    """A WAV file of the turns (voice, words) with short pauses between them."""
    parts = []
    silence = os.path.join(folder, "pause.wav")
    subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", silence, "trim", "0", "0.6"], check=True)
    for index, (voice, words) in enumerate(turns):
        turn = os.path.join(folder, f"{name}-turn-{index}.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", turn, words], check=True)
        parts += [turn, silence]
    path = os.path.join(folder, f"{name}.wav")
    subprocess.run(["sox", *parts, path], check=True)
    return path


class SpeakerSheetSteps:
    """Mixed into an e2e.TestCase whose `program` runs Orvella."""

    def app(self):
        return self.program.application()

    def showing(self, role, name, root=None):
        return e2e.find(root or self.app(), role=role, name=name, showing=True)

    def control(self, role, name, root=None, timeout=e2e.WAIT_TIMEOUT):
        return e2e.wait_for(lambda: self.showing(role, name, root), timeout=timeout, what=f"the {role} {name!r}")

    def menu_command(self, menu, command):
        """Chooses a command of the library window's menu bar, once it is enabled (a busy machine
        may give the window the focus after the menu has opened)."""
        menu_bar = self.program.wait_for_element("menu bar", "Menu Bar")
        self.program.click_element(e2e.find(menu_bar, role="menu item", name=menu))
        item = self.control("menu item", command)
        e2e.wait_for(lambda: "enabled" in e2e.states(item), what=f"{menu} › {command} enabled")
        self.program.click_element(item)

    def import_recording(self, path):
        self.menu_command("File", "Import Audio Files…")
        name_field = self.control("text", re.compile(r"^File name"))
        self.program.click_element(name_field)
        self.program.replace_text(path)
        self.program.keys("Return")

    def sheet(self):
        """The sheet, once it has opened on its own after the speakers were found."""
        return self.program.wait_for_window(containing_role="push button", containing_name="Save Names",
                                            timeout=ANALYSIS_TIMEOUT)

    def name_fields(self, sheet):
        return e2e.find_all(sheet, role="text", name=re.compile(r"^Name of "), showing=True)

    def type_name(self, sheet, title, name):
        """Types `name` into the name field of the card titled `title`."""
        field = self.control("text", f"Name of {title}", sheet)
        field.queryComponent().grabFocus()
        e2e.wait_for(lambda: "focused" in e2e.states(field), what=f"the name field of {title} focused")
        self.program.type_text(name)
        # The field keeps its name (after the voice); what was typed is its text.
        e2e.wait_for(lambda: e2e.text(field) == name, what=f"{name!r} in the name field of {title}")

    def field_named(self, sheet, name):
        """The name field holding `name`."""
        return next((field for field in self.name_fields(sheet) if e2e.text(field) == name), None)

    def remember(self, sheet, name):
        toggle = self.control("check box", f"Remember {name}'s voice", sheet)
        e2e.do_action(toggle, "Toggle")
        e2e.wait_for(lambda: "checked" in e2e.states(toggle), what=f"{name}'s voice to be remembered")

    def save(self, sheet):
        e2e.do_action(self.control("push button", "Save Names", sheet), "Press")
        e2e.wait_for(lambda: not e2e.is_showing(sheet), what="the sheet to close once the names are stored")
