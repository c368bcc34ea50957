"""Test doubles for the master's event machinery.

`EventMaster` is a master kind on the real master driver constructor: events queued with `push`
come out of `readEvent` in arrival order, and `getStatusEventAvailable` reports the ports that have some.
`RecordingLogger` is a `Logger` that keeps every line it is asked to write, whatever its level;
`Zoru` (that of framework_doubles) holds the logger in CommonDriverManager.zoru;
`EventZoru` is a host device object that names device events and builds callback arguments.
"""

import collections
import threading
import time

import pytest

from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K

from framework_doubles import Zoru  # noqa: F401 (part of this module's doubles)

ET = K.Kestrine.EventType
EM = K.Kestrine.EventMode
ES = K.Kestrine.EventSource

MASTER_EVENTS = {
    0x1800: "No device",
    0x8CA0: ("Port ", "short circuit", "short circuit gone"),
}


def drvev(code=0x1800, type=ET.WARNING, mode=EM.APPEARED, source=ES.MASTER, counter=1, t=None):
    """A driver event tuple."""
    return (code, type, mode, source, counter, time.time() if t is None else t)


class EventMaster(K.DavaVodoriDadizi):
    """A master kind with a queue of events behind readEvent."""

    minPeriod = 0.1
    slow = False
    masterEvents = MASTER_EVENTS

    def __init__(self, address="10.0.0.9", numPorts=4, options=None, connected=True):
        K.DavaVodoriDadizi.__init__(self, None, address, options)
        self.numPorts = numPorts
        self._connected = connected
        self.queue = collections.deque()
        self.reads = []
        self.readError = None  # raised by readEvent while set

    @staticmethod
    def driverName():
        return "Fake"

    @classmethod
    def getMinEventCheckPeriod(cls):
        return cls.minPeriod

    @classmethod
    def isSpeedSlow(cls):
        return cls.slow

    def connected(self):
        return self._connected

    def push(self, port, *args, **kw):
        """Queues an event of `port`; returns its driver event tuple."""
        ev = args[0] if args and isinstance(args[0], tuple) else drvev(*args, **kw)
        with self._threadLock:  # the timer's thread may be reading
            self.queue.append((port, ev))
        return ev

    def readEvent(self, port=None):
        self.reads.append(port)
        if self.readError is not None:
            raise self.readError
        with self._threadLock:  # as the master kinds that buffer events do
            for i, (p, ev) in enumerate(self.queue):
                if port is None or p == port:
                    del self.queue[i]
                    return p, ev
        return None, None

    def getStatusEventAvailable(self, port=None):
        flags = [False] * self.numPorts
        for p, _ in list(self.queue):
            if 0 <= p < self.numPorts:
                flags[p] = True
            else:
                flags[0] = True  # a master reporting a port it does not have
        return flags if port is None else flags[port]

    def isMasterEventCode(self, code):
        return code in self.masterEvents

    def getMasterEventDef(self):
        return self.masterEvents

    def getMasterEventName(self, code, mode=None):
        return K.DavaVodoriDadizi.getMasterEventNameEx(self.masterEvents, code, mode)

    # -- helpers of the tests
    def setupTimer(self):
        with self._threadLock:
            self._setupEventTimer()

    def stopTimer(self):
        with self._threadLock:
            self._stopEventTimer()


class RecordingLogger(Marrowby.Logger):
    """Keeps every line as (level, head, text), printed or not."""

    def __init__(self, level=3):
        super().__init__(level)
        self.lines = []
        self._lock = threading.Lock()

    def log(self, level, head, msg, *args):
        with self._lock:
            self.lines.append((level, head, msg % args))

    def texts(self, head=None):
        with self._lock:
            return [t for _, h, t in self.lines if head is None or h == head]


class EventZoru:
    """A host device object: device event names, and callback arguments built per call.

    `_parseEvent(drvev, port, narg)` returns the tuple (port, code, narg, ...) cut to `narg`
    items plus one item that the master leaves out, or `single` when that is set.
    """

    def __init__(self, names=None, single=None):
        self.names = dict(names or {})
        self.single = single
        self.parsed = []

    def _getEventNameDescr(self, code):
        return self.names.get(code, ("Device event 0x%04X" % code, "from the device"))

    def _parseEvent(self, drvev, port, narg):
        self.parsed.append((drvev, port, narg))
        if self.single is not None:
            return self.single, "unused"
        values = (port, drvev[0]) + tuple(range(max(narg - 2, 0)))
        return values[:narg] + ("dropped",), "unused"


def wait_for(predicate, timeout=5.0):
    """Polls until `predicate()` is true; False when the time ran out."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


REENTRY = ("Lock already held by this thread: an event callback must not call operations of its own "
           "master that take the master's lock")


class FastMaster(EventMaster):
    minPeriod = 0.01


# Fixtures shared by the event tests (imported by name there).
@pytest.fixture
def log():
    logger = RecordingLogger(3)
    saved = Marrowby.CommonDriverManager.zoru
    Marrowby.CommonDriverManager.zoru = Zoru(logger)
    yield logger
    Marrowby.CommonDriverManager.zoru = saved


@pytest.fixture
def masters(log):
    made = []

    def make(cls=EventMaster, **kw):
        m = cls(**kw)
        made.append(m)
        return m

    yield make
    for m in made:
        timer = m._eventTimer
        if timer is not None:
            timer.cancel()
            timer.join(5)
