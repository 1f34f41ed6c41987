"""The "AI Apps" settings of the built program, as a user and an agent application meet them.

Settings are opened from the tray's rows (without a tray: the library window's "Recording" menu)
and from the library window's application menu, then "AI Apps". The user turns "Allow AI apps"
on and adds a client; the official Model Context Protocol client, started through the shim with
the token the sheet shows once, lists the sessions; once the token is revoked it is refused. The
user connects Claude, whose stand-in desktop entry lies in the test's own data folder: Claude's
configuration (in the temporary home) holds the entry, the row reads "Set up · Not connected",
and "Connected" once the client connects with the profile's token. After a restart the switch,
the clients and the profile are kept. Every control shown has an accessible name. The token the
sheet shows once is taken as a user takes it, with "Copy Token" (its label is not named by it)."""

import json
import os
import re
import select
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

# Roles of the elements a user operates; each must carry a name a screen reader can say.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "slider",
                 "spin button", "menu item", "check menu item", "page tab", "link"}

LIBRARY = {
    "sessions": [
        {"key": "budget", "title": "Budget review", "startedAt": "2025-05-12T09:30:00", "duration": 1800,
         "entries": [{"text": "Let us go through the budget"}]},
        {"key": "standup", "title": "Standup", "startedAt": "2025-05-13T09:00:00", "duration": 600,
         "entries": [{"text": "Yesterday I finished the report"}]},
    ],
}
TITLES = ["Budget review", "Standup"]

# Claude's desktop entry names (its bundle identifier first).
CLAUDE_ENTRY = "com.anthropic.claudefordesktop.desktop"


def agent_client_folder():
    """The installed official client (AgentClientSdk.Install), or why it cannot run."""
    folder = os.environ.get("ORVELLA_E2E_AGENT_CLIENT", "")
    if not shutil.which("node"):
        raise e2e.MissingService("Node.js (node) is not installed")
    if not os.path.exists(os.path.join(folder, "node_modules", "@modelcontextprotocol", "sdk", "package.json")):
        raise e2e.MissingService(f"the Model Context Protocol client is not installed in {folder!r} "
                                 "(the AgentClientSdk.Install test does that)")
    return folder


