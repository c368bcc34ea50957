"""The simulated master: construction and port count, plug-in and connection states, the guarded
operations of its master driver, port configuration with validation, device list and
information, and its JSON descriptions."""

import json

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from sim_doubles import HostDevice, SimDevice, base, framework, plug, sim, sim_threads  # noqa: F401

D = K.DavaVodoriDadizi
Mode, DioMode, DsCfg, Insp, IolVer = D.Mode, D.DioMode, D.DataStorageCfg, D.InspectionLevel, D.IolVersion
EvType, EvMode, EvSource = K.Kestrine.EventType, K.Kestrine.EventMode, K.Kestrine.EventSource
REG = K.DoriDeruRivido.commonDrivers


def port_config(m, port):
    return [m._cfgPortMode[port], m._cfgDioMode[port], m._cfgDsMode[port], m._cfgIolRev[port],
            m._cfgInspLevel[port], m._cfgVid[port], m._cfgDid[port], m._cfgPdInBytes[port], m._cfgPdOutBytes[port],
            m._iolMode[port]]


NEW_PORT = [Mode.INACTIVE, DioMode.INPUT, DsCfg.DISABLED, IolVer.IOL_11, Insp.NO_CHECK, 0, 0, 32, 32, -1]


# --- construction and port count ------------------------------------------------------------------

def test_new_master_state(base):
    m = base.getSimMasterDrivers("sim")
    assert (m._valid, m._pluggedin, m._connected, m._masterEventMode, m.numPorts) == (True, True, False, "RUZ", 16)
    assert (m.name, m.mac, m.vendorId, m.deviceId, m.vendor, m.productName, m.productCode, m.serial) == (
        "Simulation", None, 1898, 1, "Orvelle", "Simulator", "Quillsey", "00000001")
    assert m.commands is D._emptyCommands and m.core.__self__ is m
    for p in (0, 15):
        assert port_config(m, p) == NEW_PORT
    assert m.pdStatus[0] == [False, [True], True] and m.pdStatus[0] is not m.pdStatus[1]
    assert m.pdStatus[0][1] is not m.pdStatus[1][1]
    assert (m.pdIndex, m.eventCounters, m.events, m._dataStorage, m._inspLevels) == (
        [-1] * 16, [0] * 16, [None] * 16, [None] * 16, [None] * 16)
    assert (m._simDeviceDrivers, m._simDevices, m._wrongDevice, m._lostDevice) == ({}, {}, {}, {})
    assert m._pdStreamTimer is None and m._pdStreamData is None
    assert base.createSimMasterDriver("second", 1).serial == "00000002"


@pytest.mark.parametrize("address, mode, exc, text", [
    ("x", "bogus", ValueError, "Invalid simulation master event mode: bogus"),
    ("x", None, ValueError, "Invalid simulation master event mode: None"),
    ("", "RUZ", M.DeruvozaException, "Missing simulation master address."),
    (5, "RUZ", M.DeruvozaException, "Simulation master address has to be a string."),
    ("x", "RUZ", M.DeruvozaException, "Max. number of ports exceeded (max. 1024)"),
])
def test_refused_construction_registers_nothing(base, address, mode, exc, text):
    ports = 1025 if text.startswith("Max.") else 4
    with pytest.raises(exc) as ei:
        K.SimMasterDriver(base, address, None, False, ports, mode)
    assert str(ei.value) == text
    assert REG.getMasterAddresses() == ["sim"]


def test_event_mode_any_case(base):
    assert base.createSimMasterDriver("a", 1, "std")._masterEventMode == "STD"
    assert base.createSimMasterDriver("b", 1, "Ruz")._masterEventMode == "RUZ"
    assert K.SimMasterCore.checkMasterEventMode("sTd") is None


