"""The RUZ Ethernet master driver over a stand-in of its UDP transport: construction and the
connect/disconnect telegrams, the 60 s connection refresh (also under the shared lock), the hooks
that put the master's address first, the data storage transfer, the device driver on its ports and
the master commands."""

import datetime
import json
import socket
import threading
import time

import pytest

from ruz_fake import D, K, M, ModelDevice, make_env, tlg
from ruz_ip_doubles import IpModel, TransportStub, install, register

A, B = "127.0.0.2", "127.0.0.3"
MAC = "0A:1B:2C:3D:4E:5F"
RESET_HEAD = bytes.fromhex("3200029D0010") + b"IO-Link-Device-Tool-Device-Discovery\0"


@pytest.fixture
def env(monkeypatch):
    e = make_env(monkeypatch)
    install(monkeypatch)
    e.base = TransportStub()
    register(e.base)
    e.base.models[A] = IpModel(ports=4, devices={1: ModelDevice(0x123, 5, pdInBytes=2, pdOutBytes=1)})
    e.base.models[B] = IpModel(ports=8, devices={1: ModelDevice(0x456, 7, pdInBytes=0, pdOutBytes=2)})
    e.reg = K.DoriDeruRivido.commonDrivers
    e.masters = []
    yield e
    for m in e.masters:  # no event timer may outlive its test
        with m._threadLock:
            m._stopEventTimer()


def master(env, address=A, connect=True, options=None):
    m = K.RuzIpMasterDriver(env.base, address, dict({"eventCollectionSize": 0}, **(options or {})), connect)
    env.masters.append(m)
    return m


def age(env, address, secs):
    env.base.lastConnTime[address] = time.time() - secs


# --- construction, connect, disconnect ------------------------------------------------------------

def test_construction_without_connect_makes_a_trial_connection(env):
    m = master(env, connect=False)
    assert env.base.codes(A).count(0x99) == 1 and env.base.codes(A).count(0x9A) == 1
    assert 0x0F not in env.base.codes(A)  # no port was activated
    assert not m.connected() and m.numPorts == 4 and len(m._portModes) == 4
    assert m._masterInfo["Address"] == A and m._masterInfo["Vendor ID"] == 888
    assert env.reg.checkMasterDriver(A) and not env.reg.checkActiveMasterDriver(A)
    assert m._commThreadLock is env.base._threadLock
    assert m.webVersion == 2.0 and m.commands.getNames() == ("discoveryBlink", "factoryReset", "setRTC")


def test_construction_with_connect(env):
    m = master(env)
    assert m.connected() and env.reg.checkMasterDriver(A) and env.reg.checkActiveMasterDriver(A)
    assert env.base.codes(A)[0] == 0x99 and 0x9A not in env.base.codes(A)
    assert abs(env.base.lastConnTime[A] - time.time()) < 5
    n = len(env.base.log)
    with pytest.raises(M.DriverException, match=r"^Master 127\.0\.0\.2 already connected\.$"):
        m.connect()
    assert len(env.base.log) == n
    with pytest.raises(M.DriverException, match="master already active for"):
        master(env)


@pytest.mark.parametrize("connectResult", [1, None])  # refused, and an acknowledgement without result
def test_refused_connect(env, connectResult):
    env.base.models[A].connectResult = connectResult
    env.base.lastConnTime[A] = 5.0
    with pytest.raises(M.DriverException, match=r"^Failed to connect\.$"):
        master(env)
    assert env.base.codes(A) == [0x99] and not env.reg.checkMasterDriver(A)
    assert env.base.lastConnTime[A] != 5.0  # set by the constructor, not renewed by the refusal


def test_master_without_master_info(env, monkeypatch):
    monkeypatch.setattr(env.base, "getMasterInfo", lambda address, stat: None)
    with pytest.raises(M.DriverException, match=r"^Balluff master not found at 127\.0\.0\.2$"):
        master(env)
    assert env.base.codes(A) == [0x99] and not env.reg.checkActiveMasterDriver(A)


def test_reconnection_keeps_ports_and_drops_the_kept_answer(env):
    m = master(env)
    m.disconnect()
    env.base._readBuffer[A] = tlg(0x09, 1, b"\x01\x02")
    env.base.log.clear()
    m.connect()
    assert A not in env.base._readBuffer
    assert 0x10 not in env.base.codes(A)  # port modes not read again
    assert m.connected() and env.reg.checkActiveMasterDriver(A)


