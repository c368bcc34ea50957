"""Event tick benchmark: our master's event tick against a pure-Python tick with the same steps.

One tick drains N queued events of a 4-port master into the per-port collections (size 10, so
the oldest event is dropped from the second round on), through the wait-event step, event parsing
and the log line on a logger of level 0. Both masters read their events from the same Python
queue (readEvent and getStatusEventAvailable are Python methods of the master kind in both runs).

Prints, per case, events per second of both, our time per event and the ratio (Python time /
our time). The four ticks (both masters, with and without the callback) are taken in turns, round
after round, the order turning; each figure is a median over the rounds and each ratio the median
of the ratios of the rounds, so that a busy stretch of the machine falls on all of them alike:
  - collections only (target: at least 20,000 events per second);
  - with one Python callback for all ports, whose host object builds its arguments in Python;
    the extra time per event over the collections-only case (target: at most 20 us). The Python
    reference counts the callback's parameters once, not per event.

Run: python bench/bench_events.py [--quick]
"""

import collections
import inspect
import statistics
import sys
import time
import traceback

from benchkit import parser, verdict

from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K

ET = K.Kestrine.EventType
EM = K.Kestrine.EventMode
ES = K.Kestrine.EventSource
MASTER_EVENTS = {
    0x1800: "No device",
    0x8CA0: ("Port ", "short circuit", "short circuit gone"),
}

N = 10000
PORTS = 4
ROUNDS = 15


class QueueSource:
    """The master kind's side, the same for both masters: a queue of (port, driver event)."""

    def fill(self, n):
        t = 1700000000.0
        self.queue = collections.deque()
        self.counts = [0] * self.numPorts
        for i in range(n):
            port = i % self.numPorts
            source = ES.DEVICE if i % 3 == 0 else ES.MASTER
            code = 0x5000 if source is ES.DEVICE else (0x1800 if i % 2 else 0x8CA0)
            self.queue.append((port, (code, ET.WARNING, EM.APPEARED, source, i, t + i * 1e-4)))
            self.counts[port] += 1

    def readEvent(self, port=None):
        with self._threadLock:
            if not self.queue:
                return None, None
            port, ev = self.queue.popleft()
            self.counts[port] -= 1
            return port, ev

    def getStatusEventAvailable(self, port=None):
        flags = [c > 0 for c in self.counts]
        return flags if port is None else flags[port]

    @staticmethod
    def isSpeedSlow():
        return False

    @staticmethod
    def getMinEventCheckPeriod():
        return 0.1

    @staticmethod
    def driverName():
        return "Bench"

    def connected(self):
        return True

    def isMasterEventCode(self, code):
        return code in MASTER_EVENTS

    def getMasterEventName(self, code, mode=None):
        return K.DavaVodoriDadizi.getMasterEventNameEx(MASTER_EVENTS, code, mode)


class OurMaster(QueueSource, K.DavaVodoriDadizi):
    def __init__(self):
        K.DavaVodoriDadizi.__init__(self, None, "10.0.0.1")
        self.numPorts = PORTS


