"""A RUZ USB master that is unplugged and plugged back, and a link that gets out of step: the port's
failures reach the caller as pyserial's port error with the connection flagged at once, a stop or
disconnect on a dead port still ends the local state, a reconnect finds the master under its old
port name with nothing held from the old port, and one broken answer costs one request only."""

import os
import threading
import time

import pytest
import serial

from orvelle.base import Marrowby as M
from peers.ruz_usb_master import FakeDevice, telegram
from usb_setup import QUICK, REG, SETUP, base, make_fake, ruz  # noqa: F401 (fixtures)

NOT_STREAMING = "Process data streaming not started. Please start first."


def timer_threads():
    return [t for t in threading.enumerate() if t.name.startswith(("StreamTimer (RUZ-USB", "EventTimer (RUZ-USB"))]


@pytest.fixture
def socket_dir(tmp_path):
    """A port name that outlives the pty behind it, as COM5 or /dev/ttyACM0 do for a USB master."""
    return tmp_path / "ttyACM0"


def plug(ruz, fake, link):
    """Lists `fake` under the port name `link` (made to point at its pty)."""
    if link.is_symlink():
        link.unlink()
    link.symlink_to(fake.device)
    info = fake.listing()
    info.device = str(link)
    ruz.ports[:] = [info]


@pytest.mark.parametrize("operation, message", [
    # a request asks what is waiting first, whatever the link's mark says
    ("request", "in_waiting failed: [Errno 5] Input/output error"),
    ("out of step", "in_waiting failed: [Errno 5] Input/output error"),
    ("stream poll", "in_waiting failed: [Errno 5] Input/output error"),
])
def test_requests_after_an_unplug(base, make_fake, operation, message):
    fake = make_fake()
    m = base.connect(fake.device, SETUP)
    assert m.read(0, 16) == b"ident16" and m.hasConnectionError() is False
    m.clearStreamBuffer()
    fake.unplug()
    with pytest.raises(serial.SerialException) as ei:
        if operation == "stream poll":
            with m._threadLock:
                m._hasData()
        else:
            m._linkOutOfStep = operation == "out of step"
            m.read(0, 16)
    assert type(ei.value) is serial.SerialException and str(ei.value) == message
    assert m.hasConnectionError() is True  # at the first failure, not one request later
    m.disconnect()
    assert m.handle is None and not REG.checkActiveMasterDriver(fake.device)


def test_closed_master_is_not_connected(base, make_fake):
    fake = make_fake()
    m = base.connect(fake.device, SETUP)
    m.disconnect()
    m.clearStreamBuffer()
    for call in (lambda: m.read(0, 16), lambda: m._sendRUZdata("0500026700"), m._hasData):
        with pytest.raises(M.MasterNotConnectedException):
            call()
    assert m.getMasterInfo() is None


@pytest.mark.parametrize("how", ["stop", "disconnect", "close"])
def test_unplugged_while_streaming(ruz, base, make_fake, how):
    fake = make_fake(devices={0: FakeDevice(pdIn=b"\x12\x34")})
    # with its event timer
    m = base.connect(fake.device, {"timeout": 0.05, "receiveRetries": 2})
    assert m._eventTimer is not None
    m.streamProcessDataStart(0, sampleTimeMs=10)
    deadline = time.monotonic() + 5
    while len(m._pdTable.rows) < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(m._pdTable.rows) >= 3
    fake.unplug()
    time.sleep(0.1)
    if how == "stop":
        # the stop telegram cannot go out and the final read fails: reported once, and the
        # stream is over all the same
        with pytest.raises(serial.SerialException):
            m.streamProcessDataStop()
        with pytest.raises(M.DeruvozaException, match="^%s$" % NOT_STREAMING):
            m.streamProcessDataStop()
        assert m.connected()
        m.disconnect(force=True)
    elif how == "disconnect":
        assert m.disconnect(force=True) is None
    else:
        assert base.close() is None
        assert not REG.checkMasterDriver(fake.device) and not REG.checkBaseDriverActive(type(base))
    warnings = ruz.host._logger.texts("warning")
    assert "RUZ-USB %s: stream stop not sent: in_waiting failed: [Errno 5] Input/output error" % fake.device in warnings
    assert m._pdTimer is None and not m.isStreamingActive() and m._eventCheckDisabled == 0
    assert m._connected is False and m.handle is None
    assert not REG.checkActiveMasterDriver(fake.device)
    deadline = time.monotonic() + 5
    while timer_threads() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert timer_threads() == [] and m._eventTimer is None
    with pytest.raises(M.DriverException, match=r"^Master %s already disconnected\.$" % fake.device):
        m.disconnect()
    if how != "close":
        assert REG.getMasterDriver(fake.device) is m
        base.close()
    assert not REG.checkMasterDriver(fake.device)


def test_reconnect_under_the_old_port_name(ruz, base, make_fake, socket_dir):
    before = make_fake(listed=False)
    plug(ruz, before, socket_dir)
    m = base.connect(str(socket_dir), SETUP)
    assert m.read(0, 16) == b"ident16"
    before.unplug()
    with pytest.raises(serial.SerialException):
        m.read(0, 16)
    # bytes the old port left behind: the head of a telegram that never came whole
    m.nextdata = telegram(0x04, 1, bytes(7))[:4]
    after = make_fake(listed=False, devices={0: FakeDevice(params={(16, 0): b"back"})})
    plug(ruz, after, socket_dir)
    m.reconnect({"activatePorts": "off"})
    assert m.nextdata == b"" and m.handle.isOpen() and m.connected()
    assert os.path.realpath(m.handle.port) == after.device
    assert m.read(0, 16) == b"back" and m.hasConnectionError() is False
    assert list(m.eventOrder) == []  # no phantom event
    m.disconnect()


