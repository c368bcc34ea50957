"""Ctrl-C inside RUZ Ethernet and Balluff calls and closes, against fake masters in a private network
namespace: what an interrupted call leaves owed, what pays that debt after the base driver was
closed, how soon an interrupted close raises, and what the next base driver waits for."""

import contextlib
import os
import signal
import socket
import threading
import time

import pytest

from event_doubles import EventZoru, wait_for
from netns import in_netns
from peers.balluff_web import FakeBalluffWeb
from peers.ruz_master import Device, FakeRuzMaster, telegram
from ruz_eth_support import base_driver, lines, ruz_env  # noqa: F401 - fixture
from stream_doubles import SlowDecoder
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

A = "127.0.0.2"


def indexed(tag, first=16, last=30):
    """Four ports whose parameters `first`..`last` name the master, the port and the index."""
    return {p: Device(params={(i, 0): b"%s%d-%d" % (tag, p, i) for i in range(first, last + 1)}) for p in range(4)}


@contextlib.contextmanager
def peer(kind, devices):
    """A fake master of `kind` ("ruz": a RUZ Ethernet master; "balluff": a Balluff one, with its web
    server) at A."""
    if kind == "ruz":
        with FakeRuzMaster(A, devices=devices) as fa:
            yield fa
        return
    with FakeRuzMaster(A, devices=devices, vendorId=888, deviceId=5328962) as fa:
        web = FakeBalluffWeb(2016, host=A, port=80).start()
        try:
            yield fa
        finally:
            web.stop()


KINDS = ["ruz", "balluff"]


def devices(tag):
    """Four ports whose parameter 24 names the master and the port."""
    return {p: Device(params={(24, 0): b"%s%d" % (tag, p)}) for p in range(4)}


def interrupted(call, after):
    """Runs `call()` on the main thread with SIGINT sent `after` seconds in (its handler runs here).
    Returns (whether it raised KeyboardInterrupt, seconds from the signal to its end)."""
    sent = []
    go = threading.Event()

    def interrupt():
        go.wait()  # counted from the call, not from a start() that a starved process may drag out
        time.sleep(after)
        sent.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)
    main = threading.get_ident()
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    t = threading.Thread(target=interrupt)
    raised = False
    try:
        t.start()
        try:
            go.set()
            call()
        except KeyboardInterrupt:
            raised = True
        ended = time.monotonic()
        try:
            t.join()
            time.sleep(0.01)  # a signal sent after the call returned is taken here
        except KeyboardInterrupt:
            t.join()
    finally:
        signal.signal(signal.SIGINT, old)
    return raised, (ended - sent[0]) if sent and ended >= sent[0] else 0.0


def answer_late(fa, latency):
    """Each request is answered `latency(request)` seconds after it came (None: as the fake would),
    whatever else the master has to answer; `latency` None: as the fake would, again."""
    own = getattr(fa, "_own_handle", None) or fa.handle
    fa._own_handle = own

    def handle(data, src):
        out = own(data, src)
        d = latency(data) if latency and len(data) > 4 else None
        return out if d is None else [(d, t) for _, t in out]
    fa.handle = handle if latency else own


def stray_in_the_next_drain(monkeypatch, sender, datagram):
    """The next base driver's first drain of its socket finds `datagram`, sent by the fake
    `sender` just before it."""
    drain = K.RuzIpBaseDriver._clearBuffer

    def drain_after_stray(self):
        sender.sendto_host(datagram)
        time.sleep(0.05)
        return drain(self)
    monkeypatch.setattr(K.RuzIpBaseDriver, "_clearBuffer", drain_after_stray)


# --- a debt kept across base drivers (issue 56, item 1) ---------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("stray", [
    telegram(0x9A, 0, b"\x00"),    # a second copy of a disconnect's answer
    telegram(0x1E, 1, b"\x00"),    # a late stream-stop confirmation
    telegram(0x09, 2, b"\x05x"),   # an answer of another port
    b"",                           # datagrams that show no code and port
    telegram(0x09, 1)[:4],
])
@in_netns(aliases=2)
def test_a_kept_debt_is_paid_only_by_an_answer_that_fits_it(ruz_env, monkeypatch, stray, kind):
    # read(1, 17) is answered 2 s late, while the next base driver's read(1, 16) waits. Ctrl-C in
    # the read, and in the close, which waits for that answer before its disconnect telegram: the
    # debt is kept for the next base driver. A stray datagram of the master that reaches the new
    # socket's first drain is no answer to that read and must not pay the debt: else the next read
    # of port 1 takes the old read's answer as its own.
    drv = base_driver(timeout=1.5, receiveRetries=2, sendRetries=1)  # 3 s a send: a 6 s owed wait
    with peer(kind, indexed(b"A")) as fa:
        m = drv.connect(A)
        assert type(m).__name__ == ("BalluffMasterDriver" if kind == "balluff" else "RuzIpMasterDriver")
        # port 1's reads: index 17 answered 2 s late, index 16 2.5 s late; the rest at once
        answer_late(fa, lambda req: {17: 2.0, 16: 2.5}.get(req[5]) if req[3] == 0x02 and req[4] == 1 else None)
        assert interrupted(lambda: m.read(1, 17), 0.1)[0]
        assert interrupted(drv.close, 0.1)[0]
        assert not drv.isValid()
        stray_in_the_next_drain(monkeypatch, fa, stray)
        drv = base_driver(timeout=1.5, receiveRetries=2, sendRetries=1)
        m = drv.connect(A)
        assert bytes(m.read(1, 16)) == b"A1-16"
        assert lines(ruz_env, "debug", "dropped the owed answer %r" % telegram(0x09, 1, b"\x05A1-17"))
        answer_late(fa, None)
        m.disconnect()
    drv.close()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("short", [b"", b"\x0b", telegram(0x09, 1, b"\x05A1-17")[:4]])
@in_netns(aliases=2)
def test_a_datagram_too_short_for_an_answer_pays_no_owed_wait(ruz_env, kind, short):
    # The same driver: read(1, 17), answered 2 s late, ends by Ctrl-C; then the master sends a
    # datagram that shows no code and port. It must not stand for the owed answer: else the next
    # read(1, 16) (answered 2.5 s late) goes out at once and takes A1-17, which comes first.
    drv = base_driver(timeout=2.0, receiveRetries=2, sendRetries=1)
    with peer(kind, indexed(b"A")) as fa:
        m = drv.connect(A)
        answer_late(fa, lambda req: {17: 2.0, 16: 2.5}.get(req[5]) if req[3] == 0x02 and req[4] == 1 else None)
        assert interrupted(lambda: m.read(1, 17), 0.1)[0]
        fa.sendto_host(short)
        got = bytes(m.read(1, 16))
        answer_late(fa, None)
        later = bytes(m.read(1, 18))
        m.disconnect()
    drv.close()
    assert (got, later) == (b"A1-16", b"A1-18")
    assert lines(ruz_env, "debug", "datagram too short for an answer, dropped: %r" % short)


