"""The RUZ Ethernet transport on loopback against fake masters, each figure next to a reference
measured in the same run.

    python bench/bench_ruz_udp.py [--quick]

Runs in a private network namespace of its own (it re-runs itself under `unshare --net`; needs
root), so port 2000 and everything it sends stay there. The candidates of a comparison are timed
call by call in turns (benchkit.interleaved): per-call medians, p90 and CPU time per call; a
ratio is the median of the per-round ratios. The wall time of a round trip without a pause holds
the wake-up of an idle CPU (80-100 us on a quiet virtual machine, 10-15 us on a busy one) in both
candidates, which compresses its wall ratio on a quiet machine: on those lines the CPU ratio is the
judged figure, printed first, and the line says so.

1. Request/answer round trips against the Python fake master of the tests (in a process of its
   own): a raw socket loop (send, recvfrom) as the reference, then the base driver's
   getMasterInfo and _processRUZ (no pause after sending).
2. Routing under a flood: while one request waits, its master first sends events and stream
   samples at a set rate; the figures are the datagrams routed per second and how many were lost.
3. Two threads on two masters, 10^5 reads in all: no deadlock, every answer from the right master.
4. Scale, as a user meets it: 1, 10, 50 and 200 masters served by a lean C++ peer (one socket per
   master, bench/ruz_udp_responder.cpp, so that the peer is not what is measured; the masters
   stay connected, each with its event timer ticking as a user's does, the poll off; what the
   timers cost idle is printed first), one host thread per master, per-read time without and with the master's 1 ms pause after sending, of
   the base driver's exchange and, with the pause, of a user's master.read. The judged reference of
   the exchange is the driver's exchange in lean Python (`JudgedRuz`): its methods as they are
   defined, each called through the object, with the same drain of stale datagrams before each
   request (one poll of the socket, the reads only when something waits) and the same answer
   matching, under one lock on one shared socket. The judged reference of master.read is the master
   read in lean Python (`JudgedMaster`): the same hooks through the object (`_getStat`,
   `_processRUZ`, `_checkRefreshConnection`) over that same exchange; beside it, judged as well, the
   same master read over the exchange as the Parts specify it (`SpecifiedRuz`: without the drain
   and the answer matching), as an independent lean Python of the specified read has it. Beside them two floors, not
   judged: a lean loop of send and receive with that drain (`LeanRuz`, the driver's two trace lines
   given to a logger that drops them) and, without the pause, the same loop without the drain; they
   leave most of the exchange out. Every line judges CPU time: without the pause the wall time holds
   the wake-up of an idle CPU, with it the 1 ms pause, in both candidates alike, which pulls the
   wall ratio towards 1. Full runs also count instructions (callgrind): of one exchange of ours,
   the judged reference and the floor, and of one master.read of ours and of its judged reference;
   the count is the figure of the work alone, which neither the machine's state nor the pause
   moves, and the master.read count is judged as well. And the answers that came from another
   master.
5. RuzIp.read through a connected master (with the master's 1 ms pause after each send) against
   the raw loop with the same pause.
"""
import os
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from benchkit import (IDLE_BOUND, PAUSE_BOUND, Timing, aim_text, compare, flush_caches, interleaved, parser,  # noqa: E402
                      ratio, ratio_aim, round_orders, ruz_request)

from orvelle.base import Marrowby as M  # noqa: E402
from orvelle.base import _Kestrine as _K  # noqa: E402

FLAG = "ORVELLE_BENCH_NETNS"
QUICK = "--quick" in sys.argv
# Instructions per exchange are counted under callgrind in full runs (a few seconds of a slowed
# process); --instructions counts them and runs nothing else.
ONLY_INSTRUCTIONS = "--instructions" in sys.argv
INSTRUCTIONS = ((not QUICK and "--no-instructions" not in sys.argv) or ONLY_INSTRUCTIONS) and shutil.which("valgrind") is not None
COUNT_HOST = "ORVELLE_BENCH_COUNT_HOST"  # a child in a namespace of its own that runs the counts
COUNT_RUN = "ORVELLE_BENCH_COUNT_RUN"  # the process under callgrind: candidate and number of calls
COUNT_CALLS = (200, 1200)
MASTERS = 6  # the Python fake masters of parts 1, 2, 3 and 5
SCALE = (1, 10, 50, 200)  # masters of part 4, on 127.0.1.1 ...


def reexec_in_namespace():
    if os.environ.get(FLAG):
        return
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        print("skipped: needs root with unshare and ip to run in a private network namespace")
        sys.exit(0)
    env = dict(os.environ, **{FLAG: "1"})
    sys.exit(subprocess.call(["unshare", "--net", sys.executable] + sys.argv, env=env))


def setup_loopback():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # the whole of 127.0.0.0/8 is local on lo: every master address can be bound


def address(k):
    return "127.0.0.%d" % (k + 2)


