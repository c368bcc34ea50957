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
   master, bench/ruz_udp_responder.cpp, so that the peer is not what is measured), one host
   thread per master, per-read time without and with the master's 1 ms pause after sending, of
   the base driver's exchange and of master.read; each against the same design in lean Python
   (one shared socket under one lock, and the same drain of stale datagrams before each request
   that the driver makes: one poll of the socket, the reads only when something waits; the
   driver's two trace lines handed to a logger that drops them after checking its level); and the
   answers that came from another master. Without the pause a second reference skips the drain:
   that line is a floor (fewer system calls than the design needs), not the judged figure.
5. RuzIp.read through a connected master (with the master's 1 ms pause after each send) against
   the raw loop with the same pause.
"""
import os
import shutil
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from benchkit import IDLE_BOUND, Timing, compare, interleaved, parser, ratio  # noqa: E402

FLAG = "ORVELLE_BENCH_NETNS"
QUICK = "--quick" in sys.argv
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

    def flood(m, req):
        n, rate = struct.unpack("<II", req[5:13])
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
    what = "raw UDP send + recvfrom of the same request to the same fake"
    for name, label in (("info", "getMasterInfo"), ("process", "_processRUZ"),
                        ("stat", "_processRUZ with statistics")):
        compare(label, t[name], t["raw"], what + "; overhead %.1f us (aim <= 60 us)"
                % ((t[name].median - t["raw"].median) * 1e6), indent="   ", idle_bound=True)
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
    for target in (20000, 40000):
        n = int(target * seconds)
        reset_routing(drv, a)
        drops = udp_drops()
        start = time.perf_counter()
        drv._processRUZ(a, telegram(0x70, 0, struct.pack("<II", n, target)), None)
        took = time.perf_counter() - start
        got = routed(drv, a)
        print("   sent at %6d/s for %.1f s: routed %6.0f/s, lost %d (the kernel dropped %d for a full "
              "receive buffer)" % (target, seconds, got / took, n - got, udp_drops() - drops))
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
        print("   routing capacity, %-8s %8.0f datagrams/s (aim >= 20000)" % (name + ":", burst * rounds / total))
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


def run_threads(n, per_thread, make_work):
    """Seconds and CPU seconds per read of n threads, thread k making `per_thread` reads with
    make_work(k); the time runs from the moment they all may start until the last ends."""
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
    c0, t0 = time.process_time(), time.perf_counter()
    for t in threads:
        t.join(600)
    t1, c1 = time.perf_counter(), time.process_time()
    total = n * per_thread
    return (t1 - t0) / total, (c1 - c0) / total


def bench_scale(drv):
    import tempfile
    req_hex = "0800020200100000"
    req = bytes.fromhex(req_hex)
    lean = LeanRuz()
    floor = LeanRuz(2004, drain=False)
    wrong = []
    masters = {}

    def want(a):
        return bytes([len(a)]) + a.encode()

    def ours(a, pause):
        w = want(a)

        def work():
            payload = drv._processRUZ(a, req_hex, None, "09", wait=pause)[0]
            if payload != w:
                wrong.append(a)
        return work

    def user(a):
        m = masters[a]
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
    what = "lean Python: one shared socket under one lock, the same requests and drain"
    floor_what = "lean Python without the drain: a floor, not the judged figure"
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
    with tempfile.TemporaryDirectory() as tmp:
        responder = start_responder(tmp)
        try:
            for pause in (0, 0.001):
                for n in SCALE:
                    cands = {"ours": lambda k: ours(scale_address(k), pause),
                             "py": lambda k: py(scale_address(k), pause)}
                    if pause:
                        cands["user"] = lambda k: user(scale_address(k))
                    else:
                        cands["floor"] = lambda k: py(scale_address(k), pause, floor)
                    label = "%3d master%s, %s" % (n, "s" if n > 1 else " ", "1 ms pause" if pause else "no pause")
                    if n == 1:
                        t = interleaved({name: make(0) for name, make in cands.items()},
                                        (100 if QUICK else 600) if pause else (2000 if QUICK else 6000))
                        compare(label + ", _processRUZ", t["ours"], t["py"], what, indent="   ", idle_bound=not pause)
                        if pause:
                            compare(label + ", master.read", t["user"], t["py"], what, indent="   ")
                        else:
                            compare(label + ", _processRUZ vs floor", t["ours"], t["floor"], floor_what, indent="   ",
                                    idle_bound=True)
                        continue
                    per_thread = max(1, (50 if pause else 1000) // n)
                    res = {name: Timing(name) for name in cands}
                    for _ in range(runs if not pause else (runs + 1) // 2):  # the pause steadies them
                        for name, make in cands.items():
                            w, c = run_threads(n, per_thread, make)
                            res[name].wall.append(w)
                            res[name].cpu.append(c)
                    o, ref = res["ours"], res["py"]
                    line = "   %s: _processRUZ %.1f us (cpu %.1f)" % (label, o.median * 1e6, o.cpu_median * 1e6)
                    if pause:
                        line += ", master.read %.1f us (cpu %.1f)" % (res["user"].median * 1e6, res["user"].cpu_median * 1e6)
                    line += "  vs  %.1f us (cpu %.1f)  ->  " % (ref.median * 1e6, ref.cpu_median * 1e6)
                    if pause:
                        line += "ours/ref %.2fx (cpu %.2fx), master.read/ref %.2fx (cpu %.2fx)" % (
                            ratio(o, ref), ratio(o, ref, cpu=True), ratio(res["user"], ref), ratio(res["user"], ref, cpu=True))
                    else:
                        fl = res["floor"]
                        line += "ours/ref cpu %.2fx (wall %.2fx); floor without the drain %.1f us (cpu %.1f), ours/floor cpu %.2fx" % (
                            ratio(o, ref, cpu=True), ratio(o, ref), fl.median * 1e6, fl.cpu_median * 1e6,
                            ratio(o, fl, cpu=True))
                    what_n = what + ("" if pause else "; " + IDLE_BOUND)
                    print(line + "   [per read; " + what_n + "]")
                    sys.stdout.flush()
            for m in masters.values():
                m.enableEventChecking()
                m.disconnect(force=True)
        finally:
            responder.stdin.close()
            responder.wait(5)
            lean.close()
            floor.close()
    print("   answers from another master than the one asked: %d" % len(wrong))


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
    compare("RuzIp.read", t["read"], t["raw"], "raw send + 1 ms sleep + recvfrom of the same request to the"
            " Python fake; overhead %.1f us (aim <= 100 us)" % ((t["read"].median - t["raw"].median) * 1e6),
            indent="   ")
    dev.disconnect()
    master.disconnect()
    raw.close()


def main():
    parser(__doc__).parse_args()
    reexec_in_namespace()
    setup_loopback()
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
