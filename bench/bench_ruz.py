"""Timings of the RUZ protocol layer, each against a pure-Python equivalent measured in the same run.

- The wire codec in C++ (bench/ruz_wire_bench.cpp, built here with g++ -O2): request build, check and
  split of a 64-byte answer, all-ports process data split of 16 ports, a stream sample, a 2 KB
  data storage image generated and parsed with its CRC. Where the codec makes no object (it gives
  views into its input) while the reference makes its bytes and lists, the line says it is a
  floor of our cost rather than the same work.
- The driver through the scripted fake master of the tests (no I/O): read(port, index) against the
  same read written in Python through the same fake (no call into our C++), a stream sample through
  parseStreamProcessDataCmd against the same steps in Python on the same master, the 2 KB image
  through the static methods.

    python bench/bench_ruz.py [--quick]
"""
import os
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

import pytest
from benchkit import interleaved, parser, ratio, verdict

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from ruz_fake import K, make_env, tlg  # noqa: E402


SCALE = 1.0  # of the round counts; a tenth in a quick run
CODEC_ROUNDS = 401


# --- pure-Python references ---------------------------------------------------------------------

def py_request(port, index, sub):
    i = "%.4X" % index
    return "08000202" + ("%.2X" % port) + i[2:4] + i[0:2] + ("%.2X" % sub)


def py_process(master, data, stat, confCode=None, raiseErr=True, retPort=None, noLock=False):
    """The fake master's transport hook as the tests' fake has it, with the answer checked in
    Python (the fake's own hook checks it with our C++ check)."""
    from ruz_fake import Request
    req = Request(data, dict(stat=stat, confCode=confCode, raiseErr=raiseErr, retPort=retPort, noLock=noLock))
    master.requests.append(req)
    expected = req.data[3] if confCode is None else int(confCode[:2], 16) if isinstance(confCode, str) else confCode
    lock = master._commThreadLock
    if noLock:
        answer = master._answer(req)
    else:
        if not lock.acquire(blocking=False):
            raise AssertionError("lock held")
        try:
            answer = master._answer(req)
        finally:
            lock.release()
    ret = py_check(answer, expected, bool(retPort))
    if raiseErr and ret[0] is None:
        raise ValueError("refused")
    return ret


def py_read(master, port, index, subIdx=0, stat=None, zoru=None, noLock=False):
    """The same read in Python, through the same fake master, with no call into our C++."""
    payload = py_process(master, py_request(port, index, subIdx), stat, "09", retPort=True, noLock=noLock)[0]
    if not payload or payload[0] != len(payload) - 1:
        raise ValueError("Invalid data length")
    return payload[1:]


def py_process_pd_in(master, ret, port, code):
    if port != 255 and code == "0A":
        if port < master.numPorts:
            master._status[port] = ret[-1]
        return bytearray(ret[:-1])
    raise NotImplementedError  # only the stream's case is measured


def py_parse_stream(master, data, finish=False):
    """parseStreamProcessDataCmd for a telegram handed in, step by step in Python: the finish
    check, the check and split, the PD of the payload by master kind, the status byte cached."""
    if finish and data[2] == 2 and data[3] != 0x20:
        return None
    payload, code, port = py_check(data, 0x20, True)
    if code != 0x20 or port is None:
        raise ValueError("Failed reading stream data")
    pd = payload if isinstance(master, K.RuzIpMasterDriver) else payload[2:2 + payload[1]]
    return py_process_pd_in(master, pd, port, "0A")


def py_check(ret, conf, retPort):
    if ret[2] != 2:
        raise ValueError("format")
    if len(ret) < ret[1] * 256 + ret[0]:
        raise ValueError("length")
    if ret[3] != conf:
        return None, ret[3:], None
    return (ret[5:], ret[3], ret[4]) if retPort else (ret[4:], ret[3], None)


def py_pd_split(ret, numPorts, status):
    out, i, j = [], 0, 0
    while i < len(ret) and j < numPorts:
        n = ret[i]
        i += 1
        e = i + n
        status[j] = ret[e - 1]
        out.append(bytearray(ret[i:e - 1]))
        i = e
        j += 1
    return out


def py_sample(tlg_, status):
    payload, code, port = py_check(tlg_, 0x20, True)
    pd = payload[2:2 + payload[1]]
    status[port] = pd[-1]
    return bytearray(pd[:-1])


def py_crc16(data, crc=0xFFFF):
    for b in data:
        crc &= 0xFFFF
        x = (crc >> 8) ^ b
        x ^= x >> 4
        crc = (crc << 8) ^ (x << 12) ^ (x << 5) ^ x
    return crc & 0xFFFF


def py_gen_image(vid, did, chksum, indexList, dsdata):
    size = 4 * len(indexList) + sum(len(v) for d in dsdata.values() for v in d.values()) + 13
    img = bytearray(size.to_bytes(2, "little") + chksum.to_bytes(4, "big") + vid.to_bytes(2, "big")
                    + (did & 0xFFFFFF).to_bytes(3, "big") + b"\0\0")
    for index, sub in indexList:
        v = dsdata[index][sub]
        img += index.to_bytes(2, "little") + bytes([sub, len(v)]) + v
    return py_crc16(img).to_bytes(2, "little") + bytes(img)


