"""The ifm JSON data-point protocol over a send/receive function of the test's own: the request text
as it goes out, the reply check with its IO-Link errors and reply codes, the master information,
and the reply-code table."""

import json

import pytest

from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

C = K.IfmCommDriver
IB = K.IfmIpBaseDriver
ADDR = "192.168.7.9"


class Link:
    """A send/receive function: records (address, text, stat, noLock) and answers from `replies`
    (bytes, str or dict; the last one repeats)."""

    def __init__(self, *replies):
        self.replies = list(replies) or [{"code": 200, "data": {"value": "v"}}]
        self.calls = []

    def __call__(self, address, text, stat, noLock=False):
        self.calls.append((address, text, stat, noLock))
        r = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        if isinstance(r, BaseException):
            raise r
        return json.dumps(r).encode() if isinstance(r, (dict, list, int)) else r

    @property
    def texts(self):
        return [c[1] for c in self.calls]


class View:
    def __init__(self):
        self.receiveDuration = M.Stat(1000, "%.3f ms", 3)


# --- reply codes ---------------------------------------------------------------------------------

CODES = {
    200: ("OK", "Request successfully processed"),
    230: ("OK but needs reboot", "Request successfully processed; IO-Link master must be restarted"),
    231: ("OK but block request not finished",
          "Request successfully processed; blockwise request, but not yet finished"),
    232: ("Data has been accepted, but internally modified",
          "New values have been accepted, but were adjusted by the IO-Link master (Master cycle time)"),
    233: ("IP settings (of IoT-Port) have been updated. Application needs to reload device. Wait at least 1 "
          "second before reloading device.",
          "IP settings have been successfully changed, IO-Link master will be reloaded; wait for at least 1 second"),
    400: ("Bad request", "Invalid request"),
    401: ("Unauthorized", "Non authorised request"),
    403: ("Forbidden", "Forbidden request"),
    500: ("Internal Server Error", "Internal fault"),
    503: ("Service Unavailable", "The service is not available (e. g. IO-Link port in wrong operating mode; "
          "no IO-Link device at IO-Link port)"),
    530: ("The requested data is invalid", "Invalid process data"),
    531: ("IO-Link error", "Error in IO-Link Master / device"),
    532: ("PLC connected Error",
          "Error while setting data, because IO-Link master is still connected to fieldbus PLC"),
}


def test_reply_code_table_word_for_word():
    assert IB._codes == CODES
    assert list(IB._codes) == list(CODES)


@pytest.mark.parametrize("code, text", [
    (200, "OK (200)"), (531, "IO-Link error (531)"), (530, "The requested data is invalid (530)"),
    (999, "code 999"), ("200", "code 200"), (None, "code None"),
])
def test_code_text(code, text):
    assert IB._getCodeText(code) == text


# --- the request text ----------------------------------------------------------------------------

@pytest.mark.parametrize("kw, text", [
    ({}, '{"code":"request","cid":-1,"adr":"gettree"}'),
    ({"data": "", "auth": ()}, '{"code":"request","cid":-1,"adr":"gettree"}'),
    ({"data": None, "auth": None, "cid": 7}, '{"code":"request","cid":7,"adr":"gettree"}'),
    ({"data": '"index":16,"subindex":0'},
     '{"code":"request","cid":-1,"adr":"gettree","data":{"index":16,"subindex":0}}'),
    ({"auth": ("admin", "secret")},
     '{"code":"request","cid":-1,"adr":"gettree","auth":{"user":"YWRtaW4=","passwd":"c2VjcmV0"}}'),
    ({"auth": (b"admin", bytearray(b"secret"))},
     '{"code":"request","cid":-1,"adr":"gettree","auth":{"user":"YWRtaW4=","passwd":"c2VjcmV0"}}'),
    ({"auth": ("", "\u00e4")}, '{"code":"request","cid":-1,"adr":"gettree","auth":{"user":"","passwd":"w6Q="}}'),
    ({"data": '"newvalue":"0102"', "auth": ["u", "p"], "cid": 2**70},
     '{"code":"request","cid":1180591620717411303424,"adr":"gettree","data":{"newvalue":"0102"},'
     '"auth":{"user":"dQ==","passwd":"cA=="}}'),
])
def test_request_text(kw, text):
    link = Link()
    C._getTlg(ADDR, link, "gettree", None, **kw)
    assert link.texts == [text]
    json.loads(text)


def test_address_is_escaped_into_its_json_string():
    link = Link()
    C._getTlg(ADDR, link, 'x","data":{"a":1}}\\\n\u00e4', None)
    sent = json.loads(link.texts[0])
    assert list(sent) == ["code", "cid", "adr"]
    assert sent["adr"] == 'x","data":{"a":1}}\\\n\u00e4'
    assert link.texts[0].isascii()


