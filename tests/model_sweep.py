"""Random sequences of the public calls from two or three threads at once, on every master kind,
with the registry checked against what the masters and devices say after each round.

Run as a script, in a process of its own (tests/test_model_sweep.py starts it):

    python model_sweep.py KIND SEED TRIALS [ROUNDS]

KIND is a master kind with a fake peer, as in interrupt_sweep.py (whose kinds and peers this
reuses). Each trial is one sequence of ROUNDS rounds on a fresh base driver and connected master.
In a round two or three threads start together, each with one or two calls drawn by the seed:
master connect, disconnect (forced or not), device connect and disconnect (two driver objects per
port, so that a port can be held by one of them and asked of the other), a read, stream start and
stop (where the kind streams), the base driver's close and the registry's removal of the master
(forced or not). The peer answers each request after 0 to 30 ms, as drawn for the round. Each
base driver has a second master on a peer of its own. The event callback of each master (fed
events through the master's own readEvent) acts while the threads run, as drawn for the round for
each: on the other master (a connect, a forced disconnect, a forced registry removal or a device
connect) or on its own master and base driver (a connect, a disconnect forced or not, a forced
registry removal, the simulated base driver's removal of the master, a connect, disconnect or read
of a device, a read, the base driver's close, the registry's forced removal of the kind); the
devices the callbacks use are on ports that no thread names. The ifm masters have no events: no
callback there. Once the threads have joined:

- every call returned or raised one of the library's own errors (the Marrowby exception tree):
  a KeyError from the registry's tables, an AttributeError, an OSError of the wire is a fault;
- no call hung (30 s);
- the registry and the objects agree: the master counts as connected exactly when the registry
  holds it as the address's active master; a connected master is the registered one; a port entry
  is a connected device driver of that master; a connected device driver holds its port's entry;
  a master that is not connected does not stream; after the base driver's close nothing of the
  address is registered and nothing is connected;
- when no master streams no stream timer runs and no stream file is open, and after a close no
  timer thread of the modules is left (each may take 5 s to end);
- every master object (of either address) that the registry does not list as its address's active
  master is disconnected and runs no timer; a callback's call, like the threads', ends with a
  result or the library's own error;
- a callback's call that is refused (by the lock rules, or as a master or device that is not
  connected) changed nothing: the registry's entries of both addresses, both masters' connected()
  and timers, the port entries, the devices and the streams are, right after the refusal, what
  the callback saw just before the call. A part that a thread's call or the other callback's call
  running at the same moment may have changed is left out of that comparison (a call on a master
  or its base driver may change any part, a device's call its port, that port's devices and the
  stream, a stream's call the stream, a read nothing).

A trial ends at its first fault (with the rounds that led to it) or after ROUNDS rounds; between
rounds a closed base driver is mostly made again, a master removed from the registry always
(the registry lets a removed master connect again outside its tables, where no close reaches it:
the calls never connect a removed master). The last step of every trial is a close, with the
same checks. The script prints one line "REPORT <json>": the trials run, the rounds and calls
made, the callbacks' calls (by master and target), how many of them were refused and checked (by
refusal, and how many with some parts left out), and every fault with its trial, round and calls;
the same seed draws the same calls (what the threads meet depends on timing).
"""

import collections
import json
import os
import random
import sys
import tempfile
import threading
import time
import traceback

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [TESTS]

import interrupt_sweep as sweep  # noqa: E402 - after the path

ROUNDS = 30
PORTS = (0, 1)
DELAYS = (0, 0, 0.005, 0.03)   # the peer's answer delay in a round, in seconds
HANG = 30.0                    # a call not ended by then is a fault of its own
SETTLE = 5.0                   # what a timer thread may take to end


class SimKind(sweep.Sim):
    """The simulated master, its devices made the way a host makes them."""

    def connect(self, base):
        if base.isSimMasterDriver(self.address):
            base.removeSimMasterDriver(self.address, True)
        master = base.createSimMasterDriver(self.address, 4)
        master.connect()
        return master


# The second master of each kind, on a peer of its own: master m's event callback acts on it.
OTHER = {"ruz_eth": "127.0.0.3", "balluff": "127.0.0.3"}