def test_port_count(sim):
    sim.setPortConfig(3, Mode.OPERATE)
    sim.setNumPorts(20)
    assert sim.numPorts == 20 and len(sim._cfgVid) == len(sim.pdStatus) == len(sim._inspLevels) == 20
    assert sim._cfgPortMode[3] is Mode.OPERATE and port_config(sim, 19) == NEW_PORT
    assert sim.pdStatus[19] is not sim.pdStatus[18]
    with pytest.raises(M.DeruvozaException, match=r"^Max\. number of ports exceeded \(max\. 1024\)$"):
        sim.setNumPorts(1025)
    assert sim.numPorts == 20 and len(sim.pdIndex) == 20
    sim.setNumPorts(1024)
    assert len(sim.events) == 1024
    plug(sim, 7)
    sim.setNumPorts(8)
    assert sim.numPorts == 8 and len(sim._cfgDid) == 8 and sim._cfgPortMode[3] is Mode.OPERATE
    with pytest.raises(M.DeruvozaException, match=r"^Cannot remove connected ports\. Please disconnect them first\.$"):
        sim.setNumPorts(7)
    assert sim.numPorts == 8 and len(sim._cfgDid) == 8
    sim.setNumPorts(8)
    with pytest.raises(M.DeruvozaException):
        sim.setNumPorts(-1)
    assert sim.numPorts == 8


def test_event_collections_follow_the_port_count(sim):
    sim._eventCollections = [None] * 16
    sim.setNumPorts(18)
    assert sim._eventCollections == [None] * 18
    sim.setNumPorts(2)
    assert len(sim._eventCollections) == 2


def test_zero_ports(base):
    m = base.createSimMasterDriver("empty", 0, options={"eventCollectionSize": 0})
    assert m._cfgPortMode == [] and m.pdStatus == []
    m.connect()
    assert m.connected() and m.getPortModes() == []


# --- plug-in and connection -----------------------------------------------------------------------

def test_connect_activates_ports(base):
    m = base.getSimMasterDrivers("sim")
    m.connect({"activatePorts": "off"})
    assert m.getPortModes() == [Mode.INACTIVE] * 16
    m.disconnect()
    m._cfgPortMode[2] = Mode.OPERATE
    m.connect({"activatePorts": "OFF", "portMode": "preoperate"})
    modes = m.getPortModes()
    assert modes[2] is Mode.OPERATE and modes.count(Mode.PREOPERATE) == 15
    assert m._iolMode[0] == 1 and m._iolMode[2] == -1
    m.disconnect()
    assert m._iolMode == [-1] * 16
    calls = []
    m.setPortConfig = lambda *a, **k: calls.append(a)
    m.connect()
    assert calls == []  # all ports are activated already


def test_connect_without_host_object_names_it(framework, monkeypatch):
    # the event timer logs through the host's logger: the error says what to set
    drv = K.SimBaseDriver(None, {"initMaster": ""})
    try:
        m = drv.createSimMasterDriver("sim", 4)
        with monkeypatch.context() as patch:
            patch.setattr(M.CommonDriverManager, "zoru", None)
            with pytest.raises(AttributeError, match=r"^no host object: set Marrowby\.CommonDriverManager\.zoru "):
                m.connect()
        assert not m.connected() and not REG.checkActiveMasterDriver("sim")
        m.connect()
        assert m._eventTimer is not None
    finally:
        drv.close()


def test_connect_activation_resets_the_port(sim):
    sim.disconnect()
    sim._cfgPortMode[1] = Mode.INACTIVE
    sim._cfgPdInBytes[1] = 2
    sim._cfgDsMode[1] = DsCfg.UPLOAD
    sim.connect()
    assert sim._cfgPortMode[1] is Mode.OPERATE and sim._cfgPdInBytes[1] == 32 and sim._cfgDsMode[1] is DsCfg.DISABLED


def test_connect_failures_leave_it_disconnected(base):
    m = base.getSimMasterDrivers("sim")
    with pytest.raises(ValueError, match="Mode 'nomode' not defined"):
        m.connect({"portMode": "nomode"})
    assert not m.connected() and not REG.checkActiveMasterDriver("sim")


