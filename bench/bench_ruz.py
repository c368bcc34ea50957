"""Timings of the RUZ protocol layer, each against a pure-Python equivalent measured in the same run.

- The wire codec in C++ (bench/ruz_wire_bench.cpp, built here with g++ -O2): request build, check and
  split of a 64-byte answer, all-ports process data split of 16 ports, a stream sample, a 2 KB
  data storage image generated and parsed with its CRC.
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
import timeit
from pathlib import Path

import pytest
from benchkit import interleaved, parser

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from ruz_fake import K, make_env, tlg  # noqa: E402


SCALE = 1.0  # of the call counts; a tenth in a quick run


def best(fn, number, repeat=7):
    number = max(1, int(number * SCALE))
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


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

class CppTimings:
    """The C++ part, built once; every run prints a fresh set of timings."""

    def __init__(self, tmp):
        self.exe = os.path.join(tmp, "ruz_wire_bench")
        sources = [str(ROOT / "bench" / "ruz_wire_bench.cpp")] + [str(p) for p in (ROOT / "src" / "wire").glob("ruz_*.cpp")]
        subprocess.run(["g++", "-O2", "-std=c++20", "-I", str(ROOT / "src"), *sources, "-o", self.exe], check=True)

    def run(self):
        out = subprocess.run([self.exe], check=True, capture_output=True, text=True).stdout
        return {name: float(v) for name, v in (line.split() for line in out.splitlines())}


def main():
    global SCALE
    if parser(__doc__).parse_args().quick:
        SCALE = 0.1
    answer = bytes([64, 0, 2, 9, 1]) + bytes([0x5A]) * 59
    pd = b"".join(bytes([3, p, 0xAA, 0x09]) for p in range(16))
    status = [0] * 16
    usb_sample = bytes.fromhex("0B 00 02 20 01 07 03 11 22 08 FF")
    indexList = [(0x40 + i, 0) for i in range(16)]
    dsdata = {0x40 + i: {0: bytes([i]) * 124} for i in range(16)}
    image = py_gen_image(0x1234, 0x0A0B0C, 0x11223344, indexList, dsdata)

    refs = {
        "request_build": (lambda: py_request(1, 0x0118, 0), 200000),
        "check_split_64": (lambda: py_check(answer, 9, True), 200000),
        "pd_split_16": (lambda: py_pd_split(pd, 16, status), 50000),
        "sample_parse": (lambda: py_sample(usb_sample, status), 200000),
        "image_generate_2k": (lambda: py_gen_image(0x1234, 0x0A0B0C, 0x11223344, indexList, dsdata), 200),
        "image_parse_2k": (lambda: py_parse_image(image), 200),
    }
    # the C++ runs and the Python rounds in turns, each keeping its best
    c, ref = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        cpp = CppTimings(tmp)
        for _ in range(3):
            for name, v in cpp.run().items():
                c[name] = min(c.get(name, v), v)
            for name, (fn, number) in refs.items():
                v = best(fn, number, repeat=3)
                ref[name] = min(ref.get(name, v), v)
    assert len(image) == int(c["image_bytes"])
    aims = {"request_build": 200, "check_split_64": 100, "pd_split_16": 1000, "sample_parse": 10000,
            "image_generate_2k": 20000, "image_parse_2k": 20000}
    print("wire codec (C++)                 ours ns   Python ns   Python/ours   aim")
    for name in ref:
        print(f"  {name:28s} {c[name]:9.1f} {ref[name]:11.1f} {ref[name] / c[name]:11.1f}x   < {aims[name]} ns")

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
        t = interleaved({"rd": lambda: m.read(1, 0x0118, 0, stat),
                         "py_rd": lambda: py_read(m, 1, 0x0118, 0, stat)}, rounds, per_round=20)
        rd, py_rd = t["rd"].median * 1e9, t["py_rd"].median * 1e9
        # the master's own answer check, not the fake's Python hook around it
        m._processRUZmsg = K.RuzIpBaseDriver._processRUZmsg
        assert py_parse_stream(m, usb_sample) == m.parseStreamProcessDataCmd(usb_sample, False)
        t = interleaved({"ours": lambda: m.parseStreamProcessDataCmd(usb_sample, False),
                         "py": lambda: py_parse_stream(m, usb_sample)}, rounds, per_round=50)
        stream, py_stream = t["ours"].median * 1e9, t["py"].median * 1e9
        R = K.RuzMasterDriver
        t = interleaved({
            "gen": lambda: R._genDataStorageData(0x1234, 0x0A0B0C, 0x11223344, indexList, dsdata, None),
            "py_gen": lambda: py_gen_image(0x1234, 0x0A0B0C, 0x11223344, indexList, dsdata),
            "parse": lambda: R._processDataStorageData(1, {0: image}),
            "py_parse": lambda: py_parse_image(image)}, max(60, int(200 * SCALE)), per_round=2)
        gen, py_gen, parse, py_parse = (t[k].median * 1e9 for k in ("gen", "py_gen", "parse", "py_parse"))
        assert R._processDataStorageData(1, {0: image})[3] == indexList
    finally:
        mp.undo()
    print("driver (through the fake master; read and stream sample: medians of interleaved rounds)"
          "  ours us   Python us   Python/ours   aim")
    print(f"  {'read(port, index)':28s} {rd / 1000:9.2f} {py_rd / 1000:11.2f} {py_rd / rd:11.2f}x   < 15 us")
    print(f"  {'parseStreamProcessDataCmd':28s} {stream / 1000:9.2f} {py_stream / 1000:11.2f} "
          f"{py_stream / stream:11.2f}x   < 10 us")
    print(f"  {'_genDataStorageData 2 KB':28s} {gen / 1000:9.2f} {py_gen / 1000:11.2f} "
          f"{py_gen / gen:11.1f}x   < 20 us")
    print(f"  {'_processDataStorageData 2 KB':28s} {parse / 1000:9.2f} {py_parse / 1000:11.2f} "
          f"{py_parse / parse:11.1f}x   < 20 us")


if __name__ == "__main__":
    main()
