"""Web requests against hostile web servers: no reply grows the process past the page cap, however
it is sent (a redirect's body, a compressed body, compressed twice), and no request is made that
the caller did not ask for (no redirect followed, nothing sent again, no wait a reply asks for)."""

import gzip
import http.server
import resource
import signal
import threading
import time
import zlib

import pytest
import urllib3

from netns import in_netns
from ruz_eth_support import ruz_env  # noqa: F401 - fixture
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

CAP = 4 * 1024 * 1024
PAGE = b"<html>" + b"the page " * 2000 + b"</html>"


class Http(K.HttpBaseDriver):
    @staticmethod
    def driverName():
        return "HTTP-T"


def _bomb(size, layers):
    """`size` zero bytes gzip'ed `layers` times: a few kB that grow to `size`."""
    data = b"\0" * size
    for _ in range(layers):
        data = gzip.compress(data, 9)
    return data


def _deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Site:
    """A web server on the loopback whose pages are a table: path -> (status, headers, body), a
    body of None being one that goes on until the client leaves (256 MB at most). `gets` counts the
    requests of each path. The first request of a path in `stall` is answered only after
    `stall[path]` seconds (or when the client leaves), that of a path in `drop` never: its
    connection is closed. A request of a path in `mute` is never answered: it waits until the
    client leaves (30 s at most). The reply of a path in `cut` announces a Content-Length
    `cut[path]` bytes longer than its body, and its connection closes after the body."""

    def __init__(self, pages):
        self.pages = pages
        self.gets = {}
        self.stall = {}
        self.drop = set()
        self.mute = set()
        self.cut = {}
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                n = self.headers.get("Content-Length")
                if n:
                    self.rfile.read(int(n))
                site.gets[self.path] = site.gets.get(self.path, 0) + 1
                wait = 30.0 if self.path in site.mute else site.stall.get(self.path, 0)
                if wait and (site.gets[self.path] == 1 or self.path in site.mute):
                    self.connection.settimeout(wait)
                    try:
                        self.connection.recv(1)  # the client's leaving ends the wait
                    except OSError:
                        pass
                if site.gets[self.path] == 1 and self.path in site.drop:
                    self.close_connection = True
                    return
                status, headers, body = site.pages.get(self.path, (200, {}, PAGE))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if body is None:
                    self.send_header("Connection", "close")
                    self.end_headers()
                    chunk = b"x" * 65536
                    try:
                        for _ in range(4096):
                            self.wfile.write(chunk)
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                short = site.cut.get(self.path, 0)
                self.send_header("Content-Length", str(len(body) + short))
                self.end_headers()
                self.wfile.write(body)
                if short:
                    self.close_connection = True

            do_GET = do_POST = _answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.host = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def site():
    made = []

    def make(pages):
        made.append(Site(pages))
        return made[-1]
    yield make
    for s in made:
        s.close()


def driver(timeout):
    drv = Http()
    drv._httpTimeout = timeout
    drv.initHttp()
    return drv


def _rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


