"""The RUZ USB link: telegrams cut from the serial byte stream, events and stream samples sorted out
while an answer is awaited, the answer check, noise and resynchronisation, answers that come late
or twice, the idle event poll and the stream poll, the connection-error flag and the send/receive
trace."""

import fcntl
import queue
import signal
import termios
import threading
import time

import pytest
import serial

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from event_doubles import wait_for
from host import Host
from peers.ruz_usb_master import FakeDevice, event_telegram, stream_telegram, telegram
from usb_setup import ClockedReads, Interrupting, base, make_fake, port, ruz  # noqa: F401 (fixtures)

Mode = K.DavaVodoriDadizi.Mode
OPTS = {"timeout": 0.3, "receiveRetries": 3, "activatePorts": "off", "eventCollectionSize": 0}
SS = K.Kestrine


@pytest.fixture
def fake(make_fake):
    return make_fake(ports=4, devices={0: FakeDevice(), 1: FakeDevice(pdIn=b"\xAA")})


@pytest.fixture
def master(base, fake):
    m = base.connect(fake.device, OPTS)
    yield m
    if m.connected():
        m.disconnect(force=True)


class ScriptedPort:
    """A port object whose reads deliver scripted pieces, which arrive once a request was written
    (all of them at the first write, or one per write with `per_write`); records what was asked."""

    def __init__(self, *pieces, per_write=False):
        self.coming = [bytes(p) for p in pieces]
        self.pieces = []
        self.per_write = per_write
        self.asked = []
        self.written = []

    @property
    def in_waiting(self):
        return len(self.pieces[0]) if self.pieces else 0

    def read(self, n):
        self.asked.append(n)
        if not self.pieces or n <= 0:
            return b""
        got, rest = self.pieces[0][:n], self.pieces[0][n:]
        self.pieces[0:1] = [rest] if rest else []
        return got

    def write(self, data):
        self.written.append(bytes(data))
        n = 1 if self.per_write else len(self.coming)
        self.pieces += self.coming[:n]
        del self.coming[:n]

    def isOpen(self):
        return True

    def close(self):
        pass


@pytest.fixture
def scripted(master):
    """Puts a scripted port in the master's place; the real one comes back afterwards."""
    real = master.handle

    def use(*pieces, per_write=False):
        master.handle = ScriptedPort(*pieces, per_write=per_write)
        return master.handle

    yield use
    master.handle = real


def waiting(master):
    """The samples waiting in the master's stream buffer, taken out of it."""
    buf = master.getStreamBuffer()
    return [buf.get_nowait() for _ in range(buf.qsize())]


def counts(stat):
    return stat.sendReceiveDuration.count, stat.receiveDuration.count, stat.receiveRepeats.count


def test_answer_in_two_pieces(master, fake, scripted):
    stat = master._getStat(0)
    before = counts(stat)
    fake.split = True
    assert master.read(0, 24, 0, stat) == b"ident24"
    after = counts(stat)
    assert (after[0] - before[0], after[1] - before[1], after[2] - before[2]) == (1, 2, 2)
    # the second read asks for exactly the missing bytes
    answer = telegram(0x09, 0, b"\x02AB")
    port = scripted(answer[:3], answer[3:])
    assert master._processRUZ("0800020200180000", None, "09", retPort=True)[0] == b"\x02AB"
    assert port.asked == [3, len(answer) - 3] and master.nextdata == b""


def test_events_around_the_answer(master, fake, scripted):
    # events the master had pending come ahead of the answer and are filed
    fake.queue_event(2, 0x1800, mode=0xC0, type_=0x20)
    fake.queue_event(0, 16, mode=0x80, type_=0x30, source=1)
    assert master.read(0, 16) == b"ident16"
    assert list(master.eventOrder) == [2, 0] and master.nextdata == b""
    code, typ, mode, source, counter, when = master.events[2][0]
    assert (code, typ, mode, source, counter) == (0x1800, SS.EventType.WARNING, SS.EventMode.APPEARED,
                                                  SS.EventSource.DEVICE, 1)
    assert master.events[0][0][3] == SS.EventSource.MASTER and master.getLostDeviceInfo(0) is False
    # an event that comes in one read right behind the answer waits for the next request, which
    # files it first, without reading the port for it
    event = event_telegram(3, 0x8C10)
    first, second = telegram(0x09, 0, b"\x01Z") + event, telegram(0x09, 0, b"\x01Y")
    port = scripted(first, second, per_write=True)
    assert master.read(0, 16) == b"Z"
    assert master.nextdata == event and list(master.eventOrder) == [2, 0]
    assert master.read(0, 17) == b"Y"
    assert list(master.eventOrder) == [2, 0, 3] and master.nextdata == b""
    assert port.asked == [len(first), len(second)]


def test_stream_samples_while_an_answer_is_awaited(master, fake):
    sample = stream_telegram(1, b"\xAA", 0x09)
    fake.inject(sample)
    master.read(0, 16)  # nobody streams: dropped
    master.clearStreamBuffer()
    assert master.getStreamBuffer().empty()
    master._pdTimer = object()  # a stream timer runs
    fake.inject(sample + sample)
    master.read(0, 16)
    buf = master.getStreamBuffer()
    assert isinstance(buf, queue.SimpleQueue) and buf.qsize() == 2 and buf.get_nowait() == sample
    # a stream reader takes the sample itself
    fake.send_now(sample)
    with master._threadLock:
        assert master._recvRUZ(None, readStream=True) == sample
    master._pdTimer = None


@pytest.mark.parametrize("n", [3, 4, 5, 6, 7, 8])
@pytest.mark.parametrize("where", ["stream read", "wait before a request", "request's receive", "answer behind it",
                                   "error answer behind it", "last before a request", "the stop's read",
                                   "the stop's read, its first byte alone"])
