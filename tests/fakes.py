"""Small stand-ins for the driver objects that the registry and the statistics talk to.

Every fake writes what is done to it into a shared call log (a list of tuples), so tests can check
both which calls were made and in which order.
"""


class CallLog(list):
    def names(self):
        return [c[0] for c in self]


class RecordingLogger:
    """Collects debug lines as (format, values) pairs; formats them like the logger does."""

    def __init__(self):
        self.lines = []

    def debug(self, msg, *args):
        self.lines.append((msg, args))

    def texts(self):
        return [m % a for m, a in self.lines]


class FakeZoru:
    def __init__(self):
        self._logger = RecordingLogger()


def base_driver_class(name, log=None):
    """A fresh base-driver class of one kind; every kind gets its own class object."""

    class FakeBaseDriver:
        calls = log if log is not None else CallLog()

        def __init__(self, manager=None):
            self._active = False
            self.manager = manager
            self.closed = 0
            if manager is not None:
                self._active = True
                manager.addBaseDriver(self)

        @staticmethod
        def driverName():
            return name

        def close(self):
            self.closed += 1
            self.calls.append(("close", name))
            self._active = False
            if self.manager is not None:
                while self.manager.checkBaseDriverActive(type(self)):
                    self.manager.removeBaseDriver(type(self), force=True)

    FakeBaseDriver.__name__ = FakeBaseDriver.__qualname__ = "Fake_" + name.replace("-", "_")
    return FakeBaseDriver


class FakeMaster:
    """A master driver: files itself under its base driver's class."""

    def __init__(self, baseDrv, address, manager=None, log=None, name=None, info=None,
                 connected=True, infoError=None):
        self.baseDrv = baseDrv
        self.address = address
        self.manager = manager
        self.calls = log if log is not None else CallLog()
        self._name = name or type(baseDrv).driverName()
        self._masterInfo = info
        self._connected = connected
        self.infoError = infoError
        self.infoReads = 0

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def driverName(self):
        return self._name

    def connected(self):
        self.calls.append(("master.connected", self.address))
        return self._connected

    def getMasterInfo(self):
        self.infoReads += 1
        if self.infoError is not None:
            raise self.infoError
        return {"Product Name": "Fake master", "Serial Number": "0815"}

    def disconnect(self, options=None, force=False, removeDriverOrigin=False):
        self.calls.append(("master.disconnect", self.address, options, force, removeDriverOrigin))
        if self.manager is not None:
            for drv in list(self.manager.getPorts(self.address).values()):
                if drv.connected():
                    drv.disconnect()
        self._connected = False
        if not removeDriverOrigin and self.manager is not None:
            self.manager.removeActiveMasterDriver(self.address, force)


class FakeDevice:
    """A device driver on one port; its disconnection unregisters the port itself."""

    def __init__(self, master, port, manager=None, log=None, connected=True):
        self.master = master
        self.port = port
        self.baseDrv = master.baseDrv
        self.manager = manager
        self.calls = log if log is not None else master.calls
        self._connected = connected

    def driverName(self):
        return self.baseDrv.driverName()

    def connected(self):
        self.calls.append(("dev.connected", self.port))
        return self._connected

    def disconnect(self):
        self.calls.append(("dev.disconnect", self.port))
        self._connected = False
        if self.manager is not None:
            self.manager.removePort(self.master.address, self.port, force=None)


class FakeZoruMaster:
    """The host's front object of one master."""

    def __init__(self, master):
        self._master = master
        self.address = master.address
