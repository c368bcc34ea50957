"""A master can always be stopped, disconnected and closed: lost masters while they stream,
interrupts inside start and stop, settings changed while a disconnect runs.

Each scenario runs in a process of its own, because the point is that the process ends: when the
script is done no timer thread may be left (they are not daemon threads, so one left over keeps
the interpreter from exiting), no stream file may stay open and event checking must be balanced.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import exit_stress
import netns

TESTS = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(TESTS), "examples")

CLOSE_REFUSED = ("Lock already held by this thread: an event callback must not close its own master or the base "
                 "driver it belongs to")

PRELUDE = '''
import json, os, shutil, signal, sys, tempfile, threading, time
# Python's own Ctrl-C handler, whatever the runner left: a suite started with SIGINT ignored (a CI
# job in the background) hands that on, and an interrupt without a signal then does nothing.
signal.signal(signal.SIGINT, signal.default_int_handler)
import psutil
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

TMP = tempfile.mkdtemp()

def finish(**facts):
    """Reports what is left once the threads had 10 s to end; a thread left ends the process."""
    deadline = time.monotonic() + 10
    for t in threading.enumerate():
        if t is not threading.main_thread():
            t.join(max(0.0, deadline - time.monotonic()))
    facts["threads"] = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    facts["files"] = [f.path for f in psutil.Process().open_files() if f.path.startswith(TMP)]
    shutil.rmtree(TMP, ignore_errors=True)
    print("REPORT " + json.dumps(facts), flush=True)
    if facts["threads"]:
        os._exit(3)

def ended_by_error(*exc):
    """A script that fails ends at once with its error shown: the timers of the drivers it left
    open would keep the interpreter waiting for them."""
    sys.__excepthook__(*exc)
    sys.stderr.flush()
    shutil.rmtree(TMP, ignore_errors=True)
    os._exit(1)

sys.excepthook = ended_by_error
'''


def run(body, *args, timeout=60):
    """Runs `body` after the prelude in a new interpreter, with `args` in sys.argv[1:]; returns
    its report."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, EXAMPLES, os.environ.get("PYTHONPATH", "")]))
    p = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body), *args], capture_output=True,
                       text=True, timeout=timeout, env=env, cwd=TESTS)
    reports = [line[7:] for line in p.stdout.splitlines() if line.startswith("REPORT ")]
    assert p.returncode == 0 and reports, p.stdout + p.stderr
    report = json.loads(reports[-1])
    assert report.pop("threads") == [] and report.pop("files") == []
    return report


# --- a simulated master force-unplugged while it streams ------------------------------------------

SIM_STREAMING = '''
from standin_host import HostDevice, HostMain, use
from framework_doubles import RecordingLogger

logger = RecordingLogger(logLevel=3)
use(HostMain(logger))
base = K.SimBaseDriver(None, {"initMaster": ""})
master = base.createSimMasterDriver("sim", 16)
master.connect()
device = HostDevice(logger)
sensor = device.useDriver(K.Sim(master, 2, device, base))
sensor.connect()
'''

SIM_UNPLUGGED = SIM_STREAMING + '''
master.streamProcessDataStart(2, os.path.join(TMP, "s.tsv"), 20)
time.sleep(0.2)
master.unplug(force=True)  # the master is lost while it streams

facts = {}
first = {
    "stop": lambda: master.streamProcessDataStop(),
    "device": lambda: sensor.disconnect(),
    "disconnect": lambda: master.disconnect(force=True),
    "remove": lambda: base.removeSimMasterDriver("sim", True),
    "close": lambda: None,
}[sys.argv[1]]
try:
    first()
    facts["first"] = "returned"
except Exception as e:
    facts["first"] = type(e).__name__
facts["streaming"] = bool(master.isStreamingActive())
base.close()
facts["registered"] = K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(K.SimBaseDriver)
K.SimBaseDriver(None, {}).close()  # a new one can be made
facts["warnings"] = logger.texts("warning")
finish(**facts)
'''


