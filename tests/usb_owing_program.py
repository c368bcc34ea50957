"""A program on a USB master, for the tests of what a program owes on its port when it lets it go.

`python usb_owing_program.py owe KIND DEVICE TIMEOUT RETRIES` connects a master of KIND on DEVICE
with those time-outs, prints "connected" and reads the slow index until a Ctrl-C ends it; its
`finally` closes the base driver. Its host logger writes to stdout (level 2: warnings).

`python usb_owing_program.py read KIND DEVICE SECONDS` prints "ready", connects as soon as the port
is free (a refused connect is tried again, as a service manager restarts a program), prints
"connected", reads other indices back to back for SECONDS and prints one JSON line: how many reads
it made and those that did not give their own value."""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# a program started with SIGINT ignored (a CI job) still takes Ctrl-C as a user's program does
signal.signal(signal.SIGINT, signal.default_int_handler)

from usb_second_program import KINDS  # noqa: E402

SLOW = (0, 20)
# the reads of the second program and the values the fakes give
OTHERS = {
    "ruz-usb": {(0, i): b"ident%d" % i for i in (16, 17, 18, 19)},
    "ifm-usb": {(0, 16): b"ifm electronic gmbh\0\0", (0, 17): b"www.ifm.com", (0, 18): b"KI6000",
                (0, 21): b"000123"},
}


def start(kind, device):
    import serial.tools.list_ports

    from host import Host
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    name, options, listing, _, _ = KINDS[kind]
    M.CommonDriverManager.zoru = Host(logger=M.Logger(2))
    ports = [listing(device)]
    serial.tools.list_ports.comports = lambda *a, **kw: list(ports)
    return getattr(K, name)(), dict(options)


def owe(kind, device, timeout, retries):
    base, options = start(kind, device)
    try:
        master = base.connect(device, dict(options, timeout=float(timeout), receiveRetries=int(retries)))
        print("connected", flush=True)
        while True:
            master.read(*SLOW)
    finally:
        base.close()


def read(kind, device, seconds):
    from orvelle.base import Marrowby as M
    base, options = start(kind, device)
    print("ready", flush=True)
    try:
        while True:
            try:
                master = base.connect(device, options)
                break
            except M.DriverException as e:
                if "in use by another program" not in str(e):
                    raise
                time.sleep(0.005)
        print("connected", flush=True)
        reads, wrong = 0, []
        end = time.monotonic() + float(seconds)
        while time.monotonic() < end:
            for where, value in OTHERS[kind].items():
                got = master.read(*where)
                reads += 1
                if got != value:
                    wrong.append([list(where), got.hex()])
    finally:
        base.close()
    print(json.dumps({"reads": reads, "wrong": wrong}), flush=True)


if __name__ == "__main__":
    {"owe": owe, "read": read}[sys.argv[1]](*sys.argv[2:])
