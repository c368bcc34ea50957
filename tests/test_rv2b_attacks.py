"""Review round 2 (rv2-b): attacks on the signal handler's exception mark and the HTTP audit hook."""

import signal
import threading
import time

import pytest

from event_doubles import EventZoru
from test_lock_order import host, two_masters, fire_event, main_only  # noqa: F401 (fixture)
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

reg = K.DoriDeruRivido.commonDrivers


def _alarm_during_close(base, a, raised, then_fail=False, close=None):
    """Closes base while an alarm handler raising `raised` comes in its wait for a's callback."""
    started, done = threading.Event(), threading.Event()

    def callback(port, code):
        if not started.is_set():
            started.set()
            time.sleep(0.6)
            done.set()
    real = a._disconnectDefault

    def inside(*args, **kw):
        if not started.is_set():
            a.setEventCallback(None, callback, EventZoru())
            fire_event("sim", a)()
            assert started.wait(5)
            signal.setitimer(signal.ITIMER_REAL, 0.2)
        r = real(*args, **kw)
        if then_fail:
            raise M.DriverException("lost")
        return r
    a.eventCheckPeriod = 0.1
    a._disconnectDefault = inside

    def alarm(signum, frame):
        raise raised("alarm")
    # "ctrl-c": Python's own SIGINT handler (a builtin), as a real Ctrl-C runs it
    old = signal.signal(signal.SIGALRM, signal.default_int_handler if raised == "ctrl-c" else alarm)
    try:
        (close or base.close)()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        assert done.wait(5)
        del a._disconnectDefault
        a.setEventCallback(None, None)


@pytest.mark.parametrize("raised", [TimeoutError, KeyboardInterrupt, "ctrl-c"])
@pytest.mark.parametrize("where", ["in the except block", "after it"])
def test_stale_handler_mark_takes_a_later_masters_failure_for_the_alarm(host, where, raised):
    # The host's alarm ends a first close with TimeoutError; then (in its except block, or after
    # it) the host closes again, and this time master a's disconnect fails as a lost master's does.
    # No signal comes in the second close: it should log "lost", end b and return None, whichever
    # place the host retries from.
    main_only()
    base, a, b = two_masters()
    real = a._disconnectDefault

    def failing(*args, **kw):
        real(*args, **kw)
        raise M.DriverException("lost")

    def second_close():
        if not a.connected():
            a.connect()
        a._disconnectDefault = failing
        try:
            base.close()
            return None
        except BaseException as e:  # noqa: BLE001
            return e
        finally:
            del a._disconnectDefault
    second, first = "not run", None
    caught = KeyboardInterrupt if raised == "ctrl-c" else raised
    try:
        _alarm_during_close(base, a, raised)
    except caught as e:   # e.g. "except KeyboardInterrupt: base.close()", the usual clean-up
        first = e
        if where == "in the except block":
            second = second_close()
    if where == "after it":
        second = second_close()
    assert first is not None
    state = dict(b_connected=b.connected(), b_timer=b._eventTimer is not None,
                 lost_logged=any("lost" in w for w in host._logger.texts("WARNING")))
    assert second is None, (f"second close raised {second!r} (context {second.__context__!r}); {state}")
    assert state == dict(b_connected=False, b_timer=False, lost_logged=True)


class MyInterrupt(KeyboardInterrupt):
    pass


SAME = TimeoutError("alarm")


@pytest.mark.parametrize("raised", [MyInterrupt, SystemExit, "same object twice"])
def test_odd_handler_exceptions_reach_the_caller_and_a_later_close_ends_all(host, raised):
    main_only()
    base, a, b = two_masters()
    kind = (lambda msg: SAME) if raised == "same object twice" else raised
    expected = TimeoutError if raised == "same object twice" else raised
    for _ in range(2 if raised == "same object twice" else 1):
        if not a.connected():
            a.connect()
        with pytest.raises(expected) as ei:
            _alarm_during_close(base, a, kind)
        if raised == "same object twice":
            assert ei.value is SAME
    assert not any("alarm" in w for w in host._logger.texts("WARNING"))
    base.close()
    assert not a.connected() and not b.connected() and not reg.checkBaseDriverActive(type(base))


def test_the_handlers_mark_keeps_no_frames_alive(host):
    # What the mark keeps (the handler's exception, its traceback and every frame of it) should not
    # outlive the host's handling of it: here a large buffer of the interrupted caller's frame.
    import gc
    import weakref
    main_only()
    base, a, b = two_masters()

    class Payload:
        pass

    def caller():
        payload = Payload()  # noqa: F841 (a local of the interrupted frame)
        ref = weakref.ref(payload)
        try:
            _alarm_during_close(base, a, TimeoutError)
        except TimeoutError:
            pass
        return ref
    ref = caller()
    gc.collect()
    alive = ref() is not None
    # control: a second alarm replaces the mark; then the first payload goes
    if not a.connected():
        a.connect()
    with pytest.raises(TimeoutError):
        _alarm_during_close(base, a, TimeoutError)
    gc.collect()
    freed_by_replacing = ref() is None
    base.close()
    assert not alive, f"the handled alarm's frames (and their locals) are still alive; freed when a later alarm replaced the mark: {freed_by_replacing}"


# --- the web connect's audit hook against the host's own sockets ------------------------------

import http.server  # noqa: E402
import os  # noqa: E402
import socket  # noqa: E402

from netns import in_netns  # noqa: E402
from ruz_eth_support import ruz_env  # noqa: E402,F401 (fixture)
from test_ruz_eth_http import Http, Pages  # noqa: E402


