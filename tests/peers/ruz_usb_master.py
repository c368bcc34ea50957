"""A RUZ USB master on a pseudo-terminal pair: the driver opens the slave side as its serial port,
the fake answers on the master side with the RUZ telegram set, written here from the protocol's
definition (not from the driver's code), so that the driver's codec is checked against it.

    fake = FakeRuzUsbMaster(ports=4, devices={0: FakeDevice(...)})
    fake.device            # the port name the driver opens ("/dev/pts/N")
    fake.listing()         # a pyserial port-info record for the patched port listing
    fake.requests          # every telegram the driver sent, as bytes
    fake.close()

Test hooks: `unplug` (the master side of the pty goes away: the driver's port fails as an unplugged
USB port does), `queue_event` (event telegrams sent ahead of the next answer), `inject` (raw bytes
ahead of the next answer), `send_now` (raw bytes at once), `silent` (no answers), `split` (answers
in two pieces), `answers` (code -> function(request) giving the answer bytes, or None for none),
`late` (function(request) true for a request whose answer comes late: held back and sent ahead of
the answer to the next request).

`usb_port(...)` and `patch_ports(monkeypatch, ports)` give the patched port listing with USB vendor
and product IDs, serial numbers and descriptions.
"""

import os
import select
import threading
import time
import tty

import serial.tools.list_ports
from serial.tools.list_ports_common import ListPortInfo

RUZ_USB_VID = 0x2843


# --- data storage images ----------------------------------------------------------------------

def crc16(data, crc=0xFFFF):
    for b in data:
        crc &= 0xFFFF
        x = (crc >> 8) ^ b
        x ^= x >> 4
        crc = (crc << 8) ^ (x << 12) ^ (x << 5) ^ x
    return crc & 0xFFFF


def _entries(entries, order):
    out = b""
    for index, sub, value in entries:
        out += index.to_bytes(2, order) + bytes([sub, len(value)]) + bytes(value)
    return out


def image_classic(vid, did, chksum, entries):
    body = _entries(entries, "little")
    image = ((13 + len(body)).to_bytes(2, "little") + chksum.to_bytes(4, "big") + vid.to_bytes(2, "big")
             + (did & 0xFFFFFF).to_bytes(3, "big") + b"\0\0" + body)
    return crc16(image, 0xFFFF).to_bytes(2, "little") + image


def image_v3(vid, did, chksum, entries):
    body = _entries(entries, "big")
    image = (bytes([0x41, 0x1F, 0x01]) + len(body).to_bytes(2, "little") + chksum.to_bytes(4, "big")
             + vid.to_bytes(2, "big") + (did & 0xFFFFFF).to_bytes(3, "big") + b"\0\0\0" + body)
    return crc16(image[3:], 0).to_bytes(2, "little") + image


# --- telegrams --------------------------------------------------------------------------------

def telegram(code, port, data=b""):
    n = 5 + len(data)
    return n.to_bytes(2, "little") + bytes([0x02, code, port]) + bytes(data)


def event_telegram(port, code, mode=0xC0, type_=0x10, source=0):
    return telegram(0x04, port, bytes([0x00, mode, type_, 0x00, source]) + code.to_bytes(2, "little"))


def stream_telegram(port, pd, status=0x01):
    body = bytes(pd) + bytes([status])
    return telegram(0x20, port, bytes([0x00, len(body)]) + body)


def page1(vendorId, deviceId, pdInBytes=2, pdOutBytes=1):
    def length(n, sio):
        if n == 0:
            return 0
        code = n * 8 if n <= 2 else 128 + n - 1
        return code + (64 if sio else 0)
    return bytes([0, 0x28, 0x28, 0x01, 0x11, length(pdInBytes, True), length(pdOutBytes, False),
                  vendorId >> 8 & 255, vendorId & 255, deviceId >> 16 & 255, deviceId >> 8 & 255, deviceId & 255,
                  0, 0, 0, 0])