def test_a_sample_cut_short_is_never_taken(ruz, master, fake, where, n):
    # n of a sample's 10 bytes arrive, the next sample whole behind them: the cut one took the next
    # one's head for its last bytes and was taken (stream read, buffer) as a value never sent; cut
    # to 6 to 4, the next one's head fell on its length fields and the next one was lost too.
    cut, whole = stream_telegram(1, b"\x00\x05", 0x09)[:n], stream_telegram(1, b"\x00\x06", 0x09)
    master.clearStreamBuffer()
    master._pdTimer = object()  # a stream timer runs
    master._pdDropped = 0
    try:
        if where == "stream read":
            fake.send_now(cut + whole)
            with master._threadLock:
                with pytest.raises(M.DriverException, match="^RUZ-USB %s: stream sample cut short$" % fake.device):
                    master._recvRUZ(None, readStream=True)
                # the one behind it is read next
                assert master._recvRUZ(None, readStream=True) == whole
        elif where == "wait before a request":
            fake.send_now(cut + whole)
            time.sleep(0.05)
            assert master.read(0, 16) == b"ident16"
            assert waiting(master) == [whole] and master._pdDropped == 1
        elif where == "answer behind it":
            # the answer right behind the cut one is read again from the cut (it failed; cut to 3,
            # an answer of the right length byte gave a value never sent)
            fake.inject(cut)
            assert master.read(0, 16) == b"ident16"
            assert master.getStreamBuffer().empty() and master._pdDropped == 1
        elif where == "error answer behind it":
            # a device's refusal (7 bytes, ending 80 00) right behind the cut one: cut to 5, the
            # refusal's last two bytes were taken for a length; cut to 3, the two made a whole
            # telegram of no code a master sends: the read lost its answer and ended in a time-out
            with pytest.raises(M.IOLinkException) as refused:
                fake.inject(cut)
                master.read(2, 16)
            assert refused.value.code == 0x8000
            assert master.getStreamBuffer().empty() and master._pdDropped == 1
        elif where == "last before a request":
            # the cut one is the last thing on the line: the request behind it does not wait a read
            # time-out for the rest of it (the port's time-out long here, to tell)
            fake.send_now(cut)
            time.sleep(0.05)
            master.handle.timeout = 3
            start = time.monotonic()
            assert master.read(0, 16) == b"ident16"
            assert time.monotonic() - start < 2
        elif where.startswith("the stop's read"):
            # the master's last sample cut short right ahead of the stop's answer: the stop is
            # confirmed at once (cut to 4, its answer ended inside the broken sample and was lost:
            # the stop ended unconfirmed after its whole deadline; cut to 3, the two made a
            # telegram too short for its length, and the same). With its first byte read alone (a
            # long port time-out, to tell), the read asked for bytes past the answer's end and
            # waited out the time-out.
            if where.endswith("alone"):
                master.handle.timeout = 3
            master._pdTimer = None
            master.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
            assert wait_for(lambda: len(master._pdTable.rows) >= 2, 10)
            master._pdTimer.cancel()
            master._pdTimer.join(5)
            fake.streaming = None
            time.sleep(0.05)
            fake.inject(cut)
            start = time.monotonic()
            with port(master, FirstByteAlone) as p:
                p.armed = where.endswith("alone")
                rows = master.streamProcessDataStop().rows
            assert time.monotonic() - start < 1
            assert not any("not confirmed" in w for w in ruz.host._logger.texts("warning"))
            assert rows and all(bytes(r[1]) == b"\xAA" for r in rows)
        else:
            # the request's receive reads again from the cut: the one behind it is kept and the
            # answer taken (it failed, the next sample lost, and with a cut to 3 a value never sent)
            fake.inject(cut + whole)
            assert master.read(0, 16) == b"ident16"
            assert waiting(master) == [whole] and master._pdDropped == 1
    finally:
        master._pdTimer = None


class FirstByteAlone:
    """The master's port: once armed, the first read that gets bytes hands over one byte alone."""

    def __init__(self, real):
        self.real = real
        self.armed = False

    def __getattr__(self, name):
        return getattr(self.real, name)

    def read(self, n):
        got = self.real.read(1 if self.armed else n)
        if got:
            self.armed = False
        return got


class Arriving:
    """A port whose `parts` arrive one at a time, each when a read finds nothing arrived (it waited
    for it); `in_waiting` counts what has arrived. With `interrupt`, the look for more bytes once
    every part has arrived and been read meets Ctrl-C, once."""

    def __init__(self, *parts, interrupt=False):
        self.parts, self.arrived, self.interrupt = [bytes(p) for p in parts], b"", interrupt
        self.timeout = 0.3

    @property
    def in_waiting(self):
        if self.interrupt and not self.parts and not self.arrived:
            self.interrupt = False
            raise KeyboardInterrupt
        return len(self.arrived)

    def read(self, n):
        if not self.arrived and self.parts:
            self.arrived = self.parts.pop(0)
        got, self.arrived = self.arrived[:n], self.arrived[n:]
        return got

    def isOpen(self):
        return True

    def close(self):
        pass


@pytest.mark.parametrize("sample, parts, behind", [
    (stream_telegram(1, b"\x00\x05", 0x09), (8,), b""),
    # whole, its PD and status bytes a telegram's head (0A 00 02) that would run on past it: the
    # bytes that tell a cut are waited for a little longer, with nothing or one byte behind it;
    # on a quiet line, one byte begins no telegram, and the head runs on into it: cut at 7
    (stream_telegram(1, b"\x0A\x00", 0x02), (), b""),
    (stream_telegram(1, b"\x0A\x00", 0x02), (), b"\x0A"),
], ids=["in pieces", "data like a head", "data like a head, a byte behind it"])
@pytest.mark.parametrize("interrupt", [False, True], ids=["quiet line", "ctrl-c"])
def test_a_sample_in_pieces_waits_briefly_for_what_follows_it(master, interrupt, sample, parts, behind):
    # A sample whose last bytes came by a read that waited for them, with nothing behind them: the
    # read looks what follows (a cut one's successor is on its way), then takes it. One whose data
    # read as a head that runs on past it is held by the link, unread, until bytes behind it judge it
    # or the stop's final read, whose quiet line does. A Ctrl-C in that look leaves the sample, and
    # what came behind it, for the next read.
    real = master.handle
    cuts = (0,) + parts + (len(sample),)
    # (with a byte behind a held sample the read looks at no empty port: nowhere for a Ctrl-C)
    interrupt = interrupt and bool(parts or not behind)
    master.handle = Arriving(*[sample[a:b] for a, b in zip(cuts, cuts[1:])][:-1],
                             sample[cuts[-2]:] + behind, interrupt=interrupt)
    try:
        with master._threadLock:
            start = time.monotonic()
            if interrupt:
                with pytest.raises(KeyboardInterrupt):
                    master._recvRUZ(None, readStream=True)
                assert master.nextdata == sample + behind
            if not parts:
                assert master._recvRUZ(None, readStream=True) is None
                assert master.nextdata == sample + behind
                master._linkStopDeadline = time.monotonic() + 5
            if behind:
                with pytest.raises(M.DriverException, match="cut short$"):
                    master._recvRUZ(None, readStream=True)
                assert master.nextdata == sample[7:] + behind
            else:
                assert master._recvRUZ(None, readStream=True) == sample
                assert master.nextdata == b""
            assert time.monotonic() - start < 2.0
    finally:
        master.handle = real