def start_other(kind_name, kind):
    """Starts the peer of the other master; returns its address."""
    import types
    import serial.tools.list_ports
    if kind_name == "sim":
        return "other"
    if kind_name in ("ruz_eth", "balluff"):
        from peers.ruz_master import Device, FakeRuzMaster
        devices = {p: Device(params={(24, 0): kind.tag(p)}) for p in range(4)}
        kind.other_fake = FakeRuzMaster(OTHER[kind_name], ports=4, devices=devices, vendorId=kind.vendorId).start()
        if kind_name == "balluff":
            from peers.balluff_web import FakeBalluffWeb
            kind.other_fake.deviceId = 5328962
            kind.other_web = FakeBalluffWeb(2016, host=OTHER[kind_name], port=80).start()
        return OTHER[kind_name]
    if kind_name == "ruz_usb":
        from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster
        kind.other_fake = FakeRuzUsbMaster(ports=4, devices={p: FakeDevice() for p in range(4)}, serial="RUZ0002")
        listed = [kind.fake.listing(), kind.other_fake.listing()]
        serial.tools.list_ports.comports = lambda *a, **k: list(listed)
        return kind.other_fake.device
    if kind_name == "ifm_ip":
        from peers.ifm_master import IOLINK, Device, HttpIfmMaster, IfmModel, Port
        kind.other_fake = HttpIfmMaster(IfmModel([Port(IOLINK, Device()) for _ in range(4)])).start()
        return kind.other_fake.address
    if kind_name == "ifm_usb":
        from peers.ifm_master import IOLINK, Device, IfmModel, Port, UsbIfmMaster
        kind.other_fake = UsbIfmMaster(IfmModel([Port(IOLINK, Device()) for _ in range(4)])).start()
        first = serial.tools.list_ports.comports()[0]
        info = types.SimpleNamespace(**dict(vars(first), device=kind.other_fake.device,
                                            name=kind.other_fake.device.rsplit("/", 1)[-1], serial_number="D4E5F6"))
        serial.tools.list_ports.comports = lambda *a, **k: [first, info]
        return kind.other_fake.device
    raise ValueError(kind_name)


def stop_other(kind):
    for name, end in (("other_fake", ("stop", "close")), ("other_web", ("stop",))):
        peer = getattr(kind, name, None)
        for method in end:
            if peer is not None and hasattr(peer, method):
                try:
                    getattr(peer, method)()
                except Exception:
                    pass
                break


def connect_other(kind_name, kind, base, address):
    """The other master of `base`, connected (a new object when the registry no longer has it)."""
    if kind_name == "sim":
        if base.isSimMasterDriver(address):
            base.removeSimMasterDriver(address, True)
        master = base.createSimMasterDriver(address, 4)
        master.connect()
        return master
    options = CONNECT_OPTIONS.get(kind_name)
    if kind_name == "ruz_usb":
        options = dict(options, timeout=0.3)
    return base.connect(address, options) if options else base.connect(address)


# The events a callback of master m is called for: fed to its event tick through the master's own
# readEvent (looked up on the object), so every kind gets them whatever its peer can send.
def feed_events(master, queue):
    real_read, real_available = master.readEvent, master.getStatusEventAvailable
    # imported here: the sweep imports the module only once its namespace is made
    from orvelle.base._Kestrine import Kestrine
    ET, EM, ES = Kestrine.EventType, Kestrine.EventMode, Kestrine.EventSource

    def readEvent(*args, **kw):
        if queue:
            queue.popleft()
            return 0, (0x1800, ET.WARNING, EM.SINGLE_SHOT, ES.DEVICE, 1, time.time())
        return real_read(*args, **kw)

    def getStatusEventAvailable(*args, **kw):
        if queue:
            return [True] + [False] * 3
        return real_available(*args, **kw)
    master.readEvent = readEvent
    master.getStatusEventAvailable = getStatusEventAvailable


KINDS = dict(sweep.KINDS, sim=SimKind)
STREAMS = {"sim", "ruz_eth", "balluff", "ruz_usb"}
# the options of a master's own connect, as the sweep's first connect passed them
CONNECT_OPTIONS = {"ruz_usb": {"timeout": sweep.TIMEOUT, "receiveRetries": 2, "eventCollectionSize": 0,
                               "activatePorts": "off"},
                   "ifm_usb": {"timeout": sweep.USB_READ, "receiveRetries": 2}}


def make_device(kind_name, kind, base, master, port):
    from host import Host
    if kind_name == "sim":
        d = kind.HostDevice(kind.logger)
        return d.useDriver(K.Sim(master, port, d, base))
    cls = {"ruz_eth": K.RuzIp, "balluff": K.RuzIp, "ruz_usb": K.RuzUsbSerial, "ifm_ip": K.IfmIp,
           "ifm_usb": K.IfmUsbSerial}[kind_name]
    return cls(master, port, Host())


