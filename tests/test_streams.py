"""Process data streams of a master: sample-time limits, start and stop, the stream table and
file, the timer tick, and the stream against a real timer."""

import datetime
import itertools
import os
import sys
import sysconfig
import threading
import time

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from stream_doubles import D, FakeTime, PdHost, RecordingLogger, StreamMaster, Zoru

# streaming limits (minDt, scale, maxDt, minDtTimedMs) of the master kinds
EXAMPLE = (10, 1, 2550, 0.5)
SIM = (1, 10, 2550, 0.5)
RUZ_IP, RUZ_IP_WINDOWS = (5, 10, 255, 10.0), (5, 10, 255, 50.0)
RUZ_USB, RUZ_USB_WINDOWS = (10, 1, 255, 0.5), (10, 1, 255, 50.0)


class FakeTimer:
    """Stands in for Marrowby.RepeatTimer: records how the stream made it, never ticks."""

    def __init__(self, name, interval, function, logger=None, args=None, kwargs=None):
        self.name, self.interval, self.function, self.logger = name, interval, function, logger
        self.started = self.cancelled = False

    def start(self):
        self.started = True

    def cancel(self):
        self.cancelled = True


@pytest.fixture
def log(monkeypatch):
    logger = RecordingLogger(logLevel=3)
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Zoru(logger))
    return logger


@pytest.fixture
def master(log):
    m = StreamMaster()
    yield m
    timer = m._pdTimer
    if timer is not None:
        timer.cancel()
    if m._pdFile is not None:
        m._pdFile.close()


@pytest.fixture
def timers(monkeypatch):
    monkeypatch.setattr(M, "RepeatTimer", FakeTimer)


@pytest.fixture
def clock(monkeypatch):
    fake = FakeTime()
    monkeypatch.setattr(K, "time", fake)
    return fake


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


# --- sample-time limits ---------------------------------------------------------------------------

@pytest.mark.parametrize("limits, ms, timedSampling, expected", [
    (EXAMPLE, 100, None, (100, 1, False)),
    (EXAMPLE, 5, None, (50, 0.1, True)),            # below the hardware minimum: timed reading
    (EXAMPLE, 3000, None, (30000, 0.1, True)),      # above the hardware range: timed reading
    (EXAMPLE, 0.3, None, "Too low sample time (min. is 10 ms, hw=True): fake"),
    (EXAMPLE, 70000, None, "Too high sample time (max. is 60000.0 ms, hw=False): fake"),
    (EXAMPLE, 3000, False, "Too high sample time (max. is 2550 ms, hw=True): fake"),
    (EXAMPLE, 100, True, (1000, 0.1, True)),
    (EXAMPLE, 100, 1, (1000, 0.1, True)),           # compared by equality: 1 counts as True
    (EXAMPLE, 0.7, True, (6, 0.1, True)),           # 6.999999999999999 truncated
    (SIM, 25, None, (2, 10, False)),
    (SIM, 0.5, None, (5, 0.1, True)),
    (SIM, 0.4, True, "Too low sample time (min. is 0.5 ms, hw=False): fake"),
    (RUZ_IP_WINDOWS, 62, None, (6, 10, False)),
    (RUZ_IP_WINDOWS, 40, None, "Too low sample time (min. is 50 ms, hw=True): fake"),
    (RUZ_IP_WINDOWS, 3000, None, (30000, 0.1, True)),
    (RUZ_IP_WINDOWS, 3000, False, "Too high sample time (max. is 2550 ms, hw=True): fake"),
    (RUZ_IP, 20, None, (200, 0.1, True)),
    (RUZ_IP, 5, None, "Too low sample time (min. is 50 ms, hw=True): fake"),
    (RUZ_USB, 1, None, (10, 0.1, True)),
    (RUZ_USB, 255, None, (255, 1, False)),
    (RUZ_USB, 300, None, (3000, 0.1, True)),
    (RUZ_USB_WINDOWS, 5, None, "Too low sample time (min. is 10 ms, hw=True): fake"),
])
def test_stream_limits(master, limits, ms, timedSampling, expected):
    minDt, scale, maxDt, minDtTimedMs = limits
    if isinstance(expected, str):
        with pytest.raises(M.DriverException) as ei:
            master._checkStreamSetup(ms, scale, minDt, maxDt, minDtTimedMs, timedSampling)
        assert str(ei.value) == expected and ei.value.code == -1
        return
    dt, sc, timed = master._checkStreamSetup(ms, scale, minDt, maxDt, minDtTimedMs, timedSampling)
    assert (dt, sc, timed) == expected
    assert type(dt) is int and type(timed) is bool and type(sc) is type(expected[1])


