"""The web pools of the drivers: a Ctrl-C at any line of the client's request code leaves the pool
with all of its slots; a child made while a pooled connection closes or connects holds no copy of
its socket, and only the sockets the library made are closed in a child."""
import contextlib
import functools
import gc
import http.server
import os
import random
import signal
import socket
import struct
import sys
import threading
import time

import pytest

from balluff_support import B, close_base, remove_master, skip_settling, standin_base
from framework_doubles import RecordingLogger
from host import Host
from netns import in_netns
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.balluff_web import FakeBalluffWeb
from peers.http_server import Calls, established_to, pool_waiters
from peers.ifm_master import DI, IOLINK, Device, HttpIfmMaster, IfmModel, Port
from ruz_eth_support import base_driver, ruz_env, wait_until  # noqa: F401 - fixture
from test_ruz_eth_http import Http, Pages

TREE = '{"code":"request","cid":-1,"adr":"gettree"}'


class KeepAlivePages(Pages):
    protocol_version = "HTTP/1.1"  # the connection stays in the pool between requests
    disable_nagle_algorithm = True


def _client_code(filename):
    return f"{os.sep}urllib3{os.sep}" in filename or filename.endswith(f"{os.sep}http{os.sep}client.py")


def _lock_code(filename):
    # Python's queue and its locks: `with cond:` takes the lock before its block begins, so a Ctrl-C
    # as Condition.__enter__ returns leaves it taken
    return filename.endswith((f"{os.sep}queue.py", f"{os.sep}threading.py"))


def _swept(frame, event):
    return event == "line" or (event == "return" and _lock_code(frame.f_code.co_filename))


def _in_finaliser(frame):
    while frame is not None:
        code = frame.f_code
        if code.co_name == "__call__" and code.co_filename.endswith(f"{os.sep}weakref.py"):
            return True
        frame = frame.f_back
    return False


class LineInterrupt:
    """Raises KeyboardInterrupt at the `n`th line the client's code (urllib3, http.client) or the
    queue and lock code under it runs on this thread, or as a function of the latter returns; `hit`
    tells whether the call got that far."""

    def __init__(self, n, finalisers=False):
        # finalisers: the lines of a pool's finaliser count too (the collector may run another
        # pool's inside a call, whose errors the interpreter drops: no line of the call under test)
        self.n, self.seen, self.hit, self.finalisers = n, 0, False, finalisers

    def __enter__(self):
        sys.settrace(self.calls)
        return self

    def __exit__(self, *exc):
        sys.settrace(None)

    def calls(self, frame, event, arg):
        f = frame.f_code.co_filename
        if not (_client_code(f) or _lock_code(f)) or (not self.finalisers and _in_finaliser(frame)):
            return None
        return self.lines

    def lines(self, frame, event, arg):
        if _swept(frame, event) and not self.hit:
            self.seen += 1
            if self.seen == self.n:
                self.hit = True
                raise KeyboardInterrupt("line %d" % self.n)
        return self.lines


class HandlerError(Exception):
    pass


class SignalAtLine(LineInterrupt):
    """A signal whose handler raises HandlerError, sent at the `n`th line of the client's code;
    `finaliser` tells a line that a reply's finaliser runs (the interpreter drops its errors: a
    line the library's own close of a reply runs is counted there too)."""

    def lines(self, frame, event, arg):
        if _swept(frame, event) and not self.hit:
            self.seen += 1
            if self.seen == self.n:
                self.hit = True
                outer = frame
                while outer.f_back and _client_code(outer.f_back.f_code.co_filename):
                    outer = outer.f_back
                self.finaliser = outer.f_code.co_name in ("closed", "close")
                signal.raise_signal(signal.SIGUSR1)
        return self.lines


def _forget_handled_exception():
    # CPython 3.11 may leave the exception that an `except` block was handling as the thread's own
    # after a trace function raised inside that block; later tests would see it as sys.exc_info()
    import ctypes
    clear = ctypes.pythonapi.PyErr_SetHandledException
    clear.argtypes, clear.restype = [ctypes.c_void_p], None
    clear(None)


class Hung(Exception):
    pass


