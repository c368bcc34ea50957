"""A master's stream where it meets the end of its stream or of its master, on each master kind (a
simulated master, RUZ USB and RUZ Ethernet against fake peers; the whole test runs in a network
namespace of its own): the stream file closed after its writer's last line."""

import signal
import threading

import pytest

from orvelle.base import _Kestrine as K
from netns import in_netns
from peers.ruz_master import Device, FakeRuzMaster
from peers.ruz_usb_master import FakeDevice
from ruz_eth_support import base_driver, ruz_env, wait_until  # noqa: F401 (fixtures)
from stream_doubles import SlowDecoder
from usb_setup import SETUP, make_fake, ruz  # noqa: F401 (fixtures)

A = "127.0.0.2"
PD = b"\x12\x34"


class Sim:
    """A simulated master with a device on port 1."""

    def __init__(self, request):
        from standin_host import HostDevice
        self.logger = request.getfixturevalue("ruz").host._logger
        self.base = K.SimBaseDriver(None, {"initMaster": ""})
        self.master = self.base.createSimMasterDriver("sim-ends", 4)
        self.master.connect()
        d = HostDevice(self.logger)
        d.useDriver(K.Sim(self.master, 1, d, self.base)).connect()
        self.master.setReadProcessData(1, PD)

    def close(self):
        if self.base._active:
            self.base.close()


class Usb:
    """A RUZ USB master on the fake, a device on port 1."""

    def __init__(self, request):
        self.logger = request.getfixturevalue("ruz").host._logger
        fake = request.getfixturevalue("make_fake")(ports=4, devices={1: FakeDevice(pdIn=PD)})
        self.base = K.RuzUsbSerialBaseDriver()
        self.master = self.base.connect(fake.device, dict(SETUP, activatePorts="off"))

    def close(self):
        if self.base._active:
            self.base.close()


class Eth:
    """A RUZ Ethernet master at A, a device on port 1."""

    def __init__(self, request):
        self.logger = request.getfixturevalue("ruz_env")
        self.peer = FakeRuzMaster(A, devices={1: Device(pdIn=PD)})
        self.peer.__enter__()
        self.base = base_driver(timeout=0.5)
        self.master = self.base.connect(A)

    def close(self):
        try:
            if self.base._active:
                self.base.close()
        finally:
            self.peer.__exit__(None, None, None)


KINDS = {"sim": Sim, "ruz usb": Usb, "ruz eth": Eth}


@pytest.fixture(params=list(KINDS))
def make_link(request):
    """The master kind's set-up, made on first use: inside the test's network namespace."""
    made = []

    def make():
        made.append(KINDS[request.param](request))
        return made[-1]
    yield make
    for kind in made:
        kind.close()


class Reader:
    """A host thread that calls readStreamProcessData() back to back and keeps what it raised."""

    def __init__(self, master):
        self.halt, self.errors = threading.Event(), []

        def run():
            while not self.halt.is_set():
                try:
                    master.readStreamProcessData()
                except Exception as e:  # kept for the test
                    self.errors.append("%s: %s" % (type(e).__name__, e))
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def end(self):
        self.halt.set()
        self.thread.join(30)
        return not self.thread.is_alive()


class InsideSample(SlowDecoder):
    """A decoder of 0.2 s a sample that tells when it has begun its third sample."""

    def __init__(self):
        super().__init__(0.2)
        self.begun, self.third = 0, threading.Event()

    def _parseProcessDataIn(self, pd):
        self.begun += 1
        if self.begun >= 3:
            self.third.set()
        return super()._parseProcessDataIn(pd)


@pytest.mark.parametrize("writer", ["tick", "host's read"])
@pytest.mark.parametrize("timed", [True, False], ids=["timed", "hardware"])
@in_netns(aliases=2)
def test_a_stop_closes_the_stream_file_after_its_writers_last_line(make_link, timed, writer, tmp_path):
    # The stop comes while the writer (the stream's tick, or a host thread's own read) decodes a
    # sample: that sample's line reaches the file before the file is closed, as its row reaches the
    # returned table. Before, a RUZ Ethernet stop of a timed stream closed the file under its writer:
    # "I/O operation on closed file", or a line lost in the close.
    link = make_link()
    host = InsideSample()
    m = link.master
    path = tmp_path / "stream.tsv"
    m.streamProcessDataStart(1, str(path), sampleTimeMs=50, timedSampling=timed, zoru=host)
    timer = m._pdTimer
    reader = Reader(m) if writer == "host's read" else None
    try:
        assert host.third.wait(20)
        table = m.streamProcessDataStop()
        returned = len(table.rows)
    finally:
        host.hurry.set()
        assert reader is None or reader.end()
        timer.join(10)  # a tick that outlived the stop has written or failed by now
    # a host's read after the stop may still add a row (timed reading), never a line
    lines = path.read_text().splitlines()
    assert returned <= len(lines) - 1 <= len(table.rows) and m._pdFile is None
    assert link.logger.texts("error") == []
    assert reader is None or not [e for e in reader.errors if "closed file" in e]


@in_netns(aliases=2)
def test_a_stop_cut_short_by_ctrl_c_leaves_the_file_to_its_writers_last_line(make_link, tmp_path):
    # As above (a timed stream, its tick inside a sample), with Ctrl-C 50 ms into the stop: the stop
    # raises it without waiting for the writer, and the file closes once the writer's line is in
    # it. A stop that Ctrl-C met before it changed anything is made again.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    link = make_link()
    host = InsideSample()
    m = link.master
    path = tmp_path / "stream.tsv"
    m.streamProcessDataStart(1, str(path), sampleTimeMs=50, timedSampling=True, zoru=host)
    timer = m._pdTimer
    old = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        assert host.third.wait(20)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            m.streamProcessDataStop()
            signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        host.hurry.set()
    if m._pdTimer is not None:
        m.streamProcessDataStop()
    timer.join(10)
    lines = path.read_text().splitlines()
    assert len(lines) == 1 + len(m._pdTable.rows) and m._pdFile is None
    assert link.logger.texts("error") == []
