"""The simulation base driver: start-up master, registries of masters and unplugged devices,
discovery, master creation and removal, and close."""

import threading
import time

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from sim_doubles import HostDevice, SimDevice, base, framework, plug, sim, sim_threads  # noqa: F401

REG = K.DoriDeruRivido.commonDrivers


def stat_of(drv):
    return K.DoriDeruRivido.globalStat.getMasterStatistics(drv, "Sim")


@pytest.mark.parametrize("options, addresses, mode", [
    (None, ["sim"], "RUZ"),
    ({}, ["sim"], "RUZ"),
    ({"initMaster": ""}, [], None),
    ({"initMaster": None}, [], None),
    ({"initMaster": "lab", "masterEventMode": "std"}, ["lab"], "STD"),
])
def test_start_up_master(framework, options, addresses, mode):
    drv = K.SimBaseDriver(None, options)
    try:
        assert drv.isValid() and REG.checkBaseDriverActive(K.SimBaseDriver)
        assert drv.getSimMasterAddresses() == addresses
        for address in addresses:
            m = drv.getSimMasterDrivers(address)
            assert type(m) is K.SimMasterDriver and m.numPorts == 16 and m._masterEventMode == mode
            assert m.pluggedin() and not m.connected() and REG.checkMasterDriver(address)
        assert drv.getDriverInfo() == {"name": "Sim", "version": "1.0.0", "build": "0001", "date": "2025/01/15"}
    finally:
        drv.close()


def test_one_driver_at_a_time(base):
    with pytest.raises(M.DriverException, match=r"^Sim already active\.$"):
        K.SimBaseDriver()
    assert base.isValid() and base.getSimMasterAddresses() == ["sim"]
    base.close()
    assert not base.isValid() and not REG.checkBaseDriverActive(K.SimBaseDriver)
    again = K.SimBaseDriver(None, {"initMaster": ""})
    assert again.isValid()
    again.close()


def test_refused_options_and_failed_start_up_master_leave_nothing_registered(framework, monkeypatch):
    with pytest.raises(ValueError, match="^Invalid simulation master event mode: XYZ$"):
        K.SimBaseDriver(None, {"masterEventMode": "XYZ"})
    assert not REG.checkBaseDriverActive(K.SimBaseDriver)

    class Broken(Exception):
        pass

    def failing_master(*args):
        raise Broken("no master")

    monkeypatch.setattr(K, "SimMasterDriver", failing_master)
    with pytest.raises(Broken, match="no master"):
        K.SimBaseDriver()
    assert not REG.checkBaseDriverActive(K.SimBaseDriver)


def test_discover(base):
    st = stat_of(base)
    counts = st.discoveryAllDuration.count, st.discoveryAddrDuration.count
    base.createSimMasterDriver("lab", 4)
    records = base.discover()
    assert [r.address for r in records] == ["sim", "lab"]
    one = base.discover("sim", match={"anything": 1})
    assert isinstance(one, K.VeriDuvuvaZorezi)
    assert (one.address, one.mac, one.vendorId, one.deviceId, one.name, one.vendor, one.productName,
            one.productCode, one.fwVersion, one.serial, one.special) == (
        "sim", None, 1898, 1, "Simulation", "Orvelle", "Simulator", "Quillsey", "1.0.0", "00000001", None)
    assert base.discover("lab").serial == "00000002"
    assert base.discover("nowhere") == []
    assert [r.address for r in base.discover("")] == ["sim", "lab"]
    assert base.discover()[0] is not records[0]  # a new record every time
    assert (st.discoveryAllDuration.count, st.discoveryAddrDuration.count) == (counts[0] + 3, counts[1] + 3)
    base.removeSimMasterDriver("sim")
    base.removeSimMasterDriver("lab")
    assert base.discover() == []


def test_get_sim_master_drivers(base):
    sim_m = base.getSimMasterDrivers("sim")
    lab = base.createSimMasterDriver("lab", 4)
    assert base.getSimMasterDrivers() == [sim_m, lab]
    assert base.getSimMasterDrivers(["sim"]) is sim_m
    assert base.getSimMasterDrivers(["lab", "sim"]) == [lab, sim_m]
    assert base.getSimMasterDrivers(("sim", "lab")) == [sim_m, lab]
    with pytest.raises(M.DeruvozaException, match='^Simulation master "nope" not found.$'):
        base.getSimMasterDrivers(["sim", "nope"])
    with pytest.raises(IndexError):
        base.getSimMasterDrivers([])
    assert base.isSimMasterDriver("lab") and not base.isSimMasterDriver("nope")


