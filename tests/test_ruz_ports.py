"""Port configuration and port activation of a RUZ master: the 0x0F record byte for byte, the
decoding of the 0x10 answer, the caches, the device-answer check after a mode change, and the four
activation modes with their waits."""

import pytest

from ruz_fake import D, K, M, MasterModel, ModelDevice, make_env, tlg

H = bytes.fromhex
Mode, Dio, DS, IL, V = D.Mode, D.DioMode, D.DataStorageCfg, D.InspectionLevel, D.IolVersion


@pytest.fixture
def env(monkeypatch):
    return make_env(monkeypatch)


def record(cq=12, detail=0, dio=1, rev=0x11, ds=0, insp=0, vid=0, did=0, inBytes=32, outBytes=32, port=0):
    r = bytearray(32)
    r[0], r[1], r[2], r[3], r[4], r[8] = port, detail, dio << 4 | cq, rev, ds, insp
    r[9:11] = vid.to_bytes(2, "big")
    r[11:14] = did.to_bytes(3, "big")
    r[30], r[31] = inBytes, outBytes
    return bytes(r)


# --- the record -------------------------------------------------------------------------------------

def test_set_port_config_operate(env):
    m = env.master(4)
    m.script.append(tlg(0x0F, 0))
    m.setPortConfig(0, Mode.OPERATE, lastPort=False)
    assert m.requests[-1].data == H("24 00 02 0F 00 00 1C 11 00 00 00 00 00 00 00 00 00 00") + bytes(16) + H("20 20")
    assert m.requests[-1].kwargs["errStr"] == "Failed to set port mode."
    assert len(m.requests) == 1  # nothing was read first
    assert m._portModes[0] is Mode.OPERATE and m._portsActivated[0] is True and m._inspLevels[0] == ()


@pytest.mark.parametrize("kwargs, rec", [
    (dict(pinCQ=Mode.SIO_INVERTED_INPUT, pinDIO=Dio.OUTPUT), record(cq=3, detail=2, dio=2)),
    (dict(pinCQ=Mode.SIO_INPUT, pinDIO=Dio.DISABLED, inBytes=2, outBytes=1, dsCfg=DS.UPLOAD_DOWNLOAD,
          iolVer=V.IOL_10, inspLevel=IL.IDENTICAL, vid=0x123, did=0xABCDEF),
     record(cq=3, dio=0, inBytes=2, outBytes=1, ds=131, rev=0x10, insp=2, vid=0x123, did=0xABCDEF)),
    (dict(pinCQ=Mode.PREOPERATE), record(cq=1)),
    (dict(pinCQ=Mode.INACTIVE), record(cq=0)),
    (dict(pinCQ=Mode.FALLBACK, pinDIO=Dio.INVERTED_INPUT), record(cq=13, dio=4)),
])
def test_set_port_config_records(env, kwargs, rec):
    m = env.master(4)
    m.script.append(tlg(0x0F, 3))
    m.setPortConfig(3, lastPort=False, **kwargs)
    assert m.requests[-1].data[4:] == bytes([3]) + rec[1:]


def test_set_port_config_reads_what_is_missing(env):
    m = env.master(4)
    m.script.extend([tlg(0x10, 1, record(cq=3, detail=1, rev=0x10, inBytes=4, outBytes=2, ds=129)), tlg(0x0F, 1)])
    m.setPortConfig(1, None, inBytes=None, iolVer=None, lastPort=False)
    assert [r.code for r in m.requests] == [0x10, 0x0F]
    sent = m.requests[-1].data[4:]
    # mode, revision and PD-in length from the master; PD-out the default; pin 2 always INPUT
    assert sent == bytes([1]) + record(cq=3, detail=1, rev=0x10, inBytes=4, outBytes=32)[1:]
    assert m._portModes[1] is Mode.SIO_DIAGNOSTIC_INPUT and m._portsActivated[1] is False


