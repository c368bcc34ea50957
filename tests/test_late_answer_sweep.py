"""A peer that answers one read late (just past, twice and three times the time a request waits for
its answer; once, on every send of it, or twice 30 ms apart), or answers a read on a link in step
again after the next request was written, on every master kind whose peer can, and twenty reads of
the same and another port right after it: each returns its own value or an error (or, for the
copy on a link in step, the case docs/late-answers.md names), and from the third read after the late one on
all are right again.

Each master kind runs tests/late_answer_sweep.py in a process of its own (the network kinds in a
network namespace of their own); see that script for the details. The time-outs are short, so a
kind takes a few seconds a trial.

ORVELLE_SWEEP_TRIALS sets the trials per kind (2 by default; each trial is one late answer of
each factor), ORVELLE_SWEEP_SEED the seed (1), as for the interrupt sweep.
"""

import json
import os
import subprocess
import sys

import pytest

import late_answer_sweep as sweep
import netns

TESTS = os.path.dirname(os.path.abspath(__file__))
TRIALS = int(os.environ.get("ORVELLE_SWEEP_TRIALS", "2"))
SEED = int(os.environ.get("ORVELLE_SWEEP_SEED", "1"))
SANITIZED = os.environ.get("ORVELLE_TEST_SANITIZED") == "1"


@pytest.mark.parametrize("kind", sorted(sweep.KINDS))
def test_late_answer(kind):
    if sweep.KINDS[kind].netns and netns.unavailable():
        netns.cannot_run(netns.unavailable())
    timeout = (90 + 60 * TRIALS) * (3 if SANITIZED else 1)
    try:
        p = subprocess.run([sys.executable, os.path.join(TESTS, "late_answer_sweep.py"), kind, str(SEED),
                            str(TRIALS)], capture_output=True, text=True, timeout=timeout, cwd=TESTS)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the late-answer sweep of %s hung; output so far: %r %r" % (kind, e.stdout, e.stderr))
    reports = [line[7:] for line in p.stdout.splitlines() if line.startswith("REPORT ")]
    assert p.returncode == 0 and reports, p.stdout + p.stderr
    report = json.loads(reports[-1])
    print("%s: %s" % (kind, json.dumps(report["figures"])))
    assert report["faults"] == [], json.dumps(report["faults"] + report["trials"], indent=1)


def test_the_named_case_is_judged_by_when_the_answer_came():
    # a peer made late by a busy machine: an answer planned within the wait came after it (and one
    # planned after it came within): the sweep judges by what happened
    k = sweep.RuzUsb()
    k.reset_timing()
    k.asked_now()
    k.answered = k.asked[-1] + 2.2 * k.bound
    assert k.beyond("once", 1.94)
    k.answered = k.asked[-1] + 1.9 * k.bound
    assert not k.beyond("once", 2.06)


A, B = sweep.A, sweep.B
ASKED = [(A, 24), (B, 39), (A, 85), (A, 68), (B, 75), (A, 87), (B, 36), (A, 40), (A, 41)]
OWN = [sweep.tag(p, i) for p, i in ASKED]


def judged(kind, values, took=1.2, pattern="twice", late=1.044):
    """judge() of reads of ASKED that returned `values`, read 0 its own after `took` times the time
    the peer held its answer back, the late answer having come well within the next request's wait."""
    k = kind()
    k.reset_timing()
    k.asked, k.answered = [0.0], 0.3 * k.bound
    reads = [[p, i, "right" if sweep.tag(p, i) == v else "wrong", 0.01, v] for (p, i), v in zip(ASKED, values)]
    reads[0][3] = took * late * k.bound
    return sweep.judge(k, pattern, late, ASKED, reads)


def shifted(**wrong):
    values = list(OWN)
    for n, v in wrong.items():
        values[int(n[1:])] = v
    return values


