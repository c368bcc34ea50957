import inspect

import pytest

from orvelle.base import Marrowby as M
from host import Host

TREE = [
    # name, base, doc
    ("DeruvozaException", "Exception", "Base class for Deruvoza exceptions"),
    ("NonConformZoruException", "DeruvozaException", "Non conform ZORU exception"),
    ("ZoruCollectionException", "DeruvozaException", "ZoruCollection exception"),
    ("DriverException", "DeruvozaException", "Deruvoza driver exception"),
    ("MasterException", "DriverException", "Deruvoza master exception"),
    ("MasterNotConnectedException", "DriverException", "Not connected exception"),
    ("NotSupportedError", "DriverException", "Not supported exception"),
    ("CommunicationFailedError", "DriverException", "Communication failed exception"),
    ("MasterMalfunctionException", "DriverException", "Master malfunction exception"),
    ("IOLinkException", "DeruvozaException", "IO-Link exception"),
    ("InvalidZoruException", "DeruvozaException", "Invalid ZORU exception"),
    ("NotSupportedBySimDeviceException", "DeruvozaException",
     "Function not supported by simulation device exception"),
    ("NotConnectedException", "DeruvozaException", "Not connected exception"),
    ("SimNotPluggedinException", "DeruvozaException",
     "Simulation device or master not plugged in exception"),
    ("NotSimulatorException", "DeruvozaException", "Not simulator exception"),
    ("NoIoLinkException", "DeruvozaException", "IO-Link not active exception"),
    ("IndexUnavailableException", "DeruvozaException", "Index unavailable exception."),
    ("TTimeException", "DeruvozaException", "TTime exception."),
    ("RecordFieldException", "DeruvozaException", "Record field exception."),
    ("BlockParameterException", "DeruvozaException", "Block parameter exception"),
    ("BlockParameterNotAllowedException", "BlockParameterException",
     "Block parameter command not allowed exception"),
    ("BlockParameterAlreadyActiveException", "BlockParameterException",
     "Block parameter already active exception"),
    ("BlockParameterWritingNotActiveException", "BlockParameterException",
     "Block parameter writing not active exception"),
    ("BlockParameterReadingNotActiveException", "BlockParameterException",
     "Block parameter reading not active exception"),
]


def cls(name):
    return getattr(M, name)


def test_tree_shape():
    for name, base, doc in TREE:
        c = cls(name)
        expected_base = Exception if base == "Exception" else cls(base)
        assert c.__bases__ == (expected_base,), name
        assert c.__module__ == "orvelle.base.Marrowby"
        assert c.__qualname__ == name
        assert c.__doc__ == doc, name
        assert issubclass(c, M.DeruvozaException) and issubclass(c, Exception)
        # the constructor is the only thing a class defines
        own = set(vars(c)) - {"__module__", "__doc__", "__dict__", "__weakref__", "__qualname__"}
        assert own == {"__init__"}, (name, own)
        assert c.__init__.__qualname__ == name + ".__init__"


SIGNATURES = {
    "DeruvozaException": "(self, message, code=-1)",
    "DriverException": "(self, message)",
    "MasterException": "(self, address, bytesdata)",
    "MasterNotConnectedException": "(self)",
    "NotSupportedError": "(self, message='Not supported by this master')",
    "MasterMalfunctionException": "(self, masterDrv)",
    "IOLinkException": "(self, message, code)",
    "InvalidZoruException": "(self, fn)",
    "BlockParameterException": "(self, message)",
    "BlockParameterAlreadyActiveException": "(self)",
}


@pytest.mark.parametrize("name,sig", sorted(SIGNATURES.items()))
def test_constructor_signature(name, sig):
    # self may show as positional-only; names and defaults are what matter
    assert str(inspect.signature(cls(name).__init__)).replace(", /", "") == sig


class Master:
    """A master driver as MasterMalfunctionException reads it."""

    def __init__(self, info, address="192.168.0.5"):
        self._masterInfo = info
        self.address = address

    @staticmethod
    def driverName():
        return "RUZ-IP"


