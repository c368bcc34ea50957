"""The IO-Link vendor-ID table: shipped and user copies, and the update from a loopback server."""

import http.server
import os
import shutil
import socket
import ssl
import stat
import subprocess
import threading
import time
import types
from pathlib import Path
from xml.etree.ElementTree import ParseError

import pytest
import urllib3

from framework_doubles import RecordingLogger, Zoru
from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K

D = K.DavaVodoriDadizi
FN = "Vendor_ID_Table.xml"
MAN_NS = "http://www.profibus.com/IM/2003/11/Man_ID"
DOC_NS = "http://www.profibus.com/Document"
CAP = 4 << 20


def table(version, vendors=((1, "Pepperl+Fuchs"),), doc_ns=DOC_NS, root_ns=MAN_NS, head=""):
    entries = "".join(
        '<Manufacturer ID="%s"><ManufacturerInfo><ManufacturerName>%s</ManufacturerName></ManufacturerInfo>'
        "</Manufacturer>" % v for v in vendors)
    return ('<?xml version="1.0" encoding="utf-8"?>%s<Man_ID_Table xmlns="%s">'
            '<DocumentInfo xmlns="%s" Version="%s"/>%s</Man_ID_Table>' % (head, root_ns, doc_ns, version, entries)).encode()


@pytest.fixture
def vt(tmp_path, monkeypatch):
    """A shipped directory and a user directory of the test's own, and an unloaded table."""
    shipped, user = tmp_path / "pkg", tmp_path / "user"
    (shipped / "base").mkdir(parents=True)
    user.mkdir()
    monkeypatch.setattr(K, "__file__", str(shipped / "base" / "_Kestrine.so"))
    monkeypatch.setattr(D, "_userDir", str(user))
    monkeypatch.setattr(D, "_vendors", {})
    monkeypatch.setattr(D, "_vendorsVersion", 0)

    class Dirs:
        pass

    d = Dirs()
    d.shipped, d.user = shipped, user
    d.user_copy = user / FN
    return d


def test_shipped_copy_of_the_package():
    version, vendors = D._readVendorListEx()
    assert version == 1
    assert {1: "Pepperl+Fuchs", 26: "SICK AG", 310: "ifm electronic gmbh", 888: "Balluff"}.items() <= vendors.items()


@pytest.mark.parametrize("shipped, user, version, name", [
    (7, 7, 7, "shipped"),
    (7, 8, 8, "user"),
    (8, 7, 8, "shipped"),
    (None, 3, 3, "user"),
    (5, None, 5, "shipped"),
])
def test_newer_copy_wins(vt, shipped, user, version, name):
    if shipped is not None:
        (vt.shipped / FN).write_bytes(table(shipped, [(1, "shipped")]))
    if user is not None:
        vt.user_copy.write_bytes(table(user, [(1, "user")]))
    D._readVendorList()
    assert (D._vendorsVersion, D._vendors) == (version, {1: name})


def test_no_table_at_all_is_looked_for_again(vt):
    D._readVendorList()
    assert (D._vendors, D._vendorsVersion) == (None, 0)
    vt.user_copy.write_bytes(table(2))
    D._readVendorList()
    assert D._vendorsVersion == 2


def test_loaded_table_stays_until_cleared(vt):
    (vt.shipped / FN).write_bytes(table(4, [(5, "five")]))
    D._readVendorList()
    loaded = D._vendors
    vt.user_copy.write_bytes(table(9))
    D._readVendorList()
    assert D._vendors is loaded
    D.clearVendorList()
    assert (D._vendors, D._vendorsVersion) == ({}, 0) and D._vendors is not loaded
    D._readVendorList()
    assert D._vendorsVersion == 9


def test_reader_paths(vt):
    assert D._readVendorListEx(path=str(vt.user)) == (0, None)
    with pytest.raises(FileNotFoundError):
        D._readVendorListEx(file=str(vt.user / FN))
    f = vt.user / "other.xml"
    f.write_bytes(table(3, [(7, "first"), (8, "eight"), (7, "second")]))
    assert D._readVendorListEx(file=f) == (3, {7: "second", 8: "eight"})  # the later entry wins


