"""Process data stream benchmark: our stream reader and timer tick against the same loop written
in Python (the reference), measured in the same run, on one core.

Prints:
  - timed reading on the real stream timer: interval jitter at 10 ms (target: p99 <= 2 ms) and
    the sample rate at 1 ms with the stream file on (target: >= 900 samples/s);
  - draining queued hardware samples into table and file (target: >= 100,000 samples/s), and a
    counted stream of 100,000 samples against an uncounted one (target: counted <= 2x uncounted);
  - the memory each stored row takes (the table keeps every row until the next start).

Run: python bench/bench_streams.py [--quick]
"""

import collections
import datetime
import gc
import os
import sys
import tempfile
import time
import tracemalloc

from benchkit import parser

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from stream_doubles import StreamMaster, Zoru  # noqa: E402

N_DRAIN = 100_000


class BenchMaster(StreamMaster):
    """Hardware samples from a deque (no queue locking), timed reads stamped when they happen."""

    def __init__(self):
        super().__init__(address="bench")
        self.pending = collections.deque()
        self.readTimes = []

    def feed(self, *samples):
        self.pending.extend(samples)

    def streamProcessDataStopCmd(self):
        self.pending.append(None)

    def _hasData(self):
        return bool(self.pending), None

    def parseStreamProcessDataCmd(self, data, finish):
        return self.pending.popleft() if self.pending else None

    def readProcessData(self, ports, stat, noLock=False):
        self.readTimes.append(time.perf_counter())
        return b"\x01\xab"


class PyMaster(BenchMaster):
    """The reference: the reader and the tick written in Python, step by step as the driver
    defines them (the row count asked of the table per sample, as `len(rows)`)."""

    def readStreamProcessData(self, finish=False):
        n = 0
        t = self._pdStartTime
        tdelta = self._pdDelta
        maxnum = self._pdMaxNum
        while True:
            if self._pdTimedReading:
                t = datetime.datetime.now()
                retPD = self.readProcessData(self._pdPort, self._getStat(self._pdPort), noLock=True)
            else:
                avail, data = self._hasData()
                if not avail and not finish:
                    break
                retPD = self.parseStreamProcessDataCmd(data, finish)
                if retPD is None:
                    break
            if maxnum == 0 or len(self._pdTable.rows) < maxnum:
                v = self._pdZoru._parseProcessDataIn(retPD) if self._pdZoru else retPD
                if self._pdFile:
                    if self._pdZoru:
                        fields = list(v.values()) if isinstance(v, dict) else [v]
                    else:
                        fields = [M.toHexDelim(v, " ")]
                    self._pdWriter.writerow([t.strftime(self._pdTimeFormat)] + fields)
                if self._pdZoru and isinstance(v, dict):
                    self._pdTable.add_row([t] + list(v.values()))
                else:
                    self._pdTable.add_row([t, v])
                t = t + tdelta
                n += 1
            if self._pdTimedReading:
                break
        self._pdStartTime = datetime.datetime.now()
        return n

    def _pdStreamTimerCallback(self):
        logger = M.CommonDriverManager.zoru._logger
        try:
            if not self._commThreadLock.acquire(True, 1):
                raise M.DriverException("Failed to get lock")
            try:
                n = self.readStreamProcessData()
            finally:
                self._commThreadLock.release()
        except Exception as e:
            trace = "" if logger._logLevel < 9 else M.format_exception(e)
            logger.error("PD stream callback error: %s%s", e.args[0] if e.args else type(e).__name__, trace)
            return
        logger.debugPeriodic("PD stream callback triggered: %s (%s processed)", self.address, n)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def timed_stream(cls, sample_ms, seconds, path):
    m = cls()
    m.streamProcessDataStart(1, path, sample_ms, timedSampling=True, format="%H:%M:%S.%f")
    time.sleep(seconds)
    m.streamProcessDataStop()
    times = m.readTimes
    intervals = [(b - a) * 1000 for a, b in zip(times, times[1:])]
    rate = (len(times) - 1) / (times[-1] - times[0]) if len(times) > 1 else 0.0
    return intervals, rate


def drain(cls, n, path, counted):
    m = cls()
    m.streamProcessDataStart(1, path, 100, format="%H:%M:%S.%f")
    m._pdTimer.cancel()  # the benchmark reads by itself
    if counted:
        m._pdMaxNum = n
    m.feed(*(b"\x01\xab" for _ in range(n)))
    gc.collect()
    t0 = time.perf_counter()
    got = m.readStreamProcessData()
    dt = time.perf_counter() - t0
    assert got == n, got
    m.streamProcessDataStop()
    return dt