def peak_growth_mb(call):
    """What `call` raised (or returned), and by how much the process's peak memory rose above what
    it held before, in MB."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from what is held now
        before, peak = _rss_kb("VmRSS"), lambda: _rss_kb("VmHWM")
    except OSError:
        before, peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, \
            lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        outcome = call()
    except Exception as e:  # noqa: BLE001 - what it raised is its outcome
        outcome = e
    return outcome, (peak() - before) / 1024


# --- item: no reply grows memory past the cap --------------------------------------------------------

HOSTILE = {
    # a redirect whose body never ends (the client read it whole to judge the redirect)
    "/moved.htm": (302, {"Location": "/elsewhere.htm"}, None),
    # compressed: a few kB that grow to 256 MB (the client undid a whole read at once)
    "/bomb.htm": (200, {"Content-Encoding": "gzip"}, _bomb(256 << 20, 1)),
    "/bomb2.htm": (200, {"Content-Encoding": "gzip, gzip"}, _bomb(256 << 20, 2)),
    "/bomb3.htm": (200, {"Content-Encoding": "deflate"}, zlib.compress(b"\0" * (256 << 20), 9)),
}


@in_netns()
@pytest.mark.parametrize("path", sorted(HOSTILE))
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_no_reply_grows_memory_past_the_cap(ruz_env, site, path, method):
    s = site(HOSTILE)
    drv = driver(1.0)
    start = time.monotonic()
    outcome, grown = peak_growth_mb(
        lambda: drv.getHttp(s.host + path) if method == "GET" else drv.postHttp(s.host + path, b"x", {}))
    took = time.monotonic() - start
    assert isinstance(outcome, M.DriverException), repr(outcome)
    assert str(outcome) == "%s http://%s%s: reply larger than %d bytes" % (method, s.host, path, CAP)
    assert took < 3.0 + 5.0  # the request's deadline, with margin
    assert grown < 64, "%.0f MB" % grown
    assert "/elsewhere.htm" not in s.gets


DECODED = [
    ("gzip", gzip.compress(PAGE)),
    ("x-gzip", gzip.compress(PAGE)),
    ("GZIP", gzip.compress(PAGE[:100]) + gzip.compress(PAGE[100:])),  # two members
    ("gzip", gzip.compress(PAGE) + b"\0\0 trailing garbage"),  # dropped, as other clients do
    ("deflate", zlib.compress(PAGE)),
    ("deflate", _deflate_raw(PAGE)),  # without the zlib header
    ("gzip, deflate", zlib.compress(gzip.compress(PAGE))),
    ("identity", PAGE),
    ("", PAGE),
    ("br", b"as it came"),  # no decoder for it: as it came, as the client gives it
]


@in_netns()
def test_compressed_pages_come_decoded(ruz_env, site):
    pages = {"/%d" % i: (200, {"Content-Encoding": enc} if enc else {}, body) for i, (enc, body) in
             enumerate(DECODED)}
    # a page of just the cap decoded is whole; one byte more is too large, however it came
    pages["/full"] = (200, {"Content-Encoding": "gzip"}, gzip.compress(b"a" * CAP))
    pages["/over"] = (200, {"Content-Encoding": "gzip"}, gzip.compress(b"a" * (CAP + 1)))
    pages["/broken"] = (200, {"Content-Encoding": "gzip"}, b"\x1f\x8b not gzip at all")
    pages["/chain"] = (200, {"Content-Encoding": ", ".join(["gzip"] * 6)}, _bomb(10, 6))
    s = site(pages)
    drv = driver(2.0)
    for i, (enc, body) in enumerate(DECODED):
        want = body if enc in ("br",) else PAGE
        assert drv.getHttp(s.host + "/%d" % i) == want, enc
        r = drv.postHttp(s.host + "/%d" % i, b"x", {})
        assert r.status == 200 and r.data == want, enc
    assert drv.getHttp(s.host + "/full") == b"a" * CAP
    with pytest.raises(M.DriverException, match="reply larger than"):
        drv.getHttp(s.host + "/over")
    for page in ("/broken", "/chain"):
        with pytest.raises(urllib3.exceptions.DecodeError):
            drv.getHttp(s.host + page)
    assert drv.getHttp(s.host + "/0") == PAGE  # the pool serves as ever


# --- item: a reply cut short is no answer ------------------------------------------------------------

def _cut(data, n):
    return data[:len(data) - n]


CUT = {
    # path: (Content-Encoding, body as sent, bytes the Content-Length announces more, error)
    "/short.htm": ("", PAGE, 100, urllib3.exceptions.ProtocolError),
    "/short.gz": ("gzip", gzip.compress(PAGE), 10, urllib3.exceptions.ProtocolError),
    # whole as the length says, but the compressed stream in it ends early
    "/half.gz": ("gzip", _cut(gzip.compress(PAGE), 20), 0, urllib3.exceptions.DecodeError),
    "/half.deflate": ("deflate", _cut(zlib.compress(PAGE), 20), 0, urllib3.exceptions.DecodeError),
    "/half.raw": ("deflate", _cut(_deflate_raw(PAGE), 20), 0, urllib3.exceptions.DecodeError),
    "/half.gz.gz": ("gzip, gzip", gzip.compress(_cut(gzip.compress(PAGE), 20)), 0, urllib3.exceptions.DecodeError),
    "/tail.gz": ("gzip", gzip.compress(PAGE[:100]) + _cut(gzip.compress(PAGE[100:]), 20), 0,
                 urllib3.exceptions.DecodeError),
}


@in_netns()
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_reply_cut_short_is_no_answer(ruz_env, site, method):
    # the connection closed before the announced length came, or a compressed body's stream ends
    # early: the client's error on every version (1.26 returned what came as the whole page, and
    # what had been decoded of a compressed one)
    pages = {path: (200, {"Content-Encoding": enc} if enc else {}, body) for path, (enc, body, _, _) in CUT.items()}
    pages["/empty.gz"] = (200, {"Content-Encoding": "gzip"}, b"")  # nothing to decode: not cut
    s = site(pages)
    s.cut = {path: short for path, (_, _, short, _) in CUT.items() if short}
    drv = driver(2.0)

    def call(path):
        if method == "GET":
            return drv.getHttp(s.host + path)
        return drv.postHttp(s.host + path, b"x", {}).data
    def outcome(path):
        try:
            return call(path)[:20]
        except Exception as e:  # noqa: BLE001 - what it raised is its outcome
            return type(e)
    got = {path: outcome(path) for path in CUT}
    assert got == {path: error for path, (_, _, _, error) in CUT.items()}, got
    assert call("/empty.gz") == b""
    assert call("/p.htm") == PAGE  # the pool serves as ever


# --- item: nothing the caller did not ask for --------------------------------------------------------

@in_netns()
@pytest.mark.parametrize("status", [503, 429, 413, 302, 301, 307])
def test_a_reply_is_the_answer_whatever_it_asks(ruz_env, site, status):
    # a wait it asks for (Retry-After) is not waited, a redirect not followed: the reply is the
    # answer, once, at once
    headers = {"Retry-After": "30", "Location": "/elsewhere.htm"}
    s = site({"/p.htm": (status, headers, b"the reply's own body")})
    drv = driver(5.0)
    start = time.monotonic()
    assert drv.getHttp(s.host + "/p.htm") == b"the reply's own body"
    r = drv.postHttp(s.host + "/p.htm", b"x", {})
    assert (r.status, r.data, r.headers["Location"]) == (status, b"the reply's own body", "/elsewhere.htm")
    assert time.monotonic() - start < 5.0
    assert s.gets == {"/p.htm": 2}


@in_netns()
@pytest.mark.parametrize("raised", [TimeoutError, ConnectionResetError, KeyboardInterrupt])
def test_an_alarm_in_a_get_is_the_callers_and_nothing_is_sent_again(ruz_env, site, raised):
    # the host's alarm while the GET waits for its reply: its error reaches the caller, the GET is
    # not sent again (a TimeoutError was taken for the socket's and the GET sent anew, with success)
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    s = site({})
    s.stall["/slow.htm"] = 10.0
    drv = driver(5.0)
    live = [True]

    def handler(signum, frame):
        if live:
            raise raised("alarm")
    old = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(raised, match="alarm"):
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.3)
                drv.getHttp(s.host + "/slow.htm")
            finally:
                live.clear()
                signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, old)
    assert s.gets == {"/slow.htm": 1}
    assert drv.getHttp(s.host + "/p.htm") == PAGE


def _handler(how, raised, live):
    """A handler that raises `raised("alarm")` while it handles a KeyError of its own frame."""
    def handler(signum, frame):
        if not live:
            return
        try:
            {}["inner"]
        except KeyError as e:
            if how == "from":
                raise raised("alarm") from e
            if how == "from None":
                raise raised("alarm") from None
            raise raised("alarm")
    return handler


@in_netns()
@pytest.mark.parametrize("how", ["from", "during", "from None"])
@pytest.mark.parametrize("raised", [TimeoutError, KeyboardInterrupt])
def test_a_handlers_error_raised_while_it_handles_one_is_the_callers(ruz_env, site, how, raised):
    # the handler's error is the one it raised last, not the one it handled while raising it
    # (before: the KeyError its frames also hold reached the caller)
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    s = site({})
    s.stall["/slow.htm"] = 10.0
    drv = driver(5.0)
    live = [True]
    old = signal.signal(signal.SIGALRM, _handler(how, raised, live))
    try:
        with pytest.raises(raised, match="alarm"):
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.3)
                drv.getHttp(s.host + "/slow.htm")
            finally:
                live.clear()
                signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, old)
    assert s.gets == {"/slow.htm": 1}


@in_netns()
@pytest.mark.parametrize("method, when", [("GET", "reply awaited"), ("GET", "before the connect"),
                                          ("POST", "before the connect"), ("GET", "while it connects"),
                                          ("POST", "while it connects")])
def test_a_child_forked_by_a_handler_inside_a_request_reaches_no_master(ruz_env, site, monkeypatch, method, when):
    # A signal handler forks while the request awaits its reply on a kept-alive connection (the
    # child's copy of the socket is closed: the client's retry of a GET connects anew), before the
    # request's new connection connects, or while it connects. In the child the request goes on: a connection it
    # opens for the inherited driver is refused (before: it reached the master and got the page).
    import os
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    s = site({})
    drv = driver(3.0)
    if when == "reply awaited":
        assert drv.getHttp(s.host + "/slow.htm") == PAGE  # kept alive
        s.gets.clear()
        s.stall["/slow.htm"] = 1.0
    parent, (r, w) = os.getpid(), os.pipe()
    children = []

    def handler(signum, frame):
        pid = os.fork()
        if pid:
            children.append(pid)

    if when == "before the connect":
        # the pool has no connection: the request's new one is made, then connects
        drv._http.clear()
        pool = drv._http.connection_from_url("http://" + s.host)
        made = pool._new_conn

        def new_conn():
            conn = made()
            if not children:
                signal.raise_signal(signal.SIGUSR1)
            return conn
        monkeypatch.setattr(pool, "_new_conn", new_conn)
    elif when == "while it connects":
        # after the check the connection makes before it connects: in the address look-up
        drv._http.clear()
        import socket
        lookup = socket.getaddrinfo

        def getaddrinfo(*args, **kw):
            if not children:
                signal.raise_signal(signal.SIGUSR1)
            return lookup(*args, **kw)
        monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    old = signal.signal(signal.SIGALRM if when == "reply awaited" else signal.SIGUSR1, handler)
    got = None
    try:
        if when == "reply awaited":
            signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            got = drv.getHttp(s.host + "/slow.htm") if method == "GET" else drv.postHttp(s.host + "/slow.htm", b"x", {})
        except Exception as e:  # noqa: BLE001 - the outcome
            got = e
    finally:
        if os.getpid() != parent:
            os.write(w, repr(got).encode()[:300])
            os._exit(0)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM if when == "reply awaited" else signal.SIGUSR1, old)
    os.close(w)
    assert len(children) == 1
    os.waitpid(children[0], 0)
    in_child = os.read(r, 1000).decode()
    os.close(r)
    assert got == PAGE or (method == "POST" and getattr(got, "data", None) == PAGE), got
    assert "parent process" in in_child, in_child
    assert s.gets == {"/slow.htm": 1}, s.gets


@in_netns()
@pytest.mark.parametrize("within", ["a call", "an except block"])
def test_a_get_on_a_connection_the_server_closed_is_sent_again_and_a_post_is_not(ruz_env, site, within):
    # the server closes a kept-alive connection as the next request goes out on it (its idle
    # time-out met a poll): the client's read retry sends a GET again on a new connection (it
    # failed, 1-5 % of a host's polls); a POST, which the server may have acted on, is sent once.
    # So too in an `except` block that handles your signal handler's error: that one is no error of
    # the calls.
    if within != "a call" and threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    s = site({})
    drv = driver(5.0)
    assert drv.getHttp(s.host + "/p.htm") == PAGE  # its connection stays in the pool
    s.drop.update({"/gone.htm", "/form.htm"})

    def calls():
        assert drv.getHttp(s.host + "/gone.htm") == PAGE
        assert drv.getHttp(s.host + "/p.htm") == PAGE
        with pytest.raises(urllib3.exceptions.ProtocolError):
            drv.postHttp(s.host + "/form.htm", b"x", {})
    if within == "a call":
        calls()
    else:
        def handler(signum, frame):
            raise TimeoutError("alarm")
        old = signal.signal(signal.SIGUSR1, handler)
        try:
            try:
                signal.raise_signal(signal.SIGUSR1)
            except TimeoutError:
                calls()
        finally:
            signal.signal(signal.SIGUSR1, old)
    assert s.gets == {"/p.htm": 2, "/gone.htm": 2, "/form.htm": 1}


@in_netns()
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_the_clients_retries_end_by_the_requests_deadline(ruz_env, site, method):
    # a reply that never comes: a GET is sent again (a read time-out is a read error) only while
    # the request's deadline lasts, at most as often as the client's retries allow; a POST once
    s = site({})
    s.mute.add("/never.htm")
    drv = driver(1.0)
    start = time.monotonic()
    if method == "GET":
        with pytest.raises(M.DriverException) as e:
            drv.getHttp(s.host + "/never.htm")
        assert str(e.value) == "GET http://%s/never.htm: no complete reply within 3 s" % s.host
        assert 1 <= s.gets["/never.htm"] <= 4
    else:
        with pytest.raises(urllib3.exceptions.ReadTimeoutError):
            drv.postHttp(s.host + "/never.htm", b"x", {})
        assert s.gets["/never.htm"] == 1
    assert time.monotonic() - start < 3.0 + 5.0


def _endless_work():
    """A few kB under "gzip, gzip, gzip" that decode to 20 million empty gzip members: nothing
    comes out, and undoing them all took a minute and more of one read."""
    empties = gzip.compress(gzip.compress(b"", 1) * 50000, 9) * 400
    return gzip.compress(empties, 9)


@in_netns()
@pytest.mark.parametrize("raised", [None, KeyboardInterrupt])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_reply_whose_decoding_never_ends_ends_by_the_deadline(ruz_env, site, method, raised):
    # memory stays small, but the work of one read ran on past the deadline, deaf to a Ctrl-C
    if raised and threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    s = site({"/w.htm": (200, {"Content-Encoding": "gzip, gzip, gzip"}, _endless_work())})
    drv = driver(1.0)
    call = (lambda: drv.getHttp(s.host + "/w.htm")) if method == "GET" else (
        lambda: drv.postHttp(s.host + "/w.htm", b"x", {}))
    live = [True]

    def handler(signum, frame):
        if live:
            raise raised("alarm")
    old = signal.signal(signal.SIGALRM, handler) if raised else None
    start = time.monotonic()
    try:
        if raised:
            signal.setitimer(signal.ITIMER_REAL, 0.5)
        with pytest.raises(raised or M.DriverException) as e:
            call()
    finally:
        live.clear()
        if raised:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
    assert time.monotonic() - start < 3.0 + 5.0
    if not raised:
        assert str(e.value) == "%s http://%s/w.htm: no complete reply within 3 s" % (method, s.host)
    assert drv.getHttp(s.host + "/p.htm") == PAGE


@in_netns()
@pytest.mark.parametrize("raised", [TimeoutError, KeyboardInterrupt])
def test_an_alarm_while_a_post_sends_its_body_is_the_callers(ruz_env, raised):
    # the client wraps an error of the send in its own and re-raises that with the handler's
    # traceback: the wrapper was taken for the handler's error, and a ProtocolError came out
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    import socket
    deaf = socket.socket()  # takes the connection, reads nothing: the send of a large body waits
    deaf.bind(("127.0.0.1", 0))
    deaf.listen(4)
    drv = driver(5.0)
    live = [True]

    def handler(signum, frame):
        if live:
            raise raised("alarm")
    old = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(raised, match="alarm"):
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.3)
                drv.postHttp("127.0.0.1:%d/p.htm" % deaf.getsockname()[1], b"x" * (64 << 20), {})
            finally:
                live.clear()
                signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, old)
        deaf.close()