def test_a_second_answer_after_a_late_read_that_came_in_time_is_a_copy_on_a_link_in_step():
    # a starved run: the host's wait was as late as the peer, so the late read took its answer, and
    # the second answer 30 ms behind it was read 4's value, read 4's own read 5's: the case
    # docs/late-answers.md names, not a fault; the same values after a late read that failed are one
    asked = [(0, 24), (1, 39), (1, 85), (0, 68), (1, 75), (0, 87), (1, 36)]
    values = [b"p0-i24", b"p1-i39", b"p1-i85", b"p0-i68", b"p0-i24", b"p1-i75", b"p1-i36"]
    k = sweep.IfmUsb()
    k.reset_timing()
    k.asked, k.answered = [0.0], 1.875 * k.bound  # the bound is longer on a sanitizer build
    for first, faults in (("right", 0), ("Timeout", 2)):
        reads = [[p, i, "wrong" if sweep.tag(p, i) != v else "right", 1.75 * k.bound, v]
                 for (p, i), v in zip(asked, values)]
        reads[0][2] = first
        got_faults, named = sweep.judge(k, "twice", 1.044, asked, reads)
        assert len(got_faults) == faults and len(named) == 2 - faults, (first, got_faults, named)


@pytest.mark.parametrize("read_1_answered, values, faults", [
    # read 1 waited behind both answers of the late read (every send, three times late, on a slow
    # sanitizer build): its answers came later than its wait, and read 4 took one
    (3.551, [b"p0-i24", b"p0-i24", b"p0-i40", b"p1-i30", b"p0-i80"], 0),
    # the same value when they came within the wait, which should have dropped them
    (2.4, [b"p0-i24", b"p0-i24", b"p0-i40", b"p1-i30", b"p0-i80"], 1),
    # an answer of port A never explains a port B read's value
    (3.551, [b"p0-i24", b"p0-i24", b"p0-i72", b"p0-i40", b"p0-i80"], 1),
])
def test_an_answer_held_behind_the_late_one_begins_a_chain_only_when_it_came_after_its_wait(
        read_1_answered, values, faults):
    k = sweep.RuzEth()
    k.reset_timing()
    b = k.bound  # two sends a request, half of it each
    k.asked, k.answered = [0.0, 0.5 * b], 3.55 * b
    k.reads_seen = {(0, 40): [[1.5 * b, 2 * b], [read_1_answered * b, read_1_answered * b + 0.001]]}
    asked = [(0, 24), (0, 40), (0, 86), (0, 58), (0, 72), (1, 30), (0, 80)]
    reads = [[0, 24, "TimeoutError", b, None], [0, 40, "TimeoutError", 1.5 * b, None]]
    reads += [[p, i, "right" if sweep.tag(p, i) == v else "wrong", 0.01, v] for (p, i), v in zip(asked[2:], values)]
    got, named = sweep.judge(k, "every send", 3.05, asked, reads)
    assert len(got) == faults, (got, named)


def held_rows(seen, rows, late=3.08, pattern="twice", answered=3.0875):
    """judge() of a RUZ Ethernet trial: `seen` the peer's stamps of the reads behind the late one,
    in bounds after the late read's first send; `rows` (port, index, the (port, index) whose value
    it returned, or None: it timed out)."""
    k = sweep.RuzEth()
    k.reset_timing()
    b = k.bound
    k.asked, k.answered = [0.0, 0.505 * b], answered * b
    k.reads_seen = {key: [[s * b for s in sends], [a * b for a in answers]] for key, (sends, answers) in seen.items()}
    asked = [(0, 24)] + [(p, i) for p, i, _ in rows]
    reads = [[0, 24, "TimeoutError", b, None]]
    for p, i, got in rows:
        if got is None:
            reads.append([p, i, "TimeoutError", b, None])
        else:
            got = sweep.tag(*got)
            reads.append([p, i, "right" if got == sweep.tag(p, i) else "wrong", 0.01, got])
    return sweep.judge(k, pattern, late, asked, reads)


# read 1 (port 1) timed out; both its answers came after its wait, 7 ms later the answer of read 2,
# the first read after it (in doubt), which the library must take in place of read 1's
HELD = {(1, 42): ((1.5075, 2.0125), (3.09, 3.0925))}


