"""The USB serial master core: connect, disconnect, reconnect by USB identity, the read settings and
the event-check counter, on a RUZ USB master over a fake on a pseudo-terminal; every failure path
releases the port."""

import threading

import pytest
import serial

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ruz_usb_master import FakeDevice
from usb_setup import QUICK, REG, base, held, make_fake, port_released, ruz, sent_codes  # noqa: F401 (fixtures)

Mode = K.DavaVodoriDadizi.Mode


def recorder(obj, name, calls, result=None):
    """Replaces obj.name by a function that records its arguments (and what the lock looked like)."""
    def rec(*args, **kw):
        calls.append((name, args, kw, obj._threadLock.locked()))
        return result
    setattr(obj, name, rec)


@pytest.fixture
def fake(make_fake):
    return make_fake(ports=4, devices={0: FakeDevice(), 2: FakeDevice()})


@pytest.fixture
def master(base, fake):
    return base.getMaster(fake.device, QUICK)


def test_checking_connection_in_the_constructor(master, fake):
    # made without a connection: looked at once, port closed again, registered as a master only
    assert not master.connected() and master.handle is None and port_released(fake)
    assert REG.getMasterDriver(fake.device) is master and not REG.checkActiveMasterDriver(fake.device)
    assert master.numPorts == 4 and master._portModes == [Mode.OPERATE, Mode.INACTIVE, Mode.OPERATE, Mode.INACTIVE]
    assert (master._timeout, master._recvRetries) == (QUICK["timeout"], 2)
    info = master._masterInfo
    assert info["Serial Number"] == "RUZ0001" and info["Firmware Version"] == "3.0.1"
    assert (info["USB VID"], info["USB PID"], info["USB Manufacturer"]) == (0x2843, 0x0201, "RUZ GmbH")


def test_connect(master, fake):
    calls = []
    recorder(master, "_setupEventTimer", calls)
    fake.requests.clear()
    assert master.connect(QUICK) is None
    assert master.connected() and isinstance(master.handle, serial.Serial)
    assert master.handle.baudrate == 115200 and master.handle.timeout == QUICK["timeout"] and master.nextdata == b""
    # the ports were counted at the first connect only; all ports already active: nothing to do
    assert sent_codes(fake) == [0x67]
    assert REG.getActiveMasterDriver(fake.device) is master
    assert master.stat.masterConnectDuration.count == 2
    assert calls == [("_setupEventTimer", (), {}, True)]
    with pytest.raises(M.DriverException, match=r"^Master %s already connected\.$" % fake.device):
        master.connect()
    assert master.connected()
    master.disconnect()


@pytest.mark.parametrize("kw, activated, timer", [
    ({}, True, True), ({"check": True}, False, False), ({"activatePorts": False}, False, True)])
def test_connect_variants(master, kw, activated, timer):
    calls = []
    recorder(master, "_activatePorts", calls, [0, 2])
    recorder(master, "_setupEventTimer", calls)
    master.connect(QUICK, **kw)
    assert [c[0] for c in calls] == ["_activatePorts"] * activated + ["_setupEventTimer"] * timer
    if activated:
        assert calls[0][1] == (None, QUICK)
    assert master.connected() and REG.checkActiveMasterDriver(master.address)
    master.disconnect()


def test_reconnecting_a_master_whose_port_closed(master, fake):
    master.connect(QUICK)
    master.handle.close()
    assert not master.connected() and master._connected
    master.connect(QUICK)  # no second active registration: the registry would refuse it
    assert master.connected()
    master.disconnect()
    assert port_released(fake)


def test_identity_options_and_usb_fields(ruz, base, master, fake, monkeypatch):
    scans = []
    real = base.discover
    monkeypatch.setattr(base, "discover", lambda *a, **kw: scans.append(a) or real(*a, **kw))
    special = {"USB VID": 1, "USB PID": 2, "USB Manufacturer": "M"}
    fake.requests.clear()
    master.connect(dict(QUICK, serial="given", special=special), check=True)
    assert scans == [] and sent_codes(fake) == [0x67]
    assert master._masterInfo["Serial Number"] == "given" and master._masterInfo["USB PID"] == 2
    master.disconnect()
    # without them, one scan of this port supplies both; the master's own number is replaced
    fake.serial = "reported by the master"
    master.connect(QUICK, check=True)
    assert len(scans) == 1 and scans[0][:2] == (fake.device, None)
    assert master._masterInfo["Serial Number"] == "RUZ0001" and master._masterInfo["USB PID"] == 0x0201
    # a port the scan does not find (no longer listed): no serial number to be had
    listed = list(ruz.ports)
    ruz.ports.clear()
    with pytest.raises(M.DriverException, match="^Master not found: %s$" % fake.device):
        master.getUsbMasterInfo()
    ruz.ports.extend(listed)
    master.disconnect()
    assert master.getUsbMasterInfo() is None


