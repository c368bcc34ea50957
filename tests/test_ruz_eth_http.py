"""HttpBaseDriver: interfaces from options or from the host, broadcast addresses, the MAC scan,
the HTTP pool and the connection-error flags."""

import collections
import http.server
import signal
import socket
import threading
import time

import pytest
import urllib3

from netns import in_netns
from peers.http_server import Swallowing, closed_port, connect_failure, error_chain, urllib3s_own_failure
from ruz_eth_support import base_driver, lines, ruz_env  # noqa: F401 - fixture
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

H = K.HttpBaseDriver


class Http(H):
    @staticmethod
    def driverName():
        return "HTTP-T"


Addr = collections.namedtuple("Addr", "family address netmask broadcast ptp")


class FakePsutil:
    def __init__(self, table):
        self.table = table

    def net_if_addrs(self):
        return self.table


HOST_TABLE = {
    "lo": [Addr(socket.AF_INET, "127.0.0.1", "255.0.0.0", None, None),
           Addr(socket.AF_INET, "127.0.0.2", "255.0.0.0", None, None)],
    "eth0": [Addr(socket.AF_INET6, "fe80::1", "ffff:ffff:ffff:ffff::", None, None),
             Addr(socket.AF_INET, "192.168.10.7", "255.255.255.0", None, None),
             Addr(socket.AF_INET, "10.1.2.3", "255.0.0.0", "10.255.255.255", None)],
}


@pytest.mark.parametrize("addr, mask, broadcast", [
    ("192.168.10.7", "/24", "192.168.10.255"),
    ("192.168.10.7", "24", "192.168.10.255"),
    ("192.168.10.7", "255.255.255.0", "192.168.10.255"),
    ("10.1.2.3", "/8", "10.255.255.255"),
    ("192.168.10.7", "", "192.168.10.7"),
])
def test_broadcast_address(addr, mask, broadcast):
    assert H._getBroadcastIP(addr, mask) == broadcast


@pytest.mark.parametrize("addr, mask, error", [
    ("192.168.10.7", None, TypeError),
    ("192.168.10.300", "/24", ValueError),
    ("192.168.10.7", "/33", ValueError),
])
def test_broadcast_address_refused(addr, mask, error):
    with pytest.raises(error):
        H._getBroadcastIP(addr, mask)


def test_exist_lists_host_ipv4_interfaces(monkeypatch):
    monkeypatch.setattr(K, "psutil", FakePsutil(HOST_TABLE))
    (found,) = H.exist()
    assert found == [
        {"addr": "127.0.0.2", "netmask": "255.0.0.0", "broadcast": "127.255.255.255"},
        {"addr": "192.168.10.7", "netmask": "255.255.255.0", "broadcast": "192.168.10.255"},
        {"addr": "10.1.2.3", "netmask": "255.0.0.0", "broadcast": "10.255.255.255"},
    ]
    monkeypatch.setattr(K, "psutil", FakePsutil({"lo": HOST_TABLE["lo"][:1]}))
    assert H.exist("ignored") == ([],)


@pytest.mark.parametrize("options, expected", [
    ({"interfaces": "192.168.0.5"},
     [{"addr": "192.168.0.5", "netmask": "/24", "broadcast": "192.168.0.255"}]),
    ({"interfaces": ["10.1.2.3"], "netmask": "255.0.0.0"},
     [{"addr": "10.1.2.3", "netmask": "255.0.0.0", "broadcast": "10.255.255.255"}]),
    ({"interfaces": ({"addr": "10.1.2.3", "netmask": "/16", "broadcast": "1.1.1.1", "name": "x"},)},
     [{"addr": "10.1.2.3", "netmask": "/16", "broadcast": "10.1.255.255", "name": "x"}]),
])
def test_interfaces_from_options(ruz_env, options, expected):
    drv = Http()
    drv.refreshOptions(options)
    assert drv._addresses == expected
    assert len(lines(ruz_env, "debug", "using host interface")) == len(expected)
    drv.refreshOptions(options)  # unchanged: nothing logged again
    assert len(lines(ruz_env, "debug", "using host interface")) == len(expected)


@pytest.mark.parametrize("value", [None, "", []])
def test_empty_interfaces_option_takes_host_interfaces(ruz_env, monkeypatch, value):
    monkeypatch.setattr(K, "psutil", FakePsutil(HOST_TABLE))
    drv = Http()
    drv.refreshOptions({"interfaces": value, "httpTimeout": 7})
    assert [e["addr"] for e in drv._addresses] == ["127.0.0.2", "192.168.10.7", "10.1.2.3"]
    assert drv._httpTimeout == 7
    assert lines(ruz_env, "debug", "host interface found: 192.168.10.7, netmask 255.255.255.0")


def test_refused_interfaces_keep_the_old_list(ruz_env, monkeypatch):
    drv = Http()
    drv.refreshOptions({"interfaces": "10.0.0.1"})
    old = drv._addresses
    with pytest.raises(KeyError):
        drv.refreshOptions({"interfaces": [{"addr": "10.0.0.2"}]})
    with pytest.raises(ValueError):
        drv.refreshOptions({"interfaces": "10.0.0.300"})
    monkeypatch.setattr(K, "psutil", FakePsutil({}))
    with pytest.raises(M.DriverException, match=r"^RUZ-IP: failed to get interfaces \(not connected to network\)$"):
        drv.refreshOptions({"httpTimeout": 3})
    assert drv._addresses is old and drv._httpTimeout == 3


