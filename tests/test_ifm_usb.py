"""The ifm USB master on a pseudo-terminal: the frame exchange with its faults, the master driver's
construction and connection, and the USB base driver's scan, against a fake ifm master on the
master end of a pty pair and a patched port listing."""

import os
import threading
import time
import types

import pytest
import serial
import serial.tools.list_ports

from event_doubles import wait_for
from framework_doubles import RecordingLogger
from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ifm_master import DI, IOLINK, Device, IfmModel, Port, UsbIfmMaster, frame, raw, silent
from usb_setup import ClockedReads, Interrupting, ctrl_c_as_a_close_waits, port

D = K.DavaVodoriDadizi
Mode = D.Mode
UB = K.IfmUsbSerialBaseDriver
UM = K.IfmUsbSerialMasterDriver
reg = K.DoriDeruRivido.commonDrivers
FAST = {"timeout": 0.3}


def port_info(device, vid=0x2630, pid=0x1060, serial_number="A1B2C3"):
    return types.SimpleNamespace(device=device, name=device.rsplit("/", 1)[-1], vid=vid, pid=pid,
                                 serial_number=serial_number, manufacturer=" ifm electronic gmbh ",
                                 description="ifm IO-Link USB Master", product="AL1060")


@pytest.fixture
def host(monkeypatch):
    h = Host(logger=RecordingLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", h)
    yield h
    if reg.checkBaseDriverActive(UB):
        reg.getBaseDriver(UB).close()


@pytest.fixture
def fake():
    with UsbIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)])) as f:
        yield f


@pytest.fixture
def ports(monkeypatch, fake):
    listing = [port_info(fake.device)]
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda *a, **k: list(listing))
    return listing


@pytest.fixture
def base(host, ports):
    return UB()


@pytest.fixture
def master(base, fake):
    m = base.connect(fake.device, FAST)
    fake.model.requests.clear()
    return m


class View:
    def __init__(self):
        self.receiveDuration = M.Stat(1000, "%.3f ms", 3)
        self.receiveRepeats = M.Stat(1, "%d", 3)


class Watched:
    """The master's port, its reads recorded as (size asked, bytes given); `empty` is set by the
    first read that gives nothing."""

    def __init__(self, real):
        self.real = real
        self.reads = []
        self.empty = threading.Event()

    def __getattr__(self, name):
        return getattr(self.real, name)

    def read(self, n):
        got = self.real.read(n)
        self.reads.append((n, len(got)))
        if not got:
            self.empty.set()
        return got


def after_the_end(fake, ended, seconds):
    """A script step: the true reply once its request has ended (`ended` is set), and not before
    `seconds` after the request came."""
    def step(body):
        came = time.monotonic()
        ended.wait(10)
        time.sleep(max(0.0, came + seconds - time.monotonic()))
        return fake.reply(body)
    return step


# --- the frame exchange --------------------------------------------------------------------------

def test_abc_goes_out_framed(master, fake):
    fake.received.clear()
    fake.script = [raw(frame(b'{"code":200}'))]
    assert master._sendRcvNoLock(master.address, "abc", None) == b'{"code":200}'
    assert bytes(fake.received) == bytes.fromhex("0101313030303030303030336162 63".replace(" ", ""))


@pytest.mark.parametrize("reply, body", [
    (b"\x01\x011000000011" + b"x" * 17, b"x" * 17),
    (b"\x01\x01100000012c" + b"y" * 300, b"y" * 300),   # length digits in lower case
    (b"\x01\x01100000012C" + b"z" * 300, b"z" * 300),
])
def test_reply_bodies(master, fake, reply, body):
    fake.script = [raw(reply)]
    assert master._sendRcv(master.address, "{}", None) == body


REST = b"rest of a bad reply" * 10