class PyMaster(QueueSource):
    """The tick and the steps it calls, written in Python."""

    def __init__(self):
        # the state the master driver's constructor sets, taken from a real one
        self.__dict__.update(vars(OurMaster()))

    def getEventCollectionSize(self, port=None):
        with self._threadLock:
            sizes = self._eventCollectionSizes
            if port is None or not isinstance(sizes, list):
                return sizes
            return sizes[port]

    def _checkLock(self):
        if not self._threadLock.locked():
            raise Marrowby.DriverException("Application error. Please send report to support team.")

    def _parseEvent(self, drvev, zoru=None):
        device = drvev[3] == K.Kestrine.EventSource.DEVICE
        if zoru and device:
            name, description = zoru._getEventNameDescr(drvev[0])
        elif not device and self.isMasterEventCode(drvev[0]):
            name, description = self.getMasterEventName(drvev[0], drvev[2]), ""
        else:
            name, description = "", ""
        t = drvev[5]
        whole = int(t)
        ms = round((t - whole) * 1000)
        if ms >= 1000:
            whole, ms = whole + 1, ms - 1000
        text = time.strftime("%H:%M:%S.", time.localtime(whole)) + "%03d" % ms
        return (name, drvev[0], str(drvev[1]) if drvev[1] else None, str(drvev[2]), str(drvev[3]),
                drvev[4], text), description

    def _processWaitEvent(self, port, drvev):
        self._checkLock()
        zoru = K.DoriDeruRivido.commonDrivers.getConnectedDev((self.address, port))
        wait = self._waitEvents.get(port)
        if wait and wait[0]:
            code, mode, source = wait[0]
            if ((code is None or code == drvev[0]) and (mode is None or mode == drvev[2])
                    and (source is None or source == drvev[3])):
                if wait[2]:
                    zoru = wait[2]
                event, description = self._parseEvent(drvev, zoru)
                del self._waitEvents[port]
                self._waitEventRets[port] = (event, description)
                return event, description
        return self._parseEvent(drvev, zoru)

    def logEvent(self, port, event, description=None, logger=None):
        if not logger:
            logger = Marrowby.CommonDriverManager.zoru._logger
        if isinstance(event, tuple):
            if len(event) == 6 and isinstance(event[0], int):
                event = (event[0], str(event[1]), str(event[2]), str(event[3]), event[4])
            elif len(event) == 7:
                event = event[:-1]
        logger.info("%s port %s: Read event %s%s", self.address, port, str(event),
                    ": " + description if description else "")

    def _callbacks(self, logger, port, drvev):
        table = self._eventCallbacks
        for record in (self._eventCallback, table[port] if table else None):
            if not record:
                continue
            try:
                callback, zoru = record
                narg = _param_count(callback)
                event, _ = zoru._parseEvent(drvev, port, narg)
                if isinstance(event, tuple):
                    callback(*event[:-1])
                else:
                    callback(event)
            except Exception as e:
                logger.warning("Event callback error: %s%s", e.args[0] if e.args else type(e).__name__,
                               Marrowby.format_exception(e) if logger._logLevel >= 9 else "")

    def _eventTimerCallback(self):
        logger = Marrowby.CommonDriverManager.zoru._logger
        logger.debugPeriodic("Event callback triggered: %s", self.address)
        try:
            port, drvev = self.readEvent()
        except Exception as e:
            logger.warning("Failed to read event: %s%s", e.args[0],
                           Marrowby.format_exception(e) if logger._logLevel >= 9 else "")
            drvev = None
        while drvev:
            try:
                collSize = self.getEventCollectionSize(port)
                with self._threadLock:
                    event, description = self._processWaitEvent(port, drvev)
                    self.logEvent(port, event, description, logger)
                    if collSize > 0:
                        if not self._eventCollections:
                            self._eventCollections = [None] * self.numPorts
                        if not 0 <= port < len(self._eventCollections):
                            raise Marrowby.DriverException("Event out of range: %s, port %s" % (self.address, port))
                        coll = self._eventCollections[port]
                        if coll is None:
                            coll = self._eventCollections[port] = []
                        coll.append(drvev)
                        self.eventCollectionOrder.append(port)
                        if len(coll) > collSize:
                            del coll[0]
                            self.eventCollectionOrder.remove(port)
                    self._callbacks(logger, port, drvev)
            except Exception as e:
                logger.warning("Failed to process event: %s%s", e.args[0],
                               Marrowby.format_exception(e) if logger._logLevel >= 9 else "")
            drvev = None
            try:
                if not self.isSpeedSlow() and any(self.getStatusEventAvailable()):
                    port, drvev = self.readEvent()
            except Exception as e:
                logger.warning("Failed to read event: %s", e.args[0])
                drvev = None


_counts = {}


def _param_count(callback):
    """The callback's parameter count, asked of inspect once per callback (a lean host keeps it
    beside the callback it registered)."""
    n = _counts.get(callback)
    if n is None:
        n = _counts[callback] = len(inspect.signature(callback).parameters)
    return n


class Host:
    def __init__(self):
        self._logger = Marrowby.Logger(0)


class DeviceObject:
    """Names device events and builds callback arguments, in Python as a host does."""

    def _getEventNameDescr(self, code):
        return "Device event 0x%04X" % code, ""

    def _parseEvent(self, drvev, port, narg):
        return (port, drvev[0], None)[:narg] + (None,), ""


