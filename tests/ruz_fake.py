"""A scripted RUZ master for tests of the RUZ protocol layer, without any transport.

`FakeRuzMaster` is a `RuzMasterDriver` (with the `RuzCommDriver` mixin, as a USB master has it)
whose transport hooks run in memory:

- `_processRUZ` decodes the request text, records it in `requests`, takes the next answer (from
  `script`, a queue of answer telegrams, exceptions or callables of the request; else from
  `respond`, by default a `MasterModel`), and checks it with the real answer check
  `RuzIpBaseDriver._processRUZmsg`, raising on another code as the transports do.  An exchange
  without `noLock` takes `_commThreadLock` without waiting and fails the test when it is held: such
  an exchange would block for ever on a real transport.
- `_sendRUZdata` records into `sent`; `_recvRUZ` takes the next telegram of `incoming`, hands
  event telegrams to `_processEvent` and stream samples to the stream buffer (or returns them
  with `readStream`), and raises `socket.timeout` when nothing is left.
- the data storage operations follow the transports' contract (lock, chunk sender).

`FakeRuzIpMaster` is the same as a `RuzIpMasterDriver` (the Ethernet master: the port is always
split off, every data storage chunk is confirmed, its own communication lock is the base driver's).

`MasterModel` answers the RUZ telegram set for a master with ports, port configuration records and
devices (`ModelDevice`), enough for port activation, the device scan and port count detection.
"""

import collections
import queue
import socket
import threading
import time

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

D = K.DavaVodoriDadizi


def tlg(code, port, data=b""):
    """A RUZ telegram."""
    data = bytes(data)
    n = 5 + len(data)
    return bytes([n & 255, n >> 8, 2, code, port]) + data


class Request:
    def __init__(self, text, kwargs):
        self.text = text
        self.data = bytes.fromhex(text) if isinstance(text, str) else bytes(text)
        self.kwargs = kwargs

    @property
    def code(self):
        return self.data[3]

    @property
    def port(self):
        return self.data[4]

    def __repr__(self):
        return "Request(%s)" % self.data.hex(" ")


class BaseStub:
    """What a master driver needs of its base driver here: a lock and a name."""

    def __init__(self, name="RUZ-USB"):
        self._threadLock = threading.Lock()
        self.name = name

    def driverName(self):
        return self.name

    def isValid(self):
        return True


class FakeTime:
    """Stands in for the driver module's `time`: sleeps are recorded, not slept."""

    def __init__(self):
        self.sleeps = []

    def sleep(self, secs):
        self.sleeps.append(round(secs, 3))

    def time(self):
        return time.time()

    def monotonic(self):
        return time.monotonic()