def test_disconnect(env):
    m = master(env)
    env.base._pdStreamBuffer[A] = object()
    m.disconnect()
    assert env.base.codes(A)[-1] == 0x9A
    assert not m.connected() and not env.reg.checkActiveMasterDriver(A) and A not in env.base._pdStreamBuffer
    with pytest.raises(M.DriverException, match=r"^Master 127\.0\.0\.2 already disconnected\.$"):
        m.disconnect()
    n = len(env.base.log)
    m.disconnect(removeDriverOrigin=True)  # the registry removing it: no telegram
    assert len(env.base.log) == n


def test_disconnect_of_a_silent_master_logs_and_succeeds(env, monkeypatch):
    m = master(env)
    env.base.script[A].append(socket.timeout("timed out"))
    m.disconnect()
    assert not m.connected() and not env.reg.checkActiveMasterDriver(A)
    assert "RUZ-IP: failed to disconnect (error timed out)" in env.log.texts("debug")


def test_disconnect_with_a_connected_device(env):
    m = master(env)
    dev = K.RuzIp(m, 1, env.host)
    dev.connect()
    with pytest.raises(M.DeruvozaException, match="has active connections to devices"):
        m.disconnect()
    assert m.connected() and env.base.codes(A)[-1] != 0x9A
    m.disconnect(force=True)
    assert not m.connected() and not dev.connected() and env.base.codes(A)[-1] == 0x9A


# --- connection refresh ---------------------------------------------------------------------------

def test_refresh_before_a_request(env):
    m = master(env)
    age(env, A, 59.0)
    env.base.log.clear()
    m.read(1, 16)
    assert env.base.codes(A) == [0x02]
    age(env, A, 60.5)
    env.base.log.clear()
    m.read(1, 16)
    assert env.base.codes(A) == [0x99, 0x02]
    assert any(t.startswith("RUZ-IP: 127.0.0.2: sending connection refresh (60.") for t in env.log.texts("debug"))
    assert time.time() - env.base.lastConnTime[A] < 5
    # a refused refresh leaves the age as it was: the next request tries again
    age(env, A, 61.0)
    env.base.models[A].connectResult = 1
    env.base.log.clear()
    m.read(1, 16)
    m.read(1, 16)
    assert env.base.codes(A) == [0x99, 0x02, 0x99, 0x02]


def test_refresh_due_inside_a_transfer_under_the_shared_lock(env):
    m = master(env)
    age(env, A, 70.0)
    env.base.log.clear()
    m.setDataStorage(1, 0x123, 5, 7, [(0x40, 0)], {0x40: {0: b"\x01\x02"}}, None)
    first = env.base.log[0]
    assert first.code == 0x99 and first.noLock is True and first.lockHeld
    assert time.time() - env.base.lastConnTime[A] < 5
    assert not env.base._threadLock.locked()


# --- hooks ----------------------------------------------------------------------------------------

def test_hooks_address_their_own_master(env):
    a, b = master(env, A), master(env, B)
    env.base.log.clear()
    assert a.read(1, 16) == b"ident16\0" and b.read(1, 16) == b"ident16\0"
    assert [(e.address, e.code) for e in env.base.log] == [(A, 0x02), (B, 0x02)]
    assert env.base.log[0].request.kwargs["wait"] == 0.001
    for retPort in (None, False, True):
        assert a._processRUZ("0800020201100000", None, 0x09, retPort=retPort)[1:] == (0x09, 1)
    assert a._processRUZmsg(tlg(0x09, 3, b"\x01"), 0x09) == (b"\x01", 0x09, 3)
    assert a._processRUZmsg(tlg(0x02, 3, b"\x80\x11\x00"), 0x09)[0] is None
    env.base._hasConnErr.update({A: True, B: False})
    assert a.hasConnectionError() is True and b.hasConnectionError() is False