def bounded(call, what, seconds=10):
    """call(), which must end within `seconds` (a lock left taken holds it for good): SIGALRM ends
    its wait (this thread runs the signal handlers)."""
    def hung(*args):
        raise Hung
    old = signal.signal(signal.SIGALRM, hung)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        return call()
    except Hung:
        raise AssertionError("%s still waits after %s s" % (what, seconds)) from None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def sweep_lines(call, pool, interrupt=LineInterrupt, keep=False):
    """Ctrl-C (or a handler's error: SignalAtLine) at each line of one request of `call` in turn;
    after each, a call of its own gets through at once and the pool holds all of its slots again.
    A handler's error always reaches the caller. `keep`: every error raised is kept until the sweep
    ends (a host that keeps them, and so their frames). Returns the lines swept."""
    n, lost, swallowed, kept = 0, [], [], []
    while True:
        n += 1
        got = None
        # no collector round inside the swept call: it could run an earlier line's reply finaliser
        # there, whose handler's error the interpreter drops, and which the line's frames do not show
        # (it runs between the calls)
        gc.disable()
        try:
            with interrupt(n) as line:
                try:
                    got = call()
                except (KeyboardInterrupt, HandlerError) as e:
                    got = e
                except Exception:  # noqa: BLE001 - a line that ends the request otherwise: its error is the call's
                    pass
        finally:
            gc.enable()
        _forget_handled_exception()
        if not line.hit:
            break
        if interrupt is SignalAtLine and not isinstance(got, HandlerError) and not line.finaliser:
            swallowed.append(n)
        if keep:
            kept.append(got)
        del got  # a reply's finaliser runs outside the call
        t0 = time.monotonic()
        bounded(call, "the call after line %d" % n)
        took = time.monotonic() - t0
        if pool.pool.qsize() != pool.pool.maxsize or took > 1.5:
            lost.append((n, pool.pool.qsize(), round(took, 2)))
            for _ in range(pool.pool.maxsize - pool.pool.qsize()):
                pool.pool.put(None)  # the next line starts whole
    assert lost == [], "lines that left the pool short (line, free slots, next call's time): %s" % lost
    assert swallowed == [], "lines whose handler's error the call did not raise: %s" % swallowed
    return n - 1


@in_netns()
@pytest.mark.parametrize("keep", [False, True], ids=["errors dropped", "errors kept"])
@pytest.mark.parametrize("interrupt", [LineInterrupt, SignalAtLine], ids=["ctrl-c", "handler's error"])
@pytest.mark.parametrize("pages", [Pages, KeepAlivePages], ids=["closing", "keep-alive"])
def test_ctrl_c_at_any_line_of_a_web_get_keeps_the_pools_slots(ruz_env, pages, interrupt, keep):
    def handler(*args):
        raise HandlerError("from the handler")
    signal.signal(signal.SIGUSR1, handler)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), pages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    host = "127.0.0.1:%d" % server.server_address[1]
    drv = Http()
    drv._httpTimeout = 3.0
    drv.initHttp()
    try:
        assert drv.getHttp(host + "/home.htm") == b"home"
        pool = drv._http.connection_from_url("http://" + host)
        assert sweep_lines(lambda: drv.getHttp(host + "/home.htm"), pool, interrupt, keep) > 50
    finally:
        server.shutdown()
        drv._http.clear()


@pytest.fixture
def ifm_host(monkeypatch):
    h = Host(logger=RecordingLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", h)
    yield h
    reg = K.DoriDeruRivido.commonDrivers
    if reg.checkBaseDriverActive(K.IfmIpBaseDriver):
        reg.getBaseDriver(K.IfmIpBaseDriver).close()


@pytest.mark.parametrize("keep", [False, True], ids=["errors dropped", "errors kept"])
@pytest.mark.parametrize("interrupt", [LineInterrupt, SignalAtLine], ids=["ctrl-c", "handler's error"])
def test_ctrl_c_at_any_line_of_an_ifm_request_keeps_the_pools_slots(ifm_host, interrupt, keep):
    def handler(*args):
        raise HandlerError("from the handler")
    old = signal.signal(signal.SIGUSR1, handler)
    model = IfmModel([Port(IOLINK, Device()), Port(DI, None)])
    with HttpIfmMaster(model) as fake:
        b = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 3.0})
        try:
            b._sendRcv(fake.address, TREE)
            pool = b._http.connection_from_url("http://%s/" % fake.address)
            assert sweep_lines(lambda: b._sendRcv(fake.address, TREE), pool, interrupt, keep) > 50
        finally:
            b.close()
            signal.signal(signal.SIGUSR1, old)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # socketserver's 5 drops the SYNs of a pool's ten connects while a busy machine's accept thread
    # lags; the kernel's retransmit a second later is all that a 2 s connect time-out leaves room for
    request_queue_size = 64


