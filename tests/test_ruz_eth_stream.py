"""Process data stream samples on the shared socket: the drain of waiting samples, stopping streams
nobody expects, the bounded per-master queues and the master driver's stream methods."""

import queue
import socket
import time

import pytest

from host import Host
from netns import in_netns
from orvelle.base import Marrowby as M
from peers.ruz_master import FakeRuzMaster, event_telegram, sample_telegram, telegram
from ruz_eth_support import base_driver, lines, master_of, ruz_env, wait_until  # noqa: F401 - fixture

A, B = "127.0.0.2", "127.0.0.3"
HOST = ("127.0.0.1", 2000)


def sender(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 1999))
    return s


@in_netns(aliases=3)
def test_drain_of_waiting_samples(ruz_env):
    drv = base_driver(timeout=0.4)
    drv.lastConnTime[B] = 0
    a, b = sender(A), sender(B)
    m = master_of(drv, A)
    m.clearStreamBuffer()
    assert drv._processStream(A, sample_telegram(1, b"\x00")) == (None, A)
    assert drv._udp.gettimeout() == 0.4
    for t, s in [(sample_telegram(1, b"\x01"), a), (sample_telegram(1, b"\x02"), a), (sample_telegram(2), b),
                 (telegram(0x67, 0, b"x"), a), (sample_telegram(1, b"\x03"), a)]:
        s.sendto(t, HOST)
    time.sleep(0.05)
    assert drv._processStream(A, sample_telegram(1, b"\x04")) == (telegram(0x67, 0, b"x"), A)
    q = m.getStreamBuffer()
    assert [q.get_nowait()[5] for _ in range(q.qsize())] == [0, 4, 1, 2]
    assert drv._pdUnknownStreams == {B: 2}
    assert drv._udp.gettimeout() == 0.4
    # an event ends the drain like any other telegram and goes back to the caller
    b.sendto(event_telegram(1, 0x1800), HOST)
    time.sleep(0.05)
    assert drv._processStream(A, sample_telegram(1)) == (event_telegram(1, 0x1800), B)
    drv.close()


@in_netns(aliases=2)
def test_stopping_an_unexpected_stream(ruz_env):
    drv = base_driver(timeout=1.0)
    with FakeRuzMaster(A) as fm:
        drv.lastConnTime[A] = 0
        fm.override[0x1E] = lambda m, req: [telegram(0x09, 3, b"\x00"), sample_telegram(3), telegram(0x1E, 3, b"\x00")]
        drv._pdUnknownStreams[A] = 3
        drv._checkAndStopStreaming(None)
        assert fm.received[-1][1] == bytes([5, 0, 2, 0x1E, 3])
    assert lines(ruz_env, "info") == ["RUZ-IP: Unexpected streaming detected at 127.0.0.2 port 3. Stopping it."]
    assert drv._pdUnknownStreams == {} and drv._readBuffer == {}  # other telegrams of A are passed over
    drv._checkAndStopStreaming(None)  # nothing to stop: nothing sent, nothing read
    with FakeRuzMaster(A) as fm:
        drv._streamProcessDataStopCmd(A, 10)
        assert wait_until(lambda: fm.received == [(0x1E, bytes([5, 0, 2, 0x1E, 0x0A]), "127.0.0.1")])
    with pytest.raises(ValueError):
        drv._streamProcessDataStopCmd(A, 300)
    drv.close()


@in_netns(aliases=2)
def test_master_stream_buffer_and_poll(ruz_env):
    drv = base_driver(timeout=0.3)
    m = master_of(drv, A, pdPort=1)
    # no queue (never streamed, or disconnected): read as a master that is not connected
    for call in (m.getStreamBuffer, m._hasData, lambda: m.parseStreamProcessDataCmd(None, False)):
        with pytest.raises(M.MasterNotConnectedException):
            call()
    m.clearStreamBuffer()
    old = m.getStreamBuffer()
    old.put(b"x")
    m.clearStreamBuffer()
    assert m.getStreamBuffer() is not old and m.getStreamBuffer().empty()
    a = sender(A)
    for i in range(3):
        a.sendto(sample_telegram(1, bytes([i])), HOST)
    time.sleep(0.05)
    drv._processStream(A, sample_telegram(1, b"\x09"))
    got = [m._hasData() for _ in range(4)]
    assert [(n, t[5]) for n, t in got] == [(7, 9), (7, 0), (7, 1), (7, 2)]
    assert m._hasData() == (0, b"") and drv._udp.gettimeout() == 0.3
    a.sendto(sample_telegram(1, b"\x05"), HOST)
    time.sleep(0.05)
    assert m._hasData() == (7, sample_telegram(1, b"\x05"))  # straight from the socket
    assert drv._getStat(A, 1).receiveRepeats.count == 1
    drv._udp.close()
    with pytest.raises(OSError):
        m._hasData()
    drv._udp = None


