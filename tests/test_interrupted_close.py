"""An interrupted RUZ Ethernet or Balluff close ends its own driver whole, from any step, and touches
nothing of another call: another thread's close, a new base driver of the kind, or a call that the
closing thread makes meanwhile (a signal handler's, a logger's)."""

import contextlib
import signal
import threading
import time

import pytest

from event_doubles import EventZoru
from netns import in_netns
from peers.ruz_master import FakeRuzMaster
from ruz_eth_support import base_driver, ruz_env  # noqa: F401 - fixture
from test_ruz_eth_interrupted import KINDS, devices, interrupted, our_timers, peer
from orvelle.base import _Kestrine as K

A = "127.0.0.2"
REG = K.DoriDeruRivido.commonDrivers


def alarm_handler(signum, frame):
    raise TimeoutError("alarm")


@contextlib.contextmanager
def handler_installed():
    """SIGALRM's handler raises TimeoutError("alarm") for the block."""
    old = signal.signal(signal.SIGALRM, alarm_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGALRM, old)


def raise_once(raised, real):
    """`real`, but its first call raises `raised` (a TimeoutError through the installed alarm
    handler, so that it counts as the handler's)."""
    done = []

    def fire(*args, **kwargs):
        if done:
            return real(*args, **kwargs)
        done.append(True)
        if raised is TimeoutError:
            alarm_handler(signal.SIGALRM, None)
        raise raised()
    return fire


def slow_line(monkeypatch, logger, thread, text):
    """The first log line of thread `thread` that contains `text` waits (10 s at most) for the
    returned event `go_on`, once it has set `slowed`: a host logger that is slow on that thread."""
    go_on, slowed = threading.Event(), threading.Event()
    real = logger.__class__.__getattr__

    def slow_getattr(self, head):
        log = real(self, head)

        def line(msg, *args):
            log(msg, *args)
            if threading.current_thread().name == thread and text in str(msg) and not slowed.is_set():
                slowed.set()
                go_on.wait(10)
        return line
    monkeypatch.setattr(logger.__class__, "__getattr__", slow_getattr)
    return slowed, go_on


def wait_until(cond, seconds=5.0):
    end = time.monotonic() + seconds
    while not cond() and time.monotonic() < end:
        time.sleep(0.01)
    return cond()


def assert_ended(drv, *masters):
    state = (drv._udp, drv.isValid(), [m.connected() for m in masters], [m.isStreamingActive() for m in masters])
    assert drv._udp is None and not drv.isValid(), state
    assert not any(m.connected() or m.isStreamingActive() for m in masters), state
    assert not REG.checkBaseDriverActive(type(drv)), state
    assert not any(REG.checkActiveMasterDriver(m.address) or REG.checkMasterDriver(m.address) for m in masters)
    assert wait_until(lambda: our_timers() == []), our_timers()


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("raised", [KeyboardInterrupt, TimeoutError])
@pytest.mark.parametrize("how", ["close", "removeBaseDriver"])
def test_an_interrupt_at_the_first_step_of_a_close_ends_the_driver_whole(ruz_env, tmp_path, kind, raised, how):
    # The interrupt comes in the close's first look at the registry. Before, the close raised with
    # the masters connected on a closed socket, streaming, their timers running, and the kind
    # still registered: a new base driver was refused ("RUZ-IP already active.").
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")) as fa, handler_installed():
        m = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
        m.setEventCallback(None, lambda port, code: None, EventZoru())
        m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False)
        REG.getDriverAddresses = raise_once(raised, REG.getDriverAddresses)
        try:
            if how == "close":
                with pytest.raises(raised):
                    drv.close()
            else:
                with pytest.raises(raised):
                    REG.removeBaseDriver(type(drv), force=True)
        finally:
            del REG.getDriverAddresses
        assert_ended(drv, m)
        assert m._pdFile is None
        fa.silent = False
        drv = base_driver(timeout=1.0, receiveRetries=2)
        m = drv.connect(A)
        assert bytes(m.read(2, 24)) == b"A2"
    drv.close()


@in_netns(aliases=3)
@pytest.mark.parametrize("kind", KINDS)
def test_a_close_that_goes_on_after_an_interrupted_one_leaves_the_next_driver_alone(ruz_env, monkeypatch, kind):
    # Thread T's close removes A, then its host logger is slow on T's line "... removed"; the main
    # thread's close is interrupted behind T's. The host makes a new base driver and connects B
    # again. When T's removal goes on, it must not disconnect or unlist the new driver's master
    # (before, the registry's forced removal took whatever master held B by then).
    B = "127.0.0.3"
    drv = base_driver(timeout=1.0, receiveRetries=2)
    slowed, go_on = slow_line(monkeypatch, ruz_env, "T", "removed")
    with peer(kind, devices(b"A")), FakeRuzMaster(B, devices=devices(b"B")):
        drv.connect(A)
        drv.connect(B)
        out = []

        def other_close():
            try:
                out.append(drv.close())
            except BaseException as e:  # noqa: B902 - how it ends is the finding
                out.append(e)
        t = threading.Thread(target=other_close, name="T")
        t.start()
        try:
            assert slowed.wait(10)
            raised, late = interrupted(drv.close, 0.1)
            assert raised and late < 1.0, late
            new = base_driver(timeout=1.0, receiveRetries=2)
            m = new.connect(B)
        finally:
            go_on.set()
            t.join(15)
        assert not t.is_alive()
        assert m.connected() and REG.getActiveMasterDriver(B) is m and REG.getBaseDriver(type(new)) is new, out
        assert bytes(m.read(1, 24)) == b"B1"
        new.close()