def test_silent_master(master, fake):
    fake.silent = True
    master._hasConnErr = False
    start = time.monotonic()
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        master.read(0, 16)
    assert time.monotonic() - start >= 0.3 * 3 * 0.9
    assert master._hasConnErr is False and master.nextdata == b""


@pytest.mark.parametrize("pieces, message, held", [
    # the first byte promises 8, five come: dropped
    ([b"\x08\x00\x02\x09\x00"], "RUZ-USB {}: not enough data received (5/8)", b""),
    ([b"\x03\x0a\x02\x05"], "Received data too short: 03.0a.02", b"\x05"),
    # a length byte of 0 is consumed, and the link finds the telegram behind it
    ([b"\x00\x06\x00\x02\x09\x00\x00"], "Received data too short: 00", b"\x06\x00\x02\x09\x00\x00"),
    # an answer followed by the head of a master-information answer is out of step
    ([telegram(0x67, 0, b"\x01" * 15) + telegram(0x67, 0, bytes(15))], "Receive failed: next = {next}", None),
])
def test_broken_byte_stream(master, scripted, pieces, message, held):
    port = scripted(*pieces)
    with pytest.raises(M.DriverException) as ei:
        master._sendRUZ(b"\x05\x00\x02\x67\x00", None)
    nxt = master.nextdata
    assert str(ei.value) == message.format(master.address, next=str(nxt))
    if held is not None:
        assert nxt == held
    else:
        assert nxt == telegram(0x67, 0, bytes(15))
        # the next receive starts with it
        with master._threadLock:
            assert master._recvRUZ(None) == telegram(0x67, 0, bytes(15))
    assert port.written[0] == b"\x05\x00\x02\x67\x00"


def test_noise_on_the_wire_resynchronises(ruz, master, fake):
    # zeros in front of an answer: the exchange fails, and the next one first drops what the failed
    # one left behind (its answer included), so no answer is taken for the next request's
    fake.inject(b"\x00\x00")
    with pytest.raises(M.DriverException, match="^Received data too short: 00$"):
        master.read(0, 16)
    fake.queue_event(1, 0x5000)  # events that came meanwhile are kept
    time.sleep(0.05)
    fake.send_now(stream_telegram(1, b"\xAA") + b"\x07\x00\x02")  # and a broken tail is dropped
    time.sleep(0.05)
    assert master.read(0, 17) == b"ident17"
    assert master.read(0, 18) == b"ident18"
    assert ruz.host._logger.texts("debugSendRecv").count("RUZ-USB %s: drop %s" % (fake.device, b"\x00")) == 1
    # a silent spell: the late answer is not taken for the next request's
    fake.answers[0x02] = lambda req: None if req[5] == 16 else None
    with pytest.raises(serial.SerialTimeoutException):
        master.read(0, 16)
    del fake.answers[0x02]
    fake.send_now(telegram(0x09, 0, b"\x07ident16"))
    time.sleep(0.05)
    assert master.read(0, 19) == b"ident19"


class Chatter:
    """A line that carries noise which never forms a telegram (a length word, then 0xFF bytes, as a
    wrong baud rate gives) for `seconds` at most, or until stopped."""

    def __init__(self, fake, head=b"\x0a\x00", seconds=12.0):
        self.fake, self.head, self.seconds = fake, head, seconds
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        self.fake.send_now(self.head)
        end = time.monotonic() + self.seconds
        while not self.stop.is_set() and time.monotonic() < end:
            self.fake.send_now(b"\xff" * 16)
            time.sleep(0.002)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


# How a request on such a line ends: a time-out, or "not enough data" for a telegram of noise that a
# pause of the line (a busy machine) left cut at the deadline.
NOISE_ENDS = (serial.SerialTimeoutException, M.DriverException)


@pytest.mark.parametrize("how", ["request", "request, out of step", "stream read"])
@pytest.mark.parametrize("head", [b"\x0a\x00", b"\x0a\x00\x02", b""], ids=["length word", "frame byte", "0xFF only"])
def test_a_request_on_a_chattering_line_ends_by_its_deadline(master, fake, how, head):
    # The master is silent and the line carries bytes that never form a telegram. The wait before
    # a request, and a stream's read, dropped them up to a head that never came whole for as long
    # as they came.
    fake.silent = True
    deadline = OPTS["receiveRetries"] * OPTS["timeout"]
    if how == "request, out of step":
        master._linkOutOfStep = True
    with Chatter(fake, head):
        start = time.monotonic()
        with pytest.raises(NOISE_ENDS):
            if how == "stream read":
                with master._threadLock:
                    master._recvRUZ(None, readStream=True)
            else:
                master.read(0, 16)
        took = time.monotonic() - start
    # the chatter lasts 12 s: a request that waits for it to end is far past its deadline
    assert took < deadline + 3.0
    fake.silent = False
    time.sleep(0.05)
    assert master.read(0, 17) == b"ident17"


