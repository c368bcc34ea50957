"""What the Balluff master tests stand on.

The Balluff master driver sits on the RUZ Ethernet master driver and the RUZ Ethernet base driver.
The tests here talk to a real web server (tests/peers/balluff_web.py) and stand in for the RUZ
side:

- `standin_base(...)`: a real `RuzIpBaseDriver` object, registered, whose RUZ exchanges are
  answered in memory (`ruzInfo` for the master information, `rtc` and `answers` for telegrams; every
  telegram is kept in `telegrams`). Its HTTP operations are the real ones once they are built, else
  a stand-in with the same behaviour over urllib3.
- `supply_ruz_master(monkeypatch)`: for the length of one test, a minimal stand-in for each member
  of the RUZ Ethernet master driver and its command set that is still a placeholder (constructor,
  connect, disconnect, connected, master information, command-set constructor). Built members are
  left alone.
"""

import json
import threading
import time
from pathlib import Path

import urllib3

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

registry = K.DoriDeruRivido.commonDrivers
B = K.BalluffMasterDriver

_TABLES = json.loads((Path(__file__).parent / "data" / "kestrine_class_tables.json").read_text("utf-8"))


def built(qualname, method):
    """Whether the class tables mark the method as built."""
    for c in _TABLES["classes"]:
        if c["qualname"] == qualname:
            return any(m["name"] == method and m.get("body") == "real" for m in c["methods"])
    raise KeyError(qualname)


def ruz_info(address, vid=888, did=5328962):
    return {"Address": address, "Vendor ID": vid, "Device ID": did, "Vendor": "Balluff GmbH",
            "Product Name": "BNI PNT-502-105-Z015", "Product Code": "BNI004U",
            "Firmware Version": "1.2.3", "Stack Version": "4.5.6"}


# --- base driver -----------------------------------------------------------------------------------

def _init_http(self, maxsize=3):
    if not self._http:
        self._http = urllib3.PoolManager(maxsize=maxsize, timeout=self._httpTimeout, block=True)


def _get_http(self, addr):
    return self._http.request("GET", "http://" + addr).data


def _post_http(self, addr, body, headers):
    return self._http.request("POST", "http://" + addr, body=body, headers=headers)


def standin_base(httpTimeout=5.0):
    base = K.RuzIpBaseDriver.__new__(K.RuzIpBaseDriver)
    K.DoriDeruRivido.__init__(base, None, None)
    base.__dict__.update(_http=None, _hasConnErr={}, _version="1.0.0", _build="0001", _datum="2024/01/01",
                         _httpTimeout=httpTimeout, _addresses=[], lastConnTime={}, _readBuffer={},
                         _pdStreamBuffer={}, ruzInfo=ruz_info, ports=8, telegrams=[], answers={},
                         rtc=b"\x00\x00\x00\x00")
    for name, fn in (("initHttp", _init_http), ("getHttp", _get_http), ("postHttp", _post_http)):
        if not built("HttpBaseDriver", name):
            setattr(base, name, fn.__get__(base))

    def getMasterInfo(address, stat):
        base.telegrams.append(("0700026700", address))
        return base.ruzInfo(address) if base.ruzInfo else None

    def _processRUZ(address, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, zoru=None,
                    retPort=None, noLock=False):
        data = data.upper() if isinstance(data, str) else data.hex().upper()
        base.telegrams.append((data, address))
        code = int(data[6:8], 16)
        if code in base.answers:
            return base.answers[code]
        if code == 0x99:
            return (b"\x00", 0x99, 0)
        if code == 0xB6:
            return (base.rtc, 0xB6, 0)
        if code in _MODEL_CODES:
            # what a real connection asks beyond these (port count, port modes, activation)
            return _model_exchange(base, address, data, confCode, raiseErr, zoru)
        return (b"", code, 0)

    base.getMasterInfo = getMasterInfo
    base._processRUZ = _processRUZ
    base._active = True
    registry.addBaseDriver(base)
    return base


