"""What the benchmarks share: the `--quick` switch, timing in interleaved rounds, and the measuring
rule (`interleaved`, `stmt_interleaved`, `ratio`, `compare`; bench/benchkit.hpp for the C++ programs).

The machines that run these are shared: a slow stretch of a few hundred milliseconds can fall on
one side of a comparison only. So the candidates of a comparison are timed in turns, round after
round, and each keeps its best (or median) round; a ratio then compares like with like.
"""
import argparse
import atexit
import os
import random
import re
import shutil
import subprocess
import statistics
import sys
import threading
import time
import timeit


def _no_threads_left():
    """A benchmark ends with the threads it started: a timer or stream thread still running
    after it is the fault of what it measured, and fails the run."""
    others = [t for t in threading.enumerate() if t is not threading.main_thread()]
    for t in others:
        t.join(2)
    left = [t.name for t in others if t.is_alive()]
    if left:
        print("threads left running: %s" % ", ".join(left), file=sys.stderr)
        sys.stderr.flush()
        os._exit(1)


def parser(doc):
    """An argument parser with --quick (a short run, as CI makes it). A benchmark that takes its
    arguments here is also checked for threads left running when it ends."""
    atexit.register(_no_threads_left)
    p = argparse.ArgumentParser(description=(doc or "").strip().splitlines()[0] if doc else None)
    p.add_argument("--quick", action="store_true", help="a short run of a few seconds at most")
    return p


def rounds(fns, number, repeat):
    """Seconds per call of each function in `fns` (a dict name -> callable of no argument or a
    statement text with `env`), one list of `repeat` rounds per name, the names timed in turn
    (round_orders)."""
    out = {name: [] for name in fns}
    for order in round_orders(fns, repeat):
        for name in order:
            fn = fns[name]
            start = time.perf_counter()
            for _ in range(number):
                fn()
            out[name].append((time.perf_counter() - start) / number)
    return out


def stmt_rounds(stmts, env, repeat, seconds=0.002):
    """The same for statement texts run by timeit in `env` (no loop overhead of a Python call).
    Each statement runs as many times as fill about `seconds` per round, so that every round of
    every statement has the same chance to be cut by the scheduler on a busy machine."""
    timers = {name: timeit.Timer(s, globals=env) for name, s in stmts.items()}
    numbers = {}
    for name, t in timers.items():
        t.timeit(1000)
        numbers[name] = max(100, int(seconds * 1000 / max(t.timeit(1000), 1e-9)))
    out = {name: [] for name in stmts}
    for order in round_orders(stmts, repeat):
        for name in order:
            t = timers[name]
            out[name].append(t.timeit(numbers[name]) / numbers[name])
    return out


def best(r):
    return {name: min(v) for name, v in r.items()}


def median(r):
    return {name: statistics.median(v) for name, v in r.items()}


# --- the measuring rule of the network and serial benchmarks --------------------------------------
#
# A virtual machine's idle CPUs sleep: a round trip to a peer costs several times more on a quiet
# machine than on a busy one, and a mean over a block of calls, or the best of a few blocks,
# follows that state. The median of single calls taken in turn with their reference does not:
# both candidates meet the same state call by call. CPU time per call (process_time) is printed
# beside it, as it does not count the time the process sleeps at all.

class Timing:
    """Per-call wall and CPU seconds of one candidate, one value per round."""

    def __init__(self, name):
        self.name = name
        self.wall = []
        self.cpu = []

    @property
    def median(self):
        return statistics.median(self.wall)

    @property
    def p90(self):
        s = sorted(self.wall)
        return s[min(len(s) - 1, int(0.9 * len(s)))]

    @property
    def cpu_median(self):
        return statistics.median(self.cpu)

    def text(self, unit=1e6):
        """"12.3 us (p90 15.0, cpu 8.1)": the per-call median, its p90 and the CPU time."""
        return "%.1f us (p90 %.1f, cpu %.1f)" % (self.median * unit, self.p90 * unit, self.cpu_median * unit)