@pytest.mark.parametrize("beside, bound", [
    ("answer owed", 3),     # the owed answer is waited for up to twice a request's wait after its send
    ("second thread", 4),   # that waits for the first one's turn, then for the first one's answer
    ("ctrl-c", 0),
    ("disconnect", 1),      # with the timed-out request's answer owed
])
def test_the_chattering_line_beside_its_neighbours(master, fake, beside, bound):
    fake.silent = True
    deadline = OPTS["receiveRetries"] * OPTS["timeout"]
    errors = []

    def other():
        try:
            master.read(1, 16)
        except Exception as e:
            errors.append(e)
    with Chatter(fake):
        start = time.monotonic()
        if beside == "ctrl-c":
            old = signal.signal(signal.SIGINT, signal.default_int_handler)  # also where SIGINT came ignored
            try:
                threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
                with pytest.raises(KeyboardInterrupt):
                    master.read(0, 16)
            finally:
                signal.signal(signal.SIGINT, old)
        else:
            t = threading.Thread(target=other)
            if beside == "second thread":
                t.start()
            with pytest.raises(NOISE_ENDS):
                master.read(0, 16)
            if beside == "second thread":
                t.join(30)
                assert len(errors) == 1 and isinstance(errors[0], NOISE_ENDS)
            elif beside == "answer owed":
                with pytest.raises(NOISE_ENDS):
                    master.read(0, 16)
            else:
                master.disconnect()
        took = time.monotonic() - start
    assert took < (bound + 1) * deadline + 3.0
    fake.silent = False
    time.sleep(0.05)
    if beside == "disconnect":
        assert not master.connected()
        master.connect()
    assert master.read(0, 17) == b"ident17"


@pytest.mark.parametrize("ending", ["late", "interrupted", "late, then a reconnect"])
def test_an_answer_is_taken_only_by_its_request(master, fake, ending):
    fake.devices[3] = FakeDevice(params={(24, 0): b"three"})
    if ending == "interrupted":
        real = master.handle
        master.handle = Interrupting(real)
        with pytest.raises(KeyboardInterrupt):
            master.read(3, 24)
        master.handle = real
    else:
        # port 3's answer comes only once the next request is on its way
        fake.late = lambda req: req[4] == 3
        with pytest.raises(serial.SerialTimeoutException):
            master.read(3, 24)
        fake.late = None
        if ending.endswith("reconnect"):
            master.disconnect()
            master.connect(OPTS)
    # neither taken for port 0's answer nor shifting the answers of the requests after it
    for _ in range(2):
        assert master.read(0, 24) == b"ident24"
        assert master.read(3, 24) == b"three"


@pytest.mark.parametrize("stray", [
    telegram(0x09, 3, b"\x01X"),  # the right code, another port
    telegram(0x02, 3, b"\x80\x11"),  # another port's device error
    telegram(0x0A, 0, b"\x00"),  # the right port, the answer to another request
])
def test_a_telegram_that_fits_nothing_is_dropped(ruz, master, scripted, stray):
    right = telegram(0x09, 0, b"\x01Y")
    scripted(stray, right)
    assert master.read(0, 24) == b"Y"
    assert ("RUZ-USB %s: drop %s" % (master.address, stray)) in ruz.host._logger.texts("debugSendRecv")
    # with nothing after it, the request ends as a silent master's does
    scripted(stray)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        master.read(0, 24)


@pytest.mark.parametrize("answer, request_port, kw, expected", [
    (b"\x06\x00\x02\x02\x01\x03", 1, {}, (M.DriverException, "Unexpected master error code {}: 3")),
    (b"\x05\x00\x02\x02\x04", 4, {}, (M.DriverException, "Unexpected response {}: 02.04")),
    (b"\x05\x00\x02\x10\x01", 1, {"confCode": 0x11}, (M.DriverException, "Unexpected response {}: 10.01")),
    (b"\x06\x00\x02\x02\x01\x03", 1, {"errStr": "Failed to set port mode."},
     (M.DriverException, "Failed to set port mode.")),
    (b"\x07\x00\x02\x02\x01\x80\x11", 1, {}, (M.IOLinkException, "IO-Link error code 0x8011")),
    (b"\x07\x00\x02\x02\x01\x80\x11", 1, {"raiseErr": False}, (None, b"\x02\x01\x80\x11", None)),
])
def test_answer_check(master, scripted, answer, request_port, kw, expected):
    scripted(answer)
    request = "05000210%.2X" % request_port
    if expected[0] is None:
        assert master._processRUZ(request, None, **kw) == expected
        return
    with pytest.raises(expected[0]) as ei:
        master._processRUZ(request, None, **kw)
    assert str(ei.value) == expected[1].format(master.address)
    if expected[0] is M.IOLinkException:
        assert ei.value.code == 0x8011


def test_answer_check_with_device_texts(master, fake):
    # a host device object words a device error itself
    with pytest.raises(M.IOLinkException) as ei:
        master.read(0, 99, 0, None, Host())
    assert ei.value.code == 0x8011 and str(ei.value) == "Index not available"


@pytest.mark.parametrize("conf", [None, "09", 9])
def test_expected_confirmation(master, scripted, conf):
    answer = telegram(0x09, 1, b"\x01\x05")
    scripted(answer)
    payload, code, port = master._processRUZ(bytes.fromhex("0800020201180100"), None, conf, raiseErr=False)
    if conf is None:  # the request's own code 0x02
        assert payload is None and code == answer[3:]
    else:
        assert (payload, code, port) == (answer[4:], 9, None)
    scripted(answer)
    result = master._processRUZ("0800020201180100", None, conf, retPort=True, raiseErr=False)
    assert result[2] == (None if conf is None else 1)
    with pytest.raises(ValueError):
        master._processRUZ("08 00 0Z", None)


def test_idle_event_poll(master, fake):
    fake.queue_event(1, 0x5000)
    fake.requests.clear()
    master._checkUpdateEvents()  # the last receive was just now
    assert fake.requests == []
    master._lastEventCheckTime -= 1.0
    master.disableEventChecking()
    master._checkUpdateEvents()
    assert fake.requests == []
    master.enableEventChecking()
    master._checkUpdateEvents()
    assert fake.requests == [b"\x05\x00\x02\x67\x00"] and list(master.eventOrder) == [1]
    # the poll reset the idle time
    master._checkUpdateEvents()
    assert len(fake.requests) == 1


def test_stream_poll(master, fake):
    master.clearStreamBuffer()
    master.getStreamBuffer().put(b"\x01\x02\x03")
    assert master._hasData() == (3, b"\x01\x02\x03")
    master.nextdata = bytes(7)
    fake.send_now(bytes(5))
    deadline = time.monotonic() + 2
    while master.handle.in_waiting < 5 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert master._hasData() == (12, None)
    master.handle.reset_input_buffer()
    master.nextdata = b""