# --- a host's read of a stream that its timer reads too (issue 56, item 2) ---------------------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("timed", [True, False])
@in_netns(aliases=2)
def test_a_read_after_ctrl_c_in_a_stream_read_waits_only_for_what_that_read_wrote(ruz_env, tmp_path, kind, timed):
    # A timed-reading stream (20 ms) whose timer reads port 1 while the host calls
    # readStreamProcessData() itself; Ctrl-C inside that call. The master answers everything in
    # 0.1 s, so the next read waits at most for the answer of what the interrupted call wrote.
    # Before, the host's call took the stream's own exchange answer as "the owed answer": the tick
    # sent again after its full wait, and the next read waited for that as well (6 s here). The
    # hardware stream (timed False) does not show that fault: its read writes nothing, and takes
    # each datagram under the transport's lock with or without the turn. It is kept as the
    # neighbour the turn must not slow: an interrupted host read there owes the next read nothing.
    drv = base_driver(timeout=1.0, receiveRetries=2)  # a 4 s owed wait
    with peer(kind, {1: Device(params={(24, 0): b"one"}), 2: Device(params={(24, 0): b"two"})}) as fa:
        m = drv.connect(A)
        fa.delay = 0.1
        slow = []
        for i, off in enumerate((0.02, 0.06, 0.1, 0.14, 0.18, 0.22)):
            if not m.isStreamingActive():
                m.streamProcessDataStart(1, str(tmp_path / ("s%d.tsv" % i)), 20 if timed else 50,
                                          timedSampling=timed)
            time.sleep(0.15)
            interrupted(m.readStreamProcessData, off)
            began = time.monotonic()
            assert bytes(m.read(2, 24)) == b"two"
            took = time.monotonic() - began
            if took > 3.0:
                slow.append((off, round(took, 2)))
        assert slow == []
        assert m._pdTable.rows
        m.streamProcessDataStop()
        fa.delay = 0
        m.disconnect()
    drv.close()


# --- Ctrl-C inside a close (issue 56, item 5) -------------------------------------------------------

B = "127.0.0.3"
STOP = []  # what a case started and the test ends


def our_timers():
    return sorted(t.name for t in threading.enumerate() if t.name.startswith(("EventTimer", "StreamTimer")))


def behind_a_tick(m, fa, tmp_path):
    # a timed stream whose master stopped answering: each tick waits for its reads' answers
    m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 20, timedSampling=True)
    time.sleep(0.1)
    seen = len(fa.received)
    fa.silent = True
    # the close must begin while a tick waits (else it takes the lock between ticks, and its own
    # disconnect is what the interrupt ends)
    end = time.monotonic() + 5
    while len(fa.received) == seen and time.monotonic() < end:
        time.sleep(0.005)


def behind_a_slow_decoder(m, fa, tmp_path):
    # a hardware stream whose host decoder takes 0.7 s a sample: the stop would decode the backlog
    decoder = SlowDecoder(0.7)
    STOP.append(decoder.hurry.set)
    m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False, zoru=decoder)
    time.sleep(0.3)


def behind_a_decoder_slower_than_the_close_waits(m, fa, tmp_path):
    # review: one sample takes 2.5 s to decode, longer than the interrupted close's half second
    decoder = SlowDecoder(2.5)
    STOP.append(decoder.hurry.set)
    m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False, zoru=decoder)
    time.sleep(0.3)


def behind_a_request(m, fa, tmp_path):
    fa.silent = True
    started = threading.Event()

    def request():
        started.set()
        try:
            m.read(0, 24)
        except Exception:
            pass  # the close ends its exchange under it: any error will do
    threading.Thread(target=request, daemon=True).start()
    started.wait()
    time.sleep(0.1)


def behind_a_connect(m, fa, tmp_path):
    # another thread connects a master that does not answer (nobody at B)
    def connect():
        try:
            m.baseDrv.connect(B)
        except Exception:
            pass
    threading.Thread(target=connect, daemon=True).start()
    time.sleep(0.2)


def behind_a_registering_connect(m, fa, tmp_path):
    # another thread connects a master that identifies itself but never takes the connect
    # telegram: the connect holds the base driver's lifecycle while it waits
    fb = FakeRuzMaster(B, devices=devices(b"B")).start()
    fb.silent = {0x99}
    STOP.append(fb.stop)
    behind_a_connect(m, fa, tmp_path)


def behind_a_stop(m, fa, tmp_path, silent):
    # another thread stops a hardware stream, holding the master's own lock: its final read decodes
    # the waiting samples at 0.5 s each, or (silent) it waits for the confirmation of a master that
    # stopped answering
    decoder = SlowDecoder(0.0 if silent else 0.5)
    STOP.append(decoder.hurry.set)
    m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False, zoru=decoder)
    time.sleep(0.6)
    fa.silent = silent

    def stop():
        try:
            m.streamProcessDataStop()
        except Exception:
            pass  # the close ends its exchange under it: any error will do
    threading.Thread(target=stop, daemon=True).start()
    time.sleep(0.4)


def behind_a_stop_decoding_a_backlog(m, fa, tmp_path):
    behind_a_stop(m, fa, tmp_path, False)


def behind_a_stop_unconfirmed(m, fa, tmp_path):
    behind_a_stop(m, fa, tmp_path, True)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("behind", [behind_a_tick, behind_a_slow_decoder, behind_a_request, behind_a_connect,
                                    behind_a_registering_connect, behind_a_stop_decoding_a_backlog,
                                    behind_a_stop_unconfirmed, behind_a_decoder_slower_than_the_close_waits])
