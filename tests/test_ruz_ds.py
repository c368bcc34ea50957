"""Data storage of a RUZ master: commands, the chunked read and write transfers, the image in its
classic and V3 layouts with the CRC, and the chunk telegram."""

import sys

import pytest

from ruz_fake import D, K, M, make_env, tlg

H = bytes.fromhex
R = K.RuzMasterDriver
EMPTY = (0, 0, 0, [], {}, 0)

RECORD = (0x1234, 0x0A0B0C, 0x11223344, [(0x40, 0), (0x41, 1), (0x41, 2)],
          {0x40: {0: H("01 02")}, 0x41: {1: H("05"), 2: b"abc"}})
CLASSIC = H("15 19 1F 00 11 22 33 44 12 34 0A 0B 0C 00 00 40 00 00 02 01 02 41 00 01 01 05 41 00 02 03 61 62 63")
V3 = H("8B 0E 41 1F 01 12 00 11 22 33 44 12 34 0A 0B 0C 00 00 00 00 40 00 02 01 02 00 41 01 01 05 00 41 02 03 61 "
       "62 63")


@pytest.fixture
def env(monkeypatch):
    return make_env(monkeypatch)


def chunk(port, cnt, data):
    return tlg(0x16, port, bytes([cnt]) + len(data).to_bytes(2, "little") + data)


# --- CRC and image -----------------------------------------------------------------------------------

def test_crc16():
    assert R._crc16Xmodem(b"123456789", 0) == 0x31C3
    assert R._crc16Xmodem(b"123456789") == 0x29B1
    assert R._crc16Xmodem(b"") == 0xFFFF
    assert R._crc16Xmodem(b"", 0x12345) == 0x2345
    assert R._crc16Xmodem([0x31, 0x32], 0) == R._crc16Xmodem(b"12", 0)


@pytest.mark.parametrize("isV3, image", [(False, CLASSIC), (True, V3)])
def test_worked_examples(isV3, image):
    assert R._genDataStorageData(*RECORD, None, isV3) == image
    assert R._processDataStorageData(1, {0: image}, isV3) == RECORD + (None,)
    # split into chunks and joined again
    parts = {i: image[i * 8:(i + 1) * 8] for i in range(5)}
    assert R._processDataStorageData(5, {**parts, 7: b"ignored"}, isV3) == RECORD + (None,)


def test_parse_failures():
    with pytest.raises(M.DriverException, match="^Missing data storage chunk: 1$"):
        R._processDataStorageData(3, {0: CLASSIC, 2: b""})
    with pytest.raises(M.DriverException, match="^Wrong data storage size: 30/31$"):
        R._processDataStorageData(1, {0: CLASSIC[:-1]})
    with pytest.raises(M.DriverException, match="^Wrong data storage size: -2/0$"):
        R._processDataStorageData(1, {0: b""})
    bad = bytearray(CLASSIC)
    bad[5] ^= 1
    with pytest.raises(M.DriverException) as ei:
        R._processDataStorageData(1, {0: bytes(bad)})
    assert str(ei.value) == ("Data storage check failed. Please contact developer! V3 = False, data: "
                             + bytes(bad).hex(" ").upper())
    bad = bytearray(V3)
    bad[4] = 2
    with pytest.raises(M.DriverException) as ei:
        R._processDataStorageData(1, {0: bytes(bad)}, True)
    assert str(ei.value) == "Data storage unknown header. Please contact developer! data: " + bytes(bad).hex(" ").upper()
    # an entry that runs past the end, under a valid CRC
    img = bytearray(R._genDataStorageData(1, 2, 3, [(0x40, 0)], {0x40: {0: b"abc"}}, None))
    img[18] = 9
    crc = R._crc16Xmodem(bytes(img[2:]))
    img[0:2] = crc.to_bytes(2, "little")
    with pytest.raises(M.DriverException, match="^Data storage too short: 19/28 Bytes$"):
        R._processDataStorageData(1, {0: bytes(img)})


def test_empty_images():
    assert R._processDataStorageData(0, {}) == EMPTY
    no_vendor = bytearray(CLASSIC)
    no_vendor[8:10] = b"\0\0"  # the CRC is wrong now, and not looked at
    assert R._processDataStorageData(1, {0: bytes(no_vendor)}) == EMPTY
    v3_empty = R._genDataStorageData(5, 6, 7, [], {}, None, True)
    assert len(v3_empty) == 19 and R._processDataStorageData(1, {0: v3_empty}, True) == EMPTY


