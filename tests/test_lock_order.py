"""The lock order against event callbacks that act on other masters: the host's disconnect, close
and removal always complete; a callback's call that would close a cycle with them is the one
refused, before it changes anything; the registry and the objects agree afterwards.

Simulated masters: a base driver with two masters, a callback on the first that acts on the
second (connects or disconnects it, connects a device of it, removes it) while the host
disconnects, closes or removes the first.
"""

import collections
import functools
import signal
import threading
import time

import pytest

import sim_doubles
from usb_setup import make_fake, ruz  # noqa: F401 (fixtures)
from event_doubles import EventZoru, wait_for
from model_sweep import feed_events
from netns import in_netns
from ruz_eth_support import base_driver, ruz_env  # noqa: F401 (fixture)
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
        "removal": lambda base, a: reg.removeMasterDriver(a.address, True)}


def agree(b):
    """Master b and the registry say the same, and a master the registry does not list runs no
    timer."""
    listed = reg.checkActiveMasterDriver("b") and reg.getActiveMasterDriver("b") is b
    assert b.connected() == listed
    if not listed:
        assert b._eventTimer is None


def race_the_callback(a, order, fire, act):
    """Master a's event callback runs `act` once, on the event that `fire()` sends when the host's
    disconnect of a holds the lifecycle lock; the callback asks sooner or later than the host's
    wait for it, by `order`. Returns the list in which the callback notes None or the library's
    refusal text."""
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
            act()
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
            fire()
            assert started.wait(5)
            host_in.set()
            if order == "callback waits first":
                time.sleep(0.3)
        return real(*args, **kw)
    a._disconnectDefault = inside
    return outcomes


@pytest.mark.parametrize("action", sorted(ACTIONS))
@pytest.mark.parametrize("host_call", sorted(HOST))
@pytest.mark.parametrize("order", ["callback waits first", "host waits first"])
def test_a_cycle_with_a_callback_refuses_the_callback(host, action, host_call, order):
    # The host's call holds the lifecycle lock and waits for master a's running callback, which
    # asks for that lock: whichever waits first, the callback's call is refused and the host's
    # call completes.
    base, a, b = two_masters()
    b._lockOrderDevice = device_of(base, b)
    outcomes = race_the_callback(a, order,
                                 lambda: a.triggerEvent(1, 0x1800, ET.WARNING, EM.SINGLE_SHOT, ES.DEVICE),
                                 lambda: ACTIONS[action](base, b))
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
        finally:
            stop.set()
            feeder.join()
        for m in (a, b):
            a.setEventCallback(None, None)
            if m.connected():
                m.disconnect(force=True)
        if reg.checkBaseDriverActive(K.SimBaseDriver):
            reg.removeBaseDriver(K.SimBaseDriver, True)
    assert failed == [], "%d of %d closes failed: %s" % (len(failed), rounds, failed[:2])
    assert wait_for(lambda: not sim_doubles.sim_threads())


def _quietly(step, *args):
    try:
        step(*args)
    except M.DeruvozaException:
        pass    # refused: the host's close met it


# --- a callback's refused removal of another master changes nothing, on every kind with events ----

def a_refused_call_changes_nothing(base, a, b, devices, stream_port, tmp_path, host_call, order, action):
    """Master a's callback asks for the forced removal of master b (or the disconnect of b's
    streaming device) while the host's call holds the lifecycle lock and waits for that callback:
    the call is refused, and b, its devices, its stream on a device's port and the registry's
    entries of b are exactly as they were."""
    b.streamProcessDataStart(stream_port, str(tmp_path / "b.csv"), 100)

    def state():
        return {"connected": b.connected(),
                "active": reg.checkActiveMasterDriver(b.address) and reg.getActiveMasterDriver(b.address) is b,
                "registered": reg.checkMasterDriver(b.address) and reg.getMasterDriver(b.address) is b,
                "ports": dict(reg.getPorts(b.address)), "devices": [d.connected() for d in devices],
                "streaming": b.isStreamingActive(stream_port)}
    seen = []

    def act():
        seen.append(state())
        try:
            if action == "removal":
                reg.removeMasterDriver(b.address, True)
            else:
                devices[0].disconnect()
        finally:
            seen.append(state())
    queue = collections.deque()
    feed_events(a, queue)
    outcomes = race_the_callback(a, order, lambda: queue.append(1), act)
    assert state()["devices"] == [True] * len(devices) and state()["streaming"]
    HOST[host_call](base, a)    # never refused
    assert wait_for(lambda: outcomes)
    assert outcomes[0] is not None and outcomes[0].startswith(CALLBACK_REFUSED), outcomes
    assert seen[1] == seen[0]
    assert not a.connected() and a._eventTimer is None
    if host_call != "close":
        base.close()
    assert not b.connected() and not any(d.connected() for d in devices) and not b.isStreamingActive(stream_port)


# A simulated device's disconnect takes no lock of its base driver: nothing refuses it.
@pytest.mark.parametrize("kind, action", [("sim", "removal"), ("ruz_usb", "removal"),
                                          ("ruz_usb", "device disconnect")])
