"""USB masters while other threads use them: a disconnect that meets a running request, and a
request that meets a flood of the master's own telegrams.

The disconnect scenarios run in a process of their own: the point is that every error a thread
sees is the library's own and that no thread is left when the script is done."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import serial

from peers.ruz_usb_master import event_telegram
from usb_setup import QUICK, base, make_fake, ruz  # noqa: F401 (fixtures)

TESTS = os.path.dirname(os.path.abspath(__file__))


def run(body, *args, timeout=90):
    """Runs `body` in a new interpreter with the tests' doubles importable; returns its report."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")]))
    try:
        p = subprocess.run([sys.executable, "-c", textwrap.dedent(body), *args], capture_output=True, text=True,
                           timeout=timeout, env=env, cwd=TESTS)
    except subprocess.TimeoutExpired as e:
        pytest.fail("scenario hung; output so far: %r" % (e.stdout,))
    reports = [line[7:] for line in p.stdout.splitlines() if line.startswith("REPORT ")]
    assert p.returncode == 0 and reports, p.stdout + p.stderr
    return json.loads(reports[-1])


# --- a disconnect while another thread's request runs on the port --------------------------------

SETUP = '''
import json, os, sys, threading, types
import serial.tools.list_ports
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from framework_doubles import RecordingLogger
from host import Host

M.CommonDriverManager.zoru = Host(logger=RecordingLogger(3))
uncaught = []
threading.excepthook = lambda a: uncaught.append(a.exc_type.__name__)
sys.unraisablehook = lambda u: uncaught.append(u.exc_type.__name__)

seen, go = threading.Event(), threading.Event()

def held(answer):
    """A master that takes the request and answers only once the test says so."""
    def step(*args):
        seen.set()
        go.wait(30)
        return answer(*args)
    return step

if sys.argv[1] == "ruz":
    from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster
    fake = FakeRuzUsbMaster(devices={0: FakeDevice()})
    serial.tools.list_ports.comports = lambda *a, **k: [fake.listing()]
    base = K.RuzUsbSerialBaseDriver()
    m = base.connect(fake.device, {"timeout": 2.0, "receiveRetries": 3, "eventCollectionSize": 0,
                                   "activatePorts": "off"})

    def hold_next():
        def answer(req):
            fake.answers.pop(0x02)
            return fake._answer(req[3], req[4], req[5:], req)
        fake.answers[0x02] = held(answer)
    request = lambda: m.read(0, 16)
    end = fake.close
else:
    from peers.ifm_master import DI, IOLINK, Device, IfmModel, Port, UsbIfmMaster
    fake = UsbIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)])).start()
    info = types.SimpleNamespace(device=fake.device, name=fake.device.rsplit("/", 1)[-1], vid=0x2630, pid=0x1060,
                                 serial_number="A1B2C3", manufacturer=" ifm electronic gmbh ",
                                 description="ifm IO-Link USB Master", product="AL1060")
    serial.tools.list_ports.comports = lambda *a, **k: [info]
    base = K.IfmUsbSerialBaseDriver()
    m = base.connect(fake.device, {"timeout": 2.0})

    def hold_next():
        fake.script = [held(fake.reply)]
    request = lambda: m.getPortMode(0)
    end = fake.stop
'''

# the end of every scenario: the base driver closed, the fake ended, what is left reported
FINISH = '''
base.close()
end()
for t in threading.enumerate():
    if t is not threading.main_thread():
        t.join(10)
facts["threads"] = [t.name for t in threading.enumerate() if t is not threading.main_thread() and not t.daemon]
facts["uncaught"] = uncaught
print("REPORT " + json.dumps(facts), flush=True)
'''

