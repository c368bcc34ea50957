"""A master's stream where it meets the end of its stream or of its master, on each master kind (a
simulated master, RUZ USB and RUZ Ethernet against fake peers; each test runs in a network
namespace of its own): a close or disconnect beside a host's back-to-back stream reads, the stream
file closed after its writer's last line, a forced removal that meets another thread's stream start
or stop, and Ctrl-C at the stream's stop inside an ending."""

import signal
import sys
import threading
import time

import pytest

from framework_doubles import RecordingLogger
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from netns import in_netns
from peers.ruz_master import Device, FakeRuzMaster
from peers.ruz_master import sample_telegram as eth_sample
from peers.ruz_usb_master import FakeDevice
from peers.ruz_usb_master import stream_telegram as usb_sample
from ruz_eth_support import base_driver, ruz_env, wait_until  # noqa: F401 (fixtures)
from stream_doubles import SlowDecoder
from usb_setup import SETUP, make_fake, ruz  # noqa: F401 (fixtures)

A = "127.0.0.2"
PD = b"\x12\x34"
REG = K.DoriDeruRivido.commonDrivers


class Sim:
    """A simulated master with a device on port 1."""

    fastest = 10  # ms: the fastest stream the tests ask of the kind

    def __init__(self, request):
        self.logger = request.getfixturevalue("ruz").host._logger
        self.base = K.SimBaseDriver(None, {"initMaster": ""})
        self.master = self.base.createSimMasterDriver("sim-ends", 4)
        self.master.connect()
        self.connect_device(self.master, 1)
        self.master.setReadProcessData(1, PD)

    def connect_device(self, master, port):
        from standin_host import HostDevice
        d = HostDevice(self.logger)
        d.useDriver(K.Sim(master, port, d, self.base)).connect()

    def close(self):
        if self.base._active:
            self.base.close()


class Usb:
    """A RUZ USB master on the fake, a device on port 1."""

    fastest = 10

    def __init__(self, request):
        self.logger = request.getfixturevalue("ruz").host._logger
        fake = request.getfixturevalue("make_fake")(ports=4, devices={1: FakeDevice(pdIn=PD)})
        self.base = K.RuzUsbSerialBaseDriver()
        self.master = self.base.connect(fake.device, dict(SETUP, activatePorts="off"))

    @staticmethod
    def connect_device(master, port):
        from host import Host
        K.RuzUsbSerial(master, port, None).connect(None, Host())

    def close(self):
        if self.base._active:
            self.base.close()


class Eth:
    """A RUZ Ethernet master at A, a device on port 1."""

    fastest = 50

    def __init__(self, request):
        self.logger = request.getfixturevalue("ruz_env")
        self.peer = FakeRuzMaster(A, devices={1: Device(pdIn=PD)})
        self.peer.__enter__()
        self.base = base_driver(timeout=0.5)
        self.master = self.base.connect(A)

    @staticmethod
    def connect_device(master, port):
        K.RuzIp(master, port, None).connect({"activatePorts": "off"})

    def close(self):
        try:
            if self.base._active:
                self.base.close()
        finally:
            if self.peer:
                self.peer, peer = None, self.peer
                peer.__exit__(None, None, None)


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
                except Exception as e:  # kept for the test (the first ones)
                    if len(self.errors) < 100:
                        self.errors.append("%s: %s" % (type(e).__name__, e))
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def end(self):
        self.halt.set()
        self.thread.join(30)
        return not self.thread.is_alive()


@pytest.mark.parametrize("end", ["close", "disconnect"])
@in_netns(aliases=2)
def test_an_ending_beside_a_hosts_back_to_back_stream_reads_is_not_held(make_link, end):
    # A host thread calls readStreamProcessData() back to back with a decoder three times slower
    # than the stream, and the main thread closes or disconnects (its waits look for Ctrl-C between
    # short slices). The read gives way to the ending once it began: the ending drains what was
    # waiting, as a stop does. Before, the read won the master's lock again and again and held the
    # ending for 8 to over 100 s; here the decoder hurries after 8 s, so that the test ends.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("the ending's waits on the main thread are the ones to show")
    link = make_link()
    host = SlowDecoder(0.003 * link.fastest)
    m = link.master
    m.streamProcessDataStart(1, sampleTimeMs=link.fastest, timedSampling=False, zoru=host)
    reader = Reader(m)
    hurry = threading.Timer(8.0, host.hurry.set)
    try:
        assert wait_until(lambda: len(m._pdTable.rows) >= 5, 20)
        hurry.start()
        began = time.monotonic()
        link.close() if end == "close" else m.disconnect(force=True)
        took = time.monotonic() - began
    finally:
        hurry.cancel()
        host.hurry.set()
        assert reader.end()
    assert took < 8.0 and not m.connected() and m._pdTimer is None and m._pdFile is None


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


class SlowLogger(RecordingLogger):
    """The host's logger, taking 1 ms a line."""

    def __getattr__(self, head):
        log = super().__getattr__(head)

        def slow(msg, *args):
            time.sleep(0.001)
            log(msg, *args)
        return slow


