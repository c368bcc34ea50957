"""The master's event machinery: collections, the event timer and its tick, callbacks, event
parsing and names, wait events, and the refusal of a callback that calls its own master.

The master is `event_doubles.EventMaster`, a Python subclass of the abstract master driver with a
queue of events behind `readEvent`; ticks are driven directly (`_eventTimerCallback()`) or by the
real timer with bounded waits.
"""

import functools
import gc
import inspect
import sys
import threading
import time

import pytest

from event_doubles import (EM, ES, ET, REENTRY, EventMaster, EventZoru, FastMaster, RecordingLogger,  # noqa: F401
                           drvev, log, masters, wait_for)
from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K

D = K.DavaVodoriDadizi
APP_ERROR = "Application error. Please send report to support team."


def warnings_of(log):
    return log.texts("WARNING: ")


# --- collections ---------------------------------------------------------------------------------

def test_collections_keep_arrival_order_and_bounds(masters):
    m = masters()
    first, second, third = m.push(2, counter=1), m.push(1, counter=2), m.push(2, counter=3)
    m._eventTimerCallback()
    assert m.getEventCollection() == [(2, first), (1, second), (2, third)]
    port2 = m.getEventCollection(2)
    assert port2 == [first, third]
    assert m.getEventCollection(0) == [] and m.getEventCollection(0) is not m.getEventCollection(0)
    # the port's own list: later events show in it
    fourth = m.push(2, counter=4)
    m._eventTimerCallback()
    assert port2 == [first, third, fourth] and m.getEventCollection(2) is port2

    m.setEventCollectionSize(1, 2)
    evs = [m.push(1, counter=c) for c in range(5, 8)]
    m._eventTimerCallback()
    assert m.getEventCollection(1) == evs[1:]
    assert list(m.eventCollectionOrder).count(1) == 2
    assert m.getEventCollection() == [(2, first), (2, third), (2, fourth), (1, evs[1]), (1, evs[2])]


def test_nothing_collected_yet():
    m = EventMaster()
    assert m.getEventCollection() == [] and m.getEventCollection(0) == []
    assert m.clearEventCollection() is None and m.clearEventCollection(1) is None


@pytest.mark.parametrize("size, kept", [(1, 1), (0, 0), (-2, 0), (3, 3), (10, 3)])
def test_resizing_a_port_keeps_its_newest_events(masters, size, kept):
    m = masters()
    other = m.push(0, counter=0)
    evs = [m.push(1, counter=c) for c in (1, 2, 3)]
    last = m.push(3, counter=9)
    m._eventTimerCallback()
    m.setEventCollectionSize(1, size)
    newest = evs[len(evs) - kept:]
    assert m.getEventCollection(1) == newest
    # a negative size drops the port's own entries only, never more
    assert list(m.eventCollectionOrder) == [0] + [1] * kept + [3]
    assert m.getEventCollection() == [(0, other)] + [(1, e) for e in newest] + [(3, last)]
    assert m.getEventCollectionSize(1) == size
    m.push(1)
    m._eventTimerCallback()
    assert len(m.getEventCollection(1)) == max(min(size, 3 + 1), 0)


def test_sizes_for_one_port_and_for_all(masters):
    m = masters()
    assert m.getEventCollectionSize() == 10 and m.getEventCollectionSize(2) == 10
    m.setEventCollectionSize(3, 10)
    assert m._eventCollectionSizes == 10  # unchanged: the same size keeps the single int
    m.setEventCollectionSize(3, "5")
    assert m.getEventCollectionSize() == [10, 10, 10, 5] and m.getEventCollectionSize(3) == 5
    m.setEventCollectionSize(0, 2.7)
    assert m.getEventCollectionSize(0) == 2
    with pytest.raises(ValueError):
        m.setEventCollectionSize(1, "many")
    with pytest.raises(TypeError):
        m.setEventCollectionSize(1, None)
    assert m.getEventCollectionSize() == [2, 10, 10, 5]
    with pytest.raises(IndexError):
        m.setEventCollectionSize(7, 1)

    for p in (0, 1, 1, 2, 1):
        m.push(p)
    m._eventTimerCallback()
    m.setEventCollectionSize(None, 1)  # one size for all ports holds every collection to it
    assert m.getEventCollectionSize() == 1
    assert [len(m.getEventCollection(p)) for p in range(4)] == [1, 1, 1, 0]
    assert sorted(m.eventCollectionOrder) == [0, 1, 2]


