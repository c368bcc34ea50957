"""Simulated device benchmarks: parameter reads and process data playback, on the real simulated
master of the simulation base driver (the benchmark fails when it cannot be set up).

    .venv/bin/python bench/bench_sim_device.py [--quick]

1. Sub-index reads of a record of 32 items (bit lengths 1 to 16, most of them not whole bytes):
   `SimCore.read` against a pure-Python reference of the same read (same host calls, same checks)
   with the bit extraction done with plain int shifts and masks (the fair reference), and the
   same with bitstring (the library reference); the ratios are how much faster the C++ read is.
2. `Sim.read` end to end through the simulated master (`master.read(port, index, subIdx)`): the
   master's routing, the driver's communication checks, the read and its statistics; and a read
   of a parameter never written (its encoded default) against one of a written parameter.
3. Process data playback on one port: reads per second through the master, against a pure-Python
   reference of the playback step.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import bitstring  # noqa: E402
from benchkit import aim_text, interleaved, parser, ratio  # noqa: E402

from orvelle.base import Marrowby  # noqa: E402
from orvelle.base import _Kestrine as K  # noqa: E402
from standin_host import HostDevice, HostMain, use  # noqa: E402


class QuietHost(HostDevice):
    """The example host device object with its items looked up by sub-index, as a host with a
    parsed description does."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self._items = {}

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


def extract_int(value, L, o, b):
    """The item [L - o - b, L - o) of the stored bytes, right-aligned in whole bytes: int shifts."""
    n = (b + 7) // 8
    v = int.from_bytes(value, "big") >> (len(value) * 8 - (L - o))
    return (v & ((1 << b) - 1)).to_bytes(n, "big")


def extract_bitstring(value, L, o, b):
    """The same with bitstring, as a Python implementation on that library writes it."""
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
    return bits[start_:end].bytes


def python_read(dev, index, subIdx=0, simAccessRightsCheck=True, data=None, extract=extract_int):
    """Reference: the simulated device's read in Python."""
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
        value = extract(value, L, o, b)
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


def setup(host):
    """The simulation base driver of this tree with its start-up master "sim" and a device on
    port 1; whatever fails here fails the benchmark."""
    base = K.SimBaseDriver(None, {"initMaster": "sim"})
    try:
        master = base.connect("sim")
        dev = host.useDriver(K.Sim(master, 1, host, base))
        dev.connect()
        return base, master, dev
    except BaseException:
        base.close()
        raise


class PerCall(dict):
    """Seconds per call of each candidate (the median of its rounds), and the ratio a / b of two
    candidates as the median of their per-round ratios."""

    def __init__(self, timings):
        super().__init__((k, t.median) for k, t in timings.items())
        self.timings = timings

    def ratio(self, a, b):
        return ratio(self.timings[a], self.timings[b])


def per_call(fns, n, rounds_):
    """Each function making n calls, in rounds taken in turns (benchkit.interleaved)."""
    t = interleaved({k: (lambda f=f: f(n)) for k, f in fns.items()}, rounds_, warmup=2)
    for timing in t.values():
        timing.wall = [w / n for w in timing.wall]
        timing.cpu = [c / n for c in timing.cpu]
    return PerCall(t)


def main():
    quick = parser(__doc__).parse_args().quick
    k = 1  # calls per round: rounds of well under a millisecond
    repeat = 101 if quick else 501  # rounds
    use(HostMain())
    host = QuietHost(variables={0x80: record_of_32(), 0x81: dict(record_of_32(), index=0x81, name="Empty")})
    base, master, dev = setup(host)
    try:
        value = bytes((k * 37 + 11) & 0xFF for k in range(host.vars[0x80]["bitLen"] // 8))
        dev.write(0x80, 0, value, False, False)
        for sub in range(1, 33):
            want = dev.read(0x80, sub)
            assert want == python_read(dev, 0x80, sub) == python_read(dev, 0x80, sub, extract=extract_bitstring), sub
        assert dev.read(0x81, 0) == python_read(dev, 0x81, 0)
        print("simulated master: %s" % type(master).__name__)
        print("record of 32 items, %d bits" % host.vars[0x80]["bitLen"])

        def reads(fn):
            def run(n):
                for _ in range(n // 32):
                    for sub in range(1, 33):
                        fn(dev, 0x80, sub)
            return run

        t = per_call({"cpp": reads(K.SimCore.read), "int": reads(python_read),
                      "bitstring": reads(lambda d, i, s: python_read(d, i, s, extract=extract_bitstring))},
                     32 * k, repeat)
        print("sub-index read, C++                   %7.2f us" % (t["cpp"] * 1e6))
        print("sub-index read, Python, int shifts    %7.2f us   (C++ %.1fx faster)" % (t["int"] * 1e6, t.ratio("int", "cpp")))
        print("sub-index read, Python, bitstring     %7.2f us   (C++ %.1fx faster; library reference)"
              % (t["bitstring"] * 1e6, t.ratio("bitstring", "cpp")))

        def through_master(n):
            read = master.read
            for _ in range(n // 32):
                for sub in range(1, 33):
                    read(1, 0x80, sub)

        def written(n):
            read = master.read
            for _ in range(n):
                read(1, 0x80, 0)

        def default(n):
            read = master.read
            for _ in range(n):
                read(1, 0x81, 0)

        t = per_call({"sub": through_master, "written": written, "default": default}, 32 * k, repeat)
        print("Sim.read through master   %7.2f us   %s" % (t["sub"] * 1e6, aim_text(t["sub"] <= 20e-6, "at most 20 us")))
        print("whole record, written     %7.2f us" % (t["written"] * 1e6))
        print("whole record, never written (its default) %7.2f us   (%.2fx the written one)"
              % (t["default"] * 1e6, t.ratio("default", "written")))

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

        t = per_call({"master": pd_cpp, "step": pd_step, "py": pd_py}, 200 * k, repeat)
        print("PD playback through master %9.0f reads/s" % (1 / t["master"]))
        print("PD playback step, C++      %9.0f reads/s" % (1 / t["step"]))
        print("PD playback step, Python   %9.0f reads/s   (C++ %.2fx)" % (1 / t["py"], t.ratio("py", "step")))
        dev.disconnect()
    finally:
        base.close()


if __name__ == "__main__":
    main()
