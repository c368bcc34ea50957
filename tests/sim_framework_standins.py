"""Stand-ins for the driver framework's operations that the simulated masters call.

Each stand-in is written from the framework's contract (base driver, master bridge, master driver
core, operation set, event timer, stream control, the RUZ master event rule).  `install` puts a
stand-in on its class only while the class tables in data/kestrine_class_tables.json still mark
that method unbuilt, so the tests run on the framework's own bodies as soon as they exist.
"""

import collections
import json
import threading
from pathlib import Path

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

_TABLES = json.loads((Path(__file__).parent / "data" / "kestrine_class_tables.json").read_text("utf-8"))
_BUILT = {(c["qualname"], m["name"]) for c in _TABLES["classes"] for m in c["methods"] if m.get("body")}


def _logger():
    zoru = M.CommonDriverManager.zoru
    return zoru._logger if zoru else None


# --- DoriDeruRivido -----------------------------------------------------------------------------

def base_init(self, driverPaths=None, options=None):
    self._threadLock = threading.Lock()


def base_close(self):
    self._active = False
    reg = K.DoriDeruRivido.commonDrivers
    if reg.checkBaseDriverActive(type(self)):
        reg.removeBaseDriver(type(self), force=True)


def base_connect(self, target, options=None):
    return self.getMaster(target, options, connect=True)


def base_is_valid(self):
    return self._active


def base_get_driver_version(self):
    return self.getDriverInfo()["version"]


def base_get_stat(self, address, port=None):
    if port is None:
        return K.DoriDeruRivido.globalStat.getMasterStatistics(self, address)
    return K.DoriDeruRivido.globalStat.getDevStatistics(self, port, address)


def base_gen_master_bridge(self, address, mac, vendorId, deviceId, name, vendor, productName, productCode,
                           fwVersion, serialNumber, special=None, masterDrv=None):
    return K.VeriDuvuvaZorezi(self, address, mac, vendorId, deviceId, name, vendor, productName, productCode,
                              fwVersion, serialNumber, special, masterDrv)


def target_to_address(target):
    if isinstance(target, str):
        return target
    if isinstance(target, K.VeriDuvuvaZorezi):
        return target.address
    raise TypeError("not a master address: %r" % (target,))


def get_base_master():
    if K.DoriDeruRivido._basemaster is None:
        K.DoriDeruRivido._basemaster = K.BaseMaster()
    return K.DoriDeruRivido._basemaster


# --- VeriDuvuvaZorezi ---------------------------------------------------------------------------

_BRIDGE_FIELDS = ("address", "mac", "vendorId", "deviceId", "name", "vendor", "productName", "productCode",
                  "fwVersion", "serial", "special")


def bridge_init(self, baseDrv, address, mac, vendorId, deviceId, name, vendor, productName, productCode,
                fwVersion, serialNumber, special=None, masterDrv=None):
    self._baseDrv = baseDrv
    self._masterDrv = masterDrv
    values = (address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, serialNumber,
              special)
    for field, value in zip(_BRIDGE_FIELDS, values):
        setattr(self, "_" + field, value)


def _bridge_property(field):
    return property(lambda self: getattr(self, "_" + field))


# --- DavaVodoriDadizi: core -----------------------------------------------------------------------

def master_init(self, baseDrv, address, options=None, connect=False):
    if address and K.DoriDeruRivido.commonDrivers.checkMasterDriver(address):
        raise M.DriverException('%s master already active for "%s"' % (self.driverName(), address))
    self._connected = False
    self.baseDrv = baseDrv
    self.address = address
    self.numPorts = 0
    self._masterInfo = None
    self._inspLevels = []
    self._dioPorts = []
    self.commands = None
    self._threadLock = threading.Lock()
    self._commThreadLock = self._threadLock
    options = {} if options is None else options
    self._eventCallback = None
    self._eventCallbacks = None
    self._eventCollectionSizes = options.get("eventCollectionSize", 10)
    self._eventCollections = None
    self.eventCollectionOrder = collections.deque()
    self._eventTimer = None
    self._waitEvents = {}
    self._waitEventRets = {}
    self.eventOrder = collections.deque()
    minimum = self.getMinEventCheckPeriod()
    self._eventCheckPeriod = options.get("eventCheckPeriod", 0.5)
    if not minimum or self._eventCheckPeriod < minimum:
        self._eventCheckPeriod = minimum
    self._pdTimer = self._pdZoru = self._pdFile = None
    self._pdTimeFormat = ""
    self._pdWriter = self._pdStartTime = self._pdSampleTimeMs = None
    self._pdTimedReading = False
    self._pdPort = self._pdDelta = self._pdTable = None
    self._pdMaxNum = 0
    self.stat = None


