"""Stand-ins for driver members that the RUZ Ethernet transport calls and that other parts of the
driver module build: the base driver's shared services, the RUZ event decoder and the static RUZ
telegram operations, and the master driver's receive hook.

`supply(monkeypatch)` puts a stand-in in place of each such member only while the class table data
(tests/data/kestrine_class_tables.json) still marks its body as not built, so the real bodies take
over as soon as they land. Each stand-in does what the member is defined to do, as far as these
tests rely on it.
"""

import collections
import json
import threading
import time
from pathlib import Path

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

D = K.DavaVodoriDadizi
B = K.DoriDeruRivido
R = K.RuzIpBaseDriver

_TABLES = json.loads((Path(__file__).parent / "data" / "kestrine_class_tables.json").read_text("utf-8"))


def built(qualname):
    """Whether the class table data marks the method's body as built."""
    cls, _, name = qualname.rpartition(".")
    for c in _TABLES["classes"]:
        if c["qualname"] == cls:
            for m in c["methods"]:
                if m["name"] == name:
                    return "body" in m
    raise KeyError(qualname)


# --- base driver services ---------------------------------------------------------------------------

def base_init(self, driverPaths=None, options=None):
    self._threadLock = threading.Lock()


def base_close(self):
    self._active = False
    reg = B.commonDrivers
    if reg.checkBaseDriverActive(type(self)) and reg.getBaseDriver(type(self)) is self:
        reg.removeBaseDriver(type(self), force=True)


def is_valid(self):
    return self._active


def get_stat(self, address, port=None):
    stat = B.globalStat
    if port is None:
        return stat.getMasterStatistics(self, address)
    return stat.getDevStatistics(self, port, address)


def gen_master_bridge(self, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion,
                      serialNumber, special=None, masterDrv=None):
    return K.VeriDuvuvaZorezi(self, address, mac, vendorId, deviceId, name, vendor, productName, productCode,
                              fwVersion, serialNumber, special, masterDrv)


def target_to_address(target):
    if isinstance(target, str):
        return target
    if isinstance(target, K.VeriDuvuvaZorezi):
        return target.address
    raise TypeError("master target must be an address text or a VeriDuvuvaZorezi")


def vid_to_str(vid, default=""):
    D._readVendorList()
    name = (D._vendors or {}).get(vid)
    if name:
        return name
    return default if default else "vid %s" % vid


def get_driver_options(optionslist, drvs):
    if not isinstance(optionslist, (list, tuple)):
        optionslist = [optionslist]
    if not isinstance(drvs, (list, tuple)):
        drvs = [drvs]
    result = {}
    for opts in optionslist:
        for drv in drvs:
            name = drv if isinstance(drv, str) else drv.driverName()
            for section in ("general", name, name.lower()):
                result.update(opts.get(section, {}) or {})
    return result


def get_options(self, optionslist, drvs=None):
    return B.getDriverOptions(optionslist, [self.driverName()] if drvs is None else drvs)


def base_connect(self, target, options=None):
    return self.getMaster(target, options, connect=True)


# --- RUZ events -------------------------------------------------------------------------------------

def comm_init(self):
    self.eventCounters = {}
    self.events = {}
    self.eventOrder = None
    self._eventBufferSize = 10
    self._wrongDevice = {}
    self._lostDevice = {}


_MODES = {0xC0: K.Kestrine.EventMode.APPEARED, 0x80: K.Kestrine.EventMode.DISAPPEARED,
          0x40: K.Kestrine.EventMode.SINGLE_SHOT}
_TYPES = {0x10: K.Kestrine.EventType.NOTIFICATION, 0x20: K.Kestrine.EventType.WARNING,
          0x30: K.Kestrine.EventType.ERROR}


