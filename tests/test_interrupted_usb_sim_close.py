"""Ctrl-C (or a signal handler's error) in a simulated or RUZ USB base driver's close, just after a
master's disconnect stopped its event timer: the master is left whole (connected, registered, its
event timer running) or closed (disconnected, unregistered, no timer), never in between, and a
later close ends what was left."""

import signal
import threading

import pytest

from event_doubles import EventZoru
from sim_doubles import base, framework  # noqa: F401 - fixtures
from usb_setup import make_fake, ruz  # noqa: F401 - fixtures
from orvelle.base import _Kestrine as K

reg = K.DoriDeruRivido.commonDrivers


def handler(signum, frame):
    raise TimeoutError("alarm")


SIGNALS = {KeyboardInterrupt: (signal.SIGINT, signal.default_int_handler), TimeoutError: (signal.SIGUSR1, handler)}


@pytest.fixture(params=[KeyboardInterrupt, TimeoutError], ids=["ctrl-c", "alarm"])
def signal_at_line(request):
    """`signal_at_line(logger, text)`: the signal comes once in the info line of `logger` that starts
    with `text`, once it is logged; its handler raises `raised` (the fixture's parameter)."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    signum, handle = SIGNALS[request.param]
    old = signal.signal(signum, handle)

    def arm(logger, text):
        info = logger.info

        def hooked(msg, *args):
            info(msg, *args)
            if (msg % args if args else msg).startswith(text) and not hooked.done:
                hooked.done = True
                signal.raise_signal(signum)
        hooked.done = False
        logger.info = hooked
    arm.raised = request.param
    yield arm
    signal.signal(signum, old)


def state(m):
    listed = reg.checkActiveMasterDriver(m.address) and reg.getActiveMasterDriver(m.address) is m
    timer = m._eventTimer is not None and m._eventTimer.is_alive()
    if m.connected() and listed and timer:
        return "whole"
    if not m.connected() and not listed and m._eventTimer is None:
        return "closed"
    return "connected=%s listed=%s timer=%s" % (m.connected(), listed, m._eventTimer)


def test_a_simulated_master(framework, base, signal_at_line):
    # (before: connected and registered with eventCheckPeriod set, but no event timer, 4 of 4)
    m = base.getSimMasterDrivers("sim")
    m.connect()
    m.setEventCallback(None, lambda *args: None, EventZoru())
    m.eventCheckPeriod = 0.05
    assert state(m) == "whole"
    signal_at_line(framework._logger, "Stopped event checking timer: sim")
    with pytest.raises(signal_at_line.raised):
        base.close()
    assert state(m) in ("whole", "closed")
    base.close()
    assert state(m) == "closed" and not reg.checkBaseDriverActive(K.SimBaseDriver)


def test_a_ruz_usb_master(ruz, make_fake, signal_at_line):
    # (before: as for the simulated master, 3 of 3; ifm USB masters have no events)
    fake = make_fake()
    base = K.RuzUsbSerialBaseDriver()
    m = base.connect(fake.device, {"eventCollectionSize": 10})
    m.eventCheckPeriod = m.getMinEventCheckPeriod()
    assert state(m) == "whole"
    signal_at_line(ruz.host._logger, "Stopped event checking timer: %s" % fake.device)
    with pytest.raises(signal_at_line.raised):
        base.close()
    assert state(m) in ("whole", "closed")
    base.close()
    assert state(m) == "closed" and not reg.checkBaseDriverActive(K.RuzUsbSerialBaseDriver)


# --- Ctrl-C in the port's own code once the close has closed it ------------------------------------

def ifm_master(monkeypatch, options=None):
    """A connected ifm USB master on a fake; returns (base, master, fake), the fake to be ended."""
    import serial.tools.list_ports
    import types
    from peers.ifm_master import DI, IOLINK, Device, IfmModel, Port, UsbIfmMaster
    fake = UsbIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)])).__enter__()
    listing = [types.SimpleNamespace(device=fake.device, name=fake.device.rsplit("/", 1)[-1], vid=0x2630,
                                     pid=0x1060, serial_number="A1B2C3", manufacturer=" ifm electronic gmbh ",
                                     description="ifm IO-Link USB Master", product="AL1060")]
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda *a, **k: list(listing))
    base = K.IfmUsbSerialBaseDriver()
    return base, base.connect(fake.device, dict({"timeout": 0.3}, **(options or {}))), fake


@pytest.mark.parametrize("kind", ["ruz usb", "ifm usb"])
@pytest.mark.parametrize("call", ["disconnect", "close"])
def test_ctrl_c_in_the_ports_code_after_its_close_is_raised(ruz, make_fake, monkeypatch, kind, call):
    # The port's own code that runs once the close closed it (pyserial's close run a second time
    # by the port object's finalizer when the close lets go of it) meets Ctrl-C: the disconnect or
    # close raises it (before: printed as "Exception ignored", and the call returned normally).
    import serial
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")

    class Port(serial.Serial):
        closes = 0

        def close(self):
            Port.closes += 1
            if Port.closes == 2:
                signal.raise_signal(signal.SIGINT)
            super().close()

        def flush(self):
            if Port.closes == 1:
                Port.closes += 1
                signal.raise_signal(signal.SIGINT)
            super().flush()
    monkeypatch.setattr(serial, "Serial", Port)
    if kind == "ruz usb":
        fake = make_fake()
        base = K.RuzUsbSerialBaseDriver()
        m = base.connect(fake.device, {"eventCollectionSize": 0})
    else:
        base, m, fake = ifm_master(monkeypatch)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            m.disconnect() if call == "disconnect" else base.close()
    finally:
        signal.signal(signal.SIGINT, old)
        if kind == "ifm usb":
            if base.isValid():
                base.close()
            fake.__exit__(None, None, None)
    assert not m.connected() and m.handle is None
