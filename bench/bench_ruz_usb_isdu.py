"""ISDU reads through a RUZ USB master driver over a pseudo-terminal, against two references that
talk to the same fake master with the same pause after the write:

- the judged one, a lean Python master (`LeanUsbMaster`) that does the steps the driver is defined
  with, through a pyserial port as the driver's: the read builds the hex request and calls the
  exchange's methods through the object (`_processRUZ`, `_sendRUZ`, `_sendRUZnoLock`,
  `_sendRUZdata`, `_recvRUZ`, `_processRUZmsg`), takes the lock, traces send and receive through
  the host's logger, keeps `nextdata`, `_hasConnErr` and `_lastEventCheckTime`, looks at what waits
  on the line (`in_waiting`) before every write and reads it, reads by length with `in_waiting`,
  records the statistics, drops what is left on the line after a request that did not end,
  matches the answer to the request's code and port, and splits (payload, code, port);
- a floor: a raw loop of os.write and os.read (the pty and the fake's own cost), far fewer steps
  than the exchange needs; its ratio is not judged.

The fake master of the tests runs in a process of its own, so that neither side's CPU time or
scheduling holds up the other; the candidates are timed in turns, a few calls each, per-call
medians with CPU time beside them.

The judged figure is the CPU ratio. The wall time of a read is mostly the pause, the pty and the
fake's turn, alike in both, which pulls the wall ratio towards 1; the CPU time is what the host's
process spends, system calls included (the `in_waiting` ioctl, the reads and writes on the pty),
and both sides make the same system calls. Full runs also count the instructions of a read
(callgrind) and print them beside, not judged: the count leaves out the kernel's share of those
calls (a quarter to a third of the CPU time of a read here) and what an instruction costs on the
machine (a cache miss counts as one instruction), both of which the user pays.

    python bench/bench_ruz_usb_isdu.py [--quick] [rounds]
"""
import contextlib
import os
import shutil
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from benchkit import compare, interleaved, parser, ruz_request  # noqa: E402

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


class LeanUsbMaster:
    """The exchange of one ISDU read in lean Python, method by method as the driver is defined."""

    def __init__(self, device, address, recv_retries=3, timeout=1.5):
        import threading

        import serial
        self.handle = serial.Serial(device, 115200, timeout=timeout)
        self.address = address
        self.nextdata = b""
        self._recvRetries = recv_retries
        self._hasConnErr = False
        self._lastEventCheckTime = time.time()
        self._threadLock = threading.Lock()
        self._outOfStep = False
        self._request = None

    def read(self, port, index, subIdx=0, stat=None, zoru=None, noLock=False):
        text = "%02X%02X%02X%02X%02X%02X%02X%02X" % (8, 0, 2, 2, port, index & 0xFF, index >> 8, subIdx)
        payload, code, rport = self._processRUZ(text, stat, "09", zoru=zoru, retPort=True, noLock=noLock)
        if not payload or payload[0] != len(payload) - 1:
            raise M.DriverException("Invalid data length")
        return payload[1:]

    def _processRUZ(self, data, stat, confCode=None, wait=PAUSE, raiseErr=True, errStr=None, zoru=None,
                    retPort=None, noLock=False):
        data, expected = ruz_request(data, confCode)
        if noLock:
            answer = self._sendRUZnoLock(data, stat, wait)
        else:
            answer = self._sendRUZ(data, stat, wait)
        payload, code, port = self._processRUZmsg(answer, expected, retPort)
        if raiseErr and payload is None:
            raise M.DriverException(errStr or "Unexpected response %s: %s" % (self.address, answer[3:].hex(".")))
        return payload, code, port

    @staticmethod
    def _processRUZmsg(ret, confCode, retPort=None):
        if ret[2] != 2:
            raise M.DriverException("Invalid data format: %s" % ret.hex("."))
        if ret[1] * 256 + ret[0] > len(ret):
            raise M.DriverException("Wrong data length")
        if ret[3] != confCode:
            return None, ret[3:], None
        if retPort:
            return ret[5:], ret[3], ret[4]
        return ret[4:], ret[3], None

    def _sendRUZ(self, bytesdata, stat, wait=PAUSE):
        with self._threadLock:
            return self._sendRUZnoLock(bytesdata, stat, wait)

    def _sendRUZnoLock(self, bytesdata, stat, wait=0):
        t0 = time.monotonic()
        self._sendRUZdata(bytesdata, wait)
        answer = self._recvRUZ(stat)
        if stat:
            stat.sendReceiveDuration.add(time.monotonic() - t0)
        return answer

    def _sendRUZdata(self, data, wait=PAUSE):
        if self._outOfStep:  # the answer of a request that did not end may still come: dropped
            self._outOfStep = False
            self.nextdata = b""
        # what waits on the line before a request is read first (events and samples would be routed,
        # answers dropped; none come in this run), as the driver does before every write
        waiting = self.handle.in_waiting
        if waiting:
            self.handle.read(waiting)
        M.CommonDriverManager.zoru._logger.debugSendRecv("RUZ-USB %s: send %s", self.address, data)
        if isinstance(data, str):
            data = bytes.fromhex(data)
        self._request = data[:5]
        self._outOfStep = True
        self.handle.write(data)
        self._hasConnErr = False
        if wait > 0:
            time.sleep(wait)

    def _recvRUZ(self, stat, readStream=False):
        self._lastEventCheckTime = time.time()
        while True:
            held = self.nextdata
            self.nextdata = b""
            want = held[0] if held else -1
            start = time.monotonic()
            empty = 0
            while want < 0 or len(held) < want:
                count = max(1, self.handle.in_waiting) if want <= 0 else want - len(held)
                got = self.handle.read(count)
                if not got:
                    empty += 1
                    if empty >= self._recvRetries:
                        break
                    continue
                held += got
                if want < 0:
                    want = held[0]
                if stat:
                    stat.receiveDuration.add(time.monotonic() - start)
                    stat.receiveRepeats.add(empty)
            if not held:
                raise TimeoutError("timed out")
            if len(held) < want:
                raise M.DriverException("RUZ-USB %s: not enough data received" % self.address)
            telegram, self.nextdata = held[:want], held[want:]
            M.CommonDriverManager.zoru._logger.debugSendRecv("RUZ-USB %s: recv %s", self.address, telegram)
            if len(telegram) < 4:
                raise M.DriverException("Received data too short")
            if telegram[2] == 2 and telegram[3] in (0x04, 0x20):
                continue  # events and samples: none come in this run
            req = self._request
            if req is not None and len(telegram) > 4 and telegram[4] != req[4]:
                continue  # another port's answer: not this request's
            if self.nextdata[:4] == b"\x14\x00\x02\x67":
                raise M.DriverException("Receive failed: next = %s" % self.nextdata)
            self._outOfStep = False
            return telegram

    def close(self):
        self.handle.close()


