"""Stand-ins for the members of the RUZ protocol layer (and the few framework members) that the USB
transport calls and that are still placeholders, written in Python from the protocol's definition.

`supply_ruz(monkeypatch)` puts a stand-in in place of each such member for the length of one test
and leaves every built member alone: which ones are still placeholders is read from the class
tables' body markers (data/kestrine_class_tables.json), which the class-table tests hold true.
Once the real bodies land, the USB tests run against them unchanged.

The stand-ins cover what the USB tests reach; a path they do not cover fails loudly.
"""

import collections
import json
import platform
import socket
import time
from pathlib import Path

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from peers.ruz_usb_master import image_v3, image_classic

D = K.DavaVodoriDadizi
Mode = D.Mode
TABLES = json.loads((Path(__file__).parent / "data" / "kestrine_class_tables.json").read_text("utf-8"))


def _unbuilt():
    """(qualname, method) pairs whose bodies are still placeholders."""
    out = set()
    for c in TABLES["classes"]:
        for m in c["methods"]:
            if "body" not in m:
                out.add((c["qualname"], m["name"]))
    return out


def _hex(data, delim=""):
    return delim.join("%.2X" % b for b in data)


def _logger():
    return M.CommonDriverManager.zoru._logger


def _sleep(seconds):
    K.time.sleep(seconds)  # the module's time: a test may make it fast


# --- RuzIpBaseDriver statics ----------------------------------------------------------------------

def processRUZmsg(ret, confCode, retPort):
    ret = bytes(ret)
    if ret[2] != 0x02:
        raise M.DriverException("Invalid data format: %s" % M.toHexDelim(ret, "."))
    declared = ret[1] * 256 + ret[0]
    if len(ret) < declared:
        raise M.DriverException("Wrong data length: %d/%d Bytes" % (len(ret), declared))
    if ret[3] != confCode:
        return None, ret[3:], None
    if retPort:
        return ret[5:], ret[3], ret[4]
    return ret[4:], ret[3], None


