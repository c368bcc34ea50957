"""The driver enums as the drivers and hosts use them: lookups by name, ints and dictionary keys."""

import pytest

from orvelle.base import _Kestrine as K

D = K.DavaVodoriDadizi


@pytest.mark.parametrize("cls, name, member", [
    (D.Mode, "operate", D.Mode.OPERATE),
    (D.Mode, "OPERATE", D.Mode.OPERATE),
    (D.Mode, "Operate", D.Mode.OPERATE),
    (D.Mode, "sio_input", D.Mode.SIO_INPUT),
    (D.InspectionLevel, "compatible", D.InspectionLevel.COMPATIBLE),
    (D.DataStorageCfg, "Upload_Download", D.DataStorageCfg.UPLOAD_DOWNLOAD),
    (D.IolVersion, "1.1", D.IolVersion.IOL_11),
    (D.IolVersion, "iol_10", D.IolVersion.IOL_10),
    (K.Kestrine.EventSource, "master", K.Kestrine.EventSource.MASTER),
])
def test_from_str(cls, name, member):
    assert cls.fromStr(name) is member


@pytest.mark.parametrize("cls, name, text", [
    (D.Mode, 8, "Mode '8' not defined"),  # a value is no name
    (D.Mode, "operat", "Mode 'operat' not defined"),
    (D.Mode, "activated", "Mode 'activated' not defined"),  # a method, not a member
    (D.Mode, "COMPATIBLE", "Mode 'COMPATIBLE' not defined"),  # another enum's member
    (D.IolVersion, "1.2", "IolVersion '1.2' not defined"),
    (D.IolVersion, " 1.0", "IolVersion ' 1.0' not defined"),
    (D.IolVersion, 1.1, "IolVersion '1.1' not defined"),
    (K.Kestrine.EventType, None, "EventType 'None' not defined"),
    (D.BaudRate, b"com1", "BaudRate 'b'com1'' not defined"),  # bytes.upper() finds no member either
])
def test_from_str_refusals(cls, name, text):
    with pytest.raises(ValueError) as ei:
        cls.fromStr(name)
    assert str(ei.value) == text


def test_members_stand_for_their_ints():
    op = D.Mode.OPERATE
    assert op == 8 and hash(op) == hash(8)
    assert {8: "int key"}[op] == "int key" and {op: "member key"}[8] == "member key"
    assert {D.Mode.OPERATE, 8, D.DataStorageCfg.ENABLED, 128} == {8, 128}
    assert (str(op), "%s" % op, format(op), f"{op}", "{}".format(op)) == ("OPERATE",) * 5


def test_sub_access_mode_is_no_int():
    m = K.SubAccMode.DIRECT
    assert m != 1 and m.value == 1 and 1 not in {m: 0} and m not in {1: 0}
    assert str(m) == "SubAccMode.DIRECT"