# --- start ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("limits, ms, hw, period, retMs", [
    (EXAMPLE, 100, True, 0.2, 100),
    (EXAMPLE, 1000, True, 0.5, 1000),
    (EXAMPLE, 5, False, 0.005, 5.0),
    (EXAMPLE, 3000, False, 3.0, 3000.0),
    (RUZ_IP_WINDOWS, 62, True, 0.2, 60),
])
def test_start(master, log, timers, limits, ms, hw, period, retMs):
    master.limits = limits
    host = PdHost({"type": "UIntegerT", "name": "x"})
    before = datetime.datetime.now()
    assert master.streamProcessDataStart(1, None, ms, zoru=host) is None
    after = datetime.datetime.now()
    timer = master._pdTimer
    assert timer.started and timer.name == "StreamTimer (Fake: fake port 1)"
    assert timer.interval == period and timer.logger is log
    assert timer.function == master._pdStreamTimerCallback
    assert master._pdTimedReading is (not hw)
    assert master._pdSampleTimeMs == retMs and master._pdDelta == datetime.timedelta(milliseconds=retMs)
    assert before + master._pdDelta <= master._pdStartTime <= after + master._pdDelta
    assert (master._pdPort, master._pdMaxNum, master._pdZoru) == (1, 0, host)
    assert master.eventCheckDisabled == 1 and not master._threadLock.locked()
    warnings = ["Stream process data sample time set to %s ms (requested: %s ms)" % (retMs, ms)]
    assert log.texts("warning") == (warnings if retMs != ms else [])
    assert log.texts("info") == ["Starting PD stream timer: fake (period %ss, sampleTime %sms, hw=%s)"
                                 % (period, retMs, hw)]


@pytest.mark.parametrize("ms", [0, -5])
def test_start_refuses_sample_time_not_above_zero(master, ms):
    with pytest.raises(ValueError, match="^Sample time should be > 0$"):
        master.streamProcessDataStart(1, None, ms)
    assert master.calls == [] and master._pdTable is None


class NoHardwareStreaming(StreamMaster):
    streamProcessDataStartCmd = D.streamProcessDataStartCmd


@pytest.mark.parametrize("make, ms, exc, text", [
    (lambda: StreamMaster(startResult=(2, 0)), 100, M.DriverException,
     "Failed to start process data stream: code 0x2"),
    (lambda: StreamMaster(startResult=(26, 0)), 100, M.DriverException,
     "Failed to start process data stream: code 0x1A"),
    (StreamMaster, 0.3, M.DriverException, "Too low sample time (min. is 10 ms, hw=True): fake"),
    (NoHardwareStreaming, 100, NotImplementedError, ""),
])
def test_failed_start_touches_no_file(log, timers, tmp_path, make, ms, exc, text):
    m = make()
    recording, absent = tmp_path / "recording.txt", tmp_path / "absent.txt"
    recording.write_bytes(b"time\tPD (hex)\r\n\t01\r\n")
    for path in (recording, absent):
        with pytest.raises(exc) as ei:
            m.streamProcessDataStart(1, str(path), ms)
        assert str(ei.value) == text
        assert m.isStreamingActive() is None and not m._threadLock.locked()
        assert m._pdFile is None and m._pdWriter is None
    assert [c[0] for c in m.calls if "EventChecking" in c[0]] == ["disableEventChecking", "enableEventChecking"] * 2
    assert read_text(recording) == "time\tPD (hex)\r\n\t01\r\n" and not absent.exists()
    # a later stream without a file writes nowhere, least of all into the failed stream's file
    m.startResult, m.__class__ = None, StreamMaster
    m.streamProcessDataStart(1, None, 100)
    m.feed(b"\x01")
    assert m.readStreamProcessData() == 1
    assert read_text(recording) == "time\tPD (hex)\r\n\t01\r\n"


def test_file_that_cannot_be_opened_stops_the_started_master(master, log, timers, tmp_path):
    # a file to make is made once the master accepted the stream
    with pytest.raises(FileNotFoundError):
        master.streamProcessDataStart(1, str(tmp_path / "missing" / "s.txt"), 100)
    assert master.callsTo("streamProcessDataStopCmd") == [()] and master.eventCheckDisabled == 0
    assert master.isStreamingActive() is None and master._pdFile is None and not master._threadLock.locked()
    # an existing one is opened first: nothing starts
    with pytest.raises(IsADirectoryError):
        master.streamProcessDataStart(1, str(tmp_path), 100)
    assert len(master.callsTo("streamProcessDataStartCmd")) == 1 and master.eventCheckDisabled == 0


class PortRecordingMaster(StreamMaster):
    """Its stop command records the port it stops, as a master kind stops `_pdPort`."""

    def streamProcessDataStopCmd(self):
        self.calls.append(("streamProcessDataStopCmd", self._pdPort))


class FailingTimer(FakeTimer):
    def start(self):
        raise RuntimeError("can't start new thread")


class FailingWarning(RecordingLogger):
    def warning(self, msg, *args):
        raise OSError("console gone")


@pytest.mark.parametrize("where", ["warning", "timer"])
def test_start_failing_after_the_master_streams_stops_that_port(monkeypatch, tmp_path, where):
    # a failure after the master began streaming (the sample-time warning, the timer) stops the
    # master's stream of the very port it started, not the port of an earlier stream
    logger = FailingWarning(logLevel=3) if where == "warning" else RecordingLogger(logLevel=3)
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Zoru(logger))
    monkeypatch.setattr(M, "RepeatTimer", FailingTimer if where == "timer" else FakeTimer)
    m = PortRecordingMaster()
    m._pdPort = 3  # the port of an earlier stream
    ms = 62 if where == "warning" else 60  # 62 ms runs at 60 ms: the warning is logged
    with pytest.raises((OSError, RuntimeError)):
        m.streamProcessDataStart(1, str(tmp_path / "s.txt"), ms)
    assert m.callsTo("streamProcessDataStopCmd") == [(1,)]
    assert m.eventCheckDisabled == 0 and m.isStreamingActive() is None
    assert m._pdFile is None and not m._threadLock.locked()
    assert m._pdPort == (3 if where == "warning" else 1)  # written by the start only once it got there