@in_netns(aliases=3)
def test_ctrl_c_in_a_close_raises_at_once_and_leaves_nothing_running_or_open(ruz_env, tmp_path, kind, behind):
    # The close waits for another thread that holds the transport (or the base driver's lifecycle)
    # for seconds; Ctrl-C there ends the close at once, with its socket closed and every timer of
    # its masters ended. A new base driver then connects at once.
    drv = base_driver(timeout=1.0, receiveRetries=2)  # 2 s a send, up to 4 sends
    with peer(kind, devices(b"A")) as fa:
        m = drv.connect(A)
        try:
            behind(m, fa, tmp_path)
            raised, late = interrupted(drv.close, 0.3)
        finally:
            while STOP:
                STOP.pop()()
        assert raised and late < 1.0, late
        assert drv._udp is None and not drv.isValid()
        assert not m.connected() and not m.isStreamingActive()
        end = time.monotonic() + 1.0
        while our_timers() and time.monotonic() < end:
            time.sleep(0.01)
        assert our_timers() == []
        fa.silent = False
        drv = base_driver(timeout=1.0, receiveRetries=2)
        m = drv.connect(A)
        assert bytes(m.read(2, 24)) == b"A2"
        m.disconnect()
    drv.close()


@in_netns(aliases=3)
def test_ctrl_c_in_a_close_behind_a_base_level_exchange_closes_the_socket(ruz_env):
    # No master is connected, so the close has nothing to disconnect: it waits for the transport,
    # which another thread's discovery of nobody (B) holds for its read time-outs. Ctrl-C there
    # still closes the socket: a new base driver binds the same port at once.
    drv = base_driver(timeout=1.5, discoverRetries=3)
    out = []

    def other():
        try:
            out.append(drv.discover(B))
        except BaseException as e:  # noqa: B902 - any end will do
            out.append(e)
    t = threading.Thread(target=other, daemon=True)
    t.start()
    time.sleep(0.3)
    raised, late = interrupted(drv.close, 0.3)
    assert raised and late < 1.0, late
    assert drv._udp is None and not drv.isValid()
    base_driver(timeout=1.5).close()
    t.join(15)
    assert out and not t.is_alive()


class LateWaking:
    """The driver's socket, whose receive, once woken by a shutdown, keeps a copy of its descriptor
    `hold` s longer before it returns: what a thread woken inside its system call, and not yet run
    on a loaded machine, does to the port."""

    def __init__(self, sock, hold):
        self._sock, self.hold = sock, hold
        self.shut = False
        self.reading = threading.Event()
        self.inside = set()  # the threads inside a receive
        self.woken = 0

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def shutdown(self, how):
        self.shut = True
        return self._sock.shutdown(how)

    def recvfrom(self, size):
        fd = os.dup(self._sock.fileno())
        self.inside.add(threading.current_thread())
        self.reading.set()
        try:
            return self._sock.recvfrom(size)
        finally:
            if self.shut:
                self.woken += 1
                time.sleep(self.hold)
            self.inside.discard(threading.current_thread())
            os.close(fd)


def behind_a_discovery(drv):
    # a base-level exchange: a discovery of nobody (B), which the close does not wait for
    def discover():
        try:
            drv.discover(B)
        except Exception:
            pass  # the close ends it under it: any error will do
    threading.Thread(target=discover, daemon=True).start()


@pytest.mark.parametrize("reader, kind", [
    ("discovery", None), ("request", "ruz"), ("request", "balluff"), ("tick", "ruz"), ("tick", "balluff"),
])
@in_netns(aliases=3)
def test_the_port_is_free_once_an_interrupted_close_has_raised(ruz_env, tmp_path, reader, kind):
    # Another thread is inside a receive on the socket when Ctrl-C ends the close: the shutdown wakes
    # it, but until it has run the system call keeps the port bound. Once the close has raised
    # (within a second), a new base driver binds the port at once.
    drv = base_driver(timeout=1.5, discoverRetries=3, receiveRetries=2)
    with contextlib.ExitStack() as stack:
        m = fa = None
        if kind:
            fa = stack.enter_context(peer(kind, devices(b"A")))
            m = drv.connect(A)
        sock = drv._udp
        drv._udp = late = LateWaking(sock, 0.3)
        if reader == "discovery":
            behind_a_discovery(drv)
        elif reader == "request":
            behind_a_request(m, fa, tmp_path)
        else:
            behind_a_tick(m, fa, tmp_path)
        assert late.reading.wait(5)
        time.sleep(0.1)
        raised, took = interrupted(drv.close, 0.1)
        assert raised and took < 1.0, took
        assert drv._udp is None and late.woken
        again = base_driver(timeout=1.5)
        again.close()
        if fa is not None:
            fa.silent = False


@pytest.mark.parametrize("how", ["plain close", "stays woken", "second Ctrl-C", "fork"])
@in_netns(aliases=3)
def test_the_wait_for_woken_reads_beside_a_plain_close_a_second_ctrl_c_and_a_fork(ruz_env, how):
    # plain close: it waits for the discovery's transport and closes without a shutdown; the port
    # is free at once. Stays woken: a read that returns only 3 s after the shutdown is waited for
    # no longer than the close's second; the port is free once it has returned. Second Ctrl-C: it
    # ends the wait for that read, and the close raises one KeyboardInterrupt, closed all the
    # same. Fork: another
    # thread forks while the close waits; the child ends, and the close raises in time.
    drv = base_driver(**({"timeout": 0.3, "discoverRetries": 1} if how == "plain close" else
                         {"timeout": 1.5, "discoverRetries": 3}))
    late = LateWaking(drv._udp, 3.0 if how in ("stays woken", "second Ctrl-C") else 0.3)
    drv._udp = late
    done = threading.Event()

    def discover():
        try:
            drv.discover(B)
        except Exception:
            pass  # the close ends it under it: any error will do
        done.set()
    threading.Thread(target=discover, daemon=True).start()
    assert late.reading.wait(5)
    time.sleep(0.1)
    if how == "plain close":
        drv.close()
        assert done.is_set() and not late.shut
    elif how == "stays woken":
        raised, took = interrupted(drv.close, 0.1)
        assert raised and took < 1.0 and late.shut and not done.is_set(), took
        assert done.wait(10)
    elif how == "second Ctrl-C":
        raised = interrupted_twice(drv.close, 0.1, 0.1)
        assert len(raised) == 1 and late.shut and not done.is_set()
        assert done.wait(10)
    else:
        forked = []

        def fork():
            while not late.woken:
                time.sleep(0.001)
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            forked.append(os.waitpid(pid, 0)[1])
        forker = threading.Thread(target=fork)
        forker.start()
        raised, took = interrupted(drv.close, 0.1)
        forker.join(10)
        assert raised and took < 1.0, took
        assert forked == [0], forked
    assert drv._udp is None and not drv.isValid()
    base_driver().close()


