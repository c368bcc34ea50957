"""An exception that the host's signal handler raises inside a call (an alarm's TimeoutError, or
Ctrl-C beside it) ends that call as itself: never taken for a port's or socket's time-out and
retried, never "Device not found", None, {} or a log line. The handler is made to run in the
middle of each step: in a wait for a silent master (whose answer comes only once the handler
has run, so that a retry would succeed), or in a log line the step writes. The handler's shape
changes (one that uninstalls itself, a decorated one), and an ordinary failure of a call made
while the host handles an earlier handler's error (its `except` or `finally` block) stays the
step's."""

import contextlib
import functools
import signal
import sys
import threading
import time

import pytest

from framework_doubles import RecordingLogger
from host import Host
from netns import in_netns
from peers.balluff_web import FakeBalluffWeb
from peers.ruz_master import Device, FakeRuzMaster, sample_telegram
from ruz_eth_support import HostObject, base_driver, ruz_env, wait_until  # noqa: F401 (fixture)
from usb_setup import SETUP, make_fake, ruz  # noqa: F401 (fixtures)
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

A = "127.0.0.2"
RAISED = [TimeoutError, KeyboardInterrupt]


def _plain(body, raised):
    def on_alarm(signum, frame):
        if body():
            raise raised("alarm")
    return on_alarm


def _uninstalls_itself(body, raised):
    # a one-shot alarm: the handler puts the default back before it raises
    def on_alarm(signum, frame):
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        if body():
            raise raised("alarm")
    return on_alarm


def _decorated(body, raised):
    # functools.wraps over a wrapper that raises once the wrapped function has returned
    def raising(fn):
        @functools.wraps(fn)
        def wrapper(*args):
            if fn(*args):
                raise raised("alarm")
        return wrapper

    @raising
    def on_alarm(signum, frame):
        return body()
    return on_alarm


SHAPES = {"plain": _plain, "uninstalls itself": _uninstalls_itself, "decorated": _decorated}
# docs/interrupts.md names the limit: outside the library's own waits, a handler that put another one in
# its place before it raised is not recognised (where the alarm lands in a wait of the library's
# own, it is: not strict).
SHAPE_CASES = [pytest.param(s, marks=pytest.mark.xfail(strict=False, reason="documented: not recognised"))
               if s == "uninstalls itself" else s for s in SHAPES]


