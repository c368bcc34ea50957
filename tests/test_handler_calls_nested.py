"""A signal handler's call of the library that runs inside a call of the main thread: it is refused
where it would take a lock that call holds, and it does not inherit what that call set for its own
steps (a stop that skips its final drain, a clean-up that waits for no answer's rest)."""

import signal
import threading
import time

import pytest

from netns import in_netns
from peers.balluff_web import FakeBalluffWeb
from peers.ruz_master import Device, FakeRuzMaster
from ruz_eth_support import base_driver, ruz_env  # noqa: F401 - fixture
from sim_doubles import base, framework  # noqa: F401 - fixtures
from usb_setup import make_fake, ruz  # noqa: F401 - fixtures
from orvelle.base import _Kestrine as K

A = "127.0.0.2"
REENTRY = ("Lock already held by this thread: an event callback must not call operations of its own master "
           "that take the master's lock")


def main_only():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")


class Handler:
    """SIGUSR1's handler runs `call()` once, on the main thread, and keeps what it returned or
    raised. `send_after(t)` sends the signal from another thread `t` seconds from now."""

    def __init__(self, call):
        self.call, self.outcomes = call, []
        self.main = threading.get_ident()

    def __call__(self, signum, frame):
        try:
            self.outcomes.append(("returned", self.call()))
        except Exception as e:  # what the handler's call raised, kept for the test
            self.outcomes.append((type(e).__name__, str(e)))

    def send_after(self, seconds):
        t = threading.Timer(seconds, signal.pthread_kill, (self.main, signal.SIGUSR1))
        t.start()
        return t

    def __enter__(self):
        self.old = signal.signal(signal.SIGUSR1, self)
        return self

    def __exit__(self, *exc):
        signal.signal(signal.SIGUSR1, self.old)


def ruz_peer(kind, devices):
    if kind == "ruz":
        return FakeRuzMaster(A, devices=devices), None
    return (FakeRuzMaster(A, devices=devices, vendorId=888, deviceId=5328962),
            FakeBalluffWeb(2016, host=A, port=80).start())


# --- item: a handler's stream read inside the main thread's request ----------------------------------

@pytest.mark.parametrize("kind", ["ruz", "balluff"])
@in_netns(aliases=2)
def test_a_handlers_stream_read_inside_a_request_is_refused_as_its_read_is(ruz_env, kind):
    # The master answers in 0.2 s; a signal handler runs 0.05 s into the main thread's read of
    # port 2, which holds the socket's lock the masters share, and calls the library once that
    # read's answer has come. Its readStreamProcessData() is refused as its read() is, and the
    # main read gets its answer (before: the handler's call ran its own receive inside the read's
    # and took the read's answer for the stream; the read failed TimeoutError).
    main_only()
    drv = base_driver(timeout=1.0, receiveRetries=2)
    fa, web = ruz_peer(kind, {1: Device(pdIn=b"\x12\x34"), 2: Device(params={(24, 0): b"two"})})
    try:
        with fa:
            m = drv.connect(A)
            m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
            fa.delay = 0.2
            for call in (m.readStreamProcessData, lambda: m.read(1, 24)):
                # the handler starts its call once the read's answer waits at the socket
                with Handler(lambda: (time.sleep(0.3), call())[1]) as h:
                    sent = len(fa.received)
                    timer = h.send_after(0.05)
                    assert bytes(m.read(2, 24)) == b"two"
                    timer.join()
                    time.sleep(0.01)  # a signal still on its way is taken here
                assert h.outcomes == [("DriverException", REENTRY)]
                assert [r[0] for r in fa.received[sent:] if r[0] == 0x02] == [0x02]  # sent once
            fa.delay = 0
            assert m.readStreamProcessData() >= 0  # the host's own call outside is let through
            m.streamProcessDataStop()
            m.disconnect()
    finally:
        drv.close()
        if web:
            web.stop()


# --- rules a call sets for its own steps, met by a handler's call on the same thread ----------------

@pytest.fixture
def two_sims(base, framework):
    """Master "sim" and master "b" of the simulation base driver, both connected."""
    a = base.getSimMasterDrivers("sim")
    a.connect()
    b = base.createSimMasterDriver("b", 4)
    b.connect()
    return a, b


def on_line(logger, text, action):
    """`action()` runs once when `logger` is asked for an info line that starts with `text`."""
    info = logger.info

    def hooked(msg, *args):
        info(msg, *args)
        if (msg % args if args else msg).startswith(text) and not hooked.done:
            hooked.done = True
            action()
    hooked.done = False
    logger.info = hooked