class HeldQueue(queue.Queue):
    """A queue that tells it holds nothing: whatever it holds stays in it."""

    def empty(self):
        return True


@in_netns(aliases=2)
def test_poll_asks_a_queue_of_another_kind_whether_it_is_empty(ruz_env):
    drv = base_driver(timeout=0.3)
    m = master_of(drv, A, pdPort=1)
    m.clearStreamBuffer()
    drv._pdStreamBuffer[A] = q = HeldQueue()
    q.put(sample_telegram(1, b"\x01"))
    assert m._hasData() == (0, b"")  # the socket is read, and nothing waits there
    assert q.qsize() == 1
    drv.close()


@in_netns(aliases=2)
def test_stream_stop_command_of_the_master(ruz_env):
    drv = base_driver()
    m = master_of(drv, A, pdPort=2)
    with FakeRuzMaster(A) as fm:
        m.streamProcessDataStopCmd()
        assert wait_until(lambda: fm.received == [(0x1E, bytes([5, 0, 2, 0x1E, 2]), "127.0.0.1")])
    drv.close()


OWN_BOUND = 16384  # what the library's own stream queue holds at most


@in_netns(aliases=2)
@pytest.mark.parametrize("own", [False, True], ids=["a host's bounded queue", "the library's queue"])
def test_full_stream_queue_drops_the_oldest(ruz_env, own):
    drv = base_driver()
    if own:
        master_of(drv, A).clearStreamBuffer()
        for _ in range(OWN_BOUND - 3):
            drv._pdStreamBuffer[A].put_nowait(b"older")
    else:
        drv._pdStreamBuffer[A] = queue.Queue(3)
    a = sender(A)
    for i in range(5):
        a.sendto(sample_telegram(1, bytes([i])), HOST)
    a.sendto(telegram(0x67, 0), HOST)
    time.sleep(0.05)
    assert drv._recvRUZ(A, None)[0] == telegram(0x67, 0)
    q = drv._pdStreamBuffer[A]
    held = [q.get_nowait() for _ in range(q.qsize())]
    assert len(held) == (OWN_BOUND if own else 3)
    assert [t[5] for t in held[-3:]] == [2, 3, 4] and (not own or held[-6:-5] == [b"older"] and held[-5][5] == 0)
    assert len(lines(ruz_env, "warning", "127.0.0.2: stream buffer full")) == 1  # warned once
    m = master_of(drv, A)
    m.clearStreamBuffer()  # a new stream: warned again when it overflows
    assert drv._pdStreamBuffer[A].qsize() == 0 and A not in drv._pdStreamDropped
    drv.close()


RECORDING = b"time\tPD (hex)\r\n12:00:00\t01\r\n"


@in_netns(aliases=2)
def test_stream_file_refusals_touch_no_file(ruz_env, tmp_path):
    drv = base_driver(timeout=1.0)
    with FakeRuzMaster(A, ports=4) as fm:
        master = drv.connect(A)
        dev = master.getDriverType()(master, 1, Host())
        with pytest.raises(TypeError, match="^filename must be str, bytes or os.PathLike, not bool$"):
            dev.streamProcessDataStart(True)
        rec = tmp_path / "rec.txt"
        rec.write_bytes(RECORDING)
        for ms, timed, text in [(5, None, "Too low sample time (min. is 50 ms, hw=True): "),
                                (3000, False, "Too high sample time (max. is 2550 ms, hw=True): "),
                                (70000, None, "Too high sample time (max. is 60000.0 ms, hw=False): ")]:
            with pytest.raises(M.DriverException) as ei:
                dev.streamProcessDataStart(str(rec), ms, timed)
            assert str(ei.value) == text + A
        assert rec.read_bytes() == RECORDING and 0x1E not in fm.codes()
        assert master.isStreamingActive() is None and master._pdFile is None
        # then a stream appends to the recording: one line per row of the table
        dev.streamProcessDataStart(str(rec), 50, False, append=True)
        assert wait_until(lambda: len(master._pdTable.rows) >= 3)
        table = dev.streamProcessDataStop()
        lines = rec.read_bytes()[len(RECORDING):].decode().split("\r\n")
        assert lines == ["\t" + " ".join("%02X" % b for b in row[1]) for row in table.rows] + [""]
        master.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_stream_rate_and_time_stamps_follow_the_sample_time(ruz_env):
    """The master samples every 5 x 10 ms: about 20 rows a second, each stamped one sample time
    after the one before, the last close to the moment of the stop. A read that finds the stamps
    behind the present (the samples came late) starts them again from there: at most once a read,
    and never backwards."""
    import datetime
    from peers.ruz_master import Device
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A, devices={1: Device(pdIn=b"\x11\x22")}) as fm:
        m = drv.connect(A)
        sent = []
        own_sample = fm.send_sample

        def send_sample(*args, **kwargs):
            sent.append(time.monotonic())
            return own_sample(*args, **kwargs)
        fm.send_sample = send_sample
        m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        assert fm.streaming[1] == pytest.approx(0.05)
        begin = time.monotonic()
        time.sleep(1.0)
        rows = m.streamProcessDataStop(1).rows
        took = time.monotonic() - begin
        stopped = datetime.datetime.now()
        # every sample the master sent is a row (a starved fake sends fewer, never too many)
        assert len(sent) - 2 <= len(rows) <= 1.4 * took / 0.05 + 2, (len(rows), len(sent), took)
        stamps = [r[0] for r in rows]
        period = datetime.timedelta(milliseconds=50)
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        # the reads that took samples: the ticks that logged some, and the stop's final one
        reads = 1 + sum(not t.endswith("(0 processed)") for t in lines(ruz_env, "debugPeriodic", "processed)"))
        assert all(g >= period for g in gaps) and sum(g != period for g in gaps) < reads, (gaps, reads)
        assert abs((stamps[-1] - stopped).total_seconds()) < 0.5
        m.disconnect()
    drv.close()


