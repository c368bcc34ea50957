"""The README's sessions at the Python prompt, typed as a person types them: each line after its
prompt, then Enter, into an interactive interpreter (this test's CPython) on a pseudo-terminal,
waiting for the next prompt before the next line. Every statement must end at a fresh prompt and
print what the README shows. The network session runs against a fake ifm master at the README's
address, in a network namespace of the test's own."""

import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

from netns import in_netns, ip
from peers.ifm_master import DI, IOLINK, Device, HttpIfmMaster, IfmModel, Port

README = Path(__file__).resolve().parents[1] / "README.md"
WAIT = 60.0                                    # seconds for one prompt: generous, for loaded machines
ESCAPES = re.compile(r"\x1b(\[[0-?]*[ -/]*[@-~]|[=>])")
PROMPT = re.compile(r"(>>>|\.\.\.) *\Z")       # the new prompt may indent the line it opens


def examples():
    """(typed lines, expected output lines, README line number) of every example, in order: the
    text after each prompt (">>> ", then "... " for each further line, a bare "..." an empty line)
    and the lines that follow at the same indent up to a blank line or the next prompt."""
    out = []
    lines = README.read_text().split("\n")
    k = 0
    while k < len(lines):
        m = re.match(r"( *)>>> (.*)\Z", lines[k])
        if not m:
            k += 1
            continue
        indent, typed, lineno = m[1], [m[2]], k + 1
        k += 1
        while k < len(lines) and re.match(re.escape(indent) + r"\.\.\.( |\Z)", lines[k]):
            typed.append(lines[k][len(indent) + 4:])
            k += 1
        want = []
        while (k < len(lines) and lines[k].strip() and lines[k].startswith(indent)
               and not lines[k][len(indent):].startswith(">>>")):
            want.append(lines[k][len(indent):].rstrip())
            k += 1
        out.append((typed, want, lineno))
    return out


def plain(raw):
    """The terminal's text as a reader sees it, without colours and cursor moves."""
    text = ESCAPES.sub("", raw.decode("utf-8", "replace"))
    return text.replace("\r\n", "\n").replace("\r", "")


class Terminal:
    """An interactive interpreter on the slave side of a pty; the test types on the master side."""

    def __init__(self):
        self.fd, slave = os.openpty()
        # wide enough that no README line wraps
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONSTARTUP", "PYTHONINSPECT", "PYTHON_BASIC_REPL", "PYTHONPATH")}
        # the terminal's size, which the new prompt takes from these before it asks the terminal
        env.update(TERM="xterm", COLUMNS="250", LINES="50")
        self.home = tempfile.TemporaryDirectory()
        self.proc = subprocess.Popen([sys.executable, "-q"], stdin=slave, stdout=slave, stderr=slave,
                                     cwd=self.home.name, env=env, start_new_session=True)
        os.close(slave)
        self.transcript = b""

    def until_prompt(self, what):
        """What the terminal shows from now to the next prompt (after the line typed, if any), as
        plain text."""
        start = len(self.transcript)
        deadline = time.monotonic() + WAIT
        while True:
            shown = plain(self.transcript[start:])
            # the prompt that follows the typed line (and its output)
            if PROMPT.search(shown.partition("\n")[2] if what else shown):
                return shown
            left = deadline - time.monotonic()
            assert left > 0, "no prompt within %.0f s after %s; the terminal showed:\n%s" % (
                WAIT, what or "the start", plain(self.transcript[-3000:]))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 1 << 16)
                except OSError:        # the interpreter ended
                    chunk = b""
                assert chunk, "the interpreter ended after %r:\n%s" % (what, plain(self.transcript[-3000:]))
                self.transcript += chunk

    def type(self, line):
        os.write(self.fd, line.encode() + b"\r")
        return self.until_prompt(line)

    def close(self):
        try:
            os.write(self.fd, b"\x04")              # Ctrl-D: the interpreter exits
            rc = self.proc.wait(WAIT)
        except (OSError, subprocess.TimeoutExpired):
            rc = None
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            os.close(self.fd)
            self.home.cleanup()
        return rc


def printed(shown):
    """The lines a statement printed: after the typed line, before the next prompt, blank ones left
    out (the new prompt draws itself a line further down)."""
    body = shown.partition("\n")[2]
    body = body[:PROMPT.search(body).start()]
    return [line.rstrip() for line in body.split("\n") if line.strip()]


def matches(got, want):
    if want[:1] == ["Traceback (most recent call last):"]:   # the README elides the frames
        return got[:1] == want[:1] and got[-1:] == want[-1:]
    return got == want


def type_readme():
    """Types every example; returns the failures found, with the README's line numbers."""
    term = Terminal()
    failures = []
    try:
        term.until_prompt(None)
        for lines, want, lineno in examples():
            for line in lines:
                shown = term.type(line)
            got = printed(shown)
            if not shown.rstrip().endswith(">>>"):
                failures.append("README line %d: %r left the prompt waiting for more (%r)" % (
                    lineno, lines, shown.rstrip()[-8:]))
            elif not matches(got, want):
                failures.append("README line %d: %r printed\n  %s\nnot\n  %s" % (
                    lineno, lines, "\n  ".join(got), "\n  ".join(want)))
        if sys.version_info >= (3, 13):
            # the new prompt, with its own line editing (bracketed paste on), is the one typed into
            assert b"\x1b[?2004h" in term.transcript, "the interpreter did not show the new prompt"
    finally:
        rc = term.close()
    if rc != 0:
        failures.append("the interpreter did not exit at Ctrl-D after the sessions (exit status %s)" % rc)
    return failures


@in_netns()
def test_readme_sessions_typed_at_the_prompt():
    for address in ("192.168.1.10/24", "192.168.1.20/24"):
        ip("addr", "add", address, "dev", "lo")
    assert len(examples()) >= 15
    with HttpIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)]), host="192.168.1.20", port=80):
        failures = type_readme()
    assert not failures, "\n".join(failures)


def test_names_in_the_text_are_written_as_typed():
    # a dotted name in the README's text or the docs is typed after the session's
    # `from orvelle.base import Marrowby, _Kestrine`: through one of those, and there
    from orvelle.base import Marrowby, _Kestrine
    modules = {"Marrowby": Marrowby, "_Kestrine": _Kestrine}
    wrong = []
    for page in [README, *sorted((README.parent / "docs").glob("*.md"))]:
        for span in re.findall(r"`([^`]+)`", page.read_text()):
            m = re.match(r"([A-Za-z_]\w*)((?:\.[A-Za-z_]\w*)+)", " ".join(span.split()))
            if not m:
                continue
            if m[1] in modules:
                obj = modules[m[1]]
                for name in m[2].split(".")[1:]:
                    if not hasattr(obj, name):
                        wrong.append("%s: %r has no %r" % (page.name, span, name))
                        break
                    obj = getattr(obj, name)
            elif any(not isinstance(getattr(module, m[1], sys), type(sys)) for module in modules.values()):
                # a class or object of the modules (a module they import, such as os, is the reader's)
                wrong.append("%s: %r is no name at the prompt (its module first)" % (page.name, span))
    assert not wrong, "\n".join(wrong)
