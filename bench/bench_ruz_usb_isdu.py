"""ISDU reads through a RUZ USB master driver over a pseudo-terminal, against a raw loop that
writes the same request to the same fake master with the same pause after the write and reads its
answer with plain os.read (the pty and the fake's own cost). The fake master of the tests runs in
a process of its own, so that neither side's CPU time or scheduling holds up the other; the driver
and the raw loop are timed in turns, a few calls each, per-call medians with CPU time beside them.

    python bench/bench_ruz_usb_isdu.py [--quick] [rounds]
"""
import os
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from benchkit import compare, interleaved, parser  # noqa: E402

from host import Host  # noqa: E402
from orvelle.base import Marrowby as M  # noqa: E402
from orvelle.base import _Kestrine as K  # noqa: E402
from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster, patch_ports, usb_port  # noqa: E402

REQUEST = bytes.fromhex("0800020200180000")  # index 24 of port 0
PAUSE = 0.0001  # the USB master's pause after a write (its _processRUZ default)


def start_fake():
    """The fake master in a child process; returns (pid, pty device, pipe end that stops it)."""
    r, w = os.pipe()
    stop_r, stop_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.close(stop_w)
            fake = FakeRuzUsbMaster(ports=2, devices={0: FakeDevice()})
            fake.requests = _Nothing()  # keep no history in a long run
            os.write(w, fake.device.encode())
            os.close(w)
            os.read(stop_r, 1)  # until the parent closes its end
            fake.close()
        finally:
            os._exit(0)
    os.close(w)
    os.close(stop_r)
    device = os.read(r, 256).decode()
    os.close(r)
    return pid, device, stop_w


class _Nothing(list):
    def append(self, item):
        pass


def main():
    p = parser(__doc__)
    p.add_argument("rounds", type=int, nargs="?")
    args = p.parse_args()
    rounds = args.rounds or (400 if args.quick else 1000)
    pid, device, stop = start_fake()
    mp = pytest.MonkeyPatch()
    fd = None
    try:
        mp.setattr(M.CommonDriverManager, "zoru", Host(logger=M.Logger(0)))
        patch_ports(mp, [usb_port(device)])
        base = K.RuzUsbSerialBaseDriver()
        try:
            master = base.connect(device, {"activatePorts": "off"})
            master.disableEventChecking()  # no event read between the raw loop's write and read
            assert master.read(0, 24)
            stat = master._getStat(0)
            fd = os.open(device, os.O_RDWR | os.O_NOCTTY)

            def raw(pause):
                os.write(fd, REQUEST)
                time.sleep(pause)
                got = b""
                while len(got) < 2 or len(got) < got[0]:
                    got += os.read(fd, 256)

            t = interleaved({
                "read": lambda: master.read(0, 24, 0, stat),
                "raw": lambda: raw(PAUSE),
            }, rounds, per_round=5)
            master.enableEventChecking()
            master.disconnect()
        finally:
            base.close()
    finally:
        if fd is not None:
            os.close(fd)
        mp.undo()
        os.close(stop)
        os.waitpid(pid, 0)
    print("RUZ USB ISDU read over a pty, the fake master in a process of its own (%d interleaved rounds"
          " of 5 calls each)" % rounds)
    compare("master.read(port, 24)", t["read"], t["raw"],
            "raw os.write + 0.1 ms sleep + os.read of the same request to the same fake")


if __name__ == "__main__":
    main()
