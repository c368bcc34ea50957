"""Value types of the host's public interface: device status, found-device record, event record,
the accessors over the host device object and the data storage snapshot."""

import copy
import datetime
import inspect
import json
import pickle
import re

import pytest

from orvelle.base import Marrowby as M
from host import Host, SYSTEM_COMMANDS


def make_host(**kw):
    # The accessors and value types never use the host's logger or error handler.
    kw.setdefault("logger", object())
    kw.setdefault("errorHandler", object())
    return Host(**kw)


def dumps(obj):
    return json.dumps(obj, indent=4, ensure_ascii=False)


def test_classes_order_and_bases():
    names = ["DeviceStatus", "ZodeDor", "VidiDeduz", "_ZoruVarAccess", "_ZoruSysAccess",
             "AccessLocks", "DeviceContent"]
    order = [n for n in vars(M) if n in names]
    assert order == names
    for n in names:
        cls = getattr(M, n)
        assert cls.__bases__ == (object,)
        assert cls.__module__ == "orvelle.base.Marrowby"
        assert cls.__qualname__ == n
    assert M.DeviceStatus._notConnText == "not connected"
    assert M.VidiDeduz.equalKind.__qualname__ == "VidiDeduz.equalKind"


# ---------------------------------------------------------------------------------------------
# DeviceStatus

KEYS = ["connected", "lost", "preoperate", "wrongDevice", "pdValid", "connectionError"]


@pytest.mark.parametrize("state, expected, calls", [
    # a device that is not connected asks the host nothing else
    (dict(connected=False), [False, "not connected", "not connected", "not connected",
                             "not connected", "not connected"], []),
    (dict(connected=0), [0, "not connected", "not connected", "not connected",
                         "not connected", "not connected"], []),
    # all well
    (dict(), [True, False, True, False, True, False], None),
    # lost and wrong device: lost is the first check's result, wrongDevice is False
    (dict(lost="lost!", wrongDevice=True),
     [True, "lost!", True, False, True, False], None),
    (dict(connectionError=5), [True, 5, True, False, True, 5], None),
    (dict(wrongDevice=7), [True, 7, True, True, True, False], None),
    (dict(wrongDevice=0), [True, 0, True, 0, True, False], None),
    (dict(iolink=2, pdInvalid=1), [True, False, False, False, False, False], None),
    (dict(iolink=0), [True, False, False, False, True, False], None),
    (dict(iolink=1.0), [True, False, True, False, True, False], None),
])
def test_device_status(state, expected, calls):
    host = make_host(**state)
    status = M.DeviceStatus(host)
    assert host.calls == []
    values = [getattr(status, k) for k in KEYS]
    assert values == expected
    for v, e in zip(values, expected):
        assert type(v) is type(e)
    if calls is not None:
        assert host.calls == calls
    assert repr(status) == dumps({"DeviceStatus": dict(zip(KEYS, expected))})
    assert str(status) == repr(status)


def test_device_status_lost_stops_at_the_first_truthy_check():
    host = make_host(lost="yes", wrongDevice=True, connectionError=True)
    status = M.DeviceStatus(host)
    assert status.lost == "yes"
    assert [c[0] for c in host.calls] == ["_checkLostDev"]
    host.calls.clear()
    assert status.wrongDevice is False
    assert [c[0] for c in host.calls] == ["_checkInspectionLevelWrongDev", "_checkLostDev"]


def test_device_status_is_live_and_read_only():
    host = make_host(connected=False)
    status = M.DeviceStatus(host)
    assert status.pdValid == "not connected"
    host.connected = True
    assert status.pdValid is True
    host.pdInvalid = True
    assert status.pdValid is False
    for k in KEYS:
        with pytest.raises(AttributeError):
            setattr(status, k, 1)


def test_device_status_json_text_exactly():
    status = M.DeviceStatus(make_host(connected=False))
    assert repr(status) == (
        '{\n'
        '    "DeviceStatus": {\n'
        '        "connected": false,\n'
        '        "lost": "not connected",\n'
        '        "preoperate": "not connected",\n'
        '        "wrongDevice": "not connected",\n'
        '        "pdValid": "not connected",\n'
        '        "connectionError": "not connected"\n'
        '    }\n'
        '}')


