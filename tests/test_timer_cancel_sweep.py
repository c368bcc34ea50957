"""Ctrl-C at any moment of a timer's cancel(), or of a disconnect or close that cancels a master's
event timer: the call raises KeyboardInterrupt or returns at once, a later close ends what is left,
and the process exits by itself (no timer thread left waiting).

Each row runs this file as a script in a process of its own (`python test_timer_cancel_sweep.py
KIND CALL`), which sweeps the moment of SIGALRM (with Python's Ctrl-C handler) from 10 us to 3 ms
after the call begins. A call that hangs shows as the child's time-out, with the moment it hung at
as its last line of output.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
SANITIZED = os.environ.get("ORVELLE_TEST_SANITIZED") == "1"

# dense where the calls run (tens to hundreds of microseconds), sparse up to 3 ms
MOMENTS = ([10e-6 + 1e-6 * i for i in range(120)] + [130e-6 + 5e-6 * i for i in range(54)]
           + [400e-6 + 50e-6 * i for i in range(53)])
PASSES = 2
CALL_BOUND = 1.0   # the call, interrupted or not, ends this soon
CLOSE_BOUND = 5.0  # the close after it ends, with every timer thread gone, this soon


@pytest.mark.parametrize("kind, call", [("timer", "cancel"), ("sim", "disconnect"), ("sim", "close"),
                                        ("ruz_usb", "disconnect"), ("ruz_usb", "close")])
def test_ctrl_c_at_any_moment_of_cancelling_a_timer(kind, call):
    scale = 3 if SANITIZED else 1
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__), kind, call], cwd=TESTS, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = p.communicate(timeout=120 * scale)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
        pytest.fail("the sweep hung (a call, a close or the exit); last lines:\n" + "\n".join(out.splitlines()[-5:]))
    exited = time.monotonic()
    done = [line for line in out.splitlines() if line.startswith("DONE ")]
    # the child's own lines (a traceback), not the moments it went through
    assert p.returncode == 0 and done, "\n".join(line for line in out.splitlines() if not line.startswith("moment "))[-3000:]
    report = json.loads(done[-1][5:])
    # the child's clock is this one (CLOCK_MONOTONIC): how long its exit took, at most
    report["exit"] = round(exited - report.pop("at"), 3)
    print(kind, call, report)
    assert report["exit"] < 10 * scale, report
    assert report["interrupted"], "no signal came inside the call: %s" % report


# --- the child ---------------------------------------------------------------------------------------

class TimerRow:
    """A bare RepeatTimer, ticking every millisecond: the call is its cancel()."""

    def setup(self):
        from orvelle.base import Marrowby as M
        self.timer = M.RepeatTimer("Sweep", 0.001, lambda: None)
        self.timer.start()

    def call(self, name):
        self.timer.cancel()

    def close(self):
        self.timer.cancel()
        self.timer.join(CLOSE_BOUND)


class MasterRow:
    """A base driver with one connected master whose event timer runs: the call is the master's
    disconnect or the base driver's close."""

    def call(self, name):
        (self.master.disconnect if name == "disconnect" else self.drv.close)()

    def close(self):
        self.drv.close()


class SimRow(MasterRow):
    def start(self):
        from standin_host import HostMain, use
        use(HostMain(logLevel=1))

    def setup(self):
        from event_doubles import EventZoru
        from orvelle.base import _Kestrine as K
        self.drv = K.SimBaseDriver(None, {"initMaster": ""})
        self.master = self.drv.createSimMasterDriver("sim", 4)
        self.master.connect()
        self.master.setEventCallback(None, lambda *args: None, EventZoru())
        self.master.eventCheckPeriod = 0.05


class RuzUsbRow(MasterRow):
    """A fake master of its own for each moment: a port left held by an interrupted close is
    another fault's, not this sweep's."""

    def start(self):
        import serial.tools.list_ports
        from framework_doubles import RecordingLogger
        from host import Host
        from orvelle.base import Marrowby as M
        M.CommonDriverManager.zoru = Host(logger=RecordingLogger(3))
        serial.tools.list_ports.comports = lambda *a, **k: [self.fake.listing()]

    def setup(self):
        from orvelle.base import _Kestrine as K
        from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster
        self.fake = FakeRuzUsbMaster(ports=4, devices={0: FakeDevice()})
        self.drv = K.RuzUsbSerialBaseDriver()
        self.master = self.drv.connect(self.fake.device, {"eventCollectionSize": 10, "activatePorts": "off"})
        self.master.eventCheckPeriod = self.master.getMinEventCheckPeriod()

    def close(self):
        try:
            super().close()
        finally:
            self.fake.close()


def timer_threads():
    from orvelle.base import Marrowby as M
    return [t for t in threading.enumerate() if isinstance(t, M.RepeatTimer) and t.is_alive()]


def sweep(kind, name):
    row = {"timer": TimerRow, "sim": SimRow, "ruz_usb": RuzUsbRow}[kind]()
    if hasattr(row, "start"):
        row.start()
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    counts = {"returned": 0, "interrupted": 0, "late": 0}
    for moment in MOMENTS * PASSES:
        row.setup()
        if kind != "timer":
            assert row.master._eventTimer is not None
        print("moment %.6f" % moment, flush=True)
        began = time.monotonic()
        try:
            try:
                signal.setitimer(signal.ITIMER_REAL, moment)
                row.call(name)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            counts["returned"] += 1
        except KeyboardInterrupt:
            counts["interrupted"] += 1
        took = time.monotonic() - began
        assert took < CALL_BOUND, "the call took %.3f s (signal at %.6f s)" % (took, moment)
        began = time.monotonic()
        try:
            row.close()
        except KeyboardInterrupt:
            # the interpreter may run a signal's handler late, in the next call that looks for one
            # (the signal went to another thread as the call ended): this close is the one it met,
            # and the next ends what it left
            counts["late"] += 1
            row.close()
        while timer_threads() and time.monotonic() - began < CLOSE_BOUND:
            time.sleep(0.001)
        left = timer_threads()
        assert not left, "timer threads left after the close (signal at %.6f s): %s" % (moment, left)
    return counts


if __name__ == "__main__":
    sys.path[:0] = [TESTS, os.path.join(os.path.dirname(TESTS), "examples")]
    counts = sweep(*sys.argv[1:3])
    print("DONE " + json.dumps(dict(counts, at=time.monotonic())), flush=True)
