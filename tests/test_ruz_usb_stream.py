"""Process data streams of a RUZ USB master against a host whose decoder is slower than the
stream, over a fake master on a pseudo-terminal."""

import threading
import time

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ruz_usb_master import FakeDevice
from stream_doubles import PdHost, RecordingLogger, SlowDecoder, ends_in_time
from ruz_eth_support import wait_until
from usb_setup import REG, SETUP, base, make_fake, ruz  # noqa: F401 (fixtures)

OFF = dict(SETUP, activatePorts="off")


@pytest.fixture
def master(base, make_fake):
    fake = make_fake(ports=4, devices={1: FakeDevice(pdIn=b"\x12\x34")})
    m = base.connect(fake.device, OFF)
    yield m
    if m.connected():
        m.disconnect(force=True)


@pytest.mark.parametrize("how", ["stop", "close"])
def test_slow_decoder_never_keeps_a_stop_or_close(base, master, how):
    host = SlowDecoder(0.03)  # the master sends a sample every 10 ms
    master.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False, zoru=host)
    assert wait_until(lambda: len(master._pdTable.rows) >= 5, 10)
    ended, result = ends_in_time(host, master.streamProcessDataStop if how == "stop" else base.close)
    assert ended and master._pdTimer is None
    if how == "stop":
        assert len(result[0].rows) >= 5 and {r[1] for r in result[0].rows} == {0x12}


class RefusingDecoder(PdHost):
    """A host whose decoder fails on every third sample."""

    def __init__(self):
        super().__init__({"type": "UIntegerT", "name": "v"})
        self.good = self.refused = 0

    def _parseProcessDataIn(self, pd):
        if (self.good + self.refused) % 3 == 2:
            self.refused += 1
            raise ValueError("bad sample")
        self.good += 1
        return {"v": pd[0]}


def test_samples_the_decoder_refuses_are_left_out(ruz, master):
    host = RefusingDecoder()
    master.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False, zoru=host)
    # the ticks read on past a refused sample
    assert wait_until(lambda: len(master._pdTable.rows) >= 10 and host.refused >= 5, 10)
    table = master.streamProcessDataStop()
    # and the stop returns the table
    assert len(table.rows) == host.good and {r[1] for r in table.rows} == {0x12}
    dropped = ruz.host._logger.texts("warning")
    assert dropped.count(master.address + ": PD stream sample dropped: bad sample") == host.refused


def ended(m):
    """Whether the master's stream is over (its timer thread gone, its file closed); a stream left
    running is stopped here so that it does not outlive the test."""
    timer, stream_file = m._pdTimer, m._pdFile
    if timer is not None:
        timer.cancel()
        timer.join(5)
    if stream_file is not None:
        stream_file.close()
    return timer is None and stream_file is None


def test_start_on_a_master_that_is_not_connected_is_refused(master, tmp_path):
    master.disconnect()
    path = tmp_path / "stream.csv"
    for timed in (True, False):
        with pytest.raises(M.MasterNotConnectedException):
            master.streamProcessDataStart(1, str(path), 100, timed)
    assert ended(master) and not path.exists() and master._eventCheckDisabled == 0


@pytest.mark.parametrize("end", ["close", "removal"])
def test_close_ends_the_stream_of_a_master_that_is_not_connected(base, master, tmp_path, end):
    # a master that stopped counting as connected while it streamed (a subclass, a host)
    master.streamProcessDataStart(1, str(tmp_path / "stream.csv"), 100, True)
    master._connected = False
    timer = master._pdTimer
    if end == "close":
        base.close()
    else:
        REG.removeBaseDriver(K.RuzUsbSerialBaseDriver, force=True)
    timer.join(5)
    assert ended(master) and not timer.is_alive() and not REG.checkMasterDriver(master.address)