DISCONNECT_UNDER_REQUEST = SETUP + '''

class Watched:
    """The master's lock, telling when the disconnecting thread asks for it after the hook."""

    def __init__(self, lock):
        self._lock, self.armed, self.asked = lock, None, threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if threading.current_thread() is self.armed:
            self.asked.set()
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    def locked(self):
        return self._lock.locked()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


lock = Watched(m._threadLock)
if m._commThreadLock is m._threadLock:
    m._commThreadLock = lock
m._threadLock = lock

facts = {}

def outcome(call):
    try:
        call()
        return "done"
    except Exception as e:
        return type(e).__name__

def run_request():
    facts["request"] = outcome(request)

# The window: the disconnect has ended the master's state and is about to close the port, while
# another thread's request is on the wire, its answer held back by the master.
real = K.DavaVodoriDadizi._disconnectMaster
worker = None

def hooked(self, options=None, force=False, removeDriverOrigin=False, checkOnly=False):
    global worker
    result = real(self, options, force, removeDriverOrigin, checkOnly=checkOnly)
    if not checkOnly and threading.current_thread().name == "disconnecter":
        hold_next()
        worker = threading.Thread(target=run_request, name="request")
        worker.start()
        facts["on the wire"] = seen.wait(30)
        lock.armed = threading.current_thread()
    return result

K.DavaVodoriDadizi._disconnectMaster = hooked
finished = threading.Event()

def disconnect():
    facts["disconnect"] = outcome(m.disconnect)
    finished.set()

d = threading.Thread(target=disconnect, name="disconnecter")
d.start()
# the disconnect either closes at once or waits for the request's lock: either way it is time to
# let the master answer
deadline = threading.Event()
for _ in range(3000):
    if finished.is_set() or lock.asked.is_set():
        break
    deadline.wait(0.01)
facts["disconnect waited"] = lock.asked.is_set() and not finished.is_set()
go.set()
d.join(30)
if worker is not None:
    worker.join(30)
K.DavaVodoriDadizi._disconnectMaster = real
facts["after"] = outcome(request)
facts["handle"] = repr(m.handle)
''' + FINISH


@pytest.mark.parametrize("kind", ["ruz", "ifm"])
def test_disconnect_waits_for_a_running_request(kind):
    facts = run(DISCONNECT_UNDER_REQUEST, kind)
    assert facts == {
        "on the wire": True,
        # the port is closed only once the request on it has its answer
        "disconnect waited": True, "request": "done", "disconnect": "done",
        # a request after the disconnect meets no port
        "after": "MasterNotConnectedException", "handle": "None",
        "threads": [], "uncaught": [],
    }


# --- two connects of one master at once ----------------------------------------------------------

# The first connect is held after its identity request, before it marks the master connected; the
# second one (and, in one case, a forced disconnect after it) runs meanwhile, then the first goes
# on. Afterwards the master and the registry must agree.
TWO_CONNECTS = SETUP + '''
reg = K.DoriDeruRivido.commonDrivers
m.disconnect()
entered, release = threading.Event(), threading.Event()
real_activate = m._activatePorts

def slow_activate(*args, **kw):
    if threading.current_thread().name == "first":
        entered.set()
        release.wait(30)
    return real_activate(*args, **kw)

m._activatePorts = slow_activate
facts = {}

def said(call):
    try:
        call()
        return "done"
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)

def first():
    facts["first connect"] = said(m.connect)

def second():
    facts["second connect"] = said(m.connect)
    if sys.argv[2] == "disconnect":
        facts["second disconnect"] = said(lambda: m.disconnect(force=True))

a = threading.Thread(target=first, name="first")
a.start()
facts["first held"] = entered.wait(30)
b = threading.Thread(target=second, name="second")
b.start()
# the second either runs through while the first is held or waits for it: let the first go on then
b.join(3)
release.set()
a.join(30)
b.join(30)
facts["connected"] = bool(m.connected())
facts["registered"] = bool(reg.checkActiveMasterDriver(m.address))
''' + FINISH


@pytest.mark.parametrize("kind", ["ruz", "ifm"])
@pytest.mark.parametrize("then", ["nothing", "disconnect"])
def test_second_connect_meets_the_first(kind, then):
    facts = run(TWO_CONNECTS, kind, then)
    second = facts.pop("second connect")
    # it waits for the first and finds the master connected
    assert second.startswith("DriverException: ") and "already connected" in second, second
    expected = {"first held": True, "first connect": "done", "threads": [], "uncaught": []}
    if then == "disconnect":
        expected.update({"second disconnect": "done", "connected": False, "registered": False})
    else:
        expected.update({"connected": True, "registered": True})
    assert facts == expected


# --- a flood of unsolicited telegrams while a request waits --------------------------------------

def test_event_flood_does_not_hold_a_request(base, make_fake):
    fake = make_fake()
    m = base.connect(fake.device, dict(QUICK, timeout=0.2, receiveRetries=2))
    fake.answers[0x02] = lambda req: None  # the answer never comes; the events do
    flooding, stop = threading.Event(), threading.Event()

    def flood():
        flooding.set()
        end = time.monotonic() + 15
        while not stop.is_set() and time.monotonic() < end:
            fake.send_now(event_telegram(1, 0x1801))
            time.sleep(0.005)
        flooding.clear()

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    assert flooding.wait(5)
    try:
        with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
            m.read(0, 16)
        # given up on its own deadline, not when the master fell silent
        assert flooding.is_set()
    finally:
        stop.set()
        t.join(5)
    # the events that came meanwhile were filed, and the link serves the next request
    assert len(m.events[1]) == 10
    del fake.answers[0x02]
    time.sleep(0.05)
    assert m.read(0, 16) == b"ident16"
    m.disconnect()
