"""A host's own readStreamProcessData() beside other threads' requests on a RUZ USB master and a
simulated master (whose stream shares the framework's reader): each call takes its turn on the
link, so a read gets its own answer and the stream read gets stream samples; a close with such
threads running ends promptly, and Ctrl-C in the stream read costs the other thread nothing."""

import signal
import threading
import time

import pytest

from orvelle.base import _Kestrine as K
from peers.ruz_usb_master import FakeDevice
from ruz_eth_support import wait_until
from usb_setup import SETUP, make_fake, ruz  # noqa: F401 (fixtures)

OFF = dict(SETUP, activatePorts="off")
PD = b"\x12\x34"


class Usb:
    """A RUZ USB master on the fake; port 1 streams PD, ports 1 and 2 answer index 24 with their
    names."""

    def __init__(self, ruz, make_fake):
        self.fake = make_fake(ports=4, devices={1: FakeDevice(pdIn=PD, params={(24, 0): b"one"}),
                                                2: FakeDevice(params={(24, 0): b"two"})})
        self.base = K.RuzUsbSerialBaseDriver()
        self.master = self.base.connect(self.fake.device, OFF)

    def value(self, port):
        return bytes(self.master.read(port, 24))

    def close(self):
        if self.base._active:
            self.base.close()


class Sim:
    """A simulated master with devices on ports 1 and 2, index 24 written with their names."""

    def __init__(self, ruz, make_fake):
        from standin_host import HostDevice
        self.base = K.SimBaseDriver(None, {"initMaster": ""})
        self.master = self.base.createSimMasterDriver("sim-turns", 4)
        self.master.connect()
        self.devices = []
        for port, name in ((1, b"one"), (2, b"two")):
            d = HostDevice(ruz.host._logger)
            drv = d.useDriver(K.Sim(self.master, port, d, self.base))
            drv.connect()
            self.master.write(port, 24, 0, name, None)
            self.devices.append(drv)
        self.master.setReadProcessData(1, PD)

    def value(self, port):
        return bytes(self.master.read(port, 24))[:3]

    def close(self):
        if self.base._active:
            self.base.close()


KINDS = {"ruz usb": Usb, "sim": Sim}


@pytest.fixture(params=list(KINDS))
def link(request, ruz, make_fake, monkeypatch):
    kind = KINDS[request.param](ruz, make_fake)
    yield kind
    kind.close()


class Loops:
    """Threads that repeat a call until told to stop, each keeping what went wrong (the first
    few of them) and how often it got through."""

    def __init__(self):
        self.stop = threading.Event()
        self.threads, self.errors, self.counts = [], [], {}

    def add(self, name, call, check):
        def run():
            while not self.stop.is_set():
                try:
                    result = call()
                except Exception as e:  # kept for the test
                    if not self.stop.is_set() and len(self.errors) < 5:
                        self.errors.append((name, type(e).__name__, str(e)))
                    continue
                if not check(result) and len(self.errors) < 5:
                    self.errors.append((name, "wrong result", repr(result)))
                self.counts[name] = self.counts.get(name, 0) + 1
        t = threading.Thread(target=run, name=name, daemon=True)
        self.threads.append(t)
        t.start()

    def end(self, timeout=30):
        self.stop.set()
        for t in self.threads:
            t.join(timeout)
        return not any(t.is_alive() for t in self.threads)


def readers(link, loops):
    loops.add("read 1", lambda: link.value(1), lambda v: v == b"one")
    loops.add("read 2", lambda: link.value(2), lambda v: v == b"two")


def pd_rows(m):
    return {bytes(r[1]) for r in m._pdTable.rows}


@pytest.mark.parametrize("timed", [False, True], ids=["hardware", "timed"])
def test_a_hosts_stream_read_takes_its_turn_beside_other_threads_requests(link, timed):
    # Two threads read index 24 of ports 1 and 2 while a third calls readStreamProcessData() in a
    # loop on port 1's stream (the stream's timer reading too). Before, on RUZ USB the stream read
    # exchanged on the port beside the requests: the reads failed ("IO-Link error code 0x1122",
    # "Received data too short", time-outs) or the stream read failed with a read's answer.
    m = link.master
    m.streamProcessDataStart(1, sampleTimeMs=10 if not timed else 20, timedSampling=timed)
    loops = Loops()
    readers(link, loops)
    loops.add("stream", m.readStreamProcessData, lambda n: n >= 0)
    # a few hundred requests of each reader, or until something went wrong
    wait_until(lambda: loops.errors or min(loops.counts.get(n, 0) for n in ("read 1", "read 2", "stream")) >= 200,
               20)
    assert loops.end()
    assert loops.errors == []
    table = m.streamProcessDataStop()
    assert table.rows and pd_rows(m) == {PD}


def test_a_close_beside_three_such_threads_ends_promptly(link):
    # Before, on RUZ USB the close waited 3-86 s behind reads that took each other's answers.
    m = link.master
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    loops = Loops()
    readers(link, loops)
    loops.add("stream", m.readStreamProcessData, lambda n: n >= 0)
    assert wait_until(lambda: min(loops.counts.get(n, 0) for n in ("read 1", "read 2", "stream")) >= 20, 20)
    began = time.monotonic()
    link.close()
    took = time.monotonic() - began
    assert loops.end()
    assert took < 5.0  # what a request's answer takes, with a wide margin for a busy machine
    assert not m.connected() and m._pdTimer is None


def stream_reads_until_ctrl_c(m, after):
    """Calls m.readStreamProcessData() in a loop for a second with Ctrl-C `after` seconds in:
    "interrupted", or what else ended the loop (the signal is taken before this returns)."""
    timer = threading.Timer(after, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    try:
        timer.start()
        deadline = time.monotonic() + 1.0
        # not `while time.monotonic() < deadline`: CPython 3.13 lets a signal's exception raised in
        # such a loop's condition pass this try's handlers (python/cpython#130279)
        while True:
            if time.monotonic() >= deadline:
                break
            m.readStreamProcessData()
        outcome = "not interrupted"
    except KeyboardInterrupt:
        return "interrupted"
    except Exception as e:  # kept for the test
        outcome = "%s: %s" % (type(e).__name__, e)
    try:
        timer.join()
        time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    return outcome


def test_ctrl_c_in_a_stream_read_costs_another_threads_reads_nothing(link):
    # Ctrl-C at spread moments in the main thread's stream reads while another thread reads port
    # 2: that thread gets its own value every time, and so does the main thread's next read.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    m = link.master
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    loops = Loops()
    loops.add("read 2", lambda: link.value(2), lambda v: v == b"two")
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    outcomes = []
    try:
        for i in range(30):
            outcomes.append(stream_reads_until_ctrl_c(m, 0.001 * (i % 10)))
            assert link.value(1) == b"one"
    finally:
        signal.signal(signal.SIGINT, old)
    assert loops.end()
    assert outcomes == ["interrupted"] * 30 and loops.errors == [] and loops.counts.get("read 2", 0) > 0
    m.streamProcessDataStop()
    assert pd_rows(m) == {PD}
