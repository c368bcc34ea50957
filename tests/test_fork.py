"""A child made by os.fork() while masters are connected and streams write their files: however it
ends, it writes nothing of what the parent buffered and sends nothing to the parent's masters, whose
sessions and streams go on; it can open drivers of its own. Each program runs in an interpreter of
its own (tests/fork_scenarios.py), so that the child ends the way a script does."""

import json
import os
import subprocess
import sys

import pytest

from netns import in_netns

HERE = os.path.dirname(os.path.abspath(__file__))


def run(kind, end, path=None):
    args = [sys.executable, os.path.join(HERE, "fork_scenarios.py"), kind, end]
    if path is not None:
        args.append(str(path))
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout.strip().splitlines()[-1])
    assert report["status"] == (1 if end == "raise" else 0), r.stderr
    return report


def assert_each_line_once(report):
    assert report["headers"] == 1
    assert report["lines"] == report["rows"] + 1 == report["distinct"]


@pytest.mark.parametrize("kind, end", [
    ("sim", "exit"), ("sim", "raise"), ("sim", "end"), ("sim", "stop"), ("sim-timed", "exit"),
])
def test_child_writes_nothing_into_the_stream_file(tmp_path, kind, end):
    assert_each_line_once(run(kind, end, tmp_path / "stream.tsv"))


def test_child_opens_drivers_of_its_own(tmp_path):
    # the inherited simulation driver is registered in the parent only
    run("sim", "own", tmp_path / "stream.tsv")


@in_netns(aliases=2)
@pytest.mark.parametrize("end", ["exit", "raise", "end", "bare", "held"])
def test_child_leaves_the_ruz_ethernet_session_alone(end):
    report = run("ruz-ip", end)
    assert report["peer"] == [] and report["connected"]
    assert report["info"] == 0x0123 and report["after"][-1] == 0x9A


@in_netns(aliases=2)
def test_child_leaves_a_ruz_ethernet_stream_alone(tmp_path):
    report = run("ruz-ip-stream", "exit", tmp_path / "stream.tsv")
    assert report["peer"] == [] and report["connected"]
    assert_each_line_once(report)


@in_netns(aliases=3)
def test_lingering_child_leaves_the_host_port_to_the_parent():
    # a socket the child kept would stay bound to the port the parent's next driver binds
    report = run("ruz-ip-reopen", "linger")
    assert report["answered"] == report["of"]


def test_child_leaves_a_ruz_usb_stream_alone(tmp_path):
    report = run("ruz-usb-stream", "exit", tmp_path / "stream.tsv")
    assert report["peer"] == []
    assert_each_line_once(report)
