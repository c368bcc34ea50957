"""A Balluff BNI master's web server as a real HTTP peer (standard library `http.server`).

`FakeBalluffWeb(generation)` serves the pages and JSON files of one firmware generation of the
master's web server:

- 2016: the root page "/" holds the product name script variable and every information row;
- 2017: the same root page without a product name; that comes from "/js/BniData.js";
- 2013: the root page has no order code row; the rows are on "/home.htm".

and, for every generation, "/log.htm" (web version row or the revision script with
"/js/SvnRev.js", uptime, free flash space), "/log.jsn", "/index.jsn", the login page answer of
"/user.htm", "/config.htm", "/intf.jsn" and "/reset" (basic authentication).

What a test changes, all plain attributes (also while it runs):
  info          dict of the information rows (name -> value), "Product Name" included
  web_version   text of the web version row, or None for the revision script instead
  svn           (script revision text, SvnRevision value) used when web_version is None
  uptime_ms     value of the uptime script call (text or number)
  flash         free flash space text
  pages         dict path -> bytes that replaces (or adds) a page; None removes it (404)
  login_code    the code that the login answer page's script switches on
  login_page    the login answer page ("%s" stands for the code)
  credentials   (user, password) that "/reset" accepts; others get 401 Unauthorized
  log, status   the bodies of "/log.jsn" and "/index.jsn" (bytes, or an object made JSON)
  redirect      dict path -> location: a POST to that path answers 302 with that location
  drip          dict path -> seconds: that page's body goes out one byte at a time, that far apart
  drip_head     the same for the status line and headers of that page's answer
  endless       set of paths whose body never ends (it stops when the client goes, or at 64 MB)
  gate          a threading.Event or None: every answer waits until it is set (at most 60 s) before
                it begins; `held` lists the path of each answer that came to wait for it
  drop          set of paths: the next request of each is read and its connection closed without
                an answer (a kept-alive connection that the server ends for being idle as a
                request comes); the path then leaves the set
Every request is kept in `requests` as (method, path, headers dict with lower-case names, body
bytes). An answer takes these settings once, as it begins: a test may change them while one still
goes out. An exception in a request's thread, other than the client going away, is kept in
`errors` and fails the `with` block that ran the fake.

It listens on 127.0.0.1 with a free port unless given `host` and `port`; `address` is what a
master driver takes as the master's address ("127.0.0.1:<port>", or the bare host on port 80).
"""

import http.server
import io
import json
import threading
import time

from peers.http_server import RecordingServer

NAMES_2013 = ["Order Code", "Module Description", "Module Location", "Firmware Revision", "Hardware Revision",
              "Device name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1",
              "Link Speed Port 2"]
NAMES_2016 = ["Order Code", "Name", "Location", "Contact", "Firmware Revision", "Hardware Revision",
              "Station name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1",
              "Link Speed Port 2"]


def default_info(generation):
    names = NAMES_2013 if generation == 2013 else NAMES_2016
    info = {"Product Name": "BNI PNT-502-105-Z015"}
    for n in names:
        info[n] = "v " + n
    info.update({"Order Code": "BNI004U", "IP Address": "192.168.1.20", "MAC Address": "0A:1B:2C:3D:4E:5F",
                 "PLC Connection": "Not connected"})
    return info


def rows(info, names):
    out = []
    for n in names:
        if n in info:
            out.append('  <tr><td class="lbl">%s:</td>' % n)
            out.append("      <td>  %s  </td></tr>" % info[n])
    return out


LOGIN_PAGE = """<html><head><script>
function chkDialog()
{
  switch ("%s") {
    case "1":
      // logged in
      // keep the session
      msg = "Successfully logged in.";
      break;
    case "2":
      // refused
      // nothing else
      msg = "Wrong password.";
      break;
  }
}
</script></head><body onload="chkDialog()"></body></html>
"""


