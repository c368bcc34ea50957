"""Call overhead of methods built with our C API layer, against a C method descriptor of the
interpreter and a pure-Python method, measured in the same run.

    python bench/bench_call.py
"""
import timeit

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


def best(stmt, env, number=1_000_000, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e9


def main():
    # A method whose body does nothing: the cost is the call itself.
    master = K.DavaVodoriDadizi.__new__(K.DavaVodoriDadizi)
    handler = M.ErrorHandler("lastError", M.Logger(-1))
    py = PyHandler()
    lst = []
    env = {"ours": master, "handler": handler, "py": py, "lst": lst}
    rows = [
        ("ours: empty method", best("ours._checkRefreshConnection()", env)),
        ("C: list.sort() (fastcall+keywords)", best("lst.sort()", env)),
        ("C: list.clear() (no arguments)", best("lst.clear()", env)),
        ("Python: empty method", best("py._checkRefreshConnection()", env)),
        ("ours: ErrorHandler.getLastError()", best("handler.getLastError()", env)),
        ("Python: getLastError()", best("py.getLastError()", env)),
    ]
    for name, ns in rows:
        print(f"{name:40s} {ns:7.1f} ns")
    t_ours, t_sort, t_clear, t_py, t_get, t_pyget = (r[1] for r in rows)
    print(f"empty method, ours / C method descriptor (fastcall+keywords): {t_ours / t_sort:.2f} (target <= 1.30)")
    print(f"empty method, ours / C method descriptor (no arguments):      {t_ours / t_clear:.2f}")
    print(f"empty method, ours / pure-Python method:                      {t_ours / t_py:.2f} (target < 1)")
    print(f"attribute getter, ours / pure-Python:                         {t_get / t_pyget:.2f}")


if __name__ == "__main__":
    main()