@pytest.mark.parametrize("reply, shown", [
    (b"\x02\x30\x30", "02.30.30"),
    (b"\x02\x30\x30" + REST, "02.30.30.72.65.73.74.20.6f.66.20.61"),
    (b"\x02\x011000000003abc" + REST, "02.01.31.30.30.30.30.30.30.30.30.33"),
    (b"\x01\x011FFFFFFFFFabc" + REST, "01.01.31.46.46.46.46.46.46.46.46.46"),    # 64 GiB
    (b"\x01\x010000000003abc" + REST, "01.01.30.30.30.30.30.30.30.30.30.33"),    # length field not of the sender's form
    (b"\x01\x01100000 003abc" + REST, "01.01.31.30.30.30.30.30.20.30.30.33"),
    (b"\x01\x011001000000" + REST, "01.01.31.30.30.31.30.30.30.30.30.30"),  # 16 MiB: the cap
])
def test_bad_headers_are_refused_and_flushed(master, fake, reply, shown):
    fake.script = [raw(reply)]
    with pytest.raises(M.DriverException) as ei:
        master._sendRcv(master.address, "{}", None)
    assert str(ei.value) == "Invalid header received: %s" % shown
    # nothing of that reply is taken as the next one
    assert master.getPortMode(1) == Mode.SIO_INPUT


def test_short_header_is_refused(master, fake):
    fake.script = [raw(b"\x01\x01100")]
    with pytest.raises(M.DriverException, match=r"^Invalid header received: 01\.01\.31\.30\.30$"):
        master._sendRcv(master.address, "{}", None)


def test_a_late_reply_is_not_taken_for_the_next(master, fake):
    fake.script = [silent]
    view = View()
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        master._sendRcv(master.address, "{}", view)
    assert view.receiveDuration.count == 0 and view.receiveRepeats.count == 0
    fake.send(frame(b'{"code":200,"data":{"value":99}}'))  # the stale answer arrives
    time.sleep(0.1)
    assert master.getPortMode(0) == Mode.OPERATE


@pytest.mark.parametrize("end, delay", [("timed out", 0.8), ("interrupted", 0.4)])
def test_a_reply_that_comes_after_its_request_ended_is_not_the_next_ones(base, fake, end, delay):
    # The reply comes `delay` after its request, and after that request ended, as the next one
    # waits (0.6 s a request: the next waits for it until 1.2 s after it was sent).
    m = base.connect(fake.device, {"timeout": 0.3, "receiveRetries": 2})
    ended = threading.Event()
    fake.script = [after_the_end(fake, ended, delay)]  # port 0's mode
    if end == "timed out":
        with port(m, ClockedReads), pytest.raises(serial.SerialTimeoutException):
            m.getPortMode(0)
    else:
        with port(m, Interrupting), pytest.raises(KeyboardInterrupt):
            m.getPortMode(0)
    ended.set()
    assert m.getPortMode(1) == Mode.SIO_INPUT
    assert m.getPortMode(0) == Mode.OPERATE


@pytest.mark.parametrize("late", ["in the next wait", "with the next reply", "with the next reply, after a pause",
                                  "with the next reply, after Ctrl-C and a pause"])
def test_a_reply_later_than_the_wait_for_it_is_not_the_next_ones(base, fake, late):
    # port 0's mode comes later than its request waited: 1.1 times that wait after it, or later
    # than the next request waits for it as well, just ahead of the reply to that next request
    # (the master answers in order), that request written at once or after the host paused past
    # the wait for the owed reply (the first request timed out, or Ctrl-C ended it). Before, that
    # request (port 1's mode) took port 0's reply.
    m = base.connect(fake.device, {"timeout": 0.3, "receiveRetries": 2})  # 0.6 s a request
    ended = threading.Event()
    if late == "in the next wait":
        fake.script = [after_the_end(fake, ended, 1.1 * 0.6)]
    else:
        held = []
        fake.script = [lambda body: held.append(fake.reply(body)) or b"", lambda body: held.pop() + fake.reply(body)]
    interrupted = "Ctrl-C" in late
    with port(m, Interrupting if interrupted else ClockedReads):
        with pytest.raises(KeyboardInterrupt if interrupted else serial.SerialTimeoutException):
            m.getPortMode(0)
    ended.set()
    if late.endswith("pause"):
        time.sleep(2 * 0.6 + 0.3)
    assert m.getPortMode(1) == Mode.SIO_INPUT
    assert m.getPortMode(0) == Mode.OPERATE
    assert m.getPortMode(1) == Mode.SIO_INPUT


