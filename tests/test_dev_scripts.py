"""The scripts of dev/ answer --help and refuse a bad argument at once, before they build or install
anything. They run in a copy of the scripts whose dev/build (where it is not the one under test),
apt-get, cmake and clang++ only note that they were called."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

STUB = """#!/usr/bin/env bash
for a; do [ "$a" = --venv-name ] && { echo .venv; exit 0; }; done
echo "$0 $*" >>"$(dirname "$0")/../called"
echo $$ >>"$(dirname "$0")/../pids"
[ -z "${STUB_SLEEP:-}" ] || sleep "$STUB_SLEEP"
exit 1
"""


def make_tree(path, stub_build):
    (path / "dev").mkdir(parents=True)
    for script in (ROOT / "dev").iterdir():
        shutil.copy(script, path / "dev")
    (path / "tests").mkdir()
    for name in ("exit_stress.py", "pyrt_probe_build.py"):
        shutil.copy(ROOT / "tests" / name, path / "tests")
    (path / "fuzz").mkdir()
    for src in (ROOT / "fuzz").glob("fuzz_*.cpp"):
        (path / "fuzz" / src.name).touch()
    (path / ".ci").mkdir()
    shutil.copy(ROOT / ".ci" / "run", path / ".ci")
    # dev/test's pytest, which checks its arguments before the build
    (path / ".venv").symlink_to(sys.prefix)
    (path / "bin").mkdir()
    # ctest too: what the dev scripts accept must not depend on the version installed (some take
    # any argument)
    stubs = [path / "bin" / tool for tool in ("apt-get", "cmake", "clang++", "ctest")]
    for stub in stubs + ([path / "dev" / "build"] if stub_build else []):
        stub.write_text(STUB)
        stub.chmod(0o755)
    return path


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    return {stub: make_tree(tmp_path_factory.mktemp("stub" if stub else "real"), stub) for stub in (True, False)}


def run(tree, *args, **kw):
    env = dict(os.environ, PATH="%s:%s" % (tree / "bin", os.environ["PATH"]))
    start = time.monotonic()
    r = subprocess.run(["bash", *args], cwd=tree, env=env, capture_output=True, text=True, timeout=60, **kw)
    return r, time.monotonic() - start


def left_behind(tree):
    """What a run left in the tree, removed for the next one."""
    left = sorted(p for p in tree.iterdir() if p.name not in ("dev", "tests", "fuzz", "bin", ".ci", ".venv"))
    for p in left:
        shutil.rmtree(p) if p.is_dir() else p.unlink()
    return [p.name for p in left]


@pytest.mark.parametrize("args, rc, text", [
    # dev/build itself, as it is
    ("dev/build --help", 0, "usage: dev/build"),
    ("dev/build --bogus", 2, "unknown argument '--bogus'"),
    ("dev/build --python", 2, "--python needs an interpreter"),
    ("dev/build --python no-such-python", 2, "no Python interpreter 'no-such-python'"),
    ("dev/build --constraints", 2, "--constraints needs a file"),
    ("dev/build --constraints no-such-file.txt", 2, "no constraints file"),
    # an interpreter that is not there, found out by the real dev/build
    ("dev/test --python no-such-python -x", 2, "no Python interpreter 'no-such-python'"),
    ("dev/bench --python no-such-python", 2, "no Python interpreter 'no-such-python'"),
    ("dev/exit-stress --python no-such-python", 2, "no Python interpreter 'no-such-python'"),
    # the others, over a dev/build that must not be called
    ("dev/test --help", 0, "pytest"),
    ("dev/test -x tests/test_values.py --help", 0, "usage: dev/test"),
    ("dev/test --python", 2, "--python needs an interpreter"),
    ("dev/test --constraints", 2, "--constraints needs a file"),
    ("dev/test --constraints= -x", 2, "--constraints needs a file"),
    # pytest's own arguments, which the venv's pytest checks before the build
    ("dev/test --bogus", 2, "unrecognized arguments: --bogus"),
    ("dev/test -n abc", 2, "argument -n/--numprocesses"),
    ("dev/test -x -k", 2, "argument -k: expected one argument"),
    ("dev/test -n 2 tests/no_such_test.py::test_x", 2, "no file or folder 'tests/no_such_test.py::test_x'"),
    ("dev/apt-install --help", 0, "usage: dev/apt-install"),
    ("dev/apt-install", 2, "no package named"),
    ("dev/apt-install --bogus", 2, "not a package name: '--bogus'"),
    ("dev/apt-install cmake -o=x", 2, "not a package name: '-o=x'"),
    (".ci/run --help", 0, "usage: .ci/run"),
    (".ci/run --bogus", 2, "unknown argument '--bogus'"),
    ("dev/quickstart --help", 0, "usage: dev/quickstart"),
    ("dev/quickstart extra", 2, "unknown argument 'extra'"),
    ("dev/cpptest --help", 0, "usage: dev/cpptest"),
    ("dev/cpptest --bogus", 2, "unknown argument '--bogus'"),
    ("dev/cpptest -j abc", 2, "-j needs a number, not 'abc'"),
    ("dev/cpptest --parallel=0", 2, "--parallel needs a number, not '0'"),
    ("dev/cpptest -R", 2, "-R needs a regular expression"),
    ("dev/cpptest -R Codec -E", 2, "-E needs a regular expression"),
    ("dev/cpptest -R Codec --repeat-until-fail x", 2, "--repeat-until-fail needs a number, not 'x'"),
    ("dev/bench --help", 0, "usage: dev/bench"),
    ("dev/bench 5", 2, "unknown argument '5'"),
    ("dev/bench --python", 2, "--python needs an interpreter"),
    ("dev/fuzz --help", 0, "fuzz_ifm_frame"),
    ("dev/fuzz --helps", 2, "not '--helps'"),
    ("dev/fuzz abc", 2, "not 'abc'"),
    ("dev/fuzz 5 fuzz_no_such", 2, "no fuzz target 'fuzz_no_such'"),
    ("dev/exit-stress --help", 0, "--runs N"),
    ("dev/exit-stress --runs abc", 2, "not 'abc'"),
    ("dev/exit-stress --jobs 0 --python '3.11 3.12 3.13'", 2, "not '0'"),
    ("dev/exit-stress no_such_scenario", 2, "unknown scenario 'no_such_scenario'"),
    ("dev/exit-stress --bogus", 2, "unrecognized arguments: --bogus"),
    ("dev/exit-stress --sanitize --runs abc", 2, "not 'abc'"),
    ("dev/starve --help", 0, "usage: dev/starve"),
    ("dev/starve", 2, "no command"),
    ("dev/starve --freeze 300 true", 2, "not '300'"),
    ("dev/starve --freeze 340/300 true", 2, "0 < STOP < EVERY"),
    ("dev/starve --busy x true", 2, "not 'x'"),
    ("dev/starve --bogus true", 2, "unknown option '--bogus'"),
])
def test_help_and_refusals_come_at_once(trees, args, rc, text):
    tree = trees[not (args.startswith("dev/build ") or "no-such-python" in args)]
    r, spent = run(tree, *shlex.split(args))
    left = left_behind(tree)
    assert r.returncode == rc, (r.stdout, r.stderr)
    out = r.stdout if rc == 0 else r.stderr
    assert text in out, (r.stdout, r.stderr)
    if rc == 0:
        assert out.startswith("usage: " + args.split()[0]) and r.stderr == "", r.stderr
    else:
        assert r.stdout == "" and out.count(text) == 1, (r.stdout, r.stderr)
    assert spent < 20
    # nothing built, installed or made
    assert left == []


def test_exit_stress_ends_its_build_with_it(trees):
    # a caller's time-out (SIGTERM) ends the build that runs, not only the script
    tree = trees[True]
    env = dict(os.environ, PATH="%s:%s" % (tree / "bin", os.environ["PATH"]), STUB_SLEEP="60")
    p = subprocess.Popen(["bash", "dev/exit-stress", "--python", "3.11", "--runs", "1"], cwd=tree, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        # the file is there a moment before its numbers are
        while not ((tree / "pids").exists() and (tree / "pids").read_text().split()) and time.monotonic() < deadline:
            time.sleep(0.05)
        build = int((tree / "pids").read_text().split()[0])
        p.send_signal(signal.SIGTERM)
        assert p.wait(10) == 143
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.kill(build, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            pytest.fail("the build outlived dev/exit-stress")
    finally:
        p.kill()
        p.wait()
        left_behind(tree)


CI_STUB = r"""#!/usr/bin/env bash
# prints what the real script prints on its way, then waits for the test's word to end
case "$(basename "$0") $*" in
  "test "*--sanitize*) step=test-asan-$2; out='  [50/117] Building CXX object a.o\n......... [ 42%]' ;;
  "test "*--constraints*) step=test-lowest-$2; out='  [50/117] Building CXX object a.o\n......... [ 42%]' ;;
  "test "*) step=test-$2; out='  [50/117] Building CXX object a.o\n......... [ 42%]' ;;
  "bench "*) step=bench; out='  [117/117] Linking CXX\n== bench/bench_call.py --quick' ;;
  "check-catch-sites"*) step=catch-sites; out='dev/check-catch-sites: every catch site outside src/pyrt/ asks' ;;
  "cpptest"*) step=cpptest; out='[ 95%] Building CXX object t.o\n[100%] Built target wire_tests\n    Start 3: JsonDepth.WideUnits' ;;
  "fuzz "*) step=fuzz; out='[ 95%] Building CXX object f.o\n[100%] Built target fuzz_page1\ndev/fuzz: running fuzz_page1 (2 of 10) for 30s, seeds from fuzz/corpus/page1' ;;
