"""Programs whose forked child must be able to end and to open what it needs, each run in an
interpreter of its own:

    python fork_children.py SCENARIO KIND [END]

"callback KIND END": an event callback forks; the child returns from the callback ("return") or
calls sys.exit() there ("exit"). KIND: "sim", "ruz-usb", "ruz-ip" (the RUZ Ethernet one needs the
tests' private network namespace with loopback alias 127.0.0.2), "balluff" (its web pages served on
127.0.0.1, the RUZ side stood in).
"held KIND": a thread of the parent holds a master's lock at the fork; the child calls operations
of the inherited master (what takes the lock or talks to the master must raise DriverException),
then closes the inherited base driver in its `finally` (it must not wait). KIND: "sim", "ruz-usb",
"ruz-ip", "ifm-usb".
"usb-reopen ruz-usb HOW": the child connects a master of its own to the USB device the parent held
("held") or was opening ("opening") at the fork, once the parent has closed it.
"files DIR": six simulated masters stream into files in DIR, and one of the files cannot tell the
child whether it is closed; the child reports where each other file's descriptor leads.
"http balluff": a Balluff base driver keeps an HTTP connection to a web server alive; the child
reports where its copies of the connection's descriptors lead; the parent's connection goes on.
"refuse KIND": the child makes calls on the inherited objects that would talk to a master (KIND
also "ifm-ip"); the parent counts the requests its fake master got meanwhile.
"opening KIND [WHERE]": a thread of the parent is opening a port, the UDP socket or an HTTP
connection at the fork; the child reports the descriptors of it that it holds. For the USB kinds
WHERE is where the fork lands in the port's open: "configure" (its descriptor made and known),
"os-open" (in pyserial's os.open: made, not known yet), "os-open-self" (the opening thread
itself forks there) or "os-open-stuck" (the open goes on only once the fork is done); for "ruz-ip" and "ifm-ip" "socket" lands it inside the making of the socket,
for "ifm-ip" "rewrap" inside the making of the socket object that takes over the connected one's
descriptor (the host's socket class of another layout).
"closing KIND [stuck]": a thread of the parent closes a master's serial port ("ruz-usb", "ifm-usb": its
disconnect, held where the port's descriptors are taken out of the port object but not yet
closed) or the UDP socket ("ruz-ip": the base driver's close, held where the socket has forgotten
its descriptor but not yet closed it) at the fork; the child reports the descriptors of it that it
holds. "stuck": the close goes on only once the fork is done.
"stopping KIND": the parent's disconnect ends the master's stream, and a child is forked once the
stream's timer is gone but before the disconnect's stop has ended; the child calls
streamProcessDataStop() on the inherited master (it must be refused).
"hunt KIND": the fork hunt: the child calls every public method of the inherited base driver,
master, master commands and device driver; the parent counts its fake master's requests per call.

The parent waits for the child with a deadline and kills it when it is still there (a child that
hangs); it prints one JSON line: the child's exit status ("hung" for a killed child) and what the
child reported through a pipe.
"""

import json
import os
import signal
import sys
import threading
import time
import warnings

# forking a process with threads is what these programs are about (CPython 3.12 on warns of it)
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from orvelle.base import Marrowby as M  # noqa: E402
from orvelle.base import _Kestrine as K  # noqa: E402

A = "127.0.0.2"
CHILD_SECONDS = 20.0  # generous: a loaded machine; a hung child is killed after it


def wait_child(pid, seconds=CHILD_SECONDS):
    """The child's exit status, or "hung" when it did not end in time (it is killed then)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def wait_until(condition, timeout=10.0):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("timed out")
        time.sleep(0.005)


class Pipe:
    """The child's report to the parent: one JSON text."""

    def __init__(self):
        self.r, self.w = os.pipe()

    def tell(self, value):
        os.write(self.w, json.dumps(value).encode() + b"\n")

    def read(self):
        os.close(self.w)
        data = b""
        while chunk := os.read(self.r, 4096):
            data += chunk
        return [json.loads(t) for t in data.decode().splitlines()]


def outcome(call):
    """What a call raised, as (class name, text), or "returned"."""
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - reported
        return [type(e).__name__, str(e)]
    return "returned"


# --- the kinds: a connected master whose events a trigger makes ----------------------------------

