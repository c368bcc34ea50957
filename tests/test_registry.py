import collections
import re

import pytest

from orvelle.base import Marrowby as M
from fakes import (CallLog, FakeDevice, FakeMaster, FakeZoru, FakeZoruMaster,
                   base_driver_class)

CDM = M.CommonDriverManager
DriverException = M.DriverException


@pytest.fixture
def zoru():
    z = FakeZoru()
    CDM.zoru = z
    yield z
    CDM.zoru = None


@pytest.fixture
def reg():
    assert CDM.zoru is None
    return CDM()


@pytest.fixture
def log():
    return CallLog()


def refused(text):
    return pytest.raises(DriverException, match="^" + re.escape(text) + "$")


def state(reg):
    """A deep snapshot of the registry's tables (lists and dicts copied, drivers kept)."""
    def copy(v):
        if isinstance(v, dict):
            return {k: copy(x) for k, x in v.items()}
        return list(v) if isinstance(v, list) else v
    return copy(vars(reg))


def make_kind(reg, name="RUZ-IP", log=None):
    cls = base_driver_class(name, log)
    return cls, cls(reg)


def connect_master(reg, base, address, log, ports=(), **kw):
    """A master connected the way the driver module does it, with connected devices on ports."""
    m = FakeMaster(base, address, manager=reg, log=log, **kw)
    reg.addActiveMasterDriver(address, m)
    reg.addMasterDriver(address, m)
    devs = []
    for p in ports:
        d = FakeDevice(m, p, manager=reg)
        reg.addPort(address, p, d)
        devs.append(d)
    return m, devs


# --- base drivers and host masters -------------------------------------------------------------

def test_fresh_registry_and_class_attribute():
    reg = CDM()
    assert CDM.__bases__ == (object,)
    for name in ("_drivers", "_addresses", "_masters", "_openAddresses", "_openMasters", "_ports",
                 "_zorumasters", "_openDevs"):
        assert getattr(reg, name) == {} and type(getattr(reg, name)) is dict
    assert list(vars(reg)) == ["_drivers", "_addresses", "_masters", "_openAddresses",
                               "_openMasters", "_ports", "_zorumasters", "_openDevs"]
    assert CDM.zoru is None


def test_base_driver_registration_and_refusals(reg):
    T, drv = make_kind(reg)
    U, other = make_kind(reg, "ifm-IP")
    view = reg.getBaseDrivers()
    assert list(view) == [drv, other]
    assert reg.checkBaseDriverActive(T) is True
    assert reg.getBaseDriver(drvType=T) is drv
    assert reg._addresses[T] == [] and reg._openAddresses[T] == [] and reg._zorumasters[T] == {}

    second = T()
    with refused("Driver already registered: RUZ-IP."):
        reg.addBaseDriver(second)
    assert reg.getBaseDriver(T) is drv

    reg.removeBaseDriver(T)
    assert list(view) == [other]          # live view, not a copy
    assert reg.checkBaseDriverActive(T) is False
    assert drv.closed == 1                # still open: closed once by the removal
    with refused("No driver registered for RUZ-IP."):
        reg.getBaseDriver(T)
    with refused("No driver registered for RUZ-IP."):
        reg.removeBaseDriver(T)
    reg.addBaseDriver(second)
    assert reg.getBaseDriver(T) is second


def test_close_from_the_base_driver_does_not_close_again(reg, log):
    T, drv = make_kind(reg, log=log)
    drv.close()
    assert drv.closed == 1 and log == [("close", "RUZ-IP")]
    assert not reg.checkBaseDriverActive(T)