esac
printf '%b\n' "$out"
for _ in $(seq 600); do
  [ -e "$(dirname "$0")/../go-$step" ] && { [ -e "$(dirname "$0")/../fail-$step" ] && exit 1; exit 0; }
  sleep 0.1
done
exit 1
"""

CI_STEPS = ("test-3.11", "test-3.12", "test-3.13", "test-asan-3.13", "test-lowest-3.11", "bench", "cpptest",
            "catch-sites", "fuzz")


def ci_tree(tmp_path):
    """.ci/run over dev/ scripts that print what the real ones print; a step ends once the file
    go-STEP is there, failing when fail-STEP is there too."""
    (tmp_path / ".ci").mkdir()
    shutil.copy(ROOT / ".ci" / "run", tmp_path / ".ci")
    (tmp_path / "dev").mkdir()
    for name in ("test", "bench", "cpptest", "check-catch-sites", "fuzz"):
        (tmp_path / "dev" / name).write_text(CI_STUB)
    (tmp_path / "bin").mkdir()
    pyenv = tmp_path / "bin" / "pyenv"
    pyenv.write_text("#!/bin/sh\necho %s\n" % (tmp_path / "pyenv"))
    pyenv.chmod(0o755)
    for v in ("3.11", "3.12", "3.13"):
        exe = tmp_path / "pyenv" / "versions" / (v + ".0") / "bin" / "python3"
        exe.parent.mkdir(parents=True)
        exe.touch()
    return dict(os.environ, PATH="%s:%s" % (tmp_path / "bin", os.environ["PATH"]), CI_PROGRESS_SECONDS="1")


def test_ci_progress_says_where_each_step_is(tmp_path):
    # each step waits until .ci/run has said where it is
    env = ci_tree(tmp_path)
    p = subprocess.Popen(["bash", ".ci/run"], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    said = {}
    try:
        for line in p.stdout:
            m = re.match(r"\d\d:\d\d:\d\d running (\S+) for \d+:\d\d: (.*)$", line)
            if m:
                said.setdefault(m[1], m[2].strip())
                (tmp_path / ("go-" + m[1])).touch()
        assert p.wait(60) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert said == {
        "test-3.11": "pytest at 42%", "test-3.12": "pytest at 42%", "test-3.13": "pytest at 42%",
        "test-asan-3.13": "pytest at 42%", "test-lowest-3.11": "pytest at 42%",
        "bench": "== bench/bench_call.py --quick",
        "cpptest": "Start 3: JsonDepth.WideUnits",
        "catch-sites": "dev/check-catch-sites: every catch site outside src/pyrt/ asks",
        "fuzz": "dev/fuzz: running fuzz_page1 (2 of 10) for 30s, seeds from fuzz/corpus/page1",
    }


def test_ci_runs_every_step_and_names_each_failed_one(tmp_path):
    env = ci_tree(tmp_path)
    for step in CI_STEPS:
        (tmp_path / ("go-" + step)).touch()
    for step in ("test-3.12", "cpptest"):
        (tmp_path / ("fail-" + step)).touch()
    r = subprocess.run(["bash", ".ci/run"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    ended = dict(re.findall(r"^\d\d:\d\d:\d\d end (\S+): exit (\d+)", r.stdout, re.M))
    assert ended == {step: "1" if step in ("test-3.12", "cpptest") else "0" for step in CI_STEPS}
    assert re.fullmatch(r"\d\d:\d\d:\d\d .ci/run: failed: test-3.12 cpptest", r.stderr.splitlines()[-1]), r.stderr


# A step's stub: notes its process group, then waits in a grandchild of the run.
SLEEPER_STUB = r"""#!/usr/bin/env bash
echo $$ > "$(dirname "$0")/../step-$(basename "$0")-$$"
sh -c 'sleep 600; true'
"""


def alive_in_groups(groups):
    """The processes (zombies left out) of the given process groups."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) in groups:
            found.append(int(stat.parent.name))
    return found


