"""Argument binding of our methods and functions, held against the interpreter's own rules and
texts for a Python function of the same signature; and what a method's body may rely on."""

import ast
import inspect
import subprocess
import sys
import textwrap

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

BRIDGE = ("self, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, "
          "serialNumber, special=None, masterDrv=None")
PORT_CONFIG = ("self, port, pinCQ=None, pinDIO=None, inBytes=None, outBytes=None, dsCfg=None, iolVer=None, "
               "inspLevel=None, vid=None, did=None, lastPort=None, noLock=None")

# (what is called, its qualified name, its parameters, the instance bound as self or None)
TARGETS = {
    "method descriptor": (M.ErrorHandler.handleError, "ErrorHandler.handleError", "self, error, mode=None",
                          lambda: M.ErrorHandler("lastError", M.Logger(-1))),
    "method descriptor, 7 parameters": (K.RuzMasterDriver.read, "RuzMasterDriver.read",
                                        "self, port, index, subIdx=0, stat=None, zoru=None, noLock=False",
                                        lambda: K.RuzMasterDriver.__new__(K.RuzMasterDriver)),
    "method descriptor, 13 parameters": (K.DoriDeruRivido._genMasterBridge, "DoriDeruRivido._genMasterBridge",
                                         BRIDGE, lambda: K.DoriDeruRivido.__new__(K.DoriDeruRivido)),
    "function, 13 parameters": (K.RuzMasterDriver.setPortConfig, "RuzMasterDriver.setPortConfig", PORT_CONFIG,
                                lambda: K.RuzMasterDriver.__new__(K.RuzMasterDriver)),
    "positional-only function": (M.undefIfNone, "undefIfNone", "obj, /", None),
}


def python_twin(qualname, params):
    ns = {}
    exec(f"def f({params}): pass", ns)
    ns["f"].__qualname__ = qualname
    return ns["f"]


def type_error(f, args, kw):
    try:
        f(*args, **kw)
    except TypeError as e:
        return str(e)
    except Exception:
        return None
    return None


@pytest.mark.parametrize("target", list(TARGETS))
def test_binding_errors_match_the_interpreter(target):
    f, qualname, params, make_self = TARGETS[target]
    twin = python_twin(qualname, params)
    names = [p.strip().split("=")[0] for p in params.split(",") if p.strip() != "/"]
    self_args = (make_self(),) if make_self else ()
    n = len(names) - len(self_args)
    # keywords in the order given: unknown, repeated and positional-only names, mixed with too
    # many, too few and just enough positional arguments
    keywords = [{}, {"bogus": 1}, {names[0]: 1}, {names[-1]: 1}, {"bogus": 1, names[-1]: 1},
                {names[-1]: 1, "bogus": 1}, {"zz": 1, names[0]: 1}]
    checked = 0
    for npos in sorted({0, 1, 2, n - 1, n, n + 1, n + 3} - {-1}):
        for kw in keywords:
            args = self_args + tuple(range(npos))
            expected = type_error(twin, args, kw)
            if expected is not None:
                assert type_error(f, args, kw) == expected, (args[len(self_args):], kw)
                checked += 1
    assert checked > 20


class ReadProbe(K.RuzMasterDriver):
    def _getStat(self, port):
        return "stat of %d" % port

    def _processRUZ(self, data, stat, confCode=None, **kw):
        self.seen = (data, stat, confCode, kw)
        return b"\x01A", 9, 1


@pytest.mark.parametrize("kw", [{}, {"zoru": "z"}, {"noLock": True, "zoru": "z"}, {"stat": "s", "subIdx": 2},
                                {"".join(["zo", "ru"]): "z"}])  # the last: an equal name, not the interned text
def test_keywords_bind_to_their_parameters(kw):
    probe = ReadProbe.__new__(ReadProbe)
    assert K.RuzMasterDriver.read(probe, 1, 16, **kw) == b"A"
    assert probe.seen == ("08000202011000%02X" % kw.get("subIdx", 0), kw.get("stat", "stat of 1"), "09",
                          {"zoru": kw.get("zoru"), "retPort": True, "noLock": kw.get("noLock", False)})


def test_method_of_a_dropped_class_still_has_its_class():
    # A static method taken out of its class, called after the class itself is gone.
    code = """
        import gc
        from orvelle.base import Marrowby as M
        get_type = M.ZodeDor._getType
        del M.ZodeDor
        gc.collect()
        others = [type("Other%d" % i, (), {}) for i in range(200)]
        print(get_type().__qualname__)
    """
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert (p.returncode, p.stdout.strip()) == (0, "ZodeDor"), p.stderr[-2000:]


def test_instances_of_a_native_layout_have_their_dict():
    s = M.Stat()
    s.extra = 1
    assert vars(s) is s.__dict__ and s.__dict__["extra"] == 1
    s.__dict__ = {"other": 2}
    assert s.other == 2 and not hasattr(s, "extra")
    merged = M.StatMerge([M.Stat()])  # and those of a Python subclass
    merged.extra = 3
    assert vars(merged)["extra"] == 3



def all_functions():
    """Every function and method of both modules (property accessors included), with its text
    signature."""
    out, todo = [], [M, K]
    while todo:
        ns = todo.pop()
        prefix = getattr(ns, "__qualname__", "") + "."
        for raw in list(vars(ns).values()):
            if isinstance(raw, type) and raw.__qualname__.startswith(prefix.lstrip(".")) and \
                    raw.__module__.startswith("orvelle.base"):
                todo.append(raw)
                continue
            if isinstance(raw, type):  # a class a table names (deque has a text signature on 3.13)
                continue
            for fn in (raw.fget, raw.fset) if isinstance(raw, property) else (getattr(raw, "__func__", raw),):
                if getattr(fn, "__text_signature__", None):
                    out.append(fn)
    return out


def test_defaults_are_the_objects_a_def_makes():
    """Defaults written as constants are the objects compiling their text gives: the same types
    and values, and name-like strings interned as the compiler interns them."""
    checked = interned = 0
    for fn in all_functions():
        text = fn.__text_signature__.replace("($", "(")
        node = ast.parse("def f%s: pass" % text).body[0].args
        names = [a.arg for a in node.args]
        written = dict(zip(names[len(names) - len(node.defaults):], node.defaults))
        # a method descriptor's defaults are read back from its text; our function type has its own
        own = dict(zip(names[len(names) - len(node.defaults):], getattr(fn, "__defaults__", None) or ()))
        for p in inspect.signature(fn).parameters.values():
            if not isinstance(written.get(p.name), (ast.Constant, ast.UnaryOp)):
                continue
            expected = ast.literal_eval(written[p.name])
            default = own.get(p.name, p.default)
            assert type(default) is type(expected) and default == expected, (fn, p.name)
            checked += 1
            if p.name in own and isinstance(expected, str) and all(c.isalnum() or c == "_" for c in expected):
                assert sys.intern("".join(list(expected))) is default, (fn, p.name)
                interned += 1
    assert checked > 500 and interned > 0
