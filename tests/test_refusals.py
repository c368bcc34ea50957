"""Calls that an event callback is refused: the refusal is decided before the call changes anything.

Each case makes one call from an event callback (of the call's own master, of another master whose
callback acts on the first at the same moment, or during the host's close of the base driver) on
every master kind with events, and compares what the registry, the masters, their devices, timers,
stream timers and stream files say before and after. A call is either refused and
changes nothing, or goes through and says so.
"""

import _thread
import collections
import signal
import threading
import time

import pytest

import sim_doubles
from event_doubles import EventZoru, wait_for
from model_sweep import feed_events
from netns import in_netns
from ruz_eth_support import base_driver, ruz_env  # noqa: F401 (fixture)
from usb_setup import make_fake, ruz  # noqa: F401 (fixtures)
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

reg = K.DoriDeruRivido.commonDrivers
BASES = {"sim": K.SimBaseDriver, "ruz_usb": K.RuzUsbSerialBaseDriver, "ruz_eth": K.RuzIpBaseDriver,
         "balluff": K.RuzIpBaseDriver}


# --- the kinds: a base driver with two connected masters a and b, each with devices on ports 0 and 1 --

class Kinds:
    def __init__(self, kind, base, a, b, make_device):
        self.kind, self.base, self.a, self.b = kind, base, a, b
        self.devices = {m: [make_device(m, port) for port in (0, 1)] for m in (a, b)}
        self.connect_options = None if kind == "sim" else {"activatePorts": "off"}

    def connect_device(self, d):
        d.connect() if self.connect_options is None else d.connect(dict(self.connect_options))

    def masters(self):
        return (self.a, self.b)


def sim_kinds(request):
    main = sim_doubles.HostMain(sim_doubles.RecordingLogger())
    mp = request.getfixturevalue("monkeypatch")
    mp.setattr(M.CommonDriverManager, "zoru", main)
    mp.setattr(K.DoriDeruRivido, "_basemaster", None)
    request.addfinalizer(lambda: reg.checkBaseDriverActive(K.SimBaseDriver)
                         and reg.removeBaseDriver(K.SimBaseDriver, True))
    base = K.SimBaseDriver(None, {"eventCollectionSize": 0, "initMaster": ""})
    a, b = base.createSimMasterDriver("a", 4), base.createSimMasterDriver("b", 4)
    a.connect()
    b.connect()

    def device(master, port):
        from host import ZoruDevice
        d = ZoruDevice()
        d._simdrv = d._dev = K.Sim(master, port, d, base)
        return d._dev
    return Kinds("sim", base, a, b, device)


def usb_kinds(request):
    from host import Host
    from peers.ruz_usb_master import FakeDevice
    from usb_setup import SETUP
    make = request.getfixturevalue("make_fake")
    fa = make(serial="RUZ0001", devices={0: FakeDevice(), 1: FakeDevice()})
    fb = make(serial="RUZ0002", devices={0: FakeDevice(), 1: FakeDevice()})
    base = K.RuzUsbSerialBaseDriver()
    a, b = base.connect(fa.device, dict(SETUP)), base.connect(fb.device, dict(SETUP))
    return Kinds("ruz_usb", base, a, b, lambda master, port: K.RuzUsbSerial(master, port, Host()))


def eth_kinds(request, kind):
    from host import Host
    from peers.balluff_web import FakeBalluffWeb
    from peers.ruz_master import Device, FakeRuzMaster
    request.getfixturevalue("ruz_env")
    peers = []

    def stop():
        if reg.checkBaseDriverActive(K.RuzIpBaseDriver):
            reg.removeBaseDriver(K.RuzIpBaseDriver, True)
        for peer in peers:
            peer.stop()
    request.addfinalizer(stop)
    for address in ("127.0.0.2", "127.0.0.3"):
        fake = FakeRuzMaster(address, ports=4, devices={p: Device() for p in range(4)},
                             vendorId=888 if kind == "balluff" else 0x0123)
        peers.append(fake.start())
        if kind == "balluff":
            fake.deviceId = 5328962
            peers.append(FakeBalluffWeb(2016, host=address, port=80).start())
    base = base_driver(timeout=2.0)
    a, b = base.connect("127.0.0.2"), base.connect("127.0.0.3")
    return Kinds(kind, base, a, b, lambda master, port: K.RuzIp(master, port, Host()))


