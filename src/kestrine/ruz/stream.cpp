// Process data streaming of a RUZ master: the limits of hardware streaming, its start (or the choice
// of timed sampling instead), and the reading of one sample telegram.
#include <optional>

#include "kestrine/framework/fork.hpp"
#include "kestrine/framework/master_lock.hpp"
#include "kestrine/framework/streams_support.hpp"
#include "kestrine/ruz/ruz_support.hpp"
#include "wire/ruz_pd.hpp"

namespace kestrine::ruz {
namespace {

namespace wr = wire::ruz;

bool is_ethernet(PyObject* self) { return pyrt::is_instance(self, g_module->global(PYRT_ID(RuzIpMasterDriver))); }

bool on_windows() {
  Ref system = pyrt::call_method(global("platform"), PYRT_ID(system));
  Ref win = pyrt::str("Windows");
  return pyrt::equal(system, win);
}

// getStreamingSpec(self) -> (minDt, scale, maxDt, minDtTimedMs)
Ref get_streaming_spec(Args& a) {
  const bool eth = is_ethernet(a.self());
  const bool win = on_windows();
  Ref minDt = pyrt::integer(eth ? 5 : 10), scale = pyrt::integer(eth ? 10 : 1), maxDt = pyrt::integer(255);
  Ref timed = pyrt::floating(win ? 50.0 : (eth ? 10.0 : 0.5));
  return pyrt::tuple(minDt, scale, maxDt, timed);
}

Ref times(PyObject* a, PyObject* b) { return pyrt::check(PyNumber_Multiply(a, b)); }

// An Ethernet start that failed once its telegram may have gone out (an interrupt while the
// confirmation was awaited, a lost or late confirmation): the master may stream all the same. It is
// told to stop that port, and what its queue holds is dropped; samples still under way land in the
// fresh queue, which the next start clears again. (Without a queue they would count as an
// unexpected stream, whose stop after the next start's answer would end that start's stream.)
// The start's own error is kept.
void undo_ethernet_start(PyObject* self, PyObject* port) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
    Ref address = pyrt::getattr(self, PYRT_ID(address));
    try {
      pyrt::call_method(base, PYRT_ID(_streamProcessDataStopCmd), address, port);
    } catch (pyrt::Error&) {
      PyErr_Clear();  // a closed socket, say: the queue goes all the same
    }
    pyrt::call_method(self, PYRT_ID(clearStreamBuffer));
  } catch (pyrt::Error&) {
    PyErr_Clear();
  }
  PyErr_Restore(t, v, tb);
}

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
Ref stream_start(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* sample = a[2];
  PyObject* timedSampling = a[3];
  const bool eth = is_ethernet(self);
  // The caller holds the master's lock, under which the master's disconnect marks it
  // disconnected: a start and a disconnect are ordered, and a master that is not connected
  // streams nothing (an Ethernet master's stream queue is gone, a USB master's port is closed),
  // neither from the master nor on the driver's own timer.
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected))))
    pyrt::raise_object(pyrt::call(mcore::util(PYRT_ID(MasterNotConnectedException))));
  Ref spec = pyrt::call_method(self, PYRT_ID(getStreamingSpec));
  Ref minDt = pyrt::check(PySequence_GetItem(spec, 0));
  Ref scale = pyrt::check(PySequence_GetItem(spec, 1));
  Ref maxDt = pyrt::check(PySequence_GetItem(spec, 2));
  Ref minTimed = pyrt::check(PySequence_GetItem(spec, 3));
  auto setup = [&](PyObject* timed) {
    Ref r = pyrt::call_method(self, PYRT_ID(_checkStreamSetup), sample, scale.get(), minDt.get(), maxDt.get(),
                              minTimed.get(), timed);
    return unpack3(r);
  };
  Three s = setup(timedSampling);
  pyrt::call_method(self, PYRT_ID(clearStreamBuffer));
  Ref minusOne = pyrt::integer(-1);
  if (pyrt::truthy(s.c)) return pyrt::tuple(minusOne, times(s.a, s.b));

  const auto req = wr::streamStart(byte_field(port, "port"), byte_field(s.a, "sample time byte"));
  std::string text = wr::hex(req);
  text[7] = 'e';  // the head is written "0900021e"
  Ref t = pyrt::str(text);
  Ref stat = port_stat(self, port);
  // The caller holds the master's own lock. Where the transport's lock is another one (the shared
  // socket of Ethernet masters), this exchange takes it, after the master's, as every exchange
  // started under the master's lock does.
  Ref own = pyrt::getattr(self, PYRT_ID(_threadLock));
  Ref comm = pyrt::getattr(self, PYRT_ID(_commThreadLock));
  Ref res;
  {
    std::optional<master_lock::Guard> hold;
    if (comm.get() != own.get()) hold.emplace(comm);
    try {
      res = call_kw(self, PYRT_ID(_processRUZ), {t.get(), stat.get()}, {{PYRT_ID(retPort), Py_True}, {PYRT_ID(noLock), Py_True}});
    } catch (pyrt::Error&) {
      if (eth) undo_ethernet_start(self, port);
      throw;
    }
    // Samples queued while the confirmation was awaited were sent before the master took this
    // start (a stream it had not stopped): none of them belongs to this stream. The lock is still
    // held, so nothing has been read since the confirmation.
    if (eth) pyrt::call_method(self, PYRT_ID(clearStreamBuffer));
  }
  Three r = unpack3(res);
  ByteInput p(r.a, true);
  if (p.size() == 0) raise_answer_check(self, "Invalid data length");
  if (timedSampling == Py_None && p[0] != 0) {
    // the master refused: sample on our own timer instead
    Three f = setup(Py_True);
    Ref logger = host_logger();
    Ref address = pyrt::getattr(self, PYRT_ID(address));
    log(logger, PYRT_ID(info), "%s: PD streaming failed, switch to timed sampling", address);
    return pyrt::tuple(minusOne, times(f.a, f.b));
  }
  Ref dt = p.size() >= 2 ? pyrt::integer(p[1]) : s.a;
  Ref code = pyrt::integer(p[0]);
  return pyrt::tuple(code, times(dt, s.b));
}

