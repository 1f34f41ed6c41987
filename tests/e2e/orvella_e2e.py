"""End-to-end harness: the real program in the private test session (scripts/test-session.sh).

A test fills a library through the core in a temporary home (the helper orvella-e2e-library,
production application state over the session keyring), starts the built program over that home
on the session's X server with the accessibility bus on, sends keys with xdotool, reads what the
program shows over the accessibility bus (pyatspi) as a screen reader does, and takes screenshots
of the screen with ffmpeg's X11 grabber.

    import orvella_e2e as e2e

    class LibraryTest(e2e.TestCase):
        def test_footer(self):
            made = self.session.fill({"sessions": [{"title": "Standup", "startedAt": "..."}]})
            program = self.session.start()
            footer = program.wait_for_element("label", re.compile(r"^1 session - "))
            program.keys("ctrl+f")
            program.type_text("budget")
            self.session.screenshot("e2e-library-searched", program.window_id())

    if __name__ == "__main__":
        e2e.main()

Each tests/e2e/test_*.py script is one ctest test (e2e.<name>, run alone: the library's key is
stored in the session keyring under the program's own name). Qt 6.4 publishes no object names
on the accessibility bus: find elements by role and accessible name. Screenshots go to
ORVELLA_SCREENSHOT_DIR when it is set (docs/screenshots), else into the test's home.

A missing part of the session (display, accessibility bus, xdotool, ffmpeg, pyatspi) skips the
script (exit code 77) outside CI and fails it under CI=true.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

# pyatspi still calls the accessibility library's older names.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")

SKIP_EXIT_CODE = 77

# How long the program may take to appear on the bus and load its library on a loaded machine.
START_TIMEOUT = 60
WAIT_TIMEOUT = 30


class MissingService(Exception):
    """A part of the test session that this test needs is not there."""


def under_ci():
    return os.environ.get("CI") == "true"


def _tool(name):
    path = shutil.which(name)
    if not path:
        raise MissingService(f"{name} is not installed")
    return path


def check_session():
    """Raises MissingService unless everything an end-to-end test needs is there."""
    if not os.environ.get("ORVELLA_IN_TEST_SESSION"):
        raise MissingService("not inside scripts/test-session.sh")
    if not os.environ.get("ORVELLA_TEST_DISPLAY"):
        raise MissingService("the test session has no X display")
    if not os.environ.get("ORVELLA_TEST_ACCESSIBILITY_BUS"):
        raise MissingService("the test session has no accessibility bus")
    for name in ("xdotool", "ffmpeg", "openbox"):
        _tool(name)
    for variable in ("ORVELLA_E2E_PROGRAM", "ORVELLA_E2E_FILLER"):
        path = os.environ.get(variable, "")
        if not os.access(path, os.X_OK):
            raise MissingService(f"{variable} does not name a built program ({path!r}); run through ctest")
    try:
        import pyatspi  # noqa: F401
    except ImportError as error:
        raise MissingService(f"the accessibility bindings are missing (python3-pyatspi): {error}")


def main():
    """Entry point of a test script: runs its test cases; exits 77 when the session lacks a
    service outside CI, 1 under CI=true."""
    try:
        check_session()
    except MissingService as error:
        print(f"missing service: {error}", file=sys.stderr)
        sys.exit(1 if under_ci() else SKIP_EXIT_CODE)
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)


# ---------------------------------------------------------------------------------------------
# Waiting


def wait_for(probe, timeout=WAIT_TIMEOUT, what="the condition", interval=0.1):
    """Calls probe until it returns something true and returns that; fails the test after
    timeout seconds with what was awaited and the last value seen."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        _pump_events()
        try:
            last = probe()
        except Exception as error:  # the accessible tree changes under us while the program works
            last = error
        else:
            if last:
                return last
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what} (last: {last!r})")
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Events of the accessibility bus
#
# Qt leaves popups (context menus, completers) out of the application's children on the bus: a
# screen reader learns of them from events. The harness records the elements that became
# showing or focused, so popups can be found (Program.wait_for_popup_menu).

_recorded = []
_recorded_count = 0
_listening = False


def _record(event):
    global _recorded_count
    _recorded.append(event.source)
    _recorded_count += 1
    del _recorded[:-500]


