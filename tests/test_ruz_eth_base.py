"""RuzIpBaseDriver: the one UDP socket (port 2000) with its options, the single instance, master
creation by vendor, the drain of a fresh socket and close. Every test runs in its own network
namespace."""

import errno
import socket
import time

import pytest

from netns import in_netns
from peers.ruz_master import FakeRuzMaster, telegram
from ruz_eth_support import LOOPBACK, base_driver, lines, ruz_env  # noqa: F401 - fixture
from test_ruz_eth_http import HOST_TABLE, FakePsutil
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

R = K.RuzIpBaseDriver
ITF = {"interfaces": [LOOPBACK]}


@in_netns()
def test_defaults_and_single_instance(ruz_env, monkeypatch):
    monkeypatch.setattr(K, "psutil", FakePsutil(HOST_TABLE))
    drv = R()
    assert drv._udp.gettimeout() == 2.0 and drv._udp.getsockname() == ("0.0.0.0", 2000)
    assert (drv._discoverRetries, drv._sendRetries, drv._recvRetries, drv._httpTimeout) == (3, 4, 2, 5.0)
    assert (drv._udpport, drv.minEventcheckTime, drv._eventCheckDisabled, drv.eventOrder) == (1999, 1.0, 0, {})
    assert drv.isValid() is True and R.driverName() == "RUZ-IP" and R.getMasterDriverType() is K.RuzIpMasterDriver
    info = drv.getDriverInfo()
    assert info["name"] == "RUZ-IP" and len(info["build"]) == 4 and info["date"].count("/") == 2
    assert lines(ruz_env, "debug", "RUZ-IP: Using UDP socket %d" % drv._udp.fileno())
    # the socket is the driver's alone: no SO_REUSEPORT, so a second socket cannot share the port
    assert drv._udp.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT) == 0
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    with pytest.raises(OSError) as ei:
        other.bind(("", 2000))
    assert ei.value.errno == errno.EADDRINUSE
    other.close()
    with pytest.raises(M.DriverException, match=r"^RUZ-IP already active\.$"):
        R(None, {"timeout": 0.5})
    assert K.DoriDeruRivido.commonDrivers.getBaseDriver(R) is drv
    drv.close()
    assert drv._udp is None and drv.isValid() is False
    again = R(None, {"timeout": 0.5})
    assert again._udp.gettimeout() == 0.5
    again.close()
    again.close()  # nothing left to do


@in_netns()
def test_no_interface_fails_and_leaves_nothing_behind(ruz_env, monkeypatch):
    monkeypatch.setattr(K, "psutil", FakePsutil({"lo": HOST_TABLE["lo"][:1]}))
    with pytest.raises(M.DriverException, match=r"failed to get interfaces \(not connected to network\)"):
        R()
    assert not K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(R)
    drv = R(None, {"interfaces": "127.0.0.1"})  # the port is free again
    drv.close()


@in_netns()
def test_port_taken_by_another_program(ruz_env):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("", 2000))
    with pytest.raises(OSError) as ei:
        base_driver()
    assert ei.value.errno == errno.EADDRINUSE
    assert not K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(R)
    other.close()
    base_driver().close()


@in_netns()
def test_retry_options(ruz_env):
    drv = base_driver()
    for value, expected in [(0, 1), (-3, 1), (1, 1), (2.7, 2), ("5", 5), (True, 1)]:
        drv.refreshOptions(dict(ITF, sendRetries=value, receiveRetries=value, discoverRetries=value))
        assert (drv._sendRetries, drv._recvRetries, drv._discoverRetries) == (expected,) * 3
    with pytest.raises(ValueError):
        drv.refreshOptions(dict(ITF, sendRetries=3, receiveRetries="abc", discoverRetries=9))
    assert (drv._sendRetries, drv._recvRetries, drv._discoverRetries) == (3, 1, 9)  # in option order
    drv.refreshOptions(dict(ITF, httpTimeout=8))
    assert drv._httpTimeout == 8
    drv.close()


@in_netns()
def test_timeout_option(ruz_env):
    drv = base_driver(timeout=0.5)
    assert drv._timeout == 0.5 and drv._udp.gettimeout() == 0.5
    for bad in (None, 0, -1, 0.0):
        with pytest.raises(ValueError, match="timeout"):
            drv.refreshOptions(dict(ITF, timeout=bad))
        assert drv._timeout == 0.5 and drv._udp.gettimeout() == 0.5
    with pytest.raises(TypeError):
        drv.refreshOptions(dict(ITF, timeout="fast"))
    assert drv._timeout == 0.5 and drv._udp.gettimeout() == 0.5
    drv.refreshOptions(dict(ITF, timeout=0.25))
    assert drv._timeout == 0.25 and drv._udp.gettimeout() == 0.25
    drv.setTimeout(0.2)
    assert drv._udp.gettimeout() == 0.2 and drv._timeout == 0.25
    drv.setTimeout()
    assert drv._udp.gettimeout() == 0.25
    drv.close()
    # a closed driver has no socket: the library's own error, not one from inside its state
    for call in (lambda: drv.setTimeout(1), drv.setTimeout, lambda: drv.refreshOptions(dict(ITF, timeout=1)),
                 drv._clearBuffer):
        with pytest.raises(M.MasterNotConnectedException):
            call()
    assert drv._timeout == 0.25


