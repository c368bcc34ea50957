"""A RUZ Ethernet master as a real UDP peer.

`FakeRuzMaster` listens on UDP port 1999 of its own address (a loopback alias such as 127.0.0.2 in
the test's network namespace, or an address on a veth link) and answers the RUZ telegrams a host
sends to a RUZ Ethernet master:

- management: discovery (0x96, also by broadcast when `broadcast` names the address to listen
  on), discovery blink (0x98), connect (0x99), disconnect (0x9A), factory reset (0x9D), clock set
  and read (0xB5, 0xB6);
- master information (0x67);
- ISDU read and write (0x02 -> 0x09, 0x03 -> 0x08), port commands (0x01);
- port mode (0x0E), port configuration set and get (0x0F, 0x10);
- process data read, write, transfer and read-back (0x0A, 0x0B, 0x0C, 0x0D);
- process data streaming start and stop (0x1E) with unsolicited samples (0x20), one every
  sample-time byte x 10 ms, as Ethernet masters count it; a thread that wakes late sends the
  samples it owes at once, as a master that samples on its own clock sends them all;
- data storage command, read, write start and chunks (0x15, 0x16, 0x18, 0x17);
- a telegram it does not know gets the master's refusal: 06 00 02 02 pp 01.

Unsolicited telegrams go to the host's port 2000 at the address the last request came from
(`host` until then): events (`send_event`), stream samples (`send_sample`, `flood`).

Behaviour for fault tests, all plain attributes that may be changed while it runs:
  silent    True, or a set of command codes that get no answer
  delay     seconds before each answer, or a dict code -> seconds
  twice     True, or a set of codes answered twice
  reply_from  another local address the answers are sent from (a stranger answering)
  before    callable(request) -> list of telegrams sent just before the answer (events, samples)
  override  dict code -> callable(master, request) -> list of answer telegrams
  refuse_connect  the connect telegram is refused (byte 5 = 1)
  late      dict code -> n: the answer to a request of that code is held back until n more
            requests have come, and goes out just before the answer to the last of them (a slow
            master answering a request that the host gave up)
  hold      callable(request) -> seconds, or None: a request it gives seconds > 0 for is answered
            that late, and the master is busy with it until then: answers to requests that come
            meanwhile go out after it, in order (a slow master)
Every datagram received is kept in `received` as (code, bytes, source address).

`serve(masters)` runs any number of masters on one thread (the benchmarks run them in a process
of their own); a single master also runs on its own thread with `start()`/`stop()`.
"""

import heapq
import select
import socket
import struct
import threading
import time

HOST_PORT = 2000
MASTER_PORT = 1999
SAMPLE_UNIT = 0.01  # seconds per step of the stream's sample-time byte

DISCOVERY_TEXT = b"IO-Link-Device-Tool-Device-Discovery"


def telegram(code, port=0, data=b""):
    """A RUZ telegram: total length (little-endian), 0x02, code, port, data."""
    data = bytes(data)
    return struct.pack("<HBBB", 5 + len(data), 2, code, port) + data


def event_telegram(port, code, mode=0xC0, etype=0x30, master=False):
    """An event telegram (0x04) as a RUZ master sends it."""
    return telegram(0x04, port, bytes([0, mode, etype, 0, 1 if master else 0]) + struct.pack("<H", code))


def sample_telegram(port, pd=b"\x12\x34", status=0x01):
    """A process data stream sample (0x20): PD-in bytes, then the status byte."""
    return telegram(0x20, port, bytes(pd) + bytes([status]))


def discovery_request():
    return telegram(0x96, 0, b"\x10" + DISCOVERY_TEXT + b"\x00")


class Device:
    """An IO-Link device on one port: parameters (index, subindex) -> bytes and process data."""

    def __init__(self, vendorId=0x0123, deviceId=0x000456, params=None, pdIn=b"\x11\x22", pdOut=b"\x00"):
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.params = {(16, 0): b"Fake vendor", (18, 0): b"Fake device", (21, 0): b"SN0001"}
        self.params.update(params or {})
        self.pdIn = bytes(pdIn)
        self.pdOut = bytes(pdOut)