@pytest.mark.parametrize("first, outcome", [
    # the host's own stop reports the lost master and keeps the stream for a retry
    ("stop", "CommunicationFailedError"),
    ("device", "returned"), ("disconnect", "returned"), ("remove", "returned"), ("close", "returned"),
])
def test_unplugged_simulated_master_can_always_be_closed(first, outcome):
    facts = run(SIM_UNPLUGGED, first)
    assert facts["first"] == outcome
    assert facts["streaming"] is (first in ("stop", "close"))
    assert facts["registered"] is False
    # the stop that a disconnect or close makes says why the master did not stop, once
    assert facts["warnings"].count("sim: Stopping the process data stream failed: Communication failed.") == 1


# --- a master of the framework double that stops answering while it streams -------------------------

LOST_MASTER = '''
from framework_doubles import MemoryBaseDriver, MemoryMaster, RecordingLogger, Zoru

class Lost(TimeoutError):
    pass

class LosableMaster(MemoryMaster):
    """Stops answering once `lost` is set, as a master whose cable was pulled."""
    lost = False

    def _answer(self):
        if self.lost:
            raise Lost("timed out")

    def streamProcessDataStopCmd(self):
        self._answer()
        MemoryMaster.streamProcessDataStopCmd(self)

    def _hasData(self):
        self._answer()
        return MemoryMaster._hasData(self)

    def enableEventChecking(self):
        MemoryMaster.enableEventChecking(self)  # counts down first, as a master kind must
        self._answer()

logger = RecordingLogger(logLevel=3)
M.CommonDriverManager.zoru = Zoru(logger)
base = MemoryBaseDriver()
master = LosableMaster(base, "m1", None, True, ports=4)
path = os.path.join(TMP, "s.tsv")
master.streamProcessDataStart(1, path, 100)
master.pushSample(b"\\x01")
time.sleep(0.3)
master.lost = True

facts = {"stop": None}
try:
    master.streamProcessDataStop()
except Lost:
    facts["stop"] = "Lost"
facts["kept"] = master._pdTimer is not None  # for a retry
time.sleep(0.5)
if sys.argv[1] == "disconnect":
    master.disconnect()
    facts["after"] = (master._pdTimer, master._pdFile, master.connected())
errors = len(logger.texts("error"))
base.close()
facts["disabled"] = master._eventCheckDisabled
facts["registered"] = K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(MemoryBaseDriver)
time.sleep(0.5)
facts["new_errors"] = len(logger.texts("error")) - errors  # nothing ticks any more
facts["warnings"] = [t for t in logger.texts("warning") if "failed" in t]
finish(**facts)
'''


@pytest.mark.parametrize("how", ["disconnect", "close"])
def test_lost_master_while_streaming_can_be_disconnected_and_closed(how):
    facts = run(LOST_MASTER, how)
    assert facts["stop"] == "Lost" and facts["kept"] is True
    if how == "disconnect":
        assert facts["after"] == [None, None, False]
    assert facts["disabled"] == 0 and facts["registered"] is False and facts["new_errors"] == 0
    # the stop command, the final drain and enabling event checking: each step ran and said why
    assert facts["warnings"] == ["m1: Stopping the process data stream failed: timed out"] * 3


# --- interrupts (Ctrl-C) inside start, stop and the timer stops -------------------------------------

