"""Ctrl-C at a finely swept moment of an ending, on every master kind: run as a script, in a process
of its own (tests/test_life_sweep.py starts it):

    python life_sweep.py KIND OPERATION SEED MOMENTS FIRST

KIND is a master kind with a fake peer (as in interrupt_sweep.py); OPERATION an ending: the base
driver's close, the master's forced disconnect, the registry's forced removal of the master or of
the kind, a stream stop; or a stream start (a call that starts threads: "ended" is the stream not
started); "<ending>+callback" is the ending begun while an event callback runs (held until the call
is over), "<ending>+decoder" while the stream's decoder runs (its tick holds the master's turn, as
long), each with two or three signals. Each trial makes a base driver with a connected master that polls for
events and streams (where the kind has them), and arms `signal.setitimer(ITIMER_REAL, t, i)` just
before the call: SIGALRM raises KeyboardInterrupt once, or two or three times `i` apart, `t` swept
from 10 us to a little past the call's own length. It prints one line "TRIAL <json>" per trial:

- the outcome (returned, or raised KeyboardInterrupt; anything else is a fault) and, when a signal
  came inside the call, how long after it the call ended: within 1 s (less any stall of the whole
  process that a ticker thread saw meanwhile);
- what the ending left: the driver or master as it was, or wholly ended (nothing registered,
  connected, polling or streaming, no timer thread of it alive, no serial port held), the
  registry agreeing with the objects, and no lock of the master or the driver left taken;
- whether a plain close after it ends everything, and the next connect of the same device works.

A call that does not end within HUNG seconds (a trial within WATCH) has every thread's stack printed
(faulthandler) and ends the process; the test starts it again after that trial (FIRST). After the
last trial the script prints "DONE" and returns: the interpreter must then end by itself within EXIT
(no timer thread left, no thread's state lock left taken), or it prints every stack and fails.

A signal of the call that the interpreter handles only in the next call that checks for signals
(delivered to another thread as the call ended) may cut the trial's clean-up close short: that
close is then made again, and it is no fault of the call.
"""

import faulthandler
import itertools
import json
import math
import os
import random
import signal
import sys
import tempfile
import threading
import time
import traceback

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [TESTS, os.path.join(os.path.dirname(TESTS), "examples")]

import interrupt_sweep as sweep  # noqa: E402

LATE = 1.0      # an interrupted ending raises this soon after the first signal that met it
SETTLE = 3.0    # a timer that was told to end, a lock that a tick holds for a moment: ended by then
HUNG = 6.0      # an interrupted call that takes this long hangs
WATCH = 60.0    # a trial's set-up, checks and later close that take this long hang
EXIT = 20.0 * (3 if os.environ.get("ORVELLE_TEST_SANITIZED") == "1" else 1)  # the process ends by itself by then
FIRST_T = 10e-6
EVENTS = ("sim", "ruz_eth", "balluff", "ruz_usb")   # kinds with event polling and streams
OPERATIONS = ("close", "disconnect", "remove_master", "remove_base", "stream_stop", "stream_start",
              "close+callback", "remove_master+callback", "close+decoder", "remove_master+decoder")
CALLBACK_KINDS = ("sim", "ruz_usb")  # "<ending>+callback": the ending begins while a callback runs
DECODER_KINDS = ("sim", "ruz_usb", "ruz_eth")  # "<ending>+decoder": ... while the stream's decoder runs


class RuzUsb(sweep.RuzUsb):
    def connect(self, base):
        # event polling on, as the host's default would have it
        return base.connect(self.address, {"timeout": sweep.TIMEOUT, "receiveRetries": 2, "eventCheckPeriod": 0.1,
                                           "activatePorts": "off"})


KINDS = dict(sweep.KINDS, ruz_usb=RuzUsb)


