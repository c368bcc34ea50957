"""A Ctrl-C that lands while a USB master's port is being closed (disconnect, the base driver's
close, reconnect), on both USB master kinds: every descriptor of the port ends closed, none is
closed a second time later (when its number may belong to someone else), and the interrupt still
reaches the caller.

The interrupt is raised by a trace function at one line of pyserial's close after another (or at
one Python call of a forced removal or close after another): a signal's handler raises there just
the same, between two of its statements."""

import functools
import gc
import os
import signal
import sys
import threading
import time
import types

import pytest
import serial
from serial import serialposix

from orvelle.base import _Kestrine as K
from peers.ifm_master import DI, IOLINK, Device, IfmModel, Port, UsbIfmMaster
from usb_setup import REG, SETUP, base, make_fake, ruz  # noqa: F401 (fixtures)

CLOSE = serialposix.Serial.close.__code__
# one more than the statements of an open port's close: the last case is not interrupted
LINES = range(12)


class InterruptClose:
    """Raises KeyboardInterrupt before the line number `line` (counted from 0) that pyserial's
    close runs, in the first close that gets that far."""

    def __init__(self, line):
        self.line, self.fired = line, False

    def __enter__(self):
        self.old = sys.gettrace()
        sys.settrace(self._call)
        return self

    def __exit__(self, *exc):
        sys.settrace(self.old)

    def _call(self, frame, event, arg):
        if frame.f_code is not CLOSE or self.fired:
            return None
        seen = [0]

        def line(frame, event, arg):
            if event == "line" and not self.fired:
                if seen[0] == self.line:
                    self.fired = True
                    raise KeyboardInterrupt
                seen[0] += 1
            return line
        return line


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def descriptors(port):
    """The port's own descriptor and its pipes."""
    names = ("fd", "pipe_abort_read_r", "pipe_abort_read_w", "pipe_abort_write_r", "pipe_abort_write_w")
    return [getattr(port, n) for n in names]


def occupy(numbers):
    """Opens /dev/null under each of `numbers` that is free now, as another part of the program
    would get it; returns those numbers."""
    taken = []
    for n in numbers:
        try:
            os.fstat(n)
            continue
        except OSError:
            pass
        tmp = os.open(os.devnull, os.O_RDONLY)
        if tmp != n:
            os.dup2(tmp, n)
            os.close(tmp)
        taken.append(n)
    return taken

# A fresh port waits for a reply an earlier connection may owe, a whole exchange's reads: short
# ones, but each well over what a loaded machine keeps a process or the fake from running.
QUICK = {"timeout": 1.0, "receiveRetries": 2, "eventCollectionSize": 0}
IFM_QUICK = {"timeout": 1.0, "receiveRetries": 2}


def ifm_master(ruz, request):
    fake = UsbIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)])).start()
    ruz.ports.append(types.SimpleNamespace(
        device=fake.device, name=fake.device.rsplit("/", 1)[-1], vid=0x2630, pid=0x1060, serial_number="A1B2C3",
        manufacturer=" ifm electronic gmbh ", description="ifm IO-Link USB Master", product="AL1060"))

    def end():
        if REG.checkBaseDriverActive(K.IfmUsbSerialBaseDriver):
            REG.getBaseDriver(K.IfmUsbSerialBaseDriver).close()
        fake.stop()
    request.addfinalizer(end)
    base = K.IfmUsbSerialBaseDriver()
    return base, base.getMaster(fake.device, IFM_QUICK)


@pytest.fixture(params=["ruz", "ifm"])
def master(request, ruz, make_fake):
    """A master of either kind, made (port closed again) but not connected yet."""
    if request.param == "ruz":
        fake = make_fake()
        base = K.RuzUsbSerialBaseDriver()
        return base, base.getMaster(fake.device, QUICK)
    return ifm_master(ruz, request)


@pytest.fixture(autouse=True)
def collected():
    """Objects an earlier test left to the collector close their descriptors when it runs: not
    while a test counts this process's descriptors."""
    gc.collect()


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(repr(u.exc_value)))
    return seen


def interrupted(call, line):
    """Runs `call` with the interrupt armed; returns the interrupt (None when none came)."""
    with InterruptClose(line) as armed:
        try:
            call()
        except KeyboardInterrupt as e:
            assert armed.fired
            return e
    assert not armed.fired, "the interrupt did not reach the caller"
    return None


def settle(master, caught, numbers, baseline):
    """Frees the interrupt (`caught`, a list holding it, and with it what its frames hold), then
    checks that no descriptor of the port is left open and that none that was reused meanwhile
    was closed."""
    taken = occupy(numbers)
    caught.clear()
    gc.collect()
    try:
        for n in taken:
            assert os.readlink("/proc/self/fd/%d" % n) == os.devnull, "descriptor %d closed a second time" % n
    finally:
        for n in taken:
            try:
                os.close(n)
            except OSError:
                pass
    if master.handle is not None:
        master.handle.close()
    assert open_fds() == baseline


