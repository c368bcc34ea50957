// System commands of the simulated device (writes of index 2) and block parameterization: a
// download holds parameter writes back until it ends, when the host's check decides whether they
// are taken over. SimData is the check's view of the pending values.
#include "kestrine/sim/device_common.hpp"

namespace kestrine::simdev {
namespace {

void set_block_state(PyObject* self, PyObject* member) {
  pyrt::setattr(self, PYRT_ID(_blockparamState), param_state(member));
}

void clear_pending(PyObject* self) {
  // emptied in place: a view handed to the check refers to this very dictionary
  pyrt::call_method(pyrt::getattr(self, PYRT_ID(_blockWriteData)), PYRT_ID(clear));
}

Ref core_setBlockParamWriteCheckDataCallback(Args& a) {
  pyrt::setattr(a[0], PYRT_ID(_blockParamWriteCheckDataCallback), a[1]);
  return {};
}

Ref core_blockParamWriteCheckInactive(Args& a) {
  PyObject* self = a[0];
  Ref state = pyrt::getattr(self, PYRT_ID(_blockparamState));
  if (pyrt::equal(state, param_state(PYRT_ID(INACTIVE)))) {
    Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
    iol_error(zoru, "Function temporarily unavailable");
  }
  return {};
}

// Ends a block download. The pending values are dropped on every outcome, also when the check
// raises: a later store must not commit values the check never approved.
Ref core_blockParamWriteCheckData(Args& a) {
  PyObject* self = a[0];
  set_block_state(self, PYRT_ID(INACTIVE));
  Ref pending = pyrt::getattr(self, PYRT_ID(_blockWriteData));
  try {
    Ref check = pyrt::getattr(self, PYRT_ID(_blockParamWriteCheckDataCallback));
    bool take = true;
    if (pyrt::truthy(check)) {
      Ref view = pyrt::call(global("SimData"), self, pending);
      take = pyrt::truthy(pyrt::call(check, view));
    }
    if (take) pyrt::call_method(pyrt::getattr(self, PYRT_ID(data)), PYRT_ID(update), pending);
  } catch (pyrt::Error&) {
    PendingError failure;
    try {
      pyrt::call_method(pending, PYRT_ID(clear));
    } catch (pyrt::Error&) {
      failure.chain_into_current();
      throw;
    }
    failure.restore();
    throw;
  }
  pyrt::call_method(pending, PYRT_ID(clear));
  return {};
}

Ref core_execSysCmd(Args& a) {
  PyObject *self = a[0], *cmd = a[1];
  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  Ref two = pyrt::integer(2);
  Ref values = pyrt::call_method(zoru, PYRT_ID(_getValues), two);
  const int known = PySequence_Contains(values, cmd);
  if (known < 0) throw pyrt::Error();
  if (!known) iol_error(zoru, "Function not available");
  switch (as_int(cmd)) {
    case 128:  // device reset
      pyrt::call_method(self, PYRT_ID(_reset));
      break;
    case 129:  // data storage upload request
      pyrt::call_method(self, PYRT_ID(_uploadRequest));
      break;
    case 6:  // ParamBreak
      pyrt::call_method(self, PYRT_ID(_blockParamWriteCheckInactive));
      set_block_state(self, PYRT_ID(INACTIVE));
      clear_pending(self);
      break;
    case 1:  // ParamUploadStart
      set_block_state(self, PYRT_ID(UPLOAD));
      clear_pending(self);
      break;
    case 2:  // ParamUploadEnd
      pyrt::call_method(self, PYRT_ID(_blockParamWriteCheckInactive));
      set_block_state(self, PYRT_ID(INACTIVE));
      clear_pending(self);
      break;
    case 3:  // ParamDownloadStart
      set_block_state(self, PYRT_ID(DOWNLOAD));
      clear_pending(self);
      break;
    case 4:  // ParamDownloadEnd
      pyrt::call_method(self, PYRT_ID(_blockParamWriteCheckInactive));
      pyrt::call_method(self, PYRT_ID(_blockParamWriteCheckData));
      break;
    case 5:  // ParamDownloadStore
      pyrt::call_method(self, PYRT_ID(_blockParamWriteCheckData));
      pyrt::call_method(self, PYRT_ID(_uploadRequest));
      break;
    default:
      break;
  }
  return {};
}

// --- SimData ----------------------------------------------------------------------------------------

Ref data_init(Args& a) {
  pyrt::setattr(a[0], PYRT_ID(_ioc), pyrt::getattr(a[1], PYRT_ID(zoru)));
  pyrt::setattr(a[0], PYRT_ID(_blockdata), a[2]);
  return {};
}

Ref data_read(Args& a) {
  Ref ioc = pyrt::getattr(a[0], PYRT_ID(_ioc));
  Ref block = pyrt::getattr(a[0], PYRT_ID(_blockdata));
  return pyrt::call_method(ioc, PYRT_ID(_readEx), a[1], a[2], block);
}

Ref data_readRaw(Args& a) {
  Ref ioc = pyrt::getattr(a[0], PYRT_ID(_ioc));
  Ref block = pyrt::getattr(a[0], PYRT_ID(_blockdata));
  return pyrt::call_method(ioc, PYRT_ID(_readRawEx), a[1], a[2], block);
}

Ref data_help(Args& a) {
  Ref ioc = pyrt::getattr(a[0], PYRT_ID(_ioc));
  return pyrt::call_method(ioc, PYRT_ID(help), a[1], a[2], a[3]);
}

KESTRINE_BODIES = {
    {"SimCore.setBlockParamWriteCheckDataCallback", core_setBlockParamWriteCheckDataCallback},
    {"SimCore._blockParamWriteCheckInactive", core_blockParamWriteCheckInactive},
    {"SimCore._blockParamWriteCheckData", core_blockParamWriteCheckData},
    {"SimCore._execSysCmd", core_execSysCmd},
    {"SimData.__init__", data_init},
    {"SimData.read", data_read},
    {"SimData.readRaw", data_readRaw},
    {"SimData.help", data_help},
};

}  // namespace
}  // namespace kestrine::simdev
