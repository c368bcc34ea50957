"""RUZ Ethernet masters under the faults of the field, against fake masters in a private network
namespace: streams stopped while other threads read, lost stop telegrams, two masters streaming at
once, late and duplicated answers, strangers on the shared socket, failed connects, odd master
information, a closed base driver and a flood of senders."""

import errno
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from held_lock import ctrl_c_while_held
from netns import in_netns
from peers.ruz_master import Device, FakeRuzMaster, sample_telegram, telegram
from ruz_eth_support import base_driver, lines, ruz_env, wait_until  # noqa: F401 - fixture
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

A, B, C = "127.0.0.2", "127.0.0.3", "127.0.0.4"
HOST = ("127.0.0.1", 2000)
INFO = "0500026700"


def devices(tag):
    """Four ports whose parameter 24 and PD-in name the master and the port."""
    return {p: Device(params={(24, 0): b"%s%d" % (tag, p)}, pdIn=tag + bytes([p])) for p in range(4)}


def rows_of(master):
    return [bytes.fromhex(r[1]) if isinstance(r[1], str) else bytes(r[1]) for r in master._pdTable.rows]


def stream_stop_only(silent):
    """A 0x1E handler: the start is answered, the stop (5 bytes) is lost when `silent`."""
    def handler(m, req):
        if len(req) <= 5 and silent:
            return []
        return m._c1E(req, req[4])
    return handler


@in_netns(aliases=3)
def test_stream_stops_while_both_masters_are_read(ruz_env):
    """Reads on the streaming master and on another streaming master while the stream is stopped
    and started again: every read gets its own port's value, every table only its own master's
    samples, and no stop confirmation passes for an answer."""
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A, devices=devices(b"A")) as fa, FakeRuzMaster(B, devices=devices(b"B")) as fb:
        ma, mb = drv.connect(A), drv.connect(B)
        fa.delay = {0x1E: 0.02}  # the confirmation comes while the reader waits
        mb.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        errors, reads = [], {A: 0, B: 0}
        done = threading.Event()

        def reader(master, tag):
            while not done.is_set():
                try:
                    for p in (2, 3):
                        value = master.read(p, 24)
                        assert value == b"%s%d" % (tag, p), value
                    reads[master.address] += 1
                except Exception as e:  # noqa: BLE001
                    errors.append(repr(e))
                    return
        threads = [threading.Thread(target=reader, args=(m, t)) for m, t in ((ma, b"A"), (mb, b"B"))]
        for t in threads:
            t.start()
        try:
            for _ in range(10):
                ma.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
                time.sleep(0.15)
                table = ma.streamProcessDataStop(1)
                assert table is ma._pdTable and set(rows_of(ma)) <= {b"A\x01"}
                assert ma._pdTimer is None and 1 not in fa.streaming
        finally:
            done.set()
            for t in threads:
                t.join(30)
        assert not any(t.is_alive() for t in threads)
        assert errors == [] and reads[A] > 0 and reads[B] > 0
        mb.streamProcessDataStop(1)
        assert len(rows_of(mb)) > 5 and set(rows_of(mb)) == {b"B\x01"}
        assert not lines(ruz_env, "error")
        assert not lines(ruz_env, "warning", "not confirmed")
        drv.close()  # while the masters answer: a close of silent ones waits out every time-out


@in_netns(aliases=2)
def test_lost_stop_telegram(ruz_env):
    """The master keeps streaming after the stop: the stop ends within its bound, warns, and the
    next request is answered with its own answer."""
    drv = base_driver(timeout=0.3, receiveRetries=2)
    with FakeRuzMaster(A, devices=devices(b"A")) as fa:
        fa.override[0x1E] = stream_stop_only(silent=True)
        ma = drv.connect(A)
        ma.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        assert wait_until(lambda: len(ma._pdTable.rows) >= 3)
        start = time.monotonic()
        table = ma.streamProcessDataStop(1)
        took = time.monotonic() - start
        assert took < 5  # 2 reads of 0.3 s, plus a tick and the drain, on a busy machine
        assert ma._pdTimer is None and 1 in fa.streaming  # still streaming out there
        assert set(rows_of(ma)) == {b"A\x01"} and table is ma._pdTable
        assert lines(ruz_env, "warning", "RUZ-IP 127.0.0.2: stream stop of port 1 not confirmed")
        assert ma.read(2, 24) == b"A2"
        # a disconnect while the stop is lost again ends the local stream all the same
        ma.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        start = time.monotonic()
        ma.disconnect()
        assert time.monotonic() - start < 10
        assert ma._pdTimer is None and not ma.connected() and drv._eventCheckDisabled == 0
        assert len(lines(ruz_env, "warning", "stream stop of port 1 not confirmed")) == 2
    drv.close()