def test_zoru_masters(reg, log):
    T, base = make_kind(reg)
    U, ubase = make_kind(reg, "Sim")
    assert reg.getZoruMaster(T, "1.2.3.4") is None
    assert reg.getZoruMasters() == []
    fa = FakeZoruMaster(FakeMaster(base, "1.2.3.4", log=log))
    fb = FakeZoruMaster(FakeMaster(ubase, "sim", log=log))
    fc = FakeZoruMaster(FakeMaster(base, "1.2.3.5", log=log))
    for f in (fa, fb, fc):
        reg.addZoruMaster(master=f)
    assert reg.getZoruMasters() == [fa, fc, fb]     # kind by kind, in registration order
    with refused("Master already registered for 1.2.3.4."):
        reg.addZoruMaster(fa)
    reg.removeZoruMaster(fa)
    assert reg.getZoruMaster(T, "1.2.3.4") is None
    with refused("No master registered for 1.2.3.4."):
        reg.removeZoruMaster(fa)

    V = base_driver_class("ifm-USB")
    orphan = FakeZoruMaster(FakeMaster(V(), "COM3", log=log))
    with pytest.raises(KeyError) as ei:
        reg.addZoruMaster(orphan)
    assert ei.value.args == (V,)

    reg.removeBaseDriver(T)
    assert reg.getZoruMaster(T, "1.2.3.5") is None
    assert reg.getZoruMasters() == [fb]


# --- the registry log --------------------------------------------------------------------------

def test_no_log_and_no_log_values_without_zoru(reg, log):
    class Base(base_driver_class("RUZ-IP", log)):
        names = 0

        @staticmethod
        def driverName():
            Base.names += 1
            return "RUZ-IP"

    base = Base(reg)

    class Touchy(FakeMaster):
        @property
        def _masterInfo(self):
            raise AssertionError("master information read without zoru")

        @_masterInfo.setter
        def _masterInfo(self, v):
            pass

    m = Touchy(base, "10.0.0.1", manager=reg, log=log, name="RUZ-IP")
    m.driverName = lambda: pytest.fail("driverName called for a log")
    reg.addActiveMasterDriver("10.0.0.1", m)
    reg.addMasterDriver("10.0.0.1", m)
    reg.removeMasterDriver("10.0.0.1", True)
    reg.removeBaseDriver(Base)
    assert Base.names == 0 and m.infoReads == 0


def test_log_lines_while_zoru_is_set(reg, log, zoru):
    T, base = make_kind(reg, log=log)
    m, _ = connect_master(reg, base, "10.0.0.1", log, ports=[1])
    m2 = FakeMaster(base, "10.0.0.2", manager=reg, log=log,
                    info={"Product Name": "BNI XG", "Serial Number": ""}, name="Balluff")
    reg.addActiveMasterDriver("10.0.0.2", m2)
    reg.addMasterDriver("10.0.0.2", m2)
    reg.removeMasterDriver("10.0.0.1", force=True)
    reg.removeBaseDriver(T, force=True)
    assert zoru._logger.texts() == [
        'Opened base driver "RUZ-IP".',
        'RUZ-IP master connected to "10.0.0.1": Fake master, S/N: 0815',
        'Balluff master connected to "10.0.0.2": BNI XG',
        'RUZ-IP master "10.0.0.1" disconnected',
        'RUZ-IP master "10.0.0.1" removed',
        'Balluff master "10.0.0.2" disconnected',
        'Balluff master "10.0.0.2" removed',
        'Closed base driver "RUZ-IP".',
    ]
    # values go to the logger apart from the format
    assert zoru._logger.lines[0] == ('Opened base driver "%s".', ("RUZ-IP",))
    assert m.infoReads == 1 and m2.infoReads == 0

    CDM.zoru = None
    make_kind(reg, "Sim")
    assert len(zoru._logger.lines) == 8