def test_disconnect(master, fake):
    calls = []
    master.connect(QUICK)
    recorder(master, "_stopEventTimer", calls)
    assert master.disconnect() is None
    assert calls == [("_stopEventTimer", (), {}, True)]
    assert master.handle is None and not master.connected() and port_released(fake)
    assert not REG.checkActiveMasterDriver(fake.device) and REG.getMasterDriver(fake.device) is master
    assert fake.mode_of(0) == "OPERATE"  # no port mode given: left alone
    with pytest.raises(M.DriverException, match=r"^Master %s already disconnected\.$" % fake.device):
        master.disconnect()
    # connected again later
    master.connect(QUICK)
    assert master.connected()
    master.disconnect()


def test_disconnect_with_port_mode_and_origin(master, fake):
    master.connect(QUICK)
    master.disconnect({"disconnectPortMode": "inactive"}, removeDriverOrigin=True)
    assert [fake.mode_of(p) for p in range(4)] == ["INACTIVE"] * 4
    # the registry removes its active entry itself when it is the origin
    assert REG.checkActiveMasterDriver(fake.device) and port_released(fake)
    REG.removeActiveMasterDriver(fake.device)


def test_disconnect_refused_while_devices_are_connected(master, fake):
    master.connect(QUICK)
    dev = K.RuzUsbSerial(master, 0, None)
    dev.connect({"activatePorts": "off"})
    with pytest.raises(M.DeruvozaException, match="has active connections to devices"):
        master.disconnect()
    assert master.connected()
    master.disconnect(force=True)
    assert not dev.connected() and port_released(fake)


def test_disconnect_close_failure_is_logged(ruz, master, fake):
    master.connect(QUICK)
    handle = master.handle

    class Failing:
        def close(self):
            handle.close()
            raise OSError("gone")

        def isOpen(self):
            return True

    master.handle = Failing()
    master.disconnect()
    assert master.handle is None and port_released(fake)
    assert ("debug", "RUZ-USB: failed to disconnect: gone") in ruz.host._logger.lines


@pytest.mark.parametrize("options, timeout, retries", [
    (None, QUICK["timeout"], 2), ({}, QUICK["timeout"], 2), ({"receiveRetries": 0}, QUICK["timeout"], 1),
    ({"receiveRetries": "5"}, QUICK["timeout"], 5),
    ({"timeout": 3.0}, 3.0, 2), ({"receiveRetries": -3, "timeout": 0.2}, 0.2, 1)])
def test_refresh_options(master, options, timeout, retries):
    master.refreshOptions(options)
    assert (master._timeout, master._recvRetries) == (timeout, retries)


def test_refresh_options_applies_at_the_next_open(master):
    master.connect(QUICK)
    master.refreshOptions({"timeout": 0.3})
    assert master.handle.timeout == QUICK["timeout"]
    master.disconnect()
    master.connect()
    assert master.handle.timeout == 0.3
    master.disconnect()
    with pytest.raises(ValueError):
        master.refreshOptions({"timeout": 1.0, "receiveRetries": "many"})
    assert master._timeout == 1.0


def test_event_check_counter(master):
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == 1
    master.enableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == -1


# --- failures release the port ------------------------------------------------------------------

def test_port_that_cannot_be_opened(base):
    with pytest.raises(serial.SerialException):
        base.getMaster("/dev/no-such-port", QUICK)
    assert not REG.checkMasterDriver("/dev/no-such-port")


def test_identity_read_failure(base, fake):
    fake.silent = True
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        base.getMaster(fake.device, QUICK)
    assert port_released(fake) and not REG.checkMasterDriver(fake.device)


def test_empty_identity(ruz, master, fake):
    master.getMasterInfo = lambda noLock=False: None
    ruz.clock.sleeps.clear()
    with pytest.raises(M.DriverException, match="^Failed to connect to %s$" % fake.device):
        master.connect(QUICK)
    assert ruz.clock.sleeps == [0.1] * 10
    assert master.handle is None and port_released(fake)


@pytest.mark.parametrize("failing", ["_activatePorts", "_connectStat", "_setupEventTimer", "addActiveMasterDriver"])
def test_failure_after_the_identity_undoes_the_connect(ruz, master, fake, failing):
    calls = []
    real_default = master._disconnectDefault
    master._disconnectDefault = lambda *a: calls.append(a) or real_default(*a)

    def fail(*a, **kw):
        raise M.DriverException("broken " + failing)

    with pytest.MonkeyPatch.context() as patch:
        if failing == "addActiveMasterDriver":
            # the registry raises with the master registered all the same
            real_add = M.CommonDriverManager.addActiveMasterDriver
            patch.setattr(M.CommonDriverManager, failing, lambda self, *a: real_add(self, *a) or fail())
        else:
            patch.setattr(master, failing, fail, raising=False)
        with pytest.raises(M.DriverException, match="^broken " + failing):
            master.connect(QUICK)
    assert calls == [(None, QUICK, None, Mode.SIO_OUTPUT)]
    # the ports were set to the fallback mode before the port closed
    assert [fake.mode_of(p) for p in range(4)] == ["SIO_OUTPUT"] * 4
    assert master.handle is None and not master._connected and port_released(fake)
    assert not REG.checkActiveMasterDriver(fake.device)
    master.connect(dict(QUICK, activatePorts="off"))
    assert master.connected()
    master.disconnect()


