import copy
import json
import pickle
import threading
import time
from collections import deque
from decimal import Decimal
from fractions import Fraction

import pytest

from orvelle.base import Marrowby as M
from fakes import FakeDevice, FakeMaster, base_driver_class

Stat, StatMerge, Statistics = M.Stat, M.StatMerge, M.Statistics

KINDS = ("Sim", "RUZ-USB", "ifm-USB", "RUZ-IP", "ifm-IP")
DRIVERLIST = [base_driver_class(n) for n in KINDS]


def base(name):
    return DRIVERLIST[KINDS.index(name)]()


def filled(values, *args, **kw):
    s = Stat(*args, **kw)
    for v in values:
        s.add(v)
    return s


# --- Stat --------------------------------------------------------------------------------------

MS = (1000, "%.3f ms")


@pytest.mark.parametrize("args, values, report", [
    ((), [], None),
    ((), [5], {"count": 1, "min": "5", "max": "5"}),
    ((), [4, 4], {"count": 2, "min": "4", "max": "4"}),
    ((1, "%s", 3), [1, 2, 3, 4, 5],
     {"count": 5, "min": "1", "max": "5", "mean": "3.0", "hist": ["3", "4", "5"]}),
    (MS, [0.0125, 0.02], {"count": 2, "min": "12.500 ms", "max": "20.000 ms", "mean": "16.250 ms",
                          "hist": ["12.500 ms", "20.000 ms"]}),
    ((), [1, 3], {"count": 2, "min": "1", "max": "3", "mean": "2.0", "hist": ["1", "3"]}),
    ((1, "%s", 0), [1, 2], {"count": 2, "min": "1", "max": "2", "mean": "1.5"}),
    ((1, "%s", None), [1, 2], {"count": 2, "min": "1", "max": "2", "mean": "1.5"}),
    ((), [2000000.0], {"count": 1, "min": "1000000.0", "max": "2000000.0", "mean": "2000000.0",
                       "hist": ["2000000.0"]}),
    ((), [-3000000], {"count": 1, "min": "-3000000", "max": "-1000000.0", "mean": "-3000000.0",
                      "hist": ["-3000000"]}),
])
def test_stat_reports(args, values, report):
    s = filled(values, *args)
    assert s.getStat() == report
    assert list(s.getStat() or {}) == list(report or {})      # key order
    assert repr(s) == str(s) == json.dumps(report, indent=4, ensure_ascii=False)


def test_stat_fields_keep_python_types():
    s = Stat()
    assert (s.count, s.min, s.max, s._sum, s.scale, s.format) == (0, 1000000.0, -1000000.0, 0, 1, "%s")
    assert type(s._sum) is int and type(s.min) is float
    s.add(2)
    s.add(3)
    assert [type(x) for x in (s.count, s.min, s.max, s._sum)] == [int, int, int, int]
    s.add(0.5)
    assert (s.min, s.max, s._sum, type(s._sum)) == (0.5, 3, 5.5, float)
    assert s.mean == 5.5 / 3

    big = filled([2**60, 2**60])
    assert big._sum == 2**61 and type(big._sum) is int and big.max == 2**60
    assert big.getStat()["max"] == str(2**60)

    odd = filled([True, Decimal("2.5")])
    assert type(odd.min) is bool and odd.max == Decimal("2.5") and odd._sum == Decimal("3.5")
    assert odd.getStat()["hist"] == ["1", "2.5"]        # True * 1

    near = filled([2**53 + 1])             # beyond exact doubles: compared as Python does
    assert near.max == 2**53 + 1 and near._sum == 2**53 + 1


def test_failed_add_changes_nothing():
    s = filled([1, 2], 1, "%s", 3)
    before = (s.count, s.min, s.max, s._sum, list(s.hist))
    for bad in ("x", None, [1], object(), 1j):         # 1j adds, but does not compare
        with pytest.raises(TypeError):
            s.add(bad)
        assert (s.count, s.min, s.max, s._sum, list(s.hist)) == before