def test_clear(masters):
    m = masters()
    for p in (2, 1, 2, 3):
        m.push(p)
    m._eventTimerCallback()
    held = m.getEventCollection(2)
    m.clearEventCollection(2)
    assert held == [] and m.getEventCollection(2) is held
    assert list(m.eventCollectionOrder) == [1, 3]
    m.clearEventCollection(0)  # never collected
    assert [p for p, _ in m.getEventCollection()] == [1, 3]
    m.clearEventCollection()
    assert m._eventCollections is None and len(m.eventCollectionOrder) == 0
    assert m.getEventCollection() == []


def test_event_order_queue():
    m = EventMaster()
    for p in (1, 4, 2, 4):
        m._addEventOrder(p)
    assert m._removeEventOrder() == 1
    assert m._removeEventOrder(4) == 4 and list(m.eventOrder) == [2, 4]
    with pytest.raises(ValueError):
        m._removeEventOrder(3)
    m.eventOrder.clear()
    with pytest.raises(IndexError):
        m._removeEventOrder()


# --- the tick --------------------------------------------------------------------------------------

def test_tick_failures_are_logged_and_the_tick_goes_on(masters, log):
    m = masters()
    z = EventZoru()
    z._getEventNameDescr = lambda code: (_ for _ in ()).throw(RuntimeError("naming failed"))
    reg = K.DoriDeruRivido.commonDrivers
    reg.addConnectedDev((m.address, 1), z)  # the device at port 1 names its events
    try:
        m.push(4)  # a port the master does not have
        m.push(1, 0x5000, source=ES.DEVICE)  # its naming fails
        good = m.push(2)
        m._eventTimerCallback()
    finally:
        reg.removeConnectedDev((m.address, 1))
    assert m.getEventCollection() == [(2, good)]
    warns = warnings_of(log)
    assert warns == ["Failed to process event: Event out of range: 10.0.0.9, port 4",
                     "Failed to process event: naming failed"]


@pytest.mark.parametrize("level", [3, 9])
def test_failed_first_read(masters, log, level):
    m = masters()
    log._logLevel = level
    m.readError = OSError("link down")
    m.push(1)
    m._eventTimerCallback()
    (warn,) = warnings_of(log)
    if level < 9:
        assert warn == "Failed to read event: link down"
    else:
        assert warn.startswith("Failed to read event: link downTraceback (most recent call last):\n")
        assert warn.endswith("OSError: link down")
    m.readError = None
    m._eventTimerCallback()
    assert len(m.getEventCollection(1)) == 1  # read by a later tick


def test_failed_next_read(masters, log):
    m = masters()
    log._logLevel = 11
    m.push(1)
    m.push(2)
    calls = []

    def failing_status(port=None):
        calls.append(port)
        raise Marrowby.DriverException("status lost")

    m.getStatusEventAvailable = failing_status
    m._eventTimerCallback()
    assert calls == [None] and len(m.getEventCollection()) == 1
    assert warnings_of(log) == ["Failed to read event: status lost"]  # no trace here


