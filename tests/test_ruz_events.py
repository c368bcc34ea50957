"""RUZ master events: decoding of event telegrams into driver event tuples, per-port numbering and
buffers, the order of arrival, the wrong-device and lost-device flags, the bounds on what
unsolicited telegrams may make us keep, and the master event table."""

import collections
import time

import pytest

from ruz_fake import D, K, M, make_env, tlg

H = bytes.fromhex
EM, ET, ES = K.Kestrine.EventMode, K.Kestrine.EventType, K.Kestrine.EventSource


@pytest.fixture
def env(monkeypatch):
    return make_env(monkeypatch)


def event(port, code, mode=0xC0, type_=0x30, master=1, filler=b""):
    return tlg(0x04, port, bytes([0, mode, type_, 0, master]) + filler + code.to_bytes(2, "little"))


class Comm(K.RuzCommDriver):
    """The mixin as the Ethernet base driver carries it: state keyed by master address."""

    def __init__(self):
        K.RuzCommDriver.__init__(self)
        self.eventOrder = {}


def test_initial_state():
    c = K.RuzCommDriver.__new__(K.RuzCommDriver)
    K.RuzCommDriver.__init__(c)
    assert vars(c) == {"eventCounters": {}, "events": {}, "eventOrder": None, "_eventBufferSize": 10,
                       "_wrongDevice": {}, "_lostDevice": {}}


def test_decoding_and_buffering_by_port(env):
    m = env.master(4)
    before = time.time()
    m._processEvent(event(3, 68, filler=b"\xee\xee"))
    m._processEvent(event(3, 0x1810, mode=0x80, type_=0x20, master=0))
    m._processEvent(event(1, 5, mode=0x00, type_=0x07, master=0))
    (code, type_, mode, source, counter, stamp), second = m.events[3]
    assert (code, type_, mode, source, counter) == (68, ET.ERROR, EM.APPEARED, ES.MASTER, 1)
    assert before <= stamp <= time.time()
    assert second[:5] == (0x1810, ET.WARNING, EM.DISAPPEARED, ES.DEVICE, 2)
    assert m.events[1][0][:5] == (5, 7, 0, ES.DEVICE, 1)  # unknown mode and type stay raw
    assert type(m.events[1][0][2]) is int
    assert m.eventCounters == {3: 2, 1: 1}
    assert list(m.eventOrder) == [3, 3, 1]
    assert m._wrongDevice == {3: True} and m._lostDevice == {3: False}


def test_a_full_port_queue_drops_the_oldest(env):
    m = env.master(4)
    for i in range(11):
        m._processEvent(event(2, 100 + i, master=0))
    m._processEvent(event(1, 7, master=0))
    assert [e[4] for e in m.events[2]] == list(range(2, 12)) and m.eventCounters[2] == 11
    # the order of arrival names only buffered events: ten for port 2, then port 1
    assert list(m.eventOrder) == [2] * 10 + [1]


def test_order_queue_made_by_a_transport_is_bounded(env):
    m = env.master(4)
    m.eventOrder = collections.deque([0] * 2560)
    m._processEvent(event(1, 7, master=0))
    assert len(m.eventOrder) == 2560 and m.eventOrder[-1] == 1


def test_flags_of_master_events(env):
    c = Comm()
    c._processEvent(event(3, 68), "10.0.0.2")
    assert c._wrongDevice == {"10.0.0.2": {3: True}} and c._lostDevice == {"10.0.0.2": {3: False}}
    c._lostDevice["10.0.0.2"][3] = "kept"
    c._processEvent(event(3, 68, mode=0x80), "10.0.0.2")
    assert c._wrongDevice["10.0.0.2"][3] is False and c._lostDevice["10.0.0.2"][3] == "kept"
    c._processEvent(event(3, 16), "10.0.0.2")
    assert c._lostDevice["10.0.0.2"][3] is True and c._wrongDevice["10.0.0.2"][3] is False
    c._wrongDevice["10.0.0.2"][3] = True
    c._processEvent(event(3, 16, mode=0x80), "10.0.0.2")
    assert c._lostDevice["10.0.0.2"][3] is False and c._wrongDevice["10.0.0.2"][3] is False
    # a device's event 16 changes nothing; another code of the master makes the entries only
    c._processEvent(event(4, 16, master=0), "10.0.0.2")
    c._processEvent(event(5, 33), "10.0.0.3")
    assert 4 not in c._lostDevice["10.0.0.2"] and c._wrongDevice["10.0.0.3"] == {} == c._lostDevice["10.0.0.3"]
    # two masters keep their ports apart
    assert c.eventCounters == {"10.0.0.2": {3: 4, 4: 1}, "10.0.0.3": {5: 1}}
    assert list(c.eventOrder["10.0.0.2"]) == [3, 3, 3, 3, 4] and list(c.eventOrder["10.0.0.3"]) == [5]


