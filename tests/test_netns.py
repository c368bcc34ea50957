"""The namespace helper of the network tests: a body runs in a namespace of its own, and where none
can be made the test skips with the reason, or fails under CI=true."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import netns


@pytest.mark.parametrize("ci, outcome", [(None, pytest.skip.Exception), ("false", pytest.skip.Exception),
                                          ("true", pytest.fail.Exception)])
def test_no_namespace_skips_with_the_reason_or_fails_under_ci(monkeypatch, ci, outcome):
    monkeypatch.setattr(netns, "_reason", ["network namespaces need root"])
    if ci is None:
        monkeypatch.delenv("CI", raising=False)
    else:
        monkeypatch.setenv("CI", ci)

    @netns.in_netns()
    def body():
        raise AssertionError("must not run")
    with pytest.raises(outcome, match="need root"):
        body()


@netns.in_netns(aliases=3)
def test_body_runs_in_its_own_namespace():
    import socket
    assert [name for _, name in socket.if_nameindex()] == ["lo"]
    for address in ("127.0.0.2", "127.0.0.3"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 1999))
        s.close()


def double(x):
    return x * 2


def divide_by_zero():
    return 1 / 0


def test_results_failures_and_time_outs_come_back(tmp_path):
    if netns.unavailable():
        netns.cannot_run(netns.unavailable())
    assert netns.run_in_netns(double, 21) == 42
    with pytest.raises(pytest.fail.Exception, match="ZeroDivisionError"):
        netns.run_in_netns(divide_by_zero)
    # a time-out ends the namespace process and what it started
    mark = tmp_path / "group"
    with pytest.raises(pytest.fail.Exception, match="did not end within 5 s"):
        netns.run_in_netns(noted_then_sleeping, str(mark), False, timeout=5)
    if mark.exists() and mark.read_text().strip():  # (a starved process may not have got so far)
        assert alive_in_group(int(mark.read_text())) == []


def noted_then_sleeping(mark, keeps_ctrl_c):
    """In a namespace process: notes its process group, with a process of its own in it, then
    sleeps."""
    subprocess.Popen(["sleep", "300"])
    if keeps_ctrl_c:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    with open(mark + ".tmp", "w") as f:
        f.write(str(os.getpgid(0)))
    os.rename(mark + ".tmp", mark)
    time.sleep(300)


def alive_in_group(group):
    """The processes (zombies left out) of a process group."""
    from test_dev_scripts import alive_in_groups
    return alive_in_groups({group})


@pytest.mark.parametrize("workers, signals, keeps_ctrl_c", [
    ([], [signal.SIGINT], False),                  # Ctrl-C where the tests run
    ([], [signal.SIGINT, signal.SIGINT], False),   # pressed twice
    ([], [signal.SIGTERM], False),                 # a time limit's
    ([], [signal.SIGINT], True),                   # a test that keeps it: killed after a grace
    (["-n", "1"], [signal.SIGINT], False),
    (["-n", "1"], [signal.SIGTERM], False),
    ([], ["pytest alone"], False),                 # kill -INT of pytest's process (an IDE's stop)
], ids=["ctrl-c", "ctrl-c twice", "sigterm", "ctrl-c kept", "xdist ctrl-c", "xdist sigterm", "sigint to pytest alone"])
def test_an_interrupt_ends_a_namespace_test_under_way_with_pytest(tmp_path, workers, signals, keeps_ctrl_c):
    # the namespace process runs in a process group of its own, out of reach of the terminal's
    # Ctrl-C: it must not run on after pytest
    if netns.unavailable():
        netns.cannot_run(netns.unavailable())
    mark = tmp_path / "group"
    (tmp_path / "test_long.py").write_text(
        "import netns, test_netns\n\ndef test_long():\n"
        "    netns.run_in_netns(test_netns.noted_then_sleeping, %r, %r)\n" % (str(mark), keeps_ctrl_c))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([netns.TESTS] + sys.path))
    p = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *workers, "test_long.py"],
                         cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    group = None
    try:
        deadline = time.monotonic() + 60
        while not (mark.exists() and mark.read_text().strip()):
            assert time.monotonic() < deadline and p.poll() is None, "the namespace test did not start"
            time.sleep(0.05)
        group = int(mark.read_text())
        assert len(alive_in_group(group)) == 2
        for sig in signals:
            if sig == "pytest alone":
                os.kill(p.pid, signal.SIGINT)
            else:
                os.killpg(p.pid, sig)
            time.sleep(0.2)
        p.communicate(timeout=30)
        # with pytest (a grace for the test's own clean-up), not when the test would have ended
        deadline = time.monotonic() + 10
        while alive_in_group(group):
            assert time.monotonic() < deadline, "the namespace test runs on after pytest ended"
            time.sleep(0.05)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        if group is not None:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
