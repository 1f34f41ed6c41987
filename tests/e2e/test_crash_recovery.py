"""A recording that Orvella was killed in, as a new user meets it, in the built program without a
tray, read over the accessibility bus: speech played into the test microphone is recorded until
Orvella is killed (SIGKILL) while a sentence is being said. The next start lists the session at
once with its audio and the text transcribed before the kill, marked "Transcription may be
incomplete" while the rest is transcribed; a quit then (Ctrl+Q, File › Quit's shortcut) ends the
program promptly and keeps that text, the rest still owed. The start after that shows the kept
text, transcribes only the audio after it and ends with the words spoken and the mark gone.
Under a window manager and without one."""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

MARK = "Transcription may be incomplete"

# What is said, a second apart, with words of each sentence that the built-in speech engine
# mostly hears in espeak-ng's American voice. The sixth is being said when Orvella is killed; the
# seventh is never recorded.
SPEECH = [
    ("The weather was good this morning.", {"weather", "good", "morning"}),
    ("The budget is ready for review this week.", {"budget", "ready", "review", "week"}),
    ("The migration scripts are ready and tested.", {"migration", "scripts", "ready", "tested"}),
    ("I will call you back tomorrow afternoon.", {"call", "back", "tomorrow", "afternoon"}),
    ("Sales went up in the north and down in the south.", {"sales", "north", "south"}),
    ("We ship the release on Friday unless the last tests fail.", {"release", "friday"}),
    ("Please send your questions to the team before Monday.", {"questions", "monday"}),
]
KILLED_IN = 5
# Of the sentence said at the kill, at least this much is in the recording for its words to be
# heard in the recovered text.
SAID_AT_KILL = 2.0

# A quit during the recovery waits at most for the utterance being decoded (the built-in engine
# decodes one in a single call, an utterance is at most 6 s of audio at the default
# responsiveness) or for the model being loaded, then closes the library as any quit does: about
# 1 s here, where the whole recovery of the killed sentence takes 2-3 s. 20 s leaves a machine
# ten times slower room. That the quit did not wait for the transcription is shown by what it
# leaves: the session still marked, its journal kept, and the rest transcribed at the next start.
QUIT_BOUND = 20

# The recovery of the killed sentence is short; where it ended before the walk could read the
# session's row or quit, the walk records and kills once more (at most this many times in all).
ATTEMPTS = 4

# The recording's audio is written in encrypted chunks of 64 KiB of 32-bit samples at 16 kHz: a
# kill keeps the whole chunks.
CHUNK_SECONDS = 64 * 1024 / 4 / 16000


def make_speech(folder):
    """The sentences of SPEECH in one WAV file, a second of silence after each; returns its path
    and each sentence's (start, end) in seconds."""
    frames, spans, parameters = [], [], None
    position = 0
    for index, (sentence, _) in enumerate(SPEECH):
        path = os.path.join(folder, f"sentence-{index}.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", path, sentence], check=True)
        with wave.open(path) as sound:
            parameters = sound.getparams()
            samples = sound.readframes(sound.getnframes())
        rate, width = parameters.framerate, parameters.sampwidth * parameters.nchannels
        length = len(samples) // width
        spans.append((position / rate, (position + length) / rate))
        frames += [samples, b"\0" * width * rate]
        position += length + rate
    path = os.path.join(folder, "meeting.wav")
    with wave.open(path, "wb") as sound:
        sound.setparams(parameters)
        sound.writeframes(b"".join(frames))
    return path, spans


def words_of(text):
    return set(re.findall(r"[a-z']+", text.lower()))


