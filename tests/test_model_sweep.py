"""Random sequences of the public calls from two or three threads, on every master kind, while the
event callbacks of the master and of a second master act on each other's master or on their own,
with the registry checked against the masters and devices after each round and every refused call
of a callback checked to have changed nothing.

Each kind runs tests/model_sweep.py in a process of its own (the network kinds in a network
namespace of their own), which reports every fault it saw: a call that raised an error that is not
the library's, a call that hung, the registry and a master or device that disagree, a timer thread
or stream file left after a close, a callback's refused call that changed something. See that
script for the calls and the checks.

ORVELLE_SWEEP_TRIALS sets the sequences per kind (2 by default, each of 30 rounds),
ORVELLE_SWEEP_SEED the seed (1), as for the other sweeps.
"""

import collections
import json
import os
import subprocess
import sys

import pytest

import model_sweep as sweep
import netns

TESTS = os.path.dirname(os.path.abspath(__file__))
TRIALS = int(os.environ.get("ORVELLE_SWEEP_TRIALS", "2"))
SEED = int(os.environ.get("ORVELLE_SWEEP_SEED", "1"))
SANITIZED = os.environ.get("ORVELLE_TEST_SANITIZED") == "1"


def summary(report):
    counts = collections.Counter(f["signature"] for f in report["faults"])
    first = {}
    for f in report["faults"]:
        first.setdefault(f["signature"], f)
    lines = ["%d trials, %d rounds, %d calls, %d callback calls refused and checked" % (
        report["trials"], report["rounds"], report["calls"], report["refused"])]
    for sig, n in counts.most_common():
        lines.append("%d x %s; first: %s" % (n, sig, json.dumps(first[sig], indent=1)))
    return "\n".join(lines)


@pytest.mark.parametrize("kind", sorted(sweep.KINDS))
def test_model(kind):
    if sweep.KINDS[kind].netns and netns.unavailable():
        netns.cannot_run(netns.unavailable())
    timeout = (60 + 30 * TRIALS) * (3 if SANITIZED else 1)
    try:
        p = subprocess.run([sys.executable, os.path.join(TESTS, "model_sweep.py"), kind, str(SEED), str(TRIALS)],
                           capture_output=True, text=True, timeout=timeout, cwd=TESTS)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the model sweep of %s hung; output so far: %r %r" % (kind, e.stdout, e.stderr))
    reports = [line[7:] for line in p.stdout.splitlines() if line.startswith("REPORT ")]
    assert p.returncode == 0 and reports, p.stdout + p.stderr
    report = json.loads(reports[-1])
    assert report["faults"] == [], summary(report)
    assert report["trials"] == TRIALS