@pytest.mark.parametrize("code", [26, 64, 72])
def test_wrong_device_codes(code):
    wrong, lost = {}, {}
    K.RuzMasterDriver._processMasterEventsState(EM.APPEARED, code, None, 1, wrong, lost)
    assert wrong == {1: True} and lost == {1: False}
    K.RuzMasterDriver._processMasterEventsState(EM.SINGLE_SHOT, code, None, 1, wrong, lost)
    assert wrong == {1: False} and lost == {1: False}


def test_short_telegrams_are_dropped(env):
    m = env.master(4)
    m._processEvent(event(1, 16)[:-1])
    m._processEvent(H("05 00 02 04 01"))
    assert m.events == {} and m.eventCounters == {} and list(m.eventOrder) == []
    assert env.log.texts("debug") == ["fake-usb: short event telegram dropped: 0C.00.02.04.01.00.C0.30.00.01.10",
                                      "fake-usb: short event telegram dropped: 05.00.02.04.01"]
    # met inside another request's receive, it does not fail that request
    m.incoming.extend([H("06 00 02 04 01 00"), tlg(0x16, 1, b"")])
    assert m._readDataStorage(1) == (0, {})


def test_address_keyed_state_needs_an_order_map(env):
    c = K.RuzCommDriver.__new__(Comm)
    K.RuzCommDriver.__init__(c)
    with pytest.raises(TypeError):
        c._processEvent(event(1, 16), "10.0.0.2")
    assert c.eventCounters == {} and c.events == {}


def test_unregistered_senders_are_limited(env, monkeypatch):
    class Registry:
        known = {"10.0.1.1"}

        def checkMasterDriver(self, address):
            return address in self.known

        def checkActiveMasterDriver(self, address):
            return False
    monkeypatch.setattr(K.DoriDeruRivido, "commonDrivers", Registry())
    c = Comm()
    for i in range(70):
        c._processEvent(event(1, 7, master=0), "10.0.0.%d" % i)
    assert len(c.eventCounters) == 64 and "10.0.0.64" not in c.events
    assert "10.0.0.64: unregistered sender's event telegram dropped: " in env.log.texts("debug")[0]
    c._processEvent(event(1, 7, master=0), "10.0.1.1")  # a registered master always gets its state
    c._processEvent(event(1, 7, master=0), "10.0.0.3")  # and known senders keep theirs
    assert c.eventCounters["10.0.1.1"] == {1: 1} and c.eventCounters["10.0.0.3"] == {1: 2}


def test_mode_and_type_bytes():
    assert K.RuzMasterDriver._evModeFromRaw(0xC0) is EM.APPEARED
    assert K.RuzMasterDriver._evModeFromRaw(0x80) is EM.DISAPPEARED
    assert K.RuzMasterDriver._evModeFromRaw(0x40) is EM.SINGLE_SHOT
    assert K.RuzMasterDriver._evModeFromRaw(0x41) == 0x41
    assert K.RuzMasterDriver._evTypeFromRaw(0x10) is ET.NOTIFICATION
    assert K.RuzMasterDriver._evTypeFromRaw(0x20) is ET.WARNING
    assert K.RuzMasterDriver._evTypeFromRaw(0x30) is ET.ERROR
    assert K.RuzMasterDriver._evTypeFromRaw("x") == "x"


def test_master_event_names(env):
    R = K.RuzIpBaseDriver
    assert R.getMasterEventName(16) == ("Device has been disconnected: line break / device is in operate")
    assert R.getMasterEventName(16, EM.DISAPPEARED) == "Device has been disconnected: device is in operate"
    assert R.getMasterEventName(16, EM.APPEARED) == "Device has been disconnected: line break"
    assert R.getMasterEventName(2, EM.APPEARED) == "a frame with a CRC error has been received"
    assert R.getMasterEventName(99) == ""
    assert R.isMasterEventCode(16) is True and R.isMasterEventCode(0x1800) is False