@pytest.mark.parametrize("host_call", sorted(HOST))
@pytest.mark.parametrize("order", ["callback waits first", "host waits first"])
def test_a_callbacks_refused_call_on_another_master_changes_nothing(request, tmp_path, kind, action, host_call,
                                                                   order):
    if kind == "sim":
        request.getfixturevalue("host")
        base, a, b = two_masters()
        devices = [device_of(base, b, port) for port in (1, 2)]
        for d in devices:
            d.connect()
    else:
        from peers.ruz_usb_master import FakeDevice
        from host import Host
        from usb_setup import SETUP
        make = request.getfixturevalue("make_fake")
        fa = make(serial="RUZ0001")
        fb = make(serial="RUZ0002", devices={0: FakeDevice(), 1: FakeDevice()})
        base = K.RuzUsbSerialBaseDriver()
        a, b = base.connect(fa.device, dict(SETUP)), base.connect(fb.device, dict(SETUP))
        devices = [K.RuzUsbSerial(b, port, Host()) for port in (0, 1)]
        for d in devices:
            d.connect({"activatePorts": "off"})
    a_refused_call_changes_nothing(base, a, b, devices, 1 if kind == "sim" else 0, tmp_path, host_call, order,
                                   action)


@in_netns(aliases=3)
@pytest.mark.parametrize("kind", ["ruz_eth", "balluff"])
@pytest.mark.parametrize("action", ["removal", "device disconnect"])
@pytest.mark.parametrize("host_call", sorted(HOST))
@pytest.mark.parametrize("order", ["callback waits first", "host waits first"])
def test_a_callbacks_refused_ethernet_call_on_another_master_changes_nothing(ruz_env, tmp_path, kind, action,
                                                                             host_call, order):
    from host import Host
    from peers.balluff_web import FakeBalluffWeb
    from peers.ruz_master import Device, FakeRuzMaster
    peers = []
    try:
        for address in ("127.0.0.2", "127.0.0.3"):
            fake = FakeRuzMaster(address, ports=4, devices={p: Device() for p in range(4)},
                                 vendorId=888 if kind == "balluff" else 0x0123)
            peers.append(fake.start())
            if kind == "balluff":
                fake.deviceId = 5328962
                peers.append(FakeBalluffWeb(2016, host=address, port=80).start())
        base = base_driver(timeout=2.0)
        a, b = base.connect("127.0.0.2"), base.connect("127.0.0.3")
        assert type(a).__name__ == ("BalluffMasterDriver" if kind == "balluff" else "RuzIpMasterDriver")
        devices = [K.RuzIp(b, port, Host()) for port in (0, 1)]
        for d in devices:
            d.connect({"activatePorts": "off"})
        a_refused_call_changes_nothing(base, a, b, devices, 0, tmp_path, host_call, order, action)
    finally:
        if reg.checkBaseDriverActive(K.RuzIpBaseDriver):
            reg.removeBaseDriver(K.RuzIpBaseDriver, True)
        for peer in peers:
            peer.stop()


# --- a refusal changes nothing; removals end what they asked for -------------------------------------

def test_a_simulated_masters_disconnect_ends_it_whatever_the_registry_lists(host):
    base, a, b = two_masters()
    a.setEventCallback(None, lambda port, code: None, EventZoru())
    assert a._eventTimer is not None
    # the registry lost it (a removal that went half way): its own disconnect still ends it
    for table in (reg._openMasters, reg._ports):
        table.pop("sim", None)
    a.disconnect()
    assert not a.connected() and a._eventTimer is None
    base.close()


@pytest.mark.parametrize("how", ["removal of the kind", "close"])
def test_a_failing_master_in_a_simulated_close(host, how):
    # a forced removal of the kind raises the first failure once, after the close did all it can;
    # the host's own close logs it and completes
    base, a, b = two_masters()

    def lost(*args, **kw):
        raise M.CommunicationFailedError()
    a.disconnect = b.disconnect = lost
    try:
        if how == "close":
            base.close()
        else:
            with pytest.raises(M.CommunicationFailedError):
                reg.removeBaseDriver(K.SimBaseDriver, True)
        assert not reg.checkBaseDriverActive(K.SimBaseDriver) and not reg.checkMasterDriver("sim")
        warnings = host._logger.texts("WARNING")
        assert {w.split(":")[0] for w in warnings if w.endswith("Communication failed.")} == {"sim", "b"}
        K.SimBaseDriver(None, {}).close()   # a new one can be made
    finally:
        del a.disconnect, b.disconnect
        for m in (a, b):    # outside the registry now: their own disconnect ends them
            m.disconnect(force=True)
            assert m._eventTimer is None