@pytest.mark.parametrize("line", LINES)
@pytest.mark.parametrize("how", ["disconnect", "base close"])
def test_interrupted_close_closes_every_descriptor_once(master, line, how, unraisable):
    base, m = master
    baseline = open_fds()
    m.connect(QUICK if isinstance(m, K.RuzUsbSerialMasterDriver) else IFM_QUICK)
    numbers = descriptors(m.handle)
    caught = [interrupted(m.disconnect if how == "disconnect" else base.close, line)]
    # the port is let go of whether the close was interrupted or not
    assert m.handle is None and not m.connected()
    settle(m, caught, numbers, baseline)
    assert unraisable == []
    # the master connects again afterwards
    if how == "disconnect":
        m.connect(QUICK if isinstance(m, K.RuzUsbSerialMasterDriver) else IFM_QUICK)
        assert m.connected()
        m.disconnect()


@pytest.mark.parametrize("line", LINES)
def test_interrupted_close_of_the_old_port_in_a_reconnect(ruz, base, make_fake, line, unraisable):
    fake = make_fake()
    baseline = open_fds()
    m = base.connect(fake.device, SETUP)
    old = m.handle
    numbers = descriptors(old)
    caught = [interrupted(lambda: m.reconnect({"activatePorts": "off"}), line)]
    if caught[0] is not None:
        # the interrupt is not swallowed: the reconnect ends there, the old port closed
        assert m.handle is old and not old.isOpen()
    del old
    settle(m, caught, numbers, baseline)
    assert unraisable == []


def test_interrupt_after_the_master_counts_as_disconnected(master, monkeypatch):
    # the interrupt lands in the framework's step that ends the connection state, before the
    # port is closed: a later disconnect is refused, so this one closes the port all the same
    base, m = master
    baseline = open_fds()
    m.connect(QUICK if isinstance(m, K.RuzUsbSerialMasterDriver) else IFM_QUICK)
    real = K.DavaVodoriDadizi._disconnectMaster

    def interrupted_step(self, options=None, force=False, removeDriverOrigin=False, checkOnly=False):
        result = real(self, options, force, removeDriverOrigin, checkOnly=checkOnly)
        if not checkOnly:
            raise KeyboardInterrupt
        return result
    monkeypatch.setattr(K.DavaVodoriDadizi, "_disconnectMaster", interrupted_step)
    with pytest.raises(KeyboardInterrupt):
        m.disconnect()
    assert m.handle is None and not m.connected() and open_fds() == baseline


def test_failing_close_still_closes_the_pipes(ruz, base, make_fake):
    # the port's descriptor went bad under it: the failure is logged, and its pipes are closed
    # all the same (pyserial's close stops at the first failure)
    fake = make_fake()
    baseline = open_fds()
    m = base.connect(fake.device, SETUP)
    os.close(m.handle.fd)
    m.disconnect()
    assert m.handle is None and open_fds() == baseline
    assert ("debug", "RUZ-USB: failed to disconnect: 9") in ruz.host._logger.lines


# --- a second signal, or a handler's error, inside a connect ----------------------------------------

class LockInterruptedOnce:
    """The master's lock, whose next acquire once `armed` meets a second Ctrl-C."""

    def __init__(self, lock):
        self.lock, self.armed = lock, False

    def acquire(self, *args):
        if self.armed:
            self.armed = False
            raise KeyboardInterrupt
        return self.lock.acquire(*args)

    def release(self):
        self.lock.release()

    def locked(self):
        return self.lock.locked()


def second_ctrl_c_in_the_clean_up(m, undo):
    # Ctrl-C in the connect's first request, and another while its clean-up takes the master's lock
    lock = m._threadLock = LockInterruptedOnce(m._threadLock)
    undo.append(lambda: setattr(m, "_threadLock", lock.lock))
    fired = []

    class Port(serial.Serial):
        def write(self, data):
            if not fired:
                fired.append(lock)
                lock.armed = True
                raise KeyboardInterrupt
            return super().write(data)
    undo.append(lambda s=serial.Serial: setattr(serial, "Serial", s))
    serial.Serial = Port
    return KeyboardInterrupt


def alarm_in_the_ports_open(m, undo):
    # the host's alarm handler raises in the open(2) of the port, which pyserial wraps in its own error
    def alarm(signum, frame):
        raise TimeoutError("alarm")
    old = signal.signal(signal.SIGALRM, alarm)
    undo.append(lambda: signal.signal(signal.SIGALRM, old))
    real = os.open

    def opening(path, *args, **kw):
        if path == m.address:
            signal.raise_signal(signal.SIGALRM)
        return real(path, *args, **kw)
    undo.append(lambda: setattr(os, "open", real))
    os.open = opening
    return TimeoutError


