"""RUZ Ethernet masters when threads meet: stream starts against disconnects, starts that fail after
the master began streaming, and a close against requests, connects and disconnects.

Each race is made to happen: a hook on the real classes holds one thread inside the window until
the other has done its step (or, where the mended driver orders the two, until a bounded wait shows
that it cannot). Where the point is that the process ends, the scenario runs as a script in a
process of its own, against fake masters served by the test process in the same network namespace:
the script must exit with no thread left, and report the errors its callers saw.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from netns import in_netns
from peers.ruz_master import Device, FakeRuzMaster
from ruz_eth_support import base_driver, ruz_env, wait_until  # noqa: F401 - fixture

A = "127.0.0.2"
TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = '''
import json, os, signal, sys, threading, time
sys.path[:0] = [sys.argv[1]]
from ruz_eth_support import HostObject, base_driver
from framework_doubles import RecordingLogger
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

logger = RecordingLogger(9)
M.CommonDriverManager.zoru = HostObject(logger)
A = "127.0.0.2"
# an interrupt must reach this process also when the suite was started with SIGINT ignored
signal.signal(signal.SIGINT, signal.default_int_handler)

def outcome(call):
    """What a caller saw: "returned", or the error's module and class."""
    try:
        call()
        return "returned"
    except BaseException as e:
        return "%s.%s" % (type(e).__module__, type(e).__name__)

def finish(**facts):
    """Reports once the threads had 10 s to end; a thread left fails the script."""
    deadline = time.monotonic() + 10
    for t in threading.enumerate():
        if t is not threading.main_thread():
            t.join(max(0.0, deadline - time.monotonic()))
    facts["threads"] = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    facts["logged"] = [text for head, text in logger.lines if head == "error"]
    facts["warned"] = [text for head, text in logger.lines if head == "warning"]
    print("REPORT " + json.dumps(facts), flush=True)
    if facts["threads"]:
        os._exit(3)
'''

OURS = "orvelle.base.Marrowby."


def run(body, started=None, timeout=60):
    """Runs `body` after the prelude in a new interpreter (in this namespace); `started(pid)` is
    called once it runs. Returns its report; the process must have exited by itself."""
    p = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body), TESTS], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, cwd=TESTS)
    if started:
        started(p.pid)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        pytest.fail("the script did not exit:\n" + out + err)
    reports = [line[7:] for line in out.splitlines() if line.startswith("REPORT ")]
    assert p.returncode == 0 and reports, out + err
    facts = json.loads(reports[-1])
    assert facts.pop("threads") == []
    # no error from inside the drivers' own state reached a log line
    warned = facts.pop("warned")
    assert not [t for t in facts["logged"] + warned if "KeyError" in t or "Bad file descriptor" in t], warned
    return facts


# --- stream starts and disconnects ---------------------------------------------------------------

START_NOT_CONNECTED = '''
drv = base_driver(timeout=0.3)
m = drv.getMaster(A)  # made and registered, not connected
facts = {"connected": m.connected()}
facts["start"] = outcome(lambda: m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False))
facts["timed"] = outcome(lambda: m.streamProcessDataStart(1, sampleTimeMs=200, timedSampling=True))
facts["streaming"] = m._pdTimer is not None
facts["checking"] = drv._eventCheckDisabled
drv.close()
finish(**facts)
'''


@in_netns(aliases=2)
def test_start_on_a_master_that_is_not_connected_is_refused():
    with FakeRuzMaster(A) as fm:
        facts = run(START_NOT_CONNECTED)
        assert fm.streaming == {}
    assert facts == {"connected": False, "start": OURS + "MasterNotConnectedException",
                     "timed": OURS + "MasterNotConnectedException", "streaming": False, "checking": 0, "logged": []}


START_DURING_DISCONNECT = '''
drv = base_driver(timeout=0.3)
m = drv.connect(A)
facts = {}

def start():
    facts["start"] = outcome(lambda: m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False))

# the start runs after the disconnect asked whether the master streams, before it counts as
# disconnected
real = K.RuzIpMasterDriver._disconnectDefault
def window(self, ports, *args, **kw):
    result = real(self, ports, *args, **kw)
    if ports is None and "start" not in facts:
        t = threading.Thread(target=start)
        t.start()
        t.join(30)
    return result
