"""A base driver's close (or a forced removal of its kind) and a master's disconnect against
connects and disconnects of masters and devices, on every kind of master.

A hook on the master class holds one thread inside its window until the other has done its step;
where the driver orders the two, the other waits for the held thread instead, which the hook sees
(a thread asks for the base driver's lifecycle lock) or its bounded wait ends. Either way every
caller sees a result or the library's own error, what the registry lists and what the objects say
agree, and a new base driver can connect the same master again. The RUZ Ethernet kinds bind fixed
UDP ports: they run in a network namespace.
"""

import contextlib
import re
import threading
import types

import pytest
import serial
import serial.tools.list_ports

import netns
from framework_doubles import RecordingLogger
from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

reg = K.DoriDeruRivido.commonDrivers


@contextlib.contextmanager
def ifm_ip(monkeypatch):
    from peers.ifm_master import IOLINK, Device, HttpIfmMaster, IfmModel, Port
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=RecordingLogger()))
    with HttpIfmMaster(IfmModel([Port(IOLINK, Device()), Port()])) as fake:
        yield (lambda: K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1"}),
               fake.address, None, "getMasterInfo")


@contextlib.contextmanager
def ifm_usb(monkeypatch):
    from peers.ifm_master import IOLINK, Device, IfmModel, Port, UsbIfmMaster
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=RecordingLogger()))
    with UsbIfmMaster(IfmModel([Port(IOLINK, Device()), Port()])) as fake:
        info = types.SimpleNamespace(device=fake.device, name="x", vid=0x2630, pid=0x1060, serial_number="A1",
                                     manufacturer="ifm", description="ifm IO-Link USB Master", product="AL1060")
        monkeypatch.setattr(serial.tools.list_ports, "comports", lambda *a, **k: [info])
        yield K.IfmUsbSerialBaseDriver, fake.device, {}, "getMasterInfo"


@contextlib.contextmanager
def ruz_usb(monkeypatch):
    from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster, patch_ports
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=RecordingLogger()))
    fake = FakeRuzUsbMaster(devices={0: FakeDevice()})
    try:
        patch_ports(monkeypatch, [fake.listing()])
        yield (K.RuzUsbSerialBaseDriver, fake.device, {"eventCollectionSize": 0},
               "getMasterInfo")
    finally:
        fake.close()


@contextlib.contextmanager
def sim(monkeypatch):
    import sim_doubles
    monkeypatch.setattr(K, "Sim", sim_doubles.SimDevice)
    monkeypatch.setattr(M.CommonDriverManager, "zoru", sim_doubles.HostMain())
    monkeypatch.setattr(K.DoriDeruRivido, "_basemaster", None)
    yield lambda: K.SimBaseDriver(None, {"eventCollectionSize": 0}), "sim", None, "getPortModes"


@contextlib.contextmanager
def ruz_eth(monkeypatch, vendorId=1):
    from peers.ruz_master import FakeRuzMaster
    from ruz_eth_support import HostObject, base_driver
    monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(RecordingLogger(11)))
    with FakeRuzMaster("127.0.0.2", vendorId=vendorId):
        yield lambda: base_driver(timeout=0.3), "127.0.0.2", None, "getMasterInfo"


@contextlib.contextmanager
def balluff(monkeypatch):
    from peers.balluff_web import FakeBalluffWeb
    with FakeBalluffWeb(2016, host="127.0.0.2", port=80), ruz_eth(monkeypatch, vendorId=888) as kind:
        yield kind


def master_of(base, address, options, connect):
    if isinstance(base, K.SimBaseDriver):
        m = base.getSimMasterDrivers(address)
        if connect:
            m.connect()
        return m
    return base.connect(address, options) if connect else base.getMaster(address, options)


def outcome(call):
    """None when `call` returned, else what it raised."""
    try:
        call()
    except BaseException as e:  # noqa: B036 - every kind of failure is what the test looks at
        return e
    return None