def test_interrupted_timer_stops_never_forget_a_running_timer():
    facts = run('''
class FlakyTimer(M.RepeatTimer):
    """Ctrl-C lands inside the first cancel() of each timer name, before it told the loop to end."""
    interrupted = set()

    def cancel(self):
        if self.name not in FlakyTimer.interrupted:
            FlakyTimer.interrupted.add(self.name)
            raise KeyboardInterrupt
        super().cancel()

M.RepeatTimer = FlakyTimer
''' + SIM_STREAMING + '''
master.streamProcessDataStart(2, os.path.join(TMP, "s.tsv"), 20)
time.sleep(0.2)
steps = []
for call in [master.streamProcessDataStop] * 3 + [lambda: master.disconnect(force=True)] * 2:
    try:
        call()
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    steps.append([raised, [bool(master.isStreamingActive()), master._pdStreamTimer is None,
                           master._eventTimer is None, master.connected()]])
base.close()
finish(steps=steps)
''')
    assert facts["steps"] == [
        # the generator's cancel is cut short: the stop still ends the stream whole (its timer's
        # cancel, cut short too, is raised after that), then raises the interrupt
        ["KeyboardInterrupt", [False, True, False, True]],
        ["DeruvozaException", [False, True, False, True]],  # not started any more
        ["DeruvozaException", [False, True, False, True]],
        # the event timer's cancel is cut short during a disconnect: the disconnect still ends
        # the master whole (timer let go, not connected), then raises the interrupt
        ["KeyboardInterrupt", [False, True, True, False]],
        ["DriverException", [False, True, True, False]],  # disconnected already
    ]


START_INTERRUPTED = '''
from framework_doubles import MemoryBaseDriver, MemoryMaster, RecordingLogger, Zoru

where = sys.argv[1]

class Master(MemoryMaster):
    def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
        result = MemoryMaster.streamProcessDataStartCmd(self, port, sampleTimeMs, timedSampling)
        if where == "command":
            raise KeyboardInterrupt  # Ctrl-C while the master answers
        return result

class LateTimer(M.RepeatTimer):
    def start(self):
        super().start()
        if where == "timer" and self.name.startswith("StreamTimer"):
            raise KeyboardInterrupt  # Ctrl-C once the thread runs

M.RepeatTimer = LateTimer
M.CommonDriverManager.zoru = Zoru(RecordingLogger(logLevel=3))
base = MemoryBaseDriver()
master = Master(base, "m1", None, True, ports=4)
first = os.path.join(TMP, "first.tsv")
try:
    try:
        master.streamProcessDataStart(1, first, 100)
        start = None
    except KeyboardInterrupt:
        start = "KeyboardInterrupt"
    left = [master._pdTimer, master._pdFile, master._eventCheckDisabled]
    where = None
    master.streamProcessDataStart(1, None, 100)  # a stream without a file writes into none
    master.pushSample(b"\\x07")
    end = time.monotonic() + 30  # the stop's own wait for a first sample is short
    while not master._pdTable.rows and time.monotonic() < end:
        time.sleep(0.01)
    rows = len(master.streamProcessDataStop(maxNumber=1).rows)
    text = None
    if os.path.exists(first):
        with open(first, encoding="utf-8", newline="") as f:
            text = f.read()
finally:
    base.close()  # whatever happened: its timers would keep the interpreter from ending
finish(start=start, left=left, rows=rows, text=text, disabled=master._eventCheckDisabled)
'''


@pytest.mark.parametrize("where", ["command", "timer"])
def test_interrupted_start_is_undone(where):
    facts = run(START_INTERRUPTED, where)
    assert facts["start"] == "KeyboardInterrupt" and facts["left"] == [None, None, 0]
    # interrupted in the start command, before the master accepted the stream: no file is made
    text = "time\tPD (hex)\r\n" if where == "timer" else None
    assert facts["rows"] == 1 and facts["text"] == text and facts["disabled"] == 0


def test_interrupt_during_the_count_wait_of_a_stop():
    # an interrupt sent without a signal, as IDE consoles send Ctrl-C, ends an hour's wait
    facts = run(SIM_STREAMING + '''
import _thread
try:
    master.streamProcessDataStart(2, None, 20)
    # the stop's own wait for a first sample is short: the interrupt is for the count wait
    end = time.monotonic() + 30
    while not master._pdTable.rows and time.monotonic() < end:
        time.sleep(0.01)
    threading.Timer(0.5, _thread.interrupt_main).start()
    t0 = time.monotonic()
    try:
        master.streamProcessDataStop(maxDurationSecs=3600)
        stop = None
    except KeyboardInterrupt:
        stop = "KeyboardInterrupt"
    seconds = time.monotonic() - t0
    streaming = bool(master.isStreamingActive())
finally:
    base.close()  # whatever happened: its timers would keep the interpreter from ending
finish(stop=stop, seconds=seconds, streaming=streaming)
''')
    assert facts["stop"] == "KeyboardInterrupt" and facts["seconds"] < 20 and facts["streaming"] is False