def start_masters(addresses=None):
    """The fake masters in a process of their own; each answers ISDU index 16 with its address.
    Command 0x70 makes a master flood the host with events and samples first."""
    from peers.ruz_master import Device, FakeRuzMaster, event_telegram, sample_telegram, serve, telegram
    if addresses is None:
        addresses = [address(k) for k in range(MASTERS)]

    flooded = set()

    def flood(m, req):
        n, rate, run = struct.unpack("<III", req[5:17])
        # the driver sends a request again when its answer is late (a starved fake): that copy
        # floods no second time, or more would arrive than the run counts as sent
        if (m, run) in flooded:
            return [telegram(0x70, 0, b"\x00")]
        flooded.add((m, run))
        ev, smp = event_telegram(1, 0x1800), sample_telegram(1, b"\x12\x34")
        start = time.perf_counter()
        for i in range(n):
            due = start + i / rate
            while time.perf_counter() < due:
                pass
            m.sendto_host(ev if i % 2 == 0 else smp)
        return [telegram(0x70, 0, b"\x00")]

    masters = []
    for a in addresses:
        dev = Device(params={(16, 0): a.encode()})
        m = FakeRuzMaster(a, ports=1, devices={0: dev})
        m.override[0x70] = flood
        m.received = _Discard()
        masters.append(m)
    pid = os.fork()
    if pid == 0:
        try:
            serve(masters)
        finally:
            os._exit(0)
    time.sleep(0.3)
    return pid


class _Discard(list):
    def append(self, item):
        pass


def make_driver():
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K

    class HostObject:
        _logger = M.Logger(0)

    M.CommonDriverManager.zoru = HostObject()
    return K.RuzIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/8"}], "timeout": 1.0})


def bench_round_trips(drv):
    import socket
    rounds = 400 if QUICK else 4000
    a = address(0)
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.bind(("127.0.0.1", 2001))
    raw.settimeout(1.0)
    req = bytes.fromhex("0500026700")

    def raw_once():
        raw.sendto(req, (a, 1999))
        raw.recvfrom(1024)
    st = drv._getStat(a, -1)
    t = interleaved({
        "raw": raw_once,
        "info": lambda: drv.getMasterInfo(a, None),
        "process": lambda: drv._processRUZ(a, "0500026700", None, raiseErr=False),
        "stat": lambda: drv._processRUZ(a, "0500026700", st, raiseErr=False),
    }, rounds)
    print("1. round trips on loopback to the Python fake master (%d interleaved single calls each)" % rounds)
    what = "raw UDP send + recvfrom of the same request to the same fake: a floor, judged by the overhead"
    for name, label in (("info", "getMasterInfo"), ("process", "_processRUZ"),
                        ("stat", "_processRUZ with statistics")):
        over = (t[name].median - t["raw"].median) * 1e6
        compare(label, t[name], t["raw"], what + "; overhead %.1f us %s" % (over, aim_text(over <= 60, "<= 60 us")),
                indent="   ", idle_bound=True)
    raw.close()


def udp_drops():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def reset_routing(drv, a):
    import queue as q_mod
    drv._pdStreamBuffer[a] = q_mod.Queue()
    for m in (drv.eventCounters, drv.events, drv.eventOrder):
        m.pop(a, None)


def routed(drv, a):
    return drv.eventCounters.get(a, {}).get(1, 0) + drv._pdStreamBuffer[a].qsize()


def bench_flood(drv):
    import socket
    from peers.ruz_master import event_telegram, sample_telegram, telegram
    a = address(1)
    print("2. routing while a request waits: events and stream samples of its master, half each")
    seconds = 0.5 if QUICK else 1.0
    for run, target in enumerate((20000, 40000)):
        n = int(target * seconds)
        reset_routing(drv, a)
        drops = udp_drops()
        # counted from here: whatever the reset left (or a late datagram of the run before) is no
        # datagram of this run
        before = routed(drv, a)
        start = time.perf_counter()
        drv._processRUZ(a, telegram(0x70, 0, struct.pack("<III", n, target, run)), None)
        took = time.perf_counter() - start
        got = routed(drv, a) - before
        extra = "" if got <= n else ", %d routed beyond those sent (NOT a loss count: a routing fault)" % (got - n)
        print("   sent at %6d/s for %.1f s: routed %6.0f/s, lost %d%s (the kernel dropped %d for a full "
              "receive buffer)" % (target, seconds, got / took, max(0, n - got), extra, udp_drops() - drops))
    # capacity: what one receive routes when the datagrams are already waiting
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b = "127.0.0.250"  # no fake master there: nothing answers but the test itself
    sender.bind((b, 1999))
    drv._pdStreamBuffer[b] = __import__("queue").Queue()
    burst, rounds = 150, 20 if QUICK else 100
    for name, tele in [("events", event_telegram(1, 0x1800)), ("samples", sample_telegram(1, b"\x12\x34"))]:
        total = 0.0
        for _ in range(rounds):
            for _ in range(burst):
                sender.sendto(tele, ("127.0.0.1", 2000))
            sender.sendto(telegram(0x09, 0, b"\x00"), ("127.0.0.1", 2000))
            time.sleep(0.005)
            start = time.perf_counter()
            drv._recvRUZ(b, None)
            total += time.perf_counter() - start
        rate = burst * rounds / total
        print("   routing capacity, %-8s %8.0f datagrams/s %s" % (name + ":", rate, aim_text(rate >= 20000, ">= 20000")))
    sender.close()