class Kind:
    def __init__(self, name):
        self.name = name
        self.fake = None
        self.fm = None

    def open(self):
        from framework_doubles import RecordingLogger
        if self.name == "sim":
            from sim_doubles import HostMain
            M.CommonDriverManager.zoru = HostMain()
            self.base = K.SimBaseDriver(None, {"initMaster": ""})
            self.master = self.base.createSimMasterDriver("sim", 4)
            self.master.connect()
        elif self.name == "ruz-usb":
            import pytest
            from host import Host
            from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster, patch_ports
            M.CommonDriverManager.zoru = Host(logger=RecordingLogger())
            self.fake = FakeRuzUsbMaster(ports=4, devices={1: FakeDevice()})
            self.mp = pytest.MonkeyPatch()
            patch_ports(self.mp, [self.fake.listing()])
            self.base = K.RuzUsbSerialBaseDriver()
            self.master = self.base.connect(self.fake.device, {"timeout": 0.5, "activatePorts": "off",
                                                               "eventCollectionSize": 0, "eventCheckPeriod": 0.1})
            self.master.minEventcheckTime = 0.05
        elif self.name == "ruz-ip":
            from peers.ruz_master import FakeRuzMaster
            from ruz_eth_support import HostObject, LOOPBACK
            M.CommonDriverManager.zoru = HostObject(RecordingLogger(11))
            from peers.balluff_web import FakeBalluffWeb
            self.fm = FakeRuzMaster(A, ports=4).start()
            # the master's web server, which the base driver never asked before the fork
            self.web = FakeBalluffWeb(2016, host=A, port=80).__enter__()
            self.base = K.RuzIpBaseDriver(None, {"interfaces": [dict(LOOPBACK)], "timeout": 0.5})
            self.master = self.base.connect(A, {"RUZ-IP": {"eventCollectionSize": 0, "eventCheckPeriod": 0.1}})
        elif self.name == "ifm-usb":
            import pytest
            import serial.tools.list_ports
            from host import Host
            from peers.ifm_master import DI, IOLINK, Device, IfmModel, Port, UsbIfmMaster
            from test_ifm_usb import port_info
            M.CommonDriverManager.zoru = Host(logger=RecordingLogger())
            self.ifm = UsbIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)])).__enter__()
            self.mp = pytest.MonkeyPatch()
            self.mp.setattr(serial.tools.list_ports, "comports", lambda *a, **k: [port_info(self.ifm.device)])
            self.base = K.IfmUsbSerialBaseDriver()
            self.master = self.base.connect(self.ifm.device, {"timeout": 0.3})
        elif self.name == "ifm-ip":
            from host import Host
            from peers.ifm_master import DI, IOLINK, Device, HttpIfmMaster, IfmModel, Port
            M.CommonDriverManager.zoru = Host(logger=RecordingLogger())
            self.ifm = HttpIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)])).__enter__()
            self.base = K.IfmIpBaseDriver(None, {"interfaces": "127.0.0.1", "httpTimeout": 2.0})
            self.master = self.base.connect(self.ifm.address)
        elif self.name == "balluff":
            from balluff_support import standin_base
            from peers.balluff_web import FakeBalluffWeb
            from ruz_eth_support import HostObject
            from ruz_fake import FakeTime
            M.CommonDriverManager.zoru = HostObject(RecordingLogger())
            K.time = FakeTime()  # the port activation's settling pauses are not waited out
            self.web = FakeBalluffWeb(2016).__enter__()
            self.base = standin_base()
            K.RuzCommDriver.__init__(self.base)  # the event state a real base driver has
            self.base.eventOrder = {}
            self.base.__dict__.update(minEventcheckTime=1.0, _lastEventCheckTime=time.time(), _eventCheckDisabled=0,
                                      _pdUnknownStreams={})
            self.master = K.BalluffMasterDriver(self.base, self.web.address,
                                                {"eventCollectionSize": 0, "eventCheckPeriod": 0.1}, True)
        return self

    def trigger(self):
        if self.name == "sim":
            from orvelle.base._Kestrine import Kestrine as D
            self.master.triggerEvent(1, 0x1800, D.EventType.WARNING, D.EventMode.APPEARED)
        elif self.name == "ruz-usb":
            self.fake.queue_event(1, 0x1800)
        elif self.name == "balluff":
            from peers.ruz_master import event_telegram
            self.base._processEvent(event_telegram(1, 0x1800, 0xC0, 0x30), self.web.address)
        else:
            from peers.ruz_master import event_telegram
            sent = []

            def once(req):
                if sent:
                    return []
                sent.append(req)
                return [event_telegram(1, 0x1800)]
            self.fm.before = once
            self.base._lastEventCheckTime = 0  # the next tick polls
            self.base.lastConnTime[A] = 0

    def close(self):
        if self.name == "balluff":
            from balluff_support import close_base, remove_master
            remove_master(self.master)
            close_base(self.base)
            self.web.__exit__(None, None, None)
            return
        try:
            self.base.close()
        finally:
            if self.fake is not None:
                self.fake.close()
                self.mp.undo()
            if self.fm is not None:
                self.fm.stop()
                self.web.__exit__(None, None, None)
            if self.name == "ifm-usb":
                self.ifm.__exit__(None, None, None)
                self.mp.undo()
            if self.name == "ifm-ip":
                self.ifm.__exit__(None, None, None)

    def requests(self):
        """How many requests the master's peer has had so far (the simulation has none)."""
        if self.name == "ruz-usb":
            return len(self.fake.requests)
        if self.name == "ruz-ip":
            return len(self.fm.received) + len(self.web.requests)
        if self.name == "balluff":
            return len(self.web.requests)
        if self.name in ("ifm-ip", "ifm-usb"):
            return len(self.ifm.model.requests)
        return 0

    def standin_requests(self):
        """The Balluff base driver's RUZ side is a stand-in in this process: what it was asked."""
        return len(self.base.telegrams) if self.name == "balluff" else 0


