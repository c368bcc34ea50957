"""Process data of a RUZ master (reads of one, several or all ports with the sensor status cache,
writes and transfers) and process data streaming (limits, start, fallback to timed sampling,
samples of both layouts)."""

import array
import threading
import types

import pytest

from ruz_fake import D, K, M, make_env, tlg

H = bytes.fromhex
SS = K.RuzUsbSerialMasterDriver.SensorStatus


@pytest.fixture
def env(monkeypatch):
    return make_env(monkeypatch)


@pytest.fixture
def master(env):
    return env.master(2)


# --- reads ------------------------------------------------------------------------------------------

def test_read_one_port(env):
    m = env.master(4)
    stat = object()
    m.script.append(tlg(0x0A, 3, H("11 22 09")))
    pd = m.readProcessData(3, stat)
    assert pd == bytearray(H("11 22")) and type(pd) is bytearray
    req = m.requests[-1]
    assert req.data == H("05 00 02 0A 03") and req.kwargs["stat"] is stat
    assert req.kwargs["raiseErr"] is False and req.kwargs["retPort"] is True
    assert m._status[3] == 9 and m.getStatusPdInvalid(3) is True
    m.script.append(tlg(0x0A, 3, H("01")))
    assert m.readProcessData(3.7, None) == bytearray() and m._status[3] == 1
    assert m.getStatusPdInvalid(3) is False
    assert m.requests[-1].kwargs["stat"] is m._getStat(3)


def all_ports_master(env, kind):
    """A two-port master of a kind: "usb", "ethernet", "renamed" (a host's USB master subclass that
    names itself) or "assumed" (USB, its port count a default after the detection failed)."""
    if kind == "assumed":
        m = env.master(0)
        m.respond = lambda req: tlg(0x09, req.port, b"\x00")  # no port refused: nothing detected
        m._getNumPorts()
        m.respond = None
        assert m.numPorts == 2
        return m
    m = env.master(2, ethernet=kind == "ethernet")
    if kind == "renamed":
        m.name = "HOST-USB"
    return m


@pytest.mark.parametrize("kind", ["usb", "ethernet", "renamed", "assumed"])
def test_read_all_ports(env, kind):
    # the serial link frames a telegram by its length field; a datagram is whole
    taken = kind in ("ethernet", "assumed")
    master = all_ports_master(env, kind)
    master.script.append(tlg(0x0A, 0xFF, H("03 AA BB 08 02 CC 01")))
    assert master.readProcessData(None, None) == [bytearray(H("AA BB")), bytearray(H("CC"))]
    assert master.requests[-1].data == H("05 00 02 0A FF")
    assert master.requests[-1].kwargs["stat"] is master._getStat(-1)
    assert master._status == [8, 1]
    # blocks beyond the port count are ignored
    master.script.append(tlg(0x0A, 0xFF, H("01 05 01 06 02 07 07")))
    assert master.readProcessData(None, None) == [bytearray(), bytearray()]
    # Fewer blocks than ports: a datagram is whole, so that is how the master answered, as is a
    # master whose port count was only assumed; the USB link frames a telegram by its length
    # field, and one too short drops whole blocks unseen.
    for code, payload in ((0x0A, H("02 AA 04")), (0x0D, H("01 AA"))):
        master.script.append(tlg(code, 0xFF, payload))
        read = master.readProcessData if code == 0x0A else master.getWriteProcessData
        if taken:
            assert read(None, None) == [bytearray(H("AA"))]
        else:
            with pytest.raises(M.DriverException, match="^Invalid data length$"):
                read(None, None)
    assert master._status == ([4, 6] if taken else [5, 6])


@pytest.mark.parametrize("ports", [[1, 0], (1, 0), array.array("i", [1, 0])])
def test_read_a_port_list(master, ports):
    master.script.append(tlg(0x0A, 0xFF, H("03 AA BB 08 02 CC 01")))
    assert master.readProcessData(ports, None) == [bytearray(H("CC")), bytearray(H("AA BB"))]
    assert master.requests[-1].data[4] == 0xFF


