"""A child made by os.fork() while masters are connected and streams write their files: however it
ends, it writes nothing of what the parent buffered and sends nothing to the parent's masters, whose
sessions and streams go on; it can open drivers of its own. Each program runs in an interpreter of
its own (tests/fork_scenarios.py), so that the child ends the way a script does. Copies and
pickles of drivers are refused, and leave the original alone."""

import copy
import gc
import http.server
import json
import os
import pickle
import socket
import subprocess
import sys
import threading
import time

import pytest

from netns import in_netns
from ruz_eth_support import ruz_env  # noqa: F401 (fixture)
from test_ruz_eth_http import Http, Pages

HERE = os.path.dirname(os.path.abspath(__file__))


def run(kind, end, path=None):
    args = [sys.executable, os.path.join(HERE, "fork_scenarios.py"), kind, end]
    if path is not None:
        args.append(str(path))
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout.strip().splitlines()[-1])
    assert report["status"] == (1 if end == "raise" else 0), r.stderr
    return report


def assert_each_line_once(report):
    assert report["headers"] == 1
    assert report["lines"] == report["rows"] + 1 == report["distinct"]


@pytest.mark.parametrize("kind, end", [
    ("sim", "exit"), ("sim", "raise"), ("sim", "end"), ("sim", "stop"), ("sim-timed", "exit"),
])
def test_child_writes_nothing_into_the_stream_file(tmp_path, kind, end):
    assert_each_line_once(run(kind, end, tmp_path / "stream.tsv"))


def test_child_opens_drivers_of_its_own(tmp_path):
    # the inherited simulation driver is registered in the parent only
    run("sim", "own", tmp_path / "stream.tsv")


@in_netns(aliases=2)
@pytest.mark.parametrize("end", ["exit", "raise", "end", "bare", "held"])
def test_child_leaves_the_ruz_ethernet_session_alone(end):
    report = run("ruz-ip", end)
    assert report["peer"] == [] and report["connected"]
    assert report["info"] == 0x0123 and report["after"][-1] == 0x9A


@in_netns(aliases=2)
@pytest.mark.parametrize("end", ["exit", "drain"])
def test_child_leaves_a_ruz_ethernet_stream_alone(tmp_path, end):
    report = run("ruz-ip-stream", end, tmp_path / "stream.tsv")
    assert report["peer"] == [] and report["connected"]
    assert_each_line_once(report)


@in_netns(aliases=3)
def test_lingering_child_leaves_the_host_port_to_the_parent():
    # a socket the child kept would stay bound to the port the parent's next driver binds
    report = run("ruz-ip-reopen", "linger")
    assert report["answered"] == report["of"]


@pytest.mark.parametrize("end", ["exit", "drain"])
def test_child_leaves_a_ruz_usb_stream_alone(tmp_path, end):
    # "drain": the child's final read of the inherited stream logged each refusal as a dropped
    # sample and read again, for good
    report = run("ruz-usb-stream", end, tmp_path / "stream.tsv")
    assert report["peer"] == []
    assert_each_line_once(report)


# --- a child that owns only its own and can always end (tests/fork_children.py) ------------------

