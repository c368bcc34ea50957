"""A simulated master's removal holds the base driver's lifecycle lock across its steps: what meets it
there (a callback's call, Ctrl-C, a signal handler that calls the library, a second thread's close or
removal, a fork) ends, and a refused call changes nothing of the master it named."""

import _thread
import collections
import signal
import threading
import time

import pytest

from event_doubles import EventZoru, wait_for
from model_sweep import feed_events
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from test_refusals import make_kinds, state

reg = K.DoriDeruRivido.commonDrivers


def callback_inside_removal(k, act, hold=0.3):
    """The host's removeSimMasterDriver("a", True) is past its first wait and holds the lifecycle
    lock when a's callback starts; the callback waits `hold` s, then runs `act`."""
    q = collections.deque()
    feed_events(k.a, q)
    k.a.eventCheckPeriod = 0.05
    started, outcomes = threading.Event(), []

    def cb(port, code):
        if started.is_set():
            return
        started.set()
        hold.wait(20) if isinstance(hold, threading.Event) else time.sleep(hold)
        try:
            outcomes.append(("returned", act()))
        except M.DeruvozaException as e:
            outcomes.append(("refused", str(e)))
        except BaseException as e:  # noqa
            outcomes.append(("raised", repr(e)))
    k.a.setEventCallback(None, cb, EventZoru())
    real = k.a.getSimDevices

    def hooked(*args, **kw):
        if not started.is_set():
            q.append(1)
            assert started.wait(5)
        return real(*args, **kw)
    k.a.getSimDevices = hooked
    return outcomes


def run_in_thread(fn):
    out = []

    def body():
        try:
            out.append(("returned", fn()))
        except BaseException as e:  # noqa
            out.append(("raised", repr(e)))
    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t, out


@pytest.mark.parametrize("act_name", ["remove b", "disconnect b", "connect b's device", "close", "removal of kind",
                                      "remove a again"])
def test_callback_call_while_host_removes_its_master(request, act_name):
    k = make_kinds(request, "sim")
    db = k.devices[k.b][0]
    acts = {"remove b": lambda: k.base.removeSimMasterDriver("b", True),
            "disconnect b": lambda: k.b.disconnect(force=True),
            "connect b's device": lambda: k.connect_device(db),
            "close": k.base.close,
            "removal of kind": lambda: reg.removeBaseDriver(K.SimBaseDriver, True),
            "remove a again": lambda: k.base.removeSimMasterDriver("a", True)}
    outcomes = callback_inside_removal(k, lambda: (seen.append(state(k)), acts[act_name]())[1])
    seen = []
    t, out = run_in_thread(lambda: k.base.removeSimMasterDriver("a", True))
    t.join(20)
    assert not t.is_alive(), "host removal hangs"
    assert out == [("returned", None)], out
    assert wait_for(lambda: outcomes, 10), "callback never ended"
    after = state(k) if k.base._active else None
    if outcomes[0][0] in ("refused", "raised"):
        # nothing of b changed
        assert seen and after is not None and after["b"] == seen[0]["b"], (outcomes, seen, after)
    assert not k.a.connected() and k.a._eventTimer is None
    assert "a" not in k.base.getSimMasterAddresses()
    if k.base._active:
        k.base.close()


def test_host_close_while_callback_of_b_removes_a_and_a_removes_b(request):
    """Callbacks of both masters remove each other while the host closes: nothing hangs."""
    k = make_kinds(request, "sim")
    barrier = threading.Barrier(3, timeout=10)
    results = {}

    def cb_for(name, other):
        def cb(port, code):
            if name in results:
                return
            results[name] = None
            try:
                barrier.wait()
            except threading.BrokenBarrierError:
                pass
            try:
                results[name] = ("returned", k.base.removeSimMasterDriver(other, True))
            except M.DeruvozaException as e:
                results[name] = ("refused", str(e))
        return cb
    for name, m, other in (("a", k.a, "b"), ("b", k.b, "a")):
        q = collections.deque()
        m.eventCheckPeriod = 0.05
        feed_events(m, q)
        m.setEventCallback(None, cb_for(name, other), EventZoru())
        q.append(1)
    t, out = run_in_thread(lambda: (barrier.wait(), time.sleep(0.01), k.base.close()))
    t.join(30)
    assert not t.is_alive(), ("host close hangs", results)
    assert wait_for(lambda: all(results.get(n) for n in "ab"), 10), results
    assert out and out[0][0] == "returned", out
    assert not k.a.connected() and not k.b.connected()
    assert k.a._eventTimer is None and k.b._eventTimer is None


