"""Importing the driver module: what it binds, what it makes, and how it fails.

Cases that need a fresh interpreter (missing packages, thread and file counts, a second load)
run in a subprocess.
"""

import importlib
import json
import subprocess
import sys
import textwrap

import pytest

from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K
from subinterp import KINDS, assert_refused, import_in_subinterpreters

NAME = "orvelle.base._Kestrine"
IMPORTED = ["IntEnum", "Enum", "urlencode", "OrderedDict", "deque", "ElementTree", "inspect", "array",
            "platform", "os", "io", "struct", "re", "json", "time", "datetime", "threading", "socket",
            "ipaddress", "zlib", "psutil", "shutil", "tempfile", "csv", "queue", "base64", "bitstring",
            "urllib3", "getmac", "serial", "Marrowby"]
DRIVERS = ["Sim", "RuzUsbSerial", "IfmUsbSerial", "RuzIp", "IfmIp"]


def run(code):
    """Run code in a fresh interpreter; returns what it printed as JSON on its last line."""
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout.strip().splitlines()[-1])


def test_module_dictionary_in_binding_order():
    names = [k for k in vars(K) if not (k.startswith("__") and k.endswith("__"))]
    classes = [k for k, v in vars(K).items() if isinstance(v, type) and v.__module__ == NAME]
    assert names == IMPORTED + classes + ["driverlist"]
    assert len(classes) == 36
    assert K.__builtins__ is __import__("builtins")
    import enum, serial, urllib.parse
    assert K.IntEnum is enum.IntEnum and K.urlencode is urllib.parse.urlencode
    assert K.serial is serial and "serial.tools.list_ports" in sys.modules
    assert K.Marrowby is Marrowby


def test_import_time_objects():
    assert K.driverlist == [getattr(K, n) for n in DRIVERS]
    stat = K.DoriDeruRivido.globalStat
    assert type(stat) is Marrowby.Statistics
    assert stat._driverNames == ["Sim", "RUZ-USB", "ifm-USB", "RUZ-IP", "ifm-IP"]
    reg = K.DoriDeruRivido.commonDrivers
    assert type(reg) is Marrowby.CommonDriverManager
    assert K.DoriDeruRivido._basemaster is None
    cmds = K.DavaVodoriDadizi._emptyCommands
    assert type(cmds) is K.DavaVodoriDadizi.BaseCommands and cmds._master is None and cmds.getNames() == ()


def test_fresh_registry_is_empty():
    out = run("""
        import json
        from orvelle.base import _Kestrine as K
        print(json.dumps(vars(K.DoriDeruRivido.commonDrivers), default=repr))
    """)
    assert out and all(v in ({}, []) for v in out.values())


def test_reimport_and_reload_keep_the_module():
    reg, stat, cls = K.DoriDeruRivido.commonDrivers, K.DoriDeruRivido.globalStat, K.Sim
    assert importlib.import_module(NAME) is K
    assert importlib.reload(K) is K
    assert (K.DoriDeruRivido.commonDrivers, K.DoriDeruRivido.globalStat, K.Sim) == (reg, stat, cls)
    assert K.DoriDeruRivido.commonDrivers is reg and K.Sim is cls


def test_second_create_gives_the_same_module():
    out = run("""
        import json, sys, importlib
        import orvelle.base._Kestrine as K1
        reg = K1.DoriDeruRivido.commonDrivers
        del sys.modules["orvelle.base._Kestrine"]
        K2 = importlib.import_module("orvelle.base._Kestrine")
        print(json.dumps([K1 is K2, K2.DoriDeruRivido.commonDrivers is reg]))
    """)
    assert out == [True, True]


def test_load_into_second_interpreter_fails():
    results = import_in_subinterpreters("orvelle.base._Kestrine", main_first=True)
    assert results["main first"] == ["imported", ""]
    for kind in KINDS:
        assert_refused(results, kind)


def test_import_opens_no_thread_file_or_socket():
    out = run("""
        import json, os, threading
        def counts():
            return [threading.active_count(), len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))]
        before = counts()
        import orvelle.base._Kestrine
        print(json.dumps([before, counts()]))
    """)
    assert out[0] == out[1]


def test_without_serial_package():
    out = run("""
        import json, sys
        sys.modules["serial"] = None  # the package is missing
        from orvelle.base import _Kestrine as K
        res = {"serial": "serial" in vars(K), "names": len(vars(K)), "drivers": [c.__name__ for c in K.driverlist]}
        try:
            K.RuzUsbSerialBaseDriver().discover()
            res["discover"] = "ok"
        except NameError as e:
            res["discover"] = "NameError: " + str(e)
        print(json.dumps(res))
    """)
    assert out["serial"] is False
    assert out["drivers"] == DRIVERS
    assert out["names"] == len(vars(K)) - 1
    assert out["discover"] == "NameError: name 'serial' is not defined"


def test_serial_import_guard_only_swallows_import_errors():
    out = run("""
        import json, sys
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == "serial":
                    raise RuntimeError("broken serial package")
        sys.modules.pop("serial", None)
        sys.meta_path.insert(0, Broken())
        try:
            import orvelle.base._Kestrine
            res = "imported"
        except RuntimeError as e:
            res = str(e)
        print(json.dumps([res, "orvelle.base._Kestrine" in sys.modules]))
    """)
    assert out == ["broken serial package", False]


@pytest.mark.parametrize("package", ["psutil", "bitstring", "urllib3", "getmac"])
def test_missing_package_fails_and_leaves_nothing_behind(package):
    out = run(f"""
        import json, sys
        sys.modules[{package!r}] = None  # the package is missing
        try:
            import orvelle.base._Kestrine
            res = ["imported"]
        except ImportError as e:
            import orvelle.base, traceback
            res = [type(e).__name__, e.name, "orvelle.base._Kestrine" in sys.modules,
                   hasattr(orvelle.base, "_Kestrine"), "init orvelle.base._Kestrine" in traceback.format_exc()]
        # once the package is back, a new import starts from the beginning and succeeds
        del sys.modules[{package!r}]
        from orvelle.base import _Kestrine as K
        res.append([c.__name__ for c in K.driverlist])
        print(json.dumps(res))
    """)
    assert out == ["ModuleNotFoundError", package, False, False, True, DRIVERS]
