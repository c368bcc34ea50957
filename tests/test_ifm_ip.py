"""ifm Ethernet masters against a fake ifm master on 127.0.0.1 (a free port, which the master
address may carry): the base driver and its HTTP transport, the master driver's connect and
disconnect bookkeeping, and every master operation as the requests it sends."""

import gc
import json
import re
import sys
import threading
import time

import pytest
import urllib3

from framework_doubles import RecordingLogger
from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ifm_master import (COM_ERROR, DI, DO, INACTIVE, IOLINK, NO_DEVICE, OPERATE, PREOPERATE, Device,
                              HttpIfmMaster, IfmModel, Port, closed_port)
from peers.http_server import Calls, Swallowing, connect_failure, error_chain, established_to, pool_waiters
from ruz_eth_support import wait_until

D = K.DavaVodoriDadizi
Mode = D.Mode
IB = K.IfmIpBaseDriver
IM = K.IfmIpMasterDriver
reg = K.DoriDeruRivido.commonDrivers


@pytest.fixture
def host(monkeypatch):
    h = Host(logger=RecordingLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", h)
    yield h
    if reg.checkBaseDriverActive(IB):
        reg.getBaseDriver(IB).close()


@pytest.fixture
def base(host):
    # short time-out: a closed port fails at once (so do the client's retries of its connect)
    return IB(options={"interfaces": "127.0.0.1", "httpTimeout": 2.0})


def ports(*modes, device=True):
    return [Port(m, Device() if device and m == IOLINK else None) for m in modes]


@pytest.fixture
def model():
    return IfmModel(ports(IOLINK, DI, IOLINK, INACTIVE))


@pytest.fixture
def fake(model):
    with HttpIfmMaster(model) as f:
        yield f


@pytest.fixture
def master(base, fake):
    m = base.connect(fake.address)
    fake.model.requests.clear()
    return m


def sent(model):
    """(adr, data) of each request the master got."""
    return [(r["adr"], r.get("data")) for r in model.requests]


# --- base driver ---------------------------------------------------------------------------------

def test_one_base_driver_at_a_time(host):
    first = IB(options={"interfaces": "127.0.0.1"})
    with pytest.raises(M.DriverException, match=r"^ifm-IP already active\.$"):
        IB(options={"interfaces": "127.0.0.1"})
    assert first.isValid() and reg.getBaseDriver(IB) is first
    first.close()
    second = IB(options={"interfaces": "127.0.0.1"})
    assert second.isValid() and reg.getBaseDriver(IB) is second


def test_close_closes_the_pools_connections(base, fake):
    # replies that take a while: requests of four threads at once need connections of their own
    fake.drip = 0.02
    threads = [threading.Thread(target=base._sendRcv, args=(fake.address, '{"code":"request"}')) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(established_to(fake.address)) >= 2
    gc.disable()  # the close itself ends them, not a collection of the pools
    try:
        base.close()
        assert established_to(fake.address) == []
    finally:
        gc.enable()


def test_ctrl_c_inside_the_close_of_the_pool_reaches_the_caller(base, fake, monkeypatch):
    # The signal lands as the client's helper empties a connection pool (its close's, or its
    # finaliser's, which the pools let go no longer run): it must reach the caller of close(), not
    # vanish in a collector's callback, and the close must still end everything.
    import os
    import signal
    import urllib3.connectionpool as cp
    if not hasattr(cp, "_close_pool_connections"):
        pytest.skip("this urllib3 (before 1.26.16) closes no pool in a finaliser")
    real = cp._close_pool_connections
    hits = []

    def interrupted(queue):
        if not hits:
            hits.append(1)
            os.kill(os.getpid(), signal.SIGINT)
        return real(queue)
    monkeypatch.setattr(cp, "_close_pool_connections", interrupted)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        base._sendRcv(fake.address, '{"code":"request"}')
        gc.disable()
        try:
            with pytest.raises(KeyboardInterrupt):
                base.close()
        finally:
            gc.enable()
    finally:
        signal.signal(signal.SIGINT, old)
    assert hits
    assert not reg.checkBaseDriverActive(IB)
    assert established_to(fake.address) == []


def test_a_refused_driver_never_unregisters_the_active_one(host):
    first = IB(options={"interfaces": "127.0.0.1"})
    refused = IB.__new__(IB)
    with pytest.raises(M.DriverException):
        refused.__init__(options={"interfaces": "127.0.0.1"})
    assert refused._active is False
    refused.__del__()
    del refused
    assert reg.getBaseDriver(IB) is first and first.isValid()


def test_construction_state_and_options(host):
    b = IB(options={"interfaces": ["127.0.0.1", {"addr": "10.1.2.3", "netmask": "255.255.0.0"}],
                    "httpTimeout": 2.5})
    assert b._discoverRetries == 3 and b._hasConnErr == {}
    assert [(e["addr"], e["netmask"], str(e["broadcast"])) for e in b._addresses] == [
        ("127.0.0.1", "/24", "127.0.0.255"), ("10.1.2.3", "255.255.0.0", "10.1.255.255")]
    info = b.getDriverInfo()
    assert list(info) == ["name", "version", "build", "date"] and info["name"] == "ifm-IP"
    assert len(info["version"].split(".")) == 3 and len(info["build"]) == 4 and info["date"][4] == "/"
    assert b._http.connection_pool_kw["timeout"] == 2.5 and b._http.connection_pool_kw["maxsize"] == 10
    b.refreshOptions({"httpTimeout": 7.0, "interfaces": "127.0.0.1"})
    assert b._httpTimeout == 7.0 and b._http.connection_pool_kw["timeout"] == 2.5


def test_default_time_out(host, monkeypatch):
    b = IB(options={"interfaces": "127.0.0.1"})
    assert b._httpTimeout == 10.0 and b._http.connection_pool_kw["timeout"] == 10.0


def test_type_queries_without_instance():
    assert IB.driverName() == "ifm-IP" and IB.getMasterDriverType() is IM
    assert IM.driverName() == "ifm-IP" and IM.getBaseDriverType() is IB and IM.getDriverType() is K.IfmIp
    assert IM.getMinEventCheckPeriod() == 0


# --- the HTTP transport --------------------------------------------------------------------------

def test_send_posts_to_the_root_and_returns_the_body_unchanged(base, fake):
    fake.body = b'{"code": 200, "x": "\xc3\xa4"}'
    assert base._sendRcv(fake.address, '{"code":"request"}') == fake.body
    assert fake.paths == ["/"] and base.hasConnectionError(fake.address) is False


def test_http_404_and_closed_port(base, fake):
    fake.status = 404
    with pytest.raises(M.DriverException) as ei:
        base._sendRcv(fake.address, "{}")
    assert str(ei.value) == "Failed to read request for %s: 404" % fake.address
    assert base.hasConnectionError(fake.address) is False
    nobody = closed_port()
    with pytest.raises(urllib3.exceptions.MaxRetryError) as ei:
        base._sendRcv(nobody, "{}")
    assert base.hasConnectionError(nobody) is True
    assert base.hasConnectionError() == {fake.address: False, nobody: True}
    # urllib3's own text and cause, each error down the chain with the frames it was raised in
    assert connect_failure(ei.value) == ("NewConnectionError",
                                         "Failed to establish a new connection: [Errno 111] Connection refused",
                                         "ConnectionRefusedError", "[Errno 111] Connection refused")
    assert all(e.__traceback__ is not None for e in error_chain(ei.value))


def test_a_request_whose_kept_alive_connection_the_master_ended_is_sent_once(base, fake):
    # the master ends a kept-alive connection as a request comes (its idle time-out): the client
    # sends a POST again only when it never reached the master, so a write is made once; the
    # master is not taken for unreachable
    tree = '{"code":"request","cid":-1,"adr":"gettree"}'
    base._sendRcv(fake.address, tree)  # its connection stays in the pool
    fake.drop = 1
    with pytest.raises(urllib3.exceptions.ProtocolError):
        base._sendRcv(fake.address, tree)
    assert fake.posts == 2 and base.hasConnectionError(fake.address) is False
    assert json.loads(base._sendRcv(fake.address, tree))["code"] == 200


def test_a_master_that_swallows_the_connect_is_unreachable(host):
    # each attempt waits the client's time-out (0.3 s), until the request's three are over: the
    # client's retry error, the master marked unreachable
    b = IB(options={"interfaces": "127.0.0.1", "httpTimeout": 0.3})
    with Swallowing() as nobody:
        start = time.monotonic()
        with pytest.raises(urllib3.exceptions.MaxRetryError) as ei:
            b._sendRcv(nobody, "{}")
        assert time.monotonic() - start < 5
    # urllib3's own text and cause, the time-out the deadline left it in milliseconds
    reason = ei.value.reason
    assert isinstance(reason, urllib3.exceptions.ConnectTimeoutError)
    assert re.search(r"\(connect timeout=0\.\d{1,3}\)", str(reason)), str(reason)
    assert isinstance(reason.__cause__ or reason.__context__, TimeoutError)
    assert b.hasConnectionError(nobody) is True
    assert all(e.__traceback__ is not None for e in error_chain(ei.value))


@pytest.mark.parametrize("end", ["close", "ctrl-c", "time-out"])
def test_a_wait_for_a_pooled_connection_ends(host, fake, end):
    # ten requests hold the pool's ten connections: the eleventh waits for one until the driver
    # closes, a Ctrl-C, or its own time-out (1 s; the ten get their heads too slowly for their 3 s)
    import os
    import signal
    b = IB(options={"interfaces": "127.0.0.1", "httpTimeout": 1.0 if end == "time-out" else 30.0})
    tree = '{"code":"request","cid":-1,"adr":"gettree"}'
    if end == "time-out":
        fake.drip_head = 0.05
    else:
        fake.gate = threading.Event()
    calls = Calls([lambda: b._sendRcv(fake.address, tree)] * 10)

    def waiting():
        return pool_waiters(b._http, fake.address) == 1

    def end_the_wait():
        if wait_until(waiting, 10):
            # to the main thread: one handed to this thread (as a stopped process may) wakes no wait
            b.close() if end == "close" else signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        assert wait_until(lambda: fake.posts == 10, 10)
        if end != "time-out":
            threading.Thread(target=end_the_wait, daemon=True).start()
        expected = {"close": M.DriverException, "ctrl-c": KeyboardInterrupt,
                    "time-out": urllib3.exceptions.EmptyPoolError}[end]
        with pytest.raises(expected) as ei:
            b._sendRcv(fake.address, tree)
    finally:
        signal.signal(signal.SIGINT, old)
        if fake.gate:
            fake.gate.set()
        assert calls.join(10)
    if end == "close":
        assert str(ei.value) == ("Failed to read request for %s: the driver was closed while the request waited "
                                 "for a connection of its pool" % fake.address)
    # the ten end as ever; the master was never found unreachable
    assert fake.posts == 10 and b.hasConnectionError(fake.address) is False
    assert len(calls.errors()) == (10 if end == "time-out" else 0)
    if end == "ctrl-c":
        fake.gate = None
        assert json.loads(b._sendRcv(fake.address, tree))["code"] == 200  # the pool serves as before
    b.close()


def test_connection_error_flag_clears_on_the_next_answer(base, model):
    with HttpIfmMaster(model) as f:
        address = f.address
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        base._sendRcv(address, "{}")
    assert base.hasConnectionError(address)
    host, port = address.split(":")
    with HttpIfmMaster(model, host, int(port)) as f:
        base._sendRcv(address, '{"code":"request","cid":-1,"adr":"gettree"}')
    assert base.hasConnectionError(address) is False


def test_redirects_are_not_followed(base, model, fake):
    with HttpIfmMaster(IfmModel()) as other:
        fake.redirect = "http://%s/" % other.address
        with pytest.raises(M.DriverException, match=r": 307$"):
            base._sendRcv(fake.address, '{"auth":"secret"}')
        assert other.posts == 0


def test_a_reply_cut_short_is_no_answer(base, fake):
    # the connection closes before the announced length came: the client's error on every
    # version (1.26 gave what came as the whole reply)
    fake.body = b'{"code": 200, "data": {"value": 1}}'
    fake.length = len(fake.body) + 10
    with pytest.raises(urllib3.exceptions.ProtocolError):
        base._sendRcv(fake.address, "{}")
    fake.body = fake.length = None
    assert json.loads(base._sendRcv(fake.address, '{"code":"request","cid":-1,"adr":"gettree"}'))["code"] == 200


def test_reply_size_is_capped(base, fake):
    fake.body = b" " * (16 * 2**20 + 1)
    with pytest.raises(M.DriverException, match="reply longer than"):
        base._sendRcv(fake.address, "{}")
    assert base.hasConnectionError(fake.address) is False
    # the pool stays usable: the refused reply's connection went back closed
    fake.body = None
    for _ in range(12):
        assert json.loads(base._sendRcv(fake.address, '{"code":"request","cid":-1,"adr":"gettree"}'))["code"] == 200


@pytest.mark.parametrize("address", [
    "example.com", "127.0.0.1/x", "user@127.0.0.1", "127.0.0.1:80/x", "127.0.0.1:0", "127.0.0.1:65536",
    "127.0.0.01", "256.1.1.1", "1.2.3", "1.2.3.4.5", "127.0.0.1:", ":80", "127.0.0.1:8 0", "[::1]", "",
])
def test_master_address_must_be_an_ipv4_literal(base, address):
    with pytest.raises(ValueError, match="Invalid master address"):
        base._sendRcv(address, "{}")
    assert base.hasConnectionError() == {}


def test_address_of_another_type(base):
    with pytest.raises(TypeError):
        base._sendRcv(b"127.0.0.1", "{}")


def test_requests_run_in_parallel_without_the_lock(base, fake):
    with base._threadLock:  # as during a discovery
        assert base._getTlgValue(fake.address, "deviceinfo/vendor/getdata", None) == "ifm electronic gmbh"
    errors = []

    def work():
        try:
            for _ in range(10):
                base._getTlgValue(fake.address, "deviceinfo/productcode/getdata", None)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and len(fake.model.requests) == 121


def test_blink_and_tree(base, fake):
    # the figures of an address live as long as the process: an earlier fake may have had this one
    before = base._getStat(fake.address, -1).receiveDuration.count
    assert base.discoveryBlink(fake.address) is None
    assert fake.model.blinks == 1 and fake.model.adrs() == ["firmware/signal"]
    tree = base._getTree(fake.address, None)
    assert tree["identifier"] == "ifm master" and len(tree["subs"]) == 4
    view = base._getStat(fake.address, -1)
    assert view.receiveDuration.count == before + 1


def test_base_master_info(base, fake):
    info = base.getMasterInfo(fake.address, None)
    assert info["Address"] == fake.address and info["Product Name"] == info["Product Code"] == "AL1350"
    assert len(fake.model.requests) == 7


# --- master driver: connect and disconnect -------------------------------------------------------

def test_connect_reads_info_counts_ports_and_registers(master, fake, host):
    assert master.connected() is True
    assert master.numPorts == 4
    assert master._portModes == [Mode.OPERATE, Mode.SIO_INPUT, Mode.OPERATE, Mode.INACTIVE]
    assert master._portsActivated == [True, False, True, False]
    assert master._status == [0] * 4 and master._inspLevels == [None] * 4
    assert master._commThreadLock is master.baseDrv._threadLock is not master._threadLock
    assert isinstance(master.commands, K.IfmMasterDriver.IfmMasterCommands)
    assert master.commands.getNames() == ("discoveryBlink",)
    assert master._eventCheckPeriod == 0 and master._eventTimer is None
    assert reg.getMasterDriver(fake.address) is master and reg.getActiveMasterDriver(fake.address) is master
    assert master.stat.masterConnectDuration.count == 1
    texts = host._logger.texts()
    assert "%s: 4 ports detected" % fake.address in texts
    assert 'ifm-IP master connected to "%s": AL1350, S/N: 000174210147' % fake.address in texts


def test_construct_without_connect_still_reads_and_probes(base, fake):
    m = base.getMaster(fake.address)
    adrs = fake.model.adrs()
    assert adrs[:7] == ["deviceinfo/%s/getdata" % k for k in ("productcode", "serialnumber", "swrevision",
                                                              "bootloaderrevision", "hwrevision", "vendor",
                                                              "devicefamily")]
    assert adrs[7:] == ["/iolinkmaster/port[%d]/mode/getdata" % p for p in range(1, 6)]
    assert m.connected() is False and m.numPorts == 4
    assert reg.getMasterDriver(fake.address) is m and not reg.checkActiveMasterDriver(fake.address)
    # reconnect: information again, no probe
    fake.model.requests.clear()
    m.connect()
    assert len(fake.model.requests) == 7 and m.connected()


@pytest.mark.parametrize("failing", ["_connectStat", "addActiveMasterDriver"])
def test_failed_connect_step_takes_the_registration_back(base, fake, failing):
    m = base.getMaster(fake.address)

    def fail(*a):
        raise OSError("broken " + failing)

    with pytest.MonkeyPatch.context() as patch:
        if failing == "addActiveMasterDriver":
            # the registry raises with the master registered all the same
            real_add = M.CommonDriverManager.addActiveMasterDriver
            patch.setattr(M.CommonDriverManager, failing, lambda self, *a: real_add(self, *a) or fail())
        else:
            patch.setattr(m, failing, fail, raising=False)
        with pytest.raises(OSError, match="^broken "):
            m.connect()
    assert not m.connected() and not reg.checkActiveMasterDriver(fake.address)
    m.connect()
    assert m.connected() and reg.getActiveMasterDriver(fake.address) is m
    m.disconnect()


def test_second_driver_for_an_address_sends_nothing(master, fake, base):
    with pytest.raises(M.DriverException, match='ifm-IP master already active for "%s"' % fake.address):
        base.getMaster(fake.address)
    assert fake.model.requests == []


def test_connect_and_disconnect_twice(master, fake):
    with pytest.raises(M.DriverException, match=r"^Master %s already connected\.$" % fake.address):
        master.connect()
    assert fake.model.requests == []
    master.disconnect()
    assert not master.connected() and not reg.checkActiveMasterDriver(fake.address)
    with pytest.raises(M.DriverException, match=r"^Master %s already disconnected\.$" % fake.address):
        master.disconnect()
    master.disconnect(removeDriverOrigin=True)
    assert fake.model.requests == []


def test_disconnect_refused_with_devices_unless_forced(master, fake, host):
    dev = K.IfmIp(master, 0, Host())
    dev.connect()
    with pytest.raises(M.DeruvozaException, match="has active connections to devices"):
        master.disconnect()
    assert master.connected() and dev.connected()
    master.disconnect(force=True)
    assert not dev.connected() and not master.connected()


def test_disconnect_port_mode_option_is_logged_not_raised(master, host):
    master.disconnect({"disconnectPortMode": "inactive"})
    assert not master.connected()
    assert any(t in ("NotImplementedError",) for t in host._logger.texts("info"))


@pytest.mark.parametrize("case", ["unreachable", "http error", "failed reply", "probe"])
def test_failed_connect_leaves_nothing_active(base, model, case):
    if case == "unreachable":
        address = closed_port()
    else:
        fake = HttpIfmMaster(model).start()
        address = fake.address
        if case == "http error":
            fake.status = 500
        elif case == "failed reply":
            model.fail["deviceinfo/vendor/getdata"] = {"code": 531, "error": "8000"}
        else:
            model.fail["/iolinkmaster/port[1]/mode/getdata"] = {"code": 400}
    try:
        exc = {"unreachable": urllib3.exceptions.MaxRetryError, "http error": M.DriverException,
               "failed reply": M.IOLinkException, "probe": M.MasterMalfunctionException}[case]
        with pytest.raises(exc):
            base.connect(address)
        assert not reg.checkMasterDriver(address) and not reg.checkActiveMasterDriver(address)
        assert base.hasConnectionError(address) is (case == "unreachable")
    finally:
        if case != "unreachable":
            fake.stop()


def test_status_answers_and_connection_error(master, fake):
    assert master.getStatusEventAvailable() is False and master.getStatusEventAvailable(99) is False
    assert master.getStatusPdInvalid(0) is False and master._getWrongDeviceInfo(42) is None
    assert master.hasConnectionError() is False
    with pytest.raises(M.DriverException, match="Events not supported by this master"):
        master.eventCheckPeriod = 1.0
    assert fake.model.requests == []


def test_two_masters_share_the_transport(base):
    m1, m2 = IfmModel(ports(IOLINK)), IfmModel(ports(IOLINK, IOLINK))
    with HttpIfmMaster(m1) as f1, HttpIfmMaster(m2) as f2:
        a, b = base.connect(f1.address), base.connect(f2.address)
        assert (a.numPorts, b.numPorts) == (1, 2)
        m1.requests.clear()
        m2.requests.clear()
        a.getPortMode(0)
        b.getPortMode(1)
        assert m1.adrs() == ["/iolinkmaster/port[1]/mode/getdata"]
        assert m2.adrs() == ["/iolinkmaster/port[2]/mode/getdata"]
        assert a._commThreadLock is b._commThreadLock is base._threadLock


def test_get_master_with_a_bridge(base, fake):
    bridge = base._genMasterBridge(fake.address, None, 310, 0, None, "ifm", "AL1350", "AL1350", "1", "2")
    m = base.getMaster(bridge)
    assert m.address == fake.address and not m.connected()


# --- master operations: the requests -------------------------------------------------------------

def test_paths_are_one_based():
    assert K.IfmMasterDriver._getPortAdr(0) == "/iolinkmaster/port[1]/"
    assert K.IfmMasterDriver._getPortAdr(7) == "/iolinkmaster/port[8]/"
    assert K.IfmMasterDriver._getDevAdr(2) == "/iolinkmaster/port[3]/iolinkdevice/"


def test_isdu_read_and_write_requests(master, model):
    view = master._getStat(0)
    before = view.receiveDuration.count
    dev = model.ports[0].device
    dev.params[(64, 1)] = bytes.fromhex("0A0B")
    assert master.read(0, 64, 1) == b"\x0a\x0b"
    assert master.write(0, 64, 1, b"\x0a\xff", None) == 0
    assert dev.params[(64, 1)] == b"\x0a\xff"
    dev.params[(65, 0)] = b""
    assert master.read(0, 65) == b""
    assert sent(model) == [
        ("/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic", {"index": 64, "subindex": 1}),
        ("/iolinkmaster/port[1]/iolinkdevice/iolwriteacyclic", {"index": 64, "subindex": 1, "value": "0aff"}),
        ("/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic", {"index": 65, "subindex": 0})]
    assert view.receiveDuration.count == before + 3
    assert '"data":{"index":64,"subindex":1,"value":"0aff"}' in json.dumps(model.requests[1], separators=(",", ":"))


def test_isdu_error_reaches_the_caller(master, model):
    with pytest.raises(M.IOLinkException) as ei:
        master.read(0, 99)
    assert ei.value.code == 0x8011
    model.error_prefix = ""
    with pytest.raises(M.IOLinkException) as ei:
        master.read(2, 99)
    assert ei.value.code == 0x8011


@pytest.mark.parametrize("index", ["16", 16.0, "1,\"x\":2", None])
def test_isdu_numbers_must_be_integers(master, model, index):
    with pytest.raises(TypeError):
        master.read(0, index)
    assert model.requests == []


def test_process_data_requests(master, model):
    dev = model.ports[2].device
    dev.pdin = b"\x12\x34"
    dev.pdout = b"\x56"
    stat = master._getStat(2)
    before = stat.receiveDuration.count
    assert master.readProcessData(2, stat) == b"\x12\x34"
    assert master.getWriteProcessData(2, stat) == b"\x56"
    assert master.writeProcessData(2, b"\x01\x02", stat) == 0
    assert dev.pdout == b"\x01\x02"
    assert master.transferProcessData(2, b"\x07", None) == b"\x12\x34"
    assert dev.pdout == b"\x07"
    assert sent(model) == [
        ("/iolinkmaster/port[3]/iolinkdevice/pdin/getdata", None),
        ("/iolinkmaster/port[3]/iolinkdevice/pdout/getdata", None),
        ("/iolinkmaster/port[3]/iolinkdevice/pdout/setdata", {"newvalue": "0102"}),
        ("/iolinkmaster/port[3]/iolinkdevice/pdin/getdata", None),
        ("/iolinkmaster/port[3]/iolinkdevice/pdout/setdata", {"newvalue": "07"})]
    assert stat.receiveDuration.count == before + 3


def test_transfer_does_not_write_when_the_read_fails(master, model):
    model.fail["/iolinkmaster/port[1]/iolinkdevice/pdin/getdata"] = {"code": 530}
    with pytest.raises(M.DriverException, match=r"The requested data is invalid \(530\)"):
        master.transferProcessData(0, b"\x01", None)
    assert [a for a, _ in sent(model)] == ["/iolinkmaster/port[1]/iolinkdevice/pdin/getdata"]


@pytest.mark.parametrize("value, mode", [
    (INACTIVE, Mode.INACTIVE), (DI, Mode.SIO_INPUT), (DO, Mode.SIO_OUTPUT), (IOLINK, Mode.OPERATE),
    (4, 4), (8, 8), ("3", Mode.OPERATE)])
def test_port_mode_mapping(master, model, value, mode):
    model.ports[1].mode = value
    got = master.getPortMode(1)
    assert got == mode and type(got) is type(mode)
    cfg = master.getPortConfig(1)
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes"]
    assert cfg["modeCQ"] == mode and all(v is None for k, v in cfg.items() if k != "modeCQ")
    assert master.getPortModes([1, 1]) == [mode, mode]


def test_port_configuration_is_refused(master, model):
    for call in (lambda: master.setPortConfig(0), lambda: master.setPortConfig(0, Mode.OPERATE, D.DioMode.INPUT,
                                                                               2, 1, D.DataStorageCfg.ENABLED)):
        with pytest.raises(NotImplementedError) as ei:
            call()
        assert ei.value.args == ()
    with pytest.raises(NotImplementedError):
        master.setPortModes(0, Mode.OPERATE)
    assert model.requests == []


@pytest.mark.parametrize("status, lost", [(NO_DEVICE, True), (PREOPERATE, False), (OPERATE, False),
                                          (COM_ERROR, True)])
def test_device_status(master, model, status, lost):
    model.ports[0].device.status = status
    assert master.getLostDeviceInfo(0) is lost
    assert model.adrs() == ["/iolinkmaster/port[1]/iolinkdevice/status/getdata"]


# --- port probe ----------------------------------------------------------------------------------

def test_probe_stops_at_the_first_missing_port(base):
    model = IfmModel(ports(*[IOLINK] * 8))
    with HttpIfmMaster(model) as f:
        m = base.connect(f.address)
        assert m.numPorts == 8 and len(m._portModes) == 8 and len(m._portsActivated) == 8
        assert model.adrs()[-1] == "/iolinkmaster/port[9]/mode/getdata"


def test_probe_of_16_ports_on_a_fresh_master_is_a_malfunction(base):
    model = IfmModel(ports(*[IOLINK] * 16))
    with HttpIfmMaster(model) as f:
        with pytest.raises(M.MasterMalfunctionException,
                           match=r'^ifm-IP: master malfunction detected: "AL1350" \(%s\)' % f.address):
            base.connect(f.address)


def test_probe_keeps_the_count_when_every_port_answers(master, model):
    model.ports += [Port(IOLINK) for _ in range(12)]
    master._getNumPorts()
    assert master.numPorts == 4 and len(master._portModes) == 16


def test_probe_passes_other_errors_and_keeps_the_tables(master, model):
    before = (master.numPorts, list(master._portModes))
    model.fail["/iolinkmaster/port[2]/mode/getdata"] = {"code": 531, "error": "0x8000"}
    with pytest.raises(M.IOLinkException):
        master._getNumPorts()
    model.fail = {"/iolinkmaster/port[1]/mode/getdata": {"code": 400}}
    with pytest.raises(M.MasterMalfunctionException):
        master._getNumPorts()
    assert (master.numPorts, master._portModes) == before


def test_unmapped_mode_counts_as_not_activated(master, model):
    model.ports[0].mode = 7
    master._getNumPorts()
    assert master._portModes[0] == 7 and master._portsActivated[0] is False
    assert master.getDeviceInfo(0) == {}


# --- device identification and scan --------------------------------------------------------------

def test_device_info_forms(master, model, host):
    info = master.getDeviceInfo(2)
    assert info == {"vendorName": "ifm electronic gmbh", "vendorText": "www.ifm.com", "productName": "KI6000",
                    "productId": "KI6000", "productText": "capacitive sensor", "serialNumber": "000123",
                    "hardwareRevision": "AB", "firmwareRevision": "1.4", "applicationSpecificTag": ""}
    assert master.getDeviceInfo([2]) == [info]
    assert master.getDeviceInfo() == [info, {}, info, {}]
    reads = [r["data"]["index"] for r in model.requests if r["adr"].endswith("iolreadacyclic")]
    assert reads == list(range(16, 25)) * 4


def test_device_info_index_selection(master, model, host):
    assert master.getDeviceInfo(0, 16) == {"vendorName": "ifm electronic gmbh"}
    host.indexVars = {16: {"name": "V"}, 100: {"name": "My_Param"}}
    model.ports[0].device.params[(100, 0)] = b"abc"
    model.requests.clear()
    assert master.getDeviceInfo(0, [16, 17, 100]) == {"vendorName": "ifm electronic gmbh", "My_Param": "abc"}
    assert [r["data"]["index"] for r in model.requests[1:]] == [16, 100]


def test_device_info_failures(master, model, host):
    params = model.ports[0].device.params
    del params[(17, 0)]
    info = master.getDeviceInfo(0, [16, 17, 18])
    assert info == {"vendorName": "ifm electronic gmbh", "vendorText": None, "productName": "KI6000"}
    assert "%s, port 0: read device info index 17: IO-Link error code 0x8011" % master.address in \
        host._logger.texts("debug")
    del params[(16, 0)]
    assert master.getDeviceInfo(0) == {}
    for i in range(16, 25):
        params[(i, 0)] = b""
    assert master.getDeviceInfo(0) == {}
    # content that is no UTF-8 still counts as read
    params[(17, 0)] = b"\xff\xfe"
    assert master.getDeviceInfo(0, [16, 17]) == {"vendorName": "", "vendorText": None}


def test_device_info_logger(master):
    log = RecordingLogger()
    master.getDeviceInfo(0, [16, 18], log)
    assert log.texts("rw") == ["reading index 16", "reading index 18"]


def test_get_devices(master, model, host):
    found = master.getDevices()
    assert [d[:5] for d in found] == [(master, master.address, 0, "AL1350", "AL1350"),
                                      (master, master.address, 2, "AL1350", "AL1350")]
    assert found[0][5]["productName"] == "KI6000" and found[0][6:] == (310, 0x0322)
    assert "%s port 0: device found: ifm electronic gmbh KI6000 (1.4)" % master.address in host._logger.texts()
    host._logger.lines.clear()
    assert len(master.getDevices(options={"identIndexes": [16]})) == 2
    assert "%s port 2: device found: ifm electronic gmbh 802 (None)" % master.address in host._logger.texts()


def test_get_devices_warns_for_a_port_without_identification(master, model, host):
    model.ports[2].device.params = {(0, 0): model.ports[2].device.params[(0, 0)]}
    assert [d[2] for d in master.getDevices()] == [0]
    assert "%s port 2: failed to read device." % master.address in host._logger.texts("warning")
    master._portsActivated = [False] * 4
    host._logger.lines.clear()
    assert master.getDevices() == []
    assert host._logger.texts() == ["%s: read device infos" % master.address]


# --- text form -----------------------------------------------------------------------------------

def test_text_form(master, base):
    obj = json.loads(repr(master))["DavaVodoriDadizi"]
    assert list(obj) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert obj["portInfo"] == ["OPERATE", "SIO_INPUT", "OPERATE", "INACTIVE"]
    assert obj["masterInfo"]["Product Name"] == "AL1350" and obj["connected"] is True
    master._portModes = [None, 7]
    assert json.loads(repr(master))["DavaVodoriDadizi"]["portInfo"] == ["None", "7"]
    assert repr(master).startswith('{\n    "DavaVodoriDadizi": {')
    base.close()
    assert repr(master) == '{\n    "DavaVodoriDadizi": "invalid"\n}'


def test_text_form_reads_missing_master_info(master, model):
    master._masterInfo = None
    json.loads(repr(master))
    assert len(model.requests) == 7


def test_no_streaming(master, model):
    with pytest.raises(NotImplementedError):
        master.streamProcessDataStart(0)
    assert master._pdTimer is None and not master.isStreamingActive(0)
    assert model.requests == []


def test_dripped_reply_is_bounded_as_a_whole(host, fake):
    # each byte well within the read time-out of 1 s (longer than a starved process's pauses):
    # only the deadline of the request ends it
    b = IB(options={"interfaces": "127.0.0.1", "httpTimeout": 1.0})
    fake.drip = 0.1
    start = time.monotonic()
    with pytest.raises(M.DriverException) as ei:
        b._sendRcv(fake.address, '{"code":"request","cid":-1,"adr":"gettree"}')
    assert str(ei.value) == "Failed to read request for %s: no complete reply within 3 s" % fake.address
    assert time.monotonic() - start < 10
    # the master did answer: no connection error; the next reply comes whole
    assert b.hasConnectionError(fake.address) is False
    fake.drip = None
    assert json.loads(b._sendRcv(fake.address, '{"code":"request","cid":-1,"adr":"gettree"}'))["code"] == 200


def test_dripped_reply_head_is_bounded_as_a_whole(host, fake):
    # the status line and headers a byte every 0.05 s: the client's time-out of 1 s per read never
    # ends them, the request's deadline does, before the master has sent them whole
    b = IB(options={"interfaces": "127.0.0.1", "httpTimeout": 1.0})
    fake.drip_head = 0.05
    with pytest.raises(M.DriverException) as ei:
        b._sendRcv(fake.address, '{"code":"request","cid":-1,"adr":"gettree"}')
    assert fake.heads_dripped == 0
    assert str(ei.value) == "Failed to read request for %s: no complete reply within 3 s" % fake.address
    assert b.hasConnectionError(fake.address) is False
    fake.drip_head = None
    assert json.loads(b._sendRcv(fake.address, '{"code":"request","cid":-1,"adr":"gettree"}'))["code"] == 200


TREE = '{"code":"request","cid":-1,"adr":"gettree"}'


def _late_head(b, fake):
    # the late error keeps the client's read time-out as its context, the master stays reachable
    fake.drip_head = 0.05
    with pytest.raises(M.DriverException, match="no complete reply") as ei:
        b._sendRcv(fake.address, TREE)
    assert isinstance(ei.value.__context__, urllib3.exceptions.HTTPError)
    assert b.hasConnectionError(fake.address) is False


def _put_back_into_a_full_queue(b, fake):
    # a slot noted lost while the pool's queue holds every slot already: its put-back takes nothing
    # (the queue's Full) and the request goes on
    b._sendRcv(fake.address, TREE)
    b._http.connection_from_url("http://" + fake.address)._pool_slots = ({}, [None])
    assert json.loads(b._sendRcv(fake.address, TREE))["code"] == 200


@pytest.mark.parametrize("case", [_late_head, _put_back_into_a_full_queue], ids=lambda c: c.__name__[1:])
def test_a_failed_steps_error_outlives_the_look_ups_after_it(monkeypatch, host, fake, case):
    # before: the step's error was pending while a class or a flag was looked up, which cleared it
    # when the look-up missed the interpreter's type cache (emptied here as the client's error
    # leaves it, as a busy machine does): the late error lost its context; the queue's Full became
    # a SystemError, the import's, every time
    real = urllib3.PoolManager.urlopen

    def urlopen(*args, **kw):
        try:
            return real(*args, **kw)
        except BaseException:
            sys._clear_type_cache()
            raise
    monkeypatch.setattr(urllib3.PoolManager, "urlopen", urlopen)
    b = IB(options={"interfaces": "127.0.0.1", "httpTimeout": 1.0})
    try:
        case(b, fake)
    finally:
        b.close()


def test_interrupts_after_the_pool_handed_out_a_connection_keep_its_ten(monkeypatch, host, fake):
    # an interrupt inside the client's wait after it took a kept-alive connection (in its check
    # whether the connection dropped): the slot goes back to the pool, and it serves its ten
    b = IB(options={"interfaces": "127.0.0.1", "httpTimeout": 0.5})
    tree = '{"code":"request","cid":-1,"adr":"gettree"}'
    real = urllib3.connectionpool.is_connection_dropped

    def dropped(conn):
        raise KeyboardInterrupt
    try:
        for _ in range(10):
            b._sendRcv(fake.address, tree)
            monkeypatch.setattr(urllib3.connectionpool, "is_connection_dropped", dropped)
            with pytest.raises(KeyboardInterrupt):
                b._sendRcv(fake.address, tree)
            monkeypatch.setattr(urllib3.connectionpool, "is_connection_dropped", real)
        assert json.loads(b._sendRcv(fake.address, tree))["code"] == 200
    finally:
        b.close()
