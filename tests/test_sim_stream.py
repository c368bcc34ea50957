"""The process data generator of the simulated master: start command choices and refusals, the
sample queue, the end marker, and how the generator ends."""

import threading
import time

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from sim_doubles import base, framework, plug, sim, sim_threads  # noqa: F401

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
    table = sim.streamProcessDataStop(2, maxNumber=5)
    values = [row[-1] for row in table.rows]
    assert len(values) >= 5 and values == [bytes([i]) for i in range(len(values))]
    assert sim._pdStreamTimer is None and not sim.isStreamingActive()

    sim.streamProcessDataStart(2, None, 20)  # a disconnect stops a running stream
    sim.disconnect()
    assert sim._pdStreamTimer is None and not sim.isStreamingActive()
    assert "sim: Disconnecting while streaming active. Stopping it." in framework._logger.texts("WARNING")