def make_kinds(request, kind):
    if kind == "sim":
        k = sim_kinds(request)
    elif kind == "ruz_usb":
        k = usb_kinds(request)
    else:
        k = eth_kinds(request, kind)
    k.dir = request.getfixturevalue("tmp_path")
    return k


# --- what is compared ------------------------------------------------------------------------------------

def state(k):
    """What the registry, the base driver, the masters and the devices say."""
    out = {"base": (getattr(k.base, "_active", None), reg.checkBaseDriverActive(type(k.base))),
           "masters": sorted(reg._masters), "active": sorted(reg._openMasters),
           "ports": {addr: sorted(ports) for addr, ports in reg._ports.items()},
           "files": sorted(p.name for p in k.dir.iterdir())}
    for m in k.masters():
        out[m.address] = {"connected": m.connected(), "timer": m._eventTimer is not None,
                          "streaming": bool(m.connected() and m.isStreamingActive(1)),
                          "stream": stream_state(m),
                          "devices": [(d.connected(), id(getattr(d, "_connectedzoru", None))) for d in k.devices[m]]}
    if k.kind in ("ruz_eth", "balluff"):
        out["socket"] = k.base._udp is not None
    return out


def stream_state(m):
    """The stream's timers, its port and its file (name, open) as the master holds them."""
    timers = tuple(getattr(m, name, None) is not None for name in ("_pdTimer", "_pdStreamTimer"))
    f = getattr(m, "_pdFile", None)
    file = None if f is None else (getattr(f, "name", f), getattr(f, "closed", None))
    return timers, getattr(m, "_pdPort", None), file


def slice_of(st, master):
    """The part of a state that belongs to one master: its own entry, its registry entries and its
    stream files (named after it)."""
    address = master.address
    return (st[address], address in st["masters"], address in st["active"], st["ports"].get(address),
            [name for name in st["files"] if name.startswith(str(id(master)))])


def device_says(k, st, master, port):
    """Whether the device on `port` of `master` says connected."""
    return st[master.address]["devices"][port][0]


def from_callback(k, master, act):
    """Runs `act` once in an event callback of `master`; returns what it returned or raised, and the
    state seen in the callback just before and after it."""
    queue, done = collections.deque(), []

    def callback(port, code):
        if done:
            return
        before = state(k)
        try:
            outcome = ("returned", act())
        except M.DeruvozaException as e:
            outcome = ("refused", str(e))
        done.append(outcome + (before, state(k)))
    master.eventCheckPeriod = 0.1
    feed_events(master, queue)
    master.setEventCallback(None, callback, EventZoru())
    queue.append(1)
    assert wait_for(lambda: done, 20)
    master.setEventCallback(None, None)
    return done[0]


# --- a call from an event callback of its own master ---------------------------------------------------

def connect_own_device(k, connected):
    d = k.devices[k.a][0]
    if connected:
        k.connect_device(d)
    return lambda: k.connect_device(d)


def close_after_removal(k, how):
    # the master was taken out of the registry with force and connected again: active, not among
    # the registry's masters
    reg.removeMasterDriver(k.a.address, True)
    k.a.connect() if k.kind != "ruz_usb" else k.a.connect({"eventCollectionSize": 0})
    assert reg.checkActiveMasterDriver(k.a.address) and not reg.checkMasterDriver(k.a.address)
    return {"close": k.base.close,
            "removal": lambda: reg.removeBaseDriver(type(k.base), True),
            "disconnect": lambda: k.a.disconnect(force=True),
            "active removal": lambda: reg.removeActiveMasterDriver(k.a.address, True)}[how]


