"""The threading HTTP server of the fake web peers: an error in a handler thread is kept in `errors`
(the fake's `with` block fails on it) instead of only being printed."""
import http.server
import sys


class RecordingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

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