class FakeRuzMaster:
    def __init__(self, address="127.0.0.2", *, bind=None, broadcast=None, host="127.0.0.1", ports=4,
                 devices=None, vendorId=0x0123, deviceId=0x000456, mac="02:00:00:00:00:02", name="fake-master",
                 firmware=b"105", stack=b"211", chunkSize=64):
        self.address = address
        self.bind = bind if bind is not None else address
        self.broadcast = broadcast
        self.host = (host, HOST_PORT)
        self.numPorts = ports
        self.devices = dict(devices) if devices is not None else {p: Device() for p in range(ports)}
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.mac = mac
        self.name = name
        self.firmware = bytes(firmware)
        self.stack = bytes(stack)
        self.chunkSize = chunkSize
        self.portConfigs = {p: bytes([p, 0, 0x0C, 0x11]) + bytes(28) for p in range(ports)}
        self.dataStorage = {}
        self._dsWrite = {}
        self.pdStatus = 0x01
        self.streaming = {}  # port -> sample period in seconds
        self.sample_due = {}  # port -> when its stream's next sample is due (time.monotonic)
        self.received = []
        self.connected = False
        self.clock = None
        self.resets = []
        # behaviour
        self.silent = False
        self.delay = 0
        self.twice = False
        self.reply_from = None
        self.before = None
        self.override = {}
        self.refuse_connect = False
        self.late = {}
        self.hold = None
        self._busy_until = 0.0
        self._held = []  # [requests still to come, answers]
        self._lock = threading.Lock()
        self._sockets = []
        self._thread = None
        self._stop = None

    # --- sockets ------------------------------------------------------------------------------------

    def open(self):
        self.sock = self._bound(self.bind)
        self._sockets = [self.sock]
        if self.broadcast:
            self._sockets.append(self._bound(self.broadcast))
        self._reply = self._bound(self.reply_from) if self.reply_from else None
        return self

    @staticmethod
    def _bound(addr):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind((addr, MASTER_PORT))
        return s

    def close(self):
        for s in self._sockets + ([self._reply] if getattr(self, "_reply", None) else []):
            s.close()
        self._sockets = []

    def sendto_host(self, data, dest=None):
        sock = self._reply if self.reply_from and self._reply else self.sock
        if self.reply_from and not self._reply:
            self._reply = self._bound(self.reply_from)
            sock = self._reply
        sock.sendto(data, dest or self.host)

    # --- running ------------------------------------------------------------------------------------

    def start(self):
        if not self._sockets:
            self.open()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=serve, args=([self],), kwargs={"stop": self._stop}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread:
            self._stop.set()
            self._thread.join(5)
            self._thread = None
        self.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- unsolicited telegrams --------------------------------------------------------------------

    def send_event(self, port, code, mode=0xC0, etype=0x30, master=False):
        self.sendto_host(event_telegram(port, code, mode, etype, master))

    def send_sample(self, port, pd=None, status=None):
        dev = self.devices.get(port)
        pd = pd if pd is not None else (dev.pdIn if dev else b"\x00")
        self.sendto_host(sample_telegram(port, pd, self.pdStatus if status is None else status))

    def flood(self, events=0, samples=0, port=1):
        for i in range(max(events, samples)):
            if i < events:
                self.send_event(port, 0x1800 + (i & 0xFF))
            if i < samples:
                self.send_sample(port, struct.pack(">H", i & 0xFFFF))

    def codes(self):
        """The command codes received so far, in order."""
        return [c for c, _, _ in self.received]

    # --- answers --------------------------------------------------------------------------------------

    def _matches(self, knob, code):
        return knob is True or (isinstance(knob, (set, frozenset, list, tuple)) and code in knob)

    def handle(self, data, src):
        """The answers to one received datagram as a list of (delay, telegram)."""
        if len(data) < 5 or data[2] != 2:
            return []
        code, port = data[3], data[4]
        with self._lock:
            self.received.append((code, bytes(data), src[0]))
        if src[1] == HOST_PORT:
            self.host = src
        due = []
        for held in self._held:
            held[0] -= 1
            if held[0] <= 0:
                due += held[1]
        self._held = [h for h in self._held if h[0] > 0]
        due = [(0, t) for t in due]
        if self._matches(self.silent, code):
            return due
        if self.before:
            pre = list(self.before(data))
        else:
            pre = []
        if code in self.override:
            answers = list(self.override[code](self, data))
        else:
            fn = getattr(self, "_c%02X" % code, None)
            answers = fn(data, port) if fn else [telegram(0x02, port, b"\x01")]
        if self._matches(self.twice, code):
            answers = answers + answers
        if code in self.late:
            self._held.append([self.late[code], answers])
            answers = []
        delay = self.delay.get(code, 0) if isinstance(self.delay, dict) else self.delay
        now = time.monotonic()
        if now < self._busy_until:
            # busy with a held request: after its answer (a millisecond later, whatever the
            # scheduling of the two pushes), in order
            delay = max(delay, self._busy_until - now + 0.001)
            self._busy_until = now + delay
        held = self.hold(data) if self.hold and answers else 0
        if held and held > 0:
            delay = max(delay, held)
            self._busy_until = now + delay
        return due + [(0, t) for t in pre] + [(delay, t) for t in answers]

    def _ack(self, code, port, result=0):
        return [telegram(code, port, bytes([result]))]

    def _refuse_isdu(self, port, code=0x80, add=0x11):
        return [telegram(0x7F, port, bytes([code, add]))]

    # management
    def _c96(self, data, port):
        body = (telegram(0x96, 0, b"\x00")[:6] + bytes.fromhex(self.mac.replace(":", "")) + bytes(9)
                + self.name.encode() + b"\x00" + self.firmware + bytes(3) + struct.pack(">H", self.vendorId)
                + self.deviceId.to_bytes(3, "big") + bytes(4))
        return [struct.pack("<H", len(body)) + body[2:]]

    def _c98(self, data, port):
        return self._ack(0x98, 0)

    def _c99(self, data, port):
        self.connected = not self.refuse_connect
        return self._ack(0x99, 0, 1 if self.refuse_connect else 0)

    def _c9A(self, data, port):
        self.connected = False
        return self._ack(0x9A, 0)

    def _c9D(self, data, port):
        self.resets.append(bytes(data[43:49]))
        return self._ack(0x9D, 0)

    def _cB5(self, data, port):
        self.clock = bytes(data[5:])
        return self._ack(0xB5, 0)

    def _cB6(self, data, port):
        return [telegram(0xB6, 0, self.clock or bytes(4))]

    def _c67(self, data, port):
        payload = (self.firmware + bytes(3) + struct.pack(">H", self.vendorId) + self.deviceId.to_bytes(3, "big")
                   + self.stack + b"\x00")
        return [telegram(0x67, 0, payload)]

    # ISDU and port commands
    def _c01(self, data, port):
        return [telegram(0x01, port, b"\x00\x00")]

    def _c02(self, data, port):
        if port >= self.numPorts:
            return self._refuse_isdu(port, 0x04, 0x00)
        dev = self.devices.get(port)
        if dev is None:
            return self._refuse_isdu(port, 0x80, 0x00)
        index, sub = data[5] | data[6] << 8, data[7]
        if index == 0:
            value = self._page1(dev)
        else:
            value = dev.params.get((index, sub))
        if value is None:
            return self._refuse_isdu(port, 0x80, 0x11 if sub == 0 else 0x12)
        return [telegram(0x09, port, bytes([len(value)]) + value)]

    def _c03(self, data, port):
        dev = self.devices.get(port)
        if dev is None or port >= self.numPorts:
            return self._refuse_isdu(port, 0x80, 0x00)
        index, sub, n = data[5] | data[6] << 8, data[7], data[8]
        dev.params[(index, sub)] = bytes(data[9:9 + n])
        return [telegram(0x08, port, b"\x00")]

    @staticmethod
    def _page1(dev):
        def length(n):
            return 0 if not n else (n * 8 if n <= 2 else 128 + n - 1)
        return bytes([0, 0x28, 0x28, 0x01, 0x11, length(len(dev.pdIn)), length(len(dev.pdOut))]) + \
            struct.pack(">H", dev.vendorId) + dev.deviceId.to_bytes(3, "big") + bytes(4)

    # port mode and configuration
    def _c0E(self, data, port):
        dev = self.devices.get(port)
        cfg = self.portConfigs.get(port, bytes(32))
        cq = cfg[2] & 15
        if dev is None:
            return [telegram(0x0E, port, bytes(10))]
        return [telegram(0x0E, port, bytes([0, 1 if cq == 12 else cq, 0x28, 0, 0]) + struct.pack(">H", dev.vendorId)
                         + dev.deviceId.to_bytes(3, "big"))]

    def _c0F(self, data, port):
        self.portConfigs[port] = bytes(data[4:36])
        return self._ack(0x0F, port)

    def _c10(self, data, port):
        return [telegram(0x10, port, self.portConfigs.get(port, bytes([port]) + bytes(31)))]

    # process data
    def _pd_block(self, port):
        dev = self.devices.get(port)
        return (dev.pdIn if dev else b"") + bytes([self.pdStatus])

    def _c0A(self, data, port):
        if port == 0xFF:
            blocks = b"".join(bytes([len(b)]) + b for b in (self._pd_block(p) for p in range(self.numPorts)))
            return [telegram(0x0A, port, blocks)]
        return [telegram(0x0A, port, self._pd_block(port))]

    def _c0B(self, data, port):
        dev = self.devices.get(port)
        if dev:
            dev.pdOut = bytes(data[5:])
        return self._ack(0x0B, port)

    def _c0C(self, data, port):
        self._c0B(data, port)
        return [telegram(0x0C, port, self._pd_block(port))]

    def _c0D(self, data, port):
        dev = self.devices.get(port)
        return [telegram(0x0D, port, dev.pdOut if dev else b"")]

    # streaming
    def _c1E(self, data, port):
        if len(data) <= 5:
            self.streaming.pop(port, None)
            self.sample_due.pop(port, None)
            return self._ack(0x1E, port)
        dt = data[5] or 1
        # the sample-time byte counts in 10 ms units, as Ethernet masters count it
        self.streaming[port] = dt * SAMPLE_UNIT
        self.sample_due[port] = time.monotonic()  # the first sample at once
        return [telegram(0x1E, port, bytes([0, dt]))]

    # data storage
    def _c15(self, data, port):
        return self._ack(0x15, port)

    def _c16(self, data, port):
        image = self.dataStorage.get(port, b"")
        if not image:
            return [telegram(0x16, port, b"\x00")]
        parts = [image[i:i + self.chunkSize] for i in range(0, len(image), self.chunkSize)]
        out = []
        for n, part in enumerate(parts):
            cnt = n | (0x80 if n == len(parts) - 1 else 0)
            out.append(telegram(0x16, port, bytes([cnt]) + struct.pack("<H", len(part)) + part))
        return out

    def _c18(self, data, port):
        self._dsWrite[port] = {}
        return [telegram(0x18, port, b"\x00" + struct.pack("<H", self.chunkSize))]

    def _c17(self, data, port):
        cnt, n = data[5], data[6] | data[7] << 8
        parts = self._dsWrite.setdefault(port, {})
        parts[cnt & 0x7F] = bytes(data[8:8 + n])
        if cnt & 0x80:
            self.dataStorage[port] = b"".join(parts[i] for i in sorted(parts))
            self._dsWrite.pop(port, None)
        return self._ack(0x17, port)