@pytest.mark.parametrize("kwargs, exc, match", [
    (dict(pinCQ=Mode.OPERATE, inspLevel=IL.COMPATIBLE, vid=0, did=5), ValueError, "No vendor and device ID"),
    (dict(pinCQ=Mode.OPERATE, inspLevel=IL.COMPATIBLE, vid=0x10000, did=5), ValueError, "vid"),
    (dict(pinCQ=Mode.OPERATE, did=0x1000000), ValueError, "did"),
    (dict(pinCQ=Mode.OPERATE, inBytes=256), ValueError, "inBytes"),
    (dict(pinCQ=Mode.OPERATE, outBytes=-1), ValueError, "outBytes"),
    (dict(pinCQ=Mode.STARTUP), TypeError, "STARTUP"),
    (dict(pinCQ=Mode.UNKNOWN), TypeError, "UNKNOWN"),
    (dict(pinCQ=Mode.OPERATE, pinDIO=7), TypeError, "pin 2"),
    (dict(pinCQ=Mode.OPERATE, dsCfg=0), AttributeError, "value"),
])
def test_set_port_config_refusals_send_nothing(env, kwargs, exc, match):
    m = env.master(4)
    with pytest.raises(exc, match=match):
        m.setPortConfig(2, lastPort=False, **kwargs)
    assert m.requests == []
    assert m._portModes[2] is None


def test_set_port_config_refused_by_master_changes_no_cache(env):
    m = env.master(4)
    m.script.append(H("06 00 02 02 02 05"))
    with pytest.raises(M.DriverException, match=r"^Failed to set port mode\.$"):
        m.setPortConfig(2, Mode.OPERATE, lastPort=False)
    assert m._portModes[2] is None and m._portsActivated[2] is False


def test_get_port_config(env):
    m = env.master(4)
    m.script.append(tlg(0x10, 2, record(cq=3, detail=7, dio=2, rev=0x10, ds=130, insp=1, vid=0x123, did=0x45678,
                                        inBytes=4, outBytes=2)))
    cfg = m.getPortConfig(2)
    assert cfg == {"modeCQ": Mode.SIO_INPUT, "modeDIO": Dio.OUTPUT, "iolRev": "1.0", "DS": DS.DOWNLOAD,
                   "inspLevel": IL.COMPATIBLE, "vid": 0x123, "did": 0x45678, "inBytes": 4, "outBytes": 2}
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes"]
    assert m._portModes[2] is Mode.SIO_INPUT and m._inspLevels[2] == (0x123, 0x45678)
    assert m._portsActivated[2] is False
    assert env.log.texts("warning") == [
        "fake-usb, port 2: unknown port mode detail: 3,7. Assuming mode SIO_INPUT"]
    assert m.requests[-1].data == H("05 00 02 10 02") and m.requests[-1].kwargs["retPort"] is True


@pytest.mark.parametrize("answer, exc, match", [
    (tlg(0x10, 2, bytes(31)), M.DriverException, "^Port not available$"),
    (tlg(0x10, 2, record(ds=5)), ValueError, "DataStorageCfg"),
    (tlg(0x10, 2, record(insp=3)), ValueError, "InspectionLevel"),
])
def test_get_port_config_failures(env, answer, exc, match):
    m = env.master(4)
    m.script.append(answer)
    with pytest.raises(exc, match=match):
        m.getPortConfig(2)


@pytest.mark.parametrize("cq, detail, mode, warning", [
    (3, 0, Mode.SIO_INPUT, None),
    (3, 1, Mode.SIO_DIAGNOSTIC_INPUT, None),
    (3, 2, Mode.SIO_INVERTED_INPUT, None),
    (3, 7, Mode.SIO_INPUT, "a, port 1: unknown port mode detail: 3,7. Assuming mode SIO_INPUT"),
    (15, 0, Mode.UNKNOWN, "a, port 1: unknown port mode: 15,0"),
    (9, 0, Mode.UNKNOWN, "a, port 1: unknown port mode: 9,0"),
    (12, 5, Mode.OPERATE, None),
    (1, 0, Mode.PREOPERATE, None),
])
def test_cq_codes(env, cq, detail, mode, warning):
    assert K.RuzMasterDriver._cqFromRaw(cq, detail, "a", 1) is mode
    assert env.log.texts("warning") == ([warning] if warning else [])


def test_cq_to_raw():
    assert K.RuzMasterDriver._cqToRaw(Mode.SIO_INVERTED_INPUT) == (3, 2)
    assert K.RuzMasterDriver._cqToRaw(Mode.OPERATE) == (12, 0)
    assert K.RuzMasterDriver._cqToRaw(None) == (15, 0)
    assert K.RuzMasterDriver._cqToRaw(Mode.STARTUP) == (None, 0)


