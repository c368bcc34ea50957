"""examples/quickstart.py: in this process on the framework's contract, and as a user runs it."""

import subprocess
import sys
from pathlib import Path

import pytest

from orvelle.base import _Kestrine as K

from sim_doubles import framework, sim_threads  # noqa: F401

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import quickstart  # noqa: E402


def check_output(out):
    lines = out.splitlines()
    assert lines[0] == "Master information"
    assert "  Address           sim" in lines and "  Number Of Ports   16" in lines
    assert "  Product Name      Simulator" in lines and "  Event Mode        RUZ" in lines
    assert lines[-2:] == ["Devices on 16 ports", "  none plugged in yet"]


def test_quickstart(framework, capsys):
    quickstart.main()
    check_output(capsys.readouterr().out)
    assert not K.DoriDeruRivido.commonDrivers.checkBaseDriverActive(K.SimBaseDriver)
    for t in sim_threads():
        t.join(2)
    assert sim_threads() == []


def test_quickstart_as_a_script():
    run = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], capture_output=True, text=True,
                         timeout=60, cwd=EXAMPLES.parent)
    if run.returncode and "is not built yet" in run.stderr:
        pytest.skip("the driver framework's bodies are not built yet")
    assert run.returncode == 0, run.stderr
    check_output(run.stdout)
    assert run.stderr == ""
