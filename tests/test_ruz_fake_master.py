"""The fake RUZ master answers the RUZ telegram set over the real transport, so that the protocol
and master driver tests can stand on it: ISDU reads and writes, port commands, modes and
configuration, process data, streaming and data storage."""

import struct

from netns import in_netns
from peers.ruz_master import Device, FakeRuzMaster, telegram
from ruz_eth_support import base_driver, ruz_env, wait_until  # noqa: F401 - fixture

A = "127.0.0.2"


@in_netns(aliases=2)
def test_telegram_set(ruz_env):
    drv = base_driver()
    devices = {0: Device(params={(24, 0): b"tag"}, pdIn=b"\xAA\xBB", pdOut=b"\x01"), 2: Device(pdIn=b"\x05")}
    with FakeRuzMaster(A, ports=3, devices=devices) as fm:
        def ask(request, conf=None, raiseErr=True):
            return drv._processRUZ(A, request, None, conf, raiseErr=raiseErr)
        # ISDU
        assert ask("0800020200180000", "09")[0] == b"\x03tag"
        assert ask("0A000203001900000168", "08")[1] == 8 and devices[0].params[(25, 0)] == b"h"
        payload, code, port = ask("0800020203180000", "09", raiseErr=False)  # port 3 does not exist
        assert payload is None and code[2:4] == b"\x04\x00"
        assert ask("0800020201180000", "09", raiseErr=False)[1][2:4] == b"\x80\x00"  # no device on port 1
        assert ask("0800020200000000", "09")[0][0] == 16  # direct parameter page 1
        assert ask("07000201020006")[0][1] == 0  # port command result
        # mode and configuration
        assert ask("0500020E00")[0][5:10] == struct.pack(">H", 0x123) + (0x456).to_bytes(3, "big")
        record = "00" + "000C11" + "00" * 28
        assert ask("2400020F" + record)[1] == 0x0F
        assert ask("0500021000")[0] == bytes.fromhex(record)
        # process data
        assert ask("0500020A00")[0] == b"\xAA\xBB\x01"
        assert ask("0500020AFF")[0] == b"\x03\xAA\xBB\x01\x01\x01\x02\x05\x01"
        assert ask("0700020B001234")[1] == 0x0B and ask("0500020D00")[0] == b"\x12\x34"
        assert ask("0600020C0277")[0] == b"\x05\x01" and devices[2].pdOut == b"\x77"
        # data storage: write in chunks, read back in chunks
        image = bytes(range(100))
        chunk_size = struct.unpack("<H", ask("0500021801")[0][1:3])[0]
        parts = [image[i:i + chunk_size] for i in range(0, 100, chunk_size)]
        for n, part in enumerate(parts):
            cnt = n | (0x80 if n == len(parts) - 1 else 0)
            ask(telegram(0x17, 1, bytes([cnt]) + struct.pack("<H", len(part)) + part))
        assert fm.dataStorage[1] == image
        drv._sendRUZdata(A, "0500021601")
        got = b""
        while True:
            t = drv._recvRUZ(A, None)[0]
            got += t[8:]
            if t[5] & 0x80:
                break
        assert got == image
        assert ask("0500021602")[0] == b"\x00"  # empty buffer
        assert ask("06000215010300")[1] == 0x15
        # streaming: the start is confirmed, samples follow until the stop
        q = __import__("queue").Queue()
        drv._pdStreamBuffer[A] = q
        sent = []
        send_sample = fm.send_sample
        fm.send_sample = lambda port, *args: (sent.append(port), send_sample(port, *args))
        assert ask("0900021e0002000000")[0] == b"\x00\x02"  # every 20 ms
        assert wait_until(lambda: len(sent) >= 3, 30)
        assert ask("0500021e00")[1] == 0x1E
        assert q.qsize() >= 3 and q.get_nowait() == telegram(0x20, 0, b"\xAA\xBB\x01")
        # the master itself
        assert ask("0500026700")[0][:3] == b"105"
        assert ask("0500029900")[0] == b"\x00" and fm.connected
        assert ask("0500029A00")[1] == 0x9A and not fm.connected
        assert ask("090002B50065923A40")[1] == 0xB5 and fm.clock == b"\x65\x92\x3a\x40"
        assert ask("0500020000", raiseErr=False)[1] == b"\x02\x00\x01"  # unknown: refused
    drv.close()