@pytest.mark.parametrize("reader", ["request", "tick", "stop"])
@pytest.mark.parametrize("kind", KINDS)
@in_netns(aliases=3)
def test_a_read_that_stays_woken_behind_a_held_master_lets_the_close_raise_within_a_second(
        ruz_env, tmp_path, reader, kind):
    # The reading thread also holds the master (a stream stop its own lock): the close's wait for
    # the woken reads and its wait for the masters share one bound, not one after the other.
    drv = base_driver(timeout=1.0 if reader == "stop" else 1.5, discoverRetries=3, receiveRetries=2)
    with peer(kind, devices(b"A")) as fa:
        m = drv.connect(A)
        late = LateWaking(drv._udp, 3.0)
        drv._udp = late
        try:
            if reader == "stop":
                behind_a_stop_unconfirmed(m, fa, tmp_path)
                # the stop's own read, not a tick's, is under way (a starved stop starts late)
                assert wait_for(lambda: any(not t.name.startswith(("StreamTimer", "EventTimer"))
                                            for t in list(late.inside)), 10)
                after = 0.3
            else:
                (behind_a_request if reader == "request" else behind_a_tick)(m, fa, tmp_path)
                assert late.reading.wait(5)
                time.sleep(0.1)
                after = 0.1
            raised, took = interrupted(drv.close, after)
        finally:
            while STOP:
                STOP.pop()()
        assert raised and late.woken and took < 1.0, took
        fa.silent = False
        time.sleep(3.2)  # the woken read returns


@in_netns(aliases=3)
def test_a_second_ctrl_c_ends_the_wait_for_a_read_that_stays_woken(ruz_env):
    # the read returns 3 s after the shutdown; the second Ctrl-C comes 0.1 s into the close's
    # wait for it: the close raises well before that wait would end
    drv = base_driver(timeout=1.5, discoverRetries=3)
    late = LateWaking(drv._udp, 3.0)
    drv._udp = late
    behind_a_discovery(drv)
    assert late.reading.wait(5)
    time.sleep(0.1)

    def woken():
        while not late.woken:
            time.sleep(0.001)
    times = {}
    raised = interrupted_twice(drv.close, 0.1, 0.1, woken, times)
    assert len(raised) == 1 and "second" in times and drv._udp is None
    assert times["ended"] - times["second"] < 0.25, times
    time.sleep(3.2)  # the woken read returns


@in_netns(aliases=3)
def test_ctrl_c_in_a_close_behind_a_connect_that_reads_a_slow_web_page(ruz_env):
    # Master A is connected (its event timer runs). Another thread connects Balluff master B, whose
    # page /log.htm comes a byte at a time: that connect holds the base driver's lifecycle over
    # HTTP, which closing the socket does not end. Ctrl-C in the close still ends A and the base
    # driver within a second; B's connect then fails, registering nothing.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with FakeRuzMaster(A, devices=devices(b"A")), \
            FakeRuzMaster(B, devices=devices(b"B"), vendorId=888, deviceId=5328962):
        web = FakeBalluffWeb(2016, host=B, port=80).start()
        try:
            m = drv.connect(A)
            assert our_timers()
            web.drip["/log.htm"] = 0.004  # a few seconds for the page
            out = []

            def connect():
                try:
                    out.append(drv.connect(B))
                except BaseException as e:  # noqa: B902 - how it ends is the finding
                    out.append(e)
            t = threading.Thread(target=connect, daemon=True)
            t.start()
            end = time.monotonic() + 10
            while not any(r[1] == "/log.htm" for r in web.requests[1:]) and time.monotonic() < end:
                time.sleep(0.01)
            raised, late = interrupted(drv.close, 0.1)
            assert raised and late < 1.0, late
            assert drv._udp is None and not drv.isValid() and not m.connected()
            assert our_timers() == []
            web.drip.clear()
            t.join(15)
            assert out and isinstance(out[0], M.MasterNotConnectedException), out
            assert our_timers() == []
            assert not K.DoriDeruRivido.commonDrivers.checkMasterDriver(B)
        finally:
            web.stop()


# --- what the next base driver waits for after an interrupted close (issue 56, item 6) --------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("answer", ["lost", "late"])
@in_netns(aliases=2)
def test_the_next_base_driver_waits_for_what_an_interrupted_close_left_owed(ruz_env, kind, answer):
    # The close's disconnect telegram is unanswered when Ctrl-C ends the close. Lost (it came while
    # no socket was bound, or never): the next base driver's first request to that master waits
    # until twice a request's wait after that send (4 s here; 8 s under the default time-outs).
    # Late, to the new socket: that answer pays the debt, and the connect goes on at once.
    drv = base_driver(timeout=1.0, receiveRetries=2, sendRetries=1)  # 2 s a send: a 4 s owed wait
    with peer(kind, devices(b"A")) as fa:
        m = drv.connect(A)
        if answer == "lost":
            fa.silent = {0x9A}
        else:
            answer_late(fa, lambda req: 1.0 if req[3] == 0x9A else None)
        began = time.monotonic()
        assert interrupted(drv.close, 0.3)[0]
        drv = base_driver(timeout=1.0, receiveRetries=2, sendRetries=1)
        m = drv.connect(A)
        took = time.monotonic() - began
        if answer == "lost":
            assert 3.7 < took < 7.0, took
        else:
            assert took < 3.0, took
        fa.silent = False
        answer_late(fa, None)
        assert bytes(m.read(2, 24)) == b"A2"
        m.disconnect()
    drv.close()



@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("old, new, how", [
    (0.5, 3.0, "lost"),    # 1 s a send, then 6 s: owed until 2 s after the send, not 12 s
    (0.5, 3.0, "ctrl-c"),  # Ctrl-C in the next driver's wait for it; that driver closed, a third one
    (0.5, 3.0, "paid"),    # the answer comes 1 s late, to the next driver: it pays the debt
    (1.0, 0.2, "lost"),    # 2 s a send, then 0.4 s: waited for by the new driver's, not 4 s
])
@in_netns(aliases=2)
def test_a_debt_kept_past_a_closed_driver_is_waited_for_as_its_request_would(ruz_env, kind, old, new, how):
    # The close's disconnect telegram is unanswered when Ctrl-C ends the close. The next base
    # driver's first request to that master waits for it until twice the shorter of the owing
    # request's wait and its own after the send.
    drv = base_driver(timeout=old, receiveRetries=2, sendRetries=1)
    with peer(kind, devices(b"A")) as fa:
        drv.connect(A)
        if how == "paid":
            answer_late(fa, lambda req: 1.0 if req[3] == 0x9A else None)
        else:
            fa.silent = {0x9A}
        began = time.monotonic()
        assert interrupted(drv.close, 0.3)[0]
        fa.silent = False
        owed = 2 * min(old, new) * 2
        drv = base_driver(timeout=new, receiveRetries=2, sendRetries=1)
        if how == "ctrl-c":
            assert interrupted(lambda: drv.connect(A), 0.3)[0]
            drv.close()
            drv = base_driver(timeout=new, receiveRetries=2, sendRetries=1)
        m = drv.connect(A)
        took = time.monotonic() - began
        assert how == "paid" or owed <= took, took
        assert took < (2 * new if new > old else 4 * old), took  # not by the longer wait
        answer_late(fa, None)
        assert bytes(m.read(2, 24)) == b"A2"
        m.disconnect()
    drv.close()


