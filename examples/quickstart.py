"""Quickstart: a simulated IO-Link master and device, no hardware needed.

    pip install .
    python examples/quickstart.py

Creates the simulation base driver and a simulated master with 16 ports at the address "sim",
plugs a simulated distance sensor (built from a small device description) into port 2 and shows
the road from host to device: the device list with the sensor's identification, a parameter read
and write, a system command, process data in and out, 2 s of process data streamed into a table
and a file, and the master's statistics.
"""

import os
import tempfile
import time
from orvelle.base import _Kestrine

from standin_host import DEVICE_COMMANDS, HostDevice, HostMain, use

PORT = 2
SETPOINT = 0x40  # a 16-bit parameter of the sensor, 100 by default
SYSTEM_COMMAND = 2
DEVICE_RESET = 128


def main():
    host = use(HostMain(logLevel=2))  # warnings and errors only
    base = _Kestrine.SimBaseDriver(None, {"initMaster": ""})
    try:
        master = base.createSimMasterDriver("sim", 16)
        master.connect()

        print("Master information")
        for key, value in master.getMasterInfo().items():
            print(f"  {key:<17} {value}")

        # The host's object of the device holds its description; the driver is the device.
        device = HostDevice(host._logger)
        sensor = device.useDriver(_Kestrine.Sim(master, PORT, device, base))  # plugs it in
        sensor.connect()  # puts the port into operate mode

        print()
        print(f"Devices on {master.numPorts} ports")
        for entry in master.getDevices():
            _, _, port, _, _, ident, vendor_id, device_id = entry
            print(f"  port {port}: vendor ID 0x{vendor_id:04X}, device ID 0x{device_id:06X}")
            for key, value in (ident or {}).items():
                print(f"    {key:<23} {value}".rstrip())

        print()
        print(f"Parameter index 0x{SETPOINT:02X} (Setpoint)")
        raw = sensor.read(SETPOINT)  # bytes; the host object knows what they mean
        print(f"  read                    {device.decode(SETPOINT, raw)} (bytes {raw.hex(' ')})")
        sensor.write(SETPOINT, 0, device.encode(SETPOINT, 250))
        print(f"  write 250, read back    {device.decode(SETPOINT, sensor.read(SETPOINT))}")

        print()
        print(f"System command {DEVICE_RESET} ({DEVICE_COMMANDS[DEVICE_RESET]})")
        sensor.write(SYSTEM_COMMAND, 0, device.encode(SYSTEM_COMMAND, DEVICE_RESET))
        print(f"  Setpoint afterwards     {device.decode(SETPOINT, sensor.read(SETPOINT))}")

        print()
        print("Process data in (distance in mm, 16 bit), played back by the simulated device")
        master.setReadProcessData(PORT, [(1200).to_bytes(2, "big"), (1250).to_bytes(2, "big")])
        for _ in range(3):  # the last sample repeats
            sample = sensor.readProcessData()
            print(f"  {sample.hex(' ')}  {int.from_bytes(sample, 'big')}")
        print("Process data out (8 bit)")
        sensor.writeProcessData(b"\x01")
        print(f"  written 01, read back {sensor.getWriteProcessData().hex()}")

        print()
        print("Process data stream, 2 s at 100 ms into a table and a file")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "stream.tsv")
            # the file's time column is written with this format (empty without one)
            master.streamProcessDataStart(PORT, path, 100, format="%H:%M:%S.%f")
            # A stop that asks for a recording time waits only briefly for the first sample
            # ("No stream data found" after about a quarter of a second): on a busy machine the
            # stream needs longer to begin. The stop then waits for the rest of the 2 s (20 samples).
            time.sleep(1)
            table = master.streamProcessDataStop(PORT, maxDurationSecs=2)
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        print(f"  {len(lines) - 1} samples; file header: {lines[0]!r}")
        print(f"  first line of the file: {lines[1]!r}")
        # The table keeps the raw bytes of each sample; show them as hex text, as the file does.
        table.custom_format["PD (hex)"] = lambda _, value: value.hex(" ").upper()
        print(table.get_string(end=5))

        print()
        print("Statistics of the master")
        stat = master.stat.getStat()
        for key in ("masterConnectDuration", "receiveDuration"):
            print(f"  {key:<23} {stat[key]}")

        sensor.disconnect()
    finally:
        base.close()  # removes the master and its devices; no thread is left running


if __name__ == "__main__":
    main()
