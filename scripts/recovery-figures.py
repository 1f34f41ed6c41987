#!/usr/bin/env python3
"""Measures how the real program recovers a recording it was killed in: how long the next
start takes to show the session's text, how long a quit during that recovery takes, and how
much of the recovery's work the quit keeps.

Run inside the private test session, after a build:

    bash scripts/test-session.sh python3 scripts/recovery-figures.py [--build build] [--seconds 40]

Over one temporary library (the end-to-end harness of tests/e2e):

1. A recording of the test microphone (speech played into it with paplay) is killed with
   SIGKILL after --seconds; the next start recovers it undisturbed. Printed: the seconds from
   that start until the session is in the library with its text so far, and until its text
   is complete.
2. A second recording is killed the same way; the next start is asked to quit (SIGTERM, the
   quit path of the program) --quit-after seconds after it put the session in the library.
   Printed: the seconds the quit took, and the seconds of audio transcribed that the library
   and journal keep.
3. The start after that finishes the recovery. Printed: the seconds until the text is complete,
   and where its transcription began (the work kept is not done again).

The figures come from the program's log; the library is listed with the end-to-end filler
after each quit.
"""

import argparse
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

SENTENCES = [
    "Good morning everyone, thanks for joining the planning call today.",
    "The budget for the new servers is ready for review this week.",
    "Sales went up in the north and down in the south, and we want to know why.",
    "The migration scripts are ready and tested on the staging machines.",
    "We ship the release on Friday unless the last tests fail.",
    "Please send your questions to the team before the next meeting on Monday.",
    "The support queue is shorter than last month, which is good news.",
    "Let us look at the numbers from last quarter before we decide.",
]


def load_kill_loop():
    location = importlib.util.spec_from_file_location("kill_loop", os.path.join(ROOT, "scripts", "kill-loop.py"))
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


class Figures:
    def __init__(self, e2e, kill_loop, seconds, quit_after):
        self.e2e = e2e
        self.seconds = seconds
        self.quit_after = quit_after
        self.loop = kill_loop.KillLoop(e2e, 0, None)
        self.session = self.loop.session
        folder = tempfile.mkdtemp(dir=self.session.home)
        self.speech = os.path.join(folder, "meeting.wav")
        # Sentences with pauses between them, longer than the recording.
        text = " ".join(SENTENCES * 3)
        subprocess.run(["espeak-ng", "-v", "en+m3", "-s", "150", "-g", "12", "-w", self.speech, text], check=True)
        self.loop.recorded = self.speech

    def record_and_kill(self):
        loop = self.loop
        loop.start()
        loop.settle()
        player = loop.begin_recording()
        time.sleep(self.seconds)
        session_ids = set(re.findall(r"Writing session (\d{8}-\d{6})", loop.log()))
        loop.kill()
        player.kill()
        player.wait()
        if len(session_ids) != 1:
            raise AssertionError(f"expected one recording, the log names {session_ids}")
        return session_ids.pop()

    def listing(self, session_id):
        listing, error = self.loop.list_library()
        if listing is None:
            raise AssertionError(f"the library did not open: {error}")
        return listing.get(session_id)

    def run(self):
        e2e = self.e2e
        self.session.fill({"sessions": [{"key": "seed", "title": "Seed", "startedAt": "2026-01-05T09:00:00",
                                         "duration": 30, "audioSeconds": 30,
                                         "entries": [{"text": "hello there everyone", "start": 1, "duration": 2}]}]})
        self.loop.previous = {}
        self.loop.quiet_speaker_review()
        results = {}
        try:
            # 1. An undisturbed recovery.
            first = self.record_and_kill()
            started = self.loop.launch()
            shown, match = self.loop.wait_for_log(
                rf"Recovered interrupted session {first} with (\d+) entries", 600, since=started)
            complete, _ = self.loop.wait_for_log(
                rf"Transcribed the last [\d.]+ seconds of interrupted session {first}", 600, since=started)
            results["undisturbed"] = {"shown": shown, "entriesAtOnce": int(match.group(1)) if match else None,
                                      "complete": complete}
            print(f"recovery: session shown after {shown:.1f} s with {results['undisturbed']['entriesAtOnce']} entries, "
                  f"text complete after {complete:.1f} s" if shown and complete else f"recovery: {results['undisturbed']}",
                  flush=True)
            self.loop.program.stop(timeout=300)

            # 2. A quit during the recovery.
            second = self.record_and_kill()
            started = self.loop.launch()
            shown, _ = self.loop.wait_for_log(
                rf"Recovered interrupted session {second} with (\d+) entries", 600, since=started)
            if shown is None:
                raise AssertionError("the second session was not recovered")
            time.sleep(self.quit_after)
            log_before_quit = self.loop.log()
            asked = time.monotonic()
            self.loop.program.process.send_signal(signal.SIGTERM)
            try:
                self.loop.program.process.wait(300)
                quit_seconds = time.monotonic() - asked
            except subprocess.TimeoutExpired:
                quit_seconds = None
                self.loop.kill()
            progress = re.findall(rf"Saved interrupted session {second} with (\d+) entries, transcribed up to ([\d.]+) of ([\d.]+) seconds",
                                  self.loop.log())
            kept = self.listing(second)
            results["quit"] = {"seconds": quit_seconds, "savedProgress": progress[-1] if progress else None,
                               "listing": kept}
            print(f"quit during recovery: {quit_seconds:.1f} s" if quit_seconds is not None else "quit: did not end",
                  flush=True)
            print(f"  last progress saved: {progress[-1] if progress else 'none'}; the library holds "
                  f"{kept.get('entries') if kept else '?'} entries, journal {'kept' if kept and kept.get('journal') else 'gone'}",
                  flush=True)

            # 3. The start after the quit.
            started = self.loop.launch()
            shown, match = self.loop.wait_for_log(
                rf"Recovered interrupted session {second} with (\d+) entries", 600, since=started)
            complete, done = self.loop.wait_for_log(
                rf"Transcribed the last ([\d.]+) seconds of interrupted session {second}", 600, since=started)
            results["resume"] = {"shown": shown, "entriesAtOnce": int(match.group(1)) if match else None,
                                 "complete": complete, "transcribedSeconds": float(done.group(1)) if done else None}
            print(f"resumed recovery: shown after {shown:.1f} s with {results['resume']['entriesAtOnce']} entries, "
                  f"complete after {complete:.1f} s, transcribing the last {results['resume']['transcribedSeconds']:.1f} s"
                  if shown and complete else f"resumed recovery: {results['resume']}", flush=True)
            self.loop.program.stop(timeout=300)
            final = self.listing(second)
            print(f"  the session ends with {final.get('entries') if final else '?'} entries", flush=True)
        finally:
            log_copy = os.path.join(tempfile.gettempdir(), "recovery-figures-last-program.log")
            with open(log_copy, "w") as out:
                out.write(self.loop.log())
            self.loop.kill()
            self.session.close()
        print(json.dumps(results, default=str))
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.environ.get("ORVELLA_BUILD_DIR", os.path.join(ROOT, "build")))
    parser.add_argument("--seconds", type=float, default=40, help="how long each recording runs before the kill")
    parser.add_argument("--quit-after", type=float, default=3,
                        help="seconds after the session is shown that the quit is asked")
    arguments = parser.parse_args()
    kill_loop = load_kill_loop()
    e2e = kill_loop.harness(arguments.build)
    if e2e is None:
        return 2
    return Figures(e2e, kill_loop, arguments.seconds, arguments.quit_after).run()


if __name__ == "__main__":
    sys.exit(main())
