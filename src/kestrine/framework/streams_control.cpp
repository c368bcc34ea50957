// Process data streams of a master: start and stop, the sample-time check against the master
// kind's limits, the stream timer, and the hooks through which a master kind streams by itself.
#include "kestrine/framework/fork.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/framework/master_lock.hpp"
#include "kestrine/framework/streams_support.hpp"

#include <optional>
#include <vector>

namespace kestrine::streams {

namespace {
// The masters whose stream a start or stop is changing, once per call; read and changed with the
// GIL held.
std::vector<PyObject*>& changes_under_way() {
  static auto* const stops = new std::vector<PyObject*>();
  return *stops;
}
}  // namespace

StreamChange::StreamChange(PyObject* master) : master_(master) { changes_under_way().push_back(master); }

StreamChange::~StreamChange() {
  if (pyrt::ended_at_exit()) return;  // no GIL: the list is not ours to touch
  auto& v = changes_under_way();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (*it == master_) {
      v.erase(it);
      return;
    }
}

bool stream_changing(PyObject* master) noexcept {
  for (PyObject* m : changes_under_way())
    if (m == master) return true;
  return false;
}

namespace {

Ref number_op(binaryfunc op, Borrowed a, Borrowed b) { return pyrt::check(op(a, b)); }
Ref mul(Borrowed a, Borrowed b) { return number_op(PyNumber_Multiply, a, b); }
Ref truediv(Borrowed a, Borrowed b) { return number_op(PyNumber_TrueDivide, a, b); }

Ref isStreamingActive(Args& a) {
  Ref timer = get(a[0], PYRT_ID(_pdTimer));
  if (is_none(timer)) return {};
  if (a[1] == Py_None) return pyrt::boolean(true);
  Ref port = get(a[0], PYRT_ID(_pdPort));
  return pyrt::check(PyObject_RichCompare(a[1], port, Py_EQ));
}

// _checkStreamSetup(self, sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling=None)
// -> (dt, scale, timedReading). Numbers keep their Python types, so the limits in the messages
// read as the interpreter prints them (50, 60000.0).
Ref checkStreamSetup(Args& a) {
  PyObject* sample = a[1];
  Ref scale = Ref::borrow(a[2]);
  Ref minDt = Ref::borrow(a[3]);
  Ref maxDt = Ref::borrow(a[4]);
  PyObject* minTimedMs = a[5];
  PyObject* timedSampling = a[6];

  bool timed = false;
  if (compare(timedSampling, Py_True, Py_EQ)) {
    timed = true;
  } else if (timedSampling == Py_None) {
    // Above the hardware range, or below its minimum where timed reading still allows it. A
    // request below both minima stays with the hardware and fails below.
    Ref hwMax = mul(maxDt, scale);
    if (compare(sample, hwMax, Py_GT)) {
      timed = true;
    } else if (compare(minTimedMs, sample, Py_LE)) {
      Ref hwMin = mul(minDt, scale);
      timed = compare(sample, hwMin, Py_LT);
    }
  }
  if (timed) {
    // timed reading counts in steps of 0.1 ms up to one minute
    scale = pyrt::floating(0.1);
    minDt = truediv(minTimedMs, scale);
    Ref minute = pyrt::integer(60000);
    maxDt = truediv(minute, scale);
  }
  Ref quotient = truediv(sample, scale);
  Ref dt = pyrt::check(PyNumber_Long(quotient));
  const char* hw = timed ? "False" : "True";
  if (compare(dt, minDt, Py_LT)) {
    Ref address = get(a[0], PYRT_ID(address));
    Ref limit = mul(minDt, scale);
    raise_util(PYRT_ID(DriverException),
               pyrt::check(PyUnicode_FromFormat("Too low sample time (min. is %S ms, hw=%s): %S",
                                                limit.get(), hw, address.get())));
  }
  if (compare(dt, maxDt, Py_GT)) {
    Ref address = get(a[0], PYRT_ID(address));
    Ref limit = mul(maxDt, scale);
    raise_util(PYRT_ID(DriverException),
               pyrt::check(PyUnicode_FromFormat("Too high sample time (max. is %S ms, hw=%s): %S",
                                                limit.get(), hw, address.get())));
  }
  Ref timedReading = pyrt::boolean(timed);
  return pyrt::tuple(dt, scale, timedReading);
}

// Undoes what a start had done when it fails after preparing the table: no file stays open (a
// later stream without a file would write into it), a hardware stream that the master began is
// stopped again, and event checking is enabled again. The start's own error is what the caller
// sees; an error of enabling event checking replaces it, as it would in an except clause.
void undo_failed_start(PyObject* self, PyObject* port, const Ref& error, bool checking_disabled,
                       bool master_streams, bool timer_set) {
  auto quietly = [](auto&& step) {
    try {
      step();
    }
    catch (std::exception&) {
      caught();  // the start's own error is the one to report
    }
  };
  if (master_streams) {
    // The stop command stops the port in `_pdPort`, which the start may not have reached yet:
    // name the port it started for that call, and leave `_pdPort` as the failed start found it.
    quietly([&] {
      Ref previous = get(self, PYRT_ID(_pdPort));
      set(self, PYRT_ID(_pdPort), port);
      try_finally([&] { pyrt::call_method(self, PYRT_ID(streamProcessDataStopCmd)); },
                  [&] { set(self, PYRT_ID(_pdPort), previous); });
    });
  }
  if (timer_set) {
    // the timer may have started before the error (an interrupt inside start()): end its loop
    // before it is forgotten
    quietly([&] {
      Ref timer = get(self, PYRT_ID(_pdTimer));
      Ref ignored;
      if (!is_none(timer)) support::end_timer_loop(timer, ignored);
      set(self, PYRT_ID(_pdTimer), Py_None);
    });
  }
  quietly([&] {
    Ref file = get(self, PYRT_ID(_pdFile));
    set(self, PYRT_ID(_pdFile), Py_None);
    set(self, PYRT_ID(_pdWriter), Py_None);
    if (!is_none(file)) pyrt::call_method(file, PYRT_ID(close));
  });
  if (checking_disabled) {
    try {
      pyrt::call_method(self, PYRT_ID(enableEventChecking));
    }
    catch (std::exception&) {
      pyrt::translate_exception();
      rethrow_chained(error);
    }
  }
}

void start_stream(PyObject* self, PyObject* port, PyObject* filename, PyObject* sample, PyObject* timedSampling,
                  PyObject* zoru, PyObject* format, PyObject* append_arg, const Ref& existing, Ref& interrupted);

// streamProcessDataStart(self, port, filename=None, sampleTimeMs=100, timedSampling=None,
//                        zoru=None, format='', append=False)
Ref streamProcessDataStart(Args& a) {
  PyObject* self = a[0];
  PyObject* port = a[1];
  PyObject* sample = a[3];
  PyObject* timedSampling = a[4];
  PyObject* zoru = a[5];

  Ref zero = pyrt::integer(0);
  if (compare(sample, zero, Py_LE)) pyrt::raise(PyExc_ValueError, "Sample time should be > 0");
  PyObject* filename = a[2];
  check_stream_file_name(filename);
  pyrt::call_method(self, PYRT_ID(_checkRefreshConnection));

  const bool append = pyrt::truthy(a[7]);
  // An existing file is opened first, as it is, outside the master's lock: its open may wait (a FIFO
  // for its reader) while the event timer and callbacks need the lock.
  Ref existing = pyrt::truthy(filename) ? open_existing_stream_file(filename, append) : Ref();
  Ref interrupted;  // one that came once the file had changed: raised when the start is complete
  try {
    start_stream(self, port, filename, sample, timedSampling, zoru, a[6], a[7], existing, interrupted);
  }
  catch (std::exception&) {
    Ref error = caught();
    if (existing) close_quietly(existing);  // no-op once the start's undo closed it
    rethrow(error);
  }
  if (interrupted) rethrow(interrupted);
  return {};
}

void start_stream(PyObject* self, PyObject* port, PyObject* filename, PyObject* sample, PyObject* timedSampling,
                  PyObject* zoru, PyObject* format, PyObject* append_arg, const Ref& existing, Ref& interrupted) {
  Ref zero = pyrt::integer(0);
  Ref lock = get(self, PYRT_ID(_threadLock));
  master_lock::Guard held(lock);
  // The table now, the file only once the master kind has accepted the sample time (its start
  // command checks it against its own limits): a refused start leaves an existing recording as
  // it was and creates no file.
  const bool append = pyrt::truthy(append_arg);
  pyrt::call_method(self, PYRT_ID(_preparePdStream), Py_None, zoru, format, append_arg);

  // a tick reads nothing before the file is ready
  const StreamChange starting(self);
  bool checking_disabled = false, master_streams = false, timer_set = false, to_commit = false;
  try {
    pyrt::call_method(self, PYRT_ID(disableEventChecking));
    checking_disabled = true;

    Ref dtclass = pyrt::getattr(module_global(PYRT_ID(datetime)), PYRT_ID(datetime));
    Ref started = pyrt::call_method(dtclass, PYRT_ID(now));
    set(self, PYRT_ID(_pdStartTime), started);
    Ref result = pyrt::call_method(self, PYRT_ID(streamProcessDataStartCmd), port, sample, timedSampling);
    auto [ret, retMs] = unpack2(result);
    if (compare(ret, zero, Py_GT)) {
      Ref fmt = pyrt::str("Failed to start process data stream: code 0x%X");
      Ref args = pyrt::tuple(ret);
      raise_util(PYRT_ID(DriverException), pyrt::check(PyUnicode_Format(fmt, args)));
    }
    const bool timed = compare(ret, zero, Py_LT);
    master_streams = !timed;
    if (pyrt::truthy(filename)) to_commit = open_stream_file(self, filename, append, existing);
    if (compare(retMs, sample, Py_NE)) {
      Ref logger = host_logger();
      log(logger, PYRT_ID(warning), PYRT_TEXT("Stream process data sample time set to %s ms (requested: %s ms)"),
          retMs, Ref::borrow(sample));
    }
    set(self, PYRT_ID(_pdSampleTimeMs), retMs);
    Ref timedelta = pyrt::getattr(module_global(PYRT_ID(datetime)), PYRT_ID(timedelta));
    Ref kw = pyrt::tuple(PYRT_ID(milliseconds));
    Ref delta = pyrt::call_kw(timedelta, {retMs.get()}, kw.get());
    set(self, PYRT_ID(_pdDelta), delta);
    // the first sample is stamped one period after the moment before the start command
    Ref first = pyrt::check(PyNumber_Add(started, delta));
    set(self, PYRT_ID(_pdStartTime), first);

    set(self, PYRT_ID(_pdTimedReading), pyrt::boolean(timed));
    Ref thousand = pyrt::integer(1000);
    Ref per = truediv(retMs, thousand);
    if (!timed) {
      // a hardware stream is collected twice per sample time, at most five times a second
      Ref two = pyrt::integer(2);
      per = truediv(per, two);
      Ref floor = pyrt::floating(0.2);
      if (!compare(per, floor, Py_GT)) per = floor;
    }
    set(self, PYRT_ID(_pdMaxNum), zero);
    // The samples of this stream left out of file and table, for the stop's info line. Only
    // sample_dropped() counts them, each in one step with the GIL held: a tick's or a host's stream
    // read, the final read of a stop, and the wait before a RUZ USB request while the stream runs.
    // Made here, not with the master, whose constructor state is fixed.
    set(self, PYRT_ID(_pdDropped), zero);
    set(self, PYRT_ID(_pdZoru), zoru);
    set(self, PYRT_ID(_pdPort), port);

    Ref logger = host_logger();
    Ref address = get(self, PYRT_ID(address));
    log(logger, PYRT_ID(info), PYRT_TEXT("Starting PD stream timer: %s (period %ss, sampleTime %sms, hw=%s)"), address,
        per, retMs, pyrt::boolean(!timed));
    Ref driver = pyrt::call_method(self, PYRT_ID(driverName));
    Ref name = pyrt::check(PyUnicode_FromFormat("StreamTimer (%S: %S port %S)", driver.get(), address.get(), port));
    Ref callback = get(self, PYRT_ID(_pdStreamTimerCallback));
    Ref timer = pyrt::call(util(PYRT_ID(RepeatTimer)), name, per, callback, logger);
    timer_set = true;
    support::start_timer(self, PYRT_ID(_pdTimer), timer);
    // the last step: once the file has changed the start is committed
    if (to_commit) interrupted = commit_stream_file(self, filename, append);
  }
  catch (std::exception&) {
    // every error, an interrupt (Ctrl-C) too: a file left open would take the next stream's
    // samples, and event checking would stay disabled for good
    Ref error = caught();
    undo_failed_start(self, port, error, checking_disabled, master_streams, timer_set);
    rethrow(error);
  }
}

// The stream's clock and sleep: time.monotonic and time.sleep of the module global `time`, read
// once per stop (tests replace the global to run the waits on a clock of their own).
struct Clock {
  Ref monotonic, sleep;
  Clock() {
    Ref time = module_global(PYRT_ID(time));
    monotonic = pyrt::getattr(time, PYRT_ID(monotonic));
    sleep = pyrt::getattr(time, PYRT_ID(sleep));
  }
  double now() const { return pyrt::to_double(pyrt::call(monotonic)); }
  // An interrupt that arrives without a signal of the system (_thread.interrupt_main(), as IDE
  // consoles send Ctrl-C) is seen only where signals are checked: after every sleep.
  void wait(const Ref& seconds) const {
    pyrt::call(sleep, seconds);
    if (PyErr_CheckSignals() < 0) throw pyrt::Error();
  }
};

Py_ssize_t rows_now(PyObject* self) {
  Ref table = get(self, PYRT_ID(_pdTable));
  return row_count(table);
}

// The waits of a stop with a count or a duration: for the first sample, then for the count.
void wait_for_samples(PyObject* self, PyObject* maxNumber, PyObject* maxDurationSecs) {
  Ref zero = pyrt::integer(0);
  Ref one = pyrt::integer(1);
  Ref num = zero;
  Ref sampleMs = get(self, PYRT_ID(_pdSampleTimeMs));
  if (compare(maxDurationSecs, zero, Py_GT)) {
    Ref thousand = pyrt::integer(1000);
    Ref ms = mul(maxDurationSecs, thousand);
    num = number_op(PyNumber_FloorDivide, ms, sampleMs);
    if (compare(one, num, Py_GT)) num = one;
  }
  if (compare(maxNumber, zero, Py_GT)) {
    if (compare(num, zero, Py_GT)) {
      if (!compare(num, maxNumber, Py_LT)) num = Ref::borrow(maxNumber);
    } else {
      num = Ref::borrow(maxNumber);
    }
  }
  const bool counting = compare(num, zero, Py_NE);
  const Clock clock;
  const double t0 = clock.now();
  Ref fivehundred = pyrt::integer(500);
  Ref tsleep = truediv(sampleMs, fivehundred);  // two sample periods, at most 0.2 s
  Ref cap = pyrt::floating(0.2);
  if (compare(cap, tsleep, Py_LT)) tsleep = cap;

  if (counting) {
    while (rows_now(self) == 0) {
      clock.wait(tsleep);
      if (clock.now() - t0 >= 0.25) break;
    }
    if (rows_now(self) == 0) raise_util(PYRT_ID(DeruvozaException), PYRT_TEXT("No stream data found"));
  }
  set(self, PYRT_ID(_pdMaxNum), num);
  if (!counting) return;

  // The count wait ends when the stream stops delivering: no new row for 2 s plus four sample
  // times (a tick may lose the lock for 1 s), or the stream stopped by another path.
  const double stall = 2.0 + 4.0 * pyrt::to_double(sampleMs) / 1000.0;
  Py_ssize_t seen = rows_now(self);
  double last_new = clock.now();
  for (;;) {
    Ref count = pyrt::integer(seen);
    if (!compare(count, num, Py_LT)) return;
    clock.wait(tsleep);
    Py_ssize_t rows = rows_now(self);
    double now = clock.now();
    if (rows != seen) {
      seen = rows;
      last_new = now;
      continue;
    }
    if (is_none(get(self, PYRT_ID(_pdTimer)))) return;
    if (now - last_new >= stall) {
      Ref logger = host_logger();
      Ref address = get(self, PYRT_ID(address));
      Ref got = pyrt::integer(rows);
      log(logger, PYRT_ID(warning), PYRT_TEXT("%s: PD stream delivers no more samples (%s of %s), stopping it"), address, got,
          num);
      return;
    }
  }
}

// Event checking comes back once the stream has ended. A stream timer whose loop could not be
// ended is still the master's; the stop that ends it enables checking then, so that the master's
// disable count stays balanced.
void enable_once_stopped(PyObject* self) {
  if (is_none(get(self, PYRT_ID(_pdTimer)))) pyrt::call_method(self, PYRT_ID(enableEventChecking));
}

void end_interrupted_stop(PyObject* self, Ref interrupt);

// Stops the master's stream, the timer and the file, and enables event checking again.
void stop_stream(PyObject* self) {
  const StreamChange stopping(self);
  Ref lock = get(self, PYRT_ID(_threadLock));
  master_lock::Guard held(lock);
  // Another stop (a disconnect, say) ended the stream while this one waited: stopping the master
  // and enabling event checking a second time would unbalance the master's disable count.
  if (is_none(get(self, PYRT_ID(_pdTimer)))) return;
  Ref timed = get(self, PYRT_ID(_pdTimedReading));
  // A master's refusal leaves the stream running, so that a later stop tries again. An interrupt
  // may have come once the command had taken the stream apart (its timer cancelled, the master
  // told to stop): the stream then ends here all the same.
  if (!pyrt::truthy(timed)) {
    try {
      pyrt::call_method(self, PYRT_ID(streamProcessDataStopCmd));
    }
    catch (std::exception&) {
      Ref error = caught();
      if (pyrt::is_ordinary_error(error)) rethrow(error);
      end_interrupted_stop(self, std::move(error));
    }
  }
  try_finally([&] { pyrt::call_method(self, PYRT_ID(_stopPdStreamTimer)); },
              [&] { enable_once_stopped(self); });
}

// The masters whose stop for a disconnect or close goes on after an interrupt: their timer's end
// skips the final drain (a master whose stop telegram never went out streams on, and a slow
// decoder would keep the interrupt for as long as the backlog takes). Keyed by the master, so that
// a stop of another master meanwhile on the same thread (a signal handler's) drains as on its own;
// a stop of the same master meanwhile is refused by its lock. Read and changed with the GIL held.
std::vector<PyObject*>& interrupted_stops() {
  static auto* const v = new std::vector<PyObject*>();
  return *v;
}

class InterruptedStop {
 public:
  InterruptedStop(PyObject* master, bool interrupted) : master_(interrupted ? master : nullptr) {
    if (master_) interrupted_stops().push_back(master_);
  }
  ~InterruptedStop() {
    if (!master_ || pyrt::ended_at_exit()) return;  // no GIL: the list is not ours to touch
    auto& v = interrupted_stops();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (*it == master_) {
        v.erase(it);
        return;
      }
  }
  InterruptedStop(const InterruptedStop&) = delete;
  InterruptedStop& operator=(const InterruptedStop&) = delete;