class FakeDevice:
    """An IO-Link device on a port of the fake master."""

    def __init__(self, vendorId=0x0123, deviceId=0x000456, pdIn=b"\x11\x22", pdOut=b"\x00", status=0x09,
                 params=None):
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.pdIn = bytes(pdIn)
        self.pdOut = bytes(pdOut)
        self.status = status
        self.params = {(0, 0): page1(vendorId, deviceId, len(self.pdIn), len(self.pdOut))}
        for i in range(16, 25):
            self.params[(i, 0)] = ("ident%d" % i).encode()
        self.params.update(params or {})


# C/Q codes of the port record
CQ = {"INACTIVE": 0, "PREOPERATE": 1, "SIO_INPUT": 3, "SIO_OUTPUT": 4, "OPERATE": 12}


class FakeRuzUsbMaster:
    def __init__(self, ports=4, devices=None, vendorId=0x0001, deviceId=0x000001, firmware="3.0.1",
                 stack="1.2.3", serial="RUZ0001", usbPid=0x0201, manufacturer=" RUZ GmbH ",
                 description="IO-Link USB Master", product="IO-Link USB Master 2.0", chunkSize=8, modes=None):
        self.ports = ports
        self.devices = dict(devices or {})
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.firmware = firmware
        self.stack = stack
        self.serial = serial
        self.usbPid = usbPid
        self.manufacturer = manufacturer
        self.description = description
        self.product = product
        self.chunkSize = chunkSize
        # port records: ports with a device start in OPERATE, the others inactive
        self.records = []
        for p in range(ports):
            rec = bytearray(32)
            rec[0] = p
            mode = (modes or {}).get(p, "OPERATE" if p in self.devices else "INACTIVE")
            rec[2] = 0x10 | CQ[mode]
            rec[3] = 0x11
            rec[30] = rec[31] = 32
            self.records.append(rec)
        self.dataStorage = {}  # port -> image bytes
        self._dsWrite = {}
        self.requests = []
        self.pending = []  # bytes sent ahead of the next answer
        self.silent = False
        self.split = False
        self.answers = {}
        self.late = None
        self.streaming = None  # (port, period in s)
        self.sample_faults = []  # functions(telegram) -> bytes, one for each of the next samples
        self.samples_sent = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        # a write of another thread (a test's timer that fires late) and the close of the master
        # side take turns: a write after the close would meet a reused descriptor number
        self._fd_lock = threading.Lock()
        self._master_closed = False
        self._pid = os.getpid()
        self.master_fd, self.slave_fd = os.openpty()
        tty.setraw(self.slave_fd)
        tty.setraw(self.master_fd)
        # writes wait in select, so a stop ends them even when the driver reads nothing
        os.set_blocking(self.master_fd, False)
        self.device = os.ttyname(self.slave_fd)
        self._thread = threading.Thread(target=self._serve, name="FakeRuzUsbMaster", daemon=True)
        self._thread.start()
        self._streamer = threading.Thread(target=self._stream, name="FakeRuzUsbStream", daemon=True)
        self._streamer.start()

    # -- set-up helpers
    def listing(self, **over):
        kw = dict(vid=RUZ_USB_VID, pid=self.usbPid, serial=self.serial, manufacturer=self.manufacturer,
                  description=self.description, product=self.product)
        kw.update(over)
        return usb_port(self.device, **kw)

    def close(self):
        if os.getpid() != self._pid:
            # a forked child's close (a script's `finally`): the fake's threads are the parent's, and
            # its lock may have been held by one of them at the fork; the child's copies of the
            # descriptors are all that is its own
            for fd in (self.master_fd, self.slave_fd):
                try:
                    os.close(fd)
                except OSError:
                    pass
            return
        self._end_threads()
        self._close_master()
        try:
            os.close(self.slave_fd)
        except OSError:
            pass

    def _close_master(self):
        with self._fd_lock:
            if self._master_closed:
                return
            self._master_closed = True
            try:
                os.close(self.master_fd)
            except OSError:
                pass

    def _end_threads(self):
        """Stops the serving and streaming threads and waits for them: a descriptor closed under a
        thread that still reads or writes it may meet a reused number."""
        self._stop.set()
        for t in (self._thread, self._streamer):
            if t is not threading.current_thread():
                t.join(10)
                if t.is_alive():
                    raise RuntimeError("the fake master's thread %s did not end" % t.name)

    # -- test hooks
    def unplug(self):
        """The cable is pulled: the fake stops and its side of the pty closes, so the driver's port
        fails (EIO) as an unplugged USB serial port does."""
        self._end_threads()
        self._close_master()

    def queue_event(self, port, code, mode=0xC0, type_=0x10, source=0):
        with self._lock:
            self.pending.append(event_telegram(port, code, mode, type_, source))

    def inject(self, raw):
        with self._lock:
            self.pending.append(bytes(raw))

    def send_now(self, raw):
        self._write(bytes(raw))

    def requests_with(self, code):
        return [r for r in self.requests if len(r) > 3 and r[3] == code]

    def mode_of(self, port):
        code = self.records[port][2] & 15
        return next(name for name, c in CQ.items() if c == code)

    # -- the wire
    def _write(self, data):
        view = memoryview(data)
        while view:
            if threading.current_thread() in (self._thread, self._streamer) and self._stop.is_set():
                return  # stopped: what the driver did not take is lost, as with a pulled cable
            with self._fd_lock:
                if self._master_closed:
                    return  # closed: as with a pulled cable
                try:
                    n = os.write(self.master_fd, view)
                except BlockingIOError:
                    n = None
            if n is None:
                try:
                    select.select([], [self.master_fd], [], 0.05)
                except (OSError, ValueError):
                    pass  # closed meanwhile: the next turn finds it so
                continue
            view = view[n:]

    def _serve(self):
        buf = b""
        while not self._stop.is_set():
            r, _, _ = select.select([self.master_fd], [], [], 0.05)
            if not r:
                continue
            try:
                chunk = os.read(self.master_fd, 4096)
            except OSError:  # no slave side open
                time.sleep(0.01)
                continue
            buf += chunk
            while len(buf) >= 2:
                n = int.from_bytes(buf[0:2], "little")
                if n < 5:  # not a request: drop a byte
                    buf = buf[1:]
                    continue
                if len(buf) < n:
                    break
                req, buf = buf[:n], buf[n:]
                self.requests.append(req)
                self._handle(req)

    def _handle(self, req):
        code, port = req[3], req[4]
        if code in self.answers:
            answer = self.answers[code](req)
        else:
            answer = self._answer(code, port, req[5:], req)
        if self.silent:
            return
        if answer is not None and self.late is not None and self.late(req):
            with self._lock:
                self.pending.append(answer)
            return
        with self._lock:
            ahead, self.pending = b"".join(self.pending), []
        if answer is None:
            if ahead:
                self._write(ahead)
            return
        out = ahead + answer
        if self.split and len(out) > 3:
            self._write(out[:3])
            time.sleep(0.05)
            self._write(out[3:])
        else:
            self._write(out)

    def _isdu_error(self, port, code=0x8011):
        return telegram(0x02, port, code.to_bytes(2, "big"))

    def _answer(self, code, port, data, req):
        dev = self.devices.get(port)
        if code == 0x67:
            body = (self.firmware.replace(".", "").encode() + b"\0\0\0" + self.vendorId.to_bytes(2, "big")
                    + self.deviceId.to_bytes(3, "big") + self.stack.replace(".", "").encode() + b"\0")
            return telegram(0x67, 0, body)
        if port >= self.ports and code != 0x0A:
            # a port the master does not have: an ISDU read gets IO-Link error 0x0400, anything else
            # the master's own refusal
            return self._isdu_error(port, 0x0400) if code == 0x02 else telegram(0x02, port, bytes([4]))
        if code == 0x02:  # ISDU read
            index, sub = int.from_bytes(data[0:2], "little"), data[2]
            if dev is None:
                return self._isdu_error(port, 0x8000)
            value = dev.params.get((index, sub))
            if value is None:
                return self._isdu_error(port, 0x8011 if sub == 0 else 0x8012)
            return telegram(0x09, port, bytes([len(value)]) + value)
        if code == 0x03:  # ISDU write
            if dev is None:
                return self._isdu_error(port, 0x8000)
            index, sub, n = int.from_bytes(data[0:2], "little"), data[2], data[3]
            dev.params[(index, sub)] = bytes(data[4:4 + n])
            return telegram(0x08, port)
        if code == 0x01:  # port command: confirmed with the command
            return telegram(0x01, port, bytes([data[1]]))
        if code == 0x0A:  # PD in
            if port == 0xFF:
                body = b""
                for p in range(self.ports):
                    d = self.devices.get(p)
                    block = (d.pdIn + bytes([d.status])) if d else bytes([0])
                    body += bytes([len(block)]) + block
                return telegram(0x0A, port, body)
            return telegram(0x0A, port, (dev.pdIn + bytes([dev.status])) if dev else b"\0")
        if code in (0x0B, 0x0C):  # PD out (and in)
            if dev is not None:
                dev.pdOut = bytes(data)
            if code == 0x0B:
                return telegram(0x0B, port, b"\0")
            return telegram(0x0C, port, (dev.pdIn + bytes([dev.status])) if dev else b"\0")
        if code == 0x0D:
            return telegram(0x0D, port, dev.pdOut if dev else b"")
        if code == 0x0F:  # set the port record: it starts at byte 4, its port byte
            self.records[port][:] = req[4:36].ljust(32, b"\0")
            return telegram(0x0F, port)
        if code == 0x10:
            return telegram(0x10, port, bytes(self.records[port]))
        if code == 0x15:
            return telegram(0x15, port)
        if code == 0x16:  # the buffer in chunks, each answered at once
            image = self.dataStorage.get(port, b"")
            if not image:
                return telegram(0x16, port, b"\0")
            pieces = [image[i:i + self.chunkSize] for i in range(0, len(image), self.chunkSize)]
            out = b""
            for i, piece in enumerate(pieces):
                cnt = i | (0x80 if i == len(pieces) - 1 else 0)
                out += telegram(0x16, port, bytes([cnt]) + len(piece).to_bytes(2, "little") + piece)
            return out
        if code == 0x18:
            self._dsWrite[port] = {}
            return telegram(0x18, port, b"\0" + self.chunkSize.to_bytes(2, "little"))
        if code == 0x17:
            cnt, n = data[0], int.from_bytes(data[1:3], "little")
            chunks = self._dsWrite.setdefault(port, {})
            chunks[cnt & 0x7F] = bytes(data[3:3 + n])
            if cnt & 0x80:
                self.dataStorage[port] = b"".join(chunks[i] for i in range(len(chunks)))
                return telegram(0x17, port, b"\0")
            return None  # only the last chunk is confirmed
        if code == 0x1E:  # stream start
            dt = data[0]
            self.streaming = (port, dt / 1000.0)
            return telegram(0x1E, port, bytes([0, dt]))
        if code == 0x1F:  # stream stop (USB)
            self.streaming = None
            return telegram(0x1F, port)
        return telegram(0x02, port, bytes([0x07]))  # the master refuses what it does not know

    def _stream(self):
        while not self._stop.is_set():
            s = self.streaming
            if s is None:
                time.sleep(0.005)
                continue
            port, period = s
            dev = self.devices.get(port)
            if dev is not None and not self.silent:
                sample = stream_telegram(port, dev.pdIn, dev.status)
                with self._lock:
                    fault = self.sample_faults.pop(0) if self.sample_faults else None
                self._write(fault(sample) if fault else sample)
                self.samples_sent += 1
            time.sleep(max(period, 0.002))


# --- the patched port listing -----------------------------------------------------------------

def usb_port(device, vid=RUZ_USB_VID, pid=0x0201, serial="RUZ0001", manufacturer=" RUZ GmbH ",
             description="IO-Link USB Master", product="IO-Link USB Master 2.0", name=None):
    info = ListPortInfo(device, skip_link_detection=True)
    info.name = name if name is not None else os.path.basename(device)
    info.vid, info.pid, info.serial_number = vid, pid, serial
    info.manufacturer, info.description, info.product = manufacturer, description, product
    return info


def patch_ports(monkeypatch, ports):
    """Makes pyserial's port listing give `ports` (a list the test may change later)."""
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda *a, **kw: list(ports))
    return ports
