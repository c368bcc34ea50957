// The class table of the driver module: the 56 classes in the order of their class statements,
// each with its bases, docstring, enum members and the signature texts of its methods as the
// classes publish them. The preludes hold what a class body binds before its methods: class
// attributes and nested classes, in body order.
#include "kestrine/classes.hpp"

namespace kestrine {
namespace {

// Describes the Python classes of the module as constant tables, so that a builder elsewhere can
// create them in order. A ClassRow ties together a name, the text of its bases, a docstring, an
// optional prelude, enum members and method rows. Rows of nested classes reach Python when the
// prelude of the enclosing class passes them to nested_class; rows of module-level classes are
// listed in kModuleClasses, which module_classes() hands out. Order carries meaning throughout:
// bases and default values are Python text that refers to other classes by name, and some preludes
// read attributes of classes made earlier.
constexpr Kind M = Kind::Method;
// The signature text has to agree with the kind: rows marked S name neither self nor cls, so
// changing a row between M and S also means changing its parameter list.
constexpr Kind S = Kind::Static;
// Rows of this kind take cls as their first parameter, so the method sees the class it was called
// on, which may be a derived one.
constexpr Kind C = Kind::Class;
// A getter row takes just self. A class that lists one under a name its base also uses replaces
// the whole Python property, setter included.
constexpr Kind P = Kind::Property;
// In the tables below a setter row stands directly after the getter of the same name, because a
// Python setter extends a property that already exists. Keep the two rows together and in that
// order.
constexpr Kind PS = Kind::PropertySetter;

// The class row names plain Enum as the base, not IntEnum, so these members do not compare equal
// to integers. SubAccMode.NONE == 0 is false in Python, and NONE is truthy although its value is
// 0; test against the member itself.
const Member kSubAccMode_members[] = {
    {"NONE", 0},
    {"DIRECT", 1},
    {"INDIRECT_RECORD", 2},
    {"INDIRECT_ARRAY", 3},
};

// This class has methods but no members on purpose of its role as a base: Python refuses to
// subclass an enum that already has members, so adding one here would break BaudRate, Mode and the
// other enums derived from it.
const MethodRow kDrvEnum_methods[] = {
    {M, "__str__(self)"},
    {C, "fromStr(cls, name)"},
    {M, "__format__(self, format_spec)"},  // the member-name text form on this interpreter
};

// Parameter names and defaults are part of the Python interface, since callers may pass them as
// keywords. _genMasterBridge takes the same list as the constructor of VeriDuvuvaZorezi without
// baseDrv, so a field added to one has to be added to the other. The static rows, such as
// driverName and getMasterDriverType, can be asked of a class without opening a driver, and
// derived drivers list them again with their own answers.
const MethodRow kDoriDeruRivido_methods[] = {
    {M, "__init__(self, driverPaths=None, options=None)"},
    {M, "getDriverInfo(self)"},
    {M, "getDriverVersion(self)"},
    {M, "getMaster(self, target, options=None, connect=False)"},
    {M, "connect(self, target, options=None)"},
    {M, "discover(self, address=None, match=None)"},
    {M, "discoveryBlink(self, target)"},
    {M, "refreshOptions(self, options)"},
    {M, "isValid(self)"},
    {M, "close(self)"},
    {M, "getOptions(self, optionslist, drvs=None)"},
    {M, "_getStat(self, address, port=None)"},
    {M, "_genMasterBridge(self, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, serialNumber, special=None, masterDrv=None)"},
    {M, "__del__(self)"},
    {M, "__repr__(self)"},
    {S, "driverName()"},
    {S, "getMasterDriverType()"},
    {S, "exist(searchPaths=None)"},
    {S, "getDriverOptions(optionslist, drvs)"},
    {S, "getBaseMaster()"},
    {S, "updateDriverOptions(options, drv, newoptions)"},
    {S, "_targetToAddress(target)"},
    {S, "_vidToStr(vid, default='')"},
    {M, "__reduce_ex__(self, protocol)"},
};

// No setter row follows these getters, so assigning to one of the properties from Python raises
// AttributeError. The names do not match the constructor one to one: the argument serialNumber is
// read back as serial, while baseDrv and masterDrv have no property at all.
const MethodRow kVeriDuvuvaZorezi_methods[] = {
    {M, "__init__(self, baseDrv, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, serialNumber, special=None, masterDrv=None)"},
    {P, "address(self)"},
    {P, "mac(self)"},
    {P, "vendorId(self)"},
    {P, "deviceId(self)"},
    {P, "name(self)"},
    {P, "vendor(self)"},
    {P, "productName(self)"},
    {P, "productCode(self)"},
    {P, "fwVersion(self)"},
    {P, "serial(self)"},
    {P, "special(self)"},
    {M, "__repr__(self)"},
};

// The defaults name DataStorageCfg, IolVersion and InspectionLevel without a qualifier, which
// resolves here because the prelude binds these nested classes before the methods. Tables of
// derived classes write DavaVodoriDadizi.DataStorageCfg instead, since a Python class body does
// not see the names of its base. identIndexes=range(16, 25) stops at 24 and so covers nine
// indexes, as many as _identNames holds.
const MethodRow kDavaVodoriDadizi_methods[] = {
    {M, "__init__(self, baseDrv, address, options=None, connect=False)"},
    {M, "readEvent(self, port=None)"},
    {M, "logEvent(self, port, event, description=None, logger=None)"},
    {M, "getStatusEventAvailable(self, port=None)"},
    {M, "getStatusPdInvalid(self, port)"},
    {M, "disableEventChecking(self)"},
    {M, "enableEventChecking(self)"},
    {M, "getEventCallback(self, port=None)"},
    {M, "setEventCallback(self, port=None, callback=None, zoru=None)"},
    {M, "getEventCollectionSize(self, port=None)"},
    {M, "setEventCollectionSize(self, port, size)"},
    {M, "getEventCollection(self, port=None)"},
    {M, "clearEventCollection(self, port=None)"},
    {M, "registerWaitEvent(self, port, eventcode=None, drvmode=None, drvsource=None, command=None, args=None, zoru=None)"},
    {M, "getWaitEvent(self, ports)"},
    {M, "popWaitEvent(self, ports)"},
    {M, "getWaitEventRet(self, ports)"},
    {M, "execWaitEventCommand(self, ports)"},
    {M, "getDriverInfo(self)"},
    {M, "getDriverVersion(self)"},
    {M, "connected(self)"},
    {M, "isStreamingActive(self, port=None)"},
    {M, "checkWrongDevice(self, port, vid, did)"},
    {M, "getLostDeviceInfo(self, port)"},
    {M, "getCachedInspectionLevel(self, port)"},
    {M, "hasConnectionError(self)"},
    {M, "getPortMode(self, port)"},
    {M, "getPortConfig(self, port)"},
    {M, "setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DataStorageCfg.DISABLED, iolVer=IolVersion.IOL_11, inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True)"},
    {M, "getPortModes(self, ports=None)"},
    {M, "setPortModes(self, ports, pinCQ=None, pinDIO=None, dsCfg=DataStorageCfg.DISABLED, iolVer=IolVersion.IOL_11, inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, inBytes=32, outBytes=32)"},
    {M, "getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None)"},
    {M, "getDevices(self, maxNum=0, ports=None, options=None)"},
    {M, "connect(self, options=None, check=False, activatePorts=True)"},
    {M, "disconnect(self, options=None, force=False, removeDriverOrigin=False)"},
    {M, "reconnect(self, options=None)"},
    {M, "readPage1(self, port, zoru=None)"},
    {M, "read(self, port, index, subIdx=0, stat=None, zoru=None)"},
    {M, "write(self, port, index, subIdx, data, stat, zoru=None)"},
    {M, "readProcessData(self, ports, stat, noLock=False)"},
    {M, "writeProcessData(self, ports, pdOut, stat)"},
    {M, "transferProcessData(self, ports, pdOut, stat)"},
    {M, "getWriteProcessData(self, ports, stat)"},
    {M, "getStreamingSpec(self)"},
    {M, "streamProcessDataStart(self, port, filename=None, sampleTimeMs=100, timedSampling=None, zoru=None, format='', append=False)"},
    {M, "streamProcessDataStop(self, port=None, maxNumber=0, maxDurationSecs=0)"},
    {M, "readStreamProcessData(self, finish=False)"},
    {M, "streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)"},
    {M, "parseStreamProcessDataCmd(self, data, finish)"},
    {M, "streamProcessDataStopCmd(self)"},
    {M, "getCachedMasterInfo(self)"},
    {M, "getMasterInfo(self)"},
    {M, "isValid(self)"},
    {M, "refreshOptions(self, options)"},
    {M, "dataStorageCommand(self, port, cmd, zoru=None)"},
    {M, "getDataStorage(self, port, zoru=None)"},
    {M, "setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, zoru=None)"},
    {M, "isMasterEventCode(self, code)"},
    {M, "getMasterEventDef(self)"},
    {M, "getMasterEventName(self, code, mode=None)"},
    {M, "getVeriDuvuvaZorezi(self)"},
    {P, "eventCheckPeriod(self)"},
    {PS, "eventCheckPeriod(self, value)"},
    {M, "_hasData(self)"},
    {M, "_checkRefreshConnection(self)"},
    {M, "_getWrongDeviceInfo(self, port)"},
    {M, "_connectStat(self, dt)"},
    {M, "_setCachedInspLevel(self, port, inspLevel, vid, did)"},
    {M, "_getWaitEvent(self, port)"},
    {M, "_popWaitEvent(self, port)"},
    {M, "_addEventOrder(self, port)"},
    {M, "_removeEventOrder(self, port=None)"},
    {M, "_eventTimerCallback(self)"},
    {M, "_pdStreamTimerCallback(self)"},
    {M, "_parseEvent(self, drvev, zoru=None)"},
    {M, "_processWaitEvent(self, port, drvev)"},
    {M, "_checkLock(self)"},
    {M, "_stopEventTimer(self)"},
    {M, "_setupEventTimer(self)"},
    {M, "_checkStreamSetup(self, sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling=None)"},
    {M, "_stopPdStreamTimer(self)"},
    {M, "_preparePdStream(self, filename, zoru, format, append=False)"},
    {M, "_disconnectDefault(self, ports, options=None, zoru=None, defMode=None)"},
    {M, "_disconnectMaster(self, options=None, force=False, removeDriverOrigin=False, checkOnly=False)"},
    {M, "_getPorts(self, onlyConnected=None)"},
    {M, "_parsePorts(self, ports, data=None)"},
    {M, "_getStat(self, port)"},
    {S, "driverName()"},
    {S, "getBaseDriverType()"},
    {S, "getDriverType()"},
    {S, "getMinEventCheckPeriod()"},
    {S, "isSpeedSlow()"},
    {S, "getMasterEventNameEx(events, code, mode=None)"},
    {S, "_hasIolink(mode)"},
    {S, "getIdentName(index, var=None)"},
    {S, "checkValidationCfg(inspLevel, vid, did)"},
    {S, "_processMasterStdEventsState(mode, code, address, port, wrongDevice, lostDevice)"},
    {S, "clearVendorList()"},
    {S, "_readVendorList()"},
    {S, "_readVendorListEx(file=None, path=None)"},
    {S, "deleteUserVendorList()"},
    {S, "_updateVendorList(checkOnly=False)"},
    {M, "__reduce_ex__(self, protocol)"},
};

// master has to stay optional: the prelude of DavaVodoriDadizi calls this class without arguments
// to make _emptyCommands, and a required parameter would make building that class fail.
const MethodRow kDavaVodoriDadizi_BaseCommands_methods[] = {
    {M, "__init__(self, master=None)"},
    {M, "has(self, cmd)"},
    {M, "getNames(self)"},
    {M, "__repr__(self)"},
    {M, "__reduce_ex__(self, protocol)"},
};

// One row is enough because the constructor, has, getNames and the rest come from BaseCommands.
// Command classes of Ethernet masters derive from this one to gain discoveryBlink, while the RUZ
// USB commands derive from BaseCommands directly.
const MethodRow kDavaVodoriDadizi_IpCommands_methods[] = {
    {M, "discoveryBlink(self)"},
};

// The values are ordinals from 0 to 2, not bit rates, so they must not be used in timing
// calculations. COM1 is 0 and therefore falsy in Python; check for a missing rate with "is None".
const Member kDavaVodoriDadizi_BaudRate_members[] = {
    {"COM1", 0},
    {"COM2", 1},
    {"COM3", 2},
};

// These numbers are the driver's own and differ from the codes sent to a RUZ master: OPERATE is 8
// here, but _modeCQmap turns it into 12. UNKNOWN is 256, one above the largest byte value, so it
// cannot coincide with a mode that was read as a single byte.
const Member kDavaVodoriDadizi_Mode_members[] = {
    {"INACTIVE", 0},
    {"SIO_INPUT", 1},
    {"SIO_INVERTED_INPUT", 2},
    {"SIO_DIAGNOSTIC_INPUT", 3},
    {"SIO_OUTPUT", 4},
    {"STARTUP", 5},
    {"PREOPERATE", 6},
    {"PREOPERATE_FALLBACK", 7},
    {"OPERATE", 8},
    {"OPERATE_FALLBACK", 9},
    {"FALLBACK", 10},
    {"UNKNOWN", 256},
};

// activated is a method and not a property, so it needs the parentheses: "if mode.activated" tests
// the bound method, which is true for each mode, INACTIVE included.
const MethodRow kDavaVodoriDadizi_Mode_methods[] = {
    {M, "activated(self)"},
};

// The order differs from Mode, where the inverted input (2) comes before the diagnostic input (3);
// here the diagnostic input is 3 and the inverted input 4. Both enums are integers, so a member of
// the wrong one passes unnoticed where a number is expected.
const Member kDavaVodoriDadizi_DioMode_members[] = {
    {"DISABLED", 0},
    {"INPUT", 1},
    {"OUTPUT", 2},
    {"DIAGNOSTIC_INPUT", 3},
    {"INVERTED_INPUT", 4},
};

// The values are built from bits: 128 is set in each member but DISABLED, 1 adds the upload and 2
// the download, so UPLOAD_DOWNLOAD is 128 + 1 + 2 = 131. The class is an integer enum and not a
// flag enum, so UPLOAD | DOWNLOAD yields the plain number 131, which has to be passed through
// DataStorageCfg() to become a member again.
const Member kDavaVodoriDadizi_DataStorageCfg_members[] = {
    {"DISABLED", 0},
    {"ENABLED", 128},
    {"UPLOAD", 129},
    {"DOWNLOAD", 130},
    {"UPLOAD_DOWNLOAD", 131},
};

// Comparing with one member does not answer whether a direction is enabled, because the
// combination has its own value: a port set to UPLOAD_DOWNLOAD holds 131, which differs from both
// UPLOAD (129) and DOWNLOAD (130). These methods give callers a question to ask instead.
const MethodRow kDavaVodoriDadizi_DataStorageCfg_methods[] = {
    {M, "hasUpload(self)"},
    {M, "hasUpOrDownload(self)"},
};

// Not interchangeable with DataStorageCfg although the names overlap: UPLOAD is 1 as a command and
// 129 as a configuration. Python does not object to a mix-up, since both are integers.
const Member kDavaVodoriDadizi_DataStorageCmd_members[] = {
    {"UPLOAD", 1},
    {"DOWNLOAD", 2},
    {"CLEAR", 3},
};

// The revision sits in two half bytes: 16 is 0x10 for revision 1.0 and 17 is 0x11 for 1.1. Later
// revisions therefore compare as greater, and the value must not be read as a decimal number.
const Member kDavaVodoriDadizi_IolVersion_members[] = {
    {"IOL_10", 16},
    {"IOL_11", 17},
};

// Overrides the fromStr that DrvEnum gives to the other enums, with the same parameters, so code
// that converts a text through the class can treat IolVersion like the rest.
const MethodRow kDavaVodoriDadizi_IolVersion_methods[] = {
    {C, "fromStr(cls, name)"},
};

// The levels rise from no check to the exact match, so they can be compared by size. NO_CHECK is
// the default of setPortConfig, where it goes together with vid=0 and did=0.
const Member kDavaVodoriDadizi_InspectionLevel_members[] = {
    {"NO_CHECK", 0},
    {"COMPATIBLE", 1},
    {"IDENTICAL", 2},
};

// An instance belongs to one port, given to the constructor, so these signatures are those of the
// master driver without the port: read(index, ...) here, read(port, index, ...) there. The two
// simulation checks are parameters of read and write for real devices too, which lets callers use
// a simulated and a real driver in the same way. driverName is a class method here but a static
// one in the base and master drivers.
const MethodRow kKestrine_methods[] = {
    {M, "__init__(self, master, port, zoru, baseDrv=None)"},
    {S, "encodePdLength(pdLen, sio=False)"},
    {S, "parsePdLength(pdLen, isPdIn=False)"},
    {S, "parseCycleTime(cycleTime)"},
    {S, "parseIolRev(val)"},
    {S, "toStr(obj)"},
    {S, "parseDirectParameterPage(page, subIdx=0)"},
    {M, "connected(self)"},
    {M, "isStreamingActive(self)"},
    {M, "hasIolink(self)"},
    {M, "disconnect(self, options=None, zoru=None)"},
    {M, "connect(self, options=None, zoru=None)"},
    {M, "isValid(self)"},
    {M, "getDeviceInfo(self, identIndexes=range(16, 25), data=None)"},
    {M, "getCachedDevIdent(self)"},
    {M, "getCachedPage1(self)"},
    {M, "getMasterInfo(self)"},
    {M, "read(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"},
    {M, "write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"},
    {M, "readProcessData(self)"},
    {M, "writeProcessData(self, pdOut)"},
    {M, "transferProcessData(self, pdOut)"},
    {M, "getWriteProcessData(self)"},
    {M, "setWriteProcessDataValid(self, pdValid)"},
    {M, "streamProcessDataStart(self, filename=None, sampleTimeMs=100, timedSampling=None, zoru=None, format='', append=False)"},
    {M, "streamProcessDataStop(self, maxNumber=0, maxDurationSecs=0)"},
    {M, "readEvent(self)"},
    {M, "getStatusEventAvailable(self)"},
    {M, "getStatusPdInvalid(self)"},
    {M, "getEventCollectionSize(self)"},
    {M, "setEventCollectionSize(self, size)"},
    {M, "getEventCollection(self)"},
    {M, "clearEventCollection(self)"},
    {M, "getEventCallback(self)"},
    {M, "setEventCallback(self, callback=None, zoru=None)"},
    {C, "driverName(cls)"},
    {S, "getBaseDriverType()"},
    {S, "getMasterDriverType()"},
    {M, "__reduce_ex__(self, protocol)"},
};

// The numbers rise with severity and follow the type field of an IO-Link event qualifier. Zero is
// not a member, so EventType(0) raises ValueError; code that decodes a raw event has to expect
// that.
const Member kKestrine_EventType_members[] = {
    {"NOTIFICATION", 1},
    {"WARNING", 2},
    {"ERROR", 3},
};

// As in the IO-Link event qualifier, DISAPPEARED (2) comes before APPEARED (3). The order looks
// reversed but must stay, since swapping the two would report a cleared fault as a new one.
const Member kKestrine_EventMode_members[] = {
    {"SINGLE_SHOT", 1},
    {"DISAPPEARED", 2},
    {"APPEARED", 3},
};

// DEVICE is 0 and so falsy in Python; a test such as "if source" would treat a device event as one
// without a source. The signature of SimMasterCore.triggerEvent names MASTER in its default, so
// renaming that member means changing the text there as well.
const Member kKestrine_EventSource_members[] = {
    {"DEVICE", 0},
    {"MASTER", 1},
};

// Rows that also stand in DoriDeruRivido keep its parameters, so a simulation driver can take the
// place of a real one. What is missing here, such as connect, getOptions and refreshOptions, is
// inherited. The methods with Sim in their names exist for setting up masters and devices and have
// no counterpart in the base.
const MethodRow kSimBaseDriver_methods[] = {
    {M, "__init__(self, driverPaths=None, options=None)"},
    {M, "close(self)"},
    {M, "getDriverInfo(self)"},
    {M, "getMaster(self, target, options=None, connect=False)"},
    {M, "discover(self, address=None, match=None)"},
    {M, "discoveryBlink(self, target)"},
    {M, "isSimMasterDriver(self, address)"},
    {M, "addUnpluggedSimDevice(self, simdrv)"},
    {M, "getUnpluggedSimDevices(self, onlyConnected=None)"},
    {M, "removeUnpluggedSimDevice(self, simdrv, force=False)"},
    {M, "getSimMasterAddresses(self)"},
    {M, "getSimMasterDrivers(self, address=None)"},
    {M, "createSimMasterDriver(self, address, numPorts, masterEventMode=None, options=None)"},
    {M, "addSimMasterDriver(self, master)"},
    {M, "removeSimMasterDriver(self, address, force=False)"},
    {M, "_deleteUnpluggedSimDevice(self, sim)"},
    {S, "driverName()"},
    {S, "getMasterDriverType()"},
    {S, "exist(searchPaths=None)"},
};

// The default of triggerEvent reads Kestrine.EventSource.MASTER, which makes Kestrine a
// requirement although it is not a base: it has to come earlier in kModuleClasses. The enum
// defaults of setPortConfig carry the prefix DavaVodoriDadizi because these classes are nested in
// the base and not in this body. getPortModes and setPortModes have no row, so SimMasterCore takes
// them from DavaVodoriDadizi.
const MethodRow kSimMasterCore_methods[] = {
    {M, "__init__(self, baseDrv, address=None, options=None, connect=False, numPorts=16, masterEventMode=\"RUZ\")"},
    {M, "setNumPorts(self, numPorts)"},
    {M, "plugin(self)"},
    {M, "pluggedin(self)"},
    {M, "unplug(self, force=False)"},
    {M, "hasIolink(self, port)"},
    {M, "connect(self, options=None, check=False, activatePorts=True)"},
    {M, "connected(self)"},
    {M, "disconnect(self, options=None, force=False, removeDriverOrigin=False)"},
    {M, "getDevices(self, maxNum=0, ports=None, options=None)"},
    {M, "getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None)"},
    {M, "getMasterInfo(self)"},
    {M, "getPortMode(self, port)"},
    {M, "getPortConfig(self, port)"},
    {M, "setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DavaVodoriDadizi.DataStorageCfg.DISABLED, iolVer=DavaVodoriDadizi.IolVersion.IOL_11, inspLevel=DavaVodoriDadizi.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True)"},
    {M, "read(self, port, index, subIdx=0, stat=None, zoru=None)"},
    {M, "write(self, port, index, subIdx, data, stat, zoru=None)"},
    {M, "readProcessData(self, ports, stat, noLock=False)"},
    {M, "writeProcessData(self, ports, pdOut, stat)"},
    {M, "transferProcessData(self, ports, pdOut, stat)"},
    {M, "getWriteProcessData(self, ports, stat)"},
    {M, "setReadProcessData(self, ports, pdIn, invalid=False)"},
    {M, "getStreamingSpec(self)"},
    {M, "streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)"},
    {M, "parseStreamProcessDataCmd(self, data, finish)"},
    {M, "streamProcessDataStopCmd(self)"},
    {M, "readEvent(self, port=None)"},
    {M, "getStatusEventAvailable(self, port=None)"},
    {M, "getStatusPdInvalid(self, port)"},
    {M, "triggerEvent(self, port, code, evtype, mode, source=Kestrine.EventSource.MASTER)"},
    {M, "disableEventChecking(self)"},
    {M, "enableEventChecking(self)"},
    {M, "dataStorageCommand(self, port, cmd, zoru=None)"},
    {M, "getDataStorage(self, port, zoru=None)"},
    {M, "setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, zoru=None)"},
    {M, "getLostDeviceInfo(self, port)"},
    {M, "hasConnectionError(self)"},
    {M, "getSimDevicePorts(self, onlyConnected=None)"},
    {M, "getSimDevices(self, ports=None, onlyConnected=None, onlyActive=None, unlist=True)"},
    {M, "createSimDevice(self, port, zoru)"},
    {M, "addSimDevice(self, simdrv, port=None)"},
    {M, "removeSimDevice(self, simdrv, force=False)"},
    {M, "getSimNewPort(self)"},
    {M, "getMasterEventDef(self)"},
    {M, "isMasterEventCode(self, code)"},
    {M, "getMasterEventName(self, code, mode=None)"},
    {S, "getBaseDriverType()"},
    {S, "getDriverType()"},
    {S, "driverName()"},
    {S, "checkMasterEventMode(mode)"},
    {M, "_getWrongDeviceInfo(self, port)"},
    {M, "_useRuzEvents(self)"},
    {M, "_isDsEnabled(self, port)"},
    {M, "_isDsInvalid(self, dsCfg, port)"},
    {M, "_getDsConfig(self, port)"},
    {M, "_getSimDev(self, port)"},
    {M, "_getSimDrv(self, port)"},
    {M, "_unplugSimDevice(self, sim)"},
    {M, "_hasData(self)"},
    {M, "_pdGenStreamTimerCallback(self)"},
    {M, "getVeriDuvuvaZorezi(self)"},
    {M, "_getInfo(self, name)"},
    {M, "__repr__(self)"},
};

// The constructor takes no arguments, unlike that of SimMasterCore, which requires baseDrv. The
// event and wait-event methods are listed again over those from DavaVodoriDadizi. eventCheckPeriod
// appears as getter and setter because a property defined in a derived class hides the inherited
// one completely; with the getter alone the value could no longer be assigned.
const MethodRow kBaseMaster_methods[] = {
    {M, "__init__(self)"},
    {M, "plugin(self)"},
    {M, "unplug(self, force=False)"},
    {M, "connect(self, options=None, check=False, activatePorts=True)"},
    {M, "disconnect(self, options=None, force=False, removeDriverOrigin=False)"},
    {M, "addSimDevice(self, simdrv, port=None)"},
    {M, "getEventCallback(self, port=None)"},
    {M, "setEventCallback(self, port=None, callback=None, zoru=None)"},
    {M, "getEventCollectionSize(self, port=None)"},
    {M, "setEventCollectionSize(self, port, size)"},
    {M, "getEventCollection(self, port=None)"},
    {M, "clearEventCollection(self, port=None)"},
    {M, "registerWaitEvent(self, port, eventcode=None, drvmode=None, drvsource=None, command=None, args=None, zoru=None)"},
    {M, "getWaitEvent(self, ports)"},
    {M, "popWaitEvent(self, ports)"},
    {M, "getWaitEventRet(self, ports)"},
    {M, "execWaitEventCommand(self, ports)"},
    {P, "eventCheckPeriod(self)"},
    {PS, "eventCheckPeriod(self, value)"},
    {S, "driverName()"},
    {M, "getVeriDuvuvaZorezi(self)"},
    {M, "__repr__(self)"},
};

// Shares its constructor signature with SimMasterCore, so either can be made from the same
// arguments. It overrides a part of the port and device calls, and getPortModes and setPortModes
// directly over DavaVodoriDadizi. Reading and writing parameters and process data have no rows and
// stay with SimMasterCore.
const MethodRow kSimMasterDriver_methods[] = {
    {M, "__init__(self, baseDrv, address=None, options=None, connect=False, numPorts=16, masterEventMode=\"RUZ\")"},
    {M, "getPortMode(self, port)"},
    {M, "setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DavaVodoriDadizi.DataStorageCfg.DISABLED, iolVer=DavaVodoriDadizi.IolVersion.IOL_11, inspLevel=DavaVodoriDadizi.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True)"},
    {M, "getPortModes(self, ports=None)"},
    {M, "setPortModes(self, ports, pinCQ=None, pinDIO=None, dsCfg=DavaVodoriDadizi.DataStorageCfg.DISABLED, iolVer=DavaVodoriDadizi.IolVersion.IOL_11, inspLevel=DavaVodoriDadizi.InspectionLevel.NO_CHECK, vid=0, did=0, inBytes=32, outBytes=32)"},
    {M, "readEvent(self, port=None)"},
    {M, "getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None)"},
    {M, "getDevices(self, maxNum=0, ports=None, options=None)"},
    {M, "getMasterInfo(self)"},
    {M, "streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)"},
    {M, "streamProcessDataStopCmd(self)"},
    {M, "_checkComm(self)"},
    {M, "__repr__(self)"},
};

const MethodRow kSimData_methods[] = {
    {M, "__init__(self, simdrv, blockdata)"},
    {M, "read(self, var, subIdx=0)"},
    {M, "readRaw(self, index=\"??\", subIdx=0)"},
    {M, "help(self, name=\"?\", subIdx=0, doPrint=True)"},
};

// Adds content to the constructor of Kestrine as a last optional parameter, which keeps calls
// written for Kestrine working. triggerEvent differs from the method of the simulated master: it
// has no port, because the device knows its own, and it requires source, while the master falls
// back to MASTER.
const MethodRow kSimCore_methods[] = {
    {M, "__init__(self, master, port, zoru, baseDrv=None, content=False)"},
    {M, "plugin(self, address=None, port=None)"},
    {M, "pluggedin(self)"},
    {M, "unplug(self, force=False)"},
    {M, "connected(self)"},
    {M, "hasIolink(self)"},
    {M, "disconnect(self, options=None, zoru=None)"},
    {M, "connect(self, options=None, zoru=None)"},
    {M, "read(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"},
    {M, "write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"},
    {M, "setBlockParamWriteCheckDataCallback(self, callback)"},
    {M, "readProcessData(self)"},
    {M, "writeProcessData(self, pdOut)"},
    {M, "transferProcessData(self, pdOut)"},
    {M, "setWriteProcessDataValid(self, pdValid)"},
    {M, "setReadProcessData(self, pdIn, invalid=False)"},
    {M, "getWriteProcessData(self)"},
    {M, "getDeviceInfo(self, identIndexes=range(16, 25), data=None)"},
    {M, "triggerEvent(self, event, evtype, mode, source)"},
    {M, "isSimDevice(self)"},
    {M, "matchIdentifier(self, text, identIndexes=range(16, 25))"},
    {S, "getBaseDriverType()"},
    {S, "getMasterDriverType()"},
    {S, "convertPdInRaw(pdIn)"},
    {M, "_checkPluggedIn(self)"},
    {M, "_reset(self)"},
    {M, "_updateDSchecksum(self)"},
    {M, "_resetPdValues(self)"},
    {M, "_execDsCmd(self, cmd)"},
    {M, "_blockParamWriteCheckInactive(self)"},
    {M, "_blockParamWriteCheckData(self)"},
    {M, "_execSysCmd(self, cmd)"},
    {M, "_uploadRequest(self)"},
    {M, "_setPdLen(self, pdDef=None)"},
    {M, "_getInfo(self, name)"},
    {M, "__repr__(self)"},
};

// UPLOAD and DOWNLOAD have the same numbers as in DataStorageCmd, but this enum describes a state
// and not a command: it has INACTIVE as 0 and no counterpart to CLEAR, which is 3 there.
const Member kSimCore_ParamState_members[] = {
    {"INACTIVE", 0},
    {"UPLOAD", 1},
    {"DOWNLOAD", 2},
};

// Lists the data access methods of SimCore again with unchanged parameters, next to the helpers
// _checkMasterComm and _checkComm, which SimCore does not have. getMasterInfo,
// getStatusEventAvailable and getStatusPdInvalid override Kestrine directly. plugin, unplug,
// connect and disconnect have no row and stay with SimCore.
const MethodRow kSim_methods[] = {
    {M, "__init__(self, master, port, zoru, baseDrv=None, content=False)"},
    {M, "getDeviceInfo(self, identIndexes=range(16, 25), data=None)"},
    {M, "getMasterInfo(self)"},
    {M, "hasIolink(self)"},
    {M, "read(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"},
    {M, "write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"},
    {M, "readProcessData(self)"},
    {M, "writeProcessData(self, pdOut)"},
    {M, "transferProcessData(self, pdOut)"},
    {M, "getWriteProcessData(self)"},
    {M, "setWriteProcessDataValid(self, pdValid)"},
    {M, "getStatusEventAvailable(self)"},
    {M, "getStatusPdInvalid(self)"},
    {M, "_checkMasterComm(self)"},
    {M, "_checkComm(self, checkIol=False)"},
    {M, "__repr__(self)"},
};

// options, connect and numPorts have no defaults here, so a derived constructor has to pass each
// of them. The concrete IP and USB master drivers offer shorter signatures without numPorts, which
// means the number of ports is determined before or while this constructor is called.
const MethodRow kCommonMasterDriver_methods[] = {
    {M, "__init__(self, baseDrv, address, options, connect, numPorts)"},
    {M, "getVeriDuvuvaZorezi(self)"},
};

// Several methods add noLock=False to the signature of DavaVodoriDadizi. It stands last and has a
// default, so calls written for the abstract driver keep their meaning; insert new parameters with
// the same care. _crc16Xmodem has 65535 (0xFFFF) as the default of crc, and a CRC routine that
// begins at 0 gives other results for the same data. The methods that move telegrams are listed
// again in the IP and USB master drivers.
const MethodRow kRuzMasterDriver_methods[] = {
    {M, "__init__(self, baseDrv, address, options, connect, numPorts)"},
    {M, "getPortMode(self, port, noLock=False)"},
    {M, "getPortConfig(self, port, noLock=False)"},
    {M, "setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DavaVodoriDadizi.DataStorageCfg.DISABLED, iolVer=DavaVodoriDadizi.IolVersion.IOL_11, inspLevel=DavaVodoriDadizi.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False)"},
    {M, "getMode(self, port, noLock=False)"},
    {M, "getDevices(self, maxNum=0, ports=None, options=None)"},
    {M, "getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None)"},
    {M, "read(self, port, index, subIdx=0, stat=None, zoru=None, noLock=False)"},
    {M, "write(self, port, index, subIdx, data, stat, zoru=None)"},
    {M, "readProcessData(self, ports, stat, noLock=False)"},
    {M, "writeProcessData(self, ports, pdOut, stat)"},
    {M, "transferProcessData(self, ports, pdOut, stat)"},
    {M, "getWriteProcessData(self, ports, stat)"},
    {M, "getStreamingSpec(self)"},
    {M, "streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)"},
    {M, "parseStreamProcessDataCmd(self, data, finish)"},
    {M, "clearStreamBuffer(self)"},
    {M, "getStreamBuffer(self)"},
    {M, "getStatusPdInvalid(self, port)"},
    {M, "dataStorageCommand(self, port, cmd, zoru=None)"},
    {M, "getDataStorage(self, port, zoru=None)"},
    {M, "setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, zoru=None)"},
    {M, "_activatePorts(self, ports=None, options=None, noLock=False)"},
    {M, "_activatePortsEx(self, ports=None, options=None, activatePortsDef=\"auto\", noLock=False)"},
    {M, "_checkAndReactivateIolinkMode(self, port, portMode, dsCfg=DavaVodoriDadizi.DataStorageCfg.DISABLED, outBytes=32, checkConn=False, noLock=False)"},
    {M, "_readPortModes(self)"},
    {M, "_getNumPorts(self, options=None)"},
    {M, "_readProcessData(self, ports, stat, code, noLock=False)"},
    {M, "_writeProcessData(self, ports, pdOut, stat, code=\"0B\")"},
    {M, "_processPdIn(self, ret, port, code)"},
    {M, "_readDataStorage(self, port, zoru=None)"},
    {M, "_readDataStorageChunk(self, stat, zoru=None)"},
    {M, "_writeDataStorage(self, port, data, zoru=None)"},
    {M, "_setDataStorageChunk(self, port, cnt, data, stat, zoru=None)"},
    {M, "_setCommand(self, port, cmd)"},
    {M, "_processRUZmsg(self, ret, confCode, retPort=None)"},
    {M, "_processRUZ(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, zoru=None, retPort=None, noLock=False)"},
    {M, "_sendRUZdata(self, data, wait=0)"},
    {M, "_recvRUZ(self, stat, readStream=False)"},
    {S, "_parsePdPorts(ports)"},
    {S, "_processPDret(ports, retPD)"},
    {S, "_cqToRaw(pinCQ)"},
    {S, "_cqFromRaw(cqMode, detail, address, port)"},
    {S, "_evModeFromRaw(ret)"},
    {S, "_evTypeFromRaw(ret)"},
    {S, "_processMasterEventsState(mode, code, address, port, wrongDevice, lostDevice)"},
    {S, "_processDataStorageData(numChunks, chunks, isV3=False)"},
    {S, "_crc16Xmodem(data, crc=65535)"},
    {S, "_genDataStorageData(vid, did, chksum, indexList, dsdata, ds0, isV3=False)"},
    {S, "_genDataStorageChunk(port, cnt, data)"},
};

// This single override reaches each real device driver: RuzIp, IfmIp and UsbSerial derive from
// CommonDrv, and neither they nor the two classes below UsbSerial list hasIolink themselves. A
// change here therefore affects both makes and both kinds of connection.
const MethodRow kCommonDrv_methods[] = {
    {M, "hasIolink(self)"},
};

// Extends the base constructor by timeout, whose default is 5.0. There is no driverName, getMaster
// or discover here, so this class is a middle layer: RuzIpBaseDriver and IfmIpBaseDriver add these
// and inherit the HTTP calls.
const MethodRow kHttpBaseDriver_methods[] = {
    {M, "__init__(self, driverPaths=None, options=None, timeout=5.0)"},
    {M, "refreshOptions(self, options)"},
    {M, "initHttp(self, maxsize=3)"},
    {M, "getHttp(self, addr)"},
    {M, "postHttp(self, addr, body, headers)"},
    {M, "getDriverInfo(self)"},
    {M, "hasConnectionError(self, address=None)"},
    {S, "exist(searchPaths=None)"},
    {S, "_getBroadcastIP(ipAddr, netmask)"},
    {S, "_macThreadId(addr, macs)"},
    {S, "_checkMacs(ipaddr, rng, blacklist=None)"},
};

// Has no base of its own, so it can be mixed into two unrelated branches: RuzIpBaseDriver, whose
// methods take an address, and RuzUsbSerialMasterDriver, whose methods do not. That is why address
// is optional in _processEvent.
const MethodRow kRuzCommDriver_methods[] = {
    {M, "__init__(self)"},
    {M, "_processEvent(self, ret, address=None)"},
};

// One base driver serves several masters, so most calls that concern a master take its address
// first. RuzIpMasterDriver has calls of the same names without the address. _processRUZmsg is
// static here but an instance method in the master driver, so the two are not called with the same
// arguments: the static one also requires retPort.
const MethodRow kRuzIpBaseDriver_methods[] = {
    {M, "__init__(self, driverPaths=None, options=None)"},
    {M, "setTimeout(self, secs=None)"},
    {M, "getMaster(self, target, options=None, connect=False)"},
    {M, "discover(self, address=None, match=None)"},
    {M, "discoveryBlink(self, target)"},
    {M, "getMasterInfo(self, address, stat)"},
    {M, "readEvent(self, address, port=None)"},
    {M, "getStatusEventAvailable(self, address, port=None, numPorts=0)"},
    {M, "hasConnectionError(self, address=None)"},
    {M, "close(self)"},
    {M, "refreshOptions(self, options)"},
    {M, "_clearBuffer(self)"},
    {M, "_processStream(self, addr, data)"},
    {M, "_checkAndStopStreaming(self, stat)"},
    {M, "_streamProcessDataStopCmd(self, addr, port)"},
    {M, "_sendRUZ(self, address, bytesdata, stat, wait=0)"},
    {M, "_sendRUZnoLock(self, address, bytesdata, stat, wait=0)"},
    {M, "_sendRUZdata(self, address, data, wait=0)"},
    {M, "_recvRUZ(self, address, stat, readStream=False)"},
    {M, "_processRUZ(self, address, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, zoru=None, retPort=None, noLock=False)"},
    {S, "_processRUZmsg(ret, confCode, retPort)"},
    {M, "_checkUpdateEvents(self, address)"},
    {M, "_getWrongDeviceInfo(self, address, port)"},
    {M, "getLostDeviceInfo(self, address, port)"},
    {S, "driverName()"},
    {S, "getMasterDriverType()"},
    {S, "isMasterEventCode(code)"},
    {S, "getMasterEventName(code, mode=None)"},
    {S, "_getMasterInfo(data, address)"},
    {S, "_didToNameCode(vid, did)"},
};

// The address is fixed by the constructor and disappears from the other signatures:
// readEvent(address, port=None) of the base driver becomes readEvent(port=None). _processRUZ keeps
// the parameters of RuzMasterDriver, including wait=0.001, so the methods inherited from there can
// call either version in the same way.
const MethodRow kRuzIpMasterDriver_methods[] = {
    {M, "__init__(self, baseDrv, address, options=None, connect=False)"},
    {M, "connect(self, options=None, check=False, activatePorts=True)"},
    {M, "connected(self)"},
    {M, "disconnect(self, options=None, force=False, removeDriverOrigin=False)"},
    {M, "getMasterInfo(self)"},
    {M, "getDataStorage(self, port, zoru=None)"},
    {M, "setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, zoru=None)"},
    {M, "readEvent(self, port=None)"},
    {M, "getStatusEventAvailable(self, port=None)"},
    {M, "disableEventChecking(self)"},
    {M, "enableEventChecking(self)"},
    {M, "getMasterEventDef(self)"},
    {M, "isMasterEventCode(self, code)"},
    {M, "getMasterEventName(self, code, mode=None)"},
    {M, "getVeriDuvuvaZorezi(self)"},
    {M, "hasConnectionError(self)"},
    {M, "streamProcessDataStopCmd(self)"},
    {M, "clearStreamBuffer(self)"},
    {M, "getStreamBuffer(self)"},
    {M, "_activatePorts(self, ports=None, options=None, noLock=False)"},
    {M, "_setDataStorageChunk(self, port, cnt, data, stat, zoru=None)"},
    {M, "_hasData(self)"},
    {M, "_checkRefreshConnection(self)"},
    {M, "_sendConnectCmd(self)"},
    {M, "_processRUZmsg(self, ret, confCode, retPort=None)"},
    {M, "_processRUZ(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, zoru=None, retPort=None, noLock=False)"},
    {M, "_sendRUZdata(self, data, wait=0)"},
    {M, "_recvRUZ(self, stat, readStream=False)"},
    {M, "_getWrongDeviceInfo(self, port)"},
    {M, "getLostDeviceInfo(self, port)"},
    {M, "__repr__(self)"},
    {S, "driverName()"},
    {S, "getBaseDriverType()"},
    {S, "getDriverType()"},
};

// master is required here, unlike in BaseCommands, so these commands cannot be created without
// one. The Balluff command classes inherit this constructor, factoryReset and setRTC.
const MethodRow kRuzIpMasterDriver_RuzIpMasterCommands_methods[] = {
    {M, "__init__(self, master)"},
    {M, "factoryReset(self, password)"},
    {M, "setRTC(self)"},
};

// getBaseDriverType and getDriverType have no row, so a Balluff master answers them with the
// methods of RuzIpMasterDriver; of the naming calls driverName alone is its own. The quotes around
// UTF-8 and strict are escaped for C++ and belong to the Python text.
const MethodRow kBalluffMasterDriver_methods[] = {
    {M, "__init__(self, baseDrv, address=None, options=None, connect=False)"},
    {M, "getDriverInfo(self)"},
    {M, "getMasterWebServerInfo(self)"},
    {M, "getMasterInfo(self)"},
    {M, "_getHtml(self, addr, encoding=\"UTF-8\", errors=\"strict\")"},
    {M, "_postHtmlRaw(self, addr, data, auth=None)"},
    {M, "_postHtml(self, addr, data, auth=None)"},
    {M, "_getJson(self, addr)"},
    {S, "_findLineData(lines, name, addLines, prefix, suffix, maxLines=3)"},
    {S, "driverName()"},
};

// Without an __init__ row the constructor comes from RuzIpMasterCommands and requires a master. V2
// derives from this class, so a command removed or renamed here changes for both versions.
const MethodRow kBalluffMasterDriver_BalluffMasterCommandsV1_methods[] = {
    {M, "configNames(self, name=None, location=None, contact=None)"},
    {M, "login(self, password)"},
    {M, "logout(self)"},
    {M, "reboot(self, user, password)"},
    {M, "getLog(self)"},
    {M, "clearLog(self)"},
    {M, "getStatus(self, decode=True)"},
};

// Adds reading the clock to what V1 offers; setting it is inherited from RuzIpMasterCommands as
// setRTC. The default is a Python time format, and its percent signs reach Python unchanged, so
// this text must not be passed through a printf-style function.
const MethodRow kBalluffMasterDriver_BalluffMasterCommandsV2_methods[] = {
    {M, "getRTC(self, format=\"%Y-%m-%d %H:%M:%S\")"},
};

// The constructor leaves out baseDrv, which Kestrine accepts as an optional last argument. Methods
// without a row, such as those for events and streaming, are inherited from Kestrine.
const MethodRow kRuzIp_methods[] = {
    {M, "__init__(self, master, port, zoru)"},
    {M, "connected(self)"},
    {M, "disconnect(self, options=None, zoru=None)"},
    {M, "connect(self, options=None, zoru=None)"},
    {M, "read(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"},
    {M, "write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"},
    {M, "readProcessData(self)"},
    {M, "writeProcessData(self, pdOut)"},
    {M, "transferProcessData(self, pdOut)"},
    {M, "getWriteProcessData(self)"},
    {M, "setWriteProcessDataValid(self, pdValid)"},
    {M, "__repr__(self)"},
    {S, "getBaseDriverType()"},
    {S, "getMasterDriverType()"},
};

// Apart from the constructor the rows are static and receive the transport as sendRcvFnc. This
// allows the same telegram code to serve HTTP in IfmIpBaseDriver and a serial port in
// IfmUsbSerialMasterDriver. The three _getTlg calls share one parameter list, which has to stay
// the same in all three if arguments are to be handed from one to the next.
const MethodRow kIfmCommDriver_methods[] = {
    {M, "__init__(self)"},
    {S, "_getMasterInfo(address, sendRcvFnc, stat, noLock=False)"},
    {S, "_getTlgValue(address, sendRcvFnc, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {S, "_getTlgData(address, sendRcvFnc, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {S, "_getTlg(address, sendRcvFnc, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
};

// The _getTlg methods here hide the static ones of IfmCommDriver, because a class is searched
// before its bases. They have self in place of sendRcvFnc, so a caller that wants to supply its
// own transport has to name IfmCommDriver explicitly.
const MethodRow kIfmIpBaseDriver_methods[] = {
    {M, "__init__(self, driverPaths=None, options=None)"},
    {M, "getMaster(self, target, options=None, connect=False)"},
    {M, "getMasterInfo(self, address, stat, noLock=False)"},
    {M, "discover(self, address=None, match=None)"},
    {M, "discoveryBlink(self, target)"},
    {M, "_getTlgValue(self, address, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {M, "_getTlgData(self, address, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {M, "_getTlg(self, address, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {M, "_sendRcv(self, address, data, stat=None, wait=0, noLock=False)"},
    {M, "_getTree(self, address, stat, auth=None, cid=-1)"},
    {S, "driverName()"},
    {S, "getMasterDriverType()"},
    {S, "_getCodeText(code)"},
};

// Has no constructor row, so it is created with the signature of CommonMasterDriver, numPorts
// included. Its _getTlg calls take neither an address nor a transport function; the derived IP and
// USB drivers know these and redefine _getTlg.
const MethodRow kIfmMasterDriver_methods[] = {
    {M, "getPortMode(self, port, noLock=False)"},
    {M, "getPortConfig(self, port, noLock=False)"},
    {M, "setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DavaVodoriDadizi.DataStorageCfg.DISABLED, iolVer=DavaVodoriDadizi.IolVersion.IOL_11, inspLevel=DavaVodoriDadizi.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False)"},
    {M, "getDevices(self, maxNum=0, ports=None, options=None)"},
    {M, "getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None)"},
    {M, "read(self, port, index, subIdx=0, stat=None, zoru=None, noLock=False)"},
    {M, "write(self, port, index, subIdx, data, stat, zoru=None)"},
    {M, "readProcessData(self, ports, stat, noLock=False)"},
    {M, "writeProcessData(self, ports, pdOut, stat)"},
    {M, "transferProcessData(self, ports, pdOut, stat)"},
    {M, "getWriteProcessData(self, ports, stat)"},
    {M, "getLostDeviceInfo(self, port)"},
    {M, "_getNumPorts(self, options=None)"},
    {M, "_readPortModes(self)"},
    {M, "_activatePorts(self, ports=None, options=None, noLock=False)"},
    {M, "_readProcessData(self, ports, stat, adr=\"pdin\")"},
    {M, "_getTree(self, address, stat, auth=None, cid=-1)"},
    {M, "_getTlgValue(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {M, "_getTlgData(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {M, "_getTlg(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {M, "__repr__(self)"},
    {S, "getMinEventCheckPeriod()"},
    {S, "_getDevAdr(port)"},
    {S, "_getPortAdr(port)"},
};

// The constructor makes master mandatory. discoveryBlink is inherited from IpCommands, and has and
// getNames from BaseCommands.
const MethodRow kIfmMasterDriver_IfmMasterCommands_methods[] = {
    {M, "__init__(self, master)"},
};

// Of the three telegram calls just _getTlg has a row; _getTlgValue and _getTlgData are inherited
// from IfmMasterDriver. Keep its parameters equal to those of the version it replaces, as the
// inherited code sees this one instead.
const MethodRow kIfmIpMasterDriver_methods[] = {
    {M, "__init__(self, baseDrv, address, options=None, connect=False)"},
    {M, "connect(self, options=None, check=False, activatePorts=True)"},
    {M, "connected(self)"},
    {M, "disconnect(self, options=None, force=False, removeDriverOrigin=False)"},
    {M, "getMasterInfo(self)"},
    {M, "getStatusEventAvailable(self, port=None)"},
    {M, "getStatusPdInvalid(self, port)"},
    {M, "disableEventChecking(self)"},
    {M, "enableEventChecking(self)"},
    {M, "hasConnectionError(self)"},
    {M, "_getWrongDeviceInfo(self, port)"},
    {M, "_getTlg(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {S, "driverName()"},
    {S, "getBaseDriverType()"},
    {S, "getDriverType()"},
};

// The rows are the same as those of RuzIp, so device drivers of both makes can be used alike over
// Ethernet. A parameter changed in one table should be changed in the other too.
const MethodRow kIfmIp_methods[] = {
    {M, "__init__(self, master, port, zoru)"},
    {M, "connected(self)"},
    {M, "disconnect(self, options=None, zoru=None)"},
    {M, "connect(self, options=None, zoru=None)"},
    {M, "read(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"},
    {M, "write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"},
    {M, "readProcessData(self)"},
    {M, "writeProcessData(self, pdOut)"},
    {M, "transferProcessData(self, pdOut)"},
    {M, "getWriteProcessData(self)"},
    {M, "setWriteProcessDataValid(self, pdValid)"},
    {M, "__repr__(self)"},
    {S, "getBaseDriverType()"},
    {S, "getMasterDriverType()"},
};

// _getSerialMasters takes the USB vendor and product id as arguments, so the search is not tied to
// one make. discover has no row at this level; the RUZ and ifm USB base drivers define it. The
// public getMasterInfo leaves out the serial number, special and noLock, which the underscore
// version accepts.
const MethodRow kSerialBaseDriver_methods[] = {
    {M, "__init__(self, driverPaths=None, options=None)"},
    {M, "getDriverInfo(self)"},
    {M, "getMaster(self, target, options=None, connect=False)"},
    {M, "getMasterInfo(self, address)"},
    {M, "_getMasterInfo(self, address, serialNumber=None, special=None, noLock=False)"},
    {M, "_getSerialMasters(self, usbvid, usbpid, address=None, match=None, info=None, noLock=False)"},
    {S, "exist(searchPaths=None)"},
    {S, "_usbToNameCode(vid, pid)"},
};

// discover adds info and noLock behind the parameters of DoriDeruRivido. Both have defaults, so
// code that calls discover(address, match) on any kind of base driver works here as well.
const MethodRow kRuzUsbSerialBaseDriver_methods[] = {
    {M, "__init__(self, driverPaths=None, options=None)"},
    {M, "discover(self, address=None, match=None, info=None, noLock=False)"},
    {M, "discoveryBlink(self, target)"},
    {S, "driverName()"},
    {S, "getMasterDriverType()"},
};

// The class has no base, yet it overrides: both USB master drivers name it first in their bases,
// so Python finds its connect, disconnect and refreshOptions before those of DavaVodoriDadizi. It
// depends on being combined with a master driver, because reading, writing and port settings are
// not defined here.
const MethodRow kUsbSerialMasterDriver_methods[] = {
    {M, "__init__(self, baseDrv, address, options=None, connect=False)"},
    {M, "connect(self, options=None, check=False, activatePorts=True)"},
    {M, "connected(self)"},
    {M, "disconnect(self, options=None, force=False, removeDriverOrigin=False)"},
    {M, "reconnect(self, options=None)"},
    {M, "refreshOptions(self, options)"},
    {M, "getUsbMasterInfo(self, serialNumber=None, special=None, noLock=False)"},
    {M, "getMasterInfo(self, noLock=False)"},
    {M, "disableEventChecking(self)"},
    {M, "enableEventChecking(self)"},
};

// Combines in one class what the IP side splits between base and master driver, so _sendRUZ and
// _sendRUZnoLock take no address. The default wait is 0.0001 in _processRUZ, ten times shorter
// than the 0.001 of RuzMasterDriver. connect, disconnect and reconnect have no row and come from
// UsbSerialMasterDriver.
const MethodRow kRuzUsbSerialMasterDriver_methods[] = {
    {M, "__init__(self, baseDrv, address, options=None, connect=False)"},
    {M, "setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DavaVodoriDadizi.DataStorageCfg.DISABLED, iolVer=DavaVodoriDadizi.IolVersion.IOL_11, inspLevel=DavaVodoriDadizi.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False)"},
    {M, "readEvent(self, port=None)"},
    {M, "getStatusEventAvailable(self, port=None)"},
    {M, "getMasterInfo(self, noLock=False)"},
    {M, "getDataStorage(self, port, zoru=None)"},
    {M, "setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, zoru=None)"},
    {M, "getMasterEventDef(self)"},
    {M, "isMasterEventCode(self, code)"},
    {M, "getMasterEventName(self, code, mode=None)"},
    {M, "getLostDeviceInfo(self, port)"},
    {M, "hasConnectionError(self)"},
    {M, "streamProcessDataStopCmd(self)"},
    {M, "clearStreamBuffer(self)"},
    {M, "getStreamBuffer(self)"},
    {M, "_activatePorts(self, ports=None, options=None, noLock=False)"},
    {M, "_setDataStorageChunk(self, port, cnt, data, stat, zoru=None)"},
    {M, "_sendRUZ(self, bytesdata, stat, wait=0.0001)"},
    {M, "_sendRUZnoLock(self, bytesdata, stat, wait=0)"},
    {M, "_sendRUZdata(self, data, wait=0.0001)"},
    {M, "_hasData(self)"},
    {M, "_recvRUZ(self, stat, readStream=False)"},
    {M, "_processRUZmsg(self, ret, confCode, retPort=None)"},
    {M, "_processRUZ(self, data, stat, confCode=None, wait=0.0001, raiseErr=True, errStr=None, zoru=None, retPort=None, noLock=False)"},
    {M, "_getWrongDeviceInfo(self, port)"},
    {M, "_checkUpdateEvents(self)"},
    {M, "__repr__(self)"},
    {S, "driverName()"},
    {S, "getBaseDriverType()"},
    {S, "getDriverType()"},
};

// Each setting has a default, so the call works without arguments and callers name what they want
// to change. Insert new parameters at the end, since one placed in the middle would shift the
// values of callers that pass them by position.
const MethodRow kRuzUsbSerialMasterDriver_RuzUsbMasterCommands_methods[] = {
    {M, "__init__(self, master)"},
    {M, "setTransparentMode(self, tPowerDown1=0, tRecover1=0, initiateWakeup=False, tWakeup=0, transmissionFlags=1, baudrate=38400, tMinWait=1000, tWaitReturn=0, tPowerDown2=0, startPattern=\"\", returnPattern=\"\")"},
};

// These commands look like modes but are numbered separately. OPERATE happens to be 8 in Mode as
// well, while FALLBACK is 5 here and 10 there, so a Mode value must not be sent as a command. The
// C/Q code for OPERATE is a third number, 12.
const Member kRuzUsbSerialMasterDriver_PortCommand_members[] = {
    {"FALLBACK", 5},
    {"PD_OUT_VALID", 6},
    {"PD_OUT_INVALID", 7},
    {"OPERATE", 8},
    {"RESTART", 9},
};

// The two text forms differ on purpose: str() of OPERATE names the class and the member, whereas
// an f-string, which goes through __format__, gives 8. DrvEnum does the opposite and formats as
// the member name, so the base of PortCommand cannot simply be exchanged.
const MethodRow kRuzUsbSerialMasterDriver_PortCommand_methods[] = {
    {M, "__str__(self)"},                  // class and member name, as messages show a command
    {M, "__format__(self, format_spec)"},  // format() keeps the number
};

// These are bits of one status value, not alternatives. SS_MASK is 16 + 2 + 1 = 19 and selects the
// connection state, leaving out the event bit (4) and the process data bit (8). A status of 13 is
// 8 + 4 + 1, and 13 & 19 gives 1, SS_CONNECTED. SS_LOST is 0, so it cannot be tested as a bit:
// compare the masked value with it.
const Member kRuzUsbSerialMasterDriver_SensorStatus_members[] = {
    {"SS_LOST", 0},
    {"SS_CONNECTED", 1},
    {"SS_PREOPERATE", 2},
    {"SS_WRONGSENSOR", 16},
    {"SS_MASK", 19},
    {"SS_EVENTAVAILABLE", 4},
    {"SS_PDVALID", 8},
};

// A raw status often combines several bits, and such a sum is not a member: SensorStatus(13)
// raises ValueError. This text form therefore applies to single members, not to a whole status
// value.
const MethodRow kRuzUsbSerialMasterDriver_SensorStatus_methods[] = {
    {M, "__repr__(self)"},
};

// Leaves out what depends on the make: getBaseDriverType and getMasterDriverType are added by
// RuzUsbSerial and IfmUsbSerial. Without them a lookup would reach the versions of Kestrine.
const MethodRow kUsbSerial_methods[] = {
    {M, "__init__(self, master, port, zoru)"},
    {M, "connected(self)"},
    {M, "disconnect(self, options=None, zoru=None)"},
    {M, "connect(self, options=None, zoru=None)"},
    {M, "read(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"},
    {M, "write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"},
    {M, "readProcessData(self)"},
    {M, "getWriteProcessData(self)"},
    {M, "writeProcessData(self, pdOut)"},
    {M, "transferProcessData(self, pdOut)"},
    {M, "__repr__(self)"},
};

// setWriteProcessDataValid is listed for RUZ alone among the USB device drivers; on IfmUsbSerial
// the call resolves to the method of Kestrine.
const MethodRow kRuzUsbSerial_methods[] = {
    {M, "setWriteProcessDataValid(self, pdValid)"},
    {S, "getBaseDriverType()"},
    {S, "getMasterDriverType()"},
};

// The rows equal those of RuzUsbSerialBaseDriver. The classes are siblings below SerialBaseDriver,
// so a change to one signature does not carry over to the other.
const MethodRow kIfmUsbSerialBaseDriver_methods[] = {
    {M, "__init__(self, driverPaths=None, options=None)"},
    {M, "discover(self, address=None, match=None, info=None, noLock=False)"},
    {M, "discoveryBlink(self, target)"},
    {S, "driverName()"},
    {S, "getMasterDriverType()"},
};

// _sendRcv begins with address, data and stat like the method of IfmIpBaseDriver, which is the
// form of function that the static calls of IfmCommDriver receive as sendRcvFnc. The address stays
// in the list although the instance serves a single port; removing it would shift the arguments.
// The variants with and without the lock have no noLock parameter, because their names already
// decide it.
const MethodRow kIfmUsbSerialMasterDriver_methods[] = {
    {M, "__init__(self, baseDrv, address, options=None, connect=False)"},
    {M, "getMasterInfo(self, noLock=False)"},
    {M, "_getTlg(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)"},
    {M, "_sendRcv(self, address, data, stat, wait=0.0001, noLock=False)"},
    {M, "_sendRcvLock(self, address, data, stat, wait=0.0001)"},
    {M, "_sendRcvNoLock(self, address, data, stat, wait=0.0001)"},
    {M, "hasConnectionError(self)"},
    {S, "driverName()"},
    {S, "getBaseDriverType()"},
    {S, "getDriverType()"},
};

// The two rows tell which ifm drivers belong to this device driver. The data access methods come
// unchanged from UsbSerial.
const MethodRow kIfmUsbSerial_methods[] = {
    {S, "getBaseDriverType()"},
    {S, "getMasterDriverType()"},
};

// Nested classes.
const ClassRow kDavaVodoriDadizi_BaseCommands = {"BaseCommands", "", "Base master commands.", nullptr, {}, kDavaVodoriDadizi_BaseCommands_methods};
// The fields are name, bases, docstring, prelude, members and methods, in this order. The base is
// written without a qualifier, which works because BaseCommands is bound earlier in the same class
// body.
const ClassRow kDavaVodoriDadizi_IpCommands = {"IpCommands", "BaseCommands", "Base master commands of Ethernet masters.", nullptr, {}, kDavaVodoriDadizi_IpCommands_methods};
// Empty braces for the methods mean that the enum adds nothing of its own: fromStr and the text
// forms come from DrvEnum, which must exist before a class that nests such an enum is built.
const ClassRow kDavaVodoriDadizi_BaudRate = {"BaudRate", "DrvEnum", "IO-Link transmission rate.", nullptr, kDavaVodoriDadizi_BaudRate_members, {}};
// Fills both the members and the methods. The same pattern applies to DataStorageCfg and
// IolVersion, whose methods sit on the enum beside their values.
const ClassRow kDavaVodoriDadizi_Mode = {"Mode", "DrvEnum", "IO-Link port mode.", nullptr, kDavaVodoriDadizi_Mode_members, kDavaVodoriDadizi_Mode_methods};
const ClassRow kDavaVodoriDadizi_DioMode = {"DioMode", "DrvEnum", "Digital input/output mode (pin 2).", nullptr, kDavaVodoriDadizi_DioMode_members, {}};
const ClassRow kDavaVodoriDadizi_DataStorageCfg = {"DataStorageCfg", "DrvEnum", "Data storage configuration of a port.", nullptr, kDavaVodoriDadizi_DataStorageCfg_members, kDavaVodoriDadizi_DataStorageCfg_methods};
const ClassRow kDavaVodoriDadizi_DataStorageCmd = {"DataStorageCmd", "DrvEnum", "Data storage command.", nullptr, kDavaVodoriDadizi_DataStorageCmd_members, {}};
const ClassRow kDavaVodoriDadizi_IolVersion = {"IolVersion", "DrvEnum", "IO-Link revision.", nullptr, kDavaVodoriDadizi_IolVersion_members, kDavaVodoriDadizi_IolVersion_methods};
const ClassRow kDavaVodoriDadizi_InspectionLevel = {"InspectionLevel", "DrvEnum", "Inspection level (validation) of a port.", nullptr, kDavaVodoriDadizi_InspectionLevel_members, {}};
// Bound inside Kestrine and not in the module, so Python code reaches it as Kestrine.EventType.
// The mode and source enums below follow the same rule.
const ClassRow kKestrine_EventType = {"EventType", "DrvEnum", "Event type.", nullptr, kKestrine_EventType_members, {}};
const ClassRow kKestrine_EventMode = {"EventMode", "DrvEnum", "Event mode.", nullptr, kKestrine_EventMode_members, {}};
const ClassRow kKestrine_EventSource = {"EventSource", "DrvEnum", "Event source.", nullptr, kKestrine_EventSource_members, {}};
// Uses IntEnum and not DrvEnum, so fromStr and the name-only text form are not available on these
// members.
const ClassRow kSimCore_ParamState = {"ParamState", "IntEnum", "Block parameter/data storage state", nullptr, kSimCore_ParamState_members, {}};
// IpCommands lives in another class body, so the base needs the prefix DavaVodoriDadizi. This
// makes that class a requirement for building RuzIpMasterDriver.
const ClassRow kRuzIpMasterDriver_RuzIpMasterCommands = {"RuzIpMasterCommands", "DavaVodoriDadizi.IpCommands", "RUZ-IP master commands.", nullptr, {}, kRuzIpMasterDriver_RuzIpMasterCommands_methods};
// Built on the commands of RuzIpMasterDriver, hence the qualified base. The chain runs from here
// through RuzIpMasterCommands and IpCommands to BaseCommands.
const ClassRow kBalluffMasterDriver_BalluffMasterCommandsV1 = {"BalluffMasterCommandsV1", "RuzIpMasterDriver.RuzIpMasterCommands", "Balluff master commands.", nullptr, {}, kBalluffMasterDriver_BalluffMasterCommandsV1_methods};
// The base has no prefix because V1 is nested in the same class, so V1 must be bound first; the
// prelude of BalluffMasterDriver keeps that order.
const ClassRow kBalluffMasterDriver_BalluffMasterCommandsV2 = {"BalluffMasterCommandsV2", "BalluffMasterCommandsV1", "Balluff master commands (V2).", nullptr, {}, kBalluffMasterDriver_BalluffMasterCommandsV2_methods};
const ClassRow kIfmMasterDriver_IfmMasterCommands = {"IfmMasterCommands", "DavaVodoriDadizi.IpCommands", "ifm master commands.", nullptr, {}, kIfmMasterDriver_IfmMasterCommands_methods};
// Derives from BaseCommands and not from IpCommands, so the command set of a RUZ USB master has no
// discoveryBlink.
const ClassRow kRuzUsbSerialMasterDriver_RuzUsbMasterCommands = {"RuzUsbMasterCommands", "DavaVodoriDadizi.BaseCommands", "RUZ-USB master commands.", nullptr, {}, kRuzUsbSerialMasterDriver_RuzUsbMasterCommands_methods};
// IntEnum as the base keeps the members usable as numbers in a telegram, while the two methods in
// the table replace its text forms.
const ClassRow kRuzUsbSerialMasterDriver_PortCommand = {"PortCommand", "IntEnum", "Port state commands; not every change is allowed at every moment.", nullptr, kRuzUsbSerialMasterDriver_PortCommand_members, kRuzUsbSerialMasterDriver_PortCommand_methods};
const ClassRow kRuzUsbSerialMasterDriver_SensorStatus = {"SensorStatus", "IntEnum", "Sensor Status", nullptr, kRuzUsbSerialMasterDriver_SensorStatus_members, kRuzUsbSerialMasterDriver_SensorStatus_methods};

// --- class bodies: attributes and nested classes before the methods ---------------------------

// The process-wide registry is made here, once; the statistics follow at the end of the import.
void prelude_DoriDeruRivido(pyrt::Module& m, pyrt::ClassBuilder& cb) {
  // Looks the manager class up through the module, so Marrowby has to be among the module's
  // globals before the first driver class is built.
  pyrt::Ref manager = pyrt::getattr(m.global("Marrowby"), "CommonDriverManager");
  // Stores an instance and not the class. Derived drivers find the same object through
  // inheritance, so whatever is registered through one of them is visible to the others.
  cb.attr("commonDrivers", pyrt::call(manager));
  // Binding None already makes the name readable on the class and its derived classes, so reading
  // it early gives None and not an AttributeError.
  cb.attr("globalStat", Py_None);
  // Starts out empty. Code that fills it has to assign to DoriDeruRivido itself: an assignment
  // through a derived class would create a second attribute there and leave this one at None.
  cb.attr("_basemaster", Py_None);
}

// The position in _identNames gives the index minus 16: 'vendorName' at position 0 is index 16,
// and 'serialNumber' at position 5 is index 21. Inserting or removing a name would shift the
// meaning of those after it. The nested classes are bound in this prelude, ahead of the methods,
// because method defaults refer to them.
void prelude_DavaVodoriDadizi(pyrt::Module& m, pyrt::ClassBuilder& cb) {
  // Names of the identification indexes 16 to 24.
  cb.attr("_identNames", eval("('vendorName', 'vendorText', 'productName', 'productId', 'productText', "
                              "'serialNumber', 'hardwareRevision', 'firmwareRevision', "
                              "'applicationSpecificTag')"));
  // None marks that no directory has been set yet, which keeps it distinct from an empty path.
  cb.attr("_userDir", Py_None);
  // Stores the text alone; building the class opens no connection.
  cb.attr("_vendorUrl", pyrt::str("https://io-link.com/share/Downloads/Vendor_ID_Table.xml"));
  // A single dictionary for the class, its derived classes and their instances. Filling it in
  // place is seen by all of them, while assigning a new one through an instance or a derived class
  // hides it just there.
  cb.attr("_vendors", pyrt::dict());
  // Begins at 0 beside the empty dictionary, so both describe a state in which no vendor list has
  // been loaded.
  cb.attr("_vendorsVersion", pyrt::integer(0));
  // The returned class is kept because the next line calls it; the results of the other
  // nested_class calls are not needed. This has to come before IpCommands, which names
  // BaseCommands as its base.
  pyrt::Ref commands = nested_class(m, cb, kDavaVodoriDadizi_BaseCommands);
  // Calls the constructor without arguments, so the object has no master. It is one shared
  // instance for the whole class tree and should not be given state of a particular master.
  cb.attr("_emptyCommands", pyrt::call(commands));
  nested_class(m, cb, kDavaVodoriDadizi_IpCommands);
  nested_class(m, cb, kDavaVodoriDadizi_BaudRate);
  nested_class(m, cb, kDavaVodoriDadizi_Mode);
  nested_class(m, cb, kDavaVodoriDadizi_DioMode);
  // From here on the order towards the methods counts as well: the defaults of setPortConfig and
  // setPortModes name members of DataStorageCfg, IolVersion and InspectionLevel, which must be
  // bound when those signatures are evaluated.
  nested_class(m, cb, kDavaVodoriDadizi_DataStorageCfg);
  nested_class(m, cb, kDavaVodoriDadizi_DataStorageCmd);
  nested_class(m, cb, kDavaVodoriDadizi_IolVersion);
  nested_class(m, cb, kDavaVodoriDadizi_InspectionLevel);
}

// The three enums depend on DrvEnum but not on each other, so their order here is free. They have
// to be in place before SimMasterCore is built, because its triggerEvent names
// Kestrine.EventSource.MASTER.
void prelude_Kestrine(pyrt::Module& m, pyrt::ClassBuilder& cb) {
  nested_class(m, cb, kKestrine_EventType);
  nested_class(m, cb, kKestrine_EventMode);
  nested_class(m, cb, kKestrine_EventSource);
}

// Standard IO-Link master events.
void prelude_SimBaseDriver(pyrt::Module&, pyrt::ClassBuilder& cb) {
  cb.attr("_masterEvents", eval(R"({
      0x1800: 'No Device communication (COMLOST)',
      0x1802: 'Incorrect VendorID \u2013 Inspection Level mismatch',
      0x1803: 'Incorrect DeviceID \u2013 Inspection Level mismatch',
      0x180A: 'Backup inconsistency \u2013 identity fault',
      0x180C: 'Backup inconsistency \u2013 upload fault',
      0x180D: 'Parameter inconsistency \u2013 download fault',
      0x6001: 'Revision fault \u2013 incompatible protocol version',
      0xFF27: 'Data Storage upload completed and new data object available',
  })"));
}

// ParamState gets bound in the class body of SimCore, so Sim inherits it and both names,
// SimCore.ParamState and Sim.ParamState, give the same class.
void prelude_SimCore(pyrt::Module& m, pyrt::ClassBuilder& cb) { nested_class(m, cb, kSimCore_ParamState); }

// Port mode to RUZ C/Q code, pin 2 mode to RUZ DIO code, and the RUZ master events.
void prelude_RuzIpBaseDriver(pyrt::Module&, pyrt::ClassBuilder& cb) {
  // The keys name DavaVodoriDadizi.Mode, so the evaluation gets the class namespace and
  // DavaVodoriDadizi must already exist. A value is either a code or a tuple: the three inputs
  // share code 3 and differ in the second number, for example (3, 2) for the inverted input, so
  // readers have to handle both forms. None maps to 15 and is distinct from INACTIVE, which maps
  // to 0. STARTUP and UNKNOWN have no entry, so indexing with them raises KeyError.
  cb.attr("_modeCQmap", eval(R"({
      None: 15,
      DavaVodoriDadizi.Mode.INACTIVE: 0,
      DavaVodoriDadizi.Mode.PREOPERATE: 1,
      DavaVodoriDadizi.Mode.SIO_INPUT: (3, 0, 'def'),
      DavaVodoriDadizi.Mode.SIO_DIAGNOSTIC_INPUT: (3, 1),
      DavaVodoriDadizi.Mode.SIO_INVERTED_INPUT: (3, 2),
      DavaVodoriDadizi.Mode.SIO_OUTPUT: 4,
      DavaVodoriDadizi.Mode.PREOPERATE_FALLBACK: 10,
      DavaVodoriDadizi.Mode.OPERATE_FALLBACK: 11,
      DavaVodoriDadizi.Mode.OPERATE: 12,
      DavaVodoriDadizi.Mode.FALLBACK: 13,
  })", cb.ns()));
  // Apart from None the codes equal the values of DioMode, yet the map is needed because None
  // becomes 15. Integer enum members hash like their numbers, so a Mode passed by mistake is also
  // found: Mode.SIO_INVERTED_INPUT is 2 and would yield the code for OUTPUT.
  cb.attr("_modeDIOmap", eval(R"({
      None: 15,
      DavaVodoriDadizi.DioMode.DISABLED: 0,
      DavaVodoriDadizi.DioMode.INPUT: 1,
      DavaVodoriDadizi.DioMode.OUTPUT: 2,
      DavaVodoriDadizi.DioMode.DIAGNOSTIC_INPUT: 3,
      DavaVodoriDadizi.DioMode.INVERTED_INPUT: 4,
  })", cb.ns()));
  // The codes are the RUZ ones in decimal and unrelated to the table of the same name in
  // SimBaseDriver, which uses IO-Link event codes. Entry 16 is a tuple of three texts while the
  // others are plain strings, so code that builds a message has to check the type. The numbering
  // has gaps, such as 28 and 29, and a lookup needs an answer for unknown codes. The dictionary is
  // shared with the USB base drivers, so a change made at run time shows up there too.
  cb.attr("_masterEvents", eval(R"({
      2: 'a frame with a CRC error has been received',
      16: ('Device has been disconnected: ', 'line break', 'device is in operate'),
      26: 'a wrong sensor has been detected. Unspecific error. The normal case is code 64-72',
      27: 'Retries have been detected',
      30: 'a short circuit has been detected on the C/Q line',
      31: 'there is an error in the Sensor supply',
      32: 'there is an error in the Actor supply',
      33: 'there is an error in the Power Supply of the IO-Link master',
      34: 'an event is send if a port has been resetted',
      35: 'fallback has been done successful, device is back in SIO state',
      36: 'device has reached the preoperate state',
      40: 'data storage come to the end, but there is no action, because the CRC was correct',
      41: 'the sensor doesnt match the content in the data storage',
      42: 'the sensor parameters doesnt fit in the memory of the data storage',
      43: 'error in uploading the data storage',
      44: 'error in downloading the data storage',
      47: 'error in data storage function because the device is locked',
      50: 'the parameter download has come to the end',
      51: 'the parameter upload has come to the end',
      64: 'process data input length dont match',
      65: 'process data output length dont match',
      66: 'device revision doesnt match',
      67: 'vendor id is wrong V1.1 sensor',
      68: 'device id is wrong V1.1 sensor',
      69: 'vendor id is wrong V1.0 sensor',
      70: 'device id is wrong V1.0 sensor',
      71: 'serial number is wrong',
      72: 'cycle time not matching',
  })"));
}

void prelude_RuzIpMasterDriver(pyrt::Module& m, pyrt::ClassBuilder& cb) {
  // Bound here so that BalluffMasterDriver, built later, can name
  // RuzIpMasterDriver.RuzIpMasterCommands as the base of its own commands.
  nested_class(m, cb, kRuzIpMasterDriver_RuzIpMasterCommands);
}

void prelude_BalluffMasterDriver(pyrt::Module& m, pyrt::ClassBuilder& cb) {
  // Has to run before the next call, because V2 gives BalluffMasterCommandsV1 as its base and
  // finds it in this class body.
  nested_class(m, cb, kBalluffMasterDriver_BalluffMasterCommandsV1);
  nested_class(m, cb, kBalluffMasterDriver_BalluffMasterCommandsV2);
}

// ifm reply codes: (short text, long text).
void prelude_IfmIpBaseDriver(pyrt::Module&, pyrt::ClassBuilder& cb) {
  // Neighbouring string literals are joined by Python, and the comma alone separates the short
  // text from the long one; in entry 233 a lost comma would merge both into a single string.
  // Success is not just 200: 230 to 233 also report an accepted request, with a restart, an
  // unfinished block, an adjusted value or changed IP settings to take care of. Codes from 400 up
  // are failures.
  cb.attr("_codes", eval(R"({
      200: ('OK', 'Request successfully processed'),
      230: ('OK but needs reboot', 'Request successfully processed; IO-Link master must be restarted'),
      231: ('OK but block request not finished',
            'Request successfully processed; blockwise request, but not yet finished'),
      232: ('Data has been accepted, but internally modified',
            'New values have been accepted, but were adjusted by the IO-Link master (Master cycle time)'),
      233: ('IP settings (of IoT-Port) have been updated. Application needs to reload device. '
            'Wait at least 1 second before reloading device.',
            'IP settings have been successfully changed, IO-Link master will be reloaded; '
            'wait for at least 1 second'),
      400: ('Bad request', 'Invalid request'),
      401: ('Unauthorized', 'Non authorised request'),
      403: ('Forbidden', 'Forbidden request'),
      500: ('Internal Server Error', 'Internal fault'),
      503: ('Service Unavailable', 'The service is not available (e. g. IO-Link port in wrong operating '
            'mode; no IO-Link device at IO-Link port)'),
      530: ('The requested data is invalid', 'Invalid process data'),
      531: ('IO-Link error', 'Error in IO-Link Master / device'),
      532: ('PLC connected Error',
            'Error while setting data, because IO-Link master is still connected to fieldbus PLC'),
  })"));
}

void prelude_IfmMasterDriver(pyrt::Module& m, pyrt::ClassBuilder& cb) {
  // The class is nested in the common ifm driver, so the Ethernet and the USB master driver both
  // inherit it.
  nested_class(m, cb, kIfmMasterDriver_IfmMasterCommands);
}

// The USB base drivers share the RUZ master event table (the same dict object).
void prelude_RuzUsbSerialBaseDriver(pyrt::Module&, pyrt::ClassBuilder& cb) {
  // RuzUsbSerialBaseDriver does not descend from RuzIpBaseDriver, so it would not find the table
  // by inheritance. The lookup by name requires RuzIpBaseDriver to be built first, which the order
  // in kModuleClasses provides.
  cb.attr("_masterEvents", pyrt::getattr(global("RuzIpBaseDriver"), "_masterEvents"));
}

// PortCommand and SensorStatus belong to the USB master driver alone; the IP master driver has no
// classes of these names.
void prelude_RuzUsbSerialMasterDriver(pyrt::Module& m, pyrt::ClassBuilder& cb) {
  nested_class(m, cb, kRuzUsbSerialMasterDriver_RuzUsbMasterCommands);
  nested_class(m, cb, kRuzUsbSerialMasterDriver_PortCommand);
  nested_class(m, cb, kRuzUsbSerialMasterDriver_SensorStatus);
}

void prelude_IfmUsbSerialBaseDriver(pyrt::Module&, pyrt::ClassBuilder& cb) {
  // The ifm USB base driver takes the RUZ table as well and not a copy of it. The ifm reply codes
  // are a separate attribute, _codes, of IfmIpBaseDriver, which this class does not inherit.
  cb.attr("_masterEvents", pyrt::getattr(global("RuzIpBaseDriver"), "_masterEvents"));
}

// Module-level classes.
const ClassRow kSubAccMode = {"SubAccMode", "Enum", "Subindex access mode of a simulated device parameter.", nullptr, kSubAccMode_members, {}};
// The second row in the module list, since the enums nested in later classes name it as their
// base.
const ClassRow kDrvEnum = {"DrvEnum", "IntEnum", "Integer enum of the drivers: the text of a member is its name.", nullptr, {}, kDrvEnum_methods};
// The prelude is passed as a function pointer and runs when the class is built, not when this
// table is initialised; the table itself touches no Python object.
const ClassRow kDoriDeruRivido = {"DoriDeruRivido", "", "Abstract base driver, one per kind of connection.", prelude_DoriDeruRivido, {}, kDoriDeruRivido_methods};
const ClassRow kVeriDuvuvaZorezi = {"VeriDuvuvaZorezi", "", "Master bridge: the read-only identity record of one master.", nullptr, {}, kVeriDuvuvaZorezi_methods};
const ClassRow kDavaVodoriDadizi = {"DavaVodoriDadizi", "", "Abstract master driver, one per master.", prelude_DavaVodoriDadizi, {}, kDavaVodoriDadizi_methods};
const ClassRow kKestrine = {"Kestrine", "", "Abstract ZORU device driver.", prelude_Kestrine, {}, kKestrine_methods};
const ClassRow kSimBaseDriver = {"SimBaseDriver", "DoriDeruRivido", "ZORU simulation base driver.", prelude_SimBaseDriver, {}, kSimBaseDriver_methods};
// Has no prelude, so attributes such as _identNames and _emptyCommands and the nested enums are
// those of DavaVodoriDadizi.
const ClassRow kSimMasterCore = {"SimMasterCore", "DavaVodoriDadizi", "Simulated IO-Link master.", nullptr, {}, kSimMasterCore_methods};
const ClassRow kBaseMaster = {"BaseMaster", "SimMasterCore", "Base master driver.", nullptr, {}, kBaseMaster_methods};
const ClassRow kSimMasterDriver = {"SimMasterDriver", "SimMasterCore", "ZORU simulation master.", nullptr, {}, kSimMasterDriver_methods};
const ClassRow kSimData = {"SimData", "", "Block parameter data of a simulated device.", nullptr, {}, kSimData_methods};
const ClassRow kSimCore = {"SimCore", "Kestrine", "ZORU Read / write simulation core", prelude_SimCore, {}, kSimCore_methods};
const ClassRow kSim = {"Sim", "SimCore", "Simulation device driver.", nullptr, {}, kSim_methods};
const ClassRow kCommonMasterDriver = {"CommonMasterDriver", "DavaVodoriDadizi", "Common master communication driver.", nullptr, {}, kCommonMasterDriver_methods};
const ClassRow kRuzMasterDriver = {"RuzMasterDriver", "CommonMasterDriver", "RUZ master communication driver.", nullptr, {}, kRuzMasterDriver_methods};
const ClassRow kCommonDrv = {"CommonDrv", "Kestrine", "Common driver.", nullptr, {}, kCommonDrv_methods};
const ClassRow kHttpBaseDriver = {"HttpBaseDriver", "DoriDeruRivido", "HTTP base driver.", nullptr, {}, kHttpBaseDriver_methods};
const ClassRow kRuzCommDriver = {"RuzCommDriver", "", "RUZ communication driver.", nullptr, {}, kRuzCommDriver_methods};
// The order of the bases is the order in which Python searches them. Both define __init__, and the
// one of HttpBaseDriver is found first, so the constructor of RuzCommDriver has to be called by
// name if it is to run.
const ClassRow kRuzIpBaseDriver = {"RuzIpBaseDriver", "HttpBaseDriver, RuzCommDriver", "RUZ-IP base driver.", prelude_RuzIpBaseDriver, {}, kRuzIpBaseDriver_methods};
const ClassRow kRuzIpMasterDriver = {"RuzIpMasterDriver", "RuzMasterDriver", "RUZ IP master.", prelude_RuzIpMasterDriver, {}, kRuzIpMasterDriver_methods};
const ClassRow kBalluffMasterDriver = {"BalluffMasterDriver", "RuzIpMasterDriver", "Balluff webserver master.", prelude_BalluffMasterDriver, {}, kBalluffMasterDriver_methods};
const ClassRow kRuzIp = {"RuzIp", "CommonDrv", "RUZ-IP driver.", nullptr, {}, kRuzIp_methods};
const ClassRow kIfmCommDriver = {"IfmCommDriver", "", "ifm communication driver.", nullptr, {}, kIfmCommDriver_methods};
// Follows the same pattern as RuzIpBaseDriver: the HTTP branch first, then the telegram mixin
// without a base of its own.
const ClassRow kIfmIpBaseDriver = {"IfmIpBaseDriver", "HttpBaseDriver, IfmCommDriver", "ifm IP base driver.", prelude_IfmIpBaseDriver, {}, kIfmIpBaseDriver_methods};
const ClassRow kIfmMasterDriver = {"IfmMasterDriver", "CommonMasterDriver", "ifm master communication driver.", prelude_IfmMasterDriver, {}, kIfmMasterDriver_methods};
const ClassRow kIfmIpMasterDriver = {"IfmIpMasterDriver", "IfmMasterDriver", "ifm-IP master driver.", nullptr, {}, kIfmIpMasterDriver_methods};
const ClassRow kIfmIp = {"IfmIp", "CommonDrv", "ifm IP driver.", nullptr, {}, kIfmIp_methods};
const ClassRow kSerialBaseDriver = {"SerialBaseDriver", "DoriDeruRivido", "Serial base driver.", nullptr, {}, kSerialBaseDriver_methods};
const ClassRow kRuzUsbSerialBaseDriver = {"RuzUsbSerialBaseDriver", "SerialBaseDriver", "RUZ USB base driver.", prelude_RuzUsbSerialBaseDriver, {}, kRuzUsbSerialBaseDriver_methods};
const ClassRow kUsbSerialMasterDriver = {"UsbSerialMasterDriver", "", "USB master driver.", nullptr, {}, kUsbSerialMasterDriver_methods};
// UsbSerialMasterDriver must stay first. It supplies connect, connected and disconnect, which
// DavaVodoriDadizi defines too and which would win if RuzMasterDriver, and with it the abstract
// driver, were searched earlier.
const ClassRow kRuzUsbSerialMasterDriver = {"RuzUsbSerialMasterDriver", "UsbSerialMasterDriver, RuzMasterDriver, RuzCommDriver", "RUZ USB master driver.", prelude_RuzUsbSerialMasterDriver, {}, kRuzUsbSerialMasterDriver_methods};
const ClassRow kUsbSerial = {"UsbSerial", "CommonDrv", "USB IO-Link driver.", nullptr, {}, kUsbSerial_methods};
const ClassRow kRuzUsbSerial = {"RuzUsbSerial", "UsbSerial", "RUZ USB IO-Link driver.", nullptr, {}, kRuzUsbSerial_methods};
const ClassRow kIfmUsbSerialBaseDriver = {"IfmUsbSerialBaseDriver", "SerialBaseDriver", "ifm USB base driver.", prelude_IfmUsbSerialBaseDriver, {}, kIfmUsbSerialBaseDriver_methods};
// The three bases play the same parts as for the RUZ USB master: the serial connection first, then
// the port and data calls of the make, then its telegram code. _getTlgValue exists in both
// IfmMasterDriver and IfmCommDriver, and the order selects the former, which takes no address.
const ClassRow kIfmUsbSerialMasterDriver = {"IfmUsbSerialMasterDriver", "UsbSerialMasterDriver, IfmMasterDriver, IfmCommDriver", "ifm USB master driver.", nullptr, {}, kIfmUsbSerialMasterDriver_methods};
const ClassRow kIfmUsbSerial = {"IfmUsbSerial", "UsbSerial", "ifm USB IO-Link driver.", nullptr, {}, kIfmUsbSerial_methods};

// A class joins the module by its entry here; a row defined above but not listed is not handed
// out. A base has to stand before the classes derived from it, and so does a class that a prelude
// or a default value refers to: RuzIpBaseDriver before both USB base drivers, Kestrine before
// SimMasterCore. The nested classes are absent, because the preludes create them.
const ClassRow* const kModuleClasses[] = {
    &kSubAccMode,
    &kDrvEnum,
    &kDoriDeruRivido,
    &kVeriDuvuvaZorezi,
    &kDavaVodoriDadizi,
    &kKestrine,
    &kSimBaseDriver,
    &kSimMasterCore,
    &kBaseMaster,
    &kSimMasterDriver,
    &kSimData,
    &kSimCore,
    &kSim,
    &kCommonMasterDriver,
    &kRuzMasterDriver,
    &kCommonDrv,
    &kHttpBaseDriver,
    &kRuzCommDriver,
    &kRuzIpBaseDriver,
    &kRuzIpMasterDriver,
    &kBalluffMasterDriver,
    &kRuzIp,
    &kIfmCommDriver,
    &kIfmIpBaseDriver,
    &kIfmMasterDriver,
    &kIfmIpMasterDriver,
    &kIfmIp,
    &kSerialBaseDriver,
    &kRuzUsbSerialBaseDriver,
    &kUsbSerialMasterDriver,
    &kRuzUsbSerialMasterDriver,
    &kUsbSerial,
    &kRuzUsbSerial,
    &kIfmUsbSerialBaseDriver,
    &kIfmUsbSerialMasterDriver,
    &kIfmUsbSerial,
};

}  // namespace

// The span views a constant array that lives as long as the program, so callers may keep it and
// must not free anything. Its length follows from the array and needs no separate count. Going
// through it from front to back gives the order in which the classes can be built.
std::span<const ClassRow* const> module_classes() { return kModuleClasses; }

}  // namespace kestrine
