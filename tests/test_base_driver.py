"""The abstract base driver: one registered driver per class, close and finaliser, text form, and
the services the concrete base drivers share (statistics, bridges, targets, vendor names)."""

import gc
import json
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

B = K.DoriDeruRivido


def concrete(name="Test", info="default"):
    """A fresh concrete base driver class, built after the framework's recipe for one."""

    class Drv(B):
        calls = []

        def __init__(self, driverPaths=None, options=None):
            self._active = False
            if B.commonDrivers.checkBaseDriverActive(type(self)):
                raise M.DriverException("%s already active." % self.driverName())
            self._version, self._build, self._datum = "1.2.3", "0042", "2024/01/31"
            B.__init__(self, driverPaths, options)
            self._active = True
            B.commonDrivers.addBaseDriver(self)

        @staticmethod
        def driverName():
            return name

        def getDriverInfo(self):
            if info != "default":
                return info
            return {"name": self.driverName(), "version": self._version, "build": self._build,
                    "date": self._datum}

        def getMaster(self, target, options=None, **kw):
            self.calls.append((target, options, kw))
            return "master"

    return Drv


@pytest.fixture
def drivers():
    """Makes concrete driver classes; whatever is still registered at the end is closed."""
    made = []

    def make(*args, **kw):
        cls = concrete(*args, **kw)
        made.append(cls)
        return cls

    yield make
    for cls in made:
        if B.commonDrivers.checkBaseDriverActive(cls):
            B.commonDrivers.getBaseDriver(cls).close()


@pytest.fixture
def fresh_stat(monkeypatch):
    stat = M.Statistics(K.driverlist)
    monkeypatch.setattr(B, "globalStat", stat)
    return stat


def test_one_registered_driver_per_class(drivers):
    Drv = drivers()
    d1 = Drv()
    assert d1.isValid() is True and B.commonDrivers.getBaseDriver(Drv) is d1
    with pytest.raises(M.DriverException) as ei:
        Drv()
    assert str(ei.value) == "Test already active." and ei.value.code == -1
    # another class of the same name is another kind of driver
    other = drivers()()
    assert other.isValid()

    assert d1.close() is None
    assert d1.isValid() is False and not B.commonDrivers.checkBaseDriverActive(Drv)
    assert d1.close() is None  # twice: nothing registered any more, no error
    assert d1._active is False

    d2 = Drv()
    assert d2.isValid() and B.commonDrivers.getBaseDriver(Drv) is d2
    # closing the stale driver again leaves the one registered after it alone
    d1.close()
    assert d2.isValid() and B.commonDrivers.getBaseDriver(Drv) is d2
    d2.close()
    assert not B.commonDrivers.checkBaseDriverActive(Drv)


def test_close_removes_active_masters(drivers):
    Drv = drivers("RUZ-IP")
    d = Drv()
    log = []

    class Master:
        address = "10.0.0.9"

        def getBaseDriverType(self):
            return Drv

        def driverName(self):
            return "RUZ-IP"

        def connected(self):
            return True

        def disconnect(self, options=None, force=False, removeDriverOrigin=False):
            log.append((options, force, removeDriverOrigin))

        def getMasterInfo(self):
            return {}

        _masterInfo = {"Product Name": "x"}

    reg = B.commonDrivers
    m = Master()
    reg.addMasterDriver(m.address, m)
    reg.addActiveMasterDriver(m.address, m)
    with pytest.raises(M.DriverException, match="Cannot remove active driver RUZ-IP."):
        reg.removeBaseDriver(Drv)  # what close must not run into
    d.close()
    assert log == [(None, True, True)]
    assert not reg.checkMasterDriver(m.address) and not reg.checkActiveMasterDriver(m.address)
    assert not reg.checkBaseDriverActive(Drv)


def test_constructor_makes_a_plain_lock():
    a, b = B(), B()
    assert list(vars(a)) == ["_threadLock"]
    assert type(a._threadLock) is type(threading.Lock()) and a._threadLock is not b._threadLock
    assert a._threadLock.acquire(False) and not a._threadLock.acquire(False)  # not re-entrant
    B.__init__(a, ["/opt/drivers"], {"general": {}})  # paths and options are not used here


