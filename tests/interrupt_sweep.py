"""Ctrl-C at seeded moments inside the calls that can block, on every master kind.

Run as a script, in a process of its own (tests/test_interrupt_sweep.py starts it):

    python interrupt_sweep.py KIND OPERATION SEED TRIALS

KIND is a master kind with a fake peer (sim, ruz_eth, balluff, ruz_usb, ifm_ip, ifm_usb); the
peers answer late, or not at all, as the seed decides for each trial. OPERATION names a call that
waits (connect, disconnect, close, read, ..., and the registry's removal of the master, with and
without force). Each trial sends SIGINT to the main thread at a seeded offset after the call began
and records:

- the outcome: the call returned, or raised KeyboardInterrupt or one of the library's errors;
  anything else (a TypeError from a parser, a KeyError from the registry) is a fault;
- how long after the signal the call ended: within 1 s, whatever the peer's time-outs. A signal
  can be lost to a read whose thread was stopped or starved just as it came (pyserial's wait then
  ends only at its time-out): a signal the interpreter has not seen 1 s after it was sent, with a
  stall of the whole process around it (a ticker thread's stamps show a gap), is sent again, up to
  three times, and counted ("resent"); without such a stall nothing is sent again and the late end
  is a fault;
- a master that the registry no longer holds while it still counts as connected or polls for
  events (no close would end it);
- whether the next request, on another port, returns that port's own value (a late answer to the
  interrupted request must not be taken for it), and, when the peer answers, ends soon: it waits
  for no answer that the interrupted call did not owe;
- for a stream start over an existing recording: a start that raised and left no stream running
  left that file byte for byte as it was.

After the trials the base driver is closed: no timer thread and no descriptor of ours may be left,
and a second connect to the same address must work. The script prints one line "REPORT <json>".

Network kinds move into a network namespace of their own first (as root), so their fixed UDP ports
and broadcasts never leave this process's namespace; the USB kinds use pseudo-terminals.
"""

import json
import os
import random
import signal
import sys
import tempfile
import threading
import time
import types

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [TESTS, os.path.join(os.path.dirname(TESTS), "examples")]

LATE = 1.0          # an interrupted call must end this soon after the signal
STALL = 0.1         # a gap this long in the ticker's stamps: the process was stopped or starved
NEAR = 0.1          # a stall this close to a signal may have lost it
TIMEOUT = 2.0       # the drivers' answer time-out: a held interrupt shows as a late end
USB_READ = 1.2      # the ifm USB read time-out, the same for each of its reads
PROMPT = 2.0        # with a peer that answers, the restore and next request mostly end this soon
A, B = 0, 1         # the port the interrupted call uses, and the one asked next


class Kind:
    """A master kind with its fake peer: `start()` makes the peer, `base()` a base driver,
    `connect(base)` a connected master; `slow(mode)` makes the peer answer after `mode` seconds,
    or never (None)."""

    netns = False
    address = None
    fd_exempt = ()      # paths of the peer's own that the driver opens too
    peer_ports = ()     # local ports of the peer's sockets (its accepted connections are its own)
    window = 0.4        # the signal comes within this many seconds of the call's start
    owed_bound = 0.0    # how long a request waits for an answer that an interrupted one owes, at most
    force = False       # a disconnect that must not be refused for connected devices

    def tag(self, port):
        return b"port-%d" % port

    def value(self, master, port):
        return bytes(master.read(port, 24))[:len(self.tag(port))]

    def stop(self):
        pass


class Sim(Kind):
    address = "sim"
    window = 0.002      # its calls take well under a millisecond
    force = True

    def start(self):
        from standin_host import HostDevice, HostMain, use
        from framework_doubles import RecordingLogger
        self.logger = RecordingLogger(logLevel=3)
        use(HostMain(self.logger))
        self.HostDevice = HostDevice

    def base(self):
        return K.SimBaseDriver(None, {"initMaster": ""})

    def connect(self, base):
        if base.isSimMasterDriver(self.address):
            base.removeSimMasterDriver(self.address, True)
        master = base.createSimMasterDriver(self.address, 4)
        master.connect()
        self.devices = {}
        for p in (A, B):
            d = self.HostDevice(self.logger)
            self.devices[p] = d.useDriver(K.Sim(master, p, d, base))
            self.devices[p].connect()
            master.write(p, 24, 0, self.tag(p), None)
        return master

    def value(self, master, port):
        # a forced disconnect of the master ends its devices' connections
        if not self.devices[port].connected():
            self.devices[port].connect()
        return super().value(master, port)

    def slow(self, mode):
        pass  # nothing on a wire to be late


