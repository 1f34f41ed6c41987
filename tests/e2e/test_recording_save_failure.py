"""A recording whose save fails, in the built program without a tray, as a user meets it: the
library's session folders stop taking writes while the recording runs, Stop Listening cannot
save it, and the library window says so at once, in the user's words, with Retry Saving; once
the folders take writes again, Retry Saving saves the recording into the library. Under a window
manager and without one."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

SESSION_ID = re.compile(r"^\d{8}-\d{6}$")


class ReadOnlyFolder:
    """Makes a session folder refuse writes and gives them back: a read-only bind mount over it
    for root (whom permissions do not stop); otherwise every permission of the folder holding it
    is taken away (a folder of the user's own would only be made writable again). Files the
    program already holds open stay writable either way, as on a real disk remounted read-only."""

    def __init__(self, path):
        self.path = path
        self.parent = os.path.dirname(path)
        self.mounted = False
        self.mode = None

    def __enter__(self):
        if os.geteuid() == 0:
            subprocess.run(["mount", "--bind", self.path, self.path], check=True)
            self.mounted = True
            subprocess.run(["mount", "-o", "remount,ro,bind", self.path], check=True)
        else:
            self.mode = os.stat(self.parent).st_mode & 0o7777
            os.chmod(self.parent, 0)
        return self

    def release(self):
        if self.mounted:
            subprocess.run(["umount", self.path], check=True)
            self.mounted = False
        if self.mode is not None:
            os.chmod(self.parent, self.mode)
            self.mode = None

    def __exit__(self, *_):
        self.release()


class RecordingSaveFailureTest(e2e.TestCase):
    def app(self):
        return self.program.application()

    def open_menu(self, title):
        menu_bar = self.program.wait_for_element("menu bar", "Menu Bar")
        self.program.click_element(e2e.find(menu_bar, role="menu item", name=title))
        return self.program.wait_for_popup_menu(title)

    def choose(self, menu_title, item):
        self.program.choose_from_menu_bar(menu_title, item)

    def session_folder(self):
        for root, folders, _ in os.walk(os.path.join(self.session.home, "data")):
            if os.path.basename(root) == "sessions":
                for name in folders:
                    if SESSION_ID.match(name):
                        return os.path.join(root, name)
        return None

    def test_with_a_window_manager(self):
        self.failed_save_said_and_retried(window_manager=True)

    def test_without_a_window_manager(self):
        self.failed_save_said_and_retried(window_manager=False)

    def failed_save_said_and_retried(self, window_manager):
        """A failed save is said in the library window at once and retried from there."""
        self.session.fill({"sessions": []})
        self.program = self.session.start(window_manager=window_manager)

        self.choose("Recording", re.compile(r"^Start Listening"))
        e2e.wait_for(lambda: e2e.find(self.app(), role="menu item", name=re.compile(r"^Stop Listening")),
                     what="the recording to run")
        folder = e2e.wait_for(self.session_folder, what="the recording's session folder")

        with ReadOnlyFolder(folder) as read_only:
            self.choose("Recording", re.compile(r"^Stop Listening"))
            notice = e2e.wait_for(lambda: e2e.find(self.app(), role="label",
                                                   name=re.compile(r"^The recording could not be saved"), showing=True),
                                  what="the notice of the failed save")
            self.assertIn("the library folder cannot be written to", notice.name)
            retry = e2e.wait_for(lambda: e2e.find(self.app(), role="push button", name="Retry Saving", showing=True),
                                 what="the notice's Retry Saving")
            self.session.screenshot(f"recording-save-failed-{'wm' if window_manager else 'bare'}", self.program.window_id())

            read_only.release()
            self.program.click_element(retry)
            e2e.wait_for(lambda: e2e.find(self.app(), role="label", name=re.compile(r"^The recording could not be saved"),
                                          showing=True) is None,
                         what="the notice to go once the recording is saved")

        sessions = self.program.wait_for_element("list", "Sessions")
        e2e.wait_for(lambda: len(e2e.find_all(sessions, role="list item", showing=True)) == 1, timeout=120,
                     what="the saved recording's row")

        # Saved: the Recording menu no longer says that it could not be, and offers a new recording.
        menu = self.open_menu("Recording")
        e2e.wait_for(lambda: e2e.find(menu, role="menu item", name=re.compile(r"^Start Listening"), showing=True),
                     what="Start Listening in the Recording menu")
        said = e2e.find(menu, name=re.compile(r"could not be saved"), showing=True)
        self.assertIsNone(said, f"the menu still says {said.name!r}" if said is not None else None)


if __name__ == "__main__":
    e2e.main()