class CutOffByStop(FastMaster):
    """A master whose event read a stop overtakes: the read waits until the stop has ended the timer
    and the connection, and then finds the master not connected."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.reading, self.stopped = threading.Event(), threading.Event()
        self.answered = 0  # reads answered before the one that is cut off

    def readEvent(self, port=None):
        if self.answered:
            self.answered -= 1
            return 1, drvev()
        self.reading.set()
        assert self.stopped.wait(5)
        raise Marrowby.NotConnectedException()

    def getStatusEventAvailable(self, port=None):
        return [True] * self.numPorts if port is None else True


@pytest.mark.parametrize("answered", [0, 1])  # the tick's first read, or a later one
def test_read_cut_off_by_a_stop_ends_the_tick_quietly(masters, log, answered):
    m = masters(CutOffByStop, options={"eventCheckPeriod": 0.02})
    m.answered = answered
    m.setupTimer()
    timer = m._eventTimer
    assert m.reading.wait(5)
    m.stopTimer()
    m._connected = False
    m.stopped.set()
    timer.join(5)
    assert not timer.is_alive()
    assert warnings_of(log) == [] and log.texts("ERROR: ") == []
    assert len(m.getEventCollection()) == answered


def test_slow_master_hands_one_event_per_tick(masters):
    class Slow(EventMaster):
        slow = True

    m = masters(Slow)
    for p in (0, 1, 2):
        m.push(p)
    for n in (1, 2, 3):
        m._eventTimerCallback()
        assert len(m.getEventCollection()) == n


def test_tick_without_host_object_keeps_the_timer(masters, log, monkeypatch):
    m = masters()
    m.push(1)
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u.exc_value))
    Marrowby.CommonDriverManager.zoru = None
    assert m._eventTimerCallback() is None
    assert len(seen) == 1 and isinstance(seen[0], AttributeError)


def test_port_out_of_range_is_only_logged_when_nothing_collects(masters, log):
    m = masters()
    m.setEventCollectionSize(None, 0)
    m.push(7)  # out of range, but not collected: only logged
    m._eventTimerCallback()
    assert m.getEventCollection() == [] and warnings_of(log) == []
    assert log.texts("INFO: ")[-1] == "10.0.0.9 port 7: Read event ('No device', 6144, 'WARNING', 'APPEARED', 'MASTER', 1)"


# --- timer decision and period -------------------------------------------------------------------

def test_timer_decision(masters, log):
    m = masters(connected=False)
    m.setupTimer()
    assert m._eventTimer is None  # not connected
    with pytest.raises(Marrowby.DriverException) as ei:
        m._setupEventTimer()
    assert ei.value.args == (APP_ERROR,)
    with pytest.raises(Marrowby.DriverException, match="^Application error"):
        m._stopEventTimer()

    m._connected = True
    m.setupTimer()
    t = m._eventTimer
    assert isinstance(t, Marrowby.RepeatTimer) and t.is_alive()
    assert t.name == "EventTimer (Fake: 10.0.0.9)" and t.interval == 0.5
    assert log.texts("INFO: ") == ["Starting event checking timer: 10.0.0.9"]
    m.setupTimer()
    assert m._eventTimer is t  # a running timer stays

    m.setEventCollectionSize(None, 0)  # nothing collects, no callback: stopped
    assert m._eventTimer is None
    assert log.texts("INFO: ")[-1] == "Stopped event checking timer: 10.0.0.9"
    t.join(5)
    assert not t.is_alive()
    m.setEventCollectionSize(2, 3)
    assert m._eventTimer is not None
    m.setEventCollectionSize(2, 0)
    assert m._eventTimer is None
    m.setEventCallback(None, print, EventZoru())
    assert m._eventTimer is not None
    m.setEventCallback(None, None)
    assert m._eventTimer is None
    m.setEventCallback(3, print, EventZoru())
    assert m._eventTimer is not None
    m.setEventCallback(3, None)
    assert m._eventTimer is None and m._eventCallbacks == [None] * 4


def test_negative_size_counts_as_set(masters):
    m = masters()
    m.setEventCollectionSize(None, -1)
    assert m._eventTimer is not None
    m.push(1)
    m._eventTimerCallback()
    assert m.getEventCollection() == []


def test_period(masters, log):
    m = masters()
    m.setupTimer()
    m.eventCheckPeriod = 0.05
    assert m.eventCheckPeriod == 0.1 and m._eventTimer.interval == 0.1
    assert warnings_of(log) == ["Increasing event check period 0.05 to 0.1s."]
    m.eventCheckPeriod = 0
    assert m._eventTimer is None and m.eventCheckPeriod == 0
    assert log.texts("INFO: ")[-1] == "Stopped event checking timer: 10.0.0.9"
    m.eventCheckPeriod = 0.5
    assert m._eventTimer.interval == 0.5
    assert log.texts("INFO: ")[-1] == "Starting event checking timer: 10.0.0.9"
    m.eventCheckPeriod = -1  # below 0: off, unchanged
    assert m.eventCheckPeriod == -1 and m._eventTimer is None


def test_master_kind_without_events(masters):
    class NoEvents(EventMaster):
        minPeriod = 0

    m = masters(NoEvents, options={"eventCheckPeriod": 1})
    assert m.eventCheckPeriod == 0
    m.setupTimer()
    m.setEventCallback(None, print, EventZoru())
    assert m._eventTimer is None
    with pytest.raises(Marrowby.DriverException) as ei:
        m.eventCheckPeriod = 1
    assert ei.value.args == ("Events not supported by this master",) and m.eventCheckPeriod == 0


def test_real_timer_collects_and_survives_failures(masters, log):
    m = masters(FastMaster, options={"eventCheckPeriod": 0.02})
    seen = []

    def callback(port, code):
        seen.append((port, code))
        if len(seen) == 1:
            raise ValueError("host callback failed")

    m.setEventCallback(None, callback, EventZoru())
    timer = m._eventTimer
    assert timer is not None and timer.interval == 0.02
    m.push(1)
    assert wait_for(lambda: len(seen) == 1)
    m.push(4)  # out of range
    m.push(2, 0x8CA0)
    assert wait_for(lambda: len(seen) == 2)
    assert timer.is_alive() and m._eventTimer is timer
    assert [p for p, _ in m.getEventCollection()] == [1, 2]
    assert seen == [(1, 0x1800), (2, 0x8CA0)]
    warns = warnings_of(log)
    assert warns == ["Event callback error: host callback failed",
                     "Failed to process event: Event out of range: 10.0.0.9, port 4"]
    m.stopTimer()
    timer.join(5)
    assert not timer.is_alive()


class FloodingMaster(FastMaster):
    """A master whose events come faster than the host's callback takes them: one is always waiting."""

    def readEvent(self, port=None):
        return 1, drvev()

    def getStatusEventAvailable(self, port=None):
        return [True] * self.numPorts if port is None else True