def test_read_list_cut_to_the_port_count(master):
    master.script.append(tlg(0x0A, 0xFF, H("02 AA 00 02 BB 00")))
    assert master.readProcessData([0, 1, 0, 1], None) == [bytearray(H("AA")), bytearray(H("BB"))]


def test_single_read_beyond_the_port_count(master):
    master.script.append(tlg(0x0A, 5, H("AA 09")))
    assert master.readProcessData(5, None) == bytearray(H("AA")) and master._status == [0, 0]


@pytest.mark.parametrize("ports, payload", [
    (1, b""),                       # no status byte
    (None, H("03 AA BB")),          # a block cut short
    ([1], H("02 AA 00")),           # the requested port has no block
    ([-3], H("02 AA 00 02 BB 00")),
])
def test_read_refuses_short_answers(master, ports, payload):
    master.script.append(tlg(0x0A, 1 if ports == 1 else 0xFF, payload))
    with pytest.raises(M.DriverException, match="^Invalid data length$"):
        master.readProcessData(ports, None)


# (ports, 0x0A answer payload, what the read returns or None where it is refused); the device driver
# connected on port 3 announced two PD-in bytes, the status byte 09 is "connected, PD valid"
SHORTER_THAN_ANNOUNCED = [
    (3, H("11 09"), None),                         # one PD byte where the device has two
    (3, H("11 0D"), None),                         # ... an event waits too
    (3, H("11 22"), None),                         # status byte cut off: 22 is no status byte
    (3, H("11"), None),                            # ... nor is 11 (no state of the four)
    (3, H("00"), b""),                             # the device lost: status byte only
    (3, H("11 01"), b"\x11"),                      # connected, PD not valid
    (3, H("02"), b""),                             # preoperate
    (3, H("10"), b""),                             # a wrong sensor
    (3, H("11 22 33 09"), b"\x11\x22\x33"),        # longer: taken as it comes
    # all ports: each block's own length byte shows a cut, so a whole short block is the port's data
    (None, H("02 AA 00 01 00 01 00 02 11 09"), [b"\xaa", b"", b"", b"\x11"]),
    ([-1], H("02 AA 00 01 00 01 00 02 11 09"), [b"\x11"]),
]


@pytest.mark.parametrize("ethernet", [False, True])
@pytest.mark.parametrize("ports, payload, read", SHORTER_THAN_ANNOUNCED)
def test_read_refuses_data_shorter_than_the_device_announced(env, monkeypatch, ethernet, ports, payload, read):
    m = env.master(4, ethernet=ethernet)
    reg = K.DoriDeruRivido.commonDrivers
    monkeypatch.setitem(reg._ports, m.address, {3: types.SimpleNamespace(pdInByteLength=2, pdOutByteLength=1)})
    m._status[3] = 5
    m.script.append(tlg(0x0A, 3 if ports == 3 else 0xFF, payload))
    if read is None:
        with pytest.raises(M.DriverException, match="^Invalid data length$"):
            m.readProcessData(ports, None)
        assert m._status[3] == 5  # a data byte of the refused answer is no status
    else:
        assert m.readProcessData(ports, None) == read
        if ports == 3:
            assert m._status[3] == payload[-1]


def interrupted(req):
    raise KeyboardInterrupt