@pytest.mark.parametrize("doc, error, text", [
    # DocumentInfo first, in another namespace: accepted
    (table(6, doc_ns="urn:other"), None, None),
    (table(6, root_ns=""), None, None),
    (b'<T xmlns="urn:t"><Other/><DocumentInfo xmlns="urn:other" Version="1"/></T>', Marrowby.DeruvozaException,
     "Could not find DocumentInfo in Vendor ID file."),
    (b"<T/>", Marrowby.DeruvozaException, "Could not find DocumentInfo in Vendor ID file."),
    (b"<T>", ParseError, None),
    (table("x"), ValueError, None),
    (b'<T><DocumentInfo/></T>', TypeError, None),
    (b'<T><DocumentInfo Version="1"/><Manufacturer ID="1"/></T>', AttributeError, None),
    (table(6, head='<!DOCTYPE Man_ID_Table [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>',
           vendors=[(1, "&b;")]), Marrowby.DeruvozaException, "DTD not allowed in Vendor ID file."),
    (table(6, head='<!DOCTYPE Man_ID_Table SYSTEM "file:///etc/passwd">'), Marrowby.DeruvozaException,
     "DTD not allowed in Vendor ID file."),
])
def test_table_documents(vt, doc, error, text):
    f = vt.user / FN
    f.write_bytes(doc)
    if error is None:
        assert D._readVendorListEx(file=str(f)) == (6, {1: "Pepperl+Fuchs"})
        return
    with pytest.raises(error) as ei:
        D._readVendorListEx(file=str(f))
    if text:
        assert str(ei.value) == text


BROKEN_COPIES = {
    "empty": b"",
    "truncated": table(7, [(1, "user")])[:60],
    "binary": bytes(range(256)) * 4,
    "not UTF-8": table(7, [(1, "caf\xe9")]).replace("caf\xe9".encode(), b"caf\xe9"),
    "no ManufacturerName": b'<T><DocumentInfo xmlns="%s" Version="7"/><Manufacturer ID="1"/></T>' % DOC_NS.encode(),
    "ID not decimal": table(7, [("0x1A", "user")]),
    "directory": None,
    # larger than a download may be (a well-formed table, a few MB of blanks after it)
    "too large": table(7, [(1, "user")]) + b" " * CAP,
    "link to /dev/zero": None,
}


@pytest.fixture
def log(monkeypatch):
    logger = RecordingLogger()
    monkeypatch.setattr(Marrowby.CommonDriverManager, "zoru", Zoru(logger))
    return logger


@pytest.mark.parametrize("copy", list(BROKEN_COPIES))
def test_user_copy_that_cannot_be_read_counts_as_absent(vt, server, log, copy):
    (vt.shipped / FN).write_bytes(table(2, [(1, "shipped")]))
    if copy == "directory":
        vt.user_copy.mkdir()
    elif copy == "link to /dev/zero":
        vt.user_copy.symlink_to("/dev/zero")
    else:
        vt.user_copy.write_bytes(BROKEN_COPIES[copy])
    with pytest.raises(Exception):
        D._readVendorListEx(path=str(vt.user))  # the reader itself still says what is wrong
    assert K.DoriDeruRivido._vidToStr(1) == "shipped" and D._vendorsVersion == 2
    D.clearVendorList()
    assert K.DoriDeruRivido._vidToStr(1) == "shipped"
    warnings = log.texts("warning")
    assert len(warnings) == 1 and warnings[0].startswith('Ignoring vendor ID table "%s", which cannot be read: '
                                                         % (vt.user / FN))
    if copy == "directory":
        with pytest.raises(IsADirectoryError):
            D._updateVendorList()  # nothing can be installed over a directory
        assert vt.user_copy.is_dir() and os.listdir(vt.user) == [FN]
        return
    assert D._updateVendorList() is True  # the update repairs the copy
    assert vt.user_copy.read_bytes() == table(5, [(9, "new")]) and (D._vendorsVersion, D._vendors) == (5, {9: "new"})


def test_user_copy_that_is_a_fifo_never_holds_a_look_up(vt, log):
    """A FIFO in the user copy's place, which nobody writes: the look-up goes on without it at once
    (it runs under a base driver's lock during a discovery)."""
    (vt.shipped / FN).write_bytes(table(2, [(1, "shipped")]))
    os.mkfifo(vt.user_copy)
    got = []
    t = threading.Thread(target=lambda: got.append(K.DoriDeruRivido._vidToStr(1)), daemon=True)
    t.start()
    t.join(5)
    if t.is_alive():
        os.close(os.open(vt.user_copy, os.O_WRONLY | os.O_NONBLOCK))  # the reader waits: let it go
        t.join(5)
    assert got == ["shipped"] and not t.is_alive()
    warnings = log.texts("warning")
    assert len(warnings) == 1 and warnings[0].startswith('Ignoring vendor ID table "%s"' % vt.user_copy)
    with pytest.raises(Marrowby.DeruvozaException, match=r"^Vendor ID file is not a regular file\.$"):
        D._readVendorListEx(file=str(vt.user_copy))


