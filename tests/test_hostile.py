"""Every built callable of both modules, called with hostile values.

The walk finds by itself every module function, method, static and class method, property getter
and setter and constructor of the classes of both modules (nested classes too), so it covers each
new body as soon as it is registered.  Each one is called with every hostile value below in each
argument position (self included) while the other arguments stay at a baseline, on a plausible
`self`; then with each hostile value in each instance attribute of self (and in the entries of
those that are dicts), as hosts, subclasses and tests replace them.  The baselines are None, 1 and
the first arguments found that the callable takes without an error.  Any exception is fine except
`SystemError`; a crash, a hang or a thread left running fails the case.

The calls run in a worker process (this file run as a script) that reports each call before it
makes it, so a crash or a hang names the callable and the call; the worker is restarted after the
one that brought it down.  DENY names what must not be called at all, with the reason.  A class
gets real objects as `self` once it has a maker in _instances(); until then `self` is made without
running the constructor.
"""

import enum
import faulthandler
import gc
import inspect
import json
import math
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

MODULES = (M, K)
HEAPTYPE = 1 << 9                   # Py_TPFLAGS_HEAPTYPE
SANITIZED = os.environ.get("ORVELLE_TEST_SANITIZED") == "1"
CALL_TIMEOUT = 60.0 if SANITIZED else 20.0   # seconds without word from the worker
# The whole sweep runs in the first case's set-up, so it has a bound of its own instead of one
# test's time-out: about twenty times what it takes on idle cores (35 s, the sanitizer build 90 s),
# so that a loaded machine makes it slower, not red. A sweep that reaches it fails the cases it did
# not reach, saying so.
SWEEP_TIMEOUT = 1800.0 if SANITIZED else 600.0

