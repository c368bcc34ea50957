"""ifm Ethernet discovery over a /24 of loopback addresses with a patched MAC lookup. Each test runs
in a process inside a private network namespace of its own (as root), where fake ifm masters
listen on port 80 of loopback aliases; nothing leaves that namespace."""

import subprocess
import threading
import types

import pytest

from framework_doubles import RecordingLogger
from held_lock import ctrl_c_while_held
from host import Host
import netns
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ifm_master import HttpIfmMaster, IfmModel

IB = K.IfmIpBaseDriver
IFM_MAC = "00:02:01:2a:3b:%02x"
OTHER_MAC = "00:11:22:33:44:%02x"
LOOPBACK_24 = {"addr": "127.0.0.1", "netmask": "255.255.255.0"}


# The test and its fixtures run in a network namespace of their own, with the loopback up.
in_netns = netns.in_netns()


def alias(*hosts):
    for h in hosts:
        subprocess.run(["ip", "addr", "add", "127.0.0.%d/8" % h, "dev", "lo"], check=True)


class Macs:
    """getmac as the driver module sees it: MAC texts by address; records every lookup."""

    def __init__(self, macs):
        self.macs = macs
        self.asked = []
        self.lock = threading.Lock()

    def get_mac_address(self, ip=None, **kw):
        with self.lock:
            self.asked.append(ip)
        return self.macs.get(ip)