def test_a_connect_waits_for_nothing_owed(base, fake, ports, tmp_path):
    # a port opened afresh owes nothing: the first request of a connect is written at once (an owed
    # wait would hold it twice a request's 3 reads of 6 s); timed to that request, not the whole
    # connect, whose every exchange waits for a frozen fake on a starved machine. The device has a
    # path of its own: a pty's path is reused, and with it what an earlier test left owed there
    device = str(tmp_path / "ttyACM-fresh")
    os.symlink(fake.device, device)
    ports[:] = [port_info(device)]
    first = []

    def noted(body):
        first.append(time.monotonic())
        return fake.reply(body)
    fake.script = [noted]
    start = time.monotonic()
    m = base.connect(device, {"timeout": 6.0})
    assert first[0] - start < 18.0
    m.disconnect()


def test_the_rest_of_a_short_reply_is_not_the_next_one(master, fake):
    body = b'{"code":200,"data":{"value":3}}'

    def halves(request):
        def rest():
            time.sleep(0.5)
            fake.send(body[10:])
        threading.Thread(target=rest, daemon=True).start()
        return frame(body)[:22]
    # the next reply comes after the rest of the cut one
    fake.script = [halves, fake.later(0.4)]
    with pytest.raises(M.DriverException, match="^Unexpected reply from "):
        master.getPortMode(1)
    try:
        assert master.getPortMode(1) == Mode.SIO_INPUT
    except M.DriverException as e:
        assert str(e).startswith("Invalid header received: ")
    assert master.getPortMode(0) == Mode.OPERATE


@pytest.mark.parametrize("reply", [
    b"<html>", b'{"code":200,"data":{"val', b"[200]", b'{"data":{}}', b'{"code":531,"error":"zz"}',
    b'{"code":200}', b'{"code":200,"data":[3]}', b'{"code":200,"data":{}}', b'{"code":200,"data":{"value":"x"}}',
    b'{"code":200,"data":' + b"[" * 100_000 + b"]" * 100_000 + b"}",
])
def test_replies_that_do_not_fit_raise_driver_exception(master, fake, reply):
    fake.script = [raw(frame(reply))]
    with pytest.raises(M.DriverException, match="^Unexpected reply from %s: " % master.address) as ei:
        master.getPortMode(0)
    assert isinstance(ei.value.__cause__, (ValueError, KeyError, TypeError))
    if b"[" * 1000 in reply:    # refused before the decoder went into it
        assert str(ei.value).endswith(": ValueError: JSON text nested deeper than 200 levels")
    assert master.getPortMode(1) == Mode.SIO_INPUT


@pytest.mark.parametrize("value", ['"zz"', '"abc"', "12", "null"])
def test_hex_values_that_do_not_fit_raise_driver_exception(master, fake, value):
    fake.script = [raw(frame(b'{"code":200,"data":{"value":%s}}' % value.encode()))]
    with pytest.raises(M.DriverException, match="^Unexpected reply from "):
        master.read(0, 18)
    fake.script = [raw(frame(b'{"code":200,"data":{"value":%s}}' % value.encode()))]
    with pytest.raises(M.DriverException, match="^Unexpected reply from "):
        master.readProcessData(0, None)
    assert master.read(0, 18) == b"KI6000"


def test_a_bad_mode_reply_fails_the_port_count(base, fake):
    fake.model.fail["/iolinkmaster/port[2]/mode/getdata"] = {"code": 200, "data": {"value": "x"}}
    with pytest.raises(M.DriverException, match="^Unexpected reply from "):
        base.connect(fake.device, FAST)
    assert not reg.checkMasterDriver(fake.device)


def test_silent_master_times_out_after_the_retries(base, fake):
    # as many reads of a header as retries, each waiting the port's time-out
    m = base.connect(fake.device, {"timeout": 0.2, "receiveRetries": 2})
    fake.script = [silent]
    t0 = time.monotonic()
    with port(m, Watched) as watched, pytest.raises(serial.SerialTimeoutException):
        m._sendRcv(m.address, "{}", None)
    assert time.monotonic() - t0 > 0.35
    assert watched.reads == [(12, 0)] * 2
    m.refreshOptions({"receiveRetries": 1})
    m.getPortMode(0)  # the late reply is no longer waited for
    fake.script = [silent]
    with port(m, Watched) as watched, pytest.raises(serial.SerialTimeoutException):
        m._sendRcv(m.address, "{}", None)
    assert watched.reads == [(12, 0)]