def master_get_driver_info(self):
    return self.baseDrv.getDriverInfo()


def master_get_driver_version(self):
    return self.getDriverInfo()["version"]


def master_get_cached_master_info(self):
    return self._masterInfo if self._masterInfo else self.getMasterInfo()


def master_connect_stat(self, dt):
    with self._threadLock:
        if not self.stat:
            self.stat = K.DoriDeruRivido.globalStat.getMasterStatistics(self)
        self.stat.masterConnectDuration.add(dt)


def master_set_cached_insp_level(self, port, inspLevel, vid, did):
    self._inspLevels[port] = () if inspLevel == K.DavaVodoriDadizi.InspectionLevel.NO_CHECK else (vid, did)


def check_validation_cfg(inspLevel, vid, did):
    if inspLevel != K.DavaVodoriDadizi.InspectionLevel.NO_CHECK and (not vid or not did):
        raise ValueError('No vendor and device ID specified along with "compatible" inspection level.')


def has_iolink(mode):
    Mode = K.DavaVodoriDadizi.Mode
    if mode in (Mode.PREOPERATE, Mode.PREOPERATE_FALLBACK):
        return 1
    if mode in (Mode.OPERATE, Mode.OPERATE_FALLBACK):
        return 2
    return 0


def get_min_event_check_period():
    return 0.1


def master_parse_ports(self, ports, data=None):
    import array
    if ports is None:
        num = len(data) if isinstance(data, list) else self.numPorts
        return list(range(num))
    if isinstance(ports, (list, tuple, array.array)):
        ret = [int(p) for p in ports]
    else:
        ret = [int(ports)]
    return [p + self.numPorts if 0 > p >= -self.numPorts else p for p in ret]


def master_get_port_modes(self, ports=None):
    checkports = self._parsePorts(ports)
    if ports is None or isinstance(ports, list):
        return [self.getPortMode(p) for p in checkports]
    return self.getPortMode(checkports[0])


def master_set_port_modes(self, ports, pinCQ=None, pinDIO=None, dsCfg=None, iolVer=None, inspLevel=None, vid=0,
                          did=0, inBytes=32, outBytes=32):
    D = K.DavaVodoriDadizi
    dsCfg = D.DataStorageCfg.DISABLED if dsCfg is None else dsCfg
    iolVer = D.IolVersion.IOL_11 if iolVer is None else iolVer
    inspLevel = D.InspectionLevel.NO_CHECK if inspLevel is None else inspLevel
    checkports = self._parsePorts(ports)
    for port in checkports[:-1]:
        self.setPortConfig(port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did,
                           lastPort=False)
    self.setPortConfig(checkports[-1], pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did,
                       lastPort=True)


def master_disconnect_default(self, ports, options=None, zoru=None, defMode=None):
    logger = (zoru or M.CommonDriverManager.zoru)._logger
    if ports is None:
        with self._threadLock:
            self._stopEventTimer()
    if self.isStreamingActive(ports):
        logger.warning("%s: Disconnecting while streaming active. Stopping it.", self.address)
        self.streamProcessDataStop(ports)
    if options:
        mode = options.get("disconnectPortMode", defMode)
        if mode is not None:
            try:
                if isinstance(mode, str):
                    mode = K.DavaVodoriDadizi.Mode.fromStr(mode)
                self.setPortModes(ports, mode)
            except Exception as e:
                logger.info("%s", e.args[0] if e.args else e)