# Never called, by entry id or "*.<name>" for that name in any class. Beyond these, the worker
# refuses (audit hook) to write files outside its temporary directory, to open a descriptor by
# number, to send on or bind a socket and to start a process, and it runs in a network namespace
# of its own where it can.
DENY = {
    "Marrowby.RepeatTimer.run": "runs the timer loop on the calling thread until it is cancelled",
    "*.connect": "connects to a master and waits for its answers",
    "*.discover": "broadcasts discovery telegrams and waits for answers",
    "*.discoveryBlink": "sends a blink request to a master",
    "_Kestrine.DavaVodoriDadizi._updateVendorList": "downloads the vendor ID table",
    "_Kestrine.BalluffMasterDriver.BalluffMasterDriver()": "connects to a master and reads its web pages",
    "_Kestrine.BalluffMasterDriver.__init__": "connects to a master and reads its web pages",
    "_Kestrine.BalluffMasterDriver.getMasterWebServerInfo": "reads the master's web pages",
    "_Kestrine.BalluffMasterDriver.getMasterInfo": "asks the master and reads its web pages",
    "_Kestrine.BalluffMasterDriver._getHtml": "reads a page of the master's web server",
    "_Kestrine.BalluffMasterDriver._getJson": "reads a file of the master's web server",
    "_Kestrine.BalluffMasterDriver._postHtml": "posts to the master's web server",
    "_Kestrine.BalluffMasterDriver._postHtmlRaw": "posts to the master's web server",
    "_Kestrine.BalluffMasterDriver.BalluffMasterCommandsV1.configNames": "posts to the master's web server",
    "_Kestrine.BalluffMasterDriver.BalluffMasterCommandsV1.login": "posts to the master's web server",
    "_Kestrine.BalluffMasterDriver.BalluffMasterCommandsV1.logout": "posts to the master's web server",
    "_Kestrine.BalluffMasterDriver.BalluffMasterCommandsV1.reboot": "posts to the master's web server",
    "_Kestrine.BalluffMasterDriver.BalluffMasterCommandsV1.getLog": "reads a file of the master's web server",
    "_Kestrine.BalluffMasterDriver.BalluffMasterCommandsV1.clearLog": "posts to the master's web server",
    "_Kestrine.BalluffMasterDriver.BalluffMasterCommandsV1.getStatus": "reads a file of the master's web server",
    "_Kestrine.BalluffMasterDriver.BalluffMasterCommandsV2.getRTC": "sends a clock telegram and waits for the answer",
    # ifm: every request is an HTTP POST to a master, or a frame on a master's serial port
    "_Kestrine.IfmIpBaseDriver._sendRcv": "posts a request to a master's web server and waits for its answer",
    "_Kestrine.IfmIpBaseDriver._getTlg": "posts a request to a master's web server and waits for its answer",
    "_Kestrine.IfmIpBaseDriver._getTlgData": "posts a request to a master's web server and waits for its answer",
    "_Kestrine.IfmIpBaseDriver._getTlgValue": "posts a request to a master's web server and waits for its answer",
    "_Kestrine.IfmIpBaseDriver._getTree": "posts a request to a master's web server and waits for its answer",
    "_Kestrine.IfmIpBaseDriver.getMasterInfo": "posts requests to a master's web server and waits for the answers",
    "_Kestrine.IfmIpMasterDriver.IfmIpMasterDriver()": "reads the master's information over HTTP",
    "_Kestrine.IfmIpMasterDriver._getTlg": "posts a request to the master's web server and waits for its answer",
    "_Kestrine.IfmIpMasterDriver.getMasterInfo": "posts requests to the master's web server and waits for them",
    "_Kestrine.IfmUsbSerialMasterDriver.IfmUsbSerialMasterDriver()": "opens the master's serial port and "
                                                                      "waits for its answers",
    "_Kestrine.IfmUsbSerialMasterDriver._sendRcv": "writes a frame to the serial port and waits for the reply",
    "_Kestrine.IfmUsbSerialMasterDriver._sendRcvLock": "writes a frame to the serial port and waits for the reply",
    "_Kestrine.IfmUsbSerialMasterDriver._sendRcvNoLock": "writes a frame to the serial port and waits for the "
                                                         "reply",
    "_Kestrine.IfmUsbSerialMasterDriver._getTlg": "writes a frame to the serial port and waits for the reply",
    "_Kestrine.IfmUsbSerialMasterDriver.getMasterInfo": "writes frames to the serial port and waits for the "
                                                        "replies",
    "_Kestrine.RuzIpMasterDriver.RuzIpMasterDriver()": "connects to the master and waits for its answers",
    "_Kestrine.RuzIpMasterDriver.__init__": "connects to the master and waits for its answers",
    "_Kestrine.RuzIpMasterDriver.disconnect": "sends the disconnect telegram and waits for the answer",
    "_Kestrine.RuzIpMasterDriver.getMasterInfo": "asks the master and waits for the answer",
    "_Kestrine.RuzIpMasterDriver.getVeriDuvuvaZorezi": "runs discoveries of the master",
    "_Kestrine.RuzIpMasterDriver._sendConnectCmd": "sends the connect telegram and waits for the answer",
    "_Kestrine.RuzIpMasterDriver._checkRefreshConnection": "may send the connect telegram and wait",
    "_Kestrine.RuzIpMasterDriver._processRUZ": "sends a telegram and waits for the answer",
    "_Kestrine.RuzIpMasterDriver._sendRUZdata": "sends a telegram to the master",
    "_Kestrine.RuzIpMasterDriver._recvRUZ": "waits for a telegram of the master",
    "_Kestrine.RuzIpMasterDriver._activatePorts": "configures the master's ports and waits for the answers",
    "_Kestrine.RuzIpMasterDriver._setDataStorageChunk": "sends a data storage chunk and waits for the answer",
    "_Kestrine.RuzIpMasterDriver.getDataStorage": "reads the data storage from the master",
    "_Kestrine.RuzIpMasterDriver.setDataStorage": "writes the data storage to the master",
    "_Kestrine.RuzIpMasterDriver.RuzIpMasterCommands.factoryReset": "resets the master to its factory settings",
    "_Kestrine.RuzIpMasterDriver.RuzIpMasterCommands.setRTC": "sets the master's clock and waits for the answer",
    # RUZ USB: every request is a telegram on a master's serial port
    "_Kestrine.RuzUsbSerialMasterDriver.RuzUsbSerialMasterDriver()": "opens the master's serial port and "
                                                                      "waits for its answers",
    "_Kestrine.RuzUsbSerialMasterDriver._sendRUZ": "writes a telegram to the serial port and waits for the answer",
    "_Kestrine.RuzUsbSerialMasterDriver._sendRUZnoLock": "writes a telegram to the serial port and waits for the "
                                                         "answer",
    "_Kestrine.RuzUsbSerialMasterDriver._sendRUZdata": "writes a telegram to the serial port",
    "_Kestrine.RuzUsbSerialMasterDriver._recvRUZ": "waits for telegrams on the serial port",
    "_Kestrine.RuzUsbSerialMasterDriver._processRUZ": "writes a telegram to the serial port and waits for the "
                                                      "answer",
    "_Kestrine.RuzUsbSerialMasterDriver._checkUpdateEvents": "polls the master over the serial port",
    "_Kestrine.RuzUsbSerialMasterDriver.getMasterInfo": "writes a telegram to the serial port and waits for the "
                                                        "answer",
    "_Kestrine.UsbSerialMasterDriver.reconnect": "scans the serial ports and opens the one the master is on",
    "_Kestrine.SerialBaseDriver.getMaster": "opens the serial port of a master",
    "_Kestrine.SerialBaseDriver.getMasterInfo": "opens the serial port of a master and waits for its answers",
    "_Kestrine.SerialBaseDriver._getMasterInfo": "opens the serial port of a master and waits for its answers",
    "_Kestrine.SerialBaseDriver._getSerialMasters": "scans the serial ports and reads every master found",
}