@pytest.mark.parametrize("cid", [None, "1", 1.0, b"1"])
def test_cid_must_be_an_int(cid):
    link = Link()
    with pytest.raises(TypeError, match="cid must be an int"):
        C._getTlg(ADDR, link, "gettree", None, cid=cid)
    assert link.calls == []


def test_cid_of_an_int_subclass_is_its_number():
    class Loud(int):
        def __repr__(self):
            return "loud"
        __str__ = __repr__

    link = Link()
    C._getTlg(ADDR, link, "gettree", None, cid=Loud(5))
    C._getTlg(ADDR, link, "gettree", None, cid=True)
    assert [json.loads(t)["cid"] for t in link.texts] == [5, 1]


def test_credentials_of_other_types_are_refused_before_sending():
    link = Link()
    with pytest.raises(TypeError):
        C._getTlg(ADDR, link, "gettree", None, auth=(1, "p"))
    assert link.calls == []


def test_send_function_gets_address_text_stat_and_lock_flag():
    link, view = Link(), View()
    C._getTlg(ADDR, link, "gettree", view, noLock=True)
    C._getTlgValue(address=ADDR, sendRcvFnc=link, adr="a", stat=None)
    assert [(c[0], c[2], c[3]) for c in link.calls] == [(ADDR, view, True), (ADDR, None, False)]


# --- the reply -----------------------------------------------------------------------------------

def test_reply_parts():
    reply = {"cid": 4, "code": 200, "data": {"value": "0A0B"}, "error": "0x8011"}
    for answer in (reply, json.dumps(reply), json.dumps(reply).encode()):
        assert C._getTlg(ADDR, Link(answer), "a", None) == reply
        assert C._getTlgData(ADDR, Link(answer), "a", None) == {"value": "0A0B"}
        assert C._getTlgValue(ADDR, Link(answer), "a", None) == "0A0B"


@pytest.mark.parametrize("error", ["0x8011", "8011", "0X8011"])
def test_io_link_error_with_or_without_prefix(error):
    with pytest.raises(M.IOLinkException) as ei:
        C._getTlg(ADDR, Link({"code": 531, "error": error}), "a", None)
    assert ei.value.code == 0x8011
    assert str(ei.value) == "IO-Link error code 0x8011"
    assert not isinstance(ei.value, M.DriverException)


TOO_DEEP = "JSON text nested deeper than 200 levels"


def nested(depth, inner=b"1"):
    """A successful reply whose value sits inside `depth` levels in all (the reply's own object,
    its "data" object and arrays)."""
    return b'{"code":200,"data":{"value":' + b"[" * (depth - 2) + inner + b"]" * (depth - 2) + b"}}"


@pytest.mark.parametrize("reply, deep", [
    (nested(200), False),
    (nested(201), True),
    (nested(200, b'"[[[{{{\\"]]]"'), False),                # brackets and a quote inside a string count not
    (nested(199, b'["\\\\"]'), False),                        # an escaped backslash ends no string early
    (nested(199, b'["\\\\",[]]'), True),
    (nested(200).decode(), False),                              # text, as a send function may give it
    (nested(201).decode(), True),
    (nested(200).decode().encode("utf-16"), False),             # bytes of UTF-16 and UTF-32, which json reads too
    (nested(201).decode().encode("utf-16-le"), True),
    (nested(201).decode().encode("utf-32"), True),
    (nested(200, ('"%s"' % ("\u5b5b" * 300)).encode()).decode().encode("utf-16-be"), False),  # "[[" as bytes
    (bytearray(nested(201)), True),
    (b"]" * 300 + nested(201), True),                           # closers of nothing open nothing back
])
def test_reply_depth_bound(reply, deep):
    if not deep:
        assert C._getTlgValue(ADDR, Link(reply), "a", None)
        return
    view = View()
    with pytest.raises(M.DriverException) as ei:
        C._getTlg(ADDR, Link(reply), "a", view)
    assert str(ei.value) == "Unexpected reply from 192.168.7.9: ValueError: " + TOO_DEEP
    assert type(ei.value.__cause__) is ValueError
    assert view.receiveDuration.count == 0                       # refused before it was decoded


