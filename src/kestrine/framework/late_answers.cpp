#include "kestrine/framework/late_answers.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace kestrine::late {

PYRT_HOT double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// --- the mark --------------------------------------------------------------------------------------

namespace {

// What a cell holds.
struct CellData {
  double since;
  std::int32_t owed;
  std::uint8_t state;
  std::uint8_t doubt;
};

}  // namespace

pyrt::Ref new_cell(const Mark& m) {
  pyrt::Ref cell = pyrt::check(PyByteArray_FromStringAndSize(nullptr, sizeof(CellData)));
  write_cell(cell.get(), m);
  return cell;
}

PYRT_HOT bool is_cell(PyObject* o) { return PyByteArray_CheckExact(o) && PyByteArray_GET_SIZE(o) == sizeof(CellData); }

PYRT_HOT Mark read_cell(PyObject* cell) {
  CellData d;
  std::memcpy(&d, PyByteArray_AS_STRING(cell), sizeof d);
  switch (d.state) {
    case static_cast<std::uint8_t>(State::Owed):
      if (d.owed < 1 || !std::isfinite(d.since)) return Mark::in_doubt();
      return {State::Owed, d.since, d.owed, d.doubt != 0};
    case static_cast<std::uint8_t>(State::InStep):
      return Mark::in_step();
    default:
      return Mark::in_doubt();
  }
}

PYRT_HOT void write_cell(PyObject* cell, const Mark& m) {
  const CellData d{m.since, m.owed, static_cast<std::uint8_t>(m.state), static_cast<std::uint8_t>(m.doubt)};
  std::memcpy(PyByteArray_AS_STRING(cell), &d, sizeof d);
}

PYRT_HOT Mark read_mark(PyObject* mark) {
  if (!mark || mark == Py_None || mark == Py_False) return Mark::in_step();
  if (is_cell(mark)) return read_cell(mark);
  if (PyFloat_Check(mark)) {
    const double since = PyFloat_AS_DOUBLE(mark);
    if (!std::isfinite(since)) return Mark::in_doubt();
    return {State::Owed, since, 1, false};
  }
  if (PyTuple_Check(mark) && PyTuple_GET_SIZE(mark) == 3) {
    const double since = PyFloat_AsDouble(PyTuple_GET_ITEM(mark, 0));
    if (since == -1.0 && PyErr_Occurred()) throw pyrt::Error();
    const long owed = PyLong_AsLong(PyTuple_GET_ITEM(mark, 1));
    if (owed == -1 && PyErr_Occurred()) throw pyrt::Error();
    const int doubt = PyObject_IsTrue(PyTuple_GET_ITEM(mark, 2));
    if (doubt < 0) throw pyrt::Error();
    if (!std::isfinite(since) || owed < 1) return Mark::in_doubt();
    return {State::Owed, since, static_cast<int>(std::min<long>(owed, 1 << 20)), doubt != 0};
  }
  // anything else that tests true (True, a flag a test or an older object set) is doubt
  const int t = PyObject_IsTrue(mark);
  if (t < 0) throw pyrt::Error();
  return t ? Mark::in_doubt() : Mark::in_step();
}

pyrt::Ref mark_object(const Mark& m) {
  switch (m.state) {
    case State::InStep:
      return pyrt::Ref::borrow(Py_False);
    case State::InDoubt:
      return pyrt::Ref::borrow(Py_True);
    case State::Owed:
      break;
  }
  if (m.owed == 1 && !m.doubt) return pyrt::floating(m.since);
  return pyrt::tuple(pyrt::floating(m.since), pyrt::integer(m.owed), m.doubt ? Py_True : Py_False);
}

// --- before a request ------------------------------------------------------------------------------

OwedWait::OwedWait(const Mark& mark, double bound)
    : since_(mark.since), owed_(mark.is_owed() ? mark.owed : 0), doubt_(mark.state == State::InDoubt) {
  const double t = now();
  // every owed answer comes, if at all, by twice a request's wait after the last send that owes one
  end_ = owed_ > 0 ? mark.since + 2 * std::max(0.0, bound) : t;
  waited_ = end_ > t;
  until_ = waited_ ? end_ : t;
}

