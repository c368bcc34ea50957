// Process data streaming of the simulated master: a generator timer reads the streamed port at
// the sample period into a FIFO queue, from which the stream machinery takes the samples as it
// takes those of a real master.
#include "kestrine/framework/life.hpp"
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

// How long a stop waits for a tick still running before it queues the end marker. Bounded, so a
// tick that hangs (or waits for a lock the stopping thread holds) cannot stop the caller for good.
constexpr double kTickJoinSeconds = 2.0;

Ref stream_spec(Args&) {
  Ref one = small_int(1), ten = small_int(10), max = small_int(2550), timed = pyrt::floating(0.5);
  return pyrt::tuple(one, ten, max, timed);
}

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
Ref stream_start(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* sample_ms = a[2];
  Ref zero = small_int(0);
  if (!compare(sample_ms, zero, Py_GT)) return pyrt::tuple(small_int(1), zero);
  if (pyrt::getattr(self, PYRT_ID(_pdStreamTimer)).get() != Py_None) return pyrt::tuple(small_int(2), zero);

  Ref spec = as_list(pyrt::call_method(self, PYRT_ID(getStreamingSpec)));
  if (PyList_GET_SIZE(spec.get()) != 4)
    pyrt::raise(PyExc_ValueError, "streaming spec must hold 4 values, not %zd", PyList_GET_SIZE(spec.get()));
  Ref checked = pyrt::call_method(self, PYRT_ID(_checkStreamSetup), sample_ms, PyList_GET_ITEM(spec.get(), 0),
                                  PyList_GET_ITEM(spec.get(), 1), PyList_GET_ITEM(spec.get(), 2),
                                  PyList_GET_ITEM(spec.get(), 3), a[3]);
  Ref parts = as_list(checked);
  if (PyList_GET_SIZE(parts.get()) != 3)
    pyrt::raise(PyExc_ValueError, "sample time check must give 3 values, not %zd", PyList_GET_SIZE(parts.get()));
  PyObject* dt = PyList_GET_ITEM(parts.get(), 0);
  PyObject* unit = PyList_GET_ITEM(parts.get(), 1);
  Ref true_ms = pyrt::check(PyNumber_Multiply(dt, unit));
  if (pyrt::truthy(PyList_GET_ITEM(parts.get(), 2))) return pyrt::tuple(small_int(-1), true_ms);

  // The timer is made before anything changes, so a failure here leaves the master idle.
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  Ref name = pyrt::check(PyUnicode_FromFormat("StreamPD (Sim: %S port %S)", address.get(), port));
  Ref thousand = small_int(1000);
  Ref interval = pyrt::check(PyNumber_TrueDivide(dt, thousand));
  Ref tick = pyrt::getattr(self, PYRT_ID(_pdGenStreamTimerCallback));
  Ref logger = host_logger();
  Ref timer = pyrt::call(marrowby("RepeatTimer"), name, interval, tick, logger ? logger : pyrt::none());
  // a C-level queue: a Ctrl-C in a put or get cannot leave a lock of it taken, as it can with
  // queue.Queue's Python-level `with` blocks (the next put or get would wait for good)
  Ref samples = pyrt::call(pyrt::getattr(SIM_GLOBAL(queue), PYRT_ID(SimpleQueue)));

  pyrt::setattr(self, PYRT_ID(_pdPort), port);
  pyrt::setattr(self, PYRT_ID(_pdStreamData), samples);
  try {
    support::start_timer(self, PYRT_ID(_pdStreamTimer), timer);
  } catch (pyrt::Error&) {
    // A generator whose loop may still run keeps its port, for the stop that ends it.
    ErrorStash pending;
    Ref left = Ref::steal(PyObject_GetAttr(self, PYRT_ID(_pdStreamTimer)));
    if (left.get() == Py_None) PyObject_SetAttr(self, PYRT_ID(_pdPort), Py_None);
    PyErr_Clear();
    pending.rethrow();
  }
  return pyrt::tuple(zero, true_ms);
}

