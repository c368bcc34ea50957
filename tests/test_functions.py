"""Module-level helper functions of the utility module: hex texts, equality wrappers, list test,
web-page scraping, file digests, XML namespace helpers, traceback text, M-sequence capability
decoding and name conversion."""

import array
import collections
import hashlib
import inspect
import os
import signal
import sys
import threading
import time
import traceback
import xml.etree.ElementTree as ET

import pytest

from orvelle.base import Marrowby as M


FUNCTIONS = [
    ("equals", "(obj1, obj2)", "Equals."),
    ("notequals", "(obj1, obj2)", "Not equals."),
    ("toHex", "(arr, pre='0x')", "Convert byte array to hex string '0x...'"),
    ("toHexDelim", "(arr, delim='')", "Format bytes into hex format AB.CD.EF"),
    ("undefIfNone", "(obj, /)", "Returns x if not None, else 'undefined'"),
    ("format_exception", "(e, /)", None),
    ("is_list", "(obj, /)", None),
    ("find_line_data", "(lines, name, addLines, prefix, suffix, maxLines=3)", "Find data in string line."),
    ("filesha256", "(filename, blockSize=1048576)", "Get sha256 of file."),
    ("getRootNamespace", "(element, /)", "Get name space of a root node"),
    ("getRootSchema", "(element, /)", "Get schema of a root node"),
    ("parseMseqCapability", "(mSeqCap, pdIn, pdOut)", None),
    ("_convertToAscii", "(aName, /)", "Convert UTF8 to ASCII, i.e. replace \u00c3\u00b6 with oe ..."),
    ("_convertMatlabFieldName", "(aName, subIdx=None)", "Convert field name to Matlab style"),
]


def test_functions_order_signatures_and_docstrings():
    names = [n for n in vars(M) if n in {f[0] for f in FUNCTIONS}]
    assert names == [f[0] for f in FUNCTIONS]
    for name, sig, doc in FUNCTIONS:
        fn = getattr(M, name)
        assert str(inspect.signature(fn)) == sig, name
        assert fn.__module__ == "orvelle.base.Marrowby"
        assert fn.__qualname__ == name
        if doc is not None:
            assert fn.__doc__ == doc, name
    assert M.format_exception.__doc__ is None
    assert M.is_list.__doc__ is None
    assert M.parseMseqCapability.__doc__.startswith("Parse M-Sequence capability.\n\nReturns:")


@pytest.mark.parametrize("fn, args", [
    (M.undefIfNone, (1, 2)),
    (M.is_list, ()),
    (M.toHex, ()),
    (M.find_line_data, ([], "a", 0, "b")),
])
def test_wrong_argument_counts(fn, args):
    with pytest.raises(TypeError):
        fn(*args)


def test_single_positional_functions_refuse_keywords():
    with pytest.raises(TypeError):
        M.undefIfNone(obj=None)
    with pytest.raises(TypeError):
        M._convertToAscii(aName="x")


class Weird:
    def __eq__(self, other):
        return "eq-result"

    def __ne__(self, other):
        return "ne-result"


@pytest.mark.parametrize("a, b, eq, ne", [
    (1, 1.0, True, False),
    (None, None, True, False),
    ("abc", "abc", True, False),
    (1, "1", False, True),
    (Weird(), 3, "eq-result", "ne-result"),
])
def test_equals_and_notequals_pass_the_comparison_result(a, b, eq, ne):
    assert M.equals(a, b) == eq
    assert M.notequals(a, b) == ne
    assert M.equals(obj1=a, obj2=b) == eq


@pytest.mark.parametrize("arr, pre, expected", [
    (b"", "0x", "0x"),
    (b"", "", ""),
    (b"\x01\xab", "0x", "0x01AB"),
    (b"\x01\xab", "", "01AB"),
    (bytearray(b"\x00\xff\x10"), "0x", "0x00FF10"),
    ([5, 171, 256], "0x", "0x05AB100"),
    ([511], "0x", "0x1FF"),
    ([2**64], "0x", "0x10000000000000000"),
    ([True, False], "0x", "0x0100"),
    ([-1, -255], "#", "#-1-FF"),
    ((i for i in (1, 2)), "0x", "0x0102"),
    (memoryview(b"\x7f"), "0x", "0x7F"),
])
def test_toHex(arr, pre, expected):
    assert M.toHex(arr, pre) == expected