@in_netns(aliases=3)
@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_in_a_disconnect_behind_another_threads_close_touches_nothing_of_it(ruz_env, kind):
    # Thread T's close holds the lifecycle while A's disconnect waits for a master that stopped
    # answering; the main thread's disconnect of B waits for T's close. Ctrl-C there raises at once
    # (before: held until T let go) and leaves T's close alone (before: it closed T's socket).
    B = "127.0.0.3"
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")) as fa, FakeRuzMaster(B, devices=devices(b"B")):
        a = drv.connect(A)
        b = drv.connect(B)
        fa.silent = True
        seen = len(fa.received)
        out = []

        def close():
            out.append(drv.close())
            out.append(time.monotonic())
        t = threading.Thread(target=close)
        t.start()
        assert wait_until(lambda: len(fa.received) > seen)  # T's close is in A's disconnect
        raised, late = interrupted(b.disconnect, 0.2)
        ended = time.monotonic()
        t.join(15)
        assert raised and late < 1.0, late
        # T's close went on in order: A's disconnect waited out its time-outs (before, the
        # interrupted disconnect closed the socket under it and its wait ended at once)
        assert out[0] is None and out[1] - ended > 0.5, (out, ended)
        assert not a.connected() and not b.connected() and drv._udp is None


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
def test_a_call_on_the_closing_thread_meanwhile_keeps_its_own_waits(ruz_env, monkeypatch, kind):
    # While an interrupted close ends the driver, the host's logger (as a signal handler could) calls
    # a simulated master's disconnect on the same thread while that master's event callback runs
    # (0.6 s more). The disconnect waits for the callback as any disconnect does (before: the
    # interrupted close's rule cut every wait of the thread to 0.2 s and went on without the lock,
    # so the master was disconnected under its running callback).
    drv = base_driver(timeout=1.0, receiveRetries=2)
    sim_base = K.SimBaseDriver(None, {"eventCollectionSize": 0})
    sim = sim_base.getSimMasterDrivers("sim")
    sim.connect()
    sim.eventCheckPeriod = 0.05
    seen, inside, sim_release = [], threading.Event(), threading.Event()

    def sim_callback(port, code):
        if inside.is_set():
            return
        inside.set()
        while not sim_release.wait(0.02):
            seen.append(sim.connected())
        seen.append(sim.connected())
    sim.setEventCallback(None, sim_callback, EventZoru())
    main = threading.get_ident()
    real = ruz_env.__class__.__getattr__
    done = []

    def hooked(self, head):
        log = real(self, head)

        def line(msg, *args):
            log(msg, *args)
            if threading.get_ident() == main and "disconnected" in str(msg) and not done:
                done.append(True)
                threading.Timer(0.6, sim_release.set).start()
                sim.disconnect()
        return line
    try:
        with peer(kind, devices(b"A")) as fa:
            a = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
            a_inside, release = threading.Event(), threading.Event()

            def a_callback(port, code):
                a_inside.set()
                release.wait(5)
            a.setEventCallback(None, a_callback, EventZoru())
            fa.send_event(1, 0x1800)
            assert a_inside.wait(5)
            sim.triggerEvent(1, 0x1800, K.Kestrine.EventType.WARNING, K.Kestrine.EventMode.APPEARED)
            assert inside.wait(5)
            monkeypatch.setattr(ruz_env.__class__, "__getattr__", hooked)
            try:
                raised, late = interrupted(drv.close, 0.1)
            finally:
                release.set()
                monkeypatch.setattr(ruz_env.__class__, "__getattr__", real)
            assert raised
        assert done and seen and all(seen), seen
        assert not sim.connected()
    finally:
        sim_release.set()
        with contextlib.suppress(BaseException):
            sim_base.close()


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
def test_an_alarm_in_a_close_behind_a_request_ends_it_as_ctrl_c_does(ruz_env, tmp_path, kind):
    # Another thread's read waits for a master that stopped answering; the close waits for it, and
    # the host's alarm raises TimeoutError there. Before, the close took it for a refusal and held
    # it for the read's time-outs, then raised it with only the socket closed.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")) as fa, handler_installed():
        m = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
        m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False)
        fa.silent = True
        t = threading.Thread(target=lambda: pytest.raises(BaseException, m.read, 1, 24), daemon=True)
        t.start()
        time.sleep(0.2)
        began = time.monotonic()
        with pytest.raises(TimeoutError, match="alarm"):
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            try:
                drv.close()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        assert time.monotonic() - began < 1.5
        assert_ended(drv, m)
        t.join(10)
