"""Direct parameter page 1: Kestrine's static codec functions."""

import array
import random

import pytest

from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K

KD = K.Kestrine

# bytes 0-15: MasterCommand, MasterCycleTime 4.0ms, MinCycleTime 6.8ms, M-sequence capability,
# revision 1.1, PD in 4 octets + SIO, PD out 10 bits, vendor ID 300, device ID 258, the rest
PAGE = bytes([0x00, 0x28, 0x41, 0x1B, 0x11, 0xC3, 0x0A, 0x01, 0x2C, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0xCC, 0xDD])


@pytest.mark.parametrize("args, byte", [
    ((0, True), 0), ((None,), 0), ((8,), 8), ((16, True), 80), ((32,), 131), ((32, True), 195),
    ((17,), 0x82), ((20,), 130), ((24,), 130), ((256,), 159), ((1,), 1),
])
def test_encode_pd_length(args, byte):
    assert KD.encodePdLength(*args) == byte


@pytest.mark.parametrize("bits", [257, 4096, 2**70, -1, -300])
def test_encode_refuses_lengths_the_byte_cannot_hold(bits):
    with pytest.raises(ValueError, match=r"^PD length of %d bits cannot be coded" % bits):
        KD.encodePdLength(bits)


def test_pd_length_round_trips():
    for n in [*range(1, 17), *range(24, 257, 8)]:
        for sio in (False, True):
            d, bits = KD.parsePdLength(KD.encodePdLength(n, sio), True)
            assert bits == n and d["SIO Supported"] is sio and d["Byte Length"] == (n + 7) // 8


@pytest.mark.parametrize("byte, isPdIn, expected", [
    (0x83, False, ({"Type": "4 octets", "Byte Length": 4}, 32)),
    (0xC3, True, ({"Type": "4 octets", "Byte Length": 4, "SIO Supported": True}, 32)),
    (0x40, True, ({"Type": "none", "Byte Length": 0, "SIO Supported": True}, 0)),
    (0x0A, False, ({"Type": "10 bits", "Byte Length": 2}, 10)),
    (0xA3, False, ({"Type": "4 octets", "Byte Length": 4}, 32)),  # bit 5 is ignored
    (0x80, False, ({"Type": "1 octets", "Byte Length": 1}, 8)),
    (0x1F, 1, ({"Type": "31 bits", "Byte Length": 4, "SIO Supported": False}, 31)),
    (0x183, False, ({"Type": "4 octets", "Byte Length": 4}, 32)),  # only the low byte counts
])
def test_parse_pd_length(byte, isPdIn, expected):
    d, bits = KD.parsePdLength(byte, isPdIn)
    assert (d, bits) == expected and list(d) == list(expected[0])


@pytest.mark.parametrize("byte, text", [
    (0, "none"), (0x01, "0.1ms"), (0x3F, "6.3ms"), (0x40, "6.4ms"), (0x7F, "31.6ms"), (0x80, "32.0ms"),
    (0xBF, "132.8ms"), (0x28, "4.0ms"), (0x41, "6.8ms"), (0xC0, "invalid (192)"), (0xFF, "invalid (255)"),
    # ints beyond a byte decode as the bit operations on them do
    (256, "0.0ms"), (0x1C0, "invalid (448)"), (-1, "invalid (-1)"),
])
def test_parse_cycle_time(byte, text):
    assert KD.parseCycleTime(byte) == text


@pytest.mark.parametrize("byte, text", [(0x11, "1.1"), (0x10, "1.0"), (0xFF, "15.15"), (0x123, "18.3"), (-1, "-1.15")])
def test_parse_iol_rev(byte, text):
    assert KD.parseIolRev(byte) == text


@pytest.mark.parametrize("call", [
    lambda: KD.parsePdLength(1.5), lambda: KD.parseCycleTime("x"), lambda: KD.parseIolRev(None),
    lambda: KD.parseDirectParameterPage([0, 0, 0, 0, 0, 2.0, 0]), lambda: KD.encodePdLength(12.0),
])
def test_non_integers_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_int_whose_low_byte_is_no_int_is_named_in_the_error():
    class Odd(int):
        def __and__(self, other):
            return "x"
    with pytest.raises(TypeError, match="^page 1 byte must be an integer, not Odd$"):
        KD.parsePdLength(Odd(300))


