"""A recording whose save fails, in the built program without a tray, as a user meets it: the
library's session folders stop taking writes while the recording runs, Stop Listening cannot
save it, and the library window says so at once, in the user's words, with Retry Saving; once
the folders take writes again, Retry Saving saves the recording into the library."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvella_e2e as e2e  # noqa: E402

SESSION_ID = re.compile(r"^\d{8}-\d{6}$")


class ReadOnlyFolder:
    """Makes a folder refuse writes and gives them back: a read-only bind mount over it for root
    (whom permissions do not stop), its write permission taken away otherwise. Files the program
    already holds open stay writable either way, as on a real disk remounted read-only."""

    def __init__(self, path):
        self.path = path
        self.mounted = False
        self.mode = None

    def __enter__(self):
        if os.geteuid() == 0:
            subprocess.run(["mount", "--bind", self.path, self.path], check=True)
            self.mounted = True
            subprocess.run(["mount", "-o", "remount,ro,bind", self.path], check=True)
        else:
            self.mode = os.stat(self.path).st_mode & 0o7777
            os.chmod(self.path, 0o500)
        return self

    def release(self):
        if self.mounted:
            subprocess.run(["umount", self.path], check=True)
            self.mounted = False
        if self.mode is not None:
            os.chmod(self.path, self.mode)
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
        menu = self.open_menu(menu_title)
        entry = e2e.wait_for(lambda: e2e.find(menu, role="menu item", name=item, showing=True),
                             what=f"{item!r} in the {menu_title} menu")
        self.program.click_element(entry)

    def session_folder(self):
        for root, folders, _ in os.walk(os.path.join(self.session.home, "data")):
            if os.path.basename(root) == "sessions":
                for name in folders:
                    if SESSION_ID.match(name):
                        return os.path.join(root, name)
        return None

    def test_a_failed_save_is_said_in_the_library_window_and_retried_from_there(self):
        self.session.fill({"sessions": []})
        self.program = self.session.start()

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
            self.session.screenshot("recording-save-failed", self.program.window_id())

            read_only.release()
            self.program.click_element(retry)
            e2e.wait_for(lambda: e2e.find(self.app(), role="label", name=re.compile(r"^The recording could not be saved"),
                                          showing=True) is None,
                         what="the notice to go once the recording is saved")

        sessions = self.program.wait_for_element("list", "Sessions")
        e2e.wait_for(lambda: len(e2e.find_all(sessions, role="list item", showing=True)) == 1, timeout=120,
                     what="the saved recording's row")


if __name__ == "__main__":
    e2e.main()