def test_connect_registers_records_and_starts_the_event_timer(base, framework):
    st = K.DoriDeruRivido.globalStat.getMasterStatistics(base, "sim")
    before = st.masterConnectDuration.count
    m = base.createSimMasterDriver("timed", 2)  # default options: event collection in use
    m.connect()
    assert REG.checkActiveMasterDriver("timed") and st.masterConnectDuration.count == before + 1
    assert m._eventTimer is not None and m._eventTimer.name == "EventTimer (Sim: timed)"
    m.disconnect()
    assert m._eventTimer is None
    m.connect(check=True)
    assert m._eventTimer is None and m.connected()


class ConnectLineFails(Exception):
    pass


def fail_connect_line(mp, framework, exc):
    """The host's logger raises `exc` when the registry writes its "connected" line."""
    real = framework._logger.debug

    def debug(msg, *args):
        if "connected to" in msg:
            raise exc
        real(msg, *args)

    mp.setattr(framework._logger, "debug", debug)


@pytest.mark.parametrize("case", ["timer cannot start", "statistics fail", "registry raises after registering",
                                  "interrupt in the connected line"])
def test_failed_connect_step_takes_the_registration_back(base, framework, case):
    m = base.createSimMasterDriver("late", 2)  # default options: the event timer is wanted
    with pytest.MonkeyPatch.context() as mp:
        if case == "timer cannot start":
            def start(self):
                raise RuntimeError("can't start new thread")
            mp.setattr(M.RepeatTimer, "start", start)
            exc = RuntimeError
        elif case == "statistics fail":
            mp.setattr(m, "_connectStat", lambda dt: 1 / 0, raising=False)
            exc = ZeroDivisionError
        elif case == "registry raises after registering":
            real = M.CommonDriverManager.addActiveMasterDriver

            def add(self, address, drv):
                real(self, address, drv)
                raise ConnectLineFails("after registering")
            mp.setattr(M.CommonDriverManager, "addActiveMasterDriver", add)
            exc = ConnectLineFails
        else:
            class Interrupt(BaseException):
                pass
            fail_connect_line(mp, framework, Interrupt())
            exc = Interrupt
        with pytest.raises(exc):
            m.connect()
        assert not m.connected() and not REG.checkActiveMasterDriver("late") and m._eventTimer is None
        assert not [t for t in sim_threads() if "late" in t.name]
    m.connect()
    assert m.connected() and REG.getActiveMasterDriver("late") is m and m._eventTimer is not None
    m.disconnect()


@pytest.mark.parametrize("logger", ["full disk", "not set up"])
def test_failing_connected_line_does_not_fail_the_connect(base, framework, logger):
    m = base.getSimMasterDrivers("sim")
    shown = []
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr("sys.unraisablehook", shown.append)
        if logger == "full disk":
            fail_connect_line(mp, framework, OSError(28, "No space left on device"))
        else:
            mp.delattr(framework, "_logger")  # a host whose logger is not set up yet
        m.connect({"eventCollectionSize": 0})
        assert m.connected() and REG.getActiveMasterDriver("sim") is m
        assert [type(u.exc_value) for u in shown] == [OSError if logger == "full disk" else AttributeError]
        m.disconnect()
        assert not REG.checkActiveMasterDriver("sim")


@pytest.mark.parametrize("period", [float("nan"), float("inf"), float("-inf"), 1e308, 10 ** 400],
                         ids=["nan", "inf", "-inf", "1e308", "10**400"])
def test_event_check_period_that_no_timer_can_wait_is_refused(base, period):
    with pytest.raises(ValueError, match="^eventCheckPeriod must be a finite number"):
        K.SimMasterDriver(base, "odd", {"eventCheckPeriod": period}, False, 2, "RUZ")
    assert not REG.checkMasterDriver("odd")
    m = base.createSimMasterDriver("polled", 2)  # default options: the event timer runs
    m.connect()
    timer = m._eventTimer
    with pytest.raises(ValueError, match="^eventCheckPeriod must be a finite number"):
        m.eventCheckPeriod = period
    assert m.eventCheckPeriod == 0.5 and m._eventTimer is timer and timer.is_alive()
    m.disconnect()
    timer.join(2)


