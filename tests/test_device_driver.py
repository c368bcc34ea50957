"""The device driver base (state and forwarding to its master with its port) and the common bases
of the real masters' master and device drivers."""

import inspect

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from host import Host

D = K.DavaVodoriDadizi
Mode = D.Mode


class Base:
    """A base driver as a device driver's statistics view asks it."""

    def __init__(self, name="RUZ-IP"):
        self.name = name
        self.discovered = []

    def driverName(self):
        return self.name

    def discover(self, *args):
        self.discovered.append(args)
        return None if args[0] == "unknown" else ("bridge", args[0])


class Master:
    """Answers every operation with ("ret", name) and records (name, *args)."""

    def __init__(self, baseDrv=None, address="10.0.0.5", fail=None):
        self.baseDrv = baseDrv if baseDrv is not None else Base()
        self.address = address
        self.fail = fail
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def op(*args):
            self.calls.append((name,) + args)
            if self.fail is not None:
                raise self.fail
            return ("ret", name)

        return op


class Device(K.Kestrine):
    @staticmethod
    def getBaseDriverType():
        return K.RuzIpBaseDriver


@pytest.fixture
def fresh_stat(monkeypatch):
    stat = M.Statistics(K.driverlist)
    monkeypatch.setattr(K.DoriDeruRivido, "globalStat", stat)
    return stat


@pytest.fixture
def dev(fresh_stat):
    return Device(Master(), 2, Host())


STATE = ["baseDrv", "master", "port", "zoru", "_connectedzoru", "_connected", "vendorId", "deviceId",
         "pdInByteLength", "pdOutByteLength", "varPdStatus", "_devIdent", "_page1", "stat"]


@pytest.mark.parametrize("given, master_base", [(None, True), (0, True), ("", True), ("mine", False)])
def test_construction(fresh_stat, given, master_base):
    master, host = Master(), Host()
    own = Base("RUZ-IP") if given == "mine" else given
    dev = Device(master, 2, host, own)
    assert list(vars(dev)) == STATE
    assert dev.baseDrv is (master.baseDrv if master_base else own)
    assert dev.master is master and dev.port == 2 and dev.zoru is host
    assert (dev._connectedzoru, dev._connected, dev.vendorId, dev.deviceId) == (None, False, 0, 0)
    assert (dev.pdInByteLength, dev.pdOutByteLength, dev.varPdStatus) == (None, None, None)
    assert dev.getCachedPage1() is None and dev.getCachedDevIdent() is None
    assert type(dev.stat) is M.DevStatistics and dev.stat is fresh_stat.getDevStatistics(dev)
    assert master.calls == []
    dev._page1, dev._devIdent = {"VendorID": 1}, {"vendorName": "x"}
    assert dev.getCachedPage1() is dev._page1 and dev.getCachedDevIdent() is dev._devIdent


def test_construction_fails_with_the_statistics(monkeypatch):
    class Broken:
        def getDevStatistics(self, drv):
            raise M.DriverException("no statistics")

    monkeypatch.setattr(K.DoriDeruRivido, "globalStat", Broken())
    with pytest.raises(M.DriverException, match="no statistics"):
        Device(Master(), 1, Host())


class Callback:
    def __repr__(self):  # stable test ids, the same in every worker
        return "CB"


CB = Callback()
FORWARDS = [
    # call on the device, call the master gets, whether the master's result comes back
    (("isStreamingActive",), ("isStreamingActive", 2), True),
    (("readEvent",), ("readEvent", 2), True),
    (("getStatusEventAvailable",), ("getStatusEventAvailable", 2), True),
    (("getStatusPdInvalid",), ("getStatusPdInvalid", 2), True),
    (("getEventCollectionSize",), ("getEventCollectionSize", 2), True),
    (("setEventCollectionSize", 20), ("setEventCollectionSize", 2, 20), True),
    (("getEventCollection",), ("getEventCollection", 2), True),
    (("clearEventCollection",), ("clearEventCollection", 2), False),
    (("getEventCallback",), ("getEventCallback", 2), True),
    (("setEventCallback",), ("setEventCallback", 2, None, None), False),
    (("setEventCallback", CB), ("setEventCallback", 2, CB, None), False),
    (("setEventCallback", CB, "z"), ("setEventCallback", 2, CB, "z"), False),
    (("streamProcessDataStart",), ("streamProcessDataStart", 2, None, 100, None, None, "", False), False),
    (("streamProcessDataStart", "f.tsv", 5, True, "z", "%H", True),
     ("streamProcessDataStart", 2, "f.tsv", 5, True, "z", "%H", True), False),
    (("streamProcessDataStop",), ("streamProcessDataStop", 2, 0, 0), True),
    (("streamProcessDataStop", 10, 1.5), ("streamProcessDataStop", 2, 10, 1.5), True),
]


@pytest.mark.parametrize("call, expected, keeps", FORWARDS, ids=[" ".join(map(str, c[0])) for c in FORWARDS])
def test_forwarding(dev, call, expected, keeps):
    name, *args = call
    result = getattr(dev, name)(*args)
    assert dev.master.calls == [expected]
    assert result == (("ret", expected[0]) if keeps else None)


