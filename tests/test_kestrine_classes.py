"""The driver module's classes held against the class tables in data/kestrine_class_tables.json.

The data file lists every class in module order: bases, method resolution order, metaclass,
nesting, class attributes with their values, enum members, and every method with its kind and its
signature text exactly as the tables print it.  Defaults in the signature texts are Python
expressions; names in them are looked up in the class first and then in the module, as a class
body does.  Method bodies are marked "real" (built), "abstract" (raises NotImplementedError
without a text) or "empty" (does nothing); every method has its body.  "doc" is a docstring the classes are
known by; "extra_methods" are the few methods a class has beyond its table, each with its reason.
"""

import ast
import enum
import inspect
import json
from pathlib import Path

import pytest

from orvelle.base import _Kestrine as K
from orvelle.base import Marrowby

TABLES = json.loads((Path(__file__).parent / "data" / "kestrine_class_tables.json").read_text("utf-8"))
CLASSES = TABLES["classes"]
EXTERNAL = {"object": object, "Enum": enum.Enum, "IntEnum": enum.IntEnum}
# What every class statement puts into a class besides its body: nothing else may appear.
STANDARD_KEYS = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
P = inspect.Parameter


def resolve(path):
    obj = Marrowby if path.startswith("Marrowby.") else K
    for part in path.split(".")[1 if path.startswith("Marrowby.") else 0:]:
        obj = getattr(obj, part)
    return obj


def base_object(name):
    return EXTERNAL.get(name) or resolve(name)


def decode(v):
    if isinstance(v, dict):
        if "tuple" in v:
            return tuple(decode(x) for x in v["tuple"])
        if "dict" in v:
            return {decode(k): decode(x) for k, x in v["dict"]}
        if "enum" in v:
            return resolve(v["enum"])
        raise AssertionError(v)
    return v


def assert_same(actual, expected, where):
    """Equal values of exactly the same types; dict order, tuple items and enum identity count."""
    assert type(actual) is type(expected), (where, actual, expected)
    if isinstance(expected, enum.Enum):
        assert actual is expected, where
    elif isinstance(expected, tuple):
        assert len(actual) == len(expected), where
        for a, e in zip(actual, expected):
            assert_same(a, e, where)
    elif isinstance(expected, dict):
        assert len(actual) == len(expected), where
        for (ak, av), (ek, ev) in zip(actual.items(), expected.items()):
            assert_same(ak, ek, where)
            assert_same(av, ev, (where, ek))
    else:
        assert actual == expected, (where, actual, expected)


def cls_of(c):
    return resolve(c["qualname"])


def parsed(sig):
    """(names, {name: default node}) of a signature text."""
    fn = ast.parse("def " + sig + ": pass").body[0]
    a = fn.args
    assert not (a.vararg or a.kwarg or a.kwonlyargs or a.posonlyargs), sig
    names = [x.arg for x in a.args]
    return names, dict(zip(names[len(names) - len(a.defaults):], a.defaults))


def default_value(node, cls):
    """Evaluate a default as the class body does; returns (value, computed)."""
    if isinstance(node, ast.Call):
        assert ast.unparse(node) == "range(16, 25)"
        return range(16, 25), True
    if isinstance(node, (ast.Attribute, ast.Name)):
        parts = ast.unparse(node).split(".")
        obj = cls.__dict__[parts[0]] if parts[0] in cls.__dict__ else getattr(K, parts[0])
        for p in parts[1:]:
            obj = getattr(obj, p)
        return obj, True
    return ast.literal_eval(node), False


METHODS = [(c, m) for c in CLASSES for m in c["methods"] + c.get("extra_methods", [])]
by_method = pytest.mark.parametrize("c, m", METHODS, ids=[c["qualname"] + "." + m["name"] for c, m in METHODS])
by_class = pytest.mark.parametrize("c", CLASSES, ids=[c["qualname"] for c in CLASSES])


def test_table_holds_56_classes_in_module_order():
    assert len(CLASSES) == 56
    top = [c["name"] for c in CLASSES if c["outer"] is None]
    assert len(top) == 36
    defined = [k for k, v in vars(K).items() if isinstance(v, type) and v.__module__ == K.__name__]
    assert defined == top


