"""The whole road to a RUZ Ethernet master: base driver, master driver, device driver and the RUZ
protocol over the real UDP transport, against fake masters in a private network namespace."""

import threading
import time

from host import Host
from netns import in_netns
from peers.ruz_master import Device, FakeRuzMaster
from ruz_eth_support import base_driver, lines, ruz_env, wait_until  # noqa: F401 - fixture
from orvelle.base import _Kestrine as K

A, B = "127.0.0.2", "127.0.0.3"


@in_netns(aliases=2)
def test_master_and_device(ruz_env):
    drv = base_driver(timeout=0.5)
    devices = {1: Device(params={(24, 0): b"tag"}, pdIn=b"\x11\x22")}
    with FakeRuzMaster(A, ports=4, devices=devices) as fm:
        master = drv.connect(A)
        assert master.connected() and master.numPorts == 4 and type(master) is K.RuzIpMasterDriver
        codes = fm.codes()
        # the vendor asked first (to choose the driver), then connect telegram and master info
        assert codes[:3] == [0x67, 0x99, 0x67] and 0x9A not in codes
        assert codes.count(0x02) == 5  # ports 0-3 answer index 24, port 4 is refused
        dev = master.getDriverType()(master, 1, Host())
        assert dev.connect() is True
        assert dev.read(24) == b"tag"
        assert dev.write(25, 0, b"abc") == 0 and devices[1].params[(25, 0)] == b"abc"
        assert bytes(dev.readProcessData()) == b"\x11\x22"
        # a request after 60 s without a connect telegram is preceded by one
        drv.lastConnTime[A] -= 61
        fm.received.clear()
        assert dev.read(24) == b"tag"
        assert fm.codes() == [0x99, 0x02]
        # data storage round trip through the chunked transfers
        master.setDataStorage(1, 0x123, 0x456, 7, [(25, 0)], {25: {0: b"abc"}}, None)
        vid, did, chk, index, data, ds0 = master.getDataStorage(1)
        assert (vid, did, chk, index, data) == (0x123, 0x456, 7, [(25, 0)], {25: {0: b"abc"}})
        # the master's commands
        master.commands.setRTC()
        assert fm.clock is not None and len(fm.clock) == 4
        master.commands.discoveryBlink()
        assert wait_until(lambda: 0x98 in fm.codes())
        dev.disconnect()
        master.disconnect()
        assert wait_until(lambda: fm.codes()[-1] == 0x9A) and not master.connected()
    drv.close()


@in_netns(aliases=2)
def test_process_data_of_a_lost_device_is_empty(ruz_env):
    # the device on port 0 is unplugged while its driver stays connected: the master answers its
    # status byte alone, a whole answer whatever length the device announced
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A, devices={0: Device(pdIn=b"\x11\x22"), 1: Device(pdIn=b"\x33")}) as fm:
        fm.pdStatus = 0x00  # "connection lost"
        master = drv.connect(A)
        d0, d1 = K.RuzIp(master, 0, None), K.RuzIp(master, 1, None)
        d0.connect({"activatePorts": "off"})
        d1.connect({"activatePorts": "off"})
        fm.devices.pop(0)
        assert d0.readProcessData() == bytearray() and master._status[0] == 0
        assert master.readProcessData(None, None)[:2] == [bytearray(), bytearray(b"\x33")]
        d0.disconnect()
        d1.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_events_and_stream(ruz_env):
    drv = base_driver(timeout=1.0)
    with FakeRuzMaster(A, ports=4) as fm:
        master = drv.connect(A)
        fm.send_event(2, 0x1801)
        # the master's event timer polls once the socket is quiet and files the event
        assert wait_until(lambda: len(master.getEventCollection(2) or ()) == 1, timeout=5)
        assert list(master.getEventCollection(2))[0][0] == 0x1801
        master.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
        assert wait_until(lambda: len(master._pdTable.rows) >= 5 if master._pdTable is not None else False)
        # the stop is confirmed late, as by a busy master: the stop waits for it
        fm.delay = {0x1E: 0.3}
        master.streamProcessDataStop(1)
        assert 1 not in fm.streaming
        master.disconnect()
    drv.close()


@in_netns(aliases=3)
def test_two_masters_on_two_threads(ruz_env):
    drv = base_driver(timeout=1.0)
    with FakeRuzMaster(A, devices={0: Device(params={(24, 0): b"A"})}), \
            FakeRuzMaster(B, devices={0: Device(params={(24, 0): b"B"})}):
        devs = {}
        for addr in (A, B):
            master = drv.connect(addr)
            devs[addr] = master.getDriverType()(master, 0, Host())
            devs[addr].connect()
        wrong = []

        def work(addr):
            for _ in range(200):
                value = devs[addr].read(24)
                if value != addr[-1:].replace("2", "A").replace("3", "B").encode():
                    wrong.append((addr, value))
        threads = [threading.Thread(target=work, args=(a,)) for a in (A, B)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads) and wrong == []
        for dev in devs.values():
            dev.disconnect()
            dev.master.disconnect()
    drv.close()


@in_netns(aliases=2)
def test_pd_out_read_back_is_what_was_written(ruz_env):
    # the device announces two PD-out bytes; the master holds and answers what the host wrote, 0 to
    # 32 bytes
    drv = base_driver(timeout=0.5)
    with FakeRuzMaster(A, devices={1: Device(pdOut=b"\x00\x00")}):
        master = drv.connect(A)
        dev = K.RuzIp(master, 1, None)
        dev.connect()
        assert dev.pdOutByteLength == 2
        for data in (b"\x05", b"", bytes(range(32)), b"\x05\x06"):
            dev.writeProcessData(data)
            assert dev.getWriteProcessData() == data
        dev.disconnect()
        master.disconnect()
    drv.close()