NO_CODE = object()

# (factory, text, args, code)
CASES = [
    (lambda: M.DeruvozaException("text"), "text", ("text",), -1),
    (lambda: M.DeruvozaException("text", 7), "text", ("text",), 7),
    (lambda: M.DeruvozaException(message="text", code=True), "text", ("text",), True),
    (lambda: M.DeruvozaException("text", "7"), "text", ("text",), NO_CODE),
    (lambda: M.DeruvozaException("text", None), "text", ("text",), NO_CODE),
    (lambda: M.DeruvozaException(42), "42", (42,), -1),
    (lambda: M.DriverException("m"), "m", ("m",), -1),
    (lambda: M.NonConformZoruException("m"), "m", ("m",), -1),
    (lambda: M.RecordFieldException(message="m"), "m", ("m",), -1),
    (lambda: M.NotSupportedError(), "Not supported by this master",
     ("Not supported by this master",), -1),
    (lambda: M.NotSupportedError("Setting DIO mode not supported by this master."),
     "Setting DIO mode not supported by this master.",
     ("Setting DIO mode not supported by this master.",), -1),
    (lambda: M.MasterNotConnectedException(), "Master not connected.", None, -1),
    (lambda: M.CommunicationFailedError(), "Communication failed.", None, -1),
    (lambda: M.NotSupportedBySimDeviceException(),
     "Function not supported by simulation device.", None, -1),
    (lambda: M.NotConnectedException(), "not connected", None, -1),
    (lambda: M.SimNotPluggedinException(), "Simulation device or master not plugged in", None, -1),
    (lambda: M.NotSimulatorException(), "not simulator", None, -1),
    (lambda: M.NoIoLinkException(), "IO-Link not active", None, -1),
    (lambda: M.BlockParameterNotAllowedException(), "Block parameter command not allowed", None, -1),
    (lambda: M.BlockParameterAlreadyActiveException(), "Block parameter already active", None, -1),
    (lambda: M.BlockParameterWritingNotActiveException(), "Block parameter writing not active",
     None, -1),
    (lambda: M.BlockParameterReadingNotActiveException(), "Block parameter reading not active",
     None, -1),
    (lambda: M.MasterException("sim", bytes([0x02, 0x8A, 0x00])), "Master Error (sim): 02.8a.00",
     None, -1),
    (lambda: M.MasterException("sim", b""), "Master Error (sim): ", None, -1),
    (lambda: M.MasterException(address=3, bytesdata=bytearray(b"\xff\x01")),
     "Master Error (3): ff.01", None, -1),
    (lambda: M.MasterException("a", memoryview(b"\x10")), "Master Error (a): 10", None, -1),
    (lambda: M.InvalidZoruException("a.xml"), 'Not a valid ZORU: "a.xml"', None, -1),
    (lambda: M.MasterMalfunctionException(Master({"Product Name": "BNI IOL-302"})),
     'RUZ-IP: master malfunction detected: "BNI IOL-302" (192.168.0.5). Please restart the master.',
     None, -1),
    (lambda: M.MasterMalfunctionException(Master({})),
     'RUZ-IP: master malfunction detected: "None" (192.168.0.5). Please restart the master.',
     None, -1),
    # a master whose information was never read reads like one without a product name
    (lambda: M.MasterMalfunctionException(Master(None)),
     'RUZ-IP: master malfunction detected: "None" (192.168.0.5). Please restart the master.',
     None, -1),
    # IOLinkException, code form
    (lambda: M.IOLinkException(0x8011, None), "IO-Link error code 0x8011", None, 0x8011),
    (lambda: M.IOLinkException((0x80, 0x11), None), "IO-Link error code 0x8011", None, 0x8011),
    (lambda: M.IOLinkException([0x80, 0x11, 0x55], 0), "IO-Link error code 0x8011", None, 0x8011),
    (lambda: M.IOLinkException(5, False), "IO-Link error code 0x0005", None, 5),
    (lambda: M.IOLinkException(0x8011, Host()), "Index not available", None, 0x8011),
    (lambda: M.IOLinkException(message=(0x80, 0x12), code=Host()), "Subindex not available",
     None, 0x8012),
    # a falsy host object is no host object
    (lambda: M.IOLinkException(0x8011, Host(truthy=False)), "IO-Link error code 0x8011", None,
     0x8011),
    # IOLinkException, text form
    (lambda: M.IOLinkException("text", 5), "text", ("text",), 5),
    (lambda: M.IOLinkException(b"\x80\x11", 5), str(b"\x80\x11"), (b"\x80\x11",), 5),
    (lambda: M.IOLinkException("Subindex not available", Host()), "Subindex not available",
     ("Subindex not available",), 0x8012),
    (lambda: M.IOLinkException("Whatever", Host()), "Whatever", ("Whatever",), -1),
    # a falsy host object is still asked for the code of its text
    (lambda: M.IOLinkException("Subindex not available", Host(truthy=False)),
     "Subindex not available", ("Subindex not available",), 0x8012),
    # no host object to ask
    (lambda: M.IOLinkException("text", None), "text", ("text",), -1),
]