# --- the scenarios ---------------------------------------------------------------------------------

def callback(kind, end):
    from event_doubles import EventZoru
    k = Kind(kind).open()
    pids = []
    forked = threading.Event()
    parent = os.getpid()
    try:
        def on_event(*args):
            if os.getpid() != parent or forked.is_set():
                return
            pid = os.fork()
            if pid == 0:
                if end == "exit":
                    sys.exit(0)
                return  # the child's code ends with the callback
            pids.append(pid)
            forked.set()

        k.master.setEventCallback(None, on_event, EventZoru())
        k.trigger()
        if not forked.wait(20):
            raise AssertionError("no event came")
        status = wait_child(pids[0])
    finally:
        if os.getpid() == parent:
            k.close()
    print(json.dumps({"status": status}))


def held(kind):
    k = Kind(kind).open()
    parent = os.getpid()
    pipe = Pipe()
    taken, release = threading.Event(), threading.Event()

    def hold():
        with k.master._threadLock:
            taken.set()
            release.wait()
    holder = threading.Thread(target=hold)
    holder.start()
    taken.wait()
    pid = os.fork()
    if pid == 0:
        try:
            pipe.tell({op: outcome(getattr(k.master, op)) for op in ("readEvent", "getPortModes")})
        finally:
            k.base.close()
            pipe.tell("closed")
        os._exit(0)
    release.set()
    holder.join()
    try:
        status = wait_child(pid)
        report = pipe.read()
        report_info = k.master.getMasterInfo() is not None  # the parent's master goes on
    finally:
        k.close()
    print(json.dumps({"status": status, "child": report, "parent": report_info}))


def usb_reopen(kind, how):
    """how: "held" (the parent's master holds the device at the fork) or "opening" (the parent's
    connect is opening the device's port at the fork)."""
    import serial
    assert kind == "ruz-usb"
    k = Kind(kind).open()
    pipe = Pipe()
    go_r, go_w = os.pipe()
    connecting = None
    if how == "opening":
        k.base.close()
        k.base = K.RuzUsbSerialBaseDriver()
        real, entered, go_on = serial.Serial, threading.Event(), threading.Event()

        def slow_serial(*args, **kw):
            entered.set()
            go_on.wait()
            return real(*args, **kw)
        serial.Serial = slow_serial
        connecting = threading.Thread(target=lambda: k.base.connect(k.fake.device, {"timeout": 0.5,
                                                                                    "activatePorts": "off"}))
        connecting.start()
        entered.wait()
    pid = os.fork()
    if pid == 0:
        if connecting is not None:
            serial.Serial = real
        os.read(go_r, 1)  # the parent has closed its driver and handed the fake over
        fake = k.fake
        fake._stop = threading.Event()
        fake._lock = threading.Lock()
        fake._thread = threading.Thread(target=fake._serve, daemon=True)
        fake._streamer = threading.Thread(target=fake._stream, daemon=True)
        fake._thread.start()
        fake._streamer.start()
        try:
            base = K.RuzUsbSerialBaseDriver()
            try:
                def own():
                    m = base.connect(fake.device, {"timeout": 0.5, "activatePorts": "off"})
                    assert m.getMasterInfo()
                pipe.tell(outcome(own))
            finally:
                base.close()
        finally:
            fake._end_threads()
        os._exit(0)
    try:
        if connecting is not None:
            go_on.set()
            connecting.join()
            serial.Serial = real
        k.base.close()
        k.fake._end_threads()  # its descriptors stay open for the child
        os.write(go_w, b"1")
        status = wait_child(pid)
        report = pipe.read()
    finally:
        k.fake.close()
        k.mp.undo()
    print(json.dumps({"status": status, "child": report}))