def ender(base, how):
    """The end of a base driver: its close, or a forced removal of its kind from the registry."""
    if how == "close":
        return base.close
    return lambda: reg.removeBaseDriver(type(base), force=True)


def race(monkeypatch, kind, name, end="close"):
    make_base, address, options, point = kind
    base = make_base()
    m = master_of(base, address, options, connect=name != "connect")
    if name == "disconnect":
        point = "_disconnectDefault"
    cls = type(m)
    real = getattr(cls, point)
    reached, closed = threading.Event(), threading.Event()

    def hook(self, *args, **kw):
        result = real(self, *args, **kw)
        if threading.current_thread().name == "racer" and not reached.is_set():
            reached.set()
            closed.wait(2)
        return result
    monkeypatch.setattr(cls, point, hook)
    seen = {}
    call = (lambda: m.connect(options)) if name == "connect" else m.disconnect
    t = threading.Thread(target=lambda: seen.setdefault(name, outcome(call)), name="racer")
    t.start()
    assert reached.wait(10)
    seen["close"] = outcome(ender(base, end))
    closed.set()
    t.join(30)
    assert not t.is_alive()
    monkeypatch.setattr(cls, point, real)
    return m, seen


def after_close(kind):
    make_base, address, options, _ = kind
    base = make_base()
    m = master_of(base, address, options, connect=False)
    base.close()
    return m, {"connect": outcome(lambda: m.connect(options)), "request": outcome(lambda: m.getPortMode(0))}


def check(kind, m, seen):
    make_base, address, options, _ = kind
    assert seen.pop("close", None) is None
    for what, err in seen.items():
        # a result, or the library's own error: never the registry's KeyError or another bare one
        assert err is None or isinstance(err, M.DeruvozaException), (what, repr(err))
    assert not m.connected()
    assert getattr(m, "handle", None) is None
    assert not reg.checkMasterDriver(address) and not reg.checkActiveMasterDriver(address)
    # the address is free for a new base driver and its master
    again = make_base()
    try:
        fresh = master_of(again, address, options, connect=False)
        assert fresh is not m and reg.getMasterDriver(address) is fresh
    finally:
        again.close()


KINDS = [ifm_ip, ifm_usb, ruz_usb, sim]


@contextlib.contextmanager
def kind_of(monkeypatch, kind):
    # a vendor table of our own: the shipped one is the vendor-table tests' business
    monkeypatch.setattr(K.DavaVodoriDadizi, "_readVendorList", staticmethod(lambda: None))
    monkeypatch.setattr(K.DavaVodoriDadizi, "_vendors", {})
    try:
        with kind(monkeypatch) as k:
            yield k
    finally:
        # what a failed check left behind must not reach the next test
        for cls in (K.IfmIpBaseDriver, K.IfmUsbSerialBaseDriver, K.RuzUsbSerialBaseDriver, K.SimBaseDriver,
                    K.RuzIpBaseDriver):
            while reg.checkBaseDriverActive(cls):
                reg.removeBaseDriver(cls, force=True)


@pytest.mark.parametrize("end", ["close", "removal"])
@pytest.mark.parametrize("name", ["connect", "disconnect"])
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_close_racing_a_connect_or_disconnect(monkeypatch, kind, name, end):
    with kind_of(monkeypatch, kind) as k:
        check(k, *race(monkeypatch, k, name, end))


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_connect_and_requests_after_close(monkeypatch, kind):
    with kind_of(monkeypatch, kind) as k:
        check(k, *after_close(k))


@pytest.mark.parametrize("end", ["close", "removal"])
@pytest.mark.parametrize("name", ["connect", "disconnect"])
@pytest.mark.parametrize("kind", [ruz_eth, balluff], ids=lambda k: k.__name__)
@netns.in_netns(aliases=2)
def test_close_racing_an_ethernet_connect_or_disconnect(monkeypatch, kind, name, end):
    with kind_of(monkeypatch, kind) as k:
        check(k, *race(monkeypatch, k, name, end))


