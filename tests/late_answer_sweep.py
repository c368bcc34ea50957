"""A peer that answers one request late, on every master kind whose peer can: then more requests.

Run as a script, in a process of its own (tests/test_late_answer_sweep.py starts it):

    python late_answer_sweep.py KIND SEED TRIALS

KIND is a master kind with a fake peer (ruz_eth, balluff, ruz_usb, ifm_ip, ifm_usb; a simulated
master has no wire to be late on). Each trial arms the peer to answer one read (port A, index 24)
late by a factor of the time a request waits for its answer (its bound): just past it (1.05),
twice and three times, each factor a little off by the seed's choice, in one of these patterns:

  once        that answer once;
  every send  every send of that read answered that late (a request that is sent again);
  twice       that answer twice, 30 ms apart;

and, with no factor, on a link in step:

  copy        the read answered at once and again 0.15 s later, after the next request was
              written, whose own answer comes 0.15 s after the copy: a case docs/late-answers.md names (a
              copy on a link in step), counted apart.

The peer answers in order, as a slow master does: what the host sends meanwhile is answered after
the late answer. The host sends that read and then twenty reads of port A and of another port B,
each of another index, at once one after the other. Every read must return its own value or raise
one of the library's errors (a time-out included), and from the SETTLED-th read after the late one
on all must return their own values. docs/late-answers.md names two cases, counted apart: a copy on a link
in step (the copy pattern; the twice pattern when the late read took its first answer in time, a
busy host's wait having outlasted the peer's) and, when the late read's last answer came later
than the next request waits for owed answers (twice a send's wait after the last send, judged by
when the peer saw the last send and sent that answer, not by the planned timing), that answer.
Each such answer is taken by one read of its port (on ifm USB of any port), which returns the late
read's value, and may shift the reads of that port after it by one until one returns its own
value (see `judge`); so may an answer of a read behind the late one that the peer, answering in
order, sent later than the wait for it. The trials run back to back on one connected
master; a kind runs the patterns its peer can.

The script prints one line "REPORT <json>" with every trial, the faults seen and, per pattern, the
reads, the wrong values and the named ones.

Network kinds move into a network namespace of their own first (as root); the USB kinds use
pseudo-terminals.
"""

import json
import os
import random
import sys
import threading
import time
import types

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [TESTS]

A, B = 0, 1          # the port of the late read, and the other port asked
FACTORS = (1.05, 2.0, 3.0)
PATTERNS = ("once", "every send", "twice", "copy")
COPY_AFTER = 0.15    # the copy pattern: the copy comes this long after the answer
TWICE_GAP = 0.03     # the twice pattern: the second answer comes this long after the first
NEXT_AFTER = 0.3     # the copy pattern: the next request is answered this long after it came
FOLLOWING = 20       # reads after the late one
SETTLED = 3          # reads from this one on (counted from 1) must all be right
SCALE = 2.0 if os.environ.get("ORVELLE_TEST_SANITIZED") == "1" else 1.0
FIRST, LAST = 24, 90  # the indices a device answers


def tag(port, index):
    return b"p%d-i%d" % (port, index)


def params():
    return {(i, 0): tag(p, i) for p in range(4) for i in range(FIRST, LAST + 1)}


def device_params(port):
    return {(i, 0): tag(port, i) for i in range(FIRST, LAST + 1)}


