"""What a RUZ master tells about itself and its devices: actual modes, identification texts, the
device scan, master information and names, and the detection of its port count."""

import socket

import pytest

from ruz_fake import D, FakeRuzMaster, K, M, MasterModel, ModelDevice, make_env, tlg

H = bytes.fromhex
Mode = D.Mode


@pytest.fixture
def env(monkeypatch):
    return make_env(monkeypatch)


# --- actual mode ------------------------------------------------------------------------------------

@pytest.mark.parametrize("payload, result", [
    (H("00 01 64 00 00 01 23 00 00 05"), {"DeviceID": 5, "VendorID": 291, "MasterCycleTime": "20.8ms",
                                          "ActualMode": "io-link"}),
    (H("00 00 00 00 00 01 23 00 00 05"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": None,
                                          "ActualMode": "inactive"}),
    (H("00 03 01 00 00 01 23 00 00 05"), {"DeviceID": 5, "VendorID": 291, "MasterCycleTime": None,
                                          "ActualMode": "sio_diagnostic_input"}),
    (H("00 0C 00 00 00 00 07 0A 0B 0C 0D"), {"DeviceID": 0x0A0B0C0D, "VendorID": 7, "MasterCycleTime": None,
                                             "ActualMode": "operate"}),
    (H("00 01 00"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none", "ActualMode": "io-link"}),
    (H("00 01"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": None, "ActualMode": "unknown"}),
    (H("00 01 64 00 00 01"), {"DeviceID": 0, "VendorID": 1, "MasterCycleTime": "20.8ms", "ActualMode": "io-link"}),
    (H("00 09 00 00 00 00 02"), {"DeviceID": 0, "VendorID": 2, "MasterCycleTime": None, "ActualMode": "unknown"}),
])
def test_get_mode(env, payload, result):
    m = env.master(4)
    m.script.append(tlg(0x0E, 1, payload))
    assert m.getMode(1) == result
    assert m.requests[-1].data == H("05 00 02 0E 01")
    assert m.requests[-1].kwargs["retPort"] is True


def test_get_mode_passes_nolock(env):
    m = env.master(4)
    m.script.append(tlg(0x0E, 0, H("00 00 00")))
    with m._commThreadLock:
        m.getMode(0, noLock=True)
    assert m.requests[-1].kwargs["noLock"] is True and not m.lockViolations


# --- identification -----------------------------------------------------------------------------

@pytest.fixture
def model():
    return MasterModel(ports=4, devices={1: ModelDevice(), 2: ModelDevice(0x0888, 0x515342)})


@pytest.fixture
def active(env, model):
    m = env.master(4, model)
    for p in (1, 2):
        m.setPortConfig(p, Mode.OPERATE, lastPort=False)
    return m


def test_device_info_forms(env, active):
    one = active.getDeviceInfo(1)
    assert one == {D.getIdentName(i): "ident%d" % i for i in range(16, 25)}  # NUL bytes dropped
    assert list(one) == list(D._identNames)
    assert active.getDeviceInfo([1]) == [one]
    assert active.getDeviceInfo(None) == [{}, one, one, {}]  # ports without a device: empty
    assert active.getDeviceInfo((1, 2)) == [one, one]  # a tuple is not a list: still a list of two
    assert active.getDeviceInfo(1, 16) == {"vendorName": "ident16"}
    assert env.log.texts("rw")[:2] == ["reading index 16", "reading index 17"]


def test_device_info_failures(env, model, active):
    dev = model.devices[1]
    dev.params[(17, 0)] = b"\xff\xfe"
    model.failRead[(1, 18)] = (0x80, 0x11)
    env.host.indexVars = {16: {"name": "a"}, 17: {"name": "b"}, 18: {"name": "c"}, 100: {"name": "custom"},
                          101: None}
    dev.params[(100, 0)] = b"x\0y"
    info = active.getDeviceInfo(1, [16, 17, 18, 100, 101])
    assert info == {"vendorName": "ident16", "vendorText": None, "productName": None,
                    "custom": "xy"}
    debug = env.log.texts("debug")
    assert "fake-usb, port 1: read device info index 17: utf-8" in debug
    assert "fake-usb, port 1: read device info index 18: Index not available" in debug  # the host's text


def test_device_info_empty_when_nothing_answers(env, model, active):
    model.devices[1].params = {(i, 0): b"" for i in range(16, 25)}
    assert active.getDeviceInfo(1) == {}
    model.failRead.update({(1, i): (0x80, 0x11) for i in range(16, 25)})
    assert active.getDeviceInfo(1) == {}


def test_get_devices(env, model, active):
    active._masterInfo = {"Vendor ID": 888, "Device ID": 5329730}
    active._readPortModes()
    model.devices[2].params = {}
    devices = active.getDevices()
    assert devices == [(active, "fake-usb", 1, "BNI PNT-508-105-Z015", "BNI005H",
                        active.getDeviceInfo(1), 0x123, 5)]
    assert isinstance(devices[0][5], dict)
    assert "fake-usb port 2: failed to read device." in env.log.texts("warning")
    assert "fake-usb port 1: device found: ident16 ident18 (ident23)" in env.log.texts("debug")
    # maxNum ends the scan
    model.devices[2].params = dict(model.devices[1].params)
    assert len(active.getDevices()) == 2
    assert len(active.getDevices(maxNum=1)) == 1


def test_get_devices_page1_failure_ends_the_scan(env, model, active):
    active._masterInfo = {"Vendor ID": 1, "Device ID": 1}
    active._readPortModes()
    model.failRead[(1, 0)] = (0x80, 0x00)
    with pytest.raises(M.DriverException, match="^Device not found: "):
        active.getDevices(ports=[1])


# --- master information and names ---------------------------------------------------------------

def test_master_info(env):
    payload = b"123" + b"\0\0\0" + H("03 78 51 53 42") + b"456" + b"\0"
    info = K.RuzIpBaseDriver._getMasterInfo(payload, "10.0.0.2")
    assert info == {"Address": "10.0.0.2", "Vendor ID": 888, "Device ID": 5329730, "Vendor": "Balluff",
                    "Product Name": "BNI PNT-508-105-Z015", "Product Code": "BNI005H", "Firmware Version": "1.2.3",
                    "Stack Version": "4.5.6"}
    assert list(info) == ["Address", "Vendor ID", "Device ID", "Vendor", "Product Name", "Product Code",
                          "Firmware Version", "Stack Version"]
    with pytest.raises(M.MasterException) as ei:
        K.RuzIpBaseDriver._getMasterInfo(payload[:14], "10.0.0.2")
    assert str(ei.value).startswith("Master Error (10.0.0.2): 31.32.33")
    # version bytes that are no UTF-8 do not fail the master information
    assert K.RuzIpBaseDriver._getMasterInfo(b"\xff23" + payload[3:], "x")["Firmware Version"] == "\ufffd.2.3"
    unknown = K.RuzIpBaseDriver._getMasterInfo(b"3.1" + b"\0\0\0" + H("7F FF 00 00 01") + b"abc\0", "x")
    assert unknown["Vendor"] == "unknown" and unknown["Firmware Version"] == "3...1"
    assert unknown["Product Name"] == "vid 32767, did 1" and unknown["Product Code"] == ""


@pytest.mark.parametrize("vid, did, result", [
    (1, 1, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
    (26, 3, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
    (888, 5328962, ("BNI PNT-502-105-Z015", "BNI004U")),
    (888, 5329730, ("BNI PNT-508-105-Z015", "BNI005H")),
    (888, 5329989, ("BNI PNT-509-105-Z033", "BNI007M")),
    (888, 1, ("Balluff, did 1", "")),
    (4711, 3, ("vid 4711, did 3", "")),
])
def test_did_to_name_code(env, vid, did, result):
    assert K.RuzIpBaseDriver._didToNameCode(vid, did) == result


# --- port count ---------------------------------------------------------------------------------

def probe_master(env, answers, name="RUZ-IP", options=None, numPorts=0):
    """A master whose index 24 reads answer from `answers(port)`: bytes, an exception, or a code."""
    m = env.master(numPorts, options=options, ethernet=False)
    m.name = name

    def respond(req):
        assert req.data[5:7] == H("18 00")
        a = answers(req.port)
        if isinstance(a, int):
            return tlg(0x02, req.port, bytes([a >> 8, a & 255, 0]))
        return a
    m.respond = respond
    return m


def test_port_count_by_refusal(env):
    for code in (1024, 4):
        m = probe_master(env, lambda p: tlg(0x09, p, b"\x01x") if p < 4 else code)
        m._status = [7]
        m._getNumPorts()
        assert m.numPorts == 4 and len(m.requests) == 5
        assert (m._portsActivated, m._portModes, m._status, m._inspLevels) == (
            [False] * 4, [None] * 4, [0] * 4, [None] * 4)
        assert "fake-usb: 4 ports detected" in env.log.texts("debug")


def test_port_count_other_errors_count_as_present(env):
    m = probe_master(env, lambda p: 0x8011 if p < 3 else 0x0400)
    m._getNumPorts({})
    assert m.numPorts == 3


def test_port_count_failures_default(env):
    m = probe_master(env, lambda p: 4)
    m._masterInfo = {"Product Name": "BNI X", "Firmware Version": "1.2.3"}
    m._getNumPorts({"portDetectionFailure": "Exception"})
    assert m.numPorts == 16 and m._dioPorts == []
    warning = env.log.texts("warning")[-1]
    assert warning.endswith("Otherwise please report Master: BNI X, fw 1.2.3 (codes: [4, %s]). Setting ports to "
                            "default number: 16." % ", ".join(["0"] * 16))
    assert warning.startswith("Failed to detect number of ports. Either a master firmware not supporting port")
    # a two-port USB master; every port answering counts as a failed detection too
    usb = probe_master(env, lambda p: tlg(0x09, p, b"\x00"), name="RUZ-USB")
    usb._getNumPorts()
    assert usb.numPorts == 2 and usb._dioPorts == [1] and len(usb.requests) == 17
    assert "Master:  (codes:" in env.log.texts("warning")[-1]


def test_port_count_usb_two_ports(env):
    m = probe_master(env, lambda p: tlg(0x09, p, b"\x00") if p < 2 else 1024, name="RUZ-USB")
    m._getNumPorts()
    assert m.numPorts == 2 and m._dioPorts == [1]


def test_port_count_exception_policy(env):
    m = probe_master(env, lambda p: 4, numPorts=3)
    m._portsActivated = [True, False, True]
    m.numPorts = 0
    with pytest.raises(M.MasterMalfunctionException):
        m._getNumPorts({"portDetectionFailure": "exception"})
    assert m._portsActivated == [True, False, True] and m.numPorts == 0


def test_port_count_time_outs(env):
    m = probe_master(env, lambda p: socket.timeout("timed out"), options={"connectRetries": 3})
    with pytest.raises(M.DriverException) as ei:
        m._getNumPorts()
    assert str(ei.value) == ("Timeout occured in fake-usb. Please increase connectRetries parameter (actual: 3)")
    assert len(m.requests) == 3
    # a time-out that passes with the next attempt
    tries = {"n": 0}

    def flaky(p):
        tries["n"] += 1
        if tries["n"] == 1:
            return socket.timeout("timed out")
        return tlg(0x09, p, b"\x00") if p < 2 else 4
    m2 = probe_master(env, flaky, options={"connectRetries": 2})
    m2._getNumPorts()
    assert m2.numPorts == 2


def test_port_count_other_exceptions_end_it(env):
    m = probe_master(env, lambda p: H("06 00 02 02 00 05"))
    with pytest.raises(M.DriverException, match="^Unexpected master error code"):
        m._getNumPorts()
    assert len(m.requests) == 1


def test_port_count_unchanged_keeps_tables(env):
    m = probe_master(env, lambda p: tlg(0x09, p, b"\x00") if p < 2 else 4, numPorts=2)
    m._portsActivated = [True, True]
    m._getNumPorts()
    assert m._portsActivated == [True, True]