@pytest.fixture
def env(monkeypatch):
    h = Host(logger=RecordingLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", h)
    return types.SimpleNamespace(host=h, monkeypatch=monkeypatch)


def masters(*hosts):
    """Fake ifm masters on port 80 of the given aliases, each with its own model."""
    alias(*[h for h in hosts if h != 1])
    out = {}
    for h in hosts:
        m = IfmModel(ident=dict(productcode="AL13%02d" % h, serialnumber="SN%d" % h, swrevision="fw%d" % h,
                                bootloaderrevision="bl", hwrevision="AA", vendor="ifm electronic gmbh",
                                devicefamily="IoT"))
        out["127.0.0.%d" % h] = (HttpIfmMaster(m, "127.0.0.%d" % h, 80).start(), m)
    return out


def patch_macs(env, macs):
    fake = Macs(macs)
    env.monkeypatch.setattr(K, "getmac", fake)
    return fake


def base(options=None):
    return IB(options=options or {"interfaces": [LOOPBACK_24]})


# --- network scans -------------------------------------------------------------------------------

@in_netns
def test_scan_of_a_loopback_24(env):
    found = masters(5, 9, 7)
    macs = patch_macs(env, {"127.0.0.5": IFM_MAC % 5, "127.0.0.9": IFM_MAC % 9, "127.0.0.7": OTHER_MAC % 7})
    b = base()
    bridges = b.discover()
    assert sorted(x.address for x in bridges) == ["127.0.0.5", "127.0.0.9"]
    assert sorted(macs.asked) == sorted("127.0.0.%d" % i for i in range(1, 255))
    assert found["127.0.0.7"][1].requests == []  # not an ifm MAC: never asked
    assert "ifm-IP 127.0.0.255: scanning 256 IPs" in env.host._logger.texts("debug")
    x = next(x for x in bridges if x.address == "127.0.0.5")
    assert (x.mac, x.name, x.vendorId, x.deviceId) == (None, None, 310, 0)
    assert (x.vendor, x.productName, x.productCode, x.fwVersion, x.serial) == (
        "ifm electronic gmbh", "AL1305", "AL1305", "fw5", "SN5")
    assert "ifm-IP discover: 127.0.0.5, ifm electronic gmbh AL1305 (AL1305), fw fw5" in env.host._logger.texts()
    view = b._getStat("127.0.0.5")
    assert view.discoveryAllDuration.count == 1 and view.discoveryAllRepeats.max == 0
    assert view.discoveryAddrDuration.count == 0
    # a prefix length names the same network
    macs.asked.clear()
    assert len(b.discover([{"addr": "127.0.0.1", "netmask": "/24"}])) == 2
    assert len(b.discover([{"addr": "127.0.0.1", "netmask": "24"}], match={"serial": "nobody"})) == 2
    assert len(macs.asked) == 2 * 254


@in_netns
def test_networks_above_512_addresses_are_not_scanned(env):
    macs = patch_macs(env, {})
    b = base()
    assert b.discover([{"addr": "127.0.0.1", "netmask": "/22"}]) == []
    assert macs.asked == []
    assert "ifm-IP 127.0.3.255: discard scanning (too much addresses: 1024)" in env.host._logger.texts("debug")
    b.discover([{"addr": "127.0.0.1", "netmask": "/23"}])
    assert len(macs.asked) == 510


@in_netns
def test_attempts(env):
    macs = patch_macs(env, {})
    b = base()
    assert b.discover() == [] and len(macs.asked) == 254  # no MAC at all: one attempt
    macs.asked.clear()
    macs.macs = {"127.0.0.3": OTHER_MAC % 3}
    assert b.discover() == [] and len(macs.asked) == 3 * 254  # MACs but no ifm master: three


@in_netns
def test_unreachable_candidate_is_blacklisted(env):
    masters(5)
    macs = patch_macs(env, {"127.0.0.5": IFM_MAC % 5, "127.0.0.6": IFM_MAC % 6})
    b = base()
    items = [LOOPBACK_24, {"addr": "127.0.0.9", "netmask": "/24"}]
    assert [x.address for x in b.discover(items)] == ["127.0.0.5", "127.0.0.5"]
    # one attempt per entry; .6 (nothing listens) is not looked up again for the second entry
    assert len(macs.asked) == 254 + 253 and macs.asked.count("127.0.0.6") == 1
    assert b.hasConnectionError("127.0.0.6") is True


@in_netns
def test_candidate_with_a_failed_reply_is_asked_again(env):
    found = masters(5)
    model = found["127.0.0.5"][1]
    model.fail["deviceinfo/vendor/getdata"] = {"code": 500}
    patch_macs(env, {"127.0.0.5": IFM_MAC % 5})
    assert base().discover() == []
    assert model.adrs().count("deviceinfo/productcode/getdata") == 3


@in_netns
def test_bad_interface_entry_releases_the_lock(env):
    patch_macs(env, {})
    b = base()
    with pytest.raises(KeyError):
        b.discover([{"addr": "127.0.0.1"}])
    with pytest.raises(ValueError):
        b.discover([{"addr": "127.0.0.1", "netmask": "/33"}])
    assert not b._threadLock.locked()


@in_netns
def test_ctrl_c_while_another_thread_holds_the_driver_is_raised_at_once(env):
    # Another discovery, or a master's stream tick, may hold the base driver's lock through slow
    # requests: a discovery that waits for it sees a Ctrl-C handled for another thread at once.
    masters(5)
    b = base()
    late = ctrl_c_while_held(b._threadLock, lambda: b.discover("127.0.0.5"))
    assert late < 0.9, late
    assert b.discover("127.0.0.5").address == "127.0.0.5"


# --- direct addresses ----------------------------------------------------------------------------

@in_netns
def test_direct_addresses(env):
    masters(5, 9)
    macs = patch_macs(env, {})
    b = base()
    one = b.discover("127.0.0.5")
    assert isinstance(one, K.VeriDuvuvaZorezi) and one.address == "127.0.0.5"
    assert b.discover(["127.0.0.9"]).address == "127.0.0.9"
    assert [x.address for x in b.discover(["127.0.0.5", "127.0.0.9"])] == ["127.0.0.5", "127.0.0.9"]
    assert b.discover("127.0.0.6") == []
    assert macs.asked == []
    view = b._getStat("127.0.0.5")
    assert view.discoveryAddrDuration.count == 2 and view.discoveryAddrRepeats.max == 0
    # the master framework asks its base driver for its own bridge
    m = b.connect("127.0.0.9")
    assert m.getVeriDuvuvaZorezi().address == "127.0.0.9"


@in_netns
def test_discovery_holds_the_lock_that_masters_share(env):
    masters(5)
    patch_macs(env, {})
    b = base()
    m = b.connect("127.0.0.5")
    assert m._commThreadLock is b._threadLock
    with b._threadLock:
        waiting = threading.Thread(target=b.discover, args=("127.0.0.5",))
        waiting.start()
        waiting.join(0.3)
        assert waiting.is_alive()
        assert m.getPortMode(0) is not None  # requests take no lock
    waiting.join(10)
    assert not waiting.is_alive()
