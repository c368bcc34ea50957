"""The RUZ telegram transport on the shared UDP socket, against fake masters on loopback aliases in
a private network namespace: sends, receives with routing, retries and time-outs, answer checks,
and the faults a shared socket invites (late and duplicate answers, strangers' samples, a silent
master while another one streams)."""

import queue
import signal
import socket
import threading
import time

import pytest

from netns import in_netns
from peers.ruz_master import FakeRuzMaster, event_telegram, sample_telegram, telegram
from framework_doubles import RecordingLogger
from ruz_eth_support import LOOPBACK, HostObject, base_driver, lines, ruz_env, wait_until  # noqa: F401 - fixture
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

A, B, C = "127.0.0.2", "127.0.0.3", "127.0.0.4"
INFO = "0500026700"


def stat_of(drv, address):
    return drv._getStat(address, -1)


def raw_sender(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 1999))
    return s


@in_netns(aliases=2)
def test_send_as_text_or_bytes(ruz_env):
    drv = base_driver()
    with FakeRuzMaster(A) as fm:
        drv._sendRUZdata(A, "05 00 02 98 00")
        drv._sendRUZdata(A, b"\x05\x00\x02\x98\x01")
        start = time.monotonic()
        drv._sendRUZdata(A, bytearray(b"\x05\x00\x02\x98\x02"), 0.2)
        assert time.monotonic() - start >= 0.2
        with pytest.raises(ValueError):
            drv._sendRUZdata(A, "05 00 02 9Z 00")
        with pytest.raises(TypeError):
            drv._sendRUZdata(A, 5)
        assert wait_until(lambda: [d for _, d, _ in fm.received] == [bytes([5, 0, 2, 0x98, p]) for p in range(3)])
    sent = lines(ruz_env, "debugSendRecv", "send")
    assert sent[:3] == ["RUZ-IP 127.0.0.2: send 05 00 02 98 00", "RUZ-IP 127.0.0.2: send b'\\x05\\x00\\x02\\x98\\x01'",
                        "RUZ-IP 127.0.0.2: send bytearray(b'\\x05\\x00\\x02\\x98\\x02')"]
    drv.close()


@in_netns(aliases=2)
def test_silent_master(ruz_env):
    drv = base_driver(timeout=0.05)
    st = stat_of(drv, A)
    with FakeRuzMaster(A) as fm:
        fm.silent = True
        start = time.monotonic()
        with pytest.raises(socket.timeout):
            drv._sendRUZ(A, INFO, st)
        took = time.monotonic() - start
        assert wait_until(lambda: fm.codes() == [0x67] * 4)  # 4 attempts of 2 reads each
        # 8 reads of 0.05 s, each of which a frozen process may end a third of a second late
        assert 0.35 < took < 4.0
    assert drv.hasConnectionError(A) is True
    assert lines(ruz_env, "debug", "send timeout") == ["RUZ-IP: send timeout (127.0.0.2): 0500026700"]
    assert (st.sendRepeats.count, st.sendReceiveDuration.count, st.receiveRepeats.count) == (0, 0, 0)
    with pytest.raises(socket.timeout):
        drv._sendRUZ(A, b"\x05\x00\x02\x67\x00", None)
    assert lines(ruz_env, "debug", "send timeout")[-1] == "RUZ-IP: send timeout (127.0.0.2): 0500026700"
    assert drv._threadLock.acquire(False)
    drv._threadLock.release()
    drv.close()