@pytest.mark.parametrize("held_close", [False, True], ids=["", "close-held"])
@pytest.mark.parametrize("kind", [ifm_usb, ruz_usb], ids=lambda k: k.__name__)
def test_a_connect_racing_a_close_never_shares_its_port(monkeypatch, kind, held_close):
    # a new base driver connects the same device while a connect of the closed one still holds
    # its port: the device never has two port objects, which would take each other's bytes.
    # "close-held": the racer's close of its port is held once its descriptors are out of the port
    # object, not yet closed (the port says it is closed, the device's lock is still held); the
    # new master waits for that close too, and is not refused as if another program held the device
    from usb_setup import held
    with kind_of(monkeypatch, kind) as k:
        make_base, address, options, point = k
        # the kinds' default time-outs: no request of the racer ends before its answer, and the new
        # master's wait for the racer's port outlasts the racer's connect on a starved machine
        base = make_base()
        m = master_of(base, address, options, connect=False)
        seen = []
        real_open = serial.Serial

        def counting(*args, **kw):
            seen.append(held(address))
            return real_open(*args, **kw)
        monkeypatch.setattr(serial, "Serial", counting)
        if held_close:
            opened, real_port_open = threading.Event(), real_open.open

            def port_open(self):
                try:
                    return real_port_open(self)
                finally:
                    if threading.current_thread().name != "racer":
                        opened.set()

            def holding(self, name, value):
                object.__setattr__(self, name, value)
                taken = self.__dict__.get("fd", -1) is None  # made and opened, its descriptors taken out
                if (name, value) == ("is_open", False) and taken and threading.current_thread().name == "racer":
                    opened.wait(0.5)  # an open of the new master meanwhile ends the hold once it has ended
            monkeypatch.setattr(real_open, "open", port_open)
            monkeypatch.setattr(real_open, "__setattr__", holding, raising=False)
        cls = type(m)
        real = getattr(cls, point)
        reached, closed = threading.Event(), threading.Event()

        def hook(self, *args, **kw):
            if threading.current_thread().name == "racer" and not reached.is_set():
                reached.set()
                closed.wait(5)
            return real(self, *args, **kw)
        monkeypatch.setattr(cls, point, hook)
        racer = {}
        t = threading.Thread(target=lambda: racer.setdefault("connect", outcome(lambda: m.connect(options))),
                             name="racer")
        t.start()
        assert reached.wait(10)
        assert outcome(base.close) is None
        closed.set()
        again = make_base()
        try:
            fresh = master_of(again, address, options, connect=False)   # while the racer still runs
            t.join(30)
            assert not t.is_alive()
            err = racer["connect"]
            assert err is None or isinstance(err, M.DeruvozaException), repr(err)
            assert seen and max(seen) == 1, seen      # the fake's own end only, at every open
            assert reg.getMasterDriver(address) is fresh and fresh.getCachedMasterInfo()
        finally:
            again.close()
        assert not m.connected() and m.handle is None


# --- device drivers against their master's disconnect and their base driver's end ----------------

DEVICE = {"activatePorts": "off"}  # a device connect that leaves the port's mode alone


class Watched:
    """A base driver's lifecycle lock that tells when a thread finds it taken and waits."""

    def __init__(self, lock):
        self._lock, self.waiting = lock, threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if self._lock.acquire(False):
            return True
        self.waiting.set()
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    def locked(self):
        return self._lock.locked()


