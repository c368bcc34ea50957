"""The simulated master's work on its ports: parameter and process data access, events and the
master event tables, data storage, simulated device attachment, and the placeholder master."""

import random
import time

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from host import Host
from sim_doubles import HostDevice, SimDevice, base, framework, plug, sim  # noqa: F401

D = K.DavaVodoriDadizi
Mode, DsCfg, DsCmd = D.Mode, D.DataStorageCfg, D.DataStorageCmd
EvType, EvMode, EvSource = K.Kestrine.EventType, K.Kestrine.EventMode, K.Kestrine.EventSource
REG = K.DoriDeruRivido.commonDrivers
ZERO = bytearray(b"\x00")


# --- parameters -----------------------------------------------------------------------------------

def test_read_and_write(sim):
    drv, _ = plug(sim, 4)
    assert sim.read(4, 16) == b"Orvelle" and drv.calls[-1] == ("read", 16, 0)
    assert sim.write(4, 0x40, 1, b"\x07", None) == 0 and drv.params[(0x40, 1)] == b"\x07"
    assert sim.read(4, 0x40, 1, None, None) == b"\x07"
    with pytest.raises(M.IOLinkException) as ei:  # the device's own refusal passes through
        sim.read(4, 99)
    assert ei.value.code == 0x8011


@pytest.mark.parametrize("mode", [Mode.INACTIVE, Mode.SIO_INPUT, Mode.STARTUP])
def test_parameters_need_iolink(sim, mode):
    drv, _ = plug(sim, 4)
    sim.setPortConfig(4, mode)
    for call in (lambda z: sim.read(4, 16, 0, None, z), lambda z: sim.write(4, 16, 0, b"x", None, z),
                 lambda z: sim.read(5, 16, 0, None, z)):  # port 5: no device
        with pytest.raises(M.IOLinkException, match="^IO-Link error code 0x0001$") as ei:
            call(None)
        assert ei.value.code == 1
        zoru = Host(errorTexts={1: "Device not in operate"})
        with pytest.raises(M.IOLinkException, match="^Device not in operate$"):
            call(zoru)
    assert [c for c in drv.calls if c[0] in ("read", "write")] == []


# --- process data ---------------------------------------------------------------------------------

def test_read_process_data_shapes(sim):
    drv, _ = plug(sim, 2)
    drv.pdIn = [b"\x0a", b"\x0b"]
    everything = sim.readProcessData(None, None)
    assert len(everything) == 16 and everything[2] == b"\x0a"
    assert [v for i, v in enumerate(everything) if i != 2] == [ZERO] * 15
    assert everything[0] is not everything[1]
    assert sim.readProcessData(2, None) == b"\x0b"
    assert sim.readProcessData([2], None, True) == b"\x0b"  # the last sample stays
    assert sim.readProcessData([2, 3], None) == [b"\x0b", ZERO]
    assert sim.readProcessData(-14, None) == b"\x0b" and sim.readProcessData(-1, None) == ZERO
    assert sim.getWriteProcessData(2, None) == ZERO and sim.getWriteProcessData(None, None)[2] == ZERO
    assert sim.readProcessData(99, None) == ZERO  # a port the master does not have


def test_one_port_master_gives_a_list_for_all_ports(base):
    m = base.createSimMasterDriver("one", 1)
    assert m.readProcessData(None, None) == [ZERO]
    assert m.readProcessData(0, None) == ZERO


def test_write_process_data_distribution(sim):
    d0, _ = plug(sim, 0)
    d5, _ = plug(sim, 5)
    assert sim.writeProcessData([0, 5], b"\x11", None) == [0, 0]
    assert d0.pdOut == d5.pdOut == b"\x11"
    assert sim.writeProcessData([0, 3, 5], [b"a", b"b", b"c"], None) == [0, 0, 0]
    assert (d0.pdOut, d5.pdOut) == (b"a", b"c")  # port 3 has no device: its value is skipped
    assert sim.writeProcessData(None, [b"x", b"y"], None) == [0, 0]
    assert d0.pdOut == b"x" and d5.pdOut == b"c"
    assert sim.getWriteProcessData([5, 0], None) == [b"c", b"x"]
    with pytest.raises(IndexError):  # a tuple with ports None is one value per port of the master
        sim.writeProcessData(None, (b"1", b"2"), None)
    assert d0.pdOut == b"1"  # written before the failing port
    assert sim.writeProcessData(3, [b"q"], None) == 0


