"""A call that runs inside another call on the same thread: a signal handler's, as the host
installs them. What the outer call set for its own steps (its deadline, the sockets its connect
makes, its logger) is never the inner call's, and the inner call leaves the outer one as it was."""

import http.server
import os
import signal
import socket
import threading
import time

import pytest

from netns import in_netns
from peers.http_server import Swallowing
from ruz_eth_support import ruz_env  # noqa: F401 - fixture
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K


class Http(K.HttpBaseDriver):
    @staticmethod
    def driverName():
        return "HTTP-H"


def web_driver(timeout):
    drv = Http()
    drv._httpTimeout = timeout
    drv.initHttp()
    return drv


@pytest.fixture
def on_alarm():
    """`on_alarm(handler, after)` installs `handler` for SIGALRM and arms the timer; undone at the
    end of the test."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    old = signal.getsignal(signal.SIGALRM)

    def arm(handler, after):
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, after)
    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


class Pages(http.server.BaseHTTPRequestHandler):
    """/home.htm at once; /slow-head.htm after `HEAD_DELAY` s; /slow-body.htm its head at once and
    its body a byte every 0.2 s."""
    HEAD_DELAY = 2.0

    def do_GET(self):
        if self.path == "/slow-head.htm":
            time.sleep(self.HEAD_DELAY)
        body = b"home" * 20
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if self.path == "/slow-body.htm":
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.2)
            else:
                self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass


@pytest.fixture
def web():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    yield "127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


# --- the web requests' deadline --------------------------------------------------------------------

@in_netns()
@pytest.mark.parametrize("page", ["/slow-head.htm", "/slow-body.htm"])
@pytest.mark.parametrize("raised", [RuntimeError, KeyboardInterrupt])
def test_a_handlers_error_past_the_requests_deadline_is_raised_as_itself(ruz_env, web, on_alarm, page, raised):
    # The handler runs inside the read of the reply and raises once the request's deadline (3 x
    # 0.3 s) has passed: its error goes to the caller, never taken for a reply that came too late
    # (before: DriverException "no complete reply within 0.9 s" for the host's RuntimeError).
    drv = web_driver(0.3)
    state = {}

    def handler(signum, frame):
        time.sleep(1.2)
        state["ran"] = True
        raise raised("alarm")
    on_alarm(handler, 0.1)
    with pytest.raises(raised, match="alarm"):
        drv.getHttp(web + page)
    assert state == {"ran": True}


@in_netns()
def test_a_socket_a_handler_makes_in_a_connect_is_no_socket_of_the_connection(ruz_env, on_alarm):
    # The main thread's request connects to a master that never answers; the host's handler makes
    # a socket of its own meanwhile. A child made by fork() keeps the host's socket open: only the
    # connection's own sockets are the library's to close there (before: closed in the child).
    drv = web_driver(0.4)
    kept = []

    def handler(signum, frame):
        kept.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    on_alarm(handler, 0.1)
    with Swallowing() as nobody:
        with pytest.raises(Exception):
            drv.getHttp(nobody + "/home.htm")
    assert len(kept) == 1
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.write(w, b"%d" % kept[0].fileno())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        seen = f.read()
    os.waitpid(pid, 0)
    assert seen == b"%d" % kept[0].fileno(), "the child closed the host's socket"
    kept[0].close()
