// Taking the samples of a process data stream: the stream table and file made at start, the
// reader that appends the waiting samples to both, and the tick of the stream timer.
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>

#include "kestrine/framework/fork.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/framework/master_lock.hpp"
#include "kestrine/framework/streams_support.hpp"

#include <datetime.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrine::streams {
namespace {

// The time cell of a stream file line: datetime.strftime(format), which costs about half of a
// sample's work. Formats made only of the numeric directives %Y %m %d %H %M %S %f %y and %% are
// laid out here, from the fields of an exact datetime; any other format, value or year outside
// 1000..9999 goes to strftime.
class TimeFormat {
 public:
  explicit TimeFormat(PyObject* fmt) : fmt_(Ref::borrow(fmt)) {
    if (!PyDateTimeAPI) {
      PyDateTime_IMPORT;
      if (!PyDateTimeAPI) throw pyrt::Error();
    }
    if (!PyUnicode_CheckExact(fmt) || !PyUnicode_IS_ASCII(fmt)) return;
    std::string_view text = pyrt::utf8(fmt_);
    Py_ssize_t extra = 0;  // the directives' fields against the directives' own two characters
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') return;
      if (text[i] != '%') continue;
      extra -= 2;
      if (++i == text.size()) return;
      switch (text[i]) {
        case 'Y': extra += 4; break;
        case 'f': extra += 6; break;
        case 'm': case 'd': case 'H': case 'M': case 'S': case 'y': extra += 2; break;
        case '%': extra += 1; break;
        default:
          return;
      }
    }
    text_ = std::string(text);
    length_ = static_cast<Py_ssize_t>(text.size()) + extra;
    fast_ = true;
  }

  Ref format(const Ref& t) const {
    if (!fast_ || !PyDateTime_CheckExact(t.get())) return strftime(t);
    const int year = PyDateTime_GET_YEAR(t.get());
    if (year < 1000 || year > 9999) return strftime(t);
    // the text's length is known from the format: it is laid out in place, in an ASCII string
    Ref s = pyrt::check(PyUnicode_New(length_, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(s.get());
    auto two = [&out](int v) {
      *out++ = static_cast<Py_UCS1>('0' + v / 10);
      *out++ = static_cast<Py_UCS1>('0' + v % 10);
    };
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] != '%') {
        *out++ = static_cast<Py_UCS1>(text_[i]);
        continue;
      }
      switch (text_[++i]) {
        case 'Y': two(year / 100); two(year % 100); break;
        case 'y': two(year % 100); break;
        case 'm': two(PyDateTime_GET_MONTH(t.get())); break;
        case 'd': two(PyDateTime_GET_DAY(t.get())); break;
        case 'H': two(PyDateTime_DATE_GET_HOUR(t.get())); break;
        case 'M': two(PyDateTime_DATE_GET_MINUTE(t.get())); break;
        case 'S': two(PyDateTime_DATE_GET_SECOND(t.get())); break;
        case 'f': {
          const int us = PyDateTime_DATE_GET_MICROSECOND(t.get());
          two(us / 10000); two(us / 100 % 100); two(us % 100);
          break;
        }
        default: *out++ = '%'; break;
      }
    }
    return s;
  }

 private:
  Ref strftime(const Ref& t) const { return pyrt::call_method(t, PYRT_ID(strftime), fmt_); }
  Ref fmt_;
  std::string text_;
  Py_ssize_t length_ = 0;
  bool fast_ = false;
};

Ref text_item(PyObject* mapping, const char* key) {
  Ref k = pyrt::str(key);
  return pyrt::getitem(mapping, k);
}

// The table header: "time", then "name (type)" per PD-in item of the device, or "PD (hex)".
Ref stream_header(PyObject* zoru) {
  Ref header = pyrt::list();
  Ref time = pyrt::str("time");
  pyrt::append(header, time);
  if (!zoru) {
    Ref raw = pyrt::str("PD (hex)");
    pyrt::append(header, raw);
    return header;
  }
  Ref sel = pyrt::call_method(zoru, PYRT_ID(getProcessDataSelection));
  if (!pyrt::truthy(sel)) {
    pyrt::call_method(zoru, PYRT_ID(selectProcessData));
    sel = pyrt::call_method(zoru, PYRT_ID(getProcessDataSelection));
  }
  Ref in = pyrt::str("in");
  Ref pdef = pyrt::call_method(zoru, PYRT_ID(_getProcessDataInfoEx), sel, in);
  if (!pyrt::truthy(pdef)) raise_util(PYRT_ID(DeruvozaException), PYRT_TEXT("No process data in definition available"));
  Ref type = text_item(pdef, "type");
  Ref record_type = pyrt::str("RecordT");
  if (pyrt::equal(type, record_type)) {
    Ref record = text_item(pdef, "record");
    Ref items = pyrt::call_method(record, PYRT_ID(items));
    Ref it = pyrt::check(PyObject_GetIter(items));
    while (PyObject* raw = PyIter_Next(it)) {
      Ref item = Ref::steal(raw);
      auto [key, value] = unpack2(item);
      Ref item_type = text_item(value, "type");
      Ref entry = pyrt::check(PyUnicode_FromFormat("%S (%S)", key.get(), item_type.get()));
      pyrt::append(header, entry);
    }
    if (PyErr_Occurred()) throw pyrt::Error();
  } else {
    Ref name = text_item(pdef, "name");
    Ref entry = pyrt::check(PyUnicode_FromFormat("%S (%S)", name.get(), type.get()));
    pyrt::append(header, entry);
  }
  return header;
}

