#include "kestrine/links.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kestrine/support.hpp"

namespace kestrine::links {
namespace {

struct Entry {
  PyObject* weak;  // owned
  Release release;
};

// The links made in this process, weakly. Dead ones are dropped as the list grows, so it stays
// within about twice the live ones. Never destroyed: its references must not be released after the
// interpreter has gone. Touched only with the GIL held.
struct Table {
  std::vector<Entry> entries;
  size_t prune_at = kFirstPrune;
  static constexpr size_t kFirstPrune = 64;
};

Table& table() {
  static auto* const t = new Table();
  return *t;
}

// The links a child inherited, kept alive for the child's life: their addresses name them alone.
PYRT_HOT std::unordered_set<PyObject*>& inherited_links() {
  static auto* const s = new std::unordered_set<PyObject*>();
  return *s;
}

std::vector<void (*)()>& steps() {
  static std::vector<void (*)()> v;
  return v;
}
std::vector<void (*)()>& parent_steps() { static std::vector<void (*)()> v; return v; }

pyrt::Ref alive(PyObject* weak) {
  PyObject* obj = pyrt::compat::weakref_get(weak);
  if (!obj) PyErr_Clear();
  return pyrt::Ref::steal(obj);
}

void prune(Table& t) {
  size_t kept = 0;
  for (Entry& e : t.entries) {
    if (alive(e.weak))
      t.entries[kept++] = e;
    else
      Py_DECREF(e.weak);
  }
  t.entries.resize(kept);
  t.prune_at = std::max(Table::kFirstPrune, 2 * kept);
}

// The opens and closes under way (one entry each, by thread) and the thread whose fork is under
// way (0: none). Touched only with the GIL held, which is its lock: no other lock is there for a
// fork to copy held.
struct Opens {
  std::vector<unsigned long> threads;
  unsigned long forking = 0;
};

Opens& opens() {
  static auto* const o = new Opens();
  return *o;
}

bool others_opening(unsigned long me) {
  const auto& v = opens().threads;
  return std::any_of(v.begin(), v.end(), [me](unsigned long t) { return t != me; });
}

// Waits while `busy()` holds, the GIL given up between looks, for at most kForkWait: what it
// waits for needs nothing of the waiting thread's, but a bound keeps an opener that does (a
// finaliser of its own, say) from holding a fork for good.
template <class Busy>
void wait_while(Busy busy) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(kForkWait));
  while (busy() && steady_clock::now() < until)
    pyrt::without_gil([] { std::this_thread::sleep_for(milliseconds(1)); });
}

}  // namespace

OpenUnderWay::OpenUnderWay() : thread_(PyThread_get_thread_ident()) {
  // the forking thread's own open or close (an at-fork hook's, a signal handler's) ends before
  // its fork goes on: waiting for that fork would only wait out the bound
  const unsigned long me = thread_;
  wait_while([me] { return opens().forking != 0 && opens().forking != me; });
  opens().threads.push_back(thread_);
}

OpenUnderWay::~OpenUnderWay() {
  auto& v = opens().threads;
  if (auto it = std::find(v.begin(), v.end(), thread_); it != v.end()) v.erase(it);
}

void close(PyObject* link) {
  CloseUnderWay closing;
  pyrt::call_method(link, PYRT_ID(close));
}

void before_fork() {
  const unsigned long me = PyThread_get_thread_ident();
  wait_while([me] { return others_opening(me); });
  opens().forking = me;
}

void after_fork_in_parent() { opens().forking = 0; for (void (*step)() : parent_steps()) step(); }

ChildStep::ChildStep(void (*step)()) { steps().push_back(step); }
ParentStep::ParentStep(void (*step)()) { parent_steps().push_back(step); }

void track(PyObject* link, Release release) {
  PyObject* weak = PyWeakref_NewRef(link, nullptr);
  if (!weak) {
    if (!pyrt::clear_ordinary_error(PyExc_TypeError)) throw pyrt::Error();
    return;
  }
  Table& t = table();
  if (t.entries.size() >= t.prune_at) prune(t);
  t.entries.push_back({weak, release});
}

PYRT_HOT bool inherited(PyObject* link) {
  const auto& s = inherited_links();
  return !s.empty() && s.count(link) != 0;
}

PYRT_HOT void refuse_inherited(PyObject* link) {
  if (!inherited(link)) return;
  pyrt::Ref text = pyrt::str(kParentText);
  support::raise_driver(text);
}

void after_fork_in_child() {
  // the opens of the parent's other threads are not the child's; the forking thread's own goes on
  opens().forking = 0;
  const unsigned long me = PyThread_get_thread_ident();
  std::erase_if(opens().threads, [me](unsigned long t) { return t != me; });
  std::vector<Entry> taken;
  taken.swap(table().entries);  // the child follows the links it makes itself
  table().prune_at = Table::kFirstPrune;
  auto& kept = inherited_links();
  for (Entry& e : taken) {
    pyrt::Ref link = alive(e.weak);
    Py_DECREF(e.weak);
    if (!link) continue;
    if (kept.insert(link.get()).second) Py_INCREF(link.get());
    try {
      e.release(link.get());
    } catch (std::exception&) {
      pyrt::translate_exception();
      PyErr_WriteUnraisable(link.get());
    }
  }
  for (void (*step)() : steps()) {
    try {
      step();
    } catch (std::exception&) {
      pyrt::translate_exception();
      PyErr_WriteUnraisable(nullptr);
    }
  }
}

}  // namespace kestrine::links