def test_transfer_process_data(sim):
    drv, _ = plug(sim, 1)
    drv.pdIn = [b"1", b"2", b"3"]
    assert [sim.transferProcessData(1, b"o", None) for _ in range(4)] == [b"1", b"2", b"3", b"3"]
    assert drv.pdOut == b"o" and sim.transferProcessData([0, 1], [b"a", b"b"], None) == [ZERO, b"3"]
    assert drv.pdOut == b"b"


def test_device_errors_pass_through(sim):
    drv, _ = plug(sim, 1)
    drv.pdIn = []
    with pytest.raises(M.DriverException, match=r"^Process data in is not available\.$"):
        sim.readProcessData(None, None)


def test_set_read_process_data_and_invalid_flags(sim):
    d1, _ = plug(sim, 1)
    d2, _ = plug(sim, 2)
    sim.setReadProcessData(None, [b"a", b"b"], [False, True])
    assert d1.pdIn == d2.pdIn == [b"a", b"b"] and sim.pdIndex[1] == sim.pdIndex[2] == -1
    flags = []
    for _ in range(4):
        flags.append(sim.getStatusPdInvalid(1))
        sim.readProcessData(1, None)
    assert flags == [True, False, True, True]
    sim.setReadProcessData(2, b"z")
    assert d2.pdIn == [b"z"] and sim.pdStatus[2][1] == [False]
    before = list(d1.pdIn)
    with pytest.raises(M.DriverException, match=r"^No simulation device available at port 4\.$"):
        sim.setReadProcessData([1, 4], b"n")
    assert d1.pdIn == before
    sim.pdStatus[1][1] = []
    sim.pdIndex[1] = 0
    assert sim.getStatusPdInvalid(1) is True


# --- events ---------------------------------------------------------------------------------------

def test_trigger_event_records(sim):
    t0 = time.time()
    sim.triggerEvent(3, 0x1234, EvType.WARNING, EvMode.APPEARED)
    (event,) = sim.events[3]
    assert event[:5] == (0x1234, EvType.WARNING, EvMode.APPEARED, EvSource.MASTER, 1)
    assert t0 - 1 <= event[5] <= time.time() + 1 and isinstance(event[5], float)
    assert sim.getStatusEventAvailable(3) is True and sim.getStatusEventAvailable(2) is False
    for i in range(10):
        sim.triggerEvent(3, i, EvType.NOTIFICATION, EvMode.SINGLE_SHOT, EvSource.DEVICE)
    assert len(sim.events[3]) == 10 and sim.events[3][0][4] == 2 and sim.eventCounters[3] == 11
    assert list(sim.eventOrder) == [3] * 10  # the dropped event's entry went with it
    flags = sim.getStatusEventAvailable()
    assert len(flags) == 16 and flags[3] is True and flags.count(True) == 1
    assert sim.getStatusEventAvailable(16) is False and sim.getStatusEventAvailable(-1) is False


def test_event_order_follows_what_the_buffers_hold(sim):
    # A burst on one port must not leave order entries for events its buffer dropped: they would
    # stand before another port's event, each read of one ending a poll with nothing.
    for i in range(500):
        sim.triggerEvent(1, i, EvType.NOTIFICATION, EvMode.SINGLE_SHOT, EvSource.DEVICE)
    sim.triggerEvent(2, 7, EvType.WARNING, EvMode.APPEARED, EvSource.DEVICE)
    assert list(sim.eventOrder) == [1] * 10 + [2]
    read = [sim.readEvent() for _ in range(12)]
    assert [(p, ev[0]) for p, ev in read[:11]] == [(1, c) for c in range(490, 500)] + [(2, 7)]
    assert read[11] == (None, None) and list(sim.eventOrder) == []

    # Mixed triggers and reads against a model of what the buffers hold, in arrival order.
    rng = random.Random(28)
    held, code = [], 0
    for _ in range(3000):
        op = rng.random()
        if op < 0.6:
            port = rng.choice((0, 1, 5))
            code += 1
            sim.triggerEvent(port, code, EvType.NOTIFICATION, EvMode.SINGLE_SHOT, EvSource.DEVICE)
            mine = [e for e in held if e[0] == port]
            if len(mine) == 10:
                held.remove(mine[0])
            held.append((port, code))
        else:
            port = rng.choice((None, None, 0, 1, 5))
            p, ev = sim.readEvent(port)
            mine = [e for e in held if port is None or e[0] == port]
            want = mine[0] if mine else (None, None)
            assert (p, ev and ev[0]) == want
            if mine:
                held.remove(want)
        assert list(sim.eventOrder) == [e[0] for e in held]