// _preparePdStream(self, filename, zoru, format, append=False)
Ref preparePdStream(Args& a) {
  PyObject* self = a[0];
  PyObject* filename = a[1];
  PyObject* format = a[3];
  Ref timer = get(self, PYRT_ID(_pdTimer));
  if (pyrt::truthy(timer)) raise_util(PYRT_ID(DeruvozaException), PYRT_TEXT("Process data streaming already running"));
  check_stream_file_name(filename);
  Ref header = stream_header(pyrt::truthy(a[2]) ? a[2] : nullptr);
  Ref table = pyrt::call(util(PYRT_ID(ProcessDataStreamTable)), header);
  set(self, PYRT_ID(_pdTable), table);
  Ref interrupted;
  if (pyrt::truthy(filename)) {
    const bool append = pyrt::truthy(a[4]);
    Ref existing = open_existing_stream_file(filename, append);
    bool to_commit = false;
    try {
      to_commit = open_stream_file(self, filename, append, existing);
    }
    catch (std::exception&) {
      Ref error = caught();
      if (existing) close_quietly(existing);
      rethrow(error);
    }
    if (to_commit) {
      try {
        interrupted = commit_stream_file(self, filename, append);
      }
      catch (std::exception&) {
        Ref error = caught();
        Ref file = get(self, PYRT_ID(_pdFile));
        set(self, PYRT_ID(_pdFile), Py_None);
        set(self, PYRT_ID(_pdWriter), Py_None);
        close_quietly(file);
        rethrow(error);
      }
    }
  }
  set(self, PYRT_ID(_pdTimeFormat), format);
  if (interrupted) rethrow(interrupted);
  return {};
}

