"""What the Balluff master tests stand on.

The Balluff master driver sits on the RUZ Ethernet master driver and the RUZ Ethernet base driver.
The tests here talk to a real web server (tests/peers/balluff_web.py) and stand in for the RUZ
side:

- `standin_base(...)`: a real `RuzIpBaseDriver` object, registered, whose RUZ exchanges are
  answered in memory (`ruzInfo` for the master information, `rtc` and `answers` for telegrams; every
  telegram is kept in `telegrams`). Its HTTP operations are the real ones.
- `skip_settling(monkeypatch)`: for the length of one test, the settling pauses of a connection's
  port activation are not waited out.
"""

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

registry = K.DoriDeruRivido.commonDrivers
B = K.BalluffMasterDriver


def ruz_info(address, vid=888, did=5328962):
    return {"Address": address, "Vendor ID": vid, "Device ID": did, "Vendor": "Balluff GmbH",
            "Product Name": "BNI PNT-502-105-Z015", "Product Code": "BNI004U",
            "Firmware Version": "1.2.3", "Stack Version": "4.5.6"}


# --- base driver -----------------------------------------------------------------------------------

def standin_base(httpTimeout=5.0):
    base = K.RuzIpBaseDriver.__new__(K.RuzIpBaseDriver)
    K.DoriDeruRivido.__init__(base, None, None)
    base.__dict__.update(_http=None, _hasConnErr={}, _version="1.0.0", _build="0001", _datum="2024/01/01",
                         _httpTimeout=httpTimeout, _addresses=[], lastConnTime={}, _readBuffer={},
                         _pdStreamBuffer={}, ruzInfo=ruz_info, ports=8, telegrams=[], answers={},
                         rtc=b"\x00\x00\x00\x00")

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

def skip_settling(monkeypatch):
    """The real connection activates the ports: its settling pauses are not waited out here."""
    from ruz_fake import FakeTime
    monkeypatch.setattr(K, "time", FakeTime())


def remove_master(master):
    """Takes a master out of the registry, connected or not."""
    if registry.checkMasterDriver(master.address):
        registry.removeMasterDriver(master.address, True)