def disconnect_own_device(k):
    d = k.devices[k.a][0]
    k.connect_device(d)
    return d.disconnect


OWN = {"device connect": lambda k: connect_own_device(k, False),
       "device disconnect": disconnect_own_device,
       "master disconnect": lambda k: lambda: k.a.disconnect(force=True),
       "forced removal of the master": lambda k: lambda: reg.removeMasterDriver(k.a.address, True),
       "close": lambda k: k.base.close,
       "stream stop": lambda k: lambda: k.a.streamProcessDataStop(1),
       "connected device connect": lambda k: connect_own_device(k, True),
       "close after the master's removal": lambda k: close_after_removal(k, "close"),
       "forced removal of the kind after the master's removal": lambda k: close_after_removal(k, "removal"),
       "master disconnect after the master's removal": lambda k: close_after_removal(k, "disconnect"),
       "removal from the active masters after the master's removal":
           lambda k: close_after_removal(k, "active removal")}


def check_own_call(request, kind, case):
    k = make_kinds(request, kind)
    act = OWN[case](k)
    k.connect_device(k.devices[k.a][1])
    k.a.streamProcessDataStart(1, str(k.dir / "a.csv"), 100)
    outcome, what, before, after = from_callback(k, k.a, act)
    if outcome == "refused":
        assert after == before, what
    else:
        # allowed: it did what it says
        assert case.endswith(("device connect", "device disconnect")), (outcome, what)
        connected = not case.endswith("disconnect")
        assert device_says(k, after, k.a, 0) == connected and (0 in after["ports"][k.a.address]) == connected
        assert device_says(k, after, k.a, 1) and after[k.a.address]["streaming"]
    assert after[k.a.address]["timer"]
    k.base.close()
    assert not k.a.connected() and not k.b.connected() and k.a._eventTimer is None


@pytest.mark.parametrize("case", sorted(OWN))
@pytest.mark.parametrize("kind", ["sim", "ruz_usb"])
def test_a_call_from_its_own_masters_callback_is_refused_before_it_changes_anything(request, kind, case):
    check_own_call(request, kind, case)


@in_netns(aliases=3)
@pytest.mark.parametrize("case", sorted(OWN))
@pytest.mark.parametrize("kind", ["ruz_eth", "balluff"])
def test_an_ethernet_call_from_its_own_masters_callback_is_refused_before_it_changes_anything(request, kind,
                                                                                              case):
    check_own_call(request, kind, case)


# --- more calls from its own master's callback: a stream into a file that exists, a connect -------------

def stream_into_existing_file(k):
    k.connect_device(k.devices[k.a][0])
    path = k.dir / "kept.csv"
    path.write_text("keep me\n")
    return lambda: k.a.streamProcessDataStart(0, str(path), 100)


def master_connect(k):
    return lambda: k.a.connect() if k.kind != "ruz_usb" else k.a.connect({"eventCollectionSize": 0})


MORE = {"stream start into a file that exists": stream_into_existing_file, "master connect": master_connect}


def check_more(request, kind, case):
    k = make_kinds(request, kind)
    act = MORE[case](k)
    files_before = {p.name: p.read_bytes() for p in k.dir.iterdir()}
    outcome, what, before, after = from_callback(k, k.a, act)
    if outcome == "refused":
        assert after == before, what
        assert {p.name: p.read_bytes() for p in k.dir.iterdir()} == files_before, what
    k.base.close()
    assert not k.a.connected() and k.a._eventTimer is None


@pytest.mark.parametrize("case", sorted(MORE))
@pytest.mark.parametrize("kind", ["sim", "ruz_usb"])
def test_more_calls_from_its_own_masters_callback(request, kind, case):
    check_more(request, kind, case)


@in_netns(aliases=3)
@pytest.mark.parametrize("case", sorted(MORE))
@pytest.mark.parametrize("kind", ["ruz_eth", "balluff"])
def test_more_ethernet_calls_from_its_own_masters_callback(request, kind, case):
    check_more(request, kind, case)