[[noreturn]] void stream_failure(PyObject* self, View t) {
  const std::string spaced = hex_delim(t, ' ');
  Ref text = pyrt::check(PyUnicode_FromFormat("Failed reading stream data: %s", spaced.c_str()));
  raise_answer_check(self, text);
}

// The next stream telegram: from the stream buffer, or read from the link when it is empty.
Ref next_telegram(PyObject* self) {
  Ref buf = pyrt::call_method(self, PYRT_ID(getStreamBuffer));
  if (!pyrt::truthy(pyrt::call_method(buf, PYRT_ID(empty)))) return pyrt::call_method(buf, PYRT_ID(get_nowait));
  Ref pdPort = pyrt::getattr(self, PYRT_ID(_pdPort));
  Ref stat = port_stat(self, pdPort);
  // a transport shared with other masters is read only under its lock
  std::optional<master_lock::Guard> hold;
  if (is_ethernet(self)) {
    Ref comm = pyrt::getattr(self, PYRT_ID(_commThreadLock));
    if (!master_lock::held_by_this_thread(comm)) hold.emplace(comm);
  }
  return call_kw(self, PYRT_ID(_recvRUZ), {stat.get()}, {{PYRT_ID(readStream), Py_True}});
}

// One sample telegram's process data, as a PD-in answer carries it.
Ref decode_sample(PyObject* self, PyObject* data, bool eth) {
  Ref conf = pyrt::integer(wr::code::kStreamSample);
  // called once per sample: the keyword names are made once
  static pyrt::Cache kwnames;
  PyObject* names = kwnames.get([] { return pyrt::tuple(PYRT_ID(retPort)); });
  PyObject* args[] = {self, data, conf.get(), Py_True};
  pyrt::check_args(args, 4);
  Ref res = pyrt::check(PyObject_VectorcallMethod(PYRT_ID(_processRUZmsg), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
  Three r = unpack3(res);
  ByteInput t(data, true);
  if (r.a.get() == Py_None || r.c.get() == Py_None) stream_failure(self, t.view());
  ByteInput payload(r.a);
  const auto blk = wr::splitSample(payload.view(), eth ? wr::SampleLayout::Ethernet : wr::SampleLayout::Usb);
  if (!blk) stream_failure(self, t.view());
  // the PD-in with its status byte, as a PD-in answer carries them
  Ref pd = to_bytes(payload.view().subspan(blk->offset, blk->size + 1));
  static PyObject* const pd_in_code = pyrt::intern("0A");  // the code of a PD-in answer
  return pyrt::call_method(self, PYRT_ID(_processPdIn), pd.get(), r.c.get(), pd_in_code);
}

// A sample dropped in the final drain of a stop: counted, logged, and the drain goes on.
void log_dropped(PyObject* self) {
  Ref error = support::take_exception();
  streams::sample_dropped(self, support::describe(error));
}

// parseStreamProcessDataCmd(self, data, finish)
Ref parse_stream(Args& a) {
  PyObject* self = a.self();
  const bool finish = pyrt::truthy(a[2]);
  const bool eth = is_ethernet(self);
  Ref data = Ref::borrow(a[1]);
  // what the link raises for a telegram it could not cut whole (a wrong length field)
  const Ref broken = finish ? mcore::util(PYRT_ID(DriverException)) : Ref();
  for (;;) {
    if (!data || data.get() == Py_None || !pyrt::truthy(data)) {
      try {
        data = next_telegram(self);
        // a sample the link holds until the next bytes judge it: nothing to read yet
        if (data.get() == Py_None && !finish) return data;
      } catch (pyrt::Error&) {
        // such a telegram does not end the drain either; a time-out or a port error does, and so
        // does the refusal of a master this process inherited at a fork (every read is refused)
        if (!finish || PyErr_Occurred() != broken.get() || !pyrt::ordinary_error_pending() || fork::inherited(self))
          throw;
        log_dropped(self);
        continue;
      }
    }
    if (finish) {
      ByteInput t(data, true);
      if (t.size() >= 4 && t[2] == wr::kFrame && t[3] != wr::code::kStreamSample) {
        // the answer to the stop telegram ends the drain
        Ref conf = pyrt::integer(eth ? wr::code::kStreamStart : wr::code::kStreamStopUsb);
        call_kw(self, PYRT_ID(_processRUZmsg), {data.get(), conf.get()}, {{PYRT_ID(retPort), Py_True}});
        return {};
      }
    }
    if (!finish) return decode_sample(self, data, eth);
    // The final drain of a stop: one broken sample must not fail the stop and keep the table
    // from its caller. It is logged and the drain goes on with the next telegram.
    try {
      return decode_sample(self, data, eth);
    } catch (pyrt::Error&) {
      if (!pyrt::ordinary_error_pending()) throw;
      log_dropped(self);
      data = Ref();
    }
  }
}

KESTRINE_BODIES = {
    {"RuzMasterDriver.getStreamingSpec", get_streaming_spec},
    {"RuzMasterDriver.streamProcessDataStartCmd", stream_start},
    {"RuzMasterDriver.parseStreamProcessDataCmd", parse_stream},
};

}  // namespace
}  // namespace kestrine::ruz
