"""A program that forks while its USB master is connected, the child held before the library's
after-fork step: `python usb_forked_program.py KIND DEVICE CASE`. The parent then closes its base
driver and connects the master again. CASE "own": the child lets go 0.3 s after that connect
begins; "ctrl-c": a Ctrl-C comes then instead, and the child lets go after the connect; "foreign":
the child has let go and ended, and another process holds the device's lock (a flock of its own)
while the connect runs. Prints one JSON line: what the connect and a read gave
("returned" with the value read, or the error's class name and text) and how long the connect took.
The port's time-out is 0.5 s, so the connect's wait is bounded at 2 s."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# a program started with SIGINT ignored (a CI job) still takes Ctrl-C as a user's program does
signal.signal(signal.SIGINT, signal.default_int_handler)

GATE_R, GATE_W = os.pipe()
HOLD = [False]


def held_in_child():
    # registered before the library is imported: runs in the child before the library's own step
    if HOLD[0]:
        os.read(GATE_R, 1)


os.register_at_fork(after_in_child=held_in_child)

HOLDER = """import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
sys.stdin.read()
"""


def main(kind, device, case):
    import serial.tools.list_ports

    from framework_doubles import RecordingLogger
    from host import Host
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    from usb_second_program import KINDS, connect_and_read
    name, options, listing, where, _ = KINDS[kind]
    options = dict(options, timeout=0.5)
    M.CommonDriverManager.zoru = Host(logger=RecordingLogger())
    ports = [listing(device)]
    serial.tools.list_ports.comports = lambda *a, **kw: list(ports)
    base = getattr(K, name)()
    base.connect(device, dict(options))
    HOLD[0] = True
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    HOLD[0] = False
    base.close()
    holder = None
    if case == "own":
        threading.Timer(0.3, os.write, (GATE_W, b"g")).start()
    elif case == "ctrl-c":
        threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
    else:
        os.write(GATE_W, b"g")
        os.waitpid(pid, 0)
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, device], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "held\n"
    try:
        connect_and_read(getattr(K, name)(), device, options, where)
    finally:
        if case == "ctrl-c":
            os.write(GATE_W, b"g")
        if holder:
            holder.stdin.close()
            holder.wait()
        else:
            os.waitpid(pid, 0)

if __name__ == "__main__":
    main(*sys.argv[1:4])
