"""The serial base driver and the RUZ USB base driver: one driver per process, the USB name table,
and the port scan by USB vendor ID, product ID, serial number and port name, over fake masters on
pseudo-terminals and a patched port listing."""

import threading

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ruz_usb_master import usb_port
from usb_setup import REG, base, make_fake, port_released, ruz  # noqa: F401 (fixtures)

B = K.RuzUsbSerialBaseDriver


def test_one_driver_per_process(ruz):
    assert B.driverName() == "RUZ-USB" and B.getMasterDriverType() is K.RuzUsbSerialMasterDriver
    assert B._masterEvents is K.RuzIpBaseDriver._masterEvents
    assert B.exist()[0] is True and B.exist(["anywhere"])[0] is True
    first = B()
    info = first.getDriverInfo()
    assert list(info) == ["name", "version", "build", "date"] and info["name"] == "RUZ-USB"
    assert all(p.isdigit() for p in info["version"].split(".")) and info["version"].count(".") == 2
    assert len(info["build"]) == 4 and info["build"].isdigit() and info["date"].count("/") == 2
    with pytest.raises(M.DriverException, match=r"^RUZ-USB already active\.$"):
        B()
    assert first.isValid() and REG.getBaseDriver(B) is first
    with pytest.raises(M.NotSupportedError, match="^Not supported by this master$"):
        first.discoveryBlink("COM5")
    first.close()
    second = B()
    assert second.isValid() and REG.getBaseDriver(B) is second


