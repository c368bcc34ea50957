"""The threading HTTP server of the fake web peers: an error in a handler thread is kept in `errors`
(the fake's `with` block fails on it) instead of only being printed."""
import http.server
import sys


class RecordingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # socketserver's 5 drops the SYNs of a pool's ten connects while a busy machine's accept thread
    # lags; the kernel's retransmit a second later outlasts a short connect time-out
    request_queue_size = 64

    def __init__(self, address, handler, errors):
        self.errors = errors
        super().__init__(address, handler)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, ConnectionError):
            return  # the client went away mid-request
        self.errors.append(error)
        super().handle_error(request, client_address)


def established_to(address):
    """The TCP connections of this process to `address` ("host:port" of a fake peer) that are
    established: what a client still holds open towards that peer."""
    import psutil
    port = int(address.rsplit(":", 1)[1])
    proc = psutil.Process()
    table = proc.net_connections("tcp") if hasattr(proc, "net_connections") else proc.connections("tcp")
    return [c for c in table if c.raddr and c.raddr.port == port and c.status == psutil.CONN_ESTABLISHED]


def closed_port(host="127.0.0.1"):
    """An address on which nothing listens: a connect to it is refused."""
    import socket
    with socket.socket() as s:
        s.bind((host, 0))
        return "%s:%d" % (host, s.getsockname()[1])


class Swallowing:
    """An address whose listener never takes a connection: its accept queue is full, so the kernel
    drops every further connect attempt (a master that swallows the packets). `with` gives the
    address ("host:port"); `port` 0 takes a free one."""

    def __init__(self, host="127.0.0.1", port=0):
        import socket
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # a fake's port, just closed
        self._listener.bind((host, port))
        self._listener.listen(0)
        self.address = "%s:%d" % self._listener.getsockname()
        self._fillers = []
        for _ in range(2):  # the one the queue holds, and one more in case the kernel admits two
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(self._listener.getsockname())
            self._fillers.append(s)

    def __enter__(self):
        return self.address

    def __exit__(self, *exc):
        for s in self._fillers + [self._listener]:
            s.close()


def error_chain(exc):
    """The exception and each one it was raised from or during, in that order."""
    chain = []
    while exc is not None and exc not in chain:
        chain.append(exc)
        exc = exc.__cause__ or exc.__context__
    return chain


def connect_failure(exc):
    """What a user reads of urllib3's MaxRetryError for a connect that failed: the kind and text
    of its reason (the connection's own name left out) and of what that was raised from."""
    reason = exc.reason
    text = str(reason)
    cause = reason.__cause__ or reason.__context__
    return (type(reason).__name__, text[text.find("Failed"):] if "Failed" in text else text,
            type(cause).__name__, str(cause))


def urllib3s_own_failure(url):
    """connect_failure() of urllib3 used directly, in this process, for a GET of `url`."""
    import urllib3
    try:
        urllib3.PoolManager(timeout=2.0).request("GET", url)
    except urllib3.exceptions.MaxRetryError as e:
        return connect_failure(e)
    raise AssertionError("%s answered" % url)


def pool_waiters(manager, address):
    """How many threads wait for a connection of the pool of urllib3 PoolManager `manager` for
    `address` ("host:port"): all of its connections are out."""
    pool = manager.connection_from_url("http://%s/" % address)
    return pool.pool._waiting


class Calls:
    """Each call in a thread of its own, all started at once; `outcomes` maps a call's index to
    what it returned or raised, as each ends."""

    def __init__(self, calls):
        import threading
        self.outcomes = {}
        self.threads = [threading.Thread(target=self._run, args=(i, c), daemon=True) for i, c in enumerate(calls)]
        for t in self.threads:
            t.start()

    def _run(self, i, call):
        try:
            self.outcomes[i] = call()
        except Exception as e:  # noqa: BLE001 - what the call raised is its outcome
            self.outcomes[i] = e

    def errors(self):
        return [o for o in list(self.outcomes.values()) if isinstance(o, Exception)]

    def join(self, timeout):
        """Whether every call has ended within `timeout` seconds."""
        import time
        end = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0.0, end - time.monotonic()))
        return not any(t.is_alive() for t in self.threads)