def test_index_zero_ends_the_entries():
    img = R._genDataStorageData(1, 2, 3, [(0x40, 0), (0, 0), (0x41, 0)], {0x40: {0: b"a"}, 0: {0: b""},
                                                                         0x41: {0: b"b"}}, None, True)
    assert R._processDataStorageData(1, {0: img}, True)[3] == [(0x40, 0)]


def test_generator_input():
    # values the index list does not name are left out, and the image stays consistent
    img = R._genDataStorageData(*RECORD[:4], {**RECORD[4], 0x99: {0: b"extra"}}, None)
    assert img == CLASSIC
    with pytest.raises(KeyError):
        R._genDataStorageData(1, 2, 3, [(0x40, 1)], {0x40: {0: b""}}, None)
    for args, what in [((0x10000, 2, 3), "vid"), ((1, 2, 1 << 32), "chksum"), ((1, 2, -1), "chksum")]:
        with pytest.raises(ValueError, match=what):
            R._genDataStorageData(*args, [], {}, None)
    with pytest.raises(ValueError, match="index"):
        R._genDataStorageData(1, 2, 3, [(0x10000, 0)], {0x10000: {0: b""}}, None)
    with pytest.raises(ValueError, match="255"):
        R._genDataStorageData(1, 2, 3, [(1, 0)], {1: {0: bytes(256)}}, None)
    # the device ID keeps its low 24 bits
    assert R._genDataStorageData(0x1234, 0xFF0A0B0C, *RECORD[2:], None) == CLASSIC


def test_chunk_telegram():
    assert R._genDataStorageChunk(1, 0x83, H("01 02")) == "0A000217018302000102"
    with pytest.raises(ValueError):
        R._genDataStorageChunk(1, 0x100, b"")
    with pytest.raises(ValueError, match="too long"):
        R._genDataStorageChunk(1, 0, bytes(0xFFF8))


# --- commands ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("port, cmd, data", [
    (2, D.DataStorageCmd.CLEAR, H("06 00 02 15 02 03")),
    (0, D.DataStorageCmd.UPLOAD, H("06 00 02 15 00 01")),
    (0, 2, H("06 00 02 15 00 02")),
])
def test_commands(env, port, cmd, data):
    m = env.master(4)
    m.script.append(tlg(0x15, port))
    assert m.dataStorageCommand(port, cmd, env.host) is None
    assert m.requests[-1].data == data and m.requests[-1].kwargs["zoru"] is env.host


def test_command_refusals(env):
    m = env.master(4)
    with pytest.raises(TypeError):
        m.dataStorageCommand(0, None)
    assert m.requests == []
    m.script.append(H("08 00 02 02 00 80 00 00"))
    with pytest.raises(M.IOLinkException):
        m.dataStorageCommand(0, 1)


# --- read transfer ----------------------------------------------------------------------------------

def test_read_transfer(env):
    m = env.master(4)
    m.incoming.extend([chunk(1, 1, CLASSIC[8:16]), chunk(1, 0, CLASSIC[:8]), chunk(1, 2, b"old"),
                       chunk(1, 2, CLASSIC[16:24]), chunk(1, 0x83, CLASSIC[24:])])
    assert m.getDataStorage(1) == RECORD + (None,)
    assert m.sent == [H("05 00 02 16 01")]
    assert m.eventChecking == [False, True] and not m.incoming


def test_read_transfer_waits_for_the_chunks_below_the_last(env):
    m = env.master(4)
    m.incoming.extend([chunk(1, 0x81, CLASSIC[16:]), chunk(1, 0, CLASSIC[:16]), chunk(1, 5, b"not read")])
    numChunks, chunks = m._readDataStorage(1)
    assert numChunks == 2 and chunks == {0: CLASSIC[:16], 1: CLASSIC[16:]} and len(m.incoming) == 1


def test_read_transfer_of_an_empty_buffer(env):
    m = env.master(4)
    for empty in (tlg(0x16, 1), tlg(0x16, 1, b"\x00")):
        m.incoming.append(empty)
        assert m.getDataStorage(1) == EMPTY


def test_an_empty_answer_after_chunks_is_not_an_empty_buffer(env):
    m = env.master(4)
    m.incoming.extend([chunk(1, 0, CLASSIC[:8]), chunk(1, 1, CLASSIC[8:16]), tlg(0x16, 1)])
    with pytest.raises(M.DriverException, match="^Missing data storage chunk: 2$"):
        m.getDataStorage(1)
    assert m.eventChecking == [False, True]