# --- the device-answer check ------------------------------------------------------------------------

def test_device_answer_check(env):
    model = MasterModel(4, {1: ModelDevice()})
    m = env.master(4, model)
    calls = {"n": 0}
    real = model._02

    def late(req, port, data):
        calls["n"] += 1
        return real(req, port, data) if calls["n"] >= 3 else tlg(0x02, port, H("80 00 00"))
    model._02 = late
    m.setPortConfig(1, Mode.OPERATE)
    assert calls["n"] == 3 and env.clock.sleeps == [0.333] * 3
    assert [r.data[5] for r in m.requestsWith(0x02)] == [16] * 3


def test_device_answer_check_gives_up_quietly(env):
    model = MasterModel(4, {})
    m = env.master(4, model)
    m.setPortConfig(1, Mode.PREOPERATE)
    assert len(m.requestsWith(0x02)) == 21 and env.clock.sleeps == [0.333] * 21
    assert env.log.texts("warning") == ["fake-usb, port 1: set port mode failed reading device: IO-Link error code 0x8000"]


def test_device_answer_check_other_errors_end_it(env):
    m = env.master(4, MasterModel(4, {}))
    m.script.extend([tlg(0x0F, 1), H("06 00 02 02 01 09")])
    with pytest.raises(M.DriverException, match="master error code"):
        m.setPortConfig(1, Mode.OPERATE)


@pytest.mark.parametrize("mode, options, sleeps", [
    (Mode.SIO_INPUT, None, [0.7]),
    (Mode.OPERATE, {"checkDevSetPortRepeats": 0}, [0.7]),
])
def test_plain_wait(env, mode, options, sleeps):
    m = env.master(4, MasterModel(4, {}), options=options)
    m.setPortConfig(1, mode)
    assert env.clock.sleeps == sleeps and m.requestsWith(0x02) == []


def test_device_answer_check_under_the_callers_lock(env):
    m = env.master(4, MasterModel(4, {1: ModelDevice()}))
    with m._commThreadLock:
        m.setPortConfig(1, Mode.OPERATE, inBytes=None, noLock=True)
    assert all(r.kwargs["noLock"] is True for r in m.requests) and not m.lockViolations


def test_read_port_modes(env):
    model = MasterModel(4, {})
    for p, cq in enumerate([12, 1, 0, 3]):
        model.records[p][2] = 0x10 | cq
    m = env.master(4, model)
    assert m._readPortModes() is True
    assert m._portModes == [Mode.OPERATE, Mode.PREOPERATE, Mode.INACTIVE, Mode.SIO_INPUT]
    assert m._portsActivated == [True, False, False, False]
    model.records[0][2] = 0x10
    assert m._readPortModes() is False
    assert m.getPortMode(1) is Mode.PREOPERATE


# --- activation -------------------------------------------------------------------------------------

def activation_master(env, devices=None, ports=4, **kw):
    model = MasterModel(ports, devices if devices is not None else {1: ModelDevice(), 2: ModelDevice(0x456, 7, 4, 3)})
    m = env.master(ports, model, **kw)
    m._readPortModes()
    m.requests.clear()
    return m, model


def configured(m, port):
    """The 0x0F records sent for a port, as (C/Q code, data storage, PD-out length)."""
    return [(r.data[6] & 15, r.data[8], r.data[35]) for r in m.requestsWith(0x0F) if r.port == port]


def test_auto_activates_an_inactive_master(env):
    m, model = activation_master(env)
    assert m._activatePortsEx([1], {}) == [1]
    # every port is read, then all non-DIO ports are activated although one was asked for
    assert configured(m, 0) == [(12, 0, 32), (0, 0, 32)]
    assert configured(m, 1) == [(12, 0, 32), (12, 0, 1)]  # then with the device's PD-out length
    assert configured(m, 2) == [(12, 0, 32)]  # not asked for: found, but not set up from page 1
    assert m._portsActivated == [True, True, True, True]  # switched-off ports count as activated
    assert m._portModes == [Mode.INACTIVE, Mode.OPERATE, Mode.OPERATE, Mode.INACTIVE]
    assert env.clock.sleeps == [0.7, 0.7]
    assert env.log.texts("debug") == ["fake-usb: activate ports", "fake-usb: check actual mode", "fake-usb: check ports",
                                      "fake-usb: deactivate ports", "fake-usb: read page1 and setup ports"]
    # a second "auto" sees active ports and sends nothing
    m.requests.clear()
    assert m._activatePorts(None, {}) == [1, 2]
    assert m.requests == []