class FailingStartLine(RecordingLogger):
    """A logger that fails on the start's own line (a log on a full disk, or Ctrl-C there)."""

    def __init__(self, error):
        super().__init__(logLevel=3)
        self.failure = error

    def info(self, msg, *args):
        if self.failure is not None and msg.startswith("Starting PD stream timer"):
            raise self.failure
        self.lines.append(("info", msg % args))


@pytest.mark.parametrize("where, error", [
    ("log", OSError(28, "No space left on device")),
    ("log", KeyboardInterrupt()),
    ("timer", RuntimeError("can't start new thread")),
])
def test_start_failing_after_the_file_opened_leaves_files_as_they_were(monkeypatch, tmp_path, where, error):
    logger = FailingStartLine(error if where == "log" else None)
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Zoru(logger))
    monkeypatch.setattr(M, "RepeatTimer", FailingTimer if where == "timer" else FakeTimer)
    recording, absent = tmp_path / "recording.txt", tmp_path / "absent.txt"
    content = b"time\tPD (hex)\r\n" + b"12:00:00\t01\r\n" * 2000
    recording.write_bytes(content)
    m = StreamMaster()
    for path, append in [(recording, False), (recording, True), (absent, False), (absent, True)]:
        with pytest.raises(type(error)):
            m.streamProcessDataStart(1, str(path), 100, append=append)
        assert m._pdFile is None and m.isStreamingActive() is None and m.eventCheckDisabled == 0
    # a recording stays as it was; a file the start made keeps the header it got
    assert recording.read_bytes() == content and absent.read_bytes() == b"time\tPD (hex)\r\n"
    # a start that succeeds overwrites the recording as before
    logger.failure = None
    monkeypatch.setattr(M, "RepeatTimer", FakeTimer)
    m = StreamMaster()  # the failed starts' stop commands left end markers in the old one
    m.streamProcessDataStart(1, str(recording), 100)
    m.feed(b"\x02")
    m.streamProcessDataStop()
    assert read_text(recording) == "time\tPD (hex)\r\n\t02\r\n"


STDLIB = sysconfig.get_paths()["stdlib"]


def interrupt_at_call(n):
    """A trace function that raises KeyboardInterrupt on entry to the n-th Python function called
    outside the standard library (whose caches an interrupt leaves unfilled, so that the count would
    change from run to run), as a Ctrl-C does at the first bytecode it finds; `calls` counts the
    entries seen."""
    def tracer(frame, event, arg):
        if event == "call" and not frame.f_code.co_filename.startswith(STDLIB):
            tracer.calls += 1
            if tracer.calls == n:
                raise KeyboardInterrupt
    tracer.calls = 0
    return tracer


@pytest.mark.parametrize("append, content, streamed", [
    (False, b"time\tPD (hex)\r\n" + b"12:00:00\t01\r\n" * 50, b"time\tPD (hex)\r\n\t02\r\n"),
    (True, b"time\tPD (hex)\r\n" + b"12:00:00\t01\r\n" * 50, None),
    (True, b"time\tPD (hex)\r\n12:00:00\t0", None),  # a last line cut short
])
def test_interrupt_anywhere_in_a_start_keeps_the_recording(log, timers, tmp_path, append, content, streamed):
    """Ctrl-C at each Python call inside a start over an existing recording: a start that raises
    leaves it byte for byte as it was; one that went through records the new stream."""
    path = tmp_path / "recording.txt"
    for n in itertools.count(1):
        path.write_bytes(content)
        m = StreamMaster()
        tracer = interrupt_at_call(n)
        sys.settrace(tracer)
        try:
            m.streamProcessDataStart(1, str(path), 100, append=append)
        except KeyboardInterrupt:
            pass
        finally:
            sys.settrace(None)
        if m.isStreamingActive():
            m.feed(b"\x02")
            m.streamProcessDataStop()
            expected = streamed or content + (b"" if content.endswith(b"\n") else b"\r\n") + b"\t02\r\n"
            assert path.read_bytes() == expected, n
        else:
            assert path.read_bytes() == content, n
            assert m._pdFile is None and m.eventCheckDisabled == 0 and not m._threadLock.locked()
        if tracer.calls < n:
            break  # the start ran to its end without the interrupt
    assert n > 5


