"""The simulated master: parameter access and process data through SimMasterDriver with real
simulated devices (`Sim`), against a pure-Python master making the same checks and calls through
the object on the same devices, measured in the same run; the cost of a port request against the
port count; and the process data generator's sample count and jitter.

    python bench/bench_sim_master.py [--quick] [--generator-seconds 5]

The master-layer cost of a read or write is the time of the call minus the time of the device
driver's own operation. A device double that answers at once stays as an extra line, named so.
"""
import os
import sys
import statistics
import threading
import time
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

from benchkit import aim_text, compare, interleaved, parser, ratio, verdict  # noqa: E402
from standin_host import HostDevice as StandinDevice  # noqa: E402

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

D = K.DavaVodoriDadizi


class Logger:
    def __getattr__(self, name):
        return lambda *a, **k: None


class Host:
    _logger = Logger()


class HostDevice:
    def __init__(self):
        self._dev = self._simdrv = self._mastercore = None
        self.zoruFile = ""


class Device:
    """The device double (an extra line only): answers at once."""

    def __init__(self, master, port):
        self.master, self.port, self.zoru = master, port, HostDevice()
        self.zoru._dev = self.zoru._simdrv = self
        self.zoru._mastercore = master
        self.sample = bytearray(b"\x01\x02")
        self.stamps = None

    def pluggedin(self):
        return True

    def connected(self):
        return False

    def read(self, index, subIdx=0):
        return b"\x00\x01"

    def write(self, index, subIdx, data):
        return 0

    def readProcessData(self):
        if self.stamps is not None:
            self.stamps.append(time.perf_counter())
        return self.sample


# --- the pure-Python reference: the same classes, checks and calls through the object ------------

class PyMasterCore:
    def __init__(self, numPorts):
        self.numPorts = numPorts
        self._connected = True
        self._pluggedin = True
        self._cfgPortMode = [D.Mode.OPERATE] * numPorts
        self._simDeviceDrivers = {}
        self._simDevices = {}

    def connected(self):
        return self._connected

    def pluggedin(self):
        return self._pluggedin

    def getPortMode(self, port):
        if port < 0 or port >= self.numPorts:
            raise M.DriverException("no port")
        entry = self._cfgPortMode[port]
        return entry if type(entry) is D.Mode else D.Mode(int(entry))

    @staticmethod
    def _hasIolink(mode):
        if mode in (D.Mode.PREOPERATE, D.Mode.PREOPERATE_FALLBACK):
            return 1
        if mode in (D.Mode.OPERATE, D.Mode.OPERATE_FALLBACK):
            return 2
        return 0

    def getSimDevicePorts(self, onlyConnected=None):
        return list(self._simDevices)

    def hasIolink(self, port):
        if port not in self.getSimDevicePorts():
            return -1
        return self._hasIolink(self.getPortMode(port))

    def getSimDevices(self, ports=None, onlyConnected=None, onlyActive=None, unlist=True):
        if ports is None:
            return list(self._simDevices.values())
        result = []
        for p in (ports if isinstance(ports, list) else [ports]):
            p = int(p)
            if p not in self._simDeviceDrivers:
                raise M.DriverException("No simulation device available at port %s." % p)
            result.append(self._simDevices[p])
        return result[0] if unlist and len(result) == 1 else result

    def _getSimDev(self, port):
        return self.getSimDevices(port)._dev

    def _parsePorts(self, ports, data=None):
        if ports is None:
            return list(range(len(data) if isinstance(data, list) else self.numPorts))
        ret = [int(p) for p in ports] if isinstance(ports, (list, tuple)) else [int(ports)]
        return [p + self.numPorts if 0 > p >= -self.numPorts else p for p in ret]

    def read(self, port, index, subIdx=0, stat=None, zoru=None):
        if self.hasIolink(port) <= 0:
            raise M.IOLinkException(1, zoru)
        return self._getSimDev(port).read(index, subIdx)

    def write(self, port, index, subIdx, data, stat, zoru=None):
        if self.hasIolink(port) <= 0:
            raise M.IOLinkException(1, zoru)
        return self._getSimDev(port).write(index, subIdx, data)

    def readProcessData(self, ports, stat, noLock=False):
        devices = set(self.getSimDevicePorts())
        result = [self._getSimDev(p).readProcessData() if p in devices else bytearray(1)
                  for p in self._parsePorts(ports)]
        return result[0] if ports is not None and len(result) == 1 else result


