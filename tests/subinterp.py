"""Imports a module in subinterpreters of a fresh process, on every CPython we support.

Two kinds of subinterpreter: "legacy" shares the main interpreter's GIL (the only kind before
3.12) and reaches our module's own refusal; "isolated" has its own GIL from 3.12 on, and there the
interpreter may refuse the module with its own ImportError before our code runs.
"""

import json
import subprocess
import sys
import textwrap

OWN_REFUSAL = ("Interpreter change detected - this module can only be loaded into one interpreter "
               "per process.")
KINDS = ("isolated", "legacy")

SCRIPT = """
import importlib, json, sys
try:
    import _interpreters as si  # 3.13 on
    def new(kind):
        return si.create(kind)
except ImportError:
    import _xxsubinterpreters as si
    def new(kind):
        return si.create(isolated=kind == "isolated") if sys.version_info >= (3, 12) else si.create()

def attempt(name):
    try:
        importlib.import_module(name)
        return ["imported", ""]
    except Exception as e:
        return [type(e).__name__, str(e)]

MODULE, MAIN_FIRST, KINDS = {module!r}, {main_first!r}, {kinds!r}
results = {{}}
if MAIN_FIRST:
    results["main first"] = attempt(MODULE)
for kind in KINDS:
    interp = new(kind)
    inner = ("import importlib, json\\n"
             "try:\\n"
             "    importlib.import_module(%r)\\n"
             "    r = ['imported', '']\\n"
             "except Exception as e:\\n"
             "    r = [type(e).__name__, str(e)]\\n"
             "print('SUB', json.dumps(r), flush=True)\\n") % MODULE
    si.run_string(interp, inner)
    si.destroy(interp)
results["main"] = attempt(MODULE)
print(json.dumps(results))
"""


def import_in_subinterpreters(module, main_first):
    """Imports `module` (first in the main interpreter when `main_first`), then in a new
    subinterpreter of each kind, then in the main interpreter. Returns {"main first", kind...,
    "main": [exception type name or "imported", text]}."""
    code = SCRIPT.format(module=module, main_first=main_first, kinds=KINDS)
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.strip().splitlines()
    subs = [json.loads(line[4:]) for line in lines if line.startswith("SUB ")]
    results = json.loads(lines[-1])
    results.update(zip(KINDS, subs))
    return results


def assert_refused(results, kind):
    """A subinterpreter of `kind` was refused: with our own text where our check is what runs,
    with any ImportError where the interpreter may refuse first."""
    what, text = results[kind]
    assert what == "ImportError", results
    if kind == "legacy" or sys.version_info < (3, 12):
        assert text == OWN_REFUSAL, results