def _host():
    from framework_doubles import RecordingLogger
    from host import Host
    M.CommonDriverManager.zoru = Host(logger=RecordingLogger(3))


class RuzEth(Kind):
    netns = True
    address = "127.0.0.2"
    owed_bound = 2 * 2 * TIMEOUT  # twice 2 reads
    vendorId = 0x0123

    def start(self):
        from peers.ruz_master import Device, FakeRuzMaster
        _host()
        devices = {p: Device(params={(24, 0): self.tag(p)}, pdIn=bytes([p, p])) for p in range(4)}
        self.fake = FakeRuzMaster(self.address, ports=4, devices=devices, vendorId=self.vendorId).start()

    def base(self):
        from ruz_eth_support import base_driver
        return base_driver(timeout=TIMEOUT)

    def connect(self, base):
        return base.connect(self.address)

    def slow(self, mode):
        self.fake.silent = mode is None
        self.fake.delay = mode or 0

    def stop(self):
        self.fake.stop()


class Balluff(RuzEth):
    vendorId = 888

    def start(self):
        from peers.balluff_web import FakeBalluffWeb
        super().start()
        self.fake.deviceId = 5328962
        self.web = FakeBalluffWeb(2016, host=self.address, port=80).start()
        self.peer_ports = (80,)
        self._handle = None

    def slow(self, mode):
        super().slow(mode)
        self.web.endless = set()

    def stop(self):
        super().stop()
        self.web.stop()


class RuzUsb(Kind):
    owed_bound = 2 * 2 * TIMEOUT  # twice 2 reads

    def start(self):
        import serial.tools.list_ports
        from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster
        _host()
        devices = {p: FakeDevice(params={(24, 0): self.tag(p)}) for p in range(4)}
        self.fake = FakeRuzUsbMaster(ports=4, devices=devices)
        self.address = self.fake.device
        serial.tools.list_ports.comports = lambda *a, **k: [self.fake.listing()]
        self.delay = 0
        answer = self.fake._answer

        def late(*args):
            if self.delay is None:
                return None
            time.sleep(self.delay)
            return answer(*args)
        self.fake._answer = late
        self.fd_exempt = (self.fake.device,)

    def base(self):
        return K.RuzUsbSerialBaseDriver()

    def connect(self, base):
        return base.connect(self.address, {"timeout": TIMEOUT, "receiveRetries": 2, "eventCollectionSize": 0,
                                           "activatePorts": "off"})

    def slow(self, mode):
        self.delay = mode

    def stop(self):
        self.fake.close()


class IfmIp(Kind):
    netns = True

    def start(self):
        from peers.ifm_master import IOLINK, Device, HttpIfmMaster, IfmModel, Port
        _host()
        self.model = IfmModel([Port(IOLINK, Device(params={(24, 0): self.tag(p)})) for p in range(4)])
        self.delay = 0
        handle = self.model.handle

        def late(text):
            if self.delay is None:
                time.sleep(3 * TIMEOUT)
            else:
                time.sleep(self.delay)
            return handle(text)
        self.model.handle = late
        self.fake = HttpIfmMaster(self.model).start()
        self.address = self.fake.address
        self.peer_ports = (self.fake.server.server_address[1],)

    def base(self):
        return K.IfmIpBaseDriver(None, {"httpTimeout": TIMEOUT})

    def connect(self, base):
        return base.connect(self.address)

    def slow(self, mode):
        self.delay = mode

    def stop(self):
        self.delay = 0
        self.fake.stop()