def test_stream_file_fifo_opens_without_the_master_lock(master, timers, tmp_path):
    """A FIFO nobody reads yet: the start waits in its open, holding no lock of the master."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    done = []
    t = threading.Thread(target=lambda: done.append(master.streamProcessDataStart(1, str(fifo), 100)),
                         daemon=True)
    t.start()
    time.sleep(0.2)
    free = master._threadLock.acquire(timeout=1)
    if free:
        master._threadLock.release()
    with open(fifo, "rb") as reader:  # the reader comes: the start goes on
        t.join(5)
        assert done == [None] and free
        master.feed(b"\x01")
        master.streamProcessDataStop()
        assert reader.read() == b"time\tPD (hex)\r\n\t01\r\n"


class TickingAtOnce(FakeTimer):
    def start(self):
        self.function()  # the first tick comes before the start has returned


def test_tick_before_the_start_returned_reads_nothing(master, monkeypatch, tmp_path):
    monkeypatch.setattr(M, "RepeatTimer", TickingAtOnce)
    master._commThreadLock = threading.Lock()  # a shared transport's lock: the tick can take it
    path = tmp_path / "s.txt"
    path.write_bytes(b"old recording\r\n")
    master.feed(b"\x01")
    master.streamProcessDataStart(1, str(path), 100)
    assert master._pdTable.rows == []
    master.streamProcessDataStop()
    assert read_text(path) == "time\tPD (hex)\r\n\t01\r\n"


def test_start_while_streaming_is_refused(master, timers, tmp_path):
    first = tmp_path / "first.txt"
    master.streamProcessDataStart(1, str(first), 100)
    table, file = master._pdTable, master._pdFile
    with pytest.raises(M.DeruvozaException, match="^Process data streaming already running$"):
        master.streamProcessDataStart(2, str(tmp_path / "second.txt"), 100)
    assert master._pdTable is table and master._pdFile is file and not file.closed
    assert master.eventCheckDisabled == 1 and master._pdPort == 1
    assert not (tmp_path / "second.txt").exists()


def test_hook_calling_its_own_master_is_refused_not_deadlocked(master, timers):
    def start_again(port, sampleTimeMs=100, timedSampling=None):
        master.streamProcessDataStart(2, None, 100)  # runs under this master's lock
    master.streamProcessDataStartCmd = start_again
    with pytest.raises(M.DriverException, match="already held by this thread"):
        master.streamProcessDataStart(1, None, 100)
    assert not master._threadLock.locked() and master.eventCheckDisabled == 0
    assert master.isStreamingActive() is None


def test_streaming_state(master, timers):
    assert [master.isStreamingActive(p) for p in (None, 1, 2)] == [None, None, None]
    master.streamProcessDataStart(1, None, 100)
    assert [master.isStreamingActive(p) for p in (None, 1, 2)] == [True, True, False]
    master.streamProcessDataStop(port=7)  # the port is not looked at: the master's stream stops
    assert [master.isStreamingActive(p) for p in (None, 1, 2)] == [None, None, None]
    with pytest.raises(M.DeruvozaException, match=r"^Process data streaming not started\. Please start first\.$"):
        master.streamProcessDataStop()


def test_device_disconnect_stops_its_stream(master, log, timers):
    master.streamProcessDataStart(1, None, 100)
    master.feed(b"\x01")
    master._disconnectDefault(2)  # another port: the stream goes on
    assert master.isStreamingActive(1)
    master._disconnectDefault(1)
    assert master.isStreamingActive() is None and len(master._pdTable.rows) == 1
    assert log.texts("warning") == ["fake: Disconnecting while streaming active. Stopping it."]


# --- stop -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("ms, maxNumber, maxDurationSecs, num, rows", [
    (100, 0, 2, 20, 20),
    (100, 0, 0.05, 1, 3),   # the rows of the first tick came before the count was known
    (100, 5, 2, 5, 5),
    (100, 30, 2, 20, 20),
    (100, 5, 0, 5, 5),
    (3, 10, 0, 10, 10),     # timed reading: one sample per tick
])
def test_stop_waits_for_its_count(master, log, timers, clock, ms, maxNumber, maxDurationSecs, num, rows):
    master.streamProcessDataStart(1, None, ms)
    timer = master._pdTimer

    def tick():  # the master sends three samples per wait, the timer ticks once
        master.feed(b"\x01", b"\x02", b"\x03")
        master._pdStreamTimerCallback()
    clock.onSleep = tick
    table = master.streamProcessDataStop(maxNumber=maxNumber, maxDurationSecs=maxDurationSecs)
    assert table is master._pdTable and len(table.rows) == rows and master._pdMaxNum == num
    assert set(clock.sleeps) == {min(ms / 500, 0.2)}
    assert timer.cancelled and master._pdTimer is None and master.eventCheckDisabled == 0
    # a hardware stream's final drain took what was left beyond the count
    assert master._pdTimedReading or master.samples.empty()
    assert log.texts("info")[-1] == "Stopped PD stream timer: fake (read %s values)" % rows


def test_stop_without_count_drains_everything(master, timers, clock):
    master.streamProcessDataStart(1, None, 100)
    master.feed(*[bytes([i]) for i in range(7)])
    table = master.streamProcessDataStop()
    assert len(table.rows) == 7 and clock.sleeps == []
    assert master.callsTo("streamProcessDataStopCmd") == [()]


def test_stop_with_enough_rows_returns_at_once(master, timers, clock):
    master.streamProcessDataStart(1, None, 100)
    master.feed(*[bytes([i]) for i in range(8)])
    master._pdStreamTimerCallback()
    assert len(master.streamProcessDataStop(maxNumber=5).rows) == 8  # rows are never removed
    assert clock.sleeps == []


def test_no_stream_data_found_stops_the_stream(master, timers, clock, tmp_path):
    path = tmp_path / "s.txt"
    master.streamProcessDataStart(1, str(path), 1000, timedSampling=True)
    file, timer = master._pdFile, master._pdTimer
    with pytest.raises(M.DeruvozaException, match="^No stream data found$"):
        master.streamProcessDataStop(maxNumber=3)
    assert clock.sleeps == [0.2, 0.2]  # the first-sample wait: 0.25 s, in steps of 0.2 s
    assert timer.cancelled and master._pdTimer is None and file.closed and master._pdFile is None
    assert master.eventCheckDisabled == 0 and master.callsTo("streamProcessDataStopCmd") == []


@pytest.mark.parametrize("timerGone", [False, True])
def test_count_wait_ends_when_samples_stop_coming(master, log, timers, clock, timerGone):
    master.streamProcessDataStart(1, None, 100)
    sent = []

    def tick():
        if len(sent) < 3:
            sent.append(1)
            master.feed(b"\x05")
            master._pdStreamTimerCallback()
        elif timerGone and master._pdTimer is not None:
            master.streamProcessDataStop()  # another caller (a disconnect) stops the stream
    clock.onSleep = tick
    table = master.streamProcessDataStop(maxNumber=10)
    assert len(table.rows) == 3 and master.eventCheckDisabled == 0
    if timerGone:  # the master was stopped and event checking enabled once, not twice
        assert len(clock.sleeps) == 4 and log.texts("warning") == []
        assert len(master.callsTo("streamProcessDataStopCmd")) == 1
    else:
        # no new row for 2 s plus four sample times
        assert sum(clock.sleeps[3:]) == pytest.approx(2.4, abs=0.2)
        assert log.texts("warning") == ["fake: PD stream delivers no more samples (3 of 10), stopping it"]
        assert master._pdTimer is None


def test_failing_stop_command_leaves_the_stream_running(master, timers, tmp_path):
    master.streamProcessDataStart(1, str(tmp_path / "s.txt"), 100)
    timer = master._pdTimer

    def gone():
        raise M.DriverException("master gone")
    master.streamProcessDataStopCmd = gone
    with pytest.raises(M.DriverException, match="^master gone$"):
        master.streamProcessDataStop()
    assert master._pdTimer is timer and not timer.cancelled and master.eventCheckDisabled == 1
    assert master._pdFile is not None and not master._threadLock.locked()
    del master.streamProcessDataStopCmd  # the master answers again: a second stop ends it
    master.streamProcessDataStop()
    assert master._pdTimer is None and master.eventCheckDisabled == 0


def test_failing_drain_still_ends_the_stream(master, timers, tmp_path):
    master.streamProcessDataStart(1, str(tmp_path / "s.txt"), 100, zoru=PdHost({"type": "T", "name": "x"}))
    file = master._pdFile

    def broken(data, finish):
        raise M.DriverException("bad stream telegram")
    master.parseStreamProcessDataCmd = broken
    master.feed(b"\x01")
    with pytest.raises(M.DriverException, match="^bad stream telegram$"):
        master.streamProcessDataStop()
    assert (master._pdTimer, master._pdZoru, master._pdFile, master._pdWriter) == (None,) * 4
    assert file.closed and master.eventCheckDisabled == 0 and not master._threadLock.locked()


# --- stream table and file ------------------------------------------------------------------------

def test_raw_stream_file(master, timers, tmp_path):
    path = tmp_path / "raw.txt"
    master.streamProcessDataStart(1, str(path), 100, format="%H:%M:%S.%f")
    t0 = master._pdStartTime
    master.feed(b"\x01\xab", b"\x02")
    before = datetime.datetime.now()
    assert master.readStreamProcessData() == 2
    assert master._pdStartTime >= before  # moved to the end of the call
    step = datetime.timedelta(milliseconds=100)
    assert master._pdTable.rows == [[t0, b"\x01\xab"], [t0 + step, b"\x02"]]
    master.streamProcessDataStop()
    assert read_text(path) == ("time\tPD (hex)\r\n%s\t01 AB\r\n%s\t02\r\n"
                               % (t0.strftime("%H:%M:%S.%f"), (t0 + step).strftime("%H:%M:%S.%f")))


def test_decoded_stream_file(master, timers, tmp_path):
    path = tmp_path / "rec.txt"
    record = {"type": "RecordT", "name": "r", "record": {"a": {"type": "T1"}, "Gr\u00f6\u00dfe": {"type": "T2"}}}
    values = iter([{"a": 1.5, "Gr\u00f6\u00dfe": "x\ty"}, {"a": None, "Gr\u00f6\u00dfe": True}])
    host = PdHost(record, decode=lambda pd: next(values))
    master.streamProcessDataStart(1, str(path), 100, zoru=host)  # empty time format
    assert master._pdTable.field_names == ["time", "a (T1)", "Gr\u00f6\u00dfe (T2)"]
    t0 = master._pdStartTime
    master.feed(b"\x00", b"\x01")
    master.readStreamProcessData()
    assert [r[1:] for r in master._pdTable.rows] == [[1.5, "x\ty"], [None, True]]
    assert master._pdTable.rows[0][0] == t0
    master.streamProcessDataStop()
    assert read_text(path) == 'time\ta (T1)\tGr\u00f6\u00dfe (T2)\r\n\t1.5\t"x\ty"\r\n\t\tTrue\r\n'


def test_single_value_stream(master, timers, tmp_path):
    path = tmp_path / "one.txt"
    master.streamProcessDataStart(1, str(path), 100, zoru=PdHost({"type": "UIntegerT", "name": "x"},
                                                                  decode=lambda pd: pd[0] * 10))
    master.feed(b"\x07")
    master.readStreamProcessData()
    assert master._pdTable.field_names == ["time", "x (UIntegerT)"] and master._pdTable.rows[0][1] == 70
    master.streamProcessDataStop()
    assert read_text(path) == "time\tx (UIntegerT)\r\n\t70\r\n"


class Stamp(datetime.datetime):
    def strftime(self, fmt):
        return "own"


@pytest.mark.parametrize("fmt", ["%Y-%m-%d %H:%M:%S.%f", "%y%%%d", "", "%S.%f %a", "\u00fc%S", "%H%", "x\x00y"])
@pytest.mark.parametrize("stamp", [datetime.datetime(2024, 2, 3, 4, 5, 6, 7089), datetime.datetime(987, 6, 5, 4, 3, 2, 1),
                                   Stamp(2024, 2, 3, 4, 5, 6)])
def test_time_cells_read_as_strftime_writes_them(master, timers, tmp_path, fmt, stamp):
    path = tmp_path / "s.txt"
    master.streamProcessDataStart(1, str(path), 100, format=fmt, append=True)
    master._pdStartTime = stamp
    master.feed(b"\x01")
    expected = stamp.strftime(fmt)
    master.readStreamProcessData()
    master.streamProcessDataStop()
    assert read_text(path) == expected + "\t01\r\n"


@pytest.mark.parametrize("existing, append, expected", [
    ("old line\r\n", True, "old line\r\n\t01\r\n"),
    ("old line", True, "old line\r\n\t01\r\n"),  # a last line cut short gets its end first
    ("old line\r", True, "old line\r\n\t01\r\n"),
    ("", True, "\t01\r\n"),
    (None, True, "\t01\r\n"),  # an appended file gets no header, new or not
    ("old line\r\n", False, "time\tPD (hex)\r\n\t01\r\n"),
])
def test_append_and_overwrite(master, timers, tmp_path, existing, append, expected):
    path = tmp_path / "s.txt"
    if existing is not None:
        path.write_bytes(existing.encode())
    master.streamProcessDataStart(1, str(path), 100, append=append)
    master.feed(b"\x01")
    master.streamProcessDataStop()
    assert read_text(path) == expected


def test_limit_drops_samples_beyond_it(master, timers, tmp_path):
    master.streamProcessDataStart(1, str(tmp_path / "s.txt"), 100)
    master._pdMaxNum = 3
    master.feed(*[bytes([i]) for i in range(5)])
    assert master.readStreamProcessData() == 3
    assert master.samples.empty() and [r[1] for r in master._pdTable.rows] == [b"\x00", b"\x01", b"\x02"]
    assert master.readStreamProcessData() == 0


def test_hardware_stamps_stay_one_period_apart(master, timers):
    master.streamProcessDataStart(1, None, 100)
    for batch in (1, 3, 0, 2):  # whichever tick takes a sample
        master.feed(*[bytes([i]) for i in range(batch)])
        master.readStreamProcessData()
    stamps = [row[0] for row in master._pdTable.rows]
    assert [b - a for a, b in zip(stamps, stamps[1:])] == [datetime.timedelta(milliseconds=100)] * 5
    # after a pause (stamps behind the present) the next sample is stamped from now on
    master._pdStartTime -= datetime.timedelta(seconds=5)
    before = datetime.datetime.now()
    assert master.readStreamProcessData() == 0
    master.feed(b"\x09")
    master.readStreamProcessData()
    assert master._pdTable.rows[-1][0] >= before


def test_nothing_waiting(master, timers):
    master.streamProcessDataStart(1, None, 100)
    before = datetime.datetime.now()
    assert master.readStreamProcessData() == 0
    assert master._pdStartTime >= before


def test_timed_reading_reads_once_per_call(master, timers, tmp_path):
    path = tmp_path / "t.txt"
    master.streamProcessDataStart(1, str(path), 5, format="%S")
    pd = iter([b"\x01", None, b"\x02", b"\x03"])
    master.pdIn = lambda: next(pd)
    counts = [master.readStreamProcessData() for _ in range(2)]
    master._pdMaxNum = 2
    counts += [master.readStreamProcessData() for _ in range(2)]
    assert counts == [1, 0, 1, 0]  # a None sample is skipped; the limit drops the last one
    assert master.callsTo("readProcessData") == [(1, ("stat", 1), True)] * 4
    rows = master._pdTable.rows
    assert [r[1] for r in rows] == [b"\x01", b"\x02"] and rows[0][0] <= rows[1][0]
    master.streamProcessDataStop()
    assert read_text(path) == "time\tPD (hex)\r\n%s\t01\r\n%s\t02\r\n" % (
        rows[0][0].strftime("%S"), rows[1][0].strftime("%S"))


def test_process_data_definition(master, timers):
    host = PdHost({"type": "T", "name": "x"}, selection=None)
    master._preparePdStream(None, host, "")
    assert host.calls == [("getProcessDataSelection",), ("selectProcessData",), ("getProcessDataSelection",),
                          ("_getProcessDataInfoEx", "default", "in")]
    table = master._pdTable
    with pytest.raises(M.DeruvozaException, match="^No process data in definition available$"):
        master._preparePdStream(None, PdHost(None), "")
    assert master._pdTable is table


def refusing_decoder(pd):
    """The host's decoder of a two-item record: it fails on a first byte of 2 and gives a row the
    table refuses (one value short) for a first byte of 4."""
    if pd[0] == 2:
        raise ValueError("bad sample")
    if pd[0] == 4:
        return {"a": pd[0]}
    return {"a": pd[0], "b": pd[1]}


RECORD = {"type": "RecordT", "record": {"a": {"type": "UIntegerT"}, "b": {"type": "UIntegerT"}}}


def test_hardware_stream_leaves_out_samples_the_decoder_refuses(master, log, timers, tmp_path):
    path = tmp_path / "s.txt"
    master.streamProcessDataStart(1, str(path), 100, zoru=PdHost(RECORD, decode=refusing_decoder), format="%f")
    t0 = master._pdStartTime
    master.feed(*[bytes([i, 9]) for i in range(1, 6)])
    assert master.readStreamProcessData() == 3  # a tick goes on past a refused sample
    assert master.samples.empty()
    master.feed(bytes([2, 9]), bytes([6, 9]), bytes([4, 9]))
    table = master.streamProcessDataStop()  # and so does the final read
    assert [r[1:] for r in table.rows] == [[1, 9], [3, 9], [5, 9], [6, 9]]
    # a refused sample still took its sample time
    step = datetime.timedelta(milliseconds=100)
    assert [r[0] for r in table.rows] == [t0, t0 + 2 * step, t0 + 4 * step, t0 + 6 * step]
    assert read_text(path).split("\r\n")[1:] == ["%s\t%d\t9" % (r[0].strftime("%f"), r[1]) for r in table.rows] + [""]
    warnings = log.texts("warning")
    assert len(warnings) == 4 and warnings[0::2] == ["fake: PD stream sample dropped: bad sample"] * 2
    assert all(w.startswith("fake: PD stream sample dropped: Row has incorrect number of values") for w in warnings[1::2])
    assert log.texts("error") == []
    # the stop's line as ever, their count on a line of its own; the next stream counts its own
    assert log.texts("info")[-2:] == ["Stopped PD stream timer: fake (read 4 values)", "fake: 4 PD stream samples dropped"]
    master.streamProcessDataStart(1, None, 100, zoru=PdHost(RECORD, decode=refusing_decoder))
    master.feed(bytes([1, 9]))
    master.streamProcessDataStop()
    assert log.texts("info")[-1] == "Stopped PD stream timer: fake (read 1 values)"


class RefusingWriter:
    """The stream file's writer on a full disk: it refuses the lines of the given hex texts."""

    def __init__(self, refused):
        self.refused, self.lines = refused, []

    def writerow(self, line):
        if line[1] in self.refused:
            raise OSError(28, "No space left on device")
        self.lines.append(line)