def test_disconnect_refused_with_devices_stops_nothing(sim):
    drv, host = plug(sim, 3)
    REG.addPort("sim", 3, drv)
    assert sim.streamProcessDataStartCmd(3, 20)[0] == 0
    sim._pdTimer = object()  # a stream of the framework runs too
    with pytest.raises(M.DeruvozaException, match='^Master "sim" has active connections to devices'):
        sim.disconnect()
    assert sim.connected() and sim._pdStreamTimer is not None and sim._pdTimer is not None
    sim._pdTimer = None
    sim.streamProcessDataStopCmd()
    REG.removePort("sim", 3, True)


@pytest.mark.parametrize("options", [None, {"disconnectPortMode": "inactive"}])
def test_disconnect(sim, options):
    sim.disconnect(options)
    assert not sim.connected() and not REG.checkActiveMasterDriver("sim") and sim._iolMode == [-1] * 16
    expected = Mode.INACTIVE if options else Mode.OPERATE
    assert sim._cfgPortMode == [expected] * 16
    with pytest.raises(M.DriverException, match='^Master "sim" already disconnected.$'):
        sim.disconnect()
    sim.disconnect(removeDriverOrigin=True)


def connected_with_device(m):
    plug(m, 0)
    m.connect()
    return m


# state -> how to reach it from a fresh master with a device on port 0
STATES = {
    "plugged": lambda m: plug(m, 0) and m,
    "connected": connected_with_device,
    "unplugged+connected": lambda m: connected_with_device(m).unplug(force=True) or m,
    "unplugged": lambda m: plug(m, 0) and m.unplug() or m,
}
NC, CF = M.NotConnectedException, M.CommunicationFailedError
OPERATIONS = [
    # (call, result in each state: plugged, connected, unplugged+connected, unplugged)
    (lambda m: m.getPortMode(0), [NC, Mode.OPERATE, CF, NC]),
    (lambda m: m.getPortModes([0]), [NC, [Mode.OPERATE], CF, NC]),
    (lambda m: m.setPortConfig(0, Mode.OPERATE), [NC, None, CF, NC]),
    (lambda m: m.setPortModes(0, Mode.OPERATE), [NC, None, CF, NC]),
    (lambda m: m.readEvent(), [NC, (None, None), CF, NC]),
    (lambda m: len(m.getDevices()), [NC, 1, CF, NC]),
    (lambda m: m.streamProcessDataStartCmd(0, 5), [NC, (-1, 5.0), CF, NC]),
    (lambda m: m.streamProcessDataStopCmd(), [NC, None, CF, NC]),
    (lambda m: m.getMasterInfo() and "dict", [None, "dict", CF, None]),
    (lambda m: m.getDeviceInfo(0), [None, {"vendorName": "Orvelle", "port": 0}, CF, None]),
    (lambda m: m.read(0, 16), [NC, b"Orvelle", CF, NC]),
    (lambda m: m.read(1, 16), [M.IOLinkException] * 4),  # no device on port 1
    (lambda m: m.hasConnectionError(), [False, False, True, True]),
    (lambda m: m.connect(), [None, M.DriverException, M.SimNotPluggedinException, M.SimNotPluggedinException]),
    (lambda m: m.disconnect(), [M.DriverException, None, None, M.DriverException]),
    (lambda m: m.plugin(), [M.DeruvozaException, M.DeruvozaException, None, None]),
    (lambda m: m.unplug(), [None, M.DriverException, M.DeruvozaException, M.DeruvozaException]),
]


@pytest.mark.parametrize("state", list(STATES))
@pytest.mark.parametrize("op, results", OPERATIONS)
def test_state_table(base, state, op, results):
    m = STATES[state](base.getSimMasterDrivers("sim"))
    before = (m.pluggedin(), m.connected())
    expected = results[list(STATES).index(state)]
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            op(m)
        assert (m.pluggedin(), m.connected()) == before  # a refusal changes nothing
    else:
        assert op(m) == expected


