"""A close that ends a driver while other threads still work on it: their calls find out at their
commit and raise the library's error, and nothing of theirs outlives the driver; a close or forced
removal behind another thread's request raises a Ctrl-C at once; a second Ctrl-C in a close still
leaves nothing running, and the program ends by itself."""

import os
import socket
import sys
import threading
import time

import pytest

import netns
from event_doubles import EventZoru
from netns import in_netns
from peers.ruz_master import FakeRuzMaster
from ruz_eth_support import base_driver, ruz_env  # noqa: F401 - fixture
from test_interrupted_close import slow_line, wait_until
from test_ruz_eth_interrupted import KINDS, devices, interrupted, our_timers, peer
from test_shutdown import run
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

A, B = "127.0.0.2", "127.0.0.3"
REG = K.DoriDeruRivido.commonDrivers
NO_EVENTS = {"RUZ-IP": {"eventCollectionSize": 0}}  # no event timer until a callback asks for one
GONE = 'master "%s" disconnected'  # the registry's line (a format) once a master's connection is gone


def outcome(call):
    try:
        call()
    except BaseException as e:  # noqa: B036 - how it ends is the finding
        return e
    return None


def library_error(exc):
    return isinstance(exc, M.DeruvozaException) or type(exc).__module__.startswith("orvelle.")


# --- another thread's call at the moment a close ends the driver --------------------------------------

def other_calls(drv, tmp_path, made):
    """call name -> (set-up on the main thread, the call on the other thread, the text of the other
    thread's log line that is slow: the call is past its checks there, before its commit). A device
    driver that a call makes goes into `made`."""
    def connected():
        return drv.connect(A, NO_EVENTS)

    def registered():
        return drv.getMaster(A, NO_EVENTS)

    return {
        "getMaster": (lambda: None, lambda _: drv.getMaster(A), GONE),
        "connect": (registered, lambda m: m.connect(NO_EVENTS), "master connected to"),
        "device connect": (connected, lambda m: made.setdefault("device", K.RuzIp(m, 1, None)).connect(), "recv"),
        "stream start": (connected, lambda m: m.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 50,
                                                                       timedSampling=False), "Starting PD stream"),
        "setEventCallback": (connected, lambda m: m.setEventCallback(None, lambda *a: None, EventZoru()),
                             "Starting event checking timer"),
        "forced removal": (connected, lambda m: REG.removeMasterDriver(A, True), GONE),
    }


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("call", ["getMaster", "connect", "device connect", "stream start", "setEventCallback",
                                  "forced removal"])
def test_a_call_of_another_thread_meets_the_close_at_its_commit(ruz_env, monkeypatch, tmp_path, kind, call):
    # Thread T is inside `call` (its host logger slow on one of its lines) when a Ctrl-C'd close ends
    # the driver, and the host makes the next base driver of the kind. T's call raises the library's
    # error (before: a closed driver's master registered under the new driver, whose connect was
    # refused "already active"; a bare KeyError; a stream, event timer or device left running on a
    # closed master; a refused device connect left its driver saying connected, and its own
    # disconnect raised and left it so), and the new driver connects the same master.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    made = {}
    prepare, act, line = other_calls(drv, tmp_path, made)[call]
    with peer(kind, devices(b"A")):
        m = prepare()
        slowed, go_on = slow_line(monkeypatch, ruz_env, "T", line)
        out = []

        def other():
            try:
                out.append(act(m))
            except BaseException as e:  # noqa: B036 - how it ends is the finding
                out.append(e)
        t = threading.Thread(target=other, name="T")
        t.start()
        try:
            assert slowed.wait(10), call
            raised, late = interrupted(drv.close, 0.1)
            assert late < 1.0
            new = base_driver(timeout=1.0, receiveRetries=2)
        finally:
            go_on.set()
            t.join(15)
        assert not t.is_alive() and out
        if call == "forced removal":
            assert out[0] is None or library_error(out[0]), repr(out[0])
        else:
            assert isinstance(out[0], BaseException) and library_error(out[0]), repr(out[0])
        # nothing of the closed driver outlives it, nothing of it is filed under the new one
        masters = [x for x in (m, out[0]) if isinstance(x, K.DavaVodoriDadizi)]
        assert not drv.isValid() and REG.getBaseDriver(type(drv)) is new
        assert not any(x.connected() or x.isStreamingActive() or x._eventTimer is not None for x in masters)
        assert not REG.checkMasterDriver(A) and not REG.checkActiveMasterDriver(A) and REG.getPorts(A) == {}
        if "device" in made:
            dev = made["device"]
            assert not dev.connected()
            err = outcome(dev.disconnect)
            assert (err is None or library_error(err)) and not dev.connected(), repr(err)
        assert wait_until(lambda: our_timers() == []), our_timers()
        m2 = new.connect(A)
        assert REG.getActiveMasterDriver(A) is m2 and bytes(m2.read(1, 24)) == b"A1"
        new.close()