# --- a discovery under way while a close is interrupted (issue 56, item 5) ------------------------

class SlowShutdown(socket.socket):
    """The real socket, whose shutdown lets other threads run before it returns, as a closing thread
    that the system puts aside right after its shutdown call would."""

    __slots__ = ()

    def shutdown(self, how):
        super().shutdown(how)
        time.sleep(0.05)


@pytest.mark.parametrize("gap", [False, True])
@in_netns(aliases=3)
def test_discovery_in_another_thread_while_a_close_is_interrupted(ruz_env, gap):
    # A discovery by address of nobody (B) holds the transport for its read time-outs; the close
    # disconnects A behind it, Ctrl-C there closes the socket under the discovery.
    drv = base_driver(timeout=1.0, discoverRetries=3)
    if gap:
        drv._udp.__class__ = SlowShutdown
    with peer("ruz", devices(b"A")):
        m = drv.connect(A)
        out = []

        def disc():
            try:
                out.append(drv.discover(B))
            except BaseException as e:  # noqa: B902 - what it raises is the finding
                out.append(e)
        t = threading.Thread(target=disc, daemon=True)
        t.start()
        time.sleep(0.3)
        raised, late = interrupted(drv.close, 0.3)
        t.join(10)
        assert raised and late < 1.0, late
        assert out, "discovery still running"
        assert not isinstance(out[0], (TypeError, SystemError, AttributeError)), repr(out[0])
        assert drv._udp is None and not m.connected()



# --- an owed answer just ahead of the next request's own, after the wait for it ------------------

@pytest.mark.parametrize("ending", ["timed out", "interrupted"])
@pytest.mark.parametrize("kind", ["ruz", "balluff"])
@in_netns(aliases=2)
def test_an_owed_answer_ahead_of_the_next_ones_after_a_pause(ruz_env, kind, ending):
    # read(1, 24) times out, or Ctrl-C ends it once the master has it; its answer is held until the
    # master answers the next request, just ahead of that answer. The host pauses past the wait
    # for the owed answer (0.4 s after the send) before read(1, 16): before, that read returned
    # A1-24 as its own value.
    drv = base_driver(timeout=0.1, receiveRetries=2, sendRetries=1)
    with peer(kind, indexed(b"A")) as fa:
        m = drv.connect(A)
        main = threading.get_ident()
        own = fa.handle

        def handle(data, src):
            out = own(data, src)
            if ending == "interrupted" and len(data) > 5 and data[3] == 0x02 and data[5] == 24:
                signal.pthread_kill(main, signal.SIGINT)
            return out
        fa.handle = handle
        fa.late = {0x02: 1}
        old = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            with pytest.raises(KeyboardInterrupt if ending == "interrupted" else socket.timeout):
                m.read(1, 24)
                time.sleep(5)  # the signal is on its way
        finally:
            signal.signal(signal.SIGINT, old)
        fa.late = {}
        fa.handle = own
        time.sleep(0.6)
        assert m.read(1, 16) == b"A1-16"
        assert m.read(1, 17) == b"A1-17"
        assert m.read(1, 24) == b"A1-24"
        m.disconnect()
    drv.close()


# --- a kept debt, and a stray of another master (issue 56, item 1) --------------------------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("ended", ["time-out", "ctrl-c"])
@pytest.mark.parametrize("after", ["stray-in-drain", "old-driver-exchange", "queued-event-check",
                                   "connect-interrupted", "connect-interrupted-then-closed"])
@in_netns(aliases=2)
def test_a_kept_debt_survives_what_comes_before_the_next_request(ruz_env, monkeypatch, kind, ended, after):
    # read(1, 17) ends (a 4 s time-out, or Ctrl-C at once) and is answered later (5 s after it, or
    # 1.5 s: after the next read below is written); Ctrl-C in the close keeps the debt. Then, before
    # the next base driver's read(1, 16) (answered 1.5 s late):
    #   stray-in-drain: a stray copy of a disconnect answer in the new socket's drain: it pays nothing;
    #   old-driver-exchange: an exchange of the closed driver that had waited for its transport lock
    #     (the master's event check) runs and fails: it must leave the debt where it is;
    #   queued-event-check: the same through the locked call, from a thread that waits for the
    #     transport lock behind the close's disconnect;
    #   connect-interrupted: Ctrl-C in the next driver's connect, which waits for the debt, then a
    #     connect again: the debt is still owed;
    #   ...-then-closed: that driver is closed instead, and a third one connects.
    # Else read(1, 16) takes A1-17.
    drv = base_driver(timeout=2.0, receiveRetries=2, sendRetries=1)
    with peer(kind, indexed(b"A")) as fa:
        m = drv.connect(A)
        late17 = 5.0 if ended == "time-out" else 1.5
        answer_late(fa, lambda req: {17: late17, 16: 1.5}.get(req[5]) if req[3] == 0x02 and req[4] == 1 else None)
        if ended == "time-out":
            with pytest.raises((M.DeruvozaException, TimeoutError)):
                m.read(1, 17)
        else:
            assert interrupted(lambda: m.read(1, 17), 0.1)[0]
        queued = []
        if after == "queued-event-check":
            def check():
                try:
                    drv._sendRUZ(A, "0500026700", None)
                except Exception as e:  # noqa: BLE001 - the closed driver refuses it
                    queued.append(e)
            checker = threading.Timer(0.03, check)
            checker.start()
        assert interrupted(drv.close, 0.1)[0]
        if after == "queued-event-check":
            checker.join(10)
            assert queued, "the queued exchange on the closed driver succeeded"
        if after == "stray-in-drain":
            stray_in_the_next_drain(monkeypatch, fa, telegram(0x9A, 0, b"\x00"))
        old, drv = drv, base_driver(timeout=2.0, receiveRetries=2, sendRetries=1)
        if after == "old-driver-exchange":
            with pytest.raises(Exception):
                old._sendRUZnoLock(A, bytes.fromhex("0500026700"), None, 0)
        elif after.startswith("connect"):
            assert interrupted(lambda: drv.connect(A), 0.2)[0]
            if after.endswith("closed"):
                drv.close()
                drv = base_driver(timeout=2.0, receiveRetries=2, sendRetries=1)
        m = drv.connect(A)
        got = bytes(m.read(1, 16))
        answer_late(fa, None)
        m.disconnect()
    drv.close()
    assert got == b"A1-16"



