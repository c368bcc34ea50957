"""The README's sessions at the Python prompt run as written, the network one against a fake ifm
master at the README's address, in a network namespace of the test's own."""

import doctest
from pathlib import Path

from netns import in_netns, ip
from orvelle.base import Marrowby as M
from peers.ifm_master import DI, IOLINK, Device, HttpIfmMaster, IfmModel, Port

README = Path(__file__).resolve().parents[1] / "README.md"


@in_netns()
def test_readme_sessions(monkeypatch, capsys):
    for address in ("192.168.1.10/24", "192.168.1.20/24"):
        ip("addr", "add", address, "dev", "lo")
    monkeypatch.setattr(M.CommonDriverManager, "zoru", None)
    with HttpIfmMaster(IfmModel([Port(IOLINK, Device()), Port(DI)]), host="192.168.1.20", port=80):
        failed, tried = doctest.testfile(str(README), module_relative=False, report=True)
    out = capsys.readouterr().out
    assert tried >= 15 and failed == 0, out