def test_device_status_passes_host_errors():
    host = make_host(failing={"_hasIolink": RuntimeError("gone")})
    status = M.DeviceStatus(host)
    with pytest.raises(RuntimeError, match="gone"):
        status.preoperate
    with pytest.raises(RuntimeError, match="gone"):
        repr(status)
    with pytest.raises(TypeError):
        M.DeviceStatus()


# ---------------------------------------------------------------------------------------------
# ZodeDor

class MasterDriver:
    def __init__(self, name):
        self.name = name

    def driverName(self):
        return self.name


def test_zode_dor_properties():
    master = MasterDriver("RUZ-IP")
    ident = {"Vendor": "ACME"}
    rec = M.ZodeDor(master, "192.168.0.5", 3, "Master \u00e4", "P-1", ident, 888, 0x1234)
    assert rec._master is master and rec._devIdent is ident
    assert (rec.address, rec.portId, rec.port) == ("192.168.0.5", 3, ("192.168.0.5", 3))
    assert (rec.driver, rec.name, rec.productCode) == ("RUZ-IP", "Master \u00e4", "P-1")
    assert (rec.vendorId, rec.deviceId) == (888, 0x1234)
    assert rec.deviceIdentifier is ident
    assert M.ZodeDor._getType() is M.ZodeDor
    assert rec._getType() is M.ZodeDor
    assert rec._setId(1, 2) is None
    assert (rec.vendorId, rec.deviceId) == (1, 2)
    assert repr(rec) == (
        '{\n'
        '    "ZodeDorice": {\n'
        '        "vendorId": 1,\n'
        '        "deviceId": 2,\n'
        '        "driver": "RUZ-IP",\n'
        '        "master": {\n'
        '            "name": "Master \u00e4",\n'
        '            "productCode": "P-1"\n'
        '        },\n'
        '        "port": [\n'
        '            "192.168.0.5",\n'
        '            3\n'
        '        ],\n'
        '        "deviceIdentifier": {\n'
        '            "Vendor": "ACME"\n'
        '        }\n'
        '    }\n'
        '}')


def test_zode_dor_undefined_values():
    rec = M.ZodeDor(None, "COM3", 1, None, None)
    assert (rec.driver, rec.name, rec.productCode) == ("undefined", "undefined", "undefined")
    assert (rec.vendorId, rec.deviceId, rec.deviceIdentifier) == (None, None, None)
    assert M.ZodeDor(None, "a", 1, "", "", {}).deviceIdentifier is None
    assert M.ZodeDor(None, "a", 1, "", "")._name == ""
    assert json.loads(repr(rec)) == {"ZodeDorice": {
        "vendorId": None, "deviceId": None, "driver": "undefined",
        "master": {"name": "undefined", "productCode": "undefined"},
        "port": ["COM3", 1], "deviceIdentifier": None}}


def test_zode_dor_from_a_device_list_entry_and_errors():
    entry = (MasterDriver("Sim"), "sim", 2, "Sim master", "SIM", None, 1, 2)
    rec = M.ZodeDor(*entry)
    assert (rec.driver, rec.vendorId, rec.deviceId) == ("Sim", 1, 2)
    assert str(inspect.signature(M.ZodeDor)) == (
        "(master, address, port, name, prodCode, devIdent=None, vendorId=None, deviceId=None)")
    with pytest.raises(TypeError):
        M.ZodeDor(None, "a", 1, "n")
    with pytest.raises(TypeError):
        M.ZodeDor(None, "a", 1, "n", "p", devident=None)
    with pytest.raises(TypeError):
        repr(M.ZodeDor(None, "a", 1, "n", "p", {"raw": b"\x01"}))
    with pytest.raises(AttributeError):
        rec.vendorId = 5


# ---------------------------------------------------------------------------------------------
# VidiDeduz

