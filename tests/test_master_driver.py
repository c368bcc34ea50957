"""The abstract master driver: construction, caches, port selections, the shared disconnect steps,
the static helpers, and the operations built on the master kind's own (port modes, page 1)."""

import array
import collections
import threading

import pytest

from framework_doubles import D, MemoryBaseDriver, MemoryMaster, PortDevice, RecordingLogger
from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

Mode = D.Mode
IL = D.InspectionLevel
ADDRESS = "mem-1"
QUIET = {"eventCollectionSize": 0}  # no event timer thread in these tests
PATCHED = ["_stopEventTimer", "isStreamingActive", "streamProcessDataStop", "setPortModes", "read", "_getStat"]


@pytest.fixture
def host(monkeypatch):
    reg = K.DoriDeruRivido.commonDrivers
    h = Host(logger=RecordingLogger())
    monkeypatch.setattr(M.CommonDriverManager, "zoru", h)
    yield h
    # leave the process-wide registry as it was, also after a failed test
    if reg.checkMasterDriver(ADDRESS):
        for name in PATCHED:  # operations a test replaced on the object
            vars(reg.getMasterDriver(ADDRESS)).pop(name, None)
    if reg.checkBaseDriverActive(MemoryBaseDriver):
        reg.getBaseDriver(MemoryBaseDriver).close()
    if reg.checkActiveMasterDriver(ADDRESS):
        reg.getActiveMasterDriver(ADDRESS)._connected = False
        reg.removeActiveMasterDriver(ADDRESS, True)
    assert not reg.checkMasterDriver(ADDRESS)


@pytest.fixture
def base(host):
    return MemoryBaseDriver(available={ADDRESS: {"ports": 4, "devices": {2: PortDevice(0x123, 5, 16, 8)}}})


@pytest.fixture
def master(base):
    return base.getMaster(ADDRESS, QUIET, connect=True)


def raiser(exc):
    def fail(*args, **kwargs):
        raise exc
    return fail


def connect_device(master, port, zoru=None):
    dev = master.getDriverType()(master, port, Host())
    dev.connect(None, zoru)
    return dev


def bare_kind(minimum=0.1, **members):
    """A master kind that only runs the core constructor."""
    ns = {"driverName": staticmethod(lambda: "Bare"), "getMinEventCheckPeriod": staticmethod(lambda: minimum)}
    ns.update(members)
    return type("Bare", (D,), ns)


# --- construction ---------------------------------------------------------------------------------

def test_constructor_state_in_order(base):
    m = bare_kind()(base, None)
    state = vars(m)
    assert list(state) == [
        "_connected", "baseDrv", "address", "numPorts", "_masterInfo", "_inspLevels", "_dioPorts", "commands",
        "_threadLock", "_commThreadLock", "_eventCallback", "_eventCallbacks", "_eventCollectionSizes",
        "_eventCollections", "eventCollectionOrder", "_eventTimer", "_waitEvents", "_waitEventRets", "eventOrder",
        "_eventCheckPeriod", "_pdTimer", "_pdZoru", "_pdFile", "_pdTimeFormat", "_pdWriter", "_pdStartTime",
        "_pdSampleTimeMs", "_pdTimedReading", "_pdPort", "_pdDelta", "_pdTable", "_pdMaxNum", "stat"]
    assert state["baseDrv"] is base and state["address"] is None
    assert (m._connected, m.numPorts, m._masterInfo, m._inspLevels, m._dioPorts, m.commands) == (
        False, 0, None, [], [], None)
    assert type(m._threadLock) is type(threading.Lock()) and m._commThreadLock is m._threadLock
    assert not m._threadLock.locked()
    assert type(m.eventCollectionOrder) is collections.deque and type(m.eventOrder) is collections.deque
    assert m.eventCollectionOrder is not m.eventOrder and m.eventOrder.maxlen is None
    assert (m._waitEvents, m._waitEventRets, m._pdTimeFormat, m._pdTimedReading, m._pdMaxNum, m.stat) == (
        {}, {}, "", False, 0, None)
    assert bare_kind()(base, None)._threadLock is not m._threadLock


