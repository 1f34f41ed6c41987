"""An agent connected at the Enabled level asks the running program to delete a session: the
program asks the user first, in an alert over the library window that names the agent and the
session, with "Don't Allow" the default. The user declines; the agent is told so and the session
stays. The agent speaks to the program through the shim, as an agent application starts it."""

import json
import os
import re
import select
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
    ],
    "agents": [{"key": "helper", "name": "Notes Helper", "level": "enabled"}],
    "allowAgents": True,
}


class Agent:
    """The shim over pipes, speaking the protocol one message per line."""

    def __init__(self, session, token):
        program = os.path.abspath(os.environ["ORVELLA_E2E_PROGRAM"])
        shim = os.path.join(os.path.dirname(program), "orvella-mcp")
        env = session.environment()
        env["ORVELLA_MCP_TOKEN"] = token
        self.process = subprocess.Popen([shim], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()

    def answer(self, request_id, timeout=e2e.WAIT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            line = self.process.stdout.readline()
            if not line:
                break
            message = json.loads(line)
            if message.get("id") == request_id:
                return message
        raise AssertionError(f"no answer to request {request_id}")

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)


class AgentConsentTest(e2e.TestCase):
    # (A short name: the home, named after the test, holds the socket, whose path is bounded.)
    def test_declined_deletion(self):
        made = self.session.fill(LIBRARY)
        program = self.session.start()
        program.wait_for_element("label", re.compile(r"^2 sessions - "))
        window = program.window_id()

        # The server follows Allow AI apps once the library is open.
        run = os.path.join(self.session.home, "run")
        e2e.wait_for(lambda: any(name.endswith(".mcp.socket") for name in os.listdir(run)),
                     what="the agent server's socket")
        agent = Agent(self.session, made["agentTokens"]["helper"])
        try:
            agent.send({"jsonrpc": "2.0", "id": "init", "method": "initialize",
                        "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                                   "clientInfo": {"name": "notes-helper", "version": "1.0"}}})
            self.assertIn("result", agent.answer("init"))
            agent.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
            agent.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                        "params": {"name": "delete_session", "arguments": {"sessionId": made["sessions"]["budget"]}}})

            question = program.wait_for_element("push button", "Don't Allow", timeout=e2e.WAIT_TIMEOUT)
            program.wait_for_element(None, "\u201cNotes Helper\u201d wants to delete \u201cBudget review\u201d.",
                                     timeout=e2e.WAIT_TIMEOUT)
            e2e.wait_for(lambda: e2e.find(program.application(), role="push button", name="Allow", showing=True),
                         what="the Allow button")
            # The library window with the question over it.
            dialog = program.newest_window_id()
            x1, y1, w1, h1 = self.session.window_geometry(window)
            x2, y2, w2, h2 = self.session.window_geometry(dialog)
            left, top = min(x1, x2), min(y1, y2)
            right, bottom = max(x1 + w1, x2 + w2), max(y1 + h1, y2 + h2)
            time.sleep(0.3)  # the alert's first paint
            self.session.screenshot("agent-consent-delete-session", region=(left, top, right - left, bottom - top))

            program.click_element(question)
            answer = agent.answer(2)
            result = answer["result"]
            self.assertTrue(result["isError"])
            self.assertIn("declined", result["content"][0]["text"])
            e2e.wait_for(lambda: not e2e.find(program.application(), role="push button", name="Don't Allow", showing=True),
                         what="the question to close")
            # The session is still in the library.
            program.wait_for_element("label", re.compile(r"^2 sessions - "))
        finally:
            agent.close()


if __name__ == "__main__":
    e2e.main()
