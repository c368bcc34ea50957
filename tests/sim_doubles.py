"""Doubles of what the simulated masters talk to, and the fixtures that set them up.

`SimDevice` stands in for the simulated device driver (the `Sim` class) as its contract describes
it: made with a master and a port it enters itself in the base driver's list of unplugged devices
and plugs itself in; it answers parameter reads and writes from a dict, plays back process data
input samples (moving the master's `pdIndex` entry of its port) and counts every call.
`HostDevice` is the host's device object of a simulated device (its links to the device driver
and the master, its identification and its data storage service); `HostMain` is the object the
host puts into `CommonDriverManager.zoru`.
"""

import threading

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K


D = K.DavaVodoriDadizi
Mode = D.Mode


class RecordingLogger:
    """Keeps every line as (head, text); never prints. Its level, as the logger's, lets every line
    through."""

    def __init__(self, logLevel=11):
        self._logLevel = logLevel
        self.lines = []

    def _add(self, head, msg, args):
        self.lines.append((head, msg % args if args else msg))

    def info(self, msg, *args):
        self._add("INFO", msg, args)

    def debug(self, msg, *args):
        self._add("DEBUG", msg, args)

    def warning(self, msg, *args):
        self._add("WARNING", msg, args)

    def error(self, msg, *args):
        self._add("ERROR", msg, args)

    def debugPeriodic(self, msg, *args):
        self._add("PERIODIC", msg, args)

    def texts(self, head=None):
        return [t for h, t in self.lines if head is None or h == head]


class HostMain:
    def __init__(self, logger=None):
        self._logger = logger if logger is not None else RecordingLogger()


class Contents:
    def __init__(self, vendorId, deviceId, checksum, indexList, data, ds0):
        self.vendorId, self.deviceId, self.checksum = vendorId, deviceId, checksum
        self.indexList, self._data, self._ds0 = indexList, data, ds0


class DataStorageService:
    """The device object's data storage: what the device holds, and what was written into it."""

    def __init__(self, owner, checksum=0x1234, data=None):
        self.owner = owner
        self.checksum = checksum
        self.data = dict(data) if data is not None else {(16, 0): b"vendor"}
        self.written = []
        self.failing = None

    def readDevice(self):
        if self.failing:
            raise self.failing
        drv = self.owner._simdrv
        return Contents(drv.vendorId, drv.deviceId, self.checksum, sorted(self.data), dict(self.data), 0)

    def writeDevice(self, contents):
        self.written.append(contents)
        self.data = dict(contents._data)
        self.checksum = contents.checksum


class HostMasterService:
    def __init__(self):
        self.calls = []

    def _genDs(self, *args):
        self.calls.append(args)
        data, zoru, indexList, checksum, vendorId, deviceId, port, _, ds0 = args
        return Contents(vendorId, deviceId, checksum, indexList, data, ds0)


class HostMaster:
    def __init__(self):
        self.dataStorage = HostMasterService()


class HostDevice:
    """The host's device object of one simulated device."""

    def __init__(self, zoruFile="sensor.zoru", vendorId=0x0123, deviceId=0x4567, checksum=0x1234):
        self.zoruFile = zoruFile
        self.vendorId = vendorId
        self.deviceId = deviceId
        self._simdrv = None
        self._dev = None
        self._mastercore = None
        self.master = HostMaster()
        self.dataStorage = DataStorageService(self, checksum)
        self.identReads = []
        self.disconnects = 0

    def disconnect(self):
        self.disconnects += 1
        if self._dev is not None and self._dev.connected():
            self._dev.disconnect()

    def _readDeviceIdentification(self, identIndexes=None):
        self.identReads.append(identIndexes)
        return {"vendorName": "Orvelle", "productName": self.zoruFile}


