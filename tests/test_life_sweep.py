"""Ctrl-C at any moment of an ending (a close, a forced disconnect, a forced removal of a master or of
its kind, a stream stop; a close or removal begun while a callback or a stream's decoder runs; a
stream start, which starts threads), on every master kind: the call raises within 1 s or returns,
and leaves the driver or master as it was or wholly ended, no lock taken, the device free for the
next connect; after the last trial the process ends by itself. tests/life_sweep.py runs the trials of
one (kind, ending) pair in a process of its own; see there.

ORVELLE_SWEEP_TRIALS=N sweeps N moments per pair (a coarse 6 by default, 3 for the FEWER endings
and under the sanitizer; 60 sweeps finely), ORVELLE_SWEEP_SEED the seed (1). Each pair's moments
are jittered by its own seed, so the pairs together cover the range more finely than one does.
"""

import json
import os
import subprocess
import sys

import pytest

import interrupt_sweep as sweep
import life_sweep
import netns

TESTS = os.path.dirname(os.path.abspath(__file__))
SANITIZED = os.environ.get("ORVELLE_TEST_SANITIZED") == "1"
MOMENTS = int(os.environ.get("ORVELLE_SWEEP_TRIALS", "3" if SANITIZED else "6"))
SEED = int(os.environ.get("ORVELLE_SWEEP_SEED", "1"))
EXIT = life_sweep.EXIT  # after its last trial the process ends by itself within this

PAIRS = [(kind, op) for kind in sweep.KINDS for op in life_sweep.OPERATIONS
         if (not op.startswith("stream_") or kind in life_sweep.EVENTS)
         and (not op.endswith("+callback") or kind in life_sweep.CALLBACK_KINDS)
         and (not op.endswith("+decoder") or kind in life_sweep.DECODER_KINDS)]
# the thread starts and the endings beside a callback or a decoder: a coarser sweep (CI time)
FEWER = ("stream_start", "close+callback", "remove_master+callback", "close+decoder", "remove_master+decoder")


def moments(op):
    if op in FEWER and "ORVELLE_SWEEP_TRIALS" not in os.environ:
        return min(MOMENTS, 3)
    return MOMENTS


def run_from(kind, op, first):
    """The sweep's trials from `first` on: (trials, what ended it), where a hang ends it with
    every thread's stack and a process that does not end by itself with "did not exit"."""
    proc = subprocess.Popen([sys.executable, os.path.join(TESTS, "life_sweep.py"), kind, op, str(SEED),
                             str(moments(op)), str(first)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, cwd=TESTS)
    trials, lines, began = [], [], None
    for line in proc.stdout:
        lines.append(line)
        if line.startswith("BEGIN "):
            began = int(line.split()[1])
        elif line.startswith("TRIAL "):
            trials.append(json.loads(line[6:]))
            began = None
        elif line.startswith("DONE"):
            break
    try:
        # a process that does not end by itself prints every thread's stack and ends (life_sweep.py)
        rest, _ = proc.communicate(timeout=2 * EXIT)
        lines += rest.splitlines(keepends=True)
        end = None if proc.returncode == 0 and lines[-1:] == ["DONE\n"] else "".join(lines[-60:])
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        end = "did not end after its last trial"
    if began is not None:
        trials.append({"k": began, "faults": ["hung:\n" + "".join(lines[-80:])]})
    return trials, end


@pytest.mark.parametrize("kind, op", PAIRS)
def test_an_interrupted_ending_leaves_it_whole_or_ended(kind, op):
    if sweep.KINDS[kind].netns and netns.unavailable():
        netns.cannot_run(netns.unavailable())
    trials, first = [], 0
    for _ in range(8):  # a hung trial ends its process: the sweep goes on after it
        got, end = run_from(kind, op, first)
        trials += got
        if not got or not any(f.startswith("hung:") for f in got[-1]["faults"]):
            break
        first = got[-1]["k"] + 1
    faulty = [t for t in trials if t["faults"]]
    states = {s: sum(t.get("state") == s for t in trials) for s in ("whole", "ended")}
    print("%s %s: %d moments, %s" % (kind, op, len(trials), states))
    assert not faulty and end is None, json.dumps(faulty, indent=1) + "\n" + str(end)