EVENT = ("Temperature fault", 0x4000, "ERROR", "APPEARED", "DEVICE", 17, "12:00:01.250")


def event(address="10.0.0.1", port=2, description="Temperature too high", **changes):
    fields = dict(zip(["name", "code", "type", "mode", "source", "counter", "time"], EVENT))
    fields.update(changes)
    return M.VidiDeduz(address, port, tuple(fields.values()), description)


def test_event_properties_and_storage():
    seq = list(EVENT)
    ev = M.VidiDeduz(address="COM4", port=1, event=seq, description="d")
    assert ev._event is seq
    assert (ev.address, ev.port, ev.description) == ("COM4", 1, "d")
    assert (ev.name, ev.code, ev.type, ev.mode, ev.source, ev.counter, ev.time) == EVENT
    seq[5] = 18  # stored, not copied
    assert ev.counter == 18
    assert M.VidiDeduz._getType() is M.VidiDeduz
    for prop in ["address", "name", "time"]:
        with pytest.raises(AttributeError):
            setattr(ev, prop, 1)
    with pytest.raises(TypeError):
        M.VidiDeduz("a", 1, EVENT)


@pytest.mark.parametrize("other, kind, eq, exact", [
    (event(), True, True, True),
    (event(time="13:00:00.000"), True, True, True),
    (event(port=3), True, False, False),
    (event(address="10.0.0.2"), True, False, False),
    (event(counter=18), True, False, False),
    (event(name="Other name"), True, True, False),
    (event(description="other"), True, True, False),
    (event(code=0x4001), False, False, False),
    (event(source="MASTER"), False, False, False),
    (event(type="WARNING"), False, False, False),
    (event(mode="DISAPPEARED"), False, False, False),
])
def test_event_comparisons(other, kind, eq, exact):
    ev = event()
    assert ev.equalKind(other) is kind
    assert (ev == other) is eq
    assert (ev != other) is (not eq)
    assert ev.equalExact(other) is exact


def test_event_comparison_returns_the_last_result_and_needs_the_properties():
    class Code:
        def __eq__(self, other):
            return "same-code"

    ev = event(code=Code())
    assert ev.equalKind(event()) is True
    ev2 = event(mode=Code())
    assert ev2.equalKind(event()) == "same-code"
    with pytest.raises(AttributeError):
        event() == object()
    with pytest.raises(AttributeError):
        event().equalKind(None)
    # no hash: equality is defined by value
    assert M.VidiDeduz.__hash__ is None
    with pytest.raises(TypeError):
        {event()}


def test_event_index_and_iteration():
    ev = event()
    assert [ev[i] for i in range(7)] == list(EVENT)
    assert ev[-1] == EVENT[6]
    with pytest.raises(IndexError, match=r"^Index out of range, only 0\.\.6 allowed\.$"):
        ev[7]
    with pytest.raises(TypeError):
        ev["a"]
    with pytest.raises(IndexError):
        ev[-8]
    assert tuple(ev) == EVENT[:6]
    assert list(ev) == list(EVENT[:6])
    name, code, type_, mode, source, counter = ev
    assert (name, counter) == (EVENT[0], EVENT[5])
    short = M.VidiDeduz("a", 1, ("n", 1, None), "")
    it = iter(short)
    assert [next(it), next(it), next(it)] == ["n", 1, None]
    with pytest.raises(IndexError):
        next(it)


def test_event_json_text():
    ev = M.VidiDeduz("COM4", 1, ("Gr\u00f6\u00dfe", 0x1800, None, "SINGLE_SHOT", "MASTER", 3,
                                 "08:15:00.004"), "Beschreibung \u00fc")
    assert repr(ev) == (
        '{\n'
        '    "Event": {\n'
        '        "address": "COM4",\n'
        '        "port": 1,\n'
        '        "name": "Gr\u00f6\u00dfe",\n'
        '        "description": "Beschreibung \u00fc",\n'
        '        "code": 6144,\n'
        '        "type": null,\n'
        '        "mode": "SINGLE_SHOT",\n'
        '        "source": "MASTER",\n'
        '        "counter": 3,\n'
        '        "time": "08:15:00.004"\n'
        '    }\n'
        '}')
    assert str(ev) == repr(ev)