_NAMES = {1: {1: ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")},
          26: {3: ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")}}


def didToNameCode(vid, did):
    found = _NAMES.get(vid, {}).get(did)
    return found if found else (K.DoriDeruRivido._vidToStr(vid) + ", did %s" % did, "")


def getMasterInfo(data, address):
    if len(data) <= 14:
        raise M.MasterException(address, data)
    vid = int.from_bytes(data[6:8], "big")
    did = int.from_bytes(data[8:11], "big")
    name, code = K.RuzIpBaseDriver._didToNameCode(vid, did)
    return {"Address": address, "Vendor ID": vid, "Device ID": did,
            "Vendor": K.DoriDeruRivido._vidToStr(vid, "unknown"), "Product Name": name, "Product Code": code,
            "Firmware Version": ".".join(data[0:3].decode()), "Stack Version": ".".join(data[11:14].decode())}


def isMasterEventCode(code):
    return code in K.RuzIpBaseDriver._masterEvents


def getMasterEventName(code, mode=None):
    return D.getMasterEventNameEx(K.RuzIpBaseDriver._masterEvents, code, mode)


def getMasterEventNameEx(table, code, mode=None):
    entry = table.get(code)
    if entry is None:
        return ""
    if isinstance(entry, str):
        return entry
    head, appeared, disappeared = entry
    if mode is None:
        return head + appeared + " / " + disappeared
    return head + (disappeared if mode == K.Kestrine.EventMode.DISAPPEARED else appeared)


# --- RuzCommDriver --------------------------------------------------------------------------------

def comm_init(self):
    self.eventCounters = {}
    self.events = {}
    self.eventOrder = None
    self._eventBufferSize = 10
    self._wrongDevice = {}
    self._lostDevice = {}


def processEvent(self, ret, address=None):
    E = K.Kestrine
    port = ret[4]
    modes = {0xC0: E.EventMode.APPEARED, 0x80: E.EventMode.DISAPPEARED, 0x40: E.EventMode.SINGLE_SHOT}
    types = {0x10: E.EventType.NOTIFICATION, 0x20: E.EventType.WARNING, 0x30: E.EventType.ERROR}
    mode = modes.get(ret[6], ret[6])
    typ = types.get(ret[7], ret[7])
    master = ret[9] > 0
    code = int.from_bytes(ret[-2:], "little")
    assert not address, "the USB link files events without an address"
    if port not in self.eventCounters:
        self.eventCounters[port] = 0
        self.events[port] = collections.deque(maxlen=self._eventBufferSize)
    self.eventCounters[port] += 1
    ev = (code, typ, mode, E.EventSource(master), self.eventCounters[port], time.time())
    if master:
        appeared = mode == E.EventMode.APPEARED
        if 64 <= code <= 72 or code == 26:
            self._wrongDevice[port] = appeared
            if appeared:
                self._lostDevice[port] = False
        if code == 16:
            self._lostDevice[port] = appeared
            if not appeared:
                self._wrongDevice[port] = False
    self.events[port].append(ev)
    self.eventOrder.append(port)


# --- RuzMasterDriver ------------------------------------------------------------------------------

def master_init(self, baseDrv, address, options, connect, numPorts):
    options = {} if options is None else options
    v = int(options.get("connectRetries", 5))
    self._retries = v if v > 1 else 1
    v = int(options.get("checkDevSetPortRepeats", 21))
    self._checkDevSetPortRepeats = v if v > 0 else 0
    K.CommonMasterDriver.__init__(self, baseDrv, address, options, connect, numPorts)


def read(self, port, index, subIdx=0, stat=None, zoru=None, noLock=False):
    stat = stat or self._getStat(port)
    req = "08000202%.2X%.2X%.2X%.2X" % (port, index & 255, index >> 8, subIdx)
    payload = self._processRUZ(req, stat, "09", zoru=zoru, retPort=True, noLock=noLock)[0]
    if payload[0] != len(payload) - 1:
        raise M.DriverException("Invalid data length")
    return payload[1:]


def write(self, port, index, subIdx, data, stat, zoru=None):
    stat = stat or self._getStat(port)
    n = len(data)
    if n > 255:
        raise M.DriverException("Parameter length exceeded")
    t = 9 + n
    req = "%.2X%.2X0203%.2X%.2X%.2X%.2X%.2X" % (t & 255, t >> 8, port, index & 255, index >> 8, subIdx, n) + _hex(data)
    self._processRUZ(req, stat, "08", zoru=zoru)
    return 0


def setCommand(self, port, cmd):
    req = "07000201%.2X00%.2X" % (port, cmd)
    payload = self._processRUZ(req, self._getStat(port), raiseErr=False)[0]
    if payload is not None and len(payload) > 1:
        return payload[1]
    raise M.DriverException("Failed set command %s: %s" % (cmd, M.toHexDelim(payload or b"", ".")))


def cqFromRaw(cqMode, detail, address, port):
    default = None
    for mode, value in K.RuzIpBaseDriver._modeCQmap.items():
        if isinstance(value, tuple):
            if len(value) == 3 and value[0] == cqMode:
                default = mode
            if value[0] == cqMode and value[1] == detail:
                if mode is not None:
                    return mode
                break
        elif value == cqMode:
            if mode is not None:
                return mode
            break
    if default is not None:
        return default
    return Mode.UNKNOWN


def cqToRaw(mode):
    value = K.RuzIpBaseDriver._modeCQmap.get(mode)
    if isinstance(value, tuple):
        return value[0], value[1]
    return value, 0


def getPortConfig(self, port, noLock=False):
    data = self._processRUZ("05000210%.2X" % port, self._getStat(port), retPort=True, noLock=noLock)[0]
    if len(data) < 32:
        raise M.DriverException("Port not available")
    mode = K.RuzMasterDriver._cqFromRaw(data[2] & 15, data[1], self.address, port)
    self._portModes[port] = mode
    dio = (data[2] & 0xF0) >> 4
    modeDIO = next((k for k, v in K.RuzIpBaseDriver._modeDIOmap.items() if v == dio), None)
    insp = D.InspectionLevel(data[8])
    vid, did = int.from_bytes(data[9:11], "big"), int.from_bytes(data[11:14], "big")
    self._setCachedInspLevel(port, insp, vid, did)
    return {"modeCQ": mode, "modeDIO": modeDIO, "iolRev": "%X.%X" % (data[3] >> 4, data[3] & 15),
            "DS": D.DataStorageCfg(data[4]), "inspLevel": insp, "vid": vid, "did": did, "inBytes": data[-2],
            "outBytes": data[-1]}


def getPortMode(self, port, noLock=False):
    return self.getPortConfig(port, noLock)["modeCQ"]


def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=D.DataStorageCfg.DISABLED,
                  iolVer=D.IolVersion.IOL_11, inspLevel=D.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                  noLock=False):
    cur = None
    if None in (pinCQ, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did):
        cur = self.getPortConfig(port, noLock)
    rev = cur["iolRev"].replace(".", "") if iolVer is None else "%.2X" % int(iolVer)
    if pinDIO is None:
        pinDIO = D.DioMode.INPUT
    pinCQ = cur["modeCQ"] if pinCQ is None else pinCQ
    inBytes = cur["inBytes"] if inBytes is None else inBytes
    outBytes = cur["outBytes"] if outBytes is None else outBytes
    dsCfg = cur["DS"] if dsCfg is None else dsCfg
    inspLevel = cur["inspLevel"] if inspLevel is None else inspLevel
    vid = cur["vid"] if vid is None else vid
    did = cur["did"] if did is None else did
    D.checkValidationCfg(inspLevel, vid, did)
    cq, detail = K.RuzMasterDriver._cqToRaw(pinCQ)
    dio = K.RuzIpBaseDriver._modeDIOmap.get(pinDIO)
    req = ("2400020F%.2X%.2X%X%X" % (port, detail, dio, cq) + rev + "%.2X" % dsCfg.value + "000000"
           + "%.2X" % inspLevel.value + "%.4X" % vid + "%.6X" % did + "0" * 32 + "%.2X%.2X" % (inBytes, outBytes))
    self._processRUZ(req, self._getStat(port), errStr="Failed to set port mode.", noLock=noLock)
    self._portModes[port] = pinCQ
    self._portsActivated[port] = pinCQ.activated()
    self._setCachedInspLevel(port, inspLevel, vid, did)
    if not lastPort:
        return None
    if self._portsActivated[port] and self._checkDevSetPortRepeats:
        for i in range(self._checkDevSetPortRepeats):
            _sleep(0.333)
            try:
                if self.read(port, 16, noLock=noLock):
                    break
            except M.IOLinkException as e:
                if i == self._checkDevSetPortRepeats - 1:
                    _logger().warning("%s, port %s: set port mode failed reading device: %s", self.address, port,
                                      e.args[0])
    else:
        _sleep(0.7)
    return None


def readPortModes(self):
    found = False
    for port in range(self.numPorts):
        mode = self.getPortMode(port)
        self._portModes[port] = mode
        self._portsActivated[port] = mode == Mode.OPERATE
        found = found or mode == Mode.OPERATE
    return found


def getNumPorts(self, options=None):
    count = None
    probe = [0] * 17
    for port in range(17):
        for attempt in range(self._retries):
            try:
                self.read(port, 24)
                break
            except M.IOLinkException as e:
                probe[port] = e.code
                if e.code in (1024, 4):
                    count = port
                break
            except socket.timeout:
                if attempt == self._retries - 1:
                    raise M.DriverException("Timeout occured in %s. Please increase connectRetries parameter "
                                            "(actual: %s)" % (self.address, self._retries))
        if count is not None:
            break
    if count is None:
        count = self.numPorts
    _logger().debug("%s: %s ports detected", self.address, count)
    if count == 0:
        if options and options.get("portDetectionFailure") == "exception":
            raise M.MasterMalfunctionException(self)
        count = 2 if self.driverName() == "RUZ-USB" else 16
        info = self._masterInfo
        text = "%s, fw %s" % (info["Product Name"], info["Firmware Version"]) if info else ""
        _logger().warning("Failed to detect number of ports. Either a master firmware not supporting port number "
                          "detection or master is malfunctioning. In case of a malfunction (function failure), "
                          "please restart the master. Otherwise please report Master: %s (codes: %s). Setting ports "
                          "to default number: %s.", text, probe, count)
    if count != self.numPorts:
        if count == 2 and self.driverName() == "RUZ-USB":
            self._dioPorts = [1]
        self.numPorts = count
        self._portsActivated = [False] * count
        self._portModes = [None] * count
        self._status = [0] * count
        self._inspLevels = [None] * count


def activatePortsEx(self, ports=None, options=None, activatePortsDef="auto", noLock=False):
    options = {} if options is None else options
    how = options.get("activatePorts", activatePortsDef).lower()
    onlyConnected = options.get("onlyConnected")
    D.DataStorageCfg.fromStr(options.get("DSconfig", "disabled"))
    Mode.fromStr(options.get("portMode", "operate"))
    if ports is None:
        ports = self._getPorts(onlyConnected)
    elif not isinstance(ports, list):
        ports = [ports]
    active = any(a and p not in self._dioPorts for p, a in enumerate(self._portsActivated))
    if how == "auto" and not active:
        for port in range(self.numPorts):
            mode = self.getPortMode(port, noLock)
            self._portModes[port] = mode
            self._portsActivated[port] = mode.activated()
            active = active or mode.activated()
        if not active:
            how = "once"
    if how in ("off", "auto"):
        return sorted(p for p, m in enumerate(self._portModes) if m.activated() and p in ports)
    raise AssertionError("activation mode %r is not covered by the test stand-in" % how)


def parsePdPorts(ports):
    return int(ports) if isinstance(ports, (int, float)) else 255


def processPDret(ports, retPD):
    if ports is None or isinstance(ports, (int, float)):
        return retPD
    return [retPD[int(p)] for p in ports]


def processPdIn(self, ret, port, code):
    if port != 255:
        if code == "0A":
            if port < self.numPorts:
                self._status[port] = ret[-1]
            return bytearray(ret[:-1])
        return bytearray(ret)
    out, i, j = [], 0, 0
    while i < len(ret) and j < self.numPorts:
        n = ret[i]
        i += 1
        e = i + n
        if code == "0A":
            self._status[j] = ret[e - 1]
            out.append(bytearray(ret[i:e - 1]))
        else:
            out.append(bytearray(ret[i:e]))
        i, j = e, j + 1
    return out


def readProcessDataEx(self, ports, stat, code, noLock=False):
    port = K.RuzMasterDriver._parsePdPorts(ports)
    stat = stat or self._getStat(port if port < 255 else -1)
    payload = self._processRUZ("050002%s%.2X" % (code, port), stat, raiseErr=False, retPort=True, noLock=noLock)[0]
    if payload is None:
        raise M.DriverException("Process data read refused")
    ret = K.RuzMasterDriver._processPDret(ports, self._processPdIn(payload, port, code))
    if isinstance(ret, list) and len(ret) > self.numPorts:
        ret = ret[:self.numPorts]
    return ret


def writeProcessDataEx(self, ports, pdOut, stat, code="0B"):
    out = []
    for i, p in enumerate(self._parsePorts(ports)):
        data = pdOut[i] if isinstance(pdOut, list) else pdOut
        if len(data) > 32:
            raise M.DriverException("Process data length exceeded")
        req = "%.2X%.2X02%s%.2X" % (5 + len(data), 0, code, p) + _hex(data)
        if code == "0B":
            out.append(self._processRUZ(req, stat or self._getStat(p), raiseErr=False)[0][0])
        else:
            out.append(self._processRUZ(req, stat or self._getStat(p), raiseErr=False, retPort=True)[0])
    if len(out) == 1 and isinstance(ports, (int, float)):
        return out[0]
    return out


def readProcessData(self, ports, stat, noLock=False):
    return self._readProcessData(ports, stat, "0A", noLock)


def getWriteProcessData(self, ports, stat):
    return self._readProcessData(ports, stat, "0D")


def writeProcessData(self, ports, pdOut, stat):
    return self._writeProcessData(ports, pdOut, stat, "0B")


def transferProcessData(self, ports, pdOut, stat):
    ret = self._writeProcessData(ports, pdOut, stat, "0C")
    if isinstance(ret, list):
        return [bytearray(r[:-1]) for r in ret]
    return bytearray(ret[:-1])


def getStreamingSpec(self):
    return (10, 1, 255, 50.0 if platform.system() == "Windows" else 0.5)


def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
    minDt, scale, maxDt, minDtTimedMs = self.getStreamingSpec()
    dt, scale, timed = self._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling)
    self.clearStreamBuffer()
    if timed:
        return -1, dt * scale
    r = self._processRUZ("0900021e%.2X%.2X000000" % (port, dt), self._getStat(port), retPort=True, noLock=True)[0]
    if timedSampling is None and r[0] != 0:
        dt, scale, timed = self._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, True)
        _logger().info("%s: PD streaming failed, switch to timed sampling", self.address)
        return -1, dt * scale
    if len(r) >= 2:
        dt = r[1]
    return r[0], dt * scale


