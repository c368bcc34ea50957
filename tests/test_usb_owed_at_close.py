"""A program that lets a USB master's port go settles what it owes on it first: a read cut short by
Ctrl-C while its device answers slowly leaves an answer owed, and the close that follows waits for
it (bounded, one log line, a second Ctrl-C ends the wait), so that the next program, started at
once, never takes it for its own. Both programs are real processes on one pseudo-terminal."""

import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from framework_doubles import RecordingLogger
from host import Host
from orvelle.base import Marrowby as M
from peers.ifm_master import DI, IOLINK, Device, IfmModel, Port, UsbIfmMaster
from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster, patch_ports
from usb_owing_program import SLOW
from usb_second_program import KINDS

HERE = os.path.dirname(os.path.abspath(__file__))
LATE = 2.0  # the slow device's answer comes this long after the request


class SlowFake:
    """A fake master of a kind whose device answers the read of SLOW late (after LATE, on a timer:
    the master goes on answering meanwhile) or never; `asked` is set when that read came."""

    def __init__(self, kind, monkeypatch, comes):
        self.asked = threading.Event()
        self.comes = comes
        if kind == "ruz-usb":
            fake = FakeRuzUsbMaster(ports=4, devices={0: FakeDevice()})
            self.close = fake.close

            def isdu_read(req):
                answer = fake._answer(0x02, req[4], req[5:], req)
                if (req[4], int.from_bytes(req[5:7], "little")) != SLOW:
                    return answer
                return self._late(answer, fake.send_now)
            fake.answers[0x02] = isdu_read
        else:
            fake = UsbIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)])).__enter__()
            self.close = lambda: fake.__exit__(None, None, None)
            reply = fake.reply

            def slow_reply(body):
                req = json.loads(body)
                if "iolreadacyclic" in req.get("adr", "") and (req.get("data") or {}).get("index") == SLOW[1]:
                    return self._late(reply(body), fake.send) or b""
                return reply(body)
            fake.reply = slow_reply
        self.device = fake.device
        patch_ports(monkeypatch, [KINDS[kind][2](fake.device)])

    def _late(self, answer, send):
        if not self.asked.is_set():
            self.asked.set()
            self.at = time.monotonic()
            if self.comes:
                threading.Timer(LATE, send, (answer,)).start()
        return None


class Program:
    """A program of usb_owing_program.py, its output lines read as they come."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "usb_owing_program.py"), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, pattern, timeout=30):
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("no line %r; lines: %r; stderr: %s" % (
                    pattern, self.seen, self.proc.stderr.read() if self.proc.poll() is not None else "?"))
            self.seen.append(line)
            if re.search(pattern, line):
                return line

    def ended(self, timeout=60):
        self.proc.wait(timeout)
        return time.monotonic()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def programs():
    made = []

    def start(*args):
        made.append(Program(*args))
        return made[-1]
    yield start
    for p in made:
        p.kill()


@pytest.fixture
def slow_fake(monkeypatch):
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=RecordingLogger()))
    made = []

    def make(kind, comes):
        made.append(SlowFake(kind, monkeypatch, comes))
        return made[-1]
    yield make
    for f in made:
        f.close()


def ctrl_c_in_a_slow_read(slow_fake, programs, kind, comes, timeout, retries, meanwhile=None):
    """The first program, connected with those time-outs, Ctrl-C'd in its slow read; `meanwhile`
    runs once it has connected."""
    fake = slow_fake(kind, comes)
    first = programs("owe", kind, fake.device, timeout, retries)
    first.wait_line("^connected$")
    if meanwhile:
        meanwhile(fake)
    assert fake.asked.wait(30)
    first.proc.send_signal(signal.SIGINT)
    return fake, first


def waiting_line(program, device):
    line = program.wait_line(r"waiting up to")
    assert f"Serial port {device}: waiting up to" in line
    return float(re.search(r"up to ([0-9.]+) s", line).group(1))


@pytest.mark.parametrize("kind", KINDS)
def test_the_next_program_never_takes_the_last_ones_late_answer(slow_fake, programs, kind):
    # Ctrl-C in a read whose answer comes 2 s after its request; the next program, ready before
    # the first is interrupted, connects the moment the port is free and reads back to back
    second = []

    def ready(fake):
        second.append(programs("read", kind, fake.device, "3"))
        second[0].wait_line("^ready$")
    fake, first = ctrl_c_in_a_slow_read(slow_fake, programs, kind, True, "1.5", "3", ready)
    second = second[0]
    ended = first.ended()
    second.wait_line("^connected$")
    result = json.loads(second.wait_line(r"^\{"))
    assert result["wrong"] == [] and result["reads"] > 0
    # it waited for the answer, then for the quiet after it, and no longer
    assert LATE <= ended - fake.at < LATE + 0.25 + 3.0
    assert waiting_line(first, fake.device) <= 2 * 4.5 + 0.25


@pytest.mark.parametrize("kind", KINDS)
def test_an_answer_that_never_comes_is_waited_for_until_its_bound(slow_fake, programs, kind):
    # 2 reads of 0.5 s a request: the close waits until twice that after the unanswered send
    fake, first = ctrl_c_in_a_slow_read(slow_fake, programs, kind, False, "0.5", "2")
    assert waiting_line(first, fake.device) <= 2.0 + 0.25
    ended = first.ended()
    assert 1.5 <= ended - fake.at < 2.25 + 3.0


@pytest.mark.parametrize("kind", KINDS)
def test_a_second_ctrl_c_ends_the_closes_wait_at_once(slow_fake, programs, kind):
    # the default time-outs: the close would wait until 9 s after the send
    fake, first = ctrl_c_in_a_slow_read(slow_fake, programs, kind, False, "1.5", "3")
    # 9 s after the send at most, then the quiet after an answer
    assert 6.0 <= waiting_line(first, fake.device) <= 9.25
    first.proc.send_signal(signal.SIGINT)
    second = time.monotonic()
    assert first.ended() - second < 3.0
    assert first.proc.returncode != 0



@pytest.mark.parametrize("kind", KINDS)
def test_a_host_logger_that_fails_at_the_line_costs_the_line_not_the_wait(slow_fake, monkeypatch, kind):
    # in one process: the close still waits for the answer, returns without the logger's error,
    # and leaves nothing owed (the next connect's first read pays no wait)
    from orvelle.base import _Kestrine as K
    name, options, _, where, value = KINDS[kind]
    fake = slow_fake(kind, comes=True)
    base = getattr(K, name)()
    master = base.connect(fake.device, dict(options))

    def warning(msg, *args):
        raise RuntimeError("the host's logger failed")
    monkeypatch.setattr(M.CommonDriverManager.zoru._logger, "warning", warning, raising=False)
    threading.Thread(target=lambda: fake.asked.wait(30) and os.kill(os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        master.read(*SLOW)
    base.close()
    assert time.monotonic() - fake.at >= LATE
    other = getattr(K, name)()
    try:
        master = other.connect(fake.device, dict(options))
        start = time.monotonic()
        assert master.read(*where) == value
        assert time.monotonic() - start < 1.0
    finally:
        other.close()