def test_stopped_timer_ends_while_events_outpace_a_slow_callback(masters):
    m = masters(FloodingMaster, options={"eventCheckPeriod": 0.02})
    hurry, called = threading.Event(), threading.Event()

    def callback(port, code):
        called.set()
        hurry.wait(0.05)
    m.setEventCallback(None, callback, EventZoru())
    timer = m._eventTimer
    assert called.wait(5)
    m.stopTimer()
    timer.join(3)
    ended = not timer.is_alive()
    # a loop that goes on would end only when the events stop: the run goes on either way
    m.readEvent = lambda port=None: (None, None)
    hurry.set()
    assert ended and m._eventTimer is None


# --- callbacks -----------------------------------------------------------------------------------

def test_callbacks_global_and_per_port(masters):
    m = masters()
    z_all, z_3 = EventZoru(), EventZoru()
    calls = []
    m.setEventCallback(None, lambda port, code: calls.append(("all", port, code)), z_all)
    m.setEventCallback(3, lambda port: calls.append(("3", port)), z_3)
    m.push(1, 0x1800)
    m.push(3, 0x8CA0)
    m._eventTimerCallback()
    assert calls == [("all", 1, 0x1800), ("all", 3, 0x8CA0), ("3", 3)]
    assert [(p, n) for _, p, n in z_all.parsed] == [(1, 2), (3, 2)] and [(p, n) for _, p, n in z_3.parsed] == [(3, 1)]

    assert m.getEventCallback(3) is not None and m.getEventCallback(1) is None
    assert m.getEventCallback().__name__ == "<lambda>"
    m.setEventCallback(3, None)
    assert m.getEventCallback(3) is None and m._eventCallbacks == [None] * 4


def test_callback_argument_forms(masters):
    m = masters()
    got = []
    m.setEventCallback(None, lambda *a: got.append(a), EventZoru(single={"code": 1}))
    m.push(0)
    m._eventTimerCallback()
    assert got == [({"code": 1},)]  # not a tuple: the one argument
    got.clear()
    m.setEventCallback(None, lambda: got.append("none"), EventZoru())
    m.push(0)
    m._eventTimerCallback()
    assert got == ["none"]


def test_get_callback_before_any_port_callback():
    m = EventMaster()
    assert m.getEventCallback(5) is None and m.getEventCallback() is None