class _Nothing(list):
    def append(self, item):
        pass


COUNT_RUN = "ORVELLE_BENCH_USB_COUNT"  # the process under callgrind: candidate and number of reads
COUNT_CALLS = (200, 1200)


@contextlib.contextmanager
def connected_master():
    """The fake in a process of its own and our master connected to it, event checking off (no
    event read between a raw write and its read); everything ended on the way out."""
    pid, device, stop = start_fake()
    mp = pytest.MonkeyPatch()
    try:
        mp.setattr(M.CommonDriverManager, "zoru", Host(logger=M.Logger(0)))
        patch_ports(mp, [usb_port(device)])
        base = K.RuzUsbSerialBaseDriver()
        try:
            master = base.connect(device, {"activatePorts": "off"})
            master.disableEventChecking()
            yield master, device
            master.enableEventChecking()
            master.disconnect()
        finally:
            base.close()
    finally:
        mp.undo()
        os.close(stop)
        os.waitpid(pid, 0)


def count_run(run_text):
    """Under callgrind: the same set-up for both candidates, then `calls` reads of one."""
    name, calls = run_text.split(":")
    with connected_master() as (master, device):
        stat = master._getStat(0)
        lean = LeanUsbMaster(device, master.address)
        fns = {"ours": lambda: master.read(0, 24, 0, stat), "lean": lambda: lean.read(0, 24, 0, stat)}
        for fn in fns.values():
            for _ in range(50):
                fn()
        fn = fns[name]
        for _ in range(int(calls)):
            fn()
        lean.close()


EVAL_LOOP = "_PyEval_EvalFrameDefault"  # the interpreter's loop: one run per call from C into Python code


