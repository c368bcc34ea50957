"""Network tests in private network namespaces.

The RUZ Ethernet transport binds the fixed UDP port 2000 and sends broadcasts. Tests that do so
run in a process of their own that first moves into a network namespace of its own
(`unshare(CLONE_NEWNET)`, as root), brings its loopback up and adds loopback aliases 127.0.0.2 ..
127.0.0.N for fake masters. Nothing it sends can leave that namespace, and the test process
itself is untouched. `peer_namespace` joins a second namespace to the test's by a veth pair, for a
real broadcast domain with a peer process on the far side.

    @in_netns(aliases=3)
    def test_something(monkeypatch):   # the whole test, fixtures too, runs in the namespace
        ...

A test process has threads (xdist's, a fake peer's left by an earlier test), and a fork of a
threaded process may copy a lock that another thread holds. So the namespace processes are forked
by a server of their own: a fresh interpreter, started once per test process, that never starts
a thread. Its child runs the one test again through pytest (`run_node`), or an importable
function (`run_in_netns`).

Where no namespace can be made (not root, no `ip`, no namespace support) the tests skip with the
reason (`cannot_run`); under CI=true they fail instead, so that a CI run never stays green while its
network tests did not run.
"""

import atexit
import ctypes
import functools
import importlib
import os
import pickle
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import pytest

CLONE_NEWNET = 0x40000000
TESTS = os.path.dirname(os.path.abspath(__file__))
INSIDE = "ORVELLE_NETNS_INSIDE"  # set in a namespace process: the wrapped test body runs as it is
_reason = []


def _unshare_net():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def _setup_loopback(aliases):
    ip("link", "set", "lo", "up")
    for k in range(2, aliases + 1):
        ip("addr", "add", "127.0.0.%d/8" % k, "dev", "lo")


def unavailable():
    """None when private namespaces can be made here, else the reason why not."""
    if _reason:
        return _reason[0]
    reason = None
    if os.geteuid() != 0:
        reason = "network namespaces need root (or CAP_SYS_ADMIN and CAP_NET_ADMIN)"
    elif not shutil.which("ip"):
        reason = "the ip command (iproute2) is not installed"
    elif not shutil.which("unshare"):
        reason = "the unshare command (util-linux) is not installed"
    else:
        r = subprocess.run(["unshare", "--net", "--", "ip", "link", "set", "lo", "up"], capture_output=True,
                           text=True)
        if r.returncode != 0:
            reason = "no private network namespace can be made here: %s" % (
                r.stderr.strip() or "exit status %d" % r.returncode)
    _reason.append(reason)
    return reason


def cannot_run(reason):
    """Skips the calling test for `reason`, or fails it under CI=true."""
    if os.environ.get("CI") == "true":
        pytest.fail("no network namespace under CI=true: %s" % reason, pytrace=False)
    pytest.skip(reason)


# --- the fork server -------------------------------------------------------------------------------

def _send(f, obj):
    data = pickle.dumps(obj)
    f.write(struct.pack("<Q", len(data)) + data)
    f.flush()


def _recv(f):
    head = f.read(8)
    if len(head) < 8:
        return None
    (n,) = struct.unpack("<Q", head)
    return pickle.loads(f.read(n))


# What ends the tests' run: Ctrl-C where they run, a time limit's SIGTERM, a hang-up. The server is
# in pytest's process group and gets them; a namespace process is in a group of its own and does not.
_ENDING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
GRACE = 1.0  # seconds a namespace process has for its clean-up once the run is interrupted
_REQUESTS = 0  # the server's stdin: pytest's process holds its other end


def _serve():
    """The server's loop: one request at a time from stdin, the answer on stdout."""
    requests, answers = sys.stdin.buffer, os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)  # what a child prints goes to its own file, never into the answers
    import pytest  # noqa: F401 - loaded once, here, not in every child
    for sig in _ENDING - {signal.SIGINT}:
        signal.signal(sig, signal.default_int_handler)
    try:
        while True:
            req = _recv(requests)
            if req is None:
                return
            _send(answers, _fork_child(*req))
    except (KeyboardInterrupt, BrokenPipeError):
        return  # pytest says it was interrupted, or it has ended


