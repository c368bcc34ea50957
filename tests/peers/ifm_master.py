"""An ifm IO-Link master as a real peer: the JSON data-point protocol over HTTP POST and over the
ifm USB frame on a pseudo-terminal.

`IfmModel` is the master itself: identification points, ports with their modes, devices with ISDU
parameters, process data and a device status, and the reply codes of failed requests. It answers
one request text with one reply dict and keeps every decoded request in `requests`.

- `HttpIfmMaster(model, host="127.0.0.1", port=0)`: POST / with the request as body, HTTP/1.1 with
  keep-alive. Fault knobs: `status` (answer every request with this HTTP status), `redirect` (a
  URL every request is redirected to with 307), `body` (raw bytes sent instead of the reply),
  `length` (a Content-Length announced instead of the true one; a longer one closes the
  connection after the body: a reply cut short), `drip` and `drip_head` (seconds
  between the bytes of the body, of the status line and headers; `heads_dripped` counts the heads
  that went out whole). A reply takes these knobs once, as it begins: a test may change them while
  one still goes out. `drop` (a count): the next requests are read and their connection closed
  without a reply (a kept-alive connection the master ends for being idle as a request comes). An
  exception in a request's thread, other than the client going away, is kept in `errors` and fails
  the `with` block that ran the fake.
- `UsbIfmMaster(model)`: the master end of a pty pair; the driver opens `device` (the slave's
  path). Fault knobs, consumed one per request: `script`, a list of callables(request_frame_body)
  -> bytes written instead of the framed reply (`silent`, `raw`, `split`, `late` help build
  them). Every frame body received is kept in `frames`, every byte in `received`.

Requests are JSON objects {"code": "request", "cid": .., "adr": .., "data": {..}, "auth": {..}}.
"""

import base64
import http.server
import json
import os
import re
import select
import socket
import threading
import time
import tty

from peers.http_server import RecordingServer

XOR = 1 << 36

IDENT = {
    "productcode": "AL1350",
    "serialnumber": "000174210147",
    "swrevision": "AL1350_cn_fw_v2.3.29",
    "bootloaderrevision": "AL1350_bl_v1.1.5",
    "hwrevision": "AE",
    "vendor": "ifm electronic gmbh",
    "devicefamily": "IoT-Core",
}

# ifm port mode values
INACTIVE, DI, DO, IOLINK = 0, 1, 2, 3
# ifm device status values
NO_DEVICE, PREOPERATE, OPERATE, COM_ERROR = 0, 1, 2, 3


def page1(vendorId, deviceId, pdInBits=16, pdOutBits=8):
    """A 16-byte direct parameter page 1 (process data lengths coded in bits up to 16)."""
    def length(bits, sio=False):
        if not bits:
            return 0
        code = bits if bits <= 16 else 128 + (bits + 7) // 8 - 1
        return code + (64 if sio else 0)
    return bytes([0, 0x28, 0x28, 0x01, 0x11, length(pdInBits, True), length(pdOutBits),
                  vendorId >> 8 & 255, vendorId & 255, deviceId >> 16 & 255, deviceId >> 8 & 255, deviceId & 255,
                  0, 0, 0, 0])