@pytest.mark.parametrize("minimum, options, sizes, period", [
    (0.1, None, 10, 0.5),
    (0.1, {}, 10, 0.5),
    (0.1, {"eventCheckPeriod": 0.05}, 10, 0.1),
    (0.1, {"eventCheckPeriod": 2}, 10, 2),
    (0.1, {"eventCheckPeriod": -1, "eventCollectionSize": [1, 2]}, [1, 2], 0.1),
    (1, {}, 10, 1),
    (0, {"eventCheckPeriod": 2, "eventCollectionSize": "x"}, "x", 0),  # stored without a check
])
def test_event_options_and_minimum_period(base, minimum, options, sizes, period):
    m = bare_kind(minimum)(base, None, options)
    assert m._eventCollectionSizes == sizes and m._eventCheckPeriod == period


def test_second_driver_for_an_address_is_refused(master, base):
    fresh = MemoryMaster.__new__(MemoryMaster)
    with pytest.raises(M.DriverException) as ei:
        D.__init__(fresh, base, ADDRESS)
    assert str(ei.value) == 'Mem master already active for "mem-1"' and ei.value.code == -1
    assert vars(fresh) == {}  # nothing set before the refusal


@pytest.mark.parametrize("address", [None, ""])
def test_empty_address_never_asks_the_registry(monkeypatch, address):
    class NoRegistry:
        def __getattr__(self, name):
            raise AssertionError("registry asked: " + name)

    monkeypatch.setattr(K.DoriDeruRivido, "commonDrivers", NoRegistry())
    assert bare_kind()(object(), address).address == address


# --- identity and caches --------------------------------------------------------------------------

def test_identity_is_the_base_drivers(master, base):
    assert master.getDriverInfo() == {"name": "Mem", "version": "1.2.3", "build": "0042", "date": "2024/05/17"}
    assert master.getDriverVersion() == "1.2.3"
    assert master.connected() is True and master.isValid() is True
    base.close()
    assert master.isValid() is False


def test_cached_master_info(base):
    reads = []
    kind = bare_kind(getMasterInfo=lambda self: reads.append(1) or {"Vendor": "x"})
    m = kind(base, None)
    assert m.getCachedMasterInfo() == {"Vendor": "x"} and m.getCachedMasterInfo() == {"Vendor": "x"}
    assert len(reads) == 2 and m._masterInfo is None  # asked again, not stored here
    m._masterInfo = {"Vendor": "kept"}
    assert m.getCachedMasterInfo() is m._masterInfo and len(reads) == 2


@pytest.mark.parametrize("level, vid, did, entry", [
    (IL.NO_CHECK, 1, 2, ()),
    (0, 1, 2, ()),
    (IL.COMPATIBLE, 0, 0, (0, 0)),
    (IL.IDENTICAL, 0x123, 5, (0x123, 5)),
])
def test_cached_inspection_level_entries(master, level, vid, did, entry):
    master._setCachedInspLevel(1, level, vid, did)
    assert master._inspLevels[1] == entry and master.getCachedInspectionLevel(1) == entry
    assert master.callsTo("getPortConfig") == []


def test_cached_inspection_level_is_read_on_demand(master, base):
    master.portConfigs[3].update(inspLevel=IL.COMPATIBLE, vid=7, did=8)
    assert master.getCachedInspectionLevel(3) == (7, 8) and master.getCachedInspectionLevel(3) == (7, 8)
    assert master.callsTo("getPortConfig") == [(3,)]
    with pytest.raises(IndexError):
        master.getCachedInspectionLevel(4)
    # a kind whose port configuration does not fill the cache is asked every time
    asked = []
    m = bare_kind(getPortConfig=lambda self, port: asked.append(port))(base, None)
    m._inspLevels = [None]
    assert m.getCachedInspectionLevel(0) is None and m.getCachedInspectionLevel(0) is None and asked == [0, 0]
    with pytest.raises(IndexError):
        bare_kind()(base, None)._setCachedInspLevel(0, IL.NO_CHECK, 0, 0)


@pytest.mark.parametrize("wrong, cache, vid, did, expected", [
    (True, (), 0x123, 5, True),  # a wrong-device event decides
    (None, (), 0x999, 9, False),  # no validation
    (False, (0x123, 5), 0x123, 6, True),
    (None, (0x123, 5), 0x124, 5, True),
    (None, (0x123, 5), 0x123, 5, False),
    (None, (0, 0), 0, 0, False),
])
def test_check_wrong_device(master, wrong, cache, vid, did, expected):
    if wrong is not None:
        master._wrongDevice[1] = wrong
    master._inspLevels[1] = cache
    assert master.checkWrongDevice(1, vid, did) is expected