def test_connection_error_flag(master, fake):
    real = master.handle

    class Failing:
        def __init__(self, exc):
            self.exc = exc

        def __getattr__(self, name):
            return getattr(real, name)

        def write(self, data):
            raise self.exc

    master.handle = Failing(serial.SerialException("port gone"))
    with pytest.raises(serial.SerialException, match="port gone"):
        master.read(0, 16)
    assert master.hasConnectionError() is True
    master.handle = Failing(TypeError("not a port"))
    with pytest.raises(TypeError):
        master.read(0, 16)
    assert master.hasConnectionError() is True
    master.handle = real
    assert master.read(0, 16) == b"ident16" and master.hasConnectionError() is False


def test_send_and_receive_trace(ruz, master, fake):
    ruz.host._logger.lines.clear()
    with master._threadLock:
        master._sendRUZdata("0500026700", 0)
        answer = master._recvRUZ(None)
    lines = ruz.host._logger.texts("debugSendRecv")
    assert lines == ["RUZ-USB %s: send 0500026700" % fake.device, "RUZ-USB %s: recv %s" % (fake.device, answer)]
    # bytes are traced as given; a pause follows the write when asked for
    ruz.clock.sleeps.clear()
    with master._threadLock:
        master._sendRUZdata(b"\x05\x00\x02\x67\x00", 0.25)
        master._recvRUZ(None)
    assert ruz.host._logger.texts("debugSendRecv")[2] == "RUZ-USB %s: send %s" % (fake.device, b"\x05\x00\x02\x67\x00")
    assert ruz.clock.sleeps == [0.25]


# --- answers that come late or twice (issue 38, item 1) --------------------------------------------
# A starved process stretches the port's own read time-outs many times over, while the fake's pauses
# and the link's waits keep to the clock: a request that must time out reads through ClockedReads,
# and a late answer waits for its request to end rather than for a fixed time.

FAST = {"timeout": 0.1, "receiveRetries": 2, "activatePorts": "off", "eventCollectionSize": 0}
SURE = dict(FAST, timeout=0.5)  # 1 s a request: the owed wait after it outlasts a starved pause
SURE_BOUND = 1.0


def late_once(fake, index, seconds, ended=None):
    """The fake answers the first ISDU read of `index` `seconds` after it came, and not before
    `ended` is set (its request ended). It answers in order, as a slow master does: what the host
    sends meanwhile is answered after it."""
    armed = [True]
    own = fake._answer

    def answer(code, port, data, req):
        if armed[0] and code == 0x02 and int.from_bytes(data[0:2], "little") == index:
            armed[0] = False
            came = time.monotonic()
            if ended is not None:
                ended.wait(10)
            time.sleep(max(0.0, came + seconds - time.monotonic()))
        return own(code, port, data, req)
    fake._answer = answer


def with_params(fake, port, first, last):
    fake.devices[port].params.update({(i, 0): b"ident%d" % i for i in range(first, last + 1)})


@pytest.mark.parametrize("late", [1.1, 2.2, 3.3])
def test_an_answer_later_than_its_request_shifts_no_later_answer(base, fake, late):
    # index 24's answer comes `late` request waits after it (in the next read's owed wait, after
    # it, after that read timed out as well); the host asks the next index at once. Before, that
    # read returned index 24's value, and every later read of the port the answer of the read
    # before it, for good
    m = base.connect(fake.device, SURE)
    with_params(fake, 0, 25, 60)
    ended = threading.Event()
    late_once(fake, 24, late * SURE_BOUND, ended)
    got = []
    with port(m, ClockedReads):
        with pytest.raises(serial.SerialTimeoutException):
            m.read(0, 24)
        ended.set()
        for i in range(25, 40):
            try:
                got.append(bytes(m.read(0, i)))
            except serial.SerialTimeoutException:
                got.append(None)
    # each read has its own value or an error, and after the first two all are right again
    assert all(v in (None, b"ident%d" % i) for i, v in zip(range(25, 40), got)), got
    assert got[2:] == [b"ident%d" % i for i in range(27, 40)], got


@pytest.mark.parametrize("pause", [0, 2 * SURE_BOUND + 0.5])
@pytest.mark.parametrize("ending, double, raised", [
    ("timed out", ClockedReads, serial.SerialTimeoutException),
    ("interrupted", Interrupting, KeyboardInterrupt),
])
def test_a_late_answer_just_ahead_of_the_next_answer_of_its_port(base, fake, pause, ending, double, raised):
    # a slow master's answer to the request the host gave up (its time-out, Ctrl-C) comes just
    # ahead of its answer to the next read of the same port, that read written at once or after
    # the wait for the owed answer was over (the host paused): before, that read returned index
    # 24's value
    m = base.connect(fake.device, SURE)
    fake.late = lambda req: req[3] == 0x02 and req[4] == 1 and req[5] == 24
    with port(m, double), pytest.raises(raised):
        m.read(1, 24)
    fake.late = None
    time.sleep(pause)
    assert m.read(1, 16) == b"ident16"
    assert m.read(1, 17) == b"ident17"
    assert m.read(1, 24) == b"ident24"


@pytest.mark.parametrize("ahead", ["copy", "stray"])
def test_after_a_pause_the_owed_answer_is_passed_over_with_what_comes_along(base, fake, ahead):
    # as above, the owed answer comes just ahead of the next read's own after a pause, and with it
    # a copy of it, or an answer of another port
    m = base.connect(fake.device, SURE)

    def answer(req):
        own = fake._answer(0x02, req[4], req[5:], req)
        if int.from_bytes(req[5:7], "little") != 24:
            return own
        return own + (own if ahead == "copy" else telegram(0x02, 3, b"\x80\x11"))
    fake.answers[0x02] = answer
    fake.late = lambda req: req[3] == 0x02 and req[5] == 24
    with port(m, ClockedReads), pytest.raises(serial.SerialTimeoutException):
        m.read(1, 24)
    fake.late = None
    time.sleep(2 * SURE_BOUND + 0.5)
    assert m.read(1, 16) == b"ident16"
    assert m.read(1, 17) == b"ident17"


