import datetime as real_datetime
import inspect
import re
import sys
import types

import pytest

from orvelle.base import Marrowby as M


class Sink:
    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        return len(text)

    @property
    def text(self):
        return "".join(self.writes)


class Captured:
    """Lines written to sys.stdout during the test (each line is one write)."""

    def __init__(self, capsys):
        self.capsys = capsys
        self.lines = []

    @property
    def writes(self):
        self.lines.extend(self.capsys.readouterr().out.splitlines(keepends=True))
        return self.lines

    @property
    def text(self):
        return "".join(self.writes)


@pytest.fixture
def out(capsys):
    return Captured(capsys)


@pytest.fixture
def clock(monkeypatch):
    """Freezes the logger's clock; set clock.now to move it."""

    class FakeDatetime:
        now_value = real_datetime.datetime(2024, 5, 17, 9, 5, 3, 482000)

        @classmethod
        def now(cls):
            return cls.now_value

    fake = types.SimpleNamespace(datetime=FakeDatetime)
    monkeypatch.setattr(M, "datetime", fake)

    class Clock:
        def set(self, h, m, s, us):
            FakeDatetime.now_value = real_datetime.datetime(2024, 5, 17, h, m, s, us)

    return Clock()


LEVEL_OPS = [
    ("deprecated", 0, "DEPRECATED: "),
    ("error", 1, "ERROR: "),
    ("warning", 2, "WARNING: "),
    ("info", 3, "INFO: "),
    ("rw", 4, "R/W: "),
    ("rwr", 5, "R/W Result: "),
    ("rwd", 6, "R/W Data: "),
    ("debug", 9, "DEBUG: "),
    ("debugExecute", 9, "DEBUG: calling "),
    ("debugPeriodic", 10, "DEBUG: "),
    ("debugSendRecv", 11, "DEBUG: "),
]