def test_trigger_event_on_a_port_the_master_lacks(sim):
    with pytest.raises(IndexError):
        sim.triggerEvent(16, 1, EvType.ERROR, EvMode.APPEARED)
    assert list(sim.eventOrder) == [] and not sim._threadLock.locked()
    sim.triggerEvent(0, 1, EvType.ERROR, EvMode.APPEARED)


@pytest.mark.parametrize("mode, code, evmode, source, wrong, lost", [
    ("RUZ", 67, EvMode.APPEARED, EvSource.MASTER, True, False),
    ("RUZ", 0x1802, EvMode.APPEARED, EvSource.MASTER, None, False),
    ("STD", 0x1802, EvMode.APPEARED, EvSource.MASTER, True, False),
    ("STD", 67, EvMode.APPEARED, EvSource.MASTER, None, False),
    ("RUZ", 16, EvMode.APPEARED, EvSource.MASTER, None, True),
    ("RUZ", 16, EvMode.DISAPPEARED, EvSource.MASTER, False, False),
    ("STD", 0x1800, EvMode.DISAPPEARED, EvSource.MASTER, False, False),
    ("STD", 0x1800, EvMode.APPEARED, EvSource.DEVICE, None, False),
    ("STD", 0x6001, EvMode.DISAPPEARED, EvSource.MASTER, False, False),
])
def test_device_state_from_master_events(base, mode, code, evmode, source, wrong, lost):
    m = base.createSimMasterDriver("ev", 4, mode)
    assert m._getWrongDeviceInfo(2) is None and m.getLostDeviceInfo(2) is False
    m.triggerEvent(2, code, EvType.ERROR, evmode, source)
    assert m._getWrongDeviceInfo(2) is wrong and m.getLostDeviceInfo(2) is lost
    assert len(m.events[2]) == 1


def test_master_event_tables(base):
    ruz = base.getSimMasterDrivers("sim")
    std = base.createSimMasterDriver("std", 1, "STD")
    assert ruz.getMasterEventDef() is K.RuzIpBaseDriver._masterEvents
    assert std.getMasterEventDef() is K.SimBaseDriver._masterEvents
    assert ruz.isMasterEventCode(40) and not ruz.isMasterEventCode(0xFF27)
    assert std.isMasterEventCode(0xFF27) and not std.isMasterEventCode(40)
    head, appeared, disappeared = K.RuzIpBaseDriver._masterEvents[16]
    assert ruz.getMasterEventName(16, EvMode.APPEARED) == head + appeared
    assert ruz.getMasterEventName(16, EvMode.DISAPPEARED) == head + disappeared
    assert ruz.getMasterEventName(16) == head + appeared + " / " + disappeared
    assert ruz.getMasterEventName(99) == "" and std.getMasterEventName(0x1800) == "No Device communication (COMLOST)"
    assert ruz._useRuzEvents() is True and std._useRuzEvents() is False
    assert ruz.disableEventChecking() is None and ruz.enableEventChecking() is None


# --- data storage ---------------------------------------------------------------------------------

def ds_master(base, mode="RUZ", cfg=DsCfg.ENABLED):
    m = base.createSimMasterDriver("ds", 4, mode, {"eventCollectionSize": 0})
    drv, host = plug(m, 1)
    m._cfgDsMode[1] = cfg
    return m, drv, host


def codes(m, port=1):
    return [e[0] for e in (m.events[port] or [])]


def test_data_storage_record(sim):
    assert sim.getDataStorage(3) == (0, 0, 0, [], {}, 0)
    assert sim.getDataStorage(3)[3] is not sim.getDataStorage(3)[3]
    sim.setDataStorage(3, 1, 2, 3, [(4, 0)], {(4, 0): b"x"}, None, "ignored")
    assert sim.getDataStorage(3, None) == (1, 2, 3, [(4, 0)], {(4, 0): b"x"}, None)


