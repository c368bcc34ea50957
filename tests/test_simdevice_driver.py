"""Simulated device: plug-in, connection and events, process data, identification, and the
checks of the Sim device driver."""

import json

import pytest

from host import ZoruDevice
from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K
from simdevice_support import EventMode, EventSource, EventType, InspectionLevel, Mode, SimWorld
from simdevice_support import world  # noqa: F401

DeruvozaException = Marrowby.DeruvozaException
DriverException = Marrowby.DriverException
ERROR, APPEARED, DISAPPEARED = EventType.ERROR, EventMode.APPEARED, EventMode.DISAPPEARED


# --- plug-in events --------------------------------------------------------------------------------

def configure(master, port, mode=Mode.OPERATE, level=InspectionLevel.NO_CHECK, vid=0, did=0, iol=2):
    master._cfgPortMode[port] = mode
    master._cfgInspLevel[port] = level
    master._cfgVid[port], master._cfgDid[port] = vid, did
    master._iolMode[port] = iol


OWN = (0x0123, 0x0A0B0C)
COMPAT = InspectionLevel.COMPATIBLE


@pytest.mark.parametrize("eventMode", ["RUZ", "STD"])
@pytest.mark.parametrize("port_cfg, cls, expected", [
    (dict(mode=Mode.INACTIVE), K.Sim, None),
    (dict(mode=Mode.SIO_INPUT), K.Sim, None),
    (dict(), K.Sim, ("back", DISAPPEARED)),
    (dict(mode=Mode.PREOPERATE, iol=1), K.Sim, ("back", DISAPPEARED)),
    (dict(level=COMPAT, vid=OWN[0], did=OWN[1]), K.Sim, ("back", DISAPPEARED)),
    (dict(level=COMPAT, vid=1, did=2), K.Sim, ("vid", APPEARED)),     # both differ: one event
    (dict(level=COMPAT, vid=OWN[0], did=2), K.Sim, ("did", APPEARED)),
    (dict(level=COMPAT, vid=1, did=2, iol=-1), K.Sim, ("back", DISAPPEARED)),  # no IO-Link: no comparison
    (dict(level=COMPAT, vid=1, did=2, iol=-1), K.SimCore, ("vid", APPEARED)),  # SimCore always has IO-Link
])
def test_plugin_events(eventMode, port_cfg, cls, expected):
    w = SimWorld(eventMode=eventMode)
    try:
        configure(w.master, 3, **port_cfg)
        dev = w.device(cls=cls)
        dev.plugin(port=3)
        codes = {"back": (16, 0x1800), "vid": (67, 0x1802), "did": (68, 0x1803)}
        events = w.master.eventsOf(3)
        if expected is None:
            assert events == []
        else:
            code = codes[expected[0]][eventMode == "STD"]
            assert events == [(code, ERROR, expected[1])]
            assert w.master.events[3][0][3] == EventSource.MASTER
    finally:
        w.close()


@pytest.mark.parametrize("mode, events", [(Mode.OPERATE, [(16, ERROR, APPEARED)]),
                                          (Mode.PREOPERATE, [(16, ERROR, APPEARED)]),
                                          (Mode.SIO_OUTPUT, [])])
def test_forced_unplug_of_an_open_device(world, mode, events):
    dev = world.device(port=2)
    dev.connect({"activatePorts": "off"})
    configure(world.master, 2, mode=mode)
    world.master.events[2].clear()
    with pytest.raises(DeruvozaException, match="^Simulation device has active connection. Use force to detach "
                                                "from master anyway.$"):
        dev.unplug()
    dev.unplug(force=True)
    assert world.master.eventsOf(2) == events
    assert dev.connected() and not dev.pluggedin()
    assert (dev.master, dev.port) == (world.master, 2)
    assert world.base._simUnassignedDeviceDrivers == [dev]
    dev.disconnect()
    assert K.DoriDeruRivido.commonDrivers.getPorts("sim") == {}