# --- a setting changed by another thread while a disconnect runs ------------------------------------

def test_event_setting_changed_during_a_disconnect_starts_no_timer():
    facts = run('''
from framework_doubles import D, MemoryBaseDriver, MemoryMaster, RecordingLogger, Zoru

class Master(MemoryMaster):
    def _disconnectDefault(self, ports, options=None, zoru=None, defMode=None):
        D._disconnectDefault(self, ports, options, zoru, defMode)
        if ports is None:  # the event timer is stopped, the master not yet marked disconnected
            other = threading.Thread(target=self.setEventCollectionSize, args=(None, 5))
            other.start()
            other.join()

M.CommonDriverManager.zoru = Zoru(RecordingLogger(logLevel=3))
base = MemoryBaseDriver()
master = Master(base, "m1", None, True, ports=4)
had_timer = master._eventTimer is not None
master.disconnect()
after = master._eventTimer
base.close()
finish(had_timer=had_timer, after=after)
''')
    assert facts == {"had_timer": True, "after": None}


# --- a stream tick whose logging fails ----------------------------------------------------------------

@pytest.mark.parametrize("broken", ["debugPeriodic", "logger"])
def test_stream_tick_survives_failing_logging(broken):
    hooks = '''
from framework_doubles import RecordingLogger

class Logger(RecordingLogger):
    broken = False
    failed = 0
    def debugPeriodic(self, msg, *args):
        if self.broken:
            Logger.failed += 1
            raise RuntimeError("log broken")

class Host:
    """The host object; its logger look-up fails while `broken` is set, if so asked."""
    @property
    def _logger(self):
        if logger.broken and sys.argv[1] == "logger":
            Logger.failed += 1
            raise RuntimeError("no logger")
        return logger

def wait_for(cond, seconds=20):
    end = time.monotonic() + seconds
    while not cond() and time.monotonic() < end:
        time.sleep(0.05)
    return cond()
'''
    body = SIM_STREAMING.replace("RecordingLogger(logLevel=3)", "Logger(logLevel=3)").replace("HostMain(logger)", "Host()")
    facts = run(hooks + body + '''
master.streamProcessDataStart(2, None, 100)
time.sleep(0.3)
logger.broken = True
failed = wait_for(lambda: Logger.failed >= 2)  # ticks whose logging failed
alive = [t.name for t in threading.enumerate() if t.name.startswith("StreamTimer")]
logger.broken = False
before = len(master._pdTable.rows)
grown = wait_for(lambda: len(master._pdTable.rows) > before)  # the timer still collects
master.streamProcessDataStop()
base.close()
finish(failed=failed, grown=grown, alive=alive)
''', broken)
    assert facts == {"failed": True, "grown": True, "alive": ["StreamTimer (Sim: sim port 2)"]}


# --- a thread ended at exit inside the clean-up of a failed call ----------------------------------

