"""Discovery of RUZ Ethernet masters, discovery blink and the master information request, with
fake masters on loopback aliases (broadcast on the loopback network) and behind a veth pair in a
second namespace."""

import socket
import struct
import time

import pytest

from netns import PeerNamespace, in_netns, ip
from peers.ruz_master import FakeRuzMaster, discovery_request, event_telegram, serve, telegram
from ruz_eth_support import LOOPBACK, base_driver, lines, ruz_env, wait_until  # noqa: F401 - fixture
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

A, B, C = "127.0.0.2", "127.0.0.3", "127.0.0.4"
BC = "127.255.255.255"


def test_discovery_request_bytes():
    req = discovery_request()
    assert len(req) == 43
    assert req[:6] == bytes([0x2B, 0x00, 0x02, 0x96, 0x00, 0x10])
    assert req[6:42] == b"IO-Link-Device-Tool-Device-Discovery" and req[42] == 0


@in_netns(aliases=2)
def test_unicast_discovery(ruz_env):
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A, vendorId=888, deviceId=5329730, firmware=b"105", name="bni-1") as fm:
        start = time.monotonic()
        bridge = drv.discover(A)
        took = time.monotonic() - start
        assert fm.received == [(0x96, discovery_request(), "127.0.0.1")]
    assert took < 0.45  # the answer ends it: no read time-out waited
    assert isinstance(bridge, K.VeriDuvuvaZorezi)
    assert (bridge.address, bridge.mac, bridge.vendorId, bridge.deviceId, bridge.name) == (
        A, "02:00:00:00:00:02", 888, 5329730, "bni-1")
    assert (bridge.productName, bridge.productCode, bridge.fwVersion, bridge.serial) == (
        "BNI PNT-508-105-Z015", "BNI005H", "1.0.5", "unknown")
    st = drv._getStat(A)
    assert (st.discoveryAddrRepeats.count, st.discoveryAddrRepeats.max) == (1, 0)
    assert st.discoveryAddrDuration.count == 1 and st.discoveryAllDuration.count == 0
    assert lines(ruz_env, "debug", "RUZ-IP discover: 127.0.0.2, ")
    with FakeRuzMaster(A):
        assert drv.discover([A]).address == A  # a one-element list is the same
        assert drv.discover(A, match="anything").address == A
    drv.close()


@in_netns(aliases=3)
def test_unicast_discovery_without_answer(ruz_env):
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A) as fm:
        fm.silent = True
        start = time.monotonic()
        assert drv.discover(A) == []
        took = time.monotonic() - start
        assert fm.codes() == [0x96] * 3
    # three waits of the time-out set, each of which a frozen process may end a third of a second late
    assert 1.4 < took < 3.0
    # an answer from another address than the one asked is not taken for it
    with FakeRuzMaster(A) as fm:
        fm.reply_from = B
        assert drv.discover(A) == []
    assert lines(ruz_env, "debug", "127.0.0.3: discovery answer ignored, not asked")
    # one address that cannot be sent to is dropped at once
    assert drv.discover(["no.such.host.invalid"]) == []
    assert len(lines(ruz_env, "debug", "no.such.host.invalid: send discovery failed")) == 1
    drv.close()


@in_netns(aliases=4)
def test_broadcast_discovery(ruz_env):
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A, broadcast=BC), FakeRuzMaster(B, broadcast=BC, mac="02:00:00:00:00:03") as fb:
        start = time.monotonic()
        found = drv.discover()
        took = time.monotonic() - start
        assert fb.codes() == [0x96]  # the network answered: no second broadcast
    assert sorted(b.address for b in found) == [A, B]
    assert 0.49 < took < 1.5  # ends with one read time-out without answers
    assert lines(ruz_env, "debug") .count("RUZ-IP 127.255.255.255: send discovery broadcast") == 1
    st = drv._getStat(B)
    assert st.discoveryAllRepeats.count == 1 and st.discoveryAddrRepeats.count == 0
    with FakeRuzMaster(A, broadcast=BC):
        assert [b.address for b in drv.discover("")] == [A]  # a list, even for one master
        assert [b.address for b in drv.discover([dict(LOOPBACK, broadcast=BC)])] == [A]
    drv._addresses = []
    start = time.monotonic()
    assert drv.discover() == []
    assert time.monotonic() - start < 0.2
    drv.close()


@in_netns(aliases=3)
def test_broadcast_on_two_networks(ruz_env):
    # a second network without masters: one end of a veth pair
    ip("link", "add", "ruznet0", "type", "veth", "peer", "name", "ruznet1")
    ip("addr", "add", "10.99.0.1/24", "dev", "ruznet0")
    ip("link", "set", "ruznet0", "up")
    ip("link", "set", "ruznet1", "up")
    drv = base_driver(timeout=0.4, interfaces=[dict(LOOPBACK), {"addr": "10.99.0.1", "netmask": "/24"}])
    with FakeRuzMaster(A, broadcast=BC) as fm:
        fm.twice = True
        found = drv.discover()
    assert [b.address for b in found] == [A]
    sent = lines(ruz_env, "debug", "send discovery broadcast")
    assert sent == ["RUZ-IP 127.255.255.255: send discovery broadcast"] + \
        ["RUZ-IP 10.99.0.255: send discovery broadcast"] * 3
    assert len(lines(ruz_env, "debug", "RUZ-IP discover again: 127.0.0.2")) == 1
    assert drv._getStat(A).discoveryAllRepeats.count == 2  # both answers counted
    drv.close()