def test_state_messages(base):
    m = base.getSimMasterDrivers("sim")
    with pytest.raises(M.NotConnectedException, match="^not connected$"):
        m.getPortMode(0)
    with pytest.raises(M.DeruvozaException, match='^Simulation master "sim" already plugged in.$'):
        m.plugin()
    m.connect()
    with pytest.raises(M.DriverException, match='^Master "sim" already connected.$'):
        m.connect()
    with pytest.raises(M.DriverException,
                       match='^Simulation master "sim" has active connection. Use force to unplug anyway.$'):
        m.unplug()
    m.unplug(force=True)
    with pytest.raises(M.CommunicationFailedError, match=r"^Communication failed\.$"):
        m.getDevices()
    with pytest.raises(M.DeruvozaException, match='^Simulation master "sim" already unplugged.$'):
        m.unplug()
    with pytest.raises(M.SimNotPluggedinException, match="^Simulation device or master not plugged in$"):
        m.connect()
    m.plugin()
    assert not m.hasConnectionError()
    m._valid = False
    m.unplug(force=True)
    with pytest.raises(M.DeruvozaException, match=r"^Simulation master is invalid\.$"):
        m.plugin()


def test_plug_state_is_logged(base, framework):
    m = base.createSimMasterDriver("log", 1)
    m.unplug()
    m.plugin()
    assert framework._logger.texts("INFO")[-4:] == [
        'Created simulation master "log".', 'Attached simulation master "log".',
        'Detached simulation master "log".', 'Attached simulation master "log".']


def test_has_iolink(sim):
    assert sim.hasIolink(0) == -1  # port in OPERATE, no device
    plug(sim, 0)
    assert sim.hasIolink(0) == 2
    sim.setPortConfig(0, Mode.PREOPERATE_FALLBACK)
    assert sim.hasIolink(0) == 1
    sim.setPortConfig(0, Mode.SIO_INPUT)
    assert sim.hasIolink(0) == 0


class ListedPorts(K.SimMasterDriver):
    """Lists the ports that hold a device itself: only those in `listed` count."""

    listed = ()

    def getSimDevicePorts(self, onlyConnected=None):
        return list(self.listed)


@pytest.mark.parametrize("where", ["subclass", "instance", "class"])
def test_device_ports_override_decides_has_iolink(base, monkeypatch, where):
    if where == "subclass":
        m = ListedPorts(base, "listed", None, True, 4)
        base.addSimMasterDriver(m)
        m.listed = (1, 2)
    else:
        m = base.getSimMasterDrivers("sim")
        m.connect()
        listed = lambda *a: [1, 2]  # noqa: E731
        if where == "instance":
            monkeypatch.setattr(m, "getSimDevicePorts", listed, raising=False)
        else:
            monkeypatch.setattr(K.SimMasterCore, "getSimDevicePorts", lambda self, onlyConnected=None: listed())
    plug(m, 0)
    plug(m, 1)
    # port 0 holds a device the override leaves out, port 2 none that it lists
    assert [m.hasIolink(p) for p in range(4)] == [-1, 2, 2, -1]
    with pytest.raises(M.IOLinkException):
        m.read(0, 16)
    assert m.read(1, 16) == b"Orvelle"


def test_has_iolink_port_forms(sim):
    plug(sim, 3)
    # a port that cannot be a dict key is simply not listed, as in the list of ports
    assert [sim.hasIolink(p) for p in (3, 4, [3], "3")] == [2, -1, -1, -1]


def test_connect_at_construction(base):
    m = K.SimMasterDriver(base, "direct", None, True, 4)
    assert m.connected() and REG.checkMasterDriver("direct") and REG.checkActiveMasterDriver("direct")
    assert m.getPortModes() == [Mode.OPERATE] * 4
    base.addSimMasterDriver(m)
    base.removeSimMasterDriver("direct")


# --- port configuration ---------------------------------------------------------------------------