def test_check_wrong_device_reads_the_configuration_when_nothing_is_cached(master):
    master.portConfigs[0].update(inspLevel=IL.IDENTICAL, vid=1, did=2)
    assert master.checkWrongDevice(0, 1, 3) is True and master.callsTo("getPortConfig") == [(0,)]


# --- statistics -----------------------------------------------------------------------------------

class RecordingLock:
    def __init__(self):
        self.held = False
        self.log = []

    def acquire(self, *a):
        self.held = True
        self.log.append("acquire")
        return True

    def release(self):
        self.held = False
        self.log.append("release")

    def locked(self):
        return self.held


def test_connect_stat(master):
    stat = master.stat
    assert stat is K.DoriDeruRivido.globalStat.getMasterStatistics(master)
    count = stat.masterConnectDuration.count
    lock = master._threadLock = RecordingLock()
    master.stat = None  # looked up again: the one view of this master
    master._connectStat(0.25)
    master._connectStat(0.5)
    assert master.stat is stat and stat.masterConnectDuration.count == count + 2
    assert stat.masterConnectDuration.max >= 0.5 and lock.log == ["acquire", "release"] * 2


class AnswerLock(RecordingLock):
    """A stand-in whose acquire answers `answer` (a host object passed where a lock belongs)."""

    def __init__(self, answer):
        super().__init__()
        self.answer = answer

    def acquire(self, *a):
        self.log.append("acquire")
        return self.answer


class Hung(BaseException):
    """Raised by the watchdog's signal: the call waited for good."""


@pytest.mark.parametrize("answer", [None, "yes", 1], ids=["None", "text", "int"])
@pytest.mark.parametrize("thread", ["main", "other"])
def test_a_lock_whose_acquire_answers_no_bool_is_refused(master, answer, thread):
    # Neither True nor False: the call is refused at once instead of waiting in slices for ever
    # (main thread) or going on without the lock (any other thread).
    import signal
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    count = master.stat.masterConnectDuration.count
    master._threadLock = AnswerLock(answer)
    main, outcomes = threading.get_ident(), []

    def call():
        try:
            master._connectStat(0.25)
            outcomes.append(None)
        except TypeError as e:
            outcomes.append(e)

    def hung(signum, frame):
        raise Hung()
    old = signal.signal(signal.SIGUSR2, hung)
    watchdog = threading.Timer(10, signal.pthread_kill, (main, signal.SIGUSR2))
    watchdog.start()
    try:
        if thread == "main":
            call()
        else:
            t = threading.Thread(target=call)
            t.start()
            t.join()
    finally:
        watchdog.cancel()
        signal.signal(signal.SIGUSR2, old)
        master._threadLock = master._commThreadLock
    assert len(outcomes) == 1 and isinstance(outcomes[0], TypeError), outcomes
    assert master.stat.masterConnectDuration.count == count


def test_a_real_lock_held_a_while_is_waited_for(master):
    count = master.stat.masterConnectDuration.count
    lock = master._threadLock
    lock.acquire()
    threading.Timer(0.2, lock.release).start()
    master._connectStat(0.25)   # the main thread's sliced wait ends when the holder lets go
    assert master.stat.masterConnectDuration.count == count + 1 and not lock.locked()


def test_device_statistics_view(master):
    assert master._getStat(2) is K.DoriDeruRivido.globalStat.getDevStatistics(master, 2)
    assert master._getStat(2) is not master._getStat(3)


# --- ports ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("ports, data, expected", [
    (None, None, [0, 1, 2, 3]),
    (None, ["a", "b"], [0, 1]),
    (None, ("a", "b"), [0, 1, 2, 3]),
    (None, [], []),
    (-1, None, [3]),
    ((1, "2"), None, [1, 2]),
    (-5, None, [-5]),
    (-4, None, [0]),
    (7, None, [7]),
    (2.9, None, [2]),
    ("3", None, [3]),
    ([0, -1, -2], None, [0, 3, 2]),
    (array.array("b", [1, -3]), None, [1, 1]),
    (Mode.OPERATE, None, [8]),
])
def test_parse_ports(master, ports, data, expected):
    result = master._parsePorts(ports, data)
    assert result == expected and all(type(p) is int for p in result)


def test_parse_ports_makes_a_new_list_and_lets_int_errors_through(master):
    ports = [1, 2]
    assert master._parsePorts(ports) is not ports and ports == [1, 2]
    with pytest.raises(ValueError):
        master._parsePorts("x")
    with pytest.raises(TypeError):
        master._parsePorts([object()])
    with pytest.raises(TypeError):
        master._parsePorts({1, 2})  # a set is one value, and no number


