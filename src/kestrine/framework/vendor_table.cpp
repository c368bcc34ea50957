// DavaVodoriDadizi's IO-Link vendor-ID table: one table per process, read from the copy shipped
// above the package directory or from the user's newer copy, and updated by download.
//
// Everything the host or a test may redirect (the class attributes, the module's __file__, the
// utility module's HTTP pool) is read when it is used.
//
// The download is untrusted: it is fetched into memory (bounded, with time-outs, no redirect off
// HTTPS), parsed without DTDs, checked, and only then written next to the user copy and renamed
// over it, so that a failure at any step leaves the old copy and no stray file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <string>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/http_body.hpp"
#include "kestrine/support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;

constexpr const char* kFileName = "Vendor_ID_Table.xml";
// DocumentInfo's namespace in the published table.
constexpr const char* kDocumentNs = "http://www.profibus.com/Document";
constexpr long kMaxDownloadBytes = 4L << 20;  // the published table is a few hundred kB
constexpr double kConnectTimeout = 10.0;
constexpr double kReadTimeout = 30.0;
constexpr int kMaxRedirects = 5;
constexpr const char* kDownloadFailed = "Failed to download vendor ID table: ";

Ref glob(const char* name) { return global(name); }
// The module itself, also for a dotted name (the package is what `import a.b` binds).
Ref module(const char* name) { return pyrt::check(PyImport_ImportModule(name)); }
Ref cls() { return glob("DavaVodoriDadizi"); }
using support::marrowby;

[[noreturn]] void fail(const Ref& message) {
  Ref exc = marrowby("DeruvozaException");
  pyrt::raise_with(exc, message);
}
[[noreturn]] void fail(const char* message) {
  Ref text = pyrt::str(message);
  fail(text);
}

// --- paths and files ----------------------------------------------------------------------------

Ref os_path() {
  Ref os = glob("os");
  return pyrt::getattr(os, "path");
}

Ref join(PyObject* dir, const char* name) {
  Ref path = os_path();
  Ref n = pyrt::str(name);
  return pyrt::call_method(path, PYRT_ID(join), dir, n.get());
}

bool exists(PyObject* file) {
  Ref path = os_path();
  Ref r = pyrt::call_method(path, PYRT_ID(exists), file);
  return pyrt::truthy(r);
}

// The shipped copy's directory: the parent of the driver module's directory.
Ref shipped_dir() {
  Ref file = glob("__file__");
  Ref path = os_path();
  Ref dir = pyrt::call_method(path, PYRT_ID(dirname), file.get());
  return join(dir, "..");
}

// Calls obj.close() while an error may be set; keeps that error.
void close_quietly(PyObject* obj, const char* method = "close") {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = PyObject_CallMethod(obj, method, nullptr);
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();
  }
  PyErr_Restore(t, v, tb);
}

[[noreturn]] void raise_os_error(int err, PyObject* file) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file);
  throw pyrt::Error();
}

// The bytes of a table file, which must be a regular file of at most the size a download may have.
// Its open never waits (a FIFO would wait for a writer for ever, and a look-up may run under a base
// driver's lock), and nothing past that size is read.
Ref read_file(PyObject* file) {
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(file, &raw)) throw pyrt::Error();
  Ref path = Ref::steal(raw);
  int fd = -1, err = 0;
  for (;;) {
    Py_BEGIN_ALLOW_THREADS
    fd = ::open(PyBytes_AS_STRING(path.get()), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    err = errno;
    Py_END_ALLOW_THREADS
    if (fd >= 0) break;
    if (err != EINTR) raise_os_error(err, file);
    if (PyErr_CheckSignals() < 0) throw pyrt::Error();
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  int r;
  Py_BEGIN_ALLOW_THREADS
  r = fstat(fd, &st);
  err = errno;
  Py_END_ALLOW_THREADS
  if (r < 0) raise_os_error(err, file);
  if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, file);
  if (!S_ISREG(st.st_mode)) fail("Vendor ID file is not a regular file.");
  Ref too_large = pyrt::check(PyUnicode_FromFormat("Vendor ID file larger than %ld bytes.", kMaxDownloadBytes));
  if (st.st_size > kMaxDownloadBytes) fail(too_large);
  // one byte more than the cap tells a file that grew meanwhile
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > static_cast<std::size_t>(kMaxDownloadBytes)) fail(too_large);
      data.resize(std::min<std::size_t>(data.size() * 2, kMaxDownloadBytes + 1));
    }
    ssize_t n;
    Py_BEGIN_ALLOW_THREADS
    n = ::read(fd, data.data() + got, data.size() - got);
    err = errno;
    Py_END_ALLOW_THREADS
    if (n == 0) break;
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (err != EINTR) raise_os_error(err, file);
    if (PyErr_CheckSignals() < 0) throw pyrt::Error();
  }
  return pyrt::check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(got)));
}