def fd_target(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        return None  # closed


def files(directory):
    import io
    from sim_doubles import HostMain
    M.CommonDriverManager.zoru = HostMain()
    parent = os.getpid()
    real_open = io.open

    class Touchy:
        """A stream file that, in a child, cannot tell whether it is closed."""

        def __init__(self, f):
            self._f = f

        def __getattr__(self, name):
            return getattr(self._f, name)

        @property
        def closed(self):
            if os.getpid() != parent:
                raise OSError("cannot tell")
            return self._f.closed

    def touchy_open(path, *args, **kw):
        f = real_open(path, *args, **kw)
        return Touchy(f) if str(path).endswith("touchy.tsv") else f

    io.open = touchy_open
    base = K.SimBaseDriver(None, {"initMaster": ""})
    pipe = Pipe()
    try:
        masters = []
        for i, name in enumerate(["touchy"] + ["s%d" % i for i in range(5)]):
            m = base.createSimMasterDriver("sim%d" % i, 4)
            m.connect()
            m.streamProcessDataStart(1, os.path.join(directory, name + ".tsv"), 10, timedSampling=False)
            masters.append(m)
        pid = os.fork()
        if pid == 0:
            pipe.tell([fd_target(m._pdFile.fileno()) for m in masters[1:]])
            os._exit(0)
        status = wait_child(pid)
        report = pipe.read()
    finally:
        base.close()
        io.open = real_open
    print(json.dumps({"status": status, "child": report}))


def http(kind):
    assert kind == "balluff"
    from balluff_support import close_base, standin_base
    from framework_doubles import RecordingLogger
    from peers.balluff_web import FakeBalluffWeb
    from ruz_eth_support import HostObject
    M.CommonDriverManager.zoru = HostObject(RecordingLogger())
    pipe = Pipe()
    with FakeBalluffWeb(2016) as web:
        base = standin_base()
        try:
            base.initHttp(2)
            first = base.getHttp(web.address + "/")
            socks = [c.sock for p in base._http.pools._container.values() for c in p.pool.queue if c and c.sock]
            fds = [s.fileno() for s in socks]
            pid = os.fork()
            if pid == 0:
                pipe.tell({"targets": [fd_target(fd) for fd in fds], "filenos": [s.fileno() for s in socks]})
                os._exit(0)
            status = wait_child(pid)
            report = pipe.read()
            again = base.getHttp(web.address + "/") == first  # the parent's connection goes on
            kept = [s.fileno() for s in socks] == fds and all(fd_target(fd) for fd in fds)
        finally:
            close_base(base)
    print(json.dumps({"status": status, "child": report, "sockets": len(fds), "again": again, "kept": kept}))


# --- the fork hunt: every public method of every inherited object --------------------------------

def hunt_args(fn, kind_name, address):
    """Arguments for a call of `fn` from the names of its parameters: values a caller would pass,
    so that the call gets as far as the library lets it."""
    import inspect
    values = {
        "port": 1, "ports": [1], "stat": None, "index": 0x10, "subIdx": 0, "code": 0x1800, "vid": 0x123,
        "did": 0x456, "pdOut": b"\x00", "pdIn": b"\x00", "options": {}, "newoptions": {}, "data": b"\x00",
        "target": address, "cmd": "", "optionslist": [{}], "address": address, "addr": address, "size": 1,
        "inspLevel": 0, "event": 0x1800, "events": [], "finish": True, "chksum": 0, "indexList": [0x10],
        "dsdata": b"", "ds0": b"", "pdLen": 1, "drvs": [], "drv": None, "simdrv": None, "password": "x",
        "user": "x", "mode": 0, "cycleTime": 0, "page": "/", "val": 0, "pdValid": True, "obj": None,
        "numPorts": 4, "evtype": 0, "body": b"", "headers": {}, "zoru": None, "master": None, "text": "x",
        "callback": None, "source": None,
    }
    try:
        params = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return ()
    args = []
    for p in params:
        if p.name == "self" or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) or p.default is not p.empty:
            continue
        args.append(values.get(p.name))
    return tuple(args)


LAST = ("disconnect", "reconnect", "close")  # after every other call of the object


