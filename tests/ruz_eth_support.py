"""What the RUZ Ethernet tests share: the host object with a recording logger, a base driver on
loopback with short time-outs, and master driver objects that carry only what the transport's
master-side methods read."""

import time

import pytest

from framework_doubles import RecordingLogger
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

LOOPBACK = {"addr": "127.0.0.1", "netmask": "255.0.0.0"}


class HostObject:
    def __init__(self, logger):
        self._logger = logger


@pytest.fixture
def ruz_env(monkeypatch):
    """A host object whose logger records every line (level 11)."""
    logger = RecordingLogger(11)
    monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(logger))
    return logger


def base_driver(**options):
    """A RUZ-IP base driver whose discovery works on the loopback network, with short time-outs
    unless the options say otherwise."""
    opts = {"interfaces": [dict(LOOPBACK)], "timeout": 0.2}
    opts.update(options)
    return K.RuzIpBaseDriver(None, opts)


def master_of(base, address, numPorts=4, pdPort=None):
    """A RuzIpMasterDriver object with the members its event and stream methods read."""
    m = K.RuzIpMasterDriver.__new__(K.RuzIpMasterDriver)
    m.baseDrv = base
    m.address = address
    m.numPorts = numPorts
    m._pdPort = pdPort
    return m


def lines(logger, head=None, contains=""):
    return [t for t in logger.texts(head) if contains in t]


def wait_until(condition, timeout=3.0):
    """Polls `condition` until it holds (True) or the time is up (False): the fake masters answer on
    threads of their own."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True