class FakeBalluffWeb:
    def __init__(self, generation=2016, host="127.0.0.1", port=0):
        self.generation = generation
        self.info = default_info(generation)
        self.web_version = "1.10.2"
        self.svn = ("2.1.", "4711")
        self.uptime_ms = 123456
        self.flash = "1024 kB"
        self.pages = {}
        self.login_code = "1"
        self.login_page = LOGIN_PAGE
        self.credentials = ("admin", "secret")
        self.log = [[5, 3, "2024-01-02 03:04:05", 9, "restart"], [6, 6, "2024-01-02 03:04:06", 11, "login"]]
        self.status = [{**{"p%02dLed" % i: "bkst" for i in range(16)}, "US": "gnst", "UA": "gnst",
                        "MODST": "bkst", "NETST": "rdfl", "US2": "gnst", "UA2": "yest"}]
        self.redirect = {}
        self.drip = {}
        self.drip_head = {}
        self.endless = set()
        self.gate = None
        self.held = []
        self.drop = set()
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, code, body=b"", headers=()):
                gate = fake.gate
                if gate is not None:
                    fake.held.append(self.path)
                    gate.wait(60)
                self.send_response(code)
                for k, v in headers:
                    self.send_header(k, v)
                endless = self.path in fake.endless
                gap_head = fake.drip_head.get(self.path)
                gap = fake.drip.get(self.path)
                self.send_header("Content-Length", str(1 << 40 if endless else len(body)))
                try:
                    if gap_head is not None:
                        self._headers_buffer.append(b"\r\n")
                        head, self._headers_buffer = b"".join(self._headers_buffer), []
                        for i in range(len(head)):
                            self.wfile.write(head[i:i + 1])
                            self.wfile.flush()
                            time.sleep(gap_head)
                    else:
                        self.end_headers()
                    if endless:
                        block = b"<p>" * 21845
                        for _ in range((64 << 20) // len(block)):
                            self.wfile.write(block)
                    elif gap is not None:
                        for i in range(len(body)):
                            self.wfile.write(body[i:i + 1])
                            self.wfile.flush()
                            time.sleep(gap)
                    else:
                        self.wfile.write(body)
                except OSError:  # the client went away: nothing more to send
                    self.close_connection = True
                    self.wfile = io.BytesIO()

            def _dropped(self):
                if self.path not in fake.drop:
                    return False
                fake.drop.discard(self.path)
                self.close_connection = True
                return True

            def do_GET(self):
                fake.requests.append(("GET", self.path, fake.header_dict(self.headers), b""))
                if self._dropped():
                    return
                body = fake.page(self.path)
                if body is None:
                    self._answer(404, b"<html>not found</html>")
                else:
                    self._answer(200, body)

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n)
                fake.requests.append(("POST", self.path, fake.header_dict(self.headers), body))
                if self._dropped():
                    return
                if self.path in fake.redirect:
                    self._answer(302, b"", [("Location", fake.redirect[self.path])])
                elif self.path == "/user.htm":
                    self._answer(200, fake.login_page.replace("%s", fake.login_code).encode())
                elif self.path == "/reset":
                    if self.headers.get("Authorization") == fake.expected_auth():
                        self._answer(200, b"<html>rebooting</html>")
                    else:
                        self._answer(401, b"<html>denied</html>")
                else:
                    self._answer(200, b"<html>ok</html>")

        self.errors = []
        self._server = RecordingServer((host, port), Handler, self.errors)
        self._thread = None
        h, p = self._server.server_address[:2]
        self.address = h if p == 80 else "%s:%d" % (h, p)

    @staticmethod
    def header_dict(headers):
        return {k.lower(): v for k, v in headers.items()}

    def expected_auth(self):
        import base64
        user, password = self.credentials
        return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode("latin-1")).decode()

    # --- pages ---------------------------------------------------------------------------------

    def root(self):
        out = ["<html><head><script>"]
        if self.generation == 2016 and self.info.get("Product Name"):
            out.append('  var productName = "%s";' % self.info["Product Name"])
        out.append("</script></head><body><table>")
        if self.generation != 2013:
            out += rows(self.info, NAMES_2016)
        out.append('  <td id="plcConnection">%s</td>' % self.info.get("PLC Connection", ""))
        out.append("</table></body></html>")
        return out

    def home(self):
        out = ["<html><body><table>"] + rows(self.info, NAMES_2013)
        out.append('  <td id="plcConnection">%s</td>' % self.info.get("PLC Connection", ""))
        out.append("</table></body></html>")
        return out

    def log_page(self):
        uptime = "System uptime" if self.generation == 2017 else "System Uptime"
        out = ["<html><head><script>"]
        if self.web_version is None:
            out += ["function AddSvnRev()", "{", '  rev.textContent = "%s";' % self.svn[0], "}"]
        out.append("</script></head><body><table>")
        if self.web_version is not None:
            out += ["<tr><td>Web Version</td>", "<td>%s</td></tr>" % self.web_version]
        out += ["<tr><td>%s</td>" % uptime, "<td><script>", "RunTimeManip(%s)</script></td></tr>" % self.uptime_ms]
        out += ["<tr><td>Free flash space:</td>", "<td>%s</td></tr>" % self.flash, "</table></body></html>"]
        return out

    def page(self, path):
        if path in self.pages:
            return self.pages[path]
        built = {
            "/": lambda: self.root(),
            "/home.htm": lambda: self.home() if self.generation == 2013 else None,
            "/js/BniData.js": lambda: ['Bni.tmpProductName = "%s";' % self.info.get("Product Name", "")]
            if self.generation == 2017 else None,
            "/log.htm": lambda: self.log_page(),
            "/js/SvnRev.js": lambda: ['var SvnRevision="%s";' % self.svn[1]] if self.web_version is None else None,
            "/log.jsn": lambda: self.log,
            "/index.jsn": lambda: self.status,
        }.get(path)
        value = built() if built else None
        if value is None or isinstance(value, bytes):
            return value
        if path.endswith(".jsn"):
            return json.dumps(value).encode()
        return "\r\n".join(value).encode()

    def posts(self, path=None):
        return [r for r in self.requests if r[0] == "POST" and (path is None or r[1] == path)]

    def gets(self):
        return [r[1] for r in self.requests if r[0] == "GET"]

    # --- running -------------------------------------------------------------------------------

    def start(self):
        # a short poll: a stop waits for the loop's next look at its flag
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02},
                                        name="FakeBalluffWeb", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        if self._thread:
            self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, *exc):
        self.stop()
        if kind is None:
            assert not self.errors, "the fake web server failed: %r" % self.errors