class _FakeHooks:
    ethernet = False
    isV3 = False

    def _setup_fake(self, respond):
        self.script = collections.deque()
        self.requests = []
        self.sent = []
        self.incoming = collections.deque()
        self.respond = respond
        self.lockViolations = []
        self._streamBuffer = queue.Queue()
        self.eventChecking = []

    # -- requests
    def requestsWith(self, code):
        return [r for r in self.requests if r.code == code]

    def _answer(self, req):
        if self.script:
            item = self.script.popleft()
        elif self.respond is not None:
            item = self.respond
        else:
            raise AssertionError("no answer scripted for %r" % (req,))
        if callable(item) and not isinstance(item, (bytes, bytearray)):
            item = item(req)
        if isinstance(item, BaseException):
            raise item
        return bytes(item)

    def _processRUZ(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, zoru=None,
                    retPort=None, noLock=False):
        req = Request(data, dict(stat=stat, confCode=confCode, raiseErr=raiseErr, errStr=errStr, zoru=zoru,
                                 retPort=retPort, noLock=noLock))
        self.requests.append(req)
        if confCode is None:
            expected = req.data[3]
        elif isinstance(confCode, str):
            expected = int(confCode[:2], 16)
        else:
            expected = confCode
        lock = self._commThreadLock
        if noLock:
            if not lock.locked():
                self.lockViolations.append(req)
            answer = self._answer(req)
        else:
            if not lock.acquire(blocking=False):
                raise AssertionError("%r under a lock the caller holds: it would wait for ever" % (req,))
            try:
                answer = self._answer(req)
            finally:
                lock.release()
        ret = K.RuzIpBaseDriver._processRUZmsg(answer, expected, True if self.ethernet else bool(retPort))
        if raiseErr and ret[0] is None:
            self._refused(answer, req, errStr, zoru)
        return ret

    def _refused(self, answer, req, errStr, zoru):
        if errStr:
            raise M.DriverException(errStr)
        if len(answer) == 6 and answer[3] == 2 and answer[4] == req.port:
            raise M.DriverException("Unexpected master error code %s: %d" % (self.address, answer[5]))
        if len(answer) <= 6:
            raise M.DriverException("Unexpected response %s: %s" % (self.address, M.toHexDelim(answer[3:], ".")))
        raise M.IOLinkException((answer[5], answer[6]), zoru)

    def _processRUZmsg(self, ret, confCode, retPort=None):
        return K.RuzIpBaseDriver._processRUZmsg(ret, confCode, True if self.ethernet else bool(retPort))

    def _sendRUZdata(self, data, wait=0):
        self.sent.append(bytes.fromhex(data) if isinstance(data, str) else bytes(data))

    def _recvRUZ(self, stat, readStream=False):
        while self.incoming:
            item = self.incoming.popleft()
            if callable(item):
                item = item()
            if isinstance(item, BaseException):
                raise item
            item = bytes(item)
            if len(item) > 3 and item[2] == 2 and item[3] == 4:
                self._processEvent(item)
                continue
            if len(item) > 3 and item[2] == 2 and item[3] == 0x20 and not readStream:
                self._streamBuffer.put(item)
                continue
            return item
        raise socket.timeout("timed out")

    # -- streams
    def clearStreamBuffer(self):
        self._streamBuffer = queue.Queue()

    def getStreamBuffer(self):
        return self._streamBuffer

    # -- activation hook
    def _activatePorts(self, ports=None, options=None, noLock=False):
        return self._activatePortsEx(ports, options, "auto", noLock)

    # -- data storage, as the transports do it
    def disableEventChecking(self):
        self.eventChecking.append(False)

    def enableEventChecking(self):
        self.eventChecking.append(True)

    def getDataStorage(self, port, zoru=None):
        with self._commThreadLock:
            self.disableEventChecking()
            try:
                numChunks, chunks = self._readDataStorage(port, zoru)
            finally:
                self.enableEventChecking()
        return self._processDataStorageData(numChunks, chunks, self.isV3)

    def setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, zoru=None):
        image = self._genDataStorageData(vid, did, chksum, indexList, dsdata, ds0, self.isV3)
        with self._commThreadLock:
            self.disableEventChecking()
            try:
                self._writeDataStorage(port, image, zoru)
            finally:
                self.enableEventChecking()

    def _setDataStorageChunk(self, port, cnt, data, stat, zoru=None):
        telegram = self._genDataStorageChunk(port, cnt, data)
        if self.ethernet or cnt & 0x80:
            return self._processRUZ(telegram, stat, zoru=zoru, retPort=True, noLock=True)
        self._sendRUZdata(telegram)


class FakeRuzMaster(_FakeHooks, K.RuzMasterDriver, K.RuzCommDriver):
    """A USB-like RUZ master: the port byte stays in payloads unless `retPort` asks otherwise."""

    name = "RUZ-USB"

    def __init__(self, numPorts=4, options=None, address="fake-usb", respond=None, base=None):
        self._setup_fake(respond)
        K.RuzMasterDriver.__init__(self, base or BaseStub(self.name), address, options, False, numPorts)
        K.RuzCommDriver.__init__(self)
        self.eventOrder = collections.deque()
        self._connected = True  # a master it talks to; a stream start asks for it

    def driverName(self):
        return self.name