class Kind:
    """A master kind with its fake peer: `start()` makes the peer, `connect()` a base driver and a
    connected master; `arm(pattern, seconds)` makes the peer answer the next read of port A, index
    24, that late (in order) in that pattern; `bound` is how long a request waits for its answer;
    `patterns` what its peer can do. The peer notes when the late read reached it (`asked`, once per
    send) and when it sent that read's last answer (`answered`): the named case is judged by that
    timing, not the planned one (a busy machine makes the peer late)."""

    netns = False
    bound = 0.0
    patterns = PATTERNS
    names_nothing = False  # its replies name nothing of their request (the copy fits any request)
    sends = 1              # sends of one request
    # the next request waits for owed answers until twice a send's wait after the last send
    def owed_wait(self):
        per_send = self.bound / self.sends
        return (self.sends - 1) * per_send + 2 * per_send

    asked = ()
    answered = None
    # (port, index) -> [the sends of that read, its answers] as the peer saw and sent them, kept by
    # a peer that sees each send when it is written (RUZ Ethernet): a peer answering in order holds
    # the answers of the reads behind the late one too, and one may come later than its wait.
    reads_seen = {}

    def reset_timing(self):
        self.asked, self.answered = [], None
        self.reads_seen = {}

    def late_answers(self, port, index):
        """How many answers to that read came later than the next request waited for them (twice a
        send's wait after its last send, as the peer saw them; 0 where the peer cannot tell)."""
        sends, answers = self.reads_seen.get((port, index), ((), ()))
        if not sends:
            return 0
        return sum(t - sends[-1] > 2 * self.bound / self.sends for t in answers)

    def followed_at_once(self, owing, taker, within=0.2):
        """Whether the taker's own answer came within `within` after a late answer of `owing` (a
        request in doubt takes the later one; a little under the link's look, for a busy peer)."""
        sends, answers = self.reads_seen.get(owing, ((), ()))
        own = self.reads_seen.get(taker, ((), ()))[1]
        late = [t for t in answers if sends and t - sends[-1] > 2 * self.bound / self.sends]
        return any(0 <= a - t <= within for t in late for a in own)

    def asked_now(self):
        self.asked.append(time.monotonic())

    def answered_now(self):
        self.answered = time.monotonic()

    # What the peer holds back to send later (late answers, copies, a slow next answer): a trial ends
    # only once all of it is written, or a busy machine's late copy would be the next trial's answer.
    unsent = 0
    unsent_lock = threading.Lock()

    def plan(self, n=1):
        with self.unsent_lock:
            self.unsent += n

    def written(self):
        with self.unsent_lock:
            self.unsent -= 1

    def wait_written(self, most=60.0):
        end = time.monotonic() + most * SCALE
        while self.unsent > 0:
            if time.monotonic() > end:
                raise RuntimeError("the peer still holds %d answers back after %.0f s" % (self.unsent, most))
            time.sleep(0.01)

    def beyond(self, pattern, late):
        """Whether the late read's last answer came later than the next request waited for it:
        twice a send's wait after the last send, as the peer saw them (planned, when it saw none)."""
        per_send = self.bound / self.sends
        if self.asked and self.answered is not None:
            return self.answered - self.asked[-1] > 2 * per_send
        extra = (self.sends - 1) * per_send if pattern == "every send" else 0.0
        last = late * self.bound + extra + (TWICE_GAP if pattern == "twice" else 0.0)
        return last > self.owed_wait()

    def errors(self):
        return (M.DeruvozaException,)

    def stop(self):
        pass


# Each kind connects with the driver's own time-outs: a connect is no trial, and a fake peer starved
# for a third of a second on a busy machine still meets them. The trials' short ones come after.
def short_usb_waits(master, timeout):
    master.refreshOptions({"timeout": timeout, "receiveRetries": 2})
    master.handle.timeout = timeout  # the open port's own, which the option sets only at the next open
    return master


def _host():
    from framework_doubles import RecordingLogger
    from host import Host
    M.CommonDriverManager.zoru = Host(logger=RecordingLogger(3))


class RuzEth(Kind):
    netns = True
    address = "127.0.0.2"
    vendorId = 0x0123
    # two sends of two reads each
    timeout = 0.1 * SCALE
    bound = 2 * 2 * timeout
    sends = 2

    def start(self):
        from peers.ruz_master import Device, FakeRuzMaster
        _host()
        devices = {p: Device(params=device_params(p)) for p in range(4)}
        self.fake = FakeRuzMaster(self.address, ports=4, devices=devices, vendorId=self.vendorId).start()

    def connect(self):
        from ruz_eth_support import base_driver
        self.base = base_driver(timeout=2.0)  # the driver's own
        master = self.base.connect(self.address)
        self.base.refreshOptions({"timeout": self.timeout, "receiveRetries": 2, "sendRetries": 2})
        return master

    def errors(self):
        import socket
        return (M.DeruvozaException, socket.timeout)

    def arm(self, pattern, seconds):
        fake = self.fake
        if not hasattr(self, "own_handle"):
            self.own_handle = fake.handle
        held, doubled, slow = [True], [pattern in ("twice", "copy")], [False]

        def hit(req):
            return len(req) > 5 and req[3] == 0x02 and req[4] == A and req[5] == 24

        def hold(req):
            if held and hit(req):
                if pattern != "every send":
                    held.pop()
                return seconds
            return 0

        def next_slow(req):
            if slow[0] and len(req) > 5 and req[3] == 0x02:
                slow[0] = False
                return NEXT_AFTER
            return 0

        if not hasattr(self, "own_send"):
            self.own_send = fake.sendto_host
            late_answer = tag(A, 24)

            def sendto_host(data, dest=None):
                if late_answer in bytes(data):
                    self.answered_now()
                sent = self.own_send(data, dest)
                # stamped before it counts as written: the trial's judge runs once all is written
                for n, (t, key) in enumerate(self.read_answers):
                    if t is data:
                        del self.read_answers[n]
                        self.reads_seen[key][1].append(time.monotonic())
                        break
                for n, t in enumerate(self.held_back):
                    if t is data:
                        del self.held_back[n]
                        self.written()
                        break
                return sent
            fake.sendto_host = sendto_host
            self.held_back = []
            self.read_answers = []  # (answer telegram, the read it answers)

        def handle(data, src):
            if hit(data):
                self.asked_now()
            out = self.own_handle(data, src)
            if len(data) > 5 and data[3] == 0x02:
                key = (data[4], data[5])
                self.reads_seen.setdefault(key, [[], []])[0].append(time.monotonic())
                self.read_answers += [(t, key) for _, t in out]
            if doubled[0] and hit(data):
                doubled[0] = False
                slow[0] = pattern == "copy"
                gap = TWICE_GAP if pattern == "twice" else COPY_AFTER
                out = out + [(d + gap, t) for d, t in out]
            # the fake's loop sends each of these now or when due, through sendto_host
            self.held_back += [t for _, t in out]
            self.plan(len(out))
            return out
        fake.hold = next_slow if pattern == "copy" else hold
        fake.handle = handle

    def stop(self):
        self.fake.stop()