def test_unplugged_device_is_not_connected_or_event_raised(world):
    dev = world.device(port=2)
    configure(world.master, 2)
    dev.unplug()
    assert world.master.eventsOf(2) == []
    with pytest.raises(DeruvozaException, match="^Simulation device is already detached.$"):
        dev.unplug()
    dev.plugin()  # back to the same master and port
    assert (dev.port, dev.pluggedin()) == (2, True)
    assert world.master.eventsOf(2) == [(16, ERROR, DISAPPEARED)]


def test_plugin_refusals(world):
    dev = world.device(port=2)
    with pytest.raises(DeruvozaException, match="^Simulation device sim port 2 already plugged in.$"):
        dev.plugin()
    loose = world.device()
    with pytest.raises(DeruvozaException, match='^Simulation master "nowhere" not found.$'):
        loose.plugin("nowhere")
    world.addMaster("sim2")
    with pytest.raises(DeruvozaException, match="^Only one simulation master allowed without specifying address.$"):
        world.device(master=False).plugin()
    loose._valid = False
    with pytest.raises(DeruvozaException, match="^Simulation device is invalid.$"):
        loose.plugin()
    with pytest.raises(DriverException, match="^Simulation device at port 2 already connected.$"):
        world.device().plugin(port=2)


def test_plugin_chooses_master_and_port(world):
    other = world.addMaster("sim2")
    world.device(port=0)
    dev = world.device(port=5)
    dev.unplug()
    dev.plugin("sim2")  # another master: its lowest free port
    assert (dev.master, dev.port) == (other, 0)
    dev.unplug()
    dev.plugin("sim")   # no longer "its" master: a new free port there
    assert (dev.master, dev.port) == (world.master, 1)
    dev.unplug()
    dev.plugin()        # its own master and port
    assert (dev.master, dev.port) == (world.master, 1)


def test_new_port_skips_registered_devices(world):
    a = world.device(port=0)
    a.connect()
    a.unplug(force=True)
    b = world.device()
    b.plugin("sim")
    assert b.port == 1  # port 0 is still registered for the open device a
    a.disconnect()


def test_plugin_takes_the_simulation_options(world):
    host = ZoruDevice(driverOptions=[{"general": {"noDefaults": True}}, {"sim": {"noZeroInit": True}}])
    dev = world.device(host, port=2)
    assert (dev.readDefaultIfEmpty, dev.readZeroIfEmpty) == (False, False)


def test_plugin_and_unplug_log(world, capsys):
    dev = world.device(port=2, logger=Marrowby.Logger(3))
    dev.unplug()
    out = capsys.readouterr().out
    assert 'INFO: Attached simulation device to master "sim".' in out
    assert 'INFO: Detached simulation device from master "sim".' in out


def test_trigger_event(world):
    dev = world.device(port=2)
    dev.triggerEvent(0x8CA0, EventType.WARNING, EventMode.SINGLE_SHOT, EventSource.DEVICE)
    assert world.master.events[2][-1][:5] == (0x8CA0, EventType.WARNING, EventMode.SINGLE_SHOT,
                                              EventSource.DEVICE, 1)
    dev.unplug()
    with pytest.raises(Marrowby.SimNotPluggedinException):
        dev.triggerEvent(1, EventType.WARNING, EventMode.SINGLE_SHOT, EventSource.DEVICE)


# --- connection ------------------------------------------------------------------------------------

def test_connect_and_disconnect(world):
    dev = world.device(port=2)
    count = dev.stat.drvConnectDuration.count
    host = object()
    assert dev.connect(zoru=host) is True
    assert world.master.calls[-1] == ("setPortConfig", 2, Mode.OPERATE, None, 2, 1)
    assert dev.hasIolink() == 2 and dev._connectedzoru is host and dev._devIdent is None
    assert K.DoriDeruRivido.commonDrivers.getPorts("sim") == {2: dev}
    assert dev.stat.drvConnectDuration.count == count + 1
    with pytest.raises(DriverException, match="^Master sim has already active port 2.$"):
        dev.connect()
    assert dev.connected()
    options = {"disconnectPortMode": "inactive"}
    dev.disconnect(options, host)
    assert world.master.calls[-2] == ("_disconnectDefault", 2, options, host)
    assert not dev.connected() and dev._connectedzoru is None
    assert K.DoriDeruRivido.commonDrivers.getPorts("sim") == {}
    calls = len(world.master.calls)
    dev.disconnect()
    assert len(world.master.calls) == calls