def test_toHex_default_prefix_and_keywords():
    assert M.toHex(b"\x01\xab") == "0x01AB"
    assert M.toHex(arr=b"\x02", pre="$") == "$02"


@pytest.mark.parametrize("arr, delim, expected", [
    (b"", "", ""),
    (b"", ".", ""),
    (b"\xab", ".", "AB"),
    (b"\x01\xab", ".", "01.AB"),
    (b"\x01\xab", "", "01AB"),
    (b"\x01\x02\x03", " ", "01 02 03"),
    ([0x1ff, 7], ":", "1FF:07"),
    ([-3], " ", "-3"),
    (b"\x01\x02", "\u00b7", "01\u00b702"),
    (b"\x01\x02", "\ud800", "01\ud80002"),  # any text joins, lone surrogates too
])
def test_toHexDelim(arr, delim, expected):
    assert M.toHexDelim(arr, delim) == expected


def test_toHexDelim_default_delimiter():
    assert M.toHexDelim(b"\x0a\x0b") == "0A0B"


@pytest.mark.parametrize("call, exc", [
    (lambda: M.toHex(None), TypeError),
    (lambda: M.toHex(["a"]), ValueError),
    (lambda: M.toHex([1.5]), ValueError),
    (lambda: M.toHex([None]), TypeError),
    (lambda: M.toHex(b"\x01", None), TypeError),
    (lambda: M.toHexDelim(None), TypeError),
    (lambda: M.toHexDelim([1, "x"], " "), ValueError),
    (lambda: M.toHexDelim(b"\x01\x02", b" "), TypeError),
])
def test_hex_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_undefIfNone_returns_the_same_object():
    for obj in (0, "", False, [], b""):
        assert M.undefIfNone(obj) is obj
    assert M.undefIfNone(None) == "undefined"


Point = collections.namedtuple("Point", "x y")


class MyList(list):
    pass


class MyArray(array.array):
    pass


@pytest.mark.parametrize("obj, expected", [
    ((1,), True),
    ([], True),
    (array.array("b"), True),
    (Point(1, 2), True),
    (MyList(), True),
    (MyArray("i", [1]), True),
    (b"ab", False),
    (bytearray(b"ab"), False),
    ("ab", False),
    (None, False),
    (range(3), False),
    ({}, False),
    ({1}, False),
])
def test_is_list(obj, expected):
    assert M.is_list(obj) is expected


# A slice of a master's status page as the web server sends it, split into lines.
PAGE = """<html>
<head><title>BNI PNT-502-105-Z015</title></head>
<body>
<table class="info">
<tr>
<td class="key">Product Name</td>
<td class="value">BNI PNT-502-105-Z015</td>
</tr>
<tr>
<td class="key">Serial Number</td>
<td class="value">
  0815-4711
</td>
</tr>
<tr><td class="key">Firmware</td><td class="value">2.1.3</td></tr>
<tr>
<td class="key">MAC Address</td>
<td class="key">(primary)</td>
<td class="value">00:19:31:
AB:CD:EF</td>
</tr>
</table>
<p>Product Name""".split("\n")
VAL = '<td class="value">'