def _serve(pages):
    server = _Server(("127.0.0.1", 0), pages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    return server, "127.0.0.1:%d" % server.server_address[1]


def _pool_code(code, name):
    return code.co_name == name and code.co_filename.endswith(f"{os.sep}urllib3{os.sep}connectionpool.py")


def _held_after_put_back(back, until):
    """A profile hook: the thread's first put-back of a connection into its pool (the pool's
    _put_conn) sets `back` once it has returned, and waits for `until` (5 s at most)."""
    def hook(frame, event, arg):
        if event == "c_return" and getattr(arg, "__name__", None) == "_put_conn" and not back.is_set():
            back.set()
            until.wait(5)
    return hook


@in_netns()
def test_a_connection_taken_by_another_thread_as_soon_as_it_is_back_keeps_its_slot(ruz_env):
    # the put-back of one call is held right after its connection went into the queue, until the
    # waiting call of another thread has taken it and sends on it
    server, host = _serve(KeepAlivePages)
    drv = Http()
    drv._httpTimeout = 1.0
    drv.initHttp(1)
    back, sending = threading.Event(), threading.Event()
    hold_after_put = _held_after_put_back(back, sending)

    def note_send(frame, event, arg):
        if _pool_code(frame.f_code, "_make_request"):
            sending.set()

    got = {}

    def call(name, trace):
        hook = sys.setprofile if trace is hold_after_put else sys.settrace
        hook(trace)
        try:
            got[name] = drv.getHttp(host + "/home.htm")
        finally:
            hook(None)
    try:
        assert drv.getHttp(host + "/home.htm") == b"home"
        pool = drv._http.connection_from_url("http://" + host)
        first = threading.Thread(target=call, args=("first", hold_after_put))
        first.start()
        time.sleep(0.05)
        second = threading.Thread(target=call, args=("second", note_send))
        second.start()
        first.join(5)
        second.join(5)
        assert got == {"first": b"home", "second": b"home"} and back.is_set() and sending.is_set()
        assert pool.pool.qsize() == 1
        t0 = time.monotonic()
        assert drv.getHttp(host + "/home.htm") == b"home"
        assert time.monotonic() - t0 < 0.5
    finally:
        server.shutdown()
        drv._http.clear()


def test_a_connection_back_in_the_pool_is_left_to_the_call_that_took_it_next(ifm_host):
    # an ifm reply that is not 200 is an error after its connection went back to the pool; another
    # thread's request takes that connection at once and reads its reply on it: the end of the
    # first call, which gives back the slots of what its request still holds, leaves it alone
    model = IfmModel([Port(IOLINK, Device()), Port(DI, None)])
    back, head, first_done = threading.Event(), threading.Event(), threading.Event()
    hold_after_put = _held_after_put_back(back, head)

    def hold_after_head(frame, event, arg):
        if not _pool_code(frame.f_code, "_make_request"):
            return None

        def at_return(frame, event, arg):
            if event == "return" and not head.is_set():
                head.set()
                first_done.wait(5)
            return at_return
        return at_return

    got = {}
    with HttpIfmMaster(model) as fake:
        b = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 3.0})

        def call(name, trace):
            hook = sys.setprofile if trace is hold_after_put else sys.settrace
            hook(trace)
            try:
                got[name] = b._sendRcv(fake.address, TREE)
            except Exception as e:  # noqa: BLE001 - what it raised is its outcome
                got[name] = e
            finally:
                hook(None)
                if name == "first":
                    first_done.set()
        try:
            b._sendRcv(fake.address, TREE)  # its connection waits in the pool
            fake.status = 404
            first = threading.Thread(target=call, args=("first", hold_after_put))
            first.start()
            assert back.wait(5)
            second = threading.Thread(target=call, args=("second", hold_after_head))
            second.start()
            first.join(10)
            second.join(10)
            assert head.is_set()
            assert {k: str(v) for k, v in got.items()} == {
                k: "Failed to read request for %s: 404" % fake.address for k in ("first", "second")}
            pool = b._http.connection_from_url("http://%s/" % fake.address)
            assert pool.pool.qsize() == pool.pool.maxsize
        finally:
            b.close()


class CountingPages(KeepAlivePages):
    """Keeps the count of the connections open at the server; closes or resets (mid-body) a share
    of them when `ending` says so."""
    lock = threading.Lock()
    open = peak = 0
    ending = 0.0

    def setup(self):
        super().setup()
        with self.lock:
            CountingPages.open += 1
            CountingPages.peak = max(CountingPages.peak, CountingPages.open)

    def finish(self):
        try:
            super().finish()
        finally:
            with self.lock:
                CountingPages.open -= 1

    def do_GET(self):
        if self.path == "/slow.htm":
            time.sleep(0.05)
        if random.random() < self.ending:
            self.close_connection = True
            self.send_response(200)
            if random.random() < 0.5:
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"x" * 10)
                self.wfile.flush()
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            self.send_header("Content-Length", "4")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"home")
            return
        super().do_GET()


class RandomInterrupt(LineInterrupt):
    """Raises KeyboardInterrupt at a line of the client's code (socket.py's too) with chance `p`."""

    def __init__(self, rnd, p):
        super().__init__(0)
        self.rnd, self.p = rnd, p

    def calls(self, frame, event, arg):
        f = frame.f_code.co_filename
        return self.lines if _client_code(f) or f.endswith(f"{os.sep}socket.py") else None

    def lines(self, frame, event, arg):
        if event == "line" and not self.hit and self.rnd.random() < self.p:
            self.hit = True
            raise KeyboardInterrupt
        return self.lines