class PyMaster(PyMasterCore):
    """The guarded facade over the core, as SimMasterDriver is."""

    def __init__(self, numPorts):
        self.core = super()
        super().__init__(numPorts)

    def _checkComm(self):
        if not self.connected():
            raise M.NotConnectedException()
        if not self.pluggedin():
            raise M.CommunicationFailedError()

    def getPortMode(self, port):
        self._checkComm()
        return self.core.getPortMode(port)


def attach(master, ports):
    """Device doubles on `ports` of `master`."""
    for p in ports:
        dev = Device(master, p)
        master._simDeviceDrivers[p] = dev
        master._simDevices[p] = dev.zoru


def real_devices(base, master, ports):
    """Real simulated devices, connected, on `ports` of `master`; their host device objects."""
    hosts = []
    for p in ports:
        h = StandinDevice()
        h.useDriver(K.Sim(master, p, h, base)).connect()
        hosts.append(h)
    return hosts


def share(py, hosts):
    """The pure-Python master talks to the same devices."""
    for h in hosts:
        py._simDeviceDrivers[h._simdrv.port] = h._simdrv
        py._simDevices[h._simdrv.port] = h


def best_us(stmt, env, number):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=5)) / number * 1e6


def calls(base, k):
    ours = base.getSimMasterDrivers("sim")
    ours.connect()
    hosts = real_devices(base, ours, [3])
    py = PyMaster(16)
    share(py, hosts)
    dev = hosts[0]._simdrv
    rounds = 300 * k
    print("read and write on a real simulated device (%d interleaved rounds of 20 calls; the"
          " master-layer cost is the call's median minus the device driver's own):" % rounds)
    for name, o, p, d in (
            ("read", lambda: ours.read(3, 16), lambda: py.read(3, 16), lambda: dev.read(16, 0)),
            ("write", lambda: ours.write(3, 24, 0, b"x", None), lambda: py.write(3, 24, 0, b"x", None),
             lambda: dev.write(24, 0, b"x"))):
        t = interleaved({"ours": o, "py": p, "dev": d}, rounds, per_round=20)
        layer = (t["ours"].median - t["dev"].median) * 1e6
        py_layer = (t["py"].median - t["dev"].median) * 1e6
        compare("master.%s" % name, t["ours"], t["py"],
                "the pure-Python master, same device; master layer: ours %.2f us, Python %.2f us %s"
                % (layer, py_layer, aim_text(layer <= 5, "ours <= 5 us")))


def port_scale(base, k):
    """master.read on the last port of 1,024 (a device on every port) against the same read on a
    1-port master: a request must not cost more with more ports."""
    one = base.createSimMasterDriver("one", 1, options={"eventCollectionSize": 0})
    one.connect()
    real_devices(base, one, [0])
    big = base.getSimMasterDrivers("pd1024")
    rounds = 200 * k
    t = interleaved({"1024": lambda: big.read(1023, 16), "1": lambda: one.read(0, 16)}, rounds, per_round=20)
    print("a port request against the port count:")
    compare("master.read(1023, 16) of 1,024 ports", t["1024"], t["1"],
            "the same read on port 0 of a 1-port master; real devices on every port; %s"
            % aim_text(ratio(t["1024"], t["1"]) <= 1.3, "within 1.3x"))