@pytest.mark.parametrize("lines, name, addLines, prefix, suffix, maxLines, expected", [
    # the value on the line after the name line
    (PAGE, "Product Name", 1, VAL, "</td>", 3, "BNI PNT-502-105-Z015"),
    # addLines 0: the name line itself is the first candidate
    (PAGE, "Firmware", 0, VAL, "</td>", 3, "2.1.3"),
    (PAGE, "<title>", 0, "<title>", "</title>", 3, "BNI PNT-502-105-Z015"),
    # the value runs over two more lines: joined without separator, stripped at both ends
    (PAGE, "Serial Number", 1, VAL, "</td>", 3, "0815-4711"),
    # the prefix stands on the second candidate line, the suffix on the line after it
    (PAGE, "MAC Address", 1, VAL, "</td>", 3, "00:19:31:AB:CD:EF"),
    # only one candidate line allowed: the prefix is not found there
    (PAGE, "MAC Address", 1, VAL, "</td>", 1, None),
    # one pass only: the suffix stands on a later line
    (PAGE, "Serial Number", 1, VAL, "</td>", 1, None),
    # empty suffix: "" as soon as the prefix is found
    (PAGE, "Product Name", 1, VAL, "", 3, ""),
    # empty prefix: the value starts at the beginning of the candidate line
    (["name", "  42 ;rest"], "name", 1, "", ";", 3, "42"),
    # empty name matches every line, the first line wins
    (["a=1;", "b=2;"], "", 0, "=", ";", 3, "1"),
    (PAGE, "Nothing such", 1, VAL, "</td>", 3, None),
    (["name", "x", "y", "z", "w"], "name", 1, "<", ">", 3, None),
    ([], "name", 0, "", "", 3, None),
    (["name", "<v>"], "name", 2, "<", ">", 3, None),
    (["name", "<v>"], "name", 5, "<", ">", 3, None),
    (["<b>1</b>"], "<b>", 0, "<b>", "</b>", 0, None),
    # counts far outside the page: straight to the lines that exist, no overflow
    (["name", "<v>"], "name", -10**12, "<", ">", 10**13, "v"),
    (["name", "<v>"], "name", 2**70, "<", ">", 2**70, None),
])
def test_find_line_data(lines, name, addLines, prefix, suffix, maxLines, expected):
    assert M.find_line_data(lines, name, addLines, prefix, suffix, maxLines) == expected


@pytest.mark.parametrize("lines, name, addLines, prefix, suffix, expected", [
    # the name stands on the last line of the page: no candidate line exists
    (PAGE, "<p>Product", 0, VAL, "</td>", None),
    # candidate k=1 and k=2 lie past the end (the first has no prefix)
    (["<td>Name</td>", "<td>no value"], "Name", 1, VAL, "</td>", None),
    # a value that never closes before the end of the page
    (["Name", VAL + "open"], "Name", 1, VAL, "</td>", None),
    (["Name", "", VAL + "open", "more"], "Name", 1, VAL, "</td>", None),
    # the last candidate closes on the last line: no further line is needed
    (["Name", VAL + "a", "b</td>"], "Name", 1, VAL, "</td>", "ab"),
    (["Name", VAL + "a", "b", "c</td>"], "Name", 1, VAL, "</td>", "abc"),
    # an early name line without value, a complete one later
    (["Name", "x", "x", "x", "Name", VAL + "v</td>", "end"], "Name", 1, VAL, "</td>", "v"),
    # a negative addLines far beyond the start: no candidate line
    (["<td>Name</td>"], "Name", -5, "<td>", "</td>", None),
    # the value stands on the last line
    (["junk", "Name", VAL + "v</td>"], "Name", 1, VAL, "</td>", "v"),
])
def test_find_line_data_near_the_end_of_the_page(lines, name, addLines, prefix, suffix, expected):
    assert M.find_line_data(lines, name, addLines, prefix, suffix) == expected


def test_find_line_data_takes_any_indexable_sequence():
    assert M.find_line_data(tuple(PAGE), "Firmware", 0, VAL, "</td>") == "2.1.3"
    assert M.find_line_data(lines=PAGE, name="Firmware", addLines=0, prefix=VAL,
                            suffix="</td>", maxLines=1) == "2.1.3"
    with pytest.raises(TypeError):
        M.find_line_data(None, "a", 0, "b", "c")


@pytest.mark.parametrize("content", [b"", b"abc", bytes(range(256)) * 40])
@pytest.mark.parametrize("block", [None, 1, 7, 4096, -1])
def test_filesha256(tmp_path, content, block):
    path = tmp_path / "data.bin"
    path.write_bytes(content)
    args = (str(path),) if block is None else (str(path), block)
    digest = M.filesha256(*args)
    assert isinstance(digest, bytes)
    assert digest == hashlib.sha256(content).digest()


def test_filesha256_block_zero_and_errors(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"content")
    assert M.filesha256(path, 0) == hashlib.sha256(b"").digest()
    assert M.filesha256(filename=path, blockSize=3) == hashlib.sha256(b"content").digest()
    with pytest.raises(FileNotFoundError):
        M.filesha256(str(tmp_path / "missing"))
    with pytest.raises(TypeError):
        M.filesha256(None)


class Interrupted(Exception):
    pass