@in_netns()
@pytest.mark.parametrize("maxsize, ending", [(3, 0.0), (10, 0.3)], ids=["keep-alive", "server ends some"])
def test_threads_interrupted_at_random_lines_leave_the_pool_whole(ruz_env, maxsize, ending):
    # twelve threads share one pool, half of their calls meet a Ctrl-C at a random line, each
    # switch between threads comes soon; then every slot is back, and twenty calls at once open
    # no more connections than the pool has slots
    server, host = _serve(CountingPages)
    drv = Http()
    drv._httpTimeout = 2.0
    drv.initHttp(maxsize)
    waited = []
    switch = sys.getswitchinterval()

    def worker(seed):
        rnd = random.Random(seed)
        for _ in range(40):
            line = RandomInterrupt(rnd, 0.02) if rnd.random() < 0.5 else None
            if line:
                sys.settrace(line.calls)
            try:
                drv.getHttp(host + "/home.htm")
            except KeyboardInterrupt:
                pass
            except Exception as e:  # noqa: BLE001 - a reset or a close of the server's
                if type(e).__name__ == "EmptyPoolError":
                    waited.append(e)
            finally:
                sys.settrace(None)
        _forget_handled_exception()
    try:
        assert drv.getHttp(host + "/home.htm") == b"home"
        pool = drv._http.connection_from_url("http://" + host)
        CountingPages.ending = ending
        sys.setswitchinterval(1e-5)
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        sys.setswitchinterval(switch)
        CountingPages.ending = 0.0
        assert waited == [] and pool.pool.qsize() == maxsize
        with CountingPages.lock:
            CountingPages.peak = CountingPages.open
        got = []
        threads = [threading.Thread(target=lambda: got.append(drv.getHttp(host + "/slow.htm"))) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert got == [b"home"] * 20 and CountingPages.peak <= maxsize
    finally:
        sys.setswitchinterval(switch)
        CountingPages.ending = 0.0
        server.shutdown()
        drv._http.clear()


@in_netns()
def test_ctrl_c_in_the_close_of_a_refused_connects_socket_reaches_the_caller(ruz_env):
    # the connect was refused and its socket is being closed when the Ctrl-C comes
    spare = socket.socket()
    spare.bind(("127.0.0.1", 0))
    port = spare.getsockname()[1]
    spare.close()
    drv = Http()
    drv._httpTimeout = 1.0
    drv.initHttp()
    seen = []

    def in_close(frame, event, arg):
        if frame.f_code.co_name == "close" and frame.f_code.co_filename.endswith(f"{os.sep}socket.py") and not seen:
            seen.append(frame)
            raise KeyboardInterrupt("in the close")
    sys.settrace(in_close)
    try:
        with pytest.raises(KeyboardInterrupt, match="in the close"):
            drv.getHttp("127.0.0.1:%d/home.htm" % port)
    finally:
        sys.settrace(None)
        drv._http.clear()
    assert seen


class SocketLineInterrupt(LineInterrupt):
    """Ctrl-C at the `n`th line that socket.py runs on this thread."""

    def calls(self, frame, event, arg):
        return self.lines if frame.f_code.co_filename.endswith(f"{os.sep}socket.py") else None


@in_netns()
def test_ctrl_c_at_any_line_of_socket_code_in_a_connect_closes_no_other_descriptor(ruz_env, tmp_path):
    # a socket object that took the descriptor and then met the Ctrl-C closes it when it goes: the
    # library must not have closed that number before (a file opened meanwhile would get it)
    import gc
    import warnings
    server, host = _serve(KeepAlivePages)
    n = 0
    try:
        while True:
            n += 1
            drv = Http()
            drv._httpTimeout = 1.0
            drv.initHttp()
            error = None
            with SocketLineInterrupt(n) as line, warnings.catch_warnings():
                warnings.simplefilter("ignore", ResourceWarning)
                try:
                    drv.getHttp(host + "/home.htm")
                except BaseException as e:  # noqa: BLE001 - kept alive until the file is open
                    error = e
            _forget_handled_exception()
            victims = [open(tmp_path / "victim", "w") for _ in range(20)]  # the lowest free numbers
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", ResourceWarning)
                    del error
                    drv._http.clear()
                    del drv
                    gc.collect()
                for victim in victims:
                    os.fstat(victim.fileno())  # EBADF: closed by someone else
            finally:
                for victim in victims:
                    try:
                        victim.close()
                    except OSError:
                        pass
            if not line.hit:
                break
    finally:
        server.shutdown()
    assert n > 5


def test_a_host_name_with_a_label_too_long_raises_the_clients_own_error(ruz_env):
    import urllib3
    host = "a" * 70 + ".example:80"
    with pytest.raises(urllib3.exceptions.LocationParseError) as own:
        urllib3.PoolManager(retries=0).request("GET", "http://%s/x" % host)
    drv = Http()
    drv.initHttp()
    try:
        with pytest.raises(urllib3.exceptions.LocationParseError) as ours:
            drv.getHttp(host + "/x")
    finally:
        drv._http.clear()
    assert str(ours.value) == str(own.value)


class GatedPages(KeepAlivePages):
    """"/held.htm" is answered once `gate` is set (at most 30 s)."""
    gate = threading.Event()

    def do_GET(self):
        if self.path == "/held.htm":
            self.gate.wait(30)
        super().do_GET()


@in_netns()
@pytest.mark.parametrize("end", ["answer", "close"])
def test_a_master_whose_pool_is_pushed_out_by_ten_others_keeps_its_calls(ruz_env, end):
    # one connection per master: A's request holds the master's, B's waits for it; calls to ten
    # other masters push that pool out of the client's ten. B gets its answer (before urllib3
    # 1.26.16 the client closed the pool it pushed out: a bare ClosedPoolError), and so do later
    # calls; or the driver's close ends B's wait with the library's error. The pushed-out pool,
    # held here as a host's kept error holds it, keeps no connection open once its calls end.
    GatedPages.gate = threading.Event()
    server = _Server(("0.0.0.0", 0), GatedPages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    port = server.server_address[1]
    master = "127.0.0.1:%d" % port
    drv = base_driver()  # a real one: open, whose pool is the client's error no more
    drv._httpTimeout = 10.0
    drv.initHttp(1)
    got = {}

    def call(name, page):
        try:
            got[name] = drv.getHttp(master + page)
        except Exception as e:  # noqa: BLE001 - what it raised is its outcome
            got[name] = e
    try:
        a = threading.Thread(target=call, args=("a", "/held.htm"))
        a.start()
        assert wait_until(lambda: drv._http.connection_from_url("http://" + master).pool.qsize() == 0, 10)
        b = threading.Thread(target=call, args=("b", "/home.htm"))
        b.start()
        assert wait_until(lambda: pool_waiters(drv._http, master) == 1, 10)
        held = drv._http.connection_from_url("http://" + master)  # as a host's kept error holds it
        for i in range(2, 12):
            assert drv.getHttp("127.0.0.%d:%d/home.htm" % (i, port)) == b"home"
        if end == "close":
            drv.close()
            b.join(20)
            assert isinstance(got["b"], M.DriverException) and "closed while the request waited" in str(got["b"])
        GatedPages.gate.set()
        a.join(20)
        b.join(20)
        if end == "answer":
            assert got == {"a": b"home", "b": b"home"}
        # the master's connection went back into the pushed-out pool: closed, not kept idle
        assert wait_until(lambda: [c for c in established_to(master) if c.raddr.ip == "127.0.0.1"] == [], 5)
        if end == "answer":
            assert drv.getHttp(master + "/home.htm") == b"home"
        del held
    finally:
        GatedPages.gate.set()
        server.shutdown()
        drv.close()



class TricklePages(KeepAlivePages):
    """"/trickle.htm": no status line, a byte of rubbish every 0.1 s until `lasts` seconds after the
    request came, then the connection closes (a read error, for which the client sends a GET
    again); `came` holds when the first request came."""
    lasts = 0.0
    came = []

    def do_GET(self):
        if self.path != "/trickle.htm":
            return super().do_GET()
        self.came.append(time.monotonic())
        try:
            while time.monotonic() < self.came[0] + self.lasts:
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass
        self.close_connection = True


@in_netns()
def test_a_gets_retry_waits_for_a_pooled_connection_only_until_its_deadline(ruz_env):
    # one connection: the GET's first try reads rubbish until 0.4 s before its 3 s deadline, and
    # its slot goes to another waiter as the client logs its retry (a slow log sink). The retry's
    # wait for the pool ends at the deadline (before: one whole time-out, 1 s, after it began).
    import logging

    class SlowSink(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("Retrying"):
                time.sleep(0.3)
    sink = SlowSink(logging.WARNING)
    logging.getLogger("urllib3.connectionpool").addHandler(sink)
    TricklePages.came, TricklePages.lasts = [], 2.6
    server, address = _serve(TricklePages)
    drv = Http()
    drv._httpTimeout = 1.0
    drv.initHttp(1)
    pool = drv._http.connection_from_url("http://" + address)
    taken = []
    waiter = threading.Thread(target=lambda: taken.append(pool._get_conn(timeout=10)))
    try:
        started = time.monotonic()
        get = Calls([lambda: drv.getHttp(address + "/trickle.htm")])
        assert wait_until(lambda: TricklePages.came, 5)
        waiter.start()
        assert get.join(10)
        ended = time.monotonic()
        assert isinstance(get.outcomes[0], M.DriverException), get.outcomes
        assert len(TricklePages.came) == 1 and taken  # the retry never got a connection
        assert ended - started < 3.0 + 0.45, "the retry waited %.2f s past the deadline" % (ended - started - 3.0)
    finally:
        logging.getLogger("urllib3.connectionpool").removeHandler(sink)
        waiter.join(10)
        for conn in taken:
            pool._put_conn(conn)
        server.shutdown()
        drv._http.clear()


@contextlib.contextmanager
def _few_masters(kind, monkeypatch, n=3):
    """n fake masters of `kind` on one base driver whose client keeps two pools (not ten): a call
    to each (by index), the fakes and the driver."""
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=RecordingLogger()))
    with contextlib.ExitStack() as stack:
        if kind == "ifm":
            model = IfmModel([Port(IOLINK, Device()), Port(DI, None)])
            fakes = [stack.enter_context(HttpIfmMaster(model)) for _ in range(n)]
            drv = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 5.0})
            stack.callback(drv.close)
            calls = [functools.partial(drv._sendRcv, f.address, TREE) for f in fakes]
        else:
            skip_settling(monkeypatch)
            fakes = [stack.enter_context(FakeBalluffWeb(2016)) for _ in range(n)]
            drv = standin_base()
            stack.callback(lambda: drv._http.clear())
            stack.callback(close_base, drv)
            masters = [B(drv, f.address, {}, False) for f in fakes]
            for m in masters:
                stack.callback(remove_master, m)
            calls = [functools.partial(m._getHtml, "/p.htm") for m in masters]
        for f in fakes:
            stack.callback(lambda f=f: f.gate and f.gate.set())
        drv._http.clear()  # the pools the masters' making left: each call below makes its own
        drv._http.pools._maxsize = 2
        yield calls, fakes, drv


