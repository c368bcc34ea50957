"""ifm USB frame encode and decode of the wire layer against a plain C++ reference in the same run,
in turns of short rounds:
compiles bench_ifm_frame.cpp with the wire codec (g++ -O2) into a temporary directory and runs it.

    python bench/bench_ifm_frame.py [--quick]
"""
import os
import subprocess
import sys
import tempfile

from benchkit import parser

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def main():
    quick = parser(__doc__).parse_args().quick
    cxx = os.environ.get("CXX", "g++")
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "bench_ifm_frame")
        subprocess.run([cxx, "-std=c++20", "-O2", "-I", os.path.join(ROOT, "src"),
                        os.path.join(HERE, "bench_ifm_frame.cpp"), os.path.join(ROOT, "src", "wire", "ifm_frame.cpp"),
                        "-o", exe], check=True)
        sys.exit(subprocess.run([exe, "--rounds", "401" if quick else "2001"]).returncode)


if __name__ == "__main__":
    main()