class Decoder:
    """The host's decoder of a trial's stream: held in a sample while the trial blocks, as the
    callback is."""

    def __init__(self, trial):
        self.trial = trial

    def getProcessDataSelection(self):
        return "default"

    def _getProcessDataInfoEx(self, sel, direction):
        return {"type": "UIntegerT", "name": "v"}

    def _parseProcessDataIn(self, pd):
        if self.trial.blocking == "decoder":
            self.trial.inside.set()
            self.trial.release.wait(1.0)
        return {"v": pd[0]}


class Trial:
    """A base driver, its connected master polling and streaming: the driver as it was."""

    def __init__(self, kind, kind_name, tmp):
        from event_doubles import EventZoru
        self.kind, self.name = kind, kind_name
        self.earlier = set(threading.enumerate())  # a timer an earlier trial left is its fault
        self.base = kind.base()
        self.master = m = kind.connect(self.base)
        self.inside, self.release = threading.Event(), threading.Event()
        self.blocking, self.streams = None, kind_name in EVENTS  # blocking: what holds the turn

        def callback(port, code):
            if self.blocking == "callback":  # held until the ending is over, or for a second at most
                self.inside.set()
                self.release.wait(1.0)
        if kind_name in EVENTS:
            m.setEventCallback(None, callback, EventZoru())
            m.eventCheckPeriod = max(0.05, m.getMinEventCheckPeriod())
            self.stream_file = os.path.join(tmp, "s.tsv")
            m.streamProcessDataStart(sweep.A, self.stream_file, 50, timedSampling=False)
        self.settle()

    def settle(self):
        # a timer told to end (the one a new period replaced, the events' one a RUZ USB stream
        # takes over from, a stream's that stopped) leaves a moment later: the driver as it was
        # runs none of them
        for t in threading.enumerate():
            if isinstance(t, threading.Timer) and t not in self.earlier and t.finished.is_set():
                t.join(SETTLE)

    def prepare(self, op):
        """What the call meets as it begins: a callback that runs, a stream stopped to start again."""
        m = self.master
        if op == "stream_start":
            m.streamProcessDataStop()
        elif op.endswith("+decoder"):
            self.blocking = "decoder"
            m.streamProcessDataStop()
            self.settle()
            m.streamProcessDataStart(sweep.A, self.stream_file, 50, timedSampling=False, zoru=Decoder(self))
            assert self.inside.wait(10), "the decoder did not run"
            self.running = self.timers()
        elif op.endswith("+callback"):
            self.blocking = "callback"
            if self.name == "sim":
                m.triggerEvent(1, 0x1800, K.Kestrine.EventType.WARNING, K.Kestrine.EventMode.APPEARED)
            else:  # a RUZ USB master's stream takes over its events: it runs without one
                m.streamProcessDataStop()
                self.streams = False
                end = time.monotonic() + SETTLE
                while "StreamTimer" in self.timers() and time.monotonic() < end:
                    time.sleep(0.01)
                self.running = self.timers()
                self.kind.fake.queue_event(0, 0x1800)
            assert self.inside.wait(10), "the callback did not run"

    def let_go(self):
        """The callback returns; a removal marked before it was cut short (the mark shows in no
        fact) ends on the callback's thread then: its facts are read once it has."""
        self.release.set()
        end = time.monotonic() + SETTLE
        while self.blocking and getattr(self.master, "_lifeState", 0) == 1 and time.monotonic() < end:
            time.sleep(0.005)

    def call(self, op):
        m, reg = self.master, REG
        op = op.split("+")[0]
        if op == "close":
            self.base.close()
        elif op == "disconnect":
            m.disconnect(force=True)
        elif op == "remove_master":
            reg.removeMasterDriver(m.address, True)
        elif op == "remove_base":
            reg.removeBaseDriver(type(self.base), True)
        elif op == "stream_stop":
            m.streamProcessDataStop()
        elif op == "stream_start":
            m.streamProcessDataStart(sweep.A, self.stream_file, 50, timedSampling=False)

    # --- what is left ---------------------------------------------------------------------------

    def timers(self):
        """The timer threads of this trial that run, by what they do: "EventTimer", "StreamTimer"
        (the stream's ticks), "StreamPD" (a simulated master's samples)."""
        return sorted(t.name.split(" ")[0] for t in threading.enumerate()
                      if isinstance(t, threading.Timer) and t.is_alive() and t not in self.earlier)

    def facts(self):
        m, base, addr = self.master, self.base, self.master.address
        f = {
            "kind listed": REG.checkBaseDriverActive(type(base)) and REG.getBaseDriver(type(base)) is base,
            "valid": bool(base.isValid()),
            "master listed": REG.checkMasterDriver(addr) and REG.getMasterDriver(addr) is m,
            "active listed": REG.checkActiveMasterDriver(addr) and REG.getActiveMasterDriver(addr) is m,
            "connected": bool(m.connected()),
        }
        if self.name in EVENTS:
            f["event timer"] = getattr(m, "_eventTimer", None) is not None
            f["streaming"] = bool(m.isStreamingActive()) or getattr(m, "_pdTimer", None) is not None
            f["ports listed"] = sorted(REG.getPorts(addr)) if f["active listed"] else []
        f["timers"] = self.timers()
        if self.name in ("ruz_usb", "ifm_usb"):
            f["port held"] = sweep_held(self.kind.fake.device) > 1
        return f

    def whole(self):
        f = {k: True for k in ("kind listed", "valid", "master listed", "active listed", "connected")}
        if self.name in EVENTS:
            f.update({"event timer": True, "streaming": self.streams, "ports listed": self.ports})
        f["timers"] = self.running
        if self.name in ("ruz_usb", "ifm_usb"):
            f["port held"] = True
        return f

    def ended(self, op):
        op = "stream_stop" if op == "stream_start" else op.split("+")[0]
        f = {k: False for k in self.whole()}
        f["timers"] = []
        if self.name in EVENTS:
            f["ports listed"] = []
        if op in ("disconnect", "remove_master", "stream_stop"):
            f.update({"kind listed": True, "valid": True})
        if op == "disconnect":
            f["master listed"] = True
        if op == "stream_stop":
            f = dict(self.whole(), streaming=False, timers=[t for t in self.running if t == "EventTimer"])
        return f

    def states(self, op):
        """What the ending may leave: the driver or master as it was, or wholly ended. A forced
        removal of a master stops its stream and disconnects its devices first, each wholly: one
        cut short before the master's own disconnect leaves the master as it was but for those."""
        states = {"whole": self.whole(), "ended": self.ended(op)}
        if op.startswith("remove_master") and self.name in EVENTS:
            # the stream stops first, then its devices are disconnected one by one
            for n in range(len(self.ports) + 1):
                for kept in itertools.combinations(self.ports, n):
                    states["whole, stream stopped, devices of %s left" % (list(kept),)] = dict(
                        self.ended("stream_stop"), **{"ports listed": list(kept)})
                    if sweep.A in kept:
                        states["whole, devices of %s left" % (list(kept),)] = dict(
                            self.whole(), **{"ports listed": list(kept)})
        return states

    def locks_taken(self):
        """The master's and the driver's locks that stay taken (a tick holds one for a moment)."""
        locks = {"master": getattr(self.master, "_threadLock", None),
                 "lifecycle": getattr(self.base, "_lifecycleLock", None)}
        end = time.monotonic() + SETTLE
        while True:
            taken = sorted(k for k, lock in locks.items() if lock is not None and lock.locked())
            if not taken or time.monotonic() > end:
                return taken
            time.sleep(0.005)

    def settled(self, *wants):
        """The facts once they are one of `wants`, or had SETTLE seconds to become one (a timer
        that was told to end leaves a moment later)."""
        end = time.monotonic() + SETTLE
        while True:
            f = self.facts()
            if f in wants or time.monotonic() > end:
                return f
            time.sleep(0.01)