@pytest.mark.parametrize("mode, upload_code", [("RUZ", 51), ("STD", 0xFF27)])
def test_upload_and_download(base, mode, upload_code):
    m, drv, host = ds_master(base, mode)
    m.dataStorageCommand(1, DsCmd.DOWNLOAD)  # nothing stored yet
    assert m._dataStorage[1] is None and codes(m) == []
    m.dataStorageCommand(1, DsCmd.UPLOAD)
    assert m.getDataStorage(1) == (0x123, 0x4567, 0x1234, [(16, 0)], {(16, 0): b"vendor"}, 0)
    assert codes(m) == [upload_code]
    assert m.events[1][0][1:4] == (EvType.NOTIFICATION, EvMode.SINGLE_SHOT, EvSource.MASTER)

    m.dataStorageCommand(1, DsCmd.DOWNLOAD, "zoru")  # same checksum: nothing written
    assert host.dataStorage.written == [] and codes(m)[1:] == ([40] if mode == "RUZ" else [])

    host.dataStorage.checksum = 0x9999
    host.dataStorage.data = {}
    m.dataStorageCommand(1, DsCmd.DOWNLOAD, "zoru")
    assert host.master.dataStorage.calls == [({(16, 0): b"vendor"}, "zoru", [(16, 0)], 0x1234, 0x123, 0x4567, 1,
                                              None, 0)]
    assert host.dataStorage.data == {(16, 0): b"vendor"} and host.dataStorage.checksum == 0x1234
    assert codes(m)[-1:] == ([50] if mode == "RUZ" else [upload_code])

    m.dataStorageCommand(1, DsCmd.CLEAR)
    assert m._dataStorage[1] is None and codes(m)[-1] == (40 if mode == "RUZ" else upload_code)


@pytest.mark.parametrize("cmd", [DsCmd.CLEAR, DsCmd.DOWNLOAD, DsCmd.UPLOAD, "CLEAR", 7])
def test_empty_record_with_upload_or_download_configured_acts_as_upload(base, cmd):
    m, drv, host = ds_master(base, cfg=DsCfg.UPLOAD_DOWNLOAD)
    m.dataStorageCommand(1, cmd)
    assert m._dataStorage[1] is not None and codes(m) == [51]
    assert m._isDsInvalid(DsCfg.UPLOAD_DOWNLOAD, 1) is False


def test_disabled_data_storage(base):
    m, drv, host = ds_master(base, cfg=DsCfg.DISABLED)
    m.setDataStorage(1, 1, 2, 3, [], {}, 0)
    for cmd in (DsCmd.UPLOAD, DsCmd.DOWNLOAD, "UPLOAD"):
        m.dataStorageCommand(1, cmd)
    assert m.getDataStorage(1) == (1, 2, 3, [], {}, 0) and codes(m) == [] and host.dataStorage.written == []
    m.dataStorageCommand(1, DsCmd.CLEAR)
    assert m._dataStorage[1] is None and codes(m) == [40]
    assert m._isDsEnabled(1) is False and m._getDsConfig("1") is DsCfg.DISABLED


def test_data_storage_on_a_port_without_device(base):
    m, drv, host = ds_master(base)
    m._cfgDsMode[2] = DsCfg.UPLOAD
    m.setDataStorage(2, 1, 2, 3, [], {}, 0)
    m.dataStorageCommand(2, DsCmd.CLEAR)
    assert m._dataStorage[2] is None and codes(m, 2) == []
    m.dataStorageCommand(2, DsCmd.UPLOAD)  # acts as upload: no device, nothing happens
    assert m._dataStorage[2] is None and codes(m, 2) == []
    with pytest.raises(IndexError):
        m.dataStorageCommand(4, DsCmd.CLEAR)


def test_failing_upload_keeps_the_record(base):
    m, drv, host = ds_master(base)
    m.setDataStorage(1, 9, 9, 9, [], {}, 0)
    host.dataStorage.failing = M.DriverException("device busy")
    with pytest.raises(M.DriverException, match="device busy"):
        m.dataStorageCommand(1, DsCmd.UPLOAD)
    assert m.getDataStorage(1) == (9, 9, 9, [], {}, 0) and codes(m) == []


def test_ds_queries(base):
    m, _, _ = ds_master(base, cfg=DsCfg.UPLOAD)
    assert m._isDsEnabled(1) is True and m._isDsInvalid(DsCfg.UPLOAD, 1) is True
    assert m._isDsInvalid(DsCfg.ENABLED, 1) is False
    m._cfgDsMode[1] = 130  # a plain number is read like its member
    assert m._isDsInvalid(130, 1) is True and m._isDsEnabled(1) is True