def _end_interrupted(pid):
    """Hands the interrupt on to a namespace process's group, and kills what is left of the group
    after the grace. Returns once the process is reaped."""
    try:
        os.killpg(pid, signal.SIGINT)
    except OSError:
        pass
    reaped = False
    deadline = time.monotonic() + GRACE
    while not reaped and time.monotonic() < deadline:
        reaped = os.waitpid(pid, os.WNOHANG)[0] != 0
        if not reaped:
            time.sleep(0.02)
    try:
        os.killpg(pid, signal.SIGKILL)  # what the test started in its group, too
    except OSError:
        pass
    if not reaped:
        os.waitpid(pid, 0)


def _fork_child(module, qualname, args, kwargs, aliases, timeout):
    r, w = os.pipe()
    out = tempfile.TemporaryFile()
    # an interrupt comes into the server only once the child is known to the clean-up below
    unblocked = signal.pthread_sigmask(signal.SIG_BLOCK, _ENDING)
    pid = os.fork()
    if pid == 0:
        for sig in _ENDING - {signal.SIGINT}:
            signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, unblocked)
        os.close(r)
        os.setpgid(0, 0)  # the child and whatever it starts can be ended together
        os.dup2(out.fileno(), 1)
        os.dup2(out.fileno(), 2)
        try:
            _unshare_net()
            _setup_loopback(aliases)
            fn = importlib.import_module(module)
            for part in qualname.split("."):
                fn = getattr(fn, part)
            result = ("ok", fn(*args, **kwargs))
        except BaseException as e:  # noqa: BLE001 - everything goes back to the test
            if isinstance(e, pytest.skip.Exception):
                result = ("skip", str(e))
            else:
                result = ("error", "".join(traceback.format_exception(type(e), e, e.__traceback__)))
        try:
            payload = pickle.dumps(result)
        except Exception as e:  # noqa: BLE001
            payload = pickle.dumps(("error", "result not picklable: %r" % e))
        try:
            sys.stdout.flush()
            sys.stderr.flush()
            view = memoryview(payload)
            while view:
                view = view[os.write(w, view):]
        finally:
            os._exit(0)
    chunks = []
    timed_out = False
    ended = False
    try:
        try:
            os.setpgid(pid, pid)  # before the child does it itself: the group exists for a kill now
        except OSError:
            pass
        os.close(w)
        deadline = time.monotonic() + timeout
        signal.pthread_sigmask(signal.SIG_SETMASK, unblocked)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            # the requests' pipe has nothing more to say while a request runs: it is readable only
            # once pytest's process has ended (an interrupt sent to it alone), and so is this run
            ready, _, _ = select.select([r, _REQUESTS], [], [], left)
            if _REQUESTS in ready:
                break
            if ready:
                chunk = os.read(r, 1 << 16)
                if not chunk:
                    ended = True
                    break
                chunks.append(chunk)
    finally:
        # a second Ctrl-C waits until the child is ended
        signal.pthread_sigmask(signal.SIG_BLOCK, _ENDING)
        try:
            os.close(r)
            if timed_out:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except OSError:
                    pass
            if ended or timed_out:
                os.waitpid(pid, 0)
            else:
                # the run was interrupted: its namespace process must not run on after it
                _end_interrupted(pid)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, unblocked)
    out.seek(0)
    printed = out.read().decode("utf-8", "replace")[-8000:]
    out.close()
    if timed_out:
        return ("error", "network namespace test did not end within %s s\n%s" % (timeout, printed))
    if not chunks:
        return ("error", "network namespace test process ended without a result\n" + printed)
    kind, value = pickle.loads(b"".join(chunks))
    if kind == "error" and printed:
        value += "\n--- its output:\n" + printed
    return kind, value


_server = []
_server_lock = threading.Lock()