// readProcessData(port, stat, noLock=True) on the master.
Ref read_one(PyObject* self, PyObject* port, PyObject* stat) {
  static pyrt::Cache kwnames;
  PyObject* names = kwnames.get([] { return pyrt::tuple(PYRT_ID(noLock)); });
  PyObject* args[] = {self, port, stat, Py_True};
  return pyrt::check(PyObject_VectorcallMethod(PYRT_ID(readProcessData), args,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

// The values of a decoded sample: its dict values in order, or the sample itself.
Ref sample_values(PyObject* v) {
  if (PyDict_CheckExact(v)) return pyrt::check(PyDict_Values(v));
  Ref values = pyrt::call_method(v, PYRT_ID(values));
  return pyrt::check(PySequence_List(values));
}

// [head, *values] as a new list.
Ref row_of(PyObject* head, PyObject* values) {
  Py_ssize_t n = PyList_GET_SIZE(values);
  Ref row = pyrt::check(PyList_New(n + 1));
  Py_INCREF(head);
  PyList_SET_ITEM(row.get(), 0, head);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(values, i);
    Py_INCREF(item);
    PyList_SET_ITEM(row.get(), i + 1, item);
  }
  return row;
}

Ref pair_list(PyObject* a, PyObject* b) {
  Ref row = pyrt::check(PyList_New(2));
  Py_INCREF(a);
  PyList_SET_ITEM(row.get(), 0, a);
  Py_INCREF(b);
  PyList_SET_ITEM(row.get(), 1, b);
  return row;
}

// Removes the row just added: its line could not be written.
void take_back_last_row(PyObject* table) {
  Ref last = pyrt::integer(-1);
  pyrt::call_method(table, PYRT_ID(del_row), last);
}

// A sample that the master kind or the host's decoder refused with `error`.
void warn_dropped_sample(PyObject* self, const Ref& error) { sample_dropped(self, error_text(error)); }

// Whether `error` is what a master kind raises for a sample telegram it cannot read: a plain
// DriverException, none of its subclasses (a master not connected, a master's malfunction).
bool is_broken_sample(const Ref& error) {
  return reinterpret_cast<PyObject*>(Py_TYPE(error.get())) == util(PYRT_ID(DriverException)).get();
}

// The masters whose stream tick holds their communication lock for the one read of the stream it
// calls next (stream_tick): that read takes no turn of its own. Only the tick's thread holds the
// lock while its master is listed, and the first read of the master on that thread uses the grant
// up: a call nested in that read (the host's decoder's), or a signal handler's call inside a
// request of the main thread that holds the lock, asks for the lock as every other call does, and
// is refused. Read and changed with the GIL held.
struct TickRead {
  PyObject* master;
  bool used;
};
std::vector<TickRead>& tick_reads() {
  static auto* const v = new std::vector<TickRead>();
  return *v;
}

class TickGrant {
 public:
  explicit TickGrant(PyObject* master) : master_(master) { tick_reads().push_back({master, false}); }
  ~TickGrant() {
    if (pyrt::ended_at_exit()) return;  // no GIL: the list is not ours to touch
    auto& v = tick_reads();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->master == master_) {
        v.erase(it);
        return;
      }
  }
  TickGrant(const TickGrant&) = delete;
  TickGrant& operator=(const TickGrant&) = delete;

 private:
  PyObject* master_;
};

// Whether this read is the one a tick holding `shared` granted for `master` (used up here).
bool takes_tick_grant(PyObject* master, const Ref& shared) {
  if (!master_lock::held_by_this_thread(shared)) return false;
  for (TickRead& t : tick_reads())
    if (t.master == master && !t.used) {
      t.used = true;
      return true;
    }
  return false;
}

// Whether a read of the master's stream (a tick's or the host's own, not a stop's final one) gives
// way at once, leaving what waits to a later read or to the final one: a start or stop is under way,
// the master's ending (a disconnect, removal or close) has begun, or such an ending waits for the
// lock the read takes its turn under. A host that reads back to back would else win that lock again
// and again, and an ending would drain what came meanwhile, at the pace of a slow decoder.
bool gives_way(PyObject* self, const Ref& comm) {
  return stream_changing(self) || life::ending_marked(self) || master_lock::ending_waits_for(comm);
}

// How long a tick reads on while another thread waits for its lock: at least as long as a hardware
// stream's timer waits between ticks, so that the stream keeps its share of a lock in demand.
constexpr std::chrono::milliseconds kTickShare{200};

// readStreamProcessData(self, finish=False) -> number of samples added to the table.
//
// Everything that stays the same for one call (the table, the writer, the decoder, the limit) is
// read once before the loop; a sample costs the master's calls, the decoder, one row and one line.
// The row count is kept here, not asked of the table per sample (its `rows` is a copy).
Ref readStreamProcessData(Args& a) {
  PyObject* self = a[0];
  const bool finish = pyrt::truthy(a[1]);
  Ref finish_arg = pyrt::boolean(finish);
  // A host's own call takes its turn on the link under the communication lock, as the stream
  // timer's tick and every request do: else its receive would run beside another thread's request
  // on the same port or socket, each taking the other's answers. A call on a thread that holds the
  // lock already (a signal handler's inside a request, a decoder's) is refused as a request there
  // is: its receive would take the answer the request waits for.
  std::optional<master_lock::Guard> turn;
  if (!finish) {
    Ref comm = get(self, PYRT_ID(_commThreadLock));
    if (!takes_tick_grant(self, comm)) turn.emplace(comm);
  }

  Ref t = get(self, PYRT_ID(_pdStartTime));
  Ref tdelta = get(self, PYRT_ID(_pdDelta));
  Ref maxnum = get(self, PYRT_ID(_pdMaxNum));
  Ref zero = pyrt::integer(0);
  const bool limited = !compare(maxnum, zero, Py_EQ);
  const double limit = limited ? pyrt::to_double(maxnum) : 0.0;

  Ref zoru = get(self, PYRT_ID(_pdZoru));
  const bool decoded = pyrt::truthy(zoru);
  Ref parse = decoded ? pyrt::getattr(zoru, PYRT_ID(_parseProcessDataIn)) : Ref();

  Ref file = get(self, PYRT_ID(_pdFile));
  const bool to_file = pyrt::truthy(file);
  Ref writerow, to_hex, blank;
  std::optional<TimeFormat> time_format;
  if (to_file) {
    Ref writer = get(self, PYRT_ID(_pdWriter));
    writerow = pyrt::getattr(writer, PYRT_ID(writerow));
    Ref fmt = get(self, PYRT_ID(_pdTimeFormat));
    time_format.emplace(fmt);
    if (!decoded) {
      to_hex = util(PYRT_ID(toHexDelim));
      blank = Ref::borrow(PYRT_TEXT(" "));
    }
  }

  Ref table = get(self, PYRT_ID(_pdTable));
  Ref add_row = pyrt::getattr(table, PYRT_ID(add_row));
  Py_ssize_t count = limited ? row_count(table) : 0;

  Ref dtclass = pyrt::getattr(module_global(PYRT_ID(datetime)), PYRT_ID(datetime));
  long long n = 0;
  Ref file_error;  // the first line the file refused in the final drain
  long long dropped = 0;
  // A read leaves what is still waiting to a later one, or to the stop's final read, as soon as it
  // gives way (above), and once it has read for a while with another thread waiting for the lock it
  // reads under (another master on a shared transport, a request): with a host decoder slower than
  // the stream, samples would keep coming for as long as the stream runs.
  Ref comm = finish ? Ref() : get(self, PYRT_ID(_commThreadLock));
  const auto began = std::chrono::steady_clock::now();
  auto yields = [&] {
    if (gives_way(self, comm)) return true;
    return std::chrono::steady_clock::now() - began >= kTickShare && master_lock::waited_for(comm);
  };
  bool left_waiting = false;
  // read once: timed reading takes a single sample per call
  const bool timed = pyrt::truthy(get(self, PYRT_ID(_pdTimedReading)));
  for (;;) {
    if (!finish && yields()) {
      left_waiting = true;
      break;
    }
    Ref sample;
    if (timed) {
      t = pyrt::call_method(dtclass, PYRT_ID(now));
      Ref port = get(self, PYRT_ID(_pdPort));
      Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), port);
      sample = read_one(self, port, stat);
      if (is_none(sample)) break;  // nothing read: no row, no line
    } else {
      Ref polled = pyrt::call_method(self, PYRT_ID(_hasData));
      auto [avail, data] = unpack2(polled);
      if (!finish && !pyrt::truthy(avail)) break;
      try {
        sample = pyrt::call_method(self, PYRT_ID(parseStreamProcessDataCmd), data, finish_arg);
      }
      catch (std::exception&) {
        // A telegram the master kind could not read as a sample (a wrong length, a cut one: its
        // plain DriverException) costs that sample; the samples behind it keep coming. Time-outs,
        // port errors and a master gone are the read's failure.
        Ref error = caught();
        if (finish || !pyrt::is_ordinary_error(error) || !is_broken_sample(error)) rethrow(error);
        warn_dropped_sample(self, error);
        t = pyrt::check(PyNumber_Add(t, tdelta));
        continue;
      }
      if (is_none(sample)) break;
    }
    // over the limit: taken from the master and dropped
    if (!limited || static_cast<double>(count) < limit) {
      // The host's decoder may refuse a sample: it fails, or gives a row the table refuses. The
      // samples of a hardware stream behind it keep coming, so that one is left out of file and
      // table with a warning and the rest are read on. Timed reading takes one sample per tick,
      // whose error the tick reports.
      bool accepted = true;
      auto refuse = [&] {
        Ref error = caught();
        if (timed || !pyrt::is_ordinary_error(error)) rethrow(error);
        warn_dropped_sample(self, error);
        accepted = false;
      };
      Ref v, values;
      try {
        v = decoded ? pyrt::call(parse, sample) : sample;
        if (decoded && PyDict_Check(v.get())) values = sample_values(v);
      }
      catch (std::exception&) {
        refuse();
      }
      // A sample goes into both the table and the file or into neither: the line is made first,
      // the table accepts (or refuses) the row, and a line the file refuses takes the row back.
      Ref line;
      if (accepted && to_file) {
        Ref when = time_format->format(t);
        if (values)
          line = row_of(when, values);
        else if (decoded)
          line = pair_list(when, v);
        else {
          Ref hex = pyrt::call(to_hex, v, blank);
          line = pair_list(when, hex);
        }
      }
      if (accepted) {
        Ref row = values ? row_of(t, values) : pair_list(t, v);
        try {
          pyrt::call(add_row, row);
        }
        catch (std::exception&) {
          refuse();
        }
      }
      bool written = accepted;
      if (accepted && line) {
        try {
          pyrt::call(writerow, line);
        }
        catch (std::exception&) {
          Ref error = caught();
          try {
            take_back_last_row(table);
          }
          catch (std::exception&) {
            pyrt::translate_exception();
            rethrow_chained(error);
          }
          // A tick fails here (and is logged); the samples still waiting are the next tick's.
          // The final drain has no next tick: it goes on to the end of the stream, so that the
          // table gets the samples the file can still take, and the master's end of the stream
          // is read.
          if (!finish || !pyrt::is_ordinary_error(error)) rethrow(error);
          if (!file_error) file_error = error;
          ++dropped;
          written = false;
        }
      }
      t = pyrt::check(PyNumber_Add(t, tdelta));
      if (written) {
        ++n;
        ++count;
      }
    }
    if (timed) break;  // one read per call
  }
  if (file_error) {
    Ref count_dropped = pyrt::integer(dropped);
    warn_about_file(self, file,
                    PYRT_TEXT("%s: PD stream file %s refused %s samples at the end of the stream, left out of "
                                 "file and table: %s"),
                    count_dropped, error_text(file_error));
  }
  // The next call's first sample follows the last stamp by one period, so that stamps stay one
  // period apart whichever tick takes a sample; after a pause they start again from now. Samples
  // left waiting for a later read are no pause.
  Ref finished = left_waiting ? Ref() : pyrt::call_method(dtclass, PYRT_ID(now));
  set(self, PYRT_ID(_pdStartTime), !finished || compare(t, finished, Py_GT) ? t : finished);
  return pyrt::integer(n);
}