def bench_two_threads(drv):
    n = 4000 if QUICK else 100000
    errors = []

    def work(k, count):
        a = address(k)
        want = bytes([len(a)]) + a.encode()
        try:
            for _ in range(count):
                payload, code, port = drv._processRUZ(a, "0800020200100000", None, "09")
                if payload != want:
                    errors.append((a, payload))
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    threads = [threading.Thread(target=work, args=(k, n // 2)) for k in (2, 3)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    took = time.perf_counter() - start
    alive = any(t.is_alive() for t in threads)
    print("3. %d reads from two threads on two masters: %.1f s, %.1f us per read, %s, wrong answers: %d" % (
        n, took, took / n * 1e6, "DEADLOCK" if alive else "no deadlock", len(errors)))


def scale_address(k):
    return "127.0.1.%d" % (k + 1)


def start_responder(tmp):
    exe = os.path.join(tmp, "ruz_udp_responder")
    subprocess.run(["g++", "-O2", "-std=c++20", os.path.join(HERE, "ruz_udp_responder.cpp"), "-o", exe], check=True)
    p = subprocess.Popen([exe] + [scale_address(k) for k in range(max(SCALE))], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    if p.stdout.readline().strip() != "ready":
        raise RuntimeError("the responder did not start")
    return p


class LeanLogger:
    """What a good Python programmer writes for a levelled logger: the level checked first."""

    def __init__(self, level=0):
        self.level = level

    def debugSendRecv(self, msg, *args):
        if self.level >= 11:
            print("DEBUG: " + msg % args)


class LeanHost:
    _logger = LeanLogger(0)


class LeanRuz:
    """The same design in lean Python: one UDP socket shared by every master, one lock around
    each exchange (the drain of what waits from before, send, the pause, receive until the answer
    of the asked master and port), and the driver's two trace lines (send, receive) given to the
    host's logger, read through the host at each use as the driver reads it; the bench's loggers
    drop them. `drain` False leaves the drain out: a floor."""

    host = LeanHost()

    def __init__(self, port=2003, drain=True):
        import select
        import socket
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(1.0)
        self.lock = threading.Lock()
        self.drain = drain
        self.poller = select.poll()
        self.poller.register(self.sock, select.POLLIN)

    def drop_stale(self):
        if not self.poller.poll(0):
            return
        before = self.sock.gettimeout()
        self.sock.settimeout(0)
        try:
            while True:
                self.sock.recvfrom(1024)
        except BlockingIOError:
            pass
        finally:
            self.sock.settimeout(before)

    def read(self, a, req, pause):
        with self.lock:
            if self.drain:
                self.drop_stale()
            self.host._logger.debugSendRecv("RUZ-IP %s: send %s", a, req)
            self.sock.sendto(req, (a, 1999))
            if pause:
                time.sleep(pause)
            while True:
                data, src = self.sock.recvfrom(1024)
                if src[0] == a and len(data) > 4 and data[4] == req[4]:
                    break
            self.host._logger.debugSendRecv("RUZ-IP %s: recv %s", a, data)
        if data[3] != 0x09:
            raise ValueError("refused")
        payload = data[5:]
        if not payload or payload[0] != len(payload) - 1:
            raise ValueError("Invalid data length")
        return payload[1:]

    def close(self):
        self.sock.close()


# Codes of requests to the master itself whose answer carries only the request's own code, and the
# confirmation codes of port and device requests: the answer matching of the driver.
MANAGEMENT = frozenset((0x67, 0x96, 0x98, 0x99, 0x9A, 0x9D, 0xB5, 0xB6))
CONFIRMATIONS = frozenset([0x01, 0x1E] + list(range(0x08, 0x11)) + list(range(0x15, 0x19)))


class JudgedRuz:
    """The judged reference: the driver's exchange in lean Python, method by method as it is
    defined (_processRUZ -> _sendRUZ -> _sendRUZnoLock -> _sendRUZdata, _recvRUZ,
    _checkAndStopStreaming, then the static _processRUZmsg), each called through the object; the
    hex request, the statistics when given, `_lastEventCheckTime`, `_hasConnErr`, the kept answers,
    the routing of what else arrives, the send and receive trace lines through the host's logger
    (read through the host at each use), the retries, and the (payload, code, port) split. With the
    driver's own additions that no lean loop has: the drain of what waits from before the request
    (one poll of the socket, the reads only when something waits) and the answer matching by
    sender, port byte and code. One shared socket under one lock, as the driver's."""

    def __init__(self, port=2005, timeout=1.0):
        import select
        import socket
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._udp.bind(("127.0.0.1", port))
        self._udp.settimeout(timeout)
        self._timeout_error = socket.timeout
        self._udpport = 1999
        self._timeout = timeout
        self._sendRetries = 4
        self._recvRetries = 2
        self._readBuffer = {}
        self._pdStreamBuffer = {}
        self._pdUnknownStreams = {}
        self._hasConnErr = {}
        self._requestPorts = {}
        self._lastEventCheckTime = time.time()
        self._threadLock = threading.Lock()
        self._poller = select.poll()
        self._poller.register(self._udp, select.POLLIN)
        self.events = []
        self.lastConnTime = {}

    @staticmethod
    def driverName():
        return "RUZ-IP"

    def _processRUZ(self, address, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, zoru=None,
                    retPort=None, noLock=False):
        data, expected = ruz_request(data, confCode)
        if noLock:
            answer = self._sendRUZnoLock(address, data, stat, wait)
        else:
            answer = self._sendRUZ(address, data, stat, wait)
        res = JudgedRuz._processRUZmsg(answer, expected, True)
        if raiseErr and res[0] is None:
            err = answer[3:]
            if errStr:
                raise M.DriverException(errStr)
            if len(err) == 3 and err[0] == 2 and err[1] == data[4]:
                raise M.DriverException("Unexpected master error code %s: %d" % (address, answer[5]))
            if len(err) <= 3:
                raise M.DriverException("Unexpected response %s: %s" % (address, err.hex(".").upper()))
            raise M.IOLinkException((answer[5], answer[6]), zoru)
        return res

    @staticmethod
    def _processRUZmsg(ret, confCode, retPort=None):
        if ret[2] != 2:
            raise M.DriverException("Invalid data format: %s" % ret.hex(".").upper())
        length = ret[1] * 256 + ret[0]
        if length > len(ret):
            raise M.DriverException("Wrong data length: %d/%d Bytes" % (len(ret), length))
        if ret[3] != confCode:
            return None, ret[3:], None
        if retPort:
            return ret[5:], ret[3], ret[4]
        return ret[4:], ret[3], None

    def _sendRUZ(self, address, bytesdata, stat, wait=0):
        with self._threadLock:
            return self._sendRUZnoLock(address, bytesdata, stat, wait)

    def _sendRUZnoLock(self, address, bytesdata, stat, wait=0):
        t0 = time.monotonic()
        self._dropStale(address)
        last = self._sendRetries - 1
        for i in range(self._sendRetries):
            try:
                self._sendRUZdata(address, bytesdata, wait)
                answer, source = self._recvRUZ(address, stat)
            except self._timeout_error:
                if i >= last:
                    _host_logger().debug("RUZ-IP: send timeout (%s): %s", address, bytesdata)
                    raise
                continue
            if stat:
                stat.sendReceiveDuration.add(time.monotonic() - t0)
                stat.sendRepeats.add(i)
            break
        self._checkAndStopStreaming(stat)
        return answer

    def _sendRUZdata(self, address, data, wait=0):
        _host_logger().debugSendRecv("RUZ-IP %s: send %s", address, data)
        if isinstance(data, str):
            data = bytes.fromhex(data)
        if len(data) >= 5:
            self._requestPorts[address] = data[3] << 8 | data[4]
        self._udp.sendto(data, (address, self._udpport))
        if wait > 0:
            time.sleep(wait)

    def _answers(self, address, telegram):
        noted = self._requestPorts.get(address)
        if noted is None or len(telegram) < 5:
            return True
        code, want = telegram[3], noted >> 8
        if telegram[4] != noted & 0xFF:
            return False
        return code == want or not (code in MANAGEMENT or (want in MANAGEMENT and code in CONFIRMATIONS))

    def _route(self, address, data, source):
        """Events and stream samples where they belong, answers of other masters kept. True when
        the datagram was routed, False when it is an answer of `address`."""
        if data[2] == 2 and data[3] == 0x04:
            self._processEvent(data, source)
        elif data[2] == 2 and data[3] == 0x20:
            q = self._pdStreamBuffer.get(source)
            if q is not None:
                q.put(data)
            else:
                self._pdUnknownStreams[source] = data[4]
        elif address and source != address:
            self._readBuffer[source] = data
        else:
            return False
        return True

    def _dropStale(self, address):
        self._readBuffer.pop(address, None)
        if not self._poller.poll(0):
            return
        udp = self._udp
        before = udp.gettimeout()
        udp.settimeout(0)
        try:
            while True:
                data, (source, _) = udp.recvfrom(1024)
                self._route(address, data, source)
        except BlockingIOError:
            pass
        finally:
            udp.settimeout(before)

    def _recvRUZ(self, address, stat, readStream=False):
        self._lastEventCheckTime = time.time()
        if address:
            kept = self._readBuffer.pop(address, None)
            if kept is not None and self._answers(address, kept):
                return kept, address
        t0 = time.monotonic()
        misses = 0
        udp = self._udp
        while True:
            try:
                data, (source, sport) = udp.recvfrom(1024)
            except self._timeout_error:
                misses += 1
                if misses >= self._recvRetries:
                    if address:
                        self._hasConnErr[address] = True
                    raise
                continue
            if stat:
                stat.receiveDuration.add(time.monotonic() - t0)
                stat.receiveRepeats.add(misses)
            misses = 0
            if address:
                self._hasConnErr[address] = False
            _host_logger().debugSendRecv("RUZ-IP %s: recv %s", address, data)
            if sport != self._udpport or len(data) < 4:
                continue
            if readStream and data[2] == 2 and data[3] == 0x20:
                return data, source
            if not self._route(address, data, source) and (not address or self._answers(address, data)):
                return data, source

    def _processEvent(self, telegram, source):
        self.events.append((source, telegram))

    def _checkAndStopStreaming(self, stat):
        if not self._pdUnknownStreams:
            return

    def close(self):
        self._udp.close()


class SpecifiedRuz(JudgedRuz):
    """The exchange as the Parts specify it, in lean Python: the judged reference without the
    driver's own additions (no drain of what waits from before a request, no note of the request and
    no matching of the answer to it), as an independent lean Python of the specified read has it.
    Its master.read (`JudgedMaster` over it) is the second reference of a user's master.read."""

    def __init__(self, port=2006, timeout=1.0):
        super().__init__(port, timeout)

    def _dropStale(self, address):
        pass

    def _answers(self, address, telegram):
        return True

    def _sendRUZdata(self, address, data, wait=0):
        _host_logger().debugSendRecv("RUZ-IP %s: send %s", address, data)
        if isinstance(data, str):
            data = bytes.fromhex(data)
        self._udp.sendto(data, (address, self._udpport))
        if wait > 0:
            time.sleep(wait)


def _host_logger():
    return M.CommonDriverManager.zoru._logger


class JudgedMaster:
    """The judged reference of a user's master.read: the master read as it is defined, in lean
    Python, with the RUZ Ethernet master's hooks, each called through the object: the port's
    statistics view (`_getStat`: DoriDeruRivido.globalStat, read at each use), the request built as
    hex text, the hook `_processRUZ` with its default 1 ms pause, the connection refresh's age check
    (`_checkRefreshConnection`: `time.time()` against the base driver's `lastConnTime`), the base
    driver's exchange with the master's address put first, and the check of the answer's length
    byte. Its exchange is the judged reference of the exchange (`JudgedRuz`)."""

    def __init__(self, baseDrv, address):
        self.baseDrv = baseDrv
        self.address = address
        baseDrv.lastConnTime[address] = time.time()

    @staticmethod
    def driverName():
        return "RUZ-IP"

    def _getStat(self, port):
        return _K.DoriDeruRivido.globalStat.getDevStatistics(self, port)

    def read(self, port, index, subIdx=0, stat=None, zoru=None, noLock=False):
        if not stat:
            stat = self._getStat(port)
        i = "%.4X" % index
        request = "08000202" + ("%.2X" % port) + i[2:4] + i[0:2] + ("%.2X" % subIdx)
        payload, code, rport = self._processRUZ(request, stat, "09", zoru=zoru, retPort=True, noLock=noLock)
        if payload[0] != len(payload) - 1:
            raise M.DriverException("Invalid data length")
        return payload[1:]

    def _processRUZ(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, zoru=None,
                    retPort=None, noLock=False):
        self._checkRefreshConnection()
        return self.baseDrv._processRUZ(self.address, data, stat, confCode, wait, raiseErr, errStr, zoru, retPort,
                                        noLock)

    def _checkRefreshConnection(self):
        age = time.time() - self.baseDrv.lastConnTime[self.address]
        if age >= 60:
            _host_logger().debug("RUZ-IP: %s: sending connection refresh (%.1f s)", self.address, age)
            self._sendConnectCmd()

    def _sendConnectCmd(self):
        raise AssertionError("no refresh is due in a bench run")


def keep_fresh(addresses, *drivers):
    """The connections' age starts again: a master read sends a connect telegram first once 60 s
    have passed since the last one (the lean peer refuses it, so it would come at every read),
    which a long run reaches; no line here measures that refresh."""
    now = time.time()
    for d in drivers:
        for a in addresses:
            d.lastConnTime[a] = now


def run_threads(n, per_thread, make_work, switches=None):
    """Seconds and CPU seconds per read of n threads, thread k making `per_thread` reads with
    make_work(k); the time runs from the moment they all may start until the last ends. `switches`,
    a list when given, gets the process's voluntary context switches per read over the same span
    (getrusage: counted, where its user/system split is sampled at clock ticks, too coarse here)."""
    gate = threading.Barrier(n + 1)
    threads = []
    for k in range(n):
        work = make_work(k)

        def body(work=work):
            gate.wait()
            for _ in range(per_thread):
                work()
        threads.append(threading.Thread(target=body))
    for t in threads:
        t.start()
    gate.wait()
    v0 = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw if switches is not None else 0
    c0, t0 = time.process_time(), time.perf_counter()
    for t in threads:
        t.join(600)
    t1, c1 = time.perf_counter(), time.process_time()
    total = n * per_thread
    if switches is not None:
        switches.append((resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - v0) / total)
    return (t1 - t0) / total, (c1 - c0) / total


def idle_timers(masters):
    """What the connected masters' event timers cost with no read going on: each master runs one
    (a user's connected master does too), and they tick through every run of this part, charged
    to whichever candidate runs then, ours and the references alike."""
    timers = [t for t in threading.enumerate() if t.name.startswith("EventTimer")]
    if not timers:
        print("   event timers of the connected masters: none running")
        return
    seconds = 0.5 if QUICK else 2.0
    v0, c0 = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw, time.process_time()
    time.sleep(seconds)
    v1, c1 = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw, time.process_time()
    ticks = sum(seconds / t.interval for t in timers)
    print("   event timers of the %d connected masters (one each, every %.1f s; nothing buffered, so a tick takes"
          " no lock): %.0f ticks/s, %.1f us of CPU and %.2f voluntary context switches per tick, idle; during the"
          " runs below they tick for every candidate alike" % (masters, timers[0].interval, ticks / seconds,
                                                              (c1 - c0) / ticks * 1e6, (v1 - v0 - 1) / ticks))


def bench_scale(drv):
    import tempfile
    req_hex = "0800020200100000"
    req = bytes.fromhex(req_hex)
    judged = JudgedRuz()
    lean = LeanRuz()
    refs = {a: JudgedMaster(judged, a) for a in (scale_address(k) for k in range(max(SCALE)))}
    specified = SpecifiedRuz()
    spec_refs = {scale_address(0): JudgedMaster(specified, scale_address(0))}
    bare = LeanRuz(2004, drain=False)
    wrong = []
    masters = {}

    def want(a):
        return bytes([len(a)]) + a.encode()

    def ours(a, pause, drv=drv):
        w = want(a)

        def work():
            payload = drv._processRUZ(a, req_hex, None, "09", wait=pause)[0]
            if payload != w:
                wrong.append(a)
        return work

    def user(a, on=masters):
        m = on[a]
        w = want(a)[1:]

        def work():
            if m.read(0, 16) != w:
                wrong.append(a)
        return work

    def py(a, pause, ref=lean):
        w = want(a)[1:]

        def work():
            if ref.read(a, req, pause) != w:
                wrong.append(a)
        return work

    runs = 11 if QUICK else 21
    print("4. scale: reads from one host thread per master, the masters served by a lean C++ peer; per read:"
          " 1 master, the median of single calls in turns; more masters, the median of %d runs (%d with the"
          " pause) in turns of a few reads per thread" % (runs, (runs + 1) // 2))
    what = "judged: the driver's exchange in lean Python, each method through the object, the same drain and matching"
    floor_what = "lean loop: send, receive, the same drain, no more of the exchange: a floor, not judged"
    bare_what = "lean loop without the drain: a floor, not judged"
    user_what = ("judged: master.read in lean Python over the judged exchange, its hooks through the object, the"
                 " same 1 ms pause")
    spec_what = ("judged: the same master.read over the exchange as the Parts specify it (no drain, no answer"
                 " matching), as an independent lean Python of the specified read has it")
    # the masters are connected through the Python fake (it speaks the whole connect), which then
    # hands their addresses to the lean peer
    addresses = [scale_address(k) for k in range(max(SCALE))]
    pid = start_masters(addresses)
    t0 = time.perf_counter()
    try:
        for a in addresses:
            masters[a] = drv.connect(a)
            masters[a].disableEventChecking()
        print("   (%d masters connected in %.1f s)" % (len(addresses), time.perf_counter() - t0))
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    idle_timers(len(addresses))
    with tempfile.TemporaryDirectory() as tmp:
        responder = start_responder(tmp)
        try:
            for pause in (0, 0.001):
                for n in SCALE:
                    keep_fresh(addresses, drv, judged, specified)
                    cands = {"ours": lambda k: ours(scale_address(k), pause),
                             "judged": lambda k: ours(scale_address(k), pause, judged),
                             "py": lambda k: py(scale_address(k), pause)}
                    if pause:
                        cands["user"] = lambda k: user(scale_address(k))
                        cands["userref"] = lambda k: user(scale_address(k), refs)
                        if n == 1:
                            cands["userspec"] = lambda k: user(scale_address(k), spec_refs)
                    else:
                        cands["bare"] = lambda k: py(scale_address(k), pause, bare)
                    label = "%3d master%s, %s" % (n, "s" if n > 1 else " ", "1 ms pause" if pause else "no pause")
                    if n == 1:
                        # after the pause a user's caches hold other work: with it, each call starts
                        # with the core's own caches flushed, as both candidates meet them
                        t = interleaved({name: make(0) for name, make in cands.items()},
                                        (100 if QUICK else 600) if pause else (2000 if QUICK else 6000),
                                        between=flush_caches if pause else None)
                        bound = PAUSE_BOUND if pause else True
                        compare(label + (", caches flushed, _processRUZ" if pause else ", _processRUZ"), t["ours"],
                                t["judged"], what, indent="   ", idle_bound=bound, aim=1.00)
                        if pause:
                            compare(label + ", caches flushed, master.read", t["user"], t["userref"], user_what,
                                    indent="   ", idle_bound=bound, aim=1.00)
                            compare(label + ", caches flushed, master.read vs the read as specified", t["user"],
                                    t["userspec"], spec_what, indent="   ", idle_bound=bound, aim=1.00)
                        compare(label + ", _processRUZ vs floor", t["ours"], t["py"], floor_what, indent="   ",
                                idle_bound=bound)
                        if not pause:
                            compare(label + ", _processRUZ vs bare floor", t["ours"], t["bare"], bare_what,
                                    indent="   ", idle_bound=True)
                        continue
                    per_thread = max(1, (50 if pause else 1000) // n)
                    res = {name: Timing(name) for name in cands}
                    switches = {name: [] for name in cands}
                    # the pause steadies them; the order changes from run to run (benchkit.round_orders)
                    for order in round_orders(cands, runs if not pause else (runs + 1) // 2):
                        for name in order:
                            w, c = run_threads(n, per_thread, cands[name], switches[name])
                            res[name].wall.append(w)
                            res[name].cpu.append(c)
                    o, ref, fl = res["ours"], res["judged"], res["py"]
                    line = "   %s: _processRUZ %.1f us (cpu %.1f)" % (label, o.median * 1e6, o.cpu_median * 1e6)
                    if pause:
                        line += ", master.read %.1f us (cpu %.1f)" % (res["user"].median * 1e6, res["user"].cpu_median * 1e6)
                        line += " vs its judged reference %.1f us (cpu %.1f)" % (res["userref"].median * 1e6,
                                                                                res["userref"].cpu_median * 1e6)
                    line += "  vs  %.1f us (cpu %.1f)  ->  " % (ref.median * 1e6, ref.cpu_median * 1e6)
                    if pause:
                        mr = ratio(res["user"], res["userref"], cpu=True)
                        line += "ours/ref cpu %.2fx (wall %.2fx) %s, master.read/its ref cpu %.2fx (wall %.2fx) %s" % (
                            ratio(o, ref, cpu=True), ratio(o, ref), ratio_aim(ratio(o, ref, cpu=True), 1.00), mr,
                            ratio(res["user"], res["userref"]), ratio_aim(mr, 1.00))
                    else:
                        line += "ours/ref cpu %.2fx (wall %.2fx) %s" % (ratio(o, ref, cpu=True), ratio(o, ref),
                                                                      ratio_aim(ratio(o, ref, cpu=True), 1.00))
                    line += "; floor (lean loop) %.1f us (cpu %.1f), ours/floor cpu %.2fx" % (
                        fl.median * 1e6, fl.cpu_median * 1e6, ratio(o, fl, cpu=True))
                    if not pause:
                        b = res["bare"]
                        line += "; without the drain %.1f us (cpu %.1f), ours/that cpu %.2fx" % (
                            b.median * 1e6, b.cpu_median * 1e6, ratio(o, b, cpu=True))
                    what_n = what + "; " + (PAUSE_BOUND if pause else IDLE_BOUND)
                    print(line + "   [per read; " + what_n + "; the floors are not judged]")
                    if pause:
                        u, r = (statistics.median(switches[k]) for k in ("user", "userref"))
                        print("     master.read's voluntary context switches per read (getrusage, medians of the"
                              " runs): ours %.2f vs ref %.2f   [not judged: with many threads a read's CPU is"
                              " largely the kernel's switching between them (about half, in a profile of"
                              " 10 masters), with the same system calls and lock waits on both sides; the"
                              " switches are what differs beyond the instructions]" % (u, r))
                    sys.stdout.flush()
            if INSTRUCTIONS:
                count_instructions(tmp)
            else:
                print("   instructions per exchange: counted in full runs (callgrind)%s"
                      % ("" if QUICK else "; not in this one" if "--no-instructions" in sys.argv
                         else "; valgrind is not installed"))
            for m in masters.values():
                m.enableEventChecking()
                m.disconnect(force=True)
        finally:
            responder.stdin.close()
            responder.wait(5)
            judged.close()
            specified.close()
            lean.close()
            bare.close()
    print("   answers from another master than the one asked: %d" % len(wrong))


COUNTED = ("ours", "judged", "py", "user", "userref", "userspec", "oursp", "judgedp")


def count_instructions(tmp):
    """Instructions per exchange of one master without a pause, and per user's master.read with the
    master's 1 ms pause, counted by callgrind: the same process run twice with a different number of
    calls, the difference divided by the calls added (start-up, imports, the connect and set-up
    cancel out). It runs in a network namespace of its own, with a responder of its own for the
    exchanges and the Python fake master for master.read (a master is connected through it; the
    peers run in processes of their own, so their instructions are not counted), so that the
    driver's fixed port is free there."""
    exe = os.path.join(tmp, "ruz_udp_responder")
    env = dict(os.environ, **{COUNT_HOST: exe})
    out = subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__)], env=env,
                         stdout=subprocess.PIPE, text=True)
    counts = {}
    for line in out.stdout.splitlines():
        name, _, value = line.partition("=")
        if name in COUNTED and value:
            counts[name] = float(value)
    if out.returncode != 0 or len(counts) != len(COUNTED):
        print("   instructions: not counted (callgrind run failed: %s)" % out.returncode)
        return
    print("   instructions per exchange, 1 master, no pause (callgrind; what the CPU ratio above means on an idle"
          " machine): ours %.0f  vs  judged reference %.0f  ->  ours/ref %.2fx; floor (lean loop) %.0f, ours/floor"
          " %.2fx" % (counts["ours"], counts["judged"], counts["ours"] / counts["judged"], counts["py"],
                      counts["ours"] / counts["py"]))
    u, r = counts["user"], counts["userref"]
    print("   instructions per master.read, 1 master, 1 ms pause (callgrind): ours %.0f  vs  judged reference %.0f"
          "  ->  ours/ref %.2fx %s; of these the exchange with the pause and the port's statistics: ours %.0f,"
          " reference %.0f; the master read above it: ours %.0f, reference %.0f   [judged: instructions, the figure of the work itself, which"
          " neither the machine's state nor the pause moves; the system calls are the same on both sides]"
          % (u, r, u / r, aim_text(u / r <= 1.0, "<= 1.00x"), counts["oursp"], counts["judgedp"],
             u - counts["oursp"], r - counts["judgedp"]))
    sp = counts["userspec"]
    print("   instructions per master.read, 1 master, 1 ms pause (callgrind): ours %.0f  vs  the read as specified"
          " in lean Python %.0f  ->  ours/ref %.2fx %s   [judged: the same master.read over the exchange without the"
          " driver's drain and answer matching; it makes one system call fewer, the drain's poll]" % (u, sp, u / sp, aim_text(u / sp <= 1.0, "<= 1.00x")))
    sys.stdout.flush()


def count_host(exe):
    """In the counting namespace: loopback, one responder, the Python fake master, then each candidate
    under callgrind."""
    import re
    import tempfile
    setup_loopback()
    p = subprocess.Popen([exe, scale_address(0)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    fake = None
    try:
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("the responder did not start")
        fake = start_masters([address(0)])
        with tempfile.TemporaryDirectory() as tmp:
            for name in COUNTED:
                totals = []
                for calls in COUNT_CALLS:
                    # a fixed hash seed: the same dict probes in every run
                    env = dict(os.environ, **{COUNT_RUN: "%s:%d" % (name, calls), "PYTHONHASHSEED": "0"})
                    env.pop(COUNT_HOST)
                    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(tmp, "cg"),
                                        sys.executable, os.path.abspath(__file__)], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    m = re.search(r"Collected : (\d+)", r.stderr)
                    if r.returncode != 0 or not m:
                        sys.stderr.write(r.stderr[-2000:])
                        return 1
                    totals.append(int(m.group(1)))
                print("%s=%.1f" % (name, (totals[1] - totals[0]) / (COUNT_CALLS[1] - COUNT_CALLS[0])))
                sys.stdout.flush()
    finally:
        if fake is not None:
            os.kill(fake, 9)
            os.waitpid(fake, 0)
        p.stdin.close()
        p.wait(5)
    return 0


def count_run(run_text):
    """Under callgrind: the same set-up for every candidate (a master connected through the fake),
    then `calls` calls of one."""
    name, calls = run_text.split(":")
    drv = make_driver()
    judged, lean, specified = JudgedRuz(), LeanRuz(), SpecifiedRuz()
    master = drv.connect(address(0))
    master.disableEventChecking()
    ref = JudgedMaster(judged, address(0))
    spec_ref = JudgedMaster(specified, address(0))
    stat, ref_stat = master._getStat(0), ref._getStat(0)
    a = scale_address(0)
    req_hex = "0800020200100000"
    req = bytes.fromhex(req_hex)
    fns = {"ours": lambda: drv._processRUZ(a, req_hex, None, "09", wait=0),
           "judged": lambda: judged._processRUZ(a, req_hex, None, "09", wait=0),
           "py": lambda: lean.read(a, req, 0),
           "user": lambda: master.read(0, 16),
           "userref": lambda: ref.read(0, 16),
           "userspec": lambda: spec_ref.read(0, 16),
           # the exchange with the master's pause and the port's statistics, as master.read makes it
           "oursp": lambda: drv._processRUZ(address(0), req_hex, stat, "09", wait=0.001),
           "judgedp": lambda: judged._processRUZ(address(0), req_hex, ref_stat, "09", wait=0.001)}
    for fn in fns.values():
        for _ in range(50):
            fn()
    fn = fns[name]
    keep_fresh([address(0)], drv, judged, specified)
    for _ in range(int(calls)):
        fn()
    master.enableEventChecking()
    master.disconnect(force=True)
    judged.close()
    specified.close()
    lean.close()
    drv.close()
    return 0


def bench_device_read(drv):
    import socket
    from host import Host
    n = 300 if QUICK else 2000
    a = address(5)
    master = drv.connect(a)
    dev = master.getDriverType()(master, 0, Host())
    dev.connect()
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.bind(("127.0.0.1", 2002))
    raw.settimeout(1.0)
    req = bytes.fromhex("0800020200100000")

    def raw_once():
        raw.sendto(req, (a, 1999))
        time.sleep(0.001)
        raw.recvfrom(1024)
    t = interleaved({"read": lambda: dev.read(16), "raw": raw_once}, n)
    print("5. RuzIp.read through a connected master, 1 ms pause after sending (%d interleaved single calls each)" % n)
    over = (t["read"].median - t["raw"].median) * 1e6
    compare("RuzIp.read", t["read"], t["raw"], "raw send + 1 ms sleep + recvfrom of the same request to the"
            " Python fake: a floor, judged by the overhead %.1f us %s" % (over, aim_text(over <= 100, "<= 100 us")),
            indent="   ")
    dev.disconnect()
    master.disconnect()
    raw.close()


def main():
    if os.environ.get(COUNT_RUN):
        sys.exit(count_run(os.environ[COUNT_RUN]))
    if os.environ.get(COUNT_HOST):
        sys.exit(count_host(os.environ[COUNT_HOST]))
    p = parser(__doc__)
    p.add_argument("--instructions", action="store_true",
                   help="count the instructions of one exchange under callgrind, and run nothing else")
    p.add_argument("--no-instructions", action="store_true", help="a full run without the callgrind counts")
    p.parse_args()
    reexec_in_namespace()
    setup_loopback()
    if ONLY_INSTRUCTIONS:
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            exe = os.path.join(tmp, "ruz_udp_responder")
            subprocess.run(["g++", "-O2", "-std=c++20", os.path.join(HERE, "ruz_udp_responder.cpp"), "-o", exe],
                           check=True)
            count_instructions(tmp)
        return
    pid = start_masters()
    try:
        drv = make_driver()
        bench_round_trips(drv)
        bench_flood(drv)
        bench_two_threads(drv)
        bench_scale(drv)
        bench_device_read(drv)
        drv.close()
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