@pytest.mark.parametrize("options, configured", [
    ({"activatePorts": "off"}, None),
    ({"activatePorts": "OFF"}, Mode.OPERATE),  # only the exact text switches activation off
    ({"portMode": "PreOperate"}, Mode.PREOPERATE),
    ({"activatePorts": "on", "portMode": "sio_input"}, Mode.SIO_INPUT),
])
def test_connect_options(world, options, configured):
    dev = world.device(port=2)
    dev.connect(options)
    calls = [c for c in world.master.calls if c[0] == "setPortConfig"]
    assert calls == ([] if configured is None else [("setPortConfig", 2, configured, None, 2, 1)])


def test_connect_undoes_itself_when_activation_fails(world):
    dev = world.device(port=2)
    options = {"activatePorts": "off", "portMode": "nope"}
    with pytest.raises(ValueError, match="^Mode 'nope' not defined$"):
        dev.connect(options)
    assert not dev.connected() and K.DoriDeruRivido.commonDrivers.getPorts("sim") == {}
    assert world.master.calls[-1] == ("_disconnectDefault", 2, options, None)


def test_connect_needs_a_plugged_device(world):
    with pytest.raises(Marrowby.SimNotPluggedinException):
        world.device().connect()


# --- process data ----------------------------------------------------------------------------------

@pytest.fixture
def pd(world):
    dev = world.device(port=2, cls=K.SimCore, pdOutLen=16)
    return dev


def reads(dev, n):
    out = []
    for _ in range(n):
        out.append((bytes(dev.readProcessData()), dev.master.getStatusPdInvalid(dev.port)))
    return out


def test_playback_of_samples(pd):
    pd.setReadProcessData([b"\x01", b"\x02"])
    assert pd.master.getStatusPdInvalid(2) is True  # nothing read yet
    assert reads(pd, 3) == [(b"\x01", False), (b"\x02", False), (b"\x02", False)]
    pd.setReadProcessData([b"\x01", b"\x02"], invalid=True)
    assert reads(pd, 3) == [(b"\x01", True), (b"\x02", True), (b"\x02", True)]


def test_playback_with_flags_per_sample(pd):
    pd.setReadProcessData([[1, 2], [3, 4]], invalid=[True, False])
    assert reads(pd, 3) == [(b"\x01\x02", True), (b"\x03\x04", False), (b"\x03\x04", False)]


@pytest.mark.parametrize("value, samples", [
    ([1, 2], [b"\x01\x02"]),
    (b"\x01\x02", [bytearray(b"\x01\x02")]),
    ((b"\x01", b"\x02"), [bytearray(b"\x01"), bytearray(b"\x02")]),
    ([bytearray(b"\x05"), (6, 7)], [bytearray(b"\x05"), b"\x06\x07"]),
])
def test_sample_forms(pd, value, samples):
    pd.setReadProcessData(value)
    assert [(type(s), s) for s in pd.pdIn] == [(type(s), s) for s in samples]


def test_conversion_changes_the_callers_list(pd):
    given = [b"\x01", [2]]
    assert K.SimCore.convertPdInRaw(given) is given
    assert given == [bytearray(b"\x01"), b"\x02"]


@pytest.mark.parametrize("value, error, text", [
    (5, ValueError, "^Invalid raw data type: <class 'int'>$"),
    ([b"\x01", "x"], ValueError, "^Invalid raw data type: <class 'str'>$"),
    ([[1, 256]], ValueError, "range"),
    ([], ValueError, "at least one sample"),
])
def test_bad_samples_change_nothing(pd, value, error, text):
    pd.setReadProcessData([b"\x09"])
    pd.readProcessData()
    with pytest.raises(error, match=text):
        pd.setReadProcessData(value)
    assert pd.pdIn == [b"\x09"] and pd.master.pdIndex[2] == 0