@in_netns()
def test_constructor_with_bad_options_releases_the_socket(ruz_env):
    with pytest.raises(ValueError):
        base_driver(timeout=0)
    with pytest.raises(ValueError):
        base_driver(sendRetries="x")
    drv = base_driver()
    drv.close()


@in_netns(aliases=3)
def test_clear_buffer(ruz_env):
    drv = base_driver(timeout=0.3)
    drv._clearBuffer()
    assert not lines(ruz_env, "warning")
    senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    senders[0].bind(("127.0.0.2", 0))
    senders[1].bind(("127.0.0.3", 0))
    for s in (senders[0], senders[1], senders[0]):
        s.sendto(b"stale", ("127.0.0.1", 2000))
    drv._clearBuffer()
    (line,) = lines(ruz_env, "warning")
    assert line.startswith("RUZ-IP: clear buffer 3 messages received from {")
    assert "'127.0.0.2'" in line and "'127.0.0.3'" in line
    assert drv._udp.gettimeout() == 0.3
    # a sender that never stops does not keep the drain going
    import threading
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            senders[0].sendto(b"x", ("127.0.0.1", 2000))
            time.sleep(0.0005)
    t = threading.Thread(target=flood)
    t.start()
    start = time.monotonic()
    drv._clearBuffer()
    took = time.monotonic() - start
    stop.set()
    t.join()
    assert took < 1.5 and drv._udp.gettimeout() == 0.3
    drv.close()


@in_netns()
def test_close_without_host_object(ruz_env, monkeypatch):
    drv = base_driver()
    monkeypatch.setattr(M.CommonDriverManager, "zoru", None)
    drv.close()
    assert drv._udp is None


@in_netns()
def test_construction_without_host_object_names_it(ruz_env, monkeypatch):
    # the network drivers log from their constructor on: the error says what to set
    with monkeypatch.context() as m:
        m.setattr(M.CommonDriverManager, "zoru", None)
        for cls in (R, K.IfmIpBaseDriver):
            with pytest.raises(AttributeError, match=r"^no host object: set Marrowby\.CommonDriverManager\.zoru "):
                cls(None, {"interfaces": "127.0.0.1"})
            assert not K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(cls)
    drv = base_driver()  # the port is free again
    drv.close()


class Made:
    """Stands for the master driver classes: records how getMaster creates a master."""
    made = []

    def __init__(self, baseDrv, address, options=None, connect=False):
        self.made.append((type(self).__name__, address, options, connect))


class RuzMade(Made):
    pass


class BalluffMade(Made):
    pass


@in_netns(aliases=3)
def test_get_master_chooses_the_driver_by_vendor(ruz_env, monkeypatch):
    monkeypatch.setattr(K, "RuzIpMasterDriver", RuzMade)
    monkeypatch.setattr(K, "BalluffMasterDriver", BalluffMade)
    Made.made = []
    with FakeRuzMaster("127.0.0.2", vendorId=888) as balluff, FakeRuzMaster("127.0.0.3", vendorId=0x123) as other:
        drv = base_driver()
        bridge = drv._genMasterBridge("127.0.0.2", "m", 888, 1, "n", "v", "p", "c", "1.0", "s")
        options = {"general": {"a": 1}, "RUZ-IP": {"b": 2}, "Balluff": {"c": 3}}
        drv.getMaster(bridge, options)
        drv.getMaster(bridge, {"Balluff": {"useBasicDriver": True}}, connect=True)
        drv.getMaster("127.0.0.2", {"RUZ-IP": {"useBasicDriver": True}})
        assert balluff.codes() == []  # no master info asked in any of them
        drv.getMaster("127.0.0.3", options)
        assert other.codes() == [0x67]
        drv.getMaster("127.0.0.2")
        assert balluff.codes() == [0x67]
        drv.close()
    assert Made.made == [
        ("BalluffMade", "127.0.0.2", {"a": 1, "b": 2, "c": 3}, False),
        ("RuzMade", "127.0.0.2", {}, True),
        ("RuzMade", "127.0.0.2", {"useBasicDriver": True}, False),
        ("RuzMade", "127.0.0.3", {"a": 1, "b": 2}, False),
        ("BalluffMade", "127.0.0.2", {}, False),
    ]


@in_netns(aliases=2)
def test_get_master_of_a_silent_or_odd_master(ruz_env, monkeypatch):
    monkeypatch.setattr(K, "RuzIpMasterDriver", RuzMade)
    drv = base_driver(timeout=0.2, sendRetries=2, receiveRetries=1)
    with pytest.raises(socket.timeout):
        drv.getMaster("127.0.0.2")
    assert drv.hasConnectionError("127.0.0.2") is True
    with FakeRuzMaster("127.0.0.2") as fm:
        fm.override[0x67] = lambda m, req: [telegram(0x02, 0, b"\x07")]  # refused: no master info
        with pytest.raises(TypeError):
            drv.getMaster("127.0.0.2")
    with pytest.raises(TypeError):
        drv.getMaster(42)
    drv.close()
