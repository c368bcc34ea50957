"""Stand-ins for testing the RUZ Ethernet master driver without its UDP transport.

`TransportStub` plays the RUZ Ethernet base driver below the master driver's hooks: its shared lock,
the per-address maps the master driver reads and writes, and the exchanges `_processRUZ`,
`_sendRUZ`, `_sendRUZdata`, `_recvRUZ`, `getMasterInfo` and `discover`.  Each request is decoded
and recorded per address (with whether it came with `noLock` and whether the lock was held), is
answered by that address's `IpModel` (a `MasterModel` that also speaks connect, disconnect, port
command, factory reset, clock and data storage) or by a scripted answer, and is checked with the
real answer check `RuzIpBaseDriver._processRUZmsg`.  An exchange without `noLock` while the lock is
held fails at once: on the real transport it would wait for ever.

`install(monkeypatch)` puts a fresh registry in place.
"""

import collections
import socket
import threading

from ruz_fake import MasterModel, Request, tlg
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K


class IpModel(MasterModel):
    """A RUZ Ethernet master: the telegram set of the protocol layer plus its own telegrams."""

    def __init__(self, *args, connectResult=0, **kw):
        super().__init__(*args, **kw)
        self.connectResult = connectResult
        self.dsImage = b""
        self.dsWritten = []
        self.chunkSize = 8
        self.portCommands = []

    def _99(self, req, port, data):
        return tlg(0x99, 0, bytes([self.connectResult]) if self.connectResult is not None else b"")

    def _9a(self, req, port, data):
        return tlg(0x9A, 0)

    def _9d(self, req, port, data):
        return tlg(0x9D, 0)

    def _b5(self, req, port, data):
        return tlg(0xB5, 0)

    def _01(self, req, port, data):
        self.portCommands.append((port, data[1]))
        return tlg(0x01, port, bytes([0, data[1]]))

    def _18(self, req, port, data):
        self.dsWritten = []
        return tlg(0x18, port, bytes([0]) + self.chunkSize.to_bytes(2, "little"))

    def _17(self, req, port, data):
        self.dsWritten.append(bytes(data[3:3 + (data[1] | data[2] << 8)]))
        if data[0] & 0x80:
            self.dsImage = b"".join(self.dsWritten)
        return tlg(0x17, port)

    def dsChunks(self, port):
        img = self.dsImage
        parts = [img[i:i + self.chunkSize] for i in range(0, len(img), self.chunkSize)] or [b""]
        return [tlg(0x16, port, bytes([i | (0x80 if i == len(parts) - 1 else 0)])
                    + len(p).to_bytes(2, "little") + p) for i, p in enumerate(parts)]


class Exchange:
    def __init__(self, address, request, noLock, lockHeld, thread):
        self.address = address
        self.request = request
        self.noLock = noLock
        self.lockHeld = lockHeld
        self.thread = thread

    @property
    def code(self):
        return self.request.code

    def __repr__(self):
        return "Exchange(%s, %r, noLock=%s)" % (self.address, self.request, self.noLock)


class TransportStub:
    """The base driver as the master driver sees it."""

    def __init__(self):
        self._threadLock = threading.Lock()
        self.lastConnTime = {}
        self._readBuffer = {}
        self._pdStreamBuffer = {}
        self._hasConnErr = {}
        self._eventCheckDisabled = 0
        self.models = {}
        self.script = collections.defaultdict(collections.deque)
        self.incoming = collections.defaultdict(collections.deque)
        self.log = []
        self.bridges = collections.defaultdict(collections.deque)
        self.discoveries = []
        self.valid = True

    # -- identity
    @staticmethod
    def driverName():
        return "RUZ-IP"

    def isValid(self):
        return self.valid

    def getDriverInfo(self):
        return {"name": "RUZ-IP", "version": "1.0.0", "build": "0001", "date": "2026/01/01"}

    def hasConnectionError(self, address=None):
        return self._hasConnErr.get(address, False) if address else self._hasConnErr

    # -- requests
    def codes(self, address=None):
        return [e.code for e in self.log if address is None or e.address == address]

    def _answer(self, address, req):
        script = self.script[address]
        item = script.popleft() if script else self.models[address]
        if callable(item) and not isinstance(item, (bytes, bytearray)):
            item = item(req)
        if isinstance(item, BaseException):
            self._hasConnErr[address] = True
            raise item
        self._hasConnErr[address] = False
        return bytes(item)

    def _exchange(self, address, data, noLock):
        req = Request(data, {})
        lock = self._threadLock
        self.log.append(Exchange(address, req, noLock, lock.locked(), threading.current_thread().name))
        if noLock:
            assert lock.locked(), "%r without the lock its caller should hold" % (req,)
            return req, self._answer(address, req)
        # Another thread's exchange may hold it for a moment: wait as the transport does; a lock
        # this thread already holds would never come free.
        if not lock.acquire(timeout=5):
            raise AssertionError("%r under a lock already held: it would wait for ever" % (req,))
        try:
            return req, self._answer(address, req)
        finally:
            lock.release()

    def _sendRUZ(self, address, bytesdata, stat, wait=0):
        return self._exchange(address, bytesdata, False)[1]

    def _processRUZ(self, address, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, zoru=None,
                    retPort=None, noLock=False):
        req, answer = self._exchange(address, data, noLock)
        req.kwargs.update(stat=stat, confCode=confCode, wait=wait, raiseErr=raiseErr, errStr=errStr, zoru=zoru,
                          retPort=retPort)
        if confCode is None:
            expected = req.data[3]
        elif isinstance(confCode, str):
            expected = int(confCode[:2], 16)
        else:
            expected = confCode
        ret = K.RuzIpBaseDriver._processRUZmsg(answer, expected, True)
        if raiseErr and ret[0] is None:
            if errStr:
                raise M.DriverException(errStr)
            if len(answer) <= 6:
                raise M.DriverException("Unexpected response %s: %s" % (address, M.toHexDelim(answer[3:], ".")))
            raise M.IOLinkException((answer[5], answer[6]), zoru)
        return ret

    def _sendRUZdata(self, address, data, wait=0):
        req = Request(data, {})
        self.log.append(Exchange(address, req, None, self._threadLock.locked(), threading.current_thread().name))
        if req.code == 0x16:
            self.incoming[address].extend(self.models[address].dsChunks(req.port))

    def _recvRUZ(self, address, stat, readStream=False):
        if self.incoming[address]:
            return self.incoming[address].popleft(), address
        raise socket.timeout("timed out")

    def getMasterInfo(self, address, stat):
        payload, code, port = self._processRUZ(address, "0500026700", stat)
        return K.RuzIpBaseDriver._getMasterInfo(payload, address)

    def discover(self, address=None, match=None):
        self.discoveries.append(address)
        queue_ = self.bridges[address]
        return queue_.popleft() if queue_ else None


def install(monkeypatch):
    """A fresh registry for the length of one test."""
    monkeypatch.setattr(K.DoriDeruRivido, "commonDrivers", M.CommonDriverManager())


def register(base):
    """Files the stand-in in the registry where the RUZ Ethernet base driver would be."""
    reg = K.DoriDeruRivido.commonDrivers
    cls = K.RuzIpBaseDriver
    reg._drivers[cls] = base
    reg._addresses[cls] = []
    reg._openAddresses[cls] = []
    reg._zorumasters[cls] = {}