def test_samples_of_none(pd):
    pd.setReadProcessData(None)
    assert pd.pdIn is None and pd.master.pdIndex[2] == -1
    # the device has process data in: what is missing is the samples
    with pytest.raises(DriverException, match="^No process data in samples are set.$"):
        pd.readProcessData()


def test_reads_are_copies_and_follow_the_port(world, pd):
    pd.setReadProcessData([b"\x01", b"\x02"])
    first = pd.readProcessData()
    first[0] = 0x7F
    assert pd.pdIn[0] == b"\x01"
    pd.unplug()
    pd.plugin(port=5)
    pd.setReadProcessData([b"\x0a", b"\x0b"])
    world.master.pdIndex[5] = 0
    assert bytes(pd.readProcessData()) == b"\x0b"
    # a position the samples do not have never reads past them
    world.master.pdIndex[5] = 9
    assert bytes(pd.readProcessData()) == b"\x0b"
    world.master.pdIndex[5] = -7
    assert bytes(pd.readProcessData()) == b"\x0a"


def test_pd_out(pd):
    with pytest.raises(DriverException, match="^Process data out expects 16 bit, data is 8 bit.$"):
        pd.writeProcessData(bytes(1))
    with pytest.raises(DriverException, match="^Process data out requires bytes data.$"):
        pd.writeProcessData([1, 2])
    assert pd.writeProcessData(bytearray(b"\x12\x34")) == 0
    assert pd.pdOut == b"\x12\x34" and type(pd.pdOut) is bytes
    out = pd.getWriteProcessData()
    assert out == bytearray(b"\x12\x34") and type(out) is bytearray
    out[0] = 0
    assert pd.pdOut == b"\x12\x34"


def test_transfer(pd):
    pd.setReadProcessData([b"\x01", b"\x02"])
    with pytest.raises(DriverException, match="expects 16 bit"):
        pd.transferProcessData(b"\x00")
    assert pd.master.pdIndex[2] == -1
    assert pd.transferProcessData(b"\x00\x01") == bytearray(b"\x01")
    assert pd.pdOut == b"\x00\x01"


def test_transfer_uses_the_core_operations(world):
    class Overriding(K.Sim):
        def writeProcessData(self, pdOut):
            raise AssertionError("override called")

        def readProcessData(self):
            raise AssertionError("override called")

    dev = world.device(port=2, cls=Overriding, pdOutLen=16)
    dev.connect()
    assert dev.transferProcessData(b"\x00\x01") == bytearray(2)


def test_device_without_pd(world):
    dev = world.device(port=2, cls=K.SimCore, pdInLen=0, pdOutLen=0)
    for call in (dev.readProcessData, lambda: dev.setReadProcessData([b"\x01"])):
        with pytest.raises(DriverException, match="^Process data in is not available.$"):
            call()
    for call in (lambda: dev.writeProcessData(b""), dev.getWriteProcessData):
        with pytest.raises(DriverException, match="^Process data out is not available.$"):
            call()


def test_pd_out_valid_flag(world):
    dev = world.device(port=2)
    assert K.SimCore.setWriteProcessDataValid(dev, False) == 0
    assert world.master.pdStatus[2][2] is False
    dev.connect()
    assert dev.setWriteProcessDataValid("yes") is None
    assert world.master.pdStatus[2][2] == "yes"
    assert dev.writeProcessData(b"\x00") is None


def test_setting_samples_needs_a_plugged_device_and_master(world, pd):
    world.master._pluggedin = False
    with pytest.raises(Marrowby.SimNotPluggedinException):
        pd.setReadProcessData([b"\x01"])


def test_resetting_the_device_restarts_playback(pd):
    pd.setReadProcessData([b"\x01", b"\x02"], invalid=[False, False])
    reads(pd, 2)
    pd.write(2, 0, b"\x80")
    assert pd.pdIn == [bytearray(2)] and pd.master.pdIndex[2] == -1
    assert pd.master.pdStatus[2][1] == [False, False]  # the flags stay


# --- identification --------------------------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.errors = []

    def handleError(self, error, mode=None):
        self.errors.append((error, mode))


