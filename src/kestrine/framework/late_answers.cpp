#include "kestrine/framework/late_answers.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <unordered_map>

#include "kestrine/usb/serial_port.hpp"

namespace kestrine::late {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void nap(double seconds) {
  pyrt::check_signals();
  if (seconds > 0) {
    // one sleep: a signal ends it early (EINTR), and its handler runs below
    pyrt::without_gil([&] {
      timespec ts;
      ts.tv_sec = static_cast<time_t>(seconds);
      ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
      ::nanosleep(&ts, nullptr);
    });
  }
  pyrt::check_signals();
}

Mark read_mark(PyObject* mark) {
  Mark m;
  if (!mark || mark == Py_None || mark == Py_False) return m;
  if (PyFloat_Check(mark)) {
    const double since = PyFloat_AS_DOUBLE(mark);
    if (std::isfinite(since)) m.owed = since;
    m.doubt = true;
    return m;
  }
  // anything else that tests true (True, a flag a test or an older object set) is doubt
  const int t = PyObject_IsTrue(mark);
  if (t < 0) throw pyrt::Error();
  m.doubt = t != 0;
  return m;
}

pyrt::Ref owed_mark(double since) { return pyrt::floating(since); }

// --- the exchange running on this thread -----------------------------------------------------------

namespace {

struct Running {
  PyObject* link = nullptr;
  PyObject* address = nullptr;
  bool doubt = false;
};
thread_local Running t_running;

}  // namespace

Exchange::Exchange(PyObject* link, PyObject* address)
    : link_(t_running.link), address_(t_running.address), doubt_(t_running.doubt) {
  t_running = {link, address, false};
}

Exchange::~Exchange() { t_running = {link_, address_, doubt_}; }

void set_doubt(PyObject* link, PyObject* address) {
  if (t_running.link == link && t_running.address == address) t_running.doubt = true;
}

bool in_doubt(PyObject* link, PyObject* address) {
  return t_running.doubt && t_running.link == link && t_running.address == address;
}

// --- links closed while an answer was owed -------------------------------------------------------

namespace {

std::unordered_map<std::string, double>& kept() {
  static auto* table = new std::unordered_map<std::string, double>();
  return *table;
}

std::optional<std::string> key_of(PyObject* address) {
  if (!PyUnicode_Check(address)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(address, &n);
  if (!p) throw pyrt::Error();
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

void keep_owed(PyObject* address, double since) {
  const auto key = key_of(address);
  if (!key) return;
  auto& table = kept();
  auto it = table.find(*key);
  if (it == table.end() || it->second < since) table[*key] = since;
}

std::optional<double> take_owed(PyObject* address) {
  auto& table = kept();
  if (table.empty()) return std::nullopt;
  const auto key = key_of(address);
  if (!key) return std::nullopt;
  auto it = table.find(*key);
  if (it == table.end()) return std::nullopt;
  const double since = it->second;
  table.erase(it);
  return since;
}

// --- USB ports -----------------------------------------------------------------------------------

void port_closed(PyObject* self, PyObject* address) {
  pyrt::Ref mark = pyrt::getattr_opt(self, PYRT_ID(_linkOutOfStep));
  if (!mark) return;
  if (const Mark m = read_mark(mark); m.owed) keep_owed(address, *m.owed);
}

void port_opened(PyObject* self, PyObject* address) {
  pyrt::Ref mark = pyrt::getattr_opt(self, PYRT_ID(_linkOutOfStep));
  if (!mark) return;  // a link without the mark (none of ours)
  std::optional<double> owed = read_mark(mark).owed;
  if (const auto kept_since = take_owed(address); kept_since && (!owed || *owed < *kept_since)) owed = kept_since;
  // nothing of the old port is held; an owed answer may still come through the new one
  pyrt::setattr(self, PYRT_ID(_linkOutOfStep), owed ? owed_mark(*owed).get() : Py_False);
}

double usb_bound(PyObject* self, PyObject* handle) {
  const long long retries = pyrt::to_long(pyrt::getattr(self, PYRT_ID(_recvRetries)));
  double t = -1;
  pyrt::Ref port_timeout = pyrt::getattr_opt(handle, PYRT_ID(timeout));
  if (port_timeout && PyNumber_Check(port_timeout.get())) {
    t = PyFloat_AsDouble(port_timeout.get());
    if (t == -1.0 && PyErr_Occurred()) throw pyrt::Error();
  }
  if (t < 0) t = pyrt::to_double(pyrt::getattr(self, PYRT_ID(_timeout)));
  return static_cast<double>(std::max<long long>(1, retries)) * std::max(0.0, t);
}

long long await_input(PyObject* self, PyObject* handle, double until) {
  while (true) {
    pyrt::Ref w = usb::port_op(self, handle, PYRT_ID(in_waiting), {}, true);
    const long long n = pyrt::to_long(w);
    if (n > 0) return n;
    const double left = until - now();
    if (left <= 0) return 0;
    nap(std::min(left, kPollStep));
  }
}

}  // namespace kestrine::late