def process_data(base, k):
    print("readProcessData(None), a real simulated device on every port:")
    for n, aim, bound in ((16, "30 us", 30e-6), (1024, "2 ms", 2e-3)):
        ours = base.createSimMasterDriver(f"pd{n}", n, options={"eventCollectionSize": 0})
        ours.connect()
        hosts = real_devices(base, ours, range(n))
        py = PyMaster(n)
        share(py, hosts)
        rounds = 100 * k if n <= 16 else 10 * k
        t = interleaved({"ours": lambda: ours.readProcessData(None, None),
                         "py": lambda: py.readProcessData(None, None)}, rounds, per_round=10 if n <= 16 else 1)
        compare("%4d ports" % n, t["ours"], t["py"], "the pure-Python master, same devices; %s"
                % aim_text(t["ours"].median < bound, "< " + aim))
    doubles = base.createSimMasterDriver("dbl1024", 1024, options={"eventCollectionSize": 0})
    doubles.connect()
    attach(doubles, range(1024))
    py = PyMaster(1024)
    attach(py, range(1024))
    t = interleaved({"ours": lambda: doubles.readProcessData(None, None),
                     "py": lambda: py.readProcessData(None, None)}, 10 * k)
    compare("1024 ports, device doubles", t["ours"], t["py"],
            "the pure-Python master on the same test doubles, not real devices")
    for p in range(1, 1024):
        del doubles._simDevices[p], doubles._simDeviceDrivers[p]
    t_one = best_us("ours.readProcessData(None, None)", {"ours": doubles}, 5 * k)
    print(f"  1024 ports, one device double: ours {t_one:9.1f} us")


def generator(base, seconds):
    # a device double stamps each sample the generator takes
    m = base.createSimMasterDriver("gen", 4, options={"eventCollectionSize": 0})
    m.connect()
    attach(m, [3])
    dev = m._simDevices[3]._dev
    dev.stamps = []
    period_ms = 10
    m.streamProcessDataStartCmd(3, period_ms)
    time.sleep(seconds)
    m.streamProcessDataStopCmd()
    stamps = dev.stamps
    dev.stamps = None
    expected = seconds * 1000 / period_ms
    intervals = [(b - a) * 1000 for a, b in zip(stamps, stamps[1:])]
    jitter = sorted(abs(i - period_ms) for i in intervals)
    p99 = jitter[int(0.99 * (len(jitter) - 1))] if jitter else float("nan")
    dev_pct = (len(stamps) - expected) / expected * 100
    # The count over the whole run holds the timer's start and the stop's wait as well; the count
    # over the span of its own stamps is the rate the generator keeps.
    span_pct = float("nan")
    if len(stamps) > 1:
        span_expected = (stamps[-1] - stamps[0]) * 1000 / period_ms + 1
        span_pct = (len(stamps) - span_expected) / span_expected * 100
    met = verdict(abs(span_pct) <= 2)
    print(f"generator at {period_ms} ms for {seconds} s (a device double stamps the samples): {len(stamps)} samples"
          f" (expected {expected:.0f} for the whole run, {dev_pct:+.2f}%, start and stop included;"
          f" over the span of its stamps {span_pct:+.2f}%: aim within 2%, {met})")
    if intervals:
        print(f"  interval mean {statistics.mean(intervals):.3f} ms, p99 jitter {p99:.3f} ms,"
              f" max jitter {jitter[-1]:.3f} ms")


def main():
    ap = parser(__doc__)
    ap.add_argument("--generator-seconds", type=float)
    args = ap.parse_args()
    k = 1 if args.quick else 10
    seconds = args.generator_seconds or (0.5 if args.quick else 5.0)
    M.CommonDriverManager.zoru = Host()  # a quiet logger; the devices' host objects are the example's
    base = K.SimBaseDriver(None, {"eventCollectionSize": 0})
    try:
        calls(base, k)
        process_data(base, k)
        port_scale(base, k)
        generator(base, seconds)
    finally:
        base.close()
        for t in threading.enumerate():
            if t is not threading.current_thread() and t.name.startswith(("StreamPD", "EventTimer")):
                t.join(2)


if __name__ == "__main__":
    main()