def test_clear_resets_in_place():
    s = filled([1, 2, 3], *MS)
    s.clear()
    assert s.getStat() is None and repr(s) == "null"
    assert (s.count, s.min, s.max, s._sum, type(s._sum)) == (0, 1000000.0, -1000000.0, 0.0, float)
    assert s.hist == deque(maxlen=10)
    s.add(0.004)
    assert s.getStat() == {"count": 1, "min": "4.000 ms", "max": "4.000 ms"}
    assert (s.scale, s.format) == MS


def test_history_and_public_fields():
    s = filled(range(25))
    assert isinstance(s.hist, deque) and s.hist.maxlen == 10 and list(s.hist) == list(range(15, 25))
    assert list(filled(range(50), histSize=20).hist) == list(range(30, 50))
    assert Stat(histSize=0).hist is None and Stat(histSize=None).hist is None
    huge = filled([1.0, 2.0], histSize=10**12)           # grows with the values, not up front
    assert list(huge.hist) == [1.0, 2.0] and huge.hist.maxlen == 10**12
    with pytest.raises(ValueError, match="maxlen must be non-negative"):
        Stat(histSize=-1)
    with pytest.raises(TypeError):
        Stat(histSize=2.5)
    with pytest.raises(ZeroDivisionError):
        Stat().mean

    s.scale, s.format = 2, "<%s>"
    s.count, s.min, s.max, s._sum = 3, 1, 9, 12
    s.hist = deque([7, 8], maxlen=3)
    assert s.getStat() == {"count": 3, "min": "<2>", "max": "<18>", "mean": "<8.0>",
                           "hist": ["<14>", "<16>"]}
    s.add(9)
    s.add(10)
    assert list(s.hist) == [8, 9, 10]
    s.hist = None
    assert s.hist is None and "hist" not in s.getStat()
    s.note = "attributes of its own"
    assert s.note == "attributes of its own"

    with pytest.raises(TypeError):
        filled([1], 1, "%s %s").getStat()


def test_stat_cycles_are_collected():
    import gc
    import weakref

    class Tagged(float):
        pass

    s, v = Stat(), Tagged(1.0)
    v.owner = s                          # value -> Stat -> value, in figures and history
    s.add(v)
    s.me = s                             # and through the Stat's own attributes
    probe = weakref.ref(v)
    del s, v
    gc.collect()
    assert probe() is None


def test_stat_merge():
    assert StatMerge([]).getStat() is None
    a = filled([0.01, 0.03], *MS)
    b = filled([0.02], *MS)
    m = StatMerge([a, b])
    assert isinstance(m, Stat) and m._inited is True and m.hist is None
    assert m.getStat() == {"count": 3, "min": "10.000 ms", "max": "30.000 ms", "mean": "20.000 ms"}

    assert StatMerge([Stat(), a]).getStat() == {                # the first one decides
        "count": 2, "min": "0.01", "max": "0.03", "mean": "0.02"}
    assert StatMerge([Stat(), Stat()]).getStat() is None
    ports = {1: filled([1]), 2: filled([5])}
    assert StatMerge([ports]).getStat() == {"count": 2, "min": "1", "max": "5", "mean": "3.0"}
    with pytest.raises(AttributeError):
        StatMerge([[a]])                                          # only one level of dicts


# --- copy and pickle -----------------------------------------------------------------------------

COPIERS = {"copy": copy.copy, "deepcopy": copy.deepcopy}
COPIERS.update({"pickle%d" % p: (lambda x, p=p: pickle.loads(pickle.dumps(x, p)))
                for p in range(pickle.HIGHEST_PROTOCOL + 1)})


def figures(s):
    return (type(s), s.__getstate__(), s.hist if s.hist is None else (list(s.hist), s.hist.maxlen))