@pytest.fixture
def handler():
    """`with handler(raised, after=..., then=..., shape="plain")`: the host's SIGALRM handler (of
    that shape, SHAPES) raises `raised("alarm")`, after running `then()`, once the timer (`after`
    seconds) fires, or when a log line asks for it (`fire()`). It raises only inside the block,
    which the caller puts inside its `pytest.raises`."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    old = signal.getsignal(signal.SIGALRM)
    live = []

    @contextlib.contextmanager
    def arm(raised, after=None, then=None, shape="plain"):
        def body():
            if not live:
                return False
            live.clear()
            if then:
                then()
            return True
        signal.signal(signal.SIGALRM, SHAPES[shape](body, raised))
        live.append(True)
        try:
            if after:
                signal.setitimer(signal.ITIMER_REAL, after)
            yield
        finally:
            live.clear()
            signal.setitimer(signal.ITIMER_REAL, 0)
    yield arm
    live.clear()
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def fire():
    signal.raise_signal(signal.SIGALRM)


class TrippingLogger(RecordingLogger):
    """Runs the handler (once) inside the first log line that contains `trip`."""

    def __init__(self, trip=None):
        super().__init__(11)
        self.trip = trip

    def __getattr__(self, head):
        log = super().__getattr__(head)

        def tripping(msg, *args):
            log(msg, *args)
            if self.trip and self.trip in msg % args:
                self.trip = None
                fire()
        return tripping


@contextlib.contextmanager
def ruz_peer(kind, **kw):
    """A fake RUZ Ethernet master at A; for "balluff" a Balluff one with its web server."""
    if kind == "ruz":
        with FakeRuzMaster(A, **kw) as fa:
            yield fa
        return
    with FakeRuzMaster(A, vendorId=888, deviceId=5328962, **kw) as fa:
        web = FakeBalluffWeb(2016, host=A, port=80).start()
        try:
            fa.web = web
            yield fa
        finally:
            web.stop()


def answering_after(fake):
    """Silences the fake now; the handler makes it answer again (a retry would succeed)."""
    fake.silent = True

    def then():
        fake.silent = False
    return then


# --- a wait for the master's answer ------------------------------------------------------------------

@in_netns(aliases=3)
@pytest.mark.parametrize("raised", RAISED)
@pytest.mark.parametrize("kind", ["ruz", "balluff"])
@pytest.mark.parametrize("call", ["connect", "streamProcessDataStop", "device connect"])
def test_a_handlers_error_in_a_ruz_eth_wait(ruz_env, handler, kind, call, raised):
    # before: connect and the stream's stop took the alarm for the socket's time-out, sent again
    # and succeeded; a device's connect said "Device not found"
    drv = base_driver(timeout=1.0)
    with ruz_peer(kind, devices={1: Device()}) as fake:
        try:
            if call == "connect":
                then = answering_after(fake)
                with pytest.raises(raised, match="alarm"), handler(raised, after=0.1, then=then):
                    drv.connect(A)
                return
            m = drv.connect(A)
            if call == "streamProcessDataStop":
                m.streamProcessDataStart(1, sampleTimeMs=100, timedSampling=False)
                then = answering_after(fake)
                with pytest.raises(raised, match="alarm"), handler(raised, after=0.1, then=then):
                    m.streamProcessDataStop(1)
            else:
                dev = K.RuzIp(m, 1, None)
                then = answering_after(fake)
                with pytest.raises(raised, match="alarm"), handler(raised, after=0.1, then=then):
                    dev.connect({"activatePorts": "off"})
        finally:
            fake.silent = False
            drv.close()


@pytest.mark.parametrize("raised", RAISED)
@pytest.mark.parametrize("call", ["connect", "device connect"])
def test_a_handlers_error_in_a_ruz_usb_wait(make_fake, handler, call, raised):
    # before: the alarm's TimeoutError (wrapped by pyserial) was taken for the port's time-out and
    # the request sent again
    from peers.ruz_usb_master import FakeDevice
    fake = make_fake(serial="RUZ0001", devices={1: FakeDevice()})
    base = K.RuzUsbSerialBaseDriver()
    options = dict(SETUP, timeout=1.0, receiveRetries=3, activatePorts="off")
    try:
        if call == "connect":
            then = answering_after(fake)
            with pytest.raises(raised, match="alarm"), handler(raised, after=0.1, then=then):
                base.connect(fake.device, options)
            return
        m = base.connect(fake.device, options)
        dev = K.RuzUsbSerial(m, 1, None)
        then = answering_after(fake)
        with pytest.raises(raised, match="alarm"), handler(raised, after=0.1, then=then):
            dev.connect({"activatePorts": "off"})
    finally:
        fake.silent = False
        base.close()


@in_netns(aliases=3)
@pytest.mark.parametrize("raised", RAISED)
@pytest.mark.parametrize("kind", ["ruz", "balluff"])
def test_a_handlers_error_in_a_discovery(ruz_env, handler, kind, raised):
    # before: the scan went on for its whole 4 s and returned its list
    drv = base_driver(timeout=1.0)
    with ruz_peer(kind, devices={1: Device()}):
        try:
            start = time.monotonic()
            with pytest.raises(raised, match="alarm"), handler(raised, after=0.2):
                drv.discover()
            assert time.monotonic() - start < 3.0
        finally:
            drv.close()


# --- Balluff web pages ---------------------------------------------------------------------------------

@in_netns(aliases=3)
@pytest.mark.parametrize("raised", RAISED)
@pytest.mark.parametrize("call", ["connect", "getMasterWebServerInfo", "getMasterInfo"])
def test_a_handlers_error_in_a_balluff_page(ruz_env, handler, call, raised):
    # before: connect raised "no "Web Version" in its web pages"; the information calls returned
    # None or the information as success
    drv = base_driver(timeout=1.0)
    with ruz_peer("balluff", devices={1: Device()}) as fake:
        try:
            m = drv.connect(A) if call != "connect" else None
            fake.web.drip = {"/log.htm": 0.05, "/": 0.05}
            with pytest.raises(raised, match="alarm"), handler(raised, after=0.1):
                if call == "connect":
                    drv.connect(A)
                elif call == "getMasterInfo":
                    m.getMasterInfo()
                else:
                    m.getMasterWebServerInfo()
        finally:
            fake.web.drip = {}
            drv.close()


# --- a log line -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("raised", RAISED)
def test_a_handlers_error_in_an_ifm_device_info_line(monkeypatch, handler, raised):
    # before: the index read was logged as failed and getDeviceInfo() returned {}
    from peers.ifm_master import IOLINK, HttpIfmMaster, IfmModel, Port
    from peers.ifm_master import Device as IfmDevice
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=RecordingLogger()))
    base = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 2.0})
    try:
        with HttpIfmMaster(IfmModel([Port(IOLINK, IfmDevice())])) as fake:
            m = base.connect(fake.address)
            with pytest.raises(raised, match="alarm"), handler(raised):
                m.getDeviceInfo(0, logger=TrippingLogger("reading index 17"))
    finally:
        base.close()


# --- the port count a connect reads ------------------------------------------------------------------

def trip_in_port_count(monkeypatch, cls):
    """The handler runs in the connect's first read of index 24 (the port count), once."""
    original = cls.read
    fired = []

    def read(self, port, index, *args, **kw):
        if index == 24 and not fired:
            fired.append(True)
            fire()
        return original(self, port, index, *args, **kw)
    monkeypatch.setattr(cls, "read", read)


