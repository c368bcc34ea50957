"""A program that forks while it works with masters, run in an interpreter of its own:

    python fork_scenarios.py KIND END [FILE]

KIND is the master it works with ("sim", "sim-timed", "ruz-ip", "ruz-ip-stream", "ruz-ip-reopen",
"ruz-usb-stream"; the RUZ Ethernet ones need the private network namespace of the tests, with
loopback aliases 127.0.0.2 and on: three of them for "ruz-ip-reopen"). The program is written the
way a script should be (its base driver closed in a `finally`), connects, streams into FILE where
its kind streams, and forks. The child then ends as END says: "exit" (sys.exit), "raise" (an
exception leaves the script), "end" (the script's end), "stop" (it tries to stop the inherited
stream first, which is refused), "drain" (it calls the inherited master's final read of its stream,
which is refused, then exits), "own" (it opens a simulated master of its own, uses and closes it), "linger" (sys.exit
after a while), "held" (sys.exit; a thread of the parent held the base driver's lock at the fork),
"bare" (sys.exit, and the script's `finally` closes nothing in the child, as in a script without
one: only the interpreter's exit finalises what the child inherited). The parent waits for the
child, goes on working, and prints one JSON line: the child's exit status and what the parent and
its peer saw afterwards.
"""

import json
import os
import sys
import threading
import time
import warnings

# forking a process with threads is what these programs are about (CPython 3.12 on warns of it)
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from orvelle.base import Marrowby as M  # noqa: E402
from orvelle.base import _Kestrine as K  # noqa: E402
from sim_doubles import HostMain  # noqa: E402

FMT = "%H:%M:%S.%f"
A = "127.0.0.2"


def wait_until(condition, timeout=5.0):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("timed out")
        time.sleep(0.005)


def rows(master):
    return len(master._pdTable.rows) if master._pdTable is not None else 0


def own_sim_master():
    """The child's own base driver and master."""
    base = K.SimBaseDriver(None, {"initMaster": ""})
    try:
        master = base.createSimMasterDriver("sim", 4)
        master.connect()
        assert master.connected() and master.getMasterInfo()
        assert len(master.getPortModes()) == 4
    finally:
        base.close()


def child(end, master):
    """Ends the child as `end` says; returns only for "end"."""
    if end == "stop":
        # the inherited master is the parent's: the child's stop is refused and writes nothing
        try:
            master.streamProcessDataStop(master._pdPort)
        except M.DriverException:
            pass
        else:
            os._exit(4)
    elif end == "drain":
        # the stream hook's final drain takes what the child's copy of the stream buffer holds,
        # then reads the parent's link: refused, and the refusal ends it
        import signal

        def late(*_):
            raise TimeoutError("the drain did not end")
        signal.signal(signal.SIGALRM, late)
        signal.alarm(10)
        try:
            for _ in range(10000):
                if master.parseStreamProcessDataCmd(None, True) is None:
                    break
        except M.DriverException as e:
            if "parent process" not in str(e):
                os._exit(5)
        except TimeoutError:
            os._exit(6)
        else:
            os._exit(7)
        finally:
            signal.alarm(0)
        logger = M.CommonDriverManager.zoru._logger
        if any("dropped" in t for t in getattr(logger, "texts", lambda *a: [])("warning")):
            os._exit(8)  # the refusal was taken for a broken sample
    elif end == "own":
        try:
            own_sim_master()
        except BaseException as e:  # noqa: BLE001 - told to the parent by the exit status
            print("child: %r" % (e,), file=sys.stderr)
            os._exit(3)
    elif end == "linger":
        time.sleep(3)
    if end == "raise":
        raise RuntimeError("the child's own error")
    if end != "end":
        sys.exit(0)


def close_unless_bare(base, end, parent):
    if end != "bare" or os.getpid() == parent:
        base.close()