@pytest.mark.parametrize("copier", list(COPIERS))
@pytest.mark.parametrize("make", [
    lambda: Stat(),
    lambda: filled([3, Fraction(5, 2), 2**70, 0.5], *MS, 3),
    lambda: filled([1, 2], 1, "%s", None),
    lambda: StatMerge([filled([1, 4]), {1: filled([9])}]),
], ids=["empty", "full", "no-history", "merge"])
def test_stat_copies_like_a_python_object(make, copier):
    s = make()
    s.note = ["own attribute"]
    c = COPIERS[copier](s)
    assert c is not s and figures(c) == figures(s) and c.getStat() == s.getStat()
    # the copy's figures and history are its own
    before = figures(s)
    c.add(7)
    assert figures(s) == before
    s.clear()
    assert c.count == before[1]["count"] + 1
    # attribute values are shared by a shallow copy only, as for any Python object
    assert (c.note is s.note) == (copier == "copy") and c.note == ["own attribute"]


@pytest.mark.parametrize("copier", ["deepcopy", "pickle0", "pickle%d" % pickle.HIGHEST_PROTOCOL])
def test_statistics_copy_keeps_views_and_tables_shared(st, copier):
    dev = FakeDevice(FakeMaster(base("RUZ-IP"), "10.0.0.5"), 3)
    dv = st.getDevStatistics(dev)
    dv.receiveRepeats.add(2)
    c = COPIERS[copier](st)
    sel = ("RUZ-IP", "10.0.0.5", 3)
    assert c.getStat(True) == st.getStat(True) and repr(c) == repr(st)
    view = c._cache[sel]
    assert view is not dv and view.receiveRepeats is c.receiveRepeats[sel[:2]][3]
    view.receiveRepeats.add(5)
    assert dv.receiveRepeats.count == 1 and c.receiveRepeats[sel[:2]][3].count == 2


def test_stat_state_refused():
    s = filled([1])
    for bad in [5, [1, 2], {"hist": 3}, {"hist": deque([1])}]:
        with pytest.raises((TypeError, AttributeError)):
            s.__setstate__(bad)
    with pytest.raises(TypeError):
        Stat.__getstate__(StatMerge)
    s.__setstate__(None)
    assert s.getStat() == {"count": 1, "min": "1", "max": "1"}


# --- Statistics ----------------------------------------------------------------------------------

@pytest.fixture
def st():
    return Statistics(DRIVERLIST)


NAMES = ["devConnectDuration", "discoveryAddrDuration", "discoveryAddrRepeats", "discoveryAllDuration",
         "discoveryAllRepeats", "drvConnectDuration", "masterConnectDuration", "receiveDuration",
         "receiveRepeats", "sendReceiveDuration", "sendRepeats"]


def test_new_statistics(st):
    assert Statistics._durMs == (1000, "%.3f ms") and Statistics._durSec == (1, "%.3f s")
    assert st._statNames == NAMES and st._driverNames == list(KINDS)
    assert st._addrPorts == {"sim": []} and st._cache == {} and st.active is True
    assert st._driverStats[5] is st.drvConnectDuration and st._addrStats == [st.devConnectDuration]
    report = st.getStat()
    assert list(report) == ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                            "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
                            "devConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                            "sendReceiveDuration", "masters"]
    assert all(v is None for k, v in report.items() if k != "masters") and report["masters"] == {}
    assert list(json.loads(repr(st))) == ["GlobalStatistics"]
    st.clear(addr="sim")
    assert st.getStatistic("sendRepeats") is st.sendRepeats
    with pytest.raises(KeyError) as ei:
        st.getStatistic("nope")
    assert ei.value.args == ("Statistic not found: nope",)
    with pytest.raises(TypeError):
        st.getStatistic(5)


