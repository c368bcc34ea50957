"""A fork that must not wait for a close: prints the fork's duration as JSON.

python fork_own_close.py WHEN
"before", "after_in_parent": the forking thread itself disconnects a RUZ USB master from an at-fork
hook registered before the library is imported, so that it runs inside the library's fork window
(after its before-hook, or before its after-hook), as a signal handler run there would.
"interrupted": another thread's disconnect is ended by a KeyboardInterrupt where the port's
descriptors have left the port object; the main thread forks after it."""
import json
import os
import sys
import threading
import time

state = {}


def hook():
    m = state.pop("master", None)
    if m is not None:
        m.disconnect()
        state["hook"] = "ran"


when = sys.argv[1]
if when != "interrupted":
    os.register_at_fork(**{when: hook})  # before the library's import: runs inside its window

sys.path.insert(0, os.path.dirname(__file__))
from fork_children import Kind  # noqa: E402  (imports the library)

k = Kind("ruz-usb").open()
report = {}
try:
    if when == "interrupted":
        import serial
        cls = serial.Serial

        def raising_setattr(self, name, value):
            object.__setattr__(self, name, value)
            if name == "is_open" and value is False and self.fd is None:
                raise KeyboardInterrupt

        def close():
            try:
                k.master.disconnect()
            except BaseException as e:  # noqa: BLE001
                report["close"] = type(e).__name__
        cls.__setattr__ = raising_setattr
        try:
            t = threading.Thread(target=close)
            t.start()
            t.join()
        finally:
            del cls.__setattr__
    else:
        state["master"] = k.master
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    report["fork"] = round(time.monotonic() - t0, 2)
    report["hook"] = state.get("hook")
finally:
    k.close()
print(json.dumps(report))