def draw_ops(rng, kind_name):
    """The calls of one thread in a round: names with every choice already drawn."""
    names = ["connect", "disconnect", "disconnect_forced", "device_connect", "device_connect", "device_disconnect",
             "device_disconnect", "read", "close", "remove"]
    if kind_name in STREAMS:
        names += ["stream_start", "stream_start", "stream_stop"]
    ops = []
    for _ in range(rng.choice((1, 1, 2))):
        name = rng.choice(names)
        if name == "close" and rng.random() < 0.5:
            name = rng.choice(names)    # a close ends the round's meaning: a little rarer
        args = {"port": rng.choice(PORTS), "slot": rng.choice((0, 0, 1))}
        if name == "remove":
            args["force"] = rng.random() < 0.5
        elif name == "device_connect":
            args["activate"] = rng.random() < 0.5
        elif name == "read":
            args["on"] = rng.choice(("master", "device", "info"))
        elif name == "stream_start":
            args.update(sample=rng.choice((20, 50, 100)), timed=rng.random() < 0.5)
        ops.append((name, args))
    return ops


def library_error(exc):
    return isinstance(exc, M.DeruvozaException)


def refusal(kind_name, name, exc):
    """What a call may end with besides returning: the library's own errors."""
    return library_error(exc)


LOCK_REFUSALS = ("Lock already held by this thread", "Lock held by a thread that waits")


def lifecycle_refusal(exc):
    """A refusal of the lock rules, or of a master or device that is not connected (a closed base
    driver's): the call must have changed nothing."""
    return (library_error(exc) and str(exc).startswith(LOCK_REFUSALS)
            or isinstance(exc, (M.MasterNotConnectedException, M.NotConnectedException)))


def ruled_out(key, name, args, master_name, address):
    """Whether a thread's call `name` (or the other callback's) may have changed the snapshot's part
    `key`: a call on a master or its base driver may change any part; a device's call changes its port, the devices
    of that port and the stream (a stream ends with its device); a stream's call the stream."""
    if name == "read" or name == "callback" and args["action"] in ("read", "device_read"):
        return False
    if name in ("device_connect", "device_disconnect"):
        return (key[0] == "port" and key[1:] == (address, args["port"])
                or key[0] == "device" and key[2:] == (master_name, args["port"])
                or key == ("stream", master_name))
    if name in ("stream_start", "stream_stop"):
        return key == ("stream", master_name)
    return True


def refusal_changes(seq, check, calls):
    """The parts of the snapshot that a refused callback call changed, leaving out those that a
    thread's call running at the same time may have changed; and whether any part was left out."""
    start, before, after, end, token = check
    master_name = "m#%d" % seq.masters.index(seq.master)
    met = [(name, args) for name, args, s, e in calls if s <= end and e >= start and args.get("token") is not token]
    changed, narrowed = [], False
    for key in before:
        if any(ruled_out(key, name, args, master_name, seq.kind.address) for name, args in met):
            narrowed = True
        elif after.get(key) != before[key]:
            changed.append("%s: %s -> %s" % (key, before[key], after.get(key)))
    return changed, narrowed


# what m's callback may do to its own master or base driver (drawn per round, as the action on
# the other master is)
OWN_ACTIONS = ("connect", "disconnect", "disconnect_forced", "remove", "device_connect", "device_disconnect",
               "read", "device_read", "close", "remove_base")
OWN_PORT = 2        # no thread's call names it