class Device:
    def __init__(self, vendorId=310, deviceId=0x0322, pdInBits=16, pdOutBits=8, params=None, status=OPERATE):
        self.params = {(0, 0): page1(vendorId, deviceId, pdInBits, pdOutBits),
                       (16, 0): b"ifm electronic gmbh\0\0", (17, 0): b"www.ifm.com",
                       (18, 0): b"KI6000", (19, 0): b"KI6000", (20, 0): b"capacitive sensor",
                       (21, 0): b"000123", (22, 0): b"AB", (23, 0): b"1.4", (24, 0): b""}
        self.params.update(params or {})
        self.pdin = bytes((pdInBits + 7) // 8) if pdInBits else b""
        self.pdout = bytes((pdOutBits + 7) // 8) if pdOutBits else b""
        self.status = status


class Port:
    def __init__(self, mode=IOLINK, device=None):
        self.mode = mode
        self.device = device


class IfmModel:
    """`ports`: a number of empty IO-Link ports, or a list of `Port`."""

    def __init__(self, ports=4, ident=None, error_prefix="0x", auth=None):
        self.ident = dict(IDENT if ident is None else ident)
        self.ports = [Port() for _ in range(ports)] if isinstance(ports, int) else list(ports)
        self.error_prefix = error_prefix
        self.auth = auth          # (user, password) the master insists on, or None
        self.fail = {}            # adr -> reply dict (without cid) for that data point
        self.requests = []
        self.blinks = 0
        self.lock = threading.Lock()

    # -- requests
    def handle(self, text):
        """The reply dict of one request text."""
        try:
            req = json.loads(text)
            adr = req["adr"]
        except (ValueError, KeyError, TypeError):
            return {"code": 400}
        with self.lock:
            self.requests.append(req)
            try:
                reply = self._answer(req)
            except (KeyError, ValueError, TypeError):
                reply = {"code": 400}
        reply = dict(reply)
        reply["cid"] = req.get("cid")
        return reply

    def adrs(self):
        return [r["adr"] for r in self.requests]

    def _ok(self, value=None, data=None):
        if data is None:
            data = {} if value is None else {"value": value}
        return {"code": 200, "data": data}

    def _error(self, code):
        return {"code": 531, "error": "%s%04X" % (self.error_prefix, code)}

    def _answer(self, req):
        adr = req["adr"]
        if adr in self.fail:
            return self.fail[adr]
        if self.auth is not None:
            got = req.get("auth") or {}
            want = [base64.b64encode(x.encode()).decode() for x in self.auth]
            if [got.get("user"), got.get("passwd")] != want:
                return {"code": 401}
        m = re.fullmatch(r"deviceinfo/(\w+)/getdata", adr)
        if m:
            key = m.group(1)
            return self._ok(self.ident[key]) if key in self.ident else {"code": 400}
        if adr == "gettree":
            return self._ok(data={"identifier": "ifm master", "subs": [
                {"identifier": "port[%d]" % (i + 1)} for i in range(len(self.ports))]})
        if adr == "firmware/signal":
            self.blinks += 1
            return {"code": 200}
        m = re.fullmatch(r"/iolinkmaster/port\[(\d+)\]/(.*)", adr)
        if not m or not 1 <= int(m.group(1)) <= len(self.ports):
            return {"code": 400}
        port = self.ports[int(m.group(1)) - 1]
        rest = m.group(2)
        if rest == "mode/getdata":
            return self._ok(port.mode)
        if not rest.startswith("iolinkdevice/"):
            return {"code": 400}
        rest = rest[len("iolinkdevice/"):]
        dev = port.device
        if rest == "status/getdata":
            return self._ok(dev.status if dev else NO_DEVICE)
        if dev is None or port.mode != IOLINK:
            return {"code": 503}
        data = req.get("data") or {}
        if rest == "iolreadacyclic":
            key = (data["index"], data["subindex"])
            if key not in dev.params:
                return self._error(0x8011)
            return self._ok(dev.params[key].hex().upper())
        if rest == "iolwriteacyclic":
            dev.params[(data["index"], data["subindex"])] = bytes.fromhex(data["value"])
            return self._ok()
        if rest == "pdin/getdata":
            return self._ok(dev.pdin.hex().upper())
        if rest == "pdout/getdata":
            return self._ok(dev.pdout.hex().upper())
        if rest == "pdout/setdata":
            dev.pdout = bytes.fromhex(data["newvalue"])
            return self._ok()
        return {"code": 400}


# --- HTTP -----------------------------------------------------------------------------------------

class HttpIfmMaster:
    def __init__(self, model, host="127.0.0.1", port=0):
        self.model = model
        self.status = None
        self.redirect = None
        self.body = None
        self.length = None
        self.drip = None  # seconds between the bytes of a reply body, sent one at a time
        self.drip_head = None  # the same for the status line and headers
        self.heads_dripped = 0  # heads that went out whole, one byte at a time
        self.gate = None  # a threading.Event: every reply waits until it is set (at most 60 s)
        self.held = []  # the path of each request that came to wait for the gate
        self.posts = 0
        self.drop = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                # headers and body go out in separate writes: no waiting on delayed ACKs
                self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", 0))
                text = self.rfile.read(n)
                outer.posts += 1
                outer.paths.append(self.path)
                if outer.drop:
                    outer.drop -= 1
                    self.close_connection = True
                    return
                gate = outer.gate
                if gate is not None:
                    outer.held.append(self.path)
                    gate.wait(60)
                if outer.redirect:
                    self.send_response(307)
                    self.send_header("Location", outer.redirect)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if outer.body is not None:
                    out = outer.body
                else:
                    out = json.dumps(outer.model.handle(text)).encode()
                self.send_response(outer.status or 200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(outer.length if outer.length is not None else len(out)))
                drip, drip_head = outer.drip, outer.drip_head
                try:
                    if drip_head:
                        self._headers_buffer.append(b"\r\n")
                        head, self._headers_buffer = b"".join(self._headers_buffer), []
                        self.dribble(head, drip_head)
                        outer.heads_dripped += 1
                    else:
                        self.end_headers()
                    if drip:
                        self.dribble(out, drip)
                    else:
                        self.wfile.write(out)
                    if outer.length is not None and outer.length > len(out):
                        self.close_connection = True
                except OSError:
                    pass

            def dribble(self, data, gap):
                for i in range(len(data)):
                    if i:
                        time.sleep(gap)
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()

        self.paths = []
        self.errors = []
        self.server = RecordingServer((host, port), Handler, self.errors)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)

    @property
    def address(self):
        host, port = self.server.server_address[:2]
        return "%s:%d" % (host, port) if port != 80 else host

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, *exc):
        self.stop()
        if kind is None:
            assert not self.errors, "the fake ifm master failed: %r" % self.errors