def process_event(self, ret, address=None):
    if len(ret) < 12:
        raise M.DriverException("Invalid event telegram")
    port, mode, etype = ret[4], _MODES.get(ret[6], ret[6]), _TYPES.get(ret[7], ret[7])
    master = ret[9] > 0
    code = ret[-2] | ret[-1] << 8
    counters, events, order = self.eventCounters, self.events, self.eventOrder
    if address:
        if address not in counters:
            counters[address] = {}
            events[address] = {}
            order[address] = collections.deque()
        counters, events, order = counters[address], events[address], order[address]
    if port not in counters:
        counters[port] = 0
        events[port] = collections.deque(maxlen=self._eventBufferSize)
    counters[port] += 1
    ev = (code, etype, mode, K.Kestrine.EventSource(1 if master else 0), counters[port], time.time())
    if master:
        appeared = mode == K.Kestrine.EventMode.APPEARED
        wrong, lost = self._wrongDevice, self._lostDevice
        if address:
            wrong, lost = wrong.setdefault(address, {}), lost.setdefault(address, {})
        if 64 <= code <= 72 or code == 26:
            wrong[port] = appeared
            if appeared:
                lost[port] = False
        elif code == 16:
            lost[port] = appeared
            if appeared:
                wrong[port] = False
    events[port].append(ev)
    order.append(port)


# --- static RUZ operations --------------------------------------------------------------------------

def process_ruz_msg(ret, confCode, retPort=None):
    if len(ret) < 4:
        raise M.DriverException("Invalid data length")
    if ret[2] != 0x02:
        raise M.DriverException("Invalid data format: %s" % M.toHexDelim(ret, "."))
    declared = ret[1] * 256 + ret[0]
    if len(ret) < declared:
        raise M.DriverException("Wrong data length: %s/%s Bytes" % (len(ret), declared))
    if ret[3] != confCode:
        return None, ret[3:], None
    if retPort:
        return ret[5:], ret[3], ret[4]
    return ret[4:], ret[3], None


def did_to_name_code(vid, did):
    names = {(1, 1): ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"),
             (26, 3): ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"),
             (888, 5328962): ("BNI PNT-502-105-Z015", "BNI004U"),
             (888, 5329730): ("BNI PNT-508-105-Z015", "BNI005H"),
             (888, 5329989): ("BNI PNT-509-105-Z033", "BNI007M")}
    if (vid, did) in names:
        return names[(vid, did)]
    return B._vidToStr(vid) + ", did %s" % did, ""


def get_master_info(data, address):
    if len(data) < 15:
        raise M.MasterException(address, data)
    vid = int.from_bytes(data[6:8], "big")
    did = int.from_bytes(data[8:11], "big")
    name, code = R._didToNameCode(vid, did)
    return {"Address": address, "Vendor ID": vid, "Device ID": did, "Vendor": B._vidToStr(vid, "unknown"),
            "Product Name": name, "Product Code": code, "Firmware Version": ".".join(data[0:3].decode()),
            "Stack Version": ".".join(data[11:14].decode())}


def is_master_event_code(code):
    return code in R._masterEvents


def master_event_name(code, mode=None):
    entry = R._masterEvents.get(code, "")
    if isinstance(entry, str):
        return entry
    head, appeared, disappeared = entry
    if mode is None:
        return head + appeared + " / " + disappeared
    return head + (disappeared if mode == K.Kestrine.EventMode.DISAPPEARED else appeared)


# --- the master driver's receive hook ---------------------------------------------------------------

def master_recv(self, stat, readStream=False):
    return self.baseDrv._recvRUZ(self.address, stat, readStream)


STANDINS = [
    (B, "__init__", base_init),
    (B, "close", base_close),
    (B, "isValid", is_valid),
    (B, "_getStat", get_stat),
    (B, "_genMasterBridge", gen_master_bridge),
    (B, "_targetToAddress", staticmethod(target_to_address)),
    (B, "_vidToStr", staticmethod(vid_to_str)),
    (B, "getDriverOptions", staticmethod(get_driver_options)),
    (B, "getOptions", get_options),
    (B, "connect", base_connect),
    (K.RuzCommDriver, "__init__", comm_init),
    (K.RuzCommDriver, "_processEvent", process_event),
    (R, "_processRUZmsg", staticmethod(process_ruz_msg)),
    (R, "_didToNameCode", staticmethod(did_to_name_code)),
    (R, "_getMasterInfo", staticmethod(get_master_info)),
    (R, "isMasterEventCode", staticmethod(is_master_event_code)),
    (R, "getMasterEventName", staticmethod(master_event_name)),
    (K.RuzIpMasterDriver, "_recvRUZ", master_recv),
]


def supply(monkeypatch):
    """Stands in for the members above that are not built yet; returns their qualified names."""
    supplied = []
    for cls, name, standin in STANDINS:
        qual = cls.__qualname__ + "." + name
        if not built(qual):
            monkeypatch.setattr(cls, name, standin)
            supplied.append(qual)
    return supplied