def test_sample_whose_line_the_file_refuses_leaves_no_row(master, log, timers, tmp_path):
    path = str(tmp_path / "s.txt")
    master.streamProcessDataStart(1, path, 100)
    writer = master._pdWriter = RefusingWriter({"02"})
    master.feed(b"\x01", b"\x02", b"\x03")
    with pytest.raises(OSError):
        master.readStreamProcessData()  # a tick: the third sample waits for the next one
    assert [r[1] for r in master._pdTable.rows] == [b"\x01"]
    # the final drain goes on past a refused line, to the end of the stream
    master.feed(b"\x02", b"\x04")
    table = master.streamProcessDataStop()
    assert [r[1] for r in table.rows] == [b"\x01", b"\x03", b"\x04"]
    assert [line[1] for line in writer.lines] == ["01", "03", "04"]
    assert log.texts("warning") == ["fake: PD stream file %s refused 1 samples at the end of the stream, left out of "
                                    "file and table: [Errno 28] No space left on device" % path]


# --- the tick -------------------------------------------------------------------------------------

@pytest.mark.parametrize("level, error, text", [
    (3, ValueError("bad telegram"), "bad telegram"),
    (3, NotImplementedError(), "NotImplementedError"),
    (9, ValueError("bad telegram"), "bad telegram"),
    (3, OSError(28, "No space left on device"), "[Errno 28] No space left on device"),  # not the bare 28
])
def test_tick_logs_errors_and_goes_on(master, log, timers, level, error, text):
    log._logLevel = level
    master.streamProcessDataStart(1, None, 100)

    def broken(data, finish):
        raise error
    master.parseStreamProcessDataCmd = broken
    master.feed(b"\x01")
    assert master._pdStreamTimerCallback() is None
    [line] = log.texts("error")
    head = "PD stream callback error: fake: " + text
    if level < 9:
        assert line == head
    else:
        assert line.startswith(head + "Traceback (most recent call last):\n")
        assert line.endswith("ValueError: bad telegram") and "in broken" in line
    assert not master._commThreadLock.locked()
    del master.parseStreamProcessDataCmd
    master._pdStreamTimerCallback()
    assert log.texts("debugPeriodic")[-1] == "PD stream callback triggered: fake (1 processed)"