@pytest.mark.parametrize("info, error, line", [
    ({"Vendor ID": 888}, None, 'RUZ-IP master connected to "10.0.0.1": None'),
    (None, TimeoutError("timed out"), 'RUZ-IP master connected to "10.0.0.1": None'),
])
def test_connect_log_never_fails_the_registration(reg, log, zoru, info, error, line):
    T, base = make_kind(reg, log=log)
    m = FakeMaster(base, "10.0.0.1", manager=reg, log=log, info=info, infoError=error)
    reg.addActiveMasterDriver("10.0.0.1", m)
    assert reg.getActiveMasterDriver("10.0.0.1") is m
    assert reg.getPorts("10.0.0.1") == {}
    texts = zoru._logger.texts()
    assert texts[-1] == line
    if error is not None:
        assert any("timed out" in t for t in texts[1:-1])
    # the master may be removed and registered again
    m._connected = False
    reg.removeActiveMasterDriver("10.0.0.1")
    reg.addActiveMasterDriver("10.0.0.1", m)


# --- masters and active masters ----------------------------------------------------------------

def test_master_registration(reg, log):
    T, base = make_kind(reg)
    addrs = reg.getDriverAddresses(T)
    active = reg.getActiveDriverAddresses(T)
    m, _ = connect_master(reg, base, "10.0.0.1", log)
    assert addrs == ["10.0.0.1"] and active == ["10.0.0.1"]    # the stored lists themselves
    assert reg.getMasterAddresses() == ["10.0.0.1"] and reg.getMasterDrivers() == [m]
    assert reg.getActiveMasterAddresses() == ["10.0.0.1"] and reg.getActiveMasterDrivers() == [m]
    assert reg.checkMasterDriver("10.0.0.1") is True and reg.checkMasterDriver("x") is False
    assert reg.checkActiveMasterDriver("10.0.0.1") is True
    assert reg.getDriverAddresses(object) == [] and reg.getActiveDriverAddresses(object) == []

    dup = FakeMaster(base, "10.0.0.1", log=log)
    with refused("Master already registered for 10.0.0.1."):
        reg.addMasterDriver("10.0.0.1", dup)
    with refused("Active master already registered for 10.0.0.1."):
        reg.addActiveMasterDriver("10.0.0.1", dup)
    assert addrs == ["10.0.0.1"] and reg.getMasterDriver("10.0.0.1") is m

    with refused("No master registered for 10.0.0.9."):
        reg.getMasterDriver("10.0.0.9")
    with refused("No master registered for 10.0.0.9."):
        reg.removeMasterDriver("10.0.0.9")
    with refused("No active master registered for 10.0.0.9."):
        reg.getActiveMasterDriver("10.0.0.9")
    with refused("No active master registered for 10.0.0.9."):
        reg.removeActiveMasterDriver("10.0.0.9")

    V = base_driver_class("ifm-USB")
    stray = FakeMaster(V(), "COM1", log=log)
    for op in (reg.addMasterDriver, reg.addActiveMasterDriver):
        with pytest.raises(KeyError) as ei:
            op("COM1", stray)
        assert ei.value.args == (V,)
    assert "COM1" not in reg._masters and "COM1" not in reg._openMasters


class Recorded(list):
    def append(self, v):
        super().append(("seen", v))


@pytest.mark.parametrize("table, op", [("_addresses", "addMasterDriver"),
                                       ("_openAddresses", "addActiveMasterDriver")])
def test_address_lists_replaced_by_the_host(reg, log, table, op):
    """A kind's address list that is no list behaves as `table[kind].append(address)` would."""
    T, base = make_kind(reg)
    m = FakeMaster(base, "10.0.0.1", log=log)
    getattr(reg, table)[T] = ("x",)
    before = state(reg)
    with pytest.raises(AttributeError, match="'tuple' object has no attribute 'append'"):
        getattr(reg, op)("10.0.0.1", m)
    assert state(reg) == before
    getattr(reg, table)[T] = Recorded()
    getattr(reg, op)("10.0.0.1", m)
    assert getattr(reg, table)[T] == [("seen", "10.0.0.1")]
    # a mapping of another kind is asked through its own item lookup
    setattr(reg, table, collections.defaultdict(list))
    getattr(reg, op)("10.0.0.2", FakeMaster(base, "10.0.0.2", log=log))
    assert getattr(reg, table)[T] == ["10.0.0.2"]