def public_methods(obj):
    import inspect
    names = []
    for name in dir(obj):
        if name.startswith("_"):
            continue
        try:
            fn = getattr(obj, name)
        except Exception:  # noqa: BLE001 - a property that reads the peer is a call as well
            continue
        if callable(fn) and not inspect.isclass(fn):
            names.append(name)
    return sorted(names, key=lambda n: (n in LAST, LAST.index(n) if n in LAST else 0, n))


def hunt(kind):
    """The child calls every public method of the inherited base driver, master, master commands
    and device driver; before each call it tells the parent which one comes, so that the parent
    counts the requests its peer gets during each call."""
    import signal
    from host import Host
    k = Kind(kind).open()
    address = getattr(k.master, "address", None)
    objects = [("master", k.master), ("commands", getattr(k.master, "commands", None)), ("base", k.base)]
    try:
        dev = k.master.getDriverType()(k.master, 1, Host())
        objects.insert(0, ("device", dev))
    except Exception as e:  # noqa: BLE001 - a kind without a plain device driver
        print("no device driver: %r" % (e,), file=sys.stderr)
    objects = [(n, o) for n, o in objects if o is not None]
    pipe = Pipe()
    go_r, go_w = os.pipe()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        def late(*_):
            raise TimeoutError("call did not end")
        signal.signal(signal.SIGALRM, late)
        try:
            for label, obj in objects:
                for name in public_methods(obj):
                    fn = getattr(obj, name)
                    pipe.tell({"call": "%s.%s" % (label, name)})
                    os.read(go_r, 1)  # the parent has counted
                    asked = k.standin_requests()
                    signal.alarm(10)
                    try:
                        got = outcome(lambda: fn(*hunt_args(fn, kind, address)))
                    finally:
                        signal.alarm(0)
                    pipe.tell({"outcome": got, "standin": k.standin_requests() - asked})
        finally:
            pipe.tell({"call": None})
            os._exit(0)
    calls, current, before = {}, None, k.requests()
    reader = os.fdopen(pipe.r, "rb")
    os.close(pipe.w)
    try:
        for line in reader:
            msg = json.loads(line)
            if "outcome" in msg:
                calls[current].update(outcome=msg["outcome"], standin=msg["standin"])
                continue
            time.sleep(0.05 if kind != "sim" else 0)  # what the last call sent has come in by now
            now = k.requests()
            if current is not None:
                calls[current]["requests"] = now - before
            before, current = now, msg["call"]
            if current is None:
                break
            calls[current] = {}
            os.write(go_w, b"1")
        status = wait_child(pid)
        report_info = k.master.getMasterInfo() is not None  # the parent's master goes on
    finally:
        if os.getpid() == parent:
            k.close()
    print(json.dumps({"status": status, "calls": calls, "parent": report_info}))


def peer_calls(k):
    """Calls of a child on the inherited objects of kind `k` that would talk to a peer."""
    m, b = k.master, k.base
    if k.name == "sim":
        return {"createSimMasterDriver": lambda: b.createSimMasterDriver("sim2", 4)}
    if k.name == "balluff":
        return {"getMasterWebServerInfo": m.getMasterWebServerInfo, "getStatus": m.commands.getStatus,
                "getLog": m.commands.getLog, "reboot": lambda: m.commands.reboot("admin", "secret")}
    calls = {"getMasterInfo": m.getMasterInfo, "getPortModes": m.getPortModes,
             "read": lambda: m.read(1, 0x10, 0, None), "write": lambda: m.write(1, 0x10, 0, b"\x01", None),
             }
    if k.name in ("ruz-ip", "ifm-ip"):  # the USB base drivers ask no master
        calls.update(baseGetMasterInfo=lambda: b.getMasterInfo(m.address, None), discover=lambda: b.discover(m.address))
    if k.name == "ruz-ip":  # a base driver that never made its web pool before the fork
        calls.update(initHttp=b.initHttp, getHttp=lambda: b.getHttp(m.address + "/"),
                     postHttp=lambda: b.postHttp(m.address + "/reset", b"", {}))
    return calls


def refuse(kind):
    """The child makes each call of peer_calls(); the parent counts what its peer got meanwhile."""
    k = Kind(kind).open()
    pipe = Pipe()
    parent = os.getpid()
    try:
        calls = peer_calls(k)
        before = k.requests()
        pid = os.fork()
        if pid == 0:
            try:
                pipe.tell({name: outcome(call) for name, call in calls.items()})
            finally:
                os._exit(0)
        status = wait_child(pid)
        time.sleep(0.1)  # what the child sent has come in by now
        report = {"status": status, "child": pipe.read(), "requests": k.requests() - before}
        report["parent"] = k.master.getMasterInfo() is not None  # the parent's master goes on
    finally:
        if os.getpid() == parent:
            k.close()
    print(json.dumps(report))