@pytest.mark.parametrize("shared", [False, True])
def test_tick_without_the_lock_reads_nothing(master, log, timers, shared):
    """The master's own lock held for longer than a tick waits: the tick fails, naming its master.
    A lock the master shares with the other masters of its base driver (their communication lock)
    may be held that long by another master's call: the tick is skipped quietly."""
    if shared:
        master._commThreadLock = threading.Lock()  # not the master's own _threadLock
    master.streamProcessDataStart(1, None, 100)
    master.feed(b"\x01", b"\x02")
    held, done = threading.Event(), threading.Event()

    def hold():
        with master._commThreadLock:
            held.set()
            done.wait(5)
    holder = threading.Thread(target=hold)
    holder.start()
    held.wait(5)
    try:
        master._pdStreamTimerCallback()  # waits 1 s for the lock
    finally:
        done.set()
        holder.join()
    if shared:
        assert log.texts("error") == []
        assert log.texts("debugPeriodic") == ["PD stream callback skipped: fake (the lock it shares with other "
                                              "masters is busy)"]
    else:
        assert log.texts("error") == ["PD stream callback error: fake: Failed to get lock"]
    assert master._pdTable.rows == []
    master._pdStreamTimerCallback()  # the next tick takes what piled up
    assert len(master._pdTable.rows) == 2