def test_device_info_of_a_described_device(world):
    dev = world.device(port=2, cls=K.SimCore)
    info = dev.getDeviceInfo()
    assert list(info) == ["vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
                          "hardwareRevision", "firmwareRevision", "applicationSpecificTag"]
    assert info["productName"] == "DS-100 Distance Sensor" and info["applicationSpecificTag"] == ""
    assert dev.getDeviceInfo(18) == {"productName": "DS-100 Distance Sensor"}
    assert dev.getDeviceInfo([0x99, 0x40, 18]) == {"Setpoint": 100, "productName": "DS-100 Distance Sensor"}
    assert dev.matchIdentifier("ds-100.*")
    assert not dev.matchIdentifier("DS-100")


def test_device_info_all_empty(world):
    dev = world.device(port=2, cls=K.SimCore)
    dev.write(24, 0, b"")
    assert dev.getDeviceInfo([24, 0x99]) is None
    assert dev.matchIdentifier(".*", [24]) is False


def test_failing_identification_read_is_reported(world):
    recorder = Recorder()
    host = ZoruDevice(errorHandler=recorder)
    dev = world.device(host, port=2, cls=K.SimCore)
    plain = host._readEx

    def readEx(var, subIdx=0, data=None):
        if var == 17:
            raise Marrowby.DeruvozaException("read failed")
        return plain(var, subIdx, data)

    host._readEx = readEx
    info = dev.getDeviceInfo([16, 17, 18])
    assert info == {"vendorName": "Orvelle UG", "vendorText": None, "productName": "DS-100 Distance Sensor"}
    assert [(str(e), m) for e, m in recorder.errors] == [("read failed", 0)]


def test_device_without_description_identifies_itself(world):
    dev = world.device(ZoruDevice(zoru=False), port=2, cls=K.SimCore)
    info = dev.getDeviceInfo()
    assert (info["vendorName"], info["vendorText"], info["productName"], info["firmwareRevision"]) == \
        ("Orvelle UG", "brisklo", "DODE-rozi Rovezazuz", "1.4.2")
    assert dev.matchIdentifier("dode-rozi rovezazuz")
    assert not dev.matchIdentifier("DODE-rozi")
    assert dev.matchIdentifier("DODE-rozi.*")


def test_identification_from_the_devices_own_memory(world, capsys):
    host = ZoruDevice(zoru=False, isSimDevice=False, logger=Marrowby.Logger(4))
    dev = world.device(host, port=2, cls=K.SimCore)
    info = dev.getDeviceInfo([16, 18])
    assert info == {"vendorName": b"Orvelle UG", "productName": b"DODE-rozi Rovezazuz"}
    assert "R/W: reading index 16" in capsys.readouterr().out
    assert dev.matchIdentifier("orvelle ug", [16])
    assert '"vendorName": "Orvelle UG"' in repr(dev)


def test_is_sim_device_is_the_hosts_flag(world):
    dev = world.device(port=2, cls=K.SimCore, isSimDevice="yes")
    assert dev.isSimDevice() == "yes"


def test_text_forms(world):
    dev = world.device(port=2)
    dev.connect()
    text = repr(dev)
    desc = json.loads(text)["SimDriver"]
    assert list(desc) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "pluggedin",
                          "deviceInfo"]
    assert (desc["address"], desc["port"], desc["mode"], desc["connected"], desc["pluggedin"]) == \
        ("sim", 2, "Simulation", True, True)
    assert desc["deviceInfo"]["vendorName"] == "Orvelle UG"
    assert text.startswith('{\n    "SimDriver": {\n        "address"')
    assert json.loads(K.SimCore.__repr__(dev)).keys() == {"SimCore"}
    dev._valid = False
    assert repr(dev) == '{\n    "SimDriver": "invalid"\n}'


def test_text_form_of_a_loose_device(world):
    dev = world.device(master=False, cls=K.SimCore)
    desc = json.loads(repr(dev))["SimCore"]
    assert (desc["address"], desc["port"], desc["connected"], desc["pluggedin"], desc["masterInfo"]) == \
        ("undefined", "undefined", False, False, "undefined")
    assert desc["deviceInfo"]["productName"] == "DS-100 Distance Sensor"