class IfmUsb(Kind):
    owed_bound = 2 * 2 * USB_READ  # twice 2 reads

    def start(self):
        import serial.tools.list_ports
        from peers.ifm_master import IOLINK, Device, IfmModel, Port, UsbIfmMaster
        _host()
        model = IfmModel([Port(IOLINK, Device(params={(24, 0): self.tag(p)})) for p in range(4)])
        self.fake = UsbIfmMaster(model).start()
        self.address = self.fake.device
        info = types.SimpleNamespace(device=self.fake.device, name=self.fake.device.rsplit("/", 1)[-1],
                                     vid=0x2630, pid=0x1060, serial_number="A1B2C3",
                                     manufacturer=" ifm electronic gmbh ", description="ifm IO-Link USB Master",
                                     product="AL1060", hwid="USB VID:PID=2630:1060", location=None,
                                     interface=None)
        serial.tools.list_ports.comports = lambda *a, **k: [info]
        self.delay = 0
        reply = self.fake.reply

        def late(body):
            if self.delay is None:
                return b""
            time.sleep(self.delay)
            return reply(body)
        self.fake.reply = late
        self.fd_exempt = (self.fake.device,)

    def base(self):
        return K.IfmUsbSerialBaseDriver()

    def connect(self, base):
        # A fresh port waits for a reply an earlier connection may owe: two reads of its time-out,
        # each still longer than LATE, so that an interrupt held through one shows.
        return base.connect(self.address, {"timeout": USB_READ, "receiveRetries": 2})

    def slow(self, mode):
        self.delay = mode

    def stop(self):
        self.fake.stop()


KINDS = {"sim": Sim, "ruz_eth": RuzEth, "balluff": Balluff, "ruz_usb": RuzUsb, "ifm_ip": IfmIp,
         "ifm_usb": IfmUsb}

# What each kind offers: ifm masters have no events, streams, port configuration or data storage
# through this driver.
WIRE_OPS = ["base_connect", "connect", "disconnect", "close", "read", "write", "process_data", "identification", "discovery",
            "remove", "remove_forced"]
FULL_OPS = WIRE_OPS + ["port_config", "data_storage", "events", "stream_start", "stream_stop", "stream_read"]
OPERATIONS = {"sim": FULL_OPS, "ruz_eth": FULL_OPS, "balluff": FULL_OPS, "ruz_usb": FULL_OPS,
              "ifm_ip": WIRE_OPS, "ifm_usb": WIRE_OPS}


# --- the session under test ---------------------------------------------------------------------------