class FakeRuzIpMaster(_FakeHooks, K.RuzIpMasterDriver):
    """An Ethernet-like RUZ master: the port is always split off; the communication lock is the
    base driver's."""

    ethernet = True

    def __init__(self, numPorts=4, options=None, address="127.0.0.9", respond=None, base=None):
        self._setup_fake(respond)
        base = base or BaseStub("RUZ-IP")
        K.RuzMasterDriver.__init__(self, base, address, options, False, numPorts)
        self._commThreadLock = base._threadLock
        self._connected = True  # a master it talks to; a stream start asks for it


# --- a model master ----------------------------------------------------------------------------

def page1(vendorId, deviceId, pdInBytes=2, pdOutBytes=1):
    """A 16-byte direct parameter page 1 (PD lengths in whole octets)."""
    def length(n):
        return 0 if not n else (n * 8 if n <= 2 else 0x80 + n - 1)
    return bytes([0, 0x64, 0x64, 1, 0x11, length(pdInBytes), length(pdOutBytes), vendorId >> 8, vendorId & 255,
                  deviceId >> 16 & 255, deviceId >> 8 & 255, deviceId & 255, 0, 0, 0, 0])


class ModelDevice:
    def __init__(self, vendorId=0x123, deviceId=5, pdInBytes=2, pdOutBytes=1, params=None, iolink=True):
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.page1 = page1(vendorId, deviceId, pdInBytes, pdOutBytes)
        self.params = {(16 + i, 0): ("ident%d" % (16 + i)).encode() + b"\0" for i in range(9)}
        self.params.update(params or {})
        self.pdIn = bytes(range(1, pdInBytes + 1))
        self.pdOut = bytes(pdOutBytes)
        self.iolink = iolink  # False: the port never reaches IO-Link (a digital I/O port)


