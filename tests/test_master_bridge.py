"""The master bridge: a read-only identity record of one master, printed as JSON."""

import json

import pytest

from orvelle.base import _Kestrine as K

B = K.VeriDuvuvaZorezi
FIELDS = ["address", "mac", "vendorId", "deviceId", "name", "vendor", "productName", "productCode", "fwVersion",
          "serial"]
VALUES = ["192.168.1.7", "00:02:72:aa:bb:cc", 888, 0x50203, "bni-1", "Bälluff GmbH", "BNI IOL-302", "BNI00AZ",
          "2.1.3", "0123456789"]
TEXT = """{
    "VeriDuvuvaZorezi": {
        "address": "192.168.1.7",
        "MAC address": "00:02:72:aa:bb:cc",
        "vendor ID": 888,
        "device ID": 328195,
        "name": "bni-1",
        "vendor": "Bälluff GmbH",
        "product name": "BNI IOL-302",
        "product code": "BNI00AZ",
        "firmware version": "2.1.3",
        "serial number": "0123456789",
        "special": {
            "ports": 4
        }
    }
}"""


def test_members_properties_and_text():
    base, master = object(), object()
    b = B(base, *VALUES, {"ports": 4}, master)
    assert list(vars(b)) == ["_base", "_address", "_mac", "_vendorId", "_deviceId", "_name", "_vendor",
                             "_productName", "_productCode", "_fwVersion", "_serialNumber", "_special", "_master"]
    assert b._base is base and b._master is master
    assert [getattr(b, f) for f in FIELDS] == VALUES and b.special == {"ports": 4}
    assert repr(b) == TEXT


def test_defaults_and_keywords():
    b = B(baseDrv=None, address="COM3", mac=None, vendorId=None, deviceId=None, name=None, vendor=None,
          productName=None, productCode=None, fwVersion=None, serialNumber="S1")
    assert b.special is None and b._master is None and b.serial == "S1" and b.address == "COM3"


def test_placeholder_bridge_prints_nulls():
    b = B(*[None] * 11)
    text = repr(b)
    assert json.loads(text) == {"VeriDuvuvaZorezi": {k: None for k in [
        "address", "MAC address", "vendor ID", "device ID", "name", "vendor", "product name", "product code",
        "firmware version", "serial number", "special"]}}
    assert text.startswith('{\n    "VeriDuvuvaZorezi": {\n        "address": null,')


@pytest.mark.parametrize("field", FIELDS + ["special"])
def test_properties_are_read_only(field):
    b = B(None, *VALUES)
    before = getattr(b, field)
    with pytest.raises(AttributeError):
        setattr(b, field, "x")
    assert getattr(b, field) == before


def test_values_the_encoder_refuses():
    with pytest.raises(TypeError):
        repr(B(None, b"\x01", *VALUES[1:]))
