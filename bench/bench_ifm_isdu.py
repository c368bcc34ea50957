"""ISDU reads per second of an ifm Ethernet master driver against the fake ifm master (HTTP, on
127.0.0.1 in a process of its own), and the same requests as a raw urllib3 POST loop in the same
run (post, decode the JSON reply, turn the hex value into bytes): the ratio is the driver's
overhead over the transport. The two are timed in turns, a few calls each, per-call medians with
CPU time beside them.

    python bench/bench_ifm_isdu.py [--quick] [rounds]
"""
import json
import multiprocessing
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import pytest  # noqa: E402
import urllib3  # noqa: E402
from benchkit import compare, interleaved, parser  # noqa: E402

from host import Host  # noqa: E402
from orvelle.base import Marrowby as M  # noqa: E402
from orvelle.base import _Kestrine as K  # noqa: E402
from peers.ifm_master import Device, HttpIfmMaster, IfmModel, Port  # noqa: E402


def serve(conn):
    model = IfmModel([Port(3, Device(params={(64, 0): bytes(range(16))})), Port(3, Device())])
    model.requests = _Nothing()  # keep no history in a long run
    with HttpIfmMaster(model) as fake:
        conn.send(fake.address)
        conn.recv()


class _Nothing(list):
    def append(self, item):
        pass


def main():
    p = parser(__doc__)
    p.add_argument("rounds", type=int, nargs="?")
    args = p.parse_args()
    rounds = args.rounds or (100 if args.quick else 1000)
    parent, child = multiprocessing.Pipe()
    server = multiprocessing.Process(target=serve, args=(child,), daemon=True)
    server.start()
    address = parent.recv()
    mp = pytest.MonkeyPatch()
    try:
        mp.setattr(M.CommonDriverManager, "zoru", Host())
        base = K.IfmIpBaseDriver(options={"interfaces": "127.0.0.1"})
        master = base.connect(address)
        stat = master._getStat(0)
        driver_read = lambda: master.read(0, 64, 0, stat)  # noqa: E731
        assert driver_read() == bytes(range(16))

        pool = urllib3.PoolManager(maxsize=10, timeout=10.0, block=True)
        url = "http://" + address
        body = ('{"code":"request","cid":-1,"adr":"/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic",'
                '"data":{"index":64,"subindex":0}}')

        def raw_read():
            r = pool.request("POST", url, body=body)
            return bytes.fromhex(json.loads(r.data)["data"]["value"])

        assert raw_read() == bytes(range(16))
        t = interleaved({"ours": driver_read, "raw": raw_read}, rounds, per_round=5)
        print("ifm-IP ISDU read over HTTP, the fake master in a process of its own (%d interleaved rounds"
              " of 5 calls each)" % rounds)
        compare("master.read(0, 64)", t["ours"], t["raw"],
                "raw urllib3 POST + json + fromhex of the same request to the same fake")
        base.close()
    finally:
        mp.undo()
        parent.send("stop")
        server.join(5)


if __name__ == "__main__":
    main()