def file_lines(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read().split("\r\n")[:-1]


def stream_report(master, path, sample_ms):
    table = master.streamProcessDataStop(master._pdPort)
    lines = file_lines(path)
    return {"rows": len(table.rows), "lines": len(lines), "distinct": len(set(lines)),
            "headers": sum(1 for t in lines if t.startswith("time\t"))}


# --- the kinds ------------------------------------------------------------------------------------

def sim(end, path, timed):
    M.CommonDriverManager.zoru = HostMain()
    base = K.SimBaseDriver(None, {"initMaster": ""})
    try:
        master = base.createSimMasterDriver("sim", 4)
        master.connect()
        master.streamProcessDataStart(1, path, 10, timedSampling=timed, format=FMT)
        wait_until(lambda: rows(master) >= 20)
        pid = os.fork()
        if pid == 0:
            return child(end, master)
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        n = rows(master)
        wait_until(lambda: rows(master) >= n + 10)  # the parent's stream goes on
        report = dict(stream_report(master, path, 10), status=status)
    finally:
        base.close()
    print(json.dumps(report))


def ruz_ip(end, path, stream):
    from peers.ruz_master import FakeRuzMaster
    from ruz_eth_support import HostObject, LOOPBACK
    from framework_doubles import RecordingLogger

    M.CommonDriverManager.zoru = HostObject(RecordingLogger(11))
    fm = FakeRuzMaster(A, ports=4).start()
    base = K.RuzIpBaseDriver(None, {"interfaces": [dict(LOOPBACK)], "timeout": 0.5})
    parent = os.getpid()
    try:
        master = base.connect(A, {"RUZ-IP": {"eventCollectionSize": 0}})
        if stream:
            master.streamProcessDataStart(1, path, 50, timedSampling=False, format=FMT)
            wait_until(lambda: rows(master) >= 10)
        fm.received.clear()
        held, release = threading.Event(), threading.Event()
        if end == "held":
            def hold():
                with base._threadLock:
                    held.set()
                    release.wait()
            threading.Thread(target=hold).start()
            held.wait()
        pid = os.fork()
        if pid == 0:
            return child(end, master)
        release.set()
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        time.sleep(0.2)  # what the child sent has arrived by now
        report = {"status": status, "peer": fm.codes(), "connected": fm.connected}
        if stream:
            n = rows(master)
            wait_until(lambda: rows(master) >= n + 5)
            report.update(stream_report(master, path, 50))
        report["info"] = master.getMasterInfo().get("Vendor ID")  # the parent's session goes on
        master.disconnect()
        report["after"] = fm.codes()
    finally:
        close_unless_bare(base, end, parent)
    print(json.dumps(report))


def ruz_ip_reopen(end):
    """While the child lives on, the parent closes its base driver, opens a new one and connects
    two masters."""
    from peers.ruz_master import FakeRuzMaster
    from ruz_eth_support import HostObject, LOOPBACK
    from framework_doubles import RecordingLogger

    M.CommonDriverManager.zoru = HostObject(RecordingLogger(11))
    options = {"interfaces": [dict(LOOPBACK)], "timeout": 0.5, "receiveRetries": 1}
    addresses = ["127.0.0.%d" % k for k in range(2, 4)]
    fakes = [FakeRuzMaster(a, ports=4).start() for a in addresses]
    base = K.RuzIpBaseDriver(None, options)
    base.connect(addresses[0], {"RUZ-IP": {"eventCollectionSize": 0}})
    ready, started = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(started, b"1")  # the child's side of the fork is done when its own code runs
        try:
            return child(end, None)
        finally:
            base.close()
    os.read(ready, 1)
    base.close()
    base = K.RuzIpBaseDriver(None, options)
    answered = 0
    try:
        for a in addresses:
            try:
                base.connect(a, {"RUZ-IP": {"eventCollectionSize": 0}})
                answered += 1
            except Exception:  # noqa: BLE001 - counted
                pass
    finally:
        base.close()
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    print(json.dumps({"status": status, "answered": answered, "of": len(addresses)}))


def ruz_usb(end, path):
    import pytest
    from framework_doubles import RecordingLogger
    from host import Host
    from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster, patch_ports

    M.CommonDriverManager.zoru = Host(logger=RecordingLogger())
    fake = FakeRuzUsbMaster(ports=4, devices={1: FakeDevice(pdIn=b"\x12\x34")})
    mp = pytest.MonkeyPatch()
    patch_ports(mp, [fake.listing()])
    base = K.RuzUsbSerialBaseDriver()
    try:
        master = base.connect(fake.device, {"timeout": 0.5, "activatePorts": "off", "eventCollectionSize": 0})
        master.streamProcessDataStart(1, path, 10, timedSampling=False, format=FMT)
        wait_until(lambda: rows(master) >= 20)
        sent = len(fake.requests)
        pid = os.fork()
        if pid == 0:
            return child(end, master)
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        time.sleep(0.2)
        report = {"status": status, "peer": [r[3] for r in fake.requests[sent:]]}
        n = rows(master)
        wait_until(lambda: rows(master) >= n + 10)
        report.update(stream_report(master, path, 10))
    finally:
        base.close()
        fake.close()
    print(json.dumps(report))


if __name__ == "__main__":
    kind, end = sys.argv[1], sys.argv[2]
    path = sys.argv[3] if len(sys.argv) > 3 else None
    if kind in ("sim", "sim-timed"):
        sim(end, path, kind == "sim-timed")
    elif kind in ("ruz-ip", "ruz-ip-stream"):
        ruz_ip(end, path, kind == "ruz-ip-stream")
    elif kind == "ruz-ip-reopen":
        ruz_ip_reopen(end)
    elif kind == "ruz-usb-stream":
        ruz_usb(end, path)