@pytest.mark.parametrize("port", [None, 2])
def test_not_a_callable(masters, port):
    m = masters()
    m.setEventCallback(port, print, EventZoru())
    with pytest.raises(TypeError) as ei:
        m.setEventCallback(port, 5, EventZoru())
    assert ei.value.args == ("Not a callable",)
    assert m.getEventCallback(port) is print


class _Obj:
    def method(self, a):
        pass

    @staticmethod
    def static(a, b, c):
        pass

    @classmethod
    def klass(cls, a, *args, **kw):
        pass

    def __call__(self, a, b):
        pass

    def varargs_only(*args):
        pass


def _decorated(a, b, c):
    pass


@functools.wraps(_decorated)
def _wrapper(*args, **kw):
    pass


def _kwonly(a, /, b, *, c, d=1):
    pass


@pytest.mark.parametrize("callback", [
    lambda: None, lambda a, b: None, _kwonly, _Obj().method, _Obj.static, _Obj.klass, _Obj(),
    _Obj().varargs_only, functools.partial(_decorated, 1), _wrapper, _Obj.method,
], ids=lambda c: getattr(c, "__name__", type(c).__name__))
def test_parameter_count_as_inspect_gives_it(masters, callback):
    m = masters()
    z = EventZoru(single="x")
    m.setEventCallback(None, callback, z)
    m.push(0)
    m._eventTimerCallback()
    (_, _, narg), = z.parsed
    assert narg == len(inspect.signature(callback).parameters)


def test_callback_problems_are_logged_each(masters, log):
    m = masters()
    calls = []

    def fails(port, code):
        raise KeyError("global failed")

    m.setEventCallback(None, fails, EventZoru())
    m.setEventCallback(2, lambda port: calls.append(port), EventZoru())
    m.setEventCallback(1, lambda port: calls.append(port), None)  # no device object
    m.push(2)
    m.push(1)
    m._eventTimerCallback()
    assert calls == [2]  # the port's callback still runs after the global one failed
    assert warnings_of(log) == [
        "Event callback error: global failed",
        "Event callback error: global failed",
        "Event callback error: Event callback without a device object: its arguments cannot be built",
    ]
    assert len(m.getEventCollection()) == 2


def test_callback_calling_its_own_master_is_refused(masters, log):
    m = masters(FastMaster, options={"eventCheckPeriod": 0.02})
    outcome = []

    def callback(port, code):
        for op in (m.getEventCollection, m.getEventCollectionSize, lambda: m.setEventCallback(None, None),
                   lambda: m.getWaitEvent(1), lambda: m.execWaitEventCommand([1]), lambda: m._connectStat(0.1)):
            try:
                op()
                outcome.append("ran")
            except Marrowby.DriverException as e:
                outcome.append(e.args)
        m.getEventCollection()  # uncaught: the tick logs it and goes on

    m.setEventCallback(None, callback, EventZoru())
    m.push(1)
    assert wait_for(lambda: len(outcome) == 6)
    assert outcome == [(REENTRY,)] * 6
    assert wait_for(lambda: any("Event callback error" in w for w in warnings_of(log)))
    assert warnings_of(log)[0] == "Event callback error: " + REENTRY

    # the lock is free again for the host, and the timer still serves events
    result = []
    host = threading.Thread(target=lambda: result.append(m.getEventCollection()))
    host.start()
    host.join(5)
    assert not host.is_alive() and [p for p, _ in result[0]] == [1]
    m.setEventCallback(None, None)
    m.setEventCollectionSize(None, 5)
    m.push(2)
    assert wait_for(lambda: len(m.getEventCollection()) == 2)


# --- event parsing and names ---------------------------------------------------------------------

T0 = 1700000000  # whole seconds


def hms(t):
    return time.strftime("%H:%M:%S.", time.localtime(t))


@pytest.mark.parametrize("frac, seconds, ms", [
    (0.5, 0, "500"), (0.0004, 0, "000"), (0.0006, 0, "001"), (0.0625, 0, "062"), (0.1875, 0, "188"),
    (0.9994, 0, "999"), (0.9997, 1, "000"), (0.0, 0, "000"),
])
def test_event_time_text(frac, seconds, ms):
    m = EventMaster()
    (event, _descr) = m._parseEvent(drvev(t=T0 + frac))
    assert event[6] == hms(T0 + seconds) + ms