def test_read_path_looks_up_overrides_at_every_read(env):
    """The read of a master and its hooks find what a test, a subclass or the host put in place,
    also after reads that went the ordinary way (nothing found once is kept)."""
    m = master(env)
    stats = K.DoriDeruRivido.globalStat
    seen = []
    for _ in range(3):
        assert m.read(1, 16) == b"ident16\0"
    # an instance attribute over the master's method
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(m, "_getStat", lambda port: seen.append(("instance", port)) or stats.getDevStatistics(m, port),
                   raising=False)
        m.read(1, 16)
    # a patched class attribute: DoriDeruRivido.globalStat
    class Recording:
        def getDevStatistics(self, drv, port):
            seen.append(("globalStat", port))
            return stats.getDevStatistics(drv, port)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(K.DoriDeruRivido, "globalStat", Recording())
        m.read(1, 16)
    # a patch of the class's hook, then of the base driver's exchange on its instance
    exchange = env.base._processRUZ
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(K.RuzIpMasterDriver, "_checkRefreshConnection", lambda self: seen.append("refresh"))
        mp.setattr(env.base, "_processRUZ", lambda *a, **k: seen.append("exchange") or exchange(*a, **k))
        m.read(1, 16)
    assert seen == [("instance", 1), ("globalStat", 1), "refresh", "exchange"]
    m.read(1, 16)
    assert len(seen) == 4  # each undone: the driver's own again
    # patched module globals: the clock the connection's age is read from, the base driver class
    # whose name the statistics take
    env.base.log.clear()
    later = type("Later", (), {"time": staticmethod(lambda: time.time() + 120), "sleep": staticmethod(time.sleep),
                               "monotonic": staticmethod(time.monotonic)})
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(K, "time", later)
        m.read(1, 16)
        assert env.base.codes(A) == [0x99, 0x02]
        mp.setattr(K, "RuzIpBaseDriver", type("Other", (K.RuzIpBaseDriver,), {"driverName": staticmethod(lambda: "x")}))
        assert m.driverName() == "x"
    assert m.driverName() == "RUZ-IP"


class SubMaster(K.RuzIpMasterDriver):
    def _getStat(self, port):
        self.asked = getattr(self, "asked", []) + [port]
        return super()._getStat(port)

    def _checkRefreshConnection(self):
        self.refreshed = getattr(self, "refreshed", 0) + 1


def test_read_path_of_a_subclass(env):
    plain = master(env)
    plain.read(1, 16)  # the call sites have seen the driver's own class first
    sub = SubMaster(env.base, B, {"eventCollectionSize": 0}, True)
    env.masters.append(sub)
    sub.refreshed, sub.asked = 0, []
    assert sub.read(1, 16) == b"ident16\0" and plain.read(1, 16) == b"ident16\0"
    assert sub.asked == [1] and sub.refreshed == 1


def test_activation_way(env, monkeypatch):
    m = master(env)
    env.base.log.clear()
    m._activatePorts(None, {"activatePorts": "off"})
    assert env.base.codes(A) == []
    calls = []
    monkeypatch.setattr(K.RuzIpMasterDriver, "_activatePortsEx", lambda self, *a: calls.append(a))
    m._activatePorts()
    m._activatePorts([1], {"x": 1}, True)
    assert calls == [(None, None, "auto", False), ([1], {"x": 1}, "auto", True)]