def test_filesha256_sees_ctrl_c_between_blocks(tmp_path):
    """SIGINT while a big file is hashed ends the hash at once: the handler runs while the file is
    still open, not after the whole file was read."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers can only be set on the main thread")
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(1 << 29)  # sparse: reads fast, takes no disk space
    target = os.path.realpath(path)

    def open_fds():
        fds = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink("/proc/self/fd/" + fd) == target:
                    fds.append(fd)
            except OSError:
                pass
        return fds

    seen = []

    def handler(signum, frame):
        seen.append(bool(open_fds()))
        raise Interrupted()

    def interrupt():
        deadline = time.monotonic() + 10
        while not open_fds():
            if time.monotonic() > deadline:
                return
            time.sleep(0.001)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    old = signal.signal(signal.SIGINT, handler)
    sender = threading.Thread(target=interrupt)
    try:
        sender.start()
        with pytest.raises(Interrupted):
            M.filesha256(str(path), 1 << 16)
    finally:
        sender.join(15)
        signal.signal(signal.SIGINT, old)
    assert seen == [True]
    assert not open_fds()


@pytest.mark.parametrize("tag, expected", [
    ("Root", ""),
    ("{a}Root", "{a}"),
    ("{urn:a}Root", "{urn:a}"),
    ("{a}b}c", "{a}b}"),
    ("x{a}Root", ""),
    ("{aRoot", ""),
])
def test_getRootNamespace(tag, expected):
    assert M.getRootNamespace(ET.Element(tag)) == expected


XSI = "{http://www.w3.org/2001/XMLSchema-instance}"


@pytest.mark.parametrize("attrib, expected", [
    ({}, ""),
    ({XSI + "noNamespaceSchemaLocation": "a.xsd"}, ""),
    ({XSI + "schemaLocation": "urn a.xsd"}, XSI),
    ({"schemaLocation": "a.xsd"}, ""),
    ({"version": "1", "{x}schemaLocation": "s", "{y}schemaLocation": "t"}, "{x}"),
])
def test_getRootSchema(attrib, expected):
    assert M.getRootSchema(ET.Element("{urn:a}Root", attrib)) == expected


def test_root_helpers_on_a_parsed_document():
    root = ET.fromstring(
        '<IODevice xmlns="http://www.io-link.com/IODD/2010/10" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        'xsi:schemaLocation="http://www.io-link.com/IODD/2010/10 IODD1.1.xsd"/>')
    assert M.getRootNamespace(root) == "{http://www.io-link.com/IODD/2010/10}"
    assert M.getRootSchema(root) == XSI
    with pytest.raises(AttributeError):
        M.getRootNamespace(object())
    with pytest.raises(TypeError):
        M.getRootNamespace(type("E", (), {"tag": 5})())


def _inner():
    raise ValueError("boom \u00e4")


def _handler():
    try:
        _inner()
    except ValueError as e:
        text = M.format_exception(e)
        expected = "Traceback (most recent call last):\n" + "".join(
            traceback.format_stack()[:-1]
            + traceback.format_tb(sys.exc_info()[2])
            + traceback.format_exception_only(*sys.exc_info()[:2]))[:-1]
        return text, expected


def _outer():
    return _handler()


def test_format_exception_shows_every_frame_once():
    text, expected = _outer()
    assert text == expected
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.endswith("ValueError: boom \u00e4")
    # the frames above the handler, the handler once, and the frame that raised
    assert text.count("in _outer") == 1
    assert text.count("in _handler") == 1
    assert text.count("in _inner") == 1
    assert text.count("in test_format_exception_shows_every_frame_once") == 1


def test_format_exception_without_a_handled_exception():
    text = M.format_exception(None)
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.endswith("NoneType: None")
    # the caller stands where the handler would: the frames above it are shown
    assert "in pytest_pyfunc_call" in text
    assert "in test_format_exception_without_a_handled_exception" not in text


MSEQ = [
    # mSeqCap, pdIn, pdOut, isdu, operate, preoperate
    (0x01, 4, 0, True, ("TYPE_1_1/1_2", 2), ("TYPE_0", 1, 100)),
    (0x30, 2, 2, False, ("TYPE_2_7", 1), ("TYPE_1_V", 32, 550)),
    (0x00, 3, 0, False, ("TYPE_1_1/1_2", 2), ("TYPE_0", 1, 100)),
    (0x00, 0, 3, False, ("TYPE_1_1/1_2", 2), ("TYPE_0", 1, 100)),
    (0x00, 32, 32, False, ("TYPE_1_1/1_2", 2), ("TYPE_0", 1, 100)),
    (0x10, 1, 0, False, ("TYPE_2_1", 1), ("TYPE_1_2", 2, 100)),
    (0x20, 2, 0, False, ("TYPE_2_2", 1), ("TYPE_1_V", 8, 210)),
    (0x0E, 0, 1, False, ("TYPE_2_3", 1), ("TYPE_0", 1, 100)),
    (0x00, 0, 2, False, ("TYPE_2_4", 1), ("TYPE_0", 1, 100)),
    (0x00, 1, 1, False, ("TYPE_2_5", 1), ("TYPE_0", 1, 100)),
    (0x00, 1, 2, False, ("TYPE_2_6", 1), ("TYPE_0", 1, 100)),
    (0x00, 2, 1, False, ("TYPE_2_6", 1), ("TYPE_0", 1, 100)),
    # without process data the OPERATE code decides
    (0x00, 0, 0, False, ("TYPE_0", 1), ("TYPE_0", 1, 100)),
    (0x03, 0, 0, True, ("TYPE_1_2", 2), ("TYPE_0", 1, 100)),
    (0x0C, 0, 0, False, (None, 8), ("TYPE_0", 1, 100)),
    (0x3F, 0, 0, True, (None, 32), ("TYPE_1_V", 32, 550)),
    # reserved OPERATE codes 2 to 5
    (0x04, 0, 0, False, (None, 0), ("TYPE_0", 1, 100)),
    (0x07, 0, 0, True, (None, 0), ("TYPE_0", 1, 100)),
    (0x08, 0, 0, False, (None, 0), ("TYPE_0", 1, 100)),
    (0x1B, 0, 0, True, (None, 0), ("TYPE_1_2", 2, 100)),
]


@pytest.mark.parametrize("cap, pdIn, pdOut, isdu, operate, preoperate", MSEQ)
def test_parseMseqCapability(cap, pdIn, pdOut, isdu, operate, preoperate):
    expected = {
        "IsduSupport": isdu,
        "Operate": {"type": operate[0], "IsduByteLength": operate[1]},
        "Preoperate": {"type": preoperate[0], "IsduByteLength": preoperate[1],
                       "MinRecoveryBitTime": preoperate[2]},
    }
    for c in (cap, cap | 0x40, cap | 0x80, cap | 0xC0):  # bits 6 and 7 are not used
        result = M.parseMseqCapability(c, pdIn, pdOut)
        assert result == expected
        assert list(result) == ["IsduSupport", "Operate", "Preoperate"]
        assert list(result["Operate"]) == ["type", "IsduByteLength"]
        assert list(result["Preoperate"]) == ["type", "IsduByteLength", "MinRecoveryBitTime"]
        assert result["IsduSupport"] is isdu


def test_parseMseqCapability_new_dict_each_call_and_errors():
    a = M.parseMseqCapability(mSeqCap=1, pdIn=0, pdOut=0)
    b = M.parseMseqCapability(1, 0, 0)
    assert a == b and a is not b and a["Operate"] is not b["Operate"]
    assert M.parseMseqCapability(True, 1, 0)["IsduSupport"] is True
    assert M.parseMseqCapability(2**70 + 1, 0, 0)["IsduSupport"] is True
    for args in [(1.5, 0, 0), (None, 1, 1), (1, "a", 0), (1, 0, None)]:
        with pytest.raises(TypeError):
            M.parseMseqCapability(*args)


class AndBig(int):
    """An int whose bit operators and comparisons answer nonsense: only its value may count."""

    def __and__(self, other):
        return 10**7

    __rand__ = __and__

    def __rshift__(self, other):
        return AndBig(10**7)

    def __eq__(self, other):
        return True

    def __gt__(self, other):
        return True

    def __add__(self, other):
        return 10**7

    __hash__ = int.__hash__


class OnlyIndex:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def mseq_model(cap, pdIn, pdOut):
    """The decoding written on plain ints, for arguments that are ints in disguise."""
    cap, pdIn, pdOut = (x.__index__() for x in (cap, pdIn, pdOut))
    if pdIn == 0 and pdOut == 0:
        length = {0: 1, 1: 2, 6: 8, 7: 32}.get(int.__and__(int.__rshift__(cap, 1), 7), 0)
        operate = ({1: "TYPE_0", 2: "TYPE_1_2"}.get(length), length)
    elif pdIn > 2 or pdOut > 2:
        operate = ("TYPE_1_1/1_2", 2)
    else:
        n = pdIn + (pdOut + 2 + (1 if pdIn > 0 else 0)) * (1 if pdOut > 0 else 0)
        operate = ("TYPE_2_%d" % n, 1)
    c = int.__and__(int.__rshift__(cap, 4), 3)
    pre = [("TYPE_0", 1, 100), ("TYPE_1_2", 2, 100), ("TYPE_1_V", 8, 210), ("TYPE_1_V", 32, 550)][c]
    return {"IsduSupport": bool(int.__and__(cap, 1)),
            "Operate": {"type": operate[0], "IsduByteLength": operate[1]},
            "Preoperate": {"type": pre[0], "IsduByteLength": pre[1], "MinRecoveryBitTime": pre[2]}}


@pytest.mark.parametrize("args", [
    (AndBig(0x3F), 0, 0),            # its `&` once indexed a C table out of bounds
    (AndBig(0x31), AndBig(1), AndBig(2)),
    (2**64 - 1, 0, 0), (2**70 + 0x3E, 0, 0), (-1, 0, 0), (-2**100 + 0x20, 0, 0),
    (True, True, False), (False, False, False),
    (OnlyIndex(0x21), OnlyIndex(2), 2),
    (0, -1, 0), (0, 0, -7), (0, -10**30, 1), (0, -2**63, -2**63), (0, 2, 10**40), (0, -10**40, 3),
])
def test_parseMseqCapability_takes_ints_by_their_value(args):
    assert M.parseMseqCapability(*args) == mseq_model(*args)


MISREAD = {ch: ch.encode("utf-8").decode("latin-1") for ch in "\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00df\u00e9\u00e8\u00e1\u00e0"}


@pytest.mark.parametrize("text, expected", [
    ("plain text 123", "plain text 123"),
    ("", ""),
    ("Gr" + MISREAD["\u00f6"] + MISREAD["\u00df"] + "e", "Groesse"),
    ("".join(MISREAD.values()), "aeoeueAeOeUesseeaa"),
    ("Gr\u00f6\u00dfe", "Gr\u00f6\u00dfe"),  # correctly decoded letters stay
    ("\u00c3 alone \u00c3", "\u00c3 alone \u00c3"),
])
def test_convertToAscii(text, expected):
    assert M._convertToAscii(text) == expected


@pytest.mark.parametrize("name, expected", [
    ("Temperature", "Temperature"),
    ("Process Data [in] 50%", "Process_Data__in__50_"),
    ("a\\b", "a_b"),
    ("", ""),
    ("Gr\u00f6\u00dfe", "Gr__e"),
    ("Gr" + MISREAD["\u00f6"] + MISREAD["\u00df"] + "e", "Groesse"),
    ("1st-value", "1st_value"),
    ("__x__", "__x__"),
])
def test_convertMatlabFieldName(name, expected):
    assert M._convertMatlabFieldName(name) == expected
    assert M._convertMatlabFieldName(name, None) == expected
    # with a subindex, a name that keeps a letter or digit is still converted the same way
    if any(c.isascii() and c.isalnum() for c in expected):
        assert M._convertMatlabFieldName(name, 3) == expected


def test_convertMatlabFieldName_fallback_for_names_without_letters_or_digits():
    assert M._convertMatlabFieldName("\u0422\u0435\u043c\u043f", 3) == "field_3"
    assert M._convertMatlabFieldName("", subIdx=7) == "field_7"
    assert M._convertMatlabFieldName("\u0422\u0435\u043c\u043f", 0) == "____"
    assert M._convertMatlabFieldName("\u0422\u0435\u043c\u043f") == "____"
    assert M._convertMatlabFieldName("x", 2) == "x"


@pytest.mark.parametrize("fn", [M._convertToAscii, M._convertMatlabFieldName])
def test_name_conversion_needs_text(fn):
    with pytest.raises(TypeError):
        fn(b"abc")
    with pytest.raises((AttributeError, TypeError)):
        fn(None)