def test_parse_event_names():
    m = EventMaster()
    z = EventZoru(names={0x5000: ("Overtemperature", "too hot")})
    dev = drvev(0x5000, ET.ERROR, EM.APPEARED, ES.DEVICE, 7, T0)
    event, descr = m._parseEvent(dev, z)
    assert event == ("Overtemperature", 0x5000, "ERROR", "APPEARED", "DEVICE", 7, hms(T0) + "000")
    assert descr == "too hot"
    # a device event without a device object, even when the code is a master event code
    assert m._parseEvent(drvev(0x1800, source=ES.DEVICE))[0][0] == "" and m._parseEvent(dev)[1] == ""
    assert m._parseEvent(drvev(0x1800, source=0), z)[0][0] == "Device event 0x1800"
    # master events: from the table, by mode
    assert m._parseEvent(drvev(0x8CA0, mode=EM.DISAPPEARED))[0][0] == "Port short circuit gone"
    assert m._parseEvent(drvev(0x8CA0, mode=EM.SINGLE_SHOT, t=T0), z) == (
        ("Port short circuit", 0x8CA0, "WARNING", "SINGLE_SHOT", "MASTER", 1, hms(T0) + "000"), "")
    assert m._parseEvent(drvev(0x4242))[0][0] == ""  # not in the table
    # type None or 0, mode None
    assert m._parseEvent(drvev(type=None, mode=None))[0][2:4] == (None, "None")
    assert m._parseEvent(drvev(type=0, mode=2))[0][2:4] == (None, "2")


def test_master_kind_without_names():
    class Plain(K.DavaVodoriDadizi):
        pass

    p = Plain.__new__(Plain)
    assert p.isMasterEventCode(0x1800) is False
    assert p._parseEvent(drvev(0x1800, t=T0))[0][0] == ""
    for name in ("getMasterEventDef", "getStatusEventAvailable", "readEvent", "disableEventChecking",
                 "enableEventChecking"):
        with pytest.raises(NotImplementedError):
            getattr(p, name)()
    with pytest.raises(NotImplementedError):
        p.getMasterEventName(0x1800)
    with pytest.raises(NotImplementedError):
        p.getStatusPdInvalid(1)


def test_parse_event_errors():
    m = EventMaster()
    with pytest.raises(IndexError):
        m._parseEvent((0x1800, ET.WARNING, EM.APPEARED, ES.MASTER, 1))
    with pytest.raises(ValueError, match="too many values to unpack"):
        m._parseEvent(drvev(source=ES.DEVICE), EventZoru(names={0x1800: ("a", "b", "c")}))
    with pytest.raises(TypeError):
        m._parseEvent(drvev(t="noon"))


@pytest.mark.parametrize("entry, mode, name", [
    ("Plain", EM.DISAPPEARED, "Plain"), ("Plain", None, "Plain"),
    (("Head ", "on", "off"), EM.APPEARED, "Head on"), (("Head ", "on", "off"), EM.SINGLE_SHOT, "Head on"),
    (("Head ", "on", "off"), EM.DISAPPEARED, "Head off"), (("Head ", "on", "off"), 2, "Head off"),
    (("Head ", "on", "off"), None, "Head on / off"), (None, EM.APPEARED, ""),
])
def test_master_event_name_ex(entry, mode, name):
    table = {} if entry is None else {0x10: entry}
    assert D.getMasterEventNameEx(table, 0x10, mode) == name


def test_log_event(masters, log):
    m = masters()
    m.logEvent(2, drvev(0x1800, t=T0, counter=3))
    m.logEvent(2, ("No device", 0x1800, "WARNING", "APPEARED", "MASTER", 3, "12:00:00.000"), "unplugged")
    m.logEvent(1, "odd", "")
    other = RecordingLogger(3)
    m.logEvent(1, (1, 2), None, other)
    assert log.texts("INFO: ") == [
        "10.0.0.9 port 2: Read event (6144, 'WARNING', 'APPEARED', 'MASTER', 3)",
        "10.0.0.9 port 2: Read event ('No device', 6144, 'WARNING', 'APPEARED', 'MASTER', 3): unplugged",
        "10.0.0.9 port 1: Read event odd",
    ]
    assert other.texts() == ["10.0.0.9 port 1: Read event (1, 2)"]
    with pytest.raises(TypeError):
        m.logEvent(1, "odd", 5)