def py_parse_image(img):
    size = int.from_bytes(img[2:4], "little")
    if len(img) - 2 != size:
        raise ValueError("size")
    chk = int.from_bytes(img[4:8], "big")
    vid = int.from_bytes(img[8:10], "big")
    did = int.from_bytes(img[10:13], "big")
    if int.from_bytes(img[0:2], "little") != py_crc16(img[2:]):
        raise ValueError("crc")
    data, idx, pos = {}, [], 15
    while pos < len(img):
        index = int.from_bytes(img[pos:pos + 2], "little")
        if index == 0:
            break
        sub, n = img[pos + 2], img[pos + 3]
        data.setdefault(index, {})[sub] = bytes(img[pos + 4:pos + 4 + n])
        idx.append((index, sub))
        pos += 4 + n
    return vid, did, chk, idx, data, None


# --- the C++ codec ------------------------------------------------------------------------------

class CppCodec:
    """The C++ part (bench/ruz_wire_bench.cpp), built once and kept running: it times one round of
    an operation on request, so that its rounds and the Python reference's are taken in turns."""

    def __init__(self, tmp):
        exe = os.path.join(tmp, "ruz_wire_bench")
        sources = [str(ROOT / "bench" / "ruz_wire_bench.cpp")] + [str(p) for p in (ROOT / "src" / "wire").glob("ruz_*.cpp")]
        subprocess.run(["g++", "-O2", "-std=c++20", "-I", str(ROOT / "src"), *sources, "-o", exe], check=True)
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.image_bytes = int(self.proc.stdout.readline().split()[1])

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def calls_for(self, name, seconds):
        return int(self.ask("cal %s %d" % (name, seconds * 1e9))[0])

    def round(self, name, n):
        wall, cpu = self.ask("run %s %d" % (name, n))
        return float(wall) * 1e-9, float(cpu) * 1e-9

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(5)


def py_calls_for(fn, seconds):
    t = timeit.Timer(fn)
    n = 1
    while True:
        dt = t.timeit(n)
        if dt >= seconds / 8:
            return max(1, int(n * seconds / dt))
        n *= 2


def codec_rounds(cpp, refs, rounds, seconds=0.0005):
    """Each operation in C++ and in Python in turns, in rounds of about `seconds` each side; every
    round takes every operation, the order turning from round to round, so that a slow stretch
    of the machine falls on a few rounds of all of them rather than on all rounds of one.
    Returns name -> (C++ Timing, Python Timing)."""
    from benchkit import Timing
    cpu = time.process_time
    names = list(refs)
    plan = {name: (cpp.calls_for(name, seconds), timeit.Timer(refs[name]), py_calls_for(refs[name], seconds))
            for name in names}
    out = {name: (Timing("ours"), Timing("py")) for name in names}
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_setaffinity") else []
    for r in range(rounds):
        if cores:  # both sides of a round on one core, the core turning from round to round
            core = {cores[r % len(cores)]}
            os.sched_setaffinity(0, core)
            os.sched_setaffinity(cpp.proc.pid, core)
        for j in range(len(names)):
            name = names[(r + j) % len(names)]
            nc, timer, npy = plan[name]
            c_t, p_t = out[name]
            for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                if side == 0:
                    w, u = cpp.round(name, nc)
                    c_t.wall.append(w)
                    c_t.cpu.append(u)
                else:
                    c0 = cpu()
                    w = timer.timeit(npy) / npy
                    p_t.wall.append(w)
                    p_t.cpu.append((cpu() - c0) / npy)
    return out


def keep_affinity():
    """The affinity to restore after the codec rounds, which pin this process core by core."""
    return os.sched_getaffinity(0) if hasattr(os, "sched_setaffinity") else None


