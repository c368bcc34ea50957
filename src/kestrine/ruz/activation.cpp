// Port activation of a RUZ master: switch the requested ports to IO-Link, find the ports that
// carry a device, switch the empty ones off, and configure each device's port from its direct
// parameter page 1. A port that does not take IO-Link mode is configured a second time, and
// counted as a digital I/O port when it still refuses.
#include "kestrine/ruz/ruz_support.hpp"

namespace kestrine::ruz {
namespace {

// Python's `in`: a negative result means that a comparison raised, and that error is passed on
// instead of being read as "not found".
bool contains(PyObject* seq, PyObject* v) {
  const int r = PySequence_Contains(seq, v);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

bool truthy_at(PyObject* list, PyObject* index) {
  Ref v = pyrt::getitem(list, index);
  return pyrt::truthy(v);
}

// PyNumber_Index refuses a float where a plain conversion might truncate it. Since -1 can also be
// a real value, only a pending error makes it a failure.
Py_ssize_t int_attr(PyObject* self, PyObject* name) {
  Ref v = pyrt::getattr(self, name);
  Ref idx = pyrt::check(PyNumber_Index(v));
  const Py_ssize_t n = PyLong_AsSsize_t(idx);
  if (n == -1 && PyErr_Occurred()) throw pyrt::Error();
  return n;
}

// Hands back the value it looked up and puts the outcome of the comparison in `eq`.
Ref text_eq(PyObject* obj, const char* key, const char* text, bool& eq) {
  Ref v = pyrt::getitem(obj, pyrt::str(key));
  Ref t = pyrt::str(text);
  eq = pyrt::equal(v, t);
  return v;
}

// self.setPortConfig(port, mode, [dsCfg=..., outBytes=...,] lastPort=False, noLock=noLock)
void set_port(PyObject* self, PyObject* port, PyObject* mode, PyObject* noLock, PyObject* dsCfg = nullptr,
              PyObject* outBytes = nullptr) {
  // Arguments not given are left out of the call, so setPortConfig's own defaults apply to them.
  // outBytes is passed on only together with dsCfg.
  if (dsCfg && outBytes) {
    call_kw(self, PYRT_ID(setPortConfig), {port, mode},
            {{PYRT_ID(dsCfg), dsCfg}, {PYRT_ID(outBytes), outBytes}, {PYRT_ID(lastPort), Py_False}, {PYRT_ID(noLock), noLock}});
  } else if (dsCfg) {
    call_kw(self, PYRT_ID(setPortConfig), {port, mode},
            {{PYRT_ID(dsCfg), dsCfg}, {PYRT_ID(lastPort), Py_False}, {PYRT_ID(noLock), noLock}});
  } else {
    call_kw(self, PYRT_ID(setPortConfig), {port, mode}, {{PYRT_ID(lastPort), Py_False}, {PYRT_ID(noLock), noLock}});
  }
}

// _checkAndReactivateIolinkMode(self, port, portMode, dsCfg=DISABLED, outBytes=32, checkConn=False,
//                               noLock=False) -> 0 or 1
Ref check_and_reactivate(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* portMode = a[2];
  const bool checkConn = pyrt::truthy(a[5]);
  PyObject* noLock = a[6];
  Ref inactive = driver_enum(PYRT_ID(Mode), PYRT_ID(INACTIVE));
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  // The first round looks and, if need be, configures the port again; the second judges the
  // outcome. A port in order at once gives 0, one that recovers after the retry gives 1, and one
  // that fails twice also gives 0. The sum over the ports therefore counts only those that came
  // back.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Ref m = pyrt::call_method(self, PYRT_ID(getMode), port, noLock);
    bool iolink = false, noCycle = false;
    text_eq(m, "ActualMode", "io-link", iolink);
    // With checkConn, IO-Link mode alone is not enough: a port whose cycle time reads "none" is
    // treated like one in the wrong mode.
    if (iolink && checkConn) text_eq(m, "MasterCycleTime", "none", noCycle);
    if (iolink && !noCycle) return pyrt::integer(attempt);
    Ref logger = host_logger();
    if (attempt == 0) {
      log(logger, PYRT_ID(warning), "%s, port %s: set port mode failed. Retrying...", address, port);
      // The port is switched to inactive first, so that the mode which follows is set from a known
      // state.
      set_port(self, port, inactive, noLock);
      set_port(self, port, portMode, noLock, a[3], a[4]);
    } else {
      log(logger, PYRT_ID(warning), "%s, port %s: port activation failed. Deactivating it.", address, port);
      set_port(self, port, inactive, noLock);
      Ref dio = pyrt::getattr(self, PYRT_ID(_dioPorts));
      // Only a check without checkConn may class the port as digital I/O. The membership test
      // keeps a port from being listed twice.
      if (!checkConn && !contains(dio, port)) pyrt::call_method(dio, PYRT_ID(append), port);
    }
  }
  return pyrt::integer(0);
}

// _activatePortsEx(self, ports=None, options=None, activatePortsDef="auto", noLock=False)
Ref activate_ports_ex(Args& a) {
  PyObject* self = a.self();
  PyObject* noLock = a[4];
  Ref ports = Ref::borrow(a[1]);
  Ref options = a[2] == Py_None ? pyrt::dict() : Ref::borrow(a[2]);

  // 1. options, all converted before any port is touched
  Ref modeText = pyrt::call_method(options, PYRT_ID(get), pyrt::str("activatePorts").get(), a[3]);
  modeText = pyrt::call_method(modeText, PYRT_ID(lower));
  // Without a default this is None when the option is missing, and None is then what _getPorts
  // receives.
  Ref onlyConnected = pyrt::call_method(options, PYRT_ID(get), pyrt::str("onlyConnected").get());
  Ref dcls = klass("DavaVodoriDadizi");
  Ref dsText = pyrt::call_method(options, PYRT_ID(get), pyrt::str("DSconfig").get(), pyrt::str("disabled").get());
  Ref dsCfg = pyrt::call_method(pyrt::getattr(dcls, PYRT_ID(DataStorageCfg)), PYRT_ID(fromStr), dsText.get());
  Ref pmText = pyrt::call_method(options, PYRT_ID(get), pyrt::str("portMode").get(), pyrt::str("operate").get());
  Ref portMode = pyrt::call_method(pyrt::getattr(dcls, PYRT_ID(Mode)), PYRT_ID(fromStr), pmText.get());
  // Captures modeText by reference, so calls after step 4 see "once" where that step has replaced
  // "auto".
  auto mode_is = [&](const char* m) {
    Ref t = pyrt::str(m);
    return pyrt::equal(modeText, t);
  };

  // 2. ports
  if (ports.get() == Py_None) {
    ports = pyrt::call_method(self, PYRT_ID(_getPorts), onlyConnected.get());
  } else if (!PyList_Check(ports.get())) {
    // The ports are iterated once and then tested for membership several times, which an iterator
    // would not survive.
    ports = list_of(ports.get());
  }

  // 3. working state
  Ref activated = pyrt::getattr(self, PYRT_ID(_portsActivated));
  // A copy of its own, because the two tables part ways later: step 8 notes here which ports carry
  // a device, while step 9 marks empty ports as activated only in the master's table.
  Ref work = pyrt::check(PySequence_List(activated));
  Ref dio = pyrt::getattr(self, PYRT_ID(_dioPorts));
  bool alreadyActive = false;
  // Digital I/O ports do not count here: a master with only such ports marked active is still
  // treated as not activated.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(work.get()) && !alreadyActive; ++i) {
    Ref p = pyrt::integer(i);
    if (!contains(dio, p) && pyrt::truthy(PyList_GET_ITEM(work.get(), i))) alreadyActive = true;
  }
  Ref handled = pyrt::list();
  {
    Ref it = pyrt::check(PyObject_GetIter(ports));
    while (PyObject* item = PyIter_Next(it)) {
      Ref p = Ref::steal(item);
      if (!contains(dio, p)) pyrt::append(handled, p);
    }
    if (PyErr_Occurred()) throw pyrt::Error();
  }
  Ref address = pyrt::getattr(self, PYRT_ID(address));

