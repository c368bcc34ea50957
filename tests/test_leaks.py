"""Reference-count leaks on the hot operations: 100,000 calls must not grow the process by 1 MB."""
import gc
import io
import os
import sys

import pytest

from orvelle.base import Marrowby as M

pytestmark = pytest.mark.skipif(os.environ.get("ORVELLE_TEST_SANITIZED") == "1",
                                reason="the sanitizer's allocator keeps freed memory in quarantine")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def grows_by(op, n=100_000):
    for _ in range(1000):  # warm caches and free lists first
        op()
    gc.collect()
    before = rss_bytes()
    for _ in range(n):
        op()
    gc.collect()
    return rss_bytes() - before


def hot_operations():
    ops = {}
    quiet = M.Logger(0)
    ops["suppressed log call"] = lambda: quiet.debug("%s %s", 1, b"x")
    loud = M.Logger(11, prefix="p")
    sink = io.StringIO()

    def printed():
        old, sys.stdout = sys.stdout, sink
        try:
            loud.debugSendRecv("telegram %s %d", "ab", 7)
        finally:
            sys.stdout = old
        sink.seek(0)
        sink.truncate()
    ops["printed log line"] = printed
    handler = M.ErrorHandler("lastError", M.Logger(-1))
    ops["handled error"] = lambda: handler.handleError(M.DriverException("x"))
    ops["keyword call"] = lambda: handler.handleError(error=ValueError(2, "y"), mode=0)
    ops["bad call"] = lambda: pytest.raises(TypeError, handler.handleError)
    ops["exception with code"] = lambda: M.IOLinkException([0x80, 0x11], None)
    if hasattr(M, "Stat"):
        stat = M.Stat()
        ops["Stat.add"] = lambda: stat.add(1.5)
    if hasattr(M, "DeviceStatus") and hasattr(M, "toHex"):
        ops["toHex"] = lambda: M.toHex(b"\x01\x02\x03")
    return ops


@pytest.mark.parametrize("name", list(hot_operations()))
def test_hot_operation_does_not_leak(name):
    op = hot_operations()[name]
    growth = grows_by(op)
    if growth >= 1_000_000:
        # a thread left by an earlier test may have grown the heap meanwhile; a leak grows it again
        growth = grows_by(op)
    assert growth < 1_000_000