def test_thread_ended_at_exit_in_the_stop_after_a_failed_wait():
    # The wait of a stream stop fails and the stop runs as its clean-up; the master's stop command
    # is slow, and the daemon thread is ended inside it while the wait's error is being handled.
    # The stop command ends 1 s after it began, within the 2 s teardown that starts as soon as main
    # sees it began: a second of margin either side for a process that is frozen meanwhile.
    teardown = exit_stress.SLOW_TEARDOWN.replace("sleep(1.0)", "sleep(2.0)")
    assert teardown != exit_stress.SLOW_TEARDOWN
    code = teardown + textwrap.dedent('''
        import threading
        from orvelle.base import Marrowby as M
        from framework_doubles import MemoryBaseDriver, MemoryMaster, RecordingLogger, Zoru

        class SlowStop(MemoryMaster):
            def streamProcessDataStopCmd(self):
                time.sleep(1.0)

        M.CommonDriverManager.zoru = Zoru(RecordingLogger(logLevel=3))
        master = SlowStop(MemoryBaseDriver(), "m1", None, True, ports=4)
        master.streamProcessDataStart(1, None, 100)
        t = threading.Thread(target=lambda: master.streamProcessDataStop(1, "no count"), daemon=True)
        t.start()
        def inside():
            f = sys._current_frames().get(t.ident)
            return f is not None and f.f_code.co_name == "streamProcessDataStopCmd"
        while not inside():
            time.sleep(0.005)
        for timer in (master._pdTimer, master._eventTimer):  # the exit waits for neither
            timer.abort()
        print("main done")
    ''')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")]))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert (p.returncode, p.stdout, p.stderr) == (0, "main done\n", "")


# --- an interrupt at each step of a connect or a stream start --------------------------------------

EACH_STEP = '''
import functools
caller = sys._getframe()  # the calls under test are made from here, without a Python frame between

class Timer(M.RepeatTimer):
    def start(self):
        super().start()
        running()  # a step of its own: Ctrl-C once the thread runs

def running():
    pass

M.RepeatTimer = Timer

class Interrupt:
    """Ctrl-C as the n-th Python function called straight from the call under test begins."""
    def __init__(self, n):
        self.n, self.count = n, 0

    def __call__(self, frame, event, arg):
        if event == "call" and (frame.f_back is caller or frame.f_code is running.__code__):
            self.count += 1
            if self.count == self.n:
                sys.settrace(None)
                raise KeyboardInterrupt
        return None
''' + SIM_STREAMING + '''
sensor.disconnect()
master.disconnect()
start, undo = {
    "connect": (master.connect, lambda: master.connected() and master.disconnect()),
    "stream": (functools.partial(master.streamProcessDataStart, 2, os.path.join(TMP, "s.tsv"), 20),
               lambda: master.isStreamingActive() and master.streamProcessDataStop()),
}[sys.argv[1]]
if sys.argv[1] == "stream":
    master.connect()
    start(), undo()  # once through, so that every step is reached the same way below

def timers():
    kind = "EventTimer" if sys.argv[1] == "connect" else "Stream"
    return [t for t in threading.enumerate() if t.name.startswith(kind)]

for t in timers():
    t.join(2)  # the timers of the set-up above have ended
interrupted, left = 0, []
for n in range(1, 500):
    sys.settrace(Interrupt(n))
    try:
        start()
        done = True
    except KeyboardInterrupt:
        done, interrupted = False, interrupted + 1
    finally:
        sys.settrace(None)
    undo()
    for t in timers():
        t.join(2)
        if t.is_alive():
            left.append([n, t.name])
            t.cancel()  # so that the next trials count their own
    if done:
        break
master.connected() and master.disconnect()
base.close()
finish(done=done, trials=n, interrupted=interrupted, left=left)
'''


@pytest.mark.parametrize("start", ["connect", "stream"])
def test_interrupt_at_each_step_of_a_start_leaves_no_timer(start):
    facts = run(EACH_STEP, start, timeout=120)
    assert facts["done"] and facts["interrupted"] >= 3
    assert facts["left"] == []


# --- Ctrl-C inside Thread.start() of a thread the library starts --------------------------------------

