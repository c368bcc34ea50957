"""Test doubles for process data streams.

- `StreamMaster`: a master driver with hardware streaming in memory. The test plays the master:
  `feed(*samples)` queues PD-in samples that the master "sent"; the streaming hooks hand them out
  the way a master kind does (`_hasData`, `parseStreamProcessDataCmd`, the stop command puts the
  end marker). Timed reading reads `pdIn` (a value, or a callable). Calls into the double are
  recorded in `calls`.
- `PdHost`: the host's device object as a stream uses it: process data selection, the PD-in
  definition and the decoder.
- `RecordingLogger` and `Zoru` (those of framework_doubles): the host's logger keeping its lines
  instead of printing them, and the object CommonDriverManager.zoru holds.
- `SlowDecoder`: a host whose decoder takes longer than a sample period; `ends_in_time` runs a stop
  or close against it with a bounded wait.
- `FakeTime`: a clock for the waits of a stop: `sleep` advances it at once and may run a hook
  (for example a tick of the stream), so a stop with a count runs without real waiting.
"""

import queue
import threading

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from framework_doubles import RecordingLogger, Zoru  # noqa: F401 (part of this module's doubles)

D = K.DavaVodoriDadizi


class StreamMaster(D):
    """A master kind with hardware streaming, played by the test."""

    # the streaming limits (minDt, scale, maxDt, minDtTimedMs): the simulated master's
    limits = (1, 10, 2550, 0.5)

    def __init__(self, address="fake", numPorts=4, startResult=None):
        D.__init__(self, None, address)
        self.numPorts = numPorts
        self._connected = True
        self.samples = queue.Queue()
        self.pdIn = b"\x00"
        self.startResult = startResult  # (code, ms) that the start command returns instead
        self.eventCheckDisabled = 0
        self.calls = []

    @staticmethod
    def driverName():
        return "Fake"

    def callsTo(self, name):
        return [c[1:] for c in self.calls if c[0] == name]

    # -- what the event machinery and the master kinds give every master
    def disableEventChecking(self):
        self.calls.append(("disableEventChecking",))
        self.eventCheckDisabled += 1

    def enableEventChecking(self):
        self.calls.append(("enableEventChecking",))
        self.eventCheckDisabled -= 1

    def _getStat(self, port):
        return ("stat", port)

    def readProcessData(self, ports, stat, noLock=False):
        self.calls.append(("readProcessData", ports, stat, noLock))
        return self.pdIn() if callable(self.pdIn) else self.pdIn

    # -- the streaming hooks
    def feed(self, *samples):
        for s in samples:
            self.samples.put(s)

    def getStreamingSpec(self):
        return self.limits

    def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
        self.calls.append(("streamProcessDataStartCmd", port, sampleTimeMs, timedSampling))
        if self.startResult is not None:
            return self.startResult
        minDt, scale, maxDt, minDtTimedMs = self.getStreamingSpec()
        dt, scale, timed = self._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs,
                                                  timedSampling)
        return (-1 if timed else 0), dt * scale

    def streamProcessDataStopCmd(self):
        self.calls.append(("streamProcessDataStopCmd",))
        self.samples.put(None)

    def _hasData(self):
        return (not self.samples.empty()), None

    def parseStreamProcessDataCmd(self, data, finish):
        try:
            return self.samples.get_nowait()
        except queue.Empty:
            return None


class PdHost:
    """The host's device object as a stream uses it. `pdef` is the PD-in definition that
    `_getProcessDataInfoEx` returns for the selection; `decode` turns PD-in bytes into the value
    the host's decoder gives (by default a dict over `names` of the bytes in order)."""

    def __init__(self, pdef, selection="default", decode=None):
        self.pdef = pdef
        self.selection = selection
        self.decode = decode
        self.calls = []

    def getProcessDataSelection(self):
        self.calls.append(("getProcessDataSelection",))
        return self.selection

    def selectProcessData(self):
        self.calls.append(("selectProcessData",))
        self.selection = "default"

    def _getProcessDataInfoEx(self, sel, direction):
        self.calls.append(("_getProcessDataInfoEx", sel, direction))
        return self.pdef

    def _parseProcessDataIn(self, pd):
        if self.decode is not None:
            return self.decode(pd)
        names = list(self.pdef["record"]) if self.pdef.get("type") == "RecordT" else [self.pdef["name"]]
        return dict(zip(names, pd))


class FakeTime:
    """Stands in for the `time` module in the waits of a stop."""

    def __init__(self, onSleep=None):
        self.now = 1000.0
        self.onSleep = onSleep
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds
        if self.onSleep is not None:
            self.onSleep()


class SlowDecoder(PdHost):
    """A host whose decoder takes `seconds` per sample until it is told to hurry, so that a stop that
    waits for the stream to run dry still ends and the test fails instead of hanging."""

    def __init__(self, seconds):
        super().__init__({"type": "UIntegerT", "name": "v"})
        self.seconds, self.hurry = seconds, threading.Event()
        self.decoded = 0

    def _parseProcessDataIn(self, pd):
        self.hurry.wait(self.seconds)
        self.decoded += 1
        return {"v": pd[0]}


def ends_in_time(host, action, seconds=8.0):
    """Runs `action` on a thread of its own: whether it ended within `seconds`, and its result."""
    result = []
    t = threading.Thread(target=lambda: result.append(action()))
    t.start()
    t.join(seconds)
    hung = t.is_alive()
    host.hurry.set()
    t.join(30)
    return not hung, result
