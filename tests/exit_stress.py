"""Runs the exit scenarios whose crashes show only once in a hundred runs, many times over in
parallel processes, and counts how they ended. A crash is an end by a signal or a fatal error of
the interpreter; any other unexpected end counts as a failure. Run it with the interpreter (venv)
to stress; `bash dev/exit-stress` runs it on every supported CPython.

    python tests/exit_stress.py [--runs 1000] [--jobs 4] [SCENARIO ...]
"""

import argparse
import collections
import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyrt_probe_build  # noqa: E402

PROBE_DIR = None
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


# Code for a script's start: an object that gives up the GIL for a second while the interpreter
# tears the modules down, after the script. A daemon thread that wakes then is ended by the
# interpreter, through whatever frames it is in. (Not in __main__: a daemon thread's frames keep
# the script's namespace alive.)
SLOW_TEARDOWN = """
import sys, time, types
class _SlowTeardown:
    def __del__(self, sleep=time.sleep):
        sleep(1.0)
sys.modules["_slow_teardown"] = types.ModuleType("_slow_teardown")
sys.modules["_slow_teardown"].keep = _SlowTeardown()
"""


def _script(code):
    return [sys.executable, "-c", textwrap.dedent(code)]


def _judge(rc, err):
    # on the sanitizer build a report counts as a crash, whatever the exit status
    if rc < 0 or "Fatal Python error" in err or "Segmentation fault" in err or "Sanitizer" in err \
            or "runtime error:" in err:
        return "crash"
    return "ok" if rc == 0 else "fail"