  // 4. "auto": read every port's mode; only a master without any active port is activated
  if (mode_is("auto") && !alreadyActive) {
    const Py_ssize_t n = int_attr(self, PYRT_ID(numPorts));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref p = pyrt::integer(i);
      Ref m = pyrt::call_method(self, PYRT_ID(getPortMode), p.get(), noLock);
      // The tables are fetched from the master again after each read, so the entry goes into the
      // ones it holds at that moment.
      Ref modes = pyrt::getattr(self, PYRT_ID(_portModes));
      pyrt::setitem(modes, p, m);
      Ref act = pyrt::boolean(pyrt::truthy(pyrt::call_method(m, PYRT_ID(activated))));
      Ref acts = pyrt::getattr(self, PYRT_ID(_portsActivated));
      pyrt::setitem(acts, p, act);
      pyrt::setitem(work, p, act);
      if (act.get() == Py_True) alreadyActive = true;
    }
    if (!alreadyActive) {
      // From here on "auto" behaves as "once" on every port except digital I/O, even those the
      // caller did not ask for. With 4 ports, digital I/O port 2 and ports=[0], handled becomes
      // [0, 1, 3], while the result can still only hold port 0.
      modeText = pyrt::str("once");
      handled = pyrt::list();
      for (Py_ssize_t i = 0; i < n; ++i) {
        Ref p = pyrt::integer(i);
        if (!contains(dio, p)) pyrt::append(handled, p);
      }
    }
  }

