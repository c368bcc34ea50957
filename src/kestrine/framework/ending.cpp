// The end of a master or base driver whose ending was interrupted or failed: its book-keeping,
// without the waits for the wire and for other threads (framework/life.hpp).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/framework/life.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/framework/master_lock.hpp"
#include "kestrine/support.hpp"

namespace kestrine::life {
namespace {

using pyrt::Ref;

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The kinds' own ends of a master's link, by class name; never destroyed.
std::vector<std::pair<std::string, LinkEnder>>& link_enders() {
  static auto* table = new std::vector<std::pair<std::string, LinkEnder>>();
  return *table;
}

LinkEnder link_ender_of(PyObject* master) { return support::by_class_name(master, link_enders()); }

// The timer's loop told to end; what met it is in `error` (see end_timer).
void end_timer_loop(PyObject* timer, Ref& error) {
  support::end_timer_loop(timer, error);
  support::untrack_thread(timer, error);
}

// The stream of `master`: its timer told to end and waited for until `until` (not once a further
// interrupt cut the ending's waits, nor on the timer's own thread, whose tick gave the master's turn
// back), then the stream is over for the master: no timer, no file. The file is closed here when
// nothing else holds it; a tick that still runs holds it (through its writer) and it closes with the
// tick's last reference, after its last line.
void end_stream_now(PyObject* master, Ending& e, double until) {
  Ref timer = pyrt::getattr_opt(master, PYRT_ID(_pdTimer));
  if (!timer || timer.get() == Py_None) return;
  Ref error;
  end_timer_loop(timer, error);
  if (error) pyrt::raise_object(error);  // met by a Ctrl-C: the step runs again
  if (support::thread_running(timer)) {
    Ref ident = pyrt::getattr(timer, PYRT_ID(ident));
    Ref mine = pyrt::check(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    if (!pyrt::equal(ident, mine))
      e.wait([&] { support::wait_thread_end(timer, std::max(0.0, until - seconds_now())); });
  }
  if (pyrt::getattr_opt(master, PYRT_ID(_pdTimer)).get() != timer.get()) return;  // ended meanwhile
  Ref file = pyrt::getattr_opt(master, PYRT_ID(_pdFile));
  pyrt::setattr(master, PYRT_ID(_pdTimer), Py_None);
  pyrt::setattr(master, PYRT_ID(_pdZoru), Py_None);
  pyrt::setattr(master, PYRT_ID(_pdWriter), Py_None);
  pyrt::setattr(master, PYRT_ID(_pdFile), Py_None);
  if (file && file.get() != Py_None && Py_REFCNT(file.get()) == 1) pyrt::call_method(file, PYRT_ID(close));
}

// The registry's entries of `master` (its ports, its active entry, and for good its entry as a
// master), taken only while they are its own, without force: a forced removal disconnects the
// device drivers and waits for the master's callback and lifecycle, which another thread may hold.
// A device driver of the master says disconnected, as its own disconnect would leave it.
void unlist_master(PyObject* master, bool for_good, Ending& e) {
  if (lifecycle::listed(master, true)) {
    Ref ports = pyrt::call_method(support::registry(), PYRT_ID(getPorts), pyrt::getattr(master, PYRT_ID(address)));
    Ref keys = pyrt::check(PySequence_List(ports));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i)
      e.step([&] { lifecycle::drop_port(master, PyList_GET_ITEM(keys.get(), i)); });
    e.step([&] { lifecycle::unlist(master, true, Py_False); });
  }
  if (for_good) e.step([&] { lifecycle::unlist(master, false, Py_False); });
}

}  // namespace

void end_timer(PyObject* owner, PyObject* attr) {
  Ref timer = pyrt::getattr(owner, attr);
  if (timer.get() == Py_None) return;
  Ref error;
  end_timer_loop(timer, error);
  // let go only if no other start put a timer of its own there meanwhile
  if (pyrt::getattr(owner, attr).get() == timer.get()) pyrt::setattr(owner, attr, Py_None);
  if (error) pyrt::raise_object(error);
}

bool add_link_ender(const char* class_name, LinkEnder fn) {
  link_enders().emplace_back(class_name, fn);
  return true;
}

void end_master_now(PyObject* master, bool for_good, Ending& e, double until) {
  e.step([&] { pyrt::setattr(master, PYRT_ID(_connected), Py_False); });
  e.step([&] { end_timer(master, PYRT_ID(_eventTimer)); });
  e.step([&] { end_stream_now(master, e, until); });
  e.step([&] { unlist_master(master, for_good, e); });
  if (LinkEnder end_link = link_ender_of(master)) e.step([&] { end_link(master, e); });
}

void end_cut_short(PyObject* master, bool for_good, const std::function<void(Ending&)>& more) {
  Ending e;
  e.keep_pending();
  end_master_now(master, for_good, e, deadline(kEndWait));
  if (more) more(e);
  e.finish();
  throw pyrt::Error();  // finish() raised what keep_pending() kept
}

Ref own_masters(PyObject* base) {
  Ref masters = pyrt::list();
  Ref reg = support::registry();
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(base));
  auto add = [&](PyObject* list_name, PyObject* check, PyObject* getter) {
    Ref listed = pyrt::call_method(reg, list_name, cls);
    Ref addresses = pyrt::check(PySequence_List(listed));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(addresses.get()); ++i) {
      PyObject* address = PyList_GET_ITEM(addresses.get(), i);
      if (!pyrt::truthy(pyrt::call_method(reg, check, address))) continue;
      Ref m = pyrt::call_method(reg, getter, address);
      if (pyrt::getattr_opt(m, PYRT_ID(baseDrv)).get() != base) continue;
      int known = PySequence_Contains(masters, m);
      if (known < 0) throw pyrt::Error();
      if (!known) pyrt::append(masters, m);
    }
  };
  if (!pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkBaseDriverActive), cls))) return masters;
  add(PYRT_ID(getDriverAddresses), PYRT_ID(checkMasterDriver), PYRT_ID(getMasterDriver));
  add(PYRT_ID(getActiveDriverAddresses), PYRT_ID(checkActiveMasterDriver), PYRT_ID(getActiveMasterDriver));
  return masters;
}

void end_base_now(PyObject* base, Ending& e, double until) {
  transition(base, bit(State::kOpen) | bit(State::kEnding), State::kEnded);
  Ref masters;
  e.step([&] { masters = own_masters(base); });
  if (masters) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i) {
      PyObject* m = PyList_GET_ITEM(masters.get(), i);
      transition(m, bit(State::kOpen) | bit(State::kEnding), State::kEnded);
      end_master_now(m, true, e, until);
    }
  }
  e.step([&] {
    if (!lifecycle::registered_base(base)) return;
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(base));
    pyrt::call_method(support::registry(), PYRT_ID(removeBaseDriver), cls);  // refused while a master of it is left
  });
}

double deadline(double seconds) { return seconds_now() + seconds; }

}  // namespace kestrine::life
