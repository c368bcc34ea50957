"""The RUZ USB framing of the wire layer in C++ (telegrams cut from the serial byte stream, request
text to bytes), each against a plain reference doing the same work, measured in the same run.
Compiles the C++ part with the system compiler into a temporary directory and runs it.

    python bench/bench_usb_frame.py [--quick]
"""
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from benchkit import parser

ROOT = Path(__file__).resolve().parent.parent


NUMBER = re.compile(r"\d+\.\d+")


def medians_of_runs(outputs):
    """The text of the first run with each figure replaced by its median over all runs."""
    columns = [[float(v) for v in NUMBER.findall(out)] for out in outputs]
    if len({len(c) for c in columns}) != 1:
        return outputs[0]
    meds = iter(statistics.median(vs) for vs in zip(*columns))
    return NUMBER.sub(lambda m: ("%." + str(len(m.group().split(".")[1])) + "f") % next(meds), outputs[0])


def main():
    quick = parser(__doc__).parse_args().quick
    # A process's figures also depend on where its memory lands (the encode side moves by up to a
    # third from one process to the next, at the same rounds): several processes, each figure the
    # median over them.
    runs = 7 if quick else 9
    with tempfile.TemporaryDirectory() as tmp:
        exe = Path(tmp) / "bench_usb_frame"
        subprocess.run(["g++", "-O2", "-std=c++20", "-I", str(ROOT / "src"), str(ROOT / "bench" / "bench_usb_frame.cpp"),
                        str(ROOT / "src" / "wire" / "usb_frame.cpp"), "-o", str(exe)], check=True)
        outputs = [subprocess.run([str(exe), "--rounds", "81" if quick else "401"], check=True, capture_output=True,
                                  text=True).stdout for _ in range(runs)]
    print("(figures: medians over %d runs of the program)" % runs)
    sys.stdout.write(medians_of_runs(outputs))


if __name__ == "__main__":
    main()