class Session:
    def __init__(self, kind):
        self.kind = kind
        self.base = kind.base()
        self.master = kind.connect(self.base)
        self.file = os.path.join(TMP, "stream.tsv")
        self.helpers = []

    def base_active(self):
        return K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(type(self.base))

    def registered(self):
        return K.DoriDeruRivido.commonDrivers.checkMasterDriver(self.kind.address)

    def half_done(self):
        """What an interrupted call must never leave: a master the registry no longer knows that
        still counts as connected or runs its event timer (no close would end it)."""
        m = self.master
        if m is None or not self.base_active() or self.registered():
            return None
        if m.connected() or getattr(m, "_eventTimer", None) is not None:
            return "the master left the registry but is still connected or polling"
        return None

    def restore(self):
        """Brings the session back to a connected master without a stream, whatever the
        interrupted call left; every step is bounded by the drivers' own time-outs."""
        self.kind.slow(0)
        while self.helpers:
            t = self.helpers.pop()
            # a Ctrl-C between its creation and start() leaves a thread that never ran
            if t.ident is not None:
                t.join(30)
        if not self.base_active():
            self.base = self.kind.base()
            self.master = self.kind.connect(self.base)
        elif self.master is None or not self.registered():
            # a connect of a new base driver that did not end; a master removed from the registry
            self.master = self.kind.connect(self.base)
        elif not self.master.connected():
            self.master.connect()
        if self.master.isStreamingActive():
            self.master.streamProcessDataStop()

    def busy(self):
        """Another thread's request on the master, waiting for the (slow) peer's answer while it
        holds the master: a forced removal waits for it, and Ctrl-C ends that wait."""
        m = self.master
        lock = getattr(m, "_threadLock", None)

        def request():
            try:
                m.read(A, 24)
            except Exception:
                pass  # a removal that ends the connection under it: any outcome will do here
        t = threading.Thread(target=request, name="busy", daemon=True)
        self.helpers.append(t)
        t.start()
        end = time.monotonic() + 0.05
        while lock is not None and not lock.locked() and t.is_alive() and time.monotonic() < end:
            time.sleep(0.001)

    # the operations: `prepare` runs before the signal is armed, the call itself under it
    def prepare(self, op):
        if op == "connect":
            self.master.disconnect(force=self.kind.force)
        elif op == "base_connect":
            self.base.close()
            self.base = self.kind.base()
            self.master = None
        elif op == "stream_start":
            # an earlier recording of its own: a start that raises leaves it byte for byte
            self.recording = b"time\tPD (hex)\r\n" + b"%d\t01 02\r\n" % time.monotonic_ns() * 500
            with open(self.file, "wb") as f:
                f.write(self.recording)
        elif op == "remove":
            # the registry takes a master that is not connected without force
            self.master.disconnect(force=self.kind.force)
        elif op in ("stream_stop", "stream_read"):
            self.master.streamProcessDataStart(A, self.file, 50, timedSampling=False)
            time.sleep(0.1)

    def call(self, op):
        m = self.master
        if op == "connect":
            m.connect()
        elif op == "base_connect":
            self.master = self.kind.connect(self.base)
        elif op == "disconnect":
            m.disconnect(force=self.kind.force)
        elif op == "close":
            self.base.close()
        elif op == "read":
            m.read(A, 24)
        elif op == "write":
            m.write(A, 25, 0, b"\x01", None)
        elif op == "process_data":
            m.readProcessData(A, None)
        elif op == "identification":
            m.getMasterInfo()
        elif op == "discovery":
            self.base.discover()
        elif op == "remove":
            K.DoriDeruRivido.commonDrivers.removeMasterDriver(self.kind.address)
        elif op == "remove_forced":
            self.busy()
            K.DoriDeruRivido.commonDrivers.removeMasterDriver(self.kind.address, True)
        elif op == "port_config":
            m.getPortConfig(A)
        elif op == "data_storage":
            m.getDataStorage(A)
        elif op == "events":
            m.readEvent(A)
        elif op == "stream_start":
            m.streamProcessDataStart(A, self.file, 50, timedSampling=False)
        elif op == "stream_stop":
            m.streamProcessDataStop(A)
        elif op == "stream_read":
            m.readStreamProcessData()
        else:
            raise ValueError(op)


HANDLED = []  # when the interpreter ran the SIGINT handler in this trial


def ctrl_c(signum, frame):
    HANDLED.append(time.monotonic())
    signal.default_int_handler(signum, frame)


class Ticker:
    """Stamps the time every few milliseconds in a thread of its own and keeps the gaps of STALL
    or more: the process was stopped then (or starved of the CPU or of the interpreter)."""

    def __init__(self):
        self.stalls = []
        self.last = time.monotonic()
        threading.Thread(target=self._run, name="ticker", daemon=True).start()

    def _run(self):
        while True:
            time.sleep(0.005)
            now = time.monotonic()
            if now - self.last >= STALL:
                self.stalls.append((self.last, now))
            self.last = now

    def stalled_near(self, when):
        """Whether a stall came within NEAR of `when`."""
        return any(a - NEAR <= when <= b + NEAR for a, b in list(self.stalls))


TICKER = None


def ticker():
    global TICKER
    if TICKER is None:
        TICKER = Ticker()
    return TICKER


def library_error(exc):
    return isinstance(exc, (KeyboardInterrupt, M.DeruvozaException)) or type(exc).__module__.startswith(
        "orvelle.")


def absorb(seconds):
    """Waits, taking a KeyboardInterrupt that arrives meanwhile (a signal sent after the call
    returned)."""
    end = time.monotonic() + seconds
    while True:
        try:
            time.sleep(max(0.0, end - time.monotonic()))
            return
        except KeyboardInterrupt:
            pass


