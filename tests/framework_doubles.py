"""Concrete drivers built on the driver framework the way a master kind is built, with every piece
of state in memory, for tests of the framework itself.

- `MemoryBaseDriver`: a base driver of its own kind ("Mem"). It refuses a second instance while
  one is registered, registers itself, finds the masters it is told about (`available`) and creates
  `MemoryMaster` objects for them.
- `MemoryMaster`: a master driver with `ports` ports. It connects and disconnects with the shared
  steps of the framework, keeps port configurations, plugged devices (`PortDevice`), events,
  data storage and a fed process data stream in memory, and records the calls the framework makes
  into it in `calls`.
- `MemoryDevice`: the device driver of one port of a `MemoryMaster`.
- `RecordingLogger`: a logger that keeps its lines instead of printing them.
- `Zoru`: the host object of CommonDriverManager.zoru, holding only a logger.
"""

import collections
import queue
import threading
import time

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

D = K.DavaVodoriDadizi
Mode = D.Mode
registry = K.DoriDeruRivido.commonDrivers


class RecordingLogger:
    """Keeps (head, message) for every line it is asked to log, formatted as the logger does."""

    HEADS = {"deprecated": 0, "error": 1, "warning": 2, "info": 3, "rw": 4, "rwr": 5, "rwd": 6,
             "debug": 9, "debugExecute": 9, "debugPeriodic": 10, "debugSendRecv": 11}

    def __init__(self, logLevel=11):
        self._logLevel = logLevel
        self.lines = []

    def __getattr__(self, head):
        if head not in self.HEADS:
            raise AttributeError(head)

        def log(msg, *args):
            self.lines.append((head, msg % args))
        return log

    def texts(self, head=None):
        return [t for h, t in self.lines if head is None or h == head]



class Zoru:
    """The object the registry keeps in CommonDriverManager.zoru: only its logger is used."""

    def __init__(self, logger):
        self._logger = logger


# --- page 1 and plugged devices -------------------------------------------------------------------

def pd_length_byte(bits, sio=False):
    """The page-1 process data length byte for `bits` bits."""
    if not bits:
        return 0
    code = bits if bits <= 16 else 128 + (bits + 7) // 8 - 1
    return code + (64 if sio else 0)


def page1(vendorId, deviceId, pdInBits=0, pdOutBits=0, revision=0x11, cycle=0x28, mseq=0x01):
    """A 16-byte direct parameter page 1."""
    return bytes([0, cycle, cycle, mseq, revision, pd_length_byte(pdInBits, True), pd_length_byte(pdOutBits),
                  vendorId >> 8 & 255, vendorId & 255, deviceId >> 16 & 255, deviceId >> 8 & 255, deviceId & 255,
                  0, 0, 0, 0])