def sweep_held(path):
    from usb_setup import held
    return held(path)


# --- the signals ------------------------------------------------------------------------------------

ARMED = []    # while the call runs: [signals left to raise]
WHERE = []    # the innermost frames of what the call raised
HANDLED = []  # when each raising signal was handled


def alarm(signum, frame):
    # A signal handled in the harness's own frame came before the call began or after it ended:
    # it interrupts nothing of the call, and raises nothing there (nor in this handler, which the
    # next signal may meet).
    if not ARMED or ARMED[0] <= 0:
        signal.setitimer(signal.ITIMER_REAL, 0)
        return
    ARMED[0] -= 1
    if ARMED[0] == 0:
        signal.setitimer(signal.ITIMER_REAL, 0)
    while frame is not None and frame.f_code is alarm.__code__:
        frame = frame.f_back
    if frame is None or frame.f_code is HARNESS:
        return
    HANDLED.append(time.monotonic())
    signal.default_int_handler(signum, frame)


def interrupted_call(trial, op, t, interval, count):
    """Runs the call under the armed timer; returns (outcome, began, ended)."""
    ARMED[:] = [count]
    del HANDLED[:], WHERE[:]
    began = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, t, interval)
    raised = None
    try:
        trial.call(op)
    except BaseException as e:  # noqa: B036 - every outcome is recorded
        raised = e
    ended = time.monotonic()
    ARMED[:] = []
    signal.setitimer(signal.ITIMER_REAL, 0)
    if raised is None:
        return "returned", began, ended
    # where it was raised, for a trial that shows a fault
    WHERE[:] = ["%s:%d %s" % (os.path.basename(f.filename), f.lineno, f.name)
                for f in traceback.extract_tb(raised.__traceback__)[-4:]]
    if isinstance(raised, KeyboardInterrupt):
        return "KeyboardInterrupt", began, ended
    return "%s: %s" % (type(raised).__name__, raised), began, ended