def run_child_scenario(*args):
    r = subprocess.run([sys.executable, os.path.join(HERE, "fork_children.py"), *args], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


PARENT_TEXT = "Master belongs to the parent process: a child made by fork() must open drivers of its own"
ENDS = ["return", "exit"]


@pytest.mark.parametrize("kind", ["sim", "ruz-usb", "balluff"])
@pytest.mark.parametrize("end", ENDS)
def test_child_forked_in_an_event_callback_ends(kind, end):
    assert run_child_scenario("callback", kind, end)["status"] == 0


@in_netns(aliases=2)
@pytest.mark.parametrize("end", ENDS)
def test_child_forked_in_a_ruz_ethernet_callback_ends(end):
    assert run_child_scenario("callback", "ruz-ip", end)["status"] == 0


REFUSED = ["DriverException", PARENT_TEXT]


def assert_refused_then_closed(report, expected):
    """What takes the master's lock or talks to it is refused; the rest reads the child's copy. The
    close in the child's `finally` does not wait."""
    assert report["status"] == 0 and report["parent"]
    assert report["child"] == [expected, "closed"]


@pytest.mark.parametrize("kind, expected", [
    ("sim", {"readEvent": REFUSED, "getPortModes": "returned"}),  # the simulation's modes are the child's copy
    ("ruz-usb", {"readEvent": REFUSED, "getPortModes": REFUSED}),
    ("ifm-usb", {"readEvent": ["NotImplementedError", ""], "getPortModes": REFUSED}),  # no events on ifm
])
def test_child_refuses_inherited_masters_and_closes_without_waiting(kind, expected):
    # a thread of the parent held the master's lock at the fork
    assert_refused_then_closed(run_child_scenario("held", kind), expected)


@in_netns(aliases=2)
def test_child_refuses_inherited_ruz_ethernet_masters():
    report = run_child_scenario("held", "ruz-ip")
    # events come in with answers: with none buffered and no poll due, reading them asks nothing
    read = report["child"][0]["readEvent"]
    assert read in ("returned", REFUSED)
    assert_refused_then_closed(report, {"readEvent": read, "getPortModes": REFUSED})


@pytest.mark.parametrize("how", ["held", "opening"])
def test_child_opens_the_usb_device_the_parent_held(how):
    report = run_child_scenario("usb-reopen", "ruz-usb", how)
    assert report == {"status": 0, "child": ["returned"]}


def test_child_silences_each_stream_file_on_its_own(tmp_path):
    # one file that fails in the child leaves the others written to /dev/null there all the same
    report = run_child_scenario("files", str(tmp_path))
    assert report == {"status": 0, "child": [["/dev/null"] * 5]}


def test_child_closes_its_copies_of_keep_alive_http_connections():
    report = run_child_scenario("http", "balluff")
    assert report["sockets"] >= 1 and report["status"] == 0
    assert report["child"] == [{"targets": [None] * report["sockets"], "filenos": [-1] * report["sockets"]}]
    assert report["again"] and report["kept"]  # the parent's connection goes on


@pytest.mark.parametrize("where", ["configure", "os-open", "os-open-self"])
@pytest.mark.parametrize("kind", ["ruz-usb", "ifm-usb"])
def test_child_closes_a_port_being_opened_at_the_fork(kind, where):
    # in pyserial's os.open the descriptor is made but the port does not know it yet
    assert run_child_scenario("opening", kind, where) == {"status": 0, "child": [[]], "made": ["master"]}


@pytest.mark.parametrize("where", [[], ["socket"], ["rewrap"]])
def test_child_closes_an_http_connection_being_opened_at_the_fork(where):
    # a copy left open would hold the master's connection while the child lives (a socket copied
    # before its connect is the one the parent connects)
    assert run_child_scenario("opening", "ifm-ip", *where) == {"status": 0, "child": [[]], "made": ["info"]}


@in_netns(aliases=2)
@pytest.mark.parametrize("where", [[], ["socket"]])
def test_child_closes_the_udp_socket_being_opened_at_the_fork(where):
    # a copy left open would keep the host port bound while the child lives (a socket copied
    # before its bind is the one the parent binds)
    assert run_child_scenario("opening", "ruz-ip", *where) == {"status": 0, "child": [[]], "made": ["base"]}


@pytest.mark.parametrize("kind", ["ruz-usb", "ifm-usb"])
def test_child_closes_a_port_being_closed_at_the_fork(kind):
    # the port's descriptor and pyserial's four pipes have left the port object, not yet closed
    report = run_child_scenario("closing", kind)
    assert report == {"status": 0, "child": [[]], "held": 5, "parent": []}


@in_netns(aliases=2)
def test_child_closes_the_udp_socket_being_closed_at_the_fork():
    # a copy left open would keep the host port bound while the child lives
    report = run_child_scenario("closing", "ruz-ip")
    assert report == {"status": 0, "child": [[]], "held": 1, "parent": []}


def test_child_closes_a_web_connection_being_closed_at_the_fork():
    # the driver's close closes its pool's kept-alive connection; a copy left open would hold the
    # master's connection while the child lives
    report = run_child_scenario("closing", "ifm-ip")
    assert report == {"status": 0, "child": [[]], "held": 1, "parent": []}


def test_fork_goes_on_while_a_port_open_waits_for_it():
    # the fork's wait for the open is bounded: the child may then hold the device, but both end
    report = run_child_scenario("opening", "ruz-usb", "os-open-stuck")
    assert report["status"] == 0 and report["made"] == ["master"]


def test_fork_goes_on_while_a_port_close_waits_for_it():
    # the same bound for a close: the child may then hold the port's descriptors, but both end and
    # the parent's close completes
    report = run_child_scenario("closing", "ruz-usb", "stuck")
    assert report["status"] == 0 and report["parent"] == []


@pytest.mark.parametrize("when, expected", [
    ("before", {"hook": "ran"}),           # the forking thread's own close, in its fork's window
    ("after_in_parent", {"hook": "ran"}),
    ("interrupted", {"hook": None, "close": "KeyboardInterrupt"}),  # a close ended by Ctrl-C
])
def test_fork_waits_for_no_close_that_cannot_end_before_it(when, expected):
    # the wait's bound is 5 s; a fork with nothing to wait for takes milliseconds
    r = subprocess.run([sys.executable, os.path.join(HERE, "fork_own_close.py"), when], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout.splitlines()[-1])
    assert report.pop("fork") < 2.5 and report == expected


def assert_peer_calls_refused(report):
    assert report["status"] == 0 and report["parent"]
    assert report["child"] == [{name: REFUSED for name in report["child"][0]}]
    assert report["requests"] == 0


@pytest.mark.parametrize("kind", ["ifm-ip", "balluff", "sim", "ruz-usb", "ifm-usb"])
def test_child_calls_that_would_reach_a_peer_are_refused(kind):
    # the ifm Ethernet requests and the Balluff web pages take no master lock
    assert_peer_calls_refused(run_child_scenario("refuse", kind))


@in_netns(aliases=2)
def test_child_calls_that_would_reach_a_ruz_ethernet_master_are_refused():
    assert_peer_calls_refused(run_child_scenario("refuse", "ruz-ip"))


@pytest.mark.parametrize("kind", ["sim", "ruz-usb"])
def test_child_forked_inside_a_disconnects_stream_stop_is_refused_the_stop(kind):
    # the inherited mark of the parent's stop gave the child the parent's stream table as a success
    assert run_child_scenario("stopping", kind) == {"status": 0, "child": [REFUSED]}


@in_netns(aliases=2)
def test_child_forked_inside_a_ruz_ethernet_disconnects_stream_stop_is_refused_the_stop():
    assert run_child_scenario("stopping", "ruz-ip") == {"status": 0, "child": [REFUSED]}


# --- the fork hunt: a child calls every public method of each inherited object -------------------

def bare_transport_error(outcome):
    """A socket's or port's own error: a call that went on to a descriptor of the parent's (or
    hung: the child's alarm)."""
    if outcome == "returned":
        return False
    kind, text = outcome
    return kind in ("OSError", "TimeoutError", "ConnectionError", "BrokenPipeError", "SerialException") or (
        kind == "ValueError" and "file descriptor" in text)


def assert_nothing_reached(report):
    """No call of the child reached the master's peer, none met a descriptor of the parent's, and
    the parent's master goes on. (The Balluff master's RUZ side is a stand-in in the process: what
    it was asked is no request to a peer.)"""
    calls = report["calls"]
    assert report["status"] == 0 and report["parent"] and len(calls) > 100
    assert {c: v["requests"] for c, v in calls.items() if v["requests"]} == {}
    assert {c: v["outcome"] for c, v in calls.items() if bare_transport_error(v["outcome"])} == {}


@pytest.mark.parametrize("kind", ["sim", "ruz-usb", "balluff", "ifm-ip", "ifm-usb"])
def test_fork_hunt(kind):
    assert_nothing_reached(run_child_scenario("hunt", kind))


@in_netns(aliases=2)
def test_fork_hunt_ruz_ethernet():
    assert_nothing_reached(run_child_scenario("hunt", "ruz-ip"))


# --- copies and pickles of drivers ------------------------------------------------------------------

COPIERS = {"copy": copy.copy, "deepcopy": copy.deepcopy}
COPIERS.update({"pickle%d" % p: (lambda x, p=p: pickle.dumps(x, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)})


def refuse_copies_then_use(monkeypatch, kind):
    """Every driver object of the kind refuses every copier with TypeError; the original, with its
    sockets, port and locks, goes on after the refused copies are collected."""
    from fork_children import Kind
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    from host import Host
    monkeypatch.setattr(M.CommonDriverManager, "zoru", M.CommonDriverManager.zoru)
    monkeypatch.setattr(K, "time", K.time)
    monkeypatch.setattr(K.DavaVodoriDadizi, "_vendors", dict(K.DavaVodoriDadizi._vendors))  # a connect fills it
    monkeypatch.setattr(K.DavaVodoriDadizi, "_vendorsVersion", K.DavaVodoriDadizi._vendorsVersion)
    k = Kind(kind).open()
    try:
        objs = [k.base, k.master, k.master.commands]  # commands act on their master: refused as well
        if kind != "sim":  # a simulated device driver needs a simulated device; all share the refusal
            objs.append(k.master.getDriverType()(k.master, 1, Host()))
            # a user's device driver that pickles itself does so on every kind
            own = type("UserDevice", (k.master.getDriverType(),), {"__reduce__": own_reduce})(k.master, 2, Host())
            assert [copier(own) if "copy" in n else pickle.loads(copier(own)) for n, copier in
                    COPIERS.items()] == [OwnPickle("reduce")] * len(COPIERS)
            del own
        refused = {}
        for obj in objs:
            for name, copier in COPIERS.items():
                try:
                    copier(obj)
                except TypeError as e:
                    refused[type(obj).__name__, name] = str(e)
                else:
                    refused[type(obj).__name__, name] = "copied"
        gc.collect()
        assert refused == {(type(o).__name__, n): "cannot pickle '%s' object" % type(o).__name__
                           for o in objs for n in COPIERS}
        assert k.base.isValid() and k.master.connected()
        assert k.master.getMasterInfo() and k.master.getPortModes()
    finally:
        k.close()


@pytest.mark.parametrize("kind", ["sim", "ruz-usb", "ifm-usb", "ifm-ip", "balluff"])
def test_copies_of_drivers_are_refused_and_leave_the_original_alone(monkeypatch, kind):
    refuse_copies_then_use(monkeypatch, kind)


@in_netns(aliases=2)
def test_copies_of_ruz_ethernet_drivers_are_refused_and_leave_the_original_alone(monkeypatch):
    refuse_copies_then_use(monkeypatch, "ruz-ip")


class OwnPickle:
    """What a user's subclass pickles itself as."""

    def __init__(self, tag):
        self.tag = tag

    def __eq__(self, other):
        return type(other) is OwnPickle and other.tag == self.tag


def own_reduce(self):
    return (OwnPickle, ("reduce",))


def own_getstate(self):
    return {"tag": "getstate"}


def own_reduce_ex(self, protocol):
    return (OwnPickle, ("reduce_ex",))


class Mixin:
    __reduce__ = own_reduce


@pytest.mark.parametrize("defines, mixin, expected", [
    ({}, False, "refused"),
    ({"__reduce__": own_reduce}, False, "reduce"),
    ({"__getstate__": own_getstate}, False, "getstate"),
    ({}, True, "reduce"),                                  # a user's base class of its own
    ({"__reduce_ex__": own_reduce_ex}, False, "reduce_ex"),
])
def test_a_subclass_that_pickles_itself_is_copied_as_it_says(monkeypatch, defines, mixin, expected):
    # the refusal stays with the library's own pickling; the original goes on either way
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    from sim_doubles import HostMain
    monkeypatch.setattr(M.CommonDriverManager, "zoru", HostMain())
    cls = type("UserDriver", ((Mixin,) if mixin else ()) + (K.SimBaseDriver,), dict(defines, __module__=__name__))
    monkeypatch.setitem(globals(), "UserDriver", cls)  # where a pickle finds it
    base = cls(None, {"initMaster": ""})
    try:
        seen = {}
        for name, copier in COPIERS.items():
            try:
                made = copier(base)
            except TypeError as e:
                assert str(e) == "cannot pickle 'UserDriver' object"
                seen[name] = "refused"
                continue
            made = made if not name.startswith("pickle") else pickle.loads(made)
            if isinstance(made, OwnPickle):
                seen[name] = made.tag
            else:
                assert type(made) is cls
                seen[name] = made.__dict__.get("tag")
            del made
        gc.collect()
        assert seen == {name: expected for name in COPIERS}
        assert base.isValid()
    finally:
        base.close()


# --- the web connect's sockets against the host's own ---


def served_web_pool():
    """A local web server and a web pool of our own with a 3 s time-out."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    drv = Http()
    drv._httpTimeout = 3.0
    drv.initHttp()
    return server, "127.0.0.1:%d" % server.server_address[1], drv


def _fork_time():
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    took = time.monotonic() - t0
    os.waitpid(pid, 0)
    return took


class _Resolver:
    """The host's name look-up in the shapes a host may give it."""

    def __init__(self, body):
        self.body = body

    def __call__(self, *args, **kw):
        return self.body(*args, **kw)

    def method(self, *args, **kw):
        return self.body(*args, **kw)


_host_audit = {"on": None}


def _host_audit_hook(event, args):
    # installed once for the process (hooks stay); does something only while a test turns it on:
    # at the making of the connection's socket, inside it
    act = _host_audit["on"]
    if act is not None and event == "socket.__new__":
        _host_audit["on"] = None
        act()


@in_netns()
@pytest.mark.parametrize("form", ["function", "bound method", "partial", "callable object", "audit hook"])
def test_a_hosts_socket_made_inside_the_connect(ruz_env, monkeypatch, form):
    # The host resolves names itself (as dnspython's override_system_resolver does), or its audit
    # hook acts on the making of the connection's socket: it makes a UDP socket of its own, keeps it, and its query takes
    # 1 s. That socket is the host's, not the connection's: a fork meanwhile should not wait for
    # the query, and the child should keep its copy of the host's socket usable.
    import functools
    server, host, drv = served_web_pool()
    assert drv.getHttp(host + "/home.htm") == b"home"
    kept, querying = [], threading.Event()
    real = socket.getaddrinfo

    def query():
        if threading.current_thread() is not threading.main_thread() and not kept:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            kept.append(s)
            querying.set()
            if form != "audit hook":  # inside the making of the connection's socket, the hook is that open's
                time.sleep(1.0)     # the query's round trip (sendto, recvfrom: no connect)

    def resolver(*args, **kw):
        query()
        return real(*args, **kw)
    if form == "audit hook":
        if not _host_audit.get("installed"):
            sys.addaudithook(_host_audit_hook)
            _host_audit["installed"] = True
        _host_audit["on"] = query
    else:
        monkeypatch.setattr(socket, "getaddrinfo", {
            "function": resolver,
            "bound method": _Resolver(resolver).method,
            "partial": functools.partial(resolver),
            "callable object": _Resolver(resolver),
        }[form])
    try:
        drv._http.clear()   # a fresh connection, so a connect runs
        got = []
        t = threading.Thread(target=lambda: got.append(drv.getHttp(host + "/home.htm")))
        t.start()
        assert querying.wait(5)
        if form == "audit hook":
            t.join(10)
        time.sleep(0.1)
        r, w = os.pipe()
        t0 = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            ok = kept[0].fileno() != -1
            os.write(w, b"1" if ok else b"0")
            os._exit(0)
        fork_wait = time.monotonic() - t0
        os.close(w)
        child_kept = os.read(r, 1) == b"1"
        os.close(r)
        os.waitpid(pid, 0)
        t.join(10)
    finally:
        _host_audit["on"] = None
        server.shutdown()
    assert got == [b"home"]
    assert (fork_wait < 0.5, child_kept) == (True, True), \
        f"fork waited {fork_wait:.2f} s across the host's name query; child's copy of the host's socket open: {child_kept}"


@in_netns()
def test_a_hosts_audit_policy_that_refuses_other_hooks():
    # the library needs no audit hook of its own: a fork beside a connect does not wait for the
    # host's name look-up, and the child holds no copy of the connection's socket
    r = subprocess.run([sys.executable, os.path.join(HERE, "fork_audit_policy.py")], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout.splitlines()[-1])
    assert report.pop("fork") < 0.5 and report == {"got": ["home"], "child_holds": 0}, (report, r.stderr)


@in_netns()
@pytest.mark.parametrize("step", ["raises between the socket and its connect", "forks there itself"])
def test_the_open_mark_between_a_socket_and_its_connect(ruz_env, monkeypatch, step):
    # urllib3 sets the socket's options between making it and connecting it; here that step
    # raises (the host's interrupt) or forks from the connecting thread. The open-under-way mark
    # must neither stay raised after the failed connect nor hold up the connecting thread's own fork.
    import urllib3.util.connection as uc
    server, host, drv = served_web_pool()
    assert drv.getHttp(host + "/home.htm") == b"home"
    real = uc._set_socket_options
    own_fork = []

    def options(sock, opts):
        if step.startswith("raises"):
            raise KeyboardInterrupt("between")
        own_fork.append(_fork_time())
        return real(sock, opts)
    monkeypatch.setattr(uc, "_set_socket_options", options)
    drv._http.clear()
    out = []

    def run():
        try:
            out.append(drv.getHttp(host + "/home.htm"))
        except BaseException as e:  # noqa: BLE001
            out.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join(10)
    after = _fork_time()
    monkeypatch.setattr(uc, "_set_socket_options", real)
    assert drv.getHttp(host + "/home.htm") == b"home"
    server.shutdown()
    if step.startswith("raises"):
        assert isinstance(out[0], KeyboardInterrupt), out
    else:
        assert out == [b"home"] and own_fork[0] < 0.5, (out, own_fork)
    assert after < 0.5, after
