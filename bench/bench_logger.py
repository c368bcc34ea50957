"""Logger benchmark: our Logger against a lean pure-Python logger with the same rules, which checks
the level before it does anything else, as a good Python programmer writes it.

Prints, for each case, the time per call of both and the ratio (Python time / our time):
  - a suppressed level call, logger.debug("%s %s", 1, b"x") on a level-0 logger (target: >= 1x),
    and the same
    against the standard library's logging.Logger with the level off (the library reference);
  - a printed line to a null sink (target: >= 1x, i.e. no slower);
  - the memory the suppressed call allocates, measured with tracemalloc (target: nothing).
The candidates are timed in turns, in rounds of about a millisecond; a figure is the median of its
rounds, a ratio the median of the per-round ratios (wall, and CPU beside it).

Run: python bench/bench_logger.py [--quick]
"""

import datetime
import gc
import itertools
import logging
import os
import sys
import tracemalloc

from benchkit import aim_text, parser, ratio, stmt_interleaved

from orvelle.base import Marrowby


class PyLogger:
    """The same rules, written in Python: the level is checked first."""

    def __init__(self, logLevel, prefix=""):
        self._logLevel = logLevel
        self._printDate = True
        self._prefix = prefix
        self.setSecondsDecimals(1)

    def setPrefix(self, label):
        self._prefix = " " + label

    def setSecondsDecimals(self, decimals):
        if decimals < 0:
            raise ValueError("number of seconds decimals must not be negative")
        self._printSecDecimals = decimals
        if decimals:
            self._dateformat = "%.2d:%.2d:%.2d.%." + str(decimals) + "d"
            self._decimalsscale = 10 ** (6 - decimals)
        else:
            self._dateformat = "%H:%M:%S"

    def log(self, level, head, msg, *args):
        if self._logLevel < level:
            return
        if not self._printDate:
            stamp = ""
        elif self._printSecDecimals:
            now = datetime.datetime.now()
            stamp = self._dateformat % (now.hour, now.minute, now.second,
                                        int(now.microsecond / self._decimalsscale))
        else:
            stamp = datetime.datetime.now().strftime(self._dateformat)
        line = "[" + stamp + self._prefix + "] " + head + (msg % args)
        out = sys.stdout
        if out is not None:
            out.write(line + "\n")

    def info(self, msg, *args):
        if self._logLevel >= 3:
            self.log(3, "INFO: ", msg, *args)

    def debug(self, msg, *args):
        if self._logLevel >= 9:
            self.log(9, "DEBUG: ", msg, *args)


def per_call(stmts, env, rounds):
    """ns per call of each statement (the median of rounds in turns), and a function giving the
    ratio ref / ours as the median of the per-round ratios, wall or CPU."""
    t = stmt_interleaved(stmts, env, rounds)
    ns = {k: v.median * 1e9 for k, v in t.items()}
    return ns, lambda ref, cpu=False: 1 / ratio(t["ours"], t[ref], cpu)


def allocated_by(fn, n=20000):
    """Bytes still held by the allocator after n calls, beyond an empty loop's share.

    Small tuples, floats, dicts and lists come from free lists that tracemalloc does not see;
    they are drained first, so an object made per call shows up here."""
    hold = []
    for size in range(1, 20):
        hold.extend(tuple([object()] * size) for _ in range(2100))
    hold.extend([[] for _ in range(200)] + [{} for _ in range(200)] + [float(i) + 0.5 for i in range(300)])

    def run(f):
        it = itertools.repeat(None, n)
        gc.collect()
        tracemalloc.start()
        try:
            tracemalloc.reset_peak()
            before = tracemalloc.get_traced_memory()[0]
            for _ in it:
                f()
            cur, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        return max(cur, peak) - before

    base = run(lambda: None)
    used = run(fn)
    del hold
    return max(0, used - base)


def main():
    args = parser(__doc__).parse_args()
    rounds = 201 if args.quick else 1001
    ours0, py0 = Marrowby.Logger(0), PyLogger(0)
    ours3, py3 = Marrowby.Logger(3), PyLogger(3)
    std = logging.getLogger("bench_logger")
    std.setLevel(logging.INFO)
    std.propagate = False
    env = {"ours0": ours0, "py0": py0, "ours3": ours3, "py3": py3, "std": std}

    print("Logger benchmark (ns per call, medians of %d rounds in turns; ratio = Python / ours, the median"
          " of the per-round ratios)" % rounds)

    t, r = per_call({"ours": 'ours0.debug("%s %s", 1, b"x")', "py": 'py0.debug("%s %s", 1, b"x")',
                     "std": 'std.debug("%s %s", 1, b"x")'}, env, rounds)
    print("  suppressed debug():  ours %7.1f ns   lean Python %7.1f ns   ratio %5.2fx (cpu %.2fx)  %s"
          % (t["ours"], t["py"], r("py"), r("py", True), aim_text(r("py") >= 1, ">= 1x", "target")))
    print("                       logging.Logger %7.1f ns (level off)     ratio %5.2fx (cpu %.2fx)  (library reference)"
          % (t["std"], r("std"), r("std", True)))

    # Printed line into a null sink.
    saved = sys.stdout
    sink = open(os.devnull, "w")
    sys.stdout = sink
    try:
        t, r = per_call({"ours": 'ours3.info("Port %s ready: %r", 2, b"x")',
                         "py": 'py3.info("Port %s ready: %r", 2, b"x")'}, env, rounds)
    finally:
        sys.stdout = saved
        sink.close()
    print("  printed info() line: ours %7.1f ns   lean Python %7.1f ns   ratio %5.2fx (cpu %.2fx)  %s"
          % (t["ours"], t["py"], r("py"), r("py", True), aim_text(r("py") >= 1, ">= 1x", "target")))

    a_ours = allocated_by(lambda: ours0.debug("%s %s", 1, b"x"))
    a_py = allocated_by(lambda: py0.debug("%s %s", 1, b"x"))
    print("  suppressed debug() allocates: ours %d bytes, lean Python %d bytes (per 20000 calls, "
          "beyond an empty loop)  %s" % (a_ours, a_py, aim_text(a_ours == 0, "nothing", "target")))


if __name__ == "__main__":
    main()