def closed_port(host="127.0.0.1"):
    """An address on which nothing listens."""
    with socket.socket() as s:
        s.bind((host, 0))
        return "%s:%d" % (host, s.getsockname()[1])


# --- USB ------------------------------------------------------------------------------------------

def frame(body):
    """The ifm USB frame of a body (bytes)."""
    return b"\x01\x01" + ("%X" % (len(body) ^ XOR)).encode() + body


def silent(body):
    return b""


def raw(data):
    return lambda body: data


class UsbIfmMaster:
    def __init__(self, model):
        self.model = model
        self.script = []
        self.frames = []
        self.received = bytearray()
        self.written = []
        self.fd, self.slave = os.openpty()
        tty.setraw(self.slave)
        # writes wait in select, so a stop ends them even when the driver reads nothing
        os.set_blocking(self.fd, False)
        self.device = os.ttyname(self.slave)
        self._stop = threading.Event()
        self._buf = b""
        self.thread = threading.Thread(target=self._run, daemon=True)

    def reply(self, body):
        """The framed reply to one request body."""
        return frame(json.dumps(self.model.handle(body)).encode())

    def later(self, seconds):
        """A script step: the true reply, after a pause."""
        def step(body):
            time.sleep(seconds)
            return self.reply(body)
        return step

    def send(self, data):
        """Writes bytes to the host side at once (a late reply, noise)."""
        self._write(data)

    def _write(self, data):
        view = memoryview(data)
        while view:
            if threading.current_thread() is self.thread and self._stop.is_set():
                return  # unplugged: the rest is lost
            try:
                view = view[os.write(self.fd, view):]
            except BlockingIOError:
                select.select([], [self.fd], [], 0.05)

    def _run(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                time.sleep(0.01)
                continue
            self._buf += chunk
            self.received += chunk
            while len(self._buf) >= 12 and self._buf[:2] == b"\x01\x01":
                n = int(self._buf[2:12], 16) ^ XOR
                if len(self._buf) < 12 + n:
                    break
                body, self._buf = self._buf[12:12 + n], self._buf[12 + n:]
                self.frames.append(body)
                step = self.script.pop(0) if self.script else None
                out = step(body) if step is not None else self.reply(body)
                if out:
                    self.written.append(out)
                    self._write(out)
            if self._buf[:2] not in (b"", b"\x01", b"\x01\x01"):
                self._buf = b""  # noise from the host: start over

    def start(self):
        self.thread.start()
        return self

    def unplug(self):
        """The cable is pulled: the fake stops and its side of the pty closes, so the driver's port
        fails (EIO) as an unplugged USB serial port does."""
        self._stop.set()
        # the thread ends first: a descriptor closed under it may meet a reused number
        if self.thread.is_alive() and self.thread is not threading.current_thread():
            self.thread.join(10)
            if self.thread.is_alive():
                raise RuntimeError("the fake master's thread did not end")
        try:
            os.close(self.fd)
        except OSError:
            pass

    def stop(self):
        self.unplug()
        try:
            os.close(self.slave)
        except OSError:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