def test_remove_master_not_connected_keeps_active_entry(reg, log):
    T, base = make_kind(reg)
    m, _ = connect_master(reg, base, "10.0.0.1", log)
    m._connected = False
    reg.removeMasterDriver("10.0.0.1")
    assert not reg.checkMasterDriver("10.0.0.1") and reg.getDriverAddresses(T) == []
    assert reg.getActiveMasterDriver("10.0.0.1") is m     # untouched
    reg.removeActiveMasterDriver("10.0.0.1")
    assert reg._ports == {} and reg.getActiveDriverAddresses(T) == []


def test_remove_connected_master_not_active(reg, log):
    T, base = make_kind(reg)
    m = FakeMaster(base, "10.0.0.1", manager=reg, log=log)
    reg.addMasterDriver("10.0.0.1", m)
    with refused("No active master registered for 10.0.0.1."):
        reg.removeMasterDriver("10.0.0.1", True)
    assert reg.getMasterDriver("10.0.0.1") is m


# force rules: (what the master has, force) -> refused?, calls made in order
@pytest.mark.parametrize("ports, connected, force, refuse, calls", [
    ([1, 2], True, False, True, []),
    ([], True, False, True, [("master.connected", "A")]),
    ([], False, False, False, [("master.connected", "A")]),
    ([], False, True, False, [("master.connected", "A")]),
    ([], True, True, False, [("master.connected", "A"), ("master.disconnect", "A", None, True, True)]),
    ([1, 2], True, True, False, [
        ("dev.connected", 1), ("dev.disconnect", 1),
        ("dev.connected", 2), ("dev.disconnect", 2),
        ("master.connected", "A"), ("master.disconnect", "A", None, True, True)]),
])
def test_remove_active_master_force_rules(reg, log, ports, connected, force, refuse, calls):
    T, base = make_kind(reg)
    m, devs = connect_master(reg, base, "A", log, ports=ports)
    m._connected = connected
    log.clear()
    if refuse:
        with refused("Cannot remove active master A."):
            reg.removeActiveMasterDriver("A", force)
        assert reg.getActiveMasterDriver("A") is m and list(reg.getPorts("A")) == ports
    else:
        reg.removeActiveMasterDriver(address="A", force=force)
        assert not reg.checkActiveMasterDriver("A") and "A" not in reg._ports
        assert reg.getActiveDriverAddresses(T) == []
        assert reg.getMasterDriver("A") is m
    assert log == calls


@pytest.mark.parametrize("connected, force, outcome, calls", [
    (True, None, "removed", []),
    (True, False, "refused", [("dev.connected", 3)]),
    (True, True, "removed", [("dev.connected", 3), ("dev.disconnect", 3)]),
    (False, None, "removed", []),
    (False, False, "removed", [("dev.connected", 3)]),
    (False, True, "removed", [("dev.connected", 3)]),
])
def test_remove_port_force_rules(reg, log, connected, force, outcome, calls):
    T, base = make_kind(reg)
    m, (d,) = connect_master(reg, base, "A", log, ports=[3])
    d._connected = connected
    log.clear()
    if outcome == "refused":
        with refused("Cannot remove active master A."):
            reg.removePort("A", 3)
        assert reg.getPortDriver("A", 3) is d
    else:
        if force is False:
            reg.removePort("A", 3)
        else:
            reg.removePort("A", 3, force=force)
        assert reg.getPorts("A") == {}
    assert log == calls
    assert d._connected == (connected and force is not True)


