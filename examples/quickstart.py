"""Quickstart: a simulated IO-Link master, no hardware needed.

    pip install .
    python examples/quickstart.py

Creates the simulation base driver and a simulated master with 16 ports at the address "sim",
connects it, and prints its master information and its device list.
"""

from orvelle.base import _Kestrine

from standin_host import HostMain, use


def main():
    use(HostMain(logLevel=2))  # warnings and errors only
    base = _Kestrine.SimBaseDriver(None, {"initMaster": ""})
    try:
        master = base.createSimMasterDriver("sim", 16)
        master.connect()

        print("Master information")
        for key, value in master.getMasterInfo().items():
            print(f"  {key:<17} {value}")

        devices = master.getDevices()
        print()
        print(f"Devices on {master.numPorts} ports")
        if not devices:
            print("  none plugged in yet")
        for entry in devices:
            _, address, port, _, _, ident, vendor_id, device_id = entry
            name = (ident or {}).get("productName", "")
            print(f"  port {port:>2}: vendor ID {vendor_id}, device ID {device_id} {name}")
    finally:
        base.close()


if __name__ == "__main__":
    main()
