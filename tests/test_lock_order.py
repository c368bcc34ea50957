"""The lock order against event callbacks that act on other masters: the host's disconnect, close
and removal always complete; a callback's call that would close a cycle with them is the one
refused, before it changes anything; the registry and the objects agree afterwards.

Simulated masters: a base driver with two masters, a callback on the first that acts on the
second (connects or disconnects it, connects a device of it, removes it) while the host
disconnects, closes or removes the first.
"""

import threading
import time

import pytest

import sim_doubles
from event_doubles import EventZoru, wait_for
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

reg = K.DoriDeruRivido.commonDrivers
ET, EM, ES = K.Kestrine.EventType, K.Kestrine.EventMode, K.Kestrine.EventSource
CALLBACK_REFUSED = "Lock held by a thread that waits for this event callback to end"


class SlowLogger(sim_doubles.RecordingLogger):
    """A host logger that takes 1 ms a line, as one that writes to a slow console."""

    def _add(self, head, msg, args):
        time.sleep(0.001)
        super()._add(head, msg, args)


@pytest.fixture
def host(monkeypatch):
    main = sim_doubles.HostMain(SlowLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", main)
    monkeypatch.setattr(K.DoriDeruRivido, "_basemaster", None)
    yield main
    if reg.checkBaseDriverActive(K.SimBaseDriver):
        reg.removeBaseDriver(K.SimBaseDriver, force=True)


def two_masters():
    base = K.SimBaseDriver(None, {"eventCollectionSize": 0})
    a = base.getSimMasterDrivers("sim")
    a.connect()
    b = base.createSimMasterDriver("b", 4)
    b.connect()
    return base, a, b


def device_of(base, master, port=1):
    from host import ZoruDevice
    d = ZoruDevice()
    d._simdrv = d._dev = K.Sim(master, port, d, base)
    return d._dev


# What the callback of master a does to master b (or a device of it).
def toggle(base, b):
    b.disconnect(force=True) if b.connected() else b.connect()


def device_toggle(base, b):
    d = b._lockOrderDevice
    d.disconnect() if d.connected() else d.connect()


def remove(base, b):
    if reg.checkMasterDriver("b"):
        reg.removeMasterDriver("b", True)


ACTIONS = {"connect or disconnect": toggle, "device connect or disconnect": device_toggle, "removal": remove}

# What the host does to master a, or to all.
HOST = {"disconnect": lambda base, a: a.disconnect(force=True),
        "close": lambda base, a: base.close(),
        "removal": lambda base, a: reg.removeMasterDriver("sim", True)}


def agree(b):
    """Master b and the registry say the same, and a master the registry does not list runs no
    timer."""
    listed = reg.checkActiveMasterDriver("b") and reg.getActiveMasterDriver("b") is b
    assert b.connected() == listed
    if not listed:
        assert b._eventTimer is None


@pytest.mark.parametrize("action", sorted(ACTIONS))
@pytest.mark.parametrize("host_call", sorted(HOST))
@pytest.mark.parametrize("order", ["callback waits first", "host waits first"])
def test_a_cycle_with_a_callback_refuses_the_callback(host, action, host_call, order):
    # The host's call holds the lifecycle lock and waits for master a's running callback, which
    # asks for that lock: whichever waits first, the callback's call is refused and the host's
    # call completes.
    base, a, b = two_masters()
    b._lockOrderDevice = device_of(base, b)
    armed, started, host_in = threading.Event(), threading.Event(), threading.Event()
    outcomes = []

    def callback(port, code):
        if not armed.is_set() or started.is_set():
            return
        started.set()
        host_in.wait(5)
        if order == "host waits first":
            time.sleep(0.3)
        try:
            ACTIONS[action](base, b)
            outcomes.append(None)
        except M.DeruvozaException as e:
            outcomes.append(str(e))
    a.setEventCallback(None, callback, EventZoru())
    a.eventCheckPeriod = 0.1
    real = a._disconnectDefault

    def inside(*args, **kw):
        # the host's call holds the lifecycle lock here; the event comes, its callback starts
        if not armed.is_set():
            armed.set()
            a.triggerEvent(1, 0x1800, ET.WARNING, EM.SINGLE_SHOT, ES.DEVICE)
            assert started.wait(5)
            host_in.set()
            if order == "callback waits first":
                time.sleep(0.3)
        return real(*args, **kw)
    a._disconnectDefault = inside
    HOST[host_call](base, a)    # never refused
    assert wait_for(lambda: outcomes)
    assert outcomes[0] is not None and outcomes[0].startswith(CALLBACK_REFUSED), outcomes
    assert not a.connected() and a._eventTimer is None
    agree(b)
    if host_call != "close":
        base.close()
    agree(b)
    assert not b.connected() and not reg.checkBaseDriverActive(K.SimBaseDriver)


@pytest.mark.parametrize("action", sorted(ACTIONS))
def test_close_completes_while_callbacks_act_on_another_master(host, action):
    # No hook at all: events keep coming, the callback acts on the other master, the host closes
    # at some moment. Every close completes and leaves no timer.
    rounds, failed = 12, []
    for i in range(rounds):
        base, a, b = two_masters()
        b._lockOrderDevice = device_of(base, b)
        a.setEventCallback(None, lambda port, code: _quietly(ACTIONS[action], base, b), EventZoru())
        a.eventCheckPeriod = 0.1
        stop = threading.Event()

        def feed():
            k = 0
            while not stop.is_set():
                try:
                    a.triggerEvent(1, 0x1800 + k % 50, ET.WARNING, EM.SINGLE_SHOT, ES.DEVICE)
                except M.DeruvozaException:
                    pass
                k += 1
                time.sleep(0.003)
        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            time.sleep(0.2 + (i % 5) * 0.013)
            try:
                base.close()
            except M.DeruvozaException as e:
                failed.append(str(e))
                reg.removeBaseDriver(K.SimBaseDriver, True)
        finally:
            stop.set()
            feeder.join()
        for m in (a, b):
            if m.connected():
                m.disconnect(force=True)
    assert failed == [], "%d of %d closes failed: %s" % (len(failed), rounds, failed[:2])
    assert wait_for(lambda: not sim_doubles.sim_threads())


def _quietly(step, *args):
    try:
        step(*args)
    except M.DeruvozaException:
        pass    # refused: the host's close met it