# Faults of the C API layer (src/pyrt), which are mended there: id -> the fault and its reproducer.
# Those cases are expected failures until then.
EXPECTED = {}


# --- hostile values ------------------------------------------------------------------------------

class Boom(Exception):
    pass


def _boom(*args, **kwargs):
    raise Boom("hostile")


class EqRaises:
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __hash__ = object.__hash__


class HashRaises:
    __hash__ = _boom


class IndexRaises:
    __index__ = __int__ = __float__ = _boom


class StrRaises:
    __str__ = __repr__ = __format__ = _boom


class Everything:
    """Every protocol raises, attribute lookup included."""
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = _boom
    __index__ = __int__ = __float__ = __str__ = __repr__ = __format__ = __bool__ = _boom
    __len__ = __iter__ = __contains__ = __getitem__ = __setitem__ = __call__ = _boom
    __add__ = __radd__ = __mul__ = __rmul__ = __mod__ = __rmod__ = __and__ = __rshift__ = _boom

    def __getattr__(self, name):
        raise Boom(name)


class Nonsense(int):
    """An int whose operators answer with values far out of any range (and of its own kind)."""
    def __and__(self, other):
        return Nonsense(10**7)

    __rand__ = __or__ = __rshift__ = __lshift__ = __add__ = __radd__ = __mul__ = __and__
    __hash__ = int.__hash__

    def __eq__(self, other):
        return True

    __lt__ = __gt__ = __eq__


class TextRaises(str):
    __eq__ = __ne__ = __hash__ = _boom


def _cyclic_list():
    x = []
    x.append(x)
    return x


def _cyclic_dict():
    x = {}
    x["self"] = x
    return x