@pytest.mark.parametrize("reply, exc, text", [
    ({"code": 401}, M.DriverException, "Request failed for 192.168.7.9: Unauthorized (401)"),
    ({"code": 503, "error": ""}, M.DriverException, "Request failed for 192.168.7.9: Service Unavailable (503)"),
    ({"code": 531, "error": None}, M.DriverException, "Request failed for 192.168.7.9: IO-Link error (531)"),
    ({"code": "200", "data": {}}, M.DriverException, "Request failed for 192.168.7.9: code 200"),
    ({"code": 777}, M.DriverException, "Request failed for 192.168.7.9: code 777"),
    # "request successfully processed; ..." is still not the one success code
    ({"code": 230, "data": {"value": 1}}, M.DriverException,
     "Request failed for 192.168.7.9: OK but needs reboot (230)"),
    ({"code": 232, "data": {"value": 1}}, M.DriverException,
     "Request failed for 192.168.7.9: Data has been accepted, but internally modified (232)"),
    # replies of another shape: the parser's error is the cause
    ({"code": 531, "error": "zz"}, ValueError, "Unexpected reply from 192.168.7.9: ValueError: invalid literal for int() with base 16: 'zz'"),
    ({"code": 531, "error": 8011}, TypeError, None),
    ({"data": {}}, KeyError, "Unexpected reply from 192.168.7.9: KeyError: 'code'"),
    ([200], TypeError, None),
    (200, TypeError, None),
    ({"code": [200]}, TypeError, None),
    (b"<html>", ValueError, "Unexpected reply from 192.168.7.9: JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
    (b"\xff", ValueError, None),
    # nested deeper than any master's reply: refused before the decoder recurses into it
    (b"[" * 100_000 + b"]" * 100_000, ValueError, "Unexpected reply from 192.168.7.9: ValueError: " + TOO_DEEP),
])
def test_failed_replies(reply, exc, text):
    with pytest.raises(M.DriverException) as ei:
        C._getTlg(ADDR, Link(reply), "a", None)
    if exc is not M.DriverException:
        assert isinstance(ei.value.__cause__, exc)
    if text is not None:
        assert str(ei.value) == text


@pytest.mark.parametrize("op, reply", [
    (C._getTlgData, {"code": 200}),
    (C._getTlgValue, {"code": 200, "data": {}}),
    (C._getTlgValue, {"code": 200, "data": [1]}),
    (C._getTlgValue, {"code": 200, "data": "value"}),
])
def test_missing_data_or_value(op, reply):
    with pytest.raises(M.DriverException, match="^Unexpected reply from 192.168.7.9: ") as ei:
        op(ADDR, Link(reply), "a", None)
    assert isinstance(ei.value.__cause__, (KeyError, TypeError))


def test_transport_errors_pass_unchanged_and_record_nothing():
    view = View()
    err = OSError("link down")
    with pytest.raises(OSError) as ei:
        C._getTlg(ADDR, Link(err), "a", view)
    assert ei.value is err
    with pytest.raises(M.DriverException):
        C._getTlg(ADDR, Link(b"not json"), "a", view)
    assert view.receiveDuration.count == 0


def test_one_duration_per_decoded_reply_also_for_failures():
    view = View()
    C._getTlg(ADDR, Link(), "a", view)
    with pytest.raises(M.DriverException):
        C._getTlg(ADDR, Link({"code": 400}), "a", view)
    with pytest.raises(M.IOLinkException):
        C._getTlg(ADDR, Link({"code": 531, "error": "8030"}), "a", view)
    assert view.receiveDuration.count == 3
    assert 0 <= view.receiveDuration.min <= view.receiveDuration.max < 1000


# --- master information --------------------------------------------------------------------------

POINTS = ["productcode", "serialnumber", "swrevision", "bootloaderrevision", "hwrevision", "vendor", "devicefamily"]


def test_master_info_reads_seven_points_in_order():
    replies = [{"code": 200, "data": {"value": "val-" + p}} for p in POINTS]
    link = Link(*replies)
    info = C._getMasterInfo(ADDR, link, None, noLock=True)
    assert [json.loads(t)["adr"] for t in link.texts] == ["deviceinfo/%s/getdata" % p for p in POINTS]
    assert all(c[3] is True for c in link.calls)
    assert list(info.items()) == [
        ("Address", ADDR), ("Product Code", "val-productcode"), ("Serial Number", "val-serialnumber"),
        ("Firmware Version", "val-swrevision"), ("Bootloader Revision", "val-bootloaderrevision"),
        ("Hardware Revision", "val-hwrevision"), ("Vendor", "val-vendor"), ("Device Family", "val-devicefamily"),
        ("Product Name", "val-productcode")]


def test_master_info_stops_at_the_first_failure():
    link = Link({"code": 200, "data": {"value": "AL1350"}}, {"code": 500})
    with pytest.raises(M.DriverException, match="Internal Server Error"):
        C._getMasterInfo(ADDR, link, None)
    assert len(link.calls) == 2


def test_operations_call_each_other_through_the_class(monkeypatch):
    seen = []
    real = C._getTlg

    def spy(*args):
        seen.append(args[2])
        return real(*args)

    monkeypatch.setattr(C, "_getTlg", staticmethod(spy))
    C._getMasterInfo(ADDR, Link(), None)
    assert len(seen) == 7