def _call_server(req):
    with _server_lock:
        if not _server or _server[0].poll() is not None:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS] + sys.path))
            # in the root directory: the node ids that pytest gives are relative to it
            proc = subprocess.Popen([sys.executable, "-c", "import netns; netns._serve()"], env=env,
                                    cwd=os.path.dirname(TESTS), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            _server[:] = [proc]
            atexit.register(proc.stdin.close)
        proc = _server[0]
        _send(proc.stdin, req)
        answer = _recv(proc.stdout)
    if answer is None:
        pytest.fail("the network namespace server ended (exit status %s)" % proc.wait(), pytrace=False)
    return answer


def run_in_netns(fn, *args, aliases=1, timeout=240, **kwargs):
    """Runs fn(*args, **kwargs) in a new process inside a fresh network namespace and returns its
    (picklable) result; a failure there fails the caller with its traceback. `fn` is found there
    by its module and qualified name, so it must be importable (no lambda)."""
    kind, value = _call_server((fn.__module__, fn.__qualname__, args, kwargs, aliases, timeout))
    if kind == "skip":
        pytest.skip(value)
    if kind == "error":
        pytest.fail("in the network namespace:\n" + value, pytrace=False)
    return value


_outcome = []


def run_node(nodeid):
    """In a namespace process: runs the test `nodeid` through pytest and returns how its body
    ended, as the wrapper of in_netns records it; a failure before the body is an error too."""
    os.environ[INSIDE] = "1"
    _outcome.clear()
    rc = pytest.main([nodeid, "-q", "-p", "no:cacheprovider", "-p", "no:xdist", "-o", "addopts=", "--no-header"])
    if _outcome:
        return _outcome[0]
    return ("error", "the test body did not run in its namespace (pytest exit status %s)" % rc)


def in_netns(aliases=1, timeout=240):
    """Decorator: the test, its fixtures included, runs in its own network namespace with
    `aliases` loopback addresses (127.0.0.1 .. 127.0.0.<aliases>)."""
    def deco(test):
        @functools.wraps(test)
        def wrapper(*args, **kwargs):
            if os.environ.get(INSIDE) == "1":
                try:
                    r = test(*args, **kwargs)
                except pytest.skip.Exception as e:
                    _outcome.append(("skip", str(e)))
                    raise
                except BaseException as e:
                    _outcome.append(("error", "".join(traceback.format_exception(type(e), e, e.__traceback__))))
                    raise
                _outcome.append(("ok", None))
                return r
            reason = unavailable()
            if reason:
                cannot_run(reason)
            nodeid = os.environ["PYTEST_CURRENT_TEST"].rsplit(" (", 1)[0]
            kind, value = _call_server((__name__, "run_node", (nodeid,), {}, aliases, timeout))
            if kind == "ok":
                kind, value = value
            if kind == "skip":
                pytest.skip(value)
            if kind == "error":
                pytest.fail("in the network namespace:\n" + value, pytrace=False)
        return wrapper
    return deco


class PeerNamespace:
    """A second namespace joined to the current one by a veth pair (this side `local`, the far side
    `remote`, both in `network`), with a process over there that runs `target(ready)`; `ready` is
    a callable it calls once it serves. Use inside a namespace test only."""

    def __init__(self, target, local="10.211.0.1", remote="10.211.0.2", prefix=24):
        self.target = target
        self.local = local
        self.remote = remote
        self.prefix = prefix
        self.pid = None

    def __enter__(self):
        to_child_r, to_child_w = os.pipe()
        to_parent_r, to_parent_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(to_child_w)
                os.close(to_parent_r)
                _unshare_net()
                os.write(to_parent_w, b"n")  # in its own namespace now
                if os.read(to_child_r, 1) != b"v":  # the veth end has been moved here
                    os._exit(1)
                ip("link", "set", "lo", "up")
                ip("addr", "add", "%s/%d" % (self.remote, self.prefix), "dev", "ruzpeer1")
                ip("link", "set", "ruzpeer1", "up")
                self.target(lambda: os.write(to_parent_w, b"r"))
                code = 0
            except BaseException:  # noqa: BLE001
                traceback.print_exc()
            finally:
                os._exit(code)
        self.pid = pid
        os.close(to_child_r)
        os.close(to_parent_w)
        self._fds = (to_child_w, to_parent_r)
        if os.read(to_parent_r, 1) != b"n":
            raise RuntimeError("peer namespace failed")
        ip("link", "add", "ruzpeer0", "type", "veth", "peer", "name", "ruzpeer1", "netns", str(pid))
        ip("addr", "add", "%s/%d" % (self.local, self.prefix), "dev", "ruzpeer0")
        ip("link", "set", "ruzpeer0", "up")
        os.write(to_child_w, b"v")
        if os.read(to_parent_r, 1) != b"r":
            raise RuntimeError("peer in the other namespace did not start")
        return self

    def __exit__(self, *exc):
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.pid = None
        for fd in self._fds:
            os.close(fd)