# --- simulated device attachment ------------------------------------------------------------------

def test_empty_master(sim):
    assert sim.getSimDevicePorts() == [] and sim.getSimDevices() == [] and sim.getSimNewPort() == 0


def test_new_port(sim):
    d1, _ = plug(sim, 1)
    assert sim.getSimNewPort() == 0
    plug(sim, 0)
    plug(sim, 3)
    REG.addPort("sim", 2, d1)
    assert sim.getSimNewPort() == 4
    REG.removePort("sim", 2, True)
    assert sim.getSimNewPort() == 2


def test_device_lookups(sim):
    d5, h5 = plug(sim, 5)
    d2, h2 = plug(sim, 2)
    assert sim.getSimDevicePorts() == [5, 2] and sim.getSimDevices() == [h5, h2]
    assert sim.getSimDevices(2) is h2 and sim.getSimDevices("2") is h2 and sim.getSimDevices(2.7) is h2
    assert sim.getSimDevices(2, unlist=False) == [h2]
    assert sim.getSimDevices([2], onlyConnected=False) == [h2]
    assert sim.getSimDevices(2, onlyConnected=True) == []
    assert sim.getSimDevices([2, 2, 5]) == [h2, h2, h5] and sim.getSimDevices([]) == []
    with pytest.raises(M.DriverException, match=r"^No simulation device available at port 4\.$"):
        sim.getSimDevices([2, 4])
    with pytest.raises(ValueError):
        sim.getSimDevices("two")
    with pytest.raises(TypeError):
        sim.getSimDevices((2,))
    d2._connected = True
    assert sim.getSimDevicePorts(True) == [2] and sim.getSimDevicePorts(False) == [5]
    assert sim.getSimDevices(onlyConnected=1) == [h2]
    sim.setPortConfig(5, Mode.SIO_INPUT)
    assert sim.getSimDevices(onlyActive=True) == [h2] and sim.getSimDevices(onlyActive=False) == [h5]
    assert sim._getSimDev(5) is d5 and sim._getSimDrv(2) is d2
    sim._unplugSimDevice(d5)
    plug(sim, 5)
    assert sim.getSimDevicePorts() == [2, 5]  # attached again: at the end


def outcome(call, master):
    """What `call(master)` gives: its result, or its error's type and text with the master left out."""
    try:
        return "result", call(master)
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return type(e), str(e).replace(master.address, "M")


def validating(m, p):
    m.setPortConfig(p, Mode.INACTIVE)
    m.setPortConfig(p, Mode.OPERATE, None, inspLevel=D.InspectionLevel.TYPE_COMP, vid=1, did=2)
    return codes(m, p)


PORT = 5
PORT_CALLS = {
    "read": lambda m: m.read(PORT, 16),
    "write": lambda m: m.write(PORT, 16, 0, b"x", None),
    "hasIolink": lambda m: m.hasIolink(PORT),
    "getDeviceInfo": lambda m: m.getDeviceInfo(PORT),
    "getDevices of the port": lambda m: m.getDevices(ports=PORT),
    "getDevices": lambda m: m.getDevices(),
    "getDevices unfiltered": lambda m: m.getDevices(options={"onlyActive": None}),
    "getDevices not connected": lambda m: m.getDevices(options={"onlyConnected": False, "onlyActive": None}),
    "readProcessData": lambda m: m.readProcessData(PORT, None),
    "readProcessData all": lambda m: m.readProcessData(None, None),
    "getWriteProcessData": lambda m: m.getWriteProcessData(PORT, None),
    "writeProcessData": lambda m: m.writeProcessData(PORT, b"\x01", None),
    "transferProcessData": lambda m: m.transferProcessData(PORT, b"\x01", None),
    "setReadProcessData": lambda m: m.setReadProcessData(PORT, b"\x01"),
    "setReadProcessData all": lambda m: m.setReadProcessData(None, b"\x01"),
    "getSimDevices of the port": lambda m: m.getSimDevices(PORT),
    "getSimDevices not connected": lambda m: m.getSimDevices(onlyConnected=False),
    "getSimDevices active": lambda m: m.getSimDevices(onlyActive=True),
    "getSimDevicePorts not connected": lambda m: m.getSimDevicePorts(False),
    "_getSimDev": lambda m: m._getSimDev(PORT),
    "_getSimDrv": lambda m: m._getSimDrv(PORT),
    "setPortConfig validating": lambda m: validating(m, PORT),
    "dataStorageCommand": lambda m: (m.dataStorageCommand(PORT, DsCmd.UPLOAD), m._dataStorage[PORT], codes(m, PORT)),
}