# --- a Ctrl-C in a close behind another thread's request to a silent master -----------------------------

@in_netns(aliases=3)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("how", ["close", "removeBaseDriver"])
def test_a_close_behind_a_request_to_a_silent_master_raises_at_once(ruz_env, kind, how):
    # Another thread's read waits for A, which stopped answering, holding A's turn; the close (or the
    # kind's forced removal) of a driver with two masters waits for it. A Ctrl-C there raises within
    # 1 s (before: held until the read gave up, 9.5 s at a 1 s time-out) and ends the driver whole.
    drv = base_driver(timeout=1.0, receiveRetries=2)
    with peer(kind, devices(b"A")) as fa, FakeRuzMaster(B, devices=devices(b"B")):
        a, b = drv.connect(A), drv.connect(B)
        fa.silent = True
        seen = len(fa.received)
        t = threading.Thread(target=lambda: pytest.raises(Exception, a.read, 1, 24), daemon=True)
        t.start()
        assert wait_until(lambda: len(fa.received) > seen)
        close = drv.close if how == "close" else (lambda: REG.removeBaseDriver(type(drv), True))
        raised, late = interrupted(close, 0.2)
        assert raised and late < 1.0, late
        assert not drv.isValid() and not REG.checkBaseDriverActive(type(drv))
        assert not any(x.connected() or REG.checkMasterDriver(x.address) for x in (a, b))
        t.join(15)
        assert wait_until(lambda: our_timers() == []), our_timers()


# --- a second Ctrl-C in the close of a master that streams ------------------------------------------------

SECOND_CTRL_C = '''
from event_doubles import EventZoru
from framework_doubles import RecordingLogger
from host import Host
from standin_host import HostMain, use

kind, when = sys.argv[1], float(sys.argv[2])
logger = RecordingLogger(logLevel=3)
if kind == "sim":
    use(HostMain(logger))
    base = K.SimBaseDriver(None, {"initMaster": ""})
    master = base.createSimMasterDriver("sim", 4)
    master.connect()
    master.eventCheckPeriod = 0.05
else:
    import serial.tools.list_ports
    from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster
    M.CommonDriverManager.zoru = Host(logger=logger)
    fake = FakeRuzUsbMaster(devices={1: FakeDevice()})
    serial.tools.list_ports.comports = lambda *a, **k: [fake.listing()]
    base = K.RuzUsbSerialBaseDriver()
    master = base.connect(fake.device, {"eventCheckPeriod": 0.1, "activatePorts": "off"})
master.setEventCallback(None, lambda *args: None, EventZoru())
master.streamProcessDataStart(1, os.path.join(TMP, "s.tsv"), 50, timedSampling=False)
time.sleep(0.2)

# A user who presses Ctrl-C twice: the first once the close is ending the master (its event
# timer stopped), the second `when` later.
raised = []
info = logger.info

def first_at_the_stop(msg, *args):
    info(msg, *args)
    if msg.startswith("Stopped event checking timer") and not raised:
        raised.append(1)
        signal.setitimer(signal.ITIMER_REAL, when)
        signal.raise_signal(signal.SIGINT)

def second(signum, frame):
    if frame is not None and frame.f_code.co_name == "<module>":
        return  # the close is over: nothing left to interrupt
    raised.append(2)
    signal.default_int_handler(signum, frame)

signal.signal(signal.SIGALRM, second)
logger.info = first_at_the_stop
try:
    base.close()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
signal.setitimer(signal.ITIMER_REAL, 0)
reg = K.DoriDeruRivido.commonDrivers
facts = {"outcome": outcome, "second": raised == [1, 2], "connected": bool(master.connected()),
         "streaming": bool(master.isStreamingActive()), "event timer": master._eventTimer is not None,
         "registered": reg.checkBaseDriverActive(type(base)) or reg.checkMasterDriver(master.address)}
if kind == "ruz_usb":
    fake.close()
finish(**facts)
'''


@pytest.mark.parametrize("kind", ["sim", "ruz_usb"])
@pytest.mark.parametrize("when", [0.00002, 0.0001])  # both land inside the rest of the close
def test_a_second_ctrl_c_in_a_close_leaves_nothing_running(kind, when):
    # A second Ctrl-C `when` after the first, while the close of a master that streams and polls for
    # events ends it: the master ends whole and the program ends by itself (before: it stayed
    # connected and streaming with its timers running, which held the exit until a third Ctrl-C).
    facts = run(SECOND_CTRL_C, kind, str(when))
    assert facts == {"outcome": "KeyboardInterrupt", "second": True, "connected": False, "streaming": False,
                     "event timer": False, "registered": False}