class SignallingLock:
    """The master's lock, telling when a thread waits for it without time-out."""

    def __init__(self):
        self.lock, self.waited = threading.Lock(), threading.Event()

    def acquire(self, *args):
        if not args:
            self.waited.set()
        return self.lock.acquire(*args)

    def release(self):
        self.lock.release()

    def locked(self):
        return self.lock.locked()


def test_tick_leaves_what_is_waiting_to_a_stop_under_way(master, log, timers):
    master._threadLock = master._commThreadLock = lock = SignallingLock()
    stopper = threading.Thread(target=master.streamProcessDataStop)

    def decode(pd):
        if stopper.ident is None:
            stopper.start()
            assert lock.waited.wait(5)  # the stop waits for the tick's lock now
        return pd[0]
    master.streamProcessDataStart(1, None, 100, zoru=PdHost({"type": "UIntegerT", "name": "x"}, decode=decode))
    master._pdStartTime -= datetime.timedelta(seconds=5)  # a backlog: stamps behind the present
    master.feed(*[bytes([i]) for i in range(5)])
    master._pdStreamTimerCallback()
    stopper.join(5)
    assert not stopper.is_alive() and master._pdTimer is None
    assert log.texts("debugPeriodic") == ["PD stream callback triggered: fake (1 processed)"]
    # the stop's final read took the rest, stamped on from the tick's last sample
    rows = master._pdTable.rows
    assert [r[1] for r in rows] == [0, 1, 2, 3, 4]
    assert [b[0] - a[0] for a, b in zip(rows, rows[1:])] == [datetime.timedelta(milliseconds=100)] * 4