@in_netns(aliases=3)
@pytest.mark.parametrize("raised", RAISED)
@pytest.mark.parametrize("kind", ["ruz", "balluff"])
def test_a_handlers_error_in_a_ruz_eth_port_count(ruz_env, monkeypatch, handler, kind, raised):
    # before: the alarm's TimeoutError counted as the socket's time-out: read again, connected
    trip_in_port_count(monkeypatch, K.BalluffMasterDriver if kind == "balluff" else K.RuzIpMasterDriver)
    drv = base_driver(timeout=1.0)
    with ruz_peer(kind, devices={1: Device()}):
        try:
            with pytest.raises(raised, match="alarm"), handler(raised):
                drv.connect(A)
        finally:
            drv.close()


@pytest.mark.parametrize("raised", RAISED)
def test_a_handlers_error_in_a_ruz_usb_port_count(make_fake, monkeypatch, handler, raised):
    # before: the same on a RUZ USB master
    from peers.ruz_usb_master import FakeDevice
    trip_in_port_count(monkeypatch, K.RuzUsbSerialMasterDriver)
    fake = make_fake(serial="RUZ0001", devices={1: FakeDevice()})
    base = K.RuzUsbSerialBaseDriver()
    try:
        with pytest.raises(raised, match="alarm"), handler(raised):
            base.connect(fake.device, dict(SETUP, activatePorts="off", connectRetries=3))
    finally:
        base.close()


# --- the connect's last log line --------------------------------------------------------------------------

def connect_of(kind, stack):
    """A connect of `kind` against its fake, with what it needs entered on `stack`."""
    if kind == "ifm":
        from peers.ifm_master import IOLINK, HttpIfmMaster, IfmModel, Port
        fake = stack.enter_context(HttpIfmMaster(IfmModel([Port(IOLINK, None)])))
        base = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 2.0})
        stack.callback(base.close)
        return lambda: base.connect(fake.address)
    fake = stack.enter_context(ruz_peer(kind, devices={1: Device()}))
    drv = base_driver(timeout=1.0)
    stack.callback(drv.close)
    return lambda: drv.connect(A)