@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("sends", [1, 2, 3])
@in_netns(aliases=2)
def test_each_unanswered_send_of_a_kept_debt_is_waited_for(ruz_env, kind, sends):
    # read(1, 17) is sent `sends` times (3 s each) and times out; the sends are answered after the
    # read ended, 3.8, 4.2 and 4.6 s after the last one (1.4 s or more before twice a request's wait
    # after it). Ctrl-C in the close keeps the debt, an exchange of the closed driver that had
    # waited for its lock fails, and the next driver's read(1, 16) (answered 1 s late) must take
    # none of them.
    drv = base_driver(timeout=1.5, receiveRetries=2, sendRetries=sends)
    with peer(kind, indexed(b"A")) as fa:
        m = drv.connect(A)
        own, n17 = fa.handle, []

        def handle(data, src):
            out = own(data, src)
            if len(data) > 5 and data[3] == 0x02 and data[4] == 1 and data[5] in (16, 17):
                if data[5] == 16:
                    return [(1.0, t) for _, t in out]
                n17.extend(t for _, t in out)
                return [] if len(n17) < sends else [(3.8 + 0.4 * k, t) for k, t in enumerate(n17)]
            return out
        fa.handle = handle
        with pytest.raises((M.DeruvozaException, TimeoutError)):
            m.read(1, 17)
        assert len(n17) == sends
        assert interrupted(drv.close, 0.1)[0]
        old, drv = drv, base_driver(timeout=1.5, receiveRetries=2, sendRetries=sends)
        with pytest.raises(Exception):
            old._sendRUZnoLock(A, bytes.fromhex("0500026700"), None, 0)
        m = drv.connect(A)
        got = bytes(m.read(1, 16))
        fa.handle = own
        m.disconnect()
    drv.close()
    assert got == b"A1-16"


@in_netns(aliases=3)
def test_a_stray_of_another_master_does_not_pay_a_kept_debt(ruz_env, monkeypatch):
    # Master A owes read(1, 17) (answered 2 s late); Ctrl-C in it and in the close. In the next
    # socket's drain master B sends a datagram that looks like that read's answer: it is B's,
    # and must not pay A's debt.
    drv = base_driver(timeout=1.5, receiveRetries=2, sendRetries=1)
    with FakeRuzMaster(A, devices=indexed(b"A")) as fa, FakeRuzMaster(B, devices=indexed(b"B")) as fb:
        m = drv.connect(A)
        answer_late(fa, lambda req: {17: 2.0, 16: 2.5}.get(req[5]) if req[3] == 0x02 and req[4] == 1 else None)
        assert interrupted(lambda: m.read(1, 17), 0.1)[0]
        assert interrupted(drv.close, 0.1)[0]
        stray_in_the_next_drain(monkeypatch, fb, telegram(0x09, 1, b"\x05B1-17"))
        drv = base_driver(timeout=1.5, receiveRetries=2, sendRetries=1)
        m = drv.connect(A)
        got = bytes(m.read(1, 16))
        answer_late(fa, None)
        m.disconnect()
    drv.close()
    assert got == b"A1-16"


# --- the host's stream read under the shared lock, from event callbacks (issue 56, item 2) --------

@pytest.mark.parametrize("whose", ["own", "other"])
@pytest.mark.parametrize("host", ["stop", "disconnect", "close"])
@in_netns(aliases=3)
def test_stream_read_from_an_event_callback_while_the_host_stops(ruz_env, tmp_path, whose, host):
    # A hardware stream on master A; an event callback (of A, or of master B on the same base
    # driver) calls A.readStreamProcessData() now and then while the host stops A's stream,
    # disconnects A or closes the base driver. Nothing may hang; the host's call is never refused.
    drv = base_driver(timeout=0.5, receiveRetries=2)
    with FakeRuzMaster(A, devices=devices(b"A")) as fa, FakeRuzMaster(B, devices=devices(b"B")) as fb:
        a = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
        b = drv.connect(B, {"general": {"eventCheckPeriod": 0.05}})
        a.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False)
        seen = []

        def callback(port, code):
            try:
                seen.append(a.readStreamProcessData())
            except Exception as e:
                seen.append(e)
        (a if whose == "own" else b).setEventCallback(None, callback, EventZoru())
        feeder_stop = threading.Event()
        src = fa if whose == "own" else fb

        def feed():
            while not feeder_stop.is_set():
                src.send_event(1, 0x1800)
                time.sleep(0.02)
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        end = time.monotonic() + 5
        while len(seen) < 3 and time.monotonic() < end:
            time.sleep(0.01)
        done = []

        def act():
            try:
                if host == "stop":
                    a.streamProcessDataStop()
                elif host == "disconnect":
                    a.disconnect()
                else:
                    drv.close()
                done.append("ok")
            except BaseException as e:  # noqa: B902
                done.append(e)
        began = time.monotonic()
        h = threading.Thread(target=act, daemon=True)
        h.start()
        h.join(20)
        took = time.monotonic() - began
        feeder_stop.set()
        feeder.join()
        hung = h.is_alive()
        (a if whose == "own" else b).setEventCallback(None, None) if not hung and host != "close" else None
        refusals = [e for e in seen if isinstance(e, Exception) and "Lock" in str(e)]
        try:
            drv.close()
        except Exception:
            pass
    assert not hung and done == ["ok"], (done, took)
    assert took < 5.0, took
    assert len(seen) >= 3 and refusals == [], seen[:5]


# --- a stream's final read in a disconnect or close that is not interrupted ------------------------

@pytest.mark.parametrize("how", ["disconnect", "close"])
@in_netns(aliases=2)
def test_a_disconnect_that_is_not_interrupted_still_reads_the_waiting_samples(ruz_env, tmp_path, how):
    # A hardware stream whose ticks are slower than the samples (timer paused by a held lock):
    # samples wait in the queue; a normal disconnect (no Ctrl-C) still reads them into the table.
    drv = base_driver(timeout=0.5, receiveRetries=2)
    with FakeRuzMaster(A, devices=devices(b"A")) as fa:
        m = drv.connect(A)
        m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50, timedSampling=False)
        time.sleep(0.3)
        lock = drv._threadLock
        with lock:  # ticks skip: samples pile up on the socket
            for _ in range(20):
                fa.send_sample(1)
            time.sleep(0.2)
        rows_before = len(m._pdTable.rows)
        if how == "disconnect":
            m.disconnect()
        else:
            drv.close()
        rows_after = len(m._pdTable.rows)
    if how == "disconnect":
        drv.close()
    assert rows_after >= rows_before + 20, (rows_before, rows_after)