IN_THREAD_START = '''
import ipaddress
hit = []

def returning(frame, event, arg):
    if event == "return" and not hit:
        hit.append(1)
        raise KeyboardInterrupt  # the lock of the event start() waits on is taken, its block not begun
    return returning

def tracer(frame, event, arg):
    # Condition.__enter__ under Event.wait under Thread.start: the `with` window of start()'s wait
    back = frame.f_back and frame.f_back.f_back
    if frame.f_code is threading.Condition.__enter__.__code__ and back and back.f_code is threading.Thread.start.__code__:
        return returning
    return None
''' + SIM_STREAMING + '''
sensor.disconnect()
master.disconnect()
K.getmac = type("Getmac", (), {"get_mac_address": staticmethod(lambda ip=None: None)})
start = {
    "connect": master.connect,
    "stream start": lambda: master.streamProcessDataStart(2, os.path.join(TMP, "s.tsv"), 20),
    "eventCheckPeriod": lambda: setattr(master, "eventCheckPeriod", 0.07),
    "MAC scan": lambda: K.HttpBaseDriver._checkMacs(ipaddress.IPv4Address("127.0.0.0"), [1, 2]),
}[sys.argv[1]]
if sys.argv[1] in ("stream start", "eventCheckPeriod"):
    master.connect()
sys.settrace(tracer)
try:
    start()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
finally:
    sys.settrace(None)
base.close()
finish(outcome=outcome)
'''


@pytest.mark.parametrize("start", ["connect", "stream start", "eventCheckPeriod", "MAC scan"])
def test_a_ctrl_c_inside_a_thread_start_leaves_no_thread_stuck(start):
    # A Ctrl-C where Thread.start() waits for the new thread (threading.Event's `with` block) left
    # that event's lock taken: the thread waited for ever before its first line and the program could
    # not exit. The library's threads wait on its own C-level event, which has no such window.
    assert run(IN_THREAD_START, start)["outcome"] in ("returned", "KeyboardInterrupt")


# --- a base driver closed from an event callback of its own master ---------------------------------

CLOSE_FROM_CALLBACK = '''
from event_doubles import EventZoru, drvev
from framework_doubles import MemoryBaseDriver, RecordingLogger, Zoru

ET, EM = K.Kestrine.EventType, K.Kestrine.EventMode
M.CommonDriverManager.zoru = Zoru(RecordingLogger(logLevel=3))
reg = K.DoriDeruRivido.commonDrivers
kind, call = sys.argv[1:]
stop_peer = lambda: None
if kind == "sim":
    base = K.SimBaseDriver(None, {"eventCheckPeriod": 0.1})
    master = base.getSimMasterDrivers("sim")
    master.connect()
    fire = lambda: master.triggerEvent(1, 1, ET.WARNING, EM.APPEARED)
elif kind == "memory":
    base = MemoryBaseDriver(available={"m1": {"ports": 4}})
    master = base.connect("m1")
    fire = lambda: master.pushEvent(1, drvev())
elif kind == "ruz_usb":
    import serial.tools.list_ports
    from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster
    fake = FakeRuzUsbMaster(devices={1: FakeDevice()})
    serial.tools.list_ports.comports = lambda *a, **k: [fake.listing()]
    base = K.RuzUsbSerialBaseDriver()
    master = base.connect(fake.device, {"timeout": 0.5, "receiveRetries": 2, "eventCheckPeriod": 0.1,
                                        "activatePorts": "off"})
    master.minEventcheckTime = 0.05
    fire = lambda: fake.queue_event(1, 0x1800)
    stop_peer = fake.close
else:
    import netns
    netns._unshare_net()
    netns._setup_loopback(2)
    from peers.ruz_master import FakeRuzMaster
    from ruz_eth_support import base_driver
    fake = FakeRuzMaster("127.0.0.2").start()
    base = base_driver(timeout=0.5, eventCheckPeriod=0.1)
    master = base.connect("127.0.0.2")
    fire = lambda: fake.send_event(1, 0x1800)
    stop_peer = fake.stop
CALLS = {"close": base.close, "remove": lambda: base.removeSimMasterDriver("sim", True),
         "registry": lambda: reg.removeMasterDriver(master.address, True),
         "registry_active": lambda: reg.removeActiveMasterDriver(master.address, True),
         "disconnect": lambda: master.disconnect(force=True)}

def registered():
    return [reg.checkBaseDriverActive(type(base)), reg.checkMasterDriver(master.address),
            reg.checkActiveMasterDriver(master.address)]
outcome = []

def callback(port, code):
    try:
        CALLS[call]()
        outcome.append("returned")
    except M.DriverException as e:
        outcome.append(e.args[0])

master.setEventCallback(None, callback, EventZoru())
fire()
deadline = time.monotonic() + 20
while not outcome and time.monotonic() < deadline:
    time.sleep(0.02)
facts = {"outcome": outcome, "connected": master.connected(), "timer": master._eventTimer is not None,
         "registered": registered()}
base.close()  # from the host's own thread: this close happens
facts["closed"] = [master.connected(), master._eventTimer is not None] + registered()
stop_peer()
finish(**facts)
'''