// format_exception(error) of the utility module, with `error` as the exception being handled.
Ref trace_of(PyObject* error) {
  PyObject* before = PyErr_GetHandledException();
  PyErr_SetHandledException(error);
  Ref text;
  try {
    text = pyrt::call(util(PYRT_ID(format_exception)), error);
  }
  catch (std::exception&) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_SetHandledException(before);
    Py_XDECREF(before);
    PyErr_Restore(t, v, tb);
    throw;
  }
  PyErr_SetHandledException(before);
  Py_XDECREF(before);
  return text;
}

// Timed reading ticks once per sample time, down to 1 ms: the default timer slack of a Linux
// thread (50 us) would make every wake-up late and the stream slower than asked. The stream
// timer's own thread wakes on time instead (set once, on its first tick). The slack is the
// thread's own, so the mark of having set it is too.
void wake_on_time(PyObject* self) {
#ifdef PR_SET_TIMERSLACK
  // A fact of the thread, not of a call: whether it is a stream timer's own. Its first tick is
  // its own timer's (a tick calls the host's decoder only after this), so every call after it
  // finds the same answer.
  thread_local bool done = false;
  if (done) return;
  Ref timer = get(self, PYRT_ID(_pdTimer));
  Ref ident = pyrt::getattr_opt(timer, PYRT_ID(ident));
  if (!ident || !PyLong_Check(ident.get())) return;
  unsigned long id = PyLong_AsUnsignedLong(ident);
  if (PyErr_Occurred()) throw pyrt::Error();
  done = true;  // a thread is the timer's own thread from its first tick on, or never
  if (id == PyThread_get_thread_ident()) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#else
  (void)self;
#endif
}