def test_reply_after_an_empty_read_counts_one_repeat(master, fake):
    view = View()
    with port(master, Watched) as watched:
        fake.script = [lambda body: watched.empty.wait(10) and fake.reply(body)]
        master._sendRcv(master.address, '{"code":"request","cid":-1,"adr":"gettree"}', view)
    assert watched.reads[0] == (12, 0)
    assert view.receiveRepeats.count == 1 and view.receiveRepeats.max == 1
    assert view.receiveDuration.count == 1


def test_empty_body_and_short_body(master, fake):
    fake.script = [raw(frame(b""))]
    with pytest.raises(serial.SerialTimeoutException):
        master._sendRcv(master.address, "{}", None)
    fake.script = [raw(b"\x01\x011000000010" + b'{"code":')]
    with pytest.raises(M.DriverException, match="^Unexpected reply from "):  # the short body reaches the JSON decoder
        master._getTlg("gettree", None)


def test_write_failure_sets_and_a_good_write_clears_the_flag(master, fake):
    real = master.handle

    class Broken:
        def __getattr__(self, name):
            return getattr(real, name)

        def write(self, data):
            raise serial.SerialException("write failed")

    master.handle = Broken()
    with pytest.raises(serial.SerialException, match="write failed"):
        master.getPortMode(0)
    assert master._hasConnErr is True
    master.handle = real
    fake.script = [silent]
    with pytest.raises(serial.SerialTimeoutException):
        master._sendRcv(master.address, "{}", None)
    assert master._hasConnErr is False


def test_no_port_and_non_ascii_requests_send_nothing(master, fake):
    fake.received.clear()
    with pytest.raises(UnicodeEncodeError):
        master._sendRcv(master.address, "\u00e4", None)
    handle, master.handle = master.handle, None
    try:
        with pytest.raises(M.MasterNotConnectedException):
            master._sendRcv(master.address, "{}", None)
        assert master._hasConnErr is False
    finally:
        master.handle = handle
    time.sleep(0.05)
    assert fake.received == b""


def test_replies_are_traced(master, host):
    master.getPortMode(0)
    lines = host._logger.texts("debugSendRecv")
    assert lines and lines[-1].startswith("ifm-USB %s: recv b'{" % master.address)


def test_lock_per_exchange(master, fake):
    with master._threadLock:
        assert master._getTlgValue("deviceinfo/vendor/getdata", None, noLock=True) == "ifm electronic gmbh"
        done = []
        t = threading.Thread(target=lambda: done.append(master.getPortMode(0)))
        t.start()
        t.join(0.3)
        assert done == []  # waits for the lock
    t.join(5)
    assert done == [Mode.OPERATE]


# --- the master driver ---------------------------------------------------------------------------

def test_type_queries_without_instance():
    assert UM.driverName() == "ifm-USB" and UM.getBaseDriverType() is UB and UM.getDriverType() is K.IfmUsbSerial
    assert UB.driverName() == "ifm-USB" and UB.getMasterDriverType() is UM
    assert [c.__name__ for c in UM.__mro__[:7]] == ["IfmUsbSerialMasterDriver", "UsbSerialMasterDriver",
                                                    "IfmMasterDriver", "CommonMasterDriver", "DavaVodoriDadizi",
                                                    "IfmCommDriver", "object"]


def test_construct_without_connect(base, fake):
    m = base.getMaster(fake.device, FAST)
    adrs = fake.model.adrs()
    assert adrs[:7] == ["deviceinfo/%s/getdata" % k for k in ("productcode", "serialnumber", "swrevision",
                                                              "bootloaderrevision", "hwrevision", "vendor",
                                                              "devicefamily")]
    assert adrs[7:] == ["/iolinkmaster/port[%d]/mode/getdata" % p for p in (1, 2, 3)]
    assert m.handle is None and not m.connected() and m.numPorts == 2
    assert reg.getMasterDriver(fake.device) is m and not reg.checkActiveMasterDriver(fake.device)
    info = m._masterInfo
    assert info["Serial Number"] == "A1B2C3" and info["Product Name"] == "AL1350"
    assert (info["USB VID"], info["USB PID"], info["USB Manufacturer"]) == (0x2630, 0x1060, "ifm electronic gmbh")
    assert "Vendor ID" not in info