// --- parsing ------------------------------------------------------------------------------------

// A table holds no DTD: one would let a file declare entities (and expand them without bound).
PyObject* refuse_dtd(PyObject*, PyObject*) {
  try {
    fail("DTD not allowed in Vendor ID file.");
  } catch (pyrt::Error&) {
  } catch (std::exception&) {
    PyErr_NoMemory();
  }
  return nullptr;
}
PyMethodDef kRefuseDtd = {"refuse_dtd", refuse_dtd, METH_VARARGS, nullptr};

void check_no_dtd(PyObject* data) {
  Ref expat = module("xml.parsers.expat");
  Ref parser = pyrt::call_method(expat, PYRT_ID(ParserCreate));
  Ref refuse = pyrt::check(PyCFunction_New(&kRefuseDtd, nullptr));
  pyrt::setattr(parser, "StartDoctypeDeclHandler", refuse);
  pyrt::setattr(parser, "EntityDeclHandler", refuse);
  Ref parse = pyrt::getattr(parser, "Parse");
  Ref error = pyrt::getattr(expat, "ExpatError");
  PyObject* r = PyObject_CallFunctionObjArgs(parse, data, Py_True, nullptr);
  if (r) {
    Py_DECREF(r);
    return;
  }
  // A document that is not well-formed is left to the tree parser, which reports it as usual.
  if (!pyrt::clear_ordinary_error(error)) throw pyrt::Error();
}

Ref to_int(PyObject* v) { return pyrt::check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), v)); }

Ref attribute(PyObject* element, const char* name) {
  Ref key = pyrt::str(name);
  return pyrt::call_method(element, PYRT_ID(get), key.get());
}