@in_netns(aliases=3)
@pytest.mark.parametrize("raised", RAISED)
@pytest.mark.parametrize("kind", ["ifm", "ruz", "balluff"])
def test_a_handlers_error_in_a_connects_last_log_line(monkeypatch, handler, kind, raised):
    # before: shown as "Exception ignored in: <master>", the connect returned normally; then, on a
    # busy machine, a SystemError (NULL without an exception): a lookup made with the handler's
    # error pending missed the interpreter's type cache and cleared it (emptied here every time)
    monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(TrippingLogger("master connected to")))
    with contextlib.ExitStack() as stack:
        connect = connect_of(kind, stack)
        with pytest.raises(raised, match="alarm"), handler(raised, then=sys._clear_type_cache):
            connect()


@in_netns(aliases=3)
@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed meanwhile"])
@pytest.mark.parametrize("error", ["ordinary", TimeoutError, KeyboardInterrupt],
                         ids=["ordinary", "handler's TimeoutError", "Ctrl-C"])
@pytest.mark.parametrize("kind", ["ruz", "balluff"])
def test_a_connects_registry_error_with_its_base_driver_closed_meanwhile(monkeypatch, handler, kind, error, closed):
    # the registry refuses the master (its own error, or the handler's raised inside it) while a
    # close that did not wait for the connect ended the base driver: an ordinary error makes way
    # for the refusal, the caller's error goes on. Each with the interpreter's type cache emptied
    # while the error is pending: a lookup that misses it clears that error
    monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(RecordingLogger(11)))
    reg = K.DoriDeruRivido.commonDrivers
    with contextlib.ExitStack() as stack:
        stack.enter_context(ruz_peer(kind, devices={1: Device()}))
        drv = base_driver(timeout=1.0)
        stack.callback(drv.close)
        stack.callback(setattr, drv, "_active", True)

        def refused(self, address, master):
            if closed:
                drv._active = False
            if error == "ordinary":
                sys._clear_type_cache()
                raise M.DriverException("refused by the registry")
            fire()
        monkeypatch.setattr(M.CommonDriverManager, "addActiveMasterDriver", refused)
        if error == "ordinary":
            expected = (M.MasterNotConnectedException, "") if closed else (M.DriverException, "refused by the registry")
            with pytest.raises(expected[0], match=expected[1]):
                drv.connect(A)
        else:
            with pytest.raises(error, match="alarm"), handler(error, then=sys._clear_type_cache):
                drv.connect(A)
        assert not reg.checkActiveMasterDriver(A)
        monkeypatch.undo()
        monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(RecordingLogger(11)))
        drv._active = True
        assert drv.connect(A).connected()


class TrippingSocket:
    """The base driver's socket, whose next receive on the main thread runs the handler first."""

    def __init__(self, sock):
        self._sock = sock
        self.armed = True

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def recvfrom(self, size):
        if self.armed and threading.current_thread() is threading.main_thread():
            self.armed = False
            fire()
        return self._sock.recvfrom(size)


RECEIVES = {
    "drain of a new socket": lambda drv, m: drv._clearBuffer(),
    "stream's drain": lambda drv, m: drv._processStream(A, sample_telegram(1)),
    "stream read": lambda drv, m: m.readStreamProcessData(),
}