@pytest.mark.parametrize("case", [second_ctrl_c_in_the_clean_up, alarm_in_the_ports_open])
def test_an_interrupted_connect_lets_go_of_its_port_and_raises_the_callers_error(master, case):
    # the port stayed held (its next connect refused "in use by another master driver"), and the
    # alarm reached the caller as pyserial's SerialException
    base, m = master
    opts = QUICK if isinstance(m, K.RuzUsbSerialMasterDriver) else IFM_QUICK
    baseline = open_fds()
    undo = []
    try:
        expected = case(m, undo)
        with pytest.raises(BaseException) as caught:
            m.connect(opts)
    finally:
        for u in reversed(undo):
            u()
    assert caught.type is expected
    assert [m.handle is None, m.connected(), open_fds() == baseline] == [True, False, True]
    m.connect(opts)  # the interrupt still held by the caller
    assert m.connected()
    m.disconnect()


# --- a connect under way while its base driver closes -------------------------------------------

@pytest.fixture(params=["ruz", "ifm"])
def device(request, ruz, make_fake):
    """A master's device, listed: (its base driver class, its port, the options of a connect)."""
    if request.param == "ruz":
        return K.RuzUsbSerialBaseDriver, make_fake().device, QUICK
    base, m = ifm_master(ruz, request)
    base.close()
    return K.IfmUsbSerialBaseDriver, m.address, IFM_QUICK


def test_a_connect_that_a_close_passed_by_lets_go_of_the_device_at_once(device):
    # the close knows no master yet; the connect went on to its end, 0.5 s a request, holding the
    # device: the next driver's connect was refused "in use by another master driver"
    cls, address, opts = device
    writing, slow = threading.Event(), []

    class SlowPort(serial.Serial):
        def write(self, data):
            writing.set()
            time.sleep(0.5)
            return super().write(data)
    dying = cls()
    real, serial.Serial = serial.Serial, SlowPort
    try:
        def connect():
            try:
                dying.getMaster(address, opts)
            except Exception as e:  # noqa: BLE001 - reported
                slow.append(type(e).__name__)
        t = threading.Thread(target=connect)
        t.start()
        assert writing.wait(10)
    finally:
        serial.Serial = real
    dying.close()
    try:
        m = cls().connect(address, opts)
        assert m.connected()
    finally:
        t.join()
    assert slow == ["MasterNotConnectedException"]


# --- a Ctrl-C at any Python call of a forced removal or close ------------------------------------

class InterruptAtCall(InterruptClose):
    """Raises KeyboardInterrupt as the main thread enters its `n`th Python function (counted from 0)
    inside the block, once: where a signal's handler would raise, between two statements."""

    def __init__(self, n):
        self.n, self.seen, self.fired = n, 0, False
        self.main = threading.get_ident()

    def _call(self, frame, event, arg):
        if event != "call" or self.fired or threading.get_ident() != self.main or frame.f_code is EXIT:
            return None
        if self.seen == self.n:
            self.fired = True
            raise KeyboardInterrupt
        self.seen += 1
        return None


EXIT = InterruptAtCall.__exit__.__code__


@pytest.mark.parametrize("how", ["forced removal", "base close"])
def test_a_ctrl_c_at_each_python_call_of_an_ending_ends_the_master(device, how):
    # Each Python call that a forced removal (or a close) of a connected master makes raises in turn.
    # The master ends whatever the call: not connected, not listed, no event timer, its port free
    # for the next connect (before: a Ctrl-C in pyserial's isOpen, the connected() a removal asked
    # before its mark, left the master connected, polling and listed).
    cls, address, opts = device
    if cls is K.RuzUsbSerialBaseDriver:  # polling for events
        opts = {"timeout": 1.0, "receiveRetries": 2, "eventCheckPeriod": 0.1, "activatePorts": "off"}
    for n in range(200):
        base = cls()
        m = base.connect(address, opts)
        end = functools.partial(REG.removeMasterDriver, address, True) if how == "forced removal" else base.close
        with InterruptAtCall(n) as armed:
            try:
                end()
            except KeyboardInterrupt:
                assert armed.fired
        left = {"connected": m.connected(), "event timer": m._eventTimer is not None, "valid": base.isValid(),
                "listed": REG.checkMasterDriver(address) or REG.checkActiveMasterDriver(address)}
        base.close()
        assert left == {"connected": False, "listed": False, "event timer": False, "valid": how != "base close"}, n
        if not armed.fired:
            break
    assert n > 0 and not armed.fired