@in_netns(aliases=2)
def test_a_stream_stop_adds_nothing_to_what_the_requests_owe(ruz_env):
    # The stop's confirmation is lost: the stream's own exchange, told apart by its code. The next
    # read owes nothing and waits for nothing (before, it waited twice a request's wait after the
    # stop telegram for a confirmation that is no answer of it).
    drv = base_driver(timeout=1.0, receiveRetries=2)  # 2 s a send
    with FakeRuzMaster(A, devices=devices(b"A")) as fa:
        fa.override[0x1E] = stream_stop_only(silent=True)
        ma = drv.connect(A)
        ma.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        assert wait_until(lambda: len(ma._pdTable.rows) >= 3)
        ma.streamProcessDataStop(1)
        fa.streaming.clear()
        start = time.monotonic()
        assert ma.read(2, 24) == b"A2"
        assert time.monotonic() - start < 1.0
        ma.disconnect()
    drv.close()


@in_netns(aliases=4)
def test_strangers_samples_and_answers(ruz_env):
    """Samples and answers from a host that is no known master, or from a master's address but
    another UDP port, never reach a table or a request."""
    drv = base_driver(timeout=0.5)
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind((C, 1999))
    spoof = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    spoof.bind((A, 1998))
    with FakeRuzMaster(A, devices=devices(b"A")) as fa:
        ma = drv.connect(A)

        def inject(req):
            if req[3] == 0x02:
                spoof.sendto(telegram(0x09, req[4], b"\x03bad"), HOST)
            return []
        fa.before = inject
        ma.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        for _ in range(10):
            stranger.sendto(sample_telegram(1, b"X\x01"), HOST)
            spoof.sendto(sample_telegram(1, b"Y\x01"), HOST)
            assert ma.read(2, 24) == b"A2"
            time.sleep(0.02)
        ma.streamProcessDataStop(1)
        assert set(rows_of(ma)) == {b"A\x01"}
        assert drv._readBuffer == {} and C not in drv._pdUnknownStreams
        assert lines(ruz_env, "debug", "127.0.0.4: stream telegram from an unknown master dropped")
        assert lines(ruz_env, "debug", "127.0.0.2: datagram from port 1998 is no master's")
        ma.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_late_duplicated_and_wrong_port_answers(ruz_env):
    """A slow device, a network that duplicates datagrams and answers that name another port:
    every read returns its own port's value."""
    drv = base_driver(timeout=0.02, receiveRetries=1, sendRetries=10)
    with FakeRuzMaster(A, devices=devices(b"A")) as fa:
        fa.delay = {0x02: 0.03}  # later than the read time-out: re-sent, answered more than once
        fa.twice = {0x02}
        for i in range(50):
            port = 1 + i % 2
            payload, code, p = drv._processRUZ(A, "08000202%02X180000" % port, None, "09")
            assert (code, p, payload) == (0x09, port, b"\x02A" + bytes([0x30 + port])), i
        # the copies and the later sends' answers are dropped: by the wait for what a request owes,
        # or as answers of another port
        assert any(lines(ruz_env, "debug", text) for text in (
            "while port 1 was awaited", "while port 2 was awaited", "dropped the owed answer", "dropped stale answer"))
        # a master error that names another port is not this request's answer either
        fa.delay, fa.twice = 0, False
        fa.override[0x02] = lambda m, req: [telegram(0x02, 3, b"\x05"), telegram(0x09, 1, b"\x02ok")]
        assert drv._processRUZ(A, "0800020201180000", None, "09")[0] == b"\x02ok"
        assert lines(ruz_env, "debug", "RUZ-IP 127.0.0.2: answer for port 3 while port 1 was awaited")
        # a datagram without a port byte answers no request: dropped, the master stays silent
        fa.override[0x02] = lambda m, req: [b"\x04\x00\x02\x09"]
        with pytest.raises(socket.timeout):
            drv._processRUZ(A, "0800020201180000", None, "09")
        assert lines(ruz_env, "debug", "datagram too short for an answer, dropped")
    drv.close()


