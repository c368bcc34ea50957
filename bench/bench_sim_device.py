"""Simulated device benchmarks: parameter reads and process data playback.

    .venv/bin/python bench/bench_sim_device.py

1. Sub-index reads of a record of 32 items (bit lengths 1 to 16, most of them not whole bytes):
   `SimCore.read` against a pure-Python reference of the same read (same host calls, same checks,
   the bit extraction done with bitstring as a Python implementation would), both on one host
   device object; the ratio is how much faster the C++ read is.
2. `Sim.read` end to end through the simulated master (`master.read(port, index, subIdx)`): the
   master's routing, the driver's communication checks, the read and its statistics.
3. Process data playback on one port: reads per second through the master, against a pure-Python
   reference of the playback step.

The simulated master is the real one when it can be built in this tree, else the test double of
tests/simdevice_support.py (printed in the header).
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import bitstring  # noqa: E402

from orvelle.base import Marrowby  # noqa: E402
from orvelle.base import _Kestrine as K  # noqa: E402
from host import ZoruDevice  # noqa: E402
import simdevice_support as support  # noqa: E402


class QuietHost(ZoruDevice):
    """The test host without its call log (which would grow with every call) and with its items
    looked up by sub-index, as a host with a parsed description does."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self._items = {}

    def _call(self, name, *args):
        pass

    def _item(self, var, subIdx):
        key = (var["index"], subIdx)
        found = self._items.get(key)
        if found is None:
            found = self._items[key] = super()._item(var, subIdx)
        return found


def record_of_32():
    items, offs = [], 0
    for k in range(32):
        bits = 1 + (k * 5) % 16
        items.append(("i%d" % k, k + 1, offs, bits, "UIntegerT", "rw", 0))
        offs += bits
    total = (offs + 7) // 8 * 8
    rec = {}
    for n, sub, o, b, t, rw, d in items:
        rec[n] = {"name": n, "subIdx": sub, "bitOffs": o, "bitLen": b, "type": t, "rw": rw, "default": d}
    return {"index": 0x80, "name": "Wide", "type": "RecordT", "bitLen": total, "rw": "rw", "subIdxSupport": True,
            "record": rec}