// (version, {vendor ID: manufacturer name}) of one table document.
Ref parse_table(PyObject* data) {
  check_no_dtd(data);
  Ref et = glob("ElementTree");
  Ref root = pyrt::call_method(et, PYRT_ID(fromstring), data);
  Ref root_ns = marrowby("getRootNamespace");
  Ref nmsp = pyrt::call(root_ns, root.get());

  Ref path = pyrt::check(PyUnicode_FromFormat("./{%s}DocumentInfo", kDocumentNs));
  Ref info = pyrt::call_method(root, PYRT_ID(find), path.get());
  if (info.get() == Py_None) {
    // a DocumentInfo first, in whatever namespace, will do
    const Py_ssize_t n = PyObject_Size(root);
    if (n < 0) throw pyrt::Error();
    bool found = false;
    if (n > 0) {
      info = pyrt::check(PySequence_GetItem(root, 0));
      Ref tag = pyrt::getattr(info, PYRT_ID(tag));
      Ref suffix = pyrt::str("DocumentInfo");
      Ref ends = pyrt::call_method(tag, PYRT_ID(endswith), suffix.get());
      found = pyrt::truthy(ends);
    }
    if (!found) fail("Could not find DocumentInfo in Vendor ID file.");
  }
  Ref version_text = attribute(info, "Version");
  Ref version = to_int(version_text);

  Ref vendors = pyrt::dict();
  Ref manufacturer = pyrt::check(PyUnicode_FromFormat("%UManufacturer", nmsp.get()));
  Ref name_path = pyrt::check(PyUnicode_FromFormat("%UManufacturerInfo/%UManufacturerName", nmsp.get(), nmsp.get()));
  Ref all = pyrt::call_method(root, PYRT_ID(findall), manufacturer.get());
  Ref it = pyrt::check(PyObject_GetIter(all));
  while (PyObject* raw = PyIter_Next(it)) {
    Ref m = Ref::steal(raw);
    Ref id_text = attribute(m, "ID");
    Ref vid = to_int(id_text);
    Ref name_el = pyrt::call_method(m, PYRT_ID(find), name_path.get());
    Ref name = pyrt::getattr(name_el, PYRT_ID(text));
    pyrt::setitem(vendors, vid, name);
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return pyrt::tuple(version.get(), vendors.get());
}

void unpack2(PyObject* pair, Ref& first, Ref& second) {
  Ref t = pyrt::check(PySequence_Tuple(pair));
  if (PyTuple_GET_SIZE(t.get()) != 2)
    pyrt::raise(PyExc_ValueError, "expected (version, vendors), got %zd values", PyTuple_GET_SIZE(t.get()));
  first = Ref::borrow(PyTuple_GET_ITEM(t.get(), 0));
  second = Ref::borrow(PyTuple_GET_ITEM(t.get(), 1));
}

bool greater(PyObject* a, PyObject* b) { return support::compare(a, b, Py_GT); }

// --- download -----------------------------------------------------------------------------------

[[noreturn]] void download_failed(PyObject* reason) {
  Ref text = pyrt::check(PyUnicode_FromFormat("%s%S", kDownloadFailed, reason));
  fail(text);
}

// How long a whole download may take: as many read time-outs as a web master's page gets.
double deadline_span(double read_timeout) { return httpbody::kDeadlineFactor * read_timeout; }

[[noreturn]] void late(double span) {
  Ref seconds = httpbody::seconds_text(span);
  Ref reason = pyrt::check(PyUnicode_FromFormat("no complete answer within %U s", seconds.get()));
  download_failed(reason);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body of a 200 answer, at most kMaxDownloadBytes, complete by `deadline`; `next` is set
// instead for a redirect to another HTTPS address.
Ref read_answer(PyObject* resp, PyObject* url, Ref& next, double deadline, double read_timeout) {
  Ref status_obj = pyrt::getattr(resp, "status");
  const long status = static_cast<long>(pyrt::to_long(status_obj));
  Ref headers = pyrt::getattr(resp, "headers");
  if (is_redirect(status)) {
    Ref key = pyrt::str("Location");
    Ref location = pyrt::call_method(headers, PYRT_ID(get), key.get());
    if (location.get() != Py_None) {
      Ref parse = module("urllib.parse");
      next = pyrt::call_method(parse, PYRT_ID(urljoin), url, location.get());
      Ref parts = pyrt::call_method(parse, PYRT_ID(urlsplit), next.get());
      Ref scheme = pyrt::getattr(parts, "scheme");
      Ref lower = pyrt::call_method(scheme, PYRT_ID(lower));
      if (PyUnicode_Check(lower.get()) && PyUnicode_CompareWithASCIIString(lower, "https") == 0) return {};
      Ref reason = pyrt::check(PyUnicode_FromFormat("redirect to %R refused (HTTPS only)", next.get()));
      download_failed(reason);
    }
  }
  if (status != 200) {
    Ref reason = pyrt::check(PyUnicode_FromFormat("HTTP status %ld", status));
    download_failed(reason);
  }
  Ref too_large = pyrt::check(PyUnicode_FromFormat("larger than %ld bytes", kMaxDownloadBytes));
  Ref key = pyrt::str("Content-Length");
  Ref length = pyrt::call_method(headers, PYRT_ID(get), key.get());
  if (PyUnicode_Check(length.get())) {
    Ref digits = pyrt::call_method(length, PYRT_ID(isdigit));
    if (pyrt::truthy(digits)) {
      Ref n = to_int(length);
      Ref cap = pyrt::integer(kMaxDownloadBytes);
      if (greater(n, cap)) download_failed(too_large);
    }
  }
  // A server that sends a byte every few seconds would keep each read under its time-out for hours:
  // the whole download has a deadline too.
  httpbody::Body got = httpbody::read(resp, kMaxDownloadBytes, deadline, read_timeout, true);
  if (got.outcome == httpbody::Outcome::TooLarge) download_failed(too_large);
  if (got.outcome == httpbody::Outcome::Late) late(deadline_span(read_timeout));
  return got.bytes;
}

// GET through the utility module's pool: explicit time-outs, redirects followed by hand so that
// none leads off HTTPS, the pool's retries for connection failures.
Ref download(PyObject* url0) {
  Ref pool = marrowby("_http");
  Ref urllib3 = glob("urllib3");
  Ref exceptions = pyrt::getattr(urllib3, "exceptions");
  Ref max_retry = pyrt::getattr(exceptions, "MaxRetryError");
  Ref http_error = pyrt::getattr(exceptions, "HTTPError");

  Ref timeout_cls = pyrt::getattr(urllib3, "Timeout");
  Ref connect_s = pyrt::floating(kConnectTimeout), read_s = pyrt::floating(kReadTimeout);
  Ref timeout_kw = pyrt::tuple(PYRT_ID(connect), PYRT_ID(read));
  Ref timeout = pyrt::call_kw(timeout_cls, {connect_s.get(), read_s.get()}, timeout_kw);
  // the read time-out the request really has sets the deadline of the whole download
  double read_timeout = kReadTimeout;
  {
    Ref rt = pyrt::getattr(timeout, "read_timeout");
    if (PyFloat_Check(rt.get()) || PyLong_Check(rt.get())) {
      read_timeout = PyFloat_AsDouble(rt);
      if (read_timeout == -1.0 && PyErr_Occurred()) throw pyrt::Error();
    }
  }
  const double deadline = httpbody::now() + deadline_span(read_timeout);
  // The status line and headers, which the client reads with its time-out per read, share the
  // deadline: reads on the pool's sockets wait no longer than what is left of it. A pool that is
  // no urllib3 pool manager (a host's own) is used as it is.
  if (pyrt::getattr_opt(pool, PYRT_ID(pool_classes_by_scheme))) httpbody::bound_reads(pool);
  httpbody::Deadline bounded(deadline, read_timeout);

  Ref request = pyrt::getattr(pool, "request");
  Ref method = pyrt::str("GET");
  Ref kwnames = pyrt::tuple(PYRT_ID(timeout), PYRT_ID(preload_content), PYRT_ID(redirect));
  Ref url = Ref::borrow(url0);
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (httpbody::now() >= deadline) late(deadline_span(read_timeout));
    PyObject* raw = PyObject_Vectorcall(
        request, std::array<PyObject*, 5>{method.get(), url.get(), timeout.get(), Py_False, Py_False}.data(), 2,
        kwnames);
    if (!raw) {
      // a head that came too slowly: the client's own error (its retries used up) says less
      if (httpbody::now() >= deadline && pyrt::ordinary_error_pending()) {
        PyErr_Clear();
        late(deadline_span(read_timeout));
      }
      if (!pyrt::ordinary_error_pending(max_retry)) throw pyrt::Error();
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_NormalizeException(&t, &v, &tb);
      Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
      Ref args = pyrt::getattr(value, PYRT_ID(args));
      Ref reason = PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0
                       ? Ref::borrow(PyTuple_GET_ITEM(args.get(), 0))
                       : Ref::borrow(value.get());
      download_failed(reason);
    }
    Ref resp = Ref::steal(raw);
    Ref next, body;
    try {
      body = read_answer(resp, url, next, deadline, read_timeout);
    } catch (pyrt::Error&) {
      // an answer left unread must not go back to the pool
      close_quietly(resp);
      close_quietly(resp, "release_conn");
      if (!pyrt::ordinary_error_pending(http_error)) throw;
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_NormalizeException(&t, &v, &tb);
      Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
      download_failed(value);
    }
    if (next) {
      close_quietly(resp);
      close_quietly(resp, "release_conn");
      url = next;
      continue;
    }
    pyrt::call_method(resp, PYRT_ID(release_conn));
    return body;
  }
  Ref reason = pyrt::str("too many redirects");
  download_failed(reason);
}

// Writes `data` as `target` in `dir`: a private temporary file in the same directory, renamed over
// the target once complete. On failure nothing is left behind and the old target stays. The undo
// runs in the handler, not in a destructor: it calls into Python, and a thread ended at exit
// inside it must be unwound from there.
void install(PyObject* dir, PyObject* data, PyObject* target) {
  Ref os = glob("os");
  Ref tempfile = glob("tempfile");
  Ref prefix = pyrt::str(".Vendor_ID_Table."), suffix = pyrt::str(".tmp");
  Ref kw = pyrt::tuple(PYRT_ID(prefix), PYRT_ID(suffix), PYRT_ID(dir));
  Ref mkstemp = pyrt::getattr(tempfile, "mkstemp");
  Ref res = pyrt::call_kw(mkstemp, {prefix.get(), suffix.get(), dir}, kw);
  Ref fd, path, file;
  unpack2(res, fd, path);
  bool fd_ours = true;  // until the file object owns it
  try {
    Ref mode = pyrt::str("wb");
    file = pyrt::call_method(os, PYRT_ID(fdopen), fd.get(), mode.get());
    fd_ours = false;
    pyrt::call_method(file, PYRT_ID(write), data);
    pyrt::call_method(file, PYRT_ID(flush));
    Ref fileno = pyrt::call_method(file, PYRT_ID(fileno));
    pyrt::call_method(os, PYRT_ID(fsync), fileno.get());
    pyrt::call_method(file, PYRT_ID(close));
    file = Ref();
    // mkstemp makes the file private; the table is no secret
    Ref perms = pyrt::integer(0644);
    pyrt::call_method(os, PYRT_ID(chmod), path.get(), perms.get());
    pyrt::call_method(os, PYRT_ID(replace), path.get(), target);
  } catch (std::exception&) {
    // only calls that cannot throw, the pending error kept
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (file)
      Py_XDECREF(PyObject_CallMethod(file.get(), "close", nullptr));
    else if (fd_ours)
      Py_XDECREF(PyObject_CallMethod(os.get(), "close", "O", fd.get()));
    Py_XDECREF(PyObject_CallMethod(os.get(), "unlink", "O", path.get()));
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
    throw;
  }
}

// --- bodies -------------------------------------------------------------------------------------

Ref clear_vendor_list(Args&) {
  Ref c = cls();
  Ref empty = pyrt::dict();
  Ref zero = pyrt::integer(0);
  pyrt::setattr(c, "_vendors", empty);
  pyrt::setattr(c, "_vendorsVersion", zero);
  return {};
}

Ref read_vendor_list_ex(Args& a) {
  Ref file = Ref::borrow(a[0]);
  if (!pyrt::truthy(file)) {
    Ref path = Ref::borrow(a[1]);
    if (!pyrt::truthy(path)) path = shipped_dir();
    file = join(path, kFileName);
    if (!exists(file)) {
      Ref zero = pyrt::integer(0);
      return pyrt::tuple(zero.get(), Py_None);
    }
  }
  Ref data = read_file(file);
  return parse_table(data);
}

// The last broken user copy warned about (file and error), so that a process without a shipped
// copy, which reads the files at every look-up, says it once.
std::string g_warned;

// Says that the user copy `file` is ignored, with the pending error (cleared). A host without a
// logger, or a logger that fails, loses the line, never the look-up.
void warn_ignored(PyObject* file) {
  Ref exc = support::take_exception();
  try {
    Ref type_name = pyrt::getattr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), PYRT_ID(__name__));
    Ref what = pyrt::check(PyUnicode_FromFormat("%U: %S", type_name.get(), exc.get()));
    Ref key = pyrt::check(PyUnicode_FromFormat("%S\n%U", file, what.get()));
    const char* k = PyUnicode_AsUTF8(key);
    if (!k) throw pyrt::Error();
    if (g_warned == k) return;
    g_warned = k;
    Ref manager = marrowby("CommonDriverManager");
    Ref zoru = pyrt::getattr(manager, PYRT_ID(zoru));
    if (zoru.get() == Py_None || !pyrt::truthy(zoru)) return;
    Ref logger = pyrt::getattr(zoru, PYRT_ID(_logger));
    Ref fmt = pyrt::str("Ignoring vendor ID table \"%s\", which cannot be read: %s");
    pyrt::call_method(logger, PYRT_ID(warning), fmt.get(), file, what.get());
  } catch (pyrt::Error&) {
    if (!pyrt::clear_ordinary_error()) throw;
  }
}

