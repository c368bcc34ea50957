"""usage: dev/starve [-h] [--freeze MS/MS] [--busy N] COMMAND [ARG ...]

Runs COMMAND as a busy machine would: frozen (SIGSTOP, then SIGCONT) the first number of
milliseconds of every second number, the command and every process it started, in whatever group
or session (--freeze 300/340: a third of a second of every 0.34 s), and/or beside N busy loops of its
own (--busy N; 2 x the cores is a heavy load). The freezes and the loops end with the command,
whose exit status it returns. It reproduces the failures a test's time limits meet on a machine
shared with other work, e.g. `dev/starve --freeze 300/340 .venv/bin/python examples/quickstart.py`
or `dev/starve --freeze 300/340 .venv/bin/python -m pytest tests/test_x.py`. Keep the busy loops
short on a machine others share. The command finds how it is starved in ORVELLE_STARVED (e.g.
"--freeze 300/340 --busy 8"): a test may then excuse what only a starved process does.
"""

import os
import signal
import subprocess
import sys
import time


def usage_error(text):
    print(f"dev/starve: {text} (dev/starve --help shows the usage)", file=sys.stderr)
    sys.exit(2)


def parse(argv):
    freeze = None
    busy = 0
    options = []
    while argv and argv[0].startswith("-"):
        arg = argv.pop(0)
        if arg in ("-h", "--help"):
            print(__doc__.strip())
            sys.exit(0)
        if arg == "--":
            break
        if arg not in ("--freeze", "--busy"):
            usage_error(f"unknown option '{arg}'")
        if not argv:
            usage_error(f"{arg} needs a value")
        value = argv.pop(0)
        options += [arg, value]
        if arg == "--freeze":
            try:
                stop, every = (int(x) for x in value.split("/"))
            except ValueError:
                usage_error(f"--freeze takes STOP/EVERY in milliseconds, not '{value}'")
            if not 0 < stop < every:
                usage_error(f"--freeze needs 0 < STOP < EVERY, not '{value}'")
            freeze = (stop / 1000, every / 1000)
        else:
            if not value.isdigit():
                usage_error(f"--busy takes a number of loops, not '{value}'")
            busy = int(value)
    if not argv:
        usage_error("no command")
    return freeze, busy, argv, " ".join(options)


def tree(root):
    """The process `root` and its descendants, as /proc shows them now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # the name in parentheses may hold blanks: the parent's id follows its last ")"
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo += children.get(pid, [])
    return found


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def main():
    freeze, busy, command, options = parse(sys.argv[1:])
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy)]
    try:
        child = subprocess.Popen(command, start_new_session=True, env=dict(os.environ, ORVELLE_STARVED=options))
    except OSError as e:
        for loop in loops:
            loop.kill()
        usage_error(f"cannot run '{command[0]}': {e.strerror}")
    # a Ctrl-C or a time-out of the caller ends the command and the loops as well
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        # not `while child.poll() is None`: CPython 3.13 lets a signal's exception raised at such a
        # loop's jump pass this try's finally (python/cpython#130279)
        while True:
            if child.poll() is not None:
                break
            if freeze is None:
                time.sleep(0.1)
                continue
            # the whole tree: a child that started a group or session of its own is starved too
            frozen = tree(child.pid)
            signal_all(frozen, signal.SIGSTOP)
            try:
                time.sleep(freeze[0])
            finally:
                signal_all(frozen, signal.SIGCONT)
            time.sleep(freeze[1] - freeze[0])
        return child.wait()
    except (KeyboardInterrupt, SystemExit):
        try:
            os.killpg(child.pid, signal.SIGCONT)
            os.killpg(child.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        child.wait()
        raise
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


if __name__ == "__main__":
    sys.exit(main())
