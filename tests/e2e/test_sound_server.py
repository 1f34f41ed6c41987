"""A sound server that stops and comes back, in the built program without a tray: Start Listening
without a server says so in the library window rather than asking for permissions, records once
the server is back, and a server that stops during the recording ends it with the reason shown in
the window. The program has a sound server of its own here, which the test stops (killed, as
when it crashes) and starts again at the same address."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

NO_SOUND_SERVER = "No sound server is running. Start PulseAudio or PipeWire, then try again."
SOUND_SERVER_STOPPED = ("The sound server stopped, so the recording ended. Start PulseAudio or PipeWire, then start "
                        "listening again.")


class SoundServer:
    """A PulseAudio daemon of the test's own, with a speaker and a microphone as the session's."""

    def __init__(self, session):
        self.session = session
        # A short folder of its own: the home's path is too long for a socket address.
        self.folder = tempfile.mkdtemp(prefix="orvella-pa-")
        self.socket = os.path.join(self.folder, "native")
        self.address = "unix:" + self.socket
        self.process = None
        self.starts = 0

    def environment(self):
        env = self.session.environment()
        env["PULSE_RUNTIME_PATH"] = self.folder
        env.pop("PULSE_SERVER", None)
        # Off the session bus, where the session's own server holds the sound server's name.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.folder, "no-bus")
        return env

    def pactl(self, *arguments):
        return subprocess.run(["pactl", "--server", self.address, *arguments], env=self.environment(),
                              capture_output=True, text=True, timeout=30)

    def start(self):
        self.starts += 1
        with open(os.path.join(self.session.home, f"sound-server-{self.starts}.log"), "w") as log:
            self.process = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "--disallow-exit",
                 f"--load=module-native-protocol-unix socket={self.socket}",
                 "--load=module-null-sink sink_name=test_speakers",
                 "--load=module-null-sink sink_name=test_mic_feed",
                 "--load=module-remap-source source_name=test_mic master=test_mic_feed.monitor",
                 "--log-target=stderr"],
                env=self.environment(), stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

        def answers():
            if self.process.poll() is not None:
                raise AssertionError(f"the sound server ended ({self.process.returncode})")
            return self.pactl("info").returncode == 0

        e2e.wait_for(answers, what="the test's sound server")
        self.pactl("set-default-sink", "test_speakers")
        self.pactl("set-default-source", "test_mic")

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(30)

    def close(self):
        self.kill()
        shutil.rmtree(self.folder, ignore_errors=True)


class SoundServerTest(e2e.TestCase):
    def setUp(self):
        super().setUp()
        self.server = SoundServer(self.session)

    def tearDown(self):
        super().tearDown()
        self.server.close()

    def app(self):
        return self.program.application()

    def choose(self, menu_title, item):
        self.program.choose_from_menu_bar(menu_title, item)

    def notice(self, text):
        """The library window's notice saying `text`: the banner holding its Start Listening."""

        def probe():
            for label in e2e.find_all(self.app(), role="label", name=text, showing=True):
                if e2e.find(label.parent, role="push button", name="Start Listening") is not None:
                    return label.parent
            return None

        return e2e.wait_for(probe, timeout=e2e.WAIT_TIMEOUT, what=f"the notice {text!r}")

    def recording(self):
        return e2e.find(self.app(), role="menu item", name=re.compile(r"^Stop Listening")) is not None

    def test_start_without_a_server_says_so_records_once_it_is_back_and_a_lost_server_is_told(self):
        self.session.fill({"sessions": []})
        self.server.start()
        self.program = self.session.start(environment={"PULSE_SERVER": self.server.address})
        window = self.program.window_id()
        self.program.wait_for_element("push button", "Start Listening")

        # The server stops while nothing records: the program does not know yet.
        self.server.kill()
        self.choose("Recording", re.compile(r"^Start Listening"))
        notice = self.notice(NO_SOUND_SERVER)
        self.assertFalse(self.recording())
        self.assertNotIn("Permissions", [w.name for w in self.program.windows() if e2e.is_showing(w)],
                         "no permissions were missing")
        self.session.screenshot("sound-server-1-none-at-start", window)

        # Back again: the notice's Start Listening looks again and records.
        self.server.start()
        e2e.do_action(e2e.find(notice, role="push button", name="Start Listening"))
        e2e.wait_for(self.recording, timeout=e2e.WAIT_TIMEOUT, what="the recording to run")
        e2e.wait_for(lambda: e2e.find(self.app(), role="push button", name="Dismiss", showing=True) is None,
                     what="the notice to go once recording")
        self.assertNotIn("Permissions", [w.name for w in self.program.windows() if e2e.is_showing(w)])

        # The server stops during the recording: it ends, and the window says why.
        self.server.kill()
        self.notice(SOUND_SERVER_STOPPED)
        e2e.wait_for(lambda: not self.recording(), what="the recording to end")
        self.session.screenshot("sound-server-2-stopped-while-recording", window)

        self.assertEqual(self.program.stop(), 0, self.program.log())


if __name__ == "__main__":
    e2e.main()