K.RuzIpMasterDriver._disconnectDefault = window
facts["disconnect"] = outcome(m.disconnect)
K.RuzIpMasterDriver._disconnectDefault = real
facts["streaming"] = m._pdTimer is not None
facts["queue"] = A in drv._pdStreamBuffer
facts["checking"] = drv._eventCheckDisabled
facts["again"] = outcome(lambda: m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False))
drv.close()
finish(**facts)
'''


@in_netns(aliases=2)
def test_start_in_the_window_of_a_disconnect_is_refused_at_its_commit():
    with FakeRuzMaster(A) as fm:
        facts = run(START_DURING_DISCONNECT)
        assert wait_until(lambda: fm.streaming == {})  # the master was told to stop
    assert facts == {"start": OURS + "MasterNotConnectedException", "disconnect": "returned", "streaming": False, "queue": False, "checking": 0,
                     "again": OURS + "MasterNotConnectedException", "logged": []}


UNCONNECTED_TIMERS = '''
drv = base_driver(timeout=0.3)
m = drv.connect(A)
m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
m._connected = False  # the master lost its connected state while it streamed (a subclass, a host)
drv.close()
finish(streaming=m._pdTimer is not None, registered=K.DoriDeruRivido.commonDrivers.checkMasterDriver(A))
'''


@in_netns(aliases=2)
def test_close_ends_the_timers_of_masters_that_are_not_connected():
    with FakeRuzMaster(A):
        facts = run(UNCONNECTED_TIMERS)
    assert facts == {"streaming": False, "registered": False, "logged": []}


# --- a start that fails after the master began streaming -----------------------------------------

FAILED_START = '''
drv = base_driver(timeout=0.2, sendRetries=2, receiveRetries=1)
m = drv.connect(A)
facts = {"first": outcome(lambda: m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False))}
facts["streaming"] = m._pdTimer is not None
facts["checking"] = drv._eventCheckDisabled
time.sleep(0.3)  # samples that were under way have come
m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
time.sleep(0.4)
table = m.streamProcessDataStop(1)
facts["rows"] = sorted({bytes(r[1]).hex() for r in table.rows})
m.disconnect()
drv.close()
finish(**facts)
'''


@pytest.mark.parametrize("failure", ["interrupt", "lost confirmation"])
@in_netns(aliases=2)
def test_failed_start_stops_the_master_and_its_samples_never_reach_a_table(failure):
    """The master streams port 1 but its confirmation does not come: Ctrl-C while it is awaited,
    or the time-out. The master is told to stop, and the next stream holds only its own samples
    (the master's samples carry 01 01 until it takes the second start, 02 02 from then on)."""
    device = Device(pdIn=b"\x01\x01")
    state = {"pid": None, "failing": True, "stops": 0}

    def on_stream(m, req):
        if len(req) <= 5:
            state["stops"] += 1
            state["failing"] = False
            return m._c1E(req, req[4])
        if state["failing"]:
            m.streaming[req[4]] = req[5] * 0.01
            if failure == "interrupt" and state["pid"]:
                os.kill(state["pid"], signal.SIGINT)
                state["pid"] = None
            return []
        device.pdIn = b"\x02\x02"
        return m._c1E(req, req[4])

    with FakeRuzMaster(A, devices={1: device}) as fm:
        fm.override[0x1E] = on_stream
        facts = run(FAILED_START, started=lambda pid: state.update(pid=pid))
        assert fm.streaming == {}
    first = "builtins.KeyboardInterrupt" if failure == "interrupt" else "builtins.TimeoutError"
    assert facts.pop("first") == first and state["stops"] >= 2
    assert facts == {"streaming": False, "checking": 0, "rows": ["0202"], "logged": []}


@in_netns(aliases=2)
def test_samples_of_a_stream_that_was_not_stopped_never_reach_the_next_table(ruz_env):
    """The master ignores the stop and goes on streaming: the next start takes none of those
    samples, also not the ones waiting on the socket while its confirmation is awaited."""
    device = Device(pdIn=b"\x01\x01")
    starts = []

    def on_stream(m, req):
        if len(req) <= 5:
            return []  # the stop is lost
        starts.append(req)
        if len(starts) == 2:
            device.pdIn = b"\x02\x02"
        return m._c1E(req, req[4])

    drv = base_driver(timeout=0.3, receiveRetries=1)
    with FakeRuzMaster(A, devices={1: device}) as fm:
        fm.override[0x1E] = on_stream
        m = drv.connect(A)
        m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        time.sleep(0.3)
        m.streamProcessDataStop(1)  # not confirmed: the master streams on
        time.sleep(0.3)  # its samples wait on the socket
        fm.delay = {0x1E: 0.2}  # the next confirmation comes while samples keep arriving
        m.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        time.sleep(0.4)
        fm.override.pop(0x1E)
        fm.delay = {}
        rows = {bytes(r[1]) for r in m.streamProcessDataStop(1).rows}
        assert rows == {b"\x02\x02"}
        m.disconnect()
    drv.close()


# --- close against requests, connects and disconnects --------------------------------------------

CLOSE_DURING_REQUEST = '''
drv = base_driver(timeout=0.5)
m = drv.getMaster(A)  # not connected: close has no disconnect telegram to send for it
in_flight = threading.Event()
real_send = drv._sendRUZdata
def send(*args):
    real_send(*args)
    in_flight.set()