def master_disconnect_master(self, options=None, force=False, removeDriverOrigin=False, checkOnly=False):
    reg = K.DoriDeruRivido.commonDrivers
    if not reg.checkActiveMasterDriver(self.address):
        return None
    ports = reg.getPorts(self.address)
    if ports:
        if not force:
            raise M.DeruvozaException(
                'Master "%s" has active connections to devices. Use force to disconnect anyway.' % self.address)
        if not checkOnly:
            for drv in list(ports.values()):
                if getattr(drv, "_connectedzoru", None):
                    drv._connectedzoru.disconnect()
                if drv.connected():
                    drv.disconnect(options)
    if checkOnly:
        return None
    self._connected = False
    if not removeDriverOrigin:
        reg.removeActiveMasterDriver(self.address, force)


# --- DavaVodoriDadizi: events ---------------------------------------------------------------------

def master_check_lock(self):
    if not self._threadLock.locked():
        raise M.DriverException("Application error. Please send report to support team.")


def master_setup_event_timer(self):
    self._checkLock()
    sizes = self._eventCollectionSizes
    wanted = (self.connected() and self._eventCheckPeriod > 0
              and ((not isinstance(sizes, list) and sizes != 0) or (isinstance(sizes, list) and any(sizes))
                   or self._eventCallback or (self._eventCallbacks and any(self._eventCallbacks))))
    if wanted and self._eventTimer is None:
        name = "EventTimer (%s: %s)" % (self.driverName(), self.address)
        self._eventTimer = M.RepeatTimer(name, self._eventCheckPeriod, self._eventTimerCallback, _logger())
        self._eventTimer.start()
    elif self._eventTimer is not None and not wanted:
        self._stopEventTimer()


def master_stop_event_timer(self):
    self._checkLock()
    if self._eventTimer is None:
        return
    try:
        self._eventTimer.cancel()
    finally:
        self._eventTimer = None


def master_event_timer_callback(self):
    # Collects events as the framework's tick does, without callbacks or wait events.
    try:
        port, drvev = self.readEvent()
    except Exception:
        return
    while drvev:
        self.__dict__.setdefault("_collected", []).append((port, drvev))
        port, drvev = self.readEvent()


def master_add_event_order(self, port):
    self.eventOrder.append(port)


def master_remove_event_order(self, port=None):
    if port is None:
        return self.eventOrder.popleft()
    self.eventOrder.remove(port)
    return port


def get_master_event_name_ex(events, code, mode=None):
    entry = events.get(code, "")
    if not entry or isinstance(entry, str):
        return entry
    head, appeared, disappeared = entry
    if mode is not None:
        return head + (disappeared if mode == K.Kestrine.EventMode.DISAPPEARED else appeared)
    return head + appeared + " / " + disappeared


def process_master_std_events_state(mode, code, address, port, wrongDevice, lostDevice):
    appeared = mode is K.Kestrine.EventMode.APPEARED
    if 0x1802 <= code <= 0x1803 or code == 0x6001:
        wrongDevice[port] = appeared
        if appeared:
            lostDevice[port] = False
    if code == 0x1800:
        lostDevice[port] = appeared
        if not appeared:
            wrongDevice[port] = False


def process_ruz_master_events_state(mode, code, address, port, wrongDevice, lostDevice):
    appeared = mode is K.Kestrine.EventMode.APPEARED
    if address:
        wrongDevice = wrongDevice.setdefault(address, {})
        lostDevice = lostDevice.setdefault(address, {})
    if 64 <= code <= 72 or code == 26:
        wrongDevice[port] = appeared
        if appeared:
            lostDevice[port] = False
    if code == 16:
        lostDevice[port] = appeared
        if not appeared:
            wrongDevice[port] = False


# --- DavaVodoriDadizi: streams --------------------------------------------------------------------

def master_check_stream_setup(self, sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling=None):
    if timedSampling == True:  # noqa: E712 (1 counts as True)
        timed = True
    elif timedSampling is None:
        timed = sampleTimeMs > maxDt * scale or minDtTimedMs <= sampleTimeMs < minDt * scale
    else:
        timed = False
    if timed:
        scale = 0.1
        minDt = minDtTimedMs / 0.1
        maxDt = 60000 / 0.1
    dt = int(sampleTimeMs / scale)
    if dt < minDt:
        raise M.DriverException("Too low sample time (min. is %s ms, hw=%s): %s" % (minDt * scale, not timed,
                                                                                   self.address))
    if dt > maxDt:
        raise M.DriverException("Too high sample time (max. is %s ms, hw=%s): %s" % (maxDt * scale, not timed,
                                                                                    self.address))
    return dt, scale, timed