def listen_to_events():
    global _listening
    if not _listening:
        _atspi().Registry.registerEventListener(_record, "object:state-changed:showing",
                                                "object:state-changed:focused")
        _listening = True


def _pump_events():
    if not _listening:
        return
    from gi.repository import GLib

    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def recorded_elements(since=None):
    """The elements that became showing or focused since listening began (or since the mark
    event_mark() gave), newest last."""
    _pump_events()
    if since is None:
        return list(_recorded)
    return list(_recorded[max(0, len(_recorded) - (_recorded_count - since)):])


def event_mark():
    """A mark in the recorded events: recorded_elements(since=mark) gives those that came after."""
    _pump_events()
    return _recorded_count


def focused_element(pid, role, name):
    """An element of the process `pid` that took the keyboard focus, as a screen reader learns of
    it (by its event)."""
    def probe():
        for element in reversed(recorded_elements()):
            try:
                if element.get_process_id() == pid and matches(element, role=role, name=name) \
                        and "focused" in states(element):
                    return element
            except Exception:
                continue
        return None
    return wait_for(probe, what=f"a focused {role} named {name!r}")


# ---------------------------------------------------------------------------------------------
# The accessibility tree


def _atspi():
    import pyatspi

    return pyatspi


def role_name(accessible):
    return accessible.getRoleName()


def text(accessible):
    """What the element reads: its text where it has one, else its name."""
    try:
        content = accessible.queryText()
        return content.getText(0, content.characterCount)
    except NotImplementedError:
        return accessible.name or ""
    except Exception:
        return accessible.name or ""


def states(accessible):
    pyatspi = _atspi()
    state_set = accessible.getState()
    return {pyatspi.stateToString(state) for state in state_set.getStates()}


def is_showing(accessible):
    return "showing" in states(accessible)


def children(accessible):
    result = []
    for index in range(accessible.childCount):
        try:
            child = accessible.getChildAtIndex(index)
        except Exception:
            child = None
        if child is not None:
            result.append(child)
    return result


def matches(accessible, role=None, name=None, showing=None):
    if role is not None and role_name(accessible) != role:
        return False
    if name is not None:
        actual = accessible.name or ""
        if isinstance(name, re.Pattern):
            if not name.search(actual):
                return False
        elif actual != name:
            return False
    if showing is not None and is_showing(accessible) != showing:
        return False
    return True


def find_all(root, role=None, name=None, showing=None, limit=None):
    """Every element under root (root included) with that role name ("label", "push button",
    "tree", "table cell", ...), name (exact text or compiled pattern) and showing state,
    breadth first. Qt 6.4 publishes no object names on the bus: elements are found by role and
    accessible name (a label's name is its text unless it has an accessible name)."""
    found = []
    queue = [root]
    while queue:
        accessible = queue.pop(0)
        try:
            if matches(accessible, role, name, showing):
                found.append(accessible)
                if limit and len(found) >= limit:
                    break
            queue.extend(children(accessible))
        except Exception:
            continue  # an element that went away while the program worked
    return found


def find(root, role=None, name=None, showing=None):
    """The first element under root that matches, or None."""
    found = find_all(root, role, name, showing, limit=1)
    return found[0] if found else None


def describe(root, depth=0, max_depth=12):
    """The tree under root as indented lines (role, name, text, showing): for failures."""
    lines = []
    try:
        label = f"{'  ' * depth}{role_name(root)} name={root.name!r}"
        if not is_showing(root):
            label += " (hidden)"
        content = text(root)
        if content and content != root.name:
            label += f" text={content!r}"
        lines.append(label)
        if depth < max_depth:
            for child in children(root):
                lines.append(describe(child, depth + 1, max_depth))
    except Exception as error:
        lines.append(f"{'  ' * depth}<gone: {error}>")
    return "\n".join(lines)


def do_action(accessible, action_name=None):
    """Runs an element's action (its first, or the one of that name: "Press", "Toggle", ...)."""
    action = accessible.queryAction()
    for index in range(action.nActions):
        if action_name is None or action.getName(index) == action_name:
            action.doAction(index)
            return
    raise AssertionError(f"{role_name(accessible)} {accessible.name!r} has no action {action_name!r}")


