"""The C API layer under the bodies: threads ended at exit, misbehaving bodies, C++ exceptions,
caches, GIL release, foreign `self`, failed imports, copies and pickles of our functions, and
the one-interpreter rule. A small probe module is built from the layer's sources for the cases
that no body of the two modules shows on purpose."""

import copy
import functools
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from pathlib import Path

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
import exit_stress
import pyrt_probe_build
from subinterp import KINDS, assert_refused, import_in_subinterpreters

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def probe():
    out = pyrt_probe_build.build()
    if out is None:
        pytest.skip("g++ is needed to build the probe module")
    sys.path.insert(0, str(out))
    try:
        import _pyrt_probe
    finally:
        sys.path.remove(str(out))
    return _pyrt_probe


def run_script(code, timeout=60, **kw):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, **kw)


# --- threads that the interpreter ends at exit -----------------------------------------------------

EXIT_CASES = {
    "daemon RepeatTimer": """
        import time
        from orvelle.base.Marrowby import RepeatTimer
        t = RepeatTimer("t", 0.05, lambda: None)
        t.daemon = True
        t.start()
        time.sleep(0.2)
    """,
    "daemon thread inside equals()": """
        import threading, time
        from orvelle.base.Marrowby import equals
        class Slow:
            def __eq__(self, other):
                while True:
                    time.sleep(0.001)
        threading.Thread(target=lambda: equals(Slow(), 1), daemon=True).start()
        time.sleep(0.2)
    """,
    "daemon thread holding a lock in a timer callback": """
        import threading, time
        from orvelle.base.Marrowby import RepeatTimer
        lock = threading.Lock()
        def tick():
            with lock:
                while True:
                    time.sleep(0.001)
        t = RepeatTimer("t", 0.01, tick)
        t.daemon = True
        t.start()
        time.sleep(0.2)
    """,
}


# A daemon thread inside a request to a USB master (fake masters on pseudo-terminals) when the script
# ends: its frames are unwound through the drivers' serial calls. The drivers' own time-outs: a fake
# starved on a busy machine still meets them.
USB_PRELUDE = f"""
    import sys, threading, time
    sys.path.insert(0, {str(ROOT / "tests")!r})
    import serial.tools.list_ports
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    from host import Host
    from framework_doubles import RecordingLogger
    M.CommonDriverManager.zoru = Host(logger=RecordingLogger())
    K.DavaVodoriDadizi._readVendorList = staticmethod(lambda: None)
    def requests_until_exit(call):
        def loop():
            while True:
                try:
                    call()
                except Exception:
                    pass
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
"""
USB_EXIT_CASES = {
    "RUZ USB": """
        from peers.ruz_usb_master import FakeDevice, FakeRuzUsbMaster
        fake = FakeRuzUsbMaster(devices={0: FakeDevice()})
        serial.tools.list_ports.comports = lambda *a, **kw: [fake.listing()]
        m = K.RuzUsbSerialBaseDriver().connect(fake.device, {"eventCollectionSize": 0})
        requests_until_exit(lambda: m.read(0, 16))
    """,
    "ifm USB": """
        import types
        from peers.ifm_master import DI, IOLINK, Device, IfmModel, Port, UsbIfmMaster
        fake = UsbIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)])).start()
        info = types.SimpleNamespace(device=fake.device, name="x", vid=0x2630, pid=0x1060, serial_number="A1",
                                     manufacturer="ifm", description="ifm", product="AL1060")
        serial.tools.list_ports.comports = lambda *a, **kw: [info]
        m = K.IfmUsbSerialBaseDriver().connect(fake.device)
        requests_until_exit(lambda: m.read(0, 18))
    """,
}
EXIT_CASES.update({"daemon thread inside a %s request" % k: textwrap.dedent(USB_PRELUDE) + textwrap.dedent(v)
                   for k, v in USB_EXIT_CASES.items()})