def test_connect_and_operations(master, fake):
    assert master.connected() and master.numPorts == 2
    assert master._portModes == [Mode.OPERATE, Mode.SIO_INPUT] and master._portsActivated == [True, False]
    assert isinstance(master.commands, K.IfmMasterDriver.IfmMasterCommands)
    assert master.read(0, 18) == b"KI6000"
    assert master.write(0, 64, 0, b"\x01", None) == 0
    assert master.getMasterInfo()["Vendor"] == "ifm electronic gmbh"
    assert fake.model.adrs()[0] == "/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic"
    view = master._getStat(-1)
    assert view.receiveDuration.count >= 7 * 2  # frame exchange and protocol each add one


def test_blink_is_not_supported(master):
    with pytest.raises(M.NotSupportedError, match="^Not supported by this master$"):
        master.commands.discoveryBlink()


def interrupted(body):
    """Not a script step: marks the case of a Ctrl-C in the first request, which the test makes."""


@pytest.mark.parametrize("make", ["getMaster", "connect"])
@pytest.mark.parametrize("answer, exc, text", [
    (silent, serial.SerialTimeoutException, "^timed out$"),
    (raw(b"\x02" + b"0" * 11), M.DriverException, "^Invalid header received: 02"),
    (interrupted, KeyboardInterrupt, None),
])
def test_constructor_raises_what_ended_the_connect(base, fake, monkeypatch, make, answer, exc, text):
    # made with or without a connection, the error that ended the connect (a time-out, a refusal,
    # Ctrl-C) is raised, not the clean-up's "already disconnected"
    if answer is interrupted:
        real = K.IfmUsbSerialMasterDriver._sendRcv

        def once(self, *args, **kw):
            monkeypatch.setattr(K.IfmUsbSerialMasterDriver, "_sendRcv", real)
            raise KeyboardInterrupt
        monkeypatch.setattr(K.IfmUsbSerialMasterDriver, "_sendRcv", once)
    else:
        fake.script = [answer]
    with pytest.raises(exc, match=text) as ei:
        getattr(base, make)(fake.device, FAST)
    assert "already disconnected" not in str(ei.value)
    assert not reg.checkMasterDriver(fake.device)
    assert base.connect(fake.device, FAST).connected()  # nothing of the failed one is left


# --- the base driver -----------------------------------------------------------------------------

def test_one_base_driver_at_a_time(host):
    first = UB()
    with pytest.raises(M.DriverException, match=r"^ifm-USB already active\.$"):
        UB()
    assert reg.getBaseDriver(UB) is first and first.isValid()
    info = first.getDriverInfo()
    assert info["name"] == "ifm-USB" and len(info["build"]) == 4
    assert UB._masterEvents is K.RuzIpBaseDriver._masterEvents


def test_discover_lists_only_the_ifm_usb_master(base, ports, fake):
    ports.append(port_info("/dev/ttyNONE1", pid=0x1061))
    ports.append(port_info("/dev/ttyNONE2", vid=0x2843, pid=0x0201))
    found = base.discover()
    assert [b.address for b in found] == [fake.device]
    b = found[0]
    assert (b.vendorId, b.deviceId, b.productName, b.productCode, b.serial) == (0x2630, 0x1060, "AL1350", "AL1350",
                                                                               "A1B2C3")
    assert b.special == {"USB VID": 0x2630, "USB PID": 0x1060, "USB Manufacturer": "ifm electronic gmbh"}
    assert [x.address for x in base.discover(match={"usbpid": 0x1061})] == [fake.device]
    assert base.discover(fake.device.upper()).address == fake.device  # a single bridge, not a list
    assert base.discover("/dev/ttyNONE1") == []
    with pytest.raises(M.NotSupportedError):
        base.discoveryBlink(fake.device)


def test_usb_and_ruz_usb_base_drivers_together(base):
    other = K.RuzUsbSerialBaseDriver()
    assert reg.getBaseDriver(UB) is base and reg.getBaseDriver(K.RuzUsbSerialBaseDriver) is other
    other.close()


def test_unplugged_master(master, fake):
    # before the unplug the flag is answered, not refused
    assert master.hasConnectionError() is False
    fake.unplug()
    with pytest.raises(serial.SerialException) as ei:
        master.getMasterInfo()
    # the flush before the request meets the unplug first: the port's error, flagged at once
    assert type(ei.value) is serial.SerialException
    assert str(ei.value) == "reset_input_buffer failed: [Errno 5] Input/output error"
    assert master.hasConnectionError() is True
    master.disconnect()
    assert master.handle is None and not reg.checkActiveMasterDriver(fake.device)


