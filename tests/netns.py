"""Network tests in private network namespaces.

The RUZ Ethernet transport binds the fixed UDP port 2000 and sends broadcasts. Tests that do so
run their body in a forked child process that first moves into a network namespace of its own
(`unshare(CLONE_NEWNET)`, as root), brings its loopback up and adds loopback aliases 127.0.0.2 ..
127.0.0.N for fake masters. Nothing it sends can leave that namespace, and the test process
itself is untouched. `peer_namespace` joins a second namespace to the test's by a veth pair, for a
real broadcast domain with a peer process on the far side.

    @in_netns(aliases=3)
    def test_something(monkeypatch):   # fixtures are set up in the parent before the fork
        ...

Where no namespace can be made (not root, no `ip`, no namespace support) the tests skip with the
reason (`cannot_run`); under CI=true they fail instead, so that a CI run never stays green while its
network tests did not run.
"""

import ctypes
import functools
import os
import pickle
import select
import shutil
import signal
import subprocess
import sys
import time
import traceback

import pytest

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_reason = []


def _unshare_net():
    if _libc.unshare(CLONE_NEWNET) != 0:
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
        reason = "network namespaces need root"
    elif not shutil.which("ip"):
        reason = "the ip command (iproute2) is not installed"
    else:
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                _unshare_net()
                _setup_loopback(2)
                code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            reason = "no private network namespace can be made here"
    _reason.append(reason)
    return reason


def cannot_run(reason):
    """Skips the calling test for `reason`, or fails it under CI=true."""
    if os.environ.get("CI") == "true":
        pytest.fail("no network namespace under CI=true: %s" % reason, pytrace=False)
    pytest.skip(reason)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def run_in_netns(fn, *args, aliases=1, timeout=240, **kwargs):
    """Runs fn(*args, **kwargs) in a forked child inside a fresh network namespace and returns its
    (picklable) result; a failure in the child fails the caller with the child's traceback."""
    r, w = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            _unshare_net()
            _setup_loopback(aliases)
            result = ("ok", fn(*args, **kwargs))
        except BaseException as e:  # noqa: BLE001 - everything goes back to the parent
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
            _write_all(w, payload)
        finally:
            os._exit(0)
    os.close(w)
    chunks = []
    deadline = time.monotonic() + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                os.kill(pid, signal.SIGKILL)
                pytest.fail("network namespace test did not end within %s s" % timeout)
            ready, _, _ = select.select([r], [], [], left)
            if not ready:
                continue
            chunk = os.read(r, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(r)
        os.waitpid(pid, 0)
    if not chunks:
        pytest.fail("network namespace test process ended without a result")
    kind, value = pickle.loads(b"".join(chunks))
    if kind == "skip":
        pytest.skip(value)
    if kind == "error":
        pytest.fail("in the network namespace:\n" + value, pytrace=False)
    return value


def in_netns(aliases=1, timeout=240):
    """Decorator: the test body runs in its own network namespace with `aliases` loopback
    addresses (127.0.0.1 .. 127.0.0.<aliases>)."""
    def deco(test):
        @functools.wraps(test)
        def wrapper(*args, **kwargs):
            reason = unavailable()
            if reason:
                cannot_run(reason)
            return run_in_netns(test, *args, aliases=aliases, timeout=timeout, **kwargs)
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