def trial(session, op, rng):
    """One interrupted call; returns what it saw (faults under "faults")."""
    kind = session.kind
    mode = rng.choice([0.05, 0.3, None])  # answer delay in seconds, or no answer
    # an unforced removal takes a master that is not connected out of the tables, and no more
    offset = rng.uniform(0.0, min(kind.window, 0.002) if op == "remove" else kind.window)
    seen = {"delay": mode, "offset": round(offset, 3)}
    faults = []
    session.prepare(op)
    kind.slow(mode)
    sent = []
    go = threading.Event()
    over = threading.Event()
    stalls = ticker()
    del HANDLED[:]

    def interrupt():
        go.wait()
        time.sleep(offset)
        sent.append(time.monotonic())
        # to the main thread, as a terminal's Ctrl-C reaches it: a signal the kernel hands to
        # another thread (it may while the process is being stopped and resumed) wakes none of
        # the main thread's waits, and the call then ends at its own time-out
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        # A read whose thread is stopped or starved between its last look at pending signals and
        # its wait misses one that comes then, and ends only at its time-out. Sent again only when
        # the interpreter has not seen it and the whole process stalled around it: a Ctrl-C that a
        # call holds in a process that ran on is a late end, never excused.
        while len(sent) < 4 and not over.wait(LATE) and not HANDLED and stalls.stalled_near(sent[-1]):
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    t = threading.Thread(target=interrupt, name="interrupter", daemon=True)
    t.start()
    outcome = None
    try:
        try:
            go.set()
            session.call(op)
            outcome = "returned"
        except BaseException as e:  # noqa: B036 - every outcome is recorded
            outcome = "%s.%s" % (type(e).__module__, type(e).__name__)
            if not library_error(e):
                faults.append("%s raised %s: %s" % (op, outcome, e))
        ended = time.monotonic()
        over.set()
        t.join()
        absorb(0.02)
    except KeyboardInterrupt:
        ended = time.monotonic()
        over.set()
        t.join()
        absorb(0.02)
    seen["outcome"] = outcome
    seen["resent"] = len(sent) - 1 if sent else 0
    if op == "stream_start" and outcome != "returned" and not session.master.isStreamingActive():
        with open(session.file, "rb") as f:
            left = f.read()
        if left != session.recording:
            faults.append("an interrupted start (%s) changed the existing stream file: %d bytes of %d left"
                          % (outcome, len(left), len(session.recording)))
    half = session.half_done()
    if half:
        faults.append("after %s (%s) %s" % (op, outcome, half))
    if sent and sent[0] < ended and ended - sent[-1] > LATE:
        # whether the interpreter took it at once (the call held it) or only as the call ended
        took = [h for h in HANDLED if h >= sent[0]]
        faults.append("%s ended %.2f s after the signal (%s%s, %s)" % (
            op, ended - sent[-1], outcome, ", sent %d times" % len(sent) if len(sent) > 1 else "",
            "handled %.2f s after it" % (took[0] - sent[0]) if took else "never handled"))
    try:
        began = time.monotonic()
        session.restore()
        restored = time.monotonic()
        got = kind.value(session.master, B)
        seen["restore_s"] = round(restored - began, 2)
        seen["next_s"] = round(time.monotonic() - restored, 2)
        # With a peer that answers within 0.3 s, what the interrupted call wrote is answered
        # at once, unless that answer went with a link the call closed: such a wait is owed, up to
        # twice a request's wait. A longer one waits for an answer that call did not owe.
        took = time.monotonic() - began
        seen["waited"] = mode is not None and took > PROMPT
        if mode is not None and took > kind.owed_bound + PROMPT:
            faults.append("after %s (%s) the next request waited %.1f s although the peer answers within %.2f s"
                          % (op, outcome, took, mode))
        if got != kind.tag(B):
            faults.append("after %s the read of port %d returned %r" % (op, B, got))
    except Exception as e:
        faults.append("after %s the next request failed: %s: %s" % (op, type(e).__name__, e))
    seen["faults"] = faults
    return seen