def serve(masters, stop=None, ready=None):
    """Answers for `masters` on this thread until `stop` (a threading.Event) is set; streams the
    samples of the masters that stream. `ready` (an Event) is set once the sockets are open."""
    for m in masters:
        if not m._sockets:
            m.open()
    owner = {}
    for m in masters:
        for s in m._sockets:
            owner[s.fileno()] = (m, s)
    rd, wr = socket.socketpair()
    if stop is not None:
        threading.Thread(target=lambda: (stop.wait(), wr.send(b"x")), daemon=True).start()
    if ready is not None:
        ready.set()
    pending = []  # heap of (time, seq, master, telegram, dest)
    seq = 0
    fds = list(owner) + [rd.fileno()]
    try:
        while True:
            now = time.monotonic()
            wait = 0.05
            if pending:
                wait = min(wait, max(0.0, pending[0][0] - now))
            streams = [(m, p, period) for m in masters for p, period in list(m.streaming.items())]
            for m, p, period in streams:
                due = m.sample_due.setdefault(p, now)
                # a wake-up that came late sends every sample due meanwhile: a master samples on
                # its own clock, and the host counts on one sample per period
                while due <= now:
                    m.send_sample(p)
                    due += period
                m.sample_due[p] = due
                wait = min(wait, max(0.0, due - now))
            r, _, _ = select.select(fds, [], [], wait)
            for fd in r:
                if fd == rd.fileno():
                    return
                m, s = owner[fd]
                while True:
                    try:
                        data, src = s.recvfrom(2048, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        break
                    for delay, t in m.handle(data, src):
                        if delay <= 0 and not pending:
                            m.sendto_host(t, src)
                        else:
                            seq += 1
                            heapq.heappush(pending, (time.monotonic() + delay, seq, m, t, src))
            now = time.monotonic()
            while pending and pending[0][0] <= now:
                _, _, m, t, dest = heapq.heappop(pending)
                m.sendto_host(t, dest)
    finally:
        rd.close()
        wr.close()