class PortDevice:
    """An IO-Link device plugged into a port of a `MemoryMaster`."""

    def __init__(self, vendorId=0x123, deviceId=5, pdInBits=16, pdOutBits=8, params=None, pdIn=None):
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.page1 = page1(vendorId, deviceId, pdInBits, pdOutBits)
        # (index, subindex) -> bytes; the identification texts by default
        self.params = {(16 + i, 0): ("ident%d" % (16 + i)).encode() for i in range(9)}
        self.params.update(params or {})
        self.pdIn = pdIn if pdIn is not None else bytes((pdInBits + 7) // 8)
        self.pdOut = bytes((pdOutBits + 7) // 8)


# --- base driver ----------------------------------------------------------------------------------

class MemoryBaseDriver(K.DoriDeruRivido):
    """Base driver of the memory masters; `available` maps an address to its `MemoryMaster` keyword
    arguments (for example {"ports": 4, "devices": {1: PortDevice()}})."""

    def __init__(self, driverPaths=None, options=None, available=None):
        self._active = False
        if K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(type(self)):
            raise M.DriverException("%s already active." % self.driverName())
        self._version = "1.2.3"
        self._build = "0042"
        self._datum = "2024/05/17"
        self.available = dict(available or {})
        self.blinks = []
        K.DoriDeruRivido.__init__(self, driverPaths, options)
        self._active = True
        K.DoriDeruRivido.commonDrivers.addBaseDriver(self)

    def getDriverInfo(self):
        return {"name": self.driverName(), "version": self._version, "build": self._build, "date": self._datum}

    def getMaster(self, target, options=None, connect=False):
        address = K.DoriDeruRivido._targetToAddress(target)
        reg = K.DoriDeruRivido.commonDrivers
        if reg.checkMasterDriver(address):
            master = reg.getMasterDriver(address)
            if connect and not master.connected():
                master.connect(options)
            return master
        return MemoryMaster(self, address, options, connect, **self.available.get(address, {}))

    def discover(self, address=None, match=None):
        found = []
        for addr, kw in self.available.items():
            if address is not None and addr != address:
                continue
            reg = K.DoriDeruRivido.commonDrivers
            drv = reg.getMasterDriver(addr) if reg.checkMasterDriver(addr) else None
            found.append(self._genMasterBridge(addr, "02:00:00:00:00:%02x" % len(found), 888, 0x10 + len(found),
                                               "mem%d" % len(found), "Memory", "Memory master", "MEM-4",
                                               "1.0", "S%04d" % len(found), kw.get("special"), drv))
        if address is not None:
            return found[0] if found else []
        return found

    def discoveryBlink(self, target):
        self.blinks.append(K.DoriDeruRivido._targetToAddress(target))

    @staticmethod
    def driverName():
        return "Mem"

    @staticmethod
    def getMasterDriverType():
        return MemoryMaster

    @staticmethod
    def exist(searchPaths=None):
        return "memory"


# --- master driver --------------------------------------------------------------------------------

class MemoryMaster(D):
    """A master with `ports` ports; `devices` maps a port to its `PortDevice`."""

    def __init__(self, baseDrv, address, options=None, connect=False, ports=4, devices=None, special=None,
                 failConnect=None):
        D.__init__(self, baseDrv, address, options, connect)
        self.commands = D._emptyCommands
        self.calls = []
        self._portCount = ports
        self.devices = dict(devices or {})
        self.failConnect = failConnect
        self.connectionError = False
        self.portConfigs = []
        self._wrongDevice = {}
        self._lostDevice = {}
        self._pdInvalid = {}
        self._dataStorage = {}
        self._events = {}
        self._eventCheckDisabled = 0
        self._samples = None
        # connected or not, the master is reached once before it is registered
        self.connect(options)
        if not connect:
            self.disconnect(options)
        K.DoriDeruRivido.commonDrivers.addMasterDriver(address, self)

    def _record(self, *call):
        self.calls.append(call)

    def callsTo(self, name):
        return [c[1:] for c in self.calls if c[0] == name]

    def _checkPort(self, port):
        if not isinstance(port, int) or not 0 <= port < self.numPorts:
            raise M.DriverException("Invalid port %s for master %s" % (port, self.address))

    def _device(self, port):
        if not self._connected:
            raise M.MasterNotConnectedException()
        self._checkPort(port)
        dev = self.devices.get(port)
        if dev is None:
            raise M.DriverException("No device at port %s" % port)
        return dev

    # -- connection
    def connect(self, options=None, check=False, activatePorts=True):
        self._record("connect", options, check, activatePorts)
        if self._connected:
            raise M.DriverException("Master %s already connected" % self.address)
        if self.failConnect is not None:
            raise self.failConnect
        start = time.perf_counter()
        self.numPorts = self._portCount
        self._inspLevels = [None] * self.numPorts
        if len(self.portConfigs) != self.numPorts:
            self.portConfigs = [self._defaultConfig() for _ in range(self.numPorts)]
        self._connected = True
        K.DoriDeruRivido.commonDrivers.addActiveMasterDriver(self.address, self)
        self._connectStat(time.perf_counter() - start)
        with self._threadLock:
            self._setupEventTimer()

    def disconnect(self, options=None, force=False, removeDriverOrigin=False):
        self._record("disconnect", options, force, removeDriverOrigin)
        D._disconnectMaster(self, options, force, checkOnly=True)
        self._disconnectDefault(None, options)
        self._samples = None
        D._disconnectMaster(self, options, force, removeDriverOrigin)

    def hasConnectionError(self):
        return self.connectionError

    def getMasterInfo(self):
        if not self._connected:
            return None
        self._masterInfo = {"Address": self.address, "Vendor": "Memory", "Product Name": "Memory master",
                            "Product Code": "MEM-%d" % self.numPorts, "Firmware Version": "1.0",
                            "Serial Number": "S0000", "Number Of Ports": self.numPorts}
        return self._masterInfo

    def getVeriDuvuvaZorezi(self):
        bridge = self.baseDrv.discover(self.address)
        if not isinstance(bridge, K.VeriDuvuvaZorezi):
            raise M.DriverException("Master %s not found" % self.address)
        return bridge

    # -- port configuration
    @staticmethod
    def _defaultConfig():
        return {"modeCQ": Mode.INACTIVE, "modeDIO": D.DioMode.DISABLED, "iolRev": "1.1",
                "DS": D.DataStorageCfg.DISABLED, "inspLevel": D.InspectionLevel.NO_CHECK, "vid": 0, "did": 0,
                "inBytes": 32, "outBytes": 32}

    def getPortMode(self, port):
        self._record("getPortMode", port)
        self._checkPort(port)
        return self.portConfigs[port]["modeCQ"]

    def getPortConfig(self, port):
        self._record("getPortConfig", port)
        self._checkPort(port)
        cfg = dict(self.portConfigs[port])
        self._setCachedInspLevel(port, cfg["inspLevel"], cfg["vid"], cfg["did"])
        return cfg

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=D.DataStorageCfg.DISABLED, iolVer=D.IolVersion.IOL_11,
                      inspLevel=D.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True):
        self._record("setPortConfig", port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did,
                     lastPort)
        self._checkPort(port)
        D.checkValidationCfg(inspLevel, vid, did)
        cfg = self.portConfigs[port]
        if pinCQ is not None:
            cfg["modeCQ"] = Mode(pinCQ)
        if pinDIO is not None:
            cfg["modeDIO"] = D.DioMode(pinDIO)
        cfg.update({"iolRev": "%d.%d" % (iolVer >> 4, iolVer & 15), "DS": D.DataStorageCfg(dsCfg),
                    "inspLevel": D.InspectionLevel(inspLevel), "vid": vid, "did": did, "inBytes": inBytes,
                    "outBytes": outBytes})
        self._setCachedInspLevel(port, inspLevel, vid, did)

    # -- devices
    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        if not self._connected:
            return None
        result = []
        for port in self._parsePorts(ports):
            dev = self.devices.get(port)
            info = {}
            if dev is not None:
                for index in identIndexes:
                    data = dev.params.get((index, 0))
                    if data is not None:
                        info[D.getIdentName(index)] = data.decode()
            result.append(info)
        if self.numPorts == 1 or not (ports is None or isinstance(ports, (list, tuple))):
            return result[0]
        return result

    def getDevices(self, maxNum=0, ports=None, options=None):
        options = options or {}
        only = options.get("onlyConnected")
        idents = options.get("identIndexes", range(16, 25))
        connected = self._getPorts(True)
        found = []
        for port in self._parsePorts(ports):
            dev = self.devices.get(port)
            if dev is None or (only is not None and (port in connected) != bool(only)):
                continue
            info = self.getDeviceInfo(port, idents)
            found.append((self, self.address, port, "Memory master", "MEM-%d" % self.numPorts, info or None,
                          dev.vendorId, dev.deviceId))
            if maxNum and len(found) >= maxNum:
                break
        return found

    def getLostDeviceInfo(self, port):
        return self._lostDevice.get(port, False)

    def _getWrongDeviceInfo(self, port):
        return self._wrongDevice.get(port)

    # -- parameters and process data
    def read(self, port, index, subIdx=0, stat=None, zoru=None):
        self._record("read", port, index, subIdx, stat, zoru)
        dev = self._device(port)
        if index == 0:
            return dev.page1 if subIdx == 0 else dev.page1[subIdx - 1:subIdx]
        data = dev.params.get((index, subIdx))
        if data is None:
            raise M.IOLinkException(0x8011 if subIdx == 0 else 0x8012, zoru)
        return data

    def write(self, port, index, subIdx, data, stat, zoru=None):
        self._record("write", port, index, subIdx, data, stat, zoru)
        self._device(port).params[(index, subIdx)] = bytes(data)
        return 0

    def readProcessData(self, ports, stat, noLock=False):
        return self._device(self._parsePorts(ports)[0]).pdIn

    def writeProcessData(self, ports, pdOut, stat):
        self._device(self._parsePorts(ports)[0]).pdOut = bytes(pdOut)

    def transferProcessData(self, ports, pdOut, stat):
        self.writeProcessData(ports, pdOut, stat)
        return self.readProcessData(ports, stat)

    def getWriteProcessData(self, ports, stat):
        return self._device(self._parsePorts(ports)[0]).pdOut

    # -- data storage
    def dataStorageCommand(self, port, cmd, zoru=None):
        self._record("dataStorageCommand", port, D.DataStorageCmd(cmd))
        self._checkPort(port)
        if cmd == D.DataStorageCmd.CLEAR:
            self._dataStorage.pop(port, None)

    def getDataStorage(self, port, zoru=None):
        self._checkPort(port)
        return self._dataStorage.get(port, (0, 0, 0, [], b"", b""))

    def setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, zoru=None):
        self._checkPort(port)
        self._dataStorage[port] = (vid, did, chksum, list(indexList), bytes(dsdata), ds0)

    # -- events: buffered per port, handed out in arrival order
    def pushEvent(self, port, drvev):
        with self._threadLock:
            self._events.setdefault(port, collections.deque()).append(drvev)
            self._addEventOrder(port)

    def readEvent(self, port=None):
        with self._threadLock:
            if port is None:
                if not self.eventOrder:
                    return None, None
                port = self._removeEventOrder()
            elif not self._events.get(port):
                return None, None
            else:
                self._removeEventOrder(port)
            return port, self._events[port].popleft()

    def getStatusEventAvailable(self, port=None):
        if port is None:
            return [bool(self._events.get(p)) for p in range(self.numPorts)]
        return bool(self._events.get(port))

    def getStatusPdInvalid(self, port):
        return self._pdInvalid.get(port, False)

    def disableEventChecking(self):
        self._eventCheckDisabled += 1

    def enableEventChecking(self):
        self._eventCheckDisabled -= 1

    def getMasterEventDef(self):
        return K.SimBaseDriver._masterEvents

    def isMasterEventCode(self, code):
        return code in self.getMasterEventDef()

    def getMasterEventName(self, code, mode=None):
        return D.getMasterEventNameEx(self.getMasterEventDef(), code, mode)

    # -- process data streaming: the test feeds the samples with pushSample
    def getStreamingSpec(self):
        return 1, 10, 2550, 0.5

    def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
        minDt, scale, maxDt, minDtTimedMs = self.getStreamingSpec()
        dt, scale, timed = self._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling)
        if timed:
            return -1, dt * scale
        self._samples = queue.Queue()
        return 0, dt * scale

    def pushSample(self, pdIn):
        self._samples.put(bytes(pdIn))

    def streamProcessDataStopCmd(self):
        if self._samples is not None:
            self._samples.put(None)

    def _hasData(self):
        return self._samples is not None and not self._samples.empty(), None

    def parseStreamProcessDataCmd(self, data, finish):
        try:
            return self._samples.get_nowait()
        except (queue.Empty, AttributeError):
            return None

    # -- type queries
    @staticmethod
    def driverName():
        return MemoryBaseDriver.driverName()

    @staticmethod
    def getBaseDriverType():
        return MemoryBaseDriver

    @staticmethod
    def getDriverType():
        return MemoryDevice


