// Wait events: the host waits port by port for one event (code, mode, source, each optional),
// optionally with a command of its own. Every processed event passes the matching step, which
// also parses it.
#include "kestrine/framework/events_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace events;
using master_lock::Guard;

using support::get;

// d.get(key): exact dicts directly, anything else through its own get.
Ref lookup(PyObject* d, PyObject* key) {
  // A dict subclass may override get, so only an exact dict skips the method call. A missing key
  // gives None on both paths.
  if (PyDict_CheckExact(d)) {
    Ref v = pyrt::dict_get(d, key);
    return v ? v : pyrt::none();
  }
  return pyrt::call_method(d, PYRT_ID(get), key);
}

// d.pop(key, None)
Ref pop(PyObject* d, PyObject* key) { return pyrt::call_method(d, PYRT_ID(pop), key, Py_None); }

// Takes the awaited (code, mode, source) out of a wait record. A None record gives an empty Ref,
// not an error.
Ref first_item(pyrt::Borrowed record) {
  if (!pyrt::truthy(record)) return {};
  return pyrt::check(PySequence_GetItem(record, 0));
}

// f(port) for one port, or the list of f(port) for a list of ports (only a list counts as
// several ports).
template <class F>
Ref per_port(PyObject* ports, F&& f) {
  if (!PyList_Check(ports)) {
    Ref r = f(ports);
    return r ? r : pyrt::none();
  }
  // The loop runs over a snapshot, which keeps its items alive and its length fixed even if f runs
  // Python code that changes the caller's list. An empty list gives an empty list.
  Ref copy = pyrt::check(PySequence_List(ports));
  Ref out = pyrt::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
    Ref r = f(PyList_GET_ITEM(copy.get(), i));
    pyrt::append(out, r ? r : pyrt::none());
  }
  return out;
}

Ref register_wait_event(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Guard held(master_lock::thread_lock(self));
  Ref rets = get(self, PYRT_ID(_waitEventRets));
  // Drops the result of an earlier wait on this port, so that getWaitEventRet can't report it as
  // the answer to the new one.
  pop(rets, port);
  Ref cmd = pyrt::truthy(a[5]) ? pyrt::tuple(a[5], a[6]) : pyrt::none();
  Ref awaited = pyrt::tuple(a[2], a[3], a[4]);
  // The other methods read this record by position: 0 is the awaited triple, 1 the (command, args)
  // pair or None, 2 the object that may replace the connected device when the event is parsed. A
  // triple of three Nones is still a non-empty tuple, so it tests true and matches whichever event
  // comes next.
  Ref record = pyrt::tuple(awaited, cmd, a[7]);
  Ref waits = get(self, PYRT_ID(_waitEvents));
  // One wait per port: registering again replaces the previous record, command included.
  pyrt::setitem(waits, port, record);
  return {};
}

// Takes no lock itself; getWaitEvent holds the thread lock around the call.
Ref get_wait_event_(Args& a) {
  Ref waits = get(a.self(), PYRT_ID(_waitEvents));
  return first_item(lookup(waits, a[1]));
}

// The whole record goes, though only its triple is returned, so a later execWaitEventCommand finds
// no command for this port.
Ref pop_wait_event_(Args& a) {
  Ref waits = get(a.self(), PYRT_ID(_waitEvents));
  return first_item(pop(waits, a[1]));
}

// A waited-for value matches when it is None or equals the event's.
bool matches(pyrt::Borrowed wanted, pyrt::Borrowed actual) { return wanted.p == Py_None || pyrt::equal(wanted, actual); }

Ref process_wait_event(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* drvev = a[2];
  pyrt::call_method(self, PYRT_ID(_checkLock));
  Ref address = get(self, PYRT_ID(address));
  Ref key = pyrt::tuple(address, port);
  // The default for parsing; a matching record may override it below.
  Ref zoru = pyrt::call_method(registry(), PYRT_ID(getConnectedDev), key);
  Ref waits = get(self, PYRT_ID(_waitEvents));
  Ref record = lookup(waits, port);
  if (pyrt::truthy(record)) {
    Ref awaited = pyrt::check(PySequence_GetItem(record, 0));
    if (pyrt::truthy(awaited)) {
      Ref code = pyrt::check(PySequence_GetItem(awaited, 0));
      Ref mode = pyrt::check(PySequence_GetItem(awaited, 1));
      Ref source = pyrt::check(PySequence_GetItem(awaited, 2));
      auto ev = [&](Py_ssize_t i) { return pyrt::check(PySequence_GetItem(drvev, i)); };
      // Item 1 of the event is not compared. For example, a wait for (5, None, 2) accepts an event
      // (5, x, 1, 2) whatever x is, but not (5, x, 1, 3).
      if (matches(code, ev(0)) && matches(mode, ev(2)) && matches(source, ev(3))) {
        Ref own = pyrt::check(PySequence_GetItem(record, 2));
        if (pyrt::truthy(own)) zoru = own;
        Ref parsed = pyrt::call_method(self, PYRT_ID(_parseEvent), drvev, zoru);
        Ref event, description;
        unpack2(parsed, event, description);
        Ref result = pyrt::tuple(event, description);
        // A wait is served once. It is removed only after the parsing succeeded, so an exception
        // from _parseEvent leaves it registered.
        pop(waits, port);
        Ref rets = get(self, PYRT_ID(_waitEventRets));
        pyrt::setitem(rets, port, result);
        return result;
      }
    }
  }
  // No wait, or one that doesn't match: the event is parsed all the same, while the wait stays and
  // no result is stored.
  Ref parsed = pyrt::call_method(self, PYRT_ID(_parseEvent), drvev, zoru);
  Ref event, description;
  unpack2(parsed, event, description);
  return pyrt::tuple(event, description);
}