def one_tick(master, callback=None):
    master._eventCallback = (callback, DeviceObject()) if callback else None
    master._eventCollections = None
    master.eventCollectionOrder.clear()
    master.fill(N)
    t0 = time.perf_counter()
    master._eventTimerCallback()
    dt = time.perf_counter() - t0
    assert not master.queue and len(master.eventCollectionOrder) == PORTS * 10, "tick did not drain"
    return dt / N


def rounds_per_event(candidates):
    """Seconds per event of each candidate (name -> (master, callback)), one value per round, the
    candidates taken in turns and their order turning from round to round."""
    names = list(candidates)
    out = {name: [] for name in names}
    for r in range(ROUNDS):
        for j in range(len(names)):
            name = names[(r + j) % len(names)]
            master, cb = candidates[name]
            out[name].append(one_tick(master, cb))
    return out


def check_same_results():
    """Both ticks leave the same collections and the same log lines."""
    lines = {}
    for cls in (OurMaster, PyMaster):
        logger = Marrowby.Logger(3)
        Marrowby.CommonDriverManager.zoru._logger = logger
        m = cls()
        m.fill(50)
        out = []
        logger.log = lambda level, head, msg, *args: out.append(head + msg % args)
        m._eventTimerCallback()
        lines[cls] = (out, m.getEventCollection() if cls is OurMaster else
                      [(p, m._eventCollections[p][i]) for p, i in _order_index(m)])
    Marrowby.CommonDriverManager.zoru._logger = Marrowby.Logger(0)
    assert lines[OurMaster] == lines[PyMaster], "the two ticks differ"


def _order_index(m):
    seen = collections.Counter()
    for p in m.eventCollectionOrder:
        yield p, seen[p]
        seen[p] += 1


def main():
    global N, ROUNDS
    if parser(__doc__).parse_args().quick:
        N, ROUNDS = 5000, 5
    saved = Marrowby.CommonDriverManager.zoru
    Marrowby.CommonDriverManager.zoru = Host()
    try:
        check_same_results()
        calls = [0]

        def callback(port, code):
            calls[0] += 1

        print("Event tick, %d events per tick over %d ports, collection size 10, logger level 0; medians of %d"
              " rounds in turns, ratios the medians of the per-round ratios" % (N, PORTS, ROUNDS))
        t = rounds_per_event({("ours", None): (OurMaster(), None), ("Python", None): (PyMaster(), None),
                              ("ours", "cb"): (OurMaster(), callback), ("Python", "cb"): (PyMaster(), callback)})
        med = {k: statistics.median(v) for k, v in t.items()}

        def per_round(f, a, b):  # the median over the rounds of f(a's value, b's value)
            return statistics.median(f(x, y) for x, y in zip(t[a], t[b]))
        for label, cb in (("collections only", None), ("with a Python callback", "cb")):
            ours, ref = med[("ours", cb)], med[("Python", cb)]
            r = per_round(lambda o, p: p / o, ("ours", cb), ("Python", cb))
            print("  %-24s ours %9.0f ev/s (%5.2f us/event)   Python %9.0f ev/s (%5.2f us/event)   ratio %.2fx"
                  % (label, 1 / ours, ours * 1e6, 1 / ref, ref * 1e6, r))
        extra = per_round(lambda c, n: c - n, ("ours", "cb"), ("ours", None)) * 1e6
        ref_extra = per_round(lambda c, n: c - n, ("Python", "cb"), ("Python", None)) * 1e6
        # a difference of two noisy figures: one below zero says the callback's cost is within the noise
        print("  a Python callback adds %.2f us per event (Python reference: %.2f us; medians of the per-round"
              " differences%s)" % (extra, ref_extra, "; below 0: within the noise of the rounds"
                                   if min(extra, ref_extra) < 0 else ""))
        base = med[("ours", None)]
        ok_rate = 1 / base >= 20000
        ok_cb = extra <= 20
        print("targets: >= 20,000 events/s: %s; callback <= 20 us/event: %s" % (verdict(ok_rate), verdict(ok_cb)))
        assert calls[0] > 0
    finally:
        Marrowby.CommonDriverManager.zoru = saved


if __name__ == "__main__":
    try:
        main()
    except Exception:
        traceback.print_exc()
        sys.exit(1)