class AgentSession:
    """The official client connected through the shim with a token: it lists the sessions, and
    with `hold` stays connected until closed."""

    def __init__(self, session, token, hold=False):
        folder = agent_client_folder()
        program = os.path.abspath(os.environ["ORVELLA_E2E_PROGRAM"])
        config = {"shim": os.path.join(os.path.dirname(program), "orvella-mcp"),
                  "runtimeFolder": os.path.join(session.home, "run"), "token": token, "hold": hold}
        self.process = subprocess.Popen(["node", os.path.join(folder, "agent-session.mjs"), json.dumps(config)],
                                        cwd=folder, env=session.environment(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        ready, _, _ = select.select([self.process.stdout], [], [], e2e.WAIT_TIMEOUT)
        line = self.process.stdout.readline() if ready else ""
        if not line:
            self.close()
            raise AssertionError(f"the agent client gave no answer: {self.process.stderr.read()}")
        self.outcome = json.loads(line)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(e2e.WAIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)


class AIAppsTest(e2e.TestCase):
    # (A short name: the home, named after the test, holds the socket, whose path is bounded.)

    def app(self, program):
        return program.application()

    def shown(self, program, role, name, root=None):
        return e2e.find(root or self.app(program), role=role, name=name, showing=True)

    def control(self, program, role, name, root=None):
        return e2e.wait_for(lambda: self.shown(program, role, name, root), what=f"the {role} {name!r}")

    def gone(self, program, role, name):
        e2e.wait_for(lambda: self.shown(program, role, name) is None, what=f"the {role} {name!r} gone")

    def category(self, program, name):
        def probe():
            for role in ("list item", "table cell"):
                found = self.shown(program, role, name)
                if found is not None:
                    return found
            return None
        return e2e.wait_for(probe, what=f"the settings category {name}")

    def open_ai_apps(self, program):
        program.click_element(self.category(program, "AI Apps"))
        e2e.wait_for(lambda: "selected" in e2e.states(self.category(program, "AI Apps")), what="AI Apps selected")
        return self.control(program, "check box", "Allow AI apps")

    def open_from_menu(self, program, menu_name):
        menu_bar = program.wait_for_element("menu bar", "Menu Bar")
        program.click_element(e2e.find(menu_bar, role="menu item", name=menu_name))
        program.click_element(self.control(program, "menu item", "Settings…"))
        return self.open_ai_apps(program)

    def unnamed_controls(self, program):
        unnamed = []
        for element in e2e.find_all(self.app(program), showing=True):
            role = e2e.role_name(element)
            if role in CONTROL_ROLES and not (element.name or "").strip():
                parent = element.parent
                unnamed.append(f"{role} under {e2e.role_name(parent) if parent else '?'} {parent.name if parent else ''!r}")
        return unnamed

    def setup_row(self, program, app):
        """The panel's row of an agent application: named after it, holding its name and its
        status (a row of "Clients" may bear the same name: it holds Revoke Token instead)."""
        def probe():
            for row in e2e.find_all(self.app(program), name=app, showing=True):
                if e2e.role_name(row) != "label" and e2e.find(row, role="label", name=app) is not None \
                        and e2e.find(row, role="push button", name=re.compile(r"^(Revoke Token|Forget Client)$")) is None:
                    return row
            return None
        return e2e.wait_for(probe, what=f"the row of {app} in Connect an app")

    def claude_status(self, program, status):
        row = self.setup_row(program, "Claude")
        return e2e.wait_for(lambda: e2e.find(row, role="label", name=status, showing=True),
                            what=f"Claude's row to read {status!r}")

    def client_row(self, program, name):
        """A row of "Clients": the client's name over its Revoke Token button."""
        def probe():
            for row in e2e.find_all(self.app(program), name=name, showing=True):
                if e2e.role_name(row) != "label" and e2e.find(row, role="push button", name="Revoke Token") is not None:
                    return row
            return None
        return e2e.wait_for(probe, what=f"the client row {name!r}")

    def disclose_advanced(self, program):
        """Opens Advanced: the command path, the JSON example and the clients."""
        toggle = self.control(program, "check box", "Advanced")
        if "checked" not in e2e.states(toggle):
            program.click_element(toggle)
        self.control(program, "push button", "Add Client")
        # The command path is read out, not only named.
        path = e2e.text(self.control(program, "text", "Command path"))
        self.assertTrue(os.path.isabs(path) and os.path.basename(path).startswith("orvella"), path)

    def client_names(self, program):
        section = self.control(program, "panel", "Clients")
        names = set()
        for button in e2e.find_all(section, role="push button", name=re.compile(r"^(Revoke Token|Forget Client)$")):
            names.add(button.parent.name)
        return names

    def add_client(self, program, name):
        """Issues a token for a client through the add-client sheet; returns the token shown."""
        program.click_element(self.control(program, "push button", "Add Client"))
        field = self.control(program, "text", "Client name")
        self.assertEqual(self.unnamed_controls(program), [], "controls without an accessible name in the sheet")
        program.click_element(field)
        program.type_text(name)
        e2e.wait_for(lambda: e2e.text(field) == name, what="the client's name typed")
        program.click_element(self.control(program, "push button", "Create Token"))
        # The token is shown once, as the text of a read-only field that a screen reader reads
        # (never as its name), and copied with Copy Token.
        self.control(program, "label", "Copy this token now. It will not be shown again.")
        shown = e2e.text(self.control(program, "text", "Client token"))
        before = self.session.clipboard()
        program.click_element(self.control(program, "push button", "Copy Token"))
        token = e2e.wait_for(lambda: self.session.clipboard().strip() not in ("", before) and self.session.clipboard().strip(),
                             what="the token on the clipboard")
        self.assertEqual(shown, token)
        self.assertEqual(self.unnamed_controls(program), [], "controls without an accessible name in the token reveal")
        program.click_element(self.control(program, "push button", "Done"))
        self.gone(program, "text", "Client name")
        self.client_row(program, name)
        return token

    def stand_in_claude(self):
        """A desktop entry for Claude in the test's data folder whose program notes each start."""
        started = os.path.join(self.session.home, "claude-starts")
        script = os.path.join(self.session.home, "claude-stand-in.sh")
        with open(script, "w") as out:
            out.write(f'#!/bin/sh\necho started "$@" >> "{started}"\n')
        os.chmod(script, 0o755)
        applications = os.path.join(self.session.home, "data", "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, CLAUDE_ENTRY), "w") as entry:
            entry.write(f"[Desktop Entry]\nType=Application\nName=Claude\nExec={script}\n")
        return started

    def claude_entry(self):
        """The server entry of Claude's configuration in the temporary home."""
        path = os.path.join(self.session.home, "config", "Claude", "claude_desktop_config.json")
        with open(path, encoding="utf-8") as configuration:
            servers = json.load(configuration)["mcpServers"]
        self.assertEqual(len(servers), 1, servers)
        return next(iter(servers.values()))

    def check_panel_rows(self, program):
        """Each agent application has its row with a Connect button named after it. (The rows'
        "mcp-setup-*" object names do not reach the bus: Qt 6.4 publishes neither object names
        nor an accessible id, and gives no attributes; the rows are known by their names.)"""
        for app in ("ChatGPT", "Claude", "Cursor"):
            row = self.setup_row(program, app)
            self.control(program, "push button", f"Connect {app}", root=row)

    def test_connect(self):
        self.session.fill(LIBRARY)
        claude_starts = self.stand_in_claude()
        program = self.session.start()
        program.wait_for_element("tree", "Library")
        window = program.window_id()
        run = os.path.join(self.session.home, "run")

        # From the tray's rows: AI Apps with the switch off, and no server.
        switch = self.open_from_menu(program, "Recording")
        self.assertNotIn("checked", e2e.states(switch))
        self.assertFalse(any(name.endswith(".mcp.socket") for name in os.listdir(run)))
        self.assertEqual(self.unnamed_controls(program), [], "controls without an accessible name (switch off)")
        program.keys("Escape", window_id=window)
        program.wait_for_element("tree", "Library")

        # From the library window's Edit menu; the switch on starts the server.
        switch = self.open_from_menu(program, "Edit")
        program.click_element(switch)
        e2e.wait_for(lambda: "checked" in e2e.states(switch), what="Allow AI apps on")
        e2e.wait_for(lambda: any(name.endswith(".mcp.socket") for name in os.listdir(run)),
                     what="the agent server's socket")
        self.check_panel_rows(program)
        self.claude_status(program, "Not set up")
        self.assertEqual(self.unnamed_controls(program), [], "controls without an accessible name (switch on)")
        self.session.screenshot("ai-apps-e2e-1-switch-on-panel", window)

        # A client configured by hand (under Advanced) lists the sessions with its token;
        # revoked, it is refused.
        self.disclose_advanced(program)
        token = self.add_client(program, "Notes Helper")
        agent = AgentSession(self.session, token)
        agent.close()
        self.assertEqual(sorted(agent.outcome.get("sessions", [])), TITLES, agent.outcome)
        program.click_element(e2e.find(self.client_row(program, "Notes Helper"), role="push button", name="Revoke Token"))
        warning = "This client will lose access immediately until a new token is issued."
        question = program.wait_for_window(containing_role="label", containing_name=warning)
        program.click_element(self.control(program, "push button", "Revoke Token", root=question))
        self.gone(program, "label", warning)
        e2e.wait_for(lambda: "Notes Helper" not in self.client_names(program), what="the revoked client's row gone")
        agent = AgentSession(self.session, token)
        agent.close()
        self.assertRegex(agent.outcome.get("refused", ""), "revoked", agent.outcome)
        kept_token = self.add_client(program, "Kept Helper")

        # Connect Claude: its configuration holds the entry, the stand-in is started, and the
        # row reads "Set up · Not connected" until the client connects with the profile's token.
        program.click_element(self.control(program, "push button", "Connect Claude"))
        self.claude_status(program, "Set up · Not connected")
        e2e.wait_for(lambda: os.path.exists(claude_starts), what="Claude started from its desktop entry")
        entry = self.claude_entry()
        self.assertEqual(entry["command"], os.path.join(os.path.dirname(os.path.abspath(os.environ["ORVELLA_E2E_PROGRAM"])),
                                                        "orvella-mcp"))
        profile_token = entry["env"]["ORVELLA_MCP_TOKEN"]
        self.assertNotIn(profile_token, json.dumps(entry.get("args", [])))
        claude = AgentSession(self.session, profile_token, hold=True)
        try:
            self.assertEqual(sorted(claude.outcome.get("sessions", [])), TITLES, claude.outcome)
            self.claude_status(program, "Connected")
            self.assertEqual(self.unnamed_controls(program), [], "controls without an accessible name (connected)")
            self.session.screenshot("ai-apps-e2e-2-claude-connected", window)
        finally:
            claude.close()
        # Claude's token is a client of its own.
        clients = self.client_names(program)
        self.assertEqual(clients, {"Kept Helper", "Claude"})
        self.assertEqual(program.stop(), 0, program.log())

        # Restart: the switch, the clients and Claude's profile are kept, and their tokens work.
        program = self.session.start()
        program.wait_for_element("tree", "Library")
        switch = self.open_from_menu(program, "Edit")
        e2e.wait_for(lambda: "checked" in e2e.states(switch), what="Allow AI apps kept on")
        self.disclose_advanced(program)
        e2e.wait_for(lambda: self.client_names(program) == clients, what=f"the clients kept ({sorted(clients)})")
        self.claude_status(program, "Set up · Not connected")
        for kept in (kept_token, profile_token):
            agent = AgentSession(self.session, kept)
            agent.close()
            self.assertEqual(sorted(agent.outcome.get("sessions", [])), TITLES, agent.outcome)
        self.assertEqual(program.stop(), 0, program.log())


def main():
    try:
        agent_client_folder()
    except e2e.MissingService as error:
        print(f"missing service: {error}", file=sys.stderr)
        sys.exit(1 if e2e.under_ci() else e2e.SKIP_EXIT_CODE)
    e2e.main()


if __name__ == "__main__":
    main()