def test_an_interrupt_between_a_replys_header_and_its_body(base, fake):
    # Ctrl-C comes as the body of a 2 kB reply is read, while the rest of it is still on its way
    # (at 115200 Bd it takes about 0.18 s). Before, the link was in step as soon as the header was
    # read, and the rest of the body was read as the next reply's header.
    m = base.connect(fake.device, FAST)
    body = b'{"code":200,"data":{"value":2,"pad":"' + b"x" * 2000 + b'"}}'

    def trickle(request):
        # the rest at the line's pace; the master answers the next request after it
        out = frame(body)
        for i in range(0, len(out), 200):
            fake.send(out[i:i + 200])
            time.sleep(0.02)
        return b""

    class BodyInterrupting(Interrupting):
        def read(self, n):
            if n != 12:
                raise KeyboardInterrupt
            return self.real.read(n)
    fake.script = [trickle]
    real, m.handle = m.handle, BodyInterrupting(m.handle)
    with pytest.raises(KeyboardInterrupt):
        m.getPortMode(0)
    m.handle = real
    assert m.getPortMode(1) == Mode.SIO_INPUT
    assert m.getPortMode(0) == Mode.OPERATE


@pytest.mark.parametrize("end", ["timed out", "interrupted"])
def test_a_long_reply_cut_short_is_read_whole_before_the_next(base, fake, end):
    # An 8 kB reply at a USB line's pace (port 1's mode, padded), cut by its read time-out (its
    # bytes pause until the request has ended) or by Ctrl-C; the master takes 0.4 s over its next
    # answer. Before, the wait counted each read of the old body as a reply and gave up after 16 of
    # them: the next request read the rest of the old body as a header, and the one after it took
    # the failed request's reply. The read time-out outlasts a starved process's pause, which the
    # fake's bytes make as well.
    m = base.connect(fake.device, {"timeout": 0.7, "receiveRetries": 2})
    body = b'{"code":200,"data":{"value":3,"pad":"' + b"x" * 8000 + b'"}}'
    ended = threading.Event()

    def trickle(request):
        out = frame(body)
        for i in range(0, len(out), 64):
            fake.send(out[i:i + 64])
            if i == 64 * 20:
                ended.wait(10)
            time.sleep(0.004)
        return b""
    fake.script = [trickle, fake.later(0.4)]
    if end == "timed out":
        with pytest.raises((M.DriverException, serial.SerialException)):
            m.getPortMode(0)
    else:
        class BodyInterrupting(Interrupting):
            def read(self, n):
                if n != 12:
                    raise KeyboardInterrupt
                return self.real.read(n)
        real, m.handle = m.handle, BodyInterrupting(m.handle)
        with pytest.raises(KeyboardInterrupt):
            m.getPortMode(0)
        m.handle = real
    ended.set()
    assert m.getPortMode(1) == Mode.SIO_INPUT
    assert m.getPortMode(0) == Mode.OPERATE
    assert m.getPortMode(1) == Mode.SIO_INPUT


@pytest.mark.parametrize("when", ["before the close", "while no port is open"])
def test_the_next_port_waits_only_for_a_reply_that_may_still_come(base, fake, monkeypatch, when):
    # Ctrl-C as the reply is awaited; the port is closed (an interrupted connect, a disconnect).
    # A reply that came before the close cannot come through the next port: the next connect does
    # not wait for it. One that came while no port was open (the disconnect's wait for it cut short
    # by a second Ctrl-C) is gone too (the port's open drops what waits), but the next connect
    # cannot tell it from a late one: it waits until twice a request's wait after the interrupted
    # send.
    m = base.connect(fake.device, {"timeout": 0.5, "receiveRetries": 2})  # 1 s a request
    held = []
    fake.script = [fake.later(0.05) if when == "before the close" else lambda body: held.append(fake.reply(body))]
    real, m.handle = m.handle, Interrupting(m.handle)
    sent = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        m.getPortMode(0)
    m.handle = real
    # the reply waits at the port, or the fake holds it
    assert wait_for(lambda: real.in_waiting > 0 if when == "before the close" else held)
    if held:
        ctrl_c_as_a_close_waits(monkeypatch)
        with pytest.raises(KeyboardInterrupt):
            m.disconnect()
    else:
        m.disconnect()
    if held:
        fake.send(held[0])
        time.sleep(0.1)
    start = time.monotonic()
    m.connect()
    ended = time.monotonic()
    if when == "before the close":
        assert ended - start < 1.0
    else:
        assert 2.25 <= ended - sent < 2.25 + 3.0  # twice a request's wait, then 0.25 s of quiet
    assert m.getPortMode(1) == Mode.SIO_INPUT