@pytest.mark.parametrize("i", range(len(CASES)))
def test_constructor_cases(i):
    factory, text, args, code = CASES[i]
    e = factory()
    assert str(e) == text
    assert e.args == (args if args is not None else (text,))
    assert repr(e) == "%s(%r)" % (type(e).__name__, e.args[0])
    if code is NO_CODE:
        assert not hasattr(e, "code")
        with pytest.raises(AttributeError):
            e.code
    else:
        assert e.code == code and type(e.code) is type(code)
    assert not hasattr(e, "message")


class _OddCode:
    """A host object whose _getError answers something that is not an int."""

    def __init__(self, result=None, exc=None):
        self.result, self.exc, self.asked = result, exc, []

    def _getError(self, message):
        self.asked.append(message)
        if self.exc is not None:
            raise self.exc
        return self.result


def test_iolink_text_form_asks_host():
    h = _OddCode(result="not an int")
    e = M.IOLinkException("Device busy", h)
    assert h.asked == ["Device busy"] and not hasattr(e, "code")
    # an error of the tree means "no code"; other errors propagate
    e = M.IOLinkException("x", _OddCode(exc=M.NotConnectedException()))
    assert e.code == -1
    with pytest.raises(KeyError):
        M.IOLinkException("x", _OddCode(exc=KeyError("boom")))
    # with an int code the host is never asked
    h = Host()
    M.IOLinkException("Subindex not available", 3)
    host_err = M.IOLinkException(0x8011, h)
    assert h.callsTo("_getErrorText") == [(0x8011,)] and host_err.code == 0x8011


def test_constructor_errors():
    with pytest.raises(TypeError):
        M.DriverException("m", 5)
    with pytest.raises(TypeError):
        M.NotConnectedException("x")
    with pytest.raises(TypeError):
        M.DeruvozaException()
    with pytest.raises(TypeError):
        M.DeruvozaException("m", cod=3)
    with pytest.raises(TypeError):
        M.IOLinkException("m")
    with pytest.raises(IndexError):
        M.IOLinkException([0x80], None)
    with pytest.raises(TypeError):
        M.IOLinkException([None, 1], None)    # not numeric
    with pytest.raises(ValueError):
        M.IOLinkException(["a", "b"], None)   # 'a'*256+'b' has no hexadecimal form
    with pytest.raises(AttributeError):
        M.MasterException("sim", 5)           # no hexadecimal form
    class Broken(Master):
        @staticmethod
        def driverName():
            raise RuntimeError("no name")
    with pytest.raises(RuntimeError):
        M.MasterMalfunctionException(Broken({}))


def test_keeps_no_references():
    import gc
    import weakref
    m = Master({"Product Name": "x"})
    h = Host()
    refs = [weakref.ref(m), weakref.ref(h)]
    e1 = M.MasterMalfunctionException(m)
    e2 = M.IOLinkException(0x8011, h)
    del m, h
    gc.collect()
    assert all(r() is None for r in refs)
    assert e1.args and e2.args