def tick_cost(cls, n=20_000, path=None):
    """Microseconds per direct tick of a timed-reading stream (lock, one read, row, line)."""
    m = cls()
    m.streamProcessDataStart(1, path, 1000, timedSampling=True, format="%H:%M:%S.%f")
    m._pdTimer.cancel()
    tick = m._pdStreamTimerCallback
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(n // 5):
            tick()
        best = min(best, (time.perf_counter() - t0) / (n // 5))
    m.streamProcessDataStop()
    return best * 1e6


def bytes_per_row(n=50_000):
    m = BenchMaster()
    m.streamProcessDataStart(1, None, 100)
    m._pdTimer.cancel()
    # every sample a bytes object of its own, made while reading, as a master's parser makes it
    m.parseStreamProcessDataCmd = lambda data, finish: (m.pending.popleft() or 0).to_bytes(2, "big") if m.pending else None
    m.feed(*range(n))
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    m.readStreamProcessData()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    rows = len(m._pdTable.rows)
    m.streamProcessDataStop()
    return (after - before) / rows


def main():
    quick = parser(__doc__).parse_args().quick
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    M.CommonDriverManager.zoru = Zoru(M.Logger(0))
    with tempfile.TemporaryDirectory() as tmp:
        run(os.path.join(tmp, "stream.txt"), quick)


def run(path, quick):
    global N_DRAIN
    scale = 0.1 if quick else 1.0
    N_DRAIN = int(N_DRAIN * scale)

    print("Timed reading on the stream timer (file on, one core)")
    for name, cls in (("ours", BenchMaster), ("Python", PyMaster)):
        intervals, _ = timed_stream(cls, 10, 5.0 * scale, path)
        jitter = [abs(i - 10) for i in intervals]
        print("  10 ms, %-6s: %4d intervals, jitter p50 %.3f ms, p99 %.3f ms, max %.3f ms"
              % (name, len(intervals), percentile(jitter, 50), percentile(jitter, 99), max(jitter)))
    costs = {name: tick_cost(cls, int(20_000 * scale), path=path) for name, cls in (("ours", BenchMaster), ("Python", PyMaster))}
    print("  one tick, direct : ours %.2f us, Python %.2f us, ratio %.2fx"
          % (costs["ours"], costs["Python"], costs["Python"] / costs["ours"]))
    rates = {}
    for name, cls in (("ours", BenchMaster), ("Python", PyMaster)):
        _, rates[name] = timed_stream(cls, 1, 3.0 * scale, path)
        print("   1 ms, %-6s: %6.0f samples/s" % (name, rates[name]))
    print("   1 ms rate ratio (ours / Python): %.2fx" % (rates["ours"] / rates["Python"]))

    print("Draining %d queued hardware samples into table and file" % N_DRAIN)
    ours = min(drain(BenchMaster, N_DRAIN, path, False) for _ in range(3))
    ref = min(drain(PyMaster, N_DRAIN, path, False) for _ in range(3))
    print("  uncounted, ours  : %8.0f samples/s (%.3f s)" % (N_DRAIN / ours, ours))
    print("  uncounted, Python: %8.0f samples/s (%.3f s)" % (N_DRAIN / ref, ref))
    print("  ratio (Python time / ours): %.2fx" % (ref / ours))
    counted = min(drain(BenchMaster, N_DRAIN, path, True) for _ in range(3))
    print("  counted, ours    : %8.0f samples/s (%.3f s), counted / uncounted %.2fx"
          % (N_DRAIN / counted, counted, counted / ours))
    small = int(20_000 * scale)  # the reference's count copies the rows per sample: quadratic
    ref_u = min(drain(PyMaster, small, path, False) for _ in range(2))
    ref_c = min(drain(PyMaster, small, path, True) for _ in range(2))
    print("  counted, Python  : %d samples take %.3f s, %.1fx its uncounted time (grows with the count)"
          % (small, ref_c, ref_c / ref_u))

    print("Memory per stored row (2-byte PD, no host decoder): %.0f bytes" % bytes_per_row(int(50_000 * scale)))


if __name__ == "__main__":
    main()