# --- Ctrl-C in a close that waits for a running event callback ------------------------------------------

CALLBACK_CTRL_C = '''
from event_doubles import EventZoru
from framework_doubles import RecordingLogger
from host import Host
from standin_host import HostMain, use

kind, call, when = sys.argv[1], sys.argv[2], float(sys.argv[3])
logger = RecordingLogger(logLevel=3)
if kind == "sim":
    use(HostMain(logger))
    base = K.SimBaseDriver(None, {"initMaster": ""})
    master = base.createSimMasterDriver("sim", 4)
    master.connect()
    master.eventCheckPeriod = 0.05
    trigger = lambda: master.triggerEvent(1, 0x1800, K.Kestrine.EventType.WARNING, K.Kestrine.EventMode.APPEARED)
else:
    import serial.tools.list_ports
    from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster
    M.CommonDriverManager.zoru = Host(logger=logger)
    fake = FakeRuzUsbMaster(devices={1: FakeDevice()})
    serial.tools.list_ports.comports = lambda *a, **k: [fake.listing()]
    base = K.RuzUsbSerialBaseDriver()
    master = base.connect(fake.device, {"eventCheckPeriod": 0.05, "activatePorts": "off"})
    trigger = lambda: fake.queue_event(0, 0x1800)
if kind == "sim":  # a RUZ USB master's stream takes over its events
    master.streamProcessDataStart(1, os.path.join(TMP, "s.tsv"), 50, timedSampling=False)
inside, release = threading.Event(), threading.Event()

def callback(port, code):
    inside.set()
    release.wait(30)

master.setEventCallback(None, callback, EventZoru())
trigger()
assert inside.wait(10)

# Ctrl-C while the close waits for the callback: at its "Waiting for" line, or `when` into the wait
info = logger.info

def at_the_wait(msg, *args):
    info(msg, *args)
    if msg.startswith("Waiting for"):
        if when:
            signal.setitimer(signal.ITIMER_REAL, when)
        else:
            signal.raise_signal(signal.SIGINT)

signal.signal(signal.SIGALRM, signal.default_int_handler)
logger.info = at_the_wait
reg = K.DoriDeruRivido.commonDrivers
try:
    {"close": base.close, "remove_base": lambda: reg.removeBaseDriver(type(base), True),
     "remove_master": lambda: reg.removeMasterDriver(master.address, True)}[call]()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
logger.info = info
valid = bool(base.isValid())
release.set()  # the callback returns: its thread ends what the close left

def left():
    return {"connected": bool(master.connected()), "streaming": bool(master.isStreamingActive()),
            "event timer": master._eventTimer is not None,
            "registered": (call != "remove_master" and reg.checkBaseDriverActive(type(base)))
            or reg.checkMasterDriver(master.address)}

deadline = time.monotonic() + 10
while any(left().values()) and time.monotonic() < deadline:
    time.sleep(0.01)
facts = dict(left(), outcome=outcome, valid=valid)
if kind == "ruz_usb":
    fake.close()
finish(**facts)
'''


@pytest.mark.parametrize("kind", ["sim", "ruz_usb"])
@pytest.mark.parametrize("call", ["close", "remove_base", "remove_master"])
@pytest.mark.parametrize("when", [0, 0.05], ids=["at its line", "in the wait"])
def test_a_ctrl_c_while_a_close_waits_for_a_callback_ends_it_when_the_callback_returns(kind, call, when):
    # The close (or forced removal) is marked before it waits for the running callback; the Ctrl-C
    # leaves the rest to the callback's thread, which ends the master as the callback returns, and
    # the program ends by itself (before: the master stayed connected, polling and streaming, and
    # its timers held the exit). A removed master's base driver stays open.
    facts = run(CALLBACK_CTRL_C, kind, call, str(when))
    assert facts == {"outcome": "KeyboardInterrupt", "valid": call == "remove_master", "connected": False,
                     "streaming": False, "event timer": False, "registered": False}


# --- Ctrl-C in a close that waits for a stream's decoder ------------------------------------------------