def test_start_in_the_window_of_a_disconnect_is_refused_at_its_commit(master, monkeypatch, tmp_path):
    """The start runs after the disconnect asked whether the master streams, before it counts as
    disconnected: the disconnect has marked the master, and the start is refused and undone."""
    seen = {}
    real = K.RuzUsbSerialMasterDriver._disconnectDefault

    def start():
        try:
            master.streamProcessDataStart(1, str(tmp_path / "stream.csv"), 100, True)
            seen["start"] = "returned"
        except M.MasterNotConnectedException:
            seen["start"] = "refused"

    def window(self, ports, *args, **kw):
        result = real(self, ports, *args, **kw)
        if ports is None and "start" not in seen:
            t = threading.Thread(target=start)
            t.start()
            t.join(30)
        return result
    monkeypatch.setattr(K.RuzUsbSerialMasterDriver, "_disconnectDefault", window)
    master.disconnect()
    assert seen == {"start": "refused"} and ended(master) and master._eventCheckDisabled == 0
    with pytest.raises(M.MasterNotConnectedException):
        master.streamProcessDataStart(1, sampleTimeMs=100, timedSampling=True)


class Counting(FakeDevice):
    """A device whose PD-in counts up at every look (two bytes, big-endian)."""

    def __init__(self):
        self.looks = 0
        super().__init__()

    @property
    def pdIn(self):
        self.looks += 1
        return self.looks.to_bytes(2, "big")

    @pdIn.setter
    def pdIn(self, value):
        pass


def length_field(delta=None, value=None):
    """A sample's fault: its length field `delta` off, or set to `value`."""
    def fault(t):
        n = len(t) + delta if value is None else value
        return n.to_bytes(2, "little") + t[2:]
    return fault


@pytest.fixture
def counting(base, make_fake):
    """A master whose port 1 streams a count; the stream is stopped and the master disconnected
    afterwards, whatever the test left."""
    fake = make_fake(ports=4, devices={1: Counting()})
    m = base.connect(fake.device, OFF)
    yield fake, m
    if m._pdTimer is not None:
        try:
            m.streamProcessDataStop()
        except Exception:  # the test has failed already
            pass
    if m.connected():
        m.disconnect(force=True)


def count_of(row):
    return int.from_bytes(row[1], "big")


def in_front(junk):
    """A sample's fault: bytes that begin no telegram in front of it (it arrives whole behind them)."""
    return lambda t: junk + t


def noisy_line(pieces=30, size=48):
    """A sample's fault: a noisy line in front of it, its bytes arriving a piece at a time (small
    non-zero bytes, each taken for a short length, none a telegram's head). `fault.fake` is the
    master that writes them."""
    noise = bytes(4 + i * 7 % 12 for i in range(size))

    def fault(t):
        for _ in range(pieces):
            fault.fake._write(noise)
            time.sleep(0.003)
        return t
    return fault


def cut(n):
    """A sample's fault: only its first `n` bytes arrive (the next one whole behind them)."""
    def fault(t):
        return t[:n]
    fault.costs = 0
    return fault


def in_two_parts(gap=0.005, at=2):
    """A sample's fault: it arrives in two parts, `gap` apart (a USB serial bridge's packets)."""
    def fault(t):
        fault.fake._write(t[:at])
        time.sleep(gap)
        return t[at:]
    return fault


def cut_then_in_two_parts(n, at=None, gap=0.005):
    """A sample's fault: cut to `n` bytes, and the next one arrives in two parts `gap` apart, the
    first its first `at` bytes (by default just the bytes that the cut one lacks)."""
    def fault(t):
        split = in_two_parts(gap, len(t) - n if at is None else at)
        split.fake = fault.fake
        fault.fake.sample_faults.insert(0, split)
        return t[:n]
    fault.costs = 0
    return fault


def two_cuts(n1, n2):
    """A sample's fault: cut to `n1` bytes, and the next one cut to `n2` (the one behind them whole)."""
    def fault(t):
        fault.fake.sample_faults.insert(0, lambda t: t[:n2])
        return t[:n1]
    fault.lost = 2
    return fault


def first_byte_lost_behind(status):
    """A sample's fault: it arrives whole with the status byte `status`, and the next one loses its
    first byte (the whole one's last byte and the next one's head read as a telegram's head)."""
    def fault(t):
        fault.fake.sample_faults.insert(0, lambda t: t[1:])
        return t[:-1] + bytes([status])
    fault.costs = 1
    return fault