// Whether the master's stream is being stopped: a stop under way, the master's ending begun, or its
// timer told to end.
bool stream_ending(PyObject* self) {
  if (stream_changing(self) || life::ending_marked(self)) return true;
  Ref timer = get(self, PYRT_ID(_pdTimer));
  if (is_none(timer)) return true;
  Ref finished = pyrt::getattr_opt(timer, PYRT_ID(finished));
  return finished && pyrt::truthy(pyrt::call_method(finished, PYRT_ID(is_set)));
}

// Whether the master's communication lock is not its own but shared with the other masters of its
// base driver (one socket for all of them).
bool lock_is_shared(PyObject* self, const Ref& comm) {
  Ref own = pyrt::getattr_opt(self, PYRT_ID(_threadLock));
  return own && own.get() != comm.get();
}

// The stream timer's tick: reads what is waiting under the communication lock and logs any error
// instead of raising it, so the timer keeps ticking.
void stream_tick(PyObject* self) {
  Ref logger = host_logger();  // once per tick
  Ref address = get(self, PYRT_ID(address));
  Ref lock;
  bool taken = false;
  Ref n;
  try {
    lock = get(self, PYRT_ID(_commThreadLock));
    if (!master_lock::acquire(lock, 1.0)) {
      // A stop (or a disconnect or close) may hold the lock for as long as its final drain takes:
      // a tick of a stream that is being stopped has nothing left to do, and nothing went wrong.
      if (stream_ending(self)) return;
      // A lock shared with other masters may be held by another master's call for as long as that
      // master takes to answer (a stop waiting for its confirmation, a request to a master that is
      // gone): nothing is wrong with this stream. Its samples wait in its queue for the next tick.
      if (lock_is_shared(self, lock)) {
        log(logger, PYRT_ID(debugPeriodic),
            PYRT_TEXT("PD stream callback skipped: %s (the lock it shares with other masters is busy)"), address);
        return;
      }
      raise_util(PYRT_ID(DriverException), PYRT_TEXT("Failed to get lock"));
    }
    taken = true;
    // the host's decoder runs in this tick: a cycle of the host's disconnect or close with its
    // calls is broken here, as at an event callback
    master_lock::CallbackScope decoding(self, master_lock::Runs::kStreamDecoder);
    wake_on_time(self);
    // A tick that waited for the lock while the stream was being stopped reads nothing more.
    Ref timer = get(self, PYRT_ID(_pdTimer));
    if (is_none(timer)) {
      n = pyrt::integer(0);
    } else {
      const TickGrant reads_under_this_lock(self);
      n = pyrt::call_method(self, PYRT_ID(readStreamProcessData));
    }
  }
  catch (std::exception&) {
    Ref error = caught();
    if (taken) {
      taken = false;
      try {
        master_lock::release(lock);
      }
      catch (std::exception&) {
        pyrt::translate_exception();
        rethrow_chained(error);
      }
    }
    if (!pyrt::is_ordinary_error(error)) rethrow(error);
    Ref level = pyrt::getattr(logger, PYRT_ID(_logLevel));
    Ref nine = pyrt::integer(9);
    Ref trace = compare(level, nine, Py_LT) ? Ref::borrow(PYRT_TEXT("")) : trace_of(error);
    log(logger, PYRT_ID(error), PYRT_TEXT("PD stream callback error: %s: %s%s"), address, error_text(error), trace);
    return;
  }
  master_lock::release(lock);
  log(logger, PYRT_ID(debugPeriodic), PYRT_TEXT("PD stream callback triggered: %s (%s processed)"), address, n);
}