def test_delete_user_copy(vt, monkeypatch):
    vt.user_copy.write_bytes(table(8))
    D._readVendorList()
    D.deleteUserVendorList()
    assert not vt.user_copy.exists() and D._vendorsVersion == 8  # the loaded table stays
    D.deleteUserVendorList()  # no copy: nothing to do
    monkeypatch.setattr(D, "_userDir", None)
    with pytest.raises(TypeError):
        D.deleteUserVendorList()


# --- update from a loopback server -----------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status, headers, body = self.server.routes[self.path]
        if status is None:  # the whole answer, status line and headers included, as it comes
            try:
                for chunk in body():
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except OSError:
                pass
            return
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if callable(body):
            body = body()
        try:
            for chunk in [body] if isinstance(body, bytes) else body:
                self.wfile.write(chunk)
                self.wfile.flush()
        except OSError:
            pass  # the client gave up

    def log_message(self, *args):
        pass


@pytest.fixture
def server(vt, monkeypatch):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.routes = {}
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    base = "http://127.0.0.1:%d" % srv.server_port

    def serve(path, status=200, body=b"", headers=None):
        srv.routes[path] = (status, headers or {}, body)
        return base + path

    monkeypatch.setattr(D, "_vendorUrl", serve("/share/Downloads/" + FN, body=table(5, [(9, "new")])))
    srv.serve = serve
    yield srv
    srv.shutdown()
    srv.server_close()


def test_update_check_then_install(vt, server):
    (vt.shipped / FN).write_bytes(table(2))
    assert D._updateVendorList(True) is True
    assert not vt.user_copy.exists() and D._vendorsVersion == 2
    assert D._updateVendorList() is True
    assert vt.user_copy.read_bytes() == table(5, [(9, "new")])
    assert stat.S_IMODE(vt.user_copy.stat().st_mode) == 0o644
    assert os.listdir(vt.user) == [FN]
    assert (D._vendorsVersion, D._vendors) == (5, {9: "new"})
    # the same version again: nothing to do
    assert D._updateVendorList() is False and os.listdir(vt.user) == [FN]


def test_update_over_an_older_user_copy_and_without_any_table(vt, server):
    assert D._updateVendorList() is True and D._vendorsVersion == 5
    vt.user_copy.write_bytes(table(3))
    D.clearVendorList()
    assert D._updateVendorList() is True and vt.user_copy.read_bytes() == table(5, [(9, "new")])


def test_update_swaps_the_table_in_at_once(vt, server, monkeypatch):
    """Readers on other threads see the old table or the new one, never an empty one."""
    vt.user_copy.write_bytes(table(3, [(9, "old")]))
    D._readVendorList()
    real = D._readVendorListEx
    seen = []

    def reader(file=None, path=None):
        seen.append(dict(D._vendors or {}))  # what a look-up at this moment gets
        return real(file, path)

    monkeypatch.setattr(D, "_readVendorListEx", staticmethod(reader))
    assert D._updateVendorList() is True
    assert seen and all(s == {9: "old"} for s in seen)
    assert (D._vendorsVersion, D._vendors) == (5, {9: "new"})


def test_update_never_installs_over_a_newer_copy(vt, server):
    """Another updater installs version 6 while this one downloads version 5."""
    vt.user_copy.write_bytes(table(3))
    D._readVendorList()

    def meanwhile():
        vt.user_copy.write_bytes(table(6, [(9, "six")]))
        return table(5, [(9, "new")])

    server.serve("/share/Downloads/" + FN, body=meanwhile)
    assert D._updateVendorList() is False
    assert vt.user_copy.read_bytes() == table(6, [(9, "six")]) and os.listdir(vt.user) == [FN]
    assert (D._vendorsVersion, D._vendors) == (6, {9: "six"})


class ShortTimeouts(types.ModuleType):
    """urllib3 for the driver module, with a tenth of a second as the read time-out of a request."""

    def __init__(self):
        super().__init__("urllib3")

    def __getattr__(self, name):
        return getattr(urllib3, name)

    @staticmethod
    def Timeout(connect=None, read=None):
        return urllib3.Timeout(connect=2.0, read=0.1)