class Sequence:
    """One trial: a base driver, its master, and the device driver objects made for it."""

    def __init__(self, kind_name, kind, tmp, number):
        self.kind_name, self.kind = kind_name, kind
        self.files = {p: os.path.join(tmp, "stream-%d-%d.tsv" % (number, p)) for p in PORTS}
        self.threads_before = set(threading.enumerate())
        self.masters = []           # every master object of the trial, the current one last
        self.devices = []           # every device driver object of the trial
        self.others = []            # every other master (what m's callback acts on), the current one last
        self.lock = threading.Lock()
        self.events = collections.deque()   # events m's tick has still to read
        self.callback_action = None         # what m's callback does this round: (target, action)
        self.other_action = None            # what the other master's callback does this round
        self.other_events = collections.deque()
        self.callback_seen = []             # (action, outcome, trace, check) of each callback
        self.call_times = []                # (name, args, start, end) of each thread's call this round
        self.callback_delay = 0             # how long the callback takes before it acts
        self.callback_started = threading.Event()
        self.new_base()

    # --- the objects ---------------------------------------------------------------------------

    def new_base(self):
        self.base = self.kind.base()
        self.new_master()
        self.new_other()

    def new_other(self):
        self.other = connect_other(self.kind_name, self.kind, self.base, self.kind.other_address)
        self.others.append(self.other)
        self.other_device = make_device(self.kind_name, self.kind, self.base, self.other, PORTS[0])
        from event_doubles import EventZoru
        self.other_events.clear()
        try:
            self.other.eventCheckPeriod = 0.1
            feed_events(self.other, self.other_events)
            self.other.setEventCallback(None, self.other_callback, EventZoru())
        except M.DriverException:
            pass    # a kind without events

    def new_master(self):
        self.master = self.kind.connect(self.base)
        self.masters.append(self.master)
        # the device m's callback asks of its own master: on a port of its own, no thread's call
        # names it
        self.own_device = make_device(self.kind_name, self.kind, self.base, self.master, OWN_PORT)
        self.devices.append(self.own_device)
        from event_doubles import EventZoru
        self.events.clear()
        try:
            self.master.eventCheckPeriod = 0.1
            feed_events(self.master, self.events)
            self.master.setEventCallback(None, self.callback, EventZoru())
        except M.DriverException:
            pass    # a kind without events (ifm): no callback can meet the host's calls
        self.slots = {}
        if self.kind_name == "sim":
            # a simulated device plugs itself into its port when it is made (a read that met that
            # has raised AttributeError): one per port, made here, between the rounds
            for p in PORTS:
                self.slots[(p, 0)] = make_device(self.kind_name, self.kind, self.base, self.master, p)
                self.devices.append(self.slots[(p, 0)])

    def device(self, port, slot):
        if self.kind_name == "sim":
            slot = 0
        with self.lock:
            d = self.slots.get((port, slot))
        if d is None:
            # made outside the lock: a driver refuses a master that is not connected
            d = make_device(self.kind_name, self.kind, self.base, self.master, port)
            with self.lock:
                d = self.slots.setdefault((port, slot), d)
                if d not in self.devices:
                    self.devices.append(d)
        return d

    # --- the event callback of master m, acting on the other master or on its own -----------------

    def callback(self, port, code):
        self.run_callback("m")

    def other_callback(self, port, code):
        self.run_callback("o")

    def run_callback(self, who):
        """The callback of m ("m") or of the other master ("o"): acts on its own master or on the
        other one, as drawn for the round."""
        drawn = self.callback_action if who == "m" else self.other_action
        if drawn is None:
            return
        target, action = drawn
        if who == "m":
            self.callback_started.set()
        time.sleep(self.callback_delay)
        mine, peer = (self.master, self.other) if who == "m" else (self.other, self.master)
        on = mine if target == "own" else peer
        # whichever callback acts: m's device is the one on port OWN_PORT, the other master's the
        # one on port 0 (a port of a master no thread's call touches)
        device = self.own_device if on is self.master else self.other_device
        token = object()
        start, before = time.monotonic(), self.snapshot()
        try:
            self.act(on, device, action, target == "own")
            outcome, trace, exc = "returned", None, None
        except BaseException as e:  # noqa: B036 - every outcome is recorded
            outcome = "%s.%s: %s" % (type(e).__module__, type(e).__name__, e)
            trace = None if library_error(e) else traceback.format_exc(limit=-3)
            exc = e
        check = None
        if exc is not None and lifecycle_refusal(exc):
            # what the refused call changed shows only against what it met: seen right after it
            check = (start, before, self.snapshot(), time.monotonic(), token)
        with self.lock:
            self.call_times.append(("callback", {"action": action, "token": token}, start, time.monotonic()))
            self.callback_seen.append(("%s's callback: %s %s" % (who, target, action), outcome, trace, check))

    def act(self, on, device, action, own):
        reg = K.DoriDeruRivido.commonDrivers
        if action == "connect":
            # a master the registry removed is never connected again (see the trial)
            if reg.checkMasterDriver(on.address) and reg.getMasterDriver(on.address) is on and (
                    own or not on.connected()):
                options = CONNECT_OPTIONS.get(self.kind_name)
                on.connect(options) if options else on.connect()
        elif action == "disconnect":
            on.disconnect()
        elif action == "disconnect_forced":
            on.disconnect(force=True)
        elif action == "remove":
            reg.removeMasterDriver(on.address, True)
        elif action == "remove_sim":
            self.base.removeSimMasterDriver(on.address, True)
        elif action == "device_connect":
            self.connect_device(device)
        elif action == "device_disconnect":
            device.disconnect()
        elif action == "read":
            on.read(OWN_PORT, 24)
        elif action == "device_read":
            device.read(24)
        elif action == "close":
            self.base.close()
        elif action == "remove_base":
            reg.removeBaseDriver(type(self.base), True)
        else:
            raise ValueError(action)

    def connect_device(self, d):
        d.connect() if self.kind_name == "sim" else d.connect({"activatePorts": "off"})

    def snapshot(self):
        """What the callback's refused call must leave as it was, part by part (each part named so
        that a thread's call of the same moment can rule out the parts it may change). Read
        without any master's lock: it is taken inside the callback."""
        reg = K.DoriDeruRivido.commonDrivers
        objects = self.masters + self.others
        # an object by its place in the trial: the same object gives the same name before and after
        name = {id(x): "%s#%d" % ("m" if x in self.masters else "o", (self.masters + self.others).index(x))
                for x in objects}
        name.update({id(d): "device#%d" % i for i, d in enumerate(list(self.devices))})
        name[id(self.other_device)] = "the other master's device"
        who = lambda x: None if x is None else name.get(id(x), "a stranger")  # noqa: E731
        out = {("base",): (self.base_active(), getattr(self.base, "_active", None),
                           getattr(self.base, "_udp", False) is not None)}
        for address in (self.kind.address, self.kind.other_address):
            out[("active", address)] = who(reg.getActiveMasterDriver(address)) \
                if reg.checkActiveMasterDriver(address) else None
            out[("registered", address)] = who(reg.getMasterDriver(address)) if reg.checkMasterDriver(address) else None
            ports = dict(reg.getPorts(address))
            for p in range(4):
                out[("port", address, p)] = who(ports.get(p))
        for x in (self.master, self.other):
            out[("master", who(x))] = (x.connected(), getattr(x, "_eventTimer", None) is not None)
            f = getattr(x, "_pdFile", None)
            out[("stream", who(x))] = (tuple(getattr(x, t, None) is not None for t in ("_pdTimer", "_pdStreamTimer")),
                                       getattr(x, "_pdPort", None),
                                       None if f is None else (getattr(f, "name", f), getattr(f, "closed", None)))
        for d in self.devices + [self.other_device]:
            if d.master is self.master or d.master is self.other:
                out[("device", who(d), who(d.master), d.port)] = d.connected()
        return out

    def callbacks_ended(self):
        """Ends the round's callbacks: no new action, none running (the masters' locks are free)."""
        self.callback_action = self.other_action = None
        self.events.clear()
        self.other_events.clear()
        for m in self.masters + self.others:
            lock = getattr(m, "_threadLock", None)
            if lock is not None and lock.acquire(timeout=HANG):
                lock.release()

    def unlisted_running(self):
        """Every master the registry does not list as its address's active one is disconnected and
        runs no timer; every one it lists says it is connected."""
        reg = K.DoriDeruRivido.commonDrivers
        found = []
        for x in self.masters + self.others:
            listed = reg.checkActiveMasterDriver(x.address) and reg.getActiveMasterDriver(x.address) is x
            if listed:
                if not x.connected():
                    found.append(("the registry lists a master active that says it is not connected",
                                  "%s: timers %s" % (x.address, [t for t in ("_eventTimer", "_pdTimer")
                                                                 if getattr(x, t, None) is not None])))
                continue
            timers = [t for t in ("_eventTimer", "_pdTimer") if getattr(x, t, None) is not None]
            if x.connected() or timers:
                found.append(("a master the registry does not list is connected or runs a timer",
                              "%s: connected=%s, timers %s" % (x.address, x.connected(), timers)))
        return found

    # --- the calls -----------------------------------------------------------------------------

    def call(self, name, args):
        m, port = self.master, args["port"]
        if name == "connect":
            options = CONNECT_OPTIONS.get(self.kind_name)
            m.connect(options) if options else m.connect()
        elif name == "disconnect":
            m.disconnect()
        elif name == "disconnect_forced":
            m.disconnect(force=True)
        elif name == "device_connect":
            d = self.device(port, args["slot"])
            if self.kind_name == "sim":
                d.connect()
            else:
                d.connect(None if args["activate"] else {"activatePorts": "off"})
        elif name == "device_disconnect":
            self.device(port, args["slot"]).disconnect()
        elif name == "read":
            if args["on"] == "master":
                m.read(port, 24)
            elif args["on"] == "device":
                self.device(port, args["slot"]).read(24)
            else:
                m.getMasterInfo()
        elif name == "stream_start":
            m.streamProcessDataStart(port, self.files[port], args["sample"], timedSampling=args["timed"])
        elif name == "stream_stop":
            m.streamProcessDataStop(port)
        elif name == "close":
            self.base.close()
        elif name == "remove":
            K.DoriDeruRivido.commonDrivers.removeMasterDriver(self.kind.address, args["force"])
        else:
            raise ValueError(name)

    # --- the model -----------------------------------------------------------------------------

    def base_active(self):
        reg = K.DoriDeruRivido.commonDrivers
        cls = type(self.base)
        return reg.checkBaseDriverActive(cls) and reg.getBaseDriver(cls) is self.base

    def disagreements(self):
        """What the registry and the objects say differently, as (signature, detail) pairs."""
        reg = K.DoriDeruRivido.commonDrivers
        address = self.kind.address
        m = self.master
        base_active = self.base_active()
        active = reg.getActiveMasterDriver(address) if reg.checkActiveMasterDriver(address) else None
        registered = reg.getMasterDriver(address) if reg.checkMasterDriver(address) else None
        ports = dict(reg.getPorts(address))
        conn = m.connected()
        found = []

        def fault(sig, detail):
            found.append((sig, detail))
        state = "master connected=%s, registry: active=%s registered=%s ports=%s" % (
            conn, active is m if active is not None else None, registered is m if registered is not None else None,
            sorted(ports))
        if conn != (active is m):
            fault("master connected() and the registry's active entry disagree", state)
        if active is not None and active is not m:
            fault("another master object is the address's active one", state)
        if conn and registered is not m:
            fault("a connected master is not the registered one", state)
        for old in self.masters[:-1]:
            if old.connected():
                fault("a master object made earlier still counts as connected", state)
        if not base_active and (active is not None or registered is not None or ports or conn):
            fault("after the close the registry or the master still holds the address", state)
        for p, d in ports.items():
            if not d.connected() or d.master is not m or not conn:
                fault("a port entry is no connected device of the connected master",
                      "%s; port %d: device connected=%s, of this master=%s" % (state, p, d.connected(), d.master is m))
        for d in self.devices:
            if d.connected() and ports.get(d.port) is not d:
                fault("a device says it is connected but does not hold its port's entry",
                      "%s; device of port %d (entry is %s)" % (state, d.port,
                                                               "another driver" if d.port in ports else "missing"))
        for each in self.masters:
            if not each.connected() and getattr(each, "isStreamingActive", lambda: False)():
                fault("a master that is not connected streams", state)
        return found

    def leftovers(self, closed):
        """Timer threads and stream files of this trial that must have ended by now, after up to
        SETTLE s (what an earlier faulty trial left is that trial's fault, counted there)."""
        streaming = any(getattr(m, "isStreamingActive", lambda: False)() for m in self.masters)
        if streaming and not closed:
            return []
        files = set(self.files.values())
        end = time.monotonic() + SETTLE
        while True:
            threads = [t.name for t in threading.enumerate() if t not in self.threads_before
                       and t.name.startswith(("StreamTimer", "EventTimer")) and (closed or t.name.startswith("StreamTimer"))]
            _, fds = sweep.ours()
            open_files = sorted(p for p in fds.values() if p in files)
            if not threads and not open_files or time.monotonic() > end:
                break
            time.sleep(0.02)
        found = []
        if threads:
            found.append(("%s left a timer thread" % ("a close" if closed else "no stream"),
                          "threads %s; streaming %s" % (threads, streaming)))
        if open_files:
            found.append(("%s left a stream file open" % ("a close" if closed else "no stream"),
                          "files %s; streaming %s" % (open_files, streaming)))
        return found