@pytest.mark.parametrize("fault", [length_field(-1), length_field(+1), length_field(+3), length_field(value=0),
                                   length_field(value=255), in_front(b"\xaa"), noisy_line(), cut(8), cut(7),
                                   cut(6), cut(5), cut(4), cut(3), cut_then_in_two_parts(8),
                                   cut_then_in_two_parts(7, at=4), cut_then_in_two_parts(7, at=3, gap=0.05),
                                   cut_then_in_two_parts(8, at=2, gap=0.05), cut_then_in_two_parts(6, at=4, gap=0.05),
                                   first_byte_lost_behind(0x09), two_cuts(7, 4), two_cuts(8, 5)],
                         ids=["1 short", "1 long", "3 long", "length 0", "length 255", "stray byte", "noise",
                              "cut to 8", "cut to 7", "cut to 6", "cut to 5", "cut to 4", "cut to 3", "cut, the next in two parts",
                              "cut to 7, one byte of the next behind it", "cut to 7, the next's head, the rest 50 ms later",
                              "cut to 8, the next's head, the rest 50 ms later", "cut to 6, the next's head, the rest 50 ms later",
                              "whole, the next without its first byte", "cut to 7, the next to 4", "cut to 8, the next to 5"])
@pytest.mark.parametrize("where", ["reads", "stop"])
def test_a_broken_sample_costs_that_sample_only(ruz, counting, tmp_path, fault, where):
    # One sample telegram with a wrong length field among good ones (a count in their PD), or bytes
    # that begin no telegram in front of one, met by the stream's reads or by the stop's final read.
    # A stray byte or a field 3 or 255 too long cost 17-27, 4 and 25 samples before; a noisy line
    # gave a warning for each gap in it (226). A sample cut short took the next one's head for its
    # last bytes and became a row of a value never sent (2560, 10). Before, with a length field 1 short every
    # later readStreamProcessData() raised "Received data too short" and the like (the link took
    # data bytes for lengths from there on), the file got no more lines and the stop raised the same.
    fake, m = counting
    path = tmp_path / "stream.tsv"
    m.streamProcessDataStart(1, str(path), sampleTimeMs=10, timedSampling=False)
    assert wait_until(lambda: len(m._pdTable.rows) >= 5, 10)
    broken = []
    if where == "stop":
        m._pdTimer.cancel()  # no tick takes the samples: they wait for the stop's final read
        m._pdTimer.join(5)
    fault.fake = fake
    fake.sample_faults.append(lambda t: (broken.append(int.from_bytes(t[7:9], "big")), fault(t))[1])
    if where == "reads":
        # samples behind the broken one keep coming, read by the ticks and by the host's own reads
        assert wait_until(lambda: m.readStreamProcessData() >= 0 and broken
                          and count_of(m._pdTable.rows[-1]) >= broken[0] + 10, 10)
    else:
        assert wait_until(lambda: broken and fake.samples_sent >= broken[0] + 10, 10)
    table = m.streamProcessDataStop()
    values = [count_of(r) for r in table.rows]
    assert values == sorted(values) and values[-1] >= broken[0] + 10
    # the broken one is lost, or (a field too long takes the next one's head) the one behind it
    # (bytes in front of a sample cost none); two cut in a row, those two
    missing = set(range(values[0], values[-1] + 1)) - set(values)
    assert len(missing) <= getattr(fault, "lost", 1) and missing <= {broken[0], broken[0] + 1}
    if hasattr(fault, "costs"):
        assert missing == {broken[0] + fault.costs}
    assert len(path.read_text().splitlines()) == 1 + len(values)
    # each loss is a warning: a sample dropped, or bytes the link dropped to find the telegrams again
    # (once until it reads a telegram whole again, however many gaps the noise has)
    kinds = (m.address + ": PD stream sample dropped: ",
             "RUZ-USB %s: bytes out of step dropped up to the next telegram: " % m.address)
    warnings = ruz.host._logger.texts("warning")
    assert warnings and all(w.startswith(kinds) for w in warnings) and not ruz.host._logger.texts("error")
    assert all(sum(w.startswith(k) for w in warnings) <= getattr(fault, "lost", 1) for k in kinds)
    # the samples left out are counted on a line after the stop's (one lost in dropped bytes is not
    # known as a sample)
    samples_dropped = sum(w.startswith(kinds[0]) for w in warnings)
    assert samples_dropped <= len(missing)
    stopped = ["Stopped PD stream timer: %s (read %d values)" % (m.address, len(values))]
    if samples_dropped:
        stopped.append("%s: %d PD stream samples dropped" % (m.address, samples_dropped))
    assert ruz.host._logger.texts("info")[-len(stopped):] == stopped


