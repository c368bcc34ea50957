"""Stand-in for the host package's device object and master front objects.

The drivers and the utility module only use a few members of the host's device object (the
connection state checks, variable and system-command access, IO-Link error texts, the logger and
the error handler).  `Host` offers exactly those, with state that a test sets through keyword
arguments or plain attributes, and it records every call it receives in `calls` so that a test can
check what was asked of it and in which order.

`HostMaster` stands in for the host's master front object that the registry keys by its master
driver's base-driver class and its address.
"""

import sys
from pathlib import Path

from orvelle.base import Marrowby

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from standin_host import IOLINK_ERRORS, PAGE1_NAMES, HostDevice, HostObject  # noqa: E402,F401

# Index 2, System Command: value -> full name.
SYSTEM_COMMANDS = {
    128: "Device reset",
    129: "Application reset",
    130: "Restore factory settings",
    131: "Back-to-box",
}

DEVICE_ACCESS_LOCKS = 12
SYSTEM_COMMAND = 2


class Host(HostObject):
    """A configurable host device object.

    State (all plain attributes, change them freely in a test):
      connected, lost, connectionError, wrongDevice, pdInvalid: what the status checks return
      iolink: result of _hasIolink() (1 = preoperate)
      variables: dict name -> value, served by read(name) / write(name, value)
      writeResults: dict name -> error code that write(name, value) returns instead of storing
      errorTexts: dict code -> text (getError, _getErrorText, _getError)
      sysCommands: dict value -> full name of the System Command values
      locks: dict subindex -> bool of the Device Access Locks parameter (index 12)
      lockError: an exception that read(12) raises instead of returning the lock record
      failing: dict member name -> exception that the member raises when called
      truthy: the object's truth value
    """

    def __init__(self, *, connected=True, lost=False, connectionError=False, wrongDevice=False,
                 pdInvalid=False, iolink=1, variables=None, writeResults=None, errorTexts=None,
                 sysCommands=None, locks=None, lockError=None, failing=None, logger=None,
                 errorHandler=None, truthy=True):
        self.connected = connected
        self.lost = lost
        self.connectionError = connectionError
        self.wrongDevice = wrongDevice
        self.pdInvalid = pdInvalid
        self.iolink = iolink
        self.variables = dict(variables) if variables is not None else {}
        self.writeResults = dict(writeResults) if writeResults is not None else {}
        self.errorTexts = dict(errorTexts) if errorTexts is not None else dict(IOLINK_ERRORS)
        self.sysCommands = dict(sysCommands) if sysCommands is not None else dict(SYSTEM_COMMANDS)
        self.locks = dict(locks) if locks is not None else {3: False, 4: False}
        self.lockError = lockError
        self.failing = dict(failing) if failing is not None else {}
        super().__init__(logger, errorHandler)
        self.truthy = truthy
        self.calls = []

    # -- bookkeeping
    def _call(self, name, *args):
        self.calls.append((name,) + args)
        exc = self.failing.get(name)
        if exc is not None:
            raise exc

    def callsTo(self, name):
        """The argument tuples of the recorded calls of one member."""
        return [c[1:] for c in self.calls if c[0] == name]

    def __bool__(self):
        return bool(self.truthy)

    # -- connection state
    def _checkLostDev(self):
        self._call("_checkLostDev")
        return self.lost

    def _hasConnectionError(self):
        self._call("_hasConnectionError")
        return self.connectionError

    def _checkInspectionLevelWrongDev(self):
        self._call("_checkInspectionLevelWrongDev")
        return self.wrongDevice

    def getStatusPdInvalid(self):
        self._call("getStatusPdInvalid")
        return self.pdInvalid

    def _hasIolink(self):
        self._call("_hasIolink")
        return self.iolink

    # -- variables and parameters
    def getVariableNames(self, sort=True, matlabNaming=True):
        self._call("getVariableNames", sort, matlabNaming)
        names = list(self.variables)
        return sorted(names) if sort else names

    def read(self, name, subIdx=None):
        self._call("read", name, subIdx)
        if name == DEVICE_ACCESS_LOCKS:
            if subIdx is None:
                if self.lockError is not None:
                    raise self.lockError
                return {"localParameterizationLock": self.locks.get(3, False),
                        "localUserInterfaceLock": self.locks.get(4, False)}
            return self.locks[subIdx]
        try:
            return self.variables[name]
        except KeyError:
            raise Marrowby.DeruvozaException("Variable not found: %s" % (name,)) from None

    def write(self, name, value, flag=None):
        if name == DEVICE_ACCESS_LOCKS:
            # write(12, subindex, flag)
            self._call("write", name, value, flag)
            self.locks[value] = flag
            return 0
        self._call("write", name, value)
        code = self.writeResults.get(name, 0)
        if code == 0:
            self.variables[name] = value
        return code

    def getError(self, code):
        self._call("getError", code)
        return self.errorTexts.get(code, "Unknown error 0x%04X" % code)

    # -- system commands (index 2)
    def getValueNames(self, index, sort=True):
        self._call("getValueNames", index, sort)
        if index != SYSTEM_COMMAND:
            raise Marrowby.DeruvozaException("No value names for index %s" % (index,))
        names = list(self.sysCommands.values())
        return sorted(names) if sort else names

    def getValue(self, index, key):
        """getValue(2, name) -> value; getValue(2, value) -> full name."""
        self._call("getValue", index, key)
        if index != SYSTEM_COMMAND:
            raise Marrowby.DeruvozaException("No values for index %s" % (index,))
        if isinstance(key, int):
            return self.sysCommands[key]
        convert = getattr(Marrowby, "_convertMatlabFieldName", None)
        for value, full in self.sysCommands.items():
            if full == key or (convert is not None and convert(full) == key):
                return value
        raise Marrowby.DeruvozaException("System command not found: %s" % (key,))

    def sysCmd(self, name):
        self._call("sysCmd", name)
        return 0

    # -- IO-Link error texts
    def _getErrorText(self, code):
        self._call("_getErrorText", code)
        return self.errorTexts.get(code, "Unknown error 0x%04X" % code)

    def _getError(self, message):
        self._call("_getError", message)
        for code, text in self.errorTexts.items():
            if text == message:
                return code
        raise Marrowby.DeruvozaException("Unknown IO-Link error: %s" % (message,))

    # -- ZORU variable definitions: index -> definition (a dict with "name"), None where the
    # current ZORU has no variable at that index. Set `indexVars` on the object to change it.
    indexVars = {16 + i: {"name": n} for i, n in enumerate((
        "Vendor_Name", "Vendor_Text", "Product_Name", "Product_ID", "Product_Text", "Serial_Number",
        "Hardware_Revision", "Firmware_Revision", "Application_Specific_Tag"))}

    def _getIndexVar(self, index):
        self._call("_getIndexVar", index)
        return self.indexVars.get(index)


