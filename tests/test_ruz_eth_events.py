"""Events of RUZ Ethernet masters over the shared socket: the poll, reading events in order, the
bounded order of events, wrong- and lost-device states, and the master driver's event methods."""

import socket
import threading
import time

import pytest

from netns import in_netns
from peers.ruz_master import FakeRuzMaster, event_telegram
from ruz_eth_support import base_driver, master_of, ruz_env  # noqa: F401 - fixture
from orvelle.base import _Kestrine as K

A, B = "127.0.0.2", "127.0.0.3"
Mode = K.Kestrine.EventMode


def feed(drv, address, *ports, code=0x1800, mode=0xC0, master=False):
    for p in ports:
        drv._processEvent(event_telegram(p, code, mode, 0x30, master), address)


def quiet(drv):
    drv._lastEventCheckTime = 0  # long enough since the last receive: the next call polls


@in_netns(aliases=2)
def test_reading_events_in_order(ruz_env):
    drv = base_driver()
    drv._eventCheckDisabled = 1  # no poll in this test
    assert drv.readEvent(A) == (None, None) and drv.readEvent(A, 1) == (None, None)
    assert drv.getStatusEventAvailable(A, None, 4) == [False] * 4
    assert drv.getStatusEventAvailable(A, None) == [] and drv.getStatusEventAvailable(A, 2) is False
    feed(drv, A, 2, 1, 2)
    assert drv.getStatusEventAvailable(A, None, 4) == [False, True, True, False]
    assert drv.readEvent(A, 3) == (None, None)
    got = [drv.readEvent(A) for _ in range(4)]
    assert [(p, ev[4]) for p, ev in got[:3]] == [(2, 1), (1, 1), (2, 2)] and got[3] == (None, None)
    feed(drv, A, 2, 1, 2)
    port, ev = drv.readEvent(A, 1)
    assert port == 1 and list(drv.eventOrder[A]) == [2, 2]
    drv.close()


@in_netns(aliases=2)
def test_reading_no_event_waits_for_no_exchange(ruz_env):
    # the event timer of each connected master asks twice a second; while an exchange holds the
    # socket's lock (its master's pause included), a master with nothing buffered is answered at
    # once, and one with an event waits for the lock, under which its buffers change
    drv = base_driver()
    drv._eventCheckDisabled = 1
    feed(drv, B, 1)  # another master's event
    feed(drv, A, 2)
    assert drv.readEvent(A)[0] == 2  # A's order queue is there, and empty
    got = []
    for address, buffered in ((A, False), ("127.0.0.9", False), (B, True)):
        t = threading.Thread(target=lambda a=address: got.append(drv.readEvent(a)))
        with drv._threadLock:
            t.start()
            t.join(0.3 if buffered else 30)
            waited = t.is_alive()
        t.join(30)
        assert waited == buffered, address
        assert (got.pop()[0], got) == ((1 if buffered else None), []), address
    drv.close()


@in_netns(aliases=2)
def test_order_of_events_is_bounded(ruz_env):
    drv = base_driver()
    drv._eventCheckDisabled = 1
    with FakeRuzMaster(A) as fm:
        for _ in range(12):
            fm.send_event(1, 0x1800)
        fm.send_event(3, 0x1801)
        drv.lastConnTime[A] = 0
        drv._sendRUZ(A, "0500026700", None)  # the receive takes the events in
    assert len(drv.eventOrder[A]) == 11  # ten of port 1 (what its buffer holds) and one of port 3
    got = [drv.readEvent(A) for _ in range(12)]
    assert [ev[4] for p, ev in got[:10]] == list(range(3, 13))
    assert got[10][0] == 3 and got[11] == (None, None)
    drv.close()


@in_netns(aliases=2)
def test_poll(ruz_env):
    drv = base_driver(timeout=0.5, sendRetries=1, receiveRetries=1)
    with FakeRuzMaster(A) as fm:
        fm.before = lambda req: [event_telegram(1, 0x1800)]
        quiet(drv)
        port, ev = drv.readEvent(A)
        assert port == 1 and fm.codes() == [0x67]
        assert fm.received[0][1] == bytes([5, 0, 2, 0x67, 0])
        assert abs(drv.lastConnTime[A] - time.time()) < 1
        assert drv._getStat(A, -1).sendRepeats.count == 1
        assert drv.readEvent(A) == (None, None) and drv.getStatusEventAvailable(A) == []
        assert fm.codes() == [0x67]  # within a second of the last receive: no poll
        quiet(drv)
        drv._eventCheckDisabled = 1
        drv.getStatusEventAvailable(A, 1)
        drv._eventCheckDisabled = -1
        drv.readEvent(A)
        assert fm.codes() == [0x67]
        drv._eventCheckDisabled = 0
        fm.silent = True
        with pytest.raises(socket.timeout):
            drv.getStatusEventAvailable(A, 1)
    assert drv.hasConnectionError(A) is True
    drv.close()


@in_netns(aliases=2)
def test_device_states_and_master_methods(ruz_env):
    drv = base_driver()
    drv._eventCheckDisabled = 1
    m = master_of(drv, A, numPorts=2)
    assert m._getWrongDeviceInfo(3) is None and m.getLostDeviceInfo(3) is None
    feed(drv, A, 3, code=64, mode=0xC0, master=True)
    assert (m._getWrongDeviceInfo(3), m.getLostDeviceInfo(3)) == (True, False)
    feed(drv, A, 3, code=64, mode=0x80, master=True)
    assert m._getWrongDeviceInfo(3) is False
    feed(drv, A, 3, code=16, mode=0xC0, master=True)
    assert (m._getWrongDeviceInfo(3), m.getLostDeviceInfo(3)) == (False, True)
    assert drv._getWrongDeviceInfo(B, 3) is None
    assert m.getStatusEventAvailable() == [False, False] and m.getStatusEventAvailable(3) is True
    assert m.readEvent(3)[0] == 3
    m.enableEventChecking()
    m.enableEventChecking()
    assert drv._eventCheckDisabled == -1
    m.disableEventChecking()
    assert drv._eventCheckDisabled == 0
    assert m.getMasterEventDef() is K.RuzIpBaseDriver._masterEvents
    assert m.isMasterEventCode(16) is True and m.isMasterEventCode(0x1800) is False
    assert m.getMasterEventName(16, Mode.DISAPPEARED) == "Device has been disconnected: device is in operate"
    assert m.getMasterEventName(99) == ""
    drv.close()