@pytest.mark.parametrize("how", ["stop", "close"])
@in_netns(aliases=2)
def test_slow_decoder_never_keeps_a_stop_or_close(ruz_env, how):
    from peers.ruz_master import Device
    from stream_doubles import SlowDecoder, ends_in_time
    drv = base_driver(timeout=0.5)
    host = SlowDecoder(0.12)  # the master samples every 50 ms
    with FakeRuzMaster(A, devices={1: Device(pdIn=b"\x11\x22")}):
        m = drv.connect(A)
        m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False, zoru=host)
        time.sleep(0.5)
        assert wait_until(lambda: host.decoded >= 1, 60)
        ended, result = ends_in_time(host, m.streamProcessDataStop if how == "stop" else drv.close)
        assert ended and m._pdTimer is None
        if how == "stop":
            # every sample decoded is in the table (how many came depends on the load)
            rows = result[0].rows
            assert len(rows) == host.decoded and {r[1] for r in rows} == {0x11}
            m.disconnect()
    drv.close()


@in_netns(aliases=3)
def test_stream_of_one_master_waits_out_another_masters_slow_stop(ruz_env):
    """The masters of one base driver share its lock. B's stop holds it until B confirms, here
    later than a tick waits for the lock: A's stream, healthy meanwhile, reports no failure, and
    the samples that came meanwhile are read afterwards."""
    from peers.ruz_master import Device
    drv = base_driver(timeout=1.5)  # a stop waits two reads of 1.5 s for its confirmation
    with FakeRuzMaster(A, devices={1: Device(pdIn=b"\x11\x22")}), \
            FakeRuzMaster(B, devices={1: Device(pdIn=b"\x33\x44")}) as fb:
        a, b = drv.connect(A), drv.connect(B)
        a.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        b.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        time.sleep(0.3)
        fb.delay = {0x1E: 2.0}
        began = time.monotonic()
        b.streamProcessDataStop(1)
        assert time.monotonic() - began >= 1.9  # the lock was B's that long
        n = len(a._pdTable.rows)
        assert wait_until(lambda: len(a._pdTable.rows) >= n + 3)
        rows = a.streamProcessDataStop(1).rows
        took = time.monotonic() - began
        assert len(rows) >= 0.6 * took / 0.05  # what came during B's stop was not lost
        a.disconnect()
        b.disconnect()
    drv.close()
    assert lines(ruz_env, "error") == []