@pytest.mark.parametrize("broken", [
    # the length byte two short: the answer is cut inside its value, the rest stays on the wire
    lambda req: bytes([len(telegram(0x09, 0, b"\x07ident16")) - 2]) + telegram(0x09, 0, b"\x07ident16")[1:],
    # an answer whose frame byte is wrong
    lambda req: b"\x08\x00\x03\x09\x00\x01\x41\x42" + b"\x01\x02",
    # a stream sample whose inner length runs past its telegram, then a stray byte ahead of the
    # answer: the request's receive does not look past dropped bytes for its answer (a head found
    # so may lie in a broken telegram's data), it fails; the wait before the next request finds
    # the telegrams again
    lambda req: telegram(0x20, 0, b"\x00\x09\x01") + b"\x07" + telegram(0x09, 0, b"\x07ident16"),
])
def test_one_broken_answer_costs_one_request(ruz, base, make_fake, broken):
    fake = make_fake()
    m = base.connect(fake.device, dict(QUICK, timeout=0.2))
    m._pdTimer = None
    fake.answers[0x02] = lambda req: (fake.answers.pop(0x02), broken(req))[1]
    with pytest.raises(M.DriverException):
        m.read(0, 16)
    time.sleep(0.05)
    assert m.read(0, 17) == b"ident17"
    assert m.read(0, 18) == b"ident18"


@pytest.mark.parametrize("field", [5, 7])
@pytest.mark.parametrize("streaming", [False, True], ids=["no stream", "stream"])
def test_a_broken_sample_ahead_of_an_answer_never_gives_a_value_from_its_data(ruz, base, make_fake, field, streaming):
    # A stream sample whose length field is short comes ahead of a read's answer, and its data
    # holds bytes shaped like that answer (port 2, ISDU read confirmation, b"EVI"). Before, the
    # read's receive dropped the sample's rest up to that shape and returned b"EVI" as success.
    # The read fails instead (or, the sample cut whole, gets its own answer), the next read gets its own.
    inside = telegram(0x09, 2, b"\x03EVI")
    fake = make_fake(ports=4, devices={1: FakeDevice(pdIn=b"\x00" + inside),
                                       2: FakeDevice(params={(24, 0): b"two"})})
    m = base.connect(fake.device, dict(SETUP, activatePorts="off"))
    if streaming:
        m.streamProcessDataStart(1, sampleTimeMs=200, timedSampling=False)
    sample = telegram(0x20, 1, bytes([0, len(inside) + 2, 0]) + inside + b"\x01")
    broken = field.to_bytes(2, "little") + sample[2:]
    fake.answers[0x02] = lambda req: (fake.answers.pop(0x02), broken + fake._answer(0x02, req[4], req[5:], req))[1]
    try:
        try:
            assert bytes(m.read(2, 24)) == b"two"
        except M.DriverException:
            pass
        assert bytes(m.read(2, 24)) == b"two"
    finally:
        if streaming:
            m.streamProcessDataStop()


def test_broken_sample_at_a_stream_stop(ruz, base, make_fake):
    fake = make_fake(devices={0: FakeDevice(pdIn=b"\x12\x34")})
    m = base.connect(fake.device, SETUP)
    m.streamProcessDataStart(0, sampleTimeMs=10)
    time.sleep(0.1)
    # the master's last samples: a broken one and a good one, then the confirmation of the stop
    fake.answers[0x1F] = lambda req: (setattr(fake, "streaming", None),
                                      telegram(0x20, 0, b"\x00\x09\x12\x34\x01")
                                      + telegram(0x20, 0, b"\x00\x03\x56\x78\x01") + telegram(0x1F, 0))[1]
    table = m.streamProcessDataStop()
    values = [bytes(row[1]) for row in table.rows]
    # the stop hands over the table: the broken sample is left out and logged, the one after it kept
    assert table is m._pdTable and len(values) >= 2 and values[-1] == b"\x56\x78"
    assert set(values[:-1]) == {b"\x12\x34"}
    dropped = [t for t in ruz.host._logger.texts("warning") if "PD stream sample dropped" in t]
    assert dropped == ["%s: PD stream sample dropped: Failed reading stream data: 0A 00 02 20 00 00 09 12 34 01"
                       % fake.device]
    assert not m.isStreamingActive() and m._eventCheckDisabled == 0
    time.sleep(0.05)
    # the stop's confirmation is not taken for the next request's answer
    assert m.read(0, 16) == b"ident16"
    m.disconnect()


def test_unplug_ends_the_fake_threads_before_its_side_closes(make_fake):
    # The fake's serving thread stuck writing an answer that nobody reads must end before the pty's
    # descriptor closes: once closed, its number may be reused by anything the test opens next.
    fake = make_fake()
    fake.inject(b"\0" * (1 << 20))
    os.write(fake.slave_fd, telegram(0x67, 0))  # a request whose answer the host never reads
    deadline = time.monotonic() + 5
    while not fake.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    fake.unplug()
    assert not fake._thread.is_alive() and not fake._streamer.is_alive()