def run_round(seq, plan):
    """Runs each thread's calls, all starting together; returns what each call ended with."""
    seen = [[] for _ in plan]
    barrier = threading.Barrier(len(plan))

    def worker(i):
        try:
            barrier.wait(10)
        except threading.BrokenBarrierError:
            pass
        for name, args in plan[i]:
            start = time.monotonic()
            try:
                seq.call(name, args)
                seen[i].append((name, args, "returned", None))
            except BaseException as e:  # noqa: B036 - every outcome is recorded
                bare = not refusal(seq.kind_name, name, e)
                seen[i].append((name, args, "%s.%s: %s" % (type(e).__module__, type(e).__name__, e),
                                traceback.format_exc(limit=-3) if bare else None))
            finally:
                with seq.lock:
                    seq.call_times.append((name, args, start, time.monotonic()))
    threads = [threading.Thread(target=worker, args=(i,), name="caller-%d" % i) for i in range(len(plan))]
    for t in threads:
        t.start()
    hung = []
    end = time.monotonic() + HANG
    for i, t in enumerate(threads):
        t.join(max(0.0, end - time.monotonic()))
        if t.is_alive():
            hung.append(i)
    return seen, hung


def describe(seen):
    return [["%s(%s) -> %s" % (name, ", ".join("%s=%s" % kv for kv in sorted(args.items())), outcome)
             for name, args, outcome, _ in calls] for calls in seen]