# (the PD-out writes to port 3 before the read-back, each (call, data, answer); the read-back's
# payload; what getWriteProcessData returns, or None where it is refused). The device driver on port
# 3 announced two PD-out bytes; the master holds what was written, 0 to 32 bytes.
WRITE = "writeProcessData"
READ_BACK = [
    ([], H("01"), b"\x01"),                                           # nothing written here: nothing to judge by
    ([(WRITE, b"\x01", tlg(0x0B, 3, b"\x00"))], H("01"), b"\x01"),    # fewer bytes than announced
    ([(WRITE, b"", tlg(0x0B, 3, b"\x00"))], b"", b""),
    ([(WRITE, bytes(32), tlg(0x0B, 3, b"\x00"))], bytes(32), bytes(32)),
    ([(WRITE, b"\x01\x02", tlg(0x0B, 3, b"\x00"))], H("01"), None),    # cut: the master holds two
    ([(WRITE, b"\x01\x02", tlg(0x0B, 3, b"\x00"))], b"", b""),         # none held (the port set up anew)
    ([(WRITE, b"\x01\x02", tlg(0x0B, 3, b"\x00"))], H("01 02 03"), b"\x01\x02\x03"),
    ([("transferProcessData", b"\x01\x02", tlg(0x0C, 3, H("11 22 09")))], H("01"), None),
    ([(WRITE, b"\x01\x02", tlg(0x0B, 3, b"\x00")), (WRITE, b"\x05", tlg(0x0B, 3, b"\x00"))], H("05"), b"\x05"),
    # a write that failed or was interrupted: the master may hold the old data or the new
    ([(WRITE, b"\x01\x02", tlg(0x0B, 3, b"\x00")), (WRITE, b"\x05", H("06 00 02 02 03 05"))], H("05"), b"\x05"),
    ([(WRITE, b"\x01\x02", tlg(0x0B, 3, b"\x00")), (WRITE, b"\x05", interrupted)], H("05"), b"\x05"),
    # another thread writes one byte while the read-back waits for its answer
    ([(WRITE, b"\x01\x02", tlg(0x0B, 3, b"\x00")), ("meanwhile", b"\x05", tlg(0x0B, 3, b"\x00"))], H("05"),
     b"\x05"),
]


@pytest.mark.parametrize("ethernet", [False, True])
@pytest.mark.parametrize("writes, payload, read", READ_BACK)
def test_read_back_is_judged_by_what_was_written(env, monkeypatch, ethernet, writes, payload, read):
    m = env.master(4, ethernet=ethernet)
    monkeypatch.setitem(K.DoriDeruRivido.commonDrivers._ports, m.address,
                        {3: types.SimpleNamespace(pdInByteLength=1, pdOutByteLength=2)})
    answer = tlg(0x0D, 3, payload)
    for call, data, confirmation in writes:
        if call == "meanwhile":
            def answer(req, data=data, confirmation=confirmation, first=answer):
                lock = m._commThreadLock
                lock.release()  # as the master answers the other thread's write first
                try:
                    m.script.appendleft(confirmation)
                    m.writeProcessData(3, data, None)
                finally:
                    lock.acquire()
                return first
            continue
        m.script.append(confirmation)
        try:
            getattr(m, call)(3, data, None)
        except (M.DriverException, KeyboardInterrupt):
            pass
    m.script.append(answer)
    if read is None and not ethernet:
        with pytest.raises(M.DriverException, match="^Invalid data length$"):
            m.getWriteProcessData(3, None)
    else:
        # a datagram is whole: a shorter read-back is what the master holds (a port set up anew,
        # another writer), at every read
        want = payload if read is None else read
        assert m.getWriteProcessData(3, None) == want
        m.script.append(tlg(0x0D, 3, payload))
        assert m.getWriteProcessData(3, None) == want


@pytest.mark.parametrize("payload, read", [(H("11 09"), None), (H("11 22"), None), (H("00"), b""),
                                           (H("11 22 09"), b"\x11\x22")])
def test_transfer_refuses_data_shorter_than_the_device_announced(env, monkeypatch, payload, read):
    m = env.master(4)
    monkeypatch.setitem(K.DoriDeruRivido.commonDrivers._ports, m.address,
                        {3: types.SimpleNamespace(pdInByteLength=2, pdOutByteLength=1)})
    m._status[3] = 5
    m.script.append(tlg(0x0C, 3, payload))
    if read is None:
        with pytest.raises(M.DriverException, match="^Invalid data length$"):
            m.transferProcessData(3, b"\x01", None)
        assert m._status[3] == 5
    else:
        assert m.transferProcessData(3, b"\x01", None) == read and m._status[3] == payload[-1]


