"""examples/quickstart.py: in this process, and as a user runs it."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

from sim_doubles import sim_threads

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import quickstart  # noqa: E402


def check_output(out):
    lines = out.splitlines()
    assert lines[0] == "Master information"
    assert "  Address           sim" in lines and "  Number Of Ports   16" in lines
    assert "  Product Name      Simulator" in lines and "  Event Mode        RUZ" in lines

    def after(head, count):
        at = lines.index(head) + 1
        return lines[at:at + count]

    # the device list: the plugged-in sensor and its identification as read from it
    assert after("Devices on 16 ports", 4) == [
        "  port 2: vendor ID 0x0123, device ID 0x0A0B0C",
        "    vendorName              Orvelle UG",
        "    vendorText              brisklo sensors",
        "    productName             DS-100 Distance Sensor"]
    assert "    firmwareRevision        FW 1.0.7" in lines
    # a parameter written and read back, then put back to its default by a device reset
    assert after("Parameter index 0x40 (Setpoint)", 2) == [
        "  read                    100 (bytes 00 64)",
        "  write 250, read back    250"]
    assert after("System command 128 (Device reset)", 1) == ["  Setpoint afterwards     100"]
    # process data in played back sample by sample, the last one repeating; process data out
    assert after("Process data in (distance in mm, 16 bit), played back by the simulated device", 5) == [
        "  04 b0  1200",
        "  04 e2  1250",
        "  04 e2  1250",
        "Process data out (8 bit)",
        "  written 01, read back 01"]
    # 2 s of process data streamed at 100 ms into a table and a file, then the statistics
    stream, first = after("Process data stream, 2 s at 100 ms into a table and a file", 2)
    count = int(stream.split()[0])
    assert 15 <= count <= 21 and stream.endswith("samples; file header: 'time\\tPD (hex)'")
    # the file's time column is filled; the table shows the raw process data as hex text
    assert re.fullmatch(r"  first line of the file: '\d\d:\d\d:\d\d\.\d{6}\\t04 E2'", first), first
    rows = [line for line in lines if re.match(r"\| \d{4}-\d\d-\d\d ", line)]
    assert len(rows) == 5 and all(line.split("|")[2].strip() == "04 E2" for line in rows), rows
    assert lines[lines.index("Statistics of the master") + 1].startswith("  masterConnectDuration")
    assert lines[-1].startswith("  receiveDuration")


@pytest.fixture
def host_restored(monkeypatch):
    """The quickstart installs its own host object; the tests' comes back afterwards."""
    monkeypatch.setattr(M.CommonDriverManager, "zoru", M.CommonDriverManager.zoru)


def test_quickstart(host_restored, capsys):
    quickstart.main()
    check_output(capsys.readouterr().out)
    registry = K.DoriDeruRivido.commonDrivers
    assert not registry.checkBaseDriverActive(K.SimBaseDriver)
    assert registry.getPorts("sim") == {} and "sim" not in registry.getActiveMasterAddresses()
    for t in sim_threads():
        t.join(2)
    assert sim_threads() == []


def test_quickstart_as_a_script():
    run = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], capture_output=True, text=True,
                         timeout=60, cwd=EXAMPLES.parent)
    assert run.returncode == 0, run.stderr
    check_output(run.stdout)
    assert run.stderr == ""


@pytest.mark.parametrize("index, value", [(0x40, 1 << 16), (0x48, 200), (0x40, "x")])
def test_standin_host_refuses_a_value_it_cannot_encode(index, value):
    # whatever the installed bitstring raises for it, the host's own error
    from standin_host import HostDevice
    with pytest.raises(M.DeruvozaException, match="cannot be encoded"):
        HostDevice()._getWriteData(index, 0, value)