class Balluff(RuzEth):
    vendorId = 888

    def start(self):
        from peers.balluff_web import FakeBalluffWeb
        super().start()
        self.fake.deviceId = 5328962
        self.web = FakeBalluffWeb(2016, host=self.address, port=80).start()

    def stop(self):
        super().stop()
        self.web.stop()


class RuzUsb(Kind):
    timeout = 0.1 * SCALE
    bound = 2 * timeout

    def start(self):
        import serial.tools.list_ports
        from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster
        _host()
        devices = {p: FakeDevice(params=device_params(p)) for p in range(4)}
        self.fake = FakeRuzUsbMaster(ports=4, devices=devices)
        serial.tools.list_ports.comports = lambda *a, **k: [self.fake.listing()]
        self.armed = None
        self.slow = False
        answer = self.fake._answer

        def late(code, port, data, req):
            out = answer(code, port, data, req)
            if self.slow and code == 0x02:
                self.slow = False
                self.plan()
                time.sleep(NEXT_AFTER)
                self.fake.send_now(out)
                self.written()
                return None
            elif self.armed is not None and code == 0x02 and port == A and data[0] == 24:
                (pattern, seconds), self.armed = self.armed, None
                self.plan(2 if pattern in ("twice", "copy") else 1)
                self.asked_now()
                time.sleep(seconds)  # the fake's only thread: what comes meanwhile waits
                self.answered_now()
                self.fake.send_now(out)
                self.written()
                if pattern in ("twice", "copy"):
                    gap = TWICE_GAP if pattern == "twice" else COPY_AFTER

                    def again():
                        if pattern == "twice":
                            self.answered_now()
                        self.fake.send_now(out)
                        self.written()
                    threading.Timer(gap, again).start()
                    self.slow = pattern == "copy"
                return None
            return out
        self.fake._answer = late

    def connect(self):
        self.base = K.RuzUsbSerialBaseDriver()
        master = self.base.connect(self.fake.device, {"eventCollectionSize": 0, "activatePorts": "off"})
        return short_usb_waits(master, self.timeout)

    def errors(self):
        import serial
        return (M.DeruvozaException, serial.SerialException)

    patterns = ("once", "twice", "copy")  # one send a request

    def arm(self, pattern, seconds):
        self.armed = (pattern, seconds)

    def stop(self):
        self.fake.close()


class IfmIp(Kind):
    netns = True
    timeout = 0.2 * SCALE
    bound = timeout

    def start(self):
        from peers.ifm_master import IOLINK, Device, HttpIfmMaster, IfmModel, Port
        _host()
        self.model = IfmModel([Port(IOLINK, Device(params=device_params(p))) for p in range(4)])
        self.armed = None
        handle = self.model.handle

        def late(text):
            if self.armed is not None:
                try:
                    req = json.loads(text)
                    hit = "port[%d]" % (A + 1) in req["adr"] and (req.get("data") or {}).get("index") == 24
                except (ValueError, KeyError, TypeError):
                    hit = False
                if hit:
                    seconds, self.armed = self.armed, None
                    self.asked_now()
                    time.sleep(seconds)  # this connection's thread: the others go on
                    self.answered_now()
            return handle(text)
        self.model.handle = late
        self.fake = HttpIfmMaster(self.model).start()

    def connect(self):
        self.base = K.IfmIpBaseDriver(None, {})
        master = self.base.connect(self.fake.address)
        self.base.refreshOptions({"httpTimeout": self.timeout})
        return master

    def errors(self):
        import urllib3
        return (M.DeruvozaException, urllib3.exceptions.HTTPError)

    patterns = ("once",)  # one reply a connection

    def arm(self, pattern, seconds):
        self.armed = seconds

    def stop(self):
        self.armed = None
        self.fake.stop()