DECODER_CTRL_C = """
import interrupt_sweep as sweep
from stream_doubles import PdHost

kind_name, call = sys.argv[1], sys.argv[2]
sweep.M, sweep.K = M, K
kind = sweep.KINDS[kind_name]()
if kind.netns:
    import netns
    netns._unshare_net()
    netns._setup_loopback(2)
kind.start()
reg = K.DoriDeruRivido.commonDrivers


class Decoder(PdHost):
    # the host's decoder, held in its first sample until the test lets it go
    def __init__(self):
        super().__init__({"type": "UIntegerT", "name": "v"})
        self.inside, self.release, self.decoded = threading.Event(), threading.Event(), 0

    def _parseProcessDataIn(self, pd):
        self.inside.set()
        self.release.wait(30)
        self.decoded += 1
        return {"v": pd[0]}


def lines(path):
    with open(path) as f:
        return len(f.read().splitlines())


def is_open(path):
    return any(f.path == path for f in psutil.Process().open_files())


base = kind.base()
master = kind.connect(base)
decoder = Decoder()
path = os.path.join(TMP, "s.tsv")
master.streamProcessDataStart(sweep.A, path, 50, timedSampling=False, zoru=decoder)
assert decoder.inside.wait(10)

# Ctrl-C at the ending's "Waiting for" line: its wait for the decoder's thread is cut short. A RUZ
# Ethernet master's ending waits for the transport the decoder's tick holds, without that line: 0.3 s
# into the call.
logger = M.CommonDriverManager.zoru._logger
info = logger.info

def at_the_wait(msg, *args):
    info(msg, *args)
    if msg.startswith("Waiting for"):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.raise_signal(signal.SIGINT)

logger.info = at_the_wait
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    {"close": base.close, "remove_master": lambda: reg.removeMasterDriver(master.address, True)}[call]()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
signal.setitimer(signal.ITIMER_REAL, 0)
logger.info = info
decoder.release.set()  # the decoder returns: the stream's thread ends what the ending left

def left():
    return {"connected": bool(master.connected()), "streaming": bool(master.isStreamingActive()),
            "listed": reg.checkMasterDriver(master.address) or reg.checkActiveMasterDriver(master.address),
            "file open": is_open(path)}

deadline = time.monotonic() + 10
while any(left().values()) and time.monotonic() < deadline:
    time.sleep(0.01)
facts = dict(left(), outcome=outcome, decoded=decoder.decoded >= 1)
facts["lines on disk"] = lines(path) == 1 + decoder.decoded  # the header and each decoded sample

# a new master of the kind streams
if call == "close":
    base = kind.base()
m2 = kind.connect(base)
path2 = os.path.join(TMP, "s2.tsv")
m2.streamProcessDataStart(sweep.A, path2, 50, timedSampling=False)
deadline = time.monotonic() + 10
while len(m2._pdTable.rows) < 2 and time.monotonic() < deadline:
    time.sleep(0.01)
m2.streamProcessDataStop()
facts["new stream"] = lines(path2) >= 3
base.close()
kind.stop()
finish(**facts)
"""


@pytest.mark.parametrize("kind", ["sim", "ruz_usb", "ruz_eth"])
@pytest.mark.parametrize("call", ["close", "remove_master"])
def test_a_ctrl_c_while_an_ending_waits_for_a_decoder_ends_the_stream_when_it_returns(kind, call):
    # The close (or forced removal) waits for the stream's thread, whose host decoder is slow; a
    # Ctrl-C leaves the rest of the ending to that thread, which ends the stream as the decoder
    # returns: not streaming, the file closed with every decoded line on disk, and a new master of
    # the kind streams (before: the stream's own thread skipped the stream's end, which stayed
    # active with its file open and no line written).
    if kind == "ruz_eth" and netns.unavailable():
        netns.cannot_run(netns.unavailable())
    facts = run(DECODER_CTRL_C, kind, call)
    assert facts == {"outcome": "KeyboardInterrupt", "connected": False, "streaming": False, "listed": False,
                     "file open": False, "decoded": True, "lines on disk": True, "new stream": True}


# --- a forced removal of the simulated kind beside a device connect ------------------------------------