class SimDevice:
    """Double of the simulated device driver."""

    def __init__(self, master, port, zoru, baseDrv=None, content=False):
        self._valid = True
        self._pluggedin = False
        self._connected = False
        self.master = master
        self.port = port
        self.zoru = zoru
        self.baseDrv = baseDrv if baseDrv is not None else master.baseDrv
        self.vendorId = zoru.vendorId
        self.deviceId = zoru.deviceId
        self.params = {(16, 0): b"Orvelle"}
        self.pdIn = [bytearray(b"\x01")]
        self.pdOut = bytearray(b"\x00")
        self.calls = []
        zoru._simdrv = zoru._dev = self
        zoru._mastercore = master
        if not content:
            self.baseDrv.addUnpluggedSimDevice(self)
            if port is not None:
                self.plugin()

    # -- plug-in and connection
    def plugin(self, address=None, port=None):
        if not self._valid:
            raise M.DeruvozaException("Simulation device is invalid.")
        master = self.master if address is None else self.baseDrv.getSimMasterDrivers(address)
        if port is None:
            port = self.port if self.port is not None else master.getSimNewPort()
        master.addSimDevice(self, port)
        self.baseDrv._deleteUnpluggedSimDevice(self)
        self._pluggedin = True
        self.zoru._mastercore = master

    def unplug(self, force=False):
        if not self._pluggedin:
            raise M.DeruvozaException("Simulation device is already detached.")
        if not force and self._connected:
            raise M.DeruvozaException(
                "Simulation device has active connection. Use force to detach from master anyway.")
        self.baseDrv.addUnpluggedSimDevice(self)
        self.master._unplugSimDevice(self)

    def pluggedin(self):
        return self._pluggedin

    def connected(self):
        return self._connected

    def connect(self, options=None, zoru=None):
        self._connected = True

    def disconnect(self, options=None, zoru=None):
        self.calls.append(("disconnect", options))
        self._connected = False

    def hasIolink(self):
        return self.master._iolMode[self.port]

    def getDeviceInfo(self, identIndexes=range(16, 25), data=None):
        return {"vendorName": "Orvelle", "port": self.port}

    # -- parameters
    def read(self, index, subIdx=0, simAccessRightsCheck=True, data=None):
        self.calls.append(("read", index, subIdx))
        try:
            return self.params[(index, subIdx)]
        except KeyError:
            raise M.IOLinkException(0x8011, None) from None

    def write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True):
        self.calls.append(("write", index, subIdx, data))
        self.params[(index, subIdx)] = data
        return 0

    # -- process data
    def readProcessData(self):
        self.calls.append(("readProcessData",))
        if not self.pdIn:
            raise M.DriverException("Process data in is not available.")
        idx = self.master.pdIndex
        if idx[self.port] < len(self.pdIn) - 1:
            idx[self.port] += 1
        return bytearray(self.pdIn[idx[self.port]])

    def writeProcessData(self, pdOut):
        self.calls.append(("writeProcessData", pdOut))
        self.pdOut = pdOut
        return 0

    def transferProcessData(self, pdOut):
        self.writeProcessData(pdOut)
        return self.readProcessData()

    def getWriteProcessData(self):
        return self.pdOut

    def setReadProcessData(self, pdIn, invalid=False):
        self.pdIn = list(pdIn) if isinstance(pdIn, list) else [pdIn]
        self.master.pdStatus[self.port][1] = invalid if isinstance(invalid, list) else [invalid]
        self.master.pdIndex[self.port] = -1

    def count(self, name):
        return sum(1 for c in self.calls if c[0] == name)


def sim_threads():
    return [t for t in threading.enumerate() if t.name.startswith(("StreamPD", "StreamTimer", "EventTimer"))]


@pytest.fixture
def framework(monkeypatch):
    """The device double as `Sim`, a recording host object."""
    monkeypatch.setattr(K, "Sim", SimDevice)
    host = HostMain()
    monkeypatch.setattr(M.CommonDriverManager, "zoru", host)
    monkeypatch.setattr(K.DoriDeruRivido, "_basemaster", None)
    yield host
    reg = K.DoriDeruRivido.commonDrivers
    if reg.checkBaseDriverActive(K.SimBaseDriver):
        reg.removeBaseDriver(K.SimBaseDriver, force=True)


@pytest.fixture
def base(framework):
    """A simulation base driver with its start-up master "sim" (16 ports, RUZ event mode)."""
    drv = K.SimBaseDriver(None, {"eventCollectionSize": 0})
    yield drv
    if drv._active:
        drv.close()
    for t in sim_threads():
        t.join(2)


@pytest.fixture
def sim(base):
    """The start-up master, connected."""
    m = base.getSimMasterDrivers("sim")
    m.connect()
    return m


def plug(master, port, **kw):
    """A simulated device plugged into `master` at `port`; returns (driver, host device object)."""
    host = HostDevice(**kw)
    drv = SimDevice(master, port, host)
    return drv, host