def test_to_str():
    class Text(str):
        pass

    t = Text("a")
    assert KD.toStr(t) is t and KD.toStr(b"\xc3\xa4") == "\xe4" and KD.toStr(bytearray(b"x")) == "x"
    with pytest.raises(AttributeError):
        KD.toStr(5)
    with pytest.raises(UnicodeDecodeError):
        KD.toStr(b"\xff")


def test_whole_page():
    d, pdIn, pdOut = KD.parseDirectParameterPage(PAGE)
    assert (pdIn, pdOut) == (4, 2)
    assert list(d) == ["Device ID", "Vendor ID", "IO-Link Version ID", "Master Cycle Time", "Min Cycle Time",
                       "Process Data Input Length", "Process Data Output Length", "Frame Capability"]
    assert d["Device ID"] == 258 and d["Vendor ID"] == 300
    assert d["IO-Link Version ID"] == "1.1"
    assert (d["Master Cycle Time"], d["Min Cycle Time"]) == ("4.0ms", "6.8ms")
    assert d["Process Data Input Length"] == {"Type": "4 octets", "Byte Length": 4, "SIO Supported": True}
    assert d["Process Data Output Length"] == {"Type": "10 bits", "Byte Length": 2}
    assert d["Frame Capability"] == Marrowby.parseMseqCapability(0x1B, 4, 2)


def forms(page):
    """The same page as every kind of argument a caller may hand in."""
    return [bytes(page), bytearray(page), list(page), tuple(page), memoryview(bytes(page)),
            array.array("B", page), "".join(map(chr, page))]


def test_every_form_of_a_page_decodes_alike():
    rng = random.Random(1)
    pages = [PAGE] + [bytes(rng.randrange(256) for _ in range(rng.choice([7, 8, 9, 10, 11, 12, 16, 20])))
                      for _ in range(300)]
    for page in pages:
        expected = KD.parseDirectParameterPage(page)
        for form in forms(page):
            assert KD.parseDirectParameterPage(form) == expected, (page, type(form))


def test_short_pages():
    for form in forms(PAGE[:7]):
        d, _, _ = KD.parseDirectParameterPage(form)
        assert (d["Vendor ID"], d["Device ID"]) == (0, 0)
    # the identifiers come from the bytes that exist
    d, _, _ = KD.parseDirectParameterPage(PAGE[:10])
    assert (d["Vendor ID"], d["Device ID"]) == (300, 0)
    for size in (0, 5, 6):
        for form in forms(PAGE[:size]):
            with pytest.raises(IndexError):
                KD.parseDirectParameterPage(form)


def test_page_entries_beyond_a_byte():
    # a text's code points above 255: the length bytes keep their low byte, the IDs refuse them
    d, pdIn, _ = KD.parseDirectParameterPage("\0\0\0\0\u0111\u0183\0")
    assert pdIn == 4 and d["IO-Link Version ID"] == "17.1"
    with pytest.raises(ValueError, match="range"):
        KD.parseDirectParameterPage(list(PAGE[:7]) + [300])


@pytest.mark.parametrize("byte, subIdx, expected", [
    (0x28, 3, "4.0ms"), (0x28, 2, "4.0ms"), (0x28, 1, 40), (0x28, 8, 40), (0x28, 16, 40),
    (0x42, 6, {"Type": "2 bits", "Byte Length": 1, "SIO Supported": True}),
    (0x42, 7, {"Type": "2 bits", "Byte Length": 1}),
    (0x11, 5, "1.1"), (0x1B, 4, Marrowby.parseMseqCapability(0x1B, 0, 0)),
])
def test_single_bytes_by_subindex(byte, subIdx, expected):
    for form in forms([byte]):
        assert KD.parseDirectParameterPage(form, subIdx) == expected
    with pytest.raises(IndexError):
        KD.parseDirectParameterPage(b"", subIdx)


def test_page_parsing_ignores_redefined_helpers():
    class Drv(KD):
        @staticmethod
        def parsePdLength(pdLen, isPdIn=False):
            raise AssertionError("not used")

    assert Drv.parseDirectParameterPage(PAGE) == KD.parseDirectParameterPage(PAGE)