class CrashRecoveryTest(e2e.TestCase):
    def test_with_a_window_manager(self):
        self.road(window_manager=True)

    def test_without_a_window_manager(self):
        self.road(window_manager=False)

    def app(self):
        return self.program.application()

    def choose(self, menu_title, item):
        self.program.choose_from_menu_bar(menu_title, item)

    def listing(self):
        """The library as stored (read while no program runs), by session id."""
        result = self.session.run_tool([os.environ["ORVELLA_E2E_FILLER"], "list"], timeout=180)
        return {session["id"]: session for session in json.loads(result.stdout.strip().splitlines()[-1])["sessions"]}

    def audio_seconds(self):
        """Seconds of the recording's audio on disk: its whole chunks."""
        files = glob.glob(os.path.join(self.session.home, "data", "**", "audio.enc"), recursive=True)
        return max((os.path.getsize(path) // (64 * 1024) * CHUNK_SECONDS for path in files), default=0)

    def the_row(self):
        """The only row of the session list, once the list shows it."""
        sessions = self.program.wait_for_element("list", "Sessions")
        return e2e.wait_for(lambda: (lambda rows: rows[0] if len(rows) == 1 else None)(
            e2e.find_all(sessions, role="list item", showing=True)), what="the session's row")

    def footer(self):
        return e2e.find(self.app(), role="label", name=re.compile(r"^1 session - .+ transcripts - .+ audio$"),
                        showing=True)

    def transcript_lines(self):
        """The selected session's transcript as (time, text) lines; the text starts with the
        speaker's name where the line has one."""
        transcript = e2e.find(self.app(), role="text", name="Transcript", showing=True)
        if transcript is None:
            return None
        line = re.compile(r"^\s*(\d+:\d\d)\s+●\s+(.*?)\s*$")
        return [match.groups() for match in map(line.match, e2e.text(transcript).split("\n")) if match]

    def record_kill_and_restart(self, meeting, kill_at, window_manager):
        """Records the speech into an empty library and kills Orvella once kill_at seconds of
        audio are on disk, then starts it again. Returns the session's id, when the start began, the
        window, the session's row as first read with the mark (None when the recovery had
        finished before the row showed it) and the footer, read first so that nothing stands
        between seeing the mark and the quit."""
        self.session.fill({"sessions": []})
        self.program = self.session.start(window_manager=window_manager)
        self.choose("Recording", re.compile(r"^Start Listening"))
        e2e.wait_for(lambda: e2e.find(self.app(), role="menu item", name=re.compile(r"^Stop Listening")),
                     what="the recording to run")
        player = subprocess.Popen(["paplay", "--device=orvella_mic_feed", meeting], env=self.session.environment(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (player.kill(), player.wait()))
        e2e.wait_for(lambda: self.program.check_running() or self.audio_seconds() >= kill_at, timeout=120,
                     what=f"{kill_at:.1f} s of the recording's audio on disk")
        os.kill(self.program.pid, signal.SIGKILL)
        self.program.process.wait(30)
        player.kill()
        (session_id, killed), = self.listing().items()
        self.assertTrue(killed["active"] and killed["journal"], killed)

        # The next start lists the session at once: its audio, the text so far, the mark.
        started = time.monotonic()
        self.program = self.session.start(window_manager=window_manager)
        window = self.program.window_id()
        recovered = re.compile(rf"Transcribed the last [\d.]+ seconds of interrupted session {session_id}")

        def marked_or_finished():
            row = self.the_row()
            if MARK in (row.description or "").split(", "):
                return row
            # The log says so once the recovery has saved the whole text; the row read before
            # that line was written is then the last chance to have seen the mark.
            return "finished" if recovered.search(self.program.log()) else None

        footer = e2e.wait_for(self.footer, timeout=e2e.START_TIMEOUT,
                              what="the footer counting the session's transcript and audio")
        row = e2e.wait_for(marked_or_finished, timeout=e2e.START_TIMEOUT,
                           what="the recovered session marked as still transcribed")
        return session_id, started, window, (None if row == "finished" else row), footer

    def empty_home(self):
        """The home as a new user's again: no library, no key, no settings."""
        self.session.run_tool([os.environ["ORVELLA_E2E_FILLER"], "forget-key"])
        for sub in ("config", "data", "cache"):
            folder = os.path.join(self.session.home, sub)
            shutil.rmtree(folder)
            os.makedirs(folder)

    def road(self, window_manager):
        screenshot = self.session.screenshot if window_manager else (lambda *arguments: None)
        meeting, spans = make_speech(self.session.home)
        # Record, and kill Orvella while the sixth sentence is said: once the audio it kept
        # reaches into the sentence's last second (the player starts a moment after the
        # recording, so the recording's clock runs a little ahead of the speech).
        kill_at = spans[KILLED_IN][1] - 0.7
        for attempt in range(1, ATTEMPTS + 1):
            session_id, started, window, row, footer = self.record_kill_and_restart(meeting, kill_at, window_manager)
            if row is None:
                # The rest was transcribed before the walk could read the row (on a busy machine
                # the accessibility bus can answer slower than the recovery runs), so a quit during
                # the recovery cannot be tried on this one: once more from an empty library.
                print(f"try {attempt}: the recovery finished before the session's row was read", file=sys.stderr)
                self.assertEqual(self.program.stop(), 0, self.program.log())
                self.empty_home()
                continue
            shown = time.monotonic() - started
            seen = f"{row.description}; {footer.name}"
            # A quit while the rest is transcribed.
            asked = time.monotonic()
            self.program.keys("ctrl+q", window_id=window)
            e2e.wait_for(lambda: self.program.process.poll() is not None, timeout=120, what="Orvella to end")
            quit_seconds = time.monotonic() - asked
            self.assertEqual(self.program.process.returncode, 0, self.program.log())
            print(f"session shown {shown:.1f} s after the start ({seen}); "
                  f"quit in {quit_seconds:.1f} s", file=sys.stderr)
            self.assertLess(quit_seconds, QUIT_BOUND, "the quit waited for the transcription")
            kept = self.listing()[session_id]
            if kept["transcriptionIncomplete"] and kept["journal"]:
                # Where the sixth sentence lies in the recording: the player starts some time after
                # the recording (seconds on a busy machine), which the first line's start shows.
                late = kept["transcript"][0]["start"] - spans[0][0] if kept["transcript"] else 0
                said_at_kill = spans[KILLED_IN][0] + late
                recorded = kept["duration"] - said_at_kill
                kept_until = max((entry["start"] + entry["duration"] for entry in kept["transcript"]), default=0)
                if recorded >= SAID_AT_KILL and kept_until < said_at_kill + 0.5:
                    break
                if recorded < SAID_AT_KILL:
                    print(f"try {attempt}: the player started {late:.1f} s into the recording, so only "
                          f"{recorded:.1f} s of the sixth sentence was recorded", file=sys.stderr)
                else:
                    # The quit came after the recovery had saved its last utterance and before it
                    # marked the session whole: nothing is left for the next start to transcribe.
                    print(f"try {attempt}: the quit came once the sentence said at the kill was transcribed",
                          file=sys.stderr)
                self.empty_home()
                continue
            # The quit came while the last utterance was being decoded (a quit lets that one
            # finish) or after: the whole text was saved, as it should be, and nothing is left
            # for the next start to go on with. Once more from an empty library.
            self.assertFalse(kept["transcriptionIncomplete"] or kept["journal"], kept)
            print(f"try {attempt}: the quit came as the recovery finished ({shown:.1f} s after the start)",
                  file=sys.stderr)
            self.empty_home()
        else:
            self.fail(f"the recovery finished before the walk could quit during it in each of {ATTEMPTS} tries")
        self.assertFalse(kept["active"])
        self.assertGreater(kept["audioBytes"], 0)
        self.assertGreaterEqual(kept["entries"], 2, "several utterances were transcribed before the kill")

        # The start after that shows the kept text and goes on from where it stopped.
        started = time.monotonic()
        self.program = self.session.start(window_manager=window_manager)
        window = self.program.window_id()
        self.program.click_element(self.the_row())
        e2e.wait_for(lambda: len(self.transcript_lines() or []) >= kept["entries"], what="the kept text")
        e2e.wait_for(lambda: MARK not in (self.the_row().description or "")
                     and e2e.find(self.app(), name=MARK, showing=True) is None,
                     timeout=e2e.START_TIMEOUT, what="the transcription to finish and its mark to go")
        lines = e2e.wait_for(lambda: (lambda lines: lines if len(lines) > kept["entries"] else None)(
            self.transcript_lines() or []), what="the recovered text shown")
        finishing = time.monotonic() - started
        screenshot("crash-recovery-finished", window)
        self.assertEqual(self.program.stop(), 0, self.program.log())
        finished = self.listing()[session_id]
        self.assertFalse(finished["transcriptionIncomplete"] or finished["journal"], finished)
        log = self.program.log()
        resumed = re.search(rf"Recovered interrupted session {session_id} with (\d+) entries", log)
        self.assertIsNotNone(resumed, log)
        self.assertGreaterEqual(int(resumed.group(1)), kept["entries"], "the kept text is shown at once")
        done = re.search(rf"Transcribed the last ([\d.]+) seconds of interrupted session {session_id}", log)
        self.assertIsNotNone(done, log)
        self.assertLessEqual(float(done.group(1)), finished["duration"] - kept_until + 0.05,
                             "only the audio after the kept text is transcribed again")
        print(f"the next start transcribed the last {done.group(1)} of {finished['duration']:.1f} s; text complete "
              f"and unmarked {finishing:.1f} s after the start", file=sys.stderr)

        # Each kept line once, unchanged, then the rest; the words said before the kill.
        self.assertEqual(len(lines), finished["entries"], lines)
        self.assertEqual([entry["text"] for entry in finished["transcript"][:kept["entries"]]],
                         [entry["text"] for entry in kept["transcript"]])
        for (_, shown_text), entry in zip(lines, finished["transcript"]):
            self.assertTrue(shown_text.endswith(entry["text"].strip()), (shown_text, entry))
        heard = set().union(*(words_of(text) for _, text in lines))
        said = [(sentence, keys) for (sentence, keys), (start, _) in zip(SPEECH, spans) if start < kill_at]
        missing = [sentence for sentence, keys in said if not keys & heard]
        # The small engine mishears one of espeak-ng's sentences now and then.
        self.assertLessEqual(len(missing), 1, f"{missing} not heard in {lines}")
        recovered = set().union(*(words_of(entry["text"]) for entry in finished["transcript"][kept["entries"]:]))
        self.assertTrue(SPEECH[KILLED_IN][1] & recovered,
                        f"the sentence said at the kill is in the recovered text: {finished['transcript']}")


if __name__ == "__main__":
    for tool in ("espeak-ng", "paplay"):
        if not e2e.shutil.which(tool):
            print(f"missing service: {tool} is not installed", file=sys.stderr)
            sys.exit(1 if e2e.under_ci() else e2e.SKIP_EXIT_CODE)
    e2e.main()