# --- a fork right after an interrupted close ------------------------------------------------------

@in_netns(aliases=3)
def test_a_child_forked_after_an_interrupted_close_behind_a_request(ruz_env, tmp_path):
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer("ruz", devices(b"A")) as fa:
        m = drv.connect(A)
        fa.silent = True
        t = threading.Thread(target=lambda: _quiet(lambda: m.read(0, 24)), daemon=True)
        t.start()
        time.sleep(0.2)
        assert interrupted(drv.close, 0.3)[0]
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                d2 = base_driver(timeout=1.0)
                d2.close()
            except BaseException:
                code = 3
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        t.join(10)
        fa.silent = False
        drv = base_driver(timeout=1.0, receiveRetries=2)
        m = drv.connect(A)
        assert bytes(m.read(2, 24)) == b"A2"
        m.disconnect()
    drv.close()
    assert os.waitstatus_to_exitcode(status) == 0


def _quiet(f):
    try:
        f()
    except Exception:
        pass


@in_netns(aliases=3)
@pytest.mark.parametrize("activate,new_base", [(False, False), (True, False), (False, True)])
def test_a_reconnect_reading_a_slow_web_page_when_the_close_goes_on_without_it(ruz_env, activate, new_base):
    # Balluff master B was connected once (its port count is known) and disconnected. Another
    # thread connects it again; its master info page comes slowly, so that connect holds the
    # lifecycle over HTTP. Ctrl-C in the close goes on without the lifecycle. When the page comes,
    # nothing is left for that connect to send: it must not end connected on the closed driver.
    B = "127.0.0.3"
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with FakeRuzMaster(B, devices=devices(b"B"), vendorId=888, deviceId=5328962):
        web = FakeBalluffWeb(2016, host=B, port=80).start()
        try:
            m = drv.connect(B)
            m.disconnect()
            seen = len(web.requests)
            web.drip["/log.htm"] = 0.004
            out = []

            def connect():
                try:
                    out.append(m.connect(activatePorts=activate))
                except BaseException as e:  # noqa: B902 - how it ends is the finding
                    out.append(e)
            t = threading.Thread(target=connect, daemon=True)
            t.start()
            end = time.monotonic() + 10
            while not any(r[1] == "/log.htm" for r in web.requests[seen:]) and time.monotonic() < end:
                time.sleep(0.01)
            raised, late = interrupted(drv.close, 0.1)
            assert raised and late < 1.0, late
            if new_base:  # the host starts over while that connect still reads
                base_driver(timeout=1.0, receiveRetries=2)
            web.drip.clear()
            t.join(15)
            time.sleep(0.3)
            reg = K.DoriDeruRivido.commonDrivers
            state = (out, m.connected(), our_timers(), reg.checkActiveMasterDriver(B))
            assert isinstance(out[0], M.MasterNotConnectedException), state
            assert not m.connected() and our_timers() == [] and not reg.checkActiveMasterDriver(B), state
        finally:
            web.stop()


def interrupted_twice(call, first, second, before_second=None, times=None):
    """Runs `call()` on the main thread with SIGINT sent `first` s in and again `second` s later
    (after `before_second()` returned, if given). Returns the exceptions it raised (KeyboardInterrupts
    caught after it are dropped); `times` gets when the second was sent and when the call ended."""
    main = threading.get_ident()
    times = {} if times is None else times

    def interrupt():
        time.sleep(first)
        signal.pthread_kill(main, signal.SIGINT)
        if before_second:
            before_second()
        time.sleep(second)
        times["second"] = time.monotonic()
        signal.pthread_kill(main, signal.SIGINT)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    t = threading.Thread(target=interrupt)
    out = []
    try:
        t.start()
        try:
            call()
        except KeyboardInterrupt as e:
            out.append(e)
        times["ended"] = time.monotonic()
        while t.is_alive():
            try:
                t.join()
                time.sleep(0.05)
            except KeyboardInterrupt:
                pass
    finally:
        signal.signal(signal.SIGINT, old)
    return out


@in_netns(aliases=3)
@pytest.mark.parametrize("second", [0.05, 0.2, 0.4])
def test_a_second_ctrl_c_while_the_interrupted_close_waits_for_the_lifecycle(ruz_env, second):
    # As the slow web page test above; a second Ctrl-C comes while the interrupted close waits its
    # half second for the lifecycle. The close must still end A, its timers and the driver.
    B = "127.0.0.3"
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with FakeRuzMaster(A, devices=devices(b"A")), \
            FakeRuzMaster(B, devices=devices(b"B"), vendorId=888, deviceId=5328962):
        web = FakeBalluffWeb(2016, host=B, port=80).start()
        try:
            m = drv.connect(A)
            web.drip["/log.htm"] = 0.004
            t = threading.Thread(target=lambda: pytest.raises(BaseException, drv.connect, B), daemon=True)
            t.start()
            end = time.monotonic() + 10
            while not any(r[1] == "/log.htm" for r in web.requests[1:]) and time.monotonic() < end:
                time.sleep(0.01)
            raised = interrupted_twice(drv.close, 0.1, second)
            state = (raised, drv._udp, drv.isValid(), m.connected(), our_timers())
            web.drip.clear()
            t.join(15)
            assert raised and drv._udp is None and not drv.isValid() and not m.connected(), state
            assert our_timers() == [], state
        finally:
            web.stop()
            with contextlib.suppress(BaseException):
                drv.close()


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_in_a_close_behind_a_slow_event_callback(ruz_env, kind):
    # A's event callback takes 3 s (the host's code, not an exchange). Ctrl-C in the close: it must
    # raise within a second, with the socket closed; the callback's end is not waited for. The
    # callback's own later call on its master then fails with the library's error.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")) as fa:
        a = drv.connect(A, {"general": {"eventCheckPeriod": 0.05}})
        inside, release, after = threading.Event(), threading.Event(), []

        def callback(port, code):
            if inside.is_set():
                return
            inside.set()
            release.wait(3.0)
            try:
                after.append(a.readProcessData(None, None))
            except BaseException as e:  # noqa: B902 - how it ends is the finding
                after.append(e)
        a.setEventCallback(None, callback, EventZoru())
        fa.send_event(1, 0x1800)
        assert inside.wait(5)
        try:
            raised, late = interrupted(drv.close, 0.2)
        finally:
            release.set()
        assert raised and late < 1.0, late
        assert drv._udp is None and not drv.isValid() and not a.connected()
        assert not K.DoriDeruRivido.commonDrivers.checkActiveMasterDriver(A)
        end = time.monotonic() + 5
        while (our_timers() or not after) and time.monotonic() < end:
            time.sleep(0.01)
        assert our_timers() == []
        assert len(after) == 1 and isinstance(after[0], M.DeruvozaException), after


