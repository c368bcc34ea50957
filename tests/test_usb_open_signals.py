"""Two signals close together inside a USB connect (a Ctrl-C pressed twice): the first makes
pyserial's open fail, the second cuts short its own clean-up of that open. Both are real signals,
each sent by a profile function as a C call of pyserial's open returns, where the interpreter
handles any signal that came during that call. Afterwards no descriptor that the dead port object
still names is left open, none that another part of the program took meanwhile is closed, and the
master connects again, from another program and in this one."""

import inspect
import os
import signal
import sys

import pytest
from serial import serialposix

from test_usb_interrupted_close import occupy
from test_usb_one_program import second_program
from usb_setup import SETUP, base, make_fake, ruz  # noqa: F401 (fixtures)

OPEN = serialposix.Serial.open.__code__
SOURCE, FIRST = inspect.getsourcelines(serialposix.Serial.open)
NAMES = ("fd", "pipe_abort_read_w", "pipe_abort_read_r", "pipe_abort_write_w", "pipe_abort_write_r")


def lines_with(text):
    return [FIRST + i for i, line in enumerate(SOURCE) if text in line]


# The first signal as the last C call of the open returns (all five descriptors named), or as its
# second pipe is made (the device and the read pipe named); the second as each close of the failed
# open's clean-up that runs returns.
ALL_MADE, READ_PIPE_MADE, CLOSES = lines_with("fcntl.fcntl(")[-1], lines_with("os.pipe()")[-1], lines_with("os.close(")
PLACES = [(ALL_MADE, c) for c in CLOSES] + [(READ_PIPE_MADE, c) for c in CLOSES[:3]]


class TwoSignals:
    """Sends SIGINT to this process as the C call at line `first` of pyserial's open returns, and
    again at line `second`."""

    def __init__(self, first, second):
        self.at = [first, second]
        self.port, self.made, self.occupied = None, {}, []

    def profile(self, frame, event, arg):
        if event != "c_return" or frame.f_code is not OPEN or not self.at or frame.f_lineno != self.at[0]:
            return
        if self.port is None:
            self.port = frame.f_locals["self"]
            for n in self.named():
                st = os.fstat(n)
                self.made[n] = (st.st_dev, st.st_ino)
        else:
            # a number the clean-up has closed goes to another part of the program at once
            self.occupied = occupy(self.named())
        self.at.pop(0)
        os.kill(os.getpid(), signal.SIGINT)

    def trace(self, frame, event, arg):
        # an error raised in the profile function unsets it: it is set again for the second signal
        if self.at and sys.getprofile() is None:
            sys.setprofile(self.profile)
        return self.trace if frame.f_code is OPEN else None

    def named(self):
        return [n for n in (getattr(self.port, name, None) for name in NAMES) if n is not None]



@pytest.fixture
def sigint():
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


@pytest.mark.parametrize("first, second", PLACES)
def test_a_failed_open_cut_short_leaves_no_descriptor_open(make_fake, base, sigint, first, second):
    fake = make_fake()
    signals = TwoSignals(first, second)
    sys.settrace(signals.trace)
    sys.setprofile(signals.profile)
    try:
        with pytest.raises(KeyboardInterrupt):
            base.connect(fake.device, SETUP)
    finally:
        sys.settrace(None)
        sys.setprofile(None)
    try:
        assert signals.at == [] and len(signals.made) >= 2
        for n in signals.named():
            try:
                st = os.fstat(n)
            except OSError:
                continue
            assert (st.st_dev, st.st_ino) != signals.made.get(n), f"descriptor {n} of the failed open left open"
        for n in signals.occupied:
            assert os.readlink(f"/proc/self/fd/{n}") == os.devnull, f"descriptor {n} closed a second time"
    finally:
        for n in signals.occupied:
            os.close(n)
    assert second_program("ruz-usb", fake.device)["outcome"] == ["returned", "ident16"]
    assert base.connect(fake.device, SETUP).connected()
