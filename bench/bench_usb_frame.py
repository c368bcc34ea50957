"""The RUZ USB framing of the wire layer in C++ (telegrams cut from the serial byte stream, request
text to bytes), each against a plain reference doing the same work, measured in the same run.
Compiles the C++ part with the system compiler into a temporary directory and runs it.

    python bench/bench_usb_frame.py [--quick]
"""
import subprocess
import sys
import tempfile
from pathlib import Path

from benchkit import parser

ROOT = Path(__file__).resolve().parent.parent


def main():
    quick = parser(__doc__).parse_args().quick
    with tempfile.TemporaryDirectory() as tmp:
        exe = Path(tmp) / "bench_usb_frame"
        subprocess.run(["g++", "-O2", "-std=c++20", "-I", str(ROOT / "src"), str(ROOT / "bench" / "bench_usb_frame.cpp"),
                        str(ROOT / "src" / "wire" / "usb_frame.cpp"), "-o", str(exe)], check=True)
        rc = subprocess.run([str(exe), "--rounds", "201" if quick else "801"]).returncode
    sys.exit(rc)


if __name__ == "__main__":
    main()