@by_class
def test_identity_and_nesting(c):
    cls = cls_of(c)
    assert cls.__module__ == "orvelle.base._Kestrine"
    assert cls.__qualname__ == c["qualname"]
    assert cls.__name__ == c["name"]
    assert isinstance(cls.__doc__, str) and cls.__doc__.strip()
    assert cls.__doc__ == c.get("doc", cls.__doc__)
    if c["outer"]:
        assert c["name"] not in vars(K)
        assert resolve(c["outer"]).__dict__[c["name"]] is cls
    else:
        assert vars(K)[c["name"]] is cls
    for n in c["nested"]:
        assert cls.__dict__[n] is resolve(c["qualname"] + "." + n)


@by_class
def test_bases_mro_and_metaclass(c):
    cls = cls_of(c)
    assert cls.__bases__ == tuple(base_object(b) for b in c["bases"])
    mro = [base_object(n) for n in c["mro"] if not n.startswith("@")]
    if c["mro"][-1].startswith("@"):
        mro += EXTERNAL[c["mro"][-1][1:]].__mro__
    assert cls.__mro__ == tuple(mro)
    assert type(cls) is (enum.EnumMeta if c["metaclass"] == "enum" else type)


@by_class
def test_body_order_and_nothing_else(c):
    cls = cls_of(c)
    attrs = [a["name"] for a in c["attributes"]]
    methods = [m["name"] for m in c["methods"] + c.get("extra_methods", [])]
    entries = c.get("body_order", attrs + c["nested"]) + methods
    assert [k for k in cls.__dict__ if k in entries] == entries
    if c["metaclass"] == "type":
        assert set(cls.__dict__) - STANDARD_KEYS == set(entries)
    else:
        # an enum holds the enum machinery's own entries too; of its methods only these are ours
        ours = [k for k, v in cls.__dict__.items()
                if getattr(getattr(v, "__func__", v), "__qualname__", None) == c["qualname"] + "." + k]
        assert ours == methods


@by_class
def test_class_attributes(c):
    cls = cls_of(c)
    for a in c["attributes"]:
        v = cls.__dict__[a["name"]]
        if "value" in a:
            assert_same(v, decode(a["value"]), a["name"])
        elif "same_as" in a:
            assert v is resolve(a["same_as"])
        elif "instance_of" in a:
            t = resolve(a["instance_of"])
            assert type(v) is t if a.get("exact_type") else isinstance(v, t)
        elif "url" in a:
            assert v.startswith(a["url"]["scheme"] + "://")
            assert v.endswith(a["url"]["path"])
        else:
            raise AssertionError(a)


@pytest.mark.parametrize("c", [c for c in CLASSES if "members" in c], ids=lambda c: c["qualname"])
def test_enum_members(c):
    cls = cls_of(c)
    members = list(cls)
    assert [(m.name, m.value) for m in members] == [tuple(x) for x in c["members"]]
    assert len(cls.__members__) == len(members)  # no aliases
    for m, (_, value) in zip(members, c["members"]):
        assert cls(value) is m and cls[m.name] is m
        assert isinstance(m, int) is c["int_enum"]
        assert (m == value) is c["int_enum"]


@by_method
def test_method_kind_qualname_and_signature(c, m):
    cls = cls_of(c)
    raw = cls.__dict__[m["name"]]  # defined on this class, not inherited
    kind = m["kind"]
    if kind == "staticmethod":
        assert isinstance(raw, staticmethod)
        fn = raw.__func__
        target = getattr(cls, m["name"])
    elif kind == "classmethod":
        assert isinstance(raw, classmethod)
        fn = raw.__func__
        target = fn
    elif kind == "property":
        assert type(raw) is property
        fn = raw.fget
        target = fn
    else:
        assert callable(raw) and hasattr(raw, "__get__")
        assert not isinstance(raw, (staticmethod, classmethod, property))
        fn = target = raw
    assert fn.__qualname__ == c["qualname"] + "." + m["name"]
    if "doc" in m:
        assert fn.__doc__ == m["doc"]
    # a method descriptor tells its module through the class it belongs to
    assert (getattr(fn, "__module__", None) or fn.__objclass__.__module__) == "orvelle.base._Kestrine"
    texts = [(m["sig"], target)]
    if kind == "property":
        if "setter" in m:
            assert raw.fset.__qualname__ == fn.__qualname__
            texts.append((m["setter"], raw.fset))
        else:
            assert raw.fset is None
    for text, f in texts:
        names, defaults = parsed(text)
        sig = inspect.signature(f)
        assert list(sig.parameters) == names, text
        for i, p in enumerate(sig.parameters.values()):
            assert p.kind is P.POSITIONAL_OR_KEYWORD or (i == 0 and names[0] in ("self", "cls")), text
            if p.name not in defaults:
                assert p.default is P.empty, (text, p.name)
                continue
            expected, computed = default_value(defaults[p.name], cls)
            assert_same(p.default, expected, (text, p.name))
            if computed:
                # made once when the class was made: every look at it gives the same object
                assert inspect.signature(f).parameters[p.name].default is p.default