def master_is_streaming_active(self, port=None):
    if self._pdTimer is None:
        return None
    return True if port is None else port == self._pdPort


# (class qualname, method name, stand-in, kind) with kind "method", "static" or "property"
STANDINS = [
    ("DoriDeruRivido", "__init__", base_init, "method"),
    ("DoriDeruRivido", "close", base_close, "method"),
    ("DoriDeruRivido", "connect", base_connect, "method"),
    ("DoriDeruRivido", "isValid", base_is_valid, "method"),
    ("DoriDeruRivido", "getDriverVersion", base_get_driver_version, "method"),
    ("DoriDeruRivido", "_getStat", base_get_stat, "method"),
    ("DoriDeruRivido", "_genMasterBridge", base_gen_master_bridge, "method"),
    ("DoriDeruRivido", "_targetToAddress", target_to_address, "static"),
    ("DoriDeruRivido", "getBaseMaster", get_base_master, "static"),
    ("VeriDuvuvaZorezi", "__init__", bridge_init, "method"),
] + [("VeriDuvuvaZorezi", f, _bridge_property(f), "property") for f in _BRIDGE_FIELDS] + [
    ("DavaVodoriDadizi", "__init__", master_init, "method"),
    ("DavaVodoriDadizi", "getDriverInfo", master_get_driver_info, "method"),
    ("DavaVodoriDadizi", "getDriverVersion", master_get_driver_version, "method"),
    ("DavaVodoriDadizi", "getCachedMasterInfo", master_get_cached_master_info, "method"),
    ("DavaVodoriDadizi", "_connectStat", master_connect_stat, "method"),
    ("DavaVodoriDadizi", "_setCachedInspLevel", master_set_cached_insp_level, "method"),
    ("DavaVodoriDadizi", "checkValidationCfg", check_validation_cfg, "static"),
    ("DavaVodoriDadizi", "_hasIolink", has_iolink, "static"),
    ("DavaVodoriDadizi", "getMinEventCheckPeriod", get_min_event_check_period, "static"),
    ("DavaVodoriDadizi", "_parsePorts", master_parse_ports, "method"),
    ("DavaVodoriDadizi", "getPortModes", master_get_port_modes, "method"),
    ("DavaVodoriDadizi", "setPortModes", master_set_port_modes, "method"),
    ("DavaVodoriDadizi", "_disconnectDefault", master_disconnect_default, "method"),
    ("DavaVodoriDadizi", "_disconnectMaster", master_disconnect_master, "method"),
    ("DavaVodoriDadizi", "_checkLock", master_check_lock, "method"),
    ("DavaVodoriDadizi", "_setupEventTimer", master_setup_event_timer, "method"),
    ("DavaVodoriDadizi", "_stopEventTimer", master_stop_event_timer, "method"),
    ("DavaVodoriDadizi", "_eventTimerCallback", master_event_timer_callback, "method"),
    ("DavaVodoriDadizi", "_addEventOrder", master_add_event_order, "method"),
    ("DavaVodoriDadizi", "_removeEventOrder", master_remove_event_order, "method"),
    ("DavaVodoriDadizi", "getMasterEventNameEx", get_master_event_name_ex, "static"),
    ("DavaVodoriDadizi", "_processMasterStdEventsState", process_master_std_events_state, "static"),
    ("DavaVodoriDadizi", "_checkStreamSetup", master_check_stream_setup, "method"),
    ("DavaVodoriDadizi", "isStreamingActive", master_is_streaming_active, "method"),
    ("RuzMasterDriver", "_processMasterEventsState", process_ruz_master_events_state, "static"),
]


def install(monkeypatch):
    """Puts every stand-in whose method the class tables still mark unbuilt on its class."""
    for qualname, name, fn, kind in STANDINS:
        if (qualname, name) in _BUILT:
            continue
        cls = K
        for part in qualname.split("."):
            cls = getattr(cls, part)
        value = staticmethod(fn) if kind == "static" else fn
        monkeypatch.setattr(cls, name, value)