void OwedWait::answer(bool fits) {
  if (!fits) return;
  if (owed_ > 0) {
    --owed_;
    // the last owed one: what fits from now on is a copy or the rest of one, until a quiet gap
    if (owed_ == 0) until_ = now() + kFollowWindow;
  } else if (after_ < kMostFollowing) {
    ++after_;
    until_ = now() + kFollowWindow;
  }
}

Mark OwedWait::left() const {
  if (owed_ > 0) return {State::Owed, since_, owed_, false};
  return Mark::in_doubt();
}

Following::Following(PyObject* taken) : until_(now() + kFollowWindow) { seen_.push_back(pyrt::Ref::borrow(taken)); }

bool Following::take(bool fits, PyObject* answer) {
  if (!fits || passed_ >= kMostFollowing) return false;
  for (const pyrt::Ref& s : seen_) {
    const int same = PyObject_RichCompareBool(s.get(), answer, Py_EQ);
    if (same < 0) throw pyrt::Error();
    if (same) return false;
  }
  seen_.push_back(pyrt::Ref::borrow(answer));
  ++passed_;
  until_ = now() + kFollowWindow;
  return true;
}

// --- links closed while an answer was owed -------------------------------------------------------

namespace {

std::unordered_map<std::string, Kept>& kept() {
  static auto* table = new std::unordered_map<std::string, Kept>();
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

void answer_to_kept(PyObject* address, const std::function<bool(long request)>& fits) {
  auto& table = kept();
  if (table.empty()) return;
  const auto key = key_of(address);
  if (!key) return;
  auto it = table.find(*key);
  if (it == table.end() || !it->second.mark.is_owed()) return;
  if (!fits(it->second.request)) return;  // the answer of something else: the debt stays
  it = table.find(*key);                  // `fits` may have run Python code
  if (it == table.end() || !it->second.mark.is_owed()) return;
  Mark& m = it->second.mark;
  m = m.owed > 1 ? Mark{State::Owed, m.since, m.owed - 1, false} : Mark::in_doubt();
}

namespace {

// When the last owed answer of a mark is due at the latest, on a link whose requests wait `bound`.
double due(const Mark& m, double bound) { return m.since + 2 * std::max(0.0, bound); }

}  // namespace

Mark Kept::for_link(double link_bound) const {
  if (!mark.is_owed()) return mark;
  // never longer than the owing request waited, nor than this link's own requests wait (a link
  // with a huge time-out, Ctrl-C'd, would hold up every later one)
  const double own = std::max(0.0, link_bound);
  Mark m = mark;
  m.since = mark.since + 2 * std::min(std::max(0.0, bound), own) - 2 * own;
  return m;
}

void keep_owed(PyObject* address, const Mark& m, double bound, long request) {
  if (!m.is_owed()) return;
  const auto key = key_of(address);
  if (!key) return;
  auto& table = kept();
  auto it = table.find(*key);
  if (it == table.end() || due(it->second.mark, it->second.bound) < due(m, bound)) table[*key] = Kept{m, request, bound};
}

std::optional<Kept> take_kept(PyObject* address) {
  auto& table = kept();
  if (table.empty()) return std::nullopt;
  const auto key = key_of(address);
  if (!key) return std::nullopt;
  auto it = table.find(*key);
  if (it == table.end()) return std::nullopt;
  const Kept k = it->second;
  table.erase(it);
  return k;
}

Mark reopened(const Mark& old, const std::optional<Kept>& kept_mark, double bound) {
  Mark m = old.is_owed() ? old : Mark::in_step();
  if (kept_mark && kept_mark->mark.is_owed()) {
    const Mark k = kept_mark->for_link(bound);
    // the same send (the link's own debt, kept at its close) is the same debt: the kept form says
    // when it is due
    if (!m.is_owed() || m.since == kept_mark->mark.since || m.since < k.since) m = k;
  }
  m.doubt = false;
  return m;
}

}  // namespace kestrine::late