def scenario(body, kind, call):
    if kind == "ruz_eth" and netns.unavailable():
        netns.cannot_run(netns.unavailable())
    return run(body, kind, call)


@pytest.mark.parametrize("kind, call", [
    ("sim", "close"), ("sim", "remove"), ("memory", "close"),
    # the registry's forced removals and the master's own disconnect, on masters with a wire
    ("ruz_usb", "registry"), ("ruz_usb", "registry_active"), ("ruz_usb", "disconnect"), ("ruz_usb", "close"),
    ("ruz_eth", "registry"), ("ruz_eth", "disconnect")])
def test_base_driver_closed_from_a_callback_of_its_own_master(kind, call):
    facts = scenario(CLOSE_FROM_CALLBACK, kind, call)
    # refused as the master's own disconnect is, with nothing changed; the host's close ends all
    assert facts["outcome"] == [CLOSE_REFUSED]
    assert facts["connected"] and facts["timer"] and facts["registered"] == [True, True, True]
    assert facts["closed"] == [False, False, False, False, False]


# --- a close while an event callback runs ------------------------------------------------------------

CLOSE_DURING_CALLBACK = CLOSE_FROM_CALLBACK.split("outcome = []")[0] + '''
inside, release = threading.Event(), threading.Event()

def callback(port, code):
    inside.set()
    release.wait(12)

master.setEventCallback(None, callback, EventZoru())
fire()
inside.wait(20)
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
t0 = time.monotonic()
try:
    CALLS[call]()
    first = None
except KeyboardInterrupt:
    first = "KeyboardInterrupt"
seconds = time.monotonic() - t0
left = [master.connected(), master._eventTimer is not None] + registered()
release.set()
base.close()  # the later close finishes it
closed = [master.connected(), master._eventTimer is not None] + registered()
waits = [t for t in M.CommonDriverManager.zoru._logger.texts("info") if "aiting" in t]
stop_peer()
finish(first=first, seconds=seconds, left=left, closed=closed, waits=waits)
'''


@pytest.mark.parametrize("kind, call", [
    ("sim", "close"), ("memory", "close"),
    ("ruz_usb", "registry"), ("ruz_usb", "registry_active"), ("ruz_usb", "disconnect"),
    ("ruz_eth", "registry"), ("ruz_eth", "registry_active"), ("ruz_eth", "disconnect")])
def test_ctrl_c_ends_a_close_that_waits_for_a_callback(kind, call):
    facts = scenario(CLOSE_DURING_CALLBACK, kind, call)
    # answered at once (the callback would run for 12 s), nothing half closed, a later close ends all
    assert facts["first"] == "KeyboardInterrupt" and facts["seconds"] < 6
    assert facts["left"] == [True, True, True, True, True]
    assert facts["closed"] == [False, False, False, False, False]
    if kind in ("sim", "memory"):
        # it said what it waited for; the later close may wait for the callback's end as well, and
        # meet the lock in the instant its holder has let go of its name but not yet of the lock
        address = "sim" if kind == "sim" else "m1"
        thread = "EventTimer (%s: %s)" % ("Sim" if kind == "sim" else "Mem", address)
        named = "Waiting for %s to release master %s" % (thread, address)
        assert facts["waits"][0] == named
        assert set(facts["waits"][1:]) <= {named, "Waiting for another thread to release master %s" % address}