def ours():
    """Threads of the modules (all of their timers are non-daemon) and this process's
    descriptors, by what they point at."""
    threads = sorted(t.name for t in threading.enumerate()
                     if t is not threading.main_thread() and (not t.daemon or t.name.startswith(
                         ("EventTimer", "StreamPD"))))
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[fd] = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            pass
    return threads, fds


def connections():
    """This process's sockets (psutil before 6 calls it connections())."""
    import psutil
    p = psutil.Process()
    return (p.net_connections if hasattr(p, "net_connections") else p.connections)(kind="all")


def peer_sockets(kind):
    """Descriptors of the peer's side of its connections."""
    return {c.fd for c in connections()
            if c.laddr and not isinstance(c.laddr, str) and c.laddr[1] in kind.peer_ports}


def settle(threads_wanted=(), seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        threads, _ = ours()
        if list(threads) == list(threads_wanted):
            break
        time.sleep(0.02)


def main(kind_name, op, seed, trials):
    kind = KINDS[kind_name]()
    kind.start()
    # the peer's serving threads open what they need (a wake-up pair) in their own time
    _, before = ours()
    for _ in range(50):
        time.sleep(0.02)
        _, now = ours()
        if now == before:
            break
        before = now
    report = {"kind": kind_name, "op": op, "seed": seed, "trials": [], "faults": []}
    session = Session(kind)
    rng = random.Random("%s/%s/%d" % (kind_name, op, seed))
    for _ in range(trials):
        seen = trial(session, op, rng)
        report["trials"].append(seen)
        report["faults"] += seen["faults"]
    report["waited"] = sum(bool(t.get("waited")) for t in report["trials"])
    report["resent"] = sum(t.get("resent", 0) for t in report["trials"])
    report["stalls"] = len(ticker().stalls)
    # closing ends everything of ours
    kind.slow(0)
    session.base.close()
    # what the closed drivers still hold goes with them (the HTTP pools keep their connections
    # until then): what is counted is what stays behind for good
    session.base = session.master = None
    settle()
    import gc
    gc.collect()
    # the peer's threads close their side of a connection in their own time
    deadline = time.monotonic() + 5
    while True:
        threads, fds = ours()
        left = sorted(path for fd, path in fds.items()
                      if (fd not in before or before[fd] != path) and int(fd) not in peer_sockets(kind))
        left = [p for p in left if p not in kind.fd_exempt or list(fds.values()).count(p) > 1]
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if threads:
        report["faults"].append("threads left after close: %s" % threads)
    if left:
        conns = {c.fd: c for c in connections()}
        detail = [(fd, path, str(conns.get(int(fd)))) for fd, path in fds.items() if path in left]
        report["faults"].append("descriptors left after close: %s" % detail)
    # and the same address connects again
    try:
        again = Session(kind)
        got = kind.value(again.master, B)
        if got != kind.tag(B):
            report["faults"].append("after a second connect the read of port %d returned %r" % (B, got))
        again.base.close()
    except Exception as e:
        report["faults"].append("a second connect failed: %s: %s" % (type(e).__name__, e))
    kind.stop()
    print("REPORT " + json.dumps(report), flush=True)


def run_then_exit(main, *args, cleanup=None):
    """Runs a sweep's `main(*args)` and ends the process: a failure is printed (status 1), and a
    thread left over (a hung call, a timer) is in the report already: it must not hold the process."""
    status = 0
    try:
        main(*args)
    except BaseException:  # noqa: B036 - reported, then the process ends below
        import traceback
        traceback.print_exc()
        status = 1
    if cleanup is not None:
        cleanup()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


if __name__ == "__main__":
    # Python's own Ctrl-C handler, whatever the runner left (a job started with SIGINT ignored),
    # noting when it runs
    signal.signal(signal.SIGINT, ctrl_c)
    kind_name, op, seed, trials = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if KINDS[kind_name].netns:
        import netns
        netns._unshare_net()
        netns._setup_loopback(2)
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    TMP = tempfile.mkdtemp()
    import shutil
    run_then_exit(main, kind_name, op, seed, trials, cleanup=lambda: shutil.rmtree(TMP, ignore_errors=True))