def device_race(monkeypatch, kind, window, end):
    """A device connect of another thread meets the master's unforced disconnect (`end`
    "disconnect"), the base driver's close or a forced removal of its kind: it lands inside the
    master's disconnect, after its check for devices (`window` "disconnect"), or the master goes
    while the connect's page-1 read is under way (`window` "page 1")."""
    make_base, address, options, _ = kind
    base = make_base()
    m = master_of(base, address, options, connect=True)
    dev = m.getDriverType()(m, 0, Host())
    lifecycle = Watched(base._lifecycleLock)
    base._lifecycleLock = lifecycle
    cls = type(m)
    seen, reached, ended = {}, threading.Event(), threading.Event()

    def connect_device():
        seen["device"] = outcome(lambda: dev.connect(DEVICE))
        ended.set()
    racer = threading.Thread(target=connect_device, name="racer")
    point = "_disconnectDefault" if window == "disconnect" else "readPage1"
    real = getattr(cls, point)

    def hook(self, *args, **kw):
        result = real(self, *args, **kw)
        if window == "disconnect" and not args[0:1] == (None,):
            return result  # a device's own release
        if window == "disconnect" and not reached.is_set():
            # the device connect runs to its end, or until it waits for the disconnect
            reached.set()
            racer.start()
            for _ in range(200):
                if ended.wait(0.05) or lifecycle.waiting.is_set():
                    break
        elif window == "page 1" and threading.current_thread() is racer and not reached.is_set():
            reached.set()
            done.wait(10)
        return result
    monkeypatch.setattr(cls, point, hook)
    done = threading.Event()
    if window == "page 1":
        racer.start()
        assert reached.wait(10)
    stop = (lambda: m.disconnect()) if end == "disconnect" else ender(base, end)
    seen["end"] = outcome(stop)
    done.set()
    racer.join(30)
    assert reached.is_set() and not racer.is_alive()
    monkeypatch.setattr(cls, point, real)
    base._lifecycleLock = lifecycle._lock
    return base, m, dev, seen


def check_device_race(kind, base, m, dev, seen):
    make_base, address, options, _ = kind
    assert seen["end"] is None, repr(seen["end"])
    # the connect came too late: the library's error, and nothing registered
    assert isinstance(seen["device"], M.MasterNotConnectedException), repr(seen["device"])
    assert not m.connected() and not dev.connected()
    assert not reg.checkActiveMasterDriver(address) and reg.getPorts(address) == {}
    if base.isValid():
        # the master and its device connect again
        m.connect(options)
        assert dev.connect(DEVICE) and reg.getPorts(address) == {0: dev}
        dev.disconnect()
        m.disconnect()
        base.close()
    check(kind, m, {})


DEVICE_RACES = [("disconnect", "disconnect"), ("page 1", "disconnect"), ("disconnect", "close"),
                ("page 1", "removal")]


@pytest.mark.parametrize("window, end", DEVICE_RACES)
@pytest.mark.parametrize("kind", [ifm_ip, ifm_usb, ruz_usb], ids=lambda k: k.__name__)
def test_device_connect_racing_its_masters_end(monkeypatch, kind, window, end):
    with kind_of(monkeypatch, kind) as k:
        check_device_race(k, *device_race(monkeypatch, k, window, end))


@pytest.mark.parametrize("window, end", DEVICE_RACES)
@pytest.mark.parametrize("kind", [ruz_eth, balluff], ids=lambda k: k.__name__)
@netns.in_netns(aliases=2)
def test_ethernet_device_connect_racing_its_masters_end(monkeypatch, kind, window, end):
    with kind_of(monkeypatch, kind) as k:
        check_device_race(k, *device_race(monkeypatch, k, window, end))


def second_driver_of_a_port(kind):
    """A device driver connected on port 0, and a second one made for port 0 that never connected
    and is told to disconnect: the registry keeps the first one, and the master stays busy."""
    make_base, address, options, _ = kind
    base = make_base()
    m = master_of(base, address, options, connect=True)
    first, second = (m.getDriverType()(m, 0, Host()) for _ in range(2))
    first.connect(DEVICE)
    err = outcome(second.disconnect)
    # the USB drivers have nothing to release while not connected; the others refuse as for a
    # port nobody holds
    assert err is None or (isinstance(err, M.DriverException)
                           and re.fullmatch(r"Port 0 not available for .*\.", err.args[0])), repr(err)
    assert reg.getPorts(address) == {0: first} and first.connected() and not second.connected()
    with pytest.raises(M.DeruvozaException, match="has active connections to devices"):
        m.disconnect()
    assert m.connected() and first.connected()
    first.disconnect()
    m.disconnect()
    assert reg.getPorts(address) == {}
    base.close()


