"""The web pools of the drivers: a Ctrl-C at any line of the client's request code leaves the pool
with all of its slots; a child made while a pooled connection closes or connects holds no copy of
its socket, and only the sockets the library made are closed in a child."""
import functools
import http.server
import os
import socket
import sys
import threading
import time

import pytest

from framework_doubles import RecordingLogger
from host import Host
from netns import in_netns
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ifm_master import DI, IOLINK, Device, HttpIfmMaster, IfmModel, Port
from ruz_eth_support import ruz_env, wait_until  # noqa: F401 - fixture
from test_ruz_eth_http import Http, Pages

TREE = '{"code":"request","cid":-1,"adr":"gettree"}'


class KeepAlivePages(Pages):
    protocol_version = "HTTP/1.1"  # the connection stays in the pool between requests
    disable_nagle_algorithm = True


def _client_code(filename):
    return f"{os.sep}urllib3{os.sep}" in filename or filename.endswith(f"{os.sep}http{os.sep}client.py")


class LineInterrupt:
    """Raises KeyboardInterrupt at the `n`th line the client's code (urllib3, http.client) runs
    on this thread; `hit` tells whether the call got that far."""

    def __init__(self, n):
        self.n, self.seen, self.hit = n, 0, False

    def __enter__(self):
        sys.settrace(self.calls)
        return self

    def __exit__(self, *exc):
        sys.settrace(None)

    def calls(self, frame, event, arg):
        return self.lines if _client_code(frame.f_code.co_filename) else None

    def lines(self, frame, event, arg):
        if event == "line" and not self.hit:
            self.seen += 1
            if self.seen == self.n:
                self.hit = True
                raise KeyboardInterrupt("line %d" % self.n)
        return self.lines


def _forget_handled_exception():
    # CPython 3.11 may leave the exception that an `except` block was handling as the thread's own
    # after a trace function raised inside that block; later tests would see it as sys.exc_info()
    import ctypes
    clear = ctypes.pythonapi.PyErr_SetHandledException
    clear.argtypes, clear.restype = [ctypes.c_void_p], None
    clear(None)


def sweep_lines(call, pool):
    """Ctrl-C at each line of one request of `call` in turn; after each, a call of its own gets
    through at once and the pool holds all of its slots again. Returns the lines swept."""
    n, lost = 0, []
    while True:
        n += 1
        with LineInterrupt(n) as line:
            try:
                call()
            except KeyboardInterrupt:
                pass
            except Exception:  # noqa: BLE001 - a line that ends the request otherwise: its error is the call's
                pass
        _forget_handled_exception()
        if not line.hit:
            break
        t0 = time.monotonic()
        call()
        took = time.monotonic() - t0
        if pool.pool.qsize() != pool.pool.maxsize or took > 1.5:
            lost.append((n, pool.pool.qsize(), round(took, 2)))
            for _ in range(pool.pool.maxsize - pool.pool.qsize()):
                pool.pool.put(None)  # the next line starts whole
    assert lost == [], "lines that left the pool short (line, free slots, next call's time): %s" % lost
    return n - 1


@in_netns()
@pytest.mark.parametrize("pages", [Pages, KeepAlivePages], ids=["closing", "keep-alive"])
def test_ctrl_c_at_any_line_of_a_web_get_keeps_the_pools_slots(ruz_env, pages):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), pages)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    host = "127.0.0.1:%d" % server.server_address[1]
    drv = Http()
    drv._httpTimeout = 3.0
    drv.initHttp()
    try:
        assert drv.getHttp(host + "/home.htm") == b"home"
        pool = drv._http.connection_from_url("http://" + host)
        assert sweep_lines(lambda: drv.getHttp(host + "/home.htm"), pool) > 50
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


def test_ctrl_c_at_any_line_of_an_ifm_request_keeps_the_pools_slots(ifm_host):
    model = IfmModel([Port(IOLINK, Device()), Port(DI, None)])
    with HttpIfmMaster(model) as fake:
        b = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 3.0})
        try:
            b._sendRcv(fake.address, TREE)
            pool = b._http.connection_from_url("http://%s/" % fake.address)
            assert sweep_lines(lambda: b._sendRcv(fake.address, TREE), pool) > 50
        finally:
            b.close()
