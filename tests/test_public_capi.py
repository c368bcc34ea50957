"""The C++ sources build on every CPython we support because they keep to the public C API: no
private (underscore) CPython name, version checks only in the compatibility header, and no
format code that only newer versions know."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted(p for d in ("src", "tests", "bench", "fuzz")
                 for p in (ROOT / d).rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))
COMPAT = ROOT / "src" / "pyrt" / "compat.hpp"

# Private names still used, each with the reason no public call does the job: {name: reason}.
ALLOWED_PRIVATE = {
    "_PyType_Lookup": "the type's attribute cache has no public door; walking the bases' dicts "
                      "costs a dict lookup per base on every call of the logger's hot path",
}

PRIVATE = re.compile(r"\b_Py[A-Za-z0-9_]*")
# PyUnicode_FromFormat's %T and %N (type names) exist from 3.13 only; 3.12 refuses them and 3.11
# prints them as they are.
NEW_FORMAT = re.compile(r'"(?:[^"\\\n]|\\.)*%#?[TN](?:[^"\\\n]|\\.)*"')
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def code_of(path):
    return COMMENT.sub("", path.read_text())


def where(pattern):
    hits = []
    for path in SOURCES:
        for n, line in enumerate(code_of(path).splitlines(), 1):
            for m in pattern.finditer(line):
                hits.append((str(path.relative_to(ROOT)), n, m.group(0)))
    return hits


def test_sources_found():
    names = {p.name for p in SOURCES}
    assert {"pyrt.hpp", "compat.hpp", "logger.cpp"} <= names


def test_no_private_c_api_name():
    hits = [h for h in where(PRIVATE) if h[2] not in ALLOWED_PRIVATE]
    assert hits == []


def test_allow_list_has_reasons_and_is_used():
    used = {h[2] for h in where(PRIVATE)}
    for name, reason in ALLOWED_PRIVATE.items():
        assert reason.strip(), name
        assert name in used, f"{name} is allowed but no longer used"


def test_version_checks_only_in_the_compatibility_header():
    hits = [h for h in where(re.compile(r"\bPY_VERSION_HEX\b")) if h[0] != str(COMPAT.relative_to(ROOT))]
    assert hits == []


def test_no_type_name_format_codes():
    assert where(NEW_FORMAT) == []