// The generator's tick: one sample of the streamed port into the queue. An error ends the
// generator (logged: nobody else would see it); the stop command still queues the end marker.
Ref stream_tick(Args& a) {
  PyObject* self = a.self();
  try {
    Ref port = pyrt::getattr(self, PYRT_ID(_pdPort));
    Ref samples = pyrt::getattr(self, PYRT_ID(_pdStreamData));
    if (port.get() == Py_None || samples.get() == Py_None) return {};  // stopped meanwhile
    Ref sample = pyrt::call_method(self, PYRT_ID(readProcessData), port, Py_None);
    // The stop may have come meanwhile (on this very thread, from inside the read, or after its
    // bounded wait for this tick): a sample read for a stream that ended is dropped.
    pyrt::LockGuard held(pyrt::getattr(self, PYRT_ID(_pdStreamLock)));
    if (pyrt::getattr(self, PYRT_ID(_pdStreamTimer)).get() != Py_None &&
        pyrt::getattr(self, PYRT_ID(_pdStreamData)).get() == samples.get())
      pyrt::call_method(samples, PYRT_ID(put), sample);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    Ref type, value, tb;
    {
      PyObject *t, *v, *b;
      PyErr_Fetch(&t, &v, &b);
      PyErr_NormalizeException(&t, &v, &b);
      type = Ref::steal(t);
      value = Ref::steal(v);
      tb = Ref::steal(b);
    }
    Ref timer = pyrt::getattr(self, PYRT_ID(_pdStreamTimer));
    if (timer.get() != Py_None) pyrt::call_method(timer, PYRT_ID(cancel));
    Ref logger = timer.get() != Py_None ? pyrt::getattr_opt(timer, PYRT_ID(_logger)) : Ref();
    if (!logger || logger.get() == Py_None) logger = host_logger();
    if (logger && logger.get() != Py_None) {
      Ref name = timer.get() != Py_None ? pyrt::getattr(timer, PYRT_ID(name)) : pyrt::str("StreamPD");
      Ref msg = pyrt::str("%s: process data generator stopped: %s");
      Ref what = value ? pyrt::check(PyUnicode_FromFormat("%s: %S", pyrt::type_name(value.get()), value.get()))
                       : pyrt::str("unknown error");
      pyrt::call_method(logger, PYRT_ID(error), msg, name, what);
    }
  }
  return {};
}

Ref stream_has_data(Args& a) {
  Ref samples = pyrt::getattr(a.self(), PYRT_ID(_pdStreamData));
  const bool empty = pyrt::truthy(pyrt::call_method(samples, PYRT_ID(empty)));
  return pyrt::tuple(pyrt::boolean(!empty), Py_None);
}

Ref stream_parse(Args& a) {
  Ref samples = pyrt::getattr(a.self(), PYRT_ID(_pdStreamData));
  return pyrt::call_method(samples, PYRT_ID(get_nowait));
}

// streamProcessDataStopCmd(self): no further tick, the running one finished (unless this is the
// generator's own thread), then the end marker: no sample lands behind it.
Ref stream_stop(Args& a) {
  PyObject* self = a.self();
  Ref timer = pyrt::getattr(self, PYRT_ID(_pdStreamTimer));
  if (timer.get() == Py_None) return {};
  // After an interrupt the stream ends at once, without waiting for a running tick.
  Ref interrupted;
  support::end_timer_loop(timer, interrupted);
  Ref ident = pyrt::getattr(timer, PYRT_ID(ident));
  Ref current = pyrt::call_method(SIM_GLOBAL(threading), PYRT_ID(get_ident));
  if (!interrupted && ident.get() != Py_None && !compare(ident, current, Py_EQ)) {
    try {
      support::wait_thread_end(timer, kTickJoinSeconds);
    }
    catch (pyrt::Error&) {
      // its loop is told to end: the stream ends below all the same, and the error is raised then
      interrupted = support::take_error();
    }
  }
  support::untrack_thread(timer, interrupted);
  {
    pyrt::LockGuard held(pyrt::getattr(self, PYRT_ID(_pdStreamLock)));
    Ref samples = pyrt::getattr(self, PYRT_ID(_pdStreamData));
    pyrt::call_method(samples, PYRT_ID(put), Py_None);
    pyrt::setattr(self, PYRT_ID(_pdStreamTimer), Py_None);
    pyrt::setattr(self, PYRT_ID(_pdPort), Py_None);
  }
  if (interrupted) pyrt::raise_object(interrupted);
  return {};
}

// The generator of a master whose ending was cut short ends with it: it is no stream the framework
// knows, and nothing else would ever stop its thread.
void end_generator_now(PyObject* self, life::Ending& e) {
  e.step([&] { life::end_timer(self, PYRT_ID(_pdStreamTimer)); });
  e.step([&] {
    pyrt::LockGuard held(pyrt::getattr(self, PYRT_ID(_pdStreamLock)));
    if (pyrt::getattr(self, PYRT_ID(_pdStreamTimer)).get() == Py_None) pyrt::setattr(self, PYRT_ID(_pdPort), Py_None);
  });
}

[[maybe_unused]] const bool kLinkEnderRegistered = life::add_link_ender("SimMasterCore", end_generator_now);

KESTRINE_BODIES = {
    {"SimMasterCore.getStreamingSpec", stream_spec},
    {"SimMasterCore.streamProcessDataStartCmd", master_body<stream_start>},
    {"SimMasterCore._pdGenStreamTimerCallback", master_body<stream_tick>},
    {"SimMasterCore._hasData", master_body<stream_has_data>},
    {"SimMasterCore.parseStreamProcessDataCmd", master_body<stream_parse>},
    {"SimMasterCore.streamProcessDataStopCmd", master_body<stream_stop>},
};

}  // namespace
}  // namespace kestrine::sim
