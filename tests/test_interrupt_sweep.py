"""Ctrl-C inside every call that can block, on every master kind, against peers that answer late.

Each (master kind, operation) pair runs tests/interrupt_sweep.py in a process of its own, which
sends SIGINT at seeded offsets inside the call and reports every fault it saw: a call that did not
end within 1 s of the signal or ended with an error that is not the library's, a later request on
another port that got the interrupted request's answer, a stream start that raised yet changed an
existing recording, a thread or descriptor left after the base driver's close, a second connect of
the same address that failed. See that script for the details.

ORVELLE_SWEEP_TRIALS sets the trials per pair (2 by default), ORVELLE_SWEEP_SEED the seed (1).
A signal is sent again only when the process stalled around the first one; in a run that dev/starve
does not starve (no ORVELLE_STARVED) none may be.
"""

import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

import interrupt_sweep as sweep
import netns

TESTS = os.path.dirname(os.path.abspath(__file__))
TRIALS = int(os.environ.get("ORVELLE_SWEEP_TRIALS", "2"))
SEED = int(os.environ.get("ORVELLE_SWEEP_SEED", "1"))
SANITIZED = os.environ.get("ORVELLE_TEST_SANITIZED") == "1"
STARVED = bool(os.environ.get("ORVELLE_STARVED"))

PAIRS = [(kind, op) for kind, ops in sweep.OPERATIONS.items() for op in ops]


@pytest.mark.parametrize("kind, op", PAIRS)
def test_interrupt(kind, op):
    if sweep.KINDS[kind].netns and netns.unavailable():
        netns.cannot_run(netns.unavailable())
    timeout = (60 + 20 * TRIALS) * (3 if SANITIZED else 1)
    try:
        p = subprocess.run([sys.executable, os.path.join(TESTS, "interrupt_sweep.py"), kind, op, str(SEED),
                            str(TRIALS)], capture_output=True, text=True, timeout=timeout, cwd=TESTS)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the sweep of %s %s hung; output so far: %r %r" % (kind, op, e.stdout, e.stderr))
    reports = [line[7:] for line in p.stdout.splitlines() if line.startswith("REPORT ")]
    assert p.returncode == 0 and reports, p.stdout + p.stderr
    report = json.loads(reports[-1])
    # the figures of the sweep: signals, how many calls ended late, next requests that waited,
    # signals sent again after a stall of the process, the stalls the ticker saw
    print("%s %s: %s" % (kind, op, json.dumps({"trials": len(report["trials"]), "waited": report["waited"],
                                                "late": sum("after the signal" in f for f in report["faults"]),
                                                "resent": report["resent"], "stalls": report["stalls"]})))
    assert report["faults"] == [], json.dumps(report["trials"], indent=1)
    # a process that ran on never loses a signal: none is sent again
    assert STARVED or report["resent"] == 0, json.dumps(report["trials"], indent=1)


def test_restore_passes_over_a_helper_a_ctrl_c_kept_from_starting():
    # a Ctrl-C between a helper thread's creation and its start(): the harness's own leftover,
    # never a fault of the next request
    ran = []

    class Master:
        def connected(self):
            return True

        def isStreamingActive(self):
            return False

    s = sweep.Session.__new__(sweep.Session)
    s.kind = types.SimpleNamespace(slow=lambda delay: None)
    s.master = Master()
    s.base_active = s.registered = lambda: True
    started = threading.Thread(target=ran.append, args=(1,))
    started.start()
    s.helpers = [started, threading.Thread(target=ran.append, args=(2,))]
    s.restore()
    assert ran == [1] and s.helpers == []


class Stalls:
    def __init__(self, stalled):
        self.stalls = [(0, 1)] if stalled else []

    def stalled_near(self, when):
        return bool(self.stalls)


@pytest.mark.parametrize("call, stalled, resent, late", [
    # the first signal is lost before the interpreter sees it, as to a read whose thread a stall
    # caught just then: after a stall it is sent again and ends the call; without one it is not,
    # and the call that ran on past it is late
    ("loses the first", True, 1, False),
    ("loses the first", False, 0, True),
    # a call that keeps the signal from the interpreter until a time-out of its own (1.5 s), or
    # takes the Ctrl-C and holds it: late, and never hidden by a second signal without a stall
    ("blocks it", False, 0, True),
    ("holds it", False, 0, True),
    # the interpreter saw it: nothing lost, nothing sent again, stall or not
    ("holds it", True, 0, True),
])
def test_a_signal_is_sent_again_only_after_a_stall_and_while_unseen(monkeypatch, call, stalled, resent, late):
    def run(op):
        if call == "holds it":
            try:
                time.sleep(5)
            except KeyboardInterrupt:
                time.sleep(1.5)
                raise
        elif call == "blocks it":
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            try:
                time.sleep(1.5)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
            time.sleep(5)
        else:
            lost = threading.Event()
            signal.signal(signal.SIGINT, lambda *_: lost.set())
            assert lost.wait(5)
            signal.signal(signal.SIGINT, sweep.ctrl_c)
            time.sleep(2.5)

    kind = types.SimpleNamespace(window=0.01, owed_bound=0.0, slow=lambda mode: None, tag=lambda port: b"B",
                                 value=lambda master, port: b"B")
    s = types.SimpleNamespace(kind=kind, master=None, prepare=lambda op: None, call=run, restore=lambda: None,
                              half_done=lambda: None)
    monkeypatch.setattr(sweep, "M", types.SimpleNamespace(DeruvozaException=RuntimeError), raising=False)
    monkeypatch.setattr(sweep, "TICKER", Stalls(stalled))
    old = signal.signal(signal.SIGINT, sweep.ctrl_c)
    try:
        seen = sweep.trial(s, "read", random.Random(1))
    finally:
        signal.signal(signal.SIGINT, old)
    assert seen["resent"] == resent, seen
    assert any("after the signal" in f for f in seen["faults"]) is late, seen


TICKING = """
import os, sys, time
sys.path.insert(0, sys.argv[1])
import interrupt_sweep as sweep
t = sweep.ticker()
time.sleep(0.2)
before = time.monotonic()
os.kill(os.getpid(), 19)  # stopped; the parent continues it
after = time.monotonic()
time.sleep(0.2)
print(t.stalled_near(before), t.stalled_near(after), t.stalled_near(before - 0.5), t.stalled_near(after + 0.5))
"""


def test_the_ticker_sees_the_process_stopped():
    p = subprocess.Popen([sys.executable, "-c", TICKING, TESTS], stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open("/proc/%d/stat" % p.pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    break
            time.sleep(0.01)
        time.sleep(0.4)
        os.kill(p.pid, signal.SIGCONT)
        out, _ = p.communicate(timeout=30)
    finally:
        p.kill()
    # the stop is seen around the moments before and after it, not half a second off
    assert out.split() == ["True", "True", "False", "False"]