Ref pdStreamTimerCallback(Args& a) {
  try {
    stream_tick(a[0]);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    // Only the host object, its logger or a log call can fail here. An error that reached the
    // timer would end its thread while the stream still counts as running: say so, and let the
    // next tick try again.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(a.fn));
  }
  return {};
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi._preparePdStream", preparePdStream},
    {"DavaVodoriDadizi.readStreamProcessData", readStreamProcessData},
    {"DavaVodoriDadizi._pdStreamTimerCallback", pdStreamTimerCallback},
};

}  // namespace

void sample_dropped(PyObject* master, const Ref& what) {
  Ref n = pyrt::getattr_opt(master, PYRT_ID(_pdDropped));
  const long long before = n && PyLong_Check(n.get()) ? pyrt::to_long(n) : 0;
  pyrt::setattr(master, PYRT_ID(_pdDropped), pyrt::integer(before + 1));
  try {
    Ref logger = host_logger();
    Ref address = get(master, PYRT_ID(address));
    log(logger, PYRT_ID(warning), PYRT_TEXT("%s: PD stream sample dropped: %s"), address, what);
  }
  catch (std::exception&) {
    Ref lost = caught();
    if (!pyrt::is_ordinary_error(lost)) rethrow(lost);
  }
}

void check_stream_file_name(PyObject* filename) {
  if (!pyrt::truthy(filename) || PyUnicode_Check(filename) || PyBytes_Check(filename)) return;
  Ref pathlike = pyrt::getattr(module_global(PYRT_ID(os)), PYRT_ID(PathLike));
  const int is = PyObject_IsInstance(filename, pathlike);
  if (is < 0) throw pyrt::Error();
  if (!is)
    pyrt::raise(PyExc_TypeError, "filename must be str, bytes or os.PathLike, not %s", pyrt::type_name(filename));
}