class FakeGetmac:
    def __init__(self, answers, hang=(), fail=()):
        self.answers = answers
        self.hang = set(hang)
        self.fail = set(fail)
        self.release = threading.Event()
        self.asked = []

    def get_mac_address(self, ip=None):
        self.asked.append(ip)
        if ip in self.fail:
            raise OSError("lookup failed")
        if ip in self.hang:
            self.release.wait(30)
        return self.answers.get(ip)


def test_mac_scan(monkeypatch):
    import ipaddress
    fake = FakeGetmac({"192.168.1.1": "00:02:01:aa:bb:cc", "192.168.1.2": "00:00:00:00:00:00",
                       "192.168.1.4": "00:02:01:00:00:04", "192.168.1.5": ""}, fail={"192.168.1.6"})
    monkeypatch.setattr(K, "getmac", fake)
    net = ipaddress.IPv4Address("192.168.1.0")
    assert H._checkMacs(net, []) == {}
    macs = H._checkMacs(net, range(1, 8), blacklist=["192.168.1.4"])
    assert macs == {"192.168.1.1": "00:02:01:aa:bb:cc"}
    assert sorted(fake.asked) == ["192.168.1.%d" % i for i in (1, 2, 3, 5, 6, 7)]
    for blacklist in (None, []):
        assert "192.168.1.4" in H._checkMacs(net, [4], blacklist)
    # only IPv4 address texts reach the look-up (it may hand them to system commands)
    fake.asked.clear()
    macs = {}
    for addr in ("192.168.1.1 -a", "-h", b"192.168.1.1", 3232235777, "192.168.1.1"):
        H._macThreadId(addr, macs)
    assert fake.asked == ["192.168.1.1"] and macs == {"192.168.1.1": "00:02:01:aa:bb:cc"}
    with pytest.raises(TypeError):
        H._checkMacs(3232235776, range(1, 3))
    with pytest.raises(TypeError):
        H._checkMacs("192.168.1.0", range(1, 3))


def test_mac_scan_shares_one_deadline(monkeypatch):
    import ipaddress
    hanging = ["10.0.0.%d" % i for i in range(1, 4)]
    fake = FakeGetmac({a: "00:02:01:00:00:0%s" % a[-1] for a in hanging + ["10.0.0.4"]}, hang=hanging)
    monkeypatch.setattr(K, "getmac", fake)
    start = time.monotonic()
    macs = H._checkMacs(ipaddress.IPv4Address("10.0.0.0"), range(1, 5))
    took = time.monotonic() - start
    assert 9.5 < took < 13  # three hanging look-ups share the 10 s, not 10 s each
    assert macs == {"10.0.0.4": "00:02:01:00:00:04"}
    fake.release.set()  # the late look-ups finish now: the map handed out stays as it was
    time.sleep(0.2)
    assert macs == {"10.0.0.4": "00:02:01:00:00:04"}


def test_driver_info_and_connection_flags(ruz_env):
    drv = Http()
    drv._version, drv._build, drv._datum = "1.2.3", "0042", "2024/05/17"
    assert drv.getDriverInfo() == {"name": "HTTP-T", "version": "1.2.3", "build": "0042", "date": "2024/05/17"}
    assert list(drv.getDriverInfo()) == ["name", "version", "build", "date"]
    assert drv.hasConnectionError("10.0.0.1") is False
    drv._hasConnErr["10.0.0.1"] = True
    assert drv.hasConnectionError("10.0.0.1") is True
    assert drv.hasConnectionError() is drv._hasConnErr
    assert drv.hasConnectionError("") is drv._hasConnErr
    fresh = Http(None, None, 9.5)
    assert (fresh._active, fresh._http, fresh._hasConnErr, fresh._httpTimeout, fresh._addresses) == \
        (False, None, {}, 9.5, [])


def test_http_pool_is_made_once(ruz_env):
    drv = Http()
    drv._httpTimeout = 3.5
    drv.initHttp()
    pool = drv._http
    assert isinstance(pool, urllib3.PoolManager)
    assert pool.connection_pool_kw["maxsize"] == 3 and pool.connection_pool_kw["block"] is True
    assert pool.connection_pool_kw["timeout"] == 3.5
    drv.initHttp(10)
    assert drv._http is pool and pool.connection_pool_kw["maxsize"] == 3


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"missing page" if self.path == "/nope.htm" else b"home"
        self.send_response(404 if self.path == "/nope.htm" else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers["Content-Length"])
        body = self.rfile.read(n)[::-1] + self.headers.get("X-T", "").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@in_netns()