def test_get_master_and_connect(base):
    m = base.getMaster(base.discover("sim"))
    assert m is base.getSimMasterDrivers("sim") and not m.connected()
    assert base.getMaster("sim", {"portMode": "preoperate"}, True) is m
    assert m.connected() and m.getPortMode(0) is K.DavaVodoriDadizi.Mode.PREOPERATE
    with pytest.raises(M.DeruvozaException, match="not found"):
        base.getMaster("nope")


@pytest.mark.parametrize("ending", ["close", "forced removal"])
def test_get_master_of_a_master_whose_ending_waits_for_its_callback_is_refused(base, framework, ending):
    # A close or forced removal is marked, then waits for the master's running event callback: a
    # getMaster of another thread meanwhile is refused (before: it handed out the master being ended).
    from event_doubles import EventZoru
    m = base.getSimMasterDrivers("sim")
    m.connect()
    inside, release = threading.Event(), threading.Event()
    m.setEventCallback(None, lambda port, code: inside.set() or release.wait(10), EventZoru())
    m.eventCheckPeriod = 0.05
    m.triggerEvent(1, 0x1800, K.Kestrine.EventType.WARNING, K.Kestrine.EventMode.APPEARED)
    assert inside.wait(10)
    end = base.close if ending == "close" else lambda: REG.removeMasterDriver("sim", True)
    t = threading.Thread(target=end)
    t.start()
    try:
        deadline = time.monotonic() + 10
        while not any(x.startswith("Waiting for") for x in framework._logger.texts()) and time.monotonic() < deadline:
            time.sleep(0.005)
        with pytest.raises(M.MasterNotConnectedException):
            base.getMaster("sim")
    finally:
        release.set()
        t.join(10)
    assert not t.is_alive() and not m.connected() and not REG.checkMasterDriver("sim")


def test_create_and_add_masters(base):
    lab = base.createSimMasterDriver("lab", 4)  # no event mode: the master's default
    assert lab._masterEventMode == "RUZ" and lab.numPorts == 4 and not lab.connected()
    std = base.createSimMasterDriver("std", 2, "std", {"eventCollectionSize": 0})
    assert std._masterEventMode == "STD"
    with pytest.raises(M.DeruvozaException, match='^Simulation master "lab" is already existing.$') as ei:
        base.createSimMasterDriver("lab", 4)
    assert type(ei.value) is M.DeruvozaException
    with pytest.raises(M.DriverException, match='^Simulation master "lab" is already existing.$'):
        base.addSimMasterDriver(lab)
    with pytest.raises(M.DriverException, match='^Sim master already active for "lab"$'):
        K.SimMasterDriver(base, "lab")
    assert base.getSimMasterAddresses() == ["sim", "lab", "std"]


def test_remove_master(base, framework):
    m = base.getSimMasterDrivers("sim")
    m.connect()
    drv, host = plug(m, 2)
    drv.connect()
    with pytest.raises(M.DeruvozaException, match='has attached devices. Use force to remove also the devices.$'):
        base.removeSimMasterDriver("sim")
    assert m._valid and m.getSimDevices() == [host] and REG.checkMasterDriver("sim") and drv._valid

    base.removeSimMasterDriver("sim", True)
    assert not drv._valid and not drv.pluggedin() and ("disconnect", None) in drv.calls
    assert not m.connected() and not m.pluggedin() and not m._valid
    assert base.getSimMasterAddresses() == [] and not REG.checkMasterDriver("sim")
    assert repr(m) == '{\n    "SimMasterDriver": "invalid"\n}'
    assert 'Removed simulation master "sim".' in framework._logger.texts("INFO")
    with pytest.raises(M.DeruvozaException, match='^Simulation master "sim" not found.$'):
        base.removeSimMasterDriver("sim")


def test_unplugged_devices(base):
    m = base.getSimMasterDrivers("sim")
    a = SimDevice(m, None, HostDevice("a"))
    b = SimDevice(m, None, HostDevice("b"))
    with pytest.raises(M.DriverException, match=r"^Simulation device already registered\.$"):
        base.addUnpluggedSimDevice(a)
    b._connected = True
    assert base.getUnpluggedSimDevices() == [a.zoru, b.zoru]
    assert base.getUnpluggedSimDevices(True) == [b.zoru]
    assert base.getUnpluggedSimDevices(0) == [a.zoru]

    with pytest.raises(M.DriverException, match=r"^Simulation device has active connection\. Use force"):
        base.removeUnpluggedSimDevice(b)
    assert b._valid and b.connected()
    base.removeUnpluggedSimDevice(b, force=True)
    assert b.calls == [("disconnect", None)] and not b._valid
    assert base._simUnassignedDeviceDrivers == [a] and base._simUnassignedDevices == [a.zoru]

    # A device that is not listed is refused before it is touched.
    b._valid = True
    b._connected = True
    with pytest.raises(M.DriverException, match=r"^Simulation device not found\.$"):
        base.removeUnpluggedSimDevice(b, force=True)
    assert b.connected() and b._valid

    # Plugging in takes it off the lists and keeps it valid.
    a.plugin(port=5)
    assert base._simUnassignedDeviceDrivers == [] and base._simUnassignedDevices == [] and a._valid
    with pytest.raises(M.DriverException, match=r"^Simulation device not found\.$"):
        base._deleteUnpluggedSimDevice(a)