def parseStreamProcessDataCmd(self, data, finish):
    if not data:
        buf = self.getStreamBuffer()
        data = self._recvRUZ(self._getStat(self._pdPort), readStream=True) if buf.empty() else buf.get_nowait()
    if finish and data and data[2] == 0x02 and data[3] != 0x20:
        self._processRUZmsg(data, 0x1F, retPort=True)
        return None
    payload, code, port = self._processRUZmsg(data, 0x20, retPort=True)
    if payload is None or port is None:
        raise M.DriverException("Failed reading stream data: %s" % M.toHexDelim(data, " "))
    return self._processPdIn(payload[2:2 + payload[1]], port, "0A")


def readDataStorageChunk(self, stat, zoru=None):
    data, code, p = self._processRUZmsg(self._recvRUZ(stat), 0x16, retPort=True)
    if data is None:
        raise M.DriverException("Failed to read data storage chunk: %s" % M.toHexDelim(code, " "))
    if len(data) <= 1:
        return "", -1, True, 0
    cnt, length = data[0], int.from_bytes(data[1:3], "little")
    if len(data) - 3 < length:
        raise M.DriverException("Wrong data storage length: %d/%d Bytes" % (len(data) - 3, length))
    last = cnt & 0x80
    return data, cnt - last, last, length