@pytest.mark.parametrize("code", EXIT_CASES.values(), ids=EXIT_CASES.keys())
def test_exit_with_a_thread_inside_a_body(code):
    for _ in range(3):
        r = run_script(code)
        assert r.returncode == 0, r.stderr
        # under the sanitizer run the script has the runtime too: its reports count
        assert "FATAL" not in r.stderr and "Sanitizer" not in r.stderr and "CHECK failed" not in r.stderr, r.stderr


def test_exit_with_a_thread_inside_a_layer_lock_guard(probe):
    for _ in range(3):
        verdict, err = exit_stress.daemon_thread_inside_a_lock_guard(os.path.dirname(probe.__file__))
        assert verdict == "ok", err


def test_exit_with_daemon_threads_starting_streams():
    # a thread ended inside a timer's start, whose frame holds nothing else to clean up
    for _ in range(3):
        verdict, err = exit_stress.daemon_threads_starting_streams()
        assert verdict == "ok", err


def test_exit_inside_a_body_called_from_a_catch_block(probe):
    # A body handles an error by calling back into Python, and a body called from there is ended
    # at exit: the unwind passes the inner body's boundary while the outer error is being handled.
    # The inner body wakes 1 s after it began, within the 2 s teardown that starts as soon as
    # main sees it began: a second of margin either side for a process that is frozen meanwhile.
    teardown = exit_stress.SLOW_TEARDOWN.replace("sleep(1.0)", "sleep(2.0)")
    assert teardown != exit_stress.SLOW_TEARDOWN
    code = teardown + textwrap.dedent(f"""
        import threading
        sys.path.insert(0, {os.path.dirname(probe.__file__)!r})
        import _pyrt_probe as P
        def fail():
            raise ValueError("being handled")
        def then():  # runs with the error set: it may call nothing that minds that
            P.sleep_nogil(1.0)
        t = threading.Thread(target=lambda: P.on_error(fail, then), daemon=True)
        t.start()
        def inside():
            f = sys._current_frames().get(t.ident)
            return f is not None and f.f_code.co_name == "then"
        while not inside():
            time.sleep(0.005)
        print("main done")
    """)
    r = run_script(code)
    assert (r.returncode, r.stdout, r.stderr) == (0, "main done\n", "")


def test_ctrl_c_while_exit_waits_for_a_timer():
    # The script takes Python's own handler, whatever the runner left: a process started with
    # SIGINT ignored (as under xdist's workers) would not see the Ctrl-C at all. As with a
    # pure-Python timer, the interrupt is reported and the process ends normally.
    verdict, err = exit_stress.ctrl_c_while_exit_waits_for_a_timer()
    assert verdict == "ok" and "FATAL" not in err, err


def test_catch_alls_only_at_the_layer_boundaries():
    # A catch (...) that a thread ended at exit unwinds through while an outer exception is being
    # handled ends the process; outside the layer's boundaries handlers catch std::exception&.
    found = [f"{path.relative_to(ROOT)}:{n}" for path in sorted((ROOT / "src").rglob("*.[ch]pp"))
             if path.relative_to(ROOT).parts[1] not in ("pyrt", "wire")  # the layer; plain C++ without Python
             for n, line in enumerate(path.read_text().splitlines(), 1) if "catch (...)" in line]
    assert found == []


def test_exit_stress_usage():
    # dev/exit-stress answers --help before it builds anything; both usages name the scenarios
    runs = {"dev": ["bash", "dev/exit-stress", "--help"], "runner": [sys.executable, "tests/exit_stress.py", "--help"]}
    for who, cmd in runs.items():
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, cwd=ROOT)
        assert r.returncode == 0 and r.stderr == "", r.stderr
        assert "[SCENARIO ...]" in r.stdout and "{" not in r.stdout and "[]" not in r.stdout, r.stdout
        assert all(name in r.stdout for name in exit_stress.SCENARIOS), r.stdout
        assert ("--python" in r.stdout) is (who == "dev")


# --- bodies and the call path ---------------------------------------------------------------------

def test_an_error_left_set_is_raised_not_none(probe):
    for _ in range(20):  # also once the call site is specialised
        with pytest.raises(ValueError, match="left set"):
            probe.leave_error_empty()