@pytest.mark.parametrize("answer, exc, text", [
    (H("06 00 02 02 01 05"), M.DriverException, "Unexpected master error code fake-usb: 5"),
    (H("05 00 02 0B 01"), M.DriverException, "Unexpected response fake-usb: 0B.01"),
    (H("08 00 02 0B 01 80 23 00"), M.IOLinkException, "IO-Link error code 0x8023"),
])
def test_read_answered_with_another_code(master, answer, exc, text):
    master.script.append(answer)
    with pytest.raises(exc) as ei:
        master.readProcessData(1, None)
    assert str(ei.value) == text


def test_read_back_pd_out(master):
    master.script.append(tlg(0x0D, 1, H("01 02 03")))
    assert master.getWriteProcessData(1, None) == bytearray(H("01 02 03"))
    assert master.requests[-1].data == H("05 00 02 0D 01") and master._status == [0, 0]
    master.script.append(tlg(0x0D, 0xFF, H("01 07 02 08 09")))
    assert master.getWriteProcessData(None, None) == [bytearray(H("07")), bytearray(H("08 09"))]
    master.script.append(tlg(0x0D, 1, b""))
    assert master.getWriteProcessData(1, None) == bytearray()


def test_read_under_the_callers_lock(master):
    master.script.append(tlg(0x0A, 0, H("AA 00")))
    with master._commThreadLock:
        master.readProcessData(0, None, noLock=True)
    assert master.requests[-1].kwargs["noLock"] is True and not master.lockViolations


@pytest.mark.parametrize("ports", [256, -3])
def test_read_port_range(master, ports):
    with pytest.raises(ValueError, match="port"):
        master.readProcessData(ports, None)
    assert master.requests == []


# --- writes -----------------------------------------------------------------------------------------

def test_write(master):
    master.script.extend([tlg(0x0B, 1), tlg(0x0B, 0), tlg(0x0B, 1)])
    assert master.writeProcessData(1, b"", None) == 1  # USB: the first payload byte is the port byte
    assert master.requests[-1].data == H("05 00 02 0B 01") and master.requests[-1].kwargs["raiseErr"] is False
    assert master.requests[-1].kwargs["retPort"] is None
    assert master.writeProcessData([0, 1], [b"\x01", bytearray(b"\x02\x03")], None) == [0, 1]
    assert [r.data for r in master.requests[-2:]] == [H("06 00 02 0B 00 01"), H("07 00 02 0B 01 02 03")]
    master.script.append(tlg(0x0B, 0))
    assert master.writeProcessData([-2], [[1]], None) == [0]  # a negative port counts from the last
    assert master.requests[-1].data == H("06 00 02 0B 00 01")


def test_write_on_ethernet(env):
    m = env.master(2, ethernet=True)
    m.script.extend([tlg(0x0B, 1, H("00")), tlg(0x0B, 1)])
    assert m.writeProcessData(1, bytes(32), None) == 0
    assert m.requests[-1].data[:2] == H("25 00") and len(m.requests[-1].data) == 37
    assert m.writeProcessData(1, b"x", None) is None  # confirmed without a result byte


def test_write_checks_every_port_before_sending(master):
    with pytest.raises(M.DriverException, match="^Process data length exceeded$"):
        master.writeProcessData([0, 1], [b"ok", bytes(33)], None)
    with pytest.raises(ValueError):
        master.writeProcessData([0, 1], [b"ok", [300]], None)
    with pytest.raises(IndexError):
        master.writeProcessData([0, 1], [b"ok"], None)
    with pytest.raises(ValueError, match="port"):
        master.writeProcessData([0, 256], b"", None)
    assert master.requests == []


def test_write_refused(master):
    master.script.append(H("06 00 02 02 01 05"))
    with pytest.raises(M.DriverException, match="master error code fake-usb: 5"):
        master.writeProcessData(1, b"\x01", None)