def test_download_has_a_total_deadline(vt, server, monkeypatch):
    """A server that sends a byte now and then, each within the read time-out, is given up after
    three read time-outs."""
    old = table(3)
    vt.user_copy.write_bytes(old)
    monkeypatch.setattr(K, "urllib3", ShortTimeouts())

    def trickle():
        for i in range(60):
            time.sleep(0.05)
            yield b" "

    url = server.serve("/slow", body=trickle, headers={"Content-Length": "60"})
    monkeypatch.setattr(D, "_vendorUrl", url)
    with pytest.raises(Marrowby.DeruvozaException,
                       match=r"^Failed to download vendor ID table: no complete answer within 0\.3 s$"):
        D._updateVendorList()
    assert vt.user_copy.read_bytes() == old and os.listdir(vt.user) == [FN]


@pytest.fixture
def tls_cert(tmp_path, monkeypatch):
    """A server's key and certificate of the test's own, which the shared pool trusts."""
    if not shutil.which("openssl"):
        pytest.skip("openssl is needed to make the server's certificate")
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    monkeypatch.setattr(Marrowby, "_http", urllib3.PoolManager(ca_certs=str(cert)))
    return key, cert


@pytest.fixture
def tls_server(server, tls_cert, monkeypatch):
    """The loopback server over TLS."""
    key, cert = tls_cert
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    srv.socket = context.wrap_socket(srv.socket, server_side=True)
    srv.daemon_threads = True
    srv.routes = {}
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def serve(path, status=200, body=b"", headers=None):
        srv.routes[path] = (status, headers or {}, body)
        return "https://127.0.0.1:%d%s" % (srv.server_port, path)

    srv.serve = serve
    yield srv
    srv.shutdown()
    srv.server_close()


def test_update_over_https(vt, tls_server, monkeypatch):
    monkeypatch.setattr(D, "_vendorUrl", tls_server.serve("/" + FN, body=table(5, [(9, "new")])))
    assert D._updateVendorList() is True and vt.user_copy.read_bytes() == table(5, [(9, "new")])


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_answer_head_has_the_deadline_too(vt, request, monkeypatch, scheme):
    """A server that drips the status line and headers, a byte within each read time-out, is
    given up after three read time-outs as well."""
    server = request.getfixturevalue("server" if scheme == "http" else "tls_server")
    old = table(3)
    vt.user_copy.write_bytes(old)
    monkeypatch.setattr(K, "urllib3", ShortTimeouts())
    body = table(5, [(9, "new")])
    head = b"HTTP/1.1 200 OK\r\n" + b"X-Padding: ....\r\n" * 4 + b"Content-Length: %d\r\n\r\n" % len(body)

    dripped = []

    def drip():
        for i in range(len(head)):  # some 5 s in all
            time.sleep(0.05)
            dripped.append(i)
            yield head[i:i + 1]
        yield body

    monkeypatch.setattr(D, "_vendorUrl", server.serve("/slow-head", status=None, body=drip))
    with pytest.raises(Marrowby.DeruvozaException,
                       match=r"^Failed to download vendor ID table: no complete answer within 0\.3 s$"):
        D._updateVendorList()
    # given up inside the head (the retries of the client included), not once it was all there
    assert len(dripped) < len(head)
    assert vt.user_copy.read_bytes() == old and os.listdir(vt.user) == [FN]


@pytest.fixture
def trickling_tls(tls_cert):
    """A TLS server on loopback that sends its side of the handshake a byte at a time, one every
    0.05 s: each read of the client gets a byte well within its time-out. Gives its URL."""
    key, cert = tls_cert
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", 0))
    stop = threading.Event()

    def serve(conn):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_side=True)
        pending = b""
        conn.settimeout(0.05)  # the pace of the bytes
        with conn:
            while not stop.is_set():
                try:
                    data = conn.recv(65536)
                    if not data:
                        return
                    incoming.write(data)
                except TimeoutError:
                    pass
                try:
                    tls.do_handshake()
                except ssl.SSLWantReadError:
                    pass
                except (ssl.SSLError, OSError):
                    return
                pending += outgoing.read()
                if pending:
                    try:
                        conn.sendall(pending[:1])
                    except OSError:
                        return
                    pending = pending[1:]

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    yield "https://127.0.0.1:%d/%s" % (listener.getsockname()[1], FN)
    stop.set()
    listener.close()