def test_remove_master_forced_disconnects_and_logs_in_order(reg, log, zoru):
    T, base = make_kind(reg)
    m, devs = connect_master(reg, base, "A", log, ports=[1, 2])
    with refused("Cannot remove active master A."):
        reg.removeMasterDriver("A")
    assert reg.getMasterDriver("A") is m and reg.getActiveMasterDriver("A") is m and m._connected
    del zoru._logger.lines[:]
    reg.removeMasterDriver("A", True)
    assert [c[0] for c in log if c[0].endswith("disconnect")] == [
        "dev.disconnect", "dev.disconnect", "master.disconnect"]
    for table in (reg._ports, reg._openMasters, reg._masters):
        assert "A" not in table
    assert reg._openAddresses[T] == [] and reg._addresses[T] == []
    assert zoru._logger.texts() == ['RUZ-IP master "A" disconnected', 'RUZ-IP master "A" removed']


def test_master_disconnects_itself(reg, log):
    T, base = make_kind(reg)
    m, devs = connect_master(reg, base, "A", log, ports=[1, 2])
    m.disconnect(None, False)
    assert not reg.checkActiveMasterDriver("A") and reg.checkMasterDriver("A")


def test_remove_base_driver(reg, log, zoru):
    T, base = make_kind(reg, log=log)
    idle = []
    for a in ("A", "B"):
        m = FakeMaster(base, a, manager=reg, log=log, connected=False)
        reg.addMasterDriver(a, m)
        idle.append(m)
    active, _ = connect_master(reg, base, "C", log, ports=[1])
    snapshot = state(reg)
    with refused("Cannot remove active driver RUZ-IP."):
        reg.removeBaseDriver(T)
    assert state(reg) == snapshot

    # without active masters the kind goes without force, its masters one by one
    reg.removeMasterDriver("C", True)
    del zoru._logger.lines[:]
    log.clear()
    reg.removeBaseDriver(T)
    assert zoru._logger.texts() == ['RUZ-IP master "A" removed', 'RUZ-IP master "B" removed',
                                    'Closed base driver "RUZ-IP".']
    assert log.count(("close", "RUZ-IP")) == 1 and base.closed == 1
    for name in ("_drivers", "_addresses", "_openAddresses", "_zorumasters"):
        assert T not in getattr(reg, name)
    assert reg._masters == {}


@pytest.mark.parametrize("how", ["removes", "keeps", "removes while open"])
def test_forced_removal_of_an_open_kind_is_its_close(reg, log, how):
    # the driver's close runs first, while the kind is still registered, so that it orders the
    # removal with its masters' connects and disconnects; a close that leaves the kind registered
    # is followed by the removal, and one that asks for the removal before it counts as closed
    # gets it: never a second close
    T, base = make_kind(reg, log=log)
    m, _ = connect_master(reg, base, "A", log, ports=[1])
    seen = []
    real = type(base).close

    def close(self):
        seen.append(reg.checkBaseDriverActive(T))
        if how == "removes":
            real(self)
        elif how == "keeps":
            self.closed += 1
        else:
            self.closed += 1
            reg.removeBaseDriver(T, force=True)
            self._active = False
    type(base).close = close
    reg.removeBaseDriver(T, True)
    assert seen == [True] and base.closed == 1 and not reg.checkBaseDriverActive(T)
    assert reg._masters == {} and reg._openMasters == {} and not m._connected


def test_forced_removal_of_a_kind_completes_past_failing_masters(reg, log):
    # a lost master must never leave its kind registered: the next base driver could not be made
    T, base = make_kind(reg)
    a = FakeMaster(base, "A", manager=reg, log=log, connected=False)
    reg.addMasterDriver("A", a)
    lost = [connect_master(reg, base, address, log, ports=[1])[0] for address in ("B", "C")]

    def fail(*args, **kw):
        raise OSError("master lost: " + args[-1])
    for m in lost:
        m.disconnect = lambda options, force, removeDriverOrigin, address=m.address: fail(address)
    with pytest.raises(OSError, match="master lost: B"):   # the first failure, raised once
        reg.removeBaseDriver(T, True)
    assert not reg.checkBaseDriverActive(T) and base.closed == 1
    assert reg._masters == {} and reg._openMasters == {} and reg._ports == {}