@in_netns(aliases=3)
@pytest.mark.parametrize("page_ends", [0.9, 1.5])
def test_a_reconnect_ending_while_the_interrupted_close_removes_the_masters(ruz_env, monkeypatch, page_ends):
    # As the reconnect test above, with no new base driver: the host's logger is slow on the
    # closing thread, so the page ends while the close (without the lifecycle) removes master A.
    # B's connect then goes on beside that close; B must not end connected on the closed driver.
    B = "127.0.0.3"
    drv = base_driver(timeout=1.0, receiveRetries=2)
    main = threading.get_ident()
    slow = threading.Event()
    real = ruz_env.__class__.__getattr__

    def slow_getattr(self, head):
        log = real(self, head)

        def slowed(msg, *args):
            if slow.is_set() and threading.get_ident() == main:
                time.sleep(0.25)
            log(msg, *args)
        return slowed
    monkeypatch.setattr(ruz_env.__class__, "__getattr__", slow_getattr)
    with FakeRuzMaster(A, devices=devices(b"A")), \
            FakeRuzMaster(B, devices=devices(b"B"), vendorId=888, deviceId=5328962):
        web = FakeBalluffWeb(2016, host=B, port=80).start()
        try:
            a = drv.connect(A)
            m = drv.connect(B)
            m.disconnect()
            seen = len(web.requests)
            web.drip["/log.htm"] = 0.004
            out = []

            def connect():
                try:
                    out.append(m.connect(activatePorts=False))
                except BaseException as e:  # noqa: B902 - how it ends is the finding
                    out.append(e)
            t = threading.Thread(target=connect, daemon=True)
            t.start()
            end = time.monotonic() + 10
            while not any(r[1] == "/log.htm" for r in web.requests[seen:]) and time.monotonic() < end:
                time.sleep(0.01)
            threading.Timer(page_ends, web.drip.clear).start()
            slow.set()
            raised, late = interrupted(drv.close, 0.1)
            slow.clear()
            t.join(15)
            time.sleep(0.3)
            reg = K.DoriDeruRivido.commonDrivers
            state = (out, late, a.connected(), m.connected(), our_timers(), reg.checkActiveMasterDriver(B))
            assert raised and not a.connected(), state
            # B's connect may have come first (then the close ended it) or failed: either way it
            # is over, and nothing of it is left
            assert not m.connected() and our_timers() == [] and not reg.checkActiveMasterDriver(B), state
        finally:
            web.stop()


@in_netns(aliases=3)
def test_forks_during_an_interrupted_close_without_the_lifecycle(ruz_env):
    # The slow web page scene; another thread forks every few ms through the whole close. Every
    # child ends at once and on its own; the close still raises within a second and ends A.
    B = "127.0.0.3"
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with FakeRuzMaster(A, devices=devices(b"A")), \
            FakeRuzMaster(B, devices=devices(b"B"), vendorId=888, deviceId=5328962):
        web = FakeBalluffWeb(2016, host=B, port=80).start()
        try:
            m = drv.connect(A)
            web.drip["/log.htm"] = 0.004
            t = threading.Thread(target=lambda: pytest.raises(BaseException, drv.connect, B), daemon=True)
            t.start()
            end = time.monotonic() + 10
            while not any(r[1] == "/log.htm" for r in web.requests[1:]) and time.monotonic() < end:
                time.sleep(0.01)
            stop, codes = threading.Event(), []

            def forks():
                while not stop.is_set():
                    began = time.monotonic()
                    pid = os.fork()
                    if pid == 0:
                        os._exit(0)
                    _, status = os.waitpid(pid, 0)
                    codes.append((os.waitstatus_to_exitcode(status), time.monotonic() - began))
                    time.sleep(0.003)
            f = threading.Thread(target=forks, daemon=True)
            f.start()
            try:
                raised, late = interrupted(drv.close, 0.1)
            finally:
                stop.set()
                f.join(10)
            web.drip.clear()
            t.join(15)
            assert raised and late < 1.0, late
            assert drv._udp is None and not drv.isValid() and not m.connected() and our_timers() == []
            assert codes and all(c == 0 for c, _ in codes) and max(s for _, s in codes) < 1.0, codes[-5:]
        finally:
            web.stop()



class LineHeldUntilClosed:
    """The host's logger; the first trace line of a received datagram on `thread` is held until the
    base driver `drv` has let go of its socket."""

    def __init__(self, logger, drv, thread):
        self.logger, self.drv, self.thread, self.held = logger, drv, thread, threading.Event()

    def __getattr__(self, head):
        log = getattr(self.logger, head)
        if head != "debugSendRecv" or threading.current_thread() is not self.thread or self.held.is_set():
            return log

        def held(*args):
            self.held.set()
            wait_for(lambda: self.drv._udp is None, 10)
            return log(*args)
        return held


@pytest.mark.parametrize("kind", KINDS)
@in_netns(aliases=3)
def test_a_stream_read_beside_an_interrupted_close_gets_the_librarys_error(ruz_env, tmp_path, kind, monkeypatch):
    # the host's read is inside its receive when Ctrl-C makes the close shut the socket: it met the
    # closed descriptor as a bare OSError
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")):
        m = drv.connect(A)
        m.streamProcessDataStart(1, None, 50, timedSampling=False)
        errors = []

        def read():
            try:
                while not line.held.is_set():  # until a read has received a sample
                    m.readStreamProcessData()
            except Exception as e:  # noqa: BLE001 - reported
                errors.append(type(e))
        reader = threading.Thread(target=read)
        line = LineHeldUntilClosed(ruz_env, drv, reader)
        monkeypatch.setattr(M.CommonDriverManager.zoru, "_logger", line)
        reader.start()
        assert line.held.wait(10)
        raised, _ = interrupted(drv.close, 0.3)
        reader.join()
        # (a read that gave way to the close's mark first ends with no error)
        assert raised and errors in ([], [M.MasterNotConnectedException])