Ref get_wait_event(Args& a) {
  PyObject* self = a.self();
  PyObject* ports = a[1];
  if (!pyrt::truthy(get(self, PYRT_ID(_eventTimer)))) {
    // No timer serves the waits: read one event for each waiting port now.
    Ref check = PyList_Check(ports) ? pyrt::check(PySequence_List(ports)) : pyrt::check(PyList_New(0));
    if (!PyList_Check(ports)) pyrt::append(check, ports);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(check.get()); ++i) {
      Ref port = Ref::borrow(PyList_GET_ITEM(check.get(), i));
      Ref waits = get(self, PYRT_ID(_waitEvents));
      if (!pyrt::truthy(lookup(waits, port))) continue;
      // Reading and logging happen outside the guard below, which covers only the matching and
      // parsing.
      Ref res = pyrt::call_method(self, PYRT_ID(readEvent), port);
      Ref evport, drvev;
      unpack2(res, evport, drvev);
      if (!pyrt::truthy(drvev)) continue;
      Ref event, description;
      {
        Guard held(master_lock::thread_lock(self));
        // Matching uses the port that readEvent returned, not the one it was asked for.
        Ref parsed = pyrt::call_method(self, PYRT_ID(_processWaitEvent), evport, drvev);
        unpack2(parsed, event, description);
      }
      pyrt::call_method(self, PYRT_ID(logEvent), evport, event, description);
    }
  }
  Guard held(master_lock::thread_lock(self));
  // A matched wait has been popped by now, so its port gives None; a triple means that the wait is
  // still pending.
  return per_port(ports, [&](PyObject* port) { return pyrt::call_method(self, PYRT_ID(_getWaitEvent), port); });
}

Ref pop_wait_event(Args& a) {
  PyObject* self = a.self();
  Guard held(master_lock::thread_lock(self));
  return per_port(a[1], [&](PyObject* port) { return pyrt::call_method(self, PYRT_ID(_popWaitEvent), port); });
}

Ref get_wait_event_ret(Args& a) {
  PyObject* self = a.self();
  Guard held(master_lock::thread_lock(self));
  Ref rets = get(self, PYRT_ID(_waitEventRets));
  // Reading leaves the result in place, so repeated calls return it until the port is registered
  // again.
  return per_port(a[1], [&](PyObject* port) { return lookup(rets, port); });
}

Ref exec_wait_event_command(Args& a) {
  PyObject* self = a.self();
  bool executed = false;
  Ref results = pyrt::check(PyList_New(0));
  // Unlike the calls above, this one always iterates its argument, so a single port has to come
  // inside an iterable.
  Ref it = pyrt::check(PyObject_GetIter(a[1]));
  while (Ref port = Ref::steal(PyIter_Next(it))) {
    Ref record;
    {
      Guard held(master_lock::thread_lock(self));
      Ref waits = get(self, PYRT_ID(_waitEvents));
      // The record keeps its own reference, so the command can still run after the lock is
      // released, even if the wait is popped meanwhile.
      record = lookup(waits, port);
    }
    Ref ret = pyrt::none();
    if (pyrt::truthy(record)) {
      Ref cmd = pyrt::check(PySequence_GetItem(record, 1));
      if (pyrt::truthy(cmd)) {
        executed = true;
        Ref command, args;
        unpack2(cmd, command, args);
        Ref argt = pyrt::check(PySequence_Tuple(args));
        // without the lock: the command may use this master
        ret = pyrt::call_args(command, argt);
      }
    }
    // One entry per port, in order, with None where there was no command. For ports [1, 2] with a
    // command only on 2 that returns 7, the caller gets (True, [None, 7]).
    pyrt::append(results, ret);
  }
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) throw pyrt::Error();
  return pyrt::tuple(pyrt::boolean(executed), results);
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi.registerWaitEvent", register_wait_event},
    {"DavaVodoriDadizi.getWaitEvent", get_wait_event},
    {"DavaVodoriDadizi.popWaitEvent", pop_wait_event},
    {"DavaVodoriDadizi.getWaitEventRet", get_wait_event_ret},
    {"DavaVodoriDadizi.execWaitEventCommand", exec_wait_event_command},
    {"DavaVodoriDadizi._getWaitEvent", get_wait_event_},
    {"DavaVodoriDadizi._popWaitEvent", pop_wait_event_},
    {"DavaVodoriDadizi._processWaitEvent", process_wait_event},
};

}  // namespace
}  // namespace kestrine
