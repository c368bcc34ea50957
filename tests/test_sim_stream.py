"""The process data generator of the simulated master: start command choices and refusals, the
sample queue, the end marker, and how the generator ends."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from sim_doubles import base, framework, plug, sim, sim_threads  # noqa: F401
from stream_doubles import PdHost, SlowDecoder, ends_in_time

ZERO = bytearray(b"\x00")


def drain(m):
    items = []
    while m._hasData()[0]:
        items.append(m.parseStreamProcessDataCmd(None, False))
    return items


class Counting:
    """Process data input that counts up at every read: samples show order and gaps."""

    def __init__(self, drv, delay=0.0):
        self.n = 0
        self.delay = delay
        drv.readProcessData = self.read

    def read(self):
        if self.delay:
            time.sleep(self.delay)
        self.n += 1
        return self.n.to_bytes(4, "big")


def test_streaming_spec(sim):
    spec = sim.getStreamingSpec()
    assert spec == (1, 10, 2550, 0.5) and [type(v) for v in spec] == [int, int, int, float]


@pytest.mark.parametrize("ms, timed, result", [
    (0, None, (1, 0)), (-3, None, (1, 0)),
    (5, None, (-1, 5.0)), (0.6, None, (-1, 0.5)), (3000, None, (-1, 3000.0)), (9.99, None, (-1, 9.9)),
    (5, True, (-1, 5.0)), (100, True, (-1, 100.0)),
])
def test_start_without_generator(sim, ms, timed, result):
    assert sim.streamProcessDataStartCmd(2, ms, timed) == result
    assert sim._pdStreamTimer is None and sim._pdPort is None and sim._pdStreamData is None


@pytest.mark.parametrize("ms, timed, text", [
    (0.2, None, "Too low sample time (min. is 10 ms, hw=True): sim"),
    (70000, None, "Too high sample time (max. is 60000.0 ms, hw=False): sim"),
    (0.3, True, "Too low sample time (min. is 0.5 ms, hw=False): sim"),
    (3000, False, "Too high sample time (max. is 2550 ms, hw=True): sim"),
    (9, False, "Too low sample time (min. is 10 ms, hw=True): sim"),
])
def test_start_refused(sim, ms, timed, text):
    with pytest.raises(M.DriverException) as ei:
        sim.streamProcessDataStartCmd(2, ms, timed)
    assert str(ei.value) == text and sim._pdStreamTimer is None


@pytest.mark.parametrize("ms, timed, true_ms", [(100, None, 100), (10, False, 10), (2550, None, 2550),
                                                 (12.7, None, 12)])
def test_start_generator(sim, framework, ms, timed, true_ms):
    assert sim.streamProcessDataStartCmd(2, ms, timed) == (0, true_ms)
    timer = sim._pdStreamTimer
    assert timer.name == "StreamPD (Sim: sim port 2)" and timer.interval == true_ms / 1000
    assert timer._logger is framework._logger and timer.is_alive() and sim._pdPort == 2
    assert sim.streamProcessDataStartCmd(5) == (2, 0)
    sim.streamProcessDataStopCmd()
    assert not timer.is_alive() and sim._pdStreamTimer is None and sim._pdPort is None
    assert drain(sim)[-1] is None and sim._hasData() == (False, None)


def test_generator_for_a_bounded_time(sim):
    drv, _ = plug(sim, 3)
    counting = Counting(drv)
    assert sim.streamProcessDataStartCmd(3, 20) == (0, 20)
    time.sleep(0.5)
    sim.streamProcessDataStopCmd()
    items = drain(sim)
    samples = items[:-1]
    assert items[-1] is None and None not in samples
    assert [int.from_bytes(s, "big") for s in samples] == list(range(1, counting.n + 1))  # in order, none lost
    assert 3 <= len(samples) <= 0.5 / 0.020 + 2
    time.sleep(0.05)
    assert counting.n == len(samples) and sim._hasData() == (False, None)
    with pytest.raises(Exception) as ei:
        sim.parseStreamProcessDataCmd(None, True)
    assert type(ei.value).__name__ == "Empty"


def test_stream_of_a_port_without_device(sim):
    sim.streamProcessDataStartCmd(7, 10)
    time.sleep(0.06)
    sim.streamProcessDataStopCmd()
    items = drain(sim)
    assert items[-1] is None and len(items) >= 2 and all(i == ZERO for i in items[:-1])


def test_stop_waits_for_a_running_tick(sim):
    drv, _ = plug(sim, 1)
    counting = Counting(drv, delay=0.05)  # every tick outlasts the 10 ms period
    sim.streamProcessDataStartCmd(1, 10)
    time.sleep(0.08)
    sim.streamProcessDataStopCmd()
    reads = counting.n
    time.sleep(0.1)
    items = drain(sim)
    assert items[-1] is None and len(items) - 1 == reads == counting.n  # nothing behind the marker


def test_stop_from_the_generator_thread(sim):
    drv, _ = plug(sim, 1)
    done = threading.Event()

    def read():
        sim.streamProcessDataStopCmd()
        done.set()
        return b"last"

    drv.readProcessData = read
    sim.streamProcessDataStartCmd(1, 10)
    assert done.wait(2)
    for t in sim_threads():
        t.join(2)
    # the sample read for a stream that ended meanwhile is dropped: nothing behind the end marker
    assert sim._pdStreamTimer is None and drain(sim) == [None]


def test_tick_outlasting_the_stop_lands_nothing_behind_the_marker(sim):
    drv, _ = plug(sim, 1)
    reading = threading.Event()

    def slow():
        reading.set()
        time.sleep(2.5)  # longer than the stop waits for a running tick
        return b"late"

    drv.readProcessData = slow
    sim.streamProcessDataStartCmd(1, 10)
    assert reading.wait(2)
    sim.streamProcessDataStopCmd()
    for t in sim_threads():
        t.join(5)
    assert drain(sim) == [None]


def test_stop_on_an_idle_master(sim):
    sim.streamProcessDataStopCmd()
    assert sim._pdStreamData is None
    with pytest.raises(AttributeError):
        sim._hasData()


def test_a_failing_tick_ends_the_generator_and_is_logged(sim, framework):
    drv, _ = plug(sim, 1)
    drv.pdIn = []  # "Process data in is not available."
    assert sim.streamProcessDataStartCmd(1, 10) == (0, 10)
    timer = sim._pdStreamTimer
    timer.join(2)
    assert not timer.is_alive() and sim._pdStreamTimer is timer  # still to be stopped
    assert framework._logger.texts("ERROR") == [
        "StreamPD (Sim: sim port 1): process data generator stopped: "
        "DriverException: Process data in is not available."]
    assert sim.streamProcessDataStartCmd(2) == (2, 0)
    sim.streamProcessDataStopCmd()
    assert drain(sim) == [None] and sim._pdStreamTimer is None
    assert sim.streamProcessDataStartCmd(1, 10)[0] == 0  # a new start works
    sim.streamProcessDataStopCmd()


def test_start_without_host_object(sim, monkeypatch):
    plug(sim, 1)
    with monkeypatch.context() as mp:
        mp.setattr(M.CommonDriverManager, "zoru", None)
        assert sim.streamProcessDataStartCmd(1, 10) == (0, 10)
        assert sim._pdStreamTimer._logger is None and sim._pdPort == 1
        time.sleep(0.05)
        sim.streamProcessDataStopCmd()
    assert drain(sim)[-1] is None


def test_a_failing_timer_changes_nothing(sim, monkeypatch):
    sim.streamProcessDataStartCmd(1, 10)
    sim.streamProcessDataStopCmd()
    old_queue = sim._pdStreamData

    def broken(*args):
        raise RuntimeError("no threads")

    with monkeypatch.context() as mp, pytest.raises(RuntimeError, match="no threads"):
        mp.setattr(M, "RepeatTimer", broken)
        sim.streamProcessDataStartCmd(2, 10)
    assert sim._pdPort is None and sim._pdStreamData is old_queue and sim._pdStreamTimer is None


def test_generator_reads_through_the_object(sim):
    seen = []
    sim.readProcessData = lambda ports, stat, noLock=False: seen.append((ports, stat)) or b"r"
    sim.streamProcessDataStartCmd(4, 10)
    time.sleep(0.05)
    sim.streamProcessDataStopCmd()
    assert seen and set(seen) == {(4, None)} and drain(sim)[0] == b"r"


def test_disconnect_ends_a_running_stream(sim):
    sim.streamProcessDataStartCmd(4, 10)
    sim._pdTimer = object()  # the framework's own stream timer of this stream
    stops = []
    sim.streamProcessDataStop = lambda port=None, maxNumber=0, maxDurationSecs=0: (
        stops.append(port), sim.streamProcessDataStopCmd(), setattr(sim, "_pdTimer", None))
    sim.disconnect()
    assert stops == [None] and sim._pdStreamTimer is None and sim_threads() == []


def test_removing_the_master_ends_its_generator(base):
    m = base.getSimMasterDrivers("sim")
    m.connect()
    K.SimMasterCore.streamProcessDataStartCmd(m, 2, 10)
    m.disconnect()  # the generator was not started through a stream: it keeps running
    assert m._pdStreamTimer.is_alive()
    base.removeSimMasterDriver("sim")
    for t in sim_threads():
        t.join(2)
    assert sim_threads() == [] and drain(m)[-1] is None


def test_stream_through_the_master_driver(sim, framework):
    drv, _ = plug(sim, 2)
    drv.pdIn = [bytes([i]) for i in range(100)]
    sim.streamProcessDataStart(2, None, 20)
    assert sim.isStreamingActive(2) and sim._pdStreamTimer.name == "StreamPD (Sim: sim port 2)"
    assert wait_for(lambda: len(sim._pdTable.rows) > 0, 30)  # the stop's own wait for a first sample is short
    table = sim.streamProcessDataStop(2, maxNumber=5)
    values = [row[-1] for row in table.rows]
    assert len(values) >= 5 and values == [bytes([i]) for i in range(len(values))]
    assert sim._pdStreamTimer is None and not sim.isStreamingActive()

    sim.streamProcessDataStart(2, None, 20)  # a disconnect stops a running stream
    sim.disconnect()
    assert sim._pdStreamTimer is None and not sim.isStreamingActive()
    assert "sim: Disconnecting while streaming active. Stopping it." in framework._logger.texts("WARNING")


# --- the stream file through the whole stream ------------------------------------------------------

RECORDING = b"time\tPD (hex)\r\n12:00:00\t01\r\n"


def wait_for(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def stream_is_idle(sim):
    return sim.isStreamingActive() is None and sim._pdFile is None and not sim._threadLock.locked()


@pytest.mark.parametrize("name", [5, True, 3.5, bytearray(b"x")])
def test_file_name_of_another_type_is_refused_before_anything_opens(sim, tmp_path, name):
    # an int is a file descriptor to open(): it would be written into and closed
    fd = os.open(tmp_path / "other.txt", os.O_RDWR | os.O_CREAT)
    try:
        with pytest.raises(TypeError, match="^filename must be str, bytes or os.PathLike, not "):
            sim.streamProcessDataStart(1, name, 20)
        assert os.fstat(fd) and os.path.getsize(tmp_path / "other.txt") == 0
    finally:
        os.close(fd)
    assert stream_is_idle(sim) and sim._pdStreamTimer is None


@pytest.mark.parametrize("ms, timed, text", [
    (70000, None, "Too high sample time (max. is 60000.0 ms, hw=False): sim"),
    (3000, False, "Too high sample time (max. is 2550 ms, hw=True): sim"),
    (0.2, None, "Too low sample time (min. is 10 ms, hw=True): sim"),
])
def test_refused_start_leaves_the_file_alone(sim, tmp_path, ms, timed, text):
    old, new = tmp_path / "old.txt", tmp_path / "new.txt"
    old.write_bytes(RECORDING)
    for path, append in [(old, False), (old, True), (new, False)]:
        with pytest.raises(M.DriverException) as ei:
            sim.streamProcessDataStart(1, str(path), ms, timed, append=append)
        assert str(ei.value) == text
        assert stream_is_idle(sim) and sim._pdStreamTimer is None
    assert old.read_bytes() == RECORDING and not new.exists()


def file_rows(path):
    lines = path.read_bytes().decode("utf-8").split("\r\n")
    assert lines[-1] == ""
    return [line.split("\t") for line in lines[:-1]]


@pytest.mark.parametrize("name, ms, timed", [
    (str, 5, None), (os.fsencode, 5, None), (lambda p: p, 5, None),  # timed reading
    (str, 10, False),  # the master's own stream
])
def test_stream_file_and_table_agree(sim, framework, tmp_path, name, ms, timed):
    # the host's decoder gives a row of another length for every fifth sample: the table refuses
    # it, and the file takes no line for it either
    framework._logger._logLevel = 3
    drv, _ = plug(sim, 2)
    drv.pdIn = [bytes([i, 255 - i]) for i in range(1, 200)]

    def decode(pd):
        row = {"a": pd[0], "b": pd[1]}
        if pd[0] % 5 == 0:
            row["c"] = 0
        return row
    host = PdHost({"type": "RecordT", "record": {"a": {"type": "UIntegerT"}, "b": {"type": "UIntegerT"}}},
                  decode=decode)
    path = tmp_path / "rec.txt"
    sim.streamProcessDataStart(2, name(path), ms, timed, zoru=host, format="%H:%M:%S.%f")
    assert wait_for(lambda: len(sim._pdTable.rows) >= 12)
    table = sim.streamProcessDataStop()
    assert stream_is_idle(sim)
    lines = file_rows(path)
    assert lines[0] == ["time", "a (UIntegerT)", "b (UIntegerT)"]
    assert lines[1:] == [[t.strftime("%H:%M:%S.%f"), str(a), str(b)] for t, a, b in table.rows]
    # every value but the multiples of 5, from 1 on, as many as the table holds
    assert [a for _, a, _ in table.rows] == [i for i in range(1, 2 * len(lines) + 5) if i % 5][:len(lines) - 1]
    refused = "Row has incorrect number of values"
    if timed is None:  # a tick reads one sample, and reports its error
        assert framework._logger.texts("ERROR")[0].startswith("PD stream callback error: sim: " + refused)
    else:  # the sample is left out, and the stream is read on
        assert framework._logger.texts("ERROR") == []
        dropped = [w for w in framework._logger.texts("WARNING") if "dropped" in w]
        assert dropped and all(w.startswith("sim: PD stream sample dropped: " + refused) for w in dropped)


@pytest.mark.parametrize("fmt", ["", "x" * 2000])
def test_full_disk(sim, framework, fmt):
    # short lines wait in the file's buffers until the stop closes the file; lines of some 2 kB
    # fill them after a few samples, and a tick's write fails
    framework._logger._logLevel = 3
    drv, _ = plug(sim, 2)
    drv.pdIn = [bytes([i % 256]) for i in range(1000)]
    sim.streamProcessDataStart(2, "/dev/full", 10, format=fmt)
    assert wait_for(lambda: framework._logger.texts("ERROR") if fmt else len(sim._pdTable.rows) >= 3)
    table = sim.streamProcessDataStop()
    assert stream_is_idle(sim) and table is sim._pdTable and len(table.rows) > 0
    full = ": [Errno 28] No space left on device"
    assert set(framework._logger.texts("ERROR")) == ({"PD stream callback error: sim" + full} if fmt else set())
    # what the stop could not write: warnings naming the file, never an error of the stop
    warnings = [w for w in framework._logger.texts("WARNING") if "PD stream file" in w]
    assert all(w.startswith("sim: PD stream file /dev/full ") and w.endswith(full) for w in warnings)
    if not fmt:
        assert warnings == ["sim: PD stream file /dev/full could not be closed, its last lines may be missing" + full]
    # the table holds the samples read, in order, apart from those whose lines the file refused
    values = [row[1][0] for row in table.rows]
    assert values == sorted(values) and values[0] == 0


# --- a host decoder slower than the stream ---------------------------------------------------------

@pytest.mark.parametrize("timed", [False, True])
@pytest.mark.parametrize("how", ["stop", "close"])
def test_slow_decoder_never_keeps_a_stop_or_close(base, sim, framework, timed, how):
    drv, _ = plug(sim, 2)
    drv.pdIn = [bytes([i]) for i in range(256)]
    host = SlowDecoder(0.05)
    sim.streamProcessDataStart(2, None, 20, timedSampling=timed, zoru=host)
    time.sleep(0.4)  # a backlog builds up
    assert wait_for(lambda: host.decoded >= 5, 60)
    ended, result = ends_in_time(host, sim.streamProcessDataStop if how == "stop" else base.close)
    assert ended and sim._pdTimer is None and sim._pdStreamTimer is None
    if how == "stop":
        # what was read is all there, in order
        values = [row[1] for row in result[0].rows]
        assert len(values) >= 5 and values == list(range(values[0], values[0] + len(values)))
    for t in sim_threads():
        t.join(5)
    assert sim_threads() == []
    # a tick that waited for the lock while the stream was being stopped ended quietly
    assert framework._logger.texts("ERROR") == []


@pytest.mark.parametrize("how", ["stop", "close"])
def test_a_tick_waiting_for_a_stop_ends_quietly(base, sim, framework, how):
    # the stop holds the master's lock for over a second (it waits for a generator tick whose read
    # is slow), so that a tick of the stream timer waits for that lock longer than it may
    drv, _ = plug(sim, 2)
    reads = Counting(drv)
    sim.streamProcessDataStart(2, None, 20, timedSampling=False)
    time.sleep(0.3)
    reads.delay = 1.5
    time.sleep(0.1)
    if how == "stop":
        sim.streamProcessDataStop()
    else:
        base.close()
    for t in sim_threads():
        t.join(5)
    assert sim._pdTimer is None and sim_threads() == []
    assert framework._logger.texts("ERROR") == []


# --- Ctrl-C at the end of a stop ---------------------------------------------------------------------

def test_interrupt_at_the_end_of_a_stop_reaches_the_caller():
    # in a process of its own: the script sends the interrupt to its main thread
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stop_interrupt.py")
    p = subprocess.run([sys.executable, script, "3"], capture_output=True, text=True, timeout=120,
                       cwd=os.path.dirname(script))
    results = [line[7:] for line in p.stdout.splitlines() if line.startswith("RESULT ")]
    assert p.returncode == 0 and results, p.stdout + p.stderr
    assert json.loads(results[-1]) == [{"outcome": "interrupted", "stderr": ""}] * 3