# ---------------------------------------------------------------------------------------------
# Clicking on a window that may still be moving or laying out
#
# A window that has just opened may still be placed by the window manager, or laid out, when
# the bus reports where an element is; on a loaded machine the program may learn of its own
# place late. A click is therefore made where the element's reported place has settled (two
# reads in a row agree) and, when it does not take, made again at the place read anew.

# How long a click is given to show its effect before it is made again; doubled every time, so
# that a click that did land on a slow program is not made twice in a hurry.
CLICK_GRACE = 2.0
# The pause between two reads of a place that must agree.
SETTLE_INTERVAL = 0.15

# Controls whose accessible action does just what a plain click on them does, whatever their
# place: by role, the actions in order of preference. A button's Press clicks it from the event
# loop, after the answer over the bus, so a dialog it opens does not hold the bus up. Clicked
# with the pointer instead: a menu bar's titles and the items of an open menu (a click on them
# also activates the window, and an item run over the bus leaves its menu open), and a button
# with a menu (its action runs the menu before it answers over the bus).
_CLICK_ACTIONS = {
    "push button": ("Press",),
    "toggle button": ("Press", "Toggle"),
    "check box": ("Press", "Toggle"),
    "radio button": ("Press", "Toggle"),
    "combo box": ("Press", "ShowMenu"),
    "page tab": ("Press",),
}

# Roles whose click makes the element selected, focused, or closes its menu.
_SELECTED_BY_CLICK = {"table cell", "list item", "tree item", "tree table cell"}
_FOCUSED_BY_CLICK = {"text", "password text", "entry"}
_MENU_ITEMS = {"menu item", "check menu item", "radio menu item"}


def _action_key(name):
    return (name or "").replace(" ", "").lower()


def _element(target):
    """The element of a target: the element itself, or what a probe finds now."""
    return target() if callable(target) else target


def _describe_target(target):
    if callable(target):
        return "the element"
    try:
        return f"the {role_name(target)} {target.name!r}"
    except Exception:
        return "the element"


def _centre_of(element):
    """The middle of a showing element on the screen, or None while it has no area."""
    if element is None or not is_showing(element):
        return None
    x, y, width, height = Program.element_extents(element)
    if width <= 0 or height <= 0:
        return None
    return x + width // 2, y + height // 2


def _offered_actions(element):
    """The element's accessible actions by their key ("press", "showmenu"), to their names."""
    try:
        action = element.queryAction()
        return {_action_key(action.getName(index)): action.getName(index) for index in range(action.nActions)}
    except Exception:
        return {}


def _has_menu(element):
    """A button that opens a menu: its action runs the menu before it answers over the bus."""
    return role_name(element) in ("push button", "push button menu", "toggle button") \
        and "showmenu" in _offered_actions(element)


def _click_action(element):
    """The name of the element's accessible action that stands for a plain click, or None."""
    try:
        wanted = _CLICK_ACTIONS.get(role_name(element), ())
        if not wanted or _has_menu(element):
            return None
        offered = _offered_actions(element)
    except Exception:
        return None
    for name in wanted:
        if _action_key(name) in offered:
            return offered[_action_key(name)]
    return None


def _popup_shown(program, mark, name=None):
    """A probe: a popup menu of the program (named `name` when given) that became showing
    after the event mark."""
    def probe():
        for element in recorded_elements(since=mark):
            try:
                if element.get_process_id() != program.pid:
                    continue
                menu = element if role_name(element) == "popup menu" else element.parent
                if menu is not None and role_name(menu) == "popup menu" and is_showing(menu) \
                        and (name is None or menu.name == name):
                    return menu
            except Exception:
                continue
        return None
    return probe


def _submenu(element):
    """The menu a menu item opens (a menu bar's title, a submenu's item), or None."""
    for child in children(element):
        if role_name(child) in ("menu", "popup menu"):
            return child
    return None


def _menu_opened(program, element, mark):
    """A probe: the menu of a menu item (a menu bar's title, a submenu's item) is showing."""
    by_event = _popup_shown(program, mark, (element.name or "").split("\t")[0].replace("&", ""))

    def probe():
        menu = _submenu(element)
        if menu is not None and is_showing(menu):
            return menu
        return by_event()
    return probe