@pytest.mark.parametrize("name", list(PORT_CALLS))
def test_device_whose_driver_the_host_has_not_set_yet_counts_as_none(base, name):
    """A simulated device plugs itself in while it is made, before the host can set `_dev` and
    `_simdrv` on its object: until then a call for its port gets what the same call gets on a
    master without that device."""
    window, bare = (base.createSimMasterDriver(a, 16, "RUZ", {"eventCollectionSize": 0}) for a in ("window", "bare"))
    drv, host = plug(window, PORT)
    host._dev = host._simdrv = host._mastercore = None  # the host's own lines have not run yet
    for m in (window, bare):
        m.connect()
        m.setPortConfig(PORT, Mode.OPERATE)
        m._cfgDsMode[PORT] = DsCfg.ENABLED
    call = PORT_CALLS[name]
    assert outcome(call, window) == outcome(call, bare)
    assert window._simDevices == {PORT: host} and drv.pluggedin()  # still attached
    # once the host has set it, the device answers
    host._dev = host._simdrv = drv
    host._mastercore = window
    window.setPortConfig(PORT, Mode.OPERATE)  # without validation
    assert window.read(PORT, 16) == b"Orvelle" and window.getSimDevices(PORT) is host


def test_create_sim_device(base):
    m = base.getSimMasterDrivers("sim")
    host = HostDevice()
    drv = m.createSimDevice(4, host)
    assert isinstance(drv, SimDevice) and m._simDeviceDrivers == {4: drv} and m._simDevices == {4: host}
    assert drv.master is m and drv.port == 4 and drv.pluggedin() and base.getUnpluggedSimDevices() == []
    for port, text in ((4, 'Simulation master "sim" port 4 already connected.'),
                       (16, 'Simulation master "sim" has no port 16.'),
                       (-1, 'Simulation master "sim" has no port -1.')):
        with pytest.raises(M.DriverException) as ei:
            m.createSimDevice(port, HostDevice())
        assert str(ei.value) == text
    m._simDeviceDrivers[20] = m._simDevices[20] = None  # occupied comes first
    with pytest.raises(M.DriverException, match="port 20 already connected"):
        m.createSimDevice(20, HostDevice())
    del m._simDeviceDrivers[20], m._simDevices[20]
    assert base.getUnpluggedSimDevices() == []


def test_add_sim_device(sim):
    first, h1 = plug(sim, 6)
    other = SimDevice(sim, None, HostDevice("other"))
    other.port = 6
    with pytest.raises(M.DriverException, match=r"^Simulation device at port 6 already connected\.$"):
        sim.addSimDevice(other)
    assert sim._simDeviceDrivers == {6: first} and sim._simDevices == {6: h1}
    for port in (16, -2):
        with pytest.raises(M.DriverException, match='^Simulation master "sim" has no port %s.$' % port):
            sim.addSimDevice(other, port)
    assert sim._simDeviceDrivers == {6: first} and other.port == 6
    sim.addSimDevice(other, 7)
    assert other.master is sim and other.port == 7 and sim._simDevices[7] is other.zoru
    assert not other.pluggedin()  # the device's own plug-in sets that
    sim.baseDrv._deleteUnpluggedSimDevice(other)
    other._pluggedin = True


def test_remove_sim_device(sim, framework):
    drv, host = plug(sim, 3)
    lost = SimDevice(sim, None, HostDevice("lost"))
    with pytest.raises(M.DeruvozaException, match=r"^Simulation device is not attached to this master\.$"):
        sim.removeSimDevice(lost)
    elsewhere = sim.baseDrv.createSimMasterDriver("b", 4)
    foreign, _ = plug(elsewhere, 3)
    with pytest.raises(M.DeruvozaException, match="not attached to this master"):
        sim.removeSimDevice(foreign)
    drv._connected = True
    with pytest.raises(M.DriverException, match=r"^Simulation device has active connection\. Use force to remove"):
        sim.removeSimDevice(drv)
    assert sim._simDeviceDrivers == {3: drv} and drv._valid

    REG.addConnectedDev(("sim", 3), host)
    sim.removeSimDevice(drv, True)
    assert host.disconnects == 1 and drv.calls.count(("disconnect", None)) == 1
    assert sim._simDeviceDrivers == {} and sim._simDevices == {} and not drv._valid and not drv.pluggedin()
    assert drv.port == 3 and drv.master is sim
    assert framework._logger.texts("INFO")[-1] == 'Removed simulation device "sensor.zoru" at master "sim".'
    REG.removeConnectedDev(("sim", 3))


