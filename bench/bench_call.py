"""Call overhead of methods built with our C API layer, against C methods of the interpreter and a
pure-Python method, measured in the same run in interleaved rounds.

The fair reference for the empty method is a C method that takes no arguments (`list.clear`,
`int.bit_length`), as ours takes none; `list.sort` (fastcall with keywords) is printed beside it.
Full runs also count instructions per call (callgrind), which say what bounds the ratio: the
interpreter's own path for a method with keywords (ours are METH_FASTCALL | METH_KEYWORDS, so
that a wrong call raises the errors of a Python method, "unexpected keyword argument" included;
METH_NOARGS cannot) and our part (trampoline, binding, the error boundary around the body).

    python bench/bench_call.py [--quick]
"""
from benchkit import aim_text, best, instructions_per_run, parser, stmt_rounds

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K


class PyHandler:
    def __init__(self):
        self._lastError = ""

    def _checkRefreshConnection(self):
        pass

    def getLastError(self):
        return self._lastError

    def handleError(self, error, mode=None):
        return None


def main():
    args = parser(__doc__).parse_args()
    repeat = 15 if args.quick else 101
    # A method whose body does nothing: the cost is the call itself.
    master = K.DavaVodoriDadizi.__new__(K.DavaVodoriDadizi)
    handler = M.ErrorHandler("lastError", M.Logger(-1))
    env = {"ours": master, "handler": handler, "py": PyHandler(), "lst": [], "n": 12345}
    stmts = {
        "ours: empty method": "ours._checkRefreshConnection()",
        "C: list.clear() (no arguments)": "lst.clear()",
        "C: int.bit_length() (no arguments)": "n.bit_length()",
        "C: list.sort() (fastcall+keywords)": "lst.sort()",
        "Python: empty method": "py._checkRefreshConnection()",
        "ours: ErrorHandler.getLastError()": "handler.getLastError()",
        "Python: getLastError()": "py.getLastError()",
    }
    t = {k: v * 1e9 for k, v in best(stmt_rounds(stmts, env, repeat)).items()}
    print(f"call overhead, best of {repeat} interleaved rounds")
    for name, ns in t.items():
        print(f"  {name:40s} {ns:7.1f} ns")
    ours = t["ours: empty method"]
    fair = min(t["C: list.clear() (no arguments)"], t["C: int.bit_length() (no arguments)"])
    print(f"empty method, ours / C method without arguments:   {ours / fair:.2f} "
          f"{aim_text(ours / fair <= 1.30, '<= 1.30', 'target')}")
    print(f"empty method, ours / list.sort (fastcall+keywords): {ours / t['C: list.sort() (fastcall+keywords)']:.2f}")
    vs_py = ours / t['Python: empty method']
    print(f"empty method, ours / pure-Python method:            {vs_py:.2f} {aim_text(vs_py < 1, '< 1', 'target')}")
    print(f"attribute getter, ours / pure-Python:               "
          f"{t['ours: ErrorHandler.getLastError()'] / t['Python: getLastError()']:.2f}")
    if not args.quick:
        count_instructions()


def count_instructions():
    setup = "from orvelle.base import _Kestrine as K\nours = K.DavaVodoriDadizi.__new__(K.DavaVodoriDadizi)\nlst = []"
    loop = instructions_per_run(setup, "pass")
    got = instructions_per_run(setup, "ours._checkRefreshConnection()", share_of="orvelle/base/")
    clear = instructions_per_run(setup, "lst.clear()")
    sort = instructions_per_run(setup, "lst.sort()")
    if None in (loop, got, clear, sort):
        print("instructions per call: not counted (valgrind missing or its run failed)")
        return
    total, own = got[0] - loop, got[1]
    interp = total - own
    print(f"instructions per call (callgrind; the loop's {loop:.0f} taken off): ours {total:.0f} (the interpreter"
          f" {interp:.0f}, our trampoline, binding and body {own:.0f}), list.clear {clear - loop:.0f},"
          f" list.sort {sort - loop:.0f}; ours / list.clear {total / (clear - loop):.2f}x")
    print(f"  what bounds the target: the interpreter's part of ours alone is {interp / (clear - loop):.2f}x the whole"
          f" of list.clear (its path for a METH_FASTCALL | METH_KEYWORDS descriptor, which the Python-method"
          f" argument errors need); our own {own:.0f} instructions are the rest")


if __name__ == "__main__":
    main()
