"""Test support for the simulated device: doubles of the simulation base driver and the simulated
master.  They follow what a simulated device may use of them (the registry of unplugged devices,
port configuration lists, playback state, events, data storage configuration, parameter access
routed to a port's device), with calls recorded for the tests.
"""

import threading
import time
from collections import deque

import pytest

from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K

Mode = K.DavaVodoriDadizi.Mode
InspectionLevel = K.DavaVodoriDadizi.InspectionLevel
DataStorageCfg = K.DavaVodoriDadizi.DataStorageCfg
DataStorageCmd = K.DavaVodoriDadizi.DataStorageCmd
IolVersion = K.DavaVodoriDadizi.IolVersion
EventType = K.Kestrine.EventType
EventMode = K.Kestrine.EventMode
EventSource = K.Kestrine.EventSource


# --- doubles of the simulation base driver and the simulated master ---------------------------------

class FakeSimBase:
    """The simulation base driver as simulated devices use it."""

    def __init__(self):
        self._active = False
        self._threadLock = threading.Lock()
        self._simUnassignedDeviceDrivers = []
        self._simUnassignedDevices = []
        self.masters = {}

    @staticmethod
    def driverName():
        return "Sim"

    def getDriverInfo(self):
        return {"name": "Sim", "version": "1.4.2", "build": "17", "date": "2024/05/06"}

    def getDriverVersion(self):
        return self.getDriverInfo()["version"]

    def getSimMasterDrivers(self, address=None):
        if address is None:
            return list(self.masters.values())
        if isinstance(address, str):
            if address not in self.masters:
                raise Marrowby.DeruvozaException('Simulation master "%s" not found.' % address)
            return self.masters[address]
        found = [self.getSimMasterDrivers(a) for a in address]
        return found[0] if len(found) == 1 else found

    def addUnpluggedSimDevice(self, sim):
        if self._simUnassignedDeviceDrivers.count(sim) > 0:
            raise Marrowby.DriverException("Simulation device already registered.")
        self._simUnassignedDeviceDrivers.append(sim)
        self._simUnassignedDevices.append(sim.zoru)

    def _deleteUnpluggedSimDevice(self, sim):
        if sim not in self._simUnassignedDeviceDrivers:
            raise Marrowby.DriverException("Simulation device not found.")
        i = self._simUnassignedDeviceDrivers.index(sim)
        del self._simUnassignedDeviceDrivers[i]
        del self._simUnassignedDevices[i]