def _run(code, timeout):
    """Runs a scenario's script: its verdict and what it printed on stderr."""
    try:
        p = subprocess.run(_script(code), capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "fail", "timed out"
    return _judge(p.returncode, p.stderr), p.stderr


def ctrl_c_while_exit_waits_for_a_timer():
    """The script ends with a timer running; Ctrl-C 0.3 s later, while the exit waits for it."""
    code = """
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        from orvelle.base.Marrowby import RepeatTimer
        t = RepeatTimer("t", 0.05, lambda: None)
        t.start()
        print("ready", flush=True)
    """
    p = subprocess.Popen(_script(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if p.stdout.readline() != "ready\n":
            _, err = p.communicate(timeout=30)
            return _judge(p.returncode, err) if p.returncode else "fail", err
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        return "fail", "timed out"
    finally:
        p.kill()
        p.wait()
    verdict = _judge(p.returncode, err)
    if verdict == "ok" and "KeyboardInterrupt" not in err:
        verdict = "fail"
    return verdict, err


def daemon_thread_inside_a_lock_guard(probe_dir=None):
    """A daemon thread waits inside the layer's lock guard when the script ends."""
    code = f"""
        import sys, threading, time
        sys.path.insert(0, {str(probe_dir or PROBE_DIR)!r})
        import _pyrt_probe
        lock = threading.Lock()
        def wait():
            while True:
                time.sleep(0.001)
        threading.Thread(target=lambda: _pyrt_probe.with_lock(lock, wait), daemon=True).start()
        time.sleep(0.2)
    """
    return _run(code, 30)


def daemon_threads_on_a_simulated_master():
    """Daemon threads read, write and stream on a simulated master (their errors handled and the
    calls repeated) while the main thread aborts the master's timers and returns."""
    code = f"""
        import os, sys, tempfile, threading, time
        sys.path.insert(0, {EXAMPLES!r})
        from orvelle.base import _Kestrine as K
        from standin_host import HostDevice, HostMain, use

        host = use(HostMain(logLevel=2))
        base = K.SimBaseDriver(None, {{"initMaster": ""}})
        master = base.createSimMasterDriver("sim", 16)
        master.connect()
        device = HostDevice(host._logger)
        sensor = device.useDriver(K.Sim(master, 2, device, base))
        sensor.connect()
        tmp = tempfile.mkdtemp()

        def forever(call):
            def loop():
                while True:
                    try:
                        call()
                    except Exception:
                        pass
            threading.Thread(target=loop, daemon=True).start()

        def stream():
            master.streamProcessDataStart(2, os.path.join(tmp, "s%d.tsv" % threading.get_ident()), 1)
            time.sleep(0.005)
            master.streamProcessDataStop(2)

        forever(lambda: sensor.read(0x40))
        forever(lambda: sensor.write(0x40, 0, b"\\x00\\x64"))
        forever(lambda: sensor.read(0x7777))  # an index the device does not have: an error each time
        forever(sensor.readProcessData)
        forever(stream)
        forever(lambda: master.streamProcessDataStop(2, "x"))  # a bad count fails after the stop began
        time.sleep(0.1)
        for name in ("_eventTimer", "_pdStreamTimer", "_pdTimer"):
            timer = getattr(master, name, None)
            if timer is not None:
                timer.abort()
    """
    return _run(code, 60)


def daemon_threads_starting_streams():
    """Daemon threads start and stop streams on simulated masters, each start starting two timers,
    when the script ends: a thread may be ended inside a timer's start."""
    code = f"""
        import sys, threading, time
        sys.path.insert(0, {EXAMPLES!r})
        from orvelle.base import _Kestrine as K
        from standin_host import HostMain, use

        use(HostMain(logLevel=2))
        base = K.SimBaseDriver(None, {{"initMaster": ""}})
        masters = [base.createSimMasterDriver("sim%d" % i, 4) for i in range(4)]

        def streams(master):
            while True:
                try:
                    master.streamProcessDataStart(1, None, 10)
                    master.streamProcessDataStop(1)
                except Exception:
                    pass

        for master in masters:
            master.connect()
            for _ in range(2):
                threading.Thread(target=streams, args=(master,), daemon=True).start()
        time.sleep(0.1)
        for master in masters:
            for name in ("_eventTimer", "_pdStreamTimer", "_pdTimer"):
                timer = getattr(master, name, None)
                if timer is not None:
                    timer.abort()
    """
    return _run(code, 60)


SCENARIOS = {f.__name__: f for f in (ctrl_c_while_exit_waits_for_a_timer, daemon_thread_inside_a_lock_guard,
                                     daemon_threads_on_a_simulated_master, daemon_threads_starting_streams)}


def _count(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"a whole number above 0, not {text!r}")
    return int(text)


def parse_args(argv=None, prog=None, usage=None):
    """The runner's arguments, or exit 2 with the reason; dev/exit-stress checks its own with it
    before it builds anything."""
    ap = argparse.ArgumentParser(prog=prog, usage=usage, description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=_count, default=1000, help="runs of each scenario (1000)")
    ap.add_argument("--jobs", type=_count, default=4, help="processes at a time (4)")
    ap.add_argument("scenarios", nargs="*", metavar="SCENARIO",
                    help="the scenarios to run, all when none is named: " + ", ".join(SCENARIOS))
    args = ap.parse_args(argv)
    for name in args.scenarios:
        if name not in SCENARIOS:
            ap.error(f"unknown scenario {name!r} (choose from {', '.join(SCENARIOS)})")
    return args


def main():
    global PROBE_DIR
    args = parse_args()
    PROBE_DIR = pyrt_probe_build.build()
    if PROBE_DIR is None:
        sys.exit("exit_stress: g++ is needed to build the probe module")
    version = "%d.%d" % sys.version_info[:2]
    failed = False
    for name in args.scenarios or SCENARIOS:
        counts = collections.Counter()
        first = {}
        t0 = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for verdict, err in pool.map(lambda _: SCENARIOS[name](), range(args.runs)):
                counts[verdict] += 1
                first.setdefault(verdict, err)
        print(f"{version} {name}: {args.runs} runs, {counts['crash']} crashes, {counts['fail']} other "
              f"failures ({time.monotonic() - t0:.0f} s)", flush=True)
        for verdict in ("crash", "fail"):
            if verdict in first:
                failed = True
                tail = "\n".join(first[verdict].strip().splitlines()[-15:])
                print(f"  first {verdict}:\n" + textwrap.indent(tail, "    "), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
