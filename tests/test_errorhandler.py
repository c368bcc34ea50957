import inspect
import sys

import pytest

from orvelle.base import Marrowby as M


class Recorder(M.Logger):
    """A logger that keeps what its level operations pass to log."""

    def __init__(self, level=0):
        super().__init__(level)
        self.lines = []

    def log(self, level, head, msg, *args):
        self.lines.append((level, head, msg, args))


@pytest.fixture
def rec():
    return Recorder()


def handler(mode="lastError", logger=None):
    return M.ErrorHandler(mode, logger if logger is not None else Recorder())


class WithMessage(Exception):
    def __init__(self, message, **attrs):
        super().__init__()
        self.message = message
        for k, v in attrs.items():
            setattr(self, k, v)


class NotAnError:
    pass


def test_new_handler():
    h = M.ErrorHandler()
    assert (h.mode, h.logLevel, h.getLastError(), h.getLastErrorCode(), h.getErrorList()) == \
        ("raise", 0, "", 0, [])
    assert h._mode == 1 and h.maxStackLength == 100 and h._errorStack == []
    assert str(inspect.signature(M.ErrorHandler.handleError)).replace(", /", "") == \
        "(self, error, mode=None)"
    params = inspect.signature(M.ErrorHandler.__init__).parameters
    assert list(params) == ["self", "mode", "logger"]
    assert params["mode"].default == "raise"
    assert type(params["logger"].default) is M.Logger
    assert params["logger"].default is h._logger
    assert isinstance(inspect.getattr_static(M.ErrorHandler, "getErrorMsg"), staticmethod)
    assert isinstance(inspect.getattr_static(M.ErrorHandler, "mode"), property)


def test_default_logger_is_shared():
    a, b = M.ErrorHandler(), M.ErrorHandler("lastError")
    assert a._logger is b._logger
    assert a._logger._logLevel == 0 and a._logger._prefix == ""
    own = M.Logger(5)
    c = M.ErrorHandler(logger=own)
    try:
        a.logLevel = 3
        assert b.logLevel == 3 and c.logLevel == 5
    finally:
        a.logLevel = 0


OSERR = OSError(2, "No such file")
SYNERR = SyntaxError("invalid syntax", ("f.py", 3, 7, "x = = 1"))

# error, expected text, last error, last code
CASES = [
    (WithMessage("M", code=32785), "M (error code 32785)", "M", 32785),
    (WithMessage("M", code=-1), "M", "M", -1),
    (WithMessage("M"), "M", "M", -1),
    (WithMessage(5, code="c"), "5 (error code c)", 5, "c"),
    (M.DeruvozaException("text", 7), "text", "text", -1),
    (M.IOLinkException(0x8011, None), "IO-Link error code 0x8011", "IO-Link error code 0x8011", -1),
    (Exception(2, "T"), "T (2)", "T", -1),
    (OSERR, "No such file (2)", "No such file", -1),
    (Exception("M", ("F", 3, 7, "S")), 'M: File "F", line 3, col 7: S', ("F", 3, 7, "S"), -1),
    (SYNERR, 'invalid syntax: File "f.py", line 3, col 7: x = = 1', ("f.py", 3, 7, "x = = 1"), -1),
    (Exception("M", ("F", 3, 7)), "('F', 3, 7) (M)", ("F", 3, 7), -1),
    (Exception("M", ("F", 3, 7, "S", 9)), "('F', 3, 7, 'S', 9) (M)", ("F", 3, 7, "S", 9), -1),
    (Exception(), "", "", -1),
    (Exception("A", "B", "C"), "A B C", "A B C", -1),
    (Exception("T  \n"), "T", "T", -1),
    (Exception(" lead", 1, 2), " lead 1 2", " lead 1 2", -1),
    (Exception("100% %s %d"), "100% %s %d", "100% %s %d", -1),
    (NotAnError(), "DANGEROUS", "DANGEROUS", -1),
]


@pytest.mark.parametrize("i", range(len(CASES)))
def test_texts(i):
    err, text, last, code = CASES[i]
    rec = Recorder()
    h = M.ErrorHandler("lastError", rec)
    assert h.handleError(err) is None
    assert h.getLastError() == last and h.getLastErrorCode() == code
    assert h.getErrorList() == [text]
    # logged at level 1 as a "%s" argument, never as the format itself
    assert rec.lines == [(1, "ERROR: ", "%s", (text,))]


def test_percent_text_printed_verbatim(monkeypatch):
    class Sink:
        def __init__(self):
            self.text = ""

        def write(self, t):
            self.text += t

    sink = Sink()
    monkeypatch.setattr(sys, "stdout", sink)
    h = M.ErrorHandler("lastError", M.Logger(1))
    h.handleError(Exception("50% done %s %d"))
    assert sink.text.endswith("] ERROR: 50% done %s %d\n")
    assert h.getErrorList() == ["50% done %s %d"]