// (version, vendors) of the copy in `user_dir` as _readVendorListEx reads it; a copy that cannot be
// read or parsed counts as absent (0, None), with one warning.
Ref read_user_copy(PyObject* c, PyObject* user_dir) {
  Ref reader = pyrt::getattr(c, "_readVendorListEx");
  Ref kw = pyrt::tuple(PYRT_ID(path));
  PyObject* args[] = {nullptr, user_dir};
  PyObject* r = PyObject_Vectorcall(reader, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get());
  if (r) return Ref::steal(r);
  if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  Ref file;
  try {
    Ref dir = pyrt::truthy(user_dir) ? Ref::borrow(user_dir) : shipped_dir();
    file = join(dir, kFileName);
  } catch (pyrt::Error&) {
    PyErr_Clear();
    file = pyrt::str(kFileName);
  }
  PyErr_Restore(t, v, tb);
  warn_ignored(file);
  Ref zero = pyrt::integer(0);
  return pyrt::tuple(zero.get(), Py_None);
}

// The table the copies give: the shipped copy, or the user copy when its version is higher.
void load_tables(PyObject* c, Ref& ver, Ref& vendors) {
  Ref shipped = pyrt::call_method(c, PYRT_ID(_readVendorListEx));
  Ref user_dir = pyrt::getattr(c, "_userDir");
  Ref user = read_user_copy(c, user_dir);
  Ref ver2, vendors2;
  unpack2(shipped, ver, vendors);
  unpack2(user, ver2, vendors2);
  // the user copy wins only with a strictly newer table
  if (greater(ver2, ver)) {
    ver = ver2;
    vendors = vendors2;
  }
}

