"""Call overhead of methods built with our C API layer, against a C method descriptor of the
interpreter and a pure-Python method, measured in the same run.

    python bench/bench_call.py
"""
import timeit

from orvelle.base import Marrowby as M


class PyHandler:
    def __init__(self):
        self._lastError = ""

    def getLastError(self):
        return self._lastError

    def handleError(self, error, mode=None):
        return None


def best(stmt, env, number=1_000_000, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e9


def main():
    ours = M.ErrorHandler("lastError", M.Logger(-1))
    py = PyHandler()
    lst = []
    env = {"ours": ours, "py": py, "lst": lst}
    rows = [
        ("ours.getLastError()", best("ours.getLastError()", env)),
        ("list.sort() (C, fastcall+keywords)", best("lst.sort()", env)),
        ("list.clear() (C, no arguments)", best("lst.clear()", env)),
        ("py.getLastError()", best("py.getLastError()", env)),
    ]
    for name, ns in rows:
        print(f"{name:40s} {ns:7.1f} ns")
    t_ours, t_sort, t_clear, t_py = (r[1] for r in rows)
    print(f"ratio ours / C method descriptor (fastcall+keywords): {t_ours / t_sort:.2f} (target <= 1.30)")
    print(f"ratio ours / C method descriptor (no arguments):      {t_ours / t_clear:.2f}")
    print(f"ratio ours / pure-Python method:                      {t_ours / t_py:.2f} (target < 1)")


if __name__ == "__main__":
    main()