def instance_of(cls):
    if isinstance(cls, enum.EnumMeta):
        return next(iter(cls)) if len(cls) else K.DavaVodoriDadizi.Mode.OPERATE
    return cls.__new__(cls)


def callable_and_args(cls, m):
    """The function to call and its positional parameters, self bound where there is one."""
    raw = cls.__dict__[m["name"]]
    names, defaults = parsed(m["sig"])
    if m["kind"] == "staticmethod":
        return getattr(cls, m["name"]), names, defaults
    if m["kind"] == "classmethod":
        return getattr(cls, m["name"]), names[1:], defaults
    obj = instance_of(cls)
    if m["kind"] == "property":
        return raw.fget.__get__(obj, cls), names[1:], defaults
    return raw.__get__(obj, cls), names[1:], defaults


@by_method
def test_argument_errors(c, m):
    f, names, defaults = callable_and_args(cls_of(c), m)
    required = [n for n in names if n not in defaults]
    if required:
        with pytest.raises(TypeError, match="missing"):
            f(*[None] * (len(required) - 1))
    with pytest.raises(TypeError):
        f(*[None] * (len(names) + 1))
    with pytest.raises(TypeError, match="unexpected keyword"):
        f(*[None] * len(required), noSuchArgument=1)
    if names:
        with pytest.raises(TypeError, match="multiple values"):
            f(*[None] * len(names), **{names[0]: None})


@by_method
def test_method_body(c, m):
    cls = cls_of(c)
    f, names, defaults = callable_and_args(cls, m)
    args = [None] * len([n for n in names if n not in defaults])
    body = m.get("body")
    if body == "real":
        if "returns" in m:
            exp = m["returns"]
            res = f(*args)
            assert res is resolve(exp["class"]) if "class" in exp else res == exp["str"]
        return  # the other built bodies have tests of their own below
    if body == "empty":
        assert f(*args) is None
        return
    assert body == "abstract", "%s.%s has no body" % (c["qualname"], m["name"])
    with pytest.raises(NotImplementedError) as ei:
        f(*args)
    assert ei.value.args == ()


# --- edge cases of the tables --------------------------------------------------------------------

D = K.DavaVodoriDadizi


def test_int_and_plain_enums():
    assert K.SubAccMode.DIRECT != 1 and not isinstance(K.SubAccMode.DIRECT, int)
    assert D.Mode.SIO_INPUT == 1 and D.DioMode.INPUT == 1
    assert D.Mode.SIO_INPUT == D.DioMode.INPUT  # like their integers
    assert D.Mode(256) is D.Mode.UNKNOWN
    with pytest.raises(ValueError):
        D.DataStorageCfg(1)
    assert K.SimCore.ParamState.UPLOAD == 1 and "ParamState" not in vars(K)
    SS = K.RuzUsbSerialMasterDriver.SensorStatus
    assert SS.SS_MASK == SS.SS_WRONGSENSOR + SS.SS_PREOPERATE + SS.SS_CONNECTED == 19
    assert K.RuzUsbSerialMasterDriver.PortCommand(8) is K.RuzUsbSerialMasterDriver.PortCommand.OPERATE


def test_computed_defaults_are_shared_objects():
    sig = inspect.signature(D.setPortConfig)
    assert sig.parameters["dsCfg"].default is D.DataStorageCfg.DISABLED
    assert sig.parameters["iolVer"].default is D.IolVersion.IOL_11
    assert sig.parameters["inspLevel"].default is D.InspectionLevel.NO_CHECK
    src = inspect.signature(K.SimMasterCore.triggerEvent).parameters["source"].default
    assert src is K.Kestrine.EventSource.MASTER
    # each definition has its own range object, built once
    r1 = inspect.signature(K.IfmMasterDriver.getDeviceInfo).parameters["identIndexes"].default
    r2 = inspect.signature(K.RuzMasterDriver.getDeviceInfo).parameters["identIndexes"].default
    assert r1 == r2 == range(16, 25) and list(r1) == list(range(16, 25))
    assert r1 is not r2


