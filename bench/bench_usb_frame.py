"""The RUZ USB framing of the wire layer in C++ (telegrams cut from the serial byte stream, request
text to bytes), each against a plain reference measured in the same run. Compiles the C++ part
with the system compiler into build/bench and runs it.

    python bench/bench_usb_frame.py
"""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main():
    out = ROOT / "build" / "bench"
    out.mkdir(parents=True, exist_ok=True)
    exe = out / "bench_usb_frame"
    subprocess.run(["g++", "-O2", "-std=c++20", "-I", str(ROOT / "src"), str(ROOT / "bench" / "bench_usb_frame.cpp"),
                    str(ROOT / "src" / "wire" / "usb_frame.cpp"), "-o", str(exe)], check=True)
    sys.exit(subprocess.run([str(exe)]).returncode)


if __name__ == "__main__":
    main()