@in_netns(aliases=3)
@pytest.mark.parametrize("raised", RAISED)
@pytest.mark.parametrize("kind", ["ruz", "balluff"])
@pytest.mark.parametrize("site", list(RECEIVES) + ["stream read beside another thread"])
def test_a_handlers_error_in_a_ruz_eth_receive(ruz_env, handler, kind, site, raised):
    # the receive switches the socket's time-out and puts it back on its way out; the handler's
    # error goes on, with the type cache emptied (before: a SystemError, the error cleared)
    beside = site.endswith("beside another thread")
    drv = base_driver(timeout=0.3)
    with ruz_peer(kind, devices={p: Device(params={(24, 0): b"P%d" % p}) for p in range(4)}):
        sock = drv._udp
        try:
            m = drv.connect(A)
            m.streamProcessDataStart(1, sampleTimeMs=1000, timedSampling=False)
            reads, stop = [], threading.Event()

            def other():
                while not stop.is_set():
                    reads.append(bytes(m.read(2, 24)))
            t = threading.Thread(target=other)
            if beside:
                t.start()
                assert wait_until(lambda: len(reads) >= 3, 10)
            drv._udp = TrippingSocket(sock)
            try:
                with pytest.raises(raised, match="alarm"), handler(raised, then=sys._clear_type_cache):
                    RECEIVES[site.replace(" beside another thread", "")](drv, m)
            finally:
                drv._udp = sock
            assert sock.gettimeout() == 0.3
            if beside:
                done = len(reads)
                assert wait_until(lambda: len(reads) >= done + 3, 10)
                stop.set()
                t.join(10)
                assert set(reads) == {b"P2"}
            assert bytes(m.read(1, 24)) == b"P1"
            m.streamProcessDataStop()
        finally:
            drv._udp = sock
            drv.close()


@pytest.mark.parametrize("raised", RAISED)
def test_a_handlers_error_in_a_ruz_usb_connects_last_log_line(make_fake, monkeypatch, handler, raised):
    from peers.ruz_usb_master import FakeDevice
    fake = make_fake(serial="RUZ0001", devices={1: FakeDevice()})
    monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(TrippingLogger("master connected to")))
    base = K.RuzUsbSerialBaseDriver()
    try:
        with pytest.raises(raised, match="alarm"), handler(raised):
            base.connect(fake.device, dict(SETUP, activatePorts="off"))
    finally:
        base.close()


# --- the handler's shape ----------------------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPE_CASES)
def test_a_handlers_error_in_a_ruz_usb_wait_whatever_its_shape(make_fake, handler, shape):
    # the alarm comes while pyserial waits for a silent master, which answers once it has run: a
    # retry would succeed. Before: the decorator's wrapper, which raised, was not recognised
    from peers.ruz_usb_master import FakeDevice
    fake = make_fake(serial="RUZ0001", devices={1: FakeDevice()})
    base = K.RuzUsbSerialBaseDriver()
    try:
        then = answering_after(fake)
        with pytest.raises(TimeoutError, match="alarm"), handler(TimeoutError, after=0.1, then=then, shape=shape):
            base.connect(fake.device, dict(SETUP, timeout=1.0, receiveRetries=3, activatePorts="off"))
    finally:
        fake.silent = False
        base.close()


@pytest.mark.parametrize("shape", SHAPE_CASES)
def test_a_handlers_error_in_an_ifm_log_line_whatever_its_shape(monkeypatch, handler, shape):
    from peers.ifm_master import IOLINK, HttpIfmMaster, IfmModel, Port
    from peers.ifm_master import Device as IfmDevice
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=RecordingLogger()))
    base = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 2.0})
    try:
        with HttpIfmMaster(IfmModel([Port(IOLINK, IfmDevice())])) as fake:
            m = base.connect(fake.address)
            with pytest.raises(TimeoutError, match="alarm"), handler(TimeoutError, shape=shape):
                m.getDeviceInfo(0, logger=TrippingLogger("reading index 17"))
    finally:
        base.close()


# --- an ordinary failure while the host handles a handler's error ------------------------------------

def after_an_alarm(where, handler, call):
    """call() made plainly, in the `except` block of a handler's TimeoutError, or in the `finally`
    block it passes through (as a `with` block's exit runs): what it returns."""
    if where == "plainly":
        return call()
    with handler(TimeoutError):
        if where == "except":
            try:
                fire()
            except TimeoutError:
                return call()
        out = []
        with pytest.raises(TimeoutError, match="alarm"):
            try:
                fire()
            finally:
                out.append(call())
        return out[0]


