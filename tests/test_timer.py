import inspect
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from orvelle.base import Marrowby as M

# Timer tests use short periods and wide tolerances: they check order and rough spacing, never
# tight absolute times.


class Recorder(M.Logger):
    def __init__(self, level=10):
        super().__init__(level)
        self.lines = []

    def log(self, level, head, msg, *args):
        self.lines.append((level, head, msg, args))


class Calls:
    """A timer function that records start and end times and can take a while."""

    def __init__(self, duration=0.0, block=None):
        self.duration = duration
        self.block = block          # an Event the call waits for, if given
        self.starts, self.ends, self.args = [], [], []
        self.entered = threading.Event()

    def __call__(self, *args, **kwargs):
        self.starts.append(time.monotonic())
        self.args.append((args, kwargs))
        self.entered.set()
        if self.block is not None:
            self.block.wait(10)
        if self.duration:
            time.sleep(self.duration)
        self.ends.append(time.monotonic())


def wait_for(pred, timeout=10.0):
    end = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > end:
            raise AssertionError("condition not reached")
        time.sleep(0.005)


def stop(t):
    t.cancel()
    t.join(10)
    assert not t.is_alive()


def test_shape_and_constructor():
    assert M.RepeatTimer.__bases__ == (threading.Timer,)
    sig = inspect.signature(M.RepeatTimer.__init__)
    assert str(sig).replace(", /", "") == \
        "(self, name, interval, function, logger=None, args=None, kwargs=None)"
    f = Calls()
    lg = M.Logger(0)
    t = M.RepeatTimer("T1", 0.5, f, lg)
    assert (t.name, t.interval, t.function, t._logger) == ("T1", 0.5, f, lg)
    assert (t.args, t.kwargs) == ([], {})
    assert t.daemon == threading.current_thread().daemon
    assert not t.finished.is_set() and t.ident is None