class IfmUsb(Kind):
    timeout = 0.1 * SCALE
    bound = 2 * timeout

    def start(self):
        import serial.tools.list_ports
        from peers.ifm_master import IOLINK, Device, IfmModel, Port, UsbIfmMaster
        _host()
        model = IfmModel([Port(IOLINK, Device(params=device_params(p))) for p in range(4)])
        self.fake = UsbIfmMaster(model).start()
        info = types.SimpleNamespace(device=self.fake.device, name=self.fake.device.rsplit("/", 1)[-1],
                                     vid=0x2630, pid=0x1060, serial_number="A1B2C3",
                                     manufacturer=" ifm electronic gmbh ", description="ifm IO-Link USB Master",
                                     product="AL1060", hwid="USB VID:PID=2630:1060", location=None,
                                     interface=None)
        serial.tools.list_ports.comports = lambda *a, **k: [info]

    def connect(self):
        self.base = K.IfmUsbSerialBaseDriver()
        return short_usb_waits(self.base.connect(self.fake.device), self.timeout)

    def errors(self):
        import serial
        return (M.DeruvozaException, serial.SerialException)

    patterns = ("once", "twice", "copy")  # one send a request
    names_nothing = True

    def arm(self, pattern, seconds):
        # the next frame is the late read; the fake's only thread sleeps in it
        fake = self.fake

        def step(body):
            self.plan(2 if pattern in ("twice", "copy") else 1)
            self.asked_now()
            time.sleep(seconds)
            out = fake.reply(body)
            self.answered_now()
            fake.send(out)
            self.written()
            if pattern in ("twice", "copy"):
                gap = TWICE_GAP if pattern == "twice" else COPY_AFTER

                def again():
                    if pattern == "twice":
                        self.answered_now()
                    fake.send(out)
                    self.written()
                threading.Timer(gap, again).start()
            return b""  # written here

        def slow_next(body):
            self.plan()
            time.sleep(NEXT_AFTER)
            fake.send(fake.reply(body))
            self.written()
            return b""
        fake.script = [step] + ([slow_next] if pattern == "copy" else [])

    def stop(self):
        self.fake.stop()


KINDS = {"ruz_eth": RuzEth, "balluff": Balluff, "ruz_usb": RuzUsb, "ifm_ip": IfmIp, "ifm_usb": IfmUsb}


def trial(kind, master, pattern, factor, rng):
    """One late answer and the reads after it; returns what it saw (faults under "faults", the
    named case under "named")."""
    late = factor * rng.uniform(0.97, 1.03)
    seen = {"pattern": pattern, "factor": factor, "late": round(late, 3), "reads": []}
    errors = kind.errors()
    asked = [(A, 24)]
    indices = list(range(FIRST + 1, LAST + 1))
    rng.shuffle(indices)
    for n in range(FOLLOWING):
        asked.append((rng.choice((A, B)), indices[n]))
    kind.reset_timing()
    kind.arm(pattern, late * kind.bound)
    for n, (port, index) in enumerate(asked):
        want = tag(port, index)
        start = time.monotonic()
        try:
            got = bytes(master.read(port, index))[:len(want)]
            outcome = "right" if got == want else "wrong"
        except errors as e:
            got = None
            outcome = type(e).__name__
        took = time.monotonic() - start
        seen["reads"].append([port, index, outcome, round(took, 3), got])
    # the late answer has come by now (three bounds and more have passed, and the peer has written
    # all it held back): the next trial starts clean, and the reads are judged by when it came
    time.sleep(max(0.0, (late + 1.0) * kind.bound + COPY_AFTER - sum(r[3] for r in seen["reads"])))
    kind.wait_written()
    if kind.asked and kind.answered is not None:
        seen["answered_after_last_send"] = round(kind.answered - kind.asked[-1], 3)
    seen["faults"], seen["named"] = judge(kind, pattern, late, asked, seen["reads"])
    return seen


