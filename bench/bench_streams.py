"""Process data stream benchmark: the stream reader of real masters against a lean Python loop
with the same input, file line and table class, measured in the same run, on one core.

Prints:
  - draining queued hardware samples into table and file (target: >= 100,000 samples/s) on a
    real RUZ Ethernet master (connected over loopback to the UDP fake master of the tests, in a
    network namespace of its own; needs root, else that line is skipped) and on the simulated
    master, each against the lean loop; a counted stream against an uncounted one (target:
    counted <= 2x uncounted);
  - timed reading on the real stream timer on those masters: interval jitter at 10 ms (target:
    p99 <= 2 ms) and the sample rate at 1 ms with the stream file on (target: >= 900 samples/s);
  - the same on the test double `StreamMaster` (its Python hooks run under both candidates),
    against the reader and tick written in Python, as extra lines named so;
  - the memory each stored row takes (the table keeps every row until the next start).

Run: python bench/bench_streams.py [--quick]
"""

import collections
import csv
import datetime
import gc
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

from benchkit import Timing, aim_text, interleaved, parser, ratio

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
from stream_doubles import StreamMaster, Zoru  # noqa: E402

FLAG = "ORVELLE_BENCH_NETNS"
FMT = "%H:%M:%S.%f"
CPUS = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None  # before the pin to one core

N_DRAIN = 100_000
# A timer thread that wakes while the core is busy waits for it: the tail of the jitter follows
# the load of the machine, not the code, and moves by tens of times between runs.
JITTER_NOTE = "(p99 and max follow the machine's load: they do not hold between runs on a shared machine)"


