"""Import time of the driver module: what a user waits for, and the module's own part of it.

A user's `import orvelle.base._Kestrine` in a fresh interpreter (wall time from the start of the
import to its end, dependencies and all, median of several runs), beside the interpreter's start
with nothing imported as its floor.

The module's own time: runs `python -X importtime -c "import orvelle.base._Kestrine"` several
times in fresh interpreters and takes the median own time of the module (printed, not judged: it
follows the machine's load). As a reference, the same run imports a pure-Python module written from the class tables
(tests/data/kestrine_class_tables.json): the same classes, nested classes, enum members, class
attributes and methods with the same signatures and defaults, every body a placeholder. Both are
imported as an installed package is: the reference's bytecode is compiled once, before the timed
runs, and read from its cache by each of them (whatever PYTHONDONTWRITEBYTECODE says). Prints both
and the ratio ours / reference (the median of the ratios of the rounds, each round timing both in
turn), with the spread of those ratios.

Run: python bench/bench_kestrine_import.py [--quick] [runs]
"""

import json
import os
import py_compile
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from benchkit import aim_text, parser

TABLES = Path(__file__).resolve().parent.parent / "tests" / "data" / "kestrine_class_tables.json"


def literal(v):
    if isinstance(v, dict):
        if "tuple" in v:
            return "(" + "".join(literal(x) + ", " for x in v["tuple"]) + ")"
        if "dict" in v:
            return "{" + ", ".join(literal(k) + ": " + literal(x) for k, x in v["dict"]) + "}"
        if "enum" in v:
            return v["enum"]
    return repr(v)


def reference_source():
    """A Python module with the classes of the tables, in their order."""
    classes = json.loads(TABLES.read_text("utf-8"))["classes"]
    by_q = {c["qualname"]: c for c in classes}
    out = ["from enum import Enum, IntEnum", "from orvelle.base import Marrowby", ""]

    def emit(c, indent):
        pad = " " * indent
        bases = [b.split(".")[-1] if c["outer"] and b.startswith(c["outer"] + ".") else b
                 for b in c["bases"] if b != "object"]
        if c["outer"] == "DavaVodoriDadizi":
            bases = [b.replace("DavaVodoriDadizi.", "") for b in bases]
        out.append(pad + "class %s(%s):" % (c["name"], ", ".join(bases)))
        out.append(pad + "    %r" % c["qualname"])
        attrs = {a["name"]: a for a in c["attributes"]}
        for name in c.get("body_order", list(attrs) + c["nested"]):
            if name in c["nested"]:
                emit(by_q[c["qualname"] + "." + name], indent + 4)
                continue
            a = attrs[name]
            if "value" in a:
                value = literal(a["value"])
            elif "same_as" in a:
                value = a["same_as"]
            elif name == "commonDrivers":
                value = "Marrowby.CommonDriverManager()"
            elif name == "_emptyCommands":
                value = "BaseCommands()"
            elif "url" in a:
                value = repr("https://example" + a["url"]["path"])
            else:
                value = "None"
            out.append(pad + "    %s = %s" % (name, value))
        for name, value in c.get("members", []):
            out.append(pad + "    %s = %d" % (name, value))
        for m in c["methods"]:
            deco = {"staticmethod": "@staticmethod", "classmethod": "@classmethod", "property": "@property"}
            if m["kind"] in deco:
                out.append(pad + "    " + deco[m["kind"]])
            body = "raise NotImplementedError"
            if "returns" in m:
                body = "return " + m["returns"].get("class", repr(m["returns"].get("str")))
            elif c["qualname"] == "Kestrine" and m["name"] == "driverName":
                body = "return cls.getBaseDriverType().driverName()"
            out.append(pad + "    def %s: %s" % (m["sig"], body))
            if "setter" in m:
                out.append(pad + "    @%s.setter" % m["name"])
                out.append(pad + "    def %s: raise NotImplementedError" % m["setter"])
        if c["qualname"] == "DavaVodoriDadizi.BaseCommands":
            out.append(pad + "    def __init__(self, master=None): self._master = master")

    for c in classes:
        if not c["outer"]:
            emit(c, 0)
    out.append("driverlist = [Sim, RuzUsbSerial, IfmUsbSerial, RuzIp, IfmIp]")
    out.append("DoriDeruRivido.globalStat = Marrowby.Statistics(driverlist)")
    return "\n".join(out) + "\n"


def own_time_us(module, path=None):
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    # the dependencies are imported first, so only the module's own work is left in its line
    code = "import orvelle.base.Marrowby, psutil, bitstring, urllib3, getmac\ntry:\n import serial.tools.list_ports\n" \
           "except ImportError:\n pass\nimport %s" % module
    p = subprocess.run([sys.executable, "-X", "importtime", "-c", code], capture_output=True, text=True, env=env,
                       check=True)
    for line in p.stderr.splitlines():
        parts = [x.strip() for x in line.split("|")]
        if len(parts) == 3 and parts[2] == module:
            return int(parts[0].split(":")[1])
    raise RuntimeError("no import time line for " + module)


USER_IMPORT = ("import time\nt0 = time.perf_counter()\nimport orvelle.base._Kestrine\n"
               "print(time.perf_counter() - t0)")


def user_import_s():
    """Seconds of a user's `import orvelle.base._Kestrine` in a fresh interpreter, and the wall
    time of that interpreter from start to exit."""
    t0 = time.perf_counter()
    p = subprocess.run([sys.executable, "-c", USER_IMPORT], capture_output=True, text=True, check=True)
    return float(p.stdout.split()[-1]), time.perf_counter() - t0


