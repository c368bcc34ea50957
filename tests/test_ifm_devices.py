"""The device drivers of ifm master ports: IfmIp on an ifm Ethernet master (fake HTTP master on
127.0.0.1) and IfmUsbSerial on the ifm USB master (fake master on a pty)."""

import json
import types

import pytest
import serial.tools.list_ports

from framework_doubles import RecordingLogger
from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ifm_master import DI, IOLINK, Device, HttpIfmMaster, IfmModel, Port, UsbIfmMaster

D = K.DavaVodoriDadizi
reg = K.DoriDeruRivido.commonDrivers


@pytest.fixture
def host(monkeypatch):
    h = Host(logger=RecordingLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", h)
    yield h
    for cls in (K.IfmIpBaseDriver, K.IfmUsbSerialBaseDriver):
        if reg.checkBaseDriverActive(cls):
            reg.getBaseDriver(cls).close()


def model():
    return IfmModel([Port(IOLINK, Device(pdInBits=16, pdOutBits=8)), Port(IOLINK, Device(pdInBits=0, pdOutBits=16)),
                     Port(DI)])


# --- IfmIp ---------------------------------------------------------------------------------------

@pytest.fixture
def fake():
    with HttpIfmMaster(model()) as f:
        yield f


@pytest.fixture
def master(host, fake):
    base = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1"})
    return base.connect(fake.address)


@pytest.fixture
def dev(master):
    return K.IfmIp(master, 0, Host())


def test_only_on_a_connected_master(master):
    master.disconnect()
    with pytest.raises(M.MasterNotConnectedException, match=r"^Master not connected\.$"):
        K.IfmIp(master, 0, Host())


def test_connect_ignores_port_options(dev, fake, master):
    fake.model.requests.clear()
    assert dev.connect({"activatePorts": "on", "portMode": "inactive"}, "the zoru") is True
    assert fake.model.adrs() == ["/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic"]
    assert dev.getCachedPage1()["Vendor ID"] == 310 and (dev.vendorId, dev.deviceId) == (0, 0)
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (2, 1)
    assert reg.getPorts(master.address) == {0: dev} and dev._connectedzoru == "the zoru"
    assert dev.stat.drvConnectDuration.count == 1
    assert dev.hasIolink() == 2


def test_requests_need_a_connection(dev, fake):
    fake.model.requests.clear()
    for call in (lambda: dev.read(16), lambda: dev.write(64, 0, b"\x01"), dev.readProcessData,
                 lambda: dev.writeProcessData(b"\x01"), lambda: dev.transferProcessData(b"\x01"),
                 dev.getWriteProcessData):
        with pytest.raises(M.NotConnectedException, match="^not connected$"):
            call()
    assert fake.model.requests == []


def test_requests_forward_to_the_master(dev, fake, master):
    dev.connect()
    d = fake.model.ports[0].device
    d.pdin = b"\xab\xcd"
    assert dev.read(18) == b"KI6000"
    assert dev.write(64, 2, b"\x10\x20") == 0 and d.params[(64, 2)] == b"\x10\x20"
    assert dev.readProcessData() == b"\xab\xcd"
    assert dev.writeProcessData(b"\x05") == 0 and d.pdout == b"\x05"
    assert dev.getWriteProcessData() == b"\x05"
    assert dev.transferProcessData(b"\x06") == b"\xab\xcd" and d.pdout == b"\x06"
    assert dev.stat.receiveDuration.count >= 7
    assert dev.getDeviceInfo(range(16, 17)) == {"vendorName": "ifm electronic gmbh"}


def test_process_data_lengths(master, fake):
    dev = K.IfmIp(master, 1, Host())
    dev.connect()
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (0, 2)
    with pytest.raises(M.DriverException, match=r"^Process data in is not available\.$"):
        dev.readProcessData()
    with pytest.raises(M.DriverException, match=r"^Process data in/out is not available\.$"):
        dev.transferProcessData(b"\x00\x00")
    assert dev.writeProcessData(b"\x00\x01") == 0 and dev.getWriteProcessData() == b"\x00\x01"


def test_connect_twice_and_disconnect_twice(dev, master):
    dev.connect()
    with pytest.raises(M.DriverException, match="has already active port 0"):
        dev.connect()
    assert dev.connected()
    dev.disconnect()
    assert not dev.connected() and reg.getPorts(master.address) == {}
    assert dev.getCachedPage1() is not None
    with pytest.raises(M.DriverException):  # the registry has no entry for it any more
        dev.disconnect()
    assert not dev.connected()


def test_connect_on_a_port_without_device(master):
    dev = K.IfmIp(master, 2, Host())
    with pytest.raises(M.DriverException, match="^Device not found: "):
        dev.connect()
    assert not dev.connected() and dev.getCachedPage1() is None


def test_pd_valid_flag_is_not_supported(dev):
    with pytest.raises(M.NotSupportedError, match="^Not supported by this master$"):
        dev.setWriteProcessDataValid(True)


def test_text_form(dev, master, fake):
    dev.connect()
    fake.model.requests.clear()
    obj = json.loads(repr(dev))["RuviDurira"]
    assert list(obj) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert obj["address"] == master.address and obj["port"] == 0 and obj["mode"] == "OPERATE"
    assert obj["deviceInfo"]["productName"] == "KI6000" and obj["connected"] is True
    reads = len(fake.model.requests)
    assert reads == 1 + 9  # port mode, then the identification
    repr(dev)
    assert len(fake.model.requests) == reads  # cached
    assert dev.getCachedDevIdent() == obj["deviceInfo"]
    master.baseDrv.close()
    assert repr(dev) == '{\n    "RuviDurira": "invalid"\n}'


def test_type_queries():
    assert K.IfmIp.getBaseDriverType() is K.IfmIpBaseDriver and K.IfmIp.getMasterDriverType() is K.IfmIpMasterDriver
    assert K.IfmUsbSerial.getBaseDriverType() is K.IfmUsbSerialBaseDriver
    assert K.IfmUsbSerial.getMasterDriverType() is K.IfmUsbSerialMasterDriver
    assert K.IfmIp in K.driverlist and K.IfmUsbSerial in K.driverlist


# --- IfmUsbSerial --------------------------------------------------------------------------------

@pytest.fixture
def usb_master(host, monkeypatch):
    with UsbIfmMaster(model()) as f:
        info = types.SimpleNamespace(device=f.device, name="pts", vid=0x2630, pid=0x1060, serial_number="S1",
                                     manufacturer="ifm", description="ifm IO-Link USB Master", product="AL1060")
        monkeypatch.setattr(serial.tools.list_ports, "comports", lambda *a, **k: [info])
        base = K.IfmUsbSerialBaseDriver()
        yield base.connect(f.device, {"timeout": 0.3})


def test_usb_device_needs_its_port_in_operate(usb_master):
    dev = K.IfmUsbSerial(usb_master, 2, Host())
    with pytest.raises(NotImplementedError):
        dev.connect()
    assert not dev.connected()
    with pytest.raises(M.DriverException, match="^Device not found"):  # no device there, but the mode stays
        dev.connect({"activatePorts": "off"})


def test_usb_device_on_an_operate_port(usb_master):
    dev = K.IfmUsbSerial(usb_master, 0, Host())
    assert dev.connect() is True
    assert (dev.vendorId, dev.deviceId) == (310, 0x0322) and dev.read(18) == b"KI6000"
    assert dev.readProcessData() == b"\x00\x00"
    with pytest.raises(NotImplementedError):
        dev.setWriteProcessDataValid(True)