drv._sendRUZdata = send
facts = {}
closed = threading.Event()
def reader():
    facts["in flight"] = outcome(m.getMasterInfo)  # its answer comes 0.3 s late
    closed.wait(10)
    facts["after"] = outcome(m.getMasterInfo)
t = threading.Thread(target=reader)
t.start()
in_flight.wait(10)
facts["close"] = outcome(drv.close)
closed.set()
t.join(30)
facts["setTimeout"] = outcome(drv.setTimeout)
facts["clearBuffer"] = outcome(drv._clearBuffer)
finish(**facts)
'''


@in_netns(aliases=2)
def test_close_while_a_request_is_in_flight():
    with FakeRuzMaster(A) as fm:
        fm.delay = {0x67: 0.3}
        facts = run(CLOSE_DURING_REQUEST)
    assert facts == {"in flight": "returned", "close": "returned", "after": OURS + "MasterNotConnectedException",
                     "setTimeout": OURS + "MasterNotConnectedException",
                     "clearBuffer": OURS + "MasterNotConnectedException", "logged": []}


# A hook holds the connecting (or disconnecting) thread at `where` until the close has returned:
# without order between the two, the close runs inside the window; with it, the close waits for
# the thread, whose bounded wait then ends.
CLOSE_DURING_LIFECYCLE = '''
where, name = sys.argv[2], sys.argv[3]
drv = base_driver(timeout=0.3)
m = drv.connect(A) if name == "disconnect" else None
reached, closed = threading.Event(), threading.Event()
real = getattr(K.RuzIpMasterDriver, where)
after = where != "_disconnectMaster"  # a connect is held after its last request
def hook(self, *args, **kw):
    if kw.get("checkOnly") or reached.is_set():
        return real(self, *args, **kw)
    result = real(self, *args, **kw) if after else None
    reached.set()
    closed.wait(2)
    return result if after else real(self, *args, **kw)
setattr(K.RuzIpMasterDriver, where, hook)
facts = {}
def work():
    if name == "connect":
        facts[name] = outcome(lambda: facts.setdefault("master", drv.connect(A)))
    else:
        facts[name] = outcome(m.disconnect)
t = threading.Thread(target=work)
t.start()
reached.wait(10)
facts["close"] = outcome(drv.close)
closed.set()
t.join(30)
master = facts.pop("master", m)
facts["connected"] = bool(master and master.connected())
reg = K.DoriDeruRivido.commonDrivers
facts["registered"] = reg.checkMasterDriver(A) or reg.checkActiveMasterDriver(A)
# the address stays usable for a new base driver
drv = base_driver(timeout=0.3)
again = drv.connect(A)
again.disconnect()
drv.close()
finish(**facts)
'''


@pytest.mark.parametrize("where, name", [("_activatePorts", "connect"), ("_disconnectMaster", "disconnect")])
@in_netns(aliases=2)
def test_close_racing_a_connect_or_disconnect(where, name):
    with FakeRuzMaster(A) as fm:
        body = CLOSE_DURING_LIFECYCLE.replace("sys.argv[2], sys.argv[3]", "%r, %r" % (where, name))
        facts = run(body)
        assert wait_until(lambda: not fm.connected)
    assert facts == {name: "returned", "close": "returned", "connected": False, "registered": False, "logged": []}


# --- the base driver closed from an event callback of its own master --------------------------------

CLOSE_FROM_CALLBACK = '''
from event_doubles import EventZoru
drv = base_driver(timeout=0.5)
m = drv.connect(A, {"general": {"eventCheckPeriod": 0.1}})
outcome = []

def callback(port, code):
    try:
        drv.close()
        outcome.append("returned")
    except M.DriverException as e:
        outcome.append(e.args[0])

m.setEventCallback(None, callback, EventZoru())
deadline = time.monotonic() + 20
while not outcome and time.monotonic() < deadline:
    time.sleep(0.05)
facts = {"outcome": outcome[:1], "connected": m.connected(), "socket": drv._udp is not None,
         "registered": K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(type(drv))}
drv.close()
facts["closed"] = [m.connected(), K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(type(drv))]
finish(**facts)
'''


@in_netns(aliases=2)
def test_close_from_an_event_callback_is_refused_and_changes_nothing():
    from peers.ruz_master import event_telegram
    sent = []

    def one_event(req):
        if sent:
            return []
        sent.append(req)
        return [event_telegram(1, 0x1800)]

    with FakeRuzMaster(A) as fm:
        fm.before = one_event
        facts = run(CLOSE_FROM_CALLBACK)
    assert facts.pop("logged") == []
    assert facts == {"outcome": ["Lock already held by this thread: an event callback must not close its own master "
                                 "or the base driver it belongs to"],
                     "connected": True, "socket": True, "registered": True, "closed": [False, False]}