def test_port_config_dict(sim):
    cfg = sim.getPortConfig(5)
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes"]
    assert cfg == {"modeCQ": Mode.OPERATE, "modeDIO": DioMode.INPUT, "iolRev": "1.1", "DS": DsCfg.DISABLED,
                   "inspLevel": Insp.NO_CHECK, "vid": 0, "did": 0, "inBytes": 32, "outBytes": 32}
    assert sim._inspLevels[5] == ()
    sim.setPortConfig(5, iolVer=IolVer.IOL_10, inspLevel=Insp.COMPATIBLE, vid=0x12, did=0x34)
    assert sim.getPortConfig("5")["iolRev"] == "1.0" and sim._inspLevels[5] == (0x12, 0x34)
    assert sim.getPortConfig(16) == {} and sim.getPortConfig(-1) == {}


def test_set_port_config_keeps_only_none(sim):
    sim.setPortConfig(2, Mode.OPERATE, DioMode.OUTPUT, 2, 4, DsCfg.UPLOAD, IolVer.IOL_10, Insp.IDENTICAL, 7, 8)
    assert port_config(sim, 2) == [Mode.OPERATE, DioMode.OUTPUT, DsCfg.UPLOAD, IolVer.IOL_10, Insp.IDENTICAL,
                                   7, 8, 2, 4, 2]
    sim.setPortConfig(2, None, None, None, None, None, None, None, None, None)
    assert port_config(sim, 2)[:9] == [Mode.OPERATE, DioMode.OUTPUT, DsCfg.UPLOAD, IolVer.IOL_10, Insp.IDENTICAL,
                                       7, 8, 2, 4]
    sim.setPortConfig(2, pinDIO=DioMode.INPUT)  # the defaults are values: they reset the rest
    assert port_config(sim, 2) == [Mode.OPERATE, DioMode.INPUT, DsCfg.DISABLED, IolVer.IOL_11, Insp.NO_CHECK,
                                   0, 0, 32, 32, 2]


def test_set_port_config_refusals(sim):
    before = port_config(sim, 1)
    with pytest.raises(ValueError, match='^No vendor and device ID specified along with "compatible" inspection'):
        sim.setPortConfig(1, Mode.SIO_INPUT, inspLevel=Insp.IDENTICAL)
    assert port_config(sim, 1) == before
    for port in (16, -1):
        with pytest.raises(M.DriverException, match='^Simulation master "sim" has no port %s.$' % port):
            sim.setPortConfig(port, Mode.SIO_INPUT)
        with pytest.raises(M.DriverException, match="has no port"):
            sim.getPortMode(port)


@pytest.mark.parametrize("mode, vid, did, code", [
    ("RUZ", 0x999, 0x4567, 67), ("STD", 0x999, 0x4567, 0x1802),
    ("RUZ", 0x123, 0x999, 68), ("STD", 0x123, 0x999, 0x1803),
    ("RUZ", 0x999, 0x999, 67), ("STD", 0x999, 0x999, 0x1802),
    ("RUZ", 0x123, 0x4567, None), ("STD", 0x123, 0x4567, None),
])
def test_validation_when_iolink_comes_on(base, mode, vid, did, code):
    m = base.createSimMasterDriver("v", 4, mode, {"eventCollectionSize": 0})
    m.connect({"activatePorts": "off"})
    plug(m, 1, vendorId=0x123, deviceId=0x4567)
    m.setPortConfig(1, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=vid, did=did)
    assert port_config(m, 1)[4:7] == [Insp.COMPATIBLE, vid, did] and m._inspLevels[1] == (vid, did)
    events = list(m.events[1] or [])
    assert [e[:4] for e in events] == ([] if code is None else [(code, EvType.ERROR, EvMode.APPEARED,
                                                                  EvSource.MASTER)])
    m.setPortConfig(1, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=vid, did=did)  # IO-Link was on already
    assert len(m.events[1] or []) == len(events)
    if code is not None:
        assert m._getWrongDeviceInfo(1) is True


