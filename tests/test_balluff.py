"""Balluff BNI masters: web scraping over the three page generations, master information, command
set choice, web access and the web commands, against a real HTTP peer (tests/peers/balluff_web.py)
on 127.0.0.1 with the RUZ side stood in (tests/balluff_support.py)."""

import contextlib
import datetime
import gc
import json
import threading
import time

import pytest
import urllib3

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from balluff_support import B, close_base, registry, remove_master, skip_settling, standin_base
from framework_doubles import RecordingLogger
import netns
from peers.balluff_web import FakeBalluffWeb
from peers.http_server import Calls, Swallowing, connect_failure, error_chain, established_to, pool_waiters
from ruz_eth_support import wait_until

V1 = B.BalluffMasterCommandsV1
V2 = B.BalluffMasterCommandsV2


class HostObject:
    def __init__(self):
        self._logger = RecordingLogger()


@pytest.fixture
def host(monkeypatch):
    h = HostObject()
    monkeypatch.setattr(M.CommonDriverManager, "zoru", h)
    return h


@pytest.fixture
def base(monkeypatch, host):
    skip_settling(monkeypatch)
    b = standin_base()
    yield b
    close_base(b)


@pytest.fixture
def web():
    with FakeBalluffWeb(2016) as w:
        yield w


@pytest.fixture
def make_master(base):
    made = []

    def make(web, connect=True, options=None):
        m = B(base, web.address, options or {}, connect)
        made.append(m)
        return m
    yield make
    for m in made:
        remove_master(m)


# --- web server information over the generations ----------------------------------------------------

WEB_2016 = ["Product Name", "Product Code", "Name", "Location", "Contact", "Firmware Revision", "Hardware Revision",
            "Station name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1",
            "Link Speed Port 2", "PLC Connection"]
WEB_2013 = ["Product Name", "Product Code", "Module Description", "Module Location", "Firmware Revision",
            "Hardware Revision", "Device name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address",
            "Link Speed Port 1", "Link Speed Port 2", "PLC Connection"]
RUZ_KEYS = ["Address", "Vendor ID", "Device ID", "Vendor", "Product Name", "Product Code", "Firmware Version",
            "Stack Version"]


@pytest.mark.parametrize("generation, keys, pages, uptime, event", [
    (2016, WEB_2016, ["/"], "System Uptime", "Event"),
    (2017, WEB_2016, ["/", "/js/BniData.js"], "System uptime", "event"),
    (2013, WEB_2013, ["/", "/home.htm"], "System Uptime", "Event"),
])
def test_generations(make_master, generation, keys, pages, uptime, event):
    with FakeBalluffWeb(generation) as web:
        web.info["Product Name"] = "BNI Test"
        m = make_master(web)
        web.requests.clear()
        info = m.getMasterWebServerInfo()
        assert web.gets() == pages
    assert m._FwMode == generation
    assert list(info) == keys
    assert info["Product Name"] == ("BNI Test" if generation != 2013 else "")
    assert info["Product Code"] == "BNI004U"            # "Order Code", white space stripped
    assert info["MAC Address"] == "0A:1B:2C:3D:4E:5F" and info["PLC Connection"] == "Not connected"
    assert (m._strSysUptime, m._strEvent) == (uptime, event)
    # master info: RUZ keys in place (product name and code replaced), web keys, then the log page's
    mi = m._masterInfo
    assert list(mi) == RUZ_KEYS + [k for k in keys if k not in RUZ_KEYS] + [
        "Web Version", "System uptime secs", "Free flash space"]
    assert mi["Product Code"] == "BNI004U" and mi["Vendor ID"] == 888
    assert mi["Web Version"] == "1.10.2" and mi["System uptime secs"] == 123.456
    assert mi["Free flash space"] == "1024 kB"
    assert m.webVersion == 1.1 and type(m.commands) is V1


def test_missing_row(make_master, web):
    del web.info["Subnet Mask"]
    m = make_master(web)
    assert m.getMasterWebServerInfo() is None
    # the RUZ values plus what the log page gives without the uptime line's name, which only a
    # complete scrape sets
    assert list(m._masterInfo) == RUZ_KEYS + ["Web Version"]
    assert m._masterInfo["Product Name"] == "BNI PNT-502-105-Z015"