@pytest.mark.parametrize("kind", [ifm_ip, ifm_usb, ruz_usb], ids=lambda k: k.__name__)
def test_a_second_driver_of_a_port_never_releases_the_first(monkeypatch, kind):
    with kind_of(monkeypatch, kind) as k:
        second_driver_of_a_port(k)


@pytest.mark.parametrize("kind", [ruz_eth, balluff], ids=lambda k: k.__name__)
@netns.in_netns(aliases=2)
def test_a_second_ethernet_driver_of_a_port_never_releases_the_first(monkeypatch, kind):
    with kind_of(monkeypatch, kind) as k:
        second_driver_of_a_port(k)


REMOVAL_RACES = [("removal", "removal"), ("removal", "close"), ("unforced removal", "close"),
                 ("close", "unforced removal"), ("close", "removal")]


def removal_race(monkeypatch, kind, first, second):
    """A registry removal of a connected master against another removal of it or its base driver's
    close: the thread of `first` stops in its first look at the master's connected state (a
    close: in its first look at the master's kind once the master is disconnected, which the
    registry makes between the master's active entry and its entry) until `second` has run to its
    end on this thread."""
    make_base, address, options, _ = kind
    base = make_base()
    m = master_of(base, address, options, connect=True)
    calls = {"removal": lambda: reg.removeMasterDriver(address, True),
             "unforced removal": lambda: reg.removeMasterDriver(address), "close": base.close}
    cls = type(m)
    point = "getBaseDriverType" if first == "close" else "connected"
    real, connected = getattr(cls, point), cls.connected
    reached, done = threading.Event(), threading.Event()

    def hook(*args, **kw):
        if (threading.current_thread().name == "racer" and not reached.is_set()
                and (first != "close" or not connected(m))):
            reached.set()
            done.wait(10)
        return real(*args, **kw)
    # the kind's method is a static one; the hook passes through once it held the thread
    monkeypatch.setattr(cls, point, staticmethod(hook) if first == "close" else hook)
    seen = {}
    t = threading.Thread(target=lambda: seen.setdefault(first, outcome(calls[first])), name="racer")
    t.start()
    assert reached.wait(10)
    seen["second " + second] = outcome(calls[second])
    done.set()
    t.join(30)
    assert not t.is_alive()
    return base, m, seen


def check_removal_race(kind, base, m, seen):
    for what, err in seen.items():
        # the close completes; a removal completes or raises the library's error, never the
        # registry's KeyError
        assert err is None or ("close" not in what and isinstance(err, M.DeruvozaException)), (what, repr(err))
    assert not m.connected()
    assert not reg.checkMasterDriver(kind[1]) and not reg.checkActiveMasterDriver(kind[1])
    if base.isValid():
        base.close()
    check(kind, m, {})


@pytest.mark.parametrize("first, second", REMOVAL_RACES)
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_master_removal_racing_a_removal_or_close(monkeypatch, kind, first, second):
    with kind_of(monkeypatch, kind) as k:
        check_removal_race(k, *removal_race(monkeypatch, k, first, second))


@pytest.mark.parametrize("first, second", REMOVAL_RACES)
@pytest.mark.parametrize("kind", [ruz_eth, balluff], ids=lambda k: k.__name__)
@netns.in_netns(aliases=2)
def test_ethernet_master_removal_racing_a_removal_or_close(monkeypatch, kind, first, second):
    with kind_of(monkeypatch, kind) as k:
        check_removal_race(k, *removal_race(monkeypatch, k, first, second))