def _expected_change(program, target, button):
    """What a click on the element shows once it has taken, by its role: a row or a list item
    selected, a text field focused, a menu opened (a context menu, a menu bar's title, a button's
    menu), a menu item's menu closed. None for an element whose click has no such sign."""
    mark = event_mark()
    if button == 3:
        return _popup_shown(program, mark)
    if button != 1:
        return None
    try:
        element = _element(target)
        role = role_name(element)
        parent = element.parent
        parent_role = role_name(parent) if parent is not None else None
    except Exception:
        return None

    def now_has(state):
        # An element given as such that went away or was hidden after the click was replaced
        # by what the click brought (a row made anew, a view left): the click has taken.
        def probe():
            if callable(target):
                return state in states(_element(target))
            try:
                current = states(element)
            except Exception:
                return True
            return state in current or "defunct" in current or "showing" not in current
        return probe
    if role in _SELECTED_BY_CLICK:
        return now_has("selected")
    if role in _FOCUSED_BY_CLICK and program.session.window_manager is not None:
        # (Without a window manager nobody activates the window on a click: its field takes
        # the focus once keys are sent.)
        return now_has("focused")
    if role == "push button menu" or _has_menu(element):
        return _popup_shown(program, mark)
    if role in _MENU_ITEMS and parent_role == "menu bar":
        return _menu_opened(program, element, mark)
    if role in _MENU_ITEMS and _submenu(element) is None:
        def menu_closed():
            # The menu, not the item: a menu whose rows change while it is open (the Recording
            # menu follows the recording) makes its items anew, and the old item stops showing
            # with the menu still open.
            try:
                return not is_showing(parent if parent is not None else element)
            except Exception:
                return True  # the item went with its menu
        return menu_closed
    return None


def no_change():
    """The `until` of a click whose point is that nothing follows (a control behind a modal
    panel): it is made once, at the element's settled place."""
    return True


def _probe(until):
    try:
        return until()
    except Exception:
        return None


def _until_it_takes(locate, act, until, what, timeout):
    """Acts (clicks, moves, drags) at the place locate() reads once two reads agree; with until,
    again at the place read anew while until() does not hold, all within timeout. Returns
    until's value (True without until)."""
    deadline = time.monotonic() + timeout
    grace = CLICK_GRACE
    tries = 0
    last = None
    while True:
        previous = None
        while True:
            _pump_events()
            if tries and until is not None:
                done = _probe(until)
                if done:
                    return done
            try:
                point = locate()
            except Exception as error:  # the element went away or is made anew
                point, last = None, error
            if point is not None and point == previous:
                break
            previous = point
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {timeout} s waiting for {what}: tried {tries} times, "
                                     f"the place did not settle (last: {point if point is not None else last!r})")
            time.sleep(SETTLE_INTERVAL)
        act(point)
        tries += 1
        if until is None:
            return True
        wait_until = min(time.monotonic() + grace, deadline)
        while True:
            _pump_events()
            done = _probe(until)
            if done:
                return done
            if time.monotonic() > wait_until:
                break
            time.sleep(0.1)
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what} (tried {tries} times, "
                                 f"last at {point})")
        grace *= 2


# ---------------------------------------------------------------------------------------------
# The session: a temporary home, the library in it, the program over it