def test_shared_master_event_table_and_maps():
    ev = K.RuzIpBaseDriver._masterEvents
    assert K.RuzUsbSerialBaseDriver._masterEvents is ev
    assert K.IfmUsbSerialBaseDriver._masterEvents is ev
    assert len(ev) == 28 and 28 not in ev and 45 not in ev
    cq = K.RuzIpBaseDriver._modeCQmap
    assert list(cq)[0] is None and list(cq)[-1] is D.Mode.FALLBACK
    assert cq[8] == 12 and D.Mode.STARTUP not in cq and D.Mode.UNKNOWN not in cq
    assert K.RuzIpBaseDriver._modeDIOmap[None] == 15
    assert K.SimBaseDriver._masterEvents is K.SimBaseDriver.__new__(K.SimBaseDriver)._masterEvents


def test_mixin_resolution():
    R, I = K.RuzUsbSerialMasterDriver, K.IfmUsbSerialMasterDriver
    assert R.connect is K.UsbSerialMasterDriver.__dict__["connect"]
    assert I.connect is K.UsbSerialMasterDriver.__dict__["connect"]
    assert I._getTlgData is K.IfmMasterDriver.__dict__["_getTlgData"]
    assert I.__dict__.get("_getMasterInfo") is None
    assert I._getMasterInfo is K.IfmCommDriver._getMasterInfo  # the static one
    assert K.RuzIpBaseDriver.__mro__.index(K.RuzCommDriver) > K.RuzIpBaseDriver.__mro__.index(K.DoriDeruRivido)


# --- bodies built with the tables ------------------------------------------------------------------

def test_drv_enum_text_and_lookup():
    assert str(D.Mode.OPERATE) == "OPERATE" and "%s" % D.Mode.OPERATE == "OPERATE"
    assert format(D.Mode.OPERATE) == "OPERATE" and f"{K.Kestrine.EventType.WARNING}" == "WARNING"
    assert f"{D.Mode.OPERATE:>9}" == "  OPERATE"
    assert D.Mode.fromStr("operate") is D.Mode.OPERATE
    assert K.Kestrine.EventMode.fromStr("Appeared") is K.Kestrine.EventMode.APPEARED
    for bad in ["operat", 8, None, "1.1"]:
        with pytest.raises(ValueError) as ei:
            D.Mode.fromStr(bad)
        assert str(ei.value) == "Mode '%s' not defined" % (bad,)
    assert str(K.SubAccMode.DIRECT) == "SubAccMode.DIRECT"


def test_nested_enum_methods():
    assert [m.name for m in D.Mode if m.activated()] == ["PREOPERATE", "OPERATE"]
    C = D.DataStorageCfg
    assert [m.name for m in C if m.hasUpload()] == ["UPLOAD", "UPLOAD_DOWNLOAD"]
    assert [m.name for m in C if m.hasUpOrDownload()] == ["UPLOAD", "DOWNLOAD", "UPLOAD_DOWNLOAD"]
    V = D.IolVersion
    assert V.fromStr("1.0") is V.IOL_10 and V.fromStr("1.1") is V.IOL_11 and V.fromStr("iol_11") is V.IOL_11
    for bad in [1.0, "1.2", "x"]:
        with pytest.raises(ValueError, match=r"^IolVersion '%s' not defined$" % bad):
            V.fromStr(bad)


def test_usb_enum_texts():
    SS = K.RuzUsbSerialMasterDriver.SensorStatus
    texts = {SS.SS_LOST: "connection lost", SS.SS_CONNECTED: "connected", SS.SS_PREOPERATE: "preoperate",
             SS.SS_WRONGSENSOR: "wrong sensor"}
    assert [repr(m) for m in SS] == [texts.get(m, "unknown") for m in SS]
    PC = K.RuzUsbSerialMasterDriver.PortCommand
    # the command's text in messages is the class name and the member name
    assert str(PC.OPERATE) == "PortCommand.OPERATE" and "%s" % PC.RESTART == "PortCommand.RESTART"
    assert format(PC.OPERATE) == f"{PC.OPERATE}" == "8" and f"{PC.RESTART:>3}" == "  9"
    assert str(K.SimCore.ParamState.UPLOAD) == "1"  # the interpreter's own


