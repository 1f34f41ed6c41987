"""An agent deletes the session the library window shows: the row leaves the list, the viewer
closes and a notice says why. The agent is the official Model Context Protocol client speaking
through the shim, at the Trusted level (no question asked); the time from its answer to the
row's going is read over the accessibility bus and printed."""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

LIBRARY = {
    "sessions": [
        {"key": "budget", "title": "Budget review", "startedAt": "2025-05-12T09:30:00", "duration": 1800,
         "entries": [{"text": "Let us go through the budget", "start": 0, "duration": 4}]},
        {"key": "standup", "title": "Standup", "startedAt": "2025-05-13T09:00:00", "duration": 600,
         "entries": [{"text": "Yesterday I finished the report", "start": 0, "duration": 4}]},
        {"key": "retro", "title": "Retrospective", "startedAt": "2025-05-14T15:00:00", "duration": 900,
         "entries": [{"text": "What went well this sprint", "start": 0, "duration": 4}]},
    ],
    "agents": [{"key": "cleaner", "name": "Cleaner", "level": "trusted"}],
    "allowAgents": True,
}

def agent_client():
    """node and the agent script beside the installed official client, or why they are missing."""
    node = shutil.which("node")
    folder = os.environ.get("ORVELLA_E2E_AGENT_CLIENT", "")
    script = os.path.join(folder, "agent-delete.mjs")
    if not node:
        raise e2e.MissingService("Node.js (node) is not installed")
    if not os.path.exists(os.path.join(folder, "node_modules", "@modelcontextprotocol", "sdk", "package.json")):
        raise e2e.MissingService("the official agent client is not installed (AgentClientSdk.Install does that)")
    return node, script


class AgentFollowsTest(e2e.TestCase):
    def row(self, program, title):
        return e2e.find(program.application(), role="list item", name=title, showing=True)

    def test_agent_deletes_open_session(self):
        node, script = agent_client()
        made = self.session.fill(LIBRARY)
        program = self.session.start()
        program.wait_for_element("label", re.compile(r"^3 sessions - "))
        window = program.window_id()

        # The session is open in the window.
        program.click_element(e2e.wait_for(lambda: self.row(program, "Budget review"), what="the session's row"))
        program.wait_for_element("text", "Transcript", timeout=e2e.WAIT_TIMEOUT)
        run = os.path.join(self.session.home, "run")
        e2e.wait_for(lambda: any(name.endswith(".mcp.socket") for name in os.listdir(run)),
                     what="the agent server's socket")

        program_path = os.path.abspath(os.environ["ORVELLA_E2E_PROGRAM"])
        env = self.session.environment()
        env["ORVELLA_MCP_TOKEN"] = made["agentTokens"]["cleaner"]
        env["ORVELLA_E2E_SHIM"] = os.path.join(os.path.dirname(program_path), "orvella-mcp")
        agent = subprocess.Popen([node, script, made["sessions"]["budget"]], cwd=os.path.dirname(script), env=env,
                                 stdout=subprocess.PIPE, text=True, start_new_session=True)
        try:
            ready, _, _ = select.select([agent.stdout], [], [], e2e.WAIT_TIMEOUT)
            self.assertTrue(ready, "the agent did not answer")
            line = agent.stdout.readline()
            answered = time.monotonic()
            result = json.loads(line)
            self.assertNotIn("failed", result)
            self.assertFalse(result.get("isError"), result)

            e2e.wait_for(lambda: self.row(program, "Budget review") is None, what="the deleted row to go", interval=0.02)
            followed = time.monotonic() - answered
            # How quickly is a figure for the notes, not a pass mark: a loaded machine may be slower.
            print(f"The row went {followed * 1000:.0f} ms after the agent's answer", file=sys.stderr)
        finally:
            try:
                agent.wait(30)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait(5)
            agent.stdout.close()

        # The others stay; the viewer closed with a notice that says why.
        program.wait_for_element("label", re.compile(r"^2 sessions - "))
        self.assertIsNotNone(self.row(program, "Standup"))
        self.assertIsNotNone(self.row(program, "Retrospective"))
        program.wait_for_element("label", "The session \u201cBudget review\u201d you had open was deleted elsewhere.",
                                 timeout=e2e.WAIT_TIMEOUT)
        e2e.wait_for(lambda: e2e.find(program.application(), role="text", name="Transcript", showing=True) is None,
                     what="the viewer to close")
        time.sleep(0.3)  # the notice's first paint
        self.session.screenshot("agent-deleted-open-session", window)
        program.click_element(program.wait_for_element("push button", "Dismiss"))
        e2e.wait_for(lambda: e2e.find(program.application(), role="push button", name="Dismiss", showing=True) is None,
                     what="the notice to go")


if __name__ == "__main__":
    try:
        agent_client()
    except e2e.MissingService as error:
        print(f"missing service: {error}", file=sys.stderr)
        sys.exit(1 if e2e.under_ci() else e2e.SKIP_EXIT_CODE)
    e2e.main()
