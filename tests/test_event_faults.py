"""Event machinery under what hosts really do: master kinds with their own logEvent, callbacks
that raise SystemExit, hosts that empty the live collection lists, and callbacks that call back
into their own master or into another master whose callbacks call them (run in a subprocess, so
that a deadlock ends in a time-out instead of a hung suite)."""

import ctypes
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from event_doubles import (EM, ET, REENTRY, EventMaster, EventZoru, FastMaster, RecordingLogger, Zoru,  # noqa: F401
                           log, masters, wait_for)
from orvelle.base import Marrowby

TESTS = os.path.dirname(os.path.abspath(__file__))
CYCLE = ("Lock held by a thread that waits for a lock of this thread: callbacks of two masters must not "
         "call operations of each other's master that take its lock")


def test_master_kind_with_its_own_log_event(masters):
    class OwnLog(EventMaster):
        def logEvent(self, port, event, description):
            self.logged.append((port, event[1]))

    m = masters(OwnLog)
    m.logged = []
    ev = m.push(2, 0x1800)
    m._eventTimerCallback()
    assert m.logged == [(2, 0x1800)] and m.getEventCollection() == [(2, ev)]


def test_system_exit_in_a_callback_is_logged_and_polling_goes_on(masters, log):
    m = masters(FastMaster, options={"eventCheckPeriod": 0.02})
    calls = []

    def callback(port, code):
        calls.append(port)
        if port == 1:
            sys.exit(3)

    m.setEventCallback(None, callback, EventZoru())
    timer = m._eventTimer
    m.push(1)
    assert wait_for(lambda: calls == [1])
    m.push(2)
    assert wait_for(lambda: calls == [1, 2])
    assert m._eventTimer is timer and timer.is_alive()
    assert log.texts("WARNING: ") == ["Event callback error: SystemExit(3)"]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_tick_ended_by_another_base_exception_leaves_no_dead_timer(masters):
    m = masters(FastMaster, options={"eventCheckPeriod": 0.02})
    inside = threading.Event()

    def callback(port, code):
        inside.set()
        for _ in range(500):  # the interrupt lands here, as Ctrl-C sent to this thread would
            time.sleep(0.01)

    m.setEventCallback(None, callback, EventZoru())
    timer = m._eventTimer
    m.push(1)
    assert inside.wait(5)
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(timer.ident), ctypes.py_object(KeyboardInterrupt))
    timer.join(5)
    assert not timer.is_alive() and m._eventTimer is None
    # the next decision starts a live timer again
    seen = []
    m.setEventCallback(None, lambda port, code: seen.append(port), EventZoru())
    m.push(2)
    assert wait_for(lambda: seen == [2]) and m._eventTimer.is_alive()


@pytest.mark.parametrize("edit", [lambda coll: coll.clear(), lambda coll: coll.pop(0)],
                         ids=["emptied", "oldest taken"])
def test_host_changes_a_live_collection(masters, edit):
    m = masters()
    a1, b, a2 = m.push(1, counter=1), m.push(2), m.push(1, counter=2)
    m._eventTimerCallback()
    live = m.getEventCollection(1)
    edit(live)
    kept = [(p, ev) for p, ev in [(1, a1), (2, b), (1, a2)] if p == 2 or ev in live]
    assert m.getEventCollection() == kept
    # later events pair in arrival order, and the order queue holds one entry per kept event
    c, a3 = m.push(2), m.push(1, counter=3)
    m._eventTimerCallback()
    everything = m.getEventCollection()
    assert everything[-2:] == [(2, c), (1, a3)] and m.getEventCollection(1) is live
    assert len(m.eventCollectionOrder) == len(everything) == len(kept) + 2
    # resizing and clearing work on what is there
    m.setEventCollectionSize(1, 1)
    assert m.getEventCollection(1) == [a3] and m.getEventCollection() == [(2, b), (2, c), (1, a3)]
    m.clearEventCollection(1)
    assert m.getEventCollection() == [(2, b), (2, c)] and list(m.eventCollectionOrder) == [2, 2]