def test_an_owed_answer_that_never_comes_costs_one_look_after_a_pause(base, fake):
    # index 24 is never answered and the host pauses past the wait for it: the next read looks
    # 0.25 s for an answer behind its own (the owed one may yet come), the read after it is in
    # step again: an answer right behind its own is not taken for it
    m = base.connect(fake.device, SURE)
    with_params(fake, 0, 25, 30)

    def answer(req):
        index = int.from_bytes(req[5:7], "little")
        own = fake._answer(0x02, req[4], req[5:], req)
        return {24: None, 26: own + fake._answer(0x02, req[4], (27).to_bytes(2, "little") + b"\0", req)}.get(index, own)
    fake.answers[0x02] = answer
    with port(m, ClockedReads), pytest.raises(serial.SerialTimeoutException):
        m.read(0, 24)
    time.sleep(2 * SURE_BOUND + 0.5)
    start = time.monotonic()
    assert m.read(0, 25) == b"ident25"
    assert time.monotonic() - start >= 0.25
    assert m.read(0, 26) == b"ident26"
    assert m.read(0, 28) == b"ident28"


@pytest.mark.parametrize("gap", [0, 0.02])
def test_a_doubled_answer_is_not_the_next_reads(ruz, master, fake, gap):
    # the master sends its answer twice: before, the next read of that port took the copy
    with_params(fake, 0, 25, 30)
    own = fake.answers.get(0x02)

    def twice(req):
        answer = fake._answer(0x02, req[4], req[5:], req)
        del fake.answers[0x02]
        if not gap:
            return answer + answer
        threading.Timer(gap, lambda: (fake.send_now(answer), copied.set())).start()
        return answer
    assert own is None
    copied = threading.Event()
    fake.answers[0x02] = twice
    assert master.read(0, 24) == b"ident24"
    if gap:
        # the copy is at the port before the next read is written (one that comes after it is
        # written cannot be told from its answer)
        assert copied.wait(5) and wait_for(lambda: master.handle.in_waiting > 0)
    assert master.read(0, 25) == b"ident25"
    assert master.read(0, 26) == b"ident26"


def test_an_owed_answer_that_waits_is_dropped_without_a_wait(base, fake):
    # a late answer that has come before the next request is dropped by it, and that request
    # waits for no other: the owed wait would end 6 s after the send, over 2 s after the read
    m = base.connect(fake.device, dict(FAST, timeout=1.5))  # 3 s a request
    ended = threading.Event()
    late_once(fake, 24, 0, ended)
    with port(m, ClockedReads), pytest.raises(serial.SerialTimeoutException):
        m.read(0, 24)
    ended.set()
    assert wait_for(lambda: m.handle.in_waiting > 0)
    start = time.monotonic()
    assert m.read(0, 16) == b"ident16"
    assert time.monotonic() - start < 1.5


@pytest.mark.parametrize("how, late", [("interrupted", 0.15), ("timed out", None)])
def test_a_connect_after_one_that_did_not_end(base, make_fake, monkeypatch, how, late):
    # A connect ends inside its read of port 1 (no device there: IO-Link error 0x8000), and the
    # master, which works on its ports side by side, answers it `late` after it, or (None) once the
    # next connect has ended (a starved read outlasts any fixed time). The next connect opens the
    # port anew: before, that answer waited at the port and the next request of port 1 took it.
    fake = make_fake(ports=4, devices={0: FakeDevice()})
    port_one = bytes.fromhex("0800020201180000")
    reconnected = threading.Event()

    def send_later(answer):
        if late is None:
            reconnected.wait(10)
        else:
            time.sleep(late)
        fake.send_now(answer)

    def answer_later(req):
        if req != port_one:
            return fake._answer(req[3], req[4], req[5:], req)
        del fake.answers[0x02]
        answer = fake._answer(req[3], req[4], req[5:], req)
        threading.Thread(target=send_later, args=(answer,), daemon=True).start()
        return None
    fake.answers[0x02] = answer_later
    real = K.RuzUsbSerialMasterDriver._recvRUZ

    def recv(self, *args, **kw):
        if self._linkRequest == port_one[:5]:
            raise KeyboardInterrupt
        return real(self, *args, **kw)
    if how == "interrupted":
        monkeypatch.setattr(K.RuzUsbSerialMasterDriver, "_recvRUZ", recv)
    with pytest.raises(KeyboardInterrupt if how == "interrupted" else serial.SerialTimeoutException):
        base.connect(fake.device, dict(FAST, receiveRetries=1))
    # the fake's thread records the request in its own time (the interrupt comes at once)
    assert wait_for(lambda: fake.requests and fake.requests[-1] == port_one)
    monkeypatch.setattr(K.RuzUsbSerialMasterDriver, "_recvRUZ", real)
    m = base.connect(fake.device, FAST)
    reconnected.set()
    if late is None:
        assert wait_for(lambda: m.handle.in_waiting > 0)
    else:
        time.sleep(late)
    assert m.getPortMode(1) == Mode.INACTIVE
    assert m.read(0, 24) == b"ident24"
    with pytest.raises(M.IOLinkException):
        m.read(1, 24)
    assert m.getPortMode(1) == Mode.INACTIVE


def waiting_at(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, bytes(4)), "little")


SLOW = dict(FAST, timeout=1.0)  # 2 s a request: the owed wait ends 4 s after the send, then 0.25 s of quiet


@pytest.mark.parametrize("when", ["before the close", "while no port is open", "after the next open"])
def test_the_connect_after_an_interrupted_one_waits_for_what_it_owes(base, fake, monkeypatch, when):
    # Ctrl-C as a connect awaits its first answer. An answer that came before the port closed is
    # dropped with it; one that comes through the next port is dropped as it comes. One that came
    # while no port was open is gone (the port's open drops what waits): the next connect cannot
    # tell it from a late one, and waits until twice a request's wait after the interrupted send.
    info = telegram(0x67, 0, bytes(15))
    fake.answers[0x67] = lambda req: (fake.answers.pop(0x67), info if when == "before the close" else None)[1]
    real_recv = K.RuzUsbSerialMasterDriver._recvRUZ

    def recv(self, *args, **kw):
        if when == "before the close":
            assert wait_for(lambda: self.handle.in_waiting >= len(info))
        raise KeyboardInterrupt
    monkeypatch.setattr(K.RuzUsbSerialMasterDriver, "_recvRUZ", recv)
    # the waits are timed from before the interrupted connect, a moment the test controls: no later
    # than its send
    before = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        base.connect(fake.device, SLOW)
    monkeypatch.setattr(K.RuzUsbSerialMasterDriver, "_recvRUZ", real_recv)
    if when == "while no port is open":
        fake.send_now(info)
        # it waits at the device (the fake holds its end open) before the next open drops it
        assert wait_for(lambda: waiting_at(fake.slave_fd) >= len(info))
    elif when == "after the next open":
        real_open = serial.Serial.open

        def open_then_answer(port):
            real_open(port)
            threading.Timer(0.3, fake.send_now, (info,)).start()
        monkeypatch.setattr(serial.Serial, "open", open_then_answer)
    start = time.monotonic()
    m = base.connect(fake.device, SLOW)
    ended = time.monotonic()
    assert m.getPortMode(0) == Mode.OPERATE
    if when == "while no port is open":
        assert 4.25 <= ended - before < 4.25 + 3.0
    else:
        assert ended - start < 2.5