def test_non_utf8_bytes(make_master):
    with FakeBalluffWeb(2013) as web:
        m = make_master(web)
        # non-ASCII bytes on the root page are dropped
        web.pages["/"] = web.page("/").replace(b"Not connected", b"Not \xff\xfeconnected")
        assert m.getMasterWebServerInfo()["PLC Connection"] == "Not connected"
        # a page read strictly fails the whole scrape; UTF-8 text is kept
        web.info["Module Description"] = "d\xe9f"
        web.pages["/home.htm"] = "\r\n".join(web.home()).encode("latin-1")
        assert m.getMasterWebServerInfo() is None
        web.pages["/home.htm"] = "\r\n".join(web.home()).encode("utf-8")
        assert m.getMasterWebServerInfo()["Module Description"] == "d\xe9f"


@pytest.mark.parametrize("version, expected, cls", [
    ("1.9.1", 1.9, V1), ("1.10.0", 1.1, V1), ("2.0.3", 2.0, V2), ("2.1", 2.1, V2),
    (None, 2.1, V2),      # no version row: the revision script and SvnRev.js
])
def test_web_version_selects_commands(make_master, web, version, expected, cls):
    web.web_version = version
    m = make_master(web)
    assert m.webVersion == expected and type(m.commands) is cls
    if version is None:
        assert m._masterInfo["Web Version"] == "2.1.4711"
    names = ("clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog", "getStatus", "login",
             "logout", "reboot", "setRTC")
    if cls is V2:
        names = names[:5] + ("getRTC",) + names[5:]
    assert m.commands.getNames() == names


def test_log_page_failures_keep_earlier_entries(make_master, web):
    web.uptime_ms = "12x"
    m = make_master(web)
    mi = m._masterInfo
    assert "Web Version" in mi and "System uptime secs" not in mi and "Free flash space" not in mi