# --- device driver --------------------------------------------------------------------------------

class MemoryDevice(K.Kestrine):
    """The device driver of one port of a `MemoryMaster`."""

    def connected(self):
        return self._connected

    def hasIolink(self):
        if not self._connected:
            return -1
        return D._hasIolink(self.master.getPortMode(self.port))

    def connect(self, options=None, zoru=None):
        if not self.master.connected():
            raise M.MasterNotConnectedException()
        self._page1, self.pdInByteLength, self.pdOutByteLength = self.master.readPage1(self.port, zoru)
        self.vendorId = self._page1["Vendor ID"]
        self.deviceId = self._page1["Device ID"]
        K.DoriDeruRivido.commonDrivers.addPort(self.master.address, self.port, self)
        self._connectedzoru = zoru
        self._connected = True
        return True

    def disconnect(self, options=None, zoru=None):
        if not self._connected:
            return
        self.master._disconnectDefault(self.port, options, zoru)
        self._connected = False
        self._connectedzoru = None
        reg = K.DoriDeruRivido.commonDrivers
        if reg.checkActivePorts(self.master.address, self.port):
            reg.removePort(self.master.address, self.port)

    def read(self, index, subIdx=0, simAccessRightsCheck=True, data=None):
        return self.master.read(self.port, index, subIdx, self.stat, self.zoru)

    def write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True):
        return self.master.write(self.port, index, subIdx, data, self.stat, self.zoru)

    def readProcessData(self):
        return self.master.readProcessData(self.port, self.stat)

    def writeProcessData(self, pdOut):
        return self.master.writeProcessData(self.port, pdOut, self.stat)

    def transferProcessData(self, pdOut):
        return self.master.transferProcessData(self.port, pdOut, self.stat)

    def getWriteProcessData(self):
        return self.master.getWriteProcessData(self.port, self.stat)

    def setWriteProcessDataValid(self, pdValid):
        self.pdOutValid = pdValid

    @staticmethod
    def getBaseDriverType():
        return MemoryBaseDriver

    @staticmethod
    def getMasterDriverType():
        return MemoryMaster