HARNESS = interrupted_call.__code__


def moments(seed, n, length, least=1):
    """`n` moments from 10 us to a little past `length` (geometric steps, so that the first
    hundred microseconds are swept as finely as the rest), each jittered within its step, with
    one, two or three signals (at least `least`)."""
    rng = random.Random(seed)
    top = max(1.3 * length, 200e-6)
    out = []
    for k in range(n):
        lo = FIRST_T * (top / FIRST_T) ** (k / n)
        hi = FIRST_T * (top / FIRST_T) ** ((k + 1) / n)
        t = math.exp(rng.uniform(math.log(lo), math.log(hi)))
        count = (1, 2, 3)[least - 1:][k % (4 - least)]
        interval = rng.uniform(10e-6, max(20e-6, length / 3)) if count > 1 else 0.0
        out.append((t, interval, count))
    return out


def run_trial(kind, kind_name, op, t, interval, count, tmp):
    seen = {"t_us": round(t * 1e6), "interval_us": round(interval * 1e6), "signals": count}
    faults = []
    trial = Trial(kind, kind_name, tmp)
    trial.ports = sorted(REG.getPorts(trial.master.address)) if kind_name in EVENTS else []
    trial.running = trial.timers()
    before = trial.facts()
    if before != trial.whole():
        faults.append("set-up not whole: %s" % before)
    trial.prepare(op)
    stalls = sweep.ticker()
    faulthandler.dump_traceback_later(HUNG, exit=True)
    outcome, began, ended = interrupted_call(trial, op, t, interval, count)
    trial.let_go()  # the callback returns: its thread ends what the ending left for it
    faulthandler.dump_traceback_later(WATCH, exit=True)
    seen["outcome"] = outcome
    seen["call_us"] = round((ended - began) * 1e6)
    if outcome not in ("returned", "KeyboardInterrupt"):
        faults.append("raised %s" % outcome)
    if outcome == "returned" and HANDLED:
        faults.append("returned, though a Ctrl-C met it (lost)")
    if HANDLED:
        stalled = sum(min(b, ended) - max(a, HANDLED[0]) for a, b in list(stalls.stalls)
                      if b > HANDLED[0] and a < ended)
        late = ended - HANDLED[0] - stalled
        seen["late_s"] = round(late, 3)
        if late > LATE:
            faults.append("ended %.2f s after the first signal" % late)
    # as it was, or wholly ended
    states = trial.states(op)
    facts = trial.settled(*states.values())
    state = next((name for name, want in states.items() if facts == want), "torn")
    seen["state"] = state
    if state == "torn":
        ended_state = states["ended"]
        seen["facts"], seen["timers as it was"] = facts, trial.running
        seen["torn"] = sorted(k for k, v in facts.items() if v != ended_state[k])
        faults.append("neither whole nor ended: %s" % {k: v for k, v in facts.items() if v != ended_state[k]})
    if outcome == "returned" and state != ("whole" if op == "stream_start" else "ended"):
        faults.append("returned, yet left it %s" % state)
    taken = trial.locks_taken()
    if taken:
        faults.append("locks left taken: %s" % taken)
    # a plain close ends what is left, and the next trial's connect of the device works
    try:
        for _ in range(3):
            try:
                if trial.base.isValid():
                    trial.base.close()
                break
            except KeyboardInterrupt:
                # A signal of the call that the interpreter handled only now, in the next call that
                # checks for signals (it was delivered to another thread as the call ended): that
                # close was cut short, and closing again ends it.
                seen["late_signal"] = seen.get("late_signal", 0) + 1
        facts = trial.settled(trial.ended("close"))
        if facts != trial.ended("close"):
            faults.append("a later close left %s" % facts)
    except Exception as e:
        faults.append("a later close failed: %s: %s" % (type(e).__name__, e))
    if faults and WHERE:
        seen["where"] = list(WHERE)
    seen["faults"] = faults
    return seen