@pytest.mark.parametrize("vid, pid, expected", [
    (0x2630, 0x1060, ("ifm IO-Link USB Master", "AL1060")),
    (0x2843, 0x0201, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
    (0x2843, 0x0203, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
    (0x2843, 0x0999, ("vid 10307, pid 2457", "")),
    (888, 0x0201, ("Balluff, pid 513", "")),
])
def test_usb_name_table(ruz, vid, pid, expected):
    assert K.SerialBaseDriver._usbToNameCode(vid, pid) == expected


def test_discovery_reads_each_master_once(ruz, base, make_fake):
    sick = make_fake(vendorId=26, deviceId=3, serial="S1", usbPid=0x0203, firmware="2.5.2")
    ruz.ports.append(usb_port("/dev/ttyIFM0", vid=0x2630, pid=0x1060, serial="I1"))  # another vendor
    ruz.ports.append(usb_port("/dev/ttyS0", vid=None, pid=None, serial=None, manufacturer=None))
    oem = make_fake(vendorId=0x0999, deviceId=0x0A0B0C, serial="S2", usbPid=0x0999, firmware="3.1.0")

    found = base.discover()
    assert [b.address for b in found] == [sick.device, oem.device]
    b = found[0]
    assert (b.vendorId, b.deviceId, b.vendor, b.productName, b.productCode, b.fwVersion, b.serial, b.mac) == (
        26, 3, "SICK AG", "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101", "2.5.2",
        "S1", None)
    assert b.name == sick.device.rsplit("/", 1)[1]
    assert b.special == {"USB VID": 0x2843, "USB PID": 0x0203, "USB Manufacturer": "RUZ GmbH"}
    assert found[1].productName == "vid 2457, did 658188" and found[1].fwVersion == "3.1.0"
    # each read left a registered, disconnected master driver holding its identity
    for bridge, fake in zip(found, (sick, oem)):
        drv = bridge._master
        assert REG.getMasterDriver(fake.device) is drv and not drv.connected() and drv.handle is None
        assert drv._masterInfo["Serial Number"] == bridge.serial and drv._masterInfo["USB PID"] == bridge.special[
            "USB PID"]
        assert port_released(fake)
        with pytest.raises(M.DriverException, match="master already active for"):
            base.getMaster(fake.device)
    assert [r[3] for r in sick.requests].count(0x67) == 1
    # a second scan reuses the drivers: connected for the read only
    again = base.discover()
    assert [x._master for x in again] == [x._master for x in found]
    assert all(not x._master.connected() for x in again) and port_released(sick)
    stat = K.DoriDeruRivido.globalStat.getMasterStatistics(base, sick.device)
    assert stat.discoveryAllDuration.count == 2


def test_scan_filters(ruz, base, make_fake):
    a = make_fake(serial="A", usbPid=0x0201)
    b = make_fake(serial="B", usbPid=0x0203)
    assert [x.address for x in base.discover(match={"serial": "B"})] == [b.device]
    assert [x.address for x in base.discover(match={"usbpid": 0x0201})] == [a.device]
    assert [x.address for x in base.discover(match={"serial": "A", "usbpid": 0x0203})] == []
    assert [x.address for x in base.discover(match={})] == [a.device, b.device]
    # a port name matches whatever its letter case, and gives the one bridge itself
    one = base.discover(a.device.upper())
    assert isinstance(one, K.VeriDuvuvaZorezi) and one.address == a.device
    assert base.discover("/dev/nothing") == []
    ruz.ports.append(usb_port("/dev/ttyIFM0", vid=0x2630, pid=0x1060))
    assert base.discover("/dev/ttyIFM0") == []
    # without an address even a single match is a list
    assert len(base.discover(match={"serial": "A"})) == 1


def test_given_identity_touches_no_master(ruz, base, make_fake):
    fake = make_fake(serial="X")
    info = {"Vendor": "V", "Product Name": "P", "Product Code": "C", "Firmware Version": "9.9.9"}
    b = base.discover(fake.device, info=info)
    assert fake.requests == [] and not REG.checkMasterDriver(fake.device) and b._master is None
    # without IO-Link IDs the bridge carries the USB IDs
    assert (b.vendorId, b.deviceId, b.vendor, b.productName, b.productCode, b.fwVersion) == (
        0x2843, 0x0201, "V", "P", "C", "9.9.9")
    info.update({"Vendor ID": 5, "Device ID": 6})
    b = base.discover(fake.device, info=info)
    assert (b.vendorId, b.deviceId) == (5, 6)
    # no identity at all: the port's own texts
    bare = base.discover(fake.device, info={})
    assert bare.vendorId == 1 and bare._master is not None  # read, as the info was empty
    assert REG.checkMasterDriver(fake.device)


def test_connected_master_keeps_its_connection(ruz, base, make_fake):
    fake = make_fake()
    m = base.connect(fake.device, {"activatePorts": "off"})
    assert m.connected()
    [bridge] = base.discover()
    assert bridge._master is m and m.connected() and bridge.serial == "RUZ0001"
    m.disconnect()


def test_port_without_manufacturer_or_serial_number(ruz, base, make_fake):
    # no manufacturer text counts as none; an empty serial number must not make the identity read
    # scan again under the scan's own lock
    fake = make_fake(serial="", listing={"manufacturer": None, "serial": ""})
    done = []
    t = threading.Thread(target=lambda: done.append(base.discover()), daemon=True)
    t.start()
    t.join(20)
    assert done, "the scan did not finish"
    [b] = done[0]
    assert b.special["USB Manufacturer"] == "" and b.serial == ""
    assert b._master._masterInfo["Serial Number"] == ""
    assert port_released(fake)


def test_scan_failures_release_lock_and_port(ruz, base, make_fake, monkeypatch):
    fake = make_fake()
    # the master refuses the identity request
    fake.answers[0x67] = lambda req: bytes([6, 0, 2, 2, 0, 9])
    with pytest.raises(M.DriverException, match="^Unexpected master error code"):
        base.discover()
    assert not base._threadLock.locked() and port_released(fake)
    assert not REG.checkMasterDriver(fake.device)
    del fake.answers[0x67]
    assert len(base.discover()) == 1
    # without pyserial the scan fails at the listing, after taking the lock
    monkeypatch.delattr(K, "serial")
    with pytest.raises(NameError, match="serial"):
        base.discover()
    assert not base._threadLock.locked()


@pytest.mark.parametrize("how", ["registered", "anew"])
def test_after_discover_the_master_is_used_as_found_or_made_anew(ruz, base, make_fake, how):
    # the ways on that the README gives for a master discover() left registered
    fake = make_fake(vendorId=26, deviceId=3, serial="S1", usbPid=0x0203, firmware="2.5.2")
    address = base.discover()[0].address
    with pytest.raises(M.DriverException, match="master already active for"):
        base.connect(address)
    if how == "registered":
        master = REG.getMasterDriver(address)
        master.connect()
    else:
        REG.removeMasterDriver(address)
        master = base.connect(address, {"timeout": 1.0})
    assert master.connected() and master.getMasterInfo()["Product Code"] == "IOLA2US-01101"
    assert REG.getMasterDriver(address) is master
    master.disconnect()
    assert port_released(fake)