def judge(kind, pattern, late, asked, reads):
    """The faults and the named cases among `reads` (each [port, index, outcome, took, got]; got is
    taken out) of the reads `asked`, the late one first.

    A late answer (or a copy) that docs/late-answers.md names is taken by one read of its port (on ifm USB of
    any), which returns the late read's value; that read's own answer may then be taken by the next
    read of its port in turn, and so on: a chain, which ends at the first read of its port that
    returns its own value. Each answer of the late read that read 0 did not take can begin one
    chain, and so can each answer of a later read that came later than the wait for it (a peer
    answering in order holds those behind the late one; `Kind.late_answers`), except on the read
    right after that one when its own answer came at once behind it (that read, in doubt, takes the
    later one); any other wrong value is a fault."""
    faults, named = [], []
    late_read = reads[0]
    # read 0 took its own answer in time (a busy host's wait outlasted the peer's) only when it
    # waited at least as long as the peer held that answer back
    in_time = late_read[2] == "right" and late_read[3] >= late * kind.bound - 0.002
    answers = {"twice": 2, "copy": 2, "every send": kind.sends}.get(pattern, 1) - (1 if in_time else 0)
    if pattern == "copy" or (pattern == "twice" and in_time):
        explained = answers  # a copy on a link in step
    elif pattern != "copy" and kind.beyond(pattern, late):
        explained = answers  # an owed answer later than the wait for it
    else:
        explained = 0
    chains = []  # [port, the value its next read would return]
    behind = {}  # value -> answers of a read after the late one that came later than their wait
    for n, ((port, index), read) in enumerate(zip(asked, reads)):
        outcome, got = read[2], read.pop()
        if n == 0:
            continue
        mine = [c for c in chains if c[0] == port or kind.names_nothing]
        if outcome == "wrong":
            chain = next((c for c in mine if c[1] == got), None)
            if chain is None and got == tag(A, 24) and (port == A or kind.names_nothing) and explained:
                explained -= 1
                chain = [port, got]
                chains.append(chain)
            elif (chain is None and behind.get(got, [0])[0] and (got.startswith(b"p%d-" % port) or kind.names_nothing)
                    and not (n == behind[got][1] + 1 and kind.followed_at_once(behind[got][2], (port, index)))):
                behind[got][0] -= 1
                chain = [port, got]
                chains.append(chain)
            if chain is not None:
                # the cases docs/late-answers.md names: a copy on a link in step; an owed answer later than the wait
                chain[1] = tag(port, index)
                read[2] = "named"
                named.append("read %d (port %d, index %d) returned %r" % (n, port, index, got))
                continue
            faults.append("%s, factor %.2f: read %d (port %d, index %d) returned %r"
                          % (pattern, late, n, port, index, got))
            continue
        if kind.late_answers(port, index):
            free = kind.late_answers(port, index)
            if outcome == "right":  # it took one of its answers itself
                free = min(free, len(kind.reads_seen[(port, index)][1]) - 1)
            behind[tag(port, index)] = [free, n, (port, index)]
        for c in mine:
            if outcome == "right":
                chains.remove(c)  # its last answer was dropped: the chain is over
        if n >= SETTLED and outcome != "right" and not named:
            faults.append("%s, factor %.2f: read %d (port %d, index %d) still failed: %s"
                          % (pattern, late, n, port, index, outcome))
    return faults, named


def main(kind_name, seed, trials):
    kind = KINDS[kind_name]()
    kind.start()
    report = {"kind": kind_name, "seed": seed, "bound": kind.bound, "trials": [], "faults": [], "figures": {}}
    rng = random.Random("%s/%d" % (kind_name, seed))
    master = kind.connect()
    for _ in range(trials):
        for pattern in kind.patterns:
            for factor in (FACTORS if pattern != "copy" else (0.0,)):
                seen = trial(kind, master, pattern, factor, rng)
                report["trials"].append(seen)
                report["faults"] += seen["faults"]
                fig = report["figures"].setdefault(pattern, {"reads": 0, "wrong": 0, "named": 0})
                fig["reads"] += len(seen["reads"])
                fig["wrong"] += sum(r[2] == "wrong" for r in seen["reads"])
                fig["named"] += len(seen["named"])
    kind.base.close()
    kind.stop()
    print("REPORT " + json.dumps(report), flush=True)


if __name__ == "__main__":
    kind_name, seed, trials = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if KINDS[kind_name].netns:
        import netns
        netns._unshare_net()
        netns._setup_loopback(2)
    import serial  # noqa: F401 - the USB kinds patch its port listing
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    from interrupt_sweep import run_then_exit
    run_then_exit(main, kind_name, seed, trials)