def test_text_form_when_the_master_fails(world):
    dev = world.device(port=2, cls=K.SimCore)
    world.master.getMasterInfo = lambda: (_ for _ in ()).throw(DriverException("master gone"))
    desc = json.loads(repr(dev))["SimCore"]
    assert desc["masterInfo"] == desc["deviceInfo"] == "master gone"


def test_text_form_keeps_non_ascii(world):
    host = ZoruDevice()
    host.vars[18]["default"] = "Größenmesser"
    dev = world.device(host, port=2, cls=K.SimCore)
    assert '"productName": "Größenmesser"' in repr(dev)


# --- the Sim driver's checks -----------------------------------------------------------------------

def outcome(fn):
    try:
        result = fn()
    except Marrowby.NotConnectedException:
        return "not connected"
    except Marrowby.CommunicationFailedError:
        return "failed"
    except Marrowby.IOLinkException as e:
        return "iol %s" % e.code
    return "none" if result is None else "ok"


def expected(group, connected, plugged, master, iol):
    if group == "info":
        if not (connected and plugged):
            return "none"
        if not master:
            return "failed"
        return "ok" if iol else "none"  # the host reads through the driver: every read fails
    if group == "masterInfo":
        if not connected:
            return "none"
        return "ok" if master else "failed"
    if not connected:
        return "not connected"
    if not master:
        return "failed"
    if group == "status":
        return "ok"
    if not plugged:
        return "failed"
    if group == "param" and not iol:
        return "iol 1"
    return "ok" if group != "void" else "none"


GROUPS = {
    "param": [lambda d: d.read(0x40), lambda d: d.write(0x40, 0, b"\x00\x05")],
    "pdw": [lambda d: d.transferProcessData(b"\x00"), lambda d: d.getWriteProcessData()],
    "void": [lambda d: d.writeProcessData(b"\x00"), lambda d: d.setWriteProcessDataValid(True)],
    "status": [lambda d: d.readProcessData(), lambda d: d.getStatusEventAvailable(),
               lambda d: d.getStatusPdInvalid()],
    "info": [lambda d: d.getDeviceInfo()],
    "masterInfo": [lambda d: d.getMasterInfo()],
}


@pytest.mark.parametrize("connected", [True, False])
@pytest.mark.parametrize("plugged", [True, False])
@pytest.mark.parametrize("master", [True, False])
@pytest.mark.parametrize("iol", [2, 0, -1])
def test_sim_state_matrix(world, connected, plugged, master, iol):
    dev = world.device(port=2)
    if connected:
        dev.connect({"activatePorts": "off"})
    world.master._iolMode[2] = iol
    if not plugged:
        dev.unplug(force=True)
    world.master._pluggedin = master
    for group, calls in GROUPS.items():
        for call in calls:
            assert outcome(lambda: call(dev)) == expected(group, connected, plugged, master, iol > 0), group
    assert dev.hasIolink() == iol  # always answers
    world.master._pluggedin = True
    dev.disconnect()


def test_sim_without_configured_port(world):
    dev = world.device(port=2)
    dev.connect({"activatePorts": "off"})
    assert dev.hasIolink() == -1
    with pytest.raises(Marrowby.IOLinkException) as ei:
        dev.read(0)
    assert ei.value.code == 1 and str(ei.value) == "Unknown error 0x0001"
    assert dev.readProcessData() == bytearray(2)
    dev.disconnect()


def test_sim_forwards_through_its_core(world):
    dev = world.device(port=2)
    assert type(dev.core) is super and dev.core.__self__ is dev and dev.core.__thisclass__ is K.Sim
    dev.connect()
    assert dev.read(0x41, 2) == b"\x01\xf4"
    assert dev.write(0x40, 0, b"\x00\x05") == 0
    assert dev.read(0x40) == b"\x00\x05"
    dev.disconnect()


def test_parameter_access_through_the_master(world):
    dev = world.device(port=2)
    dev.connect()
    assert world.master.read(2, 0x41, 1) == b"\x01"
    assert world.master.write(2, 0x40, 0, b"\x00\x09", None) == 0
    assert world.master.read(2, 0x40) == b"\x00\x09"
    dev.disconnect()