# ---------------------------------------------------------------------------------------------
# _ZoruVarAccess

def test_var_access_reads_writes_and_dir():
    host = make_host(variables={"Temperature": 21.5, "Setpoint_1": 3})
    acc = M._ZoruVarAccess(host)
    assert host.calls == []
    assert acc._ioc is host
    assert acc.Temperature == 21.5
    assert host.calls == [("read", "Temperature", None)]
    host.calls.clear()
    acc.Setpoint_1 = [1, 2]
    assert host.calls == [("write", "Setpoint_1", [1, 2])]
    assert host.variables["Setpoint_1"] == [1, 2]
    assert "Setpoint_1" not in vars(acc)
    host.calls.clear()
    assert dir(acc) == ["Setpoint_1", "Temperature"]
    assert host.calls == [("getVariableNames", True, True)]


@pytest.mark.parametrize("code, message", [
    (0x8030, "Error 0x8030: Parameter value out of range"),
    (32, "Error 0x  20: Unknown error 0x0020"),
    (0x18011, "Error 0x18011: Unknown error 0x18011"),
    (-1, "Error 0x  -1: Unknown error 0x-001"),
])
def test_var_access_write_errors(code, message):
    host = make_host(variables={"x": 0}, writeResults={"x": code})
    acc = M._ZoruVarAccess(host)
    with pytest.raises(M.DeruvozaException) as info:
        acc.x = 5
    assert str(info.value) == message
    assert info.value.args == (message,)
    assert info.value.code == -1
    assert host.callsTo("write") == [("x", 5)]
    assert host.callsTo("getError") == [(code,)]


def test_var_access_passes_host_errors():
    acc = M._ZoruVarAccess(make_host())
    with pytest.raises(M.DeruvozaException, match="Variable not found: missing"):
        acc.missing
    # any other name reaches the host, also one that has no UTF-8 form
    with pytest.raises(M.DeruvozaException, match="Variable not found"):
        getattr(acc, "x\udc80")
    # the code is written with format(code, "4X"): a result that is no integer fails there
    host = make_host(variables={"x": 0}, writeResults={"x": 1.5})
    host.getError = lambda code: "odd"
    acc = M._ZoruVarAccess(host)
    with pytest.raises(ValueError, match="Unknown format code 'X'"):
        acc.x = 1


def test_var_access_own_slot_and_special_names_never_reach_the_host():
    host = make_host()
    acc = M._ZoruVarAccess(host)
    for name in ["__deepcopy__", "__getstate__x__", "__length_hint__", "_repr_html_",
                 "_ipython_display_"]:
        with pytest.raises(AttributeError):
            getattr(acc, name)
        assert not hasattr(acc, name)
    assert host.calls == []
    # assigning _ioc after construction is a variable write like any other
    acc._ioc = 1
    assert host.callsTo("write") == [("_ioc", 1)]
    assert acc._ioc is host


@pytest.mark.parametrize("cls", [M._ZoruVarAccess, M._ZoruSysAccess])
def test_accessor_copies_and_pickles_without_recursion(cls):
    host = make_host()
    acc = cls(host)
    shallow = copy.copy(acc)
    assert shallow._ioc is host
    deep = copy.deepcopy(acc)
    assert type(deep._ioc) is Host
    assert [c[0] for c in host.calls] == []
    # an accessor made without its constructor has no host: plain attribute errors
    bare = cls.__new__(cls)
    with pytest.raises(AttributeError, match="_ioc"):
        bare._ioc
    with pytest.raises(AttributeError, match="_ioc"):
        bare.Temperature
    with pytest.raises(AttributeError):
        dir(bare)


def test_accessor_pickle_round_trip():
    acc = M._ZoruVarAccess(PicklableHost())
    again = pickle.loads(pickle.dumps(acc))
    assert isinstance(again._ioc, PicklableHost)
    assert again.x == ("read", "x")
    sys_acc = pickle.loads(pickle.dumps(M._ZoruSysAccess(PicklableHost())))
    assert isinstance(sys_acc._ioc, PicklableHost)