def test_selectors():
    ruz, sim = base("RUZ-IP"), base("Sim")
    balluff = FakeMaster(ruz, "10.0.0.5", name="Balluff")
    dev = FakeDevice(balluff, 3)
    simdev = FakeDevice(FakeMaster(sim, "sim2"), 4)
    sel, dsel = Statistics.getMasterSel, Statistics.getDeviceSel
    cases = [
        (sel(sim, "x"), ("Sim", "sim")),
        (sel(ruz, "10.0.0.5"), ("RUZ-IP", "10.0.0.5")),
        (sel(balluff), ("RUZ-IP", "10.0.0.5")),
        (sel(balluff, ""), ("RUZ-IP", "10.0.0.5")),
        (dsel(simdev, 7, "a"), ("Sim", "sim", 0)),
        (dsel(dev), ("RUZ-IP", "10.0.0.5", 3)),
        (dsel(balluff, 0), ("RUZ-IP", "10.0.0.5", 0)),
        (dsel(ruz, 2, "10.0.0.6"), ("RUZ-IP", "10.0.0.6", 2)),
    ]
    for got, want in cases:
        assert got == want
    with pytest.raises(AttributeError):
        sel(ruz)


def test_views_are_cached_and_shared(st):
    ruz = base("RUZ-IP")
    master = FakeMaster(ruz, "10.0.0.5", name="Balluff")
    mv = st.getMasterStatistics(ruz, "10.0.0.5")
    assert st.getMasterStatistics(master) is mv and st.getMasterStatistics(ruz, addr="10.0.0.5") is mv
    assert (mv._drvName, mv._addr) == ("RUZ-IP", "10.0.0.5")
    assert mv._statNames == [n for n in NAMES if n != "devConnectDuration"]
    assert mv._addrStats == [mv.discoveryAllDuration, mv.discoveryAddrDuration, mv.discoveryAllRepeats,
                             mv.discoveryAddrRepeats, mv.masterConnectDuration]
    dv = st.getDevStatistics(FakeDevice(master, 3))
    assert st.getDevStatistics(master, 3) is dv and st.getDevStatistics(ruz, 3, "10.0.0.5") is dv
    assert dv._statNames == ["devConnectDuration", "drvConnectDuration", "receiveDuration",
                             "receiveRepeats", "sendReceiveDuration", "sendRepeats"]
    assert dv.receiveDuration is mv.receiveDuration[3] is st.receiveDuration[("RUZ-IP", "10.0.0.5")][3]
    assert dv.devConnectDuration is st.devConnectDuration[("10.0.0.5", 3)]
    assert st._addrPorts == {"sim": [], "10.0.0.5": [3]}

    sims = {st.getDevStatistics(FakeDevice(FakeMaster(base("Sim"), a), p)) for a, p in [("s1", 1), ("s2", 5)]}
    (simview,) = sims
    assert (simview._drvName, simview._addr, simview._port) == ("Sim", "sim", 0)

    other = st.getDevStatistics(base("ifm-IP"), 3, "10.0.0.5")    # same address and port
    assert other.devConnectDuration is dv.devConnectDuration
    assert other.receiveDuration is not dv.receiveDuration


def test_address_table_entry_replaced_by_the_host(st):
    ruz = base("RUZ-IP")
    st._addrPorts["10.0.0.5"] = (1, 2)
    with pytest.raises(AttributeError, match="'tuple' object has no attribute 'append'"):
        st.getDevStatistics(ruz, 3, "10.0.0.5")
    st.getDevStatistics(ruz, 2, "10.0.0.5")       # already listed: nothing to append


def test_master_view_without_address_and_address_table(st):
    master = FakeMaster(base("ifm-IP"), "10.0.0.7")
    st.getMasterStatistics(master)
    assert None in st._addrPorts
    with pytest.raises(KeyError) as ei:
        st.clear(addr="10.0.0.7")
    assert ei.value.args == ("Address not found: 10.0.0.7",)
    st.getDevStatistics(master, 1)
    st.clear(addr="10.0.0.7")