@pytest.mark.parametrize("kind, end", [("ifm", "time-out kept"), ("balluff", "time-out kept"),
                                       ("ifm", "closed while waiting")])
def test_a_pushed_out_pool_that_a_kept_error_holds_keeps_no_connection_open(monkeypatch, kind, end):
    # master 0's pool has all of its connections open: idle, with a time-out error of a call to it
    # kept; or out, one more call waiting for one, and the driver closed (the waiter's error kept).
    # The other masters push the pool out while the error holds it: it keeps no connection open.
    with _few_masters(kind, monkeypatch) as (calls, fakes, drv):
        pool = drv._http.connection_from_url("http://%s/" % fakes[0].address)
        size = pool.pool.maxsize
        fakes[0].gate = threading.Event()
        held = Calls([calls[0]] * size)
        assert wait_until(lambda: len(fakes[0].held) == size, 10)
        kept = []
        if end == "time-out kept":
            fakes[0].gate.set()
            assert held.join(10) and held.errors() == []
            fakes[0].gate = threading.Event()
            drv._httpTimeout = 0.3
            with pytest.raises(Exception) as timed_out:
                calls[0]()
            kept.append(timed_out.value)
            fakes[0].gate.set()
            drv._httpTimeout = 5.0
            calls[1]()
            calls[2]()
            assert drv._http.connection_from_url("http://%s/" % fakes[0].address) is not pool  # pushed out
            assert wait_until(lambda: established_to(fakes[0].address) == [], 5)
            assert calls[0]()
        else:
            waiter = Calls([calls[0]])
            assert wait_until(lambda: pool.pool._waiting == 1, 10)
            calls[1]()
            calls[2]()
            drv.close()
            assert waiter.join(10)
            kept.append(waiter.outcomes[0])
            assert isinstance(kept[0], M.DriverException) and "closed" in str(kept[0])
            fakes[0].gate.set()
            assert held.join(10)
            assert wait_until(lambda: all(established_to(f.address) == [] for f in fakes), 5)
        del pool