 private:
  PyObject* master_;
};

bool stop_interrupted(PyObject* master) {
  for (PyObject* m : interrupted_stops())
    if (m == master) return true;
  return false;
}

// A stop whose command met `interrupt`: the local stream ends without its final drain, event
// checking comes back once, and the interrupt is raised after that.
void end_interrupted_stop(PyObject* self, Ref interrupt) {
  life::Ending e;
  e.keep(std::move(interrupt));
  e.step([&] {
    const InterruptedStop without_drain(self, true);
    pyrt::call_method(self, PYRT_ID(_stopPdStreamTimer));
  });
  bool enabled = false;
  e.step([&] {
    if (enabled) return;
    enabled = true;
    enable_once_stopped(self);
  });
  e.finish();
  throw pyrt::Error();  // finish() raised the interrupt
}

// The same for a disconnect or close: the local stream ends whatever the master answers. A lost
// master can never confirm a stop, so keeping the stream for a retry would keep it for ever. Each
// failure of the master is logged as a warning; an interrupt (KeyboardInterrupt, SystemExit, a
// signal handler's error) is raised once every step has run (life::Ending).
void stop_stream_for_disconnect(PyObject* self) {
  const StreamChange stopping(self);
  Ref lock = get(self, PYRT_ID(_threadLock));
  master_lock::Guard held(lock);
  if (is_none(get(self, PYRT_ID(_pdTimer)))) return;
  life::Ending e;
  auto warn = [&](PyObject* error) {
    Ref logger = host_logger();
    Ref address = get(self, PYRT_ID(address));
    log(logger, PYRT_ID(warning), PYRT_TEXT("%s: Stopping the process data stream failed: %s"), address,
        describe(error));
  };
  // The master's stop command (a wait for the wire) and enableEventChecking (a count) run once,
  // not again after an interrupt that met them.
  auto once = [&](PyObject* name) {
    bool ran = false;
    e.step(
        [&] {
          if (ran) return;
          ran = true;
          pyrt::call_method(self, name);
        },
        warn);
  };
  if (!pyrt::truthy(get(self, PYRT_ID(_pdTimedReading)))) once(PYRT_ID(streamProcessDataStopCmd));
  e.step(
      [&] {
        // after an interrupt the stream ends here, without its final drain
        const InterruptedStop without_drain(self, e.interrupted());
        pyrt::call_method(self, PYRT_ID(_stopPdStreamTimer));
      },
      warn);
  if (is_none(get(self, PYRT_ID(_pdTimer)))) once(PYRT_ID(enableEventChecking));
  e.finish();
}

// streamProcessDataStop(self, port=None, maxNumber=0, maxDurationSecs=0); `port` is not used:
// a master streams one port at a time.
Ref streamProcessDataStop(Args& a) {
  PyObject* self = a[0];
  // a child forked inside the parent's disconnect inherits its stop's mark: that stop is not its own
  fork::refuse_inherited(self);
  Ref timer = get(self, PYRT_ID(_pdTimer));
  if (is_none(timer)) {
    // A disconnect's stop meets a stream that another thread's stop (or a start taken back at its
    // commit) ended since the disconnect saw it running: what it set out to do is done.
    if (support::stopping_on_disconnect(self)) return get(self, PYRT_ID(_pdTable));
    raise_util(PYRT_ID(DeruvozaException), PYRT_TEXT("Process data streaming not started. Please start first."));
  }
  if (support::stopping_on_disconnect(self))
    try_finally([&] { wait_for_samples(self, a[2], a[3]); }, [&] { stop_stream_for_disconnect(self); });
  else
    try_finally([&] { wait_for_samples(self, a[2], a[3]); }, [&] { stop_stream(self); });
  return get(self, PYRT_ID(_pdTable));
}

// Where the stream is read under a lock of its own (the base driver's, for masters on a shared
// transport), a tick may still be reading when the timer is cancelled: wait for it to end before
// the final drain, so that the two never take samples at the same time.
void wait_for_running_tick(PyObject* self, PyObject* timer) {
  Ref lock = get(self, PYRT_ID(_threadLock));
  Ref comm = get(self, PYRT_ID(_commThreadLock));
  if (lock.get() == comm.get()) return;  // a tick holds the very lock the caller holds
  if (!support::thread_running(timer)) return;
  Ref ident = pyrt::getattr(timer, PYRT_ID(ident));
  Ref mine = pyrt::check(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
  if (compare(ident, mine, Py_EQ)) return;
  support::wait_thread_end(timer, 2.0);  // a tick waits 1 s at most for its lock
}

// Closing flushes the last lines; on a full disk that fails. The samples are all in the table,
// which the stop still returns: the failure is a warning naming the file. An interrupt is raised.
void close_stream_file(PyObject* self, PyObject* file) {
  try {
    pyrt::call_method(file, PYRT_ID(close));
  }
  catch (std::exception&) {
    Ref error = caught();
    if (!pyrt::is_ordinary_error(error)) rethrow(error);
    warn_about_file(self, file,
                    PYRT_TEXT("%s: PD stream file %s could not be closed, its last lines may be missing: %s"),
                    error_text(error));
  }
}

// How long a stop waits for another thread's read to finish the line it writes: a tick waits 1 s at
// most for its lock, and a read gives way to the stop after its sample.
constexpr double kWriterWait = 2.0;

// Closes the file that a stop took from the master (`_pdFile` cleared) after its writer's last
// line. A file that nothing else holds has no writer. One held elsewhere may be a read's of another
// thread, inside a line: every read of the stream but the stop's own final one writes under the
// stream's turn (`_commThreadLock`), and once the stop holds it, no line is under way and none can
// begin. A stop holds it already where it is the master's own lock; on a transport shared by
// several masters (RUZ Ethernet: a tick of a timed stream, or a host's read) it is waited for, a
// while, and not at all once the stop was cut short. A writer that still holds the file then
// closes it with its last reference, as in an ending cut short (framework/ending.cpp). An
// interrupt of the wait is raised once the file is dealt with.
void close_after_last_line(PyObject* self, Ref file, bool cut_short) {
  Ref interrupt;
  Ref comm = get(self, PYRT_ID(_commThreadLock));
  if (Py_REFCNT(file.get()) > 1 && !master_lock::held_by_this_thread(comm)) {
    std::optional<master_lock::Guard> turn;
    try {
      turn.emplace(comm, cut_short ? 0.0 : kWriterWait);
    }
    catch (std::exception&) {
      Ref error = caught();
      if (!pyrt::is_ordinary_error(error)) interrupt = error;
    }
    if ((turn && turn->owns()) || Py_REFCNT(file.get()) == 1) close_stream_file(self, file);
  } else {
    close_stream_file(self, file);
  }
  if (interrupt) rethrow(interrupt);
}

Ref stopPdStreamTimer(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkLock));
  Ref timer = get(self, PYRT_ID(_pdTimer));
  if (is_none(timer)) return {};
  // After an interrupt the stream is ended at once, without the final drain.
  Ref interrupted;
  support::end_timer_loop(timer, interrupted);
  bool cut_short = interrupted || stop_interrupted(self);
  try_finally(
      [&] {
        if (interrupted) rethrow(interrupted);
        Ref timed = get(self, PYRT_ID(_pdTimedReading));
        if (!pyrt::truthy(timed) && !cut_short) {
          try {
            wait_for_running_tick(self, timer);
            Ref finish = pyrt::boolean(true);
            pyrt::call_method(self, PYRT_ID(readStreamProcessData), finish);
          }
          catch (std::exception&) {
            Ref error = caught();
            if (!pyrt::is_ordinary_error(error)) cut_short = true;
            rethrow(error);
          }
        }
      },
      [&] {
        set(self, PYRT_ID(_pdTimer), Py_None);
        set(self, PYRT_ID(_pdZoru), Py_None);
        Ref file = get(self, PYRT_ID(_pdFile));
        Ref late;
        if (pyrt::truthy(file)) {
          // cleared first: a file that fails to close is not used again either
          set(self, PYRT_ID(_pdFile), Py_None);
          set(self, PYRT_ID(_pdWriter), Py_None);
          try {
            close_after_last_line(self, std::move(file), cut_short);
          }
          catch (std::exception&) {
            late = caught();
          }
        }
        // a Ctrl-C is raised here, not lost where the timer goes
        support::untrack_thread(timer, late);
        if (late) rethrow(late);
      });
  Ref logger = host_logger();
  Ref address = get(self, PYRT_ID(address));
  Ref rows = pyrt::integer(rows_now(self));
  log(logger, PYRT_ID(info), PYRT_TEXT("Stopped PD stream timer: %s (read %s values)"), address, rows);
  // the samples left out (broken, or refused by the decoder), each logged where it was met: their
  // count on a line of its own, the stop's line above stays as callers read it
  Ref dropped = pyrt::getattr_opt(self, PYRT_ID(_pdDropped));
  if (dropped && PyLong_Check(dropped.get()) && pyrt::truthy(dropped.get()))
    log(logger, PYRT_ID(info), PYRT_TEXT("%s: %s PD stream samples dropped"), address, dropped);
  return {};
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi.isStreamingActive", isStreamingActive},
    {"DavaVodoriDadizi.streamProcessDataStart", streamProcessDataStart},
    {"DavaVodoriDadizi.streamProcessDataStop", streamProcessDataStop},
    {"DavaVodoriDadizi._checkStreamSetup", checkStreamSetup},
    {"DavaVodoriDadizi._stopPdStreamTimer", stopPdStreamTimer},
    // what a master kind with hardware streaming supplies
    {"DavaVodoriDadizi.getStreamingSpec", abstract_body},
    {"DavaVodoriDadizi.streamProcessDataStartCmd", abstract_body},
    {"DavaVodoriDadizi.streamProcessDataStopCmd", abstract_body},
    {"DavaVodoriDadizi.parseStreamProcessDataCmd", abstract_body},
    {"DavaVodoriDadizi._hasData", abstract_body},
};

}  // namespace
}  // namespace kestrine::streams