@pytest.mark.parametrize("code, mode, wrong, lost", [
    (0x1802, EM.APPEARED, True, False), (0x1803, EM.DISAPPEARED, False, "kept"),
    (0x6001, EM.APPEARED, True, False), (0x1800, EM.APPEARED, "kept", True),
    (0x1800, EM.DISAPPEARED, False, False), (0x1801, EM.APPEARED, "kept", "kept"),
    (0x1802, EM.SINGLE_SHOT, False, "kept"),
])
def test_standard_event_flags(code, mode, wrong, lost):
    wrongs, losts = {2: "kept"}, {2: "kept"}
    assert D._processMasterStdEventsState(mode, code, None, 2, wrongs, losts) is None
    assert (wrongs[2], losts[2]) == (wrong, lost)


# --- wait events -----------------------------------------------------------------------------------

@pytest.mark.parametrize("awaited, events, matched", [
    ((None, None, None), [drvev(0x4000, source=ES.DEVICE)], 0),
    ((0x1800, EM.APPEARED, None), [drvev(0x1800, mode=EM.DISAPPEARED), drvev(0x1800)], 1),
    ((0x1800, 3, None), [drvev(0x1800)], 0),
    ((None, None, ES.MASTER), [drvev(0x5000, source=ES.DEVICE), drvev(0x1800)], 1),
    ((0x1800, None, None), [drvev(0x8CA0)], None),
])
def test_wait_event_matching(masters, awaited, events, matched):
    m = masters()
    m.registerWaitEvent(1, *awaited)
    assert m.getWaitEvent(1) == awaited
    for ev in events:
        m.push(1, ev)
    m._eventTimerCallback()
    if matched is None:
        assert m.getWaitEventRet(1) is None and m._getWaitEvent(1) == awaited
    else:
        event, descr = m.getWaitEventRet(1)
        assert event[1] == events[matched][0] and event[3] == str(events[matched][2])
        assert m._getWaitEvent(1) is None
    # every event still reached the collection
    assert len(m.getEventCollection(1)) == len(events)


def test_wait_event_keeps_the_first_match_and_names_with_its_device(masters):
    m = masters()
    own = EventZoru(names={0x5000: ("Own name", "own")})
    registered = EventZoru(names={0x5000: ("Registry name", "reg")})
    K.DoriDeruRivido.commonDrivers.addConnectedDev((m.address, 1), registered)
    try:
        m.registerWaitEvent(1, 0x5000, zoru=own)
        m.push(1, 0x5000, source=ES.DEVICE, counter=1)
        m.push(1, 0x5000, source=ES.DEVICE, counter=2)
        m._eventTimerCallback()
        event, descr = m.getWaitEventRet(1)
        assert (event[0], event[5], descr) == ("Own name", 1, "own")
        m.registerWaitEvent(1, 0x5000)  # drops the result, names through the registry now
        assert m.getWaitEventRet(1) is None
        m.push(1, 0x5000, source=ES.DEVICE, counter=3)
        m._eventTimerCallback()
        assert m.getWaitEventRet(1)[0][0] == "Registry name"
    finally:
        K.DoriDeruRivido.commonDrivers.removeConnectedDev((m.address, 1))
    m.registerWaitEvent(1, 0x5000)
    m.push(1, 0x5000, source=ES.DEVICE)
    m._eventTimerCallback()
    assert m.getWaitEventRet(1)[0][0] == "" and m.getWaitEventRet(1)[1] == ""


