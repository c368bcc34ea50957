"""Import behaviour and the namespace layout of the utility module."""
import subprocess
import sys
import textwrap
import threading

import pytest

import orvelle.base.Marrowby as M
from subinterp import KINDS, assert_refused, import_in_subinterpreters

IMPORTS = ["deque", "time", "datetime", "re", "hashlib", "threading", "array", "traceback", "sys",
           "json", "PrettyTable", "urllib3"]
FUNCTIONS = ["equals", "notequals", "toHex", "toHexDelim", "undefIfNone", "format_exception",
             "is_list", "find_line_data", "filesha256", "getRootNamespace", "getRootSchema",
             "parseMseqCapability", "_convertToAscii", "_convertMatlabFieldName"]
EXCEPTIONS = [
    ("DeruvozaException", "Exception"),
    ("NonConformZoruException", "DeruvozaException"),
    ("ZoruCollectionException", "DeruvozaException"),
    ("DriverException", "DeruvozaException"),
    ("MasterException", "DriverException"),
    ("MasterNotConnectedException", "DriverException"),
    ("NotSupportedError", "DriverException"),
    ("CommunicationFailedError", "DriverException"),
    ("MasterMalfunctionException", "DriverException"),
    ("IOLinkException", "DeruvozaException"),
    ("InvalidZoruException", "DeruvozaException"),
    ("NotSupportedBySimDeviceException", "DeruvozaException"),
    ("NotConnectedException", "DeruvozaException"),
    ("SimNotPluggedinException", "DeruvozaException"),
    ("NotSimulatorException", "DeruvozaException"),
    ("NoIoLinkException", "DeruvozaException"),
    ("IndexUnavailableException", "DeruvozaException"),
    ("TTimeException", "DeruvozaException"),
    ("RecordFieldException", "DeruvozaException"),
    ("BlockParameterException", "DeruvozaException"),
    ("BlockParameterNotAllowedException", "BlockParameterException"),
    ("BlockParameterAlreadyActiveException", "BlockParameterException"),
    ("BlockParameterWritingNotActiveException", "BlockParameterException"),
    ("BlockParameterReadingNotActiveException", "BlockParameterException"),
]
CLASSES = [
    ("DeviceStatus", "object"), ("ZodeDor", "object"), ("VidiDeduz", "object"),
    ("_ZoruVarAccess", "object"), ("_ZoruSysAccess", "object"), ("AccessLocks", "object"),
    ("DeviceContent", "object"), ("RepeatTimer", "Timer"), ("ProcessDataStreamTable", "PrettyTable"),
    ("Stat", "object"), ("StatMerge", "Stat"), ("BaseStatistics", "object"),
    ("Statistics", "BaseStatistics"), ("MasterStatistics", "BaseStatistics"),
    ("DevStatistics", "BaseStatistics"), ("CommonDriverManager", "object"), ("Logger", "object"),
    ("ErrorHandler", "object"),
] + EXCEPTIONS


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


def test_namespace_order_and_bases():
    names = [n for n in vars(M) if not n.startswith("__")]
    expected = IMPORTS + ["_http"] + FUNCTIONS + [c for c, _ in CLASSES]
    present = [n for n in expected if n in names]
    # Whatever exists stands in the fixed order, and nothing else is defined.
    assert names == present
    for name, base in CLASSES:
        cls = getattr(M, name, None)
        if cls is None:
            continue
        assert cls.__module__ == "orvelle.base.Marrowby"
        assert cls.__qualname__ == name
        assert [b.__name__ for b in cls.__bases__] == [base]
    for name in FUNCTIONS:
        if hasattr(M, name):
            assert getattr(M, name).__module__ == "orvelle.base.Marrowby"


def test_import_globals():
    import builtins, prettytable, urllib3
    assert vars(M)["__builtins__"] is builtins
    assert isinstance(M._http, urllib3.PoolManager)
    assert M.PrettyTable is prettytable.PrettyTable
    assert M.threading is threading


def test_reimport_gives_the_same_module():
    import importlib
    http, mod = M._http, M
    assert importlib.import_module("orvelle.base.Marrowby") is mod
    del sys.modules["orvelle.base.Marrowby"]
    try:
        again = importlib.import_module("orvelle.base.Marrowby")
    finally:
        sys.modules["orvelle.base.Marrowby"] = mod
    assert again is mod and again._http is http
    assert importlib.reload(mod) is mod and mod._http is http


def test_missing_dependency_fails_cleanly_then_imports():
    r = run_python("""
        import sys, traceback
        sys.modules["prettytable"] = None
        try:
            import orvelle.base.Marrowby
        except ImportError as e:
            tb = "".join(traceback.format_exception(e))
            assert "init orvelle.base.Marrowby" in tb, tb
            assert "prettytable" in str(e), e
        else:
            raise SystemExit("import succeeded without prettytable")
        assert "orvelle.base.Marrowby" not in sys.modules
        del sys.modules["prettytable"]
        import orvelle.base.Marrowby as M
        assert M.PrettyTable.__name__ == "PrettyTable"
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_missing_name_in_package():
    r = run_python("""
        import sys, types
        sys.modules["prettytable"] = types.ModuleType("prettytable")
        try:
            import orvelle.base.Marrowby
        except ImportError as e:
            print(str(e).startswith("cannot import name 'PrettyTable'"))
    """)
    assert r.stdout.strip() == "True", r.stderr


def test_second_interpreter_is_refused():
    results = import_in_subinterpreters("orvelle.base.Marrowby", main_first=True)
    assert results["main first"] == ["imported", ""]
    for kind in KINDS:
        assert_refused(results, kind)


def test_import_starts_no_thread():
    r = run_python("""
        import threading
        n = threading.active_count()
        import orvelle.base.Marrowby
        print(threading.active_count() == n)
    """)
    assert r.stdout.strip() == "True", r.stderr


def test_every_method_has_its_qualname_and_signature():
    import inspect
    checked = 0
    for name, base in CLASSES:
        cls = getattr(M, name, None)
        if cls is None:
            continue
        for attr, value in vars(cls).items():
            if attr == "__new__":  # the allocator of classes with C++ fields
                continue
            if isinstance(value, property):
                funcs = [f for f in (value.fget, value.fset) if f is not None]
            elif isinstance(value, (staticmethod, classmethod)):
                funcs = [value.__func__]
            elif callable(value) and not isinstance(value, type):
                funcs = [value]
            else:
                continue
            for f in funcs:
                assert f.__qualname__ == f"{name}.{attr}", (name, attr, f.__qualname__)
                params = inspect.signature(f).parameters
                if not isinstance(value, staticmethod):
                    assert next(iter(params)) in ("self", "cls"), (name, attr)
                checked += 1
    assert checked > 100
