"""The RUZ Ethernet transport on loopback against fake masters, each figure next to a raw UDP
request/answer loop measured in the same run.

    python bench/bench_ruz_udp.py [--quick]

Runs in a private network namespace of its own (it re-runs itself under `unshare --net`; needs
root), so port 2000 and everything it sends stay there. The fake masters run in a separate process
on loopback aliases 127.0.0.2 ... 127.0.0.51.

1. Request/answer round trips: a raw socket loop (send, recvfrom) as the reference, then the base
   driver's getMasterInfo and _processRUZ (no pause after sending), and the overhead per exchange:
   short loops of each run in turn, round after round, and each figure is the median of its
   rounds, so that a busy stretch of the machine falls on all of them alike.
2. Routing under a flood: while one request waits, its master first sends events and stream
   samples at a set rate; the figures are the datagrams routed per second and how many were lost.
3. Two threads on two masters, 10^5 reads in all: no deadlock, every answer from the right master.
4. Scale: 50 masters, one host thread each, 10^4 reads in all, against one master alone.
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

FLAG = "ORVELLE_BENCH_NETNS"
QUICK = "--quick" in sys.argv
MASTERS = 50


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
    for k in range(2, MASTERS + 2):
        subprocess.run(["ip", "addr", "add", "127.0.0.%d/8" % k, "dev", "lo"], check=True)


def address(k):
    return "127.0.0.%d" % (k + 2)


def start_masters():
    """The fake masters in a process of their own; each answers ISDU index 16 with its address.
    Command 0x70 makes a master flood the host with events and samples first."""
    from peers.ruz_master import Device, FakeRuzMaster, event_telegram, sample_telegram, serve, telegram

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
    for k in range(MASTERS):
        dev = Device(params={(16, 0): address(k).encode()})
        m = FakeRuzMaster(address(k), ports=1, devices={0: dev})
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


def best_of(fns, n, rounds=5):
    """Per call in microseconds of each function, the best of several rounds taken in turn (the
    machine may be busy with other work)."""
    best = [float("inf")] * len(fns)
    for fn in fns:
        for _ in range(50):
            fn()
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            for _ in range(n):
                fn()
            best[i] = min(best[i], (time.perf_counter() - start) / n * 1e6)
    return best


def median_rounds(fns, n, rounds):
    """Per call in microseconds of each function in each round, the functions taken in turn."""
    for fn in fns:
        for _ in range(50):
            fn()
    out = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            for _ in range(n):
                fn()
            out[i].append((time.perf_counter() - start) / n * 1e6)
    return out


def bench_round_trips(drv):
    import socket
    import statistics
    n, rounds = (20, 40) if QUICK else (20, 300)
    a = address(0)
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.bind(("127.0.0.1", 2001))
    raw.settimeout(1.0)
    req = bytes.fromhex("0500026700")

    def raw_once():
        raw.sendto(req, (a, 1999))
        raw.recvfrom(1024)
    st = drv._getStat(a, -1)
    r_raw, *r_drv = median_rounds([
        raw_once,
        lambda: drv.getMasterInfo(a, None),
        lambda: drv._processRUZ(a, "0500026700", None, raiseErr=False),
        lambda: drv._processRUZ(a, "0500026700", st, raiseErr=False),
    ], n, rounds)
    t_raw = statistics.median(r_raw)
    print("1. round trips on loopback (medians of %d interleaved rounds of %d)" % (rounds, n))
    print("   raw UDP loop:                 %7.1f us   %8.0f /s" % (t_raw, 1e6 / t_raw))
    for name, r in zip(["getMasterInfo:", "_processRUZ:", "_processRUZ with statistics:"], r_drv):
        t = statistics.median(r)
        over = t - t_raw
        print("   %-30s%7.1f us   %8.0f /s   overhead %5.1f us (aim <= 60 us)" % (name, t, 1e6 / t, over))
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
    b = "127.0.0.200"  # no fake master there: nothing answers but the test itself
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
    n = 10000 if QUICK else 100000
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


def bench_scale(drv):
    total = 2000 if QUICK else 10000
    errors = []

    def work(k, count):
        a = address(k)
        want = bytes([len(a)]) + a.encode()
        for _ in range(count):
            payload, code, port = drv._processRUZ(a, "0800020200100000", None, "09")
            if payload != want:
                errors.append((a, payload))
    start = time.perf_counter()
    work(4, total)
    alone = (time.perf_counter() - start) / total
    threads = [threading.Thread(target=work, args=(k, total // MASTERS)) for k in range(MASTERS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    many = (time.perf_counter() - start) / total
    print("4. %d reads on %d masters, one thread each: %.1f us per read; one master alone: %.1f us; "
          "ratio %.2f (aim <= 2); misrouted answers: %d" % (total, MASTERS, many * 1e6, alone * 1e6, many / alone,
                                                          len(errors)))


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
    t_raw, t_read = best_of([raw_once, lambda: dev.read(16)], n, rounds=3)
    print("5. RuzIp.read through a master, 1 ms pause after sending: %.1f us; raw loop with the pause: %.1f us; "
          "overhead %.1f us (aim <= 100 us)" % (t_read, t_raw, t_read - t_raw))
    dev.disconnect()
    master.disconnect()
    raw.close()


def main():
    from benchkit import parser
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