def test_http_get_and_post(ruz_env):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    host = "127.0.0.1:%d" % server.server_address[1]
    drv = Http()
    drv._httpTimeout = 2.0
    drv.initHttp()
    assert drv.getHttp(host + "/home.htm") == b"home"
    assert drv.getHttp(host + "/nope.htm") == b"missing page"
    r = drv.postHttp(host + "/form", b"abc", {"X-T": "t"})
    assert r.status == 200 and r.data == b"cbat"
    server.shutdown()
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        drv.getHttp("127.0.0.1:1/home.htm")
    assert drv._hasConnErr == {}


REFUSED = ("NewConnectionError", "Failed to establish a new connection: [Errno 111] Connection refused",
           "ConnectionRefusedError", "[Errno 111] Connection refused")


@in_netns()
@pytest.mark.parametrize("call", ["get", "post"])
def test_a_refused_connect_is_the_clients_own_error(ruz_env, call):
    drv = Http()
    drv._httpTimeout = 2.0
    drv.initHttp()
    nobody = closed_port()
    with pytest.raises(urllib3.exceptions.MaxRetryError) as ei:
        drv.getHttp(nobody + "/home.htm") if call == "get" else drv.postHttp(nobody + "/reset", b"x", {})
    # urllib3's own text and cause, as it gives them without us; every error down the chain
    # carries the frames it was raised in
    assert connect_failure(ei.value) == urllib3s_own_failure("http://%s/home.htm" % nobody) == REFUSED
    assert all(e.__traceback__ is not None for e in error_chain(ei.value))


@in_netns()
def test_a_connect_that_is_never_answered_ends_by_the_deadline(ruz_env):
    # every attempt waits the client's time-out, the last one what is left of the request's three
    drv = Http()
    drv._httpTimeout = 0.3
    drv.initHttp()
    with Swallowing() as nobody:
        start = time.monotonic()
        with pytest.raises(urllib3.exceptions.MaxRetryError) as ei:
            drv.getHttp(nobody + "/home.htm")
        assert time.monotonic() - start < 5
    assert isinstance(ei.value.reason, urllib3.exceptions.ConnectTimeoutError)
    assert all(e.__traceback__ is not None for e in error_chain(ei.value))


class SlowPages(Pages):
    def do_GET(self):
        if self.path == "/slow.htm":
            time.sleep(1.0)
        super().do_GET()


@in_netns()
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, TimeoutError])
def test_a_one_slot_pool_keeps_its_slot_after_an_interrupted_wait(ruz_env, interrupt):
    # maxsize 1: thread A's slow request holds the only slot; the main thread's request waits for
    # it and the host's alarm interrupts that wait. Afterwards the pool has its one slot again:
    # requests one after another and side by side all work, none waits for a lost slot.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowPages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    host = "127.0.0.1:%d" % server.server_address[1]
    drv = Http()
    drv._httpTimeout = 3.0
    drv.initHttp()
    drv._http.connection_pool_kw["maxsize"] = 1
    assert drv.getHttp(host + "/home.htm") == b"home"
    pool = drv._http.connection_from_url("http://" + host)
    assert pool.pool.maxsize == 1
    got = []
    a = threading.Thread(target=lambda: got.append(drv.getHttp(host + "/slow.htm")))
    a.start()
    time.sleep(0.2)

    def alarm(signum, frame):
        raise interrupt("alarm")
    old = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        with pytest.raises(interrupt, match="alarm"):
            drv.getHttp(host + "/home.htm")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    a.join(10)
    assert got == [b"home"]
    t0 = time.monotonic()
    for _ in range(3):
        assert drv.getHttp(host + "/home.htm") == b"home"
    side = []
    ts = [threading.Thread(target=lambda: side.append(drv.getHttp(host + "/home.htm"))) for _ in range(3)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(15)
    took = time.monotonic() - t0
    server.shutdown()
    assert side == [b"home"] * 3 and took < 2.0, (side, took)
    assert pool.pool.qsize() == 1


@in_netns()
def test_a_one_slot_pools_waiter_ends_when_the_driver_closes(ruz_env):
    # maxsize 1: A's slow request holds the slot, B waits for it; the driver closes. B ends within a
    # second with the close named, A's request ends, and nothing hangs.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowPages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    host = "127.0.0.1:%d" % server.server_address[1]
    drv = base_driver()   # a real RUZ Ethernet base driver: active, its close clears its web pool
    drv._httpTimeout = 3.0
    drv.initHttp()
    drv._http.connection_pool_kw["maxsize"] = 1
    assert drv.getHttp(host + "/home.htm") == b"home"
    out = {}

    def run(name, page):
        try:
            out[name] = drv.getHttp(host + page)
        except BaseException as e:  # noqa: BLE001
            out[name] = e
        out[name + " at"] = time.monotonic()
    a = threading.Thread(target=run, args=("a", "/slow.htm"))
    b = threading.Thread(target=run, args=("b", "/home.htm"))
    a.start()
    time.sleep(0.2)
    b.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    drv.close()
    a.join(10)
    b.join(10)
    server.shutdown()
    assert not a.is_alive() and not b.is_alive()
    assert isinstance(out["b"], Exception) and "closed while the request waited" in str(out["b"]), \
        (out, getattr(drv, "_active", "missing"), repr(out["b"].__context__))
    assert out["b at"] - t0 < 1.0, out["b at"] - t0