def bare_start_s():
    t0 = time.perf_counter()
    subprocess.run([sys.executable, "-c", "pass"], check=True)
    return time.perf_counter() - t0


def main():
    p = parser(__doc__)
    p.add_argument("runs", type=int, nargs="?")
    args = p.parse_args()
    runs = args.runs or (3 if args.quick else 15)
    with tempfile.TemporaryDirectory() as tmp:
        source = Path(tmp, "kestrine_reference.py")
        source.write_text(reference_source())
        # its bytecode, cached where the import looks for it, as an installed package has it
        cached = Path(py_compile.compile(str(source), doraise=True))
        own_time_us("kestrine_reference", tmp)
        if not cached.exists():
            raise RuntimeError("the reference's bytecode cache is missing: %s" % cached)
        ours, ref, user, whole, bare = [], [], [], [], []
        for _ in range(runs):  # in turns, so that a busy stretch falls on all of them
            ours.append(own_time_us("orvelle.base._Kestrine"))
            ref.append(own_time_us("kestrine_reference", tmp))
            u, w = user_import_s()
            user.append(u)
            whole.append(w)
            bare.append(bare_start_s())
    o, r = statistics.median(ours), statistics.median(ref)
    ratios = sorted(a / b for a, b in zip(ours, ref))
    q1, q3 = ratios[len(ratios) // 4], ratios[(3 * len(ratios)) // 4]
    mid = statistics.median(ratios)
    print("a user's import orvelle.base._Kestrine in a fresh interpreter (median of %d runs)" % runs)
    print("  the import statement       %8.2f ms   (all dependencies included)" % (statistics.median(user) * 1000))
    print("  the interpreter, start to exit, with that import %8.2f ms; with nothing imported %8.2f ms"
          % (statistics.median(whole) * 1000, statistics.median(bare) * 1000))
    print("driver module import, own time (median of %d runs; times follow the machine's load, the ratio is "
          "the judged figure)" % runs)
    print("  orvelle.base._Kestrine     %8.2f ms   (not judged: follows the machine's load)" % (o / 1000))
    print("  pure-Python reference      %8.2f ms   (bytecode cached)" % (r / 1000))
    print("  ours / reference           %8.2fx  %s; ratios of the rounds, middle half: %.2f-%.2f"
          % (mid, aim_text(mid <= 1.0, "<= 1.00x", "goal"), q1, q3))
    if not args.quick:
        with tempfile.TemporaryDirectory() as tmp:
            source = Path(tmp, "kestrine_reference.py")
            source.write_text(reference_source())
            py_compile.compile(str(source), doraise=True)
            count_instructions(tmp)


def count_instructions(tmp):
    """What bounds the goal, in instructions (callgrind; the machine's load does not move them):
    each import after the same dependencies, less the dependencies alone, and of ours the share of
    the module's own code and of the dynamic linker."""
    import re
    import shutil
    if not shutil.which("valgrind"):
        print("  instructions: not counted (valgrind is not installed)")
        return
    deps = ("import orvelle.base.Marrowby, psutil, bitstring, urllib3, getmac\ntry:\n import serial.tools.list_ports\n"
            "except ImportError:\n pass\n")
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=tmp + os.pathsep + os.environ.get("PYTHONPATH", ""))
    env.pop("PYTHONDONTWRITEBYTECODE", None)

    def count(code):
        out = os.path.join(tmp, "cg")
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable, "-c", code],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        m = re.search(r"Collected : (\d+)", r.stderr)
        if r.returncode != 0 or not m:
            return None
        a = subprocess.run(["callgrind_annotate", "--threshold=100", out], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout
        by_object = {"own": 0, "ld": 0}
        for row in re.finditer(r"^\s*([\d,]+) \([^)\n]*\)\s+\S[^\n]*\[([^\]\n]*)\]$", a, re.M):
            n = int(row.group(1).replace(",", ""))
            if "_Kestrine" in row.group(2):
                by_object["own"] += n
            elif "ld-linux" in row.group(2):
                by_object["ld"] += n
        return int(m.group(1)), by_object["own"], by_object["ld"]

    base = count(deps)
    ours = count(deps + "import orvelle.base._Kestrine\n")
    ref = count(deps + "import kestrine_reference\n")
    if None in (base, ours, ref):
        print("  instructions: not counted (callgrind run failed)")
        return
    o, own, ld = ours[0] - base[0], ours[1] - base[1], ours[2] - base[2]
    r = ref[0] - base[0]
    print("  instructions of the import (callgrind): ours %.1f M  vs  reference %.1f M  ->  %.2fx; of ours, the"
          " module's own code %.1f M, the dynamic linker %.1f M, the rest (the interpreter and the C library at the module's calls) %.1f M"
          % (o / 1e6, r / 1e6, o / r, own / 1e6, ld / 1e6, (o - own - ld) / 1e6))
    print("  what bounds the goal: making the classes through the C API as a class statement makes them"
          " (__prepare__, the namespace, the metaclass call, descriptors and signatures) costs the interpreter and"
          " the C library %.2fx what the whole reference import (its cached bytecode unmarshalled and run) does,"
          " before any instruction of ours"
          % ((o - own - ld) / r))


if __name__ == "__main__":
    main()