def stopping(kind):
    k = Kind(kind).open()
    pipe = Pipe()
    parent = os.getpid()
    pids = []
    m = k.master
    m.streamProcessDataStart(1, None, 50, timedSampling=False)
    real = m.enableEventChecking

    def fork_then_enable(*args, **kw):
        # the stop's last step: its timer ended, its mark still set
        if not pids:
            pid = os.fork()
            if pid == 0:
                try:
                    pipe.tell(outcome(m.streamProcessDataStop))
                finally:
                    os._exit(0)
            pids.append(pid)
        return real(*args, **kw)
    m.enableEventChecking = fork_then_enable
    try:
        if kind == "balluff":
            from balluff_support import remove_master
            remove_master(m)
        else:
            m.disconnect()
        status = wait_child(pids[0])
    finally:
        if os.getpid() == parent:
            k.close()
    print(json.dumps({"status": status, "child": pipe.read()}))


def device_fds(path, besides=()):
    """This process's descriptors that lead to `path`, but those in `besides`."""
    fds = []
    for name in os.listdir("/proc/self/fd"):
        if int(name) not in besides and fd_target(int(name)) == path:
            fds.append(int(name))
    return fds


def socket_fds(udp, port):
    """This process's descriptors of UDP sockets bound to `port` (udp) or TCP sockets connected
    to it."""
    import socket
    kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
    fds = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if not (fd_target(fd) or "").startswith("socket:"):
            continue
        try:
            s = socket.fromfd(fd, socket.AF_INET, kind)
        except OSError:
            continue
        try:
            if s.type == kind and (s.getsockname() if udp else s.getpeername())[1] == port:
                fds.append(fd)
        except OSError:
            pass
        finally:
            s.close()
    return fds