def python_read(dev, index, subIdx=0, simAccessRightsCheck=True, data=None):
    """Reference: the simulated device's read in Python, sub-index access with bitstring."""
    start = time.time()
    zoru = dev.zoru
    if zoru._getIndexVar(index) is None:
        raise Marrowby.IOLinkException("Index not available", zoru)
    var, item, _, _ = zoru._getVariableEx(index, subIdx, True)
    if subIdx > 0 and not var["subIdxSupport"]:
        raise Marrowby.IOLinkException("Subindex not available", zoru)
    if simAccessRightsCheck:
        if var["rw"] == "wo" or (subIdx > 0 and var["rw"] == "rw" and (item or {}).get("rw") == "wo"):
            raise Marrowby.IOLinkException("Access denied", zoru)
    if index == 3 and subIdx in (0, 4):
        dev._updateDSchecksum()
    value = (dev.data if data is None else data).get(index) if data is None or isinstance(data, dict) else data
    if isinstance(value, dict):
        value = value.get(subIdx)
    elif subIdx > 0 and value is not None:
        L = var["bitLen"]
        if var["type"] == "ArrayT":
            b = var["array"]["bitLen"]
            o = (var["array"]["count"] - subIdx) * b
        else:
            o, b = item["bitOffs"], item["bitLen"]
        bits = bitstring.BitArray(value)
        n = (b + 7) // 8 * 8
        end = L - o
        start_ = end - n
        if n > b:
            if start_ < 0:
                bits.prepend(bitstring.BitArray(bytes((-start_ + 7) // 8))[:-start_])
                end -= start_
                start_ = 0
            bits[start_:end - b] = bitstring.BitArray(bytes((end - b - start_ + 7) // 8))[:end - b - start_]
        value = bits[start_:end].bytes
    if value is None and (dev.readDefaultIfEmpty or dev.readZeroIfEmpty):
        value = zoru._getWriteData(index, subIdx, zoru._getDefaultValue(index, subIdx, dev.readZeroIfEmpty),
                                   True)[0].bytes
    with dev.baseDrv._threadLock:
        dev.stat.receiveDuration.add(time.time() - start)
    return value


def python_read_pd(dev):
    """Reference: one step of the process data playback in Python."""
    if dev.pdInByteLength <= 0:
        raise Marrowby.DriverException("Process data in is not available.")
    i = dev.master.pdIndex[dev.port]
    if i < len(dev.pdIn) - 1:
        i += 1
        dev.master.pdIndex[dev.port] = i
    return bytearray(dev.pdIn[i])


def per_call(fn, n):
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        fn(n)
        best = min(best, (time.perf_counter() - t) / n)
    return best


class RealWorld:
    """The simulation base driver of this tree with its start-up master "sim"."""

    def __init__(self):
        self.base = K.SimBaseDriver(None, {"initMaster": "sim"})
        try:
            self.master = self.base.connect("sim")
        except BaseException:
            self.base.close()
            raise

    def device(self, host, port, cls):
        dev = cls(self.master, port, host, self.base)
        host._dev = host._simdrv = dev
        return dev

    def close(self):
        self.base.close()


def setup(host):
    """The real simulated master when this tree has one, else the test double."""
    try:
        world = RealWorld()
    except Exception:
        world = None
    if world is not None:
        try:
            dev = world.device(host, 1, K.Sim)
            dev.connect()
            world.master.read(1, 0x80, 1)
            return world, dev
        except Exception:
            world.close()
    # an address of its own: a failed attempt above may have left "sim" registered
    world = support.SimWorld(address="bench")
    dev = world.device(host, port=1, cls=K.Sim)
    dev.connect()
    return world, dev


def main():
    host = QuietHost(variables={0x80: record_of_32()})
    world, dev = setup(host)
    try:
        value = bytes((k * 37 + 11) & 0xFF for k in range(host.vars[0x80]["bitLen"] // 8))
        dev.write(0x80, 0, value, False, False)
        for sub in range(1, 33):
            assert dev.read(0x80, sub) == python_read(dev, 0x80, sub), sub
        print("simulated master: %s" % type(world.master).__name__)
        print("record of 32 items, %d bits" % host.vars[0x80]["bitLen"])

        def cpp(n):
            read = K.SimCore.read
            for _ in range(n // 32):
                for sub in range(1, 33):
                    read(dev, 0x80, sub)

        def ref(n):
            for _ in range(n // 32):
                for sub in range(1, 33):
                    python_read(dev, 0x80, sub)

        t_cpp, t_py = per_call(cpp, 32 * 300), per_call(ref, 32 * 30)
        print("sub-index read, C++       %7.2f us" % (t_cpp * 1e6))
        print("sub-index read, Python    %7.2f us   (C++ %.1fx faster)" % (t_py * 1e6, t_py / t_cpp))

        master = world.master

        def through_master(n):
            read = master.read
            for _ in range(n // 32):
                for sub in range(1, 33):
                    read(1, 0x80, sub)

        t_m = per_call(through_master, 32 * 300)
        print("Sim.read through master   %7.2f us   (aim: at most 20 us)" % (t_m * 1e6))

        dev.setReadProcessData([bytes([k, k]) for k in range(256)] * 4)

        def pd_cpp(n):
            read = master.readProcessData
            for _ in range(n):
                read(1, None)
            master.pdIndex[1] = -1

        def pd_py(n):
            for _ in range(n):
                python_read_pd(dev)
            master.pdIndex[1] = -1

        def pd_step(n):
            read = K.SimCore.readProcessData
            for _ in range(n):
                read(dev)
            master.pdIndex[1] = -1

        t_pd, t_step, t_pdpy = per_call(pd_cpp, 20000), per_call(pd_step, 20000), per_call(pd_py, 20000)
        print("PD playback through master %9.0f reads/s" % (1 / t_pd))
        print("PD playback step, C++      %9.0f reads/s" % (1 / t_step))
        print("PD playback step, Python   %9.0f reads/s   (C++ %.1fx)" % (1 / t_pdpy, t_pdpy / t_step))
        dev.disconnect()
    finally:
        world.close()


if __name__ == "__main__":
    main()