def test_get_ports(master):
    assert master._getPorts() == [0, 1, 2, 3]
    assert master._getPorts(True) == [] and master._getPorts(False) == [0, 1, 2, 3]
    connect_device(master, 2)
    assert master._getPorts(True) == [2] and master._getPorts(False) == [0, 1, 3]


# --- disconnecting --------------------------------------------------------------------------------

def test_disconnect_default_stops_events_under_the_lock_for_the_whole_master(master, host):
    seen = []
    master._stopEventTimer = lambda: seen.append(master._threadLock.locked())
    master._disconnectDefault(2)
    assert seen == []
    master._disconnectDefault(None)
    assert seen == [True] and not master._threadLock.locked()
    assert master.calls[-1][0] == "connect"  # no port mode touched


def test_disconnect_default_stops_a_stream(master, host):
    stopped = []
    master.isStreamingActive = lambda port=None: port in (None, 1)
    master.streamProcessDataStop = lambda port=None: stopped.append(port)
    master._disconnectDefault(3)
    master._disconnectDefault(1)
    assert stopped == [1]
    assert host._logger.texts("warning") == ["mem-1: Disconnecting while streaming active. Stopping it."]


def modes(master):
    return [c["modeCQ"] for c in master.portConfigs]


@pytest.mark.parametrize("ports, options, defMode, expected", [
    (None, {"disconnectPortMode": "inactive"}, None, [Mode.INACTIVE] * 4),
    (None, {"disconnectPortMode": "Sio_Input"}, Mode.OPERATE, [Mode.SIO_INPUT] * 4),
    (2, {"disconnectPortMode": Mode.PREOPERATE}, None, [Mode.OPERATE, Mode.OPERATE, Mode.PREOPERATE, Mode.OPERATE]),
    (None, {"other": 1}, Mode.INACTIVE, [Mode.INACTIVE] * 4),
    (None, {"other": 1}, None, [Mode.OPERATE] * 4),
    (None, {"disconnectPortMode": None}, Mode.INACTIVE, [Mode.OPERATE] * 4),
    (None, {}, Mode.INACTIVE, [Mode.OPERATE] * 4),  # no options: the modes stay
    (None, None, Mode.INACTIVE, [Mode.OPERATE] * 4),
])
def test_disconnect_default_port_mode(master, ports, options, defMode, expected):
    master.setPortModes(None, Mode.OPERATE)
    master._disconnectDefault(ports, options, None, defMode)
    assert modes(master) == expected


@pytest.mark.parametrize("mode, failure, logged", [
    ("50%off", None, "Mode '50%off' not defined"),  # a "%" in the text must not break the log call
    ("operate", M.DriverException("port %d refused"), "port %d refused"),
    ("operate", NotImplementedError(), "NotImplementedError"),
    (42, None, "42"),  # Mode(42) fails inside the master kind
])
def test_disconnect_default_logs_a_failed_port_mode_and_goes_on(master, host, mode, failure, logged):
    if failure is not None:
        master.setPortModes = raiser(failure)
    before = modes(master)
    master._disconnectDefault(None, {"disconnectPortMode": mode})
    assert modes(master) == before
    assert host._logger.lines[-1][0] == "info" and logged in host._logger.lines[-1][1]


def test_disconnect_default_logs_through_the_given_host_and_the_real_logger(master, capsys):
    zoru = Host(logger=M.Logger(3))
    master._disconnectDefault(None, {"disconnectPortMode": "100%"}, zoru)
    assert capsys.readouterr().out.rstrip().endswith("] INFO: Mode '100%' not defined")