@pytest.mark.parametrize("kind, exc, text", [
    ("invalid_argument", ValueError, "bad argument"),
    ("domain_error", ValueError, "bad domain"),
    ("length_error", ValueError, "too long"),
    ("out_of_range", IndexError, "out of range"),
    ("overflow_error", OverflowError, "overflow"),
    ("system_error", PermissionError, "ermission denied"),
    ("runtime_error", SystemError, "other"),
    ("int", SystemError, "unknown C\\+\\+ exception"),
])
def test_cpp_exceptions_map_to_python_ones(probe, kind, exc, text):
    with pytest.raises(exc, match=text) as info:
        probe.throw_std(kind)
    if kind == "system_error":
        assert info.value.errno == 13


def test_error_raised_while_another_is_pending_keeps_it_as_context(probe):
    def fail():
        raise ValueError("first")
    try:
        fail()
    except ValueError as e:
        first = e
    with pytest.raises(KeyError) as ei:
        probe.chain_context(first, KeyError("second"))
    assert ei.value.__context__ is first and first.__traceback__ is not None
    with pytest.raises(ValueError) as ei:  # nothing pending: the first goes on as it was
        probe.chain_context(first, None)
    assert ei.value is first


@pytest.mark.parametrize("data", [b"", b"\x01", b"\x00" * 3 + b"\xfe", b"\x12\x34" * 5, b"\xff" * 33])
def test_ints_from_big_endian_bytes(probe, data):
    assert probe.be_int(data) == int.from_bytes(data, "big")


def test_file_names_in_the_file_system_encoding(probe, tmp_path):
    for name in ["plain.txt", "caf\u00e9", "bad\udcff", b"bytes\xff".decode("utf-8", "surrogateescape")]:
        assert probe.fs_roundtrip(name) == name
    assert probe.fs_roundtrip(tmp_path) == str(tmp_path)
    missing = str(tmp_path / "no\udcffthere")
    with pytest.raises(FileNotFoundError) as info:
        probe.fs_size(missing)
    assert info.value.filename == missing and info.value.errno == 2
    with pytest.raises(TypeError):
        probe.fs_roundtrip(3)


def test_null_argument_raises(probe):
    with pytest.raises(SystemError, match="null argument"):
        probe.call_null(print)