def test_forced_registry_removal_from_another_thread_during_sim_removal(request):
    k = make_kinds(request, "sim")
    outcomes = callback_inside_removal(k, lambda: reg.removeMasterDriver("b", True), hold=0.5)
    t1, out1 = run_in_thread(lambda: k.base.removeSimMasterDriver("a", True))
    assert wait_for(lambda: k.base._lifecycleLock.locked(), 10)
    t2, out2 = run_in_thread(lambda: reg.removeMasterDriver("b", True))
    t1.join(20)
    t2.join(20)
    assert not t1.is_alive() and not t2.is_alive(), "hang"
    assert wait_for(lambda: outcomes, 10)
    assert out1 == [("returned", None)], out1
    assert not k.b.connected() and k.b._eventTimer is None
    k.base.close()


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt here even where the test run started with SIGINT ignored."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


def test_ctrl_c_while_the_removal_waits_under_the_lifecycle_lock(request, ctrl_c_raises):
    k = make_kinds(request, "sim")
    release = threading.Event()
    outcomes = callback_inside_removal(k, lambda: None, hold=release)

    def interrupt():
        assert wait_for(lambda: k.base._lifecycleLock.locked(), 10)
        _thread.interrupt_main()
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            k.base.removeSimMasterDriver("a", True)
    finally:
        release.set()
    assert wait_for(lambda: outcomes, 10)
    # the lifecycle lock is free again: the close goes through, and a later removal does it all
    assert not k.base._lifecycleLock.locked()
    k.a.getSimDevices = type(k.a).getSimDevices.__get__(k.a)
    k.base.removeSimMasterDriver("a", True)
    assert not k.a.connected() and k.a._eventTimer is None
    k.base.close()
    assert not k.b.connected()


@pytest.mark.parametrize("handler_call", ["close", "remove b", "remove a"])
def test_signal_handler_calls_library_while_removal_waits_under_lock(request, handler_call):
    k = make_kinds(request, "sim")
    calls = {"close": k.base.close, "remove b": lambda: k.base.removeSimMasterDriver("b", True),
             "remove a": lambda: k.base.removeSimMasterDriver("a", True)}
    handled = []

    def handler(signum, frame):
        if handled:
            return
        try:
            handled.append(("returned", calls[handler_call]()))
        except Exception as e:  # noqa
            handled.append(("raised", repr(e)))
    old = signal.signal(signal.SIGALRM, handler)
    try:
        outcomes = callback_inside_removal(k, lambda: None, hold=1.0)
        signal.setitimer(signal.ITIMER_REAL, 0.4)
        t0 = time.monotonic()
        try:
            k.base.removeSimMasterDriver("a", True)
            res = "returned"
        except Exception as e:  # noqa
            res = repr(e)
        took = time.monotonic() - t0
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert handled, "the handler did not run during the wait"
    assert took < 15
    assert wait_for(lambda: outcomes, 10)
    assert not k.a.connected() and k.a._eventTimer is None
    if k.base._active:
        k.base.close()
    assert not k.b.connected() and k.b._eventTimer is None


def test_host_close_on_a_second_thread_while_removal_waits_under_lock(request):
    k = make_kinds(request, "sim")
    outcomes = callback_inside_removal(k, lambda: None, hold=0.8)
    t1, out1 = run_in_thread(lambda: k.base.removeSimMasterDriver("a", True))
    assert wait_for(lambda: k.base._lifecycleLock.locked(), 10)
    t2, out2 = run_in_thread(k.base.close)
    t1.join(20)
    t2.join(20)
    assert not t1.is_alive() and not t2.is_alive(), "hang"
    assert out1 == [("returned", None)] and out2 == [("returned", None)], (out1, out2)
    assert not k.a.connected() and not k.b.connected() and k.b._eventTimer is None
    assert not reg.checkBaseDriverActive(K.SimBaseDriver)


def test_fork_while_another_thread_removes_under_the_lock(request):
    import os
    k = make_kinds(request, "sim")
    outcomes = callback_inside_removal(k, lambda: None, hold=1.0)
    t1, out1 = run_in_thread(lambda: k.base.removeSimMasterDriver("a", True))
    assert wait_for(lambda: k.base._lifecycleLock.locked(), 10)
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            try:
                k.base.removeSimMasterDriver("b", True)
                code = 3
            except Exception:
                pass
            k.base.close()
        except BaseException:
            code = 4
        os._exit(code)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("child hangs")
    t1.join(20)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert out1 == [("returned", None)], out1
    k.base.close()