def test_transfer(master):
    master.script.extend([tlg(0x0C, 1, H("AA BB 08")), tlg(0x0C, 0, H("CC 00")), tlg(0x0C, 1, H("DD 0C"))])
    assert master.transferProcessData(1, b"\x01", None) == bytearray(H("AA BB"))
    assert master.requests[-1].data == H("06 00 02 0C 01 01") and master.requests[-1].kwargs["retPort"] is True
    assert master._status[1] == 8
    assert master.transferProcessData(None, [b"", b"\x02"], None) == [bytearray(H("CC")), bytearray(H("DD"))]
    assert master._status == [0, 12]
    master.script.append(tlg(0x0C, 1, b""))
    with pytest.raises(M.DriverException, match="^Invalid data length$"):
        master.transferProcessData(1, b"", None)


def test_sensor_status_texts():
    assert repr(SS.SS_WRONGSENSOR) == "wrong sensor" and repr(SS.SS_PDVALID) == "unknown"
    assert [repr(s) for s in (SS.SS_LOST, SS.SS_CONNECTED, SS.SS_PREOPERATE)] == [
        "connection lost", "connected", "preoperate"]


def test_pd_port_helpers():
    R = K.RuzMasterDriver
    assert R._parsePdPorts(3) == 3 and R._parsePdPorts(2.9) == 2 and R._parsePdPorts(None) == 255
    assert R._parsePdPorts([1]) == 255
    assert R._processPDret(None, "all") == "all" and R._processPDret(1, "one") == "one"
    assert R._processPDret([2, 0, 2], ["a", "b", "c"]) == ["c", "a", "c"]


# --- streaming --------------------------------------------------------------------------------------

@pytest.fixture
def linux(monkeypatch):
    monkeypatch.setattr(K.platform, "system", lambda: "Linux")


@pytest.fixture
def windows(monkeypatch):
    monkeypatch.setattr(K.platform, "system", lambda: "Windows")


def test_streaming_spec(env, linux):
    assert env.master(2, ethernet=True).getStreamingSpec() == (5, 10, 255, 10.0)
    assert env.master(2).getStreamingSpec() == (10, 1, 255, 0.5)


def test_streaming_spec_on_windows(env, windows):
    assert env.master(2, ethernet=True).getStreamingSpec() == (5, 10, 255, 50.0)
    assert env.master(2).getStreamingSpec() == (10, 1, 255, 50.0)


def start(m, *args):
    old = m.getStreamBuffer()
    old.put(b"stale")
    with m._threadLock:
        result = m.streamProcessDataStartCmd(*args)
    assert m.getStreamBuffer() is not old and m.getStreamBuffer().empty()
    return result


def test_stream_start_on_ethernet(env, linux):
    m = env.master(4, ethernet=True)
    m.script.extend([tlg(0x1E, 2, H("00 0A")), tlg(0x1E, 2, H("00 07")), tlg(0x1E, 2, H("00"))])
    assert start(m, 2, 100) == (0, 100)
    req = m.requests[-1]
    assert req.text == "0900021e020A000000" and req.data == H("09 00 02 1E 02 0A 00 00 00")
    assert req.kwargs["retPort"] is True and req.kwargs["noLock"] is True
    assert start(m, 2, 75) == (0, 70)
    assert start(m, 2, 100, False) == (0, 100)  # one byte: the requested time stays
    assert not m.lockViolations  # the shared socket's lock was held for the exchange


def test_stream_start_takes_the_transport_lock_after_the_masters(env, linux):
    m = env.master(4, ethernet=True)
    held = []

    def check(req):
        held.append((m._threadLock.locked(), m._commThreadLock.locked()))
        return tlg(0x1E, 1, H("00 0A"))
    m.script.append(check)
    start(m, 1, 100)
    assert held == [(True, True)] and not m._commThreadLock.locked()
    # on USB the transport's lock is the master's own, which the caller holds already
    u = env.master(2)
    u.script.append(tlg(0x1E, 1, H("00 0A")))
    with u._threadLock:
        assert u.streamProcessDataStartCmd(1, 10) == (0, 10)


@pytest.mark.parametrize("ms, timed, result", [
    (300, None, (-1, 300.0)),
    (5, None, (-1, 5.0)),
    (12.34, True, (-1, 12.3)),
])
def test_stream_timed_sampling_usb(env, linux, ms, timed, result):
    m = env.master(2)
    code, real = start(m, 1, ms, timed)
    assert code == result[0] and real == pytest.approx(result[1]) and m.requests == []