def test_no_validation_without_inspection_level(sim):
    sim.setPortConfig(1, Mode.INACTIVE)
    plug(sim, 1)
    sim.setPortConfig(1, Mode.OPERATE, vid=1, did=1)
    assert sim.events[1] is None


# --- device list and information ------------------------------------------------------------------

def test_get_devices(sim):
    _, host3 = plug(sim, 3)
    _, host1 = plug(sim, 1, zoruFile="other.zoru")
    devices = sim.getDevices(options={"identIndexes": [16]})
    assert devices == [
        (sim, "sim", 3, "Simulator", "Quillsey", {"vendorName": "Orvelle", "productName": "sensor.zoru"}, 0x123, 0x4567),
        (sim, "sim", 1, "Simulator", "Quillsey", {"vendorName": "Orvelle", "productName": "other.zoru"}, 0x123, 0x4567),
    ]
    assert host3.identReads == [[16]]
    assert [d[2] for d in sim.getDevices(ports=1)] == [1]
    assert [d[2] for d in sim.getDevices(ports=(1, 3))] == [1, 3]
    assert sim.getDevices(options={"onlyConnected": True}) == []
    host1._dev._connected = True
    assert [d[2] for d in sim.getDevices(options={"onlyConnected": True})] == [1]
    sim.setPortConfig(3, Mode.SIO_INPUT)
    assert [d[2] for d in sim.getDevices(options={"activatePorts": "off"})] == [1]
    assert [d[2] for d in sim.getDevices(options={"activatePorts": "off", "onlyActive": None})] == [3, 1]


def test_get_devices_activates_ports(base):
    m = base.getSimMasterDrivers("sim")
    m.connect({"activatePorts": "off"})
    m.setPortConfig(4, Mode.PREOPERATE)
    assert m.getDevices(options={"portMode": "sio_input"}) == []
    modes = m.getPortModes()
    assert modes[4] is Mode.PREOPERATE and modes.count(Mode.SIO_INPUT) == 15
    with pytest.raises(ValueError):
        m.getDevices(options={"portMode": "bad"})


def test_get_devices_new_port(sim):
    plug(sim, 0)
    plug(sim, 1)
    sim.setPortConfig(5, Mode.INACTIVE)
    assert sim.getDevices(options={"newPort": True}) == [(sim, "sim", 2, "Simulator", "Quillsey")]
    assert sim.getDevices(ports=9, options={"newPort": True}) == [(sim, "sim", 9, "Simulator", "Quillsey")]
    assert sim._cfgPortMode[5] is Mode.INACTIVE  # nothing activated
    assert [d[2] for d in sim.getDevices(ports=1, options={"newPort": True})] == [1]
    for p in range(2, 16):
        plug(sim, p)
    assert sim.getDevices(options={"newPort": True}) == []  # no free port left


def test_get_devices_on_unplugged_master(base):
    m = base.getSimMasterDrivers("sim")
    plug(m, 0)
    m.unplug()
    assert K.SimMasterCore.getDevices(m) == []


def test_device_info(sim):
    plug(sim, 3)
    assert sim.getDeviceInfo(3) == {"vendorName": "Orvelle", "port": 3}
    assert sim.getDeviceInfo([3]) == [{"vendorName": "Orvelle", "port": 3}]
    assert sim.getDeviceInfo([2, 3]) == [{}, {"vendorName": "Orvelle", "port": 3}]
    assert len(sim.getDeviceInfo()) == 16


def test_master_info(sim):
    info = sim.getMasterInfo()
    assert list(info.items()) == [
        ("Address", "sim"), ("Name", "Simulation"), ("Vendor ID", 1898), ("Device ID", 1), ("Vendor", "Orvelle"),
        ("Product Name", "Simulator"), ("Firmware Version", "1.0.0"), ("Product Code", "Quillsey"),
        ("Serial Number", "00000001"), ("Number Of Ports", 16), ("Event Mode", "RUZ")]
    assert sim.getMasterInfo() is not info
    sim.setNumPorts(4)
    assert sim.getMasterInfo()["Number Of Ports"] == 4