class MasterModel:
    """Answers RUZ requests for `ports` ports with the devices in `devices` (port -> ModelDevice).

    `refusePort` answers index 24 on ports at and above the port count with the IO-Link error 0x0400;
    `failRead` maps (port, index) to an (error, additional) pair to answer with."""

    CQ = {0: 0, 1: 1, 3: 3, 4: 4, 10: 10, 11: 11, 12: 12, 13: 13}

    def __init__(self, ports=4, devices=None, masterVid=888, masterDid=5329730, firmware=b"123", status=0x09):
        self.ports = ports
        self.devices = dict(devices or {})
        self.records = [self.defaultRecord(p) for p in range(32)]
        self.masterVid = masterVid
        self.masterDid = masterDid
        self.firmware = firmware
        self.status = status
        self.failRead = {}
        self.ignoreMode = set()  # ports whose configured mode does not change

    @staticmethod
    def defaultRecord(port):
        r = bytearray(32)
        r[0] = port
        r[2] = 0x10  # pin 2 input, inactive
        r[3] = 0x11
        r[30] = r[31] = 32
        return r

    def __call__(self, req):
        handler = getattr(self, "_%02x" % req.code, None)
        if handler is None:
            raise AssertionError("the model master does not know %r" % (req,))
        return handler(req, req.port, req.data[5:])

    def _device(self, port):
        dev = self.devices.get(port)
        cq = self.records[port][2] & 15 if port < self.ports else 0
        if dev is not None and dev.iolink and cq in (1, 12):
            return dev
        return None

    # ISDU
    def _02(self, req, port, data):
        index = data[0] | data[1] << 8
        sub = data[2]
        err = self.failRead.get((port, index))
        if port >= self.ports:
            err = (0x04, 0x00)
        elif err is None and self._device(port) is None:
            err = (0x80, 0x00)
        if err is None:
            dev = self._device(port)
            value = dev.page1 if index == 0 else dev.params.get((index, sub))
            if value is None:
                err = (0x80, 0x11)
            else:
                return tlg(0x09, port, bytes([len(value)]) + value)
        return tlg(0x02, port, bytes(err) + b"\0")

    def _03(self, req, port, data):
        dev = self._device(port)
        if dev is None:
            return tlg(0x03, port, b"\x80\x00\x00")
        dev.params[(data[0] | data[1] << 8, data[2])] = bytes(data[4:4 + data[3]])
        return tlg(0x08, port)

    # modes and configuration
    def _0e(self, req, port, data):
        cq = self.records[port][2] & 15
        dev = self.devices.get(port)
        if cq in (1, 12):
            if dev is not None and not dev.iolink:
                return tlg(0x0E, port, bytes([0, 3, 0, 0, 0, 0, 0, 0, 0, 0]))
            if dev is None:
                return tlg(0x0E, port, bytes([0, 1, 0, 0, 0, 0, 0, 0, 0, 0]))
            return tlg(0x0E, port, bytes([0, 1, 0x64, 0, 0, dev.vendorId >> 8, dev.vendorId & 255,
                                          dev.deviceId >> 16 & 255, dev.deviceId >> 8 & 255, dev.deviceId & 255]))
        return tlg(0x0E, port, bytes([0, cq, self.records[port][1], 0, 0, 0, 0, 0, 0, 0]))

    def _0f(self, req, port, data):
        if port not in self.ignoreMode:
            self.records[port] = bytearray(req.data[4:36])
        return tlg(0x0F, port)

    def _10(self, req, port, data):
        return tlg(0x10, port, bytes(self.records[port]))

    # process data
    def _0a(self, req, port, data):
        if port == 0xFF:
            out = b""
            for p in range(self.ports):
                dev = self._device(p)
                block = (dev.pdIn if dev else b"") + bytes([self.status if dev else 0])
                out += bytes([len(block)]) + block
            return tlg(0x0A, port, out)
        dev = self._device(port)
        return tlg(0x0A, port, (dev.pdIn if dev else b"") + bytes([self.status if dev else 0]))

    def _0b(self, req, port, data):
        dev = self._device(port)
        if dev is not None:
            dev.pdOut = bytes(data)
        return tlg(0x0B, port, b"\x00")

    def _0c(self, req, port, data):
        self._0b(req, port, data)
        dev = self._device(port)
        return tlg(0x0C, port, (dev.pdIn if dev else b"") + bytes([self.status]))

    def _0d(self, req, port, data):
        dev = self._device(port)
        return tlg(0x0D, port, dev.pdOut if dev else b"")

    # data storage command, stream start, master information
    def _15(self, req, port, data):
        return tlg(0x15, port)

    def _1e(self, req, port, data):
        return tlg(0x1E, port, bytes([0, data[0]]))

    def _67(self, req, port, data):
        return tlg(0x67, 0, self.firmware + b"\0\0\0" + bytes([self.masterVid >> 8, self.masterVid & 255,
                                                                 self.masterDid >> 16 & 255, self.masterDid >> 8 & 255,
                                                                 self.masterDid & 255]) + b"101" + b"\0")


# --- the test environment ------------------------------------------------------------------------

class Env:
    """What a test of the RUZ layer gets: the host (CommonDriverManager.zoru) with a recording logger,
    the patched clock, and makers of fake masters."""

    def __init__(self, host, clock):
        self.host = host
        self.log = host._logger
        self.clock = clock

    def master(self, numPorts=4, model=None, ethernet=False, **kw):
        cls = FakeRuzIpMaster if ethernet else FakeRuzMaster
        return cls(numPorts, respond=model, **kw)


def make_env(monkeypatch):
    # imported here: the test modules put the tests directory on the path
    from framework_doubles import RecordingLogger
    from host import Host

    class IdentHost(Host):
        """A host whose ZORU describes the identification indexes (or those in `indexVars`)."""

        indexVars = None

        def _getIndexVar(self, index):
            self._call("_getIndexVar", index)
            if self.indexVars is not None:
                return self.indexVars.get(index)
            return {"name": "Index %s" % index} if 16 <= index <= 24 else None

    host = IdentHost(logger=RecordingLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", host)
    clock = FakeTime()
    monkeypatch.setattr(K, "time", clock)
    return Env(host, clock)