namespace {

// How the opener of a stream file opens it: always without truncation (the start empties an
// existing file once nothing can fail it any more), with the mode open() gives new files.
struct OpenHow {
  bool existing_only;  // the file must exist: nothing is made
  bool created;        // set when the opener made the file
};

// fcntl() with the GIL released; false with errno set when it fails.
bool clear_nonblocking(int fd) {
  int r;
  Py_BEGIN_ALLOW_THREADS
  r = fcntl(fd, F_GETFL);
  if (r >= 0) r = fcntl(fd, F_SETFL, r & ~O_NONBLOCK);
  Py_END_ALLOW_THREADS
  return r >= 0;
}

// The opener of a stream file: os.open with the flags open() asks for, less O_TRUNC. `data` of the
// function points at an OpenHow while open() runs. An existing file is opened as it is: this may
// wait (a FIFO waits for its reader), so it runs before the start takes the master's lock. A file
// to make is made exclusively: one it made holds no recording to keep and gets its header at once.
// Should another one appear meanwhile, it is opened without waiting for a reader.
Ref open_untruncated(Args& a) {
  const long flags = PyLong_AsLong(a[1]);
  if (flags == -1 && PyErr_Occurred()) throw pyrt::Error();
  const long kept = flags & ~static_cast<long>(O_TRUNC);
  Ref os_open = pyrt::getattr(module_global(PYRT_ID(os)), PYRT_ID(open));
  Ref mode = pyrt::integer(0666);
  auto* how = static_cast<OpenHow*>(a.fn->data);
  if (!how) return pyrt::call(os_open, Ref::borrow(a[0]), pyrt::integer(kept), mode);
  if (how->existing_only) {
    Ref plain = pyrt::integer(kept & ~static_cast<long>(O_CREAT));
    return pyrt::call(os_open, Ref::borrow(a[0]), plain, mode);
  }
  Ref exclusive = pyrt::integer(kept | O_CREAT | O_EXCL);
  PyObject* args[] = {a[0], exclusive.get(), mode.get()};
  if (PyObject* fd = PyObject_Vectorcall(os_open, args, 3, nullptr)) {
    how->created = true;
    return Ref::steal(fd);
  }
  if (!pyrt::clear_ordinary_error(PyExc_FileExistsError)) throw pyrt::Error();
  Ref nonblocking = pyrt::integer(kept | O_NONBLOCK);
  Ref fd = pyrt::call(os_open, Ref::borrow(a[0]), nonblocking, mode);
  const long n = PyLong_AsLong(fd);
  if (n == -1 && PyErr_Occurred()) throw pyrt::Error();
  if (!clear_nonblocking(static_cast<int>(n))) {
    PyErr_SetFromErrno(PyExc_OSError);
    Ref error = fetch_exception();
    Ref close = pyrt::getattr(module_global(PYRT_ID(os)), PYRT_ID(close));
    if (PyObject* r = PyObject_CallOneArg(close, fd)) Py_DECREF(r);
    PyErr_Clear();
    rethrow(error);
  }
  return fd;
}

// io.open(filename, "a" or "w", newline="", encoding="utf-8") through the opener above; an empty
// Ref when `how.existing_only` and there is no such file.
Ref open_text(PyObject* filename, bool append, OpenHow& how) {
  Ref mode = pyrt::str(append ? "a" : "w");
  Ref newline = pyrt::str("");
  Ref encoding = pyrt::str("utf-8");
  Ref opener = pyrt::make_function("_open_untruncated(path, flags)", open_untruncated, g_module->dict(), nullptr, "",
                                   g_module->name(), nullptr);
  auto* fn = reinterpret_cast<pyrt::FunctionObject*>(opener.get());
  fn->data = &how;
  // the opener points at this frame only while the open runs, however the open ends
  struct Unhook {
    pyrt::FunctionObject* fn;
    ~Unhook() { fn->data = nullptr; }
  } unhook{fn};
  Ref kw = pyrt::tuple(PYRT_ID(newline), PYRT_ID(encoding), PYRT_ID(opener));
  Ref open = pyrt::getattr(module_global(PYRT_ID(io)), PYRT_ID(open));
  PyObject* args[] = {filename, mode.get(), newline.get(), encoding.get(), opener.get()};
  PyObject* file = PyObject_Vectorcall(open, args, 2, kw.get());
  if (file) return Ref::steal(file);
  if (how.existing_only && pyrt::clear_ordinary_error(PyExc_FileNotFoundError)) return {};
  throw pyrt::Error();
}

// The header line of `_pdTable`.
void write_header(PyObject* self, const Ref& writer) {
  Ref table = get(self, PYRT_ID(_pdTable));
  Ref names = pyrt::getattr(table, PYRT_ID(field_names));
  pyrt::call_method(writer, PYRT_ID(writerow), names);
}

// The header line of `_pdTable` as the stream's writer writes it, checked to be writable as UTF-8.
Ref header_text(PyObject* self) {
  Ref table = get(self, PYRT_ID(_pdTable));
  Ref names = pyrt::getattr(table, PYRT_ID(field_names));
  Ref buffer = pyrt::call_method(module_global(PYRT_ID(io)), PYRT_ID(StringIO));
  Ref dialect = pyrt::str("excel-tab");
  Ref dkw = pyrt::tuple(PYRT_ID(dialect));
  Ref make_writer = pyrt::getattr(module_global(PYRT_ID(csv)), PYRT_ID(writer));
  Ref writer = pyrt::call_kw(make_writer, {buffer.get(), dialect.get()}, dkw.get());
  pyrt::call_method(writer, PYRT_ID(writerow), names);
  Ref text = pyrt::call_method(buffer, PYRT_ID(getvalue));
  if (!PyUnicode_Check(text.get())) pyrt::raise(PyExc_TypeError, "header line must be str");
  Ref encoded = pyrt::check(PyUnicode_AsUTF8String(text));
  return text;
}

int file_descriptor(PyObject* file) {
  Ref fileno = pyrt::call_method(file, PYRT_ID(fileno));
  const long fd = PyLong_AsLong(fileno);
  if (fd == -1 && PyErr_Occurred()) throw pyrt::Error();
  return static_cast<int>(fd);
}

// The line end an appended stream needs first: none, unless the file is a regular one whose last
// line was cut short (a crash while it was written). The file is read through a descriptor of its
// own, the same file or none; one that cannot be read is taken as it is.
const char* missing_line_end(PyObject* filename, int fd) {
  struct stat st;
  int r;
  Py_BEGIN_ALLOW_THREADS
  r = fstat(fd, &st);
  Py_END_ALLOW_THREADS
  if (r < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw pyrt::Error();
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return nullptr;
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(filename, &raw)) throw pyrt::Error();
  Ref path = Ref::steal(raw);
  char last = '\n';
  Py_BEGIN_ALLOW_THREADS
  const int rfd = ::open(PyBytes_AS_STRING(path.get()), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (rfd >= 0) {
    struct stat rst;
    if (fstat(rfd, &rst) == 0 && rst.st_dev == st.st_dev && rst.st_ino == st.st_ino && rst.st_size > 0) {
      char c;
      if (pread(rfd, &c, 1, rst.st_size - 1) == 1) last = c;
    }
    ::close(rfd);
  }
  Py_END_ALLOW_THREADS
  if (last == '\n') return nullptr;
  return last == '\r' ? "\n" : "\r\n";
}

}  // namespace

Ref open_existing_stream_file(PyObject* filename, bool append) {
  check_stream_file_name(filename);
  OpenHow how{true, false};
  return open_text(filename, append, how);
}

bool open_stream_file(PyObject* self, PyObject* filename, bool append, const Ref& existing) {
  check_stream_file_name(filename);
  bool made = false;
  Ref file = existing;
  if (!file) {
    OpenHow how{false, false};
    file = open_text(filename, append, how);
    made = how.created;
  }
  Ref writer;
  try {
    fork::track_stream_file(file.get());
    Ref dialect = pyrt::str("excel-tab");
    Ref dkw = pyrt::tuple(PYRT_ID(dialect));
    Ref make_writer = pyrt::getattr(module_global(PYRT_ID(csv)), PYRT_ID(writer));
    writer = pyrt::call_kw(make_writer, {file.get(), dialect.get()}, dkw.get());
    if (!append && made) write_header(self, writer);  // a new file holds nothing to keep
  }
  catch (std::exception&) {
    // a file that could not be set up is closed again, not left open; its own error counts
    Ref error = caught();
    try {
      pyrt::call_method(file, PYRT_ID(close));
    }
    catch (std::exception&) {
      caught();
    }
    rethrow(error);
  }
  set(self, PYRT_ID(_pdFile), file);
  set(self, PYRT_ID(_pdWriter), writer);
  return !made;
}

Ref commit_stream_file(PyObject* self, PyObject* filename, bool append) {
  Ref file = get(self, PYRT_ID(_pdFile));
  const int fd = file_descriptor(file);
  // Everything that can fail comes first; then the one change, after which the start is committed.
  Ref text;
  if (append) {
    const char* end = missing_line_end(filename, fd);
    if (!end) return {};
    text = pyrt::str(end);
  } else {
    text = header_text(self);
    struct stat st;
    int r;
    Py_BEGIN_ALLOW_THREADS
    r = fstat(fd, &st);
    if (r == 0 && S_ISREG(st.st_mode)) r = ftruncate(fd, 0);  // nothing is written yet: the position stays 0
    Py_END_ALLOW_THREADS
    if (r < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw pyrt::Error();
    }
  }
  try {
    pyrt::call_method(file, PYRT_ID(write), text);
  }
  catch (std::exception&) {
    // The file has changed: the stream goes on. An interrupt is the caller's to raise once the start
    // is complete; another failure (none is known for a line that fits the buffer) is a warning.
    Ref error = caught();
    if (!pyrt::is_ordinary_error(error)) return error;
    warn_about_file(self, file, PYRT_TEXT("%s: PD stream file %s could not take its first line: %s"),
                    error_text(error));
  }
  return {};
}
}  // namespace kestrine::streams