@pytest.mark.parametrize("info, shown", [
    ("default", {"name": "Sïm", "version": "1.2.3", "build": "0042", "date": "2024/01/31"}),
    (None, "undefined"),
])
def test_text_form(drivers, info, shown):
    d = drivers("Sïm", info)()
    text = repr(d)
    assert text == json.dumps({"DoriDeruRivido": {"libaryName": "Sïm", "driverInfo": shown}},
                              indent=4, ensure_ascii=False)
    assert "Sïm" in text and list(json.loads(text)["DoriDeruRivido"]) == ["libaryName", "driverInfo"]
    d.close()
    assert repr(d) == '{\n    "DoriDeruRivido": "invalid"\n}'
    assert repr(B.__new__(B)) == repr(d)  # a driver whose constructor never ran


def test_text_form_failures(drivers):
    d = drivers(info={"when": object()})()
    with pytest.raises(TypeError, match="not JSON serializable"):
        repr(d)
    d.close()
    d._active = True
    type(d).driverName = staticmethod(lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        repr(d)


def test_connect_and_version(drivers):
    Drv = drivers()
    d = Drv()
    assert d.connect("10.0.0.1") == "master"
    assert d.connect("COM3", {"general": {}}) == "master"
    assert Drv.calls == [("10.0.0.1", None, {"connect": True}), ("COM3", {"general": {}}, {"connect": True})]
    assert d.getDriverVersion() == "1.2.3"
    type(d).getDriverInfo = lambda self: {"name": "Test"}
    with pytest.raises(KeyError, match="version"):
        d.getDriverVersion()
    assert d.refreshOptions({"x": 1}) is None


def test_del_and_garbage_collection(drivers):
    Drv = drivers()
    d = Drv()
    ref = weakref.ref(d)
    del d
    gc.collect()
    # the registry holds an active driver: it stays, and so does the refusal
    assert ref() is not None and ref().isValid()
    with pytest.raises(M.DriverException):
        Drv()
    ref().close()
    gc.collect()
    assert ref() is None

    closed = []

    class Loose(Drv):
        """Active but never registered: the finaliser closes it."""

        def __init__(self):
            B.__init__(self)
            self._active = True
            self.me = self  # a reference cycle, so only the collector frees it

        def close(self):
            closed.append(self._active)
            B.close(self)

    loose = Loose()
    ref = weakref.ref(loose)
    del loose
    gc.collect()
    assert ref() is None and closed == [True]

    half = Drv.__new__(Drv)  # constructor never ran: no _active, nothing to close
    del half
    gc.collect()
    assert closed == [True]


def test_finaliser_errors_are_reported_while_running(drivers):
    seen = []

    class Failing(drivers()):
        def __init__(self):
            self._active = True

        def close(self):
            raise RuntimeError("close failed")

    old, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        f = Failing()
        del f
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert [type(u.exc_value) for u in seen] == [RuntimeError]


def test_finaliser_at_interpreter_exit():
    code = textwrap.dedent("""
        import os
        from orvelle.base import _Kestrine as K

        class Drv(K.DoriDeruRivido):
            def __init__(self, fail):
                K.DoriDeruRivido.__init__(self)
                self._active, self.fail, self.me = True, fail, self

            def close(self):
                os.write(1, b"close\\n")
                if self.fail:
                    raise RuntimeError("at exit")
                K.DoriDeruRivido.close(self)

        a, b = Drv(False), Drv(True)
        half = Drv.__new__(Drv)
        half.me = half
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0 and p.stderr == ""
    assert p.stdout == "close\nclose\n"


def test_statistics_views(drivers, fresh_stat):
    d = drivers("RUZ-IP")()
    master = d._getStat("10.0.0.1")
    assert type(master) is M.MasterStatistics
    assert master is fresh_stat.getMasterStatistics(d, "10.0.0.1")
    dev = d._getStat("10.0.0.1", 2)
    assert type(dev) is M.DevStatistics
    assert dev is fresh_stat.getDevStatistics(d, 2, "10.0.0.1")
    assert dev is not d._getStat("10.0.0.1", 3) and dev is not d._getStat("10.0.0.2", 2)


def test_master_bridge_gets_every_argument(monkeypatch):
    made = []

    class Bridge:
        def __init__(self, *args):
            made.append(args)

    monkeypatch.setattr(K, "VeriDuvuvaZorezi", Bridge)
    d = B.__new__(B)
    args = ("10.0.0.1", "00:02:01:aa:bb:cc", 888, 0x50, "BNI", "Balluff", "BNI IOL", "BNI0077", "1.2", "S1")
    assert type(d._genMasterBridge(*args)) is Bridge
    assert type(d._genMasterBridge(*args, special={"v": 1}, masterDrv="m")) is Bridge
    assert made == [(d,) + args + (None, None), (d,) + args + ({"v": 1}, "m")]
    monkeypatch.undo()
    real = d._genMasterBridge(*args, special={"v": 1})
    assert type(real) is K.VeriDuvuvaZorezi
    assert (real.address, real.vendorId, real.serial, real.special) == ("10.0.0.1", 888, "S1", {"v": 1})


class Bridge(K.VeriDuvuvaZorezi):
    address = "10.1.1.1"


@pytest.mark.parametrize("target, expected", [
    ("COM3", "COM3"),
    ("192.168.0.5", "192.168.0.5"),
    ("", ""),
    (type("Port", (str,), {})("/dev/ttyACM0"), "/dev/ttyACM0"),
    (K.VeriDuvuvaZorezi(None, "192.168.1.7", *[None] * 9), "192.168.1.7"),
    (Bridge.__new__(Bridge), "10.1.1.1"),
])
def test_target_to_address(target, expected):
    got = B._targetToAddress(target)
    assert got == expected
    if isinstance(target, str):
        assert got is target


@pytest.mark.parametrize("target", [None, 5, b"COM3", object()])
def test_target_to_address_refuses(target):
    with pytest.raises(TypeError, match="master target"):
        B._targetToAddress(target)


@pytest.fixture
def vendors(monkeypatch):
    """The vendor-ID table as the vendor list loader leaves it; counts the loads."""
    loads = []
    D = K.DavaVodoriDadizi
    monkeypatch.setattr(D, "_readVendorList", staticmethod(lambda: loads.append(1)))

    def use(table):
        monkeypatch.setattr(D, "_vendors", table)
        return loads

    return use


@pytest.mark.parametrize("table, vid, default, expected", [
    ({310: "ifm electronic gmbh"}, 310, "", "ifm electronic gmbh"),
    ({310: "ifm electronic gmbh"}, 310, "other", "ifm electronic gmbh"),
    ({310: "ifm electronic gmbh"}, 26, "", "vid 26"),
    ({310: "ifm electronic gmbh"}, 26, "unknown", "unknown"),
    ({310: ""}, 310, "", "vid 310"),
    ({310: None}, 310, None, "vid 310"),
    ({}, 310, "", "vid 310"),
    ({}, 310, "x", "x"),
    ({1: "Pepperl+Fuchs"}, "1", "", "vid 1"),
])
def test_vendor_names(vendors, table, vid, default, expected):
    loads = vendors(table)
    assert B._vidToStr(vid, default) == expected
    assert loads == [1]


def test_vendor_names_default_and_load_failure(vendors, monkeypatch):
    vendors({888: "Balluff"})
    assert B._vidToStr(888) == "Balluff" and B._vidToStr(889) == "vid 889"

    def broken():
        raise OSError("table unreadable")

    monkeypatch.setattr(K.DavaVodoriDadizi, "_readVendorList", staticmethod(broken))
    with pytest.raises(OSError, match="table unreadable"):
        B._vidToStr(888)


def test_base_master_made_once(monkeypatch):
    made = []

    class BaseMaster:
        def __init__(self):
            made.append(self)

    monkeypatch.setattr(K, "BaseMaster", BaseMaster)
    monkeypatch.setattr(B, "_basemaster", None)
    first = B.getBaseMaster()
    assert type(first) is BaseMaster and B._basemaster is first
    assert B.getBaseMaster() is first and K.RuzIpBaseDriver.getBaseMaster() is first
    assert made == [first]


def test_vendor_names_from_the_shipped_table(monkeypatch):
    D = K.DavaVodoriDadizi
    monkeypatch.setattr(D, "_userDir", None)
    monkeypatch.setattr(D, "_vendors", {})
    monkeypatch.setattr(D, "_vendorsVersion", 0)
    assert B._vidToStr(888) == "Balluff" and B._vidToStr(26, "x") == "SICK AG"
    assert B._vidToStr(0xFFFFFF) == "vid 16777215"
