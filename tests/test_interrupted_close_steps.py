"""The interrupted RUZ Ethernet/Balluff close, step by step: an interrupt (Ctrl-C, or a signal handler's
error) at each step of the close, beside other threads, handlers that call the library, forks."""

import contextlib
import signal
import threading
import time

import pytest

from event_doubles import EventZoru
from netns import in_netns
from peers.ruz_master import FakeRuzMaster
from ruz_eth_support import base_driver, ruz_env  # noqa: F401 - fixture
from test_interrupted_close import REG, alarm_handler, handler_installed, slow_line, wait_until
from test_ruz_eth_interrupted import KINDS, devices, interrupted, our_timers, peer
from orvelle.base import _Kestrine as K

A = "127.0.0.2"
B = "127.0.0.3"

REGISTRY_CALLS = ["getDriverAddresses", "getActiveDriverAddresses", "checkMasterDriver", "getMasterDriver",
                  "checkActiveMasterDriver", "getActiveMasterDriver", "removeMasterDriver",
                  "removeActiveMasterDriver", "removePort", "getPorts", "checkBaseDriverActive",
                  "getBaseDriver", "removeBaseDriver", "getConnectedDevPorts", "addActiveMasterDriver"]


class StepRaiser:
    """Counts the steps (registry calls or log lines) of the main thread and raises `raised` at the
    `at`-th one (a TimeoutError through the alarm handler, so that it is the handler's)."""

    def __init__(self, raised, at):
        self.raised, self.at, self.n, self.fired = raised, at, 0, None
        self.main = threading.get_ident()

    def step(self, what):
        if threading.get_ident() != self.main or self.fired:
            return
        self.n += 1
        if self.n == self.at:
            self.fired = what
            if self.raised is TimeoutError:
                alarm_handler(signal.SIGALRM, None)
            raise self.raised()


@contextlib.contextmanager
def registry_steps(sr):
    for name in REGISTRY_CALLS:
        real = getattr(REG, name)

        def wrapped(*args, _real=real, _name=name, **kwargs):
            sr.step(_name)
            return _real(*args, **kwargs)
        setattr(REG, name, wrapped)
    try:
        yield
    finally:
        for name in REGISTRY_CALLS:
            with contextlib.suppress(AttributeError):
                delattr(REG, name)


@contextlib.contextmanager
def log_steps(logger, sr):
    cls = logger.__class__
    real = cls.__getattr__

    def hooked(self, head):
        log = real(self, head)

        def line(msg, *args):
            log(msg, *args)
            sr.step("log %s" % msg)
        return line
    cls.__getattr__ = hooked
    try:
        yield
    finally:
        cls.__getattr__ = real


def state_of(drv, m):
    return {"udp": drv._udp, "valid": drv.isValid(), "connected": m.connected(),
            "streaming": m.isStreamingActive(), "pdFile": m._pdFile,
            "kind listed": REG.checkBaseDriverActive(type(drv)),
            "master listed": REG.checkActiveMasterDriver(m.address) or REG.checkMasterDriver(m.address)}


