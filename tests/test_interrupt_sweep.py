"""Ctrl-C inside every call that can block, on every master kind, against peers that answer late.

Each (master kind, operation) pair runs tests/interrupt_sweep.py in a process of its own, which
sends SIGINT at seeded offsets inside the call and reports every fault it saw: a call that did not
end within 1 s of the signal or ended with an error that is not the library's, a later request on
another port that got the interrupted request's answer, a stream start that raised yet changed an
existing recording, a thread or descriptor left after the base driver's close, a second connect of
the same address that failed. See that script for the details.

ORVELLE_SWEEP_TRIALS sets the trials per pair (2 by default), ORVELLE_SWEEP_SEED the seed (1).
"""

import json
import os
import subprocess
import sys
import threading
import types

import pytest

import interrupt_sweep as sweep
import netns

TESTS = os.path.dirname(os.path.abspath(__file__))
TRIALS = int(os.environ.get("ORVELLE_SWEEP_TRIALS", "2"))
SEED = int(os.environ.get("ORVELLE_SWEEP_SEED", "1"))
SANITIZED = os.environ.get("ORVELLE_TEST_SANITIZED") == "1"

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
    # the figures of the sweep: signals, how many calls ended late, next requests that waited
    print("%s %s: %s" % (kind, op, json.dumps({"trials": len(report["trials"]), "waited": report["waited"],
                                                "late": sum("after the signal" in f for f in report["faults"])})))
    assert report["faults"] == [], json.dumps(report["trials"], indent=1)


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