def test_stream_limits_on_windows(env, windows):
    m = env.master(2)
    with pytest.raises(M.DriverException, match=r"^Too low sample time \(min. is 10 ms, hw=True\): fake-usb$"):
        start(m, 1, 5)
    assert m.requests == []


def test_stream_refused(env, linux):
    m = env.master(4, ethernet=True)
    m.script.extend([tlg(0x1E, 1, H("05 0A")), tlg(0x1E, 1, H("05 0A"))])
    assert start(m, 1, 100, False) == (5, 100)
    code, real = start(m, 1, 100)
    assert code == -1 and real == pytest.approx(100.0)
    assert env.log.texts("info") == ["127.0.0.9: PD streaming failed, switch to timed sampling"]


def test_stream_refused_fallback_too_fast(env, windows):
    m = env.master(2)
    m.script.append(tlg(0x1E, 1, H("05 14")))
    with pytest.raises(M.DriverException, match=r"^Too low sample time \(min. is 50.0 ms, hw=False\)"):
        start(m, 1, 20)
    assert env.log.texts("info") == []


def test_stream_start_needs_a_result_byte(env, linux):
    m = env.master(2)
    m.script.append(tlg(0x1E, 1, b""))
    with pytest.raises(M.DriverException, match="^Invalid data length$"):
        start(m, 1, 20)


def test_samples(env):
    usb = env.master(2)
    usb._pdPort = 1
    assert usb.parseStreamProcessDataCmd(H("0B 00 02 20 01 07 03 11 22 08 FF"), False) == bytearray(H("11 22"))
    assert usb._status[1] == 8
    eth = env.master(4, ethernet=True)
    assert eth.parseStreamProcessDataCmd(H("07 00 02 20 02 AB 09"), False) == bytearray(H("AB"))
    assert eth._status[2] == 9


def test_samples_from_buffer_and_transport(env):
    m = env.master(2)
    m._pdPort = 0
    m.getStreamBuffer().put(H("09 00 02 20 00 00 02 AA 01"))
    m.incoming.append(H("09 00 02 20 01 00 02 BB 02"))
    assert m.parseStreamProcessDataCmd(None, False) == bytearray(H("AA"))  # buffered first
    assert m.parseStreamProcessDataCmd(b"", False) == bytearray(H("BB"))   # then received
    assert m._status == [1, 2]


def test_stop_answer_ends_the_drain(env):
    eth = env.master(4, ethernet=True)
    assert eth.parseStreamProcessDataCmd(H("05 00 02 1E 02"), True) is None
    with pytest.raises(M.DriverException) as ei:
        eth.parseStreamProcessDataCmd(H("05 00 02 1E 02"), False)
    assert str(ei.value) == "Failed reading stream data: 05 00 02 1E 02"
    usb = env.master(2)
    assert usb.parseStreamProcessDataCmd(H("05 00 02 1F 01"), True) is None
    assert usb.parseStreamProcessDataCmd(H("05 00 02 33 01"), True) is None  # any other code ends it too
    with pytest.raises(M.DriverException, match="^Wrong data length"):
        usb.parseStreamProcessDataCmd(H("09 00 02 1F 01"), True)
    # a sample still in flight is returned while finishing
    assert usb.parseStreamProcessDataCmd(H("09 00 02 20 01 00 02 CC 00"), True) == bytearray(H("CC"))


@pytest.mark.parametrize("ethernet, sample", [
    (True, H("05 00 02 20 02")),                    # no status byte
    (False, H("07 00 02 20 01 00 00")),             # length 0
    (False, H("08 00 02 20 01 00 05 11")),          # cut short
    (False, H("06 00 02 20 01 00")),                # no length byte
])
def test_short_samples(env, ethernet, sample):
    m = env.master(4, ethernet=ethernet)
    with pytest.raises(M.DriverException) as ei:
        m.parseStreamProcessDataCmd(sample, False)
    assert str(ei.value) == "Failed reading stream data: " + sample.hex(" ").upper()
