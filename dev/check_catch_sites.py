"""dev/check-catch-sites: every catch site outside src/pyrt/ asks pyrt's classifier (dev/check-catch-sites
--help)."""

import re
import sys
from pathlib import Path

EXC = r"PyExc_Exception\b"
CHECKS = [
    ("matches the class Exception", re.compile(r"PyErr_ExceptionMatches\(\s*" + EXC)),
    ("matches the class Exception", re.compile(r"PyErr_GivenExceptionMatches\([^;{}]*?,\s*" + EXC)),
    ("checks for the class Exception",
     re.compile(r"\b(?:PyObject_TypeCheck|PyObject_IsInstance|PyObject_IsSubclass|PyType_IsSubtype)\([^;{}]*?" + EXC)),
    ("a helper that matched a class on its own",
     re.compile(r"\bpending_is_exception\s*\(|\bsupport::clear_ordinary_error\b|(?<!bool )\b(?:error_is|pending_is)\s*\(")),
    ("matches a class and clears the error itself",
     re.compile(r"if\s*\(\s*!?\s*PyErr_(?:Given)?ExceptionMatches\([^;{}]*\)\s*\)\s*"
                r"(?:\{\s*)?(?:throw[^;]*;\s*)?PyErr_Clear\(\)")),
]
SOURCES = (".cpp", ".hpp", ".h", ".cc")


def without_comments(text):
    """The text with // and /* */ comments blanked (line breaks kept, so line numbers hold)."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/',
                  lambda m: m.group(0) if m.group(0).startswith('"') else blank(m), text, flags=re.S)


def hits(root):
    src = root / "src"
    for path in sorted(p for p in src.rglob("*") if p.suffix in SOURCES and p.is_file()):
        rel = path.relative_to(root).as_posix()
        if rel.startswith("src/pyrt/"):
            continue
        raw = path.read_text(encoding="utf-8", errors="replace")
        code = without_comments(raw)
        lines = raw.splitlines()
        for what, pattern in CHECKS:
            for m in pattern.finditer(code):
                line = code.count("\n", 0, m.start()) + 1
                yield rel, line, what, lines[line - 1].strip()


def main(argv):
    if len(argv) > 1:
        print("dev/check-catch-sites: at most one tree, not %r (dev/check-catch-sites --help)" % argv[1:],
              file=sys.stderr)
        return 2
    root = Path(argv[0]) if argv else Path(__file__).resolve().parent.parent
    if not (root / "src").is_dir():
        print("dev/check-catch-sites: no src/ in %s" % root, file=sys.stderr)
        return 2
    found = sorted(set(hits(root)))
    for rel, line, what, text in found:
        print("%s:%d: %s: %s" % (rel, line, what, text))
    if found:
        print("dev/check-catch-sites: %d catch site(s) sort an error on their own: ask pyrt's classifier "
              "(pyrt::ordinary_error_pending / clear_ordinary_error / is_ordinary_error)" % len(found),
              file=sys.stderr)
        return 1
    print("dev/check-catch-sites: every catch site outside src/pyrt/ asks pyrt's classifier")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