@in_netns()
@pytest.mark.parametrize("kind, how", [("ruz web", "ctrl-c early in the close"), ("ruz web", "a request after it"),
                                       ("ifm", "a request after it")])
def test_an_ended_driver_keeps_no_web_connection(ruz_env, monkeypatch, kind, how):
    # A Ctrl-C as the close begins (before its base step) takes the interrupted path, which kept the
    # pool's kept-alive connection open until a second close; a request that another thread made
    # after the close (a connect that lost the race to it) kept its connection in a new pool.
    def ctrl_c_once(*args):
        monkeypatch.undo()
        raise KeyboardInterrupt
    if kind == "ifm":
        fake = HttpIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI, None)])).__enter__()
        drv = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 3.0})
        address, call = fake.address, lambda: drv._sendRcv(fake.address, TREE)
    else:
        server, address = _serve(KeepAlivePages)
        drv = base_driver()
        drv._httpTimeout = 3.0
        drv.initHttp()  # as a Balluff master's making does
        call = lambda: drv.getHttp(address + "/home.htm")  # noqa: E731
    try:
        call()
        assert established_to(address) != []  # kept alive
        if how == "ctrl-c early in the close":
            monkeypatch.setattr(K.DoriDeruRivido, "close", ctrl_c_once)
            with pytest.raises(KeyboardInterrupt):
                drv.close()
            assert not drv.isValid()
        else:
            drv.close()
            call()
        assert wait_until(lambda: established_to(address) == [], 5), established_to(address)
    finally:
        drv.close()
        if kind == "ifm":
            fake.__exit__(None, None, None)
        else:
            server.shutdown()