def test_a_forced_removal_beside_a_simulated_device_connect_ends_without_an_error(monkeypatch):
    # Another thread connects a simulated device (its host logger slow on that thread, so the
    # removal meets its attach half done at some trials). The removal ends the driver and raises
    # nothing: the half-attached device only leaves the master's lists; the connect is refused.
    import random
    import host  # noqa: F401 - puts the stand-in host on the path
    from framework_doubles import RecordingLogger
    from standin_host import HostDevice, HostMain, use

    class SlowOnT(RecordingLogger):
        def __getattr__(self, head):
            log = super().__getattr__(head)

            def line(msg, *args):
                log(msg, *args)
                if threading.current_thread().name == "T":
                    time.sleep(0.3)
            return line
    logger = SlowOnT(11)
    monkeypatch.setattr(M.CommonDriverManager, "zoru", M.CommonDriverManager.zoru)  # the host goes back after
    use(HostMain(logger))
    rng = random.Random(3)
    for _ in range(8):
        base = K.SimBaseDriver(None, {"initMaster": ""})
        m = base.createSimMasterDriver("simx", 4)
        m.connect()
        out = []

        def other():
            try:
                d = HostDevice(logger)
                out.append(d.useDriver(K.Sim(m, 2, d, base)).connect())
            except Exception as e:  # noqa: BLE001 - what the connect ends with is checked below
                out.append(e)
        t = threading.Thread(target=other, name="T")
        t.start()
        time.sleep(rng.uniform(0, 0.75))
        REG.removeBaseDriver(type(base), True)
        t.join(30)
        assert not base.isValid() and not REG.checkMasterDriver("simx")
        assert out and (out[0] is True or library_error(out[0])), out


# --- a Ctrl-C at any line of a close, kept by the host ----------------------------------------------

class AtSocketLine:
    """Raises KeyboardInterrupt at the `n`th line of socket.py's Python code that this thread runs (a
    Ctrl-C lands where the interpreter runs Python code), once; `hit` tells whether the call got that
    far."""

    def __init__(self, n):
        self.n, self.seen, self.hit = n, 0, False

    def calls(self, frame, event, arg):
        return self.lines if frame.f_code.co_filename.endswith(os.sep + "socket.py") else None

    def lines(self, frame, event, arg):
        if event == "line" and not self.hit:
            self.seen += 1
            if self.seen == self.n:
                self.hit = True
                raise KeyboardInterrupt
        return self.lines


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
def test_a_ctrl_c_in_a_closes_socket_code_kept_by_the_host_leaves_the_port_free(ruz_env, kind):
    # A Ctrl-C at each line of socket.py's Python code that a close runs in turn, and the host keeps
    # it (a REPL's last exception, an `except ... as e` that stores it): its traceback holds the
    # socket objects of those lines. The next base driver of the kind binds the port and connects
    # the master. Before, a Ctrl-C as the UDP socket's close() or _real_close() began left its
    # descriptor open for as long as the interrupt was kept: "Address already in use".
    kept, n = [], 0
    with peer(kind, devices(b"A")):
        while True:
            n += 1
            drv = base_driver(timeout=1.0, receiveRetries=2)
            drv.connect(A)
            at = AtSocketLine(n)
            sys.settrace(at.calls)
            try:
                drv.close()
            except KeyboardInterrupt as e:
                kept.append(e)
            finally:
                sys.settrace(None)
            if drv.isValid():
                drv.close()  # cut short before it changed anything: closed again
            new = base_driver(timeout=1.0, receiveRetries=2)
            m = new.connect(A)
            assert bytes(m.read(1, 24)) == b"A1", n
            new.close()
            if not at.hit:
                break
    assert len(kept) == n - 1


class OwnClose(socket.socket):
    def close(self):
        OWN_CLOSES.append(self)
        super().close()


class StandIn:
    """A host's wrapper put in the place of socket.socket: no socket itself."""

    def __init__(self, *args, **kwargs):
        object.__setattr__(self, "inner", REAL_SOCKET(*args, **kwargs))

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def close(self):
        OWN_CLOSES.append(self)
        self.inner.close()


REAL_SOCKET, OWN_CLOSES = socket.socket, []


@in_netns(aliases=2)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("cls", [OwnClose, StandIn], ids=["subclass with its own close", "stand-in"])
def test_a_hosts_own_socket_class_is_closed_by_its_own_close(ruz_env, kind, cls):
    # Only the standard library's own socket is closed at the C level; before, a class a host had put
    # in its place was taken for it: a stand-in's close raised TypeError and kept the port bound, a
    # subclass's own close was passed by.
    OWN_CLOSES.clear()
    with peer(kind, devices(b"A")):
        socket.socket = cls  # for the driver's own socket, which it opens as it is made
        try:
            drv = base_driver(timeout=1.0, receiveRetries=2)
        finally:
            socket.socket = REAL_SOCKET
        drv.connect(A)
        udp = drv._udp
        assert type(udp) is cls
        socket.socket = cls  # also as it closes (the first close of a process once took it for the plain one)
        try:
            drv.close()
        finally:
            socket.socket = REAL_SOCKET
        assert OWN_CLOSES == [udp]
        assert (udp.inner if cls is StandIn else udp).fileno() == -1
        new = base_driver(timeout=1.0, receiveRetries=2)
        assert bytes(new.connect(A).read(1, 24)) == b"A1"
        new.close()