// Puts a table in use. Readers look at `_vendors` only: the new table replaces the old one in one
// step, never through an empty one.
void use_table(PyObject* c, PyObject* ver, PyObject* vendors) {
  pyrt::setattr(c, "_vendors", vendors);
  pyrt::setattr(c, "_vendorsVersion", ver);
}

Ref read_vendor_list(Args&) {
  Ref c = cls();
  Ref loaded = pyrt::getattr(c, "_vendors");
  if (pyrt::truthy(loaded)) return {};
  Ref ver, vendors;
  load_tables(c, ver, vendors);
  use_table(c, ver, vendors);
  return {};
}

Ref delete_user_vendor_list(Args&) {
  Ref c = cls();
  Ref user_dir = pyrt::getattr(c, "_userDir");
  Ref target = join(user_dir, kFileName);
  Ref os = glob("os");
  PyObject* r = PyObject_CallMethodOneArg(os, PYRT_ID(remove), target);
  if (r) {
    Py_DECREF(r);
  } else if (pyrt::clear_ordinary_error(PyExc_FileNotFoundError)) {
    // no user copy
  } else {
    throw pyrt::Error();
  }
  return {};
}

// Installs of this process, one at a time: each one compares with the copy on disk first.
Ref install_lock() {
  static pyrt::Cache lock;
  return Ref::borrow(lock.get([] {
    Ref threading = glob("threading");
    return pyrt::call_method(threading, PYRT_ID(Lock));
  }));
}