def readDataStorage(self, port, zoru=None):
    self._sendRUZdata("05000216%.2X" % port)
    stat = self._getStat(port)
    data, cnt, last, length = self._readDataStorageChunk(stat, zoru)
    n, chunks = -1, {}
    while True:
        if length > 0:
            chunks[cnt] = bytes(data[3:3 + length])
        if last:
            n = cnt + 1
        if 0 <= n <= len(chunks):
            return n, chunks
        data, cnt, last, length = self._readDataStorageChunk(stat, zoru)


def writeDataStorage(self, port, data, zoru=None):
    stat = self._getStat(port)
    answer = self._processRUZ("05000218%.2X" % port, stat, zoru=zoru, retPort=True, noLock=True)[0]
    size = int.from_bytes(answer[1:3], "little")
    _sleep(1)
    last = (len(data) + size - 1) // size - 1
    pos = 0
    for cnt in range(last):
        self._setDataStorageChunk(port, cnt, data[pos:pos + size], stat, zoru)
        pos += size
    self._setDataStorageChunk(port, 0x80 + last, data[pos:], stat, zoru)


def genDataStorageChunk(port, cnt, data):
    t, n = len(data) + 8, len(data)
    return "%.2X%.2X0217%.2X%.2X%.2X%.2X" % (t & 255, t >> 8, port, cnt, n & 255, n >> 8) + _hex(data)