@pytest.mark.parametrize("sig, piped, at_progress", [
    (signal.SIGTERM, False, False),
    (signal.SIGINT, False, False),
    (signal.SIGINT, True, False),   # `.ci/run | tee`: the same Ctrl-C ended the pipe's reader
    # just after a progress line, while the run works out the next one (`timeout 3600` comes then)
    (signal.SIGINT, False, True),
    (signal.SIGTERM, False, True),
])
def test_a_signal_to_the_ci_run_ends_every_step(tmp_path, sig, piped, at_progress):
    # the steps run in process groups of their own, and timeout's SIGTERM or a terminal's Ctrl-C
    # reaches the run's group only: the run ends each step before it ends
    env = ci_tree(tmp_path)
    for name in ("test", "bench", "cpptest", "check-catch-sites", "fuzz"):
        (tmp_path / "dev" / name).write_text(SLEEPER_STUB)
    p = subprocess.Popen(["bash", ".ci/run"], cwd=tmp_path, env=env,
                         stdout=subprocess.PIPE if at_progress else subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    if piped:
        p.stderr.close()
    groups = set()
    try:
        deadline = time.monotonic() + 30
        while len(groups) < 3 or len(alive_in_groups(groups)) < 3 * 3:
            assert time.monotonic() < deadline, "the first three steps did not start"
            # a step's file may be there before its number is (its shell writes it after making it)
            groups = {int(t) for f in tmp_path.glob("step-*") if (t := f.read_text().strip())}
            time.sleep(0.05)
        while at_progress:
            line = p.stdout.readline()
            assert line, "the run ended before a progress line"
            if " running " in line:
                break
        os.killpg(p.pid, sig)
        assert p.wait(30) == 128 + sig, "" if piped else p.stderr.read()
        # no process of a step's group outlived the run (its grandchildren neither), and no later
        # step started
        assert alive_in_groups(groups) == []
        assert sorted(f.name.rsplit("-", 1)[0] for f in tmp_path.glob("step-*")) == ["step-test"] * 3
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        for group in groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        p.stderr.close()
        if p.stdout:
            p.stdout.close()


def test_starve_freezes_what_the_command_started_and_passes_its_status_on():
    # a grandchild in a session of its own counts its 10 ms sleeps for 1.5 s, frozen 200 ms of
    # every 250 ms: a tenth of the time left, or less
    count = ("import time\nn, end = 0, time.monotonic() + 1.5\nwhile time.monotonic() < end:\n"
             "    time.sleep(0.01)\n    n += 1\nprint(n)\n")
    parent = ("import os, subprocess, sys\n"
              "n = int(subprocess.run([sys.executable, '-c', sys.argv[1]], start_new_session=True,"
              " capture_output=True, text=True).stdout)\nprint(n, os.environ['ORVELLE_STARVED'])\nsys.exit(3)\n")
    r = subprocess.run(["bash", "dev/starve", "--freeze", "200/250", sys.executable, "-c", parent, count],
                       cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert r.returncode == 3, r.stderr
    n, starved = r.stdout.split(" ", 1)
    assert int(n) < 75  # about 150 unfrozen
    assert starved.strip() == "--freeze 200/250"  # the command knows it is starved, and how


# A step's stub: records the SIGINT disposition of a process it starts in the background.
SIGINT_STUB = r"""#!/usr/bin/env bash
step=$(basename "$0")-$$
bash -c 'grep SigIgn /proc/self/status' > "$(dirname "$0")/../ign-$step"
sleep 0.3
"""


def test_ci_steps_and_their_children_take_sigint(tmp_path):
    # a background command of a script without job control starts with SIGINT ignored, and so
    # would every test's interrupted child (the run itself starts as a terminal would start it)
    env = ci_tree(tmp_path)
    for name in ("test", "bench", "cpptest", "check-catch-sites", "fuzz"):
        (tmp_path / "dev" / name).write_text(SIGINT_STUB)
    r = subprocess.run(["bash", ".ci/run"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60,
                       preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert r.returncode == 0, r.stdout + r.stderr
    found = {p.name: int(p.read_text().split()[1], 16) for p in tmp_path.glob("ign-*")}
    assert len(found) == len(CI_STEPS), found
    assert all(not (v >> (signal.SIGINT - 1)) & 1 for v in found.values()), found


def test_ci_run_stopped_and_continued_goes_on(tmp_path):
    # with job control on throughout, a stopped and continued command of the run's own ended it (147)
    env = ci_tree(tmp_path)
    for name in ("test", "bench", "cpptest", "check-catch-sites", "fuzz"):
        (tmp_path / "dev" / name).write_text("#!/usr/bin/env bash\nsleep 2\n")
    p = subprocess.Popen([str(ROOT / "dev" / "starve"), "--freeze", "100/150", "bash", ".ci/run"], cwd=tmp_path,
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, out


def test_no_catch_site_sorts_an_error_on_its_own():
    r = subprocess.run(["bash", "dev/check-catch-sites"], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("code, named", [
    ("if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;", "matches the class Exception"),
    ("if (PyErr_GivenExceptionMatches(exc.get(),\n    PyExc_Exception)) log(exc);", "matches the class Exception"),
    ("ok = PyObject_TypeCheck(e, reinterpret_cast<PyTypeObject*>(PyExc_Exception));",
     "checks for the class Exception"),
    ("if (!support::pending_is_exception()) throw;", "a helper that matched a class on its own"),
    ("if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw pyrt::Error();\n  PyErr_Clear();",
     "matches a class and clears the error itself"),
    ("} else if (PyErr_ExceptionMatches(timeout)) {\n  PyErr_Clear();", "matches a class and clears the error itself"),
    # what passes: the classifier, src/pyrt/ itself, comments and a match that only picks a text
    ("if (!pyrt::clear_ordinary_error(PyExc_KeyError)) throw pyrt::Error();", None),
    ("// PyErr_ExceptionMatches(PyExc_Exception) would take an alarm for a failure", None),
    ("if (PyErr_GivenExceptionMatches(exc, PyExc_OSError)) return pyrt::check(PyObject_Str(exc));", None),
])
def test_check_catch_sites_names_each_site_that_sorts_on_its_own(tmp_path, code, named):
    (tmp_path / "src" / "pyrt").mkdir(parents=True)
    (tmp_path / "src" / "pyrt" / "errors.cpp").write_text("bool f() { return PyErr_ExceptionMatches(PyExc_Exception); }\n")
    (tmp_path / "src" / "kestrine").mkdir()
    (tmp_path / "src" / "kestrine" / "site.cpp").write_text("void f() {\n  %s\n}\n" % code.replace("\\n", "\n"))
    r = subprocess.run(["bash", str(ROOT / "dev" / "check-catch-sites"), str(tmp_path)], capture_output=True,
                       text=True, timeout=60)
    if named is None:
        assert (r.returncode, r.stdout) == (0, "dev/check-catch-sites: every catch site outside src/pyrt/ asks "
                                                "pyrt's classifier\n")
    else:
        assert r.returncode == 1
        assert r.stdout.startswith("src/kestrine/site.cpp:2: %s: " % named), r.stdout
        assert "src/pyrt" not in r.stdout


# dev/build's interpreter, stood in for: its venv module makes a venv without pip (nothing is
# fetched), into which goes a pip that only notes what it installs, each package's RECORD last
# as pip writes it (PIP_PAUSE_AT=NAME: a minute's pause before that package's RECORD).
PYTHON_STUB = r"""#!/usr/bin/env bash
if [ "$1 $2" = "-m venv" ]; then
  %(python)s -m venv --without-pip "$3" || exit
  cp "$(dirname "$0")/../pip-stub" "$3/bin/pip"
  "$3/bin/pip" install pip
  exit
fi
exec %(python)s "$@"
"""

PIP_STUB = r"""#!/usr/bin/env bash
echo "pip $*" >>"$(dirname "$0")/../../pip-calls"
site=$(echo "$(dirname "$0")"/../lib/python*/site-packages)
case "$*" in
  *".[test]"*)
    # a pytest that passes
    mkdir -p "$site/pytest"
    echo 'def main(*args, **kwargs): return 0' >"$site/pytest/__init__.py"
    echo 'print("tests ran")' >"$site/pytest/__main__.py"
    echo "Successfully installed orvelle-base-0.1.0"; exit 0 ;;
esac
for a; do
  case "$a" in -*|install) continue ;; esac
  d=$site/${a//-/_}-1.0.dist-info
  mkdir -p "$d"
  printf 'Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n' "$a" >"$d/METADATA"
  # the test's Ctrl-C comes once the pause began: one between two commands of this script can
  # find a command that has just ended normally, and bash then goes on as if it was handled
  [ "$a" != "${PIP_PAUSE_AT:-}" ] || { : >"$(dirname "$0")/../../paused"; sleep 60; }
  : >"$d/RECORD"
done
"""


@pytest.fixture
def venv_tree(tmp_path):
    """A checkout's dev/ with the real dev/build over the stand-in interpreter and pip."""
    (tmp_path / "dev").mkdir()
    for script in ("build", "test", "quickstart"):
        shutil.copy(ROOT / "dev" / script, tmp_path / "dev")
    (tmp_path / "examples").mkdir()
    (tmp_path / "examples" / "quickstart.py").write_text('print("quickstart ran")\n')
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "python3").write_text(PYTHON_STUB % {"python": shlex.quote(sys.executable)})
    (tmp_path / "pip-stub").write_text(PIP_STUB)
    for stub in (tmp_path / "bin" / "python3", tmp_path / "pip-stub"):
        stub.chmod(0o755)
    return tmp_path


def run_in(tree, *args, **kw):
    env = dict(os.environ, PATH="%s:%s" % (tree / "bin", os.environ["PATH"]))
    env.pop("VIRTUAL_ENV", None)
    return subprocess.run(["bash", *args], cwd=tree, env=env, capture_output=True, text=True, timeout=120, **kw)


def interrupted_tools_install(tree):
    """Ctrl-C while dev/quickstart's first set-up installs the build tools."""
    env = dict(os.environ, PATH="%s:%s" % (tree / "bin", os.environ["PATH"]), PIP_PAUSE_AT="scikit-build-core")
    p = subprocess.Popen(["bash", "dev/quickstart"], cwd=tree, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 60
        while not (tree / "paused").exists():
            assert time.monotonic() < deadline, "the build tools' install did not start"
            time.sleep(0.05)
        time.sleep(0.05)  # its sleep has begun
        os.killpg(p.pid, signal.SIGINT)
        assert p.wait(30) != 0
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert not list((tree / ".venv").glob("lib/python*/site-packages/scikit_build_core-*/RECORD"))


def other_interpreter():
    """A CPython of another installation than the tests' own, or None."""
    for exe in ("/usr/bin/python3", "/usr/local/bin/python3", shutil.which("python3")):
        if exe and os.path.exists(exe):
            r = subprocess.run([exe, "-c", "import sys; print(sys.base_prefix, sys.version_info >= (3, 8))"],
                               capture_output=True, text=True)
            if r.returncode == 0 and r.stdout.split() == [r.stdout.split()[0], "True"] and \
                    r.stdout.split()[0] != sys.base_prefix:
                return exe
    return None


def made_by_another_interpreter(tree):
    """A whole venv, made by another CPython, beside its build folder."""
    other = other_interpreter()
    if other is None:
        pytest.skip("no CPython here but the tests' own")
    subprocess.run([other, "-m", "venv", "--without-pip", tree / ".venv"], check=True)
    shutil.copy(tree / "pip-stub", tree / ".venv" / "bin" / "pip")
    subprocess.run([tree / ".venv" / "bin" / "pip", "install", "pip", "scikit-build-core", "cmake", "ninja"],
                   check=True)


HALF_MADE = {
    # Ctrl-C as `-m venv` began: a folder and little more
    "venv begun": lambda tree: (tree / ".venv" / "bin").mkdir(parents=True),
    # what `-m venv` leaves where the venv module is missing (Debian without python3-venv): no pip
    "no venv module": lambda tree: subprocess.run([sys.executable, "-m", "venv", "--without-pip", tree / ".venv"],
                                                  check=True),
    "tools interrupted": interrupted_tools_install,
    # whole, but not this one's: what it says is its own
    "other interpreter": made_by_another_interpreter,
}


ENDS = {"dev/build": "Successfully installed orvelle-base-0.1.0\n", "dev/test": "tests ran\n",
        "dev/quickstart": "quickstart ran\n"}


@pytest.mark.parametrize("state, script", [
    ("venv begun", "dev/build"),
    ("no venv module", "dev/test"),
    ("no venv module", "dev/quickstart"),
    ("tools interrupted", "dev/test"),
    ("tools interrupted", "dev/build"),
    ("other interpreter", "dev/build"),
])
def test_a_half_made_venv_is_made_anew(venv_tree, state, script):
    HALF_MADE[state](venv_tree)
    (venv_tree / "pip-calls").unlink(missing_ok=True)
    (venv_tree / "build" / "venv").mkdir(parents=True)  # an earlier build's folder goes with it
    r = run_in(venv_tree, script)
    out = r.stdout + r.stderr
    # and the script went on to its own work
    assert r.returncode == 0 and r.stdout.endswith(ENDS[script]), out
    said = "was made by another interpreter" if state == "other interpreter" else "is not whole"
    assert out.count("dev/build: .venv ") == 1 and out.count(said) == 1, out
    assert not (venv_tree / "build" / "venv").exists()
    assert "making .venv and installing the build tools" in out and "Successfully installed" in out, out
    assert "No such file" not in out and "No module named 'scikit_build_core'" not in out, out
    # whole now: the next build only builds
    (venv_tree / "pip-calls").unlink()
    r = run_in(venv_tree, "dev/build")
    assert r.returncode == 0 and "making" not in r.stdout, r.stdout + r.stderr
    assert [line.split()[-1] for line in (venv_tree / "pip-calls").read_text().splitlines()] == [".[test]"]