def test_wait_events_without_timer_read_for_waiting_ports(masters, log):
    m = masters()
    m.push(2, 0x1800)
    m.push(1, 0x8CA0)
    assert m.getWaitEvent(1) is None and m.getWaitEvent([1, 3]) == [None, None]
    assert m.getWaitEvent((1, 2)) is None
    assert m.reads == []  # no waiting port: nothing read
    m.registerWaitEvent(1, 0x1800)
    assert m.getWaitEvent([1, 2]) == [(0x1800, None, None), None]
    assert m.reads == [1] and [p for p, _ in m.queue] == [2]  # the port's event: logged only
    assert log.texts("INFO: ")[-1].startswith("10.0.0.9 port 1: Read event ('Port short circuit'")
    m.push(1, 0x1800)
    assert m.getWaitEvent(1) is None
    assert m.getWaitEventRet([1, 2])[0][0][0] == "No device" and m.getEventCollection() == []
    assert m.popWaitEvent(1) is None and m.getWaitEventRet(1) is not None
    m.registerWaitEvent(3)
    assert m.popWaitEvent([3, 0]) == [(None, None, None), None] and m.getWaitEvent(3) is None


def test_wait_event_served_by_the_timer(masters):
    m = masters(FastMaster, options={"eventCheckPeriod": 0.02})
    m.setupTimer()
    m.registerWaitEvent(2, 0x8CA0, EM.APPEARED)
    m.push(2, 0x8CA0)
    assert wait_for(lambda: m.getWaitEvent(2) is None)
    assert m.getWaitEventRet(2)[0][0] == "Port short circuit"
    assert m.reads.count(2) == 0  # getWaitEvent only reports while the timer runs


def test_wait_event_commands():
    m = EventMaster()
    ran = []

    def command(*args):
        ran.append(args)
        return len(ran)

    m.registerWaitEvent(2, 0x1800, command=command, args=("a", 1))
    m.registerWaitEvent(3, 0x1800, command=None, args=("unused",))
    m.registerWaitEvent(0, command="", args=None)
    assert m._waitEvents[3][1] is None and m._waitEvents[0][1] is None
    assert m.execWaitEventCommand([1, 2]) == (True, [None, 1])
    assert m.execWaitEventCommand([2, 3]) == (True, [2, None])
    assert m.execWaitEventCommand([0, 1, 3]) == (False, [None, None, None])
    assert ran == [("a", 1), ("a", 1)] and m.getWaitEvent(2) == (0x1800, None, None)
    with pytest.raises(TypeError):
        m.execWaitEventCommand(2)

    # the command runs without the lock: it may use its master
    m.registerWaitEvent(1, command=lambda: m.getEventCollectionSize(1), args=())
    assert m.execWaitEventCommand([1]) == (True, [10])

    m.registerWaitEvent(1, command=command, args=None)
    with pytest.raises(TypeError):
        m.execWaitEventCommand([2, 1])

    def failing():
        raise RuntimeError("command failed")

    m.registerWaitEvent(1, command=failing, args=[])
    with pytest.raises(RuntimeError, match="command failed"):
        m.execWaitEventCommand([1, 2])


def test_process_wait_event_needs_the_lock():
    m = EventMaster()
    m.registerWaitEvent(1)
    with pytest.raises(Marrowby.DriverException) as ei:
        m._processWaitEvent(1, drvev())
    assert ei.value.args == (APP_ERROR,) and m.getWaitEvent(1) == (None, None, None)


# --- references ------------------------------------------------------------------------------------

def test_ticks_do_not_leak(log):
    m = EventMaster(connected=False)  # ticks driven here only
    log._logLevel = 9  # traces too
    log.log = lambda *a: None
    m.setEventCollectionSize(None, 2)

    class Discard(list):
        def append(self, item):
            pass

    m.reads = Discard()
    zoru = EventZoru()
    zoru.parsed = Discard()

    def callback(port, code):
        if port == 2:
            raise ValueError("callback failed")

    m.setEventCallback(None, callback, zoru)
    evs = [drvev(0x1800, t=T0), drvev(0x5000, source=ES.DEVICE, t=T0)]

    def tick():
        m.registerWaitEvent(1, 0x1800)
        m.push(1, evs[0])
        m.push(2, evs[1])
        m.push(9, evs[0])  # out of range
        m._eventTimerCallback()
        m.getEventCollection()
        m.getWaitEvent([1, 2])

    for _ in range(200):
        tick()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2000):  # a leak of one object per tick shows as 2000 blocks
        tick()
    gc.collect()
    assert sys.getallocatedblocks() - before < 500, sys.getallocatedblocks() - before