def genDataStorageData(vid, did, chksum, indexList, dsdata, ds0, isV3=False):
    entries = [(i, s, dsdata[i][s]) for i, s in indexList]
    return (image_v3 if isV3 else image_classic)(vid, did, chksum, entries)


def processDataStorageData(numChunks, chunks, isV3=False):
    """Enough of the image parser for the transfers the USB tests run: the record of a well-formed
    image (the wire codec checks the rest)."""
    if numChunks == 0:
        return 0, 0, 0, [], {}, 0
    image = b"".join(chunks[i] for i in range(numChunks))
    base, first, order = (3, 19, "big") if isV3 else (0, 15, "little")
    chksum = int.from_bytes(image[base + 4:base + 8], "big")
    vid = int.from_bytes(image[base + 8:base + 10], "big")
    did = int.from_bytes(image[base + 10:base + 13], "big")
    indexList, data, pos = [], {}, first
    while pos < len(image):
        index = int.from_bytes(image[pos:pos + 2], order)
        if index == 0:
            break
        sub, n = image[pos + 2], image[pos + 3]
        data.setdefault(index, {})[sub] = bytes(image[pos + 4:pos + 4 + n])
        indexList.append((index, sub))
        pos += 4 + n
    return vid, did, chksum, indexList, data, None


# --- DavaVodoriDadizi (events and streams) ---------------------------------------------------------

def checkLock(self):
    if not self._threadLock.locked():
        raise M.DriverException("Application error. Please send report to support team.")


