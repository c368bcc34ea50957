"""Builds the probe module of the C API layer (tests/pyrt_probe.cpp over src/pyrt) for the running
interpreter. The build is kept under build/probe/, named by a digest of its sources, compiler and
interpreter, so a suite's workers and later runs load it instead of compiling it again."""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def build():
    """Returns the directory that holds the probe module `_pyrt_probe`, or None without g++."""
    cxx = shutil.which("g++")
    if not cxx:
        return None
    sources = sorted((ROOT / "src" / "pyrt").glob("*.cpp")) + [ROOT / "tests" / "pyrt_probe.cpp"]
    headers = sorted((ROOT / "src" / "pyrt").glob("*.hpp"))
    include = sysconfig.get_paths()["include"]
    cmd = [cxx, "-std=c++20", "-O1", "-shared", "-fPIC", "-fvisibility=hidden",
           "-I", str(ROOT / "src"), "-I", include, *map(str, sources)]
    digest = hashlib.sha256("\0".join(cmd + [sys.version, os.path.realpath(sys.executable)]).encode())
    for path in sources + headers:
        digest.update(path.read_bytes())
    out = ROOT / "build" / "probe" / digest.hexdigest()[:16]
    target = out / ("_pyrt_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    out.mkdir(parents=True, exist_ok=True)
    # One compile for all the processes that ask at once; the module appears whole (a rename).
    with open(out / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not target.exists():
            tmp = out / f".{os.getpid()}.so"
            subprocess.run(cmd + ["-o", str(tmp)], check=True, capture_output=True)
            os.replace(tmp, target)
    return out