@pytest.mark.parametrize("op", ["removeMasterDriver", "removeActiveMasterDriver"])
def test_forced_removal_of_a_lost_master_unregisters_it(reg, log, op):
    T, base = make_kind(reg)
    lost, devs = connect_master(reg, base, "A", log, ports=[1, 2])

    def fail(*args, **kw):
        raise OSError("lost")
    lost.disconnect = fail
    for d in devs:
        d.disconnect = fail
    with pytest.raises(OSError, match="lost"):
        getattr(reg, op)("A", True)
    assert not reg.checkActiveMasterDriver("A") and reg._ports == {}
    assert reg.checkMasterDriver("A") is (op == "removeActiveMasterDriver")


@pytest.mark.parametrize("op", ["removeMasterDriver", "removeActiveMasterDriver"])
def test_forced_removal_refused_by_the_masters_own_check_changes_nothing(reg, log, op):
    # the master's disconnect check runs first (a callback of its own thread, Ctrl-C while it waits
    # for a running callback): nothing is disconnected or unregistered then
    T, base = make_kind(reg)
    m, devs = connect_master(reg, base, "A", log, ports=[1, 2])
    checks = []

    def check(options, force, removeDriverOrigin, checkOnly):
        checks.append((options, force, removeDriverOrigin, checkOnly))
        raise DriverException("refused")
    m._disconnectMaster = check
    snapshot = state(reg)
    log.clear()
    with refused("refused"):
        getattr(reg, op)("A", True)
    assert state(reg) == snapshot and checks == [(None, True, True, True)]
    assert [c for c in log if c[0].endswith("disconnect")] == []


@pytest.mark.parametrize("op", ["removeMasterDriver", "removeActiveMasterDriver"])
def test_forced_removal_whose_disconnect_is_refused_changes_nothing(reg, log, op):
    # refused inside the disconnect, before it changed anything (the lock order refuses an event
    # callback's call that would wait for a close waiting for it): the master is still connected,
    # so it stays registered and the refusal is raised, not taken for a lost peer
    T, base = make_kind(reg)
    m, _ = connect_master(reg, base, "A", log)

    def refuse(*args, **kw):
        raise DriverException("refused")
    m.disconnect = refuse
    snapshot = state(reg)
    with refused("refused"):
        getattr(reg, op)("A", True)
    assert state(reg) == snapshot and m._connected


@pytest.mark.parametrize("marked, registered", [(False, True), (True, False)])
def test_forced_removal_interrupted_inside_the_masters_disconnect(reg, log, marked, registered):
    # Ctrl-C before the master ended its connection leaves it registered for a later close; after
    # it did, the removal goes on and raises the interrupt at the end
    T, base = make_kind(reg)
    m, _ = connect_master(reg, base, "A", log)

    def interrupted(*args, **kw):
        m._connected = not marked
        raise KeyboardInterrupt
    m.disconnect = interrupted
    with pytest.raises(KeyboardInterrupt):
        reg.removeMasterDriver("A", True)
    assert reg.checkMasterDriver("A") is registered and reg.checkActiveMasterDriver("A") is registered
    if registered:
        del m.disconnect
        reg.removeMasterDriver("A", True)
    assert reg._masters == {} and reg._openMasters == {} and reg._ports == {}


def test_forced_kind_removal_takes_a_master_that_is_only_active(reg, log):
    # connected, its constructor not done yet (another thread): a close of its kind must not leave
    # the address active for the next driver of the kind
    T, base = make_kind(reg)
    m = FakeMaster(base, "A", manager=reg, log=log)
    reg.addActiveMasterDriver("A", m)
    reg.removeBaseDriver(T, True)
    assert not m._connected and reg._openMasters == {} and reg._ports == {}
    # a master that ends its connection after its kind went leaves nothing, and raises no KeyError
    T, base = make_kind(reg)
    late = FakeMaster(base, "B", manager=reg, log=log, connected=False)
    reg.addActiveMasterDriver("B", late)
    reg.addMasterDriver("B", late)
    for table in ("_addresses", "_openAddresses"):
        del getattr(reg, table)[T]
    reg.removeMasterDriver("B")
    reg.removeActiveMasterDriver("B")
    assert reg._masters == {} and reg._openMasters == {} and reg._ports == {}