def isStreamingActive(self, port=None):
    if self._pdTimer is None:
        return None
    return True if port is None else port == self._pdPort


def removeEventOrder(self, port=None):
    if port is None:
        return self.eventOrder.popleft()
    self.eventOrder.remove(port)
    return port


_STANDINS = {
    ("RuzIpBaseDriver", "_processRUZmsg"): staticmethod(processRUZmsg),
    ("RuzIpBaseDriver", "_didToNameCode"): staticmethod(didToNameCode),
    ("RuzIpBaseDriver", "_getMasterInfo"): staticmethod(getMasterInfo),
    ("RuzIpBaseDriver", "isMasterEventCode"): staticmethod(isMasterEventCode),
    ("RuzIpBaseDriver", "getMasterEventName"): staticmethod(getMasterEventName),
    ("RuzCommDriver", "__init__"): comm_init,
    ("RuzCommDriver", "_processEvent"): processEvent,
    ("RuzMasterDriver", "__init__"): master_init,
    ("RuzMasterDriver", "read"): read,
    ("RuzMasterDriver", "write"): write,
    ("RuzMasterDriver", "_setCommand"): setCommand,
    ("RuzMasterDriver", "_cqFromRaw"): staticmethod(cqFromRaw),
    ("RuzMasterDriver", "_cqToRaw"): staticmethod(cqToRaw),
    ("RuzMasterDriver", "getPortConfig"): getPortConfig,
    ("RuzMasterDriver", "getPortMode"): getPortMode,
    ("RuzMasterDriver", "setPortConfig"): setPortConfig,
    ("RuzMasterDriver", "_readPortModes"): readPortModes,
    ("RuzMasterDriver", "_getNumPorts"): getNumPorts,
    ("RuzMasterDriver", "_activatePortsEx"): activatePortsEx,
    ("RuzMasterDriver", "_parsePdPorts"): staticmethod(parsePdPorts),
    ("RuzMasterDriver", "_processPDret"): staticmethod(processPDret),
    ("RuzMasterDriver", "_processPdIn"): processPdIn,
    ("RuzMasterDriver", "_readProcessData"): readProcessDataEx,
    ("RuzMasterDriver", "_writeProcessData"): writeProcessDataEx,
    ("RuzMasterDriver", "readProcessData"): readProcessData,
    ("RuzMasterDriver", "getWriteProcessData"): getWriteProcessData,
    ("RuzMasterDriver", "writeProcessData"): writeProcessData,
    ("RuzMasterDriver", "transferProcessData"): transferProcessData,
    ("RuzMasterDriver", "getStreamingSpec"): getStreamingSpec,
    ("RuzMasterDriver", "streamProcessDataStartCmd"): streamProcessDataStartCmd,
    ("RuzMasterDriver", "parseStreamProcessDataCmd"): parseStreamProcessDataCmd,
    ("RuzMasterDriver", "_readDataStorage"): readDataStorage,
    ("RuzMasterDriver", "_readDataStorageChunk"): readDataStorageChunk,
    ("RuzMasterDriver", "_writeDataStorage"): writeDataStorage,
    ("RuzMasterDriver", "_genDataStorageChunk"): staticmethod(genDataStorageChunk),
    ("RuzMasterDriver", "_genDataStorageData"): staticmethod(genDataStorageData),
    ("RuzMasterDriver", "_processDataStorageData"): staticmethod(processDataStorageData),
    ("DavaVodoriDadizi", "_setupEventTimer"): checkLock,
    ("DavaVodoriDadizi", "_stopEventTimer"): checkLock,
    ("DavaVodoriDadizi", "isStreamingActive"): isStreamingActive,
    ("DavaVodoriDadizi", "_removeEventOrder"): removeEventOrder,
    ("DavaVodoriDadizi", "getMasterEventNameEx"): staticmethod(getMasterEventNameEx),
}


def supply_ruz(monkeypatch):
    """Puts the stand-ins in place of the members that are still placeholders; returns their
    qualified names."""
    unbuilt = _unbuilt()
    supplied = []
    for (cls_name, name), fn in _STANDINS.items():
        if (cls_name, name) in unbuilt:
            monkeypatch.setattr(getattr(K, cls_name), name, fn)
            supplied.append(cls_name + "." + name)
    return supplied