@pytest.mark.parametrize("answer, exc, text", [
    (tlg(0x16, 1, H("00 08 00 01 02 03 04 05")), M.DriverException, "Wrong data storage length: 5/8 Bytes"),
    (tlg(0x16, 1, H("00 08")), M.DriverException, "Wrong data storage length: -1/8 Bytes"),
    (H("07 00 02 17 01 01 02"), M.DriverException, "Failed to read data storage chunk: 17 01 01 02"),
    (H("07 00 03 16 01 01 02"), M.DriverException, "Invalid data format: 07.00.03.16.01.01.02"),
])
def test_read_transfer_failures(env, answer, exc, text):
    m = env.master(4)
    m.incoming.append(answer)
    with pytest.raises(exc) as ei:
        m.getDataStorage(1)
    assert str(ei.value) == text


def test_read_transfer_takes_any_chunk_length_a_hook_gives(env, monkeypatch):
    # the chunk reader may be overridden; its length is cut by the slice, never wrapped around
    m = env.master(4)
    monkeypatch.setattr(type(m), "_readDataStorageChunk",
                        lambda self, stat, zoru=None: (b"\x80\x02\x00ABCDEF", 0, 0x80, sys.maxsize))
    assert m._readDataStorage(1) == (1, {0: b"ABCDEF"})


def test_read_transfer_last_chunk_without_data_times_out(env):
    m = env.master(4)
    m.incoming.extend([chunk(1, 0x80, b"")])
    with pytest.raises(TimeoutError):
        m.getDataStorage(1)


# --- write transfer ---------------------------------------------------------------------------------

def written(m):
    """(counter, data) of every 0x17 chunk, whichever way it went."""
    tlgs = [r.data for r in m.requestsWith(0x17)] + [t for t in m.sent if t[3] == 0x17]
    return sorted((t[5], t[8:]) for t in tlgs)


def test_write_transfer_usb(env):
    m = env.master(4)
    image = bytes(range(33))
    m.script.extend([tlg(0x18, 2, H("00 08 00")), tlg(0x17, 2)])
    with m._commThreadLock:
        m._writeDataStorage(2, image)
    assert m.requests[0].data == H("05 00 02 18 02") and m.requests[0].kwargs["noLock"] is True
    assert env.clock.sleeps == [1.0]
    assert [t[5] for t in m.sent] == [0, 1, 2, 3]  # sent without waiting for an answer
    assert [r.data[5] for r in m.requestsWith(0x17)] == [0x84]  # the last one is confirmed
    assert written(m) == [(0, image[:8]), (1, image[8:16]), (2, image[16:24]), (3, image[24:32]),
                          (0x84, image[32:])]
    assert not m.lockViolations


@pytest.mark.parametrize("size, counters", [(32, [0, 1, 2, 0x83]), (8, [0x80]), (5, [0x80])])
def test_write_transfer_ethernet(env, size, counters):
    m = env.master(4, ethernet=True)
    m.respond = lambda req: tlg(req.code, req.port, H("00 08 00") if req.code == 0x18 else b"")
    with m._commThreadLock:
        m._writeDataStorage(1, bytes(size))
    assert [r.data[5] for r in m.requestsWith(0x17)] == counters
    assert m.sent == []


def test_set_data_storage_round_trip(env):
    m = env.master(4)
    m.isV3 = True
    m.script.extend([tlg(0x18, 1, H("00 10 00")), tlg(0x17, 1)])
    m.setDataStorage(1, *RECORD, None)
    image = b"".join(d for _, d in written(m))
    assert image == V3 and m.eventChecking == [False, True]


@pytest.mark.parametrize("answer, text", [
    (tlg(0x18, 1, H("00 08")), "Invalid data length"),
    (tlg(0x18, 1, H("00 00 00")), "Invalid data storage chunk size: 0"),
    (tlg(0x18, 1, H("00 01 00")), "Data storage too large: 129 bytes need more than 128 chunks of 1 bytes"),
])
def test_write_transfer_refusals_before_any_chunk(env, answer, text):
    m = env.master(4)
    m.script.append(answer)
    with pytest.raises(M.DriverException) as ei:
        with m._commThreadLock:
            m._writeDataStorage(1, bytes(129))
    assert str(ei.value) == text
    assert written(m) == [] and env.clock.sleeps == []


def test_write_transfer_128_chunks(env):
    m = env.master(4)
    m.script.extend([tlg(0x18, 1, H("00 01 00")), tlg(0x17, 1)])
    with m._commThreadLock:
        m._writeDataStorage(1, bytes(128))
    assert [c for c, _ in written(m)] == list(range(127)) + [0xFF]