class FinaliserInterrupt(LineInterrupt):
    """KeyboardInterrupt at the first line that a finaliser (weakref.finalize) runs on this thread."""

    def __init__(self):
        super().__init__(1, finalisers=True)

    def calls(self, frame, event, arg):
        return self.lines if _in_finaliser(frame) else None


@pytest.mark.parametrize("kind", ["ifm", "balluff"])
def test_a_pushed_out_pool_ends_in_no_finaliser_inside_a_call(monkeypatch, kind):
    # more masters than the client keeps pools for: the call that pushes a pool out closes its idle
    # connection, and the pool's end runs no finaliser inside a call, where a Ctrl-C or an alarm's
    # error is printed as "Exception ignored" and dropped (urllib3 1.26.16 on: the call returned its
    # page as if no Ctrl-C came)
    with _few_masters(kind, monkeypatch) as (calls, fakes, drv):
        calls[0]()
        calls[1]()
        assert established_to(fakes[0].address) != []
        # the collector's rounds end what earlier tests left in cycles (their pools among it), at any
        # moment: only what this call lets go of is its to end
        gc.collect()
        dropped = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: dropped.append(u.exc_value))
        got = None
        gc.disable()
        try:
            with FinaliserInterrupt() as line:
                try:
                    calls[2]()
                except KeyboardInterrupt as e:
                    got = e
        finally:
            gc.enable()
        _forget_handled_exception()
        assert dropped == [] and (got is not None or not line.hit), (dropped, got)
        assert wait_until(lambda: established_to(fakes[0].address) == [], 5)


# --- a Ctrl-C at any line of a close, and the exit after it ---------------------------------------

SANITIZED = os.environ.get("ORVELLE_TEST_SANITIZED") == "1"


@pytest.mark.parametrize("kind", ["ruz web", "ifm"])
def test_ctrl_c_at_any_line_of_a_close_leaves_the_exit_free(kind):
    # in a process of its own (this file as a script): a Ctrl-C at each line of the close of a driver
    # whose pool holds a kept-alive connection; a second close ends, and so does the process, whose
    # pools drain their queues at exit (urllib3 1.26.16 on)
    import json
    import subprocess
    scale = 3 if SANITIZED else 1
    tests = os.path.dirname(os.path.abspath(__file__))
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__), kind], cwd=tests, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = p.communicate(timeout=60 * scale)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
        pytest.fail("the sweep or the exit hung; last lines:\n" + "\n".join(out.splitlines()[-5:]))
    exited = time.monotonic()
    done = [line for line in out.splitlines() if line.startswith("DONE ")]
    assert p.returncode == 0 and done, out[-3000:]
    report = json.loads(done[-1][5:])
    assert report["lines"] > 10 and exited - report["at"] < 10 * scale, report


def _close_sweep(kind):
    M.CommonDriverManager.zoru = Host(logger=RecordingLogger())
    if kind == "ifm":
        fake = HttpIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI, None)])).__enter__()

        def made():
            b = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 3.0})
            b._sendRcv(fake.address, TREE)
            return b
    else:
        server, host = _serve(KeepAlivePages)

        def made():
            drv = Http()
            drv._httpTimeout = 3.0
            drv.initHttp()
            assert drv.getHttp(host + "/home.htm") == b"home"
            return drv
    n = 0
    while True:
        n += 1
        drv = made()
        with LineInterrupt(n, finalisers=True) as line:
            try:
                drv.close()
            except KeyboardInterrupt:
                pass
        _forget_handled_exception()
        print("line %d" % n, flush=True)
        bounded(drv.close, "the close after line %d" % n)
        if not line.hit:
            return n - 1


if __name__ == "__main__":
    import json
    sys.path[:0] = [os.path.dirname(os.path.abspath(__file__))]
    swept = _close_sweep(sys.argv[1])
    print("DONE " + json.dumps({"lines": swept, "at": time.monotonic()}), flush=True)


# --- a signal handler's TimeoutError (an alarm's) where the client wraps it ---------------------------