@pytest.mark.parametrize("case, seen, rows, faults", [
    # the shape of a library without its look for a following answer (seen on RUZ Ethernet, plain
    # build): read 2, in doubt, returned read 1's value although its own came right behind it
    ("followed at once", {**HELD, (1, 38): ((3.0125,), (3.095,))},
     [(1, 42, None), (1, 38, (1, 42)), (0, 41, (0, 41)), (1, 27, (1, 27))], 1),
    # the same when read 2's own answer came well after (nothing to follow): named
    ("own answer long after", {**HELD, (1, 38): ((3.0125,), (4.5,))},
     [(1, 42, None), (1, 38, (1, 42)), (0, 41, (0, 41)), (1, 27, (1, 27))], 0),
    # read 1's answers just within its wait (it ended 1 b after the last send): the wait drops them
    ("just within the wait", {(1, 42): ((1.5075, 2.0125), (2.95, 2.96))},
     [(1, 42, None), (0, 50, (0, 50)), (1, 38, (1, 42)), (1, 27, (1, 27))], 1),
    # two answers held behind, three reads with read 1's value: one too many
    ("three reads, two answers", HELD,
     [(1, 42, None), (0, 50, (0, 50)), (1, 38, (1, 42)), (1, 39, (1, 42)), (1, 40, (1, 42)), (0, 51, (0, 51))], 1),
    # read 1 took one of its answers itself (a starved host's wait ran long): only one is left
    ("the read took one", HELD,
     [(1, 42, (1, 42)), (0, 50, (0, 50)), (1, 38, (1, 42)), (1, 39, (1, 42)), (0, 51, (0, 51))], 1),
])
def test_an_answer_held_behind_begins_no_more_chains_than_the_rules_leave(case, seen, rows, faults):
    got, named = held_rows(seen, rows)
    assert len(got) == faults, (case, got, named)


@pytest.mark.parametrize("kind", [sweep.IfmUsb, sweep.RuzUsb, sweep.RuzEth])
@pytest.mark.parametrize("case, values, took, faults", [
    # the copy taken by read 2 (port A), read 2's own answer by read 3, which ends the chain
    ("a chain of its port", shifted(r2=OWN[0], r3=OWN[2]), 1.2, 0),
    # no copy of the late answer returns the value of a read three before it
    ("an older read's value", shifted(r7=OWN[3]), 1.2, 1),
    # one copy, two reads with the late read's value
    ("two copies", shifted(r3=OWN[0], r7=OWN[0]), 1.2, 1),
    # read 3 returns read 2's value (both port A, one after the other) with no copy before it
    ("a shift that no copy began", shifted(r3=OWN[2]), 1.2, 1),
    # read 5 after read 3 (port A) returned its own: the chain was over
    ("a chain that ended", shifted(r2=OWN[0], r5=OWN[3]), 1.2, 1),
    # read 0 "right" sooner than the peer answered: an answer left over from before, no copy of it
    ("read 0 right too soon", shifted(r2=OWN[0], r3=OWN[2]), 0.01, 2),
])
def test_the_named_copy_is_one_chain_of_reads_that_ends(kind, case, values, took, faults):
    got, named = judged(kind, values, took=took)
    assert len(got) == faults, (case, got, named)


@pytest.mark.parametrize("kind", [sweep.RuzUsb, sweep.RuzEth])
def test_on_ruz_a_copy_of_port_a_never_explains_a_wrong_value_of_port_b(kind):
    # the copy names port A: a port B read returning an earlier port B read's value is no copy
    got, named = judged(kind, shifted(r6=OWN[4]))
    assert got, named


class _Refused(Exception):
    pass


class _RefusingMaster:
    """A master whose late read is refused before anything is written, the rest answered."""

    def read(self, port, index):
        if (port, index) == (A, 24):
            raise _Refused("not connected")
        return sweep.tag(port, index)


@pytest.mark.parametrize("kind", [sweep.RuzUsb, sweep.IfmUsb])
def test_a_late_read_that_never_reaches_the_peer_does_not_hold_the_trial(kind, monkeypatch):
    # the peer never saw the late read, so it holds nothing back: the trial goes on at once
    import random
    import types

    monkeypatch.setattr(sweep, "M", types.SimpleNamespace(DeruvozaException=_Refused), raising=False)
    monkeypatch.setattr(sweep.Kind.wait_written, "__defaults__", (2.0,))
    k = kind()
    k.fake = types.SimpleNamespace(script=[])
    seen = sweep.trial(k, _RefusingMaster(), "twice", 1.05, random.Random(1))
    assert seen["reads"][0][2] == "_Refused" and seen["faults"] == []
