"""A second program on a USB master: `python usb_second_program.py KIND DEVICE` connects a master of
KIND ("ruz-usb", "ifm-usb") on DEVICE, reads one value from it and closes its base driver. It prints
one JSON line: what the connect and read gave ("returned" with the value read, or the error's class
name and text) and how long the connect took. The test module imports KINDS from here."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def ruz_listing(device):
    from peers.ruz_usb_master import usb_port
    return usb_port(device)


def ifm_listing(device):
    from test_ifm_usb import port_info
    return port_info(device)


# kind: (base driver class name, connect options, port listing, the read made, the value it gives)
KINDS = {
    "ruz-usb": ("RuzUsbSerialBaseDriver", {"eventCollectionSize": 0}, ruz_listing, (0, 16), b"ident16"),
    "ifm-usb": ("IfmUsbSerialBaseDriver", {}, ifm_listing, (0, 18), b"KI6000"),
}


def main(kind, device):
    import serial.tools.list_ports

    from framework_doubles import RecordingLogger
    from host import Host
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    name, options, listing, where, _ = KINDS[kind]
    M.CommonDriverManager.zoru = Host(logger=RecordingLogger())
    ports = [listing(device)]
    serial.tools.list_ports.comports = lambda *a, **kw: list(ports)
    connect_and_read(getattr(K, name)(), device, options, where)


def connect_and_read(base, device, options, where):
    """Connects the master on `base`, reads once and closes `base`; prints the JSON line."""
    start = time.monotonic()
    try:
        try:
            master = base.connect(device, dict(options))
        finally:
            seconds = time.monotonic() - start
        outcome = ["returned", master.read(*where).decode()]
    except BaseException as e:  # noqa: B036 - reported, a Ctrl-C too
        outcome = [type(e).__name__, str(e)]
    finally:
        base.close()
    print(json.dumps({"outcome": outcome, "seconds": seconds}))


if __name__ == "__main__":
    main(*sys.argv[1:3])