def test_raise_mode_reraises_same_object():
    h = handler("raise")
    e = M.DeruvozaException("text", 7)
    with pytest.raises(M.DeruvozaException) as info:
        h.handleError(e)
    assert info.value is e
    assert h.getLastError() == "text" and h.getLastErrorCode() == -1
    # an object that cannot be raised
    with pytest.raises(TypeError):
        h.handleError(NotAnError())
    assert h.getLastError() == "DANGEROUS"
    assert h.getErrorList() == ["text", "DANGEROUS"]


@pytest.mark.parametrize("mode", [2, 0, "raise", 3])
def test_only_code_1_raises(mode):
    h = handler("raise")
    assert h.handleError(ValueError("v"), mode) is None
    assert h.getLastError() == "v"
    with pytest.raises(ValueError):
        handler("lastError").handleError(ValueError("v"), 1)
    with pytest.raises(ValueError):
        handler("lastError").handleError(ValueError("v"), mode=True)


def test_stack_is_bounded():
    h = handler()
    for i in range(101):
        h.handleError(Exception("e%d" % i))
    stack = h.getErrorList()
    assert stack == ["e%d" % i for i in range(1, 101)]
    assert stack is h.getErrorList()          # the list itself, not a copy
    h.maxStackLength = 50                     # lowering does not shrink at once
    h.handleError(Exception("new"))
    assert len(stack) == 100 and stack[0] == "e2" and stack[-1] == "new"
    h.clearLastError()
    assert (h.getLastError(), h.getLastErrorCode(), len(h.getErrorList())) == ("", 0, 100)


def test_mode_property():
    h = handler("lastError")
    h.mode = "bogus"
    assert h.mode == "lastError"
    assert h.getLastError() == "invalid mode: bogus" and h.getLastErrorCode() == -1
    h.mode = ["unhashable"]                   # a failure of the lookup is handled as well
    assert h.mode == "lastError" and "unhashable" in h.getLastError()
    h.mode = "raise"
    assert h.mode == "raise" and h._mode == 1
    with pytest.raises(Exception) as info:
        h.mode = 7
    assert type(info.value) is Exception and info.value.args == ("invalid mode: 7",)
    assert h.getErrorList()[-1] == "invalid mode: 7"
    h._mode = 5
    assert h.mode is None


def test_constructor_with_bad_mode():
    rec = Recorder()
    with pytest.raises(Exception, match="invalid mode: bogus"):
        M.ErrorHandler("bogus", rec)
    assert rec.lines == [(1, "ERROR: ", "%s", ("invalid mode: bogus",))]
    h = M.ErrorHandler(logger=rec, mode="lastError")
    assert h.mode == "lastError"


def test_log_level_property():
    lg = M.Logger(0)
    h = M.ErrorHandler("lastError", lg)
    h.logLevel = True
    assert lg._logLevel is True and h.logLevel == 1
    h.logLevel = 11
    assert lg._logLevel == 11
    h.logLevel = "3"
    assert lg._logLevel == 11 and h.getLastError() == "logLevel must be integer"
    h.mode = "raise"
    with pytest.raises(Exception, match="logLevel must be integer"):
        h.logLevel = 2.0
    # a failure of the assignment itself is handled too
    frozen = FrozenLogger()
    h = M.ErrorHandler("lastError", frozen)
    h.logLevel = 3
    assert "_logLevel" in h.getLastError() and frozen.lines == [h.getLastError()]
    assert h.logLevel == 0


class FrozenLogger:
    """A logger whose level cannot be assigned."""

    _logLevel = property(lambda self: 0)

    def __init__(self):
        self.lines = []

    def error(self, msg, *args):
        self.lines.append(msg % args)


def test_handle_error_goes_through_overrides():
    seen = []

    class Mine(M.ErrorHandler):
        def handleError(self, error, mode=None):
            seen.append((error.args, mode))

    h = Mine("bogus")     # the mode setter hands its error to the object's own handleError
    assert [args for args, _ in seen] == [("invalid mode: bogus",)]
    h.logLevel = "x"
    assert seen[-1][0] == ("logLevel must be integer",)


@pytest.mark.parametrize("code,text", [
    (0x8011, "IO-Link error code 0x8011"),
    (5, "IO-Link error code 0x0005"),
    (0x12345, "IO-Link error code 0x12345"),
    (-1, "IO-Link error code 0x-001"),
    (True, "IO-Link error code 0x0001"),
])
def test_get_error_msg(code, text):
    assert M.ErrorHandler.getErrorMsg(code) == text
    assert M.ErrorHandler().getErrorMsg(code) == text


def test_get_error_msg_bad_value():
    with pytest.raises((TypeError, ValueError)):
        M.ErrorHandler.getErrorMsg("5")
    with pytest.raises((TypeError, ValueError)):
        M.ErrorHandler.getErrorMsg(None)
