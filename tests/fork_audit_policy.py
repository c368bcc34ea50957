"""A host whose audit policy refuses every audit hook added after its own, installed before the
library is imported: a fork beside a web connect whose name look-up takes 1 s goes on at once, and
the child holds no copy of the connection's socket. Prints a JSON report."""
import json
import os
import socket
import sys
import threading
import time


def policy(event, args):
    if event == "sys.addaudithook":
        raise RuntimeError("the host's audit policy takes no other hooks")


sys.addaudithook(policy)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http.server  # noqa: E402

from framework_doubles import RecordingLogger  # noqa: E402
from orvelle.base import Marrowby as M  # noqa: E402
from ruz_eth_support import HostObject  # noqa: E402
from test_ruz_eth_http import Http, Pages  # noqa: E402

M.CommonDriverManager.zoru = HostObject(RecordingLogger(11))
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
port = server.server_address[1]
drv = Http()
drv._httpTimeout = 10.0
drv.initHttp()
assert drv.getHttp("127.0.0.1:%d/home.htm" % port) == b"home"
real, looking = socket.getaddrinfo, threading.Event()


def slow(*args, **kw):
    if threading.current_thread() is not threading.main_thread():
        looking.set()
        time.sleep(1.0)
    return real(*args, **kw)


socket.getaddrinfo = slow
drv._http.clear()
got = []
t = threading.Thread(target=lambda: got.append(drv.getHttp("127.0.0.1:%d/home.htm" % port)))
t.start()
looking.wait(5)
time.sleep(0.1)
r, w = os.pipe()
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    os.close(r)
    time.sleep(2.0)  # the parent's connect is done by then
    held = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        try:
            held += s.type == socket.SOCK_STREAM and s.getpeername()[1] == port
        except OSError:
            pass
        finally:
            s.close()
    os.write(w, b"%d" % held)
    os._exit(0)
fork_wait = time.monotonic() - t0
os.close(w)
t.join(15)
held = int(os.read(r, 8) or b"-1")
os.waitpid(pid, 0)
server.shutdown()
print(json.dumps({"fork": round(fork_wait, 2), "got": [g.decode() for g in got], "child_holds": held}))