def main():
    global SCALE, CODEC_ROUNDS
    if parser(__doc__).parse_args().quick:
        SCALE, CODEC_ROUNDS = 0.1, 151
    answer = bytes([64, 0, 2, 9, 1]) + bytes([0x5A]) * 59
    pd = b"".join(bytes([3, p, 0xAA, 0x09]) for p in range(16))
    status = [0] * 16
    usb_sample = bytes.fromhex("0B 00 02 20 01 07 03 11 22 08 FF")
    indexList = [(0x40 + i, 0) for i in range(16)]
    dsdata = {0x40 + i: {0: bytes([i]) * 124} for i in range(16)}
    image = py_gen_image(0x1234, 0x0A0B0C, 0x11223344, indexList, dsdata)

    refs = {
        "request_build": lambda: py_request(1, 0x0118, 0),
        "check_split_64": lambda: py_check(answer, 9, True),
        "pd_split_16": lambda: py_pd_split(pd, 16, status),
        "sample_parse": lambda: py_sample(usb_sample, status),
        "image_generate_2k": lambda: py_gen_image(0x1234, 0x0A0B0C, 0x11223344, indexList, dsdata),
        "image_parse_2k": lambda: py_parse_image(image),
    }
    # the C++ rounds and the Python rounds in turns, both sides of a round on the same core and
    # the core turning from round to round (the cores of a virtual machine are not equally fast,
    # nor slowed alike for C++ and Python code); a ratio is the median of the per-round ratios
    saved = keep_affinity()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cpp = CppCodec(tmp)
            try:
                assert len(image) == cpp.image_bytes
                t = codec_rounds(cpp, refs, CODEC_ROUNDS)
            finally:
                cpp.close()
    finally:
        if saved:
            os.sched_setaffinity(0, saved)
    aims = {"request_build": 200, "check_split_64": 100, "pd_split_16": 1000, "sample_parse": 10000,
            "image_generate_2k": 20000, "image_parse_2k": 20000}
    # Where the C++ codec gives views into its input (offsets, sizes) or writes into a buffer it
    # reuses, the reference still makes its bytes, lists and texts: such a line is a floor of our
    # cost, not a comparison of the same work. The driver lines below make the same objects.
    floors = {"request_build", "check_split_64", "pd_split_16", "sample_parse", "image_parse_2k"}
    print("wire codec (C++; medians of %d rounds in turns with the Python reference, ratio: median of the"
          " per-round ratios)" % CODEC_ROUNDS)
    print("                                 ours ns   Python ns   Python/ours  (cpu)    aim (ours)             compares")
    for name, (c, p) in t.items():
        kind = "floor: no object made by ours" if name in floors else "same work"
        met = verdict(c.median * 1e9 < aims[name])
        print(f"  {name:28s} {c.median * 1e9:9.1f} {p.median * 1e9:11.1f} {1 / ratio(c, p):11.1f}x "
              f"({1 / ratio(c, p, cpu=True):6.1f}x)   < {aims[name]:<6d} ns: {met:<18s} {kind}")
    print("  (floor: ours gives views into its input or writes into a buffer it keeps, the reference makes"
          " its bytes, lists and texts; the driver lines below make the same objects on both sides)")

    # the driver through the fake master
    mp = pytest.MonkeyPatch()
    try:
        env = make_env(mp)
        m = env.master(4)
        m._pdPort = 1
        reply = tlg(0x09, 1, b"\x03ABC")
        m.respond = lambda req: reply
        m.read(1, 0x0118)
        m.requests = type("NoRecord", (list,), {"append": lambda self, x: None})()
        stat = m._getStat(1)
        assert py_read(m, 1, 0x0118, 0, stat) == m.read(1, 0x0118, 0, stat) == b"ABC"
        rounds = max(100, int(2000 * SCALE))
        lines = []
        t = interleaved({"ours": lambda: m.read(1, 0x0118, 0, stat),
                         "py": lambda: py_read(m, 1, 0x0118, 0, stat)}, rounds, per_round=20)
        lines.append(("read(port, index)", t, "%.2f", 15))
        # the master's own answer check, not the fake's Python hook around it
        m._processRUZmsg = K.RuzIpBaseDriver._processRUZmsg
        assert py_parse_stream(m, usb_sample) == m.parseStreamProcessDataCmd(usb_sample, False)
        t = interleaved({"ours": lambda: m.parseStreamProcessDataCmd(usb_sample, False),
                         "py": lambda: py_parse_stream(m, usb_sample)}, rounds, per_round=50)
        lines.append(("parseStreamProcessDataCmd", t, "%.2f", 10))
        R = K.RuzMasterDriver
        # rounds of about half a millisecond each side: a few dozen of our calls, one Python call
        image_rounds = max(300, int(1000 * SCALE))
        t = interleaved({"gen": lambda: R._genDataStorageData(0x1234, 0x0A0B0C, 0x11223344, indexList, dsdata, None),
                         "py_gen": lambda: py_gen_image(0x1234, 0x0A0B0C, 0x11223344, indexList, dsdata),
                         "parse": lambda: R._processDataStorageData(1, {0: image}),
                         "py_parse": lambda: py_parse_image(image)},
                        image_rounds, per_round={"gen": 32, "py_gen": 1, "parse": 32, "py_parse": 1})
        lines.append(("_genDataStorageData 2 KB", {"ours": t["gen"], "py": t["py_gen"]}, "%.1f", 20))
        lines.append(("_processDataStorageData 2 KB", {"ours": t["parse"], "py": t["py_parse"]}, "%.1f", 20))
        assert R._processDataStorageData(1, {0: image})[3] == indexList
    finally:
        mp.undo()
    print("driver (through the fake master; medians of rounds in turns, ratio: median of the per-round ratios)")
    print("                                 ours us   Python us   Python/ours  (cpu)    aim (ours)")
    for label, t, fmt, aim in lines:
        o, p = t["ours"], t["py"]
        print(f"  {label:28s} {o.median * 1e6:9.2f} {p.median * 1e6:11.2f} {(fmt % (1 / ratio(o, p))):>11s}x "
              f"({(fmt % (1 / ratio(o, p, cpu=True))):>6s}x)   < {aim} us: {verdict(o.median * 1e6 < aim)}")


if __name__ == "__main__":
    main()
