"""rv2-b attack: cost of the web connect's audit hook on unrelated Python work of the process.

Two child processes run the same loops; one has first made a web connect (which installs the
hook for good). Children alternate, each keeps its best round; printed: ratio hooked / plain."""
import subprocess
import sys
import os

CHILD = r'''
import sys, time, socket, logging, io, pickle
hooked = sys.argv[1] == "1"
sys.path.insert(0, "tests")
if hooked:
    from orvelle.base import Marrowby as M
    from orvelle.base import _Kestrine as K
    class Logger:
        def __getattr__(self, name):
            return lambda *a, **k: None
    class Host:
        _logger = Logger()
    M.CommonDriverManager.zoru = Host()
    class Http(K.HttpBaseDriver):
        @staticmethod
        def driverName():
            return "HTTP-B"
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    d = Http(); d._httpTimeout = 1.0; d.initHttp()
    try:
        d.getHttp("127.0.0.1:%d/x" % port)
    except Exception:
        pass
else:
    import urllib3  # same imports loaded
log = logging.getLogger("b"); log.addHandler(logging.StreamHandler(io.StringIO())); log.setLevel(logging.INFO)
data = pickle.dumps([socket.AF_INET, logging.INFO, io.StringIO] * 3)
def f_open():
    for _ in range(2000):
        open("/dev/null").close()
def f_socket():
    for _ in range(2000):
        socket.socket().close()
def f_log():
    for _ in range(2000):
        log.info("x %d", 1)
def f_getframe():
    g = sys._getframe
    for _ in range(20000):
        g()
def f_pickle():
    for _ in range(2000):
        pickle.loads(data)
def f_plain():
    x = 0
    for i in range(200000):
        x += i
out = []
for name, f in [("open", f_open), ("socket", f_socket), ("logging.info", f_log), ("sys._getframe", f_getframe), ("pickle.loads", f_pickle), ("no_events", f_plain)]:
    best = 1e9
    for _ in range(7):
        t = time.perf_counter(); f(); best = min(best, time.perf_counter() - t)
    out.append("%s=%.6f" % (name, best))
print(" ".join(out))
'''

def run(h):
    r = subprocess.run([sys.executable, "-c", CHILD, h], capture_output=True, text=True, check=True)
    return dict(kv.split("=") for kv in r.stdout.split())

best = {"0": {}, "1": {}}
for _ in range(int(os.environ.get("ROUNDS", "4"))):
    for h in "01":
        for k, v in run(h).items():
            best[h][k] = min(best[h].get(k, 1e9), float(v))
for k in best["0"]:
    print("%-14s plain %.2f ms  hooked %.2f ms  ratio %.2f" % (k, best["0"][k] * 1e3, best["1"][k] * 1e3, best["1"][k] / best["0"][k]))
