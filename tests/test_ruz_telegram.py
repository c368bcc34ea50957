"""RUZ telegrams: the check and split of answers, the master driver's construction and transport
hooks, ISDU reads and writes and port commands, byte for byte through a scripted master."""

import pytest

from ruz_fake import D, FakeRuzMaster, K, M, make_env, tlg

check = K.RuzIpBaseDriver._processRUZmsg
H = bytes.fromhex


@pytest.fixture
def env(monkeypatch):
    return make_env(monkeypatch)


@pytest.fixture
def master(env):
    return env.master(4)


# --- check and split --------------------------------------------------------------------------------

ANSWER = H("0B 00 02 09 01 02 AA BB C1 C2 C3")


@pytest.mark.parametrize("ret, conf, retPort, result", [
    (ANSWER, 0x09, True, (H("02 AA BB C1 C2 C3"), 9, 1)),
    (ANSWER, 0x09, False, (H("01 02 AA BB C1 C2 C3"), 9, None)),
    (ANSWER, 0x08, True, (None, H("09 01 02 AA BB C1 C2 C3"), None)),
    (ANSWER, 0x09, None, (H("01 02 AA BB C1 C2 C3"), 9, None)),
    (bytearray(ANSWER), 0x09, True, (bytearray(H("02 AA BB C1 C2 C3")), 9, 1)),
    (H("0A 00 02 09 01 01 02 03 04 05"), 9, True, (H("01 02 03 04 05"), 9, 1)),  # surplus byte ends the payload
    (H("09 00 02 09 01 01 02 03 04 05"), 9, True, (H("01 02 03 04 05"), 9, 1)),
    (H("05 00 02 0E 03"), 0x0E, True, (b"", 14, 3)),
    (H("04 00 02 0E"), 0x0E, False, (b"", 14, None)),
    (H("04 00 02 0E"), 0x0F, True, (None, H("0E"), None)),
    (ANSWER, "09", True, (None, ANSWER[3:], None)),  # the code is compared as Python compares it
    (ANSWER, 0x109, True, (None, ANSWER[3:], None)),
])
def test_check_and_split(ret, conf, retPort, result):
    assert check(ret, conf, retPort) == result


@pytest.mark.parametrize("ret, text", [
    (H("0A 00 03 09 01 02 03 04 05 06"), "Invalid data format: 0A.00.03.09.01.02.03.04.05.06"),
    (H("0A 00 03"), "Invalid data format: 0A.00.03"),
    (b"", "Invalid data format: "),
    (H("05 00"), "Invalid data format: 05.00"),
    (H("09 00 02 09 01 02 03"), "Wrong data length: 7/9 Bytes"),
    # too short to hold a code byte, or the port byte that is asked for
    (H("03 00 02"), "Wrong data length: 3/4 Bytes"),
    (H("04 00 02 09"), "Wrong data length: 4/5 Bytes"),
])
def test_check_refuses_malformed_telegrams(ret, text):
    with pytest.raises(M.DriverException) as ei:
        check(ret, 9, True)
    assert str(ei.value) == text


# --- construction and hooks -------------------------------------------------------------------------

@pytest.mark.parametrize("options, retries, repeats", [
    (None, 5, 21),
    ({}, 5, 21),
    ({"connectRetries": 0, "checkDevSetPortRepeats": -5}, 1, 0),
    ({"connectRetries": "7", "checkDevSetPortRepeats": 3.9}, 7, 3),
])
def test_constructor_options(env, options, retries, repeats):
    m = FakeRuzMaster(2, options)
    assert (m._retries, m._checkDevSetPortRepeats) == (retries, repeats)
    assert m.numPorts == 2 and m._portsActivated == [False, False] and m._status == [0, 0]


def test_constructor_refuses_bad_option_before_anything_is_set(env):
    m = K.RuzMasterDriver.__new__(FakeRuzMaster)
    with pytest.raises(ValueError):
        K.RuzMasterDriver.__init__(m, None, "x", {"checkDevSetPortRepeats": "many"}, False, 1)
    assert vars(m) == {}


@pytest.mark.parametrize("name, args", [
    ("_processRUZ", ("0500020E00", None)), ("_processRUZmsg", (b"", 9)), ("_sendRUZdata", ("00",)),
    ("_recvRUZ", (None,)), ("clearStreamBuffer", ()), ("getStreamBuffer", ()), ("_activatePorts", ()),
    ("getDataStorage", (0,)), ("setDataStorage", (0, 1, 2, 3, [], {}, None)),
    ("_setDataStorageChunk", (0, 0, b"", None)),
])
def test_transport_hooks_are_abstract(name, args):
    with pytest.raises(NotImplementedError) as ei:
        getattr(K.RuzMasterDriver, name)(K.RuzMasterDriver.__new__(K.RuzMasterDriver), *args)
    assert ei.value.args == ()


# --- ISDU read and write ----------------------------------------------------------------------------