# --- a close that waits for the callback of a master the registry lists active only ---------------------

@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt here even where the test run started with SIGINT ignored."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


def check_ctrl_c_in_close(request, kind):
    """The close waits for the running callback of a master that was removed with force and
    connected again; Ctrl-C ends that wait, and the callback's return ends the rest (before: nothing
    was closed, and the timers kept the program from exiting). A RUZ Ethernet or Balluff close that
    Ctrl-C ends closes all at once."""
    k = make_kinds(request, kind)
    close_after_removal(k, "close")
    queue = collections.deque()
    feed_events(k.a, queue)
    k.a.eventCheckPeriod = 0.05
    started, release = threading.Event(), threading.Event()

    def callback(port, code):
        if not started.is_set():
            started.set()
            release.wait(20)
    k.a.setEventCallback(None, callback, EventZoru())
    queue.append(1)
    assert started.wait(10)
    threading.Timer(0.5, _thread.interrupt_main).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            k.base.close()
    finally:
        release.set()
    if kind in ("ruz_eth", "balluff"):
        assert k.base._udp is None
    assert not k.base.isValid()
    # nothing running, nothing open: the masters' timers ended, the registry lets go of them
    assert wait_for(lambda: not k.a.connected() and k.a._eventTimer is None and not k.b.connected(), 5)
    assert not reg.checkActiveMasterDriver(k.a.address)
    k.base.close()
    assert not k.a.connected() and k.a._eventTimer is None and not k.b.connected()
    assert not reg.checkActiveMasterDriver(k.a.address)


def test_ctrl_c_ends_a_close_that_waits_for_an_active_only_masters_callback(request, ctrl_c_raises):
    check_ctrl_c_in_close(request, "ruz_usb")


@in_netns(aliases=3)
@pytest.mark.parametrize("kind", ["ruz_eth", "balluff"])
def test_ctrl_c_ends_an_ethernet_close_that_waits_for_an_active_only_masters_callback(request, kind, ctrl_c_raises):
    check_ctrl_c_in_close(request, kind)


# --- a callback that hands its call to a thread of its own and waits for it ------------------------------

@pytest.mark.parametrize("host_call", ["disconnect", "close"])
@pytest.mark.parametrize("kind", ["sim", "ruz_usb"])
def test_a_callbacks_worker_thread_and_the_hosts_call_wait_for_each_other_until_ctrl_c(request, kind, host_call, ctrl_c_raises):
    # a's callback hands b's disconnect to a worker and joins it, while the host's call on a holds the
    # lifecycle lock and waits for the callback: Ctrl-C ends the host's wait, then the registry and
    # the masters agree (an interrupted close has ended them all: the worker's disconnect then finds
    # b disconnected), and a later close does what is left
    from test_lock_order import race_the_callback
    k = make_kinds(request, kind)
    done = []

    def disconnect_b():
        try:
            k.b.disconnect(force=True)
            done.append("ok")
        except M.DriverException as e:
            done.append(type(e).__name__ if host_call == "close" else repr(e))

    def act():
        worker = threading.Thread(target=disconnect_b, daemon=True)
        worker.start()
        worker.join()
    queue = collections.deque()
    feed_events(k.a, queue)
    outcomes = race_the_callback(k.a, "callback waits first", lambda: queue.append(1), act)
    running = [True]
    threading.Timer(2.5, lambda: running[0] and _thread.interrupt_main()).start()
    try:
        {"disconnect": lambda: k.a.disconnect(force=True), "close": k.base.close}[host_call]()
    except KeyboardInterrupt:
        pass
    finally:
        running[0] = False
    assert wait_for(lambda: outcomes and done, 20), (outcomes, done)
    for m in k.masters():
        assert wait_for(lambda: (reg.checkActiveMasterDriver(m.address)
                                 and reg.getActiveMasterDriver(m.address) is m) == m.connected(), 5), m.address
        assert (m._eventTimer is not None) == m.connected(), m.address
    k.base.close()
    assert not k.a.connected() and not k.b.connected() and k.a._eventTimer is None and k.b._eventTimer is None
    assert not reg.checkBaseDriverActive(type(k.base))