def trial(kind_name, kind, tmp, rng, number, report):
    seq = Sequence(kind_name, kind, tmp, number)
    history = []

    def fault(rnd, sig, detail, trace=None):
        report["faults"].append({"trial": number, "round": rnd, "signature": sig, "detail": detail,
                                 "trace": trace, "rounds": history[-3:]})

    for rnd in range(ROUNDS):
        kind.slow(rng.choice(DELAYS))
        plan = [draw_ops(rng, kind_name) for _ in range(rng.choice((2, 2, 3)))]
        # m's event callback acts on the other master or on its own while the threads run
        if rng.random() < 0.5:
            action = rng.choice((None, "connect", "disconnect_forced", "remove", "device_connect"))
            seq.callback_action = action and ("other", action)
        else:
            action = rng.choice(OWN_ACTIONS + (("remove_sim",) if kind_name == "sim" else ()))
            seq.callback_action = ("own", action)
        # and so does the other master's callback, on m or on its own
        target = rng.choice((None, "other", "own"))
        if target == "other":
            seq.other_action = (target, rng.choice(("connect", "disconnect_forced", "remove", "device_connect")))
        elif target == "own":
            seq.other_action = (target, rng.choice(OWN_ACTIONS + (("remove_sim",) if kind_name == "sim" else ())))
        removing = any(name == "remove" for ops in plan for name, _ in ops) or any(
            drawn and (drawn[0] == "own" and drawn[1] in ("remove", "remove_sim", "close", "remove_base")
                       or drawn == ("other", "remove") and drawn is seq.other_action)
            for drawn in (seq.callback_action, seq.other_action))
        if removing:
            # the registry lets a master it removed connect again, outside its tables (no close
            # reaches it then): a removed master is not connected again, here or later
            plan = [[("disconnect" if name == "connect" else name, args) for name, args in ops] for ops in plan]
            if seq.other_action == ("other", "connect"):
                seq.other_action = None
        if rng.random() < 0.5 and seq.master.connected() and not seq.own_device.connected():
            try:
                seq.connect_device(seq.own_device)      # so that the callback meets a connected one too
            except M.DeruvozaException:
                pass
        seq.callback_delay = rng.choice((0, 0.005, 0.02))
        seq.callback_started.clear()
        with seq.lock:
            seq.call_times.clear()
        seq.events.extend([1] * rng.choice((1, 2, 3)))
        seq.other_events.extend([1] * rng.choice((1, 2)))
        if seq.callback_action and seq.master.connected():
            seq.callback_started.wait(0.3)      # the threads start while a callback runs
        seen, hung = run_round(seq, plan)
        seq.callbacks_ended()
        kind.slow(0)
        report["rounds"] += 1
        report["calls"] += sum(len(c) for c in seen)
        history.append(describe(seen))
        if hung:
            fault(rnd, "a call hung", "threads %s" % hung)
            return False         # a thread inside the library: nothing more can be said
        bare = [(name, outcome, trace) for calls in seen for name, _, outcome, trace in calls if trace]
        changed = []
        with seq.lock:
            bare += [("callback " + action, outcome, trace) for action, outcome, trace, _ in seq.callback_seen
                     if trace]
            history[-1].append(["callback %s -> %s" % (action, outcome) for action, outcome, _, _ in seq.callback_seen])
            report["callbacks"] += len(seq.callback_seen)
            for action, _, _, _ in seq.callback_seen:
                who = action.split(":")[0] + ": " + action.split(": ")[1].split()[0]
                report["callbacks_by"][who] = report["callbacks_by"].get(who, 0) + 1
            for action, outcome, _, check in seq.callback_seen:
                if check is None:
                    continue
                parts, narrowed = refusal_changes(seq, check, seq.call_times)
                report["refused"] += 1
                report["refused_narrowed"] += narrowed
                text = outcome.split(": ", 1)[-1]
                why = next((r for r in LOCK_REFUSALS if text.startswith(r)), outcome.split(":")[0])
                report["refused_by"][why] = report["refused_by"].get(why, 0) + 1
                if parts:
                    changed.append((action, outcome, parts))
            seq.callback_seen.clear()
        for name, outcome, trace in bare:
            fault(rnd, "%s raised %s" % (name, outcome.split(":")[0]), outcome, trace)
        for action, outcome, parts in changed:
            fault(rnd, "a refusal changed something", "callback %s -> %s; changed %s" % (action, outcome, parts))
        found = seq.disagreements() + seq.unlisted_running() + seq.leftovers(closed=not seq.base_active())
        for sig, detail in found:
            fault(rnd, sig, detail)
        if bare or found or changed:
            return True
        # the objects for the next round: mostly a base driver or master again where it went
        try:
            reg = K.DoriDeruRivido.commonDrivers
            if not seq.base_active():
                if rng.random() < 0.8:
                    seq.new_base()
            else:
                if not reg.checkMasterDriver(kind.address):
                    seq.new_master()
                address = kind.other_address
                if not reg.checkMasterDriver(address) or reg.getMasterDriver(address) is not seq.other:
                    seq.new_other()
        except Exception as e:
            if not library_error(e):
                fault(rnd, "making the objects again raised %s" % type(e).__name__, repr(e), traceback.format_exc())
                return True
    # the end of every trial: a close, with the same checks
    try:
        seq.base.close()
    except Exception as e:
        fault(ROUNDS, "the final close raised %s" % type(e).__name__, repr(e), traceback.format_exc())
        return True
    for sig, detail in seq.disagreements() + seq.unlisted_running() + seq.leftovers(closed=True):
        fault(ROUNDS, sig, detail)
    return True