def test_the_owed_wait_of_the_default_time_outs(base, fake):
    # 3 reads of 1.5 s a request: the connect after one interrupted by a real Ctrl-C waits until
    # 9 s after the unanswered send, then for 0.25 s of quiet; timed from before that connect (the
    # fake's thread notes the send however late it runs)

    def silent_once(req):
        fake.answers.pop(0x67)
        threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
    fake.answers[0x67] = silent_once
    old = signal.signal(signal.SIGINT, signal.default_int_handler)  # also where SIGINT came ignored
    before = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            base.connect(fake.device, {"activatePorts": "off"})
    finally:
        signal.signal(signal.SIGINT, old)
    m = base.connect(fake.device, {"activatePorts": "off"})
    assert 9.25 <= time.monotonic() - before < 9.25 + 3.0
    m.disconnect()



@pytest.mark.parametrize("old, new, interrupt", [
    (0.3, 4.0, False),  # 0.6 s a request, then 8 s: owed until 1.2 s after the send, not 16 s
    (0.3, 4.0, True),   # Ctrl-C in the next connect's wait for it, then a third connect
    (1.0, 0.1, False),  # 2 s a request, then 0.2 s: the next port waits by its own, not 4 s
])
def test_an_answer_owed_past_a_closed_port_is_waited_for_as_its_request_would(base, fake, monkeypatch, old, new, interrupt):
    # A connect's first request times out and the connect closes its port. The next port of the
    # device waits for that answer until twice the shorter of the timed-out request's wait and its
    # own after the send. Timed from moments the test controls: before the send, and after the
    # connect that waits (the fake's thread notes the requests however late it runs).
    first = []

    def own(req):
        return fake._answer(req[3], req[4], req[5:], req)

    def silent_once(req):
        fake.answers[0x67] = noted
        return None

    def noted(req):
        first.append(time.monotonic())
        del fake.answers[0x67]
        return own(req)
    fake.answers[0x67] = silent_once
    before = time.monotonic()
    with pytest.raises(serial.SerialTimeoutException):
        base.connect(fake.device, dict(FAST, timeout=old))
    old_wait, new_wait = old * FAST["receiveRetries"], new * FAST["receiveRetries"]
    if interrupt:
        # the first look at the new port is the wait's: Ctrl-C there
        real = serial.Serial.in_waiting

        def looked(port):
            monkeypatch.setattr(serial.Serial, "in_waiting", real)
            raise KeyboardInterrupt
        monkeypatch.setattr(serial.Serial, "in_waiting", property(looked))
        with pytest.raises(KeyboardInterrupt):
            base.connect(fake.device, dict(FAST, timeout=new))
        monkeypatch.setattr(serial.Serial, "in_waiting", real)
        assert not first
    start = time.monotonic()
    m = base.connect(fake.device, dict(FAST, timeout=new))
    ended = time.monotonic()
    assert m.getPortMode(0) == Mode.OPERATE
    assert 2 * min(old_wait, new_wait) <= first[0] - before, first[0] - before
    if new_wait > old_wait:
        assert ended - before < new_wait, ended - before  # half of twice the new connect's wait
    else:
        # due before the request's own time-out ended: nothing to wait for (the request's longer
        # wait would hold the connect about another old_wait; a starved one ends late)
        assert ended - start < old_wait / 2, ended - start


def test_a_port_without_a_read_time_out_closes_and_hands_on_its_debt(base, fake):
    # timeout None (reads block): a request cut by Ctrl-C owes its answer; the disconnect closes
    # the port and the next connect works, waiting for no end that no time-out gives (before: its
    # wait raised a TypeError)
    m = base.connect(fake.device, dict(FAST, timeout=None))
    fake.silent = True
    main = threading.get_ident()
    prev = signal.signal(signal.SIGINT, signal.default_int_handler)
    threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT)).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.getPortMode(0)
    finally:
        signal.signal(signal.SIGINT, prev)
    fake.silent = False
    port = m.handle
    m.disconnect()
    assert not port.is_open
    m.connect()
    assert m.getPortMode(0) == Mode.OPERATE
    m.disconnect()


class OneAtATime:
    """The master's port, its reads' time-out counted on the clock, showing what came one telegram
    at a time, as a USB line's packets come: a telegram right behind another is at the port once
    the first has been read."""

    def __init__(self, real):
        self.real = real
        self.held = b""

    def __getattr__(self, name):
        return getattr(self.real, name)

    def _head(self):
        waiting = self.real.in_waiting
        if waiting:
            self.held += self.real.read(waiting)
        n = int.from_bytes(self.held[:2], "little") if len(self.held) >= 2 else 0
        return min(len(self.held), n) if n > 0 else len(self.held)

    @property
    def in_waiting(self):
        return self._head()

    def read(self, n):
        end = time.monotonic() + self.real.timeout
        while not self._head() and time.monotonic() < end:
            time.sleep(0.005)
        k = min(n, self._head())
        got, self.held = self.held[:k], self.held[k:]
        return got