class Program:
    """The running program: its process, its accessible application and its X windows."""

    def __init__(self, session, process, log_path):
        self.session = session
        self.process = process
        self.log_path = log_path

    @property
    def pid(self):
        return self.process.pid

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def check_running(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended with status {self.process.returncode}:\n{self.log()}")

    def application(self, timeout=START_TIMEOUT):
        """The program's accessible application on the bus."""
        pyatspi = _atspi()

        def probe():
            self.check_running()
            desktop = pyatspi.Registry.getDesktop(0)
            for application in children(desktop):
                try:
                    if application.get_process_id() == self.pid:
                        return application
                except Exception:
                    continue
            return None

        return wait_for(probe, timeout, "the program on the accessibility bus")

    def windows(self):
        return children(self.application())

    def wait_for_element(self, role=None, name=None, timeout=START_TIMEOUT):
        """A showing element of the program (in any of its windows) with that role and name."""

        def probe():
            self.check_running()
            return find(self.application(), role=role, name=name, showing=True)

        return wait_for(probe, timeout, f"a showing {role or 'element'} named {name!r}")

    def wait_for_popup_menu(self, name=None, timeout=WAIT_TIMEOUT):
        """A showing popup menu of the program (a context menu or an open submenu), the newest
        first; by its title when given."""

        def probe():
            self.check_running()
            for element in reversed(recorded_elements()):
                try:
                    if element.get_process_id() != self.pid:
                        continue
                    menu = element if role_name(element) == "popup menu" else element.parent
                    if menu is not None and role_name(menu) == "popup menu" and is_showing(menu) \
                            and (name is None or menu.name == name):
                        return menu
                except Exception:
                    continue
            return None

        return wait_for(probe, timeout, f"a showing popup menu {name or ''}")

    def wait_for_window(self, containing_role=None, containing_name=None, name=None, timeout=START_TIMEOUT):
        """A showing top-level window of the program: by its title, or by a showing element it
        holds (role and name)."""

        def probe():
            self.check_running()
            for window in self.windows():
                if not is_showing(window):
                    continue
                if name is not None and window.name != name:
                    continue
                if containing_role is None and containing_name is None:
                    return window
                if find(window, role=containing_role, name=containing_name, showing=True) is not None:
                    return window
            return None

        return wait_for(probe, timeout, f"a window {name or ''} holding {containing_role} {containing_name!r}")

    def window_ids(self):
        """The program's visible X windows, newest last."""
        result = self.session.run_tool(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid)], check=False)
        return [int(line) for line in result.stdout.split()]

    def window_id(self, title=None):
        """The program's visible X window (of that title), the largest when several."""

        def probe():
            best = None
            for window in self.window_ids():
                if title is not None and self.session.window_title(window) != title:
                    continue
                geometry = self.session.window_geometry(window)
                if best is None or geometry[2] * geometry[3] > best[1][2] * best[1][3]:
                    best = (window, geometry)
            return best

        return wait_for(probe, WAIT_TIMEOUT, f"an X window of the program titled {title!r}")[0]

    def newest_window_id(self):
        """The program's most recently made visible X window: a dialog over the main window."""
        return wait_for(lambda: max(self.window_ids(), default=None), WAIT_TIMEOUT, "a visible window of the program")

    def focus(self, window_id=None):
        """Activates a window of the program (raised, with the keyboard focus); by default its
        newest visible window."""
        window_id = window_id or self.newest_window_id()
        if self.session.window_manager is None:
            # Nobody to ask for the activation: the keyboard focus is set directly.
            self.session.run_tool(["xdotool", "windowfocus", "--sync", str(window_id)])
        else:
            self.session.run_tool(["xdotool", "windowactivate", "--sync", str(window_id)])
        return window_id

    def keys(self, *keys, window_id=None):
        """Sends key presses ("ctrl+f", "Escape", "Down") to a window of the program (by default
        its newest visible one)."""
        self.focus(window_id)
        self.session.run_tool(["xdotool", "key", "--delay", "40", *keys])

    def type_text(self, content, window_id=None):
        """Types text into the focused widget of a window of the program (by default its
        newest visible one)."""
        self.focus(window_id)
        self.session.run_tool(["xdotool", "type", "--delay", "30", content])

    def choose_from_menu_bar(self, menu_title, item):
        """Opens a menu of the window's menu bar and chooses an item of it with the pointer, as a
        user does. The item is found anew for each try: the Recording menu makes its rows anew
        when the recording's state changes, also while it is open."""
        menu_bar = self.wait_for_element("menu bar", "Menu Bar")
        self.click_element(find(menu_bar, role="menu item", name=menu_title))
        menu = self.wait_for_popup_menu(menu_title)

        def entry():
            return find(menu, role="menu item", name=item, showing=True)
        wait_for(entry, what=f"{item!r} in the {menu_title} menu")
        self.click_element(entry)

    def focused_text_field(self):
        """The text field that has the keyboard focus in one of the program's windows, newest
        window first."""
        for window in reversed(self.windows()):
            for element in find_all(window, role="text", showing=True):
                if "focused" in states(element):
                    return element
        return None

    def replace_text(self, content, window_id=None, attempts=3):
        """Selects all of the focused text field and types content over it, then reads the field
        back over the bus until it holds content. On a loaded desktop the accessibility bridge's
        answers about keys come late, and the toolkit then hands a key to the field twice (a path
        typed as "/home/llllibrary"); the field is typed anew, a few times at most."""
        field = wait_for(self.focused_text_field, what="a focused text field to type into")
        for attempt in range(attempts):
            self.keys("ctrl+a", window_id=window_id)
            self.type_text(content, window_id=window_id)
            try:
                wait_for(lambda: text(field) == content, timeout=10, what=f"the field to read {content!r}")
                return field
            except AssertionError:
                if attempt == attempts - 1:
                    raise

    def click(self, x, y, window_id=None, button=1):
        """Clicks at a point of a window of the program (window coordinates)."""
        window_id = window_id or self.window_id()
        self.session.run_tool(["xdotool", "mousemove", "--window", str(window_id), str(x), str(y), "click", str(button)])

    @staticmethod
    def element_extents(accessible):
        """An element's area on the screen (x, y, width, height), as the bus reports it."""
        extents = accessible.queryComponent().getExtents(_atspi().DESKTOP_COORDS)
        return extents.x, extents.y, extents.width, extents.height

    @staticmethod
    def element_centre(accessible):
        """The middle of an element on the screen, as the bus reports it."""
        x, y, width, height = Program.element_extents(accessible)
        return x + width // 2, y + height // 2

    def hover_element(self, target, until=None, what=None, timeout=WAIT_TIMEOUT):
        """Moves the pointer over the middle of an element (opens a submenu, shows a tooltip)
        once its place has settled; until until() holds (a menu item: until its submenu shows),
        moves away and back over its place read anew, within timeout. Returns until's value."""
        if until is None:
            element = wait_for(lambda: _element(target), timeout, f"{_describe_target(target)} to point at")
            if role_name(element) in _MENU_ITEMS:
                until = _menu_opened(self, element, event_mark())

        def move(point):
            # Away and back: a pointer already there would give the element no motion to see.
            self.session.run_tool(["xdotool", "mousemove", str(point[0] + 1), str(point[1]),
                                   "mousemove", str(point[0]), str(point[1])])
        return _until_it_takes(lambda: _centre_of(_element(target)), move, until,
                               what or f"the pointer over {_describe_target(target)} to take", timeout)

    def click_element(self, target, button=1, until=None, what=None, timeout=WAIT_TIMEOUT, by_mouse=False):
        """Clicks an element as a user does, and returns once the click has taken: robust to a
        window that is still being placed or laid out.

        target is the element, or a probe that finds it again (rows that are made anew).
        A plain click on a control whose accessible action does just what the click does (a
        button's Press, a check box, a radio button, a combo box, a tab) runs that action, which
        needs no place on the screen, and awaits until() when given; by_mouse=True clicks it
        with the pointer instead (where the pointer is what is tested). Every other click goes
        to the middle of the element once its reported place has settled and, until until()
        holds, is made again at the place read anew, all within timeout; returns until's value.
        Without until, the change that the element's role implies is awaited (a row or a list
        item selected, a text field focused, a menu opened from its title, a button or the
        right button; a menu item's menu closed); an element without such a change is clicked
        once, at its settled place (until=no_change does so for any element)."""
        if button == 1 and not by_mouse:
            element = wait_for(lambda: _element(target), timeout, f"{_describe_target(target)} to click")
            action = _click_action(element)
            if action is not None:
                do_action(element, action)
                return wait_for(until, timeout, what or f"the effect of {action} on {_describe_target(target)}") \
                    if until is not None else True
        if until is None:
            until = _expected_change(self, target, button)

        def click(point):
            self.session.run_tool(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", str(button)])
        return _until_it_takes(lambda: _centre_of(_element(target)), click, until,
                               what or f"the click on {_describe_target(target)} to take", timeout)

    def click_point(self, locate, button=1, until=None, what="the click to take", timeout=WAIT_TIMEOUT):
        """Clicks at a point on the screen that locate() reads from the bus (a character of a
        text, a fraction of a chart), once two reads agree; with until (for the right button: a
        context menu shown), again at the point read anew until until() holds, within timeout.
        Returns until's value."""
        if until is None and button == 3:
            until = _popup_shown(self, event_mark())

        def click(point):
            self.session.run_tool(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", str(button)])
        return _until_it_takes(locate, click, until, what, timeout)

    def drag(self, locate, until=None, what="the drag to take", timeout=WAIT_TIMEOUT):
        """Presses at one point, moves to another in steps and lets go, as a hand does; locate()
        reads both points ((x, y), (x, y)) from the bus. Like click_point, waits for the place to
        settle and drags again until until() holds."""
        def drag(points):
            (start_x, start_y), (end_x, end_y) = points
            self.session.run_tool(["xdotool", "mousemove", str(start_x), str(start_y), "mousedown", "1"])
            for step in range(1, 6):
                self.session.run_tool(["xdotool", "mousemove", str(start_x + (end_x - start_x) * step // 5),
                                       str(start_y + (end_y - start_y) * step // 5)])
                time.sleep(0.05)
            self.session.run_tool(["xdotool", "mouseup", "1"])
        return _until_it_takes(locate, drag, until, what, timeout)

    def stop(self, timeout=20):
        """Ends the program as the service manager does (SIGTERM); kills it if it hangs.
        Returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        return self.process.returncode


class Session:
    """A temporary home for one test: fill its library, start the program over it, take
    screenshots. Ends the program and removes the library's key from the keyring on close."""

    def __init__(self, name="e2e"):
        self.name = name
        self.home = tempfile.mkdtemp(prefix=f"orvella-{name}-")
        for sub in ("run", "config", "data", "cache"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        os.chmod(os.path.join(self.home, "run"), 0o700)
        self.programs = []
        self.window_manager = None
        self.filled = False
        self.screenshot_dir = os.environ.get("ORVELLA_SCREENSHOT_DIR") or os.path.join(self.home, "screenshots")
        os.makedirs(self.screenshot_dir, exist_ok=True)

    # -- environment

    def environment(self):
        """The environment of the program and its helpers: the temporary home, test mode, the
        test display with the accessibility bus on, a fixed language."""
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "DISPLAY": os.environ.get("ORVELLA_TEST_DISPLAY", ""),
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "ORVELLA_TEST_MODE": "1",
            "LANG": "en_US.UTF-8",
            "LC_ALL": "en_US.UTF-8",
            "LANGUAGE": "en",
        })
        # The session's sound server listens in the session's own runtime folder.
        runtime = os.environ.get("XDG_RUNTIME_DIR")
        if runtime and os.path.exists(os.path.join(runtime, "pulse", "native")) and "PULSE_SERVER" not in os.environ:
            env["PULSE_SERVER"] = "unix:" + os.path.join(runtime, "pulse", "native")
        env.pop("ORVELLA_FLAVOUR", None)
        env.pop("QT_ACCESSIBILITY", None)
        return env

    def run_tool(self, arguments, check=True, input_text=None, timeout=60):
        result = subprocess.run(arguments, env=self.environment(), input=input_text, capture_output=True,
                                text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(arguments)} failed ({result.returncode}): {result.stderr}")
        return result

    # -- the library

    def fill(self, library):
        """Creates the library of this home (key in the session keyring) and writes the folders,
        speakers and sessions described (see tests/e2e/LibraryFiller.cpp). Returns the made
        identifiers by key and the transcript total: {"folders", "speakers", "sessions",
        "transcriptBytes", "transcriptSize"}."""
        self.filled = True
        result = self.run_tool([os.environ["ORVELLA_E2E_FILLER"], "fill"], input_text=json.dumps(library),
                               timeout=180)
        return json.loads(result.stdout.strip().splitlines()[-1])

    def clipboard(self):
        """The text the display's clipboard holds (read by the filler helper, a Qt program)."""
        result = self.run_tool([os.environ["ORVELLA_E2E_FILLER"], "clipboard"], check=False)
        return result.stdout.rstrip("\n") if result.returncode == 0 else ""

    # -- the program

    def start_window_manager(self):
        """A window manager on the test display, as on a desktop: it places windows, gives the
        focus back to the window under a closed dialog and answers window activation."""
        if self.window_manager is not None:
            return
        with open(os.path.join(self.home, "window-manager.log"), "w") as log:
            # --replace: one left by an earlier test that was killed gives way.
            self.window_manager = subprocess.Popen(["openbox", "--sm-disable", "--replace"], env=self.environment(),
                                                   cwd=self.home, stdout=log, stderr=subprocess.STDOUT,
                                                   start_new_session=True)

        def running():
            if self.window_manager.poll() is not None:
                with open(os.path.join(self.home, "window-manager.log"), encoding="utf-8", errors="replace") as log:
                    raise AssertionError(f"the window manager ended ({self.window_manager.returncode}): {log.read()}")
            return self.run_tool(["xdotool", "get_desktop"], check=False).returncode == 0

        wait_for(running, WAIT_TIMEOUT, "the window manager")

    def start(self, *arguments, environment=None, window_manager=True, executable=None):
        """Starts the built program (or another executable, a test's own window) over this home,
        under a window manager (unless told otherwise), with these variables added to its
        environment. Without a tray (the test display has none) the library window opens by
        itself."""
        if window_manager:
            self.start_window_manager()
        listen_to_events()
        log_path = os.path.join(self.home, f"program-{len(self.programs) + 1}.log")
        program_environment = self.environment()
        program_environment.update(environment or {})
        with open(log_path, "w") as log:
            process = subprocess.Popen([os.path.abspath(executable or os.environ["ORVELLA_E2E_PROGRAM"]), *arguments],
                                       env=program_environment,
                                       cwd=self.home, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        program = Program(self, process, log_path)
        self.programs.append(program)
        return program

    # -- the screen

    def window_geometry(self, window_id):
        result = self.run_tool(["xdotool", "getwindowgeometry", "--shell", str(window_id)])
        values = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def window_title(self, window_id):
        return self.run_tool(["xdotool", "getwindowname", str(window_id)], check=False).stdout.strip()

    def screenshot(self, name, window_id=None, region=None, scratch=False):
        """Writes <name>.png into ORVELLA_SCREENSHOT_DIR (else the home's screenshots folder;
        a scratch picture, taken only to compare, always into the home): the window (its area of
        the screen, so dialogs over it are in the picture), a region (x, y, width, height) or the
        whole screen. Returns the file's path."""
        if window_id is not None:
            region = self.window_geometry(window_id)
        if region is not None:
            # What lies off the screen cannot be grabbed.
            screen = self.run_tool(["xdotool", "getdisplaygeometry"]).stdout.split()
            x, y = max(region[0], 0), max(region[1], 0)
            width = min(region[0] + region[2], int(screen[0])) - x
            height = min(region[1] + region[3], int(screen[1])) - y
            region = (x, y, width, height)
        display = os.environ["ORVELLA_TEST_DISPLAY"]
        source = display
        arguments = ["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0"]
        if region is not None:
            x, y, width, height = region
            arguments += ["-video_size", f"{width}x{height}"]
            source = f"{display}+{x},{y}"
        directory = os.path.join(self.home, "scratch") if scratch else self.screenshot_dir
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, f"{name}.png")
        arguments += ["-i", source, "-frames:v", "1", "-update", "1", path]
        self.run_tool(arguments)
        if not os.path.getsize(path):
            raise AssertionError(f"the screenshot {path} is empty")
        return path

    # -- the end

    def close(self):
        for program in self.programs:
            program.stop()
        if self.window_manager is not None:
            self.window_manager.terminate()
            try:
                self.window_manager.wait(10)
            except subprocess.TimeoutExpired:
                self.window_manager.kill()
        if self.filled:
            self.run_tool([os.environ["ORVELLA_E2E_FILLER"], "forget-key"], check=False)
        shutil.rmtree(self.home, ignore_errors=True)


class TestCase(unittest.TestCase):
    """A test with a fresh Session as self.session, closed afterwards; the program's log and
    its accessible tree are printed when a test fails."""

    def setUp(self):
        self.session = Session(self.id().rsplit(".", 1)[-1])

    def tearDown(self):
        result = self._outcome.result if self._outcome is not None else None
        failed = result is not None and any(test is self for test, _ in result.errors + result.failures)
        if failed:
            for program in self.session.programs:
                print(f"--- program log ({program.log_path})\n{program.log()}", file=sys.stderr)
                try:
                    print(f"--- accessible tree\n{describe(program.application(timeout=2))}", file=sys.stderr)
                except Exception as error:
                    print(f"--- no accessible tree: {error}", file=sys.stderr)
        self.session.close()