@pytest.mark.parametrize("how", ["registered", "anew"])
def test_after_discover_the_master_is_used_as_found_or_made_anew(base, fake, how):
    # the ways on that the README gives for a master discover() left registered
    address = base.discover()[0].address
    with pytest.raises(M.DriverException, match="master already active for"):
        base.connect(address)
    if how == "registered":
        master = reg.getMasterDriver(address)
        master.connect()
    else:
        reg.removeMasterDriver(address)
        master = base.connect(address, FAST)
    assert master.connected() and master.getMasterInfo()
    assert reg.getMasterDriver(address) is master
    master.disconnect()


@pytest.mark.parametrize("old, new, same", [
    # 0.9 s a request, then 12 s: the reply is due 1.8 s after its send, not 24 s
    ({"timeout": 0.3}, {"timeout": 4.0}, False),
    # the same master, its time-out raised before it connects again
    ({"timeout": 0.3}, {"timeout": 4.0}, True),
    # 2 s a request, then 0.1 s: the next port waits by its own, not 4 s after the send
    ({"timeout": 1.0, "receiveRetries": 2}, {"timeout": 0.1, "receiveRetries": 1}, False),
])
def test_a_reply_owed_past_a_closed_port_is_waited_for_as_its_request_would(host, ports, fake, monkeypatch, old,
                                                                           new, same):
    # A request times out; its port is closed, the close's wait for the reply cut short by Ctrl-C.
    # The next port of the device waits for its reply until twice the shorter of that request's
    # wait and its own after the send.
    base = UB()
    m = base.connect(fake.device, old)
    sent, first = [], []
    fake.script = [lambda body: sent.append(time.monotonic()) or b""]
    with pytest.raises(serial.SerialTimeoutException):
        m.getPortMode(0)
    old_wait, new_wait = (o["timeout"] * o.get("receiveRetries", 3) for o in (old, new))
    fake.script = [lambda body: first.append(time.monotonic()) or fake.reply(body)]
    start = time.monotonic()
    ctrl_c_as_a_close_waits(monkeypatch)
    with pytest.raises(KeyboardInterrupt):
        m.disconnect() if same else base.close()
    if same:
        m.refreshOptions(new)
        m.connect()
    else:
        m = UB().connect(fake.device, new)
    assert m.getPortMode(1) == Mode.SIO_INPUT
    took = first[0] - sent[0]
    # the fake notes the send a little after the link does
    assert 2 * min(old_wait, new_wait) - 0.05 <= took, took
    if new_wait > old_wait:
        assert took < new_wait, took  # half of twice the new wait
    else:
        # due before the request's own time-out ended: nothing to wait for (the request's longer
        # wait would hold the first request about another old_wait; a starved one ends late)
        assert first[0] - start < old_wait / 2, first[0] - start


@pytest.mark.parametrize("how", ["half", "late"])
def test_ctrl_c_in_a_cut_reply_of_a_connect_is_raised_at_once(base, fake, how):
    # Ctrl-C while the rest of a begun reply is awaited (`half`: it never comes): the port's close
    # after it must not wait a read time-out for that rest before the Ctrl-C is raised.
    import signal
    seen = []

    def handler(signum, frame):
        seen.append(time.monotonic())
        raise KeyboardInterrupt

    def cut(body):
        out = fake.reply(body)
        threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
        if how == "late":
            time.sleep(0.4)
            return out
        return out[:len(out) // 2]
    fake.script = [cut]
    old = signal.signal(signal.SIGINT, handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            base.connect(fake.device, {"timeout": 3.0, "receiveRetries": 1})
        ended = time.monotonic()
    finally:
        signal.signal(signal.SIGINT, old)
    assert len(seen) == 1
    assert ended - seen[0] < 1.5
