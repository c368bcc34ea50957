"""The process data stream table: header parsing and the column views over the base table."""

import datetime

import pytest
from prettytable import PrettyTable

from orvelle.base import Marrowby as M

T = M.ProcessDataStreamTable


def test_class_shape():
    assert T.__bases__ == (PrettyTable,)
    assert T.__module__ == "orvelle.base.Marrowby"
    order = list(vars(M))
    assert order.index("DeviceContent") < order.index("ProcessDataStreamTable")
    for later in ("RepeatTimer", "Stat"):
        if later in order:  # RepeatTimer comes right before, Stat right after
            assert (order.index(later) < order.index("ProcessDataStreamTable")) == (later == "RepeatTimer")


@pytest.mark.parametrize("header, name, type_", [
    ("PD (hex)", "PD", "hex"),
    ("a (b) (c)", "a (b)", "c"),
    ("name (int) trailing", "name", "int"),
    ("name (x(y))", "name", "y)"),
    ("Temp (FloatT)", "Temp", "FloatT"),
    ("Gr\u00f6\u00dfe (UIntegerT)", "Gr\u00f6\u00dfe", "UIntegerT"),
    ("x ()", "x", ""),
])
def test_header_parsing(header, name, type_):
    t = T(["time", header])
    assert t.names == [name]
    assert t.types == [type_]
    assert t.headerNames == ["time", header]


@pytest.mark.parametrize("header", [
    "plain",        # no parentheses: fails at the type
    "name(int)",    # no blank before the parenthesis: fails at the name
    "name (int",
    "name int)",
])
def test_malformed_headers(header):
    with pytest.raises(AttributeError):
        T(["time", "ok (int)", header])


def test_first_header_is_not_parsed_and_base_checks_pass_through():
    t = T(["anything goes", "v (int)"])
    assert t.names == ["v"]
    with pytest.raises(ValueError):
        T(["time", "a (int)", "a (int)"])  # the base refuses duplicate field names
    with pytest.raises(TypeError):
        T()


def test_raw_table():
    t = T(["time", "PD (hex)"])
    assert (t.isDict, t.isRaw, t.count) == (False, True, 0)
    assert (t.datetimes, t.times, t.timesStr, t.values) == ([], [], [], [])
    stamp = datetime.datetime(2024, 5, 1, 12, 30, 15, 250000)
    t.add_row([stamp, b"\x01\x02"])
    t.add_row(["12:30:16.000", b"\x03"])
    assert t.count == 2
    assert t.values == [b"\x01\x02", b"\x03"]
    assert t.datetimes == [stamp, "12:30:16.000"]
    assert t.times == [stamp.time(), "12:30:16.000"]
    assert t.timesStr == [str(stamp), "12:30:16.000"]
    # each call reads the rows anew and returns a list of its own
    first = t.values
    first.append("x")
    assert t.values == [b"\x01\x02", b"\x03"]
    assert t.values is not t.values


def test_record_table():
    t = T(["time", "Temp (FloatT)", "Valid (BooleanT)"])
    assert (t.isDict, t.isRaw) == (True, False)
    assert t.names == ["Temp", "Valid"] and t.types == ["FloatT", "BooleanT"]
    assert t.values == []
    t.add_row([datetime.datetime(2024, 1, 1), 21.5, True])
    t.add_row([datetime.datetime(2024, 1, 2), 22.0, False])
    assert t.values == [{"Temp": 21.5, "Valid": True}, {"Temp": 22.0, "Valid": False}]
    assert list(t.values[0]) == ["Temp", "Valid"]
    assert "Temp" in t.get_string()  # still a working prettytable


def test_single_value_table():
    t = T(["time", "Temp (FloatT)"])
    assert (t.isDict, t.isRaw) == (False, False)
    t.add_row(["00:00:01", 20.5])
    t.add_row(["00:00:02", 21.0])
    assert t.values == [20.5, 21.0]


def test_same_name_different_types_gives_one_key():
    t = T(["time", "v (int)", "v (float)"])
    assert t.isDict is True
    t.add_row([1, 2, 3.5])
    assert t.values == [{"v": 3.5}]


def test_time_only_table():
    t = T(["time"])
    assert (t.names, t.types, t.isDict) == ([], [], False)
    with pytest.raises(IndexError):
        t.isRaw


def test_lists_are_fixed_at_construction():
    t = T(["time", "a (int)"])
    t.add_row([1, 2])
    assert t.names == ["a"] and t.types == ["int"]
    assert t._names is t.names
    for prop in ("names", "types", "isDict", "count", "values"):
        with pytest.raises(AttributeError):
            setattr(t, prop, 1)


class _Shrinking:
    """A cell whose text form, or a name whose hash, empties the list it sits in."""

    def __init__(self, victim, text="c"):
        self.victim, self.text = victim, text

    def __str__(self):
        del self.victim[:]
        return self.text

    def __hash__(self):
        del self.victim[:]
        return hash(self.text)


def test_views_survive_rows_changed_while_they_are_read():
    class Live(T):
        @property
        def rows(self):  # hands out the base's own list, not a copy
            return self._rows

    t = Live(["time", "v (int)"])
    t.add_row([_Shrinking(t._rows), 1])
    t.add_row(["x", 2])
    assert t.timesStr == ["c", "x"]
    t = Live(["time", "a (int)", "b (int)"])
    t.add_row([0, 1, 2])
    t._names = [_Shrinking(t._rows[0], "a"), "b"]
    assert [list(d.values()) for d in t.values] == [[1]]
