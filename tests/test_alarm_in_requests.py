"""The host's alarm (a signal handler that raises) while a request waits for its master's answer:
its exception reaches the caller as a Ctrl-C does, never taken for the link's own time-out or a
lost port."""

import contextlib
import signal
import threading
import time

import pytest

from netns import in_netns
from ruz_eth_support import base_driver, ruz_env  # noqa: F401 (fixture)
from usb_setup import make_fake, ruz  # noqa: F401 (fixtures)
from orvelle.base import _Kestrine as K


@pytest.fixture
def alarm():
    """`with alarm(raised):` arms the host's alarm around a call: its handler raises
    `raised("alarm")` after `after` seconds. It raises only inside the block, which the caller
    puts inside its `pytest.raises`: a starved process may run the handler late (frozen right
    after the arming, or past the call's end), and its exception must never escape the test."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    old = signal.getsignal(signal.SIGALRM)
    live = []

    @contextlib.contextmanager
    def arm(raised, after=0.1):
        def handler(signum, frame):
            if live:
                raise raised("alarm")
        signal.signal(signal.SIGALRM, handler)
        live.append(True)
        try:
            signal.setitimer(signal.ITIMER_REAL, after)
            yield
        finally:
            live.clear()
            signal.setitimer(signal.ITIMER_REAL, 0)
    yield arm
    live.clear()
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


@in_netns(aliases=3)
@pytest.mark.parametrize("call", ["disconnect", "read"])
@pytest.mark.parametrize("raised", [TimeoutError, KeyboardInterrupt])
def test_an_alarm_in_a_ruz_eth_request(ruz_env, alarm, call, raised):
    # The master answers 0.5 s late, the alarm comes 0.1 s into the wait (before: a TimeoutError
    # counted as the socket's time-out and the request was sent again).
    from peers.ruz_master import Device, FakeRuzMaster
    drv = base_driver(timeout=1.0)
    with FakeRuzMaster("127.0.0.2", devices={1: Device()}) as fake:
        a = drv.connect("127.0.0.2")
        fake.delay = 0.5
        try:
            with pytest.raises(raised, match="alarm"), alarm(raised):
                if call == "disconnect":
                    a.disconnect()
                else:
                    a.read(1, 0x10, 0)
        finally:
            fake.delay = 0
            if a.connected():
                a.disconnect()
            drv.close()


@pytest.mark.parametrize("call", ["disconnect with a stream", "read"])
@pytest.mark.parametrize("raised", [TimeoutError, KeyboardInterrupt])
def test_an_alarm_in_a_ruz_usb_request(make_fake, alarm, call, raised):
    # pyserial wraps the handler's TimeoutError in SerialException("read failed: alarm") (before:
    # the read raised the wrapper, a disconnect's stream stop logged it and returned None).
    from peers.ruz_usb_master import FakeDevice
    fake = make_fake(serial="RUZ0001", devices={1: FakeDevice(pdIn=b"\x12\x34")})
    base = K.RuzUsbSerialBaseDriver()
    a = base.connect(fake.device, {"eventCollectionSize": 0, "timeout": 0.8, "receiveRetries": 1,
                                   "activatePorts": "off"})
    if call != "read":
        a.streamProcessDataStart(1, sampleTimeMs=100, timedSampling=False)
    fake.silent = True
    try:
        with pytest.raises(raised, match="alarm"), alarm(raised):
            if call != "read":
                a.disconnect()
            else:
                a.read(1, 0x10, 0)
    finally:
        fake.silent = False
        base.close()


@in_netns(aliases=3)
@pytest.mark.parametrize("where", ["in the except block", "after it"])
def test_stale_handler_mark_in_a_ruz_eth_requests_time_out(ruz_env, where):
    # The host's alarm ends a read (its TimeoutError is marked as the handler's). Then, while the
    # host handles it or after, a read that the silent master never answers should end as every
    # unanswered read does, never by raising the old alarm again.
    from peers.ruz_master import Device, FakeRuzMaster
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    drv = base_driver(timeout=0.3)
    with FakeRuzMaster("127.0.0.2", devices={1: Device()}) as fake:
        a = drv.connect("127.0.0.2")
        fake.delay = 0.5

        def alarm(signum, frame):
            raise TimeoutError("alarm")
        old = signal.signal(signal.SIGALRM, alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        first = second = None

        def silent_read():
            fake.delay, fake.silent = 0, True
            try:
                a.read(1, 0x10, 0)
                return None
            except BaseException as e:  # noqa: BLE001
                return e
            finally:
                fake.silent = False
        try:
            a.read(1, 0x10, 0)
        except TimeoutError as e:
            first = e
            if where == "in the except block":
                second = silent_read()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
        if where == "after it":
            second = silent_read()
        time.sleep(1.0)
        drv.close()
    assert first is not None and str(first) == "alarm"
    assert second is not None and second is not first, f"the unanswered read raised the old alarm again: {second!r}"
    assert not isinstance(second, TimeoutError) or str(second) != "alarm", repr(second)
