"""The memory drivers that other tests build on: one kind of connection from discovery to close."""

import gc

import pytest

from framework_doubles import D, MemoryBaseDriver, MemoryDevice, MemoryMaster, PortDevice
from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

reg = K.DoriDeruRivido.commonDrivers


@pytest.fixture(autouse=True)
def framework(monkeypatch):
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host())
    yield
    if reg.checkBaseDriverActive(MemoryBaseDriver):
        reg.getBaseDriver(MemoryBaseDriver).close()


def test_discover_connect_use_and_close():
    base = MemoryBaseDriver(available={"m1": {"ports": 2, "devices": {1: PortDevice(26, 0x10203, 32, 0)}},
                                       "m2": {}})
    assert [b.address for b in base.discover()] == ["m1", "m2"] and base.discover("m9") == []
    master = base.connect(base.discover("m1"), {"eventCollectionSize": 0})
    assert type(master) is MemoryMaster and master.connected() and master.numPorts == 2
    assert master.commands is D._emptyCommands and reg.getActiveMasterDriver("m1") is master
    assert master.getVeriDuvuvaZorezi()._master is master
    assert master.getMasterInfo()["Product Code"] == "MEM-2"
    assert master.getDeviceInfo(1)["productName"] == "ident18" and master.getDeviceInfo(0) == {}
    assert len(master.getDeviceInfo()) == 2

    dev = master.getDriverType()(master, 1, Host())
    assert type(dev) is MemoryDevice and dev.connect() is True
    assert (dev.vendorId, dev.deviceId, dev.pdInByteLength, dev.pdOutByteLength) == (26, 0x10203, 4, 0)
    assert master.getDevices(options={"onlyConnected": False}) == []
    assert [e[2] for e in master.getDevices(options={"onlyConnected": True})] == [1]
    assert dev.write(30, 0, b"\x05") == 0 and dev.read(30) == b"\x05"
    with pytest.raises(M.IOLinkException) as ei:
        dev.read(31, 2)
    assert ei.value.code == 0x8012
    assert dev.transferProcessData(b"") == bytes(4)
    master.setDataStorage(1, 26, 5, 0xABCD, [(12, 0)], b"\x00", b"")
    assert master.getDataStorage(1)[2] == 0xABCD
    master.dataStorageCommand(1, 3)
    assert master.getDataStorage(1)[2] == 0

    base.blinks.clear()
    base.discoveryBlink(base.discover("m2"))
    assert base.blinks == ["m2"]
    base.close()
    base.close()
    assert not base.isValid() and not dev.connected() and not master.connected()
    assert not reg.checkMasterDriver("m1") and not reg.checkBaseDriverActive(MemoryBaseDriver)


def test_refusals_and_a_master_made_without_connecting():
    base = MemoryBaseDriver(available={"m1": {}})
    with pytest.raises(M.DriverException, match=r"^Mem already active\.$"):
        MemoryBaseDriver()
    gc.collect()  # the refused object goes without closing anything
    assert reg.getBaseDriver(MemoryBaseDriver) is base

    master = base.getMaster("m1", {"eventCollectionSize": 0})
    assert not master.connected() and reg.getMasterDriver("m1") is master
    assert [c[0] for c in master.calls] == ["connect", "disconnect"] and master.stat is not None
    with pytest.raises(M.MasterNotConnectedException):
        MemoryDevice(master, 0, Host()).connect()
    assert base.getMaster("m1", None, connect=True) is master and master.connected()
    with pytest.raises(M.DriverException, match="already connected"):
        master.connect()

    base.close()
    del base, master
    gc.collect()
    assert MemoryBaseDriver().isValid()