def test_cache_made_by_code_that_gives_up_the_gil(probe):
    # A function-local static would deadlock here: its guard is held while the GIL is given up.
    made = []

    def make():
        time.sleep(0.05)
        made.append(1)
        return ("value",)

    results = []
    threads = [threading.Thread(target=lambda: results.append(probe.cached(make))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert not any(t.is_alive() for t in threads)
    assert len(results) == 4 and all(r is results[0] for r in results)


def test_without_gil_lets_other_threads_run_and_rethrows(probe):
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    before = len(ticks)
    # long enough that a frozen process still runs the other thread a few times meanwhile; one
    # that kept the GIL would not let it tick at all
    probe.sleep_nogil(1.0)
    during = len(ticks) - before
    stop.set()
    t.join()
    assert during > 3
    with pytest.raises(ValueError, match="from without the GIL"):
        probe.throw_nogil()


@pytest.mark.parametrize("seconds, steps, waited", [
    (0.05, None, False),        # ends when its time is up
    (1e10, 3, True),            # no end within the clock's range: a time-out given as "for ever"
    (float("inf"), 3, True),
])
def test_sliced_wait_slices_and_ends(probe, seconds, steps, waited):
    slices = []

    def step(slice):
        slices.append(slice)
        return len(slices) == steps

    assert probe.sliced_wait(seconds, step) is waited
    assert all(0 <= s <= 0.005 for s in slices)
    assert len(slices) == (steps or len(slices)) and len(slices) >= 2


def test_methods_of_native_classes_check_self(probe):
    obj = probe.Native()
    obj.value = 7
    assert obj.fast() == 7 and obj.computed() == 7 and obj.value == 7
    calls = {
        "method descriptor": lambda: probe.Native.fast(1),
        "function": lambda: probe.Native.computed("x"),
        "property get": lambda: probe.Native.value.fget(None),
        "property set": lambda: probe.Native.value.fset([], 3),
    }
    for name, call in calls.items():
        with pytest.raises(TypeError, match="doesn't apply to a '(int|str|NoneType|list)' object"):
            call()
    # a Python subclass is an instance
    class Sub(probe.Native):
        pass
    s = Sub()
    s.value = 3
    assert probe.Native.computed(s) == 3


def test_stat_methods_and_properties_check_self():
    for name, attr in vars(M.Stat).items():
        if isinstance(attr, property):
            calls = [lambda: attr.fget(1)] + ([lambda: attr.fset(1, 2)] if attr.fset else [])
        elif callable(attr) and not name.startswith("__new"):
            calls = [lambda: attr(1)]
        else:
            continue
        for call in calls:
            with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
                call()


# --- module globals held across calls ----------------------------------------------------------------

def test_format_exception_survives_rebinding_of_traceback():
    import traceback as real

    class Stub:
        def format_stack(self):
            M.traceback = real  # drops the last reference to this stub
            return real.format_stack()

        def __getattr__(self, name):
            return getattr(real, name)

    M.traceback = Stub()
    try:
        try:
            raise KeyError("k")
        except KeyError:
            text = M.format_exception(None)
    finally:
        M.traceback = real
    assert "KeyError: 'k'" in text


# --- failed imports and interpreters -----------------------------------------------------------------

def test_failed_imports_give_back_what_they_took():
    code = """
        import gc
        import orvelle.base.Marrowby as M
        real = M.Statistics
        def fail(*args):  # the last step of the driver module's import
            raise RuntimeError("no statistics")
        M.Statistics = fail
        counts = []
        for _ in range(4):
            try:
                import orvelle.base._Kestrine
            except RuntimeError:
                pass
            gc.collect()
            counts.append(len(gc.get_objects()))
        M.Statistics = real
        import orvelle.base._Kestrine as K
        print(counts[0], counts[-1], type(K.DoriDeruRivido._genMasterBridge).__name__)
    """
    r = run_script(code)
    assert r.returncode == 0, r.stderr
    first, last, kind = r.stdout.split()
    assert int(last) - int(first) < 500
    assert kind == "method_descriptor"


def test_only_the_main_interpreter_imports():
    # A subinterpreter that tries first does not lock the main one out.
    results = import_in_subinterpreters("orvelle.base.Marrowby", main_first=False)
    for kind in KINDS:
        assert_refused(results, kind)
    assert results["main"] == ["imported", ""]


# --- copies, pickles and weak references of our functions ----------------------------------------------

FUNCTIONS = {
    "module function": M.equals,
    "method with a computed default": K.RuzMasterDriver.setPortConfig,
    "static method": K.SimBaseDriver.driverName,
}


@pytest.mark.parametrize("fn", FUNCTIONS.values(), ids=FUNCTIONS.keys())
def test_functions_copy_pickle_and_weakref_like_python_ones(fn):
    assert type(fn).__name__ == "function"
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, proto)) is fn
    ref = weakref.ref(fn)
    assert ref() is fn


def test_stat_takes_weak_references():
    s = M.Stat()
    ref = weakref.ref(s)
    assert ref() is s
    del s
    assert ref() is None


# --- the classifier of a failed step ------------------------------------------------------------

def _raise(exc):
    raise exc


def _wait_for_alarm():
    time.sleep(30)


def _wrap_alarm():
    try:
        time.sleep(30)
    except TimeoutError as e:
        raise OSError("wrapped") from e