# --- a removal under way while the next driver takes the address ---------------------------------

REAL_SIM = K.Sim  # the sim fixture puts a double in its place; the device here is the real driver


def device_on(base, m):
    if isinstance(base, K.SimBaseDriver):
        from host import ZoruDevice
        d = ZoruDevice()
        d._simdrv = d._dev = REAL_SIM(m, 1, d, base)
        return d._dev
    return m.getDriverType()(m, 0, Host())


def removal_beside_the_next_driver(monkeypatch, kind):
    """A forced removal of a connected master (another thread) has seen it connected when the main
    thread closes its base driver and at once makes the next one, whose master of the same address
    connects with a device. The removal then goes on: it ends what it found, never the new master,
    its device or its port's entry."""
    make_base, address, options, _ = kind
    base = make_base()
    m = master_of(base, address, options, connect=True)
    cls = type(m)
    real = cls.connected
    reached, done = threading.Event(), threading.Event()

    def hook(self, *args, **kw):
        result = real(self, *args, **kw)
        if threading.current_thread().name == "racer" and self is m and not reached.is_set():
            reached.set()
            done.wait(10)
        return result
    monkeypatch.setattr(cls, "connected", hook)
    seen = {}
    t = threading.Thread(target=lambda: seen.setdefault("removal", outcome(lambda: reg.removeMasterDriver(address, True))),
                         name="racer")
    t.start()
    try:
        assert reached.wait(10)
        assert outcome(base.close) is None
        again = make_base()
        m2 = master_of(again, address, options, connect=True)
        dev = device_on(again, m2)
        dev.connect(DEVICE)
    finally:
        done.set()
        t.join(30)
    assert not t.is_alive()
    monkeypatch.setattr(cls, "connected", real)
    err = seen["removal"]
    assert err is None or isinstance(err, M.DeruvozaException), repr(err)
    assert not m.connected() and m2.connected() and dev.connected()
    assert reg.getMasterDriver(address) is m2 and reg.getActiveMasterDriver(address) is m2
    assert reg.getPorts(address) == {dev.port: dev}
    dev.disconnect()
    again.close()


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_a_removal_ends_the_master_it_found_not_the_next_one(monkeypatch, kind):
    with kind_of(monkeypatch, kind) as k:
        removal_beside_the_next_driver(monkeypatch, k)


@pytest.mark.parametrize("kind", [ruz_eth, balluff], ids=lambda k: k.__name__)
@netns.in_netns(aliases=2)
def test_an_ethernet_removal_ends_the_master_it_found_not_the_next_one(monkeypatch, kind):
    with kind_of(monkeypatch, kind) as k:
        removal_beside_the_next_driver(monkeypatch, k)


class HeldAtStreamStop(RecordingLogger):
    """Holds thread `racer` at the warning line of a disconnect's stream stop until `go` is set."""

    def __init__(self):
        super().__init__()
        self.reached, self.go = threading.Event(), threading.Event()

    def warning(self, msg, *args):
        self.lines.append(("warning", msg % args))
        if (threading.current_thread().name == "racer" and "Disconnecting while streaming" in msg
                and not self.reached.is_set()):
            self.reached.set()
            self.go.wait(10)