def test_forwarding_by_keyword_and_live_attributes(dev):
    dev.streamProcessDataStart(append=True, filename="x.tsv")
    assert dev.master.calls == [("streamProcessDataStart", 2, "x.tsv", 100, None, None, "", True)]
    # master and port are read at every call
    other = Master()
    dev.master, dev.port = other, 7
    dev.readEvent()
    assert other.calls == [("readEvent", 7)]


def test_forwarded_errors_pass_unchanged(dev):
    err = M.NotSupportedError()
    dev.master.fail = err
    for op in (dev.readEvent, dev.clearEventCollection, dev.streamProcessDataStart, dev.getDeviceInfo,
               dev.isValid, dev.getMasterInfo):
        with pytest.raises(M.NotSupportedError) as ei:
            op()
        assert ei.value is err


def test_device_info(dev):
    default = inspect.signature(K.Kestrine.getDeviceInfo).parameters["identIndexes"].default
    assert default == range(16, 25)
    assert dev.getDeviceInfo() == ("ret", "getDeviceInfo")
    assert dev.getDeviceInfo([16, 17], b"ignored") == ("ret", "getDeviceInfo")
    (n1, p1, idx1, log1), (n2, p2, idx2, log2) = dev.master.calls
    assert idx1 is default and idx2 == [16, 17]
    assert log1 is log2 is dev.zoru._logger and p1 == p2 == 2


def test_validity_and_master_info(dev):
    assert dev.isValid() == ("ret", "isValid") and dev.getMasterInfo() == ("ret", "getMasterInfo")
    assert dev.master.calls == [("isValid",), ("getMasterInfo",)]
    dev.master = None
    assert dev.getMasterInfo() is None


# --- common bases of the real masters ----------------------------------------------------------------

class RealMaster(K.CommonMasterDriver):
    @staticmethod
    def driverName():
        return "RUZ-IP"

    @staticmethod
    def getBaseDriverType():
        return K.RuzIpBaseDriver


@pytest.mark.parametrize("n", [4, 0])
def test_common_master_lists(n):
    base = Base()
    m = RealMaster(base, "10.0.0.7", {"eventCollectionSize": 3}, False, n)
    assert m._eventCollectionSizes == 3 and m._connected is False  # the core ran with the options
    assert m._portsActivated == [False] * n and m._portModes == [None] * n
    assert m._status == [0] * n and m._inspLevels == [None] * n and m.numPorts == n
    assert m.baseDrv is base and m.address == "10.0.0.7"
    assert len({id(m._portsActivated), id(m._portModes), id(m._status), id(m._inspLevels)}) == 4
    with pytest.raises(TypeError):
        RealMaster(base, None, None, False)  # every argument is required


def test_common_master_refused_address(monkeypatch):
    class Registry:
        def checkMasterDriver(self, address):
            return address == "10.9.9.9"

    monkeypatch.setattr(K.DoriDeruRivido, "commonDrivers", Registry())
    m = RealMaster.__new__(RealMaster)
    with pytest.raises(M.DriverException, match='^RUZ-IP master already active for "10.9.9.9"$'):
        m.__init__(Base(), "10.9.9.9", None, False, 4)
    # the core refused before the port count and the validation cache were sized
    assert m._portModes == [None] * 4 and "numPorts" not in vars(m) and "_inspLevels" not in vars(m)


def test_common_master_bridge():
    base = Base()
    m = RealMaster(base, "10.0.0.7", None, False, 2)
    assert m.getVeriDuvuvaZorezi() == ("bridge", "10.0.0.7")
    m.address = "unknown"
    assert m.getVeriDuvuvaZorezi() is None
    assert base.discovered == [("10.0.0.7",), ("unknown",)]


class PortModes:
    """A master as CommonDrv reads it: its port modes and getPortMode."""

    def __init__(self, modes, asked=Mode.OPERATE):
        self._portModes = modes
        self.asked = asked
        self.calls = []

    def getPortMode(self, port):
        self.calls.append(port)
        if isinstance(self.asked, Exception):
            raise self.asked
        return self.asked


class Untouchable:
    def __getattribute__(self, name):
        raise AssertionError("master touched: " + name)


def common_drv(master, port=1, connected=True):
    drv = K.CommonDrv.__new__(K.CommonDrv)
    drv.master, drv.port, drv._connected = master, port, connected
    return drv


@pytest.mark.parametrize("mode, level", [
    (Mode.OPERATE, 2), (Mode.OPERATE_FALLBACK, 2), (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1),
    (Mode.SIO_INPUT, 0), (Mode.INACTIVE, 0), (8, 2),
])
def test_has_iolink_from_kept_mode(mode, level):
    master = PortModes([None, mode])
    assert common_drv(master).hasIolink() == level
    assert master.calls == []


def test_has_iolink_asks_the_master():
    assert common_drv(Untouchable(), connected=False).hasIolink() == -1
    assert common_drv(Untouchable(), connected=0).hasIolink() == -1
    master = PortModes([None, None], asked=Mode.PREOPERATE)
    drv = common_drv(master)
    assert drv.hasIolink() == 1 and drv.hasIolink() == 1
    assert master.calls == [1, 1] and master._portModes == [None, None]  # not kept
    with pytest.raises(IndexError):
        common_drv(master, port=5).hasIolink()
    master.asked = M.MasterNotConnectedException()
    with pytest.raises(M.MasterNotConnectedException):
        drv.hasIolink()