def opening(kind, where=None):
    """A thread of the parent opens a master's serial port ("ruz-usb", "ifm-usb"; held inside
    pyserial's open at `where`), the RUZ Ethernet base driver's UDP socket ("ruz-ip"; held right
    after its bind, or inside the making of the socket: "socket") or a new HTTP connection to an
    ifm master ("ifm-ip"; held right after the connect, inside the making of the socket: "socket",
    or of the socket that takes its descriptor over, the host's socket class being of another
    layout: "rewrap") while the main thread forks. Once
    the parent's open has completed, the child reports its descriptors of the port, bound to the
    host port or connected to the master: none may be left. A fork may wait for an open to end:
    the opener is let go by an at-fork hook of ours, which runs before the module's (hooks
    registered later run first)."""
    import threading
    entered, go_on, forked = threading.Event(), threading.Event(), threading.Event()
    parent = os.getpid()
    pipe = Pipe()
    settled_r, settled_w = os.pipe()
    undo = []
    k = None
    pid = None
    os.register_at_fork(before=go_on.set)

    def hold():
        if threading.current_thread() is opener:
            entered.set()
            go_on.wait()
    try:
        if kind == "ruz-ip":
            import socket
            import types
            from framework_doubles import RecordingLogger
            from ruz_eth_support import HostObject, LOOPBACK
            M.CommonDriverManager.zoru = HostObject(RecordingLogger(11))

            class Slow(socket.socket):
                def __init__(self, *args, **kw):
                    super().__init__(*args, **kw)
                    if where == "socket":
                        hold()

                def bind(self, at):
                    super().bind(at)
                    if where is None:
                        hold()
            fake_mod = types.SimpleNamespace(**{n: getattr(socket, n) for n in dir(socket) if not n.startswith("__")})
            fake_mod.socket = Slow
            K.socket = fake_mod
            undo.append(lambda: setattr(K, "socket", socket))
            made = {}
            opener = threading.Thread(target=lambda: made.setdefault("base", K.RuzIpBaseDriver(
                None, {"interfaces": [dict(LOOPBACK)], "timeout": 0.5})))
            probe = lambda: socket_fds(True, 2000)  # noqa: E731
        elif kind == "ifm-ip":
            import socket
            k = Kind(kind).open()
            k.base._http.clear()  # the next request connects anew
            real_connect, real_init = socket.socket.connect, socket.socket.__init__
            made_in_opener = []

            def slow_connect(self, at):
                real_connect(self, at)
                if where is None:
                    hold()

            def slow_init(self, *args, **kw):
                real_init(self, *args, **kw)
                if threading.current_thread() is opener:
                    made_in_opener.append(None)
                    if where == ("socket", "rewrap")[min(len(made_in_opener), 2) - 1]:
                        hold()
            socket.socket.connect, socket.socket.__init__ = slow_connect, slow_init
            undo.append(lambda: setattr(socket.socket, "connect", real_connect))
            undo.append(lambda: setattr(socket.socket, "__init__", real_init))
            if where == "rewrap":
                # a host's socket class of another layout: a socket of the pool's class takes its
                # descriptor over (one of the same layout becomes one of that class in place)
                class Wide(socket.socket):
                    pass
                real_cls = socket.socket
                socket.socket = Wide
                undo.insert(0, lambda: setattr(socket, "socket", real_cls))
            made = {}
            opener = threading.Thread(target=lambda: made.setdefault("info", k.master.getMasterInfo()))
            port = int(k.ifm.address.rsplit(":", 1)[1])
            probe = lambda: socket_fds(False, port)  # noqa: E731
        else:
            import serial
            k = Kind(kind).open()
            k.base.close()
            device = k.fake.device if kind == "ruz-usb" else k.ifm.device
            besides = (k.fake.slave_fd, k.fake.master_fd) if kind == "ruz-usb" else (k.ifm.slave, k.ifm.fd)
            probe = lambda: device_fds(device, besides)  # noqa: E731
            if where in (None, "configure"):
                cls = serial.Serial
                real = cls._reconfigure_port

                def slow(self, *args, **kw):
                    hold()
                    return real(self, *args, **kw)
                cls._reconfigure_port = slow
                undo.append(lambda: setattr(cls, "_reconfigure_port", real))
            else:
                real_open = os.open

                def slow_open(*args, **kw):
                    fd = real_open(*args, **kw)
                    if threading.current_thread() is opener and fd_target(fd) == device:
                        if where == "os-open-self":
                            nonlocal pid
                            ended_r, ended_w = os.pipe()
                            pid = os.fork()
                            if pid:
                                # the child's open goes on with the device's settings and input:
                                # the parent's open follows once the child has ended
                                os.close(ended_w)
                                os.read(ended_r, 1)
                                os.close(ended_r)
                            entered.set()
                        elif where == "os-open-stuck":  # let go only once the fork is done
                            entered.set()
                            forked.wait()
                        else:
                            entered.set()
                            go_on.wait()
                    return fd
                os.open = slow_open
                undo.append(lambda: setattr(os, "open", real_open))
            k.base = (K.RuzUsbSerialBaseDriver if kind == "ruz-usb" else K.IfmUsbSerialBaseDriver)()
            options = {"timeout": 0.5, "activatePorts": "off"} if kind == "ruz-usb" else {"timeout": 0.3}
            made = {}

            def connect():
                try:
                    made["master"] = k.base.connect(device, options)
                except BaseException:
                    if os.getpid() == parent:
                        raise
                finally:
                    if os.getpid() != parent:  # the child of the opening thread, its open ended
                        try:
                            pipe.tell(probe())
                        finally:
                            os._exit(0)
            opener = threading.Thread(target=connect)
        opener.start()
        if not entered.wait(20):
            raise AssertionError("the open did not start")
        if pid is None:
            pid = os.fork()
        if pid == 0:
            try:
                os.read(settled_r, 1)
                pipe.tell(probe())
            finally:
                os._exit(0)
        go_on.set()
        forked.set()
        opener.join()
        os.write(settled_w, b".")
        status = wait_child(pid)
        report = {"status": status, "child": pipe.read(), "made": sorted(made)}
    finally:
        if os.getpid() == parent:
            go_on.set()
            forked.set()
            for u in undo:
                u()
            if kind == "ruz-ip":
                if made.get("base") is not None:
                    made["base"].close()
            elif k is not None:
                k.close()
    print(json.dumps(report))