@pytest.mark.parametrize("ahead", ["copy", "stray"])
def test_the_owed_wait_drops_what_fits_until_a_quiet_gap(base, fake, ahead):
    # Index 24 times out; once it has ended, its answer comes with a copy right behind it ("copy"),
    # or 0.4 s after an answer of another port ("stray"). The next read's own answer comes 0.8 s
    # after it was written. Before, the copy was that read's value, and the stray answer ended the
    # wait for the owed one.
    m = base.connect(fake.device, dict(FAST, timeout=1.0))  # 2 s a request: the owed wait ends 4 s after the send
    with_params(fake, 0, 25, 30)
    ended = threading.Event()

    def after_the_end(*steps):
        ended.wait(10)
        for pause, data in steps:
            time.sleep(pause)
            fake.send_now(data)

    def answer(req):
        index = int.from_bytes(req[5:7], "little")
        own = fake._answer(0x02, req[4], req[5:], req)
        if index == 24:
            steps = [(0, own + own)] if ahead == "copy" else [(0, telegram(0x02, 3, b"\x80\x11")), (0.4, own)]
            threading.Thread(target=after_the_end, args=steps, daemon=True).start()
        elif index == 25:
            threading.Timer(0.8, fake.send_now, (own,)).start()
        else:
            return own
        return None
    fake.answers[0x02] = answer
    with port(m, OneAtATime):
        with pytest.raises(serial.SerialTimeoutException):
            m.read(0, 24)
        ended.set()
        assert m.read(0, 25) == b"ident25"
        assert m.read(0, 26) == b"ident26"


class CutAfterOneByte:
    """The master's port: once armed, the read that gets a telegram's first bytes hands over one
    byte alone (as when it came by itself), and the read after it raises `cut` (Ctrl-C); what
    reads give is recorded."""

    def __init__(self, real):
        self.real = real
        self.armed = 0
        self.cut = KeyboardInterrupt
        self.got = []

    def __getattr__(self, name):
        return getattr(self.real, name)

    def read(self, n):
        if self.armed == 2:
            self.armed = 0
            raise self.cut
        got = self.real.read(min(n, 1) if self.armed else n)
        if self.armed and got:
            self.armed = 2
        self.got.append(got)
        return got


@pytest.mark.parametrize("where, cut", [
    ("in the answer", KeyboardInterrupt),
    ("in an event ahead of the answer", KeyboardInterrupt),
    ("in the owed wait", KeyboardInterrupt),
    ("in the answer", serial.SerialException),  # a port error that passes
])
def test_a_read_cut_inside_a_telegram_keeps_what_was_read(ruz, master, fake, where, cut):
    # Ctrl-C ends a read once the first byte of a telegram was taken from the port. Before, that
    # byte went with the cut call: the next request read the rest as telegrams of their own, one
    # of which waited for the rest of a length that never came, a whole read time-out.
    fake.devices[3] = FakeDevice(params={(24, 0): b"three"})
    with port(master, CutAfterOneByte) as p:
        if where == "in the owed wait":
            # the cut request's answer comes once it ended; the next request waits for it
            p.armed = 2
            with pytest.raises(KeyboardInterrupt):
                master.read(0, 24)
        elif where == "in an event ahead of the answer":
            fake.queue_event(2, 0x1800, mode=0xC0, type_=0x20)
        p.armed, p.cut = 1, cut
        with pytest.raises(cut):
            master.read(0, 24)
        del p.got[:]
        for _ in range(2):
            assert master.read(3, 24) == b"three"
            assert master.read(0, 24) == b"ident24"
        # every read got bytes: none waited out its time-out
        assert b"" not in p.got
    if where == "in an event ahead of the answer":
        assert list(master.eventOrder)[-1:] == [2]
    assert "RUZ-USB %s: drop %s" % (fake.device, b"\x00") not in ruz.host._logger.texts("debugSendRecv")


@pytest.mark.parametrize("call, nth, how", [
    ("connect", 1, "half"),     # the identity
    ("connect", 2, "half"),     # the port scan after it
    ("read", None, "half"),
    ("connect", 1, "late"),     # whole, but after the Ctrl-C
])
def test_ctrl_c_in_a_cut_answer_is_raised_at_once(ruz, base, fake, call, nth, how):
    # Ctrl-C while the rest of a begun answer is awaited (`half`: it never comes). The close of the
    # port that follows in a connect read on for the rest for a whole read time-out, with the
    # Ctrl-C already seen, and raised it only then.
    opts = {"timeout": 3.0, "receiveRetries": 1, "activatePorts": "off", "eventCollectionSize": 0}
    seen = []

    def handler(signum, frame):
        seen.append(time.monotonic())
        raise KeyboardInterrupt
    answer, count = fake._answer, [0]

    def cut(code, port, data, req):
        out = answer(code, port, data, req)
        count[0] += 1
        if count[0] != nth:
            return out
        threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
        if how == "late":
            threading.Timer(0.4, fake.send_now, (out,)).start()
        else:
            fake.send_now(out[:max(3, len(out) // 2)])
        return None
    fake._answer = cut
    if call == "read":
        m = base.connect(fake.device, opts)
        nth = count[0] + 1
    old = signal.signal(signal.SIGINT, handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            if call == "read":
                m.read(0, 24)
            else:
                base.connect(fake.device, opts)
        ended = time.monotonic()
    finally:
        signal.signal(signal.SIGINT, old)
    assert len(seen) == 1
    assert ended - seen[0] < 1.5


@pytest.mark.parametrize("pd", [b"\x00\x01\x10\x00\x02", b"\x00\x01"], ids=["data like a head", "plain"])
def test_a_ctrl_c_while_the_wait_before_a_request_judges_a_sample_keeps_it(ruz, master, fake, pd):
    # A sample the link holds, an answer still owed: the wait before the next request judges the
    # sample by the bytes after it while it waits for the owed answer. A Ctrl-C then leaves the
    # sample held; before, it was lost unseen (never traced, never filed).
    sample = stream_telegram(1, pd, 0x09)
    fake.silent = True
    with pytest.raises(serial.SerialTimeoutException):
        master.getPortMode(2)  # given up: its answer is owed
    fake.silent = False
    master.nextdata = sample
    old = signal.signal(signal.SIGALRM, lambda *a: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.03)
        try:
            master.getPortMode(0)
        except KeyboardInterrupt:
            pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # held still, or (the Ctrl-C came after the wait) judged and traced
    traced = [t for t in ruz.host._logger.texts("debugSendRecv") if repr(sample) in t]
    assert sample in bytes(master.nextdata) or traced