def test_recorded_values_show_everywhere(st):
    ruz = base("RUZ-IP")
    master = FakeMaster(ruz, "10.0.0.5")
    mv = st.getMasterStatistics(master)
    dv = st.getDevStatistics(FakeDevice(master, 3))
    dv.receiveDuration.add(0.002)
    dv.receiveDuration.add(0.004)
    dv.sendRepeats.add(1)
    mv.masterConnectDuration.add(1.5)
    st.getMasterStatistics(base("ifm-IP"), "10.0.0.9").discoveryAddrDuration.add(0.1)   # no ports

    rd = {"count": 2, "min": "2.000 ms", "max": "4.000 ms", "mean": "3.000 ms",
          "hist": ["2.000 ms", "4.000 ms"]}
    port3 = {"drvConnectDuration": None, "receiveRepeats": None, "sendRepeats": {"count": 1, "min": "1", "max": "1"},
             "receiveDuration": rd, "sendReceiveDuration": None}
    assert mv.getPortStat(3) == mv.getStat(3) == port3
    assert mv.getPortStat(99) == dict.fromkeys(port3)
    report = mv.getStat()
    assert list(report) == ["driver", "address", "discoveryAllDuration", "discoveryAllRepeats",
                            "discoveryAddrDuration", "discoveryAddrRepeats", "masterConnectDuration",
                            "drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                            "sendReceiveDuration", "ports"]
    assert report["receiveDuration"] == {k: rd[k] for k in ("count", "min", "max", "mean")}
    assert report["masterConnectDuration"] == {"count": 1, "min": "1.500 s", "max": "1.500 s"}
    assert report["ports"] == {3: port3}
    assert json.loads(repr(mv)) == {"MasterStatistics": {**report, "ports": {"3": port3}}}

    dreport = dv.getStat()
    assert list(dreport) == ["driver", "address", "port", "drvConnectDuration", "devConnectDuration",
                             "sendRepeats", "receiveRepeats", "receiveDuration", "sendReceiveDuration"]
    assert dreport["receiveDuration"] == rd and json.loads(repr(dv)) == {"DeviceStatistics": dreport}

    g = st.getStat()
    assert g["receiveDuration"] == report["receiveDuration"]
    assert g["masterConnectDuration"] == report["masterConnectDuration"]
    assert list(g["masters"]) == ["10.0.0.5", "10.0.0.9"]
    assert "ports" not in g["masters"]["10.0.0.5"] and "address" not in g["masters"]["10.0.0.5"]
    gp = st.getStat(getPorts=True)["masters"]
    assert gp["10.0.0.5"]["ports"] == {3: port3}
    assert "ports" not in gp["10.0.0.9"] and gp["10.0.0.9"]["receiveDuration"] is None
    assert gp["10.0.0.9"]["discoveryAddrDuration"]["count"] == 1

    mv.clear(3, "receiveDuration")                       # through the master view ...
    assert dv.receiveDuration.getStat() is None          # ... empties it in the device view
    assert dv.sendRepeats.count == 1


def test_masters_keyed_by_address(st):
    st.getMasterStatistics(base("RUZ-IP"), "10.0.0.5")
    st.getMasterStatistics(base("Sim"), "sim")
    st.getMasterStatistics(base("ifm-IP"), "10.0.0.5").masterConnectDuration.add(2.0)
    masters = st.getStat()["masters"]
    assert list(masters) == ["10.0.0.5", "sim"]
    assert masters["10.0.0.5"]["driver"] == "ifm-IP"


def filled_views(st):
    """Two masters with two ports each, every figure holding one value."""
    views = {}
    for kind, addr in (("RUZ-IP", "192.168.0.5"), ("ifm-IP", "192.168.0.6")):
        b = base(kind)
        mv = st.getMasterStatistics(b, addr)
        for p in (1, 2):
            dv = st.getDevStatistics(b, p, addr)
            for name in dv._statNames:
                getattr(dv, name).add(1)
        for s in mv._addrStats:
            s.add(1)
        views[addr] = mv
    return views


def counts(st):
    """count of every Stat, keyed by (table, selector[, port])."""
    out = {}
    for name in NAMES:
        for sel, entry in getattr(st, name).items():
            if isinstance(entry, dict):
                for p, s in entry.items():
                    out[name, sel, p] = s.count
            else:
                out[name, sel] = entry.count
    return out


def cleared(before, after):
    return {k for k in before if before[k] and not after[k]}


@pytest.mark.parametrize("call, expect", [
    ("st.clear()", lambda k: True),
    ("st.clear(addr='192.168.0.5')",
     lambda k: k[0] == "devConnectDuration" or k[1][1] == "192.168.0.5"),
    ("st.clear(driver='ifm-IP', values='masterConnectDuration')",
     lambda k: k[0] == "masterConnectDuration" and k[1][0] == "ifm-IP"),
    ("st.clear(values=['sendRepeats'], driver=['RUZ-IP'], addr=['192.168.0.5'])",
     lambda k: k[0] == "sendRepeats" and k[1][0] == "RUZ-IP"),
    ("v['192.168.0.5'].clear(ports=2)",
     lambda k: k[1][1] == "192.168.0.5" and k[0] != "devConnectDuration" and (len(k) == 2 or k[2] == 2)),
    ("v['192.168.0.5'].clear(ports=2, values='sendRepeats')",
     lambda k: k[1][1] == "192.168.0.5" and k[0] == "sendRepeats" and k[2] == 2),
    ("v['192.168.0.5'].clear(values=[])",
     lambda k: k[1][1] == "192.168.0.5" and k[0] != "devConnectDuration"),
    ("v['192.168.0.5'].clear(values='')",
     lambda k: k[1][1] == "192.168.0.5" and k[0] != "devConnectDuration"),
    ("v['192.168.0.5'].clear(ports=[7])",
     lambda k: k[1][1] == "192.168.0.5" and len(k) == 2),
    ("st.getDevStatistics(base('RUZ-IP'), 1, '192.168.0.5').clear('receiveRepeats')",
     lambda k: k[0] == "receiveRepeats" and k[1] == ("RUZ-IP", "192.168.0.5") and k[2] == 1),
    ("st.getDevStatistics(base('RUZ-IP'), 1, '192.168.0.5').clear()",
     lambda k: k[1] in (("RUZ-IP", "192.168.0.5"), ("192.168.0.5", 1)) and k[-1] == 1 and len(k) == 3
     or k == ("devConnectDuration", ("192.168.0.5", 1))),
])
def test_clear_filters(st, call, expect):
    v = filled_views(st)
    before = counts(st)
    eval(call)
    assert cleared(before, counts(st)) == {k for k in before if expect(k)}
    assert len(st.receiveRepeats[("RUZ-IP", "192.168.0.5")]) == 2          # clearing keeps the ports


@pytest.mark.parametrize("call, text, partly", [
    ("st.clear(driver='Balluff')", "Driver not found: Balluff", False),
    ("st.clear(addr=['10.0.0.9'], driver='RUZ-IP')", "Address not found: 10.0.0.9", False),
    ("st.clear(addr=['192.168.0.5', None])", "Address not found: None", False),
    ("st.clear(values=['receiveRepeats', 'bogus'])", "Statistic not found: bogus", True),
    ("v['192.168.0.5'].clear(values=['receiveRepeats', 'bogus'])", "Statistic not found: bogus", True),
    ("st.getDevStatistics(base('RUZ-IP'), 1, '192.168.0.5').clear(['receiveRepeats', 'bogus'])",
     "Statistic not found: bogus", True),
])
def test_clear_refusals(st, call, text, partly):
    v = filled_views(st)
    before = counts(st)
    with pytest.raises(KeyError) as ei:
        eval(call)
    assert ei.value.args == (text,)
    gone = cleared(before, counts(st))
    assert bool(gone) == partly and all(k[0] == "receiveRepeats" for k in gone)


def test_static_helpers(st):
    assert Statistics.stat(None) is None
    assert Statistics.stat(filled([2])) == {"count": 1, "min": "2", "max": "2"}
    assert Statistics.mergestat(None) is None and Statistics.mergestat({}) is None
    assert Statistics.mergestat({1: {1: filled([1]), 2: filled([3])}, 2: filled([5])})["count"] == 3
    tree = {1: {1: filled([1])}, 2: filled([2])}
    Statistics._clearStat(tree)
    assert tree[1][1].count == 0 and tree[2].count == 0 and list(tree) == [1, 2]
    tree[3] = tree                                        # a dict that holds itself
    with pytest.raises(RecursionError):
        Statistics._clearStat(tree)


def test_concurrent_first_views_lose_no_figures(st):
    """Threads that ask for a new device view at the same moment all record into one Stat."""
    class SlowMaster(FakeMaster):
        def driverName(self):
            time.sleep(0.001)          # lets the other threads in between lookup and insert
            return super().driverName()

    master = SlowMaster(base("RUZ-IP"), "10.0.0.5")
    n, per = 8, 200
    gate = threading.Barrier(n)
    views = []

    def work(port):
        gate.wait()
        v = st.getDevStatistics(master, port)
        views.append(v)
        for _ in range(per):
            v.receiveRepeats.add(1)

    for port in (1, 2, 3):
        threads = [threading.Thread(target=work, args=(port,)) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert st.receiveRepeats[("RUZ-IP", "10.0.0.5")][port].count == n * per
    assert len({id(v) for v in views}) == 3


# --- the C++ recording path of the driver module -------------------------------------------------

@pytest.fixture(scope="module")
def hot(tmp_path_factory):
    import subprocess
    import hotharness
    if not hotharness.compiler():
        pytest.skip("no C++ compiler for the recording-path harness")
    try:
        return hotharness.build(str(tmp_path_factory.mktemp("hot")), M)
    except subprocess.CalledProcessError as e:
        pytest.fail("harness did not compile:\n" + e.stderr.decode())


def test_cpp_path_records_like_add(hot):
    values = [0.004, 3, 0.001, 2**40, 7.5]
    ours, ref = Stat(*MS, histSize=3), Stat(*MS, histSize=3)
    for v in values:
        hot.add(ours, v)
        ref.add(v)
    assert ours.getStat() == ref.getStat()
    assert [type(x) for x in (ours.count, ours.min, ours.max, ours._sum)] == [int, float, int, float]
    assert list(ours.hist) == [0.001, 2**40, 7.5]

    big = Stat()
    hot.add(big, 2**62)                    # too big to keep unboxed: recorded through add
    hot.add(big, 2**62)
    assert big._sum == 2**63 and type(big._sum) is int


def test_cpp_path_calls_add_of_other_classes(hot):
    class Counting(Stat):
        def add(self, value):
            self.seen = value
            super().add(value)

    class Duck:
        def add(self, value):
            self.seen = value

    for obj in (Counting(), Duck()):
        hot.add(obj, 0.5)
        assert obj.seen == 0.5 and type(obj.seen) is float
    hot.add(obj, 4)
    assert obj.seen == 4 and type(obj.seen) is int
    with pytest.raises(AttributeError):
        hot.add(object(), 1.0)

    odd = Stat()
    odd.add(Fraction(3, 2))                 # a figure held as an object: the general road
    hot.add(odd, 0.5)
    assert (odd.count, odd.min, odd._sum) == (2, 0.5, 2.0)


def test_cpp_path_binds_only_the_native_class(hot):
    import types

    class Sub(Stat):
        __slots__ = ()                      # the very layout of Stat, but its own add

        def add(self, value):
            self.seen = value

    try:
        hot.bind(types.SimpleNamespace(Stat=Sub))     # a class put in the place of Stat
        s = Sub()
        hot.add(s, 0.5)
        assert s.seen == 0.5 and s.count == 0
        plain = Stat()
        hot.add(plain, 0.5)
        assert plain.count == 1
    finally:
        hot.bind(M)


def test_cpp_log_level_check(hot):
    logger = M.Logger(5)
    assert [hot.log_enabled(logger, lvl) for lvl in (0, 5, 6, 11)] == [True, True, False, False]
    logger._logLevel = 11
    assert hot.log_enabled(logger, 11) is True
    logger._logLevel = float("nan")          # the logger prints when "level below" is false
    assert hot.log_enabled(logger, 9) is True