def closing(kind, where=None):
    """A thread of the parent closes a master's serial port ("ruz-usb", "ifm-usb": its
    disconnect), the RUZ Ethernet base driver's UDP socket ("ruz-ip": the base driver's close) or an
    ifm master's kept-alive web connection ("ifm-ip": the base driver's close)
    while the main thread forks. The close is held where the descriptors have left the object that
    held them and are not closed yet (a port's close takes them out and closes them without the
    GIL; a socket's close forgets its number, then closes it without the GIL). Once the parent's
    close has ended, the child reports which of those descriptors it still holds: none may be
    left. A fork may wait for a close to end: the closer is let go by an at-fork hook of ours,
    which runs before the module's (hooks registered later run first); with `where` "stuck" only
    once the fork is done."""
    entered, go_on, forked = threading.Event(), threading.Event(), threading.Event()
    parent = os.getpid()
    pipe = Pipe()
    settled_r, settled_w = os.pipe()
    undo = []
    k = None
    made = {}
    held = {}  # descriptor -> where it leads, as the closing object held them
    os.register_at_fork(before=go_on.set)

    def hold():
        if threading.current_thread() is closer:
            entered.set()
            (forked if where == "stuck" else go_on).wait()
    try:
        if kind == "ruz-ip":
            import socket
            import types
            from framework_doubles import RecordingLogger
            from peers.ruz_master import FakeRuzMaster
            from ruz_eth_support import HostObject, LOOPBACK
            M.CommonDriverManager.zoru = HostObject(RecordingLogger(11))

            class Slow(socket.socket):
                def _real_close(self, *args):
                    # as the socket's own close: the object forgets the number, then it is closed
                    fd = self.detach()
                    hold()
                    os.close(fd)
            fake_mod = types.SimpleNamespace(**{n: getattr(socket, n) for n in dir(socket) if not n.startswith("__")})
            fake_mod.socket = Slow
            K.socket = fake_mod
            undo.append(lambda: setattr(K, "socket", socket))
            fm = FakeRuzMaster(A, ports=4).start()
            undo.append(fm.stop)
            base = made["base"] = K.RuzIpBaseDriver(None, {"interfaces": [dict(LOOPBACK)], "timeout": 0.5})
            base.connect(A, {"RUZ-IP": {"eventCollectionSize": 0}})
            fd = base._udp.fileno()
            held[fd] = fd_target(fd)
            closer = threading.Thread(target=base.close)
        elif kind == "ifm-ip":
            import socket
            k = Kind(kind).open()
            real_close = socket.socket._real_close

            def slow_close(self, *args):
                # as the socket's own close: the object forgets the number, then it is closed
                if threading.current_thread() is not closer:
                    return real_close(self, *args)
                fd = self.detach()
                hold()
                os.close(fd)
            socket.socket._real_close = slow_close
            undo.append(lambda: setattr(socket.socket, "_real_close", real_close))
            pool = k.base._http.connection_from_url("http://%s/" % k.ifm.address)
            for conn in list(pool.pool.queue):
                if conn is not None and conn.sock is not None:
                    held[conn.sock.fileno()] = fd_target(conn.sock.fileno())
            closer = threading.Thread(target=k.base.close)
        else:
            import serial
            k = Kind(kind).open()
            port = k.master.handle
            for name in ("fd", "pipe_abort_read_r", "pipe_abort_read_w", "pipe_abort_write_r", "pipe_abort_write_w"):
                fd = getattr(port, name)
                held[fd] = fd_target(fd)
            cls = serial.Serial
            had_own = "__setattr__" in cls.__dict__

            def slow_setattr(self, name, value):
                object.__setattr__(self, name, value)
                # the last step of taking the descriptors out: all are out, none is closed
                if name == "is_open" and value is False and self.fd is None:
                    hold()
            cls.__setattr__ = slow_setattr
            undo.append(lambda: setattr(cls, "__setattr__", object.__setattr__) if had_own else
                        delattr(cls, "__setattr__"))
            closer = threading.Thread(target=k.master.disconnect)

        def probe():
            return sorted(fd for fd, target in held.items() if fd_target(fd) == target)
        closer.start()
        if not entered.wait(20):
            raise AssertionError("the close did not start")
        pid = os.fork()
        if pid == 0:
            try:
                os.read(settled_r, 1)
                pipe.tell(probe())
            finally:
                os._exit(0)
        go_on.set()
        forked.set()
        closer.join()
        os.write(settled_w, b".")
        status = wait_child(pid)
        report = {"status": status, "child": pipe.read(), "held": len(held), "parent": probe()}
    finally:
        if os.getpid() == parent:
            go_on.set()
            forked.set()
            for u in reversed(undo):
                u()
            if k is not None:
                k.close()
    print(json.dumps(report))


if __name__ == "__main__":
    scenario, kind = sys.argv[1], sys.argv[2]
    if scenario == "callback":
        callback(kind, sys.argv[3])
    elif scenario == "held":
        held(kind)
    elif scenario == "usb-reopen":
        usb_reopen(kind, sys.argv[3])
    elif scenario == "files":
        files(kind)
    elif scenario == "http":
        http(kind)
    elif scenario == "refuse":
        refuse(kind)
    elif scenario == "opening":
        opening(kind, *sys.argv[3:])
    elif scenario == "closing":
        closing(kind, *sys.argv[3:])
    elif scenario == "stopping":
        stopping(kind)
    elif scenario == "hunt":
        hunt(kind)