@pytest.mark.parametrize("failing", ["_setupEventTimer", "addActiveMasterDriver"])
@in_netns(aliases=2)
def test_failed_connect_leaves_the_address_usable(ruz_env, failing):
    drv = base_driver()
    with FakeRuzMaster(A):
        def boom(self, *args):
            if failing == "addActiveMasterDriver":
                real_add(self, *args)  # the registry raises with the master registered all the same
            raise RuntimeError("broken")
        # fails after the registration as active master
        cls = K.RuzIpMasterDriver if failing == "_setupEventTimer" else M.CommonDriverManager
        real_add = M.CommonDriverManager.addActiveMasterDriver
        setattr(cls, failing, boom)
        try:
            with pytest.raises(RuntimeError, match="broken"):
                drv.connect(A)
        finally:
            if cls is K.RuzIpMasterDriver:
                delattr(cls, failing)
            else:
                cls.addActiveMasterDriver = real_add
        registry = K.DoriDeruRivido.commonDrivers
        assert not registry.checkActiveMasterDriver(A)
        drv.close()
        drv = base_driver()
        master = drv.connect(A)
        assert master.connected() and registry.getActiveMasterDriver(A) is master
        master.disconnect()
    drv.close()


@pytest.mark.parametrize("how", [
    lambda drv, x: drv.connect(x),                                              # asks the vendor first
    lambda drv, x: drv.connect(x, {"general": {"useBasicDriver": True}}),      # the connect telegram
    lambda drv, x: drv.getMasterInfo(x, None),
    lambda drv, x: drv._processRUZ(x, "0500026700", None),
])
@pytest.mark.parametrize("flag", [None, False, True])
@in_netns(aliases=2)
def test_a_master_that_cannot_be_reached(ruz_env, how, flag):
    # The namespace has no route but to its loopback: a send to a documentation address fails at
    # once (ENETUNREACH). The system's error reaches the caller as itself (a host's `except OSError`
    # and its errno rely on it), the master's connection-error flag as it was; the master's address
    # rides along as a note.
    x = "192.0.2.1"
    drv = base_driver()
    if flag is not None:
        drv._hasConnErr[x] = flag
    with pytest.raises(OSError) as ei:
        how(drv, x)
    assert type(ei.value) is OSError and ei.value.errno == errno.ENETUNREACH
    assert str(ei.value) == "[Errno %d] %s" % (errno.ENETUNREACH, os.strerror(errno.ENETUNREACH))
    assert ei.value.__notes__ == ["RUZ-IP: sending to the master %s failed" % x]
    assert drv._hasConnErr.get(x) is flag and drv.hasConnectionError(x) is bool(flag)
    assert not K.DoriDeruRivido.commonDrivers.checkMasterDriver(x)
    # the socket serves the masters that can be reached
    with FakeRuzMaster(A, devices=devices(b"A")):
        m = drv.connect(A)
        assert bytes(m.read(1, 24)) == b"A1"
        m.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_one_send_error_raised_twice_carries_the_note_once(ruz_env):
    # a socket may keep one error object and raise it again
    drv = base_driver()
    real = drv._udp
    kept = OSError(errno.ENETUNREACH, os.strerror(errno.ENETUNREACH))

    class Socket:
        def __getattr__(self, name):
            return getattr(real, name)

        def sendto(self, *args):
            raise kept

    drv._udp = Socket()
    try:
        for _ in range(2):
            with pytest.raises(OSError) as ei:
                drv._processRUZ(A, "0500026700", None)
            assert ei.value is kept and kept.__notes__ == ["RUZ-IP: sending to the master %s failed" % A]
    finally:
        drv._udp = real
    drv.close()