@in_netns()
def test_a_hosts_resolver_socket_made_inside_the_connect(ruz_env, monkeypatch):
    # The host resolves names itself (as dnspython's override_system_resolver does): its
    # getaddrinfo makes a UDP socket of its own, keeps it, and its query takes 1 s. That socket is
    # the host's, not the connection's: a fork meanwhile should not wait for the query, and the
    # child should keep its copy of the host's socket usable.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    host = "127.0.0.1:%d" % server.server_address[1]
    drv = Http()
    drv._httpTimeout = 3.0
    drv.initHttp()
    assert drv.getHttp(host + "/home.htm") == b"home"   # the hook is live from here on
    kept, querying = [], threading.Event()
    real = socket.getaddrinfo

    def resolver(*args, **kw):
        if threading.current_thread() is not threading.main_thread() and not kept:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            kept.append(s)
            querying.set()
            time.sleep(1.0)     # the query's round trip (sendto, recvfrom: no connect)
        return real(*args, **kw)
    monkeypatch.setattr(socket, "getaddrinfo", resolver)
    drv._http.clear()   # a fresh connection, so a connect runs
    got = []
    t = threading.Thread(target=lambda: got.append(drv.getHttp(host + "/home.htm")))
    t.start()
    assert querying.wait(5)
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
    server.shutdown()
    assert got == [b"home"]
    assert (fork_wait < 0.5, child_kept) == (True, True), \
        f"fork waited {fork_wait:.2f} s across the host's name query; child's copy of the host's socket open: {child_kept}"


@pytest.mark.parametrize("how", ["close", "forced removal"])
def test_a_close_that_both_fails_a_master_and_gets_an_alarm(host, how):
    # a's disconnect fails as a lost master's does; then the alarm comes in the close's wait for
    # b's callback. The caller gets the alarm, a's failure is logged (not lost, not raised), a is
    # ended; a later close ends what was left.
    main_only()
    base, a, b = two_masters()
    real = a._disconnectDefault

    def failing(*args, **kw):
        real(*args, **kw)
        raise M.DriverException("lost")
    a._disconnectDefault = failing
    close = base.close if how == "close" else (lambda: reg.removeBaseDriver(type(base), True))
    try:
        with pytest.raises(TimeoutError, match="alarm"):
            _alarm_during_close(base, b, TimeoutError, close=close)
    finally:
        del a._disconnectDefault
    state = dict(a_timer=a._eventTimer is not None,
                 lost_logged=any("lost" in w for w in host._logger.texts("WARNING")))
    close()
    assert not b.connected() and b._eventTimer is None and not reg.checkBaseDriverActive(type(base))
    assert state == dict(a_timer=False, lost_logged=True)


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
    main_only()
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


def _fork_time():
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    took = time.monotonic() - t0
    os.waitpid(pid, 0)
    return took


@in_netns()
@pytest.mark.parametrize("step", ["raises between the socket and its connect", "forks there itself"])
def test_the_open_mark_between_a_socket_and_its_connect(ruz_env, monkeypatch, step):
    # urllib3 sets the socket's options between making it and connecting it; here that step
    # raises (the host's interrupt) or forks from the connecting thread. The open-under-way mark
    # must neither stay raised after the failed connect nor hold up the connecting thread's own fork.
    import urllib3.util.connection as uc
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    host = "127.0.0.1:%d" % server.server_address[1]
    drv = Http()
    drv._httpTimeout = 3.0
    drv.initHttp()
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


@in_netns(aliases=3)
@pytest.mark.parametrize("where", ["in the except block", "after it"])
def test_stale_handler_mark_in_a_ruz_eth_requests_time_out(ruz_env, where):
    # The host's alarm ends a read (its TimeoutError is marked as the handler's). Then, while the
    # host handles it or after, a read that the silent master never answers should end as every
    # unanswered read does, never by raising the old alarm again.
    from peers.ruz_master import Device, FakeRuzMaster
    from ruz_eth_support import base_driver
    main_only()
    drv = base_driver(timeout=0.3)
    with FakeRuzMaster("127.0.0.2", devices={1: Device()}) as fake:
        a = drv.connect("127.0.0.2")
        fake.delay = 0.5

        def alarm(signum, frame):
            raise TimeoutError("alarm")
        old = signal.signal(signal.SIGALRM, alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        first = second = None

        def silent_read():
            fake.delay, fake.silent = 0, True
            try:
                a.read(1, 0x10, 0)
                return None
            except BaseException as e:  # noqa: BLE001
                return e
            finally:
                fake.silent = False
        try:
            a.read(1, 0x10, 0)
        except TimeoutError as e:
            first = e
            if where == "in the except block":
                second = silent_read()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
        if where == "after it":
            second = silent_read()
        time.sleep(1.0)
        drv.close()
    assert first is not None and str(first) == "alarm"
    assert second is not None and second is not first, f"the unanswered read raised the old alarm again: {second!r}"
    assert not isinstance(second, TimeoutError) or str(second) != "alarm", repr(second)


@in_netns()
def test_a_one_slot_pools_waiter_ends_when_the_driver_closes(ruz_env):
    # maxsize 1: A's slow request holds the slot, B waits for it; the driver closes. B ends within a
    # second with the close named, A's request ends, and nothing hangs.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowPages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    host = "127.0.0.1:%d" % server.server_address[1]
    from ruz_eth_support import base_driver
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