def test_first_connect_counting_failure(base, make_fake):
    fake = make_fake()
    fake.answers[0x02] = lambda req: bytes([6, 0, 2, 2, req[4], 3])  # the master refuses every read
    with pytest.raises(M.DriverException, match="^Unexpected master error code"):
        base.getMaster(fake.device, QUICK)
    assert port_released(fake) and not REG.checkMasterDriver(fake.device)
    assert not REG.checkActiveMasterDriver(fake.device)


# --- reconnect ----------------------------------------------------------------------------------

def test_reconnect_to_another_port(ruz, base, make_fake):
    old = make_fake(devices={0: FakeDevice(pdIn=b"\x01\x01")})
    m = base.connect(old.device, QUICK)
    calls = []
    real_activate = m._activatePorts
    m._activatePorts = lambda *a, **kw: calls.append((a, kw, base._threadLock.locked(), m._threadLock.locked())) \
        or real_activate(*a, **kw)
    # the master comes back on another port name
    ruz.ports.clear()
    new = make_fake(devices={0: FakeDevice(pdIn=b"\x02\x02")})
    m.reconnect({"activatePorts": "off"})
    assert m.address == old.device and m.connected() and port_released(old)
    assert m.readProcessData(0, None) == bytearray(b"\x02\x02")
    assert calls == [((None, {"activatePorts": "off"}), {"noLock": True}, True, True)]
    # the scan made a driver for the new port name, which stays registered, disconnected
    other = REG.getMasterDriver(new.device)
    assert other is not m and not other.connected()
    assert REG.getActiveMasterDriver(old.device) is m
    m.disconnect()
    assert held_ports(old, new) == (True, True)


def held_ports(*fakes):
    return tuple(port_released(f) for f in fakes)


def test_reconnect_on_its_own_port(base, make_fake):
    fake = make_fake()
    m = base.connect(fake.device, QUICK)
    handle = m.handle
    fake.requests.clear()
    m.reconnect({"activatePorts": "off"})
    # the old port is closed first; the identity is read over the port opened anew, which is kept
    assert sent_codes(fake) == [0x67] and m.handle is not handle and not handle.isOpen()
    assert m.connected() and held(fake.device) == 2
    fake.silent = True
    handle = m.handle
    with pytest.raises(serial.SerialTimeoutException):
        m.reconnect()
    # a failed reconnect keeps the port it opened, so that requests or a later reconnect can go on
    assert not handle.isOpen() and m.handle.isOpen() and m.connected() and held(fake.device) == 2
    fake.silent = False
    m.disconnect()


def test_reconnect_last_match_wins(ruz, base, make_fake):
    first = make_fake()
    m = base.connect(first.device, QUICK)
    second = make_fake()
    m.reconnect({"activatePorts": "off"})
    assert m.handle.port == second.device and port_released(first)
    m.disconnect()
    assert held_ports(first, second) == (True, True)


def test_reconnect_not_found(ruz, base, make_fake):
    fake = make_fake()
    m = base.connect(fake.device, QUICK)
    handle = m.handle
    ruz.ports.clear()
    with pytest.raises(M.DriverException, match="^Master not found: Pepperl\\+Fuchs IO-Link USB Master 2.0, "
                                                "serial RUZ0001$"):
        m.reconnect()
    assert m.handle is not handle and m.handle.port == fake.device and m.connected()
    m.disconnect()
    m.reconnect()  # without a port: nothing
    assert m.handle is None


def test_reconnect_and_scan_on_two_threads(base, make_fake):
    # both take the base driver's lock first, then the master's: neither waits for the other
    fake = make_fake()
    m = base.connect(fake.device, QUICK)
    errors = []

    def run(fn, n):
        try:
            for _ in range(n):
                fn()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run, args=(lambda: m.reconnect({"activatePorts": "off"}), 15), daemon=True),
               threading.Thread(target=run, args=(base.discover, 15), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads), "reconnect and scan wait on each other"
    assert errors == []
    m.disconnect()


def test_a_port_in_the_masters_place_that_says_it_is_closed_is_not_connected(master):
    # A host's (or a test's) port object that answers isOpen() but has no is_open attribute: when
    # it says closed, the master is not connected (before the port's state was read instead of
    # asked, it was; now an object that does not carry pyserial's attribute counts as open).
    master.connect(QUICK)
    real = master.handle

    class Closed:
        def isOpen(self):
            return False

        def close(self):
            pass

    master.handle = Closed()
    try:
        assert not master.connected()
    finally:
        master.handle = real