def test_off_and_auto_with_an_active_port(env):
    m, model = activation_master(env)
    m._portModes = [Mode.OPERATE, Mode.INACTIVE, Mode.PREOPERATE, Mode.SIO_INPUT]
    assert m._activatePortsEx([3, 2, 0], {"activatePorts": "OFF"}) == [0, 2]
    m._portsActivated[1] = True
    assert m._activatePortsEx(None, {}) == [0, 2]
    assert m.requests == [] and env.clock.sleeps == []
    # an active DIO port does not count: the modes are read again, and one found active ends it
    m._dioPorts = [1]
    model.records[0][2] = 0x1C
    assert m._activatePortsEx(None, {"activatePorts": "auto"}) == [0]
    assert [r.code for r in m.requests] == [0x10] * 4


def test_once_and_on(env):
    m, model = activation_master(env)
    m._portsActivated[0] = True  # taken as ready: not set, not checked
    assert m._activatePortsEx([0, 1, 3], {"activatePorts": "Once", "portMode": "preoperate",
                                          "DSconfig": "Upload_Download"}) == [0, 1]
    assert configured(m, 0) == []
    assert configured(m, 1) == [(1, 131, 32), (1, 131, 1)]
    assert configured(m, 3) == [(1, 131, 32), (0, 0, 32)]
    assert [r.code for r in m.requests if r.port == 0] == [0x02] * 7  # only its page 1 is read
    m.requests.clear()
    assert m._activatePortsEx([1], {"activatePorts": "on"}) == [1]
    assert configured(m, 1) == [(12, 0, 32), (12, 0, 1)]


def test_options_are_checked_before_anything_is_sent(env):
    m, model = activation_master(env)
    for options in ({"portMode": "running"}, {"DSconfig": "sometimes"}):
        with pytest.raises(ValueError, match="not defined"):
            m._activatePortsEx(None, dict(options, activatePorts="off"))
    with pytest.raises(AttributeError):
        m._activatePortsEx(None, {"activatePorts": 1})
    assert m.requests == []


def test_a_port_that_keeps_its_mode(env):
    m, model = activation_master(env)
    model.ignoreMode.add(1)
    with pytest.raises(M.MasterMalfunctionException):  # the only port asked for never came up
        m._activatePortsEx([1], {"activatePorts": "on"})
    assert env.log.texts("debug").count("fake-usb, port 1: repeat port mode setting") == 1
    assert "fake-usb, port 1: failed setting port mode" in env.log.texts("warning")
    assert configured(m, 1)[:2] == [(12, 0, 32), (12, 0, 32)]


def test_a_port_without_io_link_becomes_a_dio_port(env):
    m, model = activation_master(env, {1: ModelDevice(), 2: ModelDevice(iolink=False)})
    assert m._activatePortsEx([1, 2], {"activatePorts": "on", "DSconfig": "upload"}) == [1]
    # set, then once more with data storage off and 32 PD-out bytes, then off for good
    assert configured(m, 2) == [(12, 129, 32), (0, 0, 32), (12, 0, 32), (0, 0, 32), (0, 0, 32)]
    assert m._dioPorts == [2]
    assert "DIO ports detected for fake-usb: [2]" in env.log.texts("debug")
    assert env.log.texts("warning") == ["fake-usb, port 2: set port mode failed. Retrying...",
                                        "fake-usb, port 2: port activation failed. Deactivating it."]
    # a DIO port is never activated again
    m.requests.clear()
    m._activatePortsEx([1, 2], {"activatePorts": "on"})
    assert configured(m, 2) == []


