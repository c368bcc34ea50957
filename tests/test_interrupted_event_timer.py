"""A master left whole by an interrupted disconnect or close: the interrupt is raised at once, also
when another thread holds the master's lock or takes it meanwhile."""

import itertools
import os
import signal
import sys
import threading
import time

import pytest

from held_lock import ctrl_c_while_held
from test_handler_calls_nested import on_line
from sim_doubles import base, framework  # noqa: F401 - fixtures
from usb_setup import make_fake, ruz  # noqa: F401 - fixtures
from orvelle.base import _Kestrine as K

reg = K.DoriDeruRivido.commonDrivers


def ifm_master(monkeypatch):
    from test_interrupted_usb_sim_close import ifm_master as make
    return make(monkeypatch)


@pytest.fixture
def kind_master(request, framework, base, ruz, make_fake, monkeypatch):
    """(master, base driver) of the parameter's kind, connected, with its event timer running."""
    kind = request.param
    ends = []
    if kind == "sim":
        m = base.getSimMasterDrivers("sim")
        m.connect()
        from event_doubles import EventZoru
        m.setEventCallback(None, lambda *args: None, EventZoru())
        m.eventCheckPeriod = 0.05
        drv = base
    elif kind == "ruz usb":
        fake = make_fake()
        drv = K.RuzUsbSerialBaseDriver()
        m = drv.connect(fake.device, {"eventCollectionSize": 10})
        m.eventCheckPeriod = m.getMinEventCheckPeriod()
    else:
        drv, m, fake = ifm_master(monkeypatch)
        ends.append(lambda: fake.__exit__(None, None, None))
    yield m, drv
    try:
        if drv.isValid():
            drv.close()
    finally:
        for e in ends:
            e()


# --- a Ctrl-C in a disconnect that waits for the master's lock ---------------------------------------

@pytest.mark.parametrize("call", ["disconnect", "close"])
@pytest.mark.parametrize("kind_master", ["sim", "ruz usb", "ifm usb"], indirect=True)
def test_ctrl_c_while_another_thread_holds_the_masters_lock_is_raised_at_once(kind_master, call):
    # Another thread holds the master's lock (a long request) for 5 s; the main thread's
    # disconnect (or its base driver's close) waits for it to stop the event timer, and Ctrl-C
    # comes 0.2 s in. It is raised at once, the disconnect's master as it was, the close's driver
    # marked closed (its rest is left to the thread that gives the lock back).
    m, drv = kind_master
    late = ctrl_c_while_held(m._threadLock, m.disconnect if call == "disconnect" else drv.close)
    assert late < 1.5, late
    assert m.connected() if call == "disconnect" else not drv.isValid()


class HandingOverLock:
    """The master's lock as a host may set it: once `hand_over` is set, a release lets a thread
    that waits for it run first (as a release that drops the GIL for a moment does)."""

    def __init__(self):
        self._lock, self.hand_over = threading.Lock(), False

    def acquire(self, blocking=True, timeout=-1):
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()
        if self.hand_over:
            time.sleep(0.05)

    def locked(self):
        return self._lock.locked()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


def alarm(signum, frame):
    raise TimeoutError("alarm")


@pytest.mark.parametrize("raised", [KeyboardInterrupt, TimeoutError], ids=["ctrl-c", "alarm"])
@pytest.mark.parametrize("kind", ["sim", "ruz usb"])
def test_ctrl_c_after_the_event_timer_stopped_is_not_held_by_a_request_let_in_meanwhile(request, kind, raised):
    # The disconnect stopped the event timer under the master's lock; Ctrl-C comes just after,
    # while another thread's request waits for that lock. The interrupted disconnect lets go of
    # the lock, the request runs (3 s to a silent master), and the disconnect's putting back of the
    # event timer waits for the master's lock: the Ctrl-C (or a signal handler's error) is held until
    # the request ends.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    if kind == "sim":
        framework = request.getfixturevalue("framework")
        m = request.getfixturevalue("base").getSimMasterDrivers("sim")
        m.connect()
        from event_doubles import EventZoru
        m.setEventCallback(None, lambda *args: None, EventZoru())
        m.eventCheckPeriod = 0.05
        logger, address = framework._logger, "sim"

        def request():
            with m._threadLock:  # a request of 3 s (a host's lock held as one)
                time.sleep(3)
    else:
        ruz = request.getfixturevalue("ruz")
        fake = request.getfixturevalue("make_fake")()
        drv = K.RuzUsbSerialBaseDriver()
        m = drv.connect(fake.device, {"eventCollectionSize": 10, "timeout": 3.0, "receiveRetries": 1})
        m.eventCheckPeriod = m.getMinEventCheckPeriod()
        logger, address = ruz.host._logger, fake.device

        def request():
            fake.silent = True
            try:
                m.read(0, 24)
            except Exception:
                pass
    m._threadLock = lock = HandingOverLock()
    other = threading.Thread(target=request)
    sent = []

    def meanwhile():
        lock.hand_over = True
        other.start()
        time.sleep(0.3)  # the request waits for the master's lock
        sent.append(time.monotonic())
        signal.raise_signal(signum)
    on_line(logger, "Stopped event checking timer: %s" % address, meanwhile)
    signum, handler = (signal.SIGINT, signal.default_int_handler) if raised is KeyboardInterrupt else (signal.SIGUSR1, alarm)
    old = signal.signal(signum, handler)
    try:
        with pytest.raises(raised):
            m.disconnect()
        late = time.monotonic() - sent[0]
    finally:
        signal.signal(signum, old)
        if other.ident:
            other.join()
    assert late < 1.5, late


