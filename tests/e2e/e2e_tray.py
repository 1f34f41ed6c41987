"""A tray on the test session's bus, as a desktop panel provides one: a StatusNotifierWatcher that
says a host is there and takes the program's tray item. Qt looks for it when the program starts,
so the tray is started first.

    tray = TrayHost(self.session)
    program = self.session.start()
    tray.wait_for_item()
    ...
    tray.close()

Run as a script, this file is the watcher itself (a GLib main loop); it writes each registered
item to the file named by its argument.
"""

import os
import signal
import subprocess
import sys

WATCHER = "org.kde.StatusNotifierWatcher"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class TrayHost:
    """The watcher in a process of its own, ended by close()."""

    def __init__(self, session):
        import orvella_e2e as e2e
        self._e2e = e2e
        self.items_path = os.path.join(session.home, "tray-items")
        open(self.items_path, "w").close()
        self.log_path = os.path.join(session.home, "tray.log")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.items_path],
                                            env=session.environment(), stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        e2e.wait_for(self._serving, e2e.WAIT_TIMEOUT, "the tray on the session bus")

    def _serving(self):
        if self.process.poll() is not None:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                raise AssertionError(f"the tray ended ({self.process.returncode}): {log.read()}")
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return "serving" in log.read()

    def items(self):
        with open(self.items_path, encoding="utf-8") as items:
            return [line.strip() for line in items if line.strip()]

    def wait_for_item(self):
        """The program's tray item, once the program has put it into the tray."""
        return self._e2e.wait_for(lambda: self.items(), self._e2e.START_TIMEOUT, "the program's tray item")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)


def serve(items_path):
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    interface = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    loop = GLib.MainLoop()
    items = []

    def method_call(connection, sender, path, interface_name, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            # An item may give its object path only; it lives at the caller's name then.
            if service.startswith("/"):
                service = sender + service
            items.append(service)
            with open(items_path, "a", encoding="utf-8") as written:
                written.write(service + "\n")
            connection.emit_signal(None, path, interface_name, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def get_property(connection, sender, path, interface_name, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def bus_acquired(connection, name):
        connection.register_object("/StatusNotifierWatcher", interface, method_call, get_property, None)

    def name_acquired(connection, name):
        print("serving", flush=True)

    def name_lost(connection, name):
        print(f"could not own {name}", flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, bus_acquired, name_acquired, name_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    serve(sys.argv[1])