def test_tick_after_stop_reads_nothing(master, log, timers):
    master.streamProcessDataStart(1, None, 100)
    master.streamProcessDataStop()
    master.feed(b"\x01")
    master._pdStreamTimerCallback()
    assert master._pdTable.rows == [] and not master.samples.empty()


# --- against a real timer -------------------------------------------------------------------------

def first_tick(master):
    """The stop waits only a quarter of a second for a first sample: a starved timer ticks first."""
    end = time.monotonic() + 30
    while len(master._pdTable.rows) == 0 and time.monotonic() < end:
        time.sleep(0.01)


def test_timed_stream_on_its_timer(master, tmp_path):
    path = tmp_path / "s.txt"
    n = iter(range(1000))
    master.pdIn = lambda: bytes([next(n) % 256])
    master.streamProcessDataStart(1, str(path), 10, timedSampling=True)
    assert master._pdTimer.is_alive()
    first_tick(master)
    table = master.streamProcessDataStop(maxNumber=5)
    assert len(table.rows) == 5 and master._pdTimer is None
    times = [r[0] for r in table.rows]
    assert times == sorted(times)
    assert len(read_text(path).split("\r\n")) == 1 + 5 + 1


def test_hardware_stream_on_its_timer(master):
    master.feed(*[bytes([i]) for i in range(7)])
    master.streamProcessDataStart(1, None, 100)
    timer = master._pdTimer
    first_tick(master)
    table = master.streamProcessDataStop(maxNumber=7)
    assert [r[1] for r in table.rows] == [bytes([i]) for i in range(7)]
    timer.join(2)
    assert not timer.is_alive()
    times = [r[0] for r in table.rows]
    assert all(b - a == datetime.timedelta(milliseconds=100) for a, b in zip(times, times[1:]))


def test_drain_waits_for_a_running_tick_on_a_shared_transport_lock(master):
    # masters on a shared transport read their stream under the base driver's lock
    master._commThreadLock = threading.Lock()
    inside, release = threading.Event(), threading.Event()
    busy, overlaps = [0], []
    hasData = master._hasData

    def slow_poll():
        busy[0] += 1
        overlaps.append(busy[0])
        if not inside.is_set():
            inside.set()
            release.wait(5)
        busy[0] -= 1
        return hasData()
    master._hasData = slow_poll
    master.feed(b"\x01")
    master.streamProcessDataStart(1, None, 100)
    assert inside.wait(5)  # a tick is polling the master
    stopper = threading.Thread(target=master.streamProcessDataStop)
    stopper.start()
    time.sleep(0.2)
    release.set()
    stopper.join(5)
    assert not stopper.is_alive() and max(overlaps) == 1
    assert len(master._pdTable.rows) == 1 and master._pdTimer is None