# --- a Ctrl-C inside a period change -----------------------------------------------------------------

class AtLine:
    """Raises KeyboardInterrupt at the `n`th line of Python code that this thread runs (a Ctrl-C
    lands where the interpreter runs Python code), once; `hit` tells whether the call got that far.
    Passed over: a line met again as the code runs on (a `with` line for its exit: the exit runs
    before the interpreter looks for a signal, and an error there would leave threading's own lock
    taken), and Thread.start's own lines (an interrupt before it started the thread leaves it in
    threading's list of starting threads for good; the waits it calls are swept)."""

    def __init__(self, n):
        self.n, self.seen, self.hit, self.where = n, 0, False, None

    def calls(self, frame, event, arg):
        start = threading.Thread.start.__code__
        # (3.13's start reads its daemon property between the two)
        if frame.f_code is start or (frame.f_back and frame.f_back.f_code is start and frame.f_code.co_name == "daemon"):
            return None
        last = [0, -1]  # the line and the instruction of the frame's last line event

        def lines(frame, event, arg):
            if event != "line":
                return lines
            again = frame.f_lineno <= last[0] and frame.f_lasti > last[1]
            last[:] = frame.f_lineno, frame.f_lasti
            if not again and not self.hit:
                self.seen += 1
                if self.seen == self.n:
                    self.hit = True
                    self.where = "%s:%d" % (os.path.basename(frame.f_code.co_filename), frame.f_lineno)
                    raise KeyboardInterrupt
            return lines
        return lines


def live_event_timers(m):
    return [t for t in threading.enumerate() if t.name.startswith("EventTimer (")
            and t.name.endswith(": %s)" % m.address) and not t.finished.is_set()]


@pytest.mark.parametrize("kind_master", ["sim", "ruz usb"], indirect=True)
def test_a_ctrl_c_in_a_period_change_leaves_one_event_timer_with_the_period(kind_master):
    # A Ctrl-C at each line of Python code that a connected master's period change runs, in turn
    # (its log lines, the old timer's stop, the new one's start). After each, the master has one live
    # event timer, whose period is the one the master says: the old one when the change raised
    # before the new period was set. (Before: a Ctrl-C between the stop and the start left none.)
    m, _ = kind_master
    low = max(0.05, m.getMinEventCheckPeriod())
    cut = 0
    for n in itertools.count(1):
        at = AtLine(n)
        sys.settrace(at.calls)
        try:
            m.eventCheckPeriod = low * (1 + n % 2)
        except KeyboardInterrupt:
            cut += 1
        finally:
            sys.settrace(None)
        live = live_event_timers(m)
        assert m.connected() and live == [m._eventTimer], (at.where, live)
        assert m._eventTimer.interval == m.eventCheckPeriod, (at.where, m._eventTimer.interval, m.eventCheckPeriod)
        if not at.hit:
            break
    assert cut == n - 1 and cut > 10, cut


@pytest.mark.parametrize("kind_master", ["sim", "ruz usb"], indirect=True)
def test_a_period_change_whose_start_line_fails_leaves_an_event_timer(kind_master):
    # The host's logger raises (an ordinary error) at the new timer's "Starting" line. The change
    # may raise, but a connected master that checked events must still check them: never neither
    # the old timer nor the new one.
    m, _ = kind_master
    from orvelle.base import Marrowby as M
    logger = M.CommonDriverManager.zoru._logger
    info = logger.info

    def failing(msg, *args):
        if msg.startswith("Starting event checking timer"):
            raise RuntimeError("host logger failed")
        return info(msg, *args)
    logger.info = failing
    try:
        with pytest.raises(RuntimeError):
            m.eventCheckPeriod = 2 * m.eventCheckPeriod
    finally:
        del logger.info
    assert m.connected()
    assert live_event_timers(m) == [m._eventTimer] and m._eventTimer is not None
    assert m._eventTimer.interval == m.eventCheckPeriod