def decode_cases():
    base = FakeRuzMaster(A)._c96(discovery_request(), 0)[0]
    name_end = base.index(b"\x00", 21)
    no_zero = base[:21] + b"x" * (len(base) - 21)
    bad_fw = bytearray(base)
    bad_fw[len(base) - 15] = 0xFF
    bad_name = base[:21] + b"k\xffnig" + base[name_end:]
    bad_name = struct.pack("<H", len(bad_name)) + bad_name[2:]
    return base, no_zero, bytes(bad_fw), bad_name


@in_netns(aliases=3)
def test_odd_datagrams_during_discovery(ruz_env):
    drv = base_driver(timeout=0.5)
    drv.lastConnTime[B] = 0
    good, no_zero, bad_fw, bad_name = decode_cases()
    with FakeRuzMaster(A) as fm, FakeRuzMaster(B) as fb:
        fm.override[0x96] = lambda m, req: [event_telegram(1, 0x1800), no_zero, bad_fw, bad_name]
        fb.send_sample(2)
        fm.send_event(1, 0x1802)  # waits behind the sample: it ends the drain of samples, still an event
        found = drv.discover(A)
        assert wait_until(lambda: fb.codes() == [0x1E])  # the unexpected stream was stopped at the end
    assert found.name == "k\ufffdnig"  # a name that is no UTF-8 still names the master
    assert drv.eventCounters[A][1] == 2 and B not in drv._pdUnknownStreams
    # an empty datagram ends the receive phase at once
    with FakeRuzMaster(A) as fm:
        fm.override[0x96] = lambda m, req: [b""]
        start = time.monotonic()
        assert drv.discover(A) == []
        assert time.monotonic() - start < 0.45  # three cycles, none waits a read time-out
        assert fm.codes() == [0x96] * 3
    drv.close()


@in_netns(aliases=2)
def test_busy_socket_does_not_hold_discovery_open(ruz_env):
    drv = base_driver(timeout=0.3, discoverRetries=1)
    with FakeRuzMaster(A, broadcast=BC) as fm, FakeRuzMaster(B) as fb:
        fm.before = lambda req: [event_telegram(1, 0x1800)]
        import threading
        stop = threading.Event()

        def chatter():
            while not stop.is_set():
                fb.send_event(1, 0x1801)
                time.sleep(0.02)
        t = threading.Thread(target=chatter)
        t.start()
        start = time.monotonic()
        found = drv.discover()
        took = time.monotonic() - start
        stop.set()
        t.join()
    assert [b.address for b in found] == [A]
    assert took < 1.5  # a read time-out after the answer, not as long as others keep sending
    drv.close()


@in_netns(aliases=2)
def test_fw_version_is_logged_escaped(ruz_env):
    drv = base_driver(timeout=0.2)
    with FakeRuzMaster(A, firmware=b"1\n2"):
        bridge = drv.discover(A)
    assert bridge.fwVersion == "1.\n.2"
    assert lines(ruz_env, "debug", "fw 1.\\x0a.2")
    drv.close()


@in_netns(aliases=2)
def test_blink_and_master_info(ruz_env):
    drv = base_driver(timeout=0.5, sendRetries=1, receiveRetries=1)
    with FakeRuzMaster(A, vendorId=0x0102, deviceId=0x030405, firmware=b"123", stack=b"456") as fm:
        bridge = drv._genMasterBridge(A, "m", 1, 1, "n", "v", "p", "c", "1.0", "s")
        assert drv.discoveryBlink(bridge) is None
        drv.discoveryBlink(A)
        assert [d for c, d, _ in fm.received] == [bytes([5, 0, 2, 0x98, 0])] * 2
        assert drv._getStat(A, -1).sendRepeats.count == 2
        info = drv.getMasterInfo(A, None)
        assert info["Address"] == A and info["Vendor ID"] == 0x0102 and info["Device ID"] == 0x030405
        assert (info["Firmware Version"], info["Stack Version"]) == ("1.2.3", "4.5.6")
        fm.override[0x67] = lambda m, req: [telegram(0x02, 0, b"\x01")]
        assert drv.getMasterInfo(A, None) is None  # another answer: no master information
        fm.override[0x67] = lambda m, req: [telegram(0x67, 0, bytes(14))]
        with pytest.raises(M.MasterException):
            drv.getMasterInfo(A, None)
        fm.override[0x98] = lambda m, req: [b"\x05\x00\x03\x98\x00"]
        with pytest.raises(M.DriverException, match="Invalid data format"):
            drv.discoveryBlink(A)
        fm.silent = True
        with pytest.raises(socket.timeout):
            drv.getMasterInfo(A, None)
    assert drv.hasConnectionError(A) is True
    with pytest.raises(TypeError):
        drv.discoveryBlink(5)
    drv.close()


def far_master(ready):
    import threading
    fm = FakeRuzMaster("10.211.0.2", bind="0.0.0.0", host="10.211.0.1", mac="02:00:00:00:11:02")
    fm.open()
    done = threading.Event()
    ready()
    serve([fm], stop=done)


@in_netns()
def test_broadcast_over_a_veth_link(ruz_env):
    with PeerNamespace(far_master):
        drv = base_driver(timeout=0.3, interfaces=[{"addr": "10.211.0.1", "netmask": "255.255.255.0"}])
        found = drv.discover()
        assert [(b.address, b.mac) for b in found] == [("10.211.0.2", "02:00:00:00:11:02")]
        assert drv.getMasterInfo("10.211.0.2", None)["Address"] == "10.211.0.2"
        drv.close()