# (what fn does, the class the site takes for its step's failure, a handler's error or None,
#  what the call gives: "step", or the class of the error that goes on)
CLASSIFY_CASES = {
    "plain time-out": (lambda: _raise(TimeoutError("timed out")), TimeoutError, None, "step"),
    "plain KeyError": (lambda: _raise(KeyError("k")), KeyError, None, "step"),
    "other class goes on": (lambda: _raise(KeyError("k")), TimeoutError, None, KeyError),
    "tuple of classes": (lambda: _raise(KeyError("k")), (TimeoutError, KeyError), None, "step"),
    "alarm's TimeoutError": (_wait_for_alarm, TimeoutError, TimeoutError, TimeoutError),
    "alarm's TimeoutError, Exception asked": (_wait_for_alarm, Exception, TimeoutError, TimeoutError),
    "alarm's KeyError": (_wait_for_alarm, KeyError, KeyError, KeyError),
    "Ctrl-C": (_wait_for_alarm, Exception, KeyboardInterrupt, KeyboardInterrupt),
    "a wrapped alarm": (_wrap_alarm, OSError, TimeoutError, OSError),
}


@pytest.mark.parametrize("case", CLASSIFY_CASES)
def test_classifier_takes_no_handlers_error_for_a_step_failure(probe, case):
    import signal
    fn, cls, handler_raises, expected = CLASSIFY_CASES[case]

    def handler(signum, frame):
        raise handler_raises("from the handler")

    old = signal.signal(signal.SIGALRM, handler)
    try:
        if handler_raises:
            signal.setitimer(signal.ITIMER_REAL, 0.05)
        if expected == "step":
            assert probe.classify(fn, cls) == "step"
        else:
            with pytest.raises(expected) as info:
                probe.classify(fn, cls)
            if handler_raises and expected is not OSError:
                assert info.value.args == ("from the handler",)  # as itself
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_classifier_on_another_thread_takes_a_time_out_for_the_steps(probe):
    import signal
    signal.signal(signal.SIGALRM, lambda *a: _raise(TimeoutError("handler")))
    try:
        out = []
        t = threading.Thread(target=lambda: out.append(probe.classify(lambda: _raise(TimeoutError("x")), TimeoutError)))
        t.start()
        t.join()
        assert out == ["step"]
    finally:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)


def _decorate(fn):
    # a functools.wraps decorator whose wrapper raises once the wrapped function has returned
    @functools.wraps(fn)
    def wrapper(*args):
        fn(*args)
        raise TimeoutError("from the wrapper")
    return wrapper


class _Decorator:
    """The same as an object: its class's __call__ raises."""

    def __init__(self, fn):
        functools.update_wrapper(self, fn)

    def __call__(self, *args):
        self.__wrapped__(*args)
        raise TimeoutError("from the wrapper")


def _quiet(*args):
    pass


def _other(*args):
    pass


@pytest.mark.parametrize("decorate", [_decorate, _Decorator])
def test_classifier_knows_a_decorated_handlers_wrapper_and_only_its_own(probe, decorate):
    # the handler's wrapper raises in a wait: the handler's error. The same decorator's wrapper of
    # another function (the very code) raises an ordinary error: the step's
    import signal
    old = signal.signal(signal.SIGALRM, decorate(_quiet))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(TimeoutError, match="from the wrapper"):
            probe.classify(_wait_for_alarm, TimeoutError)
        assert probe.classify(decorate(_other), TimeoutError) == "step"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("where", ["except", "finally"])
def test_classifier_while_a_handlers_error_is_handled(probe, where):
    # a call made in the host's handling of an alarm: an error of the call has that alarm as its
    # context, and is the step's all the same; a new alarm inside the call is the handler's
    import signal
    old = signal.signal(signal.SIGALRM, lambda *a: _raise(TimeoutError("from the handler")))

    def calls():
        assert probe.classify(lambda: _raise(TimeoutError("x")), TimeoutError) == "step"
        assert probe.classify(lambda: _raise(KeyError("k")), KeyError) == "step"
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(TimeoutError, match="from the handler"):
            probe.classify(_wait_for_alarm, TimeoutError)
    try:
        if where == "except":
            try:
                signal.raise_signal(signal.SIGALRM)
            except TimeoutError:
                calls()
        else:
            with pytest.raises(TimeoutError, match="from the handler"):
                try:
                    signal.raise_signal(signal.SIGALRM)
                finally:
                    calls()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