class PicklableHost:
    def read(self, name):
        return ("read", name)


# ---------------------------------------------------------------------------------------------
# _ZoruSysAccess

def test_sys_access_commands_and_docstrings():
    host = make_host()
    acc = M._ZoruSysAccess(host)
    assert host.calls == []
    cmd = acc.Device_reset
    assert callable(cmd)
    assert cmd.__doc__ == "System command 128 (0x80) : Device reset"
    assert host.callsTo("sysCmd") == []  # reading sends nothing
    assert host.callsTo("getValue") == [(2, "Device_reset"), (2, 128)]
    again = acc.Device_reset
    assert again is not cmd and again.__doc__ == cmd.__doc__
    assert cmd() == 0
    assert cmd() == 0
    assert host.callsTo("sysCmd") == [("Device_reset",), ("Device_reset",)]
    with pytest.raises(TypeError):
        cmd(1)
    cmd.__doc__ = "writable"
    assert cmd.__doc__ == "writable"
    assert acc.Device_reset.__doc__ == "System command 128 (0x80) : Device reset"


def test_sys_access_dir_converts_names():
    host = make_host(sysCommands={130: "Restore factory settings", 160: "Teach (Point 1) 50%",
                                  161: "Gr\u00c3\u00b6\u00c3\u009fe"})
    acc = M._ZoruSysAccess(host)
    assert dir(acc) == sorted(["Restore_factory_settings", "Teach__Point_1__50_", "Groesse"])
    assert host.callsTo("getValueNames") == [(2, True)]
    assert acc.Teach__Point_1__50_.__doc__ == "System command 160 (0xA0) : Teach (Point 1) 50%"


@pytest.mark.parametrize("value, doc", [
    (-128, "System command -128 (0x-80) : neg"),
    (2**70, "System command %d (0x%X) : big" % (2**70, 2**70)),
])
def test_sys_access_docstring_numbers(value, doc):
    host = make_host(sysCommands={value: doc.rsplit(" : ", 1)[1]})
    acc = M._ZoruSysAccess(host)
    name = doc.rsplit(" : ", 1)[1]
    assert getattr(acc, name).__doc__ == doc


def test_sys_access_errors():
    host = make_host()
    acc = M._ZoruSysAccess(host)
    with pytest.raises(M.DeruvozaException, match="System command not found: Nope"):
        acc.Nope
    assert host.callsTo("sysCmd") == []
    for name in ["Device_reset", "_ioc", "anything"]:
        with pytest.raises(M.DeruvozaException) as info:
            setattr(acc, name, 1)
        assert str(info.value) == "Set attribute for system command accessor not allowed."
    assert acc._ioc is host and vars(acc) == {"_ioc": host}
    for name in ["__deepcopy__", "_repr_html_"]:
        assert not hasattr(acc, name)
    assert host.callsTo("getValue") == [(2, "Nope")]
    # a value that is no integer fails when the attribute is read
    bad = make_host()
    bad.getValue = lambda index, key: "x"
    with pytest.raises((TypeError, ValueError)):
        M._ZoruSysAccess(bad).Device_reset
    failing = make_host(failing={"sysCmd": RuntimeError("busy")})
    cmd = M._ZoruSysAccess(failing).Application_reset
    with pytest.raises(RuntimeError, match="busy"):
        cmd()


