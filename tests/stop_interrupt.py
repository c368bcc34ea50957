"""Ctrl-C at the last moment of a simulated master's stream stop, run in a process of its own.

The stop ends the generator thread and lets go of it. A Ctrl-C that comes after the stop's last
Python code (here: while the stop waits for the sample queue's lock, which this script holds, with
a sample queue whose put runs no Python code) must still reach the caller: letting go of the timer
must not run Python code that takes the interrupt and loses it ("Exception ignored in ... WeakSet").

usage: stop_interrupt.py TRIALS. Prints one line "RESULT <json>": per trial, what the stop did
("interrupted", "returned", or the name of another error) and what was printed on stderr.
"""

import _thread
import io
import json
import queue
import signal
import sys
import threading
import time

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from host import Host  # noqa: E402


def generators():
    return [t for t in threading.enumerate() if t.name.startswith("StreamPD")]


def trial(sim):
    # a long sample time: the generator never ticks, so its thread ends as soon as it is told
    sim.streamProcessDataStart(2, None, 2000)
    sim._pdStreamData = queue.SimpleQueue()
    lock = sim._pdStreamLock
    lock.acquire()

    def late_interrupt():
        deadline = time.monotonic() + 10
        while generators() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # the stop now waits for the lock: past its last Python code
        _thread.interrupt_main()
        lock.release()

    helper = threading.Thread(target=late_interrupt)
    helper.start()
    try:
        sim.streamProcessDataStop()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except Exception as e:  # noqa: BLE001 (reported)
        outcome = type(e).__name__
    helper.join(10)
    try:
        time.sleep(0.05)  # an interrupt that is still pending lands here, not in the next trial
    except KeyboardInterrupt:
        outcome += " late"
    if sim._pdTimer is not None:
        try:
            sim.streamProcessDataStop()
        except Exception:  # noqa: BLE001
            pass
    return outcome


def main(trials):
    M.CommonDriverManager.zoru = Host()
    base = K.SimBaseDriver(None, {"eventCollectionSize": 0})
    sim = base.getSimMasterDrivers("sim")
    sim.connect()
    results = []
    for _ in range(trials):
        err, sys.stderr = sys.stderr, io.StringIO()
        try:
            outcome = trial(sim)
        finally:
            printed, sys.stderr = sys.stderr.getvalue(), err
        results.append({"outcome": outcome, "stderr": printed})
    base.close()
    print("RESULT " + json.dumps(results), flush=True)


if __name__ == "__main__":
    # Python's own Ctrl-C handler, whatever the runner left (a job started with SIGINT ignored):
    # interrupt_main() does nothing for an ignored signal.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main(int(sys.argv[1]))