def test_emptied_live_list_keeps_the_order_queue_bounded(masters):
    m = masters()
    live = None
    for _ in range(50):
        m.push(1)
        m._eventTimerCallback()
        live = m.getEventCollection(1)
        live.clear()  # the host takes the events and never asks for all ports
    assert len(m.eventCollectionOrder) <= 1


def run_scenario(code, timeout=90):
    """Runs `code` in a fresh interpreter with the tests' doubles importable; returns its stdout.
    A deadlock ends in the time-out instead of hanging the suite."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")]))
    try:
        p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=timeout, env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail("scenario deadlocked; output so far: %r" % (e.stdout,))
    assert p.returncode == 0, p.stderr
    return p.stdout.splitlines()


def test_callback_calling_its_own_simulated_master_is_refused():
    out = run_scenario("""
        from orvelle.base import Marrowby as M, _Kestrine as K
        from event_doubles import EventZoru, RecordingLogger, Zoru, wait_for
        ET, EM = K.Kestrine.EventType, K.Kestrine.EventMode
        log = RecordingLogger(3)
        M.CommonDriverManager.zoru = Zoru(log)
        base = K.SimBaseDriver(None, {"eventCollectionSize": 0, "eventCheckPeriod": 0.1})
        try:
            m = base.getSimMasterDrivers("sim")
            m.connect()
            outcome = []

            def callback(port, code):
                for op in (lambda: m.triggerEvent(3, 2, ET.WARNING, EM.APPEARED), m.readEvent):
                    try:
                        op()
                        outcome.append("ran")
                    except M.DriverException as e:
                        outcome.append(e.args[0])

            m.setEventCallback(None, callback, EventZoru())
            m.triggerEvent(1, 1, ET.WARNING, EM.APPEARED)
            wait_for(lambda: len(outcome) == 2, 20)
            print(outcome)
            # the master still serves its host and its timer
            m.setEventCallback(None, None)
            m.setEventCollectionSize(None, 5)
            m.triggerEvent(2, 1, ET.WARNING, EM.APPEARED)
            print(wait_for(lambda: [p for p, _ in m.getEventCollection()] == [2], 20))
        finally:
            base.close()
        import threading
        left = [t for t in threading.enumerate() if t is not threading.main_thread()]
        for t in left:
            t.join(5)
        print([t.name for t in left if t.is_alive()])
    """)
    assert out == [str([REENTRY, REENTRY]), "True", "[]"]


def test_callbacks_of_two_masters_calling_each_other_are_refused_not_deadlocked():
    out = run_scenario("""
        import threading
        from orvelle.base import Marrowby as M
        from event_doubles import EventMaster, EventZoru, RecordingLogger, Zoru, wait_for
        M.CommonDriverManager.zoru = Zoru(RecordingLogger(3))

        class Fast(EventMaster):
            minPeriod = 0.01

        a = Fast(address="10.0.0.1", options={"eventCheckPeriod": 0.02})
        b = Fast(address="10.0.0.2", options={"eventCheckPeriod": 0.02})
        both_inside = threading.Barrier(2, timeout=20)
        outcome = []

        def calling(other):
            def callback(port, code):
                both_inside.wait()  # each event thread now holds its own master's lock
                try:
                    other.getEventCollection()
                    outcome.append("ran")
                except M.DriverException as e:
                    outcome.append(e.args[0])
            return callback

        a.setEventCallback(None, calling(b), EventZoru())
        b.setEventCallback(None, calling(a), EventZoru())
        a.push(1)
        b.push(1)
        wait_for(lambda: len(outcome) == 2, 30)
        print(sorted(outcome))
        for m in (a, b):  # both masters still answer their host
            m.setEventCallback(None, None)
            print(len(m.getEventCollection()))
            with m._threadLock:
                m._stopEventTimer()
    """)
    assert out == [str(sorted(["ran", CYCLE])), "1", "1"]