class HostMaster:
    """The host's master front object: its master driver and its address."""

    def __init__(self, master, address=None):
        self._master = master
        self.address = address if address is not None else getattr(master, "address", None)

    def __bool__(self):
        return True


# --- a host device object with a device description -------------------------------------------


class ZoruDevice(HostDevice, Host):
    """The example's `HostDevice` (examples/standin_host.py) with the recording and the state of
    `Host`: every service the drivers use is recorded in `calls`, and a member named in `failing`
    raises. The description's services win over `Host`'s plain ones."""

    _call = Host._call

    def __init__(self, *, zoru=True, identity=None, revision=1.1, commProfile=True, dsIndexes=None,
                 pdInLen=16, pdOutLen=8, msequencecap=0x1B, variables=None, sysCommands=None,
                 driverOptions=None, isSimDevice=True, pdSelection=True, **hostArgs):
        Host.__init__(self, **hostArgs)
        HostDevice.__init__(self, self._logger, self._errorHandler, zoru=zoru, identity=identity,
                            revision=revision, commProfile=commProfile, dsIndexes=dsIndexes,
                            pdInLen=pdInLen, pdOutLen=pdOutLen, msequencecap=msequencecap,
                            variables=variables, sysCommands=sysCommands, driverOptions=driverOptions,
                            isSimDevice=isSimDevice, pdSelection=pdSelection)