@in_netns(aliases=2)
def test_a_handlers_oserror_in_a_send_is_the_callers(ruz_env):
    # An OSError that a signal handler raises while the datagram is sent is no failure of the send:
    # it reaches the caller as it was raised, without the master's note, the flag untouched.
    import signal
    drv = base_driver()
    real = drv._udp

    class Socket:
        def __getattr__(self, name):
            return getattr(real, name)

        def sendto(self, *args):
            signal.raise_signal(signal.SIGUSR1)
            return real.sendto(*args)

    def handler(signum, frame):
        raise OSError(errno.EHOSTUNREACH, "the handler's")
    old = signal.signal(signal.SIGUSR1, handler)
    drv._udp = Socket()
    try:
        with pytest.raises(OSError) as ei:
            drv._processRUZ(A, "0500026700", None)
    finally:
        drv._udp = real
        signal.signal(signal.SIGUSR1, old)
    assert str(ei.value) == "[Errno %d] the handler's" % errno.EHOSTUNREACH
    assert not hasattr(ei.value, "__notes__") and A not in drv._hasConnErr
    drv.close()


@in_netns(aliases=2)
def test_master_information_that_is_no_utf8(ruz_env):
    drv = base_driver()
    with FakeRuzMaster(A, firmware=b"\xff05", stack=b"2\xc31") as fa:
        info = drv.getMasterInfo(A, None)
        assert (info["Firmware Version"], info["Stack Version"]) == ("\ufffd.0.5", "2.\ufffd.1")
        master = drv.connect(A)
        assert master.getMasterInfo()["Firmware Version"] == "\ufffd.0.5"
        master.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_requests_on_a_closed_base_driver(ruz_env):
    drv = base_driver()
    with FakeRuzMaster(A, devices=devices(b"A")):
        master = drv.connect(A)
        drv.close()
        for request in (lambda: master.read(1, 24), master.getMasterInfo, master.commands.setRTC,
                        master.commands.discoveryBlink, master.getVeriDuvuvaZorezi,
                        lambda: drv._sendRUZ(A, INFO, None), lambda: drv._recvRUZ(A, None),
                        lambda: drv._processStream(A, sample_telegram(1))):
            with pytest.raises(M.MasterNotConnectedException):
                request()