def test_disconnect_default_lets_other_failures_through(master):
    master.setPortModes = raiser(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        master._disconnectDefault(None, {"disconnectPortMode": "inactive"})
    master.isStreamingActive = raiser(M.DriverException("stream"))
    with pytest.raises(M.DriverException, match="^stream$"):
        master._disconnectDefault(None, {"disconnectPortMode": "inactive"})


class DeviceHost:
    def __init__(self):
        self.disconnects = 0

    def disconnect(self):
        self.disconnects += 1


REFUSAL = 'Master "mem-1" has active connections to devices. Use force to disconnect anyway.'


def test_disconnect_master_refuses_while_devices_are_connected(master):
    dev = connect_device(master, 2, DeviceHost())
    reg = K.DoriDeruRivido.commonDrivers
    for kw in [{}, {"checkOnly": True}]:
        with pytest.raises(M.DeruvozaException) as ei:
            master._disconnectMaster(**kw)
        assert type(ei.value) is M.DeruvozaException and str(ei.value) == REFUSAL
    with pytest.raises(M.DeruvozaException, match="^Master "):
        master.disconnect()
    assert master.connected() and dev.connected() and reg.checkActiveMasterDriver(ADDRESS)
    assert master._disconnectMaster(force=True, checkOnly=True) is None
    assert master.connected() and dev.connected() and reg.checkActiveMasterDriver(ADDRESS)


@pytest.mark.parametrize("origin", [False, True])
def test_forced_disconnect_master(master, origin):
    zoru = DeviceHost()
    dev = connect_device(master, 2, zoru)
    reg = K.DoriDeruRivido.commonDrivers
    given = []
    dev_disconnect = dev.disconnect
    dev.disconnect = lambda *args: given.append(args) or dev_disconnect(*args)
    assert master._disconnectMaster({"x": 1}, True, origin) is None
    assert given == [({"x": 1},)]  # the device driver gets the master's disconnect options
    assert zoru.disconnects == 1 and not dev.connected() and not master.connected()
    assert reg.getPorts(ADDRESS) == {}
    assert reg.checkActiveMasterDriver(ADDRESS) is origin  # the registry removes it itself
    if origin:
        reg.removeActiveMasterDriver(ADDRESS, True)


def test_disconnect_master_of_an_inactive_master_does_nothing(master):
    master.disconnect()
    assert not master.connected()
    master._connected = True
    assert master._disconnectMaster(force=True) is None and master._connected is True
    master._connected = False


def test_disconnect_and_close_with_the_registry(master, base):
    dev = connect_device(master, 2)
    base.close()
    reg = K.DoriDeruRivido.commonDrivers
    assert not dev.connected() and not master.connected() and not reg.checkMasterDriver(ADDRESS)


# --- static helpers -------------------------------------------------------------------------------

def test_static_answers():
    assert D.getMinEventCheckPeriod() == 0.1 and D.isSpeedSlow() is False
    assert MemoryMaster.getMinEventCheckPeriod() == 0.1


@pytest.mark.parametrize("mode, level", [
    (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1), (Mode.OPERATE, 2), (Mode.OPERATE_FALLBACK, 2),
    (Mode.SIO_INPUT, 0), (Mode.STARTUP, 0), (Mode.UNKNOWN, 0), (6, 1), (7, 1), (8, 2), (9.0, 2), (True, 0),
    (None, 0), ("OPERATE", 0),
])
def test_has_iolink(mode, level):
    assert D._hasIolink(mode) == level


def test_has_iolink_needs_a_dictionary_key():
    with pytest.raises(TypeError):
        D._hasIolink([8])


@pytest.mark.parametrize("index, var, name", [
    (16, None, "vendorName"), (18, None, "productName"), (24, {"name": "x"}, "applicationSpecificTag"),
    (25, None, "Index 25"), (15, None, "Index 15"), (40, {"name": "Weight"}, "Weight"), (40, {}, "Index 40"),
])
def test_ident_name(index, var, name):
    assert D.getIdentName(index, var) == name


@pytest.mark.parametrize("level, vid, did, fails", [
    (IL.NO_CHECK, None, None, False), (IL.COMPATIBLE, 1, 2, False), (IL.IDENTICAL, 0x123, 0, True),
    (IL.COMPATIBLE, None, 5, True), (1, 0, 0, True), (0, 0, 0, False),
])
def test_check_validation_cfg(level, vid, did, fails):
    if not fails:
        assert D.checkValidationCfg(level, vid, did) is None
        return
    with pytest.raises(ValueError) as ei:
        D.checkValidationCfg(level, vid, did)
    assert str(ei.value) == 'No vendor and device ID specified along with "compatible" inspection level.'


# --- port modes -----------------------------------------------------------------------------------

@pytest.mark.parametrize("ports, expected", [
    (None, [Mode.INACTIVE, Mode.SIO_INPUT, Mode.OPERATE, Mode.PREOPERATE]),
    (2, Mode.OPERATE),
    ([2], [Mode.OPERATE]),
    (-1, Mode.PREOPERATE),
    ((1, 2), Mode.SIO_INPUT),  # only a list selects the list form
    (array.array("i", [3]), Mode.PREOPERATE),
    ([], []),
])
def test_get_port_modes(master, ports, expected):
    for port, mode in enumerate([Mode.INACTIVE, Mode.SIO_INPUT, Mode.OPERATE, Mode.PREOPERATE]):
        master.portConfigs[port]["modeCQ"] = mode
    assert master.getPortModes(ports) == expected


def test_get_port_modes_of_an_empty_tuple(master):
    with pytest.raises(IndexError):
        master.getPortModes(())


def test_set_port_modes_series(master):
    master.setPortModes(None, Mode.OPERATE)
    calls = master.callsTo("setPortConfig")
    defaults = (32, 32, D.DataStorageCfg.DISABLED, D.IolVersion.IOL_11, IL.NO_CHECK, 0, 0)
    assert calls == [(p, Mode.OPERATE, None) + defaults + (p == 3,) for p in range(4)]
    master.calls.clear()
    master.setPortModes(1, Mode.SIO_OUTPUT, D.DioMode.INPUT, D.DataStorageCfg.UPLOAD, D.IolVersion.IOL_10,
                        IL.IDENTICAL, 7, 8, 2, 1)
    assert master.callsTo("setPortConfig") == [(1, Mode.SIO_OUTPUT, D.DioMode.INPUT, 2, 1, D.DataStorageCfg.UPLOAD,
                                                D.IolVersion.IOL_10, IL.IDENTICAL, 7, 8, True)]


def test_set_port_modes_passes_values_by_position_and_last_port_by_keyword(base):
    seen = []
    kind = bare_kind(setPortConfig=lambda self, *a, **kw: seen.append((a, kw)))
    m = kind(base, None)
    m.numPorts = 2
    m.setPortModes(None, 1, 2, 3, 4, 5, 6, 7, 8, 9)
    assert seen == [((0, 1, 2, 8, 9, 3, 4, 5, 6, 7), {"lastPort": False}),
                    ((1, 1, 2, 8, 9, 3, 4, 5, 6, 7), {"lastPort": True})]


def test_set_port_modes_failures(master):
    with pytest.raises(IndexError):
        master.setPortModes([])
    assert master.callsTo("setPortConfig") == []
    with pytest.raises(M.DriverException, match="Invalid port 9"):
        master.setPortModes([0, 9, 1], Mode.OPERATE)
    assert [c[0] for c in master.callsTo("setPortConfig")] == [0, 9]
    assert modes(master) == [Mode.OPERATE, Mode.INACTIVE, Mode.INACTIVE, Mode.INACTIVE]
    with pytest.raises(ValueError):
        master.setPortModes("x")


def test_reconnect_is_a_hook(master):
    before = dict(vars(master))
    assert master.reconnect() is None and master.reconnect({"a": 1}) is None
    assert vars(master) == before


# --- page 1 ---------------------------------------------------------------------------------------

def test_read_page1(master):
    zoru = Host()
    info, pdIn, pdOut = master.readPage1(2, zoru)
    assert (info["Vendor ID"], info["Device ID"], pdIn, pdOut) == (0x123, 5, 2, 1)
    assert master.callsTo("read") == [(2, 0, 0, master._getStat(2), zoru)]


def test_read_page1_with_the_page_decoder(master):
    page = K.Kestrine.parseDirectParameterPage(master.devices[2].page1)
    info, pdIn, pdOut = master.readPage1(2)
    assert (info, pdIn, pdOut) == tuple(page)
    assert info["Process Data Input Length"]["Byte Length"] == 2


@pytest.mark.parametrize("where, failure, text", [
    ("read", None, "Device not found: No device at port 1"),
    ("read", M.IOLinkException(0x8011, None), "Device not found: IO-Link error code 0x8011"),
    ("read", NotImplementedError(), "Device not found: NotImplementedError"),
    ("read", OSError(110, "timed out"), "Device not found: 110"),
    ("read", ValueError(("a", 1)), "Device not found: ('a', 1)"),
    ("_getStat", KeyError("stat"), "Device not found: stat"),
])
def test_read_page1_failures(master, where, failure, text):
    if failure is not None:
        setattr(master, where, raiser(failure))
    with pytest.raises(M.DriverException) as ei:
        master.readPage1(1)
    assert type(ei.value) is M.DriverException and str(ei.value) == text
    assert ei.value.__context__ is failure if failure is not None else ei.value.__context__ is not None


def test_read_page1_lets_interrupts_and_decoding_errors_through(master):
    master.read = raiser(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        master.readPage1(2)
    master.read = lambda *a: b"\x00\x01"
    with pytest.raises(IndexError):
        master.readPage1(2)
