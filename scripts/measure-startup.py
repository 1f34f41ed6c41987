#!/usr/bin/env python3
"""Start-up and idle figures of the program beside a minimal Qt Widgets program (an empty
window) and the same minimal program showing one line of text ("text window").

Run it in the test session, from the source folder, after a build with benchmarks:

    scripts/test-session.sh scripts/measure-startup.py [--build build] [--launches 5]

Figures that do not depend on the machine's load come first, for each program:
- shared libraries mapped when the event loop first waits, and once the program has settled
  (no processor time for one second);
- minor page faults up to those two moments;
- resident memory at both moments, and its anonymous share (what no file backs);
- instructions the main thread executed up to the first wait, the dynamic loader's included
  (callgrind, which counts that thread at the idle report; skipped with --no-callgrind or
  when valgrind is missing).
With --by-mapping, the settled resident memory of the program beside the minimal program's,
mapping by mapping (each library, the executable, the heap and the other anonymous memory),
largest difference first: where the program's memory beyond an empty window lies.
Last, the wall-clock start-up benchmark (orvella_bench_Startup), unless --no-benchmark: its
figures move with the load, so compare them only on a quiet machine.

Each launch gets a fresh home and a runtime folder on /dev/shm, like the benchmark, and the
test session's sound server, as a desktop session has one: the launch's permission check then
finds it and the launch preloads the transcription model. --no-sound-server leaves it out
(the permission check then fails and nothing is preloaded).

With --startup-order FILE it measures nothing: it runs the program under callgrind until it
settles (with the session's sound server and without) and writes the functions of the program's
own that ran, which the linker then places side by side (src/startup-order.txt). Rewrite that
file after changes to what a launch does; a function missing from it only lies further away.
"""

import argparse
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

IDLE_LINE = b"orvella: event loop idle"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# The launch's model check runs 2 s after start: a program is not settled before it ran.
LAUNCH_CHECKS_DONE = 3.0
SOUND_SERVER = None


def session_sound_server():
    """The address of the sound server of the session this runs in, or None."""
    if os.environ.get("PULSE_SERVER"):
        return os.environ["PULSE_SERVER"]
    socket = os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), "pulse", "native")
    return "unix:" + socket if os.path.exists(socket) else None


def launch_environment(home, runtime):
    env = dict(os.environ)
    env["HOME"] = home
    for name, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache")):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
        env[name] = os.path.join(home, sub)
    os.chmod(runtime, 0o700)
    env["XDG_RUNTIME_DIR"] = runtime
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["ORVELLA_TEST_MODE"] = "1"
    env["ORVELLA_REPORT_IDLE"] = "1"
    if SOUND_SERVER:
        env["PULSE_SERVER"] = SOUND_SERVER
    else:
        env.pop("PULSE_SERVER", None)
    return env


