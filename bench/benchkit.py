"""What the benchmarks share: the `--quick` switch and timing in interleaved rounds.

The machines that run these are shared: a slow stretch of a few hundred milliseconds can fall on
one side of a comparison only. So the candidates of a comparison are timed in turns, round after
round, and each keeps its best (or median) round; a ratio then compares like with like.
"""
import argparse
import atexit
import os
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
    statement text with `env`), one list of `repeat` rounds per name, the names timed in turn."""
    out = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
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
    for _ in range(repeat):
        for name, t in timers.items():
            out[name].append(t.timeit(numbers[name]) / numbers[name])
    return out


def best(r):
    return {name: min(v) for name, v in r.items()}


def median(r):
    return {name: statistics.median(v) for name, v in r.items()}