@in_netns(aliases=3)
def test_a_timed_stop_waits_for_its_own_writer_not_for_another_masters(ruz_env, tmp_path):
    """The masters of one base driver share the lock their stream reads write under. B's tick holds
    it, its decoder taking 3 s a sample, while A's timed stream is stopped: A's stop closes A's file
    at once (nothing of A's writes it), without waiting for B's tick."""
    from peers.ruz_master import Device
    from stream_doubles import SlowDecoder
    drv = base_driver(timeout=1.0)
    slow = SlowDecoder(3.0)
    try:
        with FakeRuzMaster(A, devices={1: Device(pdIn=b"\x11\x22")}), \
                FakeRuzMaster(B, devices={1: Device(pdIn=b"\x33\x44")}):
            a, b = drv.connect(A), drv.connect(B)
            path = tmp_path / "a.tsv"
            a.streamProcessDataStart(1, str(path), sampleTimeMs=50, timedSampling=True)
            assert wait_until(lambda: len(a._pdTable.rows) >= 2)
            b.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=True, zoru=slow)
            assert wait_until(lambda: b._commThreadLock.locked() and slow.decoded == 0 and b._pdTimer.is_alive())
            time.sleep(0.2)  # B's first tick is inside its decoder now
            began = time.monotonic()
            rows = a.streamProcessDataStop(1).rows
            assert time.monotonic() - began < 1.5  # a wait for the turn would last 2 s
            assert len(path.read_text().splitlines()) == 1 + len(rows)
            slow.hurry.set()
            b.streamProcessDataStop(1)
            a.disconnect()
            b.disconnect()
    finally:
        slow.hurry.set()
        drv.close()
    assert lines(ruz_env, "error") == []


SHARED_REMOVAL = ("Lock already held by this thread: the master shares its communication lock with the master "
                  "whose event callback or stream's decoder runs on this thread, so its disconnect, close or "
                  "removal would wait for this very thread")
SHARED_CALL = ("Lock already held by this thread: a stream's decoder must not call operations that take the lock "
               "its tick holds: of its own master, or of a master that shares its communication lock")


@in_netns(aliases=3)
@pytest.mark.parametrize("call, refused", [("removal", SHARED_REMOVAL), ("read", SHARED_CALL)])
def test_a_decoders_call_on_a_master_sharing_its_lock_is_refused_with_what_met(ruz_env, call, refused):
    """A's tick holds the socket's lock that A and B share while the host's decoder runs: the
    decoder's removal of B, or read of B, is refused before anything changes, with a text that
    says B shares the lock (before: the texts of a callback closing, and of a decoder calling, its
    own master)."""
    import threading
    from peers.ruz_master import Device
    from stream_doubles import PdHost
    from orvelle.base import _Kestrine as K
    reg = K.DoriDeruRivido.commonDrivers
    drv = base_driver(timeout=1.0)
    outcomes = []

    def decode(pd):
        if not outcomes:
            try:
                if call == "removal":
                    reg.removeMasterDriver(B, True)
                else:
                    b.read(1, 0x10, 0)
                outcomes.append(None)
            except M.DeruvozaException as e:
                outcomes.append(str(e))
        return {"v": pd[0]}
    with FakeRuzMaster(A, devices={1: Device(pdIn=b"\x11\x22")}), FakeRuzMaster(B):
        a, b = drv.connect(A), drv.connect(B)
        a.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False,
                                 zoru=PdHost({"type": "UIntegerT", "name": "v"}, decode=decode))
        assert wait_until(lambda: outcomes)
        assert outcomes == [refused]
        assert b.connected() and reg.getMasterDriver(B) is b and threading.active_count() > 1
        a.streamProcessDataStop(1)
        a.disconnect()
        b.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_a_broken_sample_datagram_costs_that_sample_only(ruz_env):
    # A sample datagram shorter than its length field among good ones, read by the host's own
    # stream reads: it is left out with a warning and the reads go on (before: the read raised,
    # and a tick logged it as its failure).
    from peers.ruz_master import Device
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A, devices={1: Device(pdIn=b"\x11\x22")}) as fm:
        m = drv.connect(A)
        m.streamProcessDataStart(1, sampleTimeMs=1000, timedSampling=False)
        fm.streaming.clear()  # the samples below are all the master sends
        m._pdTimer.cancel()  # the host's reads alone take them
        m._pdTimer.join(5)
        for pd in (b"\x01\x00", b"\x02\x00", None, b"\x03\x00"):
            t = sample_telegram(1, pd) if pd else sample_telegram(1, b"\x09\x00")[:-1]
            fm.sendto_host(t)

        def ours():  # what the reads took of the samples above (the master's first own one aside)
            m.readStreamProcessData()
            return [bytes(r[1]) for r in m._pdTable.rows if bytes(r[1]) != b"\x11\x22"]
        assert wait_until(lambda: len(ours()) >= 3, 5)
        assert ours() == [b"\x01\x00", b"\x02\x00", b"\x03\x00"]
        assert len(lines(ruz_env, "warning", "PD stream sample dropped")) == 1
        assert not lines(ruz_env, "error", "")
        m.streamProcessDataStop()
        m.disconnect()
    drv.close()