def clean_up(kind):
    """Whatever a faulty trial left: the next trial starts from nothing of the kind."""
    reg = K.DoriDeruRivido.commonDrivers
    for cls in (K.SimBaseDriver, K.RuzIpBaseDriver, K.RuzUsbSerialBaseDriver, K.IfmIpBaseDriver,
                K.IfmUsbSerialBaseDriver):
        for _ in range(3):
            if not reg.checkBaseDriverActive(cls):
                break
            try:
                reg.removeBaseDriver(cls, force=True)
            except Exception:
                pass    # a removal that meets what the fault left: tried again, then reported below
    kind.slow(0)


def main(kind_name, seed, trials, rounds):
    global ROUNDS
    ROUNDS = rounds
    kind = KINDS[kind_name]()
    kind.start()
    kind.other_address = start_other(kind_name, kind)
    tmp = tempfile.mkdtemp()
    report = {"kind": kind_name, "seed": seed, "trials": 0, "rounds": 0, "calls": 0, "callbacks": 0,
              "callbacks_by": {}, "refused": 0, "refused_narrowed": 0, "refused_by": {},
              "faults": []}
    try:
        for number in range(trials):
            rng = random.Random("%s/%d/%d" % (kind_name, seed, number))
            report["trials"] += 1
            go_on = trial(kind_name, kind, tmp, rng, number, report)
            clean_up(kind)
            if not go_on:
                break
    finally:
        print("REPORT " + json.dumps(report), flush=True)
        import shutil
        shutil.rmtree(tmp, ignore_errors=True)
        try:
            kind.stop()
        except Exception:
            pass
        stop_other(kind)


if __name__ == "__main__":
    kind_name, seed, trials = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else ROUNDS
    if KINDS[kind_name].netns:
        import netns
        netns._unshare_net()
        netns._setup_loopback(3)
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    sweep.M, sweep.K = M, K
    sweep.run_then_exit(main, kind_name, seed, trials, rounds)