# --- calls from the callbacks of two masters, each on the other's master, at the same moment -------------
# Each callback holds its own master's lock and asks for the other's: one of the two waits closes a
# cycle and is refused. Whichever it is, it comes before its call changed anything.

def run_mutual(k, act_a, act_b):
    """a's callback runs act_a and b's callback act_b, both once, after they met at a barrier."""
    barrier = threading.Barrier(2, timeout=20)
    results = {}

    def callback_of(name, act):
        def callback(port, code):
            if name in results:
                return
            results[name] = None
            barrier.wait()
            try:
                results[name] = ("returned", act())
            except M.DeruvozaException as e:
                results[name] = ("refused", str(e))
        return callback
    for name, m, act in (("a", k.a, act_a), ("b", k.b, act_b)):
        queue = collections.deque()
        m.eventCheckPeriod = 0.1
        feed_events(m, queue)
        m.setEventCallback(None, callback_of(name, act), EventZoru())
        queue.append(1)
    assert wait_for(lambda: all(results.get(n) for n in "ab"), 30), results
    for m in k.masters():
        if m.connected():
            m.setEventCallback(None, None)
    return results


def connected_device_0(k, target):
    k.connect_device(k.devices[target][0])
    return lambda: k.connect_device(k.devices[target][0])


def disconnect_device_0(k, target):
    k.connect_device(k.devices[target][0])
    return k.devices[target][0].disconnect


def restart_stream(k, target):
    """The target's stream stopped; the call starts it again into a new file."""
    target.streamProcessDataStop(1)
    return lambda: target.streamProcessDataStart(1, str(k.dir / ("%s-again.csv" % id(target))), 100)


def streams(on):
    return lambda k, target, st: st[target.address]["streaming"] == on


def device_0_is(connected):
    return lambda k, target, st: (device_says(k, st, target, 0) == connected
                                  and (0 in st["ports"][target.address]) == connected)


def master_gone(registered):
    return lambda k, target, st: (not st[target.address]["connected"] and not st[target.address]["timer"]
                                  and (target.address in st["masters"]) == registered
                                  and target.address not in st["active"])


# case: (what the callback of the other master does to `target`, what it left when it returned)
OTHER = {"device connect": (lambda k, target: lambda: k.connect_device(k.devices[target][0]), device_0_is(True)),
         "connected device connect": (connected_device_0, device_0_is(True)),
         "device disconnect": (disconnect_device_0, device_0_is(False)),
         "master disconnect": (lambda k, target: lambda: target.disconnect(force=True), master_gone(True)),
         "forced removal of the master": (lambda k, target: lambda: reg.removeMasterDriver(target.address, True),
                                          master_gone(False)),
         "simulated master removal": (lambda k, target: lambda: k.base.removeSimMasterDriver(target.address, True),
                                      master_gone(False)),
         "disconnect of the streaming device": (
             lambda k, target: k.devices[target][1].disconnect,
             lambda k, target, st: not device_says(k, st, target, 1) and not st[target.address]["streaming"]),
         "stream start": (restart_stream, streams(True)),
         "stream stop": (lambda k, target: lambda: target.streamProcessDataStop(1), streams(False))}


def check_other_masters_call(request, kind, case):
    k = make_kinds(request, kind)
    make, returned_ok = OTHER[case]
    for m in k.masters():
        k.connect_device(k.devices[m][1])
        m.streamProcessDataStart(1, str(k.dir / ("%s.csv" % id(m))), 100)
    on_b, on_a = make(k, k.b), make(k, k.a)
    before = state(k)
    results = run_mutual(k, on_b, on_a)
    after = state(k)
    for name, target in (("a", k.b), ("b", k.a)):
        outcome = results[name]
        if outcome[0] == "refused":
            assert slice_of(after, target) == slice_of(before, target), (name, outcome)
        else:
            assert returned_ok(k, target, after), (name, outcome, after)
    k.base.close()
    assert not k.a.connected() and not k.b.connected() and k.a._eventTimer is None and k.b._eventTimer is None


