"""Process data streams of a RUZ USB master against a host whose decoder is slower than the
stream, over a fake master on a pseudo-terminal."""

import time

import pytest

from peers.ruz_usb_master import FakeDevice
from stream_doubles import PdHost, SlowDecoder, ends_in_time
from usb_setup import QUICK, base, make_fake, ruz  # noqa: F401 (fixtures)

OFF = dict(QUICK, activatePorts="off")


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
    time.sleep(0.4)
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
    time.sleep(0.5)
    rows = len(master._pdTable.rows)
    table = master.streamProcessDataStop()
    # the ticks read on past a refused sample, and the stop returns the table
    assert rows >= 10 and host.refused >= 5
    assert len(table.rows) == host.good and {r[1] for r in table.rows} == {0x12}
    dropped = ruz.host._logger.texts("warning")
    assert dropped.count(master.address + ": PD stream sample dropped: bad sample") == host.refused