def test_two_forced_removals_of_a_kind_at_once_end_quietly(host):
    for _ in range(5):
        base, a, b = two_masters()
        real = a._disconnectDefault
        a._disconnectDefault = lambda *args, **kw: (time.sleep(0.05), real(*args, **kw))[1]
        barrier = threading.Barrier(2)
        outcomes = []

        def remove_kind():
            barrier.wait(5)
            try:
                reg.removeBaseDriver(K.SimBaseDriver, True)
                outcomes.append(None)
            except Exception as e:
                outcomes.append(repr(e))
        threads = [threading.Thread(target=remove_kind) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert outcomes == [None, None]
        assert not reg.checkBaseDriverActive(K.SimBaseDriver) and reg._masters == {} and reg._openMasters == {}
        assert not a.connected() and not b.connected()


def test_a_forced_removal_of_the_kind_after_the_registry_removed_one_master_ends_quietly(host):
    # the simulated base driver still lists the master the registry took out: its close has
    # nothing of it left to take out of the registry, which is no failure
    base, a, b = two_masters()
    reg.removeMasterDriver("sim", True)
    reg.removeBaseDriver(K.SimBaseDriver, True)
    assert not reg.checkBaseDriverActive(K.SimBaseDriver) and reg._masters == {} and reg._openMasters == {}
    assert not a.connected() and not b.connected() and host._logger.texts("WARNING") == []


def test_a_device_connect_inside_a_masters_disconnect_waits_for_it(host):
    # the device connect comes between the disconnect's check for devices and its end: it waits,
    # then finds the master not connected; the master never ends connected with its events stopped
    base, a, b = two_masters()
    dev = device_of(base, a)
    a.setEventCallback(None, lambda port, code: None, EventZoru())
    outcomes = []

    def connect_device():
        try:
            dev.connect()
            outcomes.append(None)
        except M.DeruvozaException as e:
            outcomes.append(type(e).__name__)
    real = a._disconnectDefault

    def inside(*args, **kw):
        if args and args[0] is None and not outcomes and not getattr(inside, "done", False):
            inside.done = True
            t = threading.Thread(target=connect_device)
            t.start()
            t.join(0.5)     # it waits for the disconnect (before: it registered its port here)
        return real(*args, **kw)
    a._disconnectDefault = inside
    try:
        a.disconnect()
        disconnected = True
    except M.DeruvozaException:
        disconnected = False
    assert wait_for(lambda: outcomes)
    if disconnected:
        assert outcomes == ["MasterNotConnectedException"] and not dev.connected()
        assert not a.connected() and reg.getPorts("sim") == {}
    else:
        # refused for the device: the master is as it was, its events still polled
        assert a.connected() and a._eventTimer is not None
    assert disconnected
    base.close()


# --- RUZ USB: a callback that connects or disconnects a device of another master ----------------------

@pytest.mark.parametrize("order", ["callback waits first", "host waits first"])
def test_usb_disconnect_goes_on_while_a_callback_connects_a_device_of_another_master(make_fake, order):
    from host import Host
    from usb_setup import SETUP
    fa, fb = make_fake(serial="RUZ0001"), make_fake(serial="RUZ0002")
    base = K.RuzUsbSerialBaseDriver()
    a, b = base.connect(fa.device, dict(SETUP)), base.connect(fb.device, dict(SETUP))
    dev = K.RuzUsbSerial(b, 0, Host())
    outcomes = race_the_callback(
        a, order, lambda: fa.queue_event(0, 0x1800),
        lambda: dev.disconnect() if dev.connected() else dev.connect({"activatePorts": "off"}))
    a.disconnect(force=True)    # never refused
    assert wait_for(lambda: outcomes)
    assert outcomes[0] is not None and outcomes[0].startswith(CALLBACK_REFUSED), outcomes
    assert not a.connected() and a._eventTimer is None
    assert not dev.connected() and reg.getPorts(b.address) == {}
    base.close()
    assert not b.connected() and not reg.checkBaseDriverActive(K.RuzUsbSerialBaseDriver)


# --- a signal handler that calls the library inside the host's wait -------------------------------

class Hung(BaseException):
    """Raised by the watchdog's signal in the host's wait: the close and the callback waited for
    each other."""


def two_masters_of(request, kind):
    if kind == "sim":
        request.getfixturevalue("host")
        return two_masters()
    from usb_setup import SETUP
    make = request.getfixturevalue("make_fake")
    fa, fb = make(serial="RUZ0001"), make(serial="RUZ0002")
    base = K.RuzUsbSerialBaseDriver()
    a, b = base.connect(fa.device, dict(SETUP)), base.connect(fb.device, dict(SETUP))
    a._fake = fa
    return base, a, b


def fire_event(kind, a):
    if kind == "sim":
        return lambda: a.triggerEvent(1, 0x1800, ET.WARNING, EM.SINGLE_SHOT, ES.DEVICE)
    return lambda: a._fake.queue_event(0, 0x1800)


@pytest.mark.parametrize("kind", ["sim", "ruz_usb"])
@pytest.mark.parametrize("host_call", sorted(HOST))
@pytest.mark.parametrize("inner", ["free lock", "held lock"])
def test_a_signal_handlers_call_inside_the_hosts_wait_keeps_that_wait(request, kind, host_call, inner):
    # The host's call holds the lifecycle lock and waits for master a's callback; a signal handler
    # that takes a master lock runs inside that wait and ends before the callback asks for the
    # lifecycle lock: the host's wait still counts, so the callback is refused and the host's call
    # completes (before: both waited for good).
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    base, a, b = two_masters_of(request, kind)
    main, handled = threading.get_ident(), threading.Event()

    def handler(signum, frame):
        b.getEventCallback(None)    # takes b's lock: a wait inside the host's wait
        handled.set()

    def hung(signum, frame):
        raise Hung()

    def act():
        if inner == "held lock":    # the handler's own wait blocks for a while
            b._threadLock.acquire()
            threading.Timer(0.2, b._threadLock.release).start()
        signal.pthread_kill(main, signal.SIGUSR1)
        assert handled.wait(5)
        reg.removeMasterDriver(b.address, True)   # needs the lifecycle lock the host's call holds
    old = signal.signal(signal.SIGUSR1, handler), signal.signal(signal.SIGUSR2, hung)
    watchdog = threading.Timer(20, signal.pthread_kill, (main, signal.SIGUSR2))
    try:
        outcomes = race_the_callback(a, "host waits first", fire_event(kind, a), act)
        watchdog.start()
        HOST[host_call](base, a)    # never refused
        watchdog.cancel()
    finally:
        watchdog.cancel()
        signal.signal(signal.SIGUSR1, old[0])
        signal.signal(signal.SIGUSR2, old[1])
        a.setEventCallback(None, None)
        if reg.checkBaseDriverActive(type(base)):
            reg.removeBaseDriver(type(base), True)
    assert handled.is_set() and wait_for(lambda: outcomes)
    assert outcomes[0] is not None and outcomes[0].startswith(CALLBACK_REFUSED), outcomes
    assert not a.connected() and a._eventTimer is None and not b.connected()


def main_only():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")


def hung(signum, frame):
    raise Hung()


def third_master(base):
    c = base.createSimMasterDriver("c", 4)
    c.connect()
    return c


@pytest.mark.parametrize("host_call", sorted(HOST))
@pytest.mark.parametrize("asks", ["during the handler's wait", "after the handler"])
def test_a_callback_that_asks_while_the_handlers_wait_blocks_is_refused(host, host_call, asks):
    # The host's call holds the lifecycle lock and waits for a's callback; a signal handler's call
    # waits 0.6 s for master c's lock; the callback asks for the lifecycle lock meanwhile or after.
    # Once the handler's wait ends the host's wait closes a cycle with the callback again: the
    # callback is refused and the host's call completes (before: both waited for good when the
    # callback asked during the handler's wait, 3 of 3).
    main_only()
    base, a, b = two_masters()
    c = third_master(base)
    main, in_handler, handled = threading.get_ident(), threading.Event(), threading.Event()

    def handler(signum, frame):
        in_handler.set()
        c.getEventCallback(None)    # waits for c's lock
        handled.set()

    def act():
        c._threadLock.acquire()
        threading.Timer(0.6, c._threadLock.release).start()
        signal.pthread_kill(main, signal.SIGUSR1)
        assert in_handler.wait(5)
        time.sleep(0.15)            # the handler waits for c's lock now (or later: same outcome)
        if asks == "after the handler":
            assert handled.wait(5)
        reg.removeMasterDriver(b.address, True)
    old = signal.signal(signal.SIGUSR1, handler), signal.signal(signal.SIGUSR2, hung)
    watchdog = threading.Timer(20, signal.pthread_kill, (main, signal.SIGUSR2))
    try:
        outcomes = race_the_callback(a, "host waits first", fire_event("sim", a), act)
        watchdog.start()
        HOST[host_call](base, a)    # never refused, never kept
        watchdog.cancel()
    finally:
        watchdog.cancel()
        signal.signal(signal.SIGUSR1, old[0])
        signal.signal(signal.SIGUSR2, old[1])
        a.setEventCallback(None, None)
        wait_for(lambda: handled.is_set())
        if reg.checkBaseDriverActive(type(base)):
            reg.removeBaseDriver(type(base), True)
    assert wait_for(lambda: outcomes)
    assert outcomes[0] is not None and outcomes[0].startswith(CALLBACK_REFUSED), outcomes


@pytest.mark.parametrize("ctrl_c", ["caught by the handler", "reaches the host's close"])
def test_a_ctrl_c_in_the_handlers_wait_leaves_the_lock_tables_sound(host, ctrl_c):
    # The handler's own wait ends with Ctrl-C. Caught by the handler: the host's close goes on and
    # a callback that closes a cycle with it is refused. Reaching the close: the close raises it,
    # and the next close with such a callback still refuses the callback (no stale marks).
    main_only()
    base, a, b = two_masters()
    c = third_master(base)
    main, in_handler, handled = threading.get_ident(), threading.Event(), threading.Event()

    def handler(signum, frame):
        in_handler.set()
        try:
            c.getEventCallback(None)    # waits for c's lock until Ctrl-C
        except KeyboardInterrupt:
            handled.set()
            if ctrl_c != "caught by the handler":
                raise

    def act():
        c._threadLock.acquire()
        signal.pthread_kill(main, signal.SIGUSR1)
        assert in_handler.wait(5)
        time.sleep(0.15)
        signal.pthread_kill(main, signal.SIGINT)
        assert handled.wait(5)
        c._threadLock.release()
        if ctrl_c == "caught by the handler":
            reg.removeMasterDriver(b.address, True)
    old = signal.signal(signal.SIGUSR1, handler), signal.signal(signal.SIGUSR2, hung)
    old_int = signal.signal(signal.SIGINT, signal.default_int_handler)
    watchdog = threading.Timer(20, signal.pthread_kill, (main, signal.SIGUSR2))
    try:
        outcomes = race_the_callback(a, "host waits first", fire_event("sim", a), act)
        watchdog.start()
        if ctrl_c == "caught by the handler":
            base.close()
        else:
            with pytest.raises(KeyboardInterrupt):
                base.close()
        watchdog.cancel()
    finally:
        watchdog.cancel()
        signal.signal(signal.SIGUSR1, old[0])
        signal.signal(signal.SIGUSR2, old[1])
        signal.signal(signal.SIGINT, old_int)
        a.setEventCallback(None, None)
        wait_for(lambda: not c._threadLock.locked())
        if reg.checkBaseDriverActive(type(base)):
            reg.removeBaseDriver(type(base), True)
    if ctrl_c == "caught by the handler":
        assert wait_for(lambda: outcomes)
        assert outcomes[0] is not None and outcomes[0].startswith(CALLBACK_REFUSED), outcomes
        return
    base, a, b = two_masters()
    outcomes = race_the_callback(a, "host waits first", fire_event("sim", a),
                                 lambda: reg.removeMasterDriver(b.address, True))
    base.close()
    assert wait_for(lambda: outcomes)
    assert outcomes[0] is not None and outcomes[0].startswith(CALLBACK_REFUSED), outcomes


# --- an exception that the host's signal handler raises inside a close --------------------------

CLOSES = {"close": lambda base: base.close(),
          "removal of the kind": lambda base: reg.removeBaseDriver(type(base), True)}


@pytest.mark.parametrize("kind", ["sim", "ruz_usb"])
@pytest.mark.parametrize("how", sorted(CLOSES))
@pytest.mark.parametrize("raised", [KeyboardInterrupt, TimeoutError])
def test_a_signal_handlers_exception_in_a_close_reaches_the_caller(request, kind, how, raised):
    # The host's alarm handler raises while the close waits for master a's running callback: the
    # close raises it as it raises a Ctrl-C (before: an ordinary one was logged as a's failure and
    # dropped), and a later close ends everything.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    base, a, b = two_masters_of(request, kind)
    started, done = threading.Event(), threading.Event()

    def callback(port, code):
        if not started.is_set():
            started.set()
            time.sleep(1.0)     # holds a's lock: the close waits for it
            done.set()
    a.eventCheckPeriod = 0.1
    a.setEventCallback(None, callback, EventZoru())  # before the close: an ending master starts no timer
    real = a._disconnectDefault

    def inside(*args, **kw):
        if not started.is_set():
            fire_event(kind, a)()
            assert started.wait(5)
            signal.setitimer(signal.ITIMER_REAL, 0.2)
        return real(*args, **kw)
    a.eventCheckPeriod = 0.1
    a._disconnectDefault = inside

    def alarm(signum, frame):
        raise raised("alarm")
    old = signal.signal(signal.SIGALRM, alarm)
    try:
        with pytest.raises(raised, match="alarm"):
            CLOSES[how](base)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert done.wait(5)
    if kind == "sim":
        assert not any("alarm" in w for w in request.getfixturevalue("host")._logger.texts("WARNING"))
    del a._disconnectDefault
    # the interrupted close ended everything itself
    assert not reg.checkBaseDriverActive(type(base)) and not reg.checkMasterDriver(a.address)
    assert not a.connected() and not b.connected() and a._eventTimer is None and b._eventTimer is None


def _raise_alarm(*args):
    raise TimeoutError("alarm")


def _raise_in_a_function(signum, frame):
    _raise_alarm()


class _AlarmObject:
    def method(self, signum, frame):
        raise TimeoutError("alarm")

    def __call__(self, signum, frame):
        raise TimeoutError("alarm")


def _inner_raiser(signum, frame):
    raise TimeoutError("alarm")


def _nested(signum, frame):
    signal.raise_signal(signal.SIGUSR1)     # its handler raises
    time.sleep(0.01)


def _logged(f):
    @functools.wraps(f)
    def wrapper(*args, **kw):
        return f(*args, **kw)
    return wrapper


@_logged
def _decorated_alarm(signum, frame):
    raise TimeoutError("alarm")


HANDLER_FORMS = {
    "function that calls a raiser": lambda: _raise_in_a_function,
    "bound method": lambda: _AlarmObject().method,
    "callable object": lambda: _AlarmObject(),
    "lambda": lambda: (lambda s, f: _raise_alarm()),
    "functools.partial": lambda: functools.partial(_raise_alarm, "x"),
    "decorated": lambda: _decorated_alarm,
    "nested handler": lambda: _nested,
}


@pytest.mark.parametrize("form", sorted(HANDLER_FORMS))
def test_every_form_of_alarm_handler_is_the_callers_in_a_close(host, form):
    # The alarm comes while the close waits for a's running callback (before: a
    # functools.partial handler's TimeoutError was logged as a's failure and close() returned None).
    main_only()
    base, a, b = two_masters()
    started, done = threading.Event(), threading.Event()

    def callback(port, code):
        if not started.is_set():
            started.set()
            time.sleep(1.0)
            done.set()
    a.eventCheckPeriod = 0.1
    a.setEventCallback(None, callback, EventZoru())  # before the close: an ending master starts no timer
    real = a._disconnectDefault

    def inside(*args, **kw):
        if not started.is_set():
            fire_event("sim", a)()
            assert started.wait(5)
            signal.setitimer(signal.ITIMER_REAL, 0.2)
        return real(*args, **kw)
    a.eventCheckPeriod = 0.1
    a._disconnectDefault = inside
    old = signal.signal(signal.SIGALRM, HANDLER_FORMS[form]())
    old_usr1 = signal.signal(signal.SIGUSR1, _inner_raiser if form == "nested handler" else signal.SIG_DFL)
    try:
        with pytest.raises(TimeoutError, match="alarm"):
            base.close()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        signal.signal(signal.SIGUSR1, old_usr1)
        assert done.wait(5)
        del a._disconnectDefault
    base.close()    # a later close ends what the interrupted one left
    assert not a.connected() and not b.connected() and not reg.checkBaseDriverActive(type(base))


@pytest.mark.parametrize("handler", ["decorated like the failing step", "plain"])
def test_a_masters_failure_is_not_taken_for_the_signal_handlers(host, handler):
    # No signal comes: a's disconnect fails as a lost master's does, the close logs it and ends b.
    # A handler that shares a decorator's wrapper code with the failing step makes no difference
    # (before: the failure was taken for the handler's and close() raised it, leaving b connected,
    # the base driver active and a timer running).
    main_only()
    base, a, b = two_masters()
    real = a._disconnectDefault

    def failing(*args, **kw):
        real(*args, **kw)
        raise M.DriverException("lost")
    a._disconnectDefault = _logged(failing)
    old = signal.signal(signal.SIGALRM, _decorated_alarm if handler != "plain" else (lambda s, f: None))
    try:
        base.close()
    finally:
        signal.signal(signal.SIGALRM, old)
        del a._disconnectDefault
    assert any("lost" in w for w in host._logger.texts("WARNING"))
    assert not b.connected() and b._eventTimer is None
    if reg.checkBaseDriverActive(type(base)):
        reg.removeBaseDriver(type(base), True)


class AlarmLogger(SlowLogger):
    """Its first "Waiting for ..." line takes a while, during which the host's alarm comes."""

    def _add(self, head, msg, args):
        if msg.startswith("Waiting for") and not getattr(self, "fired", False):
            self.fired = True
            signal.raise_signal(signal.SIGALRM)
        super()._add(head, msg, args)


def test_an_alarm_in_a_closes_log_line_reaches_the_caller(monkeypatch):
    # A log line never fails its close, but the handler's exception in it is the caller's
    # (before: dropped with the log line's failure, close() returned None).
    main_only()
    main = sim_doubles.HostMain(AlarmLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", main)
    monkeypatch.setattr(K.DoriDeruRivido, "_basemaster", None)
    base, a, b = two_masters()
    started, done = threading.Event(), threading.Event()

    def callback(port, code):
        if not started.is_set():
            started.set()
            time.sleep(0.5)
            done.set()
    a.setEventCallback(None, callback, EventZoru())
    a.eventCheckPeriod = 0.1
    fire_event("sim", a)()
    assert started.wait(5)
    old = signal.signal(signal.SIGALRM, _raise_alarm)
    try:
        with pytest.raises(TimeoutError, match="alarm"):
            base.close()
    finally:
        signal.signal(signal.SIGALRM, old)
        assert done.wait(5)
        a.setEventCallback(None, None)
        if reg.checkBaseDriverActive(type(base)):
            reg.removeBaseDriver(type(base), True)
    assert main._logger.fired       # the alarm came inside the close's "Waiting for ..." line


# --- a stream's decoder that acts on another master ----------------------------------------------

DECODER_REFUSED = "Lock held by a thread that waits for this stream's decoder to end"


@pytest.mark.parametrize("host_call", sorted(HOST))
@pytest.mark.parametrize("order", ["decoder waits first", "host waits first"])
def test_a_stream_decoders_call_that_closes_a_cycle_is_refused_not_the_hosts(host, host_call, order, monkeypatch):
    # Master a's stream tick holds a's lock while the host's decoder runs; the decoder removes
    # master b while the host's disconnect holds the lifecycle lock and waits for that tick: the
    # decoder's call is refused with a text that names it, b is as it was, and the host's call
    # completes (before: the host's disconnect was refused when the decoder asked first, and the
    # decoder was told it was one of two callbacks). Such a tick begins after the disconnect took
    # the lifecycle lock and before it marked the master (a tick decodes nothing once an ending is
    # marked): here at the disconnect's second look. A close and a registry's removal wait for a
    # tick that runs when they begin before they take the lifecycle lock: no cycle.
    from stream_doubles import PdHost
    base, a, b = two_masters()
    dev = device_of(base, a)
    dev.connect()
    armed, started, outcomes = threading.Event(), threading.Event(), []

    def decode(pd):
        if armed.is_set() and not started.is_set():
            started.set()
            if order == "host waits first":
                time.sleep(0.3)
            try:
                reg.removeMasterDriver("b", True)
                outcomes.append(None)
            except M.DeruvozaException as e:
                outcomes.append(str(e))
        return {"v": pd[0]}
    a.streamProcessDataStart(1, None, 20, zoru=PdHost({"type": "UIntegerT", "name": "v"}, decode=decode))
    real = K.DavaVodoriDadizi._disconnectMaster

    def second_look(self, options=None, force=False, removeDriverOrigin=False, checkOnly=False):
        if self is a and checkOnly and host_call == "disconnect" and not armed.is_set():
            armed.set()
            assert started.wait(5)
            if order == "decoder waits first":
                time.sleep(0.3)
        return real(self, options, force, removeDriverOrigin, checkOnly=checkOnly)
    monkeypatch.setattr(K.DavaVodoriDadizi, "_disconnectMaster", second_look)
    if host_call != "disconnect":
        armed.set()
        assert started.wait(5)
    HOST[host_call](base, a)    # never refused
    assert wait_for(lambda: outcomes)
    if host_call == "disconnect":
        assert outcomes[0] is not None and outcomes[0].startswith(DECODER_REFUSED), outcomes
    else:
        assert outcomes == [None] and not reg.checkMasterDriver("b") and not b.connected()
    assert not a.connected() and not a.isStreamingActive(1)
    agree(b)
    base.close()
    assert not b.connected() and not reg.checkBaseDriverActive(K.SimBaseDriver)


DECODER_ACTIONS = {
    "own stream stop": lambda a, b, base: a.streamProcessDataStop(1),
    "own read": lambda a, b, base: a.getEventCallback(None),
    "other read": lambda a, b, base: b.getEventCallback(None),
    "other stream stop": lambda a, b, base: b.streamProcessDataStop(1) if b.isStreamingActive(1) else None,
    "other removal": lambda a, b, base: (reg.removeMasterDriver(b.address, True)
                                         if reg.checkMasterDriver(b.address) else None),
    "base close": lambda a, b, base: base.close(),
}


def start_calling_decoders(a, b, base, action, start):
    calls = [0]
    for m, other in ((a, b), (b, a)):
        def decode(pd, m=m, other=other):
            calls[0] += 1
            try:
                DECODER_ACTIONS[action](m, other, base)
            except M.DeruvozaException:
                pass
            return {"v": pd[0]}
        start(m, decode)
    assert wait_for(lambda: calls[0] > 2)


def close_under_watch(base):
    main = threading.get_ident()
    watchdog = threading.Timer(15, signal.pthread_kill, (main, signal.SIGUSR2))
    watchdog.start()
    try:
        if reg.checkBaseDriverActive(type(base)):
            base.close()        # never refused, never kept
    finally:
        watchdog.cancel()


@pytest.mark.parametrize("action", sorted(DECODER_ACTIONS))
def test_decoders_that_call_the_library_never_keep_the_hosts_close(host, action):
    main_only()
    from stream_doubles import PdHost
    old = signal.signal(signal.SIGUSR2, hung)
    try:
        for i in range(4):
            base, a, b = two_masters()
            for m in (a, b):
                device_of(base, m).connect()
            start_calling_decoders(a, b, base, action, lambda m, decode: m.streamProcessDataStart(
                1, None, 20, zoru=PdHost({"type": "UIntegerT", "name": "v"}, decode=decode)))
            time.sleep(0.03 * i)
            close_under_watch(base)
            assert not a.connected() and not b.connected()
            assert not a.isStreamingActive(1) and not b.isStreamingActive(1)
            if reg.checkBaseDriverActive(K.SimBaseDriver):
                reg.removeBaseDriver(K.SimBaseDriver, True)
    finally:
        signal.signal(signal.SIGUSR2, old)


@pytest.mark.parametrize("action", ["other read", "other removal", "own read", "base close"])
def test_ruz_usb_decoders_that_call_the_library_never_keep_the_hosts_close(make_fake, action):
    main_only()
    from peers.ruz_usb_master import FakeDevice
    from stream_doubles import PdHost
    old = signal.signal(signal.SIGUSR2, hung)
    opts = {"eventCollectionSize": 0, "activatePorts": "off"}
    try:
        fa = make_fake(serial="RUZ0001", devices={1: FakeDevice(pdIn=b"\x12\x34")})
        fb = make_fake(serial="RUZ0002", devices={1: FakeDevice(pdIn=b"\x12\x34")})
        for i in range(3):
            base = K.RuzUsbSerialBaseDriver()
            a, b = base.connect(fa.device, dict(opts)), base.connect(fb.device, dict(opts))
            start_calling_decoders(a, b, base, action, lambda m, decode: m.streamProcessDataStart(
                1, sampleTimeMs=20, timedSampling=False,
                zoru=PdHost({"type": "UIntegerT", "name": "v"}, decode=decode)))
            time.sleep(0.03 * i)
            close_under_watch(base)
            assert not a.connected() and not b.connected()
            if reg.checkBaseDriverActive(K.RuzUsbSerialBaseDriver):
                reg.removeBaseDriver(K.RuzUsbSerialBaseDriver, True)
    finally:
        signal.signal(signal.SIGUSR2, old)


# --- the host's alarm during a close: its exception is the caller's, and only this once ---


def _alarm_during_close(base, a, raised, then_fail=False, close=None):
    """Closes base while an alarm handler raising `raised` comes in its wait for a's callback."""
    started, done = threading.Event(), threading.Event()

    def callback(port, code):
        if not started.is_set():
            started.set()
            time.sleep(0.6)
            done.set()
    a.eventCheckPeriod = 0.1
    a.setEventCallback(None, callback, EventZoru())  # before the close: an ending master starts no timer
    real = a._disconnectDefault

    def inside(*args, **kw):
        if not started.is_set():
            fire_event("sim", a)()
            assert started.wait(5)
            signal.setitimer(signal.ITIMER_REAL, 0.2)
        r = real(*args, **kw)
        if then_fail:
            raise M.DriverException("lost")
        return r
    a.eventCheckPeriod = 0.1
    a._disconnectDefault = inside

    def alarm(signum, frame):
        raise raised("alarm")
    # "ctrl-c": Python's own SIGINT handler (a builtin), as a real Ctrl-C runs it
    old = signal.signal(signal.SIGALRM, signal.default_int_handler if raised == "ctrl-c" else alarm)
    try:
        (close or base.close)()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        assert done.wait(5)
        del a._disconnectDefault
        a.setEventCallback(None, None)


@pytest.mark.parametrize("raised", [TimeoutError, KeyboardInterrupt, "ctrl-c"])
@pytest.mark.parametrize("where", ["in the except block", "after it"])
def test_stale_handler_mark_takes_a_later_masters_failure_for_the_alarm(host, where, raised):
    # The host's alarm ends a first close with TimeoutError; then (in its except block, or after
    # it) the host closes again, and this time master a's disconnect fails as a lost master's does.
    # No signal comes in the second close: it should log "lost", end b and return None, whichever
    # place the host retries from.
    main_only()
    base, a, b = two_masters()
    real = a._disconnectDefault

    def failing(*args, **kw):
        real(*args, **kw)
        raise M.DriverException("lost")

    def second_close():
        # the interrupted close ended its driver whole: the retry closes the next one
        nonlocal b
        assert not reg.checkBaseDriverActive(type(base)) and not a.connected() and not b.connected()
        base2, a2, b = two_masters()
        a2._disconnectDefault = lambda *args, **kw: failing2(a2, *args, **kw)
        try:
            base2.close()
            return None
        except BaseException as e:  # noqa: BLE001
            return e

    def failing2(m, *args, **kw):
        type(m)._disconnectDefault(m, *args, **kw)
        raise M.DriverException("lost")
    second, first = "not run", None
    caught = KeyboardInterrupt if raised == "ctrl-c" else raised
    try:
        _alarm_during_close(base, a, raised)
    except caught as e:   # e.g. "except KeyboardInterrupt: base.close()", the usual clean-up
        first = e
        if where == "in the except block":
            second = second_close()
    if where == "after it":
        second = second_close()
    assert first is not None
    state = dict(b_connected=b.connected(), b_timer=b._eventTimer is not None,
                 lost_logged=any("lost" in w for w in host._logger.texts("WARNING")))
    assert second is None, (f"second close raised {second!r} (context {second.__context__!r}); {state}")
    assert state == dict(b_connected=False, b_timer=False, lost_logged=True)


class MyInterrupt(KeyboardInterrupt):
    pass


SAME = TimeoutError("alarm")


@pytest.mark.parametrize("raised", [MyInterrupt, SystemExit, "same object twice"])
def test_odd_handler_exceptions_reach_the_caller_and_a_later_close_ends_all(host, raised):
    main_only()
    base, a, b = two_masters()
    kind = (lambda msg: SAME) if raised == "same object twice" else raised
    expected = TimeoutError if raised == "same object twice" else raised
    for _ in range(2 if raised == "same object twice" else 1):
        if reg.checkBaseDriverActive(K.SimBaseDriver):
            base.close()
        base, a, b = two_masters()
        with pytest.raises(expected) as ei:
            _alarm_during_close(base, a, kind)
        if raised == "same object twice":
            assert ei.value is SAME
        # the interrupted close ended all itself
        assert not a.connected() and not b.connected() and not reg.checkBaseDriverActive(type(base))
    assert not any("alarm" in w for w in host._logger.texts("WARNING"))


def test_the_handlers_mark_keeps_no_frames_alive(host):
    # What the mark keeps (the handler's exception, its traceback and every frame of it) should not
    # outlive the host's handling of it: here a large buffer of the interrupted caller's frame.
    import gc
    import weakref
    main_only()
    base, a, b = two_masters()

    class Payload:
        pass

    def caller():
        payload = Payload()  # noqa: F841 (a local of the interrupted frame)
        ref = weakref.ref(payload)
        try:
            _alarm_during_close(base, a, TimeoutError)
        except TimeoutError:
            pass
        return ref
    ref = caller()
    gc.collect()
    alive = ref() is not None
    # control: a second alarm replaces the mark; then the first payload goes
    base, a, b = two_masters()
    with pytest.raises(TimeoutError):
        _alarm_during_close(base, a, TimeoutError)
    gc.collect()
    freed_by_replacing = ref() is None
    base.close()
    assert not alive, f"the handled alarm's frames (and their locals) are still alive; freed when a later alarm replaced the mark: {freed_by_replacing}"


@pytest.mark.parametrize("how", ["close", "forced removal"])
def test_a_close_that_both_fails_a_master_and_gets_an_alarm(host, how):
    # a's disconnect fails as a lost master's does; then the alarm comes in the close's wait for
    # b's callback. The caller gets the alarm, a's failure is logged (not lost, not raised), a is
    # ended; a later close ends what was left.
    main_only()
    base, a, b = two_masters()
    real = a._disconnectDefault

    def failing(*args, **kw):
        real(*args, **kw)
        raise M.DriverException("lost")
    a._disconnectDefault = failing
    close = base.close if how == "close" else (lambda: reg.removeBaseDriver(type(base), True))
    try:
        with pytest.raises(TimeoutError, match="alarm"):
            _alarm_during_close(base, b, TimeoutError, close=close)
    finally:
        del a._disconnectDefault
    state = dict(a_timer=a._eventTimer is not None,
                 lost_logged=any("lost" in w for w in host._logger.texts("WARNING")))
    # the interrupted close ended what was left itself
    assert not b.connected() and b._eventTimer is None and not reg.checkBaseDriverActive(type(base))
    assert state == dict(a_timer=False, lost_logged=True)