def test_catch_by_base():
    driver = [M.MasterException("a", b""), M.MasterNotConnectedException(), M.NotSupportedError(),
              M.CommunicationFailedError(), M.MasterMalfunctionException(Master({}))]
    for e in driver:
        with pytest.raises(M.DriverException):
            raise e
    for e in [M.IOLinkException("x", 1), M.NotConnectedException()]:
        with pytest.raises(M.DeruvozaException):
            try:
                raise e
            except M.DriverException:
                pytest.fail("caught by DriverException")
    block = [M.BlockParameterNotAllowedException(), M.BlockParameterAlreadyActiveException(),
             M.BlockParameterWritingNotActiveException(),
             M.BlockParameterReadingNotActiveException()]
    for e in block:
        with pytest.raises(M.BlockParameterException):
            raise e
    assert not issubclass(M.MasterNotConnectedException, M.NotConnectedException)
    assert not issubclass(M.NotSupportedBySimDeviceException, M.NotSupportedError)


def test_subclassable_and_picklable():
    import pickle

    class Mine(M.DriverException):
        pass

    e = Mine("m")
    assert isinstance(e, M.DeruvozaException) and e.code == -1 and e.args == ("m",)
    e2 = pickle.loads(pickle.dumps(M.DeruvozaException("p", 3)))
    assert e2.args == ("p",) and e2.code == 3


# --- crossing a process boundary ------------------------------------------------------------------

def _noted():
    e = M.NotConnectedException()
    e.add_note("port 2")
    e.port = [2]
    return e


# The classes CASES leaves out, and instances that carry more than their constructor gave them.
EXTRA_CASES = [
    lambda: M.ZoruCollectionException("m"),
    lambda: M.IndexUnavailableException("m"),
    lambda: M.TTimeException("m"),
    lambda: M.BlockParameterException("m"),
    _noted,
    lambda: M.InvalidZoruException(fn=3),
    lambda: M.IOLinkException("Whatever", _OddCode(result="not an int")),   # no code at all
]

ALL_FACTORIES = [c[0] for c in CASES] + EXTRA_CASES


def describe(e):
    """Everything a copy must keep: type, text, args and every attribute (with its type)."""
    attrs = {k: (type(v).__name__, v) for k, v in vars(e).items()}
    return (type(e).__module__, type(e).__qualname__, e.args, str(e), repr(e), attrs)


def _exception_classes():
    """Every exception class the two modules define, nested classes included."""
    from orvelle.base import _Kestrine as K
    found, seen = set(), set()

    def walk(ns):
        for v in list(vars(ns).values()):
            if isinstance(v, type) and v not in seen and v.__module__.startswith("orvelle.base"):
                seen.add(v)
                if issubclass(v, BaseException):
                    found.add(v)
                walk(v)

    walk(M)
    walk(K)
    return found


def test_every_exception_class_has_cases():
    classes = _exception_classes()
    assert M.DeruvozaException in classes and len(classes) >= len(TREE)
    covered = {type(f()) for f in ALL_FACTORIES}
    assert classes - covered == set()