class Launch:
    """One run of a program in a fresh home; ends the program when left."""

    def __init__(self, command):
        self.home = tempfile.mkdtemp(prefix="orvella-measure-")
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else self.home
        self.runtime = tempfile.mkdtemp(prefix="orvella-measure-run-", dir=shm)
        self.process = subprocess.Popen(command, env=launch_environment(self.home, self.runtime),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        os.set_blocking(self.process.stderr.fileno(), False)
        self.seen = b""
        self.started = time.monotonic()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def wait_for_idle(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                chunk = self.process.stderr.read()
            except BlockingIOError:
                chunk = None
            if chunk:
                self.seen += chunk
                if IDLE_LINE in self.seen:
                    return True
            time.sleep(0.002)
        return False

    def wait_until_settled(self, timeout=60):
        """True once the process used no processor time for a whole second, the launch checks done."""
        last = process_stat(self.process.pid)["cpu_ticks"]
        quiet_since = time.monotonic()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            time.sleep(0.1)
            self.drain()
            now = process_stat(self.process.pid)["cpu_ticks"]
            if now != last:
                last = now
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since >= 1.0 and time.monotonic() - self.started >= LAUNCH_CHECKS_DONE:
                return True
        return False

    def drain(self):
        try:
            chunk = self.process.stderr.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            self.seen += chunk


def process_stat(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        line = f.read()
    fields = line[line.rindex(b")") + 2:].split()
    # After the name: state is field 0, minflt 7, majflt 9, utime 11, stime 12.
    return {"minflt": int(fields[7]), "majflt": int(fields[9]), "cpu_ticks": int(fields[11]) + int(fields[12])}


def snapshot(pid):
    libraries = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and re.search(r"\.so(\.|$)", parts[5].strip()):
                libraries.add(parts[5].strip())
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    stat = process_stat(pid)
    by_mapping = resident_by_mapping(pid)
    anonymous = sum(anon for _, anon in by_mapping.values())
    return {"libraries": len(libraries), "library_names": libraries, "minflt": stat["minflt"],
            "rss_mib": rss / 1024, "anonymous_mib": anonymous / 1024, "by_mapping": by_mapping,
            "cpu_ms": stat["cpu_ticks"] * 1000 / CLOCK_TICKS}


def resident_by_mapping(pid):
    """Resident and anonymous KiB of each mapped file, "[heap]", "[stack]" and "[anonymous]"
    (the other mappings no file backs: thread stacks, allocator arenas, large allocations and
    window surfaces), from /proc/<pid>/smaps."""
    totals = {}
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                parts = line.split(None, 5)
                current = parts[5].strip() if len(parts) == 6 else "[anonymous]"
                totals.setdefault(current, [0, 0])
            elif current is not None and line.startswith("Rss:"):
                totals[current][0] += int(line.split()[1])
            elif current is not None and line.startswith("Anonymous:"):
                totals[current][1] += int(line.split()[1])
    return {name: (rss, anon) for name, (rss, anon) in totals.items()}


def measure_launches(command, launches):
    program = " ".join(command)
    first, settled = [], []
    for _ in range(launches):
        with Launch(command) as launch:
            if not launch.wait_for_idle(60):
                sys.exit(f"error: {program} did not reach its event loop:\n{launch.seen.decode(errors='replace')}")
            first.append(snapshot(launch.process.pid))
            if not launch.wait_until_settled():
                sys.exit(f"error: {program} did not settle within a minute")
            settled.append(snapshot(launch.process.pid))
    return first, settled


def callgrind_instructions(command, timeout):
    """Instructions of the main thread up to the first wait of its event loop."""
    program = " ".join(command)
    out_dir = tempfile.mkdtemp(prefix="orvella-callgrind-")
    try:
        command = ["valgrind", "--tool=callgrind", "--separate-threads=yes", "--collect-atstart=yes",
                   "--dump-before=*reportEventLoopIdle*", f"--callgrind-out-file={out_dir}/cg.out"] + command
        with Launch(command) as launch:
            if not launch.wait_for_idle(timeout):
                sys.exit(f"error: {program} did not reach its event loop under callgrind")
        # The dump taken at the idle report: part 1 of thread 1, the main thread.
        path = f"{out_dir}/cg.out.1-01"
        if not os.path.exists(path):
            sys.exit(f"error: callgrind left no dump at the idle report of {program}")
        with open(path) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
        sys.exit(f"error: no instruction total in {path}")
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def functions_run_to_settled(command, executable, timeout=900):
    """The functions of `executable` that ran from the start until the program settled, in the
    order callgrind first names them, under their linkage names."""
    out_dir = tempfile.mkdtemp(prefix="orvella-callgrind-")
    try:
        command = ["valgrind", "--tool=callgrind", "--demangle=no", "--collect-atstart=yes",
                   f"--callgrind-out-file={out_dir}/cg.out"] + command
        with Launch(command) as launch:
            if not launch.wait_for_idle(timeout) or not launch.wait_until_settled(timeout):
                sys.exit(f"error: {executable} did not settle under callgrind")
            subprocess.run(["callgrind_control", "--dump", str(launch.process.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            dumps = [name for name in os.listdir(out_dir) if name != "cg.out"]
            if not dumps:
                sys.exit("error: callgrind wrote no dump when asked")
        names, objects, order = {}, {}, []
        current = None
        target = os.path.realpath(executable)
        # Callgrind names a file or function in full once, with a number, then by the number alone.
        pattern = re.compile(r"^(ob|fn|cfn|cob)=\((\d+)\)(?: (.*))?$")
        with open(os.path.join(out_dir, sorted(dumps)[0])) as f:
            for line in f:
                match = pattern.match(line.rstrip("\n"))
                if not match:
                    continue
                kind, number, name = match.groups()
                if kind in ("ob", "cob"):
                    if name is not None:
                        objects[number] = os.path.realpath(name) == target
                    if kind == "ob":
                        current = objects.get(number, False)
                elif name is not None:
                    # A recursive call's deeper levels carry a suffix: 'name'2', 'name'3'...
                    name = re.sub(r"'\d+$", "", name)
                    names[number] = name
                    if kind == "fn" and current and name not in order:
                        order.append(name)
                elif kind == "fn" and current and names.get(number) not in order:
                    order.append(names[number])
        return order
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def write_startup_order(build, path):
    """Runs the program under callgrind to its settled idle, with and without the session's sound
    server, and writes the functions of its own that ran, one linkage name a line."""
    global SOUND_SERVER
    executable = os.path.join(build, "src", "orvella")
    order = []
    for server in [SOUND_SERVER, None] if SOUND_SERVER else [None]:
        SOUND_SERVER = server
        for name in functions_run_to_settled([executable], executable):
            if name not in order:
                order.append(name)
    with open(path, "w") as f:
        f.write(STARTUP_ORDER_HEADER)
        for name in order:
            f.write(name + "\n")
    print(f"{len(order)} functions written to {path}")


STARTUP_ORDER_HEADER = """\
# The program's functions that run from its start until it settles at idle, for the linker to
# place side by side: the pages of code a launch touches are then few and close together.
# Written by `scripts/test-session.sh scripts/measure-startup.py --startup-order <this file>`
# from a build with benchmarks; a function missing from it still links, only further away.
"""


def median(values):
    return statistics.median(values)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build"), help="build folder (default: build)")
    parser.add_argument("--launches", type=int, default=5, help="native launches per program (default: 5)")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument("--no-benchmark", action="store_true", help="skip the wall-clock benchmark")
    parser.add_argument("--list-libraries", action="store_true",
                        help="list the libraries the program maps at its first wait that the minimal one does not")
    parser.add_argument("--by-mapping", action="store_true",
                        help="the settled resident memory beside the minimal program's, mapping by mapping")
    parser.add_argument("--no-sound-server", action="store_true",
                        help="launch without the session's sound server (nothing is preloaded)")
    parser.add_argument("--startup-order", metavar="FILE",
                        help="write the program's functions that run until it settles to FILE, for "
                             "the linker's ordering, and measure nothing")
    args = parser.parse_args()
    global SOUND_SERVER
    SOUND_SERVER = None if args.no_sound_server else session_sound_server()
    if args.startup_order:
        write_startup_order(args.build, args.startup_order)
        return

    minimal = os.path.join(args.build, "bench", "orvella_bench_minimal_widgets")
    # The minimal program twice: an empty window, and one line of text (what laying out text
    # costs any program: the font configuration and a font).
    programs = {"orvella": [os.path.join(args.build, "src", "orvella")],
                "minimal": [minimal],
                "text": [minimal, "--text"]}
    for command in programs.values():
        if not os.access(command[0], os.X_OK):
            sys.exit(f"error: {command[0]} is not built (build with -DORVELLA_BUILD_BENCHMARKS=ON)")

    with open("/proc/loadavg") as f:
        print(f"load average at the start: {' '.join(f.read().split()[:3])}")
    print(f"sound server: {SOUND_SERVER or 'none'}")
    results = {}
    for name, command in programs.items():
        first, settled = measure_launches(command, args.launches)
        results[name] = (first, settled)

    rows = [
        ("shared libraries at first idle", "libraries", 0, "{:.0f}"),
        ("shared libraries once settled", "libraries", 1, "{:.0f}"),
        ("minor page faults to first idle", "minflt", 0, "{:.0f}"),
        ("minor page faults once settled", "minflt", 1, "{:.0f}"),
        ("resident MiB at first idle", "rss_mib", 0, "{:.1f}"),
        ("resident MiB once settled", "rss_mib", 1, "{:.1f}"),
        ("anonymous MiB once settled", "anonymous_mib", 1, "{:.1f}"),
        ("processor ms to first idle (load-dependent)", "cpu_ms", 0, "{:.0f}"),
    ]
    print(f"\nmedians of {args.launches} launches each")
    print(f"{'':46} {'orvella':>12} {'minimal':>12} {'ratio':>7} {'text window':>12} {'ratio':>7}")

    def ratio(a, b):
        return f"{a / b:7.2f}" if b else f"{'-':>7}"

    for label, key, moment, fmt in rows:
        program, minimal, text = (median([s[key] for s in results[name][moment]]) for name in ("orvella", "minimal", "text"))
        print(f"{label:46} {fmt.format(program):>12} {fmt.format(minimal):>12} {ratio(program, minimal)} "
              f"{fmt.format(text):>12} {ratio(program, text)}")

    if args.list_libraries:
        extra = results["orvella"][0][0]["library_names"] - results["minimal"][0][0]["library_names"]
        print("\nlibraries the program maps at its first idle beyond the minimal program's:")
        for library in sorted(extra):
            print(f"  {library}")

    if args.by_mapping:
        # The first launch of each: a mapping is one file or region, its figures do not average.
        program, minimal = results["orvella"][1][0]["by_mapping"], results["minimal"][1][0]["by_mapping"]
        rows = sorted(((program.get(name, (0, 0))[0] - minimal.get(name, (0, 0))[0], name)
                       for name in set(program) | set(minimal)), reverse=True)
        print("\nsettled resident KiB by mapping, the program beside the minimal program (largest difference first):")
        print(f"{'orvella':>9} {'of it anon':>10} {'minimal':>9} {'difference':>10}  mapping")
        for difference, name in rows:
            if difference == 0:
                continue
            rss, anon = program.get(name, (0, 0))
            print(f"{rss:9d} {anon:10d} {minimal.get(name, (0, 0))[0]:9d} {difference:10d}  {name}")

    if not args.no_callgrind:
        if shutil.which("valgrind"):
            counts = {name: callgrind_instructions(command, 600) for name, command in programs.items()}
            program, minimal, text = counts["orvella"], counts["minimal"], counts["text"]
            print(f"{'main thread instructions to first idle':46} {program / 1e6:11.1f}M {minimal / 1e6:11.1f}M "
                  f"{program / minimal:7.2f} {text / 1e6:11.1f}M {program / text:7.2f}")
        else:
            print("\nvalgrind is not installed: no instruction counts")

    if not args.no_benchmark:
        bench = os.path.join(args.build, "bench", "orvella_bench_Startup")
        print("\nwall-clock benchmark (depends on the machine's load)", flush=True)
        env = dict(os.environ)
        if SOUND_SERVER:
            env["PULSE_SERVER"] = SOUND_SERVER
        else:
            env.pop("PULSE_SERVER", None)
            # The benchmark finds the server through the runtime folder: give it an empty one.
            env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="orvella-measure-run-")
        try:
            subprocess.run([bench], check=True, env=env)
        finally:
            if not SOUND_SERVER:
                shutil.rmtree(env["XDG_RUNTIME_DIR"], ignore_errors=True)


if __name__ == "__main__":
    main()
