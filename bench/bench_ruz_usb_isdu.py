"""ISDU reads per second through a RUZ USB master driver over a pseudo-terminal against the fake
master of the tests, against a raw loop that writes the same request to the same fake and reads
its answer with plain os.read in the same run (the pty and the fake's own cost).

    python bench/bench_ruz_usb_isdu.py [--quick] [reads]
"""
import os
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from benchkit import parser  # noqa: E402

from host import Host  # noqa: E402
from orvelle.base import Marrowby as M  # noqa: E402
from orvelle.base import _Kestrine as K  # noqa: E402
from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster, patch_ports  # noqa: E402

REQUEST = bytes.fromhex("0800020200180000")  # index 24 of port 0


def raw_loop(fake, n):
    fd = os.open(fake.device, os.O_RDWR | os.O_NOCTTY)
    try:
        t0 = time.perf_counter()
        for _ in range(n):
            os.write(fd, REQUEST)
            got = b""
            while len(got) < 2 or len(got) < got[0]:
                got += os.read(fd, 256)
        return (time.perf_counter() - t0) / n
    finally:
        os.close(fd)


def driver_loop(master, n):
    stat = master._getStat(0)
    t0 = time.perf_counter()
    for _ in range(n):
        master.read(0, 24, 0, stat)
    return (time.perf_counter() - t0) / n


def exchange_loop(master, n, wait):
    """One checked exchange of the link alone, with the given pause after the write."""
    stat = master._getStat(0)
    t0 = time.perf_counter()
    for _ in range(n):
        master._processRUZ(REQUEST, stat, 9, wait=wait, retPort=True)
    return (time.perf_counter() - t0) / n


def main():
    p = parser(__doc__)
    p.add_argument("reads", type=int, nargs="?")
    args = p.parse_args()
    n = args.reads or (200 if args.quick else 2000)
    mp = pytest.MonkeyPatch()
    mp.setattr(M.CommonDriverManager, "zoru", Host(logger=M.Logger(0)))
    fake = FakeRuzUsbMaster(ports=2, devices={0: FakeDevice()})
    patch_ports(mp, [fake.listing()])
    base = K.RuzUsbSerialBaseDriver()
    try:
        master = base.connect(fake.device, {"activatePorts": "off"})
        master.read(0, 24)
        raw = min(raw_loop(fake, n) for _ in range(3))
        ours = min(driver_loop(master, n) for _ in range(3))
        paused = min(exchange_loop(master, n, 0.0001) for _ in range(3))
        unpaused = min(exchange_loop(master, n, 0) for _ in range(3))
        master.disconnect()
    finally:
        base.close()
        fake.close()
        mp.undo()
    print(f"raw pty round trip (os.write/os.read): {raw * 1e6:8.1f} us  ({1 / raw:8.0f} /s)")
    print(f"master.read(port, 24) over the pty:     {ours * 1e6:8.1f} us  ({1 / ours:8.0f} /s)")
    print(f"  the link's exchange alone:           {paused * 1e6:8.1f} us")
    print(f"  the same without the pause after the write (0.1 ms asked, slept by time.sleep): "
          f"{unpaused * 1e6:.1f} us")
    print(f"driver / raw: {ours / raw:.2f}   driver overhead per read: {(ours - raw) * 1e6:.1f} us; "
          f"without the pause: {unpaused / raw:.2f}")


if __name__ == "__main__":
    main()