def count_instructions():
    """Per read of ours and of the judged reference, counted by callgrind with its cache model in the
    host's process only (the fake, forked from it, writes a count of its own): instructions,
    instruction-cache misses, and of those the misses in the interpreter's loop. The same process
    runs twice with a different number of reads, the difference divided by the reads added."""
    import re
    import subprocess
    import tempfile
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("ours", "lean"):
            totals = []
            for calls in COUNT_CALLS:
                env = dict(os.environ, **{COUNT_RUN: "%s:%d" % (name, calls), "PYTHONHASHSEED": "0"})
                p = subprocess.Popen(["valgrind", "--tool=callgrind", "--cache-sim=yes",
                                      "--callgrind-out-file=" + os.path.join(tmp, "cg.%p"),
                                      sys.executable, os.path.abspath(__file__)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                p.wait()
                path = os.path.join(tmp, "cg.%d" % p.pid)
                text = open(path).read() if os.path.exists(path) else ""
                events = re.search(r"^events: (.*)$", text, re.M)
                m = re.search(r"^(?:summary|totals): ([\d ]+)$", text, re.M)
                if p.returncode != 0 or not m or not events:
                    return None
                cols = events.group(1).split()
                total = dict(zip(cols, map(int, m.group(1).split())))
                a = subprocess.run(["callgrind_annotate", "--show=I1mr", "--threshold=100", path],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
                loop = sum(int(r.group(1).replace(",", ""))
                           for r in re.finditer(r"^\s*([\d,]+) \([^)\n]*\)\s+\S*:?" + EVAL_LOOP + r"\b", a, re.M))
                totals.append((total["Ir"], total.get("I1mr", 0), loop))
            counts[name] = [(b - a) / (COUNT_CALLS[1] - COUNT_CALLS[0]) for a, b in zip(*totals)]
    return counts


def main():
    if os.environ.get(COUNT_RUN):
        return count_run(os.environ[COUNT_RUN])
    p = parser(__doc__)
    p.add_argument("rounds", type=int, nargs="?")
    args = p.parse_args()
    rounds = args.rounds or (400 if args.quick else 1000)
    fd = None
    try:
        with connected_master() as (master, device):
            assert master.read(0, 24)
            stat = master._getStat(0)
            fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
            lean = LeanUsbMaster(device, master.address)
            lean_stat = master._getStat(1)
            assert lean.read(0, 24, 0, lean_stat) == master.read(0, 24)

            def raw(pause):
                os.write(fd, REQUEST)
                time.sleep(pause)
                got = b""
                while len(got) < 2 or len(got) < got[0]:
                    got += os.read(fd, 256)

            t = interleaved({
                "read": lambda: master.read(0, 24, 0, stat),
                "lean": lambda: lean.read(0, 24, 0, lean_stat),
                "raw": lambda: raw(PAUSE),
            }, rounds, per_round=5)
            lean.close()
    finally:
        if fd is not None:
            os.close(fd)
    print("RUZ USB ISDU read over a pty, the fake master in a process of its own (%d interleaved rounds"
          " of 5 calls each)" % rounds)
    judged = compare("master.read(port, 24)", t["read"], t["lean"],
                     "lean Python of the same steps through pyserial, 0.1 ms pause: the judged reference",
                     idle_bound="wall ratio held near 1 by the pause, the pty and the fake's turn in both; judged:"
                                " cpu, system calls included (the same in both)", aim=1.00)
    counts = None
    if not args.quick and shutil.which("valgrind"):
        counts = count_instructions()
        if counts:
            print("  instructions per read (callgrind, the host's process, user space only): ours %.0f  vs  %.0f"
                  "  ->  ours/ref %.2fx   [not judged: it leaves out the kernel's share of the system calls and"
                  " what an instruction costs on the machine]"
                  % (counts["ours"][0], counts["lean"][0], counts["ours"][0] / counts["lean"][0]))
        else:
            print("  instructions per read: not counted (callgrind run failed)")
    if round(judged, 2) > 1.00:
        # a miss in spite of fewer instructions: where the difference goes
        where = ("every call from our C++ into pyserial's Python code (in_waiting, read, write) starts a run of"
                 " the interpreter's loop of its own, which after the pause meets cold instruction caches, where"
                 " the reference's calls stay in the one run of its Python caller")
        if counts:
            (oi, om, ol), (li, lm, ll) = counts["ours"], counts["lean"]
            print("  what bounds the aim: ours runs %.2fx the instructions, but %s: instruction-cache misses per read"
                  " (callgrind's cache model) ours %.0f vs %.0f in all, %.0f vs %.0f in the interpreter's loop"
                  % (oi / li, where, om, lm, ol, ll))
        else:
            print("  what bounds the aim: ours runs fewer instructions (counted in full runs with valgrind), but %s"
                  % where)
    compare("master.read(port, 24) vs floor", t["read"], t["raw"],
            "raw os.write + 0.1 ms sleep + os.read of the same request: a floor, not judged")


if __name__ == "__main__":
    main()