def test_start_to_start_period():
    # the call takes 0.4 s of a 1 s period: start to start stays 1 s (plus what a frozen process
    # wakes late, up to a third of a second), where adding the call's time would make it 1.4 s
    f = Calls(duration=0.4)
    rec = Recorder()
    t = M.RepeatTimer("P", 1.0, f, rec)
    t0 = time.monotonic()
    t.start()
    wait_for(lambda: len(f.starts) >= 4)
    stop(t)
    first = f.starts[0] - t0
    assert 0.95 <= first < 3.0            # one period after start()
    gaps = [b - a for a, b in zip(f.starts, f.starts[1:4])]
    assert 0.95 <= sorted(gaps)[len(gaps) // 2] < 1.38, gaps
    assert rec.lines == []


def test_overrun_warning():
    f = Calls(duration=0.25)
    rec = Recorder()
    t = M.RepeatTimer("Slow", 0.15, f, rec)
    t.start()
    wait_for(lambda: len(f.starts) >= 3)
    stop(t)
    # the next call follows almost at once instead of one period later
    assert min(f.starts[i + 1] - f.ends[i] for i in range(2)) < 0.1
    assert len(rec.lines) >= 2
    level, head, msg, args = rec.lines[0]
    assert (level, head) == (10, "DEBUG: ")
    assert msg == "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs"
    assert args[:2] == ("Slow", 0.15) and 0.24 <= args[2] < 2.0
    text = msg % args
    assert text.startswith("WARNING: Slow callback took longer than timer period: per 0.15s, dt 0.")


def test_overrun_quiet_without_logger_or_level(monkeypatch):
    import sys

    class Sink:
        text = ""

        def write(self, s):
            Sink.text += s

    monkeypatch.setattr(sys, "stdout", Sink())
    for logger in (None, M.Logger(9)):
        f = Calls(duration=0.06)
        t = M.RepeatTimer("Q", 0.02, f, logger)
        t.start()
        wait_for(lambda: len(f.starts) >= 2)
        stop(t)
    assert Sink.text == ""
    f = Calls(duration=0.06)
    t = M.RepeatTimer("Loud", 0.02, f, M.Logger(10))
    t.start()
    wait_for(lambda: len(f.starts) >= 2)
    stop(t)
    dt = re.findall(r"DEBUG: WARNING: Loud callback took longer than timer period: per 0.02s, dt (\d+\.\d{4})s",
                    Sink.text)
    assert dt and float(dt[0]) >= 0.05, Sink.text


def test_cancel_before_first_period():
    f = Calls()
    t = M.RepeatTimer("C", 0.2, f)
    t.start()
    t.cancel()
    t.join(5)
    assert not t.is_alive() and f.starts == []


def test_cancel_during_call():
    release = threading.Event()
    f = Calls(block=release)
    t = M.RepeatTimer("C", 0.02, f)
    t.start()
    assert f.entered.wait(5)
    t.cancel()
    release.set()
    t.join(5)
    assert not t.is_alive()
    assert len(f.starts) == 1 and len(f.ends) == 1   # the call in progress completed


def test_cancel_from_inside_the_function():
    holder = {}

    def fn():
        holder["n"] = holder.get("n", 0) + 1
        holder["t"].cancel()

    t = holder["t"] = M.RepeatTimer("Self", 0.01, fn)
    t.start()
    t.join(5)
    assert holder["n"] == 1


def test_args_and_kwargs():
    f = Calls()
    t = M.RepeatTimer("A", 0.01, f, None, (1, 2), {"x": 3})
    t.start()
    wait_for(lambda: len(f.args) >= 2)
    stop(t)
    assert all(a == ((1, 2), {"x": 3}) for a in f.args)
    f = Calls()
    t = M.RepeatTimer("A", 0.01, f, args=None, kwargs=None)
    t.start()
    wait_for(lambda: len(f.args) >= 1)
    stop(t)
    assert f.args[0] == ((), {})


def test_parameters_read_each_pass():
    f1, f2 = Calls(), Calls()
    t = M.RepeatTimer("R", 0.01, f1)
    t.start()
    wait_for(lambda: len(f1.starts) >= 1)
    t.function = f2
    t.args = ["late"]
    wait_for(lambda: len(f2.starts) >= 1)
    stop(t)
    assert f2.args[0] == (("late",), {})


def test_function_error_ends_the_thread(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda a: seen.append(a.exc_type))
    n = []

    def boom():
        n.append(1)
        raise ValueError("boom")

    t = M.RepeatTimer("E", 0.01, boom)
    t.start()
    t.join(5)
    assert not t.is_alive() and n == [1] and seen == [ValueError]


def test_failing_overrun_warning_keeps_the_timer(monkeypatch):
    # The warning is a log line: a logger that fails writing it is reported, and the timer goes
    # on calling its function.
    class Broken(M.Logger):
        def debugPeriodic(self, *a):
            raise OSError("log disk full")

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    monkeypatch.setattr(threading, "excepthook", lambda a: seen.append(("thread", a.exc_type)))
    f = Calls(duration=0.03)
    t = M.RepeatTimer("Lw", 0.01, f, Broken(10))
    t.start()
    wait_for(lambda: len(f.starts) >= 3)
    assert t.is_alive()
    stop(t)
    assert seen and set(seen) == {OSError}


def test_abort_never_started():
    f = Calls()
    t = M.RepeatTimer("N", 0.01, f)
    assert t.abort() is None
    assert t.finished.is_set()
    t.abort()                     # again: nothing
    t.start()
    t.join(5)
    assert f.starts == []


def test_abort_during_call():
    release = threading.Event()
    f = Calls(block=release)
    t = M.RepeatTimer("Ab", 0.02, f)
    t.start()
    assert f.entered.wait(5)
    t0 = time.monotonic()
    t.abort()
    assert time.monotonic() - t0 < 1.0     # does not wait for the call
    assert not t.is_alive()
    t.join()                                # returns at once
    t.abort()                               # repeated: nothing happens
    assert t.finished.is_set()
    release.set()
    wait_for(lambda: t not in threading.enumerate())
    time.sleep(0.05)
    # the call in progress ran to its end, and no new call started
    assert len(f.starts) == 1 and len(f.ends) == 1


def test_aborted_timer_thread_ended_at_exit():
    # The thread is still in its call when the interpreter finalizes; waking then, it is ended by
    # unwinding through the timer's frames. The process must exit cleanly and quietly (on the
    # sanitizer build, without a report).
    code = textwrap.dedent("""
        import time
        from orvelle.base import Marrowby as M

        class SlowAtExit:
            def __del__(self):
                time.sleep(1.0)  # lets the timer's thread wake while the interpreter finalizes

        keep = SlowAtExit()
        t = M.RepeatTimer("AtExit", 0.01, time.sleep, None, (0.3,))
        t.start()
        time.sleep(0.1)
        t.abort()
        print("main done")
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout, p.stderr) == (0, "main done\n", "")


def test_abort_ended_timer():
    t = M.RepeatTimer("End", 0.01, Calls())
    t.start()
    stop(t)
    t.abort()
    t.abort()
    assert not t.is_alive()


def test_abort_without_private_thread_members():
    # interpreters may lack the thread object's private state lock
    f = Calls()
    t = M.RepeatTimer("Priv", 0.01, f)
    t.start()
    wait_for(lambda: len(f.starts) >= 1)
    hidden = {k: t.__dict__.pop(k) for k in ("_tstate_lock", "_handle") if k in t.__dict__}
    try:
        t.abort()
        assert t.finished.is_set()
    finally:
        t.__dict__.update(hidden)
    t.join(5)
    assert not t.is_alive()


def test_subclass_super_and_run_override():
    class Mine(M.RepeatTimer):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            self.extra = True

    f = Calls()
    t = Mine("S", 0.01, f)
    assert t.extra and t.name == "S"
    t.start()
    wait_for(lambda: len(f.starts) >= 1)
    stop(t)


def _signal(handler):
    """later(...) then sends SIGUSR1 to the main thread (pytest-timeout's own alarm keeps SIGALRM)."""
    signal.signal(signal.SIGUSR1, handler)
    return signal.pthread_kill, threading.main_thread().ident, signal.SIGUSR1


# (what to do 50 ms after the wait began, the wait's time-out, what wait returns, whether the event
# is set after, how long the wait may take at most)
EVENT_CASES = {
    "set before": (None, 5, True, True, 1.0),
    "set by another thread": (lambda ev: (ev.set,), 10, True, True, 5.0),
    "set and cleared again": (lambda ev: (lambda: (ev.set(), ev.clear()),), 10, True, False, 5.0),
    "time-out": (lambda ev: (lambda: None,), 0.1, False, False, 5.0),
    "zero, negative and NaN only look": (lambda ev: (lambda: None,), (0, -1, float("nan")), False, False, 0.5),
    "a signal whose handler returns": (lambda ev: _signal(lambda *a: None), 0.3, False, False, 5.0),
    # long, not endless: a wait that missed it fails the test instead of hanging it
    "Ctrl-C in a long wait": (lambda ev: _signal(signal.default_int_handler), 20.0, KeyboardInterrupt, False, 1.0),
}


@pytest.mark.parametrize("case", EVENT_CASES)
def test_finished_event_waits_as_threading_event_does(case):
    # The timer's cancellation event answers as threading.Event does; on the main thread a Ctrl-C
    # ends its wait at once (threading's own event could be left locked by one for good).
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    later, timeout, result, set_after, bound = EVENT_CASES[case]
    ev = M.RepeatTimer("E", 1.0, Calls()).finished
    old = signal.getsignal(signal.SIGUSR1)
    helper = None
    began = time.monotonic()
    try:
        if later is None:
            ev.set()
        else:
            fn, *args = later(ev)
            helper = threading.Timer(0.05, fn, args)
            helper.start()
        for t in timeout if isinstance(timeout, tuple) else (timeout,):
            if result is KeyboardInterrupt:
                with pytest.raises(KeyboardInterrupt):
                    ev.wait(t)
            else:
                assert ev.wait(t) is result
    finally:
        if helper:
            helper.join(5)
        signal.signal(signal.SIGUSR1, old)
    took = time.monotonic() - began
    assert ev.is_set() is set_after
    assert took < bound, took
    if result is False and isinstance(timeout, float):
        assert took >= timeout, took  # a handler that returns does not end the wait