def round_orders(names, rounds, seed=1):
    """The order of the candidates in each round. Two alternate; three or more are shuffled anew
    each round (with a fixed seed, so that runs compare): a rotation would keep each candidate
    behind the same one (A B C, B C A, C A B: A always follows C), and so in the cache and
    branch state that one leaves."""
    names = list(names)
    if len(names) < 3:
        for r in range(rounds):
            yield names if r % 2 == 0 else names[::-1]
        return
    rng = random.Random(seed)
    for _ in range(rounds):
        order = names[:]
        rng.shuffle(order)
        yield order


_FLUSH = []


def flush_caches():
    """Evicts this core's own caches (L1, L2: a few MiB) by copying 8 MiB: what a call meets after
    a pause in which other work ran. A shared last-level cache of hundreds of MiB is out of reach."""
    if not _FLUSH:
        _FLUSH.extend((bytearray(8 << 20), bytes(range(256)) * (8 << 12)))
    _FLUSH[0][:] = _FLUSH[1]


def interleaved(fns, rounds, per_round=1, warmup=20, between=None):
    """Times the candidates of `fns` (a dict name -> callable of no argument) in turns: each round
    makes `per_round` calls of every candidate, the order of the candidates changing from round to
    round (round_orders), so that no candidate always follows the same one. `between`, when given,
    runs untimed before each timed block (such as a flush of the caches). `per_round` may also be a dict
    name -> calls, to give candidates of unlike cost rounds of like length. Returns
    name -> Timing (per call)."""
    names = list(fns)
    for name in names:
        for _ in range(warmup):
            fns[name]()
    out = {name: Timing(name) for name in names}
    perf, cpu = time.perf_counter, time.process_time
    for order in round_orders(names, rounds):
        for name in order:
            fn = fns[name]
            n = per_round[name] if isinstance(per_round, dict) else per_round
            if between is not None:
                between()
            c0 = cpu()
            t0 = perf()
            for _ in range(n):
                fn()
            t1 = perf()
            c1 = cpu()
            out[name].wall.append((t1 - t0) / n)
            out[name].cpu.append((c1 - c0) / n)
    return out


def ratio(ours, ref, cpu=False):
    """The median of the per-round ratios ours / ref of two Timings taken in the same rounds.

    A ratio of two medians lets a slow stretch that fell on a few rounds of one candidate move
    the figure; the ratio of each round compares two candidates timed a moment apart, under the
    same state of the machine, and its median drops the rounds a stretch cut unevenly."""
    a, b = (ours.cpu, ref.cpu) if cpu else (ours.wall, ref.wall)
    return statistics.median(x / y for x, y in zip(a, b) if y > 0)


# Wall time of a round trip through an idle peer includes the wake-up of a sleeping CPU (80-100 us
# on a quiet virtual machine, 10-15 us on a busy one), in both candidates alike: it compresses the
# wall ratio on a quiet machine. CPU time does not count it, so that ratio is the one judged.
IDLE_BOUND = "wall ratio bound to the machine's idle state; judged: cpu"
# A pause in both candidates (a master's 1 ms after sending) holds most of their wall time and
# pulls the wall ratio towards 1 whatever the work costs; CPU time does not count the pause.
PAUSE_BOUND = "wall ratio held near 1 by the pause in both; judged: cpu"


def compare(label, ours, ref, what, indent="  ", idle_bound=False, aim=None):
    """One line: the candidate, its reference, the time ratio (ours / reference, wall and CPU, each
    the median of per-round ratios) and what the figure compares. With `idle_bound`, the CPU ratio
    is the judged one and comes first; `idle_bound` may be the text that says why (IDLE_BOUND when
    it is True). With `aim` (the highest ratio that meets it), the judged ratio is followed by the
    aim and this run's verdict."""
    w, c = ratio(ours, ref), ratio(ours, ref, cpu=True)
    judged = c if idle_bound else w
    if idle_bound:
        figures = "ours/ref cpu %.2fx (wall %.2fx)" % (c, w)
        what = what + "; " + (idle_bound if isinstance(idle_bound, str) else IDLE_BOUND)
    else:
        figures = "ours/ref %.2fx (cpu %.2fx)" % (w, c)
    if aim is not None:
        figures += " " + ratio_aim(judged, aim)
    print("%s%s: %s  vs  %s  ->  %s   [%s]" % (indent, label, ours.text(), ref.text(), figures, what))
    sys.stdout.flush()
    return judged