@in_netns(aliases=2)
def test_a_forced_removal_beside_another_threads_stream_starts_and_stops_ends_whole(make_link, monkeypatch):
    # Another thread starts and stops the master's stream over and over, the host's logger taking
    # 1 ms a line, while the main thread removes the master by force: the removal ends whole,
    # whichever step of the other thread it meets (a stop that ended the stream the removal set out
    # to stop, a start refused at its commit), and a device connect on the removed master is refused.
    # Before, the removal failed now and then with "Process data streaming not started" and left the
    # master connected but no longer listed.
    for trial in range(8):
        link = make_link()
        m, address = link.master, link.master.address
        monkeypatch.setattr(M.CommonDriverManager.zoru, "_logger", SlowLogger())
        halt, starts = threading.Event(), [0]

        def churn():
            while not halt.is_set():
                try:
                    m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=True)
                    starts[0] += 1
                    m.streamProcessDataStop()
                except M.DeruvozaException:
                    pass  # refused: the master is gone, or its stream is another call's
        t = threading.Thread(target=churn, daemon=True)
        t.start()
        try:
            assert wait_until(lambda: starts[0] >= 1 + trial % 3, 20)
            REG.removeMasterDriver(address, True)
        finally:
            halt.set()
            t.join(30)
        assert not t.is_alive()
        assert not m.connected() and m._pdTimer is None and m._pdFile is None
        assert not REG.checkMasterDriver(address) and not REG.checkActiveMasterDriver(address)
        with pytest.raises(M.MasterNotConnectedException):  # before: a bare KeyError
            link.connect_device(m, 2)
        link.close()


@pytest.mark.parametrize("how", ["disconnect", "close"])
@in_netns(aliases=2)
def test_a_ctrl_c_at_the_stream_timers_stop_in_an_ending_still_ends_the_stream_whole(make_link, how):
    # Ctrl-C as the stream's timer is about to be stopped inside a disconnect or close: the ending
    # raises it once its stream is over, event checking enabled again as the stream's start left it
    # disabled. Before, the stream was ended without that, and the master (RUZ USB) or its base
    # driver (RUZ Ethernet) kept event checking disabled for good.
    link = make_link()
    m = link.master
    m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
    timer = m._pdTimer
    real, met = m._stopPdStreamTimer, []

    def interrupted():
        if not met:
            met.append(1)
            raise KeyboardInterrupt
        return real()
    m._stopPdStreamTimer = interrupted
    with pytest.raises(KeyboardInterrupt):
        m.disconnect(force=True) if how == "disconnect" else link.base.close()
    timer.join(10)
    assert met and not timer.is_alive() and m._pdTimer is None and m._pdFile is None and not m.connected()
    counts = [vars(o)["_eventCheckDisabled"] for o in (m, link.base) if "_eventCheckDisabled" in vars(o)]
    assert counts in ([], [0])


def waiting_samples(link, n):
    """Puts `n` samples into the master's stream buffer, as its link files them; returns the buffer."""
    m = link.master
    if isinstance(link, Sim):
        q, sample = m._pdStreamData, m.readProcessData(1, None)
    elif isinstance(link, Usb):
        q, sample = m.getStreamBuffer(), usb_sample(1, PD, 0x09)
    else:
        q, sample = m.getStreamBuffer(), eth_sample(1, PD)
    for _ in range(n):
        q.put(sample)
    return q


class AsALockIsTaken:
    """Raises KeyboardInterrupt on this thread as `Condition.__enter__` returns, its lock taken and
    the `with` block not begun: where a Ctrl-C handled right after the lock's own call lands."""

    def __init__(self):
        self.hit = False

    def calls(self, frame, event, arg):
        code = frame.f_code
        if not self.hit and code.co_name == "__enter__" and code.co_filename.endswith("threading.py"):
            return self.returns
        return None

    def returns(self, frame, event, arg):
        if event == "return" and not self.hit:
            self.hit = True
            raise KeyboardInterrupt
        return self.returns


@in_netns(aliases=2)
def test_a_ctrl_c_as_a_stream_read_takes_a_sample_leaves_the_buffer_free(make_link):
    # The host reads the stream on its main thread with samples waiting in the master's buffer; a
    # Ctrl-C comes as a lock of the buffer has just been taken. The buffer still gives and takes,
    # and the close ends. Before (RUZ USB, a queue.Queue): its lock stayed taken, and every later
    # put, read and the close's final drain waited for good.
    link = make_link()
    m = link.master
    m.streamProcessDataStart(1, sampleTimeMs=100, timedSampling=False)
    q = waiting_samples(link, 20)
    interrupt = AsALockIsTaken()
    sys.settrace(interrupt.calls)
    try:
        m.readStreamProcessData()
    except KeyboardInterrupt:
        pass
    finally:
        sys.settrace(None)
    used = threading.Thread(target=lambda: (q.put(b"x"), q.get_nowait()), daemon=True)
    used.start()
    used.join(5)
    stuck = used.is_alive()
    if stuck and getattr(q, "mutex", None) is not None and q.mutex.locked():
        q.mutex.release()  # lets the close below end: the fault is shown by the assertion
        used.join(5)
    assert not stuck, "the buffer's lock was left taken"
    began = time.monotonic()
    link.close()
    assert time.monotonic() - began < 5 and not m.connected() and m._pdTimer is None