@pytest.mark.parametrize("gap", [0.005, 0.05])
@pytest.mark.parametrize("where", ["reads", "stop"])
def test_a_sample_in_two_parts_is_taken(ruz, counting, gap, where):
    # A whole sample whose last bytes come a little later (a USB serial bridge's second packet), as
    # those of a sample cut short would with the next one's head: it is taken, whether the bytes
    # after it come within the wait for them or later.
    fake, m = counting
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    assert wait_until(lambda: len(m._pdTable.rows) >= 5, 10)
    if where == "stop":
        m._pdTimer.cancel()
        m._pdTimer.join(5)
    split = in_two_parts(gap, at=8)
    split.fake = fake
    parted = []
    fake.sample_faults.append(lambda t: (parted.append(int.from_bytes(t[7:9], "big")), split(t))[1])
    assert wait_until(lambda: parted and fake.samples_sent >= parted[0] + 5, 10)
    values = [count_of(r) for r in m.streamProcessDataStop().rows]
    assert values == list(range(values[0], values[-1] + 1)) and parted[0] in values
    assert not ruz.host._logger.texts("warning")


@pytest.mark.parametrize("fault", [length_field(-1), length_field(+3)], ids=["1 short", "3 long"])
def test_a_failing_logger_does_not_fail_the_stop_at_a_broken_sample(ruz, counting, fault):
    # A broken sample waiting at the stop (1 short: refused in the final read; 3 long: cut off by the
    # wait before the stop's telegram) with a host logger whose warnings fail: the warning is lost,
    # not the stop. Before, a sample refused in the final read let the logger's error end the drain,
    # and the stop raised it instead of returning the table.
    fake, m = counting
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    assert wait_until(lambda: len(m._pdTable.rows) >= 5, 10)
    m._pdTimer.cancel()
    m._pdTimer.join(5)
    broken = []
    fake.sample_faults.append(lambda t: (broken.append(int.from_bytes(t[7:9], "big")), fault(t))[1])
    assert wait_until(lambda: broken and fake.samples_sent >= broken[0] + 10, 10)

    def failing(msg, *args):
        raise ValueError("logger broken")
    ruz.host._logger.warning = failing
    values = [count_of(r) for r in m.streamProcessDataStop().rows]
    assert values[-1] >= broken[0] + 10 and broken[0] not in values and m._pdDropped == 1
    assert ruz.host._logger.texts("info")[-2:] == ["Stopped PD stream timer: %s (read %d values)" % (m.address, len(values)),
                                                   "%s: 1 PD stream samples dropped" % m.address]


class SlowLogger(RecordingLogger):
    """The host's logger, taking `seconds` a line."""

    def __init__(self, seconds):
        super().__init__(9)
        self.seconds = seconds

    def __getattr__(self, head):
        log = super().__getattr__(head)

        def slow(msg, *args):
            time.sleep(self.seconds)
            log(msg, *args)
        return slow


# A device's ordinary process data whose last bytes read as a telegram's head that runs on past
# the sample: the bytes after it judge whether it was cut on the line.
HEADLIKE = [pytest.param(b"\x12\x10\x00\x02", 0x09, id="two values, the second 2 behind 16"),
            pytest.param(b"\x12\x07", 0x00, id="status 00 behind a last byte of 7"),
            pytest.param(b"\x12\x34", 0x09, id="plain")]