# --- descriptions ---------------------------------------------------------------------------------

def description(key, address="sim", master_info="undefined", connected=False, pluggedin=True):
    return json.dumps({key: {"address": address,
                             "driverInfo": {"name": "Sim", "version": "1.0.0", "build": "0001", "date": "2025/01/15"},
                             "masterInfo": master_info, "mode": "Simulation", "connected": connected,
                             "pluggedin": pluggedin}}, indent=4)


def test_descriptions(base):
    m = base.getSimMasterDrivers("sim")
    assert repr(m) == description("SimMasterDriver")
    core = K.SimMasterCore(base, "core", None, False, 2)
    assert repr(core) == description("SimMasterCore", "core", core.getMasterInfo())
    m.connect()
    assert repr(m) == description("SimMasterDriver", master_info=m.getMasterInfo(), connected=True)
    m.unplug(force=True)
    assert repr(m) == description("SimMasterDriver", master_info="Communication failed.", connected=True,
                                  pluggedin=False)
    assert m._getInfo("X").startswith('{\n    "X": {\n        "address": "sim",')
    base.addSimMasterDriver(core)
    base.removeSimMasterDriver("core")
    assert repr(core) == '{\n    "SimMasterCore": "invalid"\n}'


def test_description_keeps_non_ascii(base):
    m = base.createSimMasterDriver("Prüfstand", 1)
    assert '"address": "Prüfstand"' in repr(m)


def test_description_of_a_message_less_error(base, monkeypatch):
    m = base.getSimMasterDrivers("sim")
    m.getMasterInfo = lambda: (_ for _ in ()).throw(RuntimeError())
    assert json.loads(repr(m))["SimMasterDriver"]["masterInfo"] == ""


def test_type_queries(sim):
    assert K.SimMasterCore.driverName() == "Sim" and sim.driverName() == "Sim"
    assert sim.getBaseDriverType() is K.SimBaseDriver and K.SimMasterDriver.getDriverType() is K.Sim


# --- the master driver's own operations -----------------------------------------------------------

def test_guarded_calls_go_through_the_object(sim):
    checks = []
    real = sim._checkComm
    sim._checkComm = lambda: checks.append(1) or real()
    assert len(sim.getPortModes()) == 16
    assert len(checks) == 1 + 16
    checks.clear()
    sim.setPortModes([1, 2], Mode.OPERATE)
    assert len(checks) == 1 + 2


def test_read_event_order(base):
    m = base.getSimMasterDrivers("sim")
    m.connect()
    for port, code in ((2, 1), (5, 2), (2, 3)):
        m.triggerEvent(port, code, EvType.WARNING, EvMode.APPEARED, EvSource.DEVICE)
    assert m.readEvent(3) == (None, None) and list(m.eventOrder) == [2, 5, 2]
    p, ev = m.readEvent()
    assert (p, ev[0], ev[4]) == (2, 1, 1) and m.pdStatus[2][0] is True
    assert m.readEvent(5)[1][0] == 2 and m.pdStatus[5][0] is False
    p, ev = m.readEvent()
    assert (p, ev[0], ev[4]) == (2, 3, 2) and m.pdStatus[2][0] is False
    assert m.readEvent() == (None, None) and m.readEvent(2) == (None, None)


def test_read_event_of_a_drained_port(sim):
    sim.triggerEvent(4, 1, EvType.WARNING, EvMode.APPEARED)
    sim.events[4].clear()
    assert sim.readEvent() == (None, None) and list(sim.eventOrder) == []
    sim.triggerEvent(15, 1, EvType.WARNING, EvMode.APPEARED)
    sim.setNumPorts(8)
    assert sim.readEvent() == (None, None)


def test_core_refuses_read_event(sim):
    with pytest.raises(M.NotSupportedBySimDeviceException, match=r"^Function not supported by simulation device\.$"):
        K.SimMasterCore.readEvent(sim, 1)