@in_netns(aliases=2)
def test_kept_answers_only_for_known_masters_and_bounded(ruz_env):
    """Answers from many senders while a master is awaited: strangers' are not kept, and known
    masters' up to a bound. (The whole 127/8 is local, so any of its addresses can send.)"""
    drv = base_driver(timeout=2.0)
    known = ["127.0.%d.%d" % (1 + i // 200, 1 + i % 200) for i in range(400)]
    strangers = ["127.9.%d.%d" % (1 + i // 200, 1 + i % 200) for i in range(200)]
    for address in known:
        drv.lastConnTime[address] = 0
    senders = []
    for address in known + strangers:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 1999))
        senders.append(s)
    with FakeRuzMaster(A) as fa:
        def flood(req):
            for i, s in enumerate(senders):
                s.sendto(telegram(0x67, 0, b"x"), HOST)
                if i % 50 == 49:
                    time.sleep(0.01)  # paced, so that the socket's buffer takes them all
            return []
        fa.before = flood
        assert drv._sendRUZ(A, INFO, None)[3] == 0x67
    assert len(drv._readBuffer) == 256 and set(drv._readBuffer) <= set(known)
    assert lines(ruz_env, "debug", "answer from an unknown sender 127.9.")
    assert lines(ruz_env, "debug", "too many kept answers")
    for s in senders:
        s.close()
    drv.close()


CLOSE_WHILE_STREAMING = textwrap.dedent("""
    import sys, threading, time
    sys.path[:0] = sys.argv[1:]
    from ruz_eth_support import HostObject, base_driver
    from framework_doubles import RecordingLogger
    from orvelle.base import Marrowby as M
    M.CommonDriverManager.zoru = HostObject(RecordingLogger(3))
    drv = base_driver(timeout=0.5)
    masters = [drv.connect(a) for a in ("127.0.0.2", "127.0.0.3")]
    for m in masters:
        m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)

    def reader(m):  # reads on both masters until close disconnects them
        while m.connected():
            try:
                m.read(2, 24)
            except Exception:
                pass
    for m in masters:
        threading.Thread(target=reader, args=(m,), daemon=True).start()
    end = time.monotonic() + 10
    while any(len(m._pdTable.rows) < 3 for m in masters) and time.monotonic() < end:
        time.sleep(0.02)
    drv.close()
    assert all(m._pdTimer is None and not m.connected() for m in masters)
    print("closed")
""")


@in_netns(aliases=3, timeout=400)
def test_close_while_two_masters_stream_ten_times(ruz_env):
    here = os.path.dirname(os.path.abspath(__file__))
    with FakeRuzMaster(A) as fa, FakeRuzMaster(B) as fb:
        fa.delay = fb.delay = {0x1E: 0.1}  # busy masters confirm the stops late
        for i in range(10):
            run = subprocess.run([sys.executable, "-c", CLOSE_WHILE_STREAMING, here], capture_output=True,
                                 text=True, timeout=60)
            assert run.returncode == 0 and run.stdout.strip() == "closed", (i, run.stdout, run.stderr)
            assert wait_until(lambda: not fa.streaming and not fb.streaming), i


def _connect_by_base(drv, m):
    return drv.connect(A)


def _connect_master(drv, m):
    m.connect()
    return m


def _disconnect_master(drv, m):
    m.disconnect()


# A request that the host gave up (its time-out here; Ctrl-C alike) is answered late, while a later
# request of the same master waits, after the drain before that request's send.
@pytest.mark.parametrize("setup, interrupted, code, after, next_call", [
    # a connect given up; the second connect's master information request meets its answer
    ("made", _connect_master, 0x99, 2, _connect_master),
    # a disconnect given up; the next connect telegram meets its answer
    ("connected", _disconnect_master, 0x9A, 1, _connect_master),
    # a connect inside the base driver's connect given up; the next one's vendor look-up meets it
    ("none", _connect_by_base, 0x99, 1, _connect_by_base),
    # a master information request given up; the connect telegram meets its answer
    ("made", lambda drv, m: m.getMasterInfo(), 0x67, 1, _connect_master),
])
@in_netns(aliases=2)
def test_late_answer_of_a_given_up_request(ruz_env, setup, interrupted, code, after, next_call):
    drv = base_driver(timeout=0.2, sendRetries=1, receiveRetries=1)
    with FakeRuzMaster(A) as fa:
        m = None
        if setup != "none":
            m = drv.getMaster(A, connect=setup == "connected")
        fa.late = {code: after}
        try:
            interrupted(drv, m)
        except socket.timeout:
            pass
        fa.late = {}
        m = next_call(drv, m)
        assert m.connected() and m._masterInfo["Vendor ID"] == fa.vendorId
        assert lines(ruz_env, "debug", "answer 0x%02X while 0x" % code)
        m.disconnect()
    drv.close()



# --- answers that come late or twice (issue 38, item 1) --------------------------------------------

def indexed(tag, first=24, last=60):
    """Four ports whose parameters `first`..`last` name the master, the port and the index."""
    return {p: Device(params={(i, 0): b"%s%d-%d" % (tag, p, i) for i in range(first, last + 1)}) for p in range(4)}


def hold_once(index, seconds):
    """A `hold` knob: the first ISDU read of `index` is answered `seconds` late, in order."""
    armed = [True]

    def hold(req):
        if armed and req[3] == 0x02 and req[5] == index:
            armed.pop()
            return seconds
        return 0
    return hold


@pytest.mark.parametrize("late, sends", [(1.1, 1), (2.2, 1), (3.3, 1), (1.1, 3), (3.3, 2)])
@in_netns(aliases=2)
def test_an_answer_later_than_its_request_shifts_no_later_answer(ruz_env, late, sends):
    # a slow master answers a read after the host gave it up (or sent it again), and the host asks
    # the next index of the port at once: each read has its own value or an error, and all are
    # right again after the first two
    drv = base_driver(timeout=0.1, receiveRetries=2, sendRetries=sends)  # 0.2 s a send
    with FakeRuzMaster(A, devices=indexed(b"A")) as fa:
        m = drv.connect(A)
        fa.hold = hold_once(24, late * 0.2)
        try:
            first = bytes(m.read(1, 24))
        except socket.timeout:
            first = None
        assert first in (None, b"A1-24")
        got = []
        for i in range(25, 40):
            try:
                got.append(bytes(m.read(1, i)))
            except socket.timeout:
                got.append(None)
        assert all(v in (None, b"A1-%d" % i) for i, v in zip(range(25, 40), got)), got
        assert got[2:] == [b"A1-%d" % i for i in range(27, 40)], got
        m.disconnect()
    drv.close()


@pytest.mark.parametrize("pause", [0, 0.6])
@in_netns(aliases=2)
def test_a_late_answer_just_ahead_of_the_next_answer_of_its_port(ruz_env, pause):
    # a slow master's answer to the read the host gave up comes just ahead of its answer to the
    # next read of the same port: before, that read returned index 24's value; so it did when the
    # next read came after the wait for the owed answer would have ended (0.4 s)
    drv = base_driver(timeout=0.1, receiveRetries=2, sendRetries=1)
    with FakeRuzMaster(A, devices=indexed(b"A", 16)) as fa:
        m = drv.connect(A)
        fa.late = {0x02: 1}
        with pytest.raises(socket.timeout):
            m.read(1, 24)
        fa.late = {}
        time.sleep(pause)
        assert m.read(1, 16) == b"A1-16"
        assert m.read(1, 17) == b"A1-17"
        assert pause or lines(ruz_env, "debug", "answer followed at once by another, dropped")
        m.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_a_connect_after_a_closed_base_driver_that_owed_an_answer(ruz_env):
    # a read given up, the base driver closed and a new one made at once: the answer that comes
    # then reaches the new socket (the same UDP port) after its first drain, and the new base
    # driver's first request to that master waits for it and drops it
    drv = base_driver(timeout=0.3, receiveRetries=2, sendRetries=1)  # 0.6 s a send
    with FakeRuzMaster(A, devices=indexed(b"A", 16)) as fa:
        m = drv.connect(A)
        fa.delay = {0x02: 0.9}  # answered out of turn: the master works on its ports side by side
        with pytest.raises(socket.timeout):
            m.read(1, 24)
        fa.delay = {}
        drv.close()
        drv = base_driver(timeout=0.3, receiveRetries=2, sendRetries=1)
        m = drv.connect(A)
        assert lines(ruz_env, "debug", "RUZ-IP 127.0.0.2: dropped the owed answer %r" % telegram(0x09, 1, b"\x05A1-24"))
        assert m.read(1, 16) == b"A1-16"
        m.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_an_owed_answer_dropped_by_the_next_base_drivers_first_drain_is_not_waited_for(ruz_env, monkeypatch):
    # The close's disconnect telegram is answered after the close gave it up, as the next base
    # driver's socket drains what waits at its start: it is dropped there, and the first request to
    # that master must not wait for it (before, a connect after an interrupted close waited twice a
    # request's wait every time).
    drv = base_driver(timeout=1.0, receiveRetries=2, sendRetries=1)  # 2 s a send
    with FakeRuzMaster(A, devices=indexed(b"A", 16)) as fa:
        drv.connect(A)
        fa.delay = {0x9A: 2.1}
        sent = time.monotonic()
        drv.close()
        fa.delay = {}
        drain = K.RuzIpBaseDriver._clearBuffer

        def late_drain(self):
            time.sleep(max(0.0, sent + 2.4 - time.monotonic()))  # the answer waits by then
            return drain(self)
        monkeypatch.setattr(K.RuzIpBaseDriver, "_clearBuffer", late_drain)
        drv = base_driver(timeout=1.0, receiveRetries=2, sendRetries=1)
        start = time.monotonic()
        m = drv.connect(A)
        assert time.monotonic() - start < 1.0
        assert m.read(1, 16) == b"A1-16"
        m.disconnect()
    drv.close()


# --- requests that owe more than one answer (issue 43, item 1) -------------------------------------

def answered_after(fa, latency):
    """Each ISDU read is answered `latency(index, n)` seconds after its n-th send (n from 0; None:
    as the fake would), whatever else the master has to answer."""
    own = fa.handle
    sends = {}

    def handle(data, src):
        out = own(data, src)
        if len(data) > 5 and data[3] == 0x02:
            n = sends[bytes(data)] = sends.get(bytes(data), -1) + 1
            d = latency(data[5], n)
            if d is not None:
                out = [(d, t) for _, t in out]
        return out
    fa.handle = handle


@pytest.mark.parametrize("timeout, latency, first", [
    # every send answered after the same latency: each read is answered on its second send, and
    # the second send's answer comes later than the follow window after the next read was written
    # (each answer midway in a wait, 0.75 s from its ends: a frozen and loaded process's pauses)
    (1.5, lambda index, n: 2.25, True),
    # every send of index 24 timed out; the first send's answer comes within the next request's
    # wait for it, the second send's after that (0.5 s before that wait ends)
    (1.0, lambda index, n: (2.2, 1.5)[min(n, 1)] if index == 24 else None, False),
])
@in_netns(aliases=2)
def test_a_request_sent_more_than_once_owes_an_answer_per_send(ruz_env, timeout, latency, first):
    drv = base_driver(timeout=timeout, receiveRetries=1, sendRetries=2)
    with FakeRuzMaster(A, devices=indexed(b"A")) as fa:
        m = drv.connect(A)
        answered_after(fa, latency)
        try:
            got = [bytes(m.read(1, 24))]
        except socket.timeout:
            got = [None]
        got += [bytes(m.read(1, i)) for i in range(25, 28)]
        if not first and got[0] == b"A1-24":
            got[0] = None  # a host that woke late took the first send's answer: its own, and right
        want = [b"A1-24" if first else None] + [b"A1-%d" % i for i in range(25, 28)]
        assert got == want, got
        m.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_ctrl_c_inside_the_wait_for_an_owed_answer_is_raised_at_once(ruz_env):
    # The signal's handler runs in another thread (as when the signal lands just before the wait's
    # poll begins): nothing interrupts that poll, and the wait must still see the signal at once.
    import signal
    drv = base_driver(timeout=1.0, receiveRetries=2, sendRetries=1)  # 2 s a send: a 4 s owed wait
    with FakeRuzMaster(A, devices=devices(b"A")) as fa:
        m = drv.connect(A)
        fa.silent = True
        with pytest.raises(socket.timeout):
            m.read(1, 24)
        fa.silent = False
        sent = []

        def interrupt():
            time.sleep(0.2)
            sent.append(time.monotonic())
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)
        old = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            t = threading.Thread(target=interrupt)
            t.start()
            with pytest.raises(KeyboardInterrupt):
                m.read(0, 24)  # waits for the answer the first read owes
            ended = time.monotonic()
            t.join()
        finally:
            signal.signal(signal.SIGINT, old)
        assert ended - sent[0] < 0.9, ended - sent[0]
        assert m.read(0, 24) == b"A0"
        m.disconnect()
    drv.close()


def quiet_events(call):
    """`call` with the base driver's event poll paused: it goes to the lock without an exchange."""
    def run(m):
        m.baseDrv._eventCheckDisabled += 1
        try:
            return call(m)
        finally:
            m.baseDrv._eventCheckDisabled -= 1
    return run


HELD_CALLS = {
    "read": lambda m: m.read(0, 24),
    # for a port: a read for any port with nothing buffered answers without the lock
    "readEvent": quiet_events(lambda m: m.readEvent(0)),
    "getStatusEventAvailable": quiet_events(lambda m: m.getStatusEventAvailable()),
    "refreshOptions": lambda m: m.baseDrv.refreshOptions({"timeout": 1.0}),
    "discover": lambda m: m.baseDrv.discover(A),
}


@pytest.mark.parametrize("name", list(HELD_CALLS))
@in_netns(aliases=2)
def test_ctrl_c_while_another_thread_holds_the_master_is_raised_at_once(ruz_env, name):
    # The event timer's tick may hold the base driver's lock (and wait there for an owed answer)
    # when the host's call begins: the call's wait for it must see a Ctrl-C whose handler ran in
    # another thread as soon as its wait inside the exchange would.
    drv = base_driver(timeout=1.0)
    with FakeRuzMaster(A, devices=devices(b"A")):
        m = drv.connect(A)
        # what every exchange with the master takes
        late = ctrl_c_while_held(drv._threadLock, lambda: HELD_CALLS[name](m))
        assert late < 0.9, late
        assert m.read(0, 24) == b"A0"
        m.disconnect()
    drv.close()


CTRL_C_IN_A_FORKED_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time, warnings
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    sys.path[:0] = sys.argv[1:]
    from ruz_eth_support import HostObject
    from framework_doubles import RecordingLogger
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    M.CommonDriverManager.zoru = HostObject(RecordingLogger(0))

    class Driver(K.RuzIpBaseDriver):
        def _sendRUZnoLock(self, address, data, stat, wait=0):
            return b""

    def driver():
        return Driver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/8"}], "timeout": 1.0})

    def held_wait():
        # this thread asks for the base driver's lock while another holds it; the SIGINT's
        # handler runs in a third thread: the wait must end with KeyboardInterrupt at once
        from held_lock import ctrl_c_while_held
        drv = driver()
        try:
            return ctrl_c_while_held(drv._threadLock, lambda: drv._sendRUZ("127.0.0.2", b"x", None, 0))
        except BaseException:
            return None    # not raised (pytest's failure is no Exception)
        finally:
            drv.close()

    # the parent's main thread takes the lock once, then a thread that is not the main one forks:
    # in the child that thread is the main one, which signal handlers run in
    parent = driver()
    parent._sendRUZ("127.0.0.2", b"x", None, 0)
    parent.close()
    result = []

    def fork():
        pid = os.fork()
        if pid == 0:
            took = held_wait()
            os._exit(0 if took is not None and took < 0.9 else 3)
        result.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    t = threading.Thread(target=fork)
    t.start()
    t.join()
    print(result[0])
""")


@in_netns()
def test_ctrl_c_reaches_the_main_thread_of_a_child_forked_by_another_thread():
    # The thread that forked is the child's main thread: its wait for a lock another thread holds
    # looks for signals in short slices as the parent's main thread's does.
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", CTRL_C_IN_A_FORKED_CHILD, here], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0 and run.stdout.strip() == "0", (run.stdout, run.stderr)


@in_netns(aliases=2)
def test_a_datagram_without_a_port_byte_is_no_sample_confirmation_or_kept_answer(ruz_env):
    # Four bytes show a stream sample's or a stop confirmation's code but no port: a stream read
    # and a stop take the real one that follows. From another master, such a datagram does not
    # push out the answer kept for it.
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A, devices=devices(b"A")) as fa, FakeRuzMaster(B, devices=devices(b"B")) as fb:
        ma, mb = drv.connect(A), drv.connect(B)
        for code, real in ((0x20, telegram(0x20, 1, b"\x11\x22\x09")), (0x1E, telegram(0x1E, 1, b"\x00"))):
            fa.sendto_host(telegram(code, 1)[:4])
            fa.sendto_host(real)
            assert drv._recvRUZ(A, None, True) == (real, A)
        kept = telegram(0x09, 1, b"\x02late")
        fb.sendto_host(kept)
        fb.sendto_host(b"\x04\x00\x02")
        assert bytes(ma.read(1, 24)) == b"A1"
        assert drv._readBuffer.get(B) == kept
        ma.disconnect()
        mb.disconnect()
    drv.close()