Ref update_vendor_list(Args& a) {
  const bool check_only = pyrt::truthy(a[0]);
  Ref c = cls();
  Ref url = pyrt::getattr(c, "_vendorUrl");
  Ref data = download(url);
  Ref parsed = parse_table(data);
  Ref ver, vendors;
  unpack2(parsed, ver, vendors);
  Ref zero = pyrt::integer(0);
  if (!greater(ver, zero)) {
    Ref text = pyrt::check(PyUnicode_FromFormat("Invalid vendor ID table: version %S", ver.get()));
    fail(text);
  }
  if (!pyrt::truthy(vendors)) fail("Invalid vendor ID table: no Manufacturer entries");

  pyrt::call_method(c, PYRT_ID(_readVendorList));
  Ref in_use = pyrt::getattr(c, "_vendorsVersion");
  bool newer = greater(ver, in_use);
  if (newer && !check_only) {
    Ref lock = install_lock();
    master_lock::Guard held(lock);
    // Another update (of this process or another one) may have installed a table meanwhile: never
    // replace a copy on disk that is as new or newer.
    Ref user_dir = pyrt::getattr(c, "_userDir");
    Ref target = join(user_dir, kFileName);
    Ref on_disk = read_user_copy(c, user_dir);
    Ref disk_ver, disk_vendors;
    unpack2(on_disk, disk_ver, disk_vendors);
    newer = greater(ver, disk_ver);
    if (newer) install(user_dir, data, target);
    Ref new_ver, new_vendors;
    load_tables(c, new_ver, new_vendors);
    use_table(c, new_ver, new_vendors);
  }
  return pyrt::boolean(newer);
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi.clearVendorList", clear_vendor_list},
    {"DavaVodoriDadizi._readVendorList", read_vendor_list},
    {"DavaVodoriDadizi._readVendorListEx", read_vendor_list_ex},
    {"DavaVodoriDadizi.deleteUserVendorList", delete_user_vendor_list},
    {"DavaVodoriDadizi._updateVendorList", update_vendor_list},
};

}  // namespace
}  // namespace kestrine