def test_unplug_sim_device(sim):
    drv, _ = plug(sim, 9)
    sim._unplugSimDevice(drv)
    assert drv.port == 9 and not drv.pluggedin() and sim._simDevices == {}
    with pytest.raises(M.DriverException, match=r"^No simulation device available at port 9\.$"):
        sim._unplugSimDevice(drv)


# --- the placeholder master -----------------------------------------------------------------------

def test_placeholder(framework):
    bm = K.DoriDeruRivido.getBaseMaster()
    assert K.DoriDeruRivido.getBaseMaster() is bm and type(bm) is K.BaseMaster
    assert (bm.baseDrv, bm.address, bm.numPorts, bm._connected, bm._pluggedin, bm._simDevices) == (
        None, None, 0, False, False, {})
    assert bm.commands is D._emptyCommands and bm._threadLock is bm._commThreadLock
    assert not hasattr(bm, "_valid") and not hasattr(bm, "_simDeviceDrivers")
    assert REG.getMasterAddresses() == []
    assert bm.driverName() == "Base" and bm.pluggedin() is False and bm.connected() is False
    assert bm.hasConnectionError() is True and bm.getSimDevicePorts() == [] and bm.getSimDevices() == []
    bridges = bm.getVeriDuvuvaZorezi(), bm.getVeriDuvuvaZorezi()
    assert bridges[0] is not bridges[1]
    assert [getattr(bridges[0], f) for f in ("address", "mac", "vendorId", "deviceId", "name", "vendor",
                                               "productName", "productCode", "fwVersion", "serial", "special")] == [
        None] * 11
    assert repr(bm) == '{\n    "BaseMasterDriver": "base master without function"\n}'


REFUSING = [
    lambda bm: bm.plugin(), lambda bm: bm.unplug(True), lambda bm: bm.connect({}), lambda bm: bm.disconnect(),
    lambda bm: bm.addSimDevice(None), lambda bm: bm.getEventCallback(), lambda bm: bm.setEventCallback(1, print),
    lambda bm: bm.getEventCollectionSize(), lambda bm: bm.setEventCollectionSize(1, 2),
    lambda bm: bm.getEventCollection(), lambda bm: bm.clearEventCollection(), lambda bm: bm.registerWaitEvent(1),
    lambda bm: bm.getWaitEvent(1), lambda bm: bm.popWaitEvent(1), lambda bm: bm.getWaitEventRet(1),
    lambda bm: bm.execWaitEventCommand(1), lambda bm: bm.eventCheckPeriod,
    lambda bm: setattr(bm, "eventCheckPeriod", 1.0),
    # inherited operations that need the state of a simulated master
    lambda bm: bm.getMasterInfo(), lambda bm: bm.setNumPorts(2), lambda bm: bm.getStatusPdInvalid(0),
    lambda bm: bm.triggerEvent(0, 1, EvType.ERROR, EvMode.APPEARED), lambda bm: bm.getMasterEventDef(),
    lambda bm: bm.getDataStorage(0), lambda bm: bm.dataStorageCommand(0, DsCmd.CLEAR),
    lambda bm: K.SimMasterCore.__repr__(bm), lambda bm: bm.setPortConfig(0, Mode.SIO_INPUT),
    lambda bm: bm.getPortMode(0), lambda bm: bm.createSimDevice(0, None),
]


@pytest.mark.parametrize("call", REFUSING)
def test_placeholder_refuses(framework, call):
    bm = K.BaseMaster()
    before = dict(bm.__dict__)
    with pytest.raises(M.NotSupportedError) as ei:
        call(bm)
    assert str(ei.value) == "Not supported by this master"
    assert bm.__dict__.keys() == before.keys() and bm._pluggedin is False