  // 5. nothing to configure: the ports whose cached mode is active
  if (mode_is("off") || mode_is("auto")) {
    Ref modes = pyrt::getattr(self, PYRT_ID(_portModes));
    const Py_ssize_t n = PyObject_Length(modes);
    if (n < 0) throw pyrt::Error();
    Ref result = pyrt::list();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref p = pyrt::integer(i);
      Ref m = pyrt::getitem(modes, p);
      if (pyrt::truthy(pyrt::call_method(m, PYRT_ID(activated))) && contains(ports, p)) pyrt::append(result, p);
    }
    return result;
  }

  Ref logger = host_logger();
  const bool on = mode_is("on"), once = mode_is("once");
  const Py_ssize_t nh = PyList_GET_SIZE(handled.get());

  // 6. set the port mode, twice at most
  log(logger, PYRT_ID(debug), "%s: activate ports", address);
  bool setAny = false;
  for (Py_ssize_t i = 0; i < nh; ++i) {
    Ref port = Ref::borrow(PyList_GET_ITEM(handled.get(), i));
    // "on" sets every handled port again; "once" leaves out those already marked active.
    if (!(on || (once && !truthy_at(work, port)))) continue;
    setAny = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
      set_port(self, port, portMode, noLock, dsCfg);
      Ref now = pyrt::call_method(self, PYRT_ID(getPortMode), port.get(), noLock);
      // The mode is read back to confirm it. A second mismatch is only logged, as step 7 examines
      // the port's actual mode anyway.
      if (pyrt::equal(now, portMode)) break;
      if (attempt == 0)
        log(logger, PYRT_ID(debug), "%s, port %s: repeat port mode setting", address, port);
      else
        log(logger, PYRT_ID(warning), "%s, port %s: failed setting port mode", address, port);
    }
  }
  // One pause serves all the ports that were set, before their actual mode is read.
  if (setAny) pause(0.7);

  // 7. the actual mode of the ports not yet known to be active
  const Py_ssize_t dioBefore = PyObject_Length(dio);
  // Only the length is kept for the later comparison, since the check below appends to the
  // master's list in place.
  if (dioBefore < 0) throw pyrt::Error();
  log(logger, PYRT_ID(debug), "%s: check actual mode", address);
  long reactivated = 0;
  for (Py_ssize_t i = 0; i < nh; ++i) {
    Ref port = Ref::borrow(PyList_GET_ITEM(handled.get(), i));
    if (truthy_at(work, port)) continue;
    // checkConn stays at its default of False, so a port that refuses twice is added to _dioPorts.
    Ref r = call_kw(self, PYRT_ID(_checkAndReactivateIolinkMode), {port.get(), portMode.get()}, {{PYRT_ID(noLock), noLock}});
    reactivated += static_cast<long>(field(r, "re-activation count", 1));
  }
  dio = pyrt::getattr(self, PYRT_ID(_dioPorts));
  const Py_ssize_t dioAfter = PyObject_Length(dio);
  if (dioAfter < 0) throw pyrt::Error();
  if (dioBefore == 0 && dioAfter != 0) log(logger, PYRT_ID(debug), "DIO ports detected for %s: %s", address, dio);
  if (reactivated != 0) pause(0.7);

  // 8. which ports carry a device
  log(logger, PYRT_ID(debug), "%s: check ports", address);
  // Step 12 compares the port count at the end with this one.
  const Py_ssize_t portsBefore = int_attr(self, PYRT_ID(numPorts));
  bool found = false;
  // Without re-activated ports a single pass is enough. Otherwise the ports get up to 15 passes to
  // report a device, with pauses that add up to 15 x 0.333 = 4.995.
  for (int pass = 0; pass < 15; ++pass) {
    bool all = true;
    for (Py_ssize_t i = 0; i < nh; ++i) {
      Ref port = Ref::borrow(PyList_GET_ITEM(handled.get(), i));
      if (truthy_at(work, port)) {
        found = true;
        continue;
      }
      Ref m = pyrt::call_method(self, PYRT_ID(getMode), port.get(), noLock);
      bool iolink = false;
      text_eq(m, "ActualMode", "io-link", iolink);
      // IO-Link mode without a device is already enough for step 10 to regard the master as
      // working.
      if (iolink) found = true;
      if (pass == 14) log(logger, PYRT_ID(debug), "%s, port %s: activated port check: mode = %s", address, port, m);
      Ref devId = pyrt::getitem(m, pyrt::str("DeviceID"));
      Ref zero = pyrt::integer(0);
      const int differs = PyObject_RichCompareBool(devId, zero, Py_NE);
      if (differs < 0) throw pyrt::Error();
      // A DeviceID of 0 means an empty port, which is asked again in the next pass. Any other
      // value marks the port, and later passes skip it.
      pyrt::setitem(work, port, pyrt::boolean(differs != 0));
    }
    for (Py_ssize_t i = 0; i < nh && all; ++i) all = truthy_at(work, PyList_GET_ITEM(handled.get(), i));
    if (reactivated == 0 || all) break;
    pause(0.333);
  }

  // 9. switch the empty ports off; they count as activated from now on
  log(logger, PYRT_ID(debug), "%s: deactivate ports", address);
  Ref inactive = driver_enum(PYRT_ID(Mode), PYRT_ID(INACTIVE));
  bool switchedOff = false;
  for (Py_ssize_t i = 0; i < nh; ++i) {
    Ref port = Ref::borrow(PyList_GET_ITEM(handled.get(), i));
    if (truthy_at(work, port)) continue;
    set_port(self, port, inactive, noLock);
    Ref acts = pyrt::getattr(self, PYRT_ID(_portsActivated));
    // A later call copies its working state from this table, so "once" will leave the empty port
    // alone. `work` stays false, which keeps the port out of this call's result.
    pyrt::setitem(acts, port, Py_True);
    switchedOff = true;
  }

  // 10. nothing active before, nothing found now: the master does not work
  if (!alreadyActive && !found) {
    Ref cls = mcore::util(PYRT_ID(MasterMalfunctionException));
    Ref exc = pyrt::call(cls, self);
    pyrt::raise_object(exc);
  }
  if (switchedOff) pause(0.7);

  // 11. configure each device's port from its page 1
  log(logger, PYRT_ID(debug), "%s: read page1 and setup ports", address);
  Ref result = pyrt::list();
  // Built from the working state, so ports that were active before the call are included and the
  // order is by port number: ports=[3, 1] with a device on both gives [1, 3].
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(work.get()); ++i) {
    Ref p = pyrt::integer(i);
    if (pyrt::truthy(PyList_GET_ITEM(work.get(), i)) && contains(ports, p)) pyrt::append(result, p);
  }
  Ref zero = pyrt::integer(0);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.get()); ++i) {
    Ref port = Ref::borrow(PyList_GET_ITEM(result.get(), i));
    Ref data;
    // Up to seven reads with six pauses of 0.25 between them, 1.5 in all. The last failure is
    // logged and leaves `data` empty.
    for (int attempt = 0; attempt < 7; ++attempt) {
      try {
        data = call_kw(self, PYRT_ID(read), {port.get(), zero.get()}, {{PYRT_ID(noLock), noLock}});
        break;
      } catch (pyrt::Error&) {
        // Errors that do not count as ordinary end the activation at once instead of being
        // retried.
        if (!pyrt::ordinary_error_pending()) throw;
        Ref exc = mcore::fetch_exception();
        if (attempt < 6) {
          pause(0.25);
        } else {
          Ref what = mcore::describe(exc);
          log(logger, PYRT_ID(warning), "%s: read page 1 of port %s: %s", address, port, what);
        }
      }
    }
    // A port whose page could not be read, or came back empty, keeps the configuration it has and
    // stays in the result.
    if (!data || !pyrt::truthy(data)) continue;
    Ref page = pyrt::call_method(klass("Kestrine"), PYRT_ID(parseDirectParameterPage), data.get());
    Ref outBytes = pyrt::check(PySequence_GetItem(page, 2));
    // The port is configured once more, now with the output size taken from the device's page.
    set_port(self, port, portMode, noLock, dsCfg, outBytes);
    // checkConn also catches a port that shows IO-Link mode but no cycle time. If it fails twice
    // it is switched off without being listed as digital I/O.
    call_kw(self, PYRT_ID(_checkAndReactivateIolinkMode), {port.get(), portMode.get(), dsCfg.get(), outBytes.get()},
            {{PYRT_ID(checkConn), Py_True}, {PYRT_ID(noLock), noLock}});
  }

  // 12. a master that turned out to have fewer ports keeps tables of its size
  const Py_ssize_t portsNow = int_attr(self, PYRT_ID(numPorts));
  // If the count fell from 8 to 4, both tables are replaced by copies of their first 4 entries; a
  // count that stayed or grew leaves them alone.
  if (portsNow < portsBefore) {
    for (PyObject* name : {PYRT_ID(_portModes), PYRT_ID(_portsActivated)}) {
      Ref t = pyrt::getattr(self, name);
      Ref cut = pyrt::check(PySequence_GetSlice(t, 0, portsNow));
      pyrt::setattr(self, name, cut);
    }
  }
  return result;
}

// The keys are class and method names as Python sees them. Step 7 and step 11 reach the second
// body through a method call on self, not directly.
KESTRINE_BODIES = {
    {"RuzMasterDriver._activatePortsEx", activate_ports_ex},
    {"RuzMasterDriver._checkAndReactivateIolinkMode", check_and_reactivate},
};

}  // namespace
}  // namespace kestrine::ruz