def test_tls_handshake_has_the_deadline_too(vt, trickling_tls, monkeypatch):
    """The deadline of the whole download runs from the connect: a handshake that trickles in is
    given up with it, the client's retries included."""
    old = table(3)
    vt.user_copy.write_bytes(old)
    monkeypatch.setattr(K, "urllib3", ShortTimeouts())  # connect time-out 2 s, deadline 0.3 s
    monkeypatch.setattr(D, "_vendorUrl", trickling_tls)
    began = time.monotonic()
    with pytest.raises(Marrowby.DeruvozaException,
                       match=r"^Failed to download vendor ID table: no complete answer within 0\.3 s$"):
        D._updateVendorList()
    # not one connect time-out, let alone one per retry of the client
    assert time.monotonic() - began < 1.5
    assert vt.user_copy.read_bytes() == old and os.listdir(vt.user) == [FN]


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/%s" % (s.getsockname()[1], FN)


BILLION_LAUGHS = table(9, head='<!DOCTYPE Man_ID_Table [<!ENTITY a "aaaaaaaaaa">'
                              '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>',
                       vendors=[(1, "&c;")])


@pytest.mark.parametrize("route, text", [
    (dict(status=404, body=b"<html>Not Found</html>"), "Failed to download vendor ID table: HTTP status 404"),
    (dict(body=[table(9)] + [b" " * 65536] * 65), "Failed to download vendor ID table: larger than 4194304 bytes"),
    (dict(body=table(9), headers={"Content-Length": str(CAP + 1)}),
     "Failed to download vendor ID table: larger than 4194304 bytes"),
    (dict(body=BILLION_LAUGHS), "DTD not allowed in Vendor ID file."),
    (dict(body=table(0)), "Invalid vendor ID table: version 0"),
    (dict(body=table(9, vendors=[])), "Invalid vendor ID table: no Manufacturer entries"),
    (dict(body=b"<html>Maintenance</html>"), "Could not find DocumentInfo in Vendor ID file."),
    ("redirect", "Failed to download vendor ID table: redirect to 'http://127.0.0.1:"),
    ("closed", "Failed to download vendor ID table: HTTPConnectionPool(host='127.0.0.1', port="),
])
def test_failed_update_keeps_the_user_copy(vt, server, monkeypatch, route, text):
    old = table(3, [(3, "old")])
    vt.user_copy.write_bytes(old)
    D._readVendorList()
    if route == "redirect":
        target = server.serve("/plain", body=table(9))
        url = server.serve("/moved", status=302, headers={"Location": target})
    elif route == "closed":
        url = closed_port_url()
    else:
        url = server.serve("/t", **route)
    monkeypatch.setattr(D, "_vendorUrl", url)
    with pytest.raises(Marrowby.DeruvozaException) as ei:
        D._updateVendorList()
    assert str(ei.value).startswith(text)
    assert vt.user_copy.read_bytes() == old and os.listdir(vt.user) == [FN]
    assert (D._vendorsVersion, D._vendors) == (3, {3: "old"})


def test_failed_install_keeps_the_user_copy(vt, server, monkeypatch):
    old = table(3)
    vt.user_copy.write_bytes(old)

    def refuse(src, dst):
        raise PermissionError(13, "refused", dst)

    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(PermissionError):
        D._updateVendorList()
    assert vt.user_copy.read_bytes() == old and os.listdir(vt.user) == [FN]


def test_install_needs_a_user_directory(vt, server, monkeypatch):
    monkeypatch.setattr(D, "_userDir", None)
    assert D._updateVendorList(True) is True
    with pytest.raises(TypeError):
        D._updateVendorList()


def test_download_request(vt, monkeypatch):
    """The shared pool is read when used; the request has its own time-outs and follows no redirect."""
    calls = []

    class Answer:
        status, headers = 200, {}

        def __init__(self):
            self.chunks = [table(7), b""]

        def read(self, amt, decode_content=True):
            return self.chunks.pop(0)

        def release_conn(self):
            calls.append("released")

    class Pool:
        def request(self, method, url, **kw):
            calls.append((method, url, kw))
            return Answer()

    monkeypatch.setattr(Marrowby, "_http", Pool())
    assert D._updateVendorList(True) is True
    (method, url, kw), released = calls
    assert (method, url, released) == ("GET", D._vendorUrl, "released")
    assert kw["redirect"] is False and kw["preload_content"] is False
    assert isinstance(kw["timeout"], urllib3.Timeout)
    assert (kw["timeout"].connect_timeout, kw["timeout"].read_timeout) == (10.0, 30.0)


def test_default_download_address():
    assert D._vendorUrl == "https://io-link.com/share/Downloads/Vendor_ID_Table.xml"