def test_master_info_is_stored_whole(make_master, web):
    # every page a refresh reads sees the cached information as it was before: never the RUZ
    # values alone, never a dict that is still being filled
    m = make_master(web)
    before = m._masterInfo
    whole = dict(before)
    seen = []
    get_html = m._getHtml

    def watching(addr, *args):
        seen.append((addr, m._masterInfo is before, dict(m._masterInfo)))
        return get_html(addr, *args)
    m._getHtml = watching
    web.info["Location"] = "Hall 9"
    after = m.getMasterInfo()
    assert [a for a, _, _ in seen] == ["/", "/log.htm"]
    assert all(same and shown == whole for _, same, shown in seen)
    assert m._masterInfo is after and after is not before and after["Location"] == "Hall 9"
    assert before == whole                                    # the old one is left as it was
    del m._getHtml

    # the same with threads: names set from the cache while another thread refreshes it
    errors = []

    def refresh():
        for _ in range(15):
            m.getMasterInfo()

    def names():
        for _ in range(60):
            try:
                m.commands.configNames(name="n")
            except Exception as e:                            # noqa: BLE001 (reported below)
                errors.append(repr(e))
    threads = [threading.Thread(target=refresh), threading.Thread(target=names)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []


def test_master_without_ruz_info_is_refused(base, web):
    base.ruzInfo = None
    with pytest.raises(M.DriverException, match="Balluff master not found at " + web.address):
        B(base, web.address, {}, True)
    assert not registry.checkMasterDriver(web.address)
    assert not registry.checkActiveMasterDriver(web.address)


@pytest.mark.parametrize("connect", [True, False])
@pytest.mark.parametrize("version, error", [("x.y", ValueError), (None, M.DriverException)])
def test_bad_web_version_undoes_construction(base, web, connect, version, error):
    web.web_version = version
    if version is None:
        web.pages["/log.htm"] = b"<html>neither a version row nor the revision script</html>"
    with pytest.raises(error):
        B(base, web.address, {}, connect)
    assert not registry.checkMasterDriver(web.address)
    assert not registry.checkActiveMasterDriver(web.address)
    assert base.telegrams[-1] == ("0500029A00", web.address)
    # nothing is left behind: the same master can be made once its web server answers
    web.web_version, web.pages = "2.0", {}
    m = B(base, web.address, {}, connect)
    assert registry.getMasterDriver(web.address) is m
    remove_master(m)


def test_refusals_and_identity(make_master, base, web):
    m = make_master(web)
    with pytest.raises(M.DriverException, match="^Master already active for %s$" % web.address):
        B(base, web.address, {}, True)
    assert m.getDriverInfo() == {"name": "Balluff", "version": "1.0.0", "build": "0001", "date": "2024/06/03"}
    assert m.getDriverVersion() == "1.0.0"


def test_scraped_names_are_escaped_in_log_lines(make_master, web, host):
    web.info["Product Name"] = "BNI\x1b[2J\x7fX"
    m = make_master(web)
    assert m._masterInfo["Product Name"] == "BNI\x1b[2J\x7fX"       # the value itself is kept
    line, = [t for t in host._logger.texts() if "master connected to" in t]
    assert line.endswith(": BNI\\x1b[2J\\x7fX") and "\x1b" not in line


def test_base_pool_is_shared(make_master, base, web):
    with FakeBalluffWeb(2016) as other:
        a = make_master(web)
        pool = base._http
        b = make_master(other)
        assert pool is not None and base._http is pool
        assert a.commands._master is a and b.commands._master is b


def test_close_closes_the_pools_connections(make_master, base, web):
    m = make_master(web)
    web.drip["/log.htm"] = 0.005          # a slow page: refreshes of three threads need connections
    threads = [threading.Thread(target=m.getMasterInfo) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(established_to(web.address)) >= 2
    base._udp = None                      # the stand-in has no RUZ socket
    gc.disable()                          # the close itself ends them, not a collection of the pools
    try:
        base.close()
        assert established_to(web.address) == []
    finally:
        gc.enable()


# --- web access -------------------------------------------------------------------------------------

def test_post_bodies_headers_and_no_redirect(make_master, web):
    m = make_master(web)
    web.requests.clear()
    r = m._postHtmlRaw("/config.htm", {"a": "x y", "b": "\xe4&"})
    m._postHtmlRaw("/config.htm", "t\xe4xt")
    m._postHtmlRaw("/config.htm", b"raw", ("us\xe9r", "p\xe4ss"))
    (_, _, h1, b1), (_, _, h2, b2), (_, _, h3, b3) = web.posts()
    assert r.status == 200 and b1 == b"a=x+y&b=%C3%A4%26" and b2 == "t\xe4xt".encode() and b3 == b"raw"
    assert "authorization" not in h1 and "content-type" not in h1 and "authorization" not in h2
    assert h3["authorization"] == "Basic " + __import__("base64").b64encode("us\xe9r:p\xe4ss".encode("latin-1")).decode()
    # a redirect is answered back, not followed (the body may hold a password)
    web.redirect["/user.htm"] = "/elsewhere"
    web.requests.clear()
    r = m._postHtmlRaw("/user.htm", {"Password": "pw"})
    assert r.status == 302 and [q[1] for q in web.requests] == ["/user.htm"]
    # credentials that cannot be encoded fail without showing them
    with pytest.raises(ValueError) as ei:
        m._postHtmlRaw("/reset", "cnf=true", ("admin", "s\u20accret"))
    assert "s\u20accret" not in repr(ei.value.args) and ei.value.__context__ is None
    with pytest.raises(ValueError):
        m._postHtmlRaw("/reset", "cnf=true", ("admin",))


def test_get_json_keeps_order_and_html_lines(make_master, web):
    m = make_master(web)
    web.pages["/x.jsn"] = b'{"b": 1, "a": {"d": 2, "c": 3}}'
    doc = m._getJson("/x.jsn")
    assert list(doc) == ["b", "a"] and list(doc["a"]) == ["d", "c"]
    web.pages["/p.htm"] = b"a\r\nb\rc\nd\xe2\x80\xa8e"
    assert m._getHtml("/p.htm") == ["a", "b", "c", "d", "e"]
    assert m._getHtml("/missing.htm") == ["<html>not found</html>"]     # the status is not examined
    web.pages["/bad.jsn"] = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        m._getJson("/bad.jsn")
    # nested deeper than any master's page: the library's error, before the decoder recurses into it
    for depth, inner, refused in [(100_000, b"[]", True), (200, b"[]", False), (201, b"[]", True),
                                  (200, b'{"a": "[[[{{{\\"]]]"}', False), (200, b'{"a": "\\\\", "b": []}', True)]:
        web.pages["/deep.jsn"] = b"[" * (depth - 1) + inner + b"]" * (depth - 1)
        if not refused:
            doc = m._getJson("/deep.jsn")
            while isinstance(doc, list) and doc:
                doc = doc[0]
            assert doc in ([], {"a": "[[[{{{\"]]]"}), depth
            continue
        with pytest.raises(M.DriverException) as ei:
            m._getJson("/deep.jsn")
        assert str(ei.value) == "Unexpected reply from %s: ValueError: JSON text nested deeper than 200 levels" % (
            m.address)
        assert type(ei.value.__cause__) is ValueError


def test_find_line_data():
    lines = ["name x", "nothing here", "name y", "<td>first</td>"]
    assert B._findLineData(lines, "name", 1, "<td>", "</td>") == "first"
    with pytest.raises(M.DriverException, match='^Identifier "other" not found$'):
        B._findLineData(lines, "other", 1, ">", "<")


# --- web commands -----------------------------------------------------------------------------------

def test_config_names(make_master, web):
    m = make_master(web)
    web.requests.clear()
    m.commands.configNames(location="Hall 3")
    m.commands.configNames("n", "l", "c")
    assert web.gets() == []                          # the cached master info is used
    bodies = [b for _, _, _, b in web.posts("/config.htm")]
    assert bodies == [b"ModuleDesc=v+Name&ModuleLoca=Hall+3&ModuleCont=v+Contact",
                      b"ModuleDesc=n&ModuleLoca=l&ModuleCont=c"]
    m._masterInfo = {}
    m.commands.configNames()
    assert "/" in web.gets()                         # read again when the cache is empty


@pytest.mark.parametrize("code, error", [
    ("1", None),
    ("2", "Login failed: Wrong password."),
    ("10", "Login failed: unknown result"),
    ("3", 'Identifier "case "3"" not found'),
])
def test_login(make_master, web, code, error):
    m = make_master(web)
    web.login_code = code
    if error is None:
        assert m.commands.login("pw") is None
    else:
        with pytest.raises(M.DriverException) as ei:
            m.commands.login("pw")
        assert str(ei.value) == error
    (_, _, headers, body), = web.posts("/user.htm")
    assert body == b"Password=pw" and "authorization" not in headers


def test_login_page_without_script_and_logout(make_master, web):
    m = make_master(web)
    web.login_page = "<html>nothing</html>"
    with pytest.raises(M.DriverException, match='^Identifier "chkDialog\\(\\)" not found$'):
        m.commands.login("pw")
    m.commands.logout()
    assert web.posts("/user.htm")[-1][3] == b"Logout=Logout"


def test_reboot(make_master, web):
    m = make_master(web)
    assert m.commands.reboot("admin", "secret") is None
    with pytest.raises(M.DriverException, match=r"^Reboot failed: Unauthorized \(401\)$"):
        m.commands.reboot("admin", "wrong")
    (_, _, h1, b1), (_, _, h2, _) = web.posts("/reset")
    assert b1 == b"cnf=true" and h1["authorization"] == web.expected_auth()


def test_credentials_are_not_kept_or_logged(make_master, web, host):
    m = make_master(web)
    m.commands.login("topsecret1")
    with pytest.raises(M.DriverException):
        m.commands.reboot("admin", "topsecret2")
    def texts(v, depth=0):
        if isinstance(v, (str, bytes)):
            yield v if isinstance(v, str) else v.decode("latin-1")
        elif isinstance(v, dict) and depth < 4:
            for k, x in v.items():
                yield from texts(k, depth + 1)
                yield from texts(x, depth + 1)
        elif isinstance(v, (list, tuple)) and depth < 4:
            for x in v:
                yield from texts(x, depth + 1)
    for obj in (m, m.commands, m.baseDrv):
        assert not any("topsecret" in t for t in texts(vars(obj)))
    assert not any("topsecret" in t for t in host._logger.texts())


@pytest.mark.parametrize("log, expected", [
    ([[5, 3, "d", 9, "m"], [6, 0, "e", 11, "n"]], [[5, "Error", "d", "SYS", "m"], [6, "Emergency", "e", "WEB_IF", "n"]]),
    ([], []),
    (["no entries"], []),
])
def test_get_log(make_master, web, log, expected):
    m = make_master(web)
    web.log = log
    assert m.commands.getLog() == expected
    web.requests.clear()
    m.commands.clearLog()
    assert web.posts("/intf.jsn")[0][3] == b"command=ClearLog"


@pytest.mark.parametrize("log, error", [
    ([[1, -1, "d", 0, "m"]], IndexError),
    ([[1, 8, "d", 0, "m"]], IndexError),
    ([[1, 0, "d", 12, "m"]], IndexError),
    ([[1, "3", "d", 0, "m"]], TypeError),
    (b"[1, 2", json.JSONDecodeError),
])
def test_get_log_malformed(make_master, web, log, error):
    m = make_master(web)
    web.pages["/log.jsn"] = log if isinstance(log, bytes) else json.dumps(log).encode()
    with pytest.raises(error):
        m.commands.getLog()


def test_get_status(make_master, web, base):
    m = make_master(web)
    assert m.numPorts == 8
    web.status[0].update(p00Led="gnst", p01Led="yest", p02Led="yest", p03Led="rdst", p04Led="gnfl",
                         p05Led="bluest", US="yest")
    s = m.commands.getStatus()
    assert list(s) == ["C/Q", "DIO", "US", "UA", "SF", "BF", "US2", "UA2"]
    assert s["C/Q"][:3] == ["IO-Link", "1", "n.C."] and s["DIO"][:3] == ["1", "> Imax", "bluest"]
    assert len(s["C/Q"]) == len(s["DIO"]) == 8 and s["C/Q"][7] == "0"
    assert (s["US"], s["UA"], s["SF"], s["BF"], s["US2"], s["UA2"]) == (
        "yellow", "OK", "No Error", "No data exchange or no config", "OK", "yellow")
    raw = m.commands.getStatus(decode=False)
    assert raw["C/Q"][:3] == ["green", "yellow", "green flashing"] and raw["DIO"][2] == "bluest"
    assert raw["BF"] == "red flashing" and len(raw["DIO"]) == 8
    del web.status[0]["p07Led"]
    with pytest.raises(KeyError):
        m.commands.getStatus()
    web.pages["/index.jsn"] = b"[]"
    with pytest.raises(IndexError):
        m.commands.getStatus()


@pytest.mark.parametrize("data, fmt, expected", [
    (b"\x00\x00\x00\x00", "%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"),
    (b"\x65\x92\xa9\x40", "%Y-%m-%d %H:%M:%S", "2024-01-01 12:00:00"),
    (b"\x00\x65\x92\xa9\x40", "%H:%M", "12:00"),
    (b"\x65\x92\xa9\x40", None, datetime.datetime(2024, 1, 1, 12, 0, 0)),
    (b"\x65\x92\xa9\x40", "", datetime.datetime(2024, 1, 1, 12, 0, 0)),
])
def test_get_rtc(make_master, web, base, data, fmt, expected):
    web.web_version = "2.0"
    m = make_master(web)
    base.rtc = data
    base.telegrams.clear()
    assert m.commands.getRTC(fmt) == expected
    assert base.telegrams == [("050002B600", web.address)]


def test_get_rtc_unexpected_answer(make_master, web, base):
    web.web_version = "2.0"
    m = make_master(web)
    base.answers[0xB6] = (None, b"\x02\x01\x00\x05", None)
    with pytest.raises(M.DriverException, match="^Unexpected response$"):
        m.commands.getRTC()


# --- a master at a bare address: its web server on port 80, in a private network namespace --------

@netns.in_netns(aliases=2)
def test_bare_address_on_port_80(base):
    with FakeBalluffWeb(2016, host="127.0.0.2", port=80) as web:
        assert web.address == "127.0.0.2"
        m = B(base, "127.0.0.2", {}, True)
        assert m._masterInfo["IP Address"] == "192.168.1.20" and type(m.commands) is V1
        assert web.gets()[0] == "/" and web.requests[0][2]["host"] == "127.0.0.2"
        remove_master(m)


# --- hostile web servers ---------------------------------------------------------------------------

@pytest.fixture
def quick_base(monkeypatch, host):
    skip_settling(monkeypatch)
    b = standin_base()
    yield b
    close_base(b)


# A read time-out longer than a starved process's pauses: a whole request may take 3 s.
SHORT_READS = 1.0


@pytest.mark.parametrize("method, page, fault, message", [
    ("GET", "/log.htm", "endless", "GET http://{}/log.htm: reply larger than 4194304 bytes"),
    ("GET", "/log.htm", "drip", "GET http://{}/log.htm: no complete reply within 3 s"),
    ("POST", "/user.htm", "endless", "POST http://{}/user.htm: reply larger than 4194304 bytes"),
    ("POST", "/user.htm", "drip", "POST http://{}/user.htm: no complete reply within 3 s"),
    # the head of the answer as well: the client reads it with its own time-out per read
    ("GET", "/log.htm", "drip head", "GET http://{}/log.htm: no complete reply within 3 s"),
    ("POST", "/user.htm", "drip head", "POST http://{}/user.htm: no complete reply within 3 s"),
])
def test_pages_are_bounded_in_size_and_time(quick_base, web, method, page, fault, message):
    m = B(quick_base, web.address, {}, True)
    if fault == "drip":
        web.drip[page] = 0.05  # each byte well within the read time-out
    elif fault == "drip head":
        web.drip_head[page] = 0.05
    else:
        web.endless.add(page)
    quick_base._httpTimeout = SHORT_READS  # the request under test only; the others at the default
    start = time.monotonic()
    with pytest.raises(M.DriverException) as ei:
        m._getHtml(page) if method == "GET" else m._postHtmlRaw(page, "x")
    assert str(ei.value) == message.format(web.address)
    assert time.monotonic() - start < 10
    # the connection went back to the pool: the next pages come as ever
    quick_base._httpTimeout = 5.0
    web.drip.clear()
    web.drip_head.clear()
    web.endless.clear()
    assert m.getMasterWebServerInfo()["Product Code"] == "BNI004U"
    remove_master(m)


@pytest.mark.parametrize("peer", ["refused", "swallowed"])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_web_server_that_cannot_be_reached(quick_base, method, peer):
    # the client's retry error, with urllib3's own reason, text and cause; a server that swallows
    # the connect ends it by the request's deadline (three read time-outs)
    with FakeBalluffWeb(2016) as web:
        m = B(quick_base, web.address, {}, True)
    quick_base._http.clear()  # the kept-alive connections' handlers outlive the server
    host, port = web.address.split(":")
    try:
        with Swallowing(host, int(port)) if peer == "swallowed" else contextlib.nullcontext():
            quick_base._httpTimeout = SHORT_READS
            start = time.monotonic()
            with pytest.raises(urllib3.exceptions.MaxRetryError) as ei:
                m._getHtml("/") if method == "GET" else m._postHtmlRaw("/reset", "x")
            assert time.monotonic() - start < 10
    finally:
        remove_master(m)
    if peer == "refused":
        assert connect_failure(ei.value) == ("NewConnectionError",
                                             "Failed to establish a new connection: [Errno 111] Connection refused",
                                             "ConnectionRefusedError", "[Errno 111] Connection refused")
    else:
        assert isinstance(ei.value.reason, urllib3.exceptions.ConnectTimeoutError)
    assert all(e.__traceback__ is not None for e in error_chain(ei.value))


def test_a_page_whose_kept_alive_connection_the_server_ended_is_read_again(make_master, web):
    # the server's idle time-out meets a poll on a kept-alive connection: the client's read retry
    # gets the page on a new connection (the information was None, 8-18 times in 400 polls); a
    # POST, which the server may have acted on, is sent once
    m = make_master(web)  # its connection stays in the pool
    web.requests.clear()
    web.drop.update({"/", "/user.htm"})
    assert m.getMasterWebServerInfo()["Product Code"] == "BNI004U"
    assert web.gets() == ["/", "/"]
    with pytest.raises(urllib3.exceptions.ProtocolError):
        m._postHtmlRaw("/user.htm", "x")
    assert len(web.posts("/user.htm")) == 1


# --- waits for a connection of the pool (three per master, all out) --------------------------------

CLOSED_WAIT = "the driver was closed while the request waited for a connection of its pool"


@pytest.fixture
def pooled(monkeypatch, host, web):
    """A master on a base driver whose web requests may take 30 s: a wait for a connection of the
    pool would last that long."""
    skip_settling(monkeypatch)
    b = standin_base(httpTimeout=30.0)
    m = B(b, web.address, {}, True)
    web.gate = threading.Event()
    yield b, m
    web.gate.set()
    remove_master(m)
    close_base(b)


def test_a_close_ends_the_waits_for_a_pooled_connection(pooled, web):
    base, m = pooled
    calls = Calls([lambda: m._getHtml("/p.htm"), lambda: m._postHtmlRaw("/config.htm", "x")] * 2 +
                  [lambda: m._getHtml("/p.htm")])
    # three hold the pool's connections at the gate, two wait for one of them
    assert wait_until(lambda: len(web.held) == 3 and pool_waiters(base._http, web.address) == 2, 10)
    base._udp = None  # the stand-in has no RUZ socket
    base.close()
    assert wait_until(lambda: len(calls.errors()) == 2, 10)
    web.gate.set()
    assert calls.join(10)
    errors = calls.errors()
    assert [type(e) for e in errors] == [M.DriverException] * 2 and all(str(e).endswith(CLOSED_WAIT) for e in errors)
    assert len(calls.outcomes) == 5 and len(web.held) == 3  # the three that had a connection ended as ever


@pytest.mark.parametrize("call", ["page", "login"])
def test_a_wait_begun_after_the_close_began_ends_with_the_librarys_error(pooled, web, call):
    # a close marks the driver closed first and closes its pool last: a call whose wait for a
    # connection began between the two met the closed pool, and raised urllib3's ClosedPoolError
    base, m = pooled
    calls = Calls([lambda: m._getHtml("/p.htm")] * 3)
    assert wait_until(lambda: len(web.held) == 3, 10)
    base._active = False  # the close's first step
    late = Calls([(lambda: m._getHtml("/p.htm")) if call == "page" else (lambda: m.commands.login("pw"))])
    assert wait_until(lambda: pool_waiters(base._http, web.address) == 1, 10)
    base._udp = None  # the stand-in has no RUZ socket
    base.close()
    assert late.join(10)
    web.gate.set()
    assert calls.join(10) and calls.errors() == []
    (error,) = late.errors()
    assert type(error) is M.DriverException and str(error).endswith(CLOSED_WAIT), repr(error)


def test_ctrl_c_ends_a_wait_for_a_pooled_connection(pooled, web):
    import signal
    base, m = pooled
    calls = Calls([lambda: m._getHtml("/p.htm")] * 3)
    assert wait_until(lambda: len(web.held) == 3, 10)

    def interrupt():
        if wait_until(lambda: pool_waiters(base._http, web.address) == 1, 10):
            # to the main thread: one handed to this thread (as a stopped process may) wakes no wait
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            m._getHtml("/p.htm")
    finally:
        signal.signal(signal.SIGINT, old)
    web.gate.set()
    assert calls.join(10) and calls.errors() == []
    assert m._getHtml("/p.htm") == ["<html>not found</html>"]  # the pool serves as before


def test_a_wait_for_a_pooled_connection_ends_after_the_time_out(monkeypatch, host, web):
    # the three with a connection get their heads a byte each 0.05 s, past their 3 s; the two
    # without one wait the request's own time-out of 1 s for it, and end with the client's error
    skip_settling(monkeypatch)
    base = standin_base(httpTimeout=1.0)
    m = B(base, web.address, {}, True)
    try:
        web.drip_head["/p.htm"] = 0.05
        calls = Calls([lambda: m._getHtml("/p.htm")] * 5)
        assert calls.join(20)
        kinds = sorted(type(e).__name__ for e in calls.errors())
        assert kinds == ["DriverException"] * 3 + ["EmptyPoolError"] * 2
    finally:
        remove_master(m)
        close_base(base)


class _Failure(Exception):
    pass


@pytest.mark.parametrize("where, error", [
    ("dropped check", KeyboardInterrupt),
    ("dropped check", _Failure),
    ("new connection log line", KeyboardInterrupt),  # a real SIGINT while a slow handler writes
])
def test_an_error_after_the_pool_handed_out_a_connection_keeps_its_count(monkeypatch, host, web, where, error):
    # the pool's wait took a connection (a kept-alive one, or an empty slot for a new one) and
    # something after it failed: the client gives the slot back, as without us, and the pool
    # serves its three connections ever after
    import logging
    import os
    import signal
    skip_settling(monkeypatch)
    # the default HTTP time-out: every request here is answered, and a short one failed them on a
    # loaded machine
    base = standin_base()
    real = urllib3.connectionpool.is_connection_dropped

    def dropped(conn):
        raise error("interrupted")

    class Slow(logging.Handler):
        def emit(self, record):
            if "Starting new" in record.getMessage():
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.2)
    log = logging.getLogger("urllib3.connectionpool")
    handler, level = Slow(), log.level
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    m = None
    try:
        m = B(base, web.address, {}, True)
        pool = base._http.connection_from_url("http://%s/" % web.address)
        if where == "new connection log line":
            base._http.clear()
            pool = base._http.connection_from_url("http://%s/" % web.address)
            log.addHandler(handler)
            log.setLevel(logging.DEBUG)
        for _ in range(3):
            if where == "dropped check":
                m._getHtml("/p.htm")  # a kept-alive connection in the pool
                monkeypatch.setattr(urllib3.connectionpool, "is_connection_dropped", dropped)
            with pytest.raises(error):
                m._getHtml("/p.htm")
            monkeypatch.setattr(urllib3.connectionpool, "is_connection_dropped", real)
        log.removeHandler(handler)
        assert pool.pool.qsize() == 3
        assert m._getHtml("/p.htm") == ["<html>not found</html>"]
    finally:
        log.removeHandler(handler)
        log.setLevel(level)
        signal.signal(signal.SIGINT, old)
        if m is not None:
            remove_master(m)
        close_base(base)


def _calls(call):
    """`call` in a thread of its own; its `outcome` whatever it returned or raised, Ctrl-C too."""
    def run():
        try:
            t.outcome = call()
        except BaseException as e:  # noqa: BLE001 - what the call raised is its outcome
            t.outcome = e
    t = threading.Thread(target=run, daemon=True)
    t.outcome = None
    t.start()
    return t


def _joined(thread, timeout):
    thread.join(timeout)
    return not thread.is_alive()


def _connecting(port, others):
    """Whether this process has a connect to `port` under way (other than from `others`)."""
    import psutil
    proc = psutil.Process()
    conns = proc.net_connections("tcp") if hasattr(proc, "net_connections") else proc.connections("tcp")
    return any(c.raddr and c.raddr.port == port and c.laddr.port not in others and c.status == psutil.CONN_SYN_SENT
               for c in conns)


def _fork_and_count(port, others):
    """Forks: how long the fork took, and how many TCP connections to `port` the child holds
    (other than `others`, local ports)."""
    import os
    import psutil
    r, w = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            proc = psutil.Process()
            conns = proc.net_connections("tcp") if hasattr(proc, "net_connections") else proc.connections("tcp")
            mine = [c for c in conns if c.raddr and c.raddr.port == port and c.laddr.port not in others]
            os.write(w, repr(len(mine)).encode())
        finally:
            os._exit(0)
    took = time.monotonic() - start
    os.close(w)
    held = int(os.read(r, 100) or b"-1")
    os.close(r)
    os.waitpid(pid, 0)
    return took, held


def test_a_fork_during_a_slow_web_connect_neither_waits_nor_leaves_the_socket(monkeypatch, host):
    # another thread's connect waits on a server that swallows it: a fork meanwhile goes on at once,
    # and the child holds no copy of the connecting socket
    skip_settling(monkeypatch)
    with FakeBalluffWeb(2016) as web:
        base = standin_base(httpTimeout=8.0)
        m = B(base, web.address, {}, True)
    base._http.clear()
    host_, port = web.address.split(":")
    try:
        swallowing = Swallowing(host_, int(port))
        with swallowing:
            fillers = {c.getsockname()[1] for c in swallowing._fillers}
            calls = _calls(lambda: m._getHtml("/p.htm"))
            assert wait_until(lambda: _connecting(int(port), fillers), 10)  # inside the connect
            took, held = _fork_and_count(int(port), fillers)
        assert _joined(calls, 30)
    finally:
        remove_master(m)
        close_base(base)
    assert (held, took < 2) == (0, True)  # seen: (1, False): the fork waited 5 s, and the child held the copy


@pytest.mark.parametrize("error", [KeyboardInterrupt, _Failure, OSError])
def test_an_interrupted_web_connect_leaves_no_open_under_way(monkeypatch, host, web, error):
    # urllib3's connect fails inside (before or after its socket is made): a later fork does not
    # wait for it
    import socket
    skip_settling(monkeypatch)
    base = standin_base(httpTimeout=2.0)
    m = B(base, web.address, {}, True)
    base._http.clear()
    uc = urllib3.util.connection
    real = {step: getattr(uc, step) for step in ("allowed_gai_family", "_set_socket_options")}
    try:
        for step in real:  # before the socket is made, after it
            def fail(*a, **k):
                raise error("x")
            setattr(uc, step, fail)
            calls = _calls(lambda: m._getHtml("/p.htm"))
            assert _joined(calls, 10) and isinstance(calls.outcome, BaseException)
            setattr(uc, step, real[step])
            assert _fork_and_count(0, set())[0] < 2
    finally:
        for step, fn in real.items():
            setattr(uc, step, fn)
        remove_master(m)
        close_base(base)


def test_ctrl_c_inside_a_swallowed_web_connect(monkeypatch, host):
    # a real SIGINT while the connect waits: it reaches the caller at once, the pool keeps its three
    # slots, and a fork afterwards goes on at once
    import signal
    skip_settling(monkeypatch)
    with FakeBalluffWeb(2016) as web:
        base = standin_base(httpTimeout=10.0)
        m = B(base, web.address, {}, True)
    base._http.clear()
    host_, port = web.address.split(":")
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        swallowing = Swallowing(host_, int(port))
        with swallowing:
            fillers = {c.getsockname()[1] for c in swallowing._fillers}

            def interrupt():
                if wait_until(lambda: _connecting(int(port), fillers), 10):
                    # to the main thread: one handed to this thread (as a stopped process may) wakes no wait
                    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            threading.Thread(target=interrupt, daemon=True).start()
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                m._getHtml("/p.htm")
            took = time.monotonic() - start
            pool = base._http.connection_from_url("http://%s/" % web.address)
            assert (pool.pool.qsize(), took < 5) == (3, True)
            assert _fork_and_count(int(port), fillers) == (pytest.approx(0, abs=2), 0)
    finally:
        signal.signal(signal.SIGINT, old)
        remove_master(m)
        close_base(base)


def test_connect_with_a_dripping_root_page(quick_base, web):
    quick_base._httpTimeout = SHORT_READS
    web.drip["/"] = 0.05
    start = time.monotonic()
    m = B(quick_base, web.address, {}, True)
    assert time.monotonic() - start < 10
    # no web server information, the log page's entries all the same
    assert m._masterInfo["Product Name"] == "BNI PNT-502-105-Z015" and m._masterInfo["Web Version"] == "1.10.2"
    remove_master(m)


def test_stray_byte_on_the_log_page(make_master, web):
    web.pages["/log.htm"] = b"<!-- \xff -->\r\n" + web.page("/log.htm")
    m = make_master(web)
    assert m._masterInfo["Web Version"] == "1.10.2" and m._masterInfo["System uptime secs"] == 123.456
    assert type(m.commands) is V1