@pytest.mark.parametrize("other", ["device disconnect", "forced removal"])
def test_a_sim_devices_disconnect_beside_the_next_driver_leaves_the_next_port(monkeypatch, tmp_path, other):
    # A simulated device's disconnect (its own, or a forced removal's of its master) on another
    # thread is held at its port's stream stop while the main thread closes the base driver and at
    # once makes the next one, whose master of the same address has a device on the same port. The
    # held disconnect then ends its own device only. (Before: it unlisted the next device's port by
    # address; the next master's plain disconnect went through under its connected device.)
    with kind_of(monkeypatch, sim) as (make_base, address, options, _):
        logger = HeldAtStreamStop()
        monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=logger))

        def world():
            base = make_base()
            m = master_of(base, address, options, connect=True)
            dev = device_on(base, m)
            dev.connect()
            m.streamProcessDataStart(dev.port, str(tmp_path / ("%d.tsv" % id(m))), 50, timedSampling=False)
            return base, m, dev
        base, m, dev = world()
        call = dev.disconnect if other == "device disconnect" else lambda: reg.removeMasterDriver(address, True)
        seen = {}
        t = threading.Thread(target=lambda: seen.setdefault(other, outcome(call)), name="racer")
        t.start()
        try:
            assert logger.reached.wait(10)
            assert outcome(base.close) is None
            again, m2, dev2 = world()
            assert t.is_alive()  # still held: the next driver was made inside the window
        finally:
            logger.go.set()
            t.join(30)
        assert seen[other] is None and not dev.connected()
        assert reg.getPorts(address) == {dev2.port: dev2} and dev2.connected()
        with pytest.raises(M.DeruvozaException, match="has active connections to devices"):
            m2.disconnect()
        assert m2.connected()
        dev2.disconnect()
        again.close()
        assert not dev2.connected()


# --- a device connect that a Ctrl-C'd close refuses at its last step ------------------------------

class HeldOnce:
    """A master's lock whose next acquire on thread `racer`, once `armed`, waits for `go` first."""

    def __init__(self, lock):
        self._lock, self.armed, self.reached, self.go = lock, False, threading.Event(), threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if self.armed and threading.current_thread().name == "racer" and not self.reached.is_set():
            self.reached.set()
            self.go.wait(10)
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    def locked(self):
        return self._lock.locked()


def device_connect_beside_a_ctrl_c_close(monkeypatch, kind):
    """A device connect (another thread) has its port registered and waits for the master's lock to
    count its duration, holding the base driver's lifecycle lock; the main thread's close waits for
    that, and a Ctrl-C cuts the wait: the close ends the driver, and the connect is refused at its
    last step. The device says what the registry says: not connected; its own disconnect leaves it
    so. (The USB kinds' close cut short in that wait leaves the driver as it was.)"""
    from test_ruz_eth_interrupted import interrupted
    make_base, address, options, _ = kind
    base = make_base()
    m = master_of(base, address, options, connect=True)
    dev = m.getDriverType()(m, 0, Host())
    held = HeldOnce(m._threadLock)
    m._threadLock = held
    real_add = M.CommonDriverManager.addPort

    def add(self, *args):
        real_add(self, *args)
        if threading.current_thread().name == "racer":
            held.armed = True
    monkeypatch.setattr(M.CommonDriverManager, "addPort", add)
    seen = {}
    t = threading.Thread(target=lambda: seen.setdefault("device", outcome(lambda: dev.connect(DEVICE))),
                         name="racer")
    t.start()
    try:
        assert held.reached.wait(10)
        raised, _ = interrupted(base.close, 0.2)
    finally:
        held.go.set()
        t.join(30)
    assert not t.is_alive() and raised
    assert not base.isValid()
    assert isinstance(seen["device"], M.DeruvozaException), repr(seen["device"])
    assert not m.connected() and not dev.connected()
    err = outcome(dev.disconnect)
    assert err is None or isinstance(err, M.DeruvozaException), repr(err)
    assert not dev.connected() and reg.getPorts(address) == {}
    check(kind, m, {})


@pytest.mark.parametrize("kind", [ruz_eth, balluff], ids=lambda k: k.__name__)
@netns.in_netns(aliases=2)
def test_an_ethernet_device_connect_refused_by_a_ctrl_c_close_says_not_connected(monkeypatch, kind):
    with kind_of(monkeypatch, kind) as k:
        device_connect_beside_a_ctrl_c_close(monkeypatch, k)
