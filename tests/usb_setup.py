"""Shared set-up of the USB master tests: a host, a quick clock for the driver's fixed waits, fake
masters on pseudo-terminals with a patched port listing, and a clean registry (and closed ports)
after every test."""

import contextlib
import os
import time as real_time
import types

import pytest

from framework_doubles import RecordingLogger
from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster, patch_ports

REG = K.DoriDeruRivido.commonDrivers
VENDORS = {1: "Pepperl+Fuchs", 26: "SICK AG", 888: "Balluff"}


class QuickClock(types.ModuleType):
    """Stands in for the driver module's `time`: the same clock, but sleeps are cut short and
    recorded, so fixed waits of the drivers can be checked without waiting them out."""

    def __init__(self):
        super().__init__("time")
        self.sleeps = []

    def __getattr__(self, name):
        return getattr(real_time, name)

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        real_time.sleep(min(seconds, 0.002))


def held(path):
    """How many file descriptors of this process are open on `path` (the fake keeps one itself)."""
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == path:
                n += 1
        except OSError:
            pass
    return n


def port_released(fake):
    return held(fake.device) == 1


def ctrl_c_as_a_close_waits(monkeypatch):
    """Ctrl-C as a close begins its wait for what its master owes (at its log line): what is owed
    goes on to the next port of the device in this process."""
    logger = M.CommonDriverManager.zoru._logger

    def warning(msg, *args):
        if "waiting up to" in msg:
            raise KeyboardInterrupt
        logger.lines.append(("warning", msg % args))
    monkeypatch.setattr(logger, "warning", warning, raising=False)


class Interrupting:
    """A master's port whose reads meet Ctrl-C (an interrupt while an answer is awaited)."""

    def __init__(self, real):
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)

    def read(self, n):
        raise KeyboardInterrupt


class ClockedReads:
    """The master's port, its reads' time-out counted on the clock. A process that is stopped and
    continued (dev/starve) does not count its pauses in the time-out of a select, so the port's own
    read outlasts its time-out many times over, while the fake's pauses and the driver's own waits
    keep to the clock (as all do on a busy machine)."""

    def __init__(self, real):
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)

    def read(self, n):
        end = real_time.monotonic() + self.real.timeout
        while self.real.in_waiting < n and real_time.monotonic() < end:
            real_time.sleep(0.005)
        return self.real.read(min(n, self.real.in_waiting))


@contextlib.contextmanager
def port(m, kind):
    real = m.handle
    m.handle = kind(real)
    try:
        yield m.handle
    finally:
        m.handle = real


@pytest.fixture
def ruz(monkeypatch):
    """A recording host, our own vendor table and statistics, the quick clock; afterwards every
    RUZ USB base driver is closed and every port a master still holds is closed."""
    host = Host(logger=RecordingLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", host)
    # a small vendor table of our own: the shipped one is the vendor-table tests' business
    monkeypatch.setattr(K.DavaVodoriDadizi, "_readVendorList", staticmethod(lambda: None))
    monkeypatch.setattr(K.DavaVodoriDadizi, "_vendors", dict(VENDORS))
    monkeypatch.setattr(K.DoriDeruRivido, "globalStat", M.Statistics(K.driverlist))
    clock = QuickClock()
    monkeypatch.setattr(K, "time", clock)
    env = types.SimpleNamespace(host=host, clock=clock, fakes=[], ports=[])
    patch_ports(monkeypatch, env.ports)
    yield env
    masters = [m for m in REG.getMasterDrivers() if isinstance(m, K.UsbSerialMasterDriver)]
    masters += [m for m in REG.getActiveMasterDrivers() if isinstance(m, K.UsbSerialMasterDriver)]
    for m in masters:
        if getattr(m, "_eventTimer", None) is not None:
            with m._threadLock:
                m._stopEventTimer()
        m._connected = False  # the registry removes a disconnected master without asking
    for m in masters:
        if REG.checkActiveMasterDriver(m.address):
            REG.removeActiveMasterDriver(m.address, True)
        if REG.checkMasterDriver(m.address):
            REG.removeMasterDriver(m.address, True)
        if getattr(m, "handle", None) is not None:
            try:
                m.handle.close()
            except OSError:  # an ending left to a lock's release above closed its descriptor already
                pass
    if REG.checkBaseDriverActive(K.RuzUsbSerialBaseDriver):
        REG.getBaseDriver(K.RuzUsbSerialBaseDriver).close()
    for fake in env.fakes:
        fake.close()


@pytest.fixture
def make_fake(ruz):
    """Makes a fake master and lists its port (by default as a RUZ USB master)."""

    def make(listed=True, listing=None, **kw):
        kw.setdefault("devices", {0: FakeDevice()})
        fake = FakeRuzUsbMaster(**kw)
        ruz.fakes.append(fake)
        if listed:
            ruz.ports.append(fake.listing(**(listing or {})))
        return fake

    return make


@pytest.fixture
def base(ruz):
    return K.RuzUsbSerialBaseDriver()


# A silent master is given up quickly (for the tests of what a time-out does), yet reads long enough
# for a fake that a loaded machine runs late. No event timer unless
# a test asks for one.
QUICK = {"timeout": 0.5, "receiveRetries": 2, "eventCollectionSize": 0}
# The set-up of a test that waits out no time-out: the driver's own time-outs, which a fake starved
# for a third of a second on a busy machine still meets.
SETUP = {"eventCollectionSize": 0}


def sent_codes(fake):
    return [r[3] for r in fake.requests]