def stmt_interleaved(stmts, env, rounds, seconds=0.001):
    """`interleaved` for statement texts run by timeit in `env` (no loop overhead of a Python call):
    each round runs every statement as many times as fill about `seconds`, the order of the
    statements changing from round to round (round_orders). Returns name -> Timing (per statement run)."""
    timers = {name: timeit.Timer(s, globals=env) for name, s in stmts.items()}
    numbers = {}
    for name, t in timers.items():
        t.timeit(1000)
        numbers[name] = max(50, int(seconds * 1000 / max(t.timeit(1000), 1e-9)))
    names = list(stmts)
    out = {name: Timing(name) for name in names}
    cpu = time.process_time
    for order in round_orders(names, rounds):
        for name in order:
            n = numbers[name]
            c0 = cpu()
            w = timers[name].timeit(n)
            c1 = cpu()
            out[name].wall.append(w / n)
            out[name].cpu.append((c1 - c0) / n)
    return out


def verdict(ok):
    """What a line says of its printed aim in this run: a miss is said where it happens."""
    return "met" if ok else "MISSED in this run"


def aim_text(ok, aim, word="aim"):
    """A printed aim with this run's verdict: "(aim <= 60 us: met)", "(target <= 1.30: MISSED in this run)"."""
    return "(%s %s: %s)" % (word, aim, verdict(ok))


def ratio_aim(figure, aim, word="aim"):
    """The aim of a ratio with this run's verdict: "(aim <= 1.00x: met)"; printed with two
    decimals, it is judged as printed (1.004x meets 1.00x)."""
    return aim_text(round(figure, 2) <= aim, "<= %.2fx" % aim, word)


def ruz_request(data, confCode):
    """The request as bytes and the code its answer must carry, as a RUZ `_processRUZ` takes them."""
    if isinstance(data, str):
        data = bytes.fromhex(data)
    if confCode is None:
        return data, data[3]
    if isinstance(confCode, str):
        return data, bytes.fromhex(confCode)[0]
    return data, confCode


def instructions_per_run(setup, stmt, runs=(2000, 12000), share_of=None):
    """Instructions per run of `stmt` (after `setup`, both Python source) counted by callgrind: the
    same program run twice with a different number of runs, the difference divided by the runs
    added (start-up, imports and set-up cancel out). A figure that the machine's load does not
    move. With `share_of` (a text in the path of a shared object), also the part of it spent in
    that object's own code: (total, part). None when valgrind is missing or a run fails."""
    if not shutil.which("valgrind"):
        return None
    import tempfile
    totals, parts = [], []
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg")
        for n in runs:
            code = "%s\nimport itertools\nfor _ in itertools.repeat(None, %d):\n    %s\n" % (setup, n, stmt)
            r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable, "-c",
                                code], env=dict(os.environ, PYTHONHASHSEED="0"), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
            m = re.search(r"Collected : (\d+)", r.stderr)
            if r.returncode != 0 or not m:
                return None
            totals.append(int(m.group(1)))
            if share_of:
                a = subprocess.run(["callgrind_annotate", "--threshold=100", out], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True).stdout
                parts.append(sum(int(m.group(1).replace(",", ""))
                                 for m in re.finditer(r"^\s*([\d,]+) \([^)]*\)\s+\S.*\[(.*)\]$", a, re.M)
                                 if share_of in m.group(2)))
    per = (totals[1] - totals[0]) / (runs[1] - runs[0])
    if share_of:
        return per, (parts[1] - parts[0]) / (runs[1] - runs[0])
    return per