def test_two_masters_on_two_threads(env):
    a, b = master(env, A), master(env, B)
    env.base.models[A].devices[1].params[(16, 0)] = b"from A"
    env.base.models[B].devices[1].params[(16, 0)] = b"from B"
    wrong, done = [], []

    def run(m, expect):
        for _ in range(300):
            if m.read(1, 16) != expect:
                wrong.append(m.address)
        done.append(m.address)

    threads = [threading.Thread(target=run, args=(a, b"from A")), threading.Thread(target=run, args=(b, b"from B"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not wrong and not any(t.is_alive() for t in threads)
    assert sorted(done) == sorted([A, B])


# --- data storage ---------------------------------------------------------------------------------

RECORD = (0x1234, 0x0A0B0C, 0x11223344, [(0x40, 0), (0x41, 1)], {0x40: {0: b"\x01\x02"}, 0x41: {1: b"abc"}})


def test_data_storage_round_trip(env):
    m = master(env)
    env.base.log.clear()
    m.setDataStorage(1, *RECORD, None)
    chunks = [e for e in env.base.log if e.code == 0x17]
    assert len(chunks) > 1 and all(e.noLock and e.lockHeld for e in env.base.log)
    assert env.base._eventCheckDisabled == 0 and not env.base._threadLock.locked()
    assert m.getDataStorage(1) == RECORD + (None,)
    assert env.base._eventCheckDisabled == 0 and not env.base._threadLock.locked()


def test_data_storage_failures_leave_lock_and_polling_as_they_were(env):
    m = master(env)
    env.base.models[A].dsImage = b""
    env.base.incoming.clear()
    orig = env.base._sendRUZdata
    env.base._sendRUZdata = lambda address, data, wait=0: None  # the master stays silent
    with pytest.raises(socket.timeout):
        m.getDataStorage(1)
    env.base._sendRUZdata = orig
    assert env.base._eventCheckDisabled == 0 and not env.base._threadLock.locked()
    # the caller's own pause survives a transfer
    m.disableEventChecking()
    m.setDataStorage(1, *RECORD, None)
    assert env.base._eventCheckDisabled == 1
    # an image the builder refuses: nothing sent, nothing paused
    env.base.log.clear()
    with pytest.raises(Exception):
        m.setDataStorage(1, 0x1234, 5, 0, [(0x40, 0)], {}, None)
    assert env.base.log == [] and env.base._eventCheckDisabled == 1


# --- device driver --------------------------------------------------------------------------------

def test_device_connect_and_disconnect(env):
    m = master(env)
    with pytest.raises(M.MasterNotConnectedException):
        K.RuzIp(master(env, B, connect=False), 1, env.host)
    dev = K.RuzIp(m, 1, env.host)
    connects = dev.stat.drvConnectDuration.count or 0
    assert dev.connect(zoru="host-dev") is True
    assert dev.connected() and dev._connectedzoru == "host-dev"
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (2, 1) and dev._page1
    assert env.reg.getPorts(A)[1] is dev
    assert dev.stat.drvConnectDuration.count == connects + 1
    with pytest.raises(M.DriverException, match=r"^Master 127\.0\.0\.2 has already active port 1\.$"):
        dev.connect()
    assert dev.connected() and dev.stat.drvConnectDuration.count == connects + 1  # none for the refused one
    assert dev.disconnect() is None and not dev.connected() and dev._connectedzoru is None
    assert 1 not in env.reg.getPorts(A)
    dev.connect()
    assert dev.connected()
    dev.disconnect()
    m.disconnect()
    with pytest.raises(M.MasterNotConnectedException):
        dev.connect()


def test_device_operations(env):
    m = master(env)
    dev = K.RuzIp(m, 1, env.host)
    for op, args in [("read", (16,)), ("write", (16, 0, b"x")), ("readProcessData", ()),
                     ("writeProcessData", (b"\x01",)), ("transferProcessData", (b"\x01",)),
                     ("getWriteProcessData", ())]:
        with pytest.raises(M.NotConnectedException):
            getattr(dev, op)(*args)
    dev.connect()
    assert dev.read(16) == b"ident16\0" and dev.read(16, 0, False, b"ignored") == b"ident16\0"
    assert dev.write(16, 0, b"new") == 0 and dev.read(16) == b"new"
    assert dev.readProcessData() == b"\x01\x02"
    assert dev.transferProcessData(b"\x07") == b"\x01\x02"
    assert dev.getWriteProcessData() == b"\x07"
    assert all(e.request.kwargs.get("stat", dev.stat) is dev.stat for e in env.base.log[-5:])


def test_device_process_data_directions(env):
    m = master(env, B)
    dev = K.RuzIp(m, 1, env.host)
    dev.connect()
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (0, 2)
    with pytest.raises(M.DriverException, match=r"^Process data in is not available\.$"):
        dev.readProcessData()
    with pytest.raises(M.DriverException, match=r"^Process data in/out is not available\.$"):
        dev.transferProcessData(b"\x01\x02")
    dev.writeProcessData(b"\x01\x02")
    assert dev.getWriteProcessData() == b"\x01\x02"
    dev.pdOutByteLength = 0
    for op, args in [("writeProcessData", (b"\x01",)), ("getWriteProcessData", ())]:
        with pytest.raises(M.DriverException, match=r"^Process data out is not available\.$"):
            getattr(dev, op)(*args)


def test_pd_valid_command_goes_out_whatever_the_device_state(env):
    m = master(env)
    dev = K.RuzIp(m, 2, env.host)
    dev.setWriteProcessDataValid(True)
    dev.setWriteProcessDataValid(0)
    assert env.base.models[A].portCommands == [(2, 6), (2, 7)]


def test_device_text_form(env):
    m = master(env)
    dev = K.RuzIp(m, 1, env.host)
    dev.connect()
    m._masterInfo = None
    text = repr(dev)
    inner = json.loads(text)["RuviDurira"]
    assert list(inner) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert inner["address"] == A and inner["port"] == 1 and inner["connected"] is True
    assert inner["masterInfo"]["Address"] == A and inner["mode"] == str(m._portModes[1])
    assert inner["driverInfo"]["name"] == "RUZ-IP" and inner["deviceInfo"]
    n = len(env.base.log)
    repr(dev)
    assert len(env.base.log) == n  # identification and master info cached
    env.base.valid = False
    assert repr(dev) == json.dumps({"RuviDurira": "invalid"}, indent=4)


# --- master identity and text form ----------------------------------------------------------------

def test_master_text_form(env):
    m = master(env)
    inner = json.loads(repr(m))["DavaVodoriDadizi"]
    assert list(inner) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert inner["portInfo"] == [str(x) for x in m._portModes] and inner["connected"] is True
    assert all(isinstance(x, str) for x in inner["portInfo"])
    env.base.valid = False
    assert repr(m) == json.dumps({"DavaVodoriDadizi": "invalid"}, indent=4)


def test_master_bridge_with_retries(env):
    m = master(env, options={"connectRetries": 3})
    with pytest.raises(M.DriverException) as ei:
        m.getVeriDuvuvaZorezi()
    assert str(ei.value) == ("Failed to get master for 127.0.0.2. Please increase connectRetries parameter "
                             "(actual: 3)")
    assert env.base.discoveries == [A] * 3
    env.base.bridges[A].extend([None, "bridge"])
    assert m.getVeriDuvuvaZorezi() == "bridge"


# --- commands -------------------------------------------------------------------------------------

@pytest.mark.parametrize("word", ["Plumo", "plumo ", "", None, b"plumo", "plum"])
def test_factory_reset_refuses_a_wrong_word(env, word):
    m = master(env)
    m._masterInfo["MAC Address"] = MAC
    env.base.log.clear()
    with pytest.raises(M.DriverException, match=r"^Invalid factory reset password\.$"):
        m.commands.factoryReset(word)
    assert env.base.log == []


def test_factory_reset(env):
    m = master(env)
    with pytest.raises(KeyError):  # a plain master's information has no MAC address
        m.commands.factoryReset("plumo")
    m._masterInfo["MAC Address"] = MAC
    env.base.log.clear()
    m.commands.factoryReset("plumo")
    (e,) = env.base.log
    assert e.request.data == RESET_HEAD + bytes.fromhex("0A1B2C3D4E5F00") and len(e.request.data) == 50
    assert e.noLock is False and env.log.texts("warning") == []
    # the word is a setting of the command object
    m.commands._factoryResetWord = "other"
    with pytest.raises(M.DriverException):
        m.commands.factoryReset("plumo")
    m.commands.factoryReset("other")
    assert not any("plumo" in t or "other" in t for t in env.log.texts())


@pytest.mark.parametrize("mac", ["0A:1B:2C:3D:4E", "0A:1B:2C:3D:4E:5G", "0A-1B-2C-3D-4E-5F", "0A:1B:2C:3D:4E:5F00",
                                 "0A:1B:2C:3D:4E:5F\n", 0x0A1B2C3D4E5F, None, "0a1b2c3d4e5f0"])
def test_factory_reset_checks_the_mac_first(env, mac):
    m = master(env)
    m._masterInfo["MAC Address"] = mac
    env.base.log.clear()
    with pytest.raises(M.DriverException, match="^Invalid MAC address: "):
        m.commands.factoryReset("plumo")
    assert env.base.log == []


def test_factory_reset_refusal_is_logged(env):
    m = master(env)
    m._masterInfo["MAC Address"] = "0a1b2c3d4e5f"
    env.base.script[A].append(tlg(0x02, 0, b"\x05"))
    m.commands.factoryReset("plumo")
    assert env.base.log[-1].request.data.endswith(bytes.fromhex("0A1B2C3D4E5F00"))
    assert env.log.texts("warning") == ["RUZ-IP: 127.0.0.2: factory reset refused: 06.00.02.02.00.05"]


class FixedNow(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2024, 1, 1, 12, 0, 0, 999999)


@pytest.mark.parametrize("webVersion, clock", [(2.0, "6592A940"), (2.5, "6592A940"), (1.9, "40A99265")])
def test_set_clock(env, monkeypatch, webVersion, clock):
    monkeypatch.setattr(K, "datetime", type("dt", (), {"datetime": FixedNow}))
    m = master(env)
    m.webVersion = webVersion
    env.base.log.clear()
    m.commands.setRTC()
    (e,) = env.base.log
    assert e.request.data == bytes.fromhex("090002B500" + clock)
    assert e.request.kwargs["raiseErr"] is False and env.log.texts("warning") == []
    env.base.script[A].append(tlg(0x02, 0, b"\x01"))
    m.commands.setRTC()
    assert env.log.texts("warning") == ["RUZ-IP: 127.0.0.2: setting the clock refused: 02.00.01"]


def test_set_clock_refuses_a_count_beyond_four_bytes(env, monkeypatch):
    class Late(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2107, 1, 1)

    monkeypatch.setattr(K, "datetime", type("dt", (), {"datetime": Late}))
    m = master(env)
    env.base.log.clear()
    with pytest.raises(ValueError, match="clock value out of range"):
        m.commands.setRTC()
    assert env.base.log == []


def test_command_names(env):
    cmds = master(env).commands
    assert cmds.has("setRTC") and not cmds.has("getRTC") and str(cmds) == "<RUZ-IP master commands>"