def test_read_request_and_answer(master):
    master.script.append(tlg(0x09, 1, H("03 41 42 43")))
    assert master.read(1, 0x0118) == b"ABC"
    req = master.requests[-1]
    assert req.data == H("08 00 02 02 01 18 01 00")
    assert req.kwargs["confCode"] == "09" and req.kwargs["retPort"] is True and req.kwargs["noLock"] is False
    assert req.kwargs["stat"] is master._getStat(1)  # the port's own statistics


def test_read_passes_stat_zoru_and_nolock(env, master):
    stat = object()
    master.script.append(tlg(0x09, 2, b"\x00"))
    with master._commThreadLock:
        assert master.read(2, 5, 3, stat, env.host, noLock=True) == b""
    req = master.requests[-1]
    assert req.data == H("08 00 02 02 02 05 00 03")
    assert req.kwargs["stat"] is stat and req.kwargs["zoru"] is env.host and req.kwargs["noLock"] is True


@pytest.mark.parametrize("payload", [H("04 41 42 43"), H("02 41 42 43"), b""])
def test_read_refuses_a_wrong_count(master, payload):
    master.script.append(tlg(0x09, 1, payload))
    with pytest.raises(M.DriverException, match="^Invalid data length$"):
        master.read(1, 16)


@pytest.mark.parametrize("args, field", [
    ((1, 0x10118), "index"), ((1, -1), "index"), ((256, 16), "port"), ((-1, 16), "port"),
    ((1, 16, 256), "subIdx"), ((1, 16, -1), "subIdx"),
])
def test_read_refuses_fields_that_do_not_fit(master, args, field):
    with pytest.raises(ValueError, match=field):
        master.read(*args)
    assert master.requests == []


def test_read_refuses_non_integers(master):
    with pytest.raises(TypeError, match="^port must be an integer, not 'float'$"):
        master.read(1.5, 16)
    assert master.requests == []


@pytest.mark.parametrize("answer, exc, text", [
    (H("06 00 02 02 01 05"), M.DriverException, "Unexpected master error code fake-usb: 5"),
    (H("06 00 02 02 03 05"), M.DriverException, "Unexpected response fake-usb: 02.03.05"),
    (H("08 00 02 02 01 80 11 00"), M.IOLinkException, "Index not available"),
])
def test_read_refusals(env, master, answer, exc, text):
    master.script.append(answer)
    with pytest.raises(exc) as ei:
        master.read(1, 16, zoru=env.host)
    assert str(ei.value) == text
    if exc is M.IOLinkException:
        assert ei.value.code == 0x8011


def test_write_requests(master):
    master.script.extend([tlg(0x08, 2), tlg(0x08, 1)])
    assert master.write(2, 24, 0, bytes(range(255)), None) == 0
    big = master.requests[-1].data
    assert len(big) == 264 and big[:9] == H("08 01 02 03 02 18 00 00 FF") and big[9:] == bytes(range(255))
    assert master.write(1, 0x1234, 7, [], None) == 0
    assert master.requests[-1].data == H("09 00 02 03 01 34 12 07 00")
    assert master.requests[-1].kwargs["confCode"] == "08"


def test_write_refusals(master):
    with pytest.raises(M.DriverException, match="^Parameter length exceeded$"):
        master.write(2, 24, 0, bytes(256), None)
    with pytest.raises(ValueError):
        master.write(2, 24, 0, [1, 256], None)
    with pytest.raises(ValueError, match="index"):
        master.write(2, 0x10000, 0, b"", None)
    assert master.requests == []
    master.script.append(H("09 00 02 03 02 80 23 00 00"))
    with pytest.raises(M.IOLinkException) as ei:
        master.write(2, 24, 0, b"x", None)
    assert ei.value.code == 0x8023


# --- port commands ----------------------------------------------------------------------------------

PortCommand = K.RuzUsbSerialMasterDriver.PortCommand


def test_set_command(master):
    master.script.append(tlg(0x01, 2, H("2A")))  # USB: the payload keeps the port byte first
    assert master._setCommand(2, 6) == 0x2A
    req = master.requests[-1]
    assert req.data == H("07 00 02 01 02 00 06") and req.kwargs["raiseErr"] is False
    assert req.kwargs["stat"] is master._getStat(2)
    master.script.append(tlg(0x01, 2, H("00 FF")))
    assert master._setCommand(2, PortCommand.OPERATE) == 0
    assert master.requests[-1].data[-1] == 8


@pytest.mark.parametrize("cmd, answer, text", [
    (6, tlg(0x01, 2), "Failed set command 6: 02"),
    (PortCommand.RESTART, tlg(0x01, 2), "Failed set command PortCommand.RESTART: 02"),
    (6, H("06 00 02 02 02 05"), "Failed set command 6: "),
])
def test_set_command_failures(master, cmd, answer, text):
    master.script.append(answer)
    with pytest.raises(M.DriverException) as ei:
        master._setCommand(2, cmd)
    assert str(ei.value) == text


def test_set_command_on_ethernet(env):
    m = env.master(4, ethernet=True)
    m.script.append(tlg(0x01, 2, H("00 2A")))  # the port is split off: the result is answer byte 6
    assert m._setCommand(2, 6) == 0x2A


def test_set_command_range(master):
    with pytest.raises(ValueError, match="cmd"):
        master._setCommand(2, 300)
    assert master.requests == []