def test_a_port_that_comes_up_on_the_second_try(env):
    m, model = activation_master(env, {1: ModelDevice()})
    late = {"n": 0}
    real = model._0e

    def slow(req, port, data):
        if port == 1:
            late["n"] += 1
            if late["n"] == 1:
                return tlg(0x0E, 1, bytes([0, 0, 0]))
        return real(req, port, data)
    model._0e = slow
    assert m._activatePortsEx(None, {"activatePorts": "on"}) == [1]
    # one re-activation: the port check polls until every port has a device, fifteen passes at most
    assert env.clock.sleeps == [0.7, 0.7] + [0.333] * 15 + [0.7]
    assert [t for t in env.log.texts("debug") if "activated port check" in t] == [
        "fake-usb, port %d: activated port check: mode = {'DeviceID': 0, 'VendorID': 0, 'MasterCycleTime': 'none', "
        "'ActualMode': 'io-link'}" % p for p in (0, 2, 3)]


def test_page1_read_retries(env):
    m, model = activation_master(env, {1: ModelDevice(pdOutBytes=4)})
    fails = {"n": 0}
    real = model._02

    def flaky(req, port, data):
        if data[0] == 0 and fails["n"] < 2:
            fails["n"] += 1
            return tlg(0x02, port, H("80 00 00"))
        return real(req, port, data)
    model._02 = flaky
    assert m._activatePortsEx([1], {"activatePorts": "on"}) == [1]
    assert len([r for r in m.requestsWith(0x02) if r.data[5] == 0]) == 3
    assert env.clock.sleeps == [0.7, 0.25, 0.25]
    assert configured(m, 1)[-1] == (12, 0, 4)
    assert env.log.texts("warning") == []


def test_page1_never_answers(env):
    m, model = activation_master(env, {1: ModelDevice()})
    model.failRead[(1, 0)] = (0x80, 0x11)
    assert m._activatePortsEx([1], {"activatePorts": "on"}) == [1]
    assert len([r for r in m.requestsWith(0x02) if r.data[5] == 0]) == 7
    assert env.clock.sleeps == [0.7] + [0.25] * 6
    assert env.log.texts("warning") == ["fake-usb: read page 1 of port 1: IO-Link error code 0x8011"]
    assert configured(m, 1) == [(12, 0, 32)]  # left as set, not configured from page 1


def test_malfunction_and_single_port(env):
    m, model = activation_master(env, {})
    with pytest.raises(M.MasterMalfunctionException):
        m._activatePortsEx([], {"activatePorts": "on"})
    m, model = activation_master(env, {3: ModelDevice(iolink=False)})
    with pytest.raises(M.MasterMalfunctionException) as ei:
        m._activatePortsEx(3, {"activatePorts": "once"})
    assert m._dioPorts == [3] and m._portsActivated[3] is True  # switched off before the refusal
    assert str(ei.value) == 'RUZ-USB: master malfunction detected: "None" (fake-usb). Please restart the master.'
    m2, _ = activation_master(env)
    assert m2._activatePortsEx(1, {"activatePorts": "once"}) == [1]


def test_under_the_callers_lock(env):
    m, model = activation_master(env)
    with m._commThreadLock:
        assert m._activatePortsEx(None, {"activatePorts": "on"}, noLock=True) == [1, 2]
    assert m.requests and not m.lockViolations


def test_port_tables_follow_a_smaller_port_count(env):
    m, model = activation_master(env)
    real = model._0e
    calls = {"n": 0}

    def shrink(req, port, data):
        calls["n"] += 1
        if calls["n"] == 2:  # during the port check
            m.numPorts = 3
        return real(req, port, data)
    model._0e = shrink
    m._activatePortsEx([1], {"activatePorts": "on"})
    assert len(m._portModes) == 3 and len(m._portsActivated) == 3


def test_check_and_reactivate(env):
    m, model = activation_master(env, {})
    m.setPortConfig(1, Mode.OPERATE, lastPort=False)
    # in IO-Link mode but without a master cycle: with checkConn that is not enough
    assert m._checkAndReactivateIolinkMode(1, Mode.OPERATE) == 0
    assert m._checkAndReactivateIolinkMode(1, Mode.OPERATE, D.DataStorageCfg.UPLOAD, 8, checkConn=True) == 0
    assert configured(m, 1)[-3:] == [(0, 0, 32), (12, 129, 8), (0, 0, 32)]
    assert m._dioPorts == []  # a port checked for its connection is not taken for a DIO port
    model.devices[2] = ModelDevice()
    m.setPortConfig(2, Mode.OPERATE, lastPort=False)
    assert m._checkAndReactivateIolinkMode(2, Mode.OPERATE, checkConn=True) == 0