_MODEL_CODES = {0x02, 0x0E, 0x0F, 0x10}


def _model_exchange(base, address, data, confCode, raiseErr, zoru):
    from ruz_ip_doubles import IpModel
    from ruz_fake import Request
    models = base.__dict__.setdefault("models", {})
    model = models.setdefault(address, IpModel(ports=base.ports))
    req = Request(data, {})
    answer = model(req)
    expected = req.data[3] if confCode is None else confCode
    ret = K.RuzIpBaseDriver._processRUZmsg(answer, expected, True)
    if raiseErr and ret[0] is None:
        raise M.IOLinkException((answer[5], answer[6]), zoru)
    return ret


def close_base(base):
    base._active = False
    while registry.checkBaseDriverActive(K.RuzIpBaseDriver):
        registry.removeBaseDriver(K.RuzIpBaseDriver, force=True)


# --- RUZ Ethernet master driver ----------------------------------------------------------------------

def _ruz_init(self, baseDrv, address, options=None, connect=False):
    K.CommonMasterDriver.__init__(self, baseDrv, address, options, connect, 0)
    self._commThreadLock = baseDrv._threadLock
    baseDrv.lastConnTime[address] = time.time()
    self.connect(options, check=not connect)
    if not connect:
        self.disconnect(options)
    registry.addMasterDriver(address, self)


def _ruz_connect(self, options=None, check=False, activatePorts=True):
    if self.connected():
        raise M.DriverException("Master %s already connected." % self.address)
    self.baseDrv.telegrams.append(("1A00029900FF", self.address))
    info = self.getMasterInfo()
    if not info:
        raise M.DriverException("Balluff master not found at %s" % self.address)
    if self.numPorts == 0:
        self.numPorts = self.baseDrv.ports
    registry.addActiveMasterDriver(self.address, self)
    self._connected = True


def _ruz_disconnect(self, options=None, force=False, removeDriverOrigin=False):
    if not self.connected() and not removeDriverOrigin:
        raise M.DriverException("Master %s already disconnected." % self.address)
    self._disconnectMaster(options, force, removeDriverOrigin)
    self._connected = False
    self.baseDrv.telegrams.append(("0500029A00", self.address))


def _ruz_master_info(self):
    self._masterInfo = self.baseDrv.getMasterInfo(self.address, self._getStat(-1))
    return self._masterInfo


def _ruz_connected(self):
    return self._connected


def _commands_init(self, master):
    K.DavaVodoriDadizi.BaseCommands.__init__(self, master)


def supply_ruz_master(monkeypatch):
    """Stand-ins for the placeholders of the RUZ Ethernet master driver; returns their names."""
    candidates = [
        ("RuzIpMasterDriver", K.RuzIpMasterDriver, "__init__", _ruz_init),
        ("RuzIpMasterDriver", K.RuzIpMasterDriver, "connect", _ruz_connect),
        ("RuzIpMasterDriver", K.RuzIpMasterDriver, "disconnect", _ruz_disconnect),
        ("RuzIpMasterDriver", K.RuzIpMasterDriver, "connected", _ruz_connected),
        ("RuzIpMasterDriver", K.RuzIpMasterDriver, "getMasterInfo", _ruz_master_info),
        ("RuzIpMasterDriver.RuzIpMasterCommands", K.RuzIpMasterDriver.RuzIpMasterCommands, "__init__",
         _commands_init),
    ]
    if built("RuzIpMasterDriver", "connect"):
        # the real connection activates the ports: its settling pauses are not waited out here
        from ruz_fake import FakeTime
        monkeypatch.setattr(K, "time", FakeTime())
    supplied = []
    for qualname, cls, name, fn in candidates:
        if not built(qualname, name):
            monkeypatch.setattr(cls, name, fn)
            supplied.append(qualname + "." + name)
    return supplied


def remove_master(master):
    """Takes a master out of the registry, connected or not."""
    if registry.checkMasterDriver(master.address):
        registry.removeMasterDriver(master.address, True)
