"""Driver options: merging the host's container for one or more drivers, and updating a driver's
section in place."""

from collections import OrderedDict
from types import MappingProxyType

import pytest

from orvelle.base import _Kestrine as K

B = K.DoriDeruRivido
merge = B.getDriverOptions


class Named:
    """A driver selector that tells its name (a driver class or object)."""

    def __init__(self, name):
        self.name = name

    def driverName(self):
        return self.name


@pytest.mark.parametrize("container, drvs, expected", [
    (None, "Sim", {}),
    ([], "Sim", {}),
    ({}, "Sim", {}),
    ([None, {}, [], ""], "Sim", {}),
    ({"general": {"timeout": 1.0}, "RUZ-IP": {"timeout": 3.0}}, "RUZ-IP", {"timeout": 3.0}),
    ({"general": {"timeout": 1.0}, "RUZ-IP": {"timeout": 3.0}}, "ifm-IP", {"timeout": 1.0}),
    # the lower-case twin is applied after the exact spelling
    ({"RUZ-IP": {"timeout": 3.0}, "ruz-ip": {"timeout": 4.0}}, "RUZ-IP", {"timeout": 4.0}),
    ({"ruz-ip": {"timeout": 4.0}, "RUZ-IP": {"timeout": 3.0}}, "RUZ-IP", {"timeout": 4.0}),
    ({"ruz-ip": {"a": 1}}, "ruz-ip", {"a": 1}),
    # a later dictionary wins, its "general" over an earlier driver section; None entries are skipped
    ([{"general": {"timeout": 1.0}}, None, {"RUZ-IP": {"timeout": 2.0}}, {"general": {"timeout": 5.0}}],
     "RUZ-IP", {"timeout": 5.0}),
    ([{"general": {"timeout": 1.0}}, None, {"RUZ-IP": {"timeout": 2.0}}], "RUZ-IP", {"timeout": 2.0}),
    # "general" is applied again before each driver's sections
    ({"general": {"useBasicDriver": False}, "RUZ-IP": {"useBasicDriver": True}}, ["RUZ-IP", "Balluff"],
     {"useBasicDriver": False}),
    ({"general": {"a": 1, "b": 1}, "RUZ-IP": {"a": 2, "c": 2}, "Balluff": {"b": 3}}, ["RUZ-IP", "Balluff"],
     {"a": 1, "b": 3, "c": 2}),
    ({"general": {"a": 1}, "Sim": {"a": 2}}, [], {}),
    # keys that are no section are ignored; sections may be mappings or pairs
    ({"timeout": 9, "general": [("a", 1)], "Sim": OrderedDict(b=2)}, "Sim", {"a": 1, "b": 2}),
    (MappingProxyType({"Sim": MappingProxyType({"a": 1})}), "Sim", {"a": 1}),
    # selectors that tell their name
    ({"Sim": {"a": 1}, "ifm-USB": {"b": 2}}, [Named("Sim"), K.IfmUsbSerialBaseDriver], {"a": 1, "b": 2}),
    ({"RUZ-USB": {"a": 1}}, K.RuzUsbSerial, {"a": 1}),
])
def test_merge(container, drvs, expected):
    assert merge(container, drvs) == expected


@pytest.mark.parametrize("container, drvs, error", [
    ({"general": None}, "Sim", TypeError),              # a section must update a dictionary
    ({"Sim": 5}, "Sim", TypeError),
    ({"Sim": "ab"}, "Sim", ValueError),                 # a text is no sequence of pairs
    ([["general"]], "Sim", AttributeError),             # a truthy entry without get()
    ("options", "Sim", AttributeError),
    (({"Sim": {"a": 1}},), "Sim", AttributeError),      # a tuple is one entry, not a list
    ({"Sim": {}}, 5, AttributeError),                   # a selector without driverName()
    ({"Sim": {}}, Named(5), AttributeError),            # a name that has no lower case
])
def test_merge_failures(container, drvs, error):
    with pytest.raises(error):
        merge(container, drvs)


def test_merge_copies_nothing_and_changes_nothing():
    ports = [1, 2]
    section = {"ports": ports}
    container = [{"general": section}]
    first = merge(container, "Sim")
    assert first == section and first is not section and first["ports"] is ports
    first["x"] = 1
    assert merge(container, "Sim") == {"ports": [1, 2]} and container == [{"general": {"ports": [1, 2]}}]
    assert merge(container, "Sim") is not merge(container, "Sim")


def test_merge_reads_the_list_as_it_was():
    container = [{"general": {"a": 1}}]

    class Growing:
        def driverName(self):
            container.append({"general": {"a": 2}})
            return "Sim"

    assert merge(container, Growing()) == {"a": 1}


def test_driver_merges_for_its_own_name():
    class Drv(B):
        @staticmethod
        def driverName():
            return "ifm-IP"

    d = Drv.__new__(Drv)
    container = {"general": {"timeout": 1.0}, "ifm-IP": {"timeout": 2.0}, "Sim": {"timeout": 3.0}}
    assert d.getOptions(container) == {"timeout": 2.0}
    assert d.getOptions(container, ["Sim"]) == {"timeout": 2.0}  # drvs is not used
    assert d.getOptions(None) == {}


@pytest.mark.parametrize("options, drv, expected", [
    ({}, "Sim", {"Sim": {"noDefaults": True}}),
    ({"sim": {"noZeroInit": True}}, "Sim", {"sim": {"noZeroInit": True, "noDefaults": True}}),
    ({"Sim": {}, "sim": {}}, "Sim", {"Sim": {"noDefaults": True}, "sim": {}}),
    ({"general": {"a": 1}}, K.SimBaseDriver, {"general": {"a": 1}, "Sim": {"noDefaults": True}}),
    ({"Sim": {"noDefaults": False, "b": 2}}, Named("Sim"), {"Sim": {"noDefaults": True, "b": 2}}),
])
def test_update(options, drv, expected):
    sections = dict(options)
    assert B.updateDriverOptions(options, drv, {"noDefaults": True}) is None
    assert options == expected
    for key, sect in sections.items():
        assert options[key] is sect  # updated in place


@pytest.mark.parametrize("options, error", [
    ([{"Sim": {}}], TypeError),     # a list is no container of sections
    ({"Sim": None}, AttributeError),  # a section that cannot update
    (None, TypeError),
])
def test_update_failures(options, error):
    with pytest.raises(error):
        B.updateDriverOptions(options, "Sim", {"a": 1})


def test_update_then_merge():
    options = {"general": {"timeout": 1.0}}
    B.updateDriverOptions(options, "RUZ-IP", {"timeout": 2.0})
    assert merge(options, "RUZ-IP") == {"timeout": 2.0} and merge(options, "ifm-IP") == {"timeout": 1.0}