def test_a_handlers_stream_stop_inside_an_interrupted_stop_keeps_its_final_read(framework, two_sims):
    # Master a's disconnect stops a's stream; its stop telegram is interrupted (Ctrl-C), so a's
    # stream ends without its final read. A signal handler that runs inside that end stops b's
    # stream, whose collector took nothing so far: b's stop reads what waits, as it would on its
    # own (before: it skipped its final read too, and b's table came back empty).
    main_only()
    a, b = two_sims
    b._pdStreamTimerCallback = lambda: None  # b's samples wait for its stop's final read
    b.streamProcessDataStart(1, sampleTimeMs=20, timedSampling=False)
    a.streamProcessDataStart(1, sampleTimeMs=20, timedSampling=False)
    deadline = time.monotonic() + 10
    while b._pdStreamData.qsize() < 3 and time.monotonic() < deadline:
        time.sleep(0.01)

    def interrupted():
        raise KeyboardInterrupt
    a.streamProcessDataStopCmd = interrupted
    with Handler(lambda: len(b.streamProcessDataStop().rows)) as h:
        on_line(framework._logger, "Stopped PD stream timer: sim", lambda: signal.raise_signal(signal.SIGUSR1))
        with pytest.raises(KeyboardInterrupt):
            a.disconnect()
    assert not a.isStreamingActive() and not b.isStreamingActive()
    assert len(h.outcomes) == 1 and h.outcomes[0][0] == "returned" and h.outcomes[0][1] >= 3, h.outcomes


def interrupt_in(seconds):
    """Ctrl-C for the main thread `seconds` from now (its handler runs there)."""
    t = threading.Timer(seconds, signal.pthread_kill, (threading.get_ident(), signal.SIGINT))
    t.start()
    return t


def hook_port_close(monkeypatch, device, action):
    """`action()` runs once inside the close of the next port object opened on `device`."""
    import serial

    class Hooked(serial.Serial):
        def close(self):
            if self.port == device and not Hooked.done:
                Hooked.done = True
                action()
            super().close()
    Hooked.done = False
    monkeypatch.setattr(serial, "Serial", Hooked)


@pytest.fixture
def usb_base(ruz):
    return K.RuzUsbSerialBaseDriver()


def test_a_handlers_request_inside_an_interrupted_connects_clean_up_reads_its_own_owed_answer_whole(
        ruz, usb_base, make_fake, monkeypatch):
    # Master b's read ends with Ctrl-C before its answer came. Then master a's connect meets
    # Ctrl-C, and a signal handler that runs inside the close of a's port (the clean-up of that
    # interrupted connect, which waits for no begun answer's rest) reads b; b's owed answer comes
    # meanwhile, its second half 0.3 s after the first. b's read waits for the rest and drops the
    # owed answer whole, as on its own (before: it inherited the clean-up's rule and dropped the
    # first half as a cut telegram).
    from peers.ruz_usb_master import FakeDevice
    main_only()
    opts = {"timeout": 3.0, "receiveRetries": 1, "activatePorts": "off", "eventCollectionSize": 0}
    fb = make_fake(serial="RUZ0002", devices={0: FakeDevice()})
    fa = make_fake(serial="RUZ0001", devices={0: FakeDevice()})
    base = usb_base
    b = base.connect(fb.device, opts)
    answer, owed = fb._answer, []

    def cut(code, port, data, req):
        out = answer(code, port, data, req)
        if code == 0x02 and data[0] == 23 and not owed:
            owed.append(out)  # sent by the handler
            return None
        return out
    fb._answer = cut
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        t = interrupt_in(0.2)
        with pytest.raises(KeyboardInterrupt):
            b.read(0, 23)
            time.sleep(5)  # the Ctrl-C that a read which returned did not meet
        t.join()
        fa.silent = True
        hook_port_close(monkeypatch, fa.device, lambda: signal.raise_signal(signal.SIGUSR1))

        def read_b():
            fb.send_now(owed[0][:4])
            threading.Timer(0.3, fb.send_now, (owed[0][4:],)).start()
            return bytes(b.read(0, 24))
        with Handler(read_b) as h:
            t = interrupt_in(0.2)
            with pytest.raises(KeyboardInterrupt):
                base.connect(fa.device, opts)
            t.join()
    finally:
        signal.signal(signal.SIGINT, old)
    assert h.outcomes == [("returned", b"ident24")]
    trace = ruz.host._logger.texts("debugSendRecv")
    assert "RUZ-USB %s: drop %s" % (fb.device, owed[0]) in trace, "\n".join(t for t in trace if fb.device in t)