@pytest.mark.parametrize("kind, case", [(kind, case) for kind in ("sim", "ruz_usb") for case in sorted(OTHER)
                                        if kind == "sim" or case != "simulated master removal"])
def test_a_call_from_another_masters_callback_is_refused_before_it_changes_anything(request, kind, case):
    check_other_masters_call(request, kind, case)


@in_netns(aliases=3)
@pytest.mark.parametrize("case", sorted(set(OTHER) - {"simulated master removal"}))
@pytest.mark.parametrize("kind", ["ruz_eth", "balluff"])
def test_an_ethernet_call_from_another_masters_callback_is_refused_before_it_changes_anything(request, kind, case):
    check_other_masters_call(request, kind, case)


# --- a call from a callback while the host closes the base driver ----------------------------------------

def b_device_connect(k):
    return lambda: k.connect_device(k.devices[k.b][0])


def b_disconnect(k):
    return lambda: k.b.disconnect(force=True)


def b_connect_after_disconnect(k):
    k.b.disconnect(force=True)
    return lambda: k.b.connect()


def sim_master_removal(k):
    return lambda: k.base.removeSimMasterDriver("b", True)


def b_forced_removal(k):
    return lambda: reg.removeMasterDriver(k.b.address, True)


def b_connected_device_connect(k):
    k.connect_device(k.devices[k.b][0])
    return b_device_connect(k)


DURING_CLOSE = {"device connect": b_device_connect, "connected device connect": b_connected_device_connect,
                "master disconnect": b_disconnect,
                "master connect": b_connect_after_disconnect, "forced removal": b_forced_removal,
                "simulated master removal": sim_master_removal}


def check_call_during_close(request, kind, case, order):
    from test_lock_order import CALLBACK_REFUSED, race_the_callback
    k = make_kinds(request, kind)
    act = DURING_CLOSE[case](k)
    if k.b.connected():
        k.connect_device(k.devices[k.b][1])
        k.b.streamProcessDataStart(1, str(k.dir / "b.csv"), 100)
    seen = []

    def call():
        seen.append(state(k))
        try:
            act()
        finally:
            seen.append(state(k))
    queue = collections.deque()
    feed_events(k.a, queue)
    outcomes = race_the_callback(k.a, order, lambda: queue.append(1), call)
    k.base.close()      # never refused
    assert wait_for(lambda: outcomes, 20)
    assert outcomes[0] is not None and outcomes[0].startswith(CALLBACK_REFUSED), outcomes
    assert seen[1] == seen[0]
    assert not k.a.connected() and k.a._eventTimer is None
    assert not k.b.connected() and k.b._eventTimer is None and not reg.checkBaseDriverActive(type(k.base))


@pytest.mark.parametrize("order", ["callback waits first", "host waits first"])
@pytest.mark.parametrize("kind, case", [(kind, case) for kind in ("sim", "ruz_usb") for case in sorted(DURING_CLOSE)
                                        if kind == "sim" or case != "simulated master removal"])
def test_a_callbacks_call_during_the_hosts_close_is_refused_before_it_changes_anything(request, kind, case,
                                                                                       order):
    check_call_during_close(request, kind, case, order)


@in_netns(aliases=3)
@pytest.mark.parametrize("order", ["callback waits first", "host waits first"])
@pytest.mark.parametrize("case", sorted(set(DURING_CLOSE) - {"simulated master removal"}))
@pytest.mark.parametrize("kind", ["ruz_eth", "balluff"])
def test_an_ethernet_callbacks_call_during_the_hosts_close_is_refused_before_it_changes_anything(
        request, kind, case, order):
    check_call_during_close(request, kind, case, order)