def time_cell(fmt):
    """The time cell of a file line, made as a lean Python loop makes it: for the format of these
    runs, isoformat gives the same text at a fraction of strftime's cost (the driver lays numeric
    formats out itself, so both sides take their fast way to the same text)."""
    probe = datetime.datetime(2024, 5, 6, 7, 8, 9, 0)
    if fmt == "%H:%M:%S.%f" and probe.time().isoformat("microseconds") == probe.strftime(fmt):
        return lambda t: t.time().isoformat("microseconds")
    return lambda t: t.strftime(fmt)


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
    defines them (the row count asked of the table per sample, as `len(rows)`; the time cell made
    by `time_cell`)."""

    def readStreamProcessData(self, finish=False):
        n = 0
        t = self._pdStartTime
        tdelta = self._pdDelta
        maxnum = self._pdMaxNum
        cell = time_cell(self._pdTimeFormat)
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
                    self._pdWriter.writerow([cell(t)] + fields)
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
    """Wall and CPU seconds of one drain of n queued samples on a fresh master."""
    m = cls()
    m.streamProcessDataStart(1, path, 100, format="%H:%M:%S.%f")
    m._pdTimer.cancel()  # the benchmark reads by itself
    if counted:
        m._pdMaxNum = n
    m.feed(*(b"\x01\xab" for _ in range(n)))
    gc.collect()
    c0, t0 = time.process_time(), time.perf_counter()
    got = m.readStreamProcessData()
    dt, cpu = time.perf_counter() - t0, time.process_time() - c0
    assert got == n, got
    m.streamProcessDataStop()
    return dt, cpu


def drain_rounds(classes, chunk, rounds, path):
    """One long drain per class (the table and the file growing as in one), taken `chunk` samples
    at a time in turns with the others. Returns one Timing per class (per sample)."""
    masters = {}
    for k, (name, cls) in enumerate(classes.items()):
        m = masters[name] = cls()
        m.streamProcessDataStart(1, "%s.%d" % (path, k), 100, format="%H:%M:%S.%f")
        m._pdTimer.cancel()  # the benchmark reads by itself
    out = {name: Timing(name) for name in classes}
    names = list(classes)
    gc.collect()
    try:
        for r in range(rounds):
            for j in range(len(names)):
                name = names[(r + j) % len(names)]
                m = masters[name]
                m.feed(*(b"\x01\xab" for _ in range(chunk)))
                c0, t0 = time.process_time(), time.perf_counter()
                got = m.readStreamProcessData()
                dt, cpu = time.perf_counter() - t0, time.process_time() - c0
                assert got == chunk, got
                out[name].wall.append(dt / chunk)
                out[name].cpu.append(cpu / chunk)
    finally:
        for m in masters.values():
            m.streamProcessDataStop()
    return out["ours"], out["Python"]


def tick_costs(classes, n=20_000, path=None):
    """Per direct tick of a timed-reading stream (lock, one read, row, line) of each class, in
    rounds of 100 ticks in turns. Returns name -> Timing (per tick)."""
    masters = {}
    for k, (name, cls) in enumerate(classes.items()):
        m = masters[name] = cls()
        m.streamProcessDataStart(1, path and "%s.%d" % (path, k), 1000, timedSampling=True, format="%H:%M:%S.%f")
        m._pdTimer.cancel()
    try:
        return interleaved({name: m._pdStreamTimerCallback for name, m in masters.items()}, max(1, n // 100),
                           per_round=100)
    finally:
        for m in masters.values():
            m.streamProcessDataStop()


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


# --- real masters ---------------------------------------------------------------------------------

def reexec_in_namespace():
    """Runs this benchmark again in a network namespace of its own (root only), so that the RUZ
    Ethernet master and its fake talk on a loopback nothing else sees. False when it cannot."""
    if os.environ.get(FLAG):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return True
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return False
    env = dict(os.environ, **{FLAG: "1"})
    sys.exit(subprocess.call(["unshare", "--net", sys.executable] + sys.argv, env=env))


class RuzEth:
    """A RUZ Ethernet master connected to the UDP fake master of the tests (in a process of its
    own), with a device on port 0."""

    address = "127.0.0.2"

    def __enter__(self):
        from peers.ruz_master import Device, FakeRuzMaster, serve
        fake = FakeRuzMaster(self.address, ports=2, devices={0: Device(pdIn=b"\x01\xab")})
        fake.received = _Discard()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                if CPUS:
                    os.sched_setaffinity(0, CPUS)  # the peer is not ours to pin
                serve([fake])
            finally:
                os._exit(0)
        time.sleep(0.3)
        self.base = K.RuzIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/8"}], "timeout": 1.0})
        self.master = self.base.connect(self.address)
        self.master.disableEventChecking()
        return self

    def __exit__(self, *exc):
        try:
            self.master.enableEventChecking()
            self.base.close()
        finally:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)

    def start(self, path, ms, timed=None):
        self.master.streamProcessDataStart(0, path, ms, timedSampling=timed, format=FMT)

    def feed(self, items):
        """The input of a drain: telegrams waiting in the master's stream buffer, as the transport
        routes them there."""
        q = queue.Queue()
        for t in items:
            q.put(t)
        self.base._pdStreamBuffer[self.address] = q

    @staticmethod
    def inputs(n):
        from peers.ruz_master import sample_telegram
        return [sample_telegram(0, b"\x01\xab") for _ in range(n)]

    @staticmethod
    def parse(tele, status):
        """What the master makes of one telegram, in lean Python: the checks, the split, the
        status byte cached for its port."""
        if len(tele) < 6 or tele[2] != 2 or tele[3] != 0x20 or tele[0] | tele[1] << 8 != len(tele):
            raise ValueError("Failed reading stream data")
        port = tele[4]
        status[port] = tele[-1]
        return bytearray(tele[5:-1])


class Sim:
    """The simulated master with a real simulated device on port 0."""

    def __enter__(self):
        from standin_host import HostDevice
        self.base = K.SimBaseDriver(None, {"eventCollectionSize": 0})
        self.master = self.base.createSimMasterDriver("bench", 2, options={"eventCollectionSize": 0})
        self.master.connect()
        h = HostDevice()
        h.useDriver(K.Sim(self.master, 0, h, self.base)).connect()
        return self

    def __exit__(self, *exc):
        self.base.close()

    def start(self, path, ms, timed=None):
        self.master.streamProcessDataStart(0, path, ms, timedSampling=timed, format=FMT)
        if not timed and self.master._pdStreamTimer is not None:
            self.master._pdStreamTimer.cancel()  # the generator: the benchmark queues the input itself

    def feed(self, items):
        q = queue.Queue()
        for t in items:
            q.put(t)
        self.master._pdStreamData = q

    @staticmethod
    def inputs(n):
        return [bytearray(b"\x01\xab") for _ in range(n)]

    @staticmethod
    def parse(sample, status):
        return sample


class _Discard(list):
    def append(self, item):
        pass


def drain_real(kind, n, path, counted=False):
    """Seconds to drain n queued samples into table and file through the master's reader."""
    m = kind.master
    kind.start(path, 2000)
    m._pdTimer.cancel()  # the benchmark reads by itself
    if counted:
        m._pdMaxNum = n
    kind.feed(kind.inputs(n))
    gc.collect()
    c0, t0 = time.process_time(), time.perf_counter()
    got = m.readStreamProcessData()
    dt, cpu = time.perf_counter() - t0, time.process_time() - c0
    assert got >= n, got  # a sample the fake sent meanwhile may come on top
    m.streamProcessDataStop()
    return dt, cpu