def test_line_format_real_clock(out):
    before = real_datetime.datetime.now()
    M.Logger(3).info("Port %s ready", 2)
    after = real_datetime.datetime.now()
    assert len(out.writes) == 1
    m = re.fullmatch(r"\[(\d\d):(\d\d):(\d\d)\.(\d)\] INFO: Port 2 ready\n", out.writes[0])
    assert m, out.writes
    h, mi, s, tenth = map(int, m.groups())
    stamp = before.replace(hour=h, minute=mi, second=s, microsecond=tenth * 100000)
    lo = before.replace(microsecond=before.microsecond // 100000 * 100000)
    if after.day == before.day:  # local time of day, cut to tenths
        assert lo <= stamp <= after


def test_level_table(out, clock):
    for level in [-1, 0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12]:
        lg = M.Logger(level)
        for op, oplevel, head in LEVEL_OPS:
            out.writes.clear()
            assert getattr(lg, op)("m %s", op) is None
            if oplevel <= level:
                assert out.writes == ["[09:05:03.4] %sm %s\n" % (head, op)], (level, op)
            else:
                assert out.writes == [], (level, op)
        out.writes.clear()
        lg.log(7, "SEVEN: ", "x")
        assert bool(out.writes) == (level >= 7)


def test_level_is_read_from_the_instance(out, clock):
    lg = M.Logger(0)
    lg.debug("a")
    lg._logLevel = 9
    lg.debug("b")
    lg._logLevel = True
    lg.error("c")
    lg.warning("d")
    assert out.text == "[09:05:03.4] DEBUG: b\n[09:05:03.4] ERROR: c\n"
    lg._logLevel = "3"   # not comparable with an int
    with pytest.raises(TypeError):
        lg.debug("x")
    lg._logLevel = 2 ** 80   # big ints compare too
    lg.debugSendRecv("big")
    assert out.writes[-1].endswith("DEBUG: big\n")


def test_level_from_a_property(out, clock):
    class Fixed(M.Logger):
        # a data descriptor on the class wins over the instance dict
        @property
        def _logLevel(self):
            return 9

        @_logLevel.setter
        def _logLevel(self, value):
            self.__dict__["_logLevel"] = value

    lg = Fixed(0)
    assert vars(lg)["_logLevel"] == 0
    lg.debug("shown")
    lg.debugPeriodic("dropped")
    assert out.writes == ["[09:05:03.4] DEBUG: shown\n"]


def test_prefixes(out, clock):
    lg = M.Logger(3, "X")
    lg.info("a")
    lg.setPrefix("X")
    lg.info("b")
    lg.setPrefix("")
    lg.info("c")
    assert out.text == "[09:05:03.4X] INFO: a\n[09:05:03.4 X] INFO: b\n[09:05:03.4 ] INFO: c\n"
    with pytest.raises(TypeError):
        lg.setPrefix(5)
    assert lg._prefix == " "
    lg2 = M.Logger(logLevel=3, prefix=7)   # unchecked until a line is printed
    with pytest.raises(TypeError):
        lg2.info("x")
    lg2.debug("dropped")


@pytest.mark.parametrize("steps,us,stamp", [
    ([], 482000, "09:05:03.4"),
    ([1], 999999, "09:05:03.9"),          # cut, not rounded
    ([3], 42999, "09:05:03.042"),
    ([0], 42999, "09:05:03"),
    ([3, 0, 2], 42999, "09:05:03.04"),
    ([6], 42999, "09:05:03.042999"),
    ([2], 0, "09:05:03.00"),
])
def test_seconds_decimals(out, clock, steps, us, stamp):
    clock.set(9, 5, 3, us)
    lg = M.Logger(3)
    for d in steps:
        assert lg.setSecondsDecimals(d) is None
    lg.info("x")
    assert out.writes == ["[%s] INFO: x\n" % stamp]


def test_decimals_attributes():
    lg = M.Logger(0)
    assert vars(lg) == {"_logLevel": 0, "_printDate": True, "_prefix": "", "_printSecDecimals": 1,
                        "_dateformat": "%.2d:%.2d:%.2d.%.1d", "_decimalsscale": 100000}
    lg.setSecondsDecimals(3)
    assert (lg._dateformat, lg._decimalsscale) == ("%.2d:%.2d:%.2d.%.3d", 1000)
    lg.setSecondsDecimals(0)
    assert (lg._printSecDecimals, lg._dateformat, lg._decimalsscale) == (0, "%H:%M:%S", 1000)
    with pytest.raises(ValueError):
        lg.setSecondsDecimals(-1)
    assert (lg._printSecDecimals, lg._dateformat) == (0, "%H:%M:%S")
    lg.setSecondsDecimals(2)
    lg.setSecondsDecimals(None)   # any false value means whole seconds
    assert (lg._printSecDecimals, lg._dateformat, lg._decimalsscale) == (None, "%H:%M:%S", 10000)


def test_outside_state_is_honoured(out, clock):
    lg = M.Logger(3)
    lg._printDate = False
    lg.info("a")
    lg._printDate = True
    lg._dateformat = "%.2d-%.2d-%.2d,%.1d"
    lg.info("b")
    lg.setSecondsDecimals(0)
    lg._dateformat = "%H.%M"
    lg.info("c")
    assert out.text == "[] INFO: a\n[09-05-03,4] INFO: b\n[09.05] INFO: c\n"


@pytest.mark.parametrize("msg,args,expect", [
    ("100%%", (), "100%"),
    ("%s and %d", ("a", 3), "a and 3"),
    ("%r", (b"x",), "b'x'"),
    ("%s", ((1, 2),), "(1, 2)"),
    ("no args", (), "no args"),
    ("50%", (), ValueError),
    ("%s %s", (1,), TypeError),
    ("%s", (1, 2), TypeError),
    ("%d", ("x",), TypeError),
    (5, (), TypeError),
    (b"bytes %s", (1,), TypeError),
])
def test_percent_cases(out, clock, msg, args, expect):
    lg = M.Logger(3)
    if isinstance(expect, str):
        lg.info(msg, *args)
        assert out.writes == ["[09:05:03.4] INFO: %s\n" % expect]
    else:
        with pytest.raises(expect):
            lg.info(msg, *args)
        assert out.writes == []
        M.Logger(2).info(msg, *args)   # dropped before formatting


def test_output_stream(monkeypatch, clock):
    lg = M.Logger(3)
    long = "x" * 5000   # no truncation of long lines
    sink = Sink()
    monkeypatch.setattr(sys, "stdout", sink)
    lg.info(long)
    assert sink.writes == ["[09:05:03.4] INFO: " + long + "\n"]
    monkeypatch.setattr(sys, "stdout", None)
    lg.info("nowhere")      # no stdout: nothing, no error
    monkeypatch.delattr(sys, "stdout")
    lg.info("nowhere")

    class Failing:
        def write(self, text):
            raise OSError("disk full")

    monkeypatch.setattr(sys, "stdout", Failing(), raising=False)
    with pytest.raises(OSError):
        lg.info("x")


def test_non_ascii_and_wide_text(out, clock):
    lg = M.Logger(3, "\u00e9")
    lg.info("caf\u00e9 %s", "\U0001f600")
    assert out.writes == ["[09:05:03.4\u00e9] INFO: caf\u00e9 \U0001f600\n"]


def test_log_overrides_receive_every_level_op(out):
    got = []

    class Recording(M.Logger):
        def log(self, level, head, msg, *args):
            got.append((level, head, msg, args))
            return "ignored"

    lg = Recording(-5)
    for op, level, head in LEVEL_OPS:
        assert getattr(lg, op)("fmt %s", 1, b"x") is None
    assert got == [(level, head, "fmt %s", (1, b"x")) for _, level, head in LEVEL_OPS]
    assert out.writes == []

    # an instance attribute or a later class patch wins as well
    plain = M.Logger(-5)
    seen = []
    plain.log = lambda *a: seen.append(a)
    plain.debug("m", 2)
    assert seen == [(9, "DEBUG: ", "m", 2)]

    class Later(M.Logger):
        pass

    lg2 = Later(0)
    lg2.debug("dropped")
    Later.log = lambda self, *a: seen.append(a)
    lg2.debug("now", 3)
    assert seen[-1] == (9, "DEBUG: ", "now", 3)


def test_level_ops_follow_changes_after_many_calls(out, clock):
    """What a warm logger type learnt about itself does not outlive a change of the class."""

    class Later(M.Logger):
        pass

    lg = Later(0)
    for _ in range(50):
        lg.debug("dropped %s %s %s %s %s %s %s", *range(7))
    Later._logLevel = property(lambda self: 9)
    lg.debug("shown %s %s %s %s %s %s %s", *range(7))
    del Later._logLevel
    lg.debug("dropped again")
    lg._logLevel = 10
    lg.debugPeriodic("%s-%s", "a", "b")
    seen = []
    lg.__dict__["log"] = lambda *a: seen.append(a)
    lg.debugSendRecv("m", 1)
    assert out.writes == ["[09:05:03.4] DEBUG: shown 0 1 2 3 4 5 6\n", "[09:05:03.4] DEBUG: a-b\n"]
    assert seen == [(11, "DEBUG: ", "m", 1)]


def test_constructor_calls_own_set_seconds_decimals():
    calls = []

    class Mine(M.Logger):
        def setSecondsDecimals(self, decimals):
            calls.append(decimals)

    lg = Mine(1)
    assert calls == [1] and "_dateformat" not in vars(lg)


def test_keyword_and_missing_arguments(out, clock):
    lg = M.Logger(9)
    lg.debug(msg="k")
    assert out.writes == ["[09:05:03.4] DEBUG: k\n"]
    with pytest.raises(TypeError):
        lg.debug()
    with pytest.raises(TypeError):
        M.Logger()
    with pytest.raises(TypeError):
        lg.debug("a", msg="b")


def test_signatures():
    expect = {"__init__": "(self, logLevel, prefix='')", "setPrefix": "(self, label)",
              "setSecondsDecimals": "(self, decimals)", "log": "(self, level, head, msg, *args)",
              "debugExecute": "(self, methodCall, *args)"}
    for op, _, _ in LEVEL_OPS:
        expect.setdefault(op, "(self, msg, *args)")
    for name, sig in expect.items():
        fn = getattr(M.Logger, name)
        assert str(inspect.signature(fn)).replace(", /", "") == sig, name
        assert fn.__qualname__ == "Logger." + name
    assert M.Logger.__bases__ == (object,)