class InBodyRead(LineInterrupt):
    """Sends SIGUSR1 as the client's reply object reads the body from its socket (the first
    `readinto` under urllib3's response code): the signal lands in that read."""

    def __init__(self):
        super().__init__(0)

    def calls(self, frame, event, arg):
        if self.hit or frame.f_code.co_name != "readinto" or not frame.f_code.co_filename.endswith("socket.py"):
            return None
        outer = frame.f_back
        while outer is not None and not outer.f_code.co_filename.endswith(f"urllib3{os.sep}response.py"):
            outer = outer.f_back
        if outer is not None:
            self.hit = True
            signal.raise_signal(signal.SIGUSR1)
        return None


class LateBody(KeepAlivePages):
    """The reply's head first, its body 50 ms later: the body is read from the socket."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "4")
        self.end_headers()
        self.wfile.flush()
        time.sleep(0.05)
        self.wfile.write(b"home")


@in_netns()
@pytest.mark.parametrize("kind", ["ruz web", "ifm"])
def test_an_alarms_timeout_in_a_replys_body_read_reaches_the_caller_as_itself(ifm_host, kind):
    # A handler's TimeoutError as the reply's body is read: the client makes it its own read
    # time-out (ReadTimeoutError); the call raises the handler's error as itself. Before, an ifm
    # request raised the client's ReadTimeoutError.
    def handler(*args):
        raise TimeoutError("alarm")
    old = signal.signal(signal.SIGUSR1, handler)
    with contextlib.ExitStack() as stack:
        stack.callback(signal.signal, signal.SIGUSR1, old)
        if kind == "ifm":
            fake = stack.enter_context(HttpIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI, None)])))
            fake.drip = 0.001  # the body a byte at a time: read from the socket
            drv = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 3.0})
            stack.callback(drv.close)
            call = functools.partial(drv._sendRcv, fake.address, TREE)
        else:
            server, host = _serve(LateBody)
            stack.callback(server.shutdown)
            drv = Http()
            drv._httpTimeout = 3.0
            drv.initHttp()
            stack.callback(drv._http.clear)
            call = functools.partial(drv.getHttp, host + "/home.htm")
        with InBodyRead() as at, pytest.raises(BaseException) as raised:
            call()
        assert at.hit
        assert type(raised.value) is TimeoutError and str(raised.value) == "alarm", repr(raised.value)
        if kind == "ifm":
            fake.drip = None
        assert call()  # the pool serves the next call


@in_netns()
@pytest.mark.parametrize("caught", ["a second alarm in the clean-up", "the clean-up's own error", "the client's own"])
def test_the_clients_retry_never_keeps_a_handlers_error_from_the_caller(ruz_env, caught):
    # What the client's retry is asked about when a handler's TimeoutError came inside a request:
    # the error it caught, raised while that one was on its way (a second alarm as the client or the
    # library closed the socket, or the close's own error), which the client wraps by argument only
    # (ProtocolError("Connection aborted.", error)); or its own error raised from the handler's.
    # The handler's error reaches the caller: raised as itself at once, or kept as the cause of the
    # client's retry error. Before, urllib3 2 raised its MaxRetryError from the ProtocolError, which
    # no longer led to the handler's error: the call raised urllib3's error.
    from urllib3.exceptions import MaxRetryError, ProtocolError, ReadTimeoutError
    server, host = _serve(KeepAlivePages)
    drv = Http()
    drv._httpTimeout = 3.0
    drv.initHttp()
    settings = []
    real = drv._http.request
    drv._http.request = lambda *a, **kw: (settings.append(kw["retries"]), real(*a, **kw))[1]

    def handler(*args):
        raise TimeoutError("alarm")
    old = signal.signal(signal.SIGUSR1, handler)
    try:
        assert drv.getHttp(host + "/home.htm") == b"home" and settings
        first = None
        try:
            try:
                signal.raise_signal(signal.SIGUSR1)
            except TimeoutError as e:
                first = e
                if caught == "a second alarm in the clean-up":
                    signal.raise_signal(signal.SIGUSR1)
                elif caught == "the clean-up's own error":
                    raise OSError(9, "Bad file descriptor")
                else:
                    raise ReadTimeoutError(None, "/home.htm", "Read timed out.") from e
        except Exception as e:
            error = e if isinstance(e, ReadTimeoutError) else ProtocolError("Connection aborted.", e)
            with pytest.raises(BaseException) as raised:
                settings[0].increment("GET", "/home.htm", error=error, _stacktrace=e.__traceback__)
        got, seen = raised.value, []
        while got is not None and got not in seen:
            seen.append(got)
            got = got.__cause__ or got.__context__
        if caught == "the client's own":
            assert isinstance(raised.value, MaxRetryError) and first in seen
        else:
            assert raised.value is first, repr(raised.value)
    finally:
        signal.signal(signal.SIGUSR1, old)
        server.shutdown()
        drv._http.clear()
