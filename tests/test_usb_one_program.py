"""One program per USB master: while a program holds a RUZ USB or ifm USB master's serial port, a
second program's connect is refused at once, and the first one's requests keep their own answers;
once the first has closed, the second connects. Both programs are real processes on one
pseudo-terminal. A program's own reconnect after a fork waits for its child's copy of the port. A
scan refused by such a port (or cut short) leaves no master it read registered."""

import gc
import json
import os
import subprocess
import sys
import threading
import time

import pytest
import serial.tools.list_ports

from framework_doubles import RecordingLogger
from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ifm_master import DI, IOLINK, Device, IfmModel, Port, UsbIfmMaster
from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster, patch_ports
from usb_second_program import KINDS

HERE = os.path.dirname(os.path.abspath(__file__))


def second_program(kind, device, script="usb_second_program.py", *args):
    r = subprocess.run([sys.executable, os.path.join(HERE, script), kind, device, *args],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture
def fake_of(monkeypatch):
    """Makes the fake master of a kind; every one made is closed after the test."""
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=RecordingLogger()))
    made = []

    def make(kind):
        if kind == "ruz-usb":
            fake = FakeRuzUsbMaster(ports=4, devices={0: FakeDevice()})
            made.append(fake.close)
        else:
            fake = UsbIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)])).__enter__()
            made.append(lambda: fake.__exit__(None, None, None))
        patch_ports(monkeypatch, [KINDS[kind][2](fake.device)])
        return fake

    yield make
    for close in made:
        close()


class Reader:
    """The first program's reads, one after the other on a thread until stopped: each must give
    its own value."""

    def __init__(self, master, where, value):
        self.good, self.bad = 0, []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(master, where, value))
        self.thread.start()

    def _run(self, master, where, value):
        while True:
            try:
                got = master.read(*where)
            except Exception as e:  # noqa: BLE001 - reported
                got = e
            if got == value:
                self.good += 1
            else:
                self.bad.append(repr(got))
            if self.stop.wait(0.005):
                return

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.good, self.bad


@pytest.mark.parametrize("fork", [False, True], ids=["plain", "forked-child-exited"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_second_program_is_refused_until_the_first_closes(fake_of, kind, fork):
    name, options, _, where, value = KINDS[kind]
    fake = fake_of(kind)
    base = getattr(K, name)()
    try:
        master = base.connect(fake.device, dict(options))
        if fork:
            # the child's copy of the port is closed at the fork, and its exit frees nothing of the
            # parent's
            pid = os.fork()
            if pid == 0:
                try:
                    base.close()
                    gc.collect()
                finally:
                    os._exit(0)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        reader = Reader(master, where, value)
        try:
            refused = second_program(kind, fake.device)
        finally:
            good, bad = reader.end()
        assert refused["outcome"] == ["DriverException", f"Serial port {fake.device} is in use by another program."]
        assert refused["seconds"] < 2.0  # at once, not after a request's time-out
        assert bad == [] and good >= 1
        assert master.read(*where) == value
    finally:
        base.close()
    assert second_program(kind, fake.device)["outcome"] == ["returned", value.decode()]



@pytest.mark.parametrize("case", ["own", "ctrl-c", "foreign"])
@pytest.mark.parametrize("kind", KINDS)
def test_after_a_fork_the_reconnect_waits_for_the_childs_copy_not_for_another_program(fake_of, kind, case):
    # the child is held before its after-fork step (which closes its copy of the port, and so lets
    # go of the lock): "own", it lets go 0.3 s into the parent's reconnect, which then connects;
    # "ctrl-c", a Ctrl-C then ends the reconnect's wait; "foreign", another process holds the lock,
    # and the reconnect is refused once the wait's bound (four 0.5 s time-outs, at least two
    # seconds) has passed
    fake = fake_of(kind)
    got = second_program(kind, fake.device, "usb_forked_program.py", case)
    if case == "own":
        assert got["outcome"] == ["returned", KINDS[kind][4].decode()]
        assert 0.25 < got["seconds"] < 2.0
    elif case == "ctrl-c":
        assert got["outcome"] == ["KeyboardInterrupt", ""]
        assert 0.25 < got["seconds"] < 1.5
    else:
        assert got["outcome"] == ["DriverException", f"Serial port {fake.device} is in use by another program."]
        assert 2.0 <= got["seconds"] < 3.5


HOLD = "import serial, sys; p = serial.Serial(sys.argv[1], exclusive=True); print('held', flush=True); sys.stdin.read()"


@pytest.mark.parametrize("refusal", ["held-by-another-program", "ctrl-c", "ctrl-c-beside-a-connect"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_refused_scan_registers_nothing(fake_of, monkeypatch, kind, refusal):
    # the free master is listed first: its read registers it before the scan meets its refusal
    name, options, listing, where, value = KINDS[kind]
    free, other = fake_of(kind), fake_of(kind)
    reg = K.DoriDeruRivido.commonDrivers
    base = getattr(K, name)()
    holder = None
    try:
        patch_ports(monkeypatch, [listing(other.device)])
        earlier = base.discover()[0]._master  # registered before the refused scan: it stays
        holder = subprocess.Popen([sys.executable, "-c", HOLD, other.device], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "held\n"
        connecting = []
        if refusal.startswith("ctrl-c"):
            def ports():
                yield listing(free.device)
                if refusal == "ctrl-c-beside-a-connect":
                    # another thread connects the master the scan has registered, as the README
                    # shows: that master is the connect's, and stays listed
                    m = reg.getMasterDriver(free.device)
                    connecting.append((m, threading.Thread(target=m.connect, args=(dict(options),))))
                    connecting[0][1].start()
                    while not m._connectLock.locked():
                        time.sleep(0.001)
                raise KeyboardInterrupt
            monkeypatch.setattr(serial.tools.list_ports, "comports", lambda *a, **kw: ports())
            with pytest.raises(KeyboardInterrupt):
                base.discover()
        else:
            patch_ports(monkeypatch, [listing(free.device), listing(other.device)])
            with pytest.raises(M.DriverException, match=f"^Serial port {other.device} is in use by another program"):
                base.discover()
        patch_ports(monkeypatch, [listing(free.device), listing(other.device)])
        if connecting:
            m, thread = connecting[0]
            thread.join(30)
            assert reg.getMasterDriver(free.device) is m and reg.checkActiveMasterDriver(free.device)
            assert m.connected() and m.read(*where) == value
            return
        assert not reg.checkMasterDriver(free.device) and not reg.checkActiveMasterDriver(free.device)
        assert reg.getMasterDriver(other.device) is earlier and not earlier.connected()
        master = base.connect(free.device, dict(options))  # as the README shows
        assert master.read(*where) == value
    finally:
        base.close()
        if holder:
            holder.stdin.close()
            holder.wait(10)