def main(kind_name, op, seed, n, first):
    kind = KINDS[kind_name]()
    kind.start()
    tmp = tempfile.mkdtemp()
    # the call's own length, unsignalled
    trial = Trial(kind, kind_name, tmp)
    trial.prepare(op.split("+")[0])  # a callback's ending is timed without the wait for it
    began = time.monotonic()
    trial.call(op)
    length = time.monotonic() - began
    if trial.base.isValid():
        trial.base.close()
    least = 2 if "+" in op else 1  # a second Ctrl-C while the ending waits
    for k, (t, interval, count) in enumerate(moments("%s/%s/%d" % (kind_name, op, seed), n, length, least)):
        if k < first:
            continue
        print("BEGIN %d" % k, flush=True)
        faulthandler.dump_traceback_later(WATCH, exit=True)
        try:
            seen = run_trial(kind, kind_name, op, t, interval, count, tmp)
        except Exception as e:  # the set-up of the next trial: the device connects again
            seen = {"faults": ["the trial's connect failed: %s: %s" % (type(e).__name__, e)]}
        faulthandler.cancel_dump_traceback_later()
        seen["k"] = k
        print("TRIAL " + json.dumps(seen), flush=True)
        if any("connect failed" in f for f in seen["faults"]):
            break
    kind.slow(0)
    kind.stop()
    import shutil
    shutil.rmtree(tmp, ignore_errors=True)
    # what the exit will wait for (threading's own table, before 3.13): a state lock left taken
    # belongs to no thread that runs, and no stack shows it
    held = [lock for lock in list(getattr(threading, "_shutdown_locks", ())) if lock.locked()]
    if len(held) > 1:
        print("LEFT %d thread state locks taken (the main thread's one of them); threads %s"
              % (len(held), [(t.name, t.daemon) for t in threading.enumerate()]), flush=True)
    print("DONE", flush=True)
    # the process now ends by itself: a timer thread left (they are not daemon threads) holds it,
    # and then every thread's stack is printed and the process ends
    faulthandler.dump_traceback_later(EXIT, exit=True)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGALRM, alarm)
    kind_name, op = sys.argv[1], sys.argv[2]
    seed, n, first = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    if KINDS[kind_name].netns:
        import netns
        netns._unshare_net()
        netns._setup_loopback(2)
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    sweep.M, sweep.K = M, K
    REG = K.DoriDeruRivido.commonDrivers
    main(kind_name, op, seed, n, first)
