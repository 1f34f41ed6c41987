#!/usr/bin/env python3
"""Kills the real program at random moments of imports and recordings, and checks the library
after every start that follows.

Run inside the private test session, after a build:

    bash scripts/test-session.sh python3 scripts/kill-loop.py --rounds 40 [--seed N] [--build build]

Each round starts the built program over one temporary library (the end-to-end harness of
tests/e2e), waits until it is ready and has settled what the previous round left, then does one
of: an import through File › Import Audio Files…, a recording from the test microphone (played
into it with paplay), both at once, or a recording ended with Recording › Quit. Unless the round
quits, the program is killed with SIGKILL at a random moment: while the import decodes or saves,
while it records, while it saves the recording, or after it reported a save. Then the library
is listed with the end-to-end filler (the library opened as the program opens it, nothing
completed or removed) and checked:

- the library opens and every session in it can be read;
- what the previous listing showed unfinished (left active, or owing transcription) was settled
  by the start in between: removed when it held nothing, otherwise inactive with its content;
- no session but the ones this round began is active or empty (no entries and no audio);
- every session the program had reported saved (in its log, or finished at an earlier listing)
  is still there, with at least the entries it had.

Prints a line per round and a summary; exits 1 when a check failed. The quit rounds also
report how long the quit took.
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

SPEECH = [
    "Good morning everyone. The budget for the new servers is ready for review this week.",
    "Thanks for joining the planning call today. The migration scripts are ready and tested.",
    "We ship the release on Friday unless the last tests fail. Any questions so far?",
]
RECORDED = ("Let us start with the numbers from last quarter. Sales went up in the north and down "
            "in the south, and the team wants to know why before the next meeting on Monday.")


def speech(folder, name, words, voice):
    path = os.path.join(folder, name)
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", path, words], check=True)
    return path


class KillLoop:
    def __init__(self, e2e, rounds, rng):
        self.e2e = e2e
        self.rounds = rounds
        self.rng = rng
        self.session = e2e.Session("kill-loop")
        self.program = None
        self.failures = []
        self.quit_seconds = []
        self.kinds = {}
        self.previous = None           # the last listing, by id
        self.reported_saved = set()    # ids the program reported saved
        folder = tempfile.mkdtemp(dir=self.session.home)
        self.imports = [speech(folder, f"call-{i + 1}.wav", words, voice)
                        for i, (words, voice) in enumerate(zip(SPEECH, ["en+f2", "en+m3", "en+f4"]))]
        self.recorded = speech(folder, "recorded.wav", RECORDED, "en+m1")

    # -- the program

    def app(self):
        return self.program.application()

    def control(self, role, name, timeout=None):
        e2e = self.e2e
        return e2e.wait_for(lambda: e2e.find(self.app(), role=role, name=name, showing=True),
                            timeout=timeout or e2e.WAIT_TIMEOUT, what=f"the {role} {name!r}")

    def choose(self, menu_title, item):
        e2e = self.e2e
        menu_bar = self.program.wait_for_element("menu bar", "Menu Bar")
        self.program.click_element(e2e.find(menu_bar, role="menu item", name=menu_title))
        menu = self.program.wait_for_popup_menu(menu_title)
        entry = e2e.wait_for(lambda: e2e.find(menu, role="menu item", name=item, showing=True),
                             what=f"{item!r} in the {menu_title} menu")
        self.program.click_element(entry)

    def no_dialog(self):
        e2e = self.e2e
        return not any(e2e.role_name(window) in ("dialog", "alert", "file chooser") and e2e.is_showing(window)
                       for window in self.program.windows())

    def log(self):
        return self.program.log() if self.program else ""

    def launch(self):
        """Starts the program without waiting for it; returns the time.monotonic() reading taken
        as it was started."""
        started = time.monotonic()
        self.program = self.session.start()
        return started

    def start(self):
        for attempt in range(3):
            self.launch()
            try:
                self.program.wait_for_element("list", "Sessions", timeout=180)
                return
            except AssertionError:
                if "Crash loop detected" in self.program.log():
                    # Quick kills while starting look like a loop to the launch guard: wait it out.
                    self.program.stop()
                    time.sleep(65)
                    continue
                raise
        raise AssertionError("the program did not start")

    def settle(self):
        """Waits until the start has dealt with every session the previous listing showed
        unfinished (its log names each one as recovered or removed)."""
        waiting = [sid for sid, s in (self.previous or {}).items() if s["active"] or s["journal"]]
        deadline = time.monotonic() + 120
        while waiting and time.monotonic() < deadline:
            log = self.log()
            waiting = [sid for sid in waiting
                       if f"Recovered interrupted session {sid}" not in log and f"Removed session {sid}" not in log]
            time.sleep(0.5)
        # The launch guard forgets this launch a few seconds after the program is ready.
        time.sleep(6)
        return waiting

    def kill(self):
        if self.program and self.program.process.poll() is None:
            os.kill(self.program.pid, signal.SIGKILL)
            self.program.process.wait(10)
        # Helpers the program started (media decoders) go with it, as after a crash they would end.
        if self.program:
            try:
                os.killpg(self.program.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def collect_reported(self):
        log = self.log()
        for match in re.finditer(r"Recording session (\d{8}-\d{6}) saved", log):
            self.reported_saved.add(match.group(1))
        for match in re.finditer(r"Imported a file of .* as session (\d{8}-\d{6})", log):
            self.reported_saved.add(match.group(1))

    # -- actions

    def begin_import(self):
        e2e = self.e2e
        self.choose("File", "Import Audio Files…")
        e2e.wait_for(lambda: not self.no_dialog(), what="the import panel")
        field = self.control("text", re.compile(r"^File name"))
        self.program.click_element(field)
        window = self.program.newest_window_id()
        self.program.keys("ctrl+a", window_id=window)
        self.program.type_text(self.rng.choice(self.imports), window_id=window)
        self.program.keys("Return", window_id=window)
        e2e.wait_for(self.no_dialog, what="the panel to close")

    def begin_recording(self):
        e2e = self.e2e
        self.choose("Recording", re.compile(r"^Start Listening"))
        e2e.wait_for(lambda: e2e.find(self.app(), role="menu item", name=re.compile(r"^Stop Listening")),
                     timeout=120, what="the recording to run")
        return subprocess.Popen(["paplay", "--device=orvella_mic_feed", self.recorded], env=self.session.environment(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_for_log(self, pattern, timeout, since=None):
        """The first match of pattern in the program's log, and the seconds from `since` (a
        time.monotonic() reading; by default now) until it was seen; (None, None) when it does
        not come within timeout of `since` or the program ends first."""
        started = time.monotonic() if since is None else since
        while time.monotonic() < started + timeout:
            match = re.search(pattern, self.log())
            if match:
                return time.monotonic() - started, match
            if self.program.process.poll() is not None:
                return None, None
            time.sleep(0.05)
        return None, None

    def round(self, number):
        kind = self.rng.choice(["import", "import", "record", "record-stop", "both", "quit"])
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        self.start()
        unsettled = self.settle()
        if unsettled:
            self.failures.append(f"round {number}: the start did not settle {unsettled}")
        player = None
        moment = ""
        try:
            if kind in ("import", "both"):
                self.begin_import()
            if kind in ("record", "record-stop", "both", "quit"):
                player = self.begin_recording()
            if kind == "quit":
                time.sleep(self.rng.uniform(2, 8))
                started = time.monotonic()
                self.choose("Recording", "Quit")
                try:
                    self.program.process.wait(120)
                    self.quit_seconds.append(time.monotonic() - started)
                    moment = f"quit in {self.quit_seconds[-1]:.1f} s (status {self.program.process.returncode})"
                except subprocess.TimeoutExpired:
                    moment = "quit did not end in 120 s: killed"
                    self.failures.append(f"round {number}: {moment}")
            elif kind == "record-stop":
                time.sleep(self.rng.uniform(2, 8))
                self.choose("Recording", re.compile(r"^Stop Listening"))
                # Killed during the save, or after it was reported.
                if self.rng.random() < 0.5:
                    self.wait_for_log(r"Recording session \d{8}-\d{6} saved", 120)
                    moment = "after the reported save"
                else:
                    time.sleep(self.rng.uniform(0, 1.5))
                    moment = "while saving"
            else:
                if self.rng.random() < 0.25 and kind != "record":
                    self.wait_for_log(r"Imported a file of", 180)
                    moment = "after the import was reported"
                else:
                    delay = self.rng.uniform(0, 10)
                    time.sleep(delay)
                    moment = f"{delay:.1f} s in"
        except AssertionError as error:
            moment = f"the action failed: {error}"
        self.collect_reported()
        self.kill()
        if player:
            player.kill()
            player.wait()
        listing = self.check(number)
        print(f"round {number:3d} {kind:12s} {moment:32s} sessions {len(listing) if listing is not None else '?'}",
              flush=True)

    # -- the check

    def list_library(self):
        result = self.session.run_tool([os.environ["ORVELLA_E2E_FILLER"], "list"], check=False, timeout=180)
        if result.returncode != 0:
            return None, result.stderr
        return {s["id"]: s for s in json.loads(result.stdout.strip().splitlines()[-1])["sessions"]}, ""

    def check(self, number):
        listing, error = self.list_library()
        if listing is None:
            self.failures.append(f"round {number}: the library did not open: {error}")
            return None
        previous = self.previous or {}
        # A session removed by the last start frees its identifier, which an import of the same
        # file may take again this round: such a one is new, not the one listed before.
        removed = set(re.findall(r"Removed session (\d{8}-\d{6})", self.log()))
        finished = {sid for sid, s in previous.items()
                    if not s["active"] and not s["journal"] and s.get("entries", 0) > 0}
        previous = {sid: s for sid, s in previous.items() if sid not in removed or sid in finished}
        problems = []
        for sid, s in listing.items():
            if "error" in s:
                problems.append(f"{sid} cannot be read: {s['error']}")
        # What the previous listing showed unfinished went through a start since.
        for sid, before in previous.items():
            if not (before["active"] or before["journal"]):
                continue
            after = listing.get(sid)
            if after is not None and (after["active"] or (after.get("entries", 0) == 0 and after["audioBytes"] == 0)):
                problems.append(f"{sid} left unsettled by the start: {after}")
        for sid, s in listing.items():
            if sid in previous:
                if s["active"]:
                    problems.append(f"{sid} is active after a start: {s}")
                if s.get("entries", 0) == 0 and s["audioBytes"] == 0:
                    problems.append(f"{sid} is empty after a start: {s}")
        # Nothing reported saved is lost.
        for sid, before in previous.items():
            finished = not before["active"] and not before["journal"] and before.get("entries", 0) > 0
            if not (finished or sid in self.reported_saved):
                continue
            after = listing.get(sid)
            if after is None:
                problems.append(f"{sid}, saved, is gone (it had {before.get('entries')} entries)")
            elif after.get("entries", 0) < before.get("entries", 0):
                problems.append(f"{sid} lost entries: {before.get('entries')} -> {after.get('entries')}")
        for sid in self.reported_saved:
            if sid not in listing:
                problems.append(f"{sid}, reported saved, is gone")
        for problem in problems:
            self.failures.append(f"round {number}: {problem}")
        self.previous = listing
        return listing

    def quiet_speaker_review(self):
        """The speaker review waits for the user ("Auto-show speaker identification" off), so
        that no sheet comes up over the menus."""
        e2e = self.e2e
        self.start()
        window = self.program.window_id()
        self.program.keys("ctrl+comma", window_id=window)
        auto_show = self.control("check box", "Auto-show speaker identification")
        if "checked" in e2e.states(auto_show):
            self.program.click_element(auto_show)
            e2e.wait_for(lambda: "checked" not in e2e.states(auto_show), what="auto-show off")
        # Back to the session list, which the window shows again at the next start.
        for _ in range(5):
            self.program.keys("Escape", window_id=window)
            try:
                self.program.wait_for_element("list", "Sessions", timeout=10)
                break
            except AssertionError:
                continue
        self.program.stop()

    def run(self):
        # A session to begin with: the window lists sessions (an empty library shows its
        # onboarding), and one more that must never be lost.
        self.session.fill({"sessions": [{"key": "seed", "title": "Seed", "startedAt": "2026-01-05T09:00:00",
                                         "duration": 30, "audioSeconds": 30,
                                         "entries": [{"text": "hello there everyone", "start": 1, "duration": 2}]}]})
        self.previous = {}
        self.quiet_speaker_review()
        try:
            for number in range(1, self.rounds + 1):
                self.round(number)
        finally:
            self.kill()
            # The last start settles what the last round left.
            try:
                self.start()
                unsettled = self.settle()
                if unsettled:
                    self.failures.append(f"the last start did not settle {unsettled}")
                self.program.stop()
                self.check(self.rounds + 1)
            except AssertionError as error:
                self.failures.append(f"the last start: {error}")
            log_copy = os.path.join(tempfile.gettempdir(), "kill-loop-last-program.log")
            with open(log_copy, "w") as out:
                out.write(self.log())
            self.session.close()
        listing = self.previous or {}
        print(f"\n{self.rounds} rounds: {self.kinds}")
        print(f"sessions at the end: {len(listing)}, untitled {sum(1 for s in listing.values() if not s['title'])}, "
              f"owing transcription {sum(1 for s in listing.values() if s['journal'])}")
        if self.quit_seconds:
            print("quits while recording: " + ", ".join(f"{s:.1f} s" for s in self.quit_seconds))
        for failure in self.failures:
            print("FAILED " + failure)
        print("no fault found" if not self.failures else f"{len(self.failures)} fault(s)")
        return 0 if not self.failures else 1


def harness(build):
    """The end-to-end harness over the program built in `build`; None, said on standard error,
    when the test session lacks one of its services."""
    os.environ.setdefault("ORVELLA_E2E_PROGRAM", os.path.join(build, "src", "orvella"))
    os.environ.setdefault("ORVELLA_E2E_FILLER", os.path.join(build, "tests", "orvella-e2e-library"))
    os.environ.setdefault("ORVELLA_E2E_SOURCE_DIR", ROOT)
    import orvella_e2e as e2e
    try:
        e2e.check_session()
    except e2e.MissingService as error:
        print(f"missing service: {error}", file=sys.stderr)
        return None
    return e2e


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--build", default=os.environ.get("ORVELLA_BUILD_DIR", os.path.join(ROOT, "build")))
    arguments = parser.parse_args()
    e2e = harness(arguments.build)
    if e2e is None:
        return 2
    seed = arguments.seed if arguments.seed is not None else random.randrange(1 << 30)
    print(f"seed {seed}", flush=True)
    return KillLoop(e2e, arguments.rounds, random.Random(seed)).run()


if __name__ == "__main__":
    sys.exit(main())