# (name, maker): each value is made anew for each call, since a callee may change what it gets.
HOSTILE = [
    ("None", lambda: None), ("object", object), ("float", lambda: 1.5), ("list", list),
    ("dict", dict), ("tuple", tuple), ("set", set), ("class", lambda: int), ("builtin", lambda: len),
    ("True", lambda: True), ("0", lambda: 0), ("-1", lambda: -1), ("2**63", lambda: 2**63),
    ("-2**63-1", lambda: -2**63 - 1), ("2**64", lambda: 2**64), ("10**100", lambda: 10**100),
    ("-10**100", lambda: -10**100),
    ("nan", lambda: math.nan), ("inf", lambda: math.inf), ("-inf", lambda: -math.inf),
    ("empty text", str), ("1 MB text", lambda: "x%s" * (2**20 // 3)), ("empty bytes", bytes),
    ("1 MB bytes", lambda: b"\xff" * 2**20), ("bytearray", lambda: bytearray(b"\x00\x01")),
    ("lone surrogate", lambda: "a\udc80b"), ("NUL in text", lambda: "a\0b"),
    ("wide text", lambda: "\U0001f600" * 3),
    ("list holding itself", _cyclic_list), ("dict holding itself", _cyclic_dict),
    ("tuple holding a cycle", lambda: (_cyclic_list(),)),
    ("raising __eq__", EqRaises), ("raising __hash__", HashRaises), ("raising __index__", IndexRaises),
    ("raising __str__", StrRaises), ("raising everything", Everything),
    ("int of nonsense", lambda: Nonsense(3)), ("str raising __eq__/__hash__", lambda: TextRaises("x")),
]


# --- plausible instances -------------------------------------------------------------------------

def _instances():
    """Objects that make plausible arguments (drivers of a kind, a host), and makers of real
    objects by qualified class name. What they share (the driver kinds) is made once, so that what
    one object holds is plausible as an argument for a method of the next one. The driver
    framework's bases get objects of a bare kind of their own that runs their constructors and
    touches no registry."""
    from fakes import FakeDevice, FakeMaster, base_driver_class
    from host import Host
    import datetime

    kinds = [base_driver_class(n) for n in ("Sim", "RUZ-USB", "ifm-USB", "RUZ-IP", "ifm-IP")]
    ruz = kinds[3]()

    def stat():
        s = M.Stat(1000, "%.3f ms", 3)
        for v in (0.5, 2, 0.25):
            s.add(v)
        return s

    def statistics():
        st = M.Statistics(kinds)
        st.getDevStatistics(ruz, 3, "10.0.0.5")
        return st

    def registry():
        reg = M.CommonDriverManager()
        base = kinds[3](reg)
        master = FakeMaster(base, "10.0.0.1", manager=reg)
        reg.addActiveMasterDriver("10.0.0.1", master)
        reg.addMasterDriver("10.0.0.1", master)
        reg.addPort("10.0.0.1", 1, FakeDevice(master, 1, manager=reg))
        reg.addConnectedDev(("10.0.0.1", 1), Host())
        return reg

    def table():
        t = M.ProcessDataStreamTable(["time", "Temp (FloatT)", "Raw (hex)"])
        t.add_row([datetime.datetime(2024, 1, 2, 3, 4, 5), 21.5, "0a"])
        return t

    bare_base = type("BareBase", (K.DoriDeruRivido,), {"driverName": staticmethod(lambda: "Bare")})
    bare_master = type("BareMaster", (K.DavaVodoriDadizi,), {
        "driverName": staticmethod(lambda: "Bare"), "getMinEventCheckPeriod": staticmethod(lambda: 0.1)})

    def base_driver():
        b = bare_base.__new__(bare_base)
        K.DoriDeruRivido.__init__(b, None, None)
        return b

    def master_driver():
        m = bare_master(base_driver(), None, {"eventCollectionSize": 0})
        m.numPorts = 4
        return m

    master = FakeMaster(ruz, "10.0.0.5")
    extras = [ruz, master, FakeDevice(master, 3), Host(), statistics(), master_driver()]
    makers = {K: {"DoriDeruRivido": base_driver, "DavaVodoriDadizi": master_driver}, M: {
        "DeviceStatus": lambda: M.DeviceStatus(Host()),
        "ZodeDor": lambda: M.ZodeDor(FakeMaster(ruz, "10.0.0.1"), "10.0.0.1", 1, "name", "code",
                                     "ident", 0x310, 0x20),
        "VidiDeduz": lambda: M.VidiDeduz("10.0.0.1", 1, ("ev", 0x1800, "ERROR", "APPEARED", "DEVICE",
                                                         3, "12:00:00"), "text"),
        "_ZoruVarAccess": lambda: M._ZoruVarAccess(Host(variables={"x": 1})),
        "_ZoruSysAccess": lambda: M._ZoruSysAccess(Host()),
        "AccessLocks": lambda: M.AccessLocks(Host()),
        "DeviceContent": lambda: M.DeviceContent({"Product Name": "m"}, 1, b"\x01\x02"),
        "RepeatTimer": lambda: M.RepeatTimer("t", 0.01, lambda: None),
        "ProcessDataStreamTable": table,
        "Stat": stat,
        "StatMerge": lambda: M.StatMerge([stat(), {1: stat()}]),
        "Statistics": statistics,
        "MasterStatistics": lambda: M.MasterStatistics(statistics(), ruz, "10.0.0.5"),
        "DevStatistics": lambda: M.DevStatistics(statistics(), ruz, 3, "10.0.0.5"),
        "CommonDriverManager": registry,
        "Logger": lambda: M.Logger(11, "p"),
        "ErrorHandler": lambda: M.ErrorHandler("lastError", M.Logger(11)),
    }}
    return extras, {mod.__name__ + "." + name: make for mod, of in makers.items() for name, make in of.items()}


def instance(cls, factories):
    """A plausible object of cls: a real one where we know how, else one made without its
    constructor, else one of a subclass (an enum without members has none of its own)."""
    make = factories.get(cls.__module__ + "." + cls.__qualname__)
    if make is not None:
        return make()
    if issubclass(cls, enum.Enum):
        members = list(cls)
        if members:
            return members[0]
    else:
        for new in (lambda: cls.__new__(cls), lambda: object.__new__(cls)):
            try:
                return new()
            except Exception:
                pass
    for sub in cls.__subclasses__():
        obj = instance(sub, factories)
        if obj is not None:
            return obj
    return None


# --- the walk ------------------------------------------------------------------------------------

class Entry:
    def __init__(self, mod, owner, name, kind, target):
        self.owner, self.name, self.kind, self.target = owner, name, kind, target
        short = mod.__name__.rpartition(".")[2]
        where = short + "." + (owner.__qualname__ + "." if owner is not None else "")
        self.id = where + name + {"get": " (get)", "set": " (set)", "construct": "()"}.get(kind, "")

    def denied(self):
        return DENY.get(self.id.partition(" ")[0]) or DENY.get("*." + self.name)


def built(x):
    # the layer's function type (one per module) or one of its method descriptors
    if type(x).__name__ == "function" and type(x) is not types.FunctionType:
        return True
    if isinstance(x, types.MethodDescriptorType):
        owner = x.__objclass__
        return owner is object or bool(owner.__flags__ & HEAPTYPE)
    return False


def nested_classes(cls):
    yield cls
    for v in vars(cls).values():
        if isinstance(v, type) and v.__qualname__ == cls.__qualname__ + "." + v.__name__:
            yield from nested_classes(v)


def walk():
    entries = []
    for mod in MODULES:
        for name, v in vars(mod).items():
            if built(v):
                entries.append(Entry(mod, None, name, "function", v))
        for top in [v for v in vars(mod).values() if isinstance(v, type) and v.__module__ == mod.__name__]:
            for cls in nested_classes(top):
                own = vars(cls)
                new = own.get("__new__")
                own_new = isinstance(new, types.BuiltinFunctionType) and new.__self__ is cls
                if built(own.get("__init__")) or own_new:
                    entries.append(Entry(mod, cls, cls.__name__, "construct", cls))
                if own_new:
                    entries.append(Entry(mod, cls, "__new__", "new", new))
                for name, v in own.items():
                    if built(v):
                        entries.append(Entry(mod, cls, name, "method", v))
                    elif isinstance(v, staticmethod) and built(v.__func__):
                        entries.append(Entry(mod, cls, name, "static", v.__func__))
                    elif isinstance(v, classmethod) and built(v.__func__):
                        entries.append(Entry(mod, cls, name, "class", v.__func__))
                    elif isinstance(v, property):
                        if built(v.fget):
                            entries.append(Entry(mod, cls, name, "get", v))
                        if built(v.fset):
                            entries.append(Entry(mod, cls, name, "set", v))
    return entries


# --- the calls -----------------------------------------------------------------------------------

P = inspect.Parameter


def parameters(entry):
    """The parameters after the leading self/cls, and whether there is a leading one."""
    t = entry.target
    fn = {"construct": lambda: t.__init__, "get": lambda: t.fget, "set": lambda: t.fset}.get(
        entry.kind, lambda: t)()
    try:
        params = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        params = [P("a%d" % i, P.POSITIONAL_ONLY, default=None) for i in range(3)]
    leading = entry.kind in ("method", "class", "get", "set", "new", "construct")
    if leading and entry.kind != "new":
        params = params[1:]
    if entry.kind == "new":
        params = params or [P("a%d" % i, P.POSITIONAL_ONLY, default=None) for i in range(3)]
    return params, leading


def pool(obj):
    """Objects that obj holds, two levels down: plausible arguments for its methods (addresses,
    ports, drivers and kinds for the registry, selectors for the statistics)."""
    found, seen = [], set()

    def add(v, depth):
        if id(v) in seen or len(found) >= POOL_SIZE or v is None:
            return
        seen.add(id(v))
        found.append(v)
        if depth and isinstance(v, dict):
            for k, x in list(v.items())[:3]:
                add(k, depth - 1)
                add(x, depth - 1)
        elif depth and isinstance(v, (list, tuple)):
            for x in v[:3]:
                add(x, depth - 1)

    for v in list((getattr(obj, "__dict__", None) or {}).values()):
        add(v, 2)
    return found


POOL_SIZE = 10
PROBES = 300     # calls tried per callable to find arguments it takes without an error


def by_rank(choices, limit):
    """Tuples of one choice per parameter, those with the lowest index sum first, so that every
    parameter gets to vary within the first few tries."""
    sizes = [len(c) for c in choices]

    def spread(total, k):
        if k == len(sizes):
            if total == 0:
                yield ()
            return
        for i in range(min(total, sizes[k] - 1) + 1):
            for rest in spread(total - i, k + 1):
                yield (i,) + rest

    count = 0
    for total in range(sum(sizes) - len(sizes) + 1):
        for idx in spread(total, 0):
            yield tuple(choices[k][i] for k, i in enumerate(idx))
            count += 1
            if count >= limit:
                return


def plan(entry, factories, extras=()):
    """(description, prepare) pairs: prepare() builds one call's arguments and returns the call.

    First the call with every argument None (or its default).
    Then a search for arguments that the callable takes without an error, among a few plain
    values and what a plausible self holds; with those as the baseline the hostile values reach
    further in.  Then each hostile value in each position over each baseline, and in each
    instance attribute of self."""
    params, leading = parameters(entry)
    owner = entry.owner
    takes_self = leading and entry.kind != "construct"

    def first():
        if entry.kind in ("class", "new"):
            return owner
        return instance(owner, factories)

    def invoke(lead, args, kwargs):
        t = entry.target
        if entry.kind == "construct":
            return t(*args, **kwargs)
        if entry.kind == "get":
            return t.fget(lead)
        if entry.kind == "set":
            t.fset(lead, *args)
            if t.fget is not None:
                t.fget(lead)
            return None
        if leading:
            return t(lead, *args, **kwargs)
        return t(*args, **kwargs)

    def call(baseline, position=None, value=None, attr=None):
        """baseline: one value per parameter. With `attr`, the value goes into that instance
        attribute of self instead of an argument."""
        def prepare():
            lead = value if position == -1 else first() if takes_self else None
            if attr is not None:
                name, *key = attr
                try:
                    if key:
                        vars(lead)[name][key[0]] = value
                    else:
                        vars(lead)[name] = value
                except Exception:
                    return None  # a table of its own kind that refuses the value: nothing to call
            args, kwargs = [], {}
            for i, p in enumerate(params):
                v = value if i == position else baseline[i]
                if p.kind == P.VAR_POSITIONAL:
                    if i == position:
                        args.append(v)
                elif p.kind == P.VAR_KEYWORD:
                    if i == position:
                        kwargs["extra"] = v
                elif p.kind == P.KEYWORD_ONLY:
                    kwargs[p.name] = v
                else:
                    args.append(v)
            return lambda: invoke(lead, args, kwargs)
        return prepare

    def plain(b):
        return tuple(b if p.default is P.empty else p.default for p in params)

    yield "baseline", call(plain(None))

    sample = first() if owner is not None else None
    held = list(extras) + (pool(sample) if sample is not None else [])
    choices = []
    for p in params:
        if p.kind in (P.VAR_POSITIONAL, P.VAR_KEYWORD):
            choices.append([None])
        else:
            choices.append(([] if p.default is P.empty else [p.default]) + [None, 1, "x", 0] + held)
    found = []
    for combo in by_rank(choices, PROBES):
        def probe(combo=combo):
            run = call(combo)()

            def go():
                run()
                found.append(combo)
            return go
        yield "probe (%s)" % ", ".join(short(v) for v in combo), probe
        if found:
            break

    baselines = [plain(None), plain(1)] + found
    positions = ([-1] if takes_self else []) + list(range(len(params)))
    names = {-1: "self" if entry.kind not in ("class", "new") else "cls"}
    names.update({i: p.name for i, p in enumerate(params)})
    for baseline in baselines:
        others = "others %s" % ", ".join(short(v) for v in baseline) if baseline else "no others"
        for position in positions:
            for vname, make in HOSTILE:
                def one(position=position, make=make, baseline=baseline):
                    return call(baseline, position, make())()
                yield "%s=%s (%s)" % (names[position], vname, others), one
    # Instance attributes, and the entries of those that are dicts, are replaced by hosts,
    # subclasses and tests just as arguments are.
    if entry.kind in ("method", "get", "set"):
        targets = []
        for name, v in list((getattr(sample, "__dict__", None) or {}).items()):
            targets.append(((name,), "self.%s" % name))
            if isinstance(v, dict):
                targets += [((name, k), "self.%s[%s]" % (name, short(k))) for k in list(v)[:3]]
        for attr, where in targets:
            for vname, make in HOSTILE:
                def poisoned(attr=attr, make=make):
                    return call(baselines[-1], None, make(), attr)()
                yield "%s=%s" % (where, vname), poisoned
    # The function objects' own writable attributes, which their error texts and repr show.
    if entry.kind == "function":
        for attr in ("__name__", "__qualname__", "__module__", "__doc__"):
            for vname, make in HOSTILE:
                def renamed(attr=attr, make=make):
                    return lambda: with_attribute(entry.target, attr, make())
                yield "function.%s=%s" % (attr, vname), renamed


def with_attribute(fn, attr, value):
    """fn's repr and a call with too many arguments while fn.<attr> is value."""
    saved = getattr(fn, attr)
    try:
        setattr(fn, attr, value)
    except (TypeError, AttributeError):
        return
    try:
        repr(fn)
        fn(*range(40))
    finally:
        setattr(fn, attr, saved)


def short(v):
    try:
        text = repr(v)
    except Exception:
        text = "<%s>" % type(v).__name__
    return text if len(text) <= 40 else "<%s>" % type(v).__name__


def system_error_in(exc):
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, SystemError):
            return exc
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return None


class Refused(Exception):
    pass


PATH_EVENTS = {"os.remove", "os.rmdir", "os.rename", "os.mkdir", "os.chmod", "os.chown", "os.truncate",
               "os.utime", "os.link", "os.symlink", "shutil.rmtree", "shutil.copyfile", "shutil.move"}
PROCESS_EVENTS = ("subprocess.", "os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork",
                  "os.kill", "os.killpg", "pty.spawn")
SOCKET_EVENTS = {"socket.connect", "socket.sendto", "socket.sendmsg", "socket.bind", "socket.getaddrinfo",
                 "socket.gethostbyname", "socket.gethostbyname_ex", "socket.gethostbyaddr"}
WRITES = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_TRUNC


def guard(home):
    """What a callable under test may not do, whatever its arguments say."""
    def inside(path):
        return os.path.realpath(os.fsdecode(path)).startswith(home + os.sep)

    def hook(event, args):
        if event == "open":
            path, mode, flags = args
            if isinstance(path, int):
                raise PermissionError("hostile test: no descriptor is opened by its number")
            if ((flags or 0) & WRITES or any(c in (mode or "") for c in "wax+")) and not inside(path):
                raise PermissionError("hostile test: no file is written outside %s" % home)
        elif event in PATH_EVENTS:
            if args and isinstance(args[0], (str, bytes, os.PathLike)) and not inside(args[0]):
                raise PermissionError("hostile test: %s outside %s" % (event, home))
        elif event in SOCKET_EVENTS or event.startswith(PROCESS_EVENTS):
            raise Refused("hostile test: %s refused" % event)
    sys.addaudithook(hook)


def worker(start):
    """Runs the entries from `start` on, writing one line per step to the original stdout."""
    out = os.fdopen(os.dup(1), "w", buffering=1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    sys.stdout = open(os.devnull, "w")
    sys.dont_write_bytecode = True
    faulthandler.enable()
    entries = walk()
    extras, factories = _instances()
    guard(os.path.realpath(os.getcwd()))
    out.write("N %d\n" % len(entries))
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(u.exc_value)
    for k in range(start, len(entries)):
        entry = entries[k]
        out.write("B %d %s\n" % (k, entry.id))
        if entry.denied():
            out.write("R %d %s\n" % (k, json.dumps({"status": "denied", "failures": []})))
            continue
        threads = set(threading.enumerate())
        failures, status = [], "ok"
        steps = plan(entry, factories, extras)
        while True:
            try:
                desc, prepare = next(steps)
            except StopIteration:
                break
            except Exception as exc:
                failures.append("the test could not plan the calls: %r" % (exc,))
                break
            out.write("C %d %s\n" % (k, desc))
            try:
                run = prepare()
            except Exception as exc:
                failures.append("%s: the test could not build the call: %r" % (desc, exc))
                continue
            if run is None:
                continue
            try:
                run()
            except BaseException as exc:  # anything but SystemError is an answer
                bad = system_error_in(exc)
                if bad is not None:
                    failures.append("%s: %s: %s" % (desc, type(bad).__name__, bad))
            for exc in unraisable:
                if system_error_in(exc) is not None:
                    failures.append("%s: unraisable %s: %s" % (desc, type(exc).__name__, exc))
            unraisable.clear()
        if status == "ok":
            gc.collect()
        for t in set(threading.enumerate()) - threads:
            t.join(1.0)
            if t.is_alive():
                failures.append("left thread %r running (add it to DENY)" % t.name)
        out.write("R %d %s\n" % (k, json.dumps({"status": status, "failures": failures[:20]})))
    out.write("END\n")


# --- the test ------------------------------------------------------------------------------------

ENTRIES = walk()


def netns_prefix(env):
    """Run the worker in a network namespace of its own where we can: nothing it might send
    leaves it."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return []
    probe = subprocess.run(["unshare", "--net", "--", "true"], env=env, capture_output=True)
    return ["unshare", "--net", "--"] if probe.returncode == 0 else []


def run_worker():
    """The outcome of each entry reached, by index, and why the sweep ended before the others
    (None when it reached them all)."""
    outcomes = {}
    start = 0
    env = dict(os.environ)
    prefix = netns_prefix(env)
    deadline = time.monotonic() + SWEEP_TIMEOUT
    with tempfile.TemporaryDirectory() as tmp:
        while start < len(ENTRIES):
            errpath = os.path.join(tmp, "stderr-%d" % start)
            with open(errpath, "w+b") as err:
                proc = subprocess.Popen(prefix + [sys.executable, os.path.abspath(__file__), "--worker",
                                                  str(start)], stdout=subprocess.PIPE, stderr=err,
                                        stdin=subprocess.DEVNULL, cwd=tmp, env=env)
                current, last, finished, buf, died = None, None, False, b"", None
                while True:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        proc.kill()
                        proc.wait()
                        proc.stdout.close()
                        return outcomes, "the sweep reached its bound of %.0f s at: %s" % (SWEEP_TIMEOUT, last)
                    ready, _, _ = select.select([proc.stdout], [], [], min(CALL_TIMEOUT, left))
                    if not ready and time.monotonic() >= deadline:
                        continue
                    if not ready:
                        proc.kill()
                        proc.wait()
                        died = "hung (nothing for %.0f s) at: %s" % (CALL_TIMEOUT, last)
                        break
                    chunk = os.read(proc.stdout.fileno(), 1 << 16)
                    if not chunk:
                        rc = proc.wait()
                        if not finished:
                            died = "worker ended (exit status %s) at: %s" % (rc, last)
                        break
                    buf += chunk
                    *lines, buf = buf.split(b"\n")
                    for line in lines:
                        tag, _, rest = line.decode("utf-8", "replace").partition(" ")
                        if tag == "N":
                            assert int(rest) == len(ENTRIES), "the worker walked another set of callables"
                        elif tag == "B":
                            num, _, ident = rest.partition(" ")
                            current, last = int(num), ident
                            assert ENTRIES[current].id == ident, (ENTRIES[current].id, ident)
                        elif tag == "C":
                            last = "%s: %s" % (ENTRIES[current].id, rest.partition(" ")[2])
                        elif tag == "R":
                            num, _, data = rest.partition(" ")
                            outcomes[int(num)] = json.loads(data)
                        elif tag == "END":
                            finished = True
                proc.stdout.close()
                if finished:
                    break
                if current is None:
                    err.seek(0)
                    raise RuntimeError("the worker did not start: %s\n%s" % (died, err.read().decode()))
                err.seek(0)
                report = err.read().decode("utf-8", "replace")[-6000:]
                outcomes[current] = {"status": "ok", "failures": ["%s\n%s" % (died, report)]}
                start = current + 1
    return outcomes, None


@pytest.fixture(scope="module")
def sweep():
    return run_worker()


def case(index, entry):
    marks = []
    if entry.denied():
        # a choice, not a fault: the reason says so
        marks.append(pytest.mark.skip(reason="left out on purpose, as it %s (hostile values go only to calls that"
                                             " send nothing and return by themselves)" % entry.denied()))
    elif entry.id in EXPECTED:
        marks.append(pytest.mark.xfail(strict=False, reason=EXPECTED[entry.id]))
    return pytest.param(index, id=entry.id, marks=marks)


# One worker process runs every call; under xdist all cases go to one worker, or each worker that
# got a case would run all the calls again. The case that runs the sweep waits for the sweep's own
# bound (and the rest take no time).
@pytest.mark.xdist_group("hostile")
@pytest.mark.timeout(SWEEP_TIMEOUT + 120)
@pytest.mark.parametrize("index", [case(i, e) for i, e in enumerate(ENTRIES)])
def test_hostile_call(sweep, index):
    outcomes, ended = sweep
    outcome = outcomes.get(index)
    assert outcome is not None, "the worker never reached it" + (": %s" % ended if ended else "")
    assert not outcome["failures"], "\n".join(outcome["failures"])


if __name__ == "__main__" and sys.argv[1:2] == ["--worker"]:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    worker(int(sys.argv[2]))
