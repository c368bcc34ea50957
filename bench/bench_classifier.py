"""The cost of sorting an ordinary error: a catch site that asks the one classifier whether a
failure is its step's or a signal handler's, against the plain `try/except` a Python programmer
writes, measured in the same run in interleaved rounds.

The case is a stream poll that finds nothing waiting (RUZ Ethernet `_hasData` on an empty
stream): `queue.Empty`, raised in queue.py, on every poll, on the main thread, where signal
handlers run and so are looked for. Prints, for each case, the time per poll of both and the ratio
(ours / plain; target: <= 3x, i.e. about the cost of the raise itself, not of a listing of every
signal's handler, which once made it 100x):
  - no handler of the host's installed;
  - a host's SIGALRM handler installed, a functools.wraps-decorated one (unwrapped to be matched);
  - on another thread (no handler can run there: the floor of the catch site itself).

Builds the C API layer's probe module of the tests (needs g++; the line is skipped without it).

Run: python bench/bench_classifier.py [--quick]
"""

import functools
import os
import queue
import signal
import sys
import threading

from benchkit import aim_text, interleaved, parser, ratio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import pyrt_probe_build  # noqa: E402

AIM = 3.0


def load_probe():
    out = pyrt_probe_build.build()
    if out is None:
        return None
    sys.path.insert(0, str(out))
    try:
        import _pyrt_probe
    finally:
        sys.path.remove(str(out))
    return _pyrt_probe


def candidates(probe):
    q = queue.Queue()
    empty = queue.Empty
    classify = probe.classify
    get = q.get_nowait

    def ours():
        classify(get, empty)

    def plain():
        try:
            get()
        except empty:
            pass
    return {"ours": ours, "plain": plain}


def measure(probe, rounds, per_round):
    fns = candidates(probe)
    t = interleaved(fns, rounds, per_round=per_round)
    return t["ours"], t["plain"]


def line(label, ours, plain):
    r = ratio(ours, plain)
    print("  %-44s ours %5.2f us, plain %5.2f us: %.2fx  %s"
          % (label, ours.median * 1e6, plain.median * 1e6, r, aim_text(r <= AIM, "<= %.0fx" % AIM)))


def decorated_handler(signum, frame):
    pass


def main():
    args = parser(__doc__).parse_args()
    rounds, per_round = (15, 200) if args.quick else (101, 1000)
    probe = load_probe()
    if probe is None:
        print("skipped: g++ is needed to build the probe module")
        return
    print("an ordinary queue.Empty sorted by a catch site, per poll:")
    line("main thread, no handler of the host's", *measure(probe, rounds, per_round))

    def raising(fn):
        @functools.wraps(fn)
        def wrapper(*a):
            return fn(*a)
        return wrapper
    old = signal.signal(signal.SIGALRM, raising(decorated_handler))
    try:
        line("main thread, a decorated SIGALRM handler", *measure(probe, rounds, per_round))
    finally:
        signal.signal(signal.SIGALRM, old)

    out = []
    t = threading.Thread(target=lambda: out.append(measure(probe, rounds, per_round)))
    t.start()
    t.join()
    line("another thread (no handler runs there)", *out[0])


if __name__ == "__main__":
    main()