WHERE = ["plainly", "except", "finally"]


@pytest.mark.parametrize("where", WHERE)
def test_an_ifm_device_info_while_a_handlers_error_is_handled(monkeypatch, handler, where):
    # a device without a serial number (index 21): that index's read fails and reads None, as
    # plainly; a single index is taken for a list of one. Before: the failed read's error had the
    # handled alarm as its context and was taken for the handler's
    from peers.ifm_master import IOLINK, HttpIfmMaster, IfmModel, Port
    from peers.ifm_master import Device as IfmDevice
    monkeypatch.setattr(M.CommonDriverManager, "zoru", Host(logger=RecordingLogger()))
    base = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1", "httpTimeout": 2.0})
    dev = IfmDevice()
    dev.params.pop((21, 0), None)
    try:
        with HttpIfmMaster(IfmModel([Port(IOLINK, dev)])) as fake:
            m = base.connect(fake.address)
            want = m.getDeviceInfo(0)
            assert want["serialNumber"] is None, want
            assert after_an_alarm(where, handler, lambda: m.getDeviceInfo(0)) == want
            assert after_an_alarm(where, handler, lambda: m.getDeviceInfo(0, 16)) == m.getDeviceInfo(0, [16])
    finally:
        base.close()


@in_netns(aliases=3)
@pytest.mark.parametrize("where", WHERE)
def test_a_ruz_eth_connect_retries_a_lost_answer_while_a_handlers_error_is_handled(ruz_env, handler, where):
    # the master's first answer to the connect is lost: the connect's socket times out and it sends
    # again, as plainly, also when the host reconnects in its handling of an alarm. Before: the
    # socket's TimeoutError was taken for the handled alarm's and raised
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A, devices={1: Device()}) as fake:
        try:
            fake.silent = {0x99}

            def answer_again():
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not any(c == 0x99 for c, *_ in fake.received):
                    time.sleep(0.01)
                fake.silent = False
            t = threading.Thread(target=answer_again)
            t.start()
            m = after_an_alarm(where, handler, lambda: drv.connect(A))
            t.join()
            assert m.connected()
        finally:
            fake.silent = False
            drv.close()


# --- a USB port's close that drops an owed answer ---------------------------------------------------

def test_a_handlers_error_in_the_drop_of_an_owed_answer_at_a_ruz_usb_disconnect(make_fake, monkeypatch, handler):
    # an alarm ends a read before its answer; the answer comes, and the disconnect reads and drops
    # it: the handler raises in that drop's trace line (the host's logger). Before: cleared there,
    # and the disconnect returned normally
    from peers.ruz_usb_master import FakeDevice
    from test_ruz_usb_link import late_once, with_params
    fake = make_fake(serial="RUZ0001", devices={0: FakeDevice()})
    with_params(fake, 0, 30, 30)
    base = K.RuzUsbSerialBaseDriver()
    try:
        m = base.connect(fake.device, dict(SETUP, timeout=1.0, receiveRetries=2, activatePorts="off"))
        ended = threading.Event()
        late_once(fake, 30, 0.0, ended)
        with pytest.raises(TimeoutError, match="alarm"), handler(TimeoutError, after=0.2):
            m.read(0, 30)
        ended.set()
        port = m.handle
        deadline = time.monotonic() + 10
        while not port.in_waiting and time.monotonic() < deadline:
            time.sleep(0.01)
        assert port.in_waiting
        logger = TrippingLogger("drop")
        monkeypatch.setattr(M.CommonDriverManager, "zoru", HostObject(logger))
        with pytest.raises(TimeoutError, match="alarm"), handler(TimeoutError):
            m.disconnect()
        assert logger.trip is None  # the line was written
    finally:
        base.close()