def drain_in_turns(kind, n, chunk, path, lean_path):
    """The master's reader and a lean Python loop, each draining n queued samples into its table
    and file, `chunk` samples at a time in turns (the table and the file growing as in one drain),
    the order turning from round to round, so that both meet the same state of the machine. The
    lean loop has the same input in the same kind of queue, the same parse, a line of the same csv
    dialect and text, a row of the same table class. Returns (ours, lean) Timings per sample."""
    m = kind.master
    kind.start(path, 2000)
    m._pdTimer.cancel()  # the benchmark reads by itself
    table = type(m._pdTable)(list(m._pdTable.field_names))
    status = {}
    parse, cell, to_hex = kind.parse, time_cell(FMT), M.toHexDelim
    tdelta = datetime.timedelta(milliseconds=2000)
    ours, lean = Timing("ours"), Timing("lean")
    try:
        with open(lean_path, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f, dialect="excel-tab")
            w.writerow(table.field_names)

            def run_ours():
                kind.feed(kind.inputs(chunk))
                c0, t0 = time.process_time(), time.perf_counter()
                got = m.readStreamProcessData()
                dt, cpu = time.perf_counter() - t0, time.process_time() - c0
                assert got >= chunk, got  # a sample the fake sent meanwhile may come on top
                ours.wall.append(dt / got)
                ours.cpu.append(cpu / got)

            def run_lean():
                items = queue.Queue()
                for x in kind.inputs(chunk):
                    items.put(x)
                c0, t0 = time.process_time(), time.perf_counter()
                t = datetime.datetime.now()
                count = 0
                while True:
                    try:
                        tele = items.get_nowait()
                    except queue.Empty:
                        break
                    v = parse(tele, status)
                    w.writerow([cell(t), to_hex(v, " ")])
                    table.add_row([t, v])
                    t = t + tdelta
                    count += 1
                dt, cpu = time.perf_counter() - t0, time.process_time() - c0
                assert count == chunk
                lean.wall.append(dt / count)
                lean.cpu.append(cpu / count)

            gc.collect()
            for r in range(max(1, n // chunk)):
                for fn in ((run_ours, run_lean) if r % 2 == 0 else (run_lean, run_ours)):
                    fn()
    finally:
        m.streamProcessDataStop()
    return ours, lean


def timed_real(kind, ms, seconds, path):
    """Interval (ms) list and sample rate of a timed-reading stream on the real stream timer, from
    the stamps of the rows it stored."""
    kind.start(path, ms, timed=True)
    time.sleep(seconds)
    kind.master.streamProcessDataStop()
    stamps = [r[0] for r in kind.master._pdTable.rows]
    intervals = [(b - a).total_seconds() * 1000 for a, b in zip(stamps, stamps[1:])]
    span = (stamps[-1] - stamps[0]).total_seconds() if len(stamps) > 1 else 0
    return intervals, (len(stamps) - 1) / span if span else 0.0


def real_masters(path, lean_path, scale, with_net):
    kinds = [("simulated master", Sim)]
    if with_net:
        kinds.insert(0, ("RUZ Ethernet master", RuzEth))
    else:
        print("  (RUZ Ethernet master skipped: needs root to make its network namespace)")
    n = max(int(100_000 * scale), 30_000)
    rounds = 5
    for name, cls in kinds:
        with cls() as kind:
            print("%s" % name)
            chunk = 500
            o, r = drain_in_turns(kind, n, chunk, path, lean_path)
            print("  drain of %d queued samples into table and file: %.2f us/sample (cpu %.2f)  vs  lean Python"
                  " %.2f us/sample (cpu %.2f)  ->  ours/ref %.2fx (cpu %.2fx)   [%d at a time in turns, medians of %d"
                  " rounds, ratio the median of the per-round ratios; the same input, parse, file line and table class]"
                  % (n, o.median * 1e6, o.cpu_median * 1e6, r.median * 1e6, r.cpu_median * 1e6, ratio(o, r),
                     ratio(o, r, cpu=True), chunk, len(o.wall)))
            uncounted, counted = Timing("uncounted"), Timing("counted")
            for k in range(rounds):  # in turns, the order turning: a busy stretch falls on both
                for c in ((False, True) if k % 2 == 0 else (True, False)):
                    w, u = drain_real(kind, n, path, counted=c)
                    (counted if c else uncounted).wall.append(w)
                    (counted if c else uncounted).cpu.append(u)
            print("  counted stream: %8.0f samples/s, counted / uncounted %.2fx (cpu %.2fx) %s; median of %d"
                  " pairs of whole drains in turns"
                  % (n / counted.median, ratio(counted, uncounted), ratio(counted, uncounted, cpu=True),
                     aim_text(ratio(counted, uncounted) <= 2, "<= 2x", "target"), rounds))
            intervals, _ = timed_real(kind, 10, 5.0 * scale, path)
            jitter = [abs(i - 10) for i in intervals]
            if jitter:
                print("  timed reading at 10 ms: %4d intervals, jitter p50 %.3f ms, p99 %.3f ms, max %.3f ms  %s"
                      % (len(intervals), percentile(jitter, 50), percentile(jitter, 99), max(jitter), JITTER_NOTE))
            least = kind.master.getStreamingSpec()[3]  # the shortest timed sample time it takes
            if least <= 1:
                _, rate = timed_real(kind, 1, 3.0 * scale, path)
                print("  timed reading at 1 ms, file on: %6.0f samples/s %s (the rate follows the scheduling of a"
                      " shared machine)" % (rate, aim_text(rate >= 900, ">= 900", "target")))
            else:
                print("  timed reading at 1 ms: not offered (shortest timed sample time %s ms)" % least)
            sys.stdout.flush()


def main():
    quick = parser(__doc__).parse_args().quick
    with_net = reexec_in_namespace()
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    M.CommonDriverManager.zoru = Zoru(M.Logger(0))
    with tempfile.TemporaryDirectory() as tmp:
        scale = 0.1 if quick else 1.0
        real_masters(os.path.join(tmp, "stream.txt"), os.path.join(tmp, "lean.txt"), scale, with_net)
        run(os.path.join(tmp, "stream.txt"), quick)


def run(path, quick):
    global N_DRAIN
    scale = 0.1 if quick else 1.0
    N_DRAIN = int(N_DRAIN * scale)

    print("Test double StreamMaster (its Python hooks run under both candidates), against the reader"
          " and tick written in Python")
    print(" timed reading on the stream timer (file on, one core)")
    for name, cls in (("ours", BenchMaster), ("Python", PyMaster)):
        intervals, _ = timed_stream(cls, 10, 5.0 * scale, path)
        jitter = [abs(i - 10) for i in intervals]
        print("  10 ms, %-6s: %4d intervals, jitter p50 %.3f ms, p99 %.3f ms, max %.3f ms  %s"
              % (name, len(intervals), percentile(jitter, 50), percentile(jitter, 99), max(jitter), JITTER_NOTE))
    t = tick_costs({"ours": BenchMaster, "Python": PyMaster}, int(20_000 * scale), path=path)
    print("  one tick, direct : ours %.2f us, Python %.2f us, ratio %.2fx (cpu %.2fx; rounds of 100 ticks in turns)"
          % (t["ours"].median * 1e6, t["Python"].median * 1e6, 1 / ratio(t["ours"], t["Python"]),
             1 / ratio(t["ours"], t["Python"], cpu=True)))
    rates = {}
    for name, cls in (("ours", BenchMaster), ("Python", PyMaster)):
        _, rates[name] = timed_stream(cls, 1, 3.0 * scale, path)
        print("   1 ms, %-6s: %6.0f samples/s" % (name, rates[name]))
    print("   1 ms rate ratio (ours / Python): %.2fx" % (rates["ours"] / rates["Python"]))

    n = max(N_DRAIN, 30_000)
    chunk = 500
    rounds = n // chunk
    ours, ref = drain_rounds({"ours": BenchMaster, "Python": PyMaster}, chunk, rounds, path)
    print(" draining %d queued samples into table and file (test double), %d at a time in turns: medians of"
          " %d rounds, ratio the median of the per-round ratios" % (n, chunk, rounds))
    print("  uncounted, ours  : %8.0f samples/s (%.2f us/sample, cpu %.2f)" % (1 / ours.median, ours.median * 1e6,
                                                                             ours.cpu_median * 1e6))
    print("  uncounted, Python: %8.0f samples/s (%.2f us/sample, cpu %.2f)" % (1 / ref.median, ref.median * 1e6,
                                                                             ref.cpu_median * 1e6))
    print("  ratio (Python time / ours): %.2fx (cpu %.2fx)" % (1 / ratio(ours, ref), 1 / ratio(ours, ref, cpu=True)))
    small = max(int(20_000 * scale), 5_000)  # the reference's count copies the rows per sample: quadratic
    pairs = 7 if quick else 9
    u_t, c_t = Timing("uncounted"), Timing("counted")
    for k in range(pairs):  # in turns, the order turning
        for counted in ((False, True) if k % 2 == 0 else (True, False)):
            w, c = drain(PyMaster, small, path, counted)
            (c_t if counted else u_t).wall.append(w)
            (c_t if counted else u_t).cpu.append(c)
    print("  counted, Python  : %d samples take %.3f s, %.1fx its uncounted time (cpu %.1fx; grows with the count;"
          " median of %d pairs in turns)" % (small, c_t.median, ratio(c_t, u_t), ratio(c_t, u_t, cpu=True), pairs))

    print("Memory per stored row (2-byte PD, no host decoder): %.0f bytes" % bytes_per_row(int(50_000 * scale)))


if __name__ == "__main__":
    main()