@pytest.mark.parametrize("pd, status", HEADLIKE)
@pytest.mark.parametrize("ending", ["stop", "close", "requests beside it"])
def test_a_sample_is_judged_without_holding_the_master(base, make_fake, pd, status, ending):
    # A stream whose every sample waits to be judged by the next one's bytes. Before, each one waited
    # for them with the master held, the next renewed the wait: a stop or close took 3 to more than
    # 15 s, a request beside the stream 3-32 s with a 0.5 s time-out.
    fake = make_fake(ports=4, devices={1: FakeDevice(pdIn=pd, status=status)})
    m = base.connect(fake.device, dict(OFF, timeout=0.5, receiveRetries=2))
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    assert wait_until(lambda: len(m._pdTable.rows) >= 5, 10)
    if ending == "requests beside it":
        took = []
        rows = len(m._pdTable.rows)
        for _ in range(10):
            start = time.monotonic()
            assert m.getPortMode(0) is not None
            took.append(time.monotonic() - start)
        assert max(took) < 2.0  # its time-out: two reads of 0.5 s
        assert wait_until(lambda: len(m._pdTable.rows) >= rows + 5, 10)
        values = {bytes(r[1]) for r in m.streamProcessDataStop().rows}
    else:
        start = time.monotonic()
        table = m.streamProcessDataStop() if ending == "stop" else base.close() or m._pdTable
        assert time.monotonic() - start < 3.0 and m._pdTimer is None
        values = {bytes(r[1]) for r in table.rows}
    assert values == {pd}  # no sample taken apart


@pytest.mark.parametrize("pd, status", HEADLIKE[::2])
def test_a_forced_removal_with_a_slow_logger_ends_the_stream(ruz, base, make_fake, monkeypatch, pd, status):
    # A host thread removes a streaming master by force, its logger five times slower than the
    # stream, and the main thread closes the base driver: both end, the stop taking what waited.
    # Before, the removal logged a sample a line for as long as the stream sent them, and the close
    # waited for it without end.
    fake = make_fake(ports=4, devices={1: FakeDevice(pdIn=pd, status=status)})
    m = base.connect(fake.device, OFF)
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    assert wait_until(lambda: len(m._pdTable.rows) >= 5, 10)
    monkeypatch.setattr(ruz.host, "_logger", SlowLogger(0.05))
    removal = threading.Thread(target=REG.removeMasterDriver, args=(m.address, True), daemon=True)
    removal.start()
    closing = threading.Thread(target=base.close, daemon=True)
    closing.start()
    closing.join(30)
    removal.join(30)
    assert not closing.is_alive()
    assert not removal.is_alive() and not m.connected() and not REG.checkMasterDriver(m.address)


@pytest.mark.parametrize("master_does", ["confirms", "streams on"])
def test_a_stop_behind_a_slow_logger_says_why_it_drops_samples(ruz, base, make_fake, monkeypatch, master_does):
    # The host's logger takes 50 ms a line, the stream sends a sample every 10 ms: the stop's time
    # runs out with samples that waited when it began still unread, and they are dropped. Before,
    # its warning said that the master had not confirmed the stop, which it had. A master that
    # streams on without a confirmation keeps that warning.
    fake = make_fake(ports=4, devices={1: FakeDevice(pdIn=b"\x12\x34")})
    m = base.connect(fake.device, dict(OFF, timeout=0.25, receiveRetries=2))
    if master_does == "streams on":
        fake.answers[0x1F] = lambda req: None
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    assert wait_until(lambda: len(m._pdTable.rows) >= 5, 10)
    logger = SlowLogger(0.05 if master_does == "confirms" else 0)
    with m._threadLock:
        if master_does == "confirms":
            # samples pile up while the ticks wait for the master: the wait before the stop telegram
            # passes them to the stream (1 s at 50 ms a sample) while five times as many come, of
            # which the stop's time (two reads of 0.25 s) reads a tenth
            sent = fake.samples_sent
            assert wait_until(lambda: fake.samples_sent >= sent + 20, 10)
        monkeypatch.setattr(ruz.host, "_logger", logger)
    rows = m.streamProcessDataStop().rows
    assert len(rows) >= 5 and m._pdTimer is None and fake.requests_with(0x1F)
    ends = "port 1 not confirmed, the stream ends here" if master_does == "streams on" else (
        "port 1: the samples still waiting are dropped, read more slowly than the stream sent them "
        "(the host's logger or decoder); the stream ends here")
    assert logger.texts("warning") == ["RUZ-USB %s: stream stop of %s" % (fake.device, ends)]