@in_netns(aliases=2)
def test_interrupt_between_waits_ends_the_next_wait(ruz_env):
    """Ctrl-C that came to another thread interrupts no wait of this one: it must still end the
    request within one read time-out, not after all the reads of the receive."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    drv = base_driver(timeout=0.3, receiveRetries=10)  # one receive: up to 3 s without the check
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []

    def ctrl_c():
        time.sleep(0.1)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)  # the handler runs here, not there

    try:
        with FakeRuzMaster(A) as fm:
            fm.silent = True
            t = threading.Thread(target=ctrl_c)
            t.start()
            with pytest.raises(KeyboardInterrupt):
                drv._sendRUZ(A, INFO, None)
            took = time.monotonic() - sent[0]
            t.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert took < 1.5
    assert drv._threadLock.acquire(False)
    drv._threadLock.release()
    drv.close()

@in_netns(aliases=2)
def test_second_attempt_answered(ruz_env):
    drv = base_driver(timeout=0.1)
    st = stat_of(drv, A)
    flags = []
    with FakeRuzMaster(A) as fm:
        fm.override[0x67] = lambda m, req: (flags.append(drv._hasConnErr.get(A)),
                                           [] if len(m.received) == 1 else [telegram(0x67, 0, bytes(16))])[1]
        answer = drv._sendRUZ(A, INFO, st)
    assert answer == telegram(0x67, 0, bytes(16))
    assert flags == [None, True]  # flagged after the unanswered attempt
    assert drv.hasConnectionError(A) is False
    assert (st.sendRepeats.count, st.sendRepeats.max) == (1, 1)
    assert st.sendReceiveDuration.max > 0.2  # two read time-outs of the first attempt
    assert (st.receiveRepeats.count, st.receiveRepeats.max) == (1, 0)
    drv.close()


class CountingStat(M.Stat):
    def add(self, value):
        calls.append(("subclass", value))
        super().add(value)


calls = []


def patch_class(monkeypatch, st):
    own = M.Stat.add
    monkeypatch.setattr(M.Stat, "add", lambda self, v: (calls.append(("class", v)), own(self, v))[1])


def patch_instance(monkeypatch, st):
    fig = st.receiveRepeats
    fig.add = lambda v: calls.append(("instance", v))


def patch_figure(monkeypatch, st):
    st.sendRepeats = CountingStat()


@pytest.mark.parametrize("patch, want", [
    (None, []),
    (patch_class, [("class", "rd"), ("class", 0), ("class", "srd"), ("class", 0)]),
    (patch_instance, [("instance", 0)]),
    (patch_figure, [("subclass", 0)]),
], ids=["own Stat", "Stat.add replaced", "add set on one figure", "a subclass in place of a figure"])
@in_netns(aliases=2)
def test_statistics_of_an_exchange(ruz_env, monkeypatch, patch, want):
    """An exchange records its four figures as the Stats' own add would; an add replaced on the
    class or on one figure, or a figure of another class, gets the very calls."""
    calls.clear()
    drv = base_driver(timeout=2.0)  # answered at the first read, even in a frozen process
    st = stat_of(drv, A)
    if patch:
        patch(monkeypatch, st)
    with FakeRuzMaster(A):
        drv._sendRUZ(A, INFO, st)
    got = [(who, v if isinstance(v, int) else None) for who, v in calls]
    assert got == [(who, v if isinstance(v, int) else None) for who, v in want]
    assert all(type(v) is float for _, v in calls if not isinstance(v, int))
    if patch is None or patch is patch_class:
        assert (st.sendRepeats.count, st.sendRepeats.max, type(st.sendRepeats.max)) == (1, 0, int)
        assert (st.receiveRepeats.count, st.receiveRepeats._sum, type(st.receiveRepeats._sum)) == (1, 0, int)
        assert list(st.receiveRepeats.hist) == [0]
    for fig in (st.receiveDuration, st.sendReceiveDuration):
        assert fig.count == 1 and type(fig.max) is float and 0 < fig.max == fig.min == fig._sum < 1.0
    assert st.sendReceiveDuration.max >= st.receiveDuration.max
    drv.close()


@in_netns(aliases=4)
def test_routing_while_waiting(ruz_env):
    """Events, samples and answers of other masters that arrive during a wait go where they
    belong; the wait goes on."""
    drv = base_driver()
    st = stat_of(drv, A)
    b = raw_sender(B)
    drv.lastConnTime[B] = 0  # B and C are masters the driver knows; C streams unexpectedly
    drv.lastConnTime[C] = 0
    q = queue.Queue()
    drv._pdStreamBuffer[A] = q
    with FakeRuzMaster(A) as fm, FakeRuzMaster(C) as fc:
        fm.before = lambda req: [event_telegram(2, 0x1801), sample_telegram(1, b"\xAB")]
        b.sendto(telegram(0x67, 0, b"B-answer"), ("127.0.0.1", 2000))
        fc.send_sample(3)
        time.sleep(0.05)
        answer = drv._sendRUZ(A, INFO, st)
        assert wait_until(lambda: fc.codes() == [0x1E]) and fc.received[0][1] == bytes([5, 0, 2, 0x1E, 3])
    assert answer[3] == 0x67 and answer[5:8] == b"105"
    assert drv._readBuffer == {B: telegram(0x67, 0, b"B-answer")}
    assert list(drv.events[A][2])[0][0] == 0x1801 and list(drv.eventOrder[A]) == [2]
    assert q.get_nowait() == sample_telegram(1, b"\xAB")
    assert drv._pdUnknownStreams == {}  # C's stream was stopped after the answer
    assert lines(ruz_env, "info") == ["RUZ-IP: Unexpected streaming detected at 127.0.0.4 port 3. Stopping it."]
    assert st.receiveRepeats.count >= 3
    # the kept answer is B's next answer, without reading the socket
    assert drv._recvRUZ(B, None) == (telegram(0x67, 0, b"B-answer"), B)
    drv.close()


@in_netns(aliases=3)
def test_stream_stop_goes_to_known_masters_only(ruz_env):
    drv = base_driver(timeout=0.1, receiveRetries=1)
    stranger = raw_sender(C)
    with FakeRuzMaster(A) as fm, FakeRuzMaster(B) as fb:
        drv.lastConnTime[B] = 0
        fb.silent = {0x1E}  # never confirms the stop

        def stray_sample(req):  # a stranger streams at the host while A answers
            stranger.sendto(sample_telegram(5), ("127.0.0.1", 2000))
            return []
        fm.before = stray_sample
        fb.send_sample(2)
        time.sleep(0.05)
        for _ in range(3):
            assert drv._sendRUZ(A, INFO, None)[3] == 0x67  # answered although the stop fails
            if B in drv._pdUnknownStreams:
                assert drv._pdStopTries[B] >= 1
        assert wait_until(lambda: fb.codes() == [0x1E] * 3)
    assert drv._pdUnknownStreams == {}  # given up after three tries
    assert len(lines(ruz_env, "warning", "failed to stop streaming at 127.0.0.3 port 2")) == 3
    assert lines(ruz_env, "warning", "giving up")
    assert C not in drv._pdUnknownStreams and lines(ruz_env, "debug", "127.0.0.4: stream telegram from an unknown")
    drv.close()


@in_netns(aliases=3)
def test_second_foreign_answer_replaces_the_kept_one(ruz_env):
    drv = base_driver()
    drv.lastConnTime[B] = 0
    b = raw_sender(B)
    with FakeRuzMaster(A) as fm:
        fm.delay = 0.05
        b.sendto(telegram(0x09, 1, b"old"), ("127.0.0.1", 2000))
        b.sendto(telegram(0x09, 1, b"new"), ("127.0.0.1", 2000))
        assert drv._sendRUZ(A, INFO, None)[3] == 0x67
    assert drv._readBuffer[B] == telegram(0x09, 1, b"new")
    assert lines(ruz_env, "debug", "got second data from another address 127.0.0.3")
    drv.close()


@in_netns(aliases=2)
def test_late_and_duplicate_answers_do_not_answer_the_next_request(ruz_env):
    drv = base_driver(timeout=0.3, sendRetries=1, receiveRetries=1)
    with FakeRuzMaster(A) as fm:
        fm.delay = {0x98: 0.6}  # comes after its request gave up
        with pytest.raises(socket.timeout):
            drv._processRUZ(A, "0500029800", None)
        time.sleep(0.5)
        payload, code, port = drv._processRUZ(A, INFO, None)
        assert code == 0x67
        fm.twice = {0x0E}  # the second answer stays waiting on the socket
        drv._processRUZ(A, "0500020E01", None)
        time.sleep(0.05)
        payload, code, port = drv._processRUZ(A, "05000210" + "01", None)
        assert (code, port) == (0x10, 1)
        drv._readBuffer[A] = telegram(0x0E, 1, bytes(10))  # kept from some earlier wait
        assert drv._processRUZ(A, "0500021002", None)[1:] == (0x10, 2)
    assert len(lines(ruz_env, "debug", "dropped stale answer")) == 3
    drv.close()


@in_netns(aliases=3)
def test_silent_master_while_another_streams(ruz_env):
    """Samples of a streaming master keep arriving; the request to a silent master still ends,
    within the time its retries take without other traffic."""
    drv = base_driver(timeout=0.1, sendRetries=2, receiveRetries=2)
    q = queue.Queue()
    drv._pdStreamBuffer[B] = q
    stop = threading.Event()
    sent = []
    with FakeRuzMaster(A) as fa, FakeRuzMaster(B) as fb:
        fa.silent = True

        def stream():
            while not stop.is_set():
                fb.send_sample(1)
                sent.append(1)
                time.sleep(0.01)
        t = threading.Thread(target=stream)
        t.start()
        start = time.monotonic()
        before = len(sent)
        with pytest.raises(socket.timeout):
            drv._sendRUZ(A, INFO, None)
        took = time.monotonic() - start
        during = len(sent) - before
        stop.set()
        t.join()
    # 2 attempts x 2 reads x 0.1 s (each read up to a third of a second late in a frozen process),
    # not for ever
    assert took < 3.0
    # the samples that came meanwhile were kept (a few may still be on their way)
    assert during >= 2 and q.qsize() >= during // 2, (during, q.qsize())
    assert drv.hasConnectionError(A) is True
    drv.close()


@in_netns(aliases=4)
def test_receive_details(ruz_env):
    drv = base_driver(timeout=0.1)
    a, b, c = raw_sender(A), raw_sender(B), raw_sender(C)
    host = ("127.0.0.1", 2000)
    # stream mode: only the awaited master's samples come back; another master's go to its queue,
    # a stranger's are dropped
    drv._pdStreamBuffer[B] = queue.Queue()
    b.sendto(sample_telegram(4), host)
    c.sendto(sample_telegram(5), host)
    a.sendto(sample_telegram(1), host)
    assert drv._recvRUZ(A, None, True) == (sample_telegram(1), A)
    assert drv._pdStreamBuffer.pop(B).get_nowait() == sample_telegram(4)
    assert C not in drv._pdUnknownStreams and lines(ruz_env, "debug", "127.0.0.4: stream telegram from an unknown")
    a.sendto(telegram(0x09, 1, b"\x00"), host)
    assert drv._recvRUZ(A, None, readStream=True) == (telegram(0x09, 1, b"\x00"), A)
    # without an address: the first datagram that is neither event nor sample, flags untouched
    b.sendto(event_telegram(1, 0x10, master=True), host)
    b.sendto(b"\x01", host)
    assert drv._recvRUZ(None, None) == (b"\x01", B)
    assert drv._readBuffer == {} and B not in drv._hasConnErr
    assert drv._lostDevice[B][1] is True
    # too short to show a code and a port: no answer, the wait goes on
    a.sendto(b"\x05\x00", host)
    a.sendto(telegram(0x67, 0), host)
    assert drv._recvRUZ(A, None) == (telegram(0x67, 0), A)
    # an event too short to decode is dropped, the wait goes on
    a.sendto(b"\x05\x00\x02\x04\x01", host)
    a.sendto(telegram(0x67, 0), host)
    assert drv._recvRUZ(A, None)[0] == telegram(0x67, 0)
    assert 1 not in drv.eventCounters.get(A, {})
    # and whatever the decoder raises does not fail the wait either
    drv._processEvent = lambda ret, address=None: 1 / 0
    a.sendto(event_telegram(2, 0x1800), host)
    a.sendto(telegram(0x67, 0), host)
    assert drv._recvRUZ(A, None)[0] == telegram(0x67, 0)
    assert lines(ruz_env, "debug", "127.0.0.2: event telegram dropped (division by zero)")
    del drv._processEvent
    # a direct receive gives up after the read time-outs, flagged
    with pytest.raises(socket.timeout):
        drv._recvRUZ(A, None)
    assert drv._hasConnErr[A] is True
    drv._udp.settimeout(0)
    with pytest.raises(BlockingIOError):
        drv._recvRUZ(A, None)
    drv.close()


ERRORS = [
    # (answer, request port, raiseErr, errStr, expected)
    (telegram(0x02, 1, b"\x05"), 1, True, None, (M.DriverException, r"^Unexpected master error code 127\.0\.0\.2: 5$")),
    (telegram(0x03, 1), 1, True, None, (M.DriverException, r"^Unexpected response 127\.0\.0\.2: 03\.01$")),
    (telegram(0x7F, 1, b"\x80\x23"), 1, True, None, (M.IOLinkException, None)),
    (telegram(0x02, 1, b"\x05"), 1, True, "Failed to set port mode.", (M.DriverException, r"^Failed to set port mode\.$")),
    (telegram(0x7F, 1, b"\x80\x23"), 1, False, None, (None, b"\x7F\x01\x80\x23")),
    (b"\x06\x00\x03\x09\x01\x00", 1, False, None, (M.DriverException, r"^Invalid data format: 06\.00\.03\.09\.01\.00$")),
    (b"\x09\x00\x02\x09\x01\x00\x00", 1, False, None, (M.DriverException, r"^Wrong data length: 7/9 Bytes$")),
]


@in_netns(aliases=2)
def test_answer_checks(ruz_env):
    drv = base_driver()
    with FakeRuzMaster(A) as fm:
        for answer, port, raise_err, err_str, (exc, match) in ERRORS:
            fm.override[0x02] = lambda m, req, answer=answer: [answer]
            request = "08000202%02X100000" % port
            if exc is None:
                assert drv._processRUZ(A, request, None, "09", raiseErr=raise_err) == (None, match, None)
                continue
            with pytest.raises(exc, match=match) as ei:
                drv._processRUZ(A, request, None, "09", raiseErr=raise_err, errStr=err_str)
            if exc is M.IOLinkException:
                assert ei.value.code == 0x8023
        del fm.override[0x02]
        # the expected code: the request's own, one byte of hex text, or a number
        assert drv._processRUZ(A, "0500020E01", None)[1] == 0x0E
        for conf in ("09", 9, "09ff"):
            assert drv._processRUZ(A, "0800020201120000", None, conf, retPort=False)[:2] == (
                bytes([11]) + b"Fake device", 9)
        assert drv._processRUZ(A, "0500020E01", None, "0F", raiseErr=False)[0] is None
        with pytest.raises(ValueError):
            drv._processRUZ(A, "05zz", None)
        zoru = type("Z", (), {"_getErrorText": lambda self, code: "text %X" % code})()
        with pytest.raises(M.IOLinkException, match="^text 8011$"):
            drv._processRUZ(A, "0800020201AB0000", None, 9, zoru=zoru)
    drv.close()


@in_netns(aliases=3)
def test_two_masters_on_two_threads(ruz_env):
    drv = base_driver(timeout=0.5)
    errors = []

    def work(addr, port):
        try:
            for i in range(300):
                payload, code, p = drv._processRUZ(addr, "0500020A%02X" % port, None)
                assert (code, p) == (0x0A, port), (addr, code, p)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    with FakeRuzMaster(A, ports=4) as fa, FakeRuzMaster(B, ports=4) as fb:
        fa.before = lambda req: [event_telegram(1, 0x1800)]
        threads = [threading.Thread(target=work, args=(A, 1)), threading.Thread(target=work, args=(B, 2))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []
    assert drv.eventCounters[A][1] == 300
    drv.close()


@in_netns(aliases=2)
def test_methods_and_state_are_looked_up_at_every_exchange(ruz_env):
    """An exchange that ran before a patch, a subclass or an instance attribute came sees them all
    at its next run, and the original again once they are gone."""
    seen = []
    base = K.RuzIpBaseDriver
    original = base._recvRUZ

    def class_recv(self, address=None, stat=None, readStream=False):
        seen.append("class")
        return original(self, address, stat, readStream)

    class Sub(K.RuzIpBaseDriver):
        def _checkAndStopStreaming(self, stat):
            seen.append("sub")
            return super()._checkAndStopStreaming(stat)

    with FakeRuzMaster(A):
        drv = base_driver()
        ask = lambda d: d._processRUZ(A, INFO, None)[1]  # noqa: E731
        assert ask(drv) == 0x67
        base._recvRUZ = class_recv
        try:
            assert ask(drv) == 0x67 and seen == ["class"]
        finally:
            base._recvRUZ = original
        assert ask(drv) == 0x67 and seen == ["class"]
        own = drv._sendRUZdata
        drv._sendRUZdata = lambda *a: seen.append("instance") or own(*a)
        assert ask(drv) == 0x67 and seen == ["class", "instance"]
        del drv._sendRUZdata
        kept = drv._readBuffer = {A: b"stale"}  # state is read afresh as well
        assert ask(drv) == 0x67 and kept == {} and seen == ["class", "instance"]
        assert lines(ruz_env, "debug", "dropped stale answer b'stale'")
        drv.close()
        sub = Sub(None, {"interfaces": [dict(LOOPBACK)], "timeout": 0.2})
        assert ask(sub) == 0x67 and seen[-1] == "sub"
        sub.close()


@in_netns(aliases=2)
def test_dropped_log_lines_still_reach_patches(monkeypatch, capsys):
    """A line the utility module's logger drops by its level is skipped without the call; anything
    that would see the call gets it: a patch on the instance or class, a subclass's own log, a
    raised level, another host object."""
    calls = []
    lg = M.Logger(0)
    monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(lg))
    with FakeRuzMaster(A):
        drv = base_driver()
        ask = lambda: drv._processRUZ(A, INFO, None)  # noqa: E731
        ask()
        assert capsys.readouterr().out == ""
        lg.debugSendRecv = lambda msg, *a: calls.append(("instance", msg % a))
        ask()
        assert [w for w, _ in calls] == ["instance", "instance"] and "send" in calls[0][1]
        del lg.debugSendRecv
        monkeypatch.setattr(M.Logger, "debugSendRecv", lambda self, msg, *a: calls.append(("class", msg % a)))
        ask()
        monkeypatch.undo()
        monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(lg))
        assert [w for w, _ in calls].count("class") == 2
        ask()
        assert len(calls) == 4
        lg._logLevel = 11
        ask()
        assert "RUZ-IP 127.0.0.2: send" in capsys.readouterr().out

        class Own(M.Logger):
            def log(self, level, head, msg, *args):
                calls.append(("log", msg % args))
        monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(Own(0)))
        ask()
        assert [w for w, _ in calls[4:]] == ["log", "log"]
        other = RecordingLogger(11)
        monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(other))
        ask()
        assert len(lines(other, "debugSendRecv")) == 2
        drv.close()


@in_netns(aliases=2)
def test_trace_lines_of_one_exchange_read_the_level_at_each_line(monkeypatch, capsys):
    """The lines of one exchange share the host's logger, but each reads its level: a level raised
    between the send and the receive shows the receive line. An operation put on the logger
    instance during an exchange gets every line from the next exchange on."""
    lg = M.Logger(0)
    monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(lg))
    calls = []
    with FakeRuzMaster(A):
        drv = base_driver()
        own = drv._sendRUZdata

        def send_then_raise(*a):
            own(*a)
            lg._logLevel = 11
        drv._sendRUZdata = send_then_raise
        drv._processRUZ(A, INFO, None)
        out = capsys.readouterr().out
        assert "RUZ-IP 127.0.0.2: recv" in out and "send" not in out
        lg._logLevel = 0

        def send_then_patch(*a):
            own(*a)
            lg.debugSendRecv = lambda msg, *args: calls.append(msg % args)
        drv._sendRUZdata = send_then_patch
        drv._processRUZ(A, INFO, None)
        del drv._sendRUZdata
        calls.clear()
        drv._processRUZ(A, INFO, None)
        assert [c.split(":")[1].split()[0] for c in calls] == ["send", "recv"]
        assert capsys.readouterr().out == ""
        drv.close()