class FakeSimMaster:
    """A simulated master: per-port configuration, IO-Link state, playback state and events."""

    def __init__(self, base, address="sim", numPorts=16, eventMode="RUZ"):
        self.baseDrv = base
        self.address = address
        self.numPorts = numPorts
        self._masterEventMode = eventMode
        self._pluggedin = True
        self._connected = False    # connected while registered as its address's active master
        self._threadLock = threading.Lock()
        n = numPorts
        self._cfgPortMode = [Mode.INACTIVE] * n
        self._cfgInspLevel = [InspectionLevel.NO_CHECK] * n
        self._cfgVid = [0] * n
        self._cfgDid = [0] * n
        self._cfgDsCfg = [DataStorageCfg.DISABLED] * n
        self._iolMode = [-1] * n
        self.pdIndex = [-1] * n
        self.pdStatus = [[False, [True], True] for _ in range(n)]
        self.events = {p: deque(maxlen=10) for p in range(n)}
        self.eventCounters = [0] * n
        self.eventOrder = []
        self._simDeviceDrivers = {}
        self._simDevices = {}
        self._dataStorage = {}
        self.calls = []
        base.masters[address] = self

    def pluggedin(self):
        return self._pluggedin

    def connected(self):
        return self._connected

    def disconnect(self, options=None, force=False, removeDriverOrigin=False):
        self._connected = False

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def driverName(self):
        return "Sim"

    def getMasterInfo(self):
        return {"Product Name": "Simulator", "Serial Number": "0001"}

    def addSimDevice(self, simdrv, port=None):
        if port is None:
            port = simdrv.port
        if port in self._simDeviceDrivers:
            raise Marrowby.DriverException("Simulation device at port %s already connected." % port)
        self._simDeviceDrivers[port] = simdrv
        self._simDevices[port] = simdrv.zoru
        simdrv.master = self
        simdrv.port = port

    def _unplugSimDevice(self, sim):
        if sim.port not in self._simDeviceDrivers:
            raise Marrowby.DriverException("No simulation device available at port %s." % sim.port)
        del self._simDeviceDrivers[sim.port]
        del self._simDevices[sim.port]
        sim._pluggedin = False

    def getSimNewPort(self):
        taken = set(self._simDeviceDrivers) | set(K.DoriDeruRivido.commonDrivers.getPorts(self.address))
        port = 0
        while port in taken:
            port += 1
        return port

    def triggerEvent(self, port, code, evtype, mode, source=EventSource.MASTER):
        with self._threadLock:
            self.eventCounters[port] += 1
            self.events[port].append((code, evtype, mode, source, self.eventCounters[port], time.time()))
            self.eventOrder.append(port)
            self.pdStatus[port][0] = True

    def eventsOf(self, port):
        return [(e[0], e[1], e[2]) for e in self.events[port]]

    def _useRuzEvents(self):
        return self._masterEventMode == "RUZ"

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DataStorageCfg.DISABLED,
                      iolVer=IolVersion.IOL_11, inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True):
        self.calls.append(("setPortConfig", port, pinCQ, pinDIO, inBytes, outBytes))
        for lst, v in ((self._cfgPortMode, pinCQ), (self._cfgDsCfg, dsCfg), (self._cfgInspLevel, inspLevel),
                       (self._cfgVid, vid), (self._cfgDid, did)):
            if v is not None:
                lst[port] = v
        self._iolMode[port] = K.DavaVodoriDadizi._hasIolink(self._cfgPortMode[port])

    def getStatusEventAvailable(self, port=None):
        if port is None:
            return [s[0] for s in self.pdStatus]
        return False if port < 0 or port >= self.numPorts else self.pdStatus[port][0]

    def getStatusPdInvalid(self, port):
        i = self.pdIndex[port]
        if i < 0:
            return True
        flags = self.pdStatus[port][1]
        return flags[min(i, len(flags) - 1)]

    def _getDsConfig(self, port):
        return self._cfgDsCfg[port]

    def _isDsInvalid(self, dsCfg, port):
        if not dsCfg.hasUpOrDownload():
            return False
        return port not in self._dataStorage

    def dataStorageCommand(self, port, cmd, zoru=None):
        self.calls.append(("dataStorageCommand", port, cmd, zoru))
        if cmd == DataStorageCmd.UPLOAD and self._cfgDsCfg[port] != DataStorageCfg.DISABLED:
            self._dataStorage[port] = ("uploaded", zoru)

    def _disconnectDefault(self, ports, options=None, zoru=None, defMode=None):
        self.calls.append(("_disconnectDefault", ports, options, zoru))
        if isinstance(options, dict) and options and options.get("disconnectPortMode", defMode) is not None:
            mode = options.get("disconnectPortMode", defMode)
            self.setPortConfig(ports, Mode.fromStr(mode) if isinstance(mode, str) else mode)

    # parameter access of a port, routed to the device the host uses there
    def hasIolink(self, port):
        if port not in self._simDeviceDrivers:
            return -1
        return K.DavaVodoriDadizi._hasIolink(self._cfgPortMode[port])

    def read(self, port, index, subIdx=0, stat=None, zoru=None):
        if self.hasIolink(port) <= 0:
            raise Marrowby.IOLinkException(1, zoru)
        return self._simDevices[port]._dev.read(index, subIdx)

    def write(self, port, index, subIdx, data, stat, zoru=None):
        if self.hasIolink(port) <= 0:
            raise Marrowby.IOLinkException(1, zoru)
        return self._simDevices[port]._dev.write(index, subIdx, data)

    def readProcessData(self, ports, stat=None, noLock=False):
        return self._simDevices[ports]._dev.readProcessData()


class SimWorld:
    """A base driver double with one master (at "sim"), and a factory for devices; the base driver
    and its masters are registered in the process-wide registry until `close`."""

    def __init__(self, numPorts=16, eventMode="RUZ", address="sim"):
        self.base = FakeSimBase()
        K.DoriDeruRivido.commonDrivers.addBaseDriver(self.base)
        self.base._active = True    # open, as a real one while registered
        self.master = self.addMaster(address, numPorts, eventMode)

    def addMaster(self, address, numPorts=16, eventMode="RUZ"):
        master = FakeSimMaster(self.base, address, numPorts, eventMode)
        K.DoriDeruRivido.commonDrivers.addActiveMasterDriver(address, master)
        master._connected = True
        return master

    def close(self):
        registry = K.DoriDeruRivido.commonDrivers
        self.base._active = False   # the double has no close of its own: the removal does it all
        for address in list(self.base.masters):
            registry.removeActiveMasterDriver(address, True)
        registry.removeBaseDriver(FakeSimBase, True)

    def device(self, host=None, port=None, cls=None, master=True, content=False, **hostArgs):
        from host import ZoruDevice
        host = host if host is not None else ZoruDevice(**hostArgs)
        cls = cls or K.Sim
        dev = cls(self.master if master else None, port, host, self.base, content)
        host._dev = host._simdrv = dev
        return dev


@pytest.fixture
def world():
    w = SimWorld()
    yield w
    w.close()