@in_netns(aliases=2)
@pytest.mark.parametrize("kind, raised, where, device", [
    # each circumstance once beside the others: a sweep costs a connect and a close per step
    ("ruz", KeyboardInterrupt, "registry", True),
    ("balluff", TimeoutError, "registry", False),
    ("ruz", TimeoutError, "log", False),
    ("balluff", KeyboardInterrupt, "log", True),
])
def test_an_interrupt_at_every_step_of_a_close_ends_the_driver_whole(ruz_env, tmp_path, kind, raised, where, device):
    # Every registry call and every log line of the close in turn raises once. Whatever step it
    # was, the close raises it and leaves the driver ended whole (also a device driver on port 1
    # of its master), and a new base driver works.
    bad = []
    with peer(kind, devices(b"A")), handler_installed():
        for at in range(1, 60):
            drv = base_driver(timeout=1.0, receiveRetries=2)
            m = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
            m.setEventCallback(None, lambda port, code: None, EventZoru())
            m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False)
            dev = None
            if device:
                dev = K.RuzIp(m, 1, None)
                dev.connect({"activatePorts": "off"})
            sr = StepRaiser(raised, at)
            hook = registry_steps(sr) if where == "registry" else log_steps(ruz_env, sr)
            began = time.monotonic()
            try:
                with hook:
                    drv.close()
            except raised:
                pass
            took = time.monotonic() - began
            if not sr.fired:
                break
            wait_until(lambda: our_timers() == [], 2.0)
            state = state_of(drv, m)
            state["device connected"] = bool(dev is not None and dev.connected())
            if (state["device connected"] or took > 1.0 or state["udp"] is not None or state["valid"] or state["connected"]
                    or state["streaming"] or state["pdFile"] is not None or state["kind listed"]
                    or state["master listed"] or our_timers()):
                bad.append((at, sr.fired, round(took, 2), state, our_timers()))
            # the next driver of the kind, at once
            try:
                nxt = base_driver(timeout=1.0, receiveRetries=2)
            except Exception as e:  # noqa: B902 - the finding
                bad.append((at, sr.fired, "new driver refused", repr(e)))
                with contextlib.suppress(BaseException):
                    drv.close()
                with contextlib.suppress(BaseException):
                    REG.removeBaseDriver(type(drv), force=True)
                continue
            nxt.close()
    assert at > 3 and not bad, "; ".join("%d %s: %s" % (b[0], b[1], sorted(k for k, v in b[3].items() if v and k != "valid")
                                                       if isinstance(b[3], dict) else b[2:]) for b in bad)


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("raised", [KeyboardInterrupt, TimeoutError])
def test_a_second_interrupt_during_the_end_of_an_interrupted_close_leaves_it_whole(ruz_env, tmp_path, kind, raised):
    # The user presses Ctrl-C again (or the alarm fires again) while the interrupted close ends the
    # driver: the close raises one of them, and the driver is still ended whole.
    bad = []
    with peer(kind, devices(b"A")), handler_installed():
        for second in range(2, 40):
            drv = base_driver(timeout=1.0, receiveRetries=2)
            m = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
            m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False)
            fired = []
            n = [0]

            def getter(*args, _real=REG.getDriverAddresses, **kwargs):
                return _real(*args, **kwargs)
            sr = StepRaiser(raised, 1)
            sr2 = StepRaiser(raised, second)

            def step(what, _sr=sr, _sr2=sr2):
                n[0] += 1
                if n[0] == 1 or n[0] == second:
                    fired.append(what)
                    if raised is TimeoutError:
                        alarm_handler(signal.SIGALRM, None)
                    raise raised()
            sr.step = step
            try:
                with registry_steps(sr):
                    drv.close()
            except raised:
                pass
            if len(fired) < 2:
                break
            wait_until(lambda: our_timers() == [], 2.0)
            state = state_of(drv, m)
            if (state["udp"] is not None or state["connected"] or state["streaming"] or state["kind listed"]
                    or state["master listed"] or our_timers()):
                bad.append((second, fired, state, our_timers()))
                with contextlib.suppress(BaseException):
                    REG.removeBaseDriver(type(drv), force=True)
                with contextlib.suppress(BaseException):
                    m.disconnect()
    assert second > 3 and not bad, "; ".join("%d %s: %s" % (b[0], b[1][1], sorted(k for k, v in b[2].items() if v and k != 'valid')) for b in bad)


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("how", ["first step", "behind a request"])
def test_a_device_driver_on_a_master_of_an_interrupted_close_is_disconnected(ruz_env, kind, how):
    # A device driver is connected on port 1. The interrupted close unlists the port: the device
    # driver must not go on saying connected (a plain close disconnects it), and the next base
    # driver's device driver on the same port connects.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")) as fa:
        m = drv.connect(A)
        dev = K.RuzIp(m, 1, None)
        dev.connect({"activatePorts": "off"})
        assert dev.connected()
        if how == "first step":
            sr = StepRaiser(KeyboardInterrupt, 1)
            with pytest.raises(KeyboardInterrupt), registry_steps(sr):
                drv.close()
        else:
            fa.silent = True
            threading.Thread(target=lambda: pytest.raises(BaseException, m.read, 0, 24), daemon=True).start()
            time.sleep(0.2)
            raised, late = interrupted(drv.close, 0.2)
            assert raised and late < 1.0
            fa.silent = False
        state = (m.connected(), dev.connected(), REG.getConnectedDevPorts(A) if REG.checkActiveMasterDriver(A) else None)
        drv2 = base_driver(timeout=1.0, receiveRetries=2)
        m2 = drv2.connect(A)
        dev2 = K.RuzIp(m2, 1, None)
        dev2.connect({"activatePorts": "off"})
        assert bytes(dev2.read(24)) == b"A1"
        assert not m.connected() and not dev.connected(), state
        drv2.close()


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("close", ["interrupted", "plain"])
def test_a_connect_that_registers_its_master_after_the_close_ended_the_driver_is_undone(ruz_env, kind, close):
    # Thread T connects A; its master's constructor registers it as a master after its connect
    # returned (the registry's call is slowed here, as a busy machine would). The close, on the main
    # thread, ends the driver between the two. Then no master of the closed driver may be listed,
    # connected, or tick, and a new base driver connects A.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    entered, go = threading.Event(), threading.Event()
    real = REG.addMasterDriver

    def slow_add(address, master):
        if threading.current_thread().name == "T":
            entered.set()
            go.wait(10)
        return real(address, master)
    REG.addMasterDriver = slow_add
    out = []

    def connect():
        try:
            out.append(drv.connect(A, {"general": {"eventCheckPeriod": 0.05}}))
        except BaseException as e:  # noqa: B902 - how it ends is the finding
            out.append(e)
    try:
        with peer(kind, devices(b"A")):
            t = threading.Thread(target=connect, name="T")
            t.start()
            assert entered.wait(10)
            if close == "interrupted":
                sr = StepRaiser(KeyboardInterrupt, 1)
                with pytest.raises(KeyboardInterrupt), registry_steps(sr):
                    drv.close()
            else:
                drv.close()
            go.set()
            t.join(10)
            m = out[0]
            wait_until(lambda: our_timers() == [], 2.0)  # a timer told to end may be inside its tick
            state = (out, getattr(m, "connected", lambda: None)(), REG.checkMasterDriver(A),
                     REG.checkActiveMasterDriver(A), REG.checkBaseDriverActive(type(drv)), our_timers())
            try:
                drv2 = base_driver(timeout=1.0, receiveRetries=2)
                m2 = drv2.connect(A)
                ok = bytes(m2.read(2, 24)) == b"A2"
                drv2.close()
            except Exception as e:  # noqa: B902 - the finding
                ok = repr(e)
            assert ok is True and not REG.checkMasterDriver(A) and not isinstance(m, K.RuzIpMasterDriver) or (
                not m.connected()), (ok, state)
            assert ok is True and not state[2] and not state[5], (ok, state)
    finally:
        go.set()
        del REG.addMasterDriver
        with contextlib.suppress(BaseException):
            if REG.checkBaseDriverActive(K.RuzIpBaseDriver):
                REG.removeBaseDriver(K.RuzIpBaseDriver, True)


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
def test_a_stream_file_held_by_a_slow_decoder_is_closed_once_its_tick_ends(ruz_env, tmp_path, kind):
    # The decoder takes longer than the interrupted close waits: the close leaves the file to the
    # tick. Once that tick has ended, nothing may hold the file open any more.
    from stream_doubles import SlowDecoder
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")):
        m = drv.connect(A)
        decoder = SlowDecoder(2.0)
        try:
            m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False, zoru=decoder)
            time.sleep(0.3)
            raised, late = interrupted(drv.close, 0.2)
            assert raised and late < 1.0, late
        finally:
            decoder.hurry.set()
        assert wait_until(lambda: our_timers() == [], 10), our_timers()
        f = m._pdFile
        assert f is None or f.closed, f
        assert not m.isStreamingActive() and not m.connected()


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
def test_a_close_that_another_threads_interrupted_close_overtook_ends_quietly(ruz_env, monkeypatch, kind):
    # Thread T's close is slowed on its log line about A's disconnect; the main thread's close,
    # interrupted behind it, ends the driver. T's close then goes on: it must not fail with an
    # error about what the interrupted close already ended, nor leave anything listed.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    slowed, go_on = slow_line(monkeypatch, ruz_env, "T", "disconnect")
    out = []
    with peer(kind, devices(b"A")), FakeRuzMaster(B, devices=devices(b"B")):
        a = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
        b = drv.connect(B, {"general": {"eventCheckPeriod": 0.05}})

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
        finally:
            go_on.set()
            t.join(15)
        assert out == [None], out
        assert not a.connected() and not b.connected()
        assert not any(REG.checkMasterDriver(x) or REG.checkActiveMasterDriver(x) for x in (A, B))
        assert not REG.checkBaseDriverActive(type(drv))
        assert wait_until(lambda: our_timers() == [], 2.0), our_timers()


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_in_a_disconnect_of_a_silent_master_leaves_it_consistent(ruz_env, kind):
    # Not behind a close: the disconnect waits for a master that stopped answering. Whatever
    # Ctrl-C leaves, the object and the registry agree, and the driver closes afterwards.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")) as fa:
        m = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
        fa.silent = True
        raised, late = interrupted(m.disconnect, 0.3)
        assert raised and late < 1.0, late
        listed = REG.checkActiveMasterDriver(A)
        assert m.connected() == listed, (m.connected(), listed)
        if not m.connected():
            assert wait_until(lambda: our_timers() == [], 2.0), our_timers()
        fa.silent = False
        drv.close()
        assert not REG.checkBaseDriverActive(type(drv)) and not m.connected()


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("timed", [False, True])
def test_ctrl_c_in_a_close_behind_another_threads_disconnect_leaves_that_disconnect_whole(ruz_env, tmp_path, kind, timed):
    # Thread T disconnects A, whose stream stop waits for a master that stopped answering (T holds
    # the lifecycle); the main thread's close waits for T and is interrupted. T's disconnect, whose
    # socket the close took away, ends A all the same: no error about what the close already did.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")) as fa:
        m = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
        m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 20 if timed else 50, timedSampling=timed)
        time.sleep(0.2)
        fa.silent = True
        seen = len(fa.received)
        out = []

        def disconnect():
            try:
                out.append(m.disconnect())
            except BaseException as e:  # noqa: B902 - how it ends is the finding
                out.append(e)
        t = threading.Thread(target=disconnect, name="T")
        t.start()
        assert wait_until(lambda: len(fa.received) > seen)
        time.sleep(0.1)
        raised, late = interrupted(drv.close, 0.2)
        t.join(15)
        assert raised and late < 1.0, late
        assert not t.is_alive()
        assert out == [None] or all(isinstance(e, (OSError, K.Kestrine.DriverException if hasattr(K.Kestrine, "DriverException") else OSError)) for e in out), out
        assert not m.connected() and not m.isStreamingActive()
        assert not REG.checkActiveMasterDriver(A) and not REG.checkMasterDriver(A)
        assert not REG.checkBaseDriverActive(type(drv))
        assert wait_until(lambda: our_timers() == [], 2.0), our_timers()
        assert m._pdFile is None