def test_unplugged_lists_stay_parallel_with_equal_host_objects(base):
    class Same(HostDevice):
        def __eq__(self, other):
            return isinstance(other, Same)

        __hash__ = object.__hash__

    m = base.getSimMasterDrivers("sim")
    a = SimDevice(m, None, Same("a"))
    b = SimDevice(m, None, Same("b"))
    base._deleteUnpluggedSimDevice(b)
    assert base._simUnassignedDeviceDrivers == [a]
    assert base._simUnassignedDevices[0] is a.zoru


def test_close_removes_every_master_and_leaves_no_thread(framework):
    drv = K.SimBaseDriver()  # default options: connected masters run their event timer
    m = drv.getSimMasterDrivers("sim")
    lab = drv.createSimMasterDriver("lab", 4)
    m.connect()
    lab.connect()
    dev, host = plug(m, 1)
    loose = SimDevice(m, None, HostDevice("loose"))
    assert m.streamProcessDataStartCmd(1, 20) == (0, 20)
    assert {t.name for t in sim_threads()} >= {"EventTimer (Sim: sim)", "EventTimer (Sim: lab)",
                                              "StreamPD (Sim: sim port 1)"}
    drv.close()
    for t in sim_threads():
        t.join(2)
    assert sim_threads() == []
    assert not m._valid and not lab._valid and not dev._valid and not loose._valid
    assert m._simDevices == {} and m._simDeviceDrivers == {}
    assert drv._simUnassignedDeviceDrivers == [] and drv._simUnassignedDevices == []
    assert not REG.checkBaseDriverActive(K.SimBaseDriver)
    assert not REG.checkMasterDriver("sim") and not REG.checkMasterDriver("lab")
    assert not drv.isValid()


def test_close_also_removes_masters_the_host_entered(framework):
    drv = K.SimBaseDriver(None, {"initMaster": ""})
    m = drv.createSimMasterDriver("x", 2)
    drv._simMasters["x"] = m
    drv.close()
    assert not m._valid and drv._simMasters == {}


REMOVALS = {
    "removeSimMasterDriver": lambda base: base.removeSimMasterDriver("sim", True),
    "close": lambda base: base.close(),
    "forced removeBaseDriver": lambda base: REG.removeBaseDriver(K.SimBaseDriver, force=True),
}


@pytest.mark.parametrize("name", list(REMOVALS))
def test_devices_whose_drivers_the_host_has_not_set_yet_go_with_a_removal(base, framework, name):
    """A simulated device is listed (plugged in, or unplugged) while it is made, before the host
    sets `_dev` and `_simdrv` on its object: the base driver's listing takes it for no device yet,
    and a removal or close takes it away like any other."""
    m = base.getSimMasterDrivers("sim")
    m.connect()
    plugged, host = plug(m, 3)
    ready = SimDevice(m, None, HostDevice("ready"))
    loose = SimDevice(m, None, HostDevice("loose"))
    for h in (host, loose.zoru):
        h._dev = h._simdrv = h._mastercore = None  # the host's own lines have not run yet
    assert base.getUnpluggedSimDevices() == [ready.zoru, loose.zoru]
    assert base.getUnpluggedSimDevices(False) == [ready.zoru] and base.getUnpluggedSimDevices(True) == []

    REMOVALS[name](base)
    assert not plugged.pluggedin() and not plugged._valid
    assert m._simDevices == {} and m._simDeviceDrivers == {} and not m._valid
    closed = name != "removeSimMasterDriver"
    assert (not loose._valid, not ready._valid) == (closed, closed)
    assert framework._logger.texts("warning") == [] and framework._logger.texts("error") == []


def test_fixed_answers(base):
    with pytest.raises(M.DriverException, match=r"^Simulator does not support discovery blinking\.$"):
        base.discoveryBlink("sim")
    assert K.SimBaseDriver.exist()[0] == "sim" and base.exist(["x"])[0] == "sim"
    assert base.getMasterDriverType() is K.SimMasterDriver and K.SimBaseDriver.driverName() == "Sim"
    assert K.SimBaseDriver._masterEvents is base._masterEvents