@pytest.mark.parametrize("member", [D.BaudRate.COM1, K.RuzUsbSerialMasterDriver.PortCommand.FALLBACK])
def test_enum_format_spec_types(member):
    """A spec that is no text is refused as int.__format__ refuses it; a str subclass is a text."""
    for spec in [1, None, b"", 1.5, ["x"]]:
        with pytest.raises(TypeError) as theirs:
            int.__format__(5, spec)
        with pytest.raises(TypeError) as ours:
            member.__format__(spec)
        assert str(ours.value) == str(theirs.value)

    class Spec(str):
        pass

    assert member.__format__(Spec(">12")) == format(member, ">12")


def test_port_command_text_of_any_name():
    member = K.RuzUsbSerialMasterDriver.PortCommand.OPERATE
    saved = member._name_
    member._name_ = 5  # the text form once read it as a str without asking
    try:
        assert str(member) == "PortCommand.5"
    finally:
        member._name_ = saved


def test_command_sets():
    empty = D._emptyCommands
    assert empty._master is None and empty.getNames() == () and not empty.has("discoveryBlink")
    expected = {
        D.IpCommands: ("discoveryBlink",),
        K.RuzIpMasterDriver.RuzIpMasterCommands: ("discoveryBlink", "factoryReset", "setRTC"),
        K.BalluffMasterDriver.BalluffMasterCommandsV1: (
            "clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog", "getStatus", "login", "logout",
            "reboot", "setRTC"),
        K.BalluffMasterDriver.BalluffMasterCommandsV2: (
            "clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog", "getRTC", "getStatus", "login",
            "logout", "reboot", "setRTC"),
        K.RuzUsbSerialMasterDriver.RuzUsbMasterCommands: ("setTransparentMode",),
    }
    for cls, names in expected.items():
        obj = cls.__new__(cls)
        obj.note = 1  # instance attributes count too
        D.BaseCommands.__init__(obj, "m")
        assert obj._master == "m"
        assert obj.getNames() == tuple(sorted(names + ("note",)))
        assert obj.has("note") and not obj.has("has") and not obj.has("getNames") and not obj.has("_master")
    assert repr(empty) == "<master commands>"

    class OddDir(D.BaseCommands):
        def __dir__(self):
            return [1]

    with pytest.raises(AttributeError, match="startswith"):
        OddDir()

    class Base:
        def discoveryBlink(self, address):
            calls.append(address)
            return "dropped"

    class Master:
        baseDrv, address = Base(), "10.0.0.7"

        @staticmethod
        def driverName():
            return "RUZ-IP"

    calls = []
    cmds = D.IpCommands(Master())
    assert repr(cmds) == "<RUZ-IP master commands>" and cmds.getNames() == ("discoveryBlink",)
    assert cmds.discoveryBlink() is None and calls == ["10.0.0.7"]
    with pytest.raises(AttributeError):
        D.IpCommands().discoveryBlink()


def test_type_queries():
    names = {K.Sim: "Sim", K.RuzUsbSerial: "RUZ-USB", K.IfmUsbSerial: "ifm-USB", K.RuzIp: "RUZ-IP",
             K.IfmIp: "ifm-IP", K.SimCore: "Sim", K.UsbSerial: None, K.CommonDrv: None, K.Kestrine: None}
    for cls, name in names.items():
        if name is None:
            with pytest.raises(NotImplementedError):
                cls.driverName()
        else:
            assert cls.driverName() == name
            assert cls.__new__(cls).driverName() == name
    # a subclass answers through its own base-driver link
    sub = type("Sub", (K.Sim,), {"getBaseDriverType": staticmethod(lambda: K.RuzIpBaseDriver)})
    assert sub.driverName() == "RUZ-IP"
    assert K.SimMasterDriver.driverName() == "Sim" and K.BaseMaster.driverName() == "Base"
    assert K.BalluffMasterDriver.getBaseDriverType() is K.RuzIpBaseDriver
    assert K.BalluffMasterDriver.getDriverType() is K.RuzIp


def test_base_driver_finaliser_on_half_made_object():
    obj = K.DoriDeruRivido.__new__(K.DoriDeruRivido)
    assert obj.__del__() is None  # no _active yet: nothing to close

    calls = []

    class Drv(K.DoriDeruRivido):
        def close(self):
            calls.append(self._active)
            self._active = False

    d = Drv.__new__(Drv)
    d._active = True
    d.__del__()
    d.__del__()
    assert calls == [True]