def test_accessor_docstrings():
    assert M._ZoruVarAccess.__doc__ == "Variable access helper class."
    assert M._ZoruSysAccess.__doc__ == "System command access helper class."
    for cls in (M._ZoruVarAccess, M._ZoruSysAccess):
        assert cls.__init__.__doc__.startswith("Constructor.")
        assert "deruvoza" in cls.__init__.__doc__
    assert M._ZoruVarAccess.__getattr__.__doc__ == "Read variable."
    assert M._ZoruVarAccess.__setattr__.__doc__.startswith("Write variable.")
    assert "Exception: on error" in M._ZoruVarAccess.__setattr__.__doc__
    assert M.AccessLocks.__doc__ == (
        "Access locks class for device access locks: :attr:`orvelle.Deruvoza.accessLocks`.")
    assert M.AccessLocks.__repr__.__doc__ == "Returns the object data in JSON-format"
    assert M.AccessLocks.localParameterizationLock.__doc__.startswith(
        "Local parameterization access lock.")
    assert "write protection" in M.AccessLocks.localParameterizationLock.__doc__
    assert M.AccessLocks.localUserInterfaceLock.__doc__.startswith(
        "Local user interface access lock.")


# ---------------------------------------------------------------------------------------------
# AccessLocks

@pytest.mark.parametrize("value, flag", [
    (1, True), ("yes", True), ([0], True), (True, True),
    (0, False), ("", False), (None, False), ([], False), (False, False),
])
def test_access_locks_setters_write_booleans(value, flag):
    host = make_host()
    locks = M.AccessLocks(host)
    locks.localParameterizationLock = value
    locks.localUserInterfaceLock = value
    assert host.callsTo("write") == [(12, 3, flag), (12, 4, flag)]
    assert host.calls[0][3] is flag


def test_access_locks_getters_and_repr():
    host = make_host(locks={3: True, 4: "maybe"})
    locks = M.AccessLocks(host)
    assert vars(locks) == {"_ioc": host}
    assert locks.localParameterizationLock is True
    assert locks.localUserInterfaceLock == "maybe"
    assert host.callsTo("read") == [(12, 3), (12, 4)]
    assert repr(locks) == dumps({"AccessLocks": {"localParameterizationLock": True,
                                                 "localUserInterfaceLock": "maybe"}})
    # the setter's write result is not checked
    host.write = lambda *a: 0x8023
    locks.localUserInterfaceLock = True


def test_access_locks_repr_when_the_device_cannot_be_asked():
    host = make_host(lockError=M.DeruvozaException("not connected"))
    assert repr(M.AccessLocks(host)) == '{\n    "AccessLocks": "not connected"\n}'
    host.lockError = M.DriverException("Master not connected \u00e4")
    assert repr(M.AccessLocks(host)) == '{\n    "AccessLocks": "Master not connected \u00e4"\n}'
    host.lockError = RuntimeError("other")
    with pytest.raises(RuntimeError):
        repr(M.AccessLocks(host))
    host.lockError = None
    host.locks = {3: b"\x01", 4: False}
    with pytest.raises(TypeError):
        repr(M.AccessLocks(host))


def test_access_locks_empty_record():
    host = make_host()
    host.read = lambda *a: {}
    assert repr(M.AccessLocks(host)) == '{\n    "AccessLocks": {}\n}'


# ---------------------------------------------------------------------------------------------
# DeviceContent

def test_device_content_without_data():
    dc = M.DeviceContent()
    assert (dc.master, dc.port, dc.date, dc.time, dc._data) == (None, None, None, None, None)
    info = {"Product Name": "x"}
    dc = M.DeviceContent(info, 4)
    assert dc.master is info and dc.port == 4 and dc.date is None


@pytest.mark.parametrize("data", [b"", b"\x01\x02", [], {"ds": 1}])
def test_device_content_with_data_is_stamped(data):
    before = datetime.datetime.now().replace(microsecond=0)
    dc = M.DeviceContent(masterInfo=None, port=1, data=data)
    after = datetime.datetime.now()
    assert dc._data is data
    assert re.fullmatch(r"\d{4}-\d\d-\d\d", dc.date)
    assert re.fullmatch(r"\d\d:\d\d:\d\d", dc.time)
    stamp = datetime.datetime.strptime(dc.date + " " + dc.time, "%Y-%m-%d %H:%M:%S")
    assert before <= stamp <= after
    with pytest.raises(AttributeError):
        dc.date = "x"
    with pytest.raises(TypeError):
        M.DeviceContent(1, 2, 3, 4)