@pytest.mark.parametrize("i", range(len(ALL_FACTORIES)))
def test_copies_keep_everything(i):
    import copy
    import pickle
    e = ALL_FACTORIES[i]()
    want = describe(e)
    ways = [("copy", copy.copy), ("deepcopy", copy.deepcopy)] + [
        ("pickle %d" % p, lambda x, p=p: pickle.loads(pickle.dumps(x, p)))
        for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    for how, way in ways:
        got = way(e)
        assert got is not e, how
        assert describe(got) == want, how
    # a deep copy shares no mutable attribute
    if hasattr(e, "port"):
        assert copy.deepcopy(e).port is not e.port


_ROUND_TRIP = r"""
import pickle, sys
back = []
for blob in pickle.loads(sys.stdin.buffer.read()):
    try:
        e = pickle.loads(blob)
        back.append(pickle.dumps(e, pickle.DEFAULT_PROTOCOL))
    except BaseException as x:
        back.append("%s: %s" % (type(x).__name__, x))
assert "orvelle.base.Marrowby" in sys.modules
sys.stdout.buffer.write(pickle.dumps(back))
"""

_PROTOCOLS = (0, 2, 5)


@pytest.fixture(scope="module")
def fresh_round_trip():
    """Each case pickled here, loaded and pickled again by a fresh interpreter, loaded here."""
    import pickle
    import subprocess
    import sys
    blobs = [pickle.dumps(f(), p) for f in ALL_FACTORIES for p in _PROTOCOLS]
    done = subprocess.run([sys.executable, "-c", _ROUND_TRIP], input=pickle.dumps(blobs),
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    back = pickle.loads(done.stdout)
    return {(i, p): back[i * len(_PROTOCOLS) + k] for i in range(len(ALL_FACTORIES))
            for k, p in enumerate(_PROTOCOLS)}


@pytest.mark.parametrize("i", range(len(ALL_FACTORIES)))
def test_pickle_through_fresh_interpreter(fresh_round_trip, i):
    import pickle
    want = describe(ALL_FACTORIES[i]())
    for p in _PROTOCOLS:
        blob = fresh_round_trip[(i, p)]
        assert isinstance(blob, bytes), (p, blob)
        assert describe(pickle.loads(blob)) == want, p


def _raise_case(i):
    raise ALL_FACTORIES[i]()


def _double(x):
    return 2 * x


# the harness's own threads (xdist) make fork warn on 3.12 and later
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("kind,method", [("pool", "spawn"), ("pool", "fork"), ("executor", "spawn")])
def test_worker_errors_reach_the_caller(kind, method):
    import concurrent.futures
    import multiprocessing
    import time
    ctx = multiprocessing.get_context(method)
    deadline = time.monotonic() + 60
    left = lambda: max(0.1, deadline - time.monotonic())   # noqa: E731
    if kind == "pool":
        pool = ctx.Pool(2)
        try:
            pending = [pool.apply_async(_raise_case, (i,)) for i in range(len(ALL_FACTORIES))]
            after = pool.apply_async(_double, (21,))
            for i, r in enumerate(pending):
                r.wait(left())
                assert r.ready(), "result %d never arrived" % i
                with pytest.raises(M.DeruvozaException) as info:
                    r.get(0)
                assert describe(info.value) == describe(ALL_FACTORIES[i]())
            assert after.get(left()) == 42
        finally:
            try:
                pool.terminate()
            except Exception:
                # a pool whose result thread died cannot end its workers itself
                for p in pool._pool:
                    p.kill()
        return
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as ex:
        futures = [ex.submit(_raise_case, i) for i in range(len(ALL_FACTORIES))]
        for i, f in enumerate(futures):
            with pytest.raises(M.DeruvozaException) as info:
                f.result(left())
            assert describe(info.value) == describe(ALL_FACTORIES[i]())
        assert ex.submit(_double, 21).result(left()) == 42


def test_foreign_errors_that_reach_callers_cross():
    # pyserial's and urllib3's errors as the drivers raise them or let them through: they come
    # back as those libraries pickle them (urllib3 leaves out its pool and connection)
    import pickle

    import serial
    import urllib3
    from urllib3 import exceptions as U
    conn = urllib3.connection.HTTPConnection("127.0.0.1", 9)
    pool = urllib3.HTTPConnectionPool("127.0.0.1", 9)
    exact = [serial.SerialException("write failed: [Errno 5] Input/output error"),
             serial.SerialTimeoutException("timed out"), TimeoutError("timed out")]
    lossy = [U.MaxRetryError(pool, "/", U.NewConnectionError(conn, "refused")),
             U.ReadTimeoutError(pool, "/", "Read timed out."),
             U.ProtocolError("Connection aborted.", ConnectionResetError(104, "reset"))]
    for e in exact + lossy:
        got = pickle.loads(pickle.dumps(e))
        assert type(got) is type(e)
        if e in exact:
            assert got.args == e.args