def test_forced_removal_stops_at_a_registry_refusal(reg, log):
    # a table the host broke is refused at its first entry, not walked to the end
    T, base = make_kind(reg)
    connect_master(reg, base, "A", log)
    reg._ports["A"] = "x" * 1_000_000
    with pytest.raises(TypeError):
        reg.removeActiveMasterDriver("A", True)
    assert reg.checkActiveMasterDriver("A")
    reg._addresses[T] = "y" * 1_000_000
    with refused("No master registered for y."):
        reg.removeBaseDriver(T, True)
    assert reg.checkBaseDriverActive(T)


# --- ports -------------------------------------------------------------------------------------

def test_ports(reg, log):
    T, base = make_kind(reg)
    with pytest.raises(KeyError) as ei:
        reg.addPort("A", 1, object())
    assert ei.value.args == ("A",)
    assert reg.checkActivePorts("A", 1) is None
    assert reg.getPorts("A") == {} and reg.getPortDrivers("A") == [] and reg.getPortDrivers() == []

    m, (d1, d2) = connect_master(reg, base, "A", log, ports=[2, 1])
    empty, _ = connect_master(reg, base, "B", log)
    assert reg.checkActivePorts("B", 1) == {} and reg.checkActivePorts("A", 1) is True
    assert reg.checkActivePorts("A", 5) is False
    with refused("Master A has already active port 2."):
        reg.addPort("A", 2, object())
    with refused("Cannot access port for inactive B."):
        reg.getPortDriver("B", 1)
    with refused("Cannot access port for inactive Z."):
        reg.removePort("Z", 1)
    with refused("Port 7 not available for A."):
        reg.getPortDriver("A", 7)
    assert reg.getPortDriver("A", 1) is d2
    assert reg.getPorts("A") is reg._ports["A"]
    assert reg._getPort("A", 2) == (reg._ports["A"], d1)
    m3, (d3,) = connect_master(reg, base, "C", log, ports=[4])
    assert reg.getPortDrivers() == [d1, d2, d3]
    assert reg.getPortDrivers("A") == [d1, d2]


# --- connected devices -------------------------------------------------------------------------

def test_connected_devices(reg):
    a, b, c = object(), object(), object()
    reg.addConnectedDev(("sim", 1), a)
    reg.addConnectedDev(aName=("10.0.0.1", 1), aDev=b)
    reg.addConnectedDev(("sim", 2), c)
    assert reg.getConnectedDevPorts("sim") == [("sim", 1), ("sim", 2)]
    assert reg.getConnectedDevPorts() == reg.getConnectedDevPorts("") == list(reg._openDevs)
    assert reg.getConnectedDevs() == [a, b, c]
    assert reg.getConnectedDev(("sim", 9)) is None
    reg.addConnectedDev(("sim", 1), b)                 # replaces, checks nothing
    assert reg.getConnectedDev(("sim", 1)) is b
    assert reg.removeConnectedDev(("sim", 1)) is b
    with pytest.raises(KeyError) as ei:
        reg.removeConnectedDev(("sim", 1))
    assert ei.value.args == (("sim", 1),)               # the pair itself, not unpacked


def test_signatures():
    import inspect
    def params(f):
        return [(p.name, p.default) for p in inspect.signature(f).parameters.values()]
    E = inspect.Parameter.empty
    assert params(CDM.removePort) == [("self", E), ("address", E), ("port", E), ("force", False)]
    assert params(CDM.getConnectedDevPorts) == [("self", E), ("address", None)]
    assert CDM.removeBaseDriver.__qualname__ == "CommonDriverManager.removeBaseDriver"
