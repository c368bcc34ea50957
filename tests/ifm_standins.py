"""Stand-ins for driver members that the ifm drivers call and that other parts of the driver module
build: the Ethernet base driver's shared services (HTTP pool, host interfaces, MAC look-up), the
serial base driver's port scan, the USB master core (port, connect, disconnect) and the USB device
driver.

`supply(monkeypatch)` puts a stand-in in place of each such member only while the class table data
(tests/data/kestrine_class_tables.json) still marks its body as not built, so the real bodies take
over as soon as they land; and the framework's own stand-ins (`framework_doubles.supply_unbuilt`)
likewise. Each stand-in does what the member is defined to do, as far as the ifm tests rely on it.
"""

import ipaddress
import json
import threading
import time
from pathlib import Path

from framework_doubles import supply_unbuilt
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K

B = K.DoriDeruRivido
D = K.DavaVodoriDadizi
H = K.HttpBaseDriver

_TABLES = json.loads((Path(__file__).parent / "data" / "kestrine_class_tables.json").read_text("utf-8"))


def built(qualname):
    """Whether the class table data marks the method's body as built."""
    cls, _, name = qualname.rpartition(".")
    for c in _TABLES["classes"]:
        if c["qualname"] == cls:
            for m in c["methods"]:
                if m["name"] == name:
                    return "body" in m
    raise KeyError(qualname)


# --- HttpBaseDriver ---------------------------------------------------------------------------------

def http_init(self, driverPaths=None, options=None, timeout=5.0):
    self._active = False
    self._http = None
    self._hasConnErr = {}
    self._version = self._build = self._datum = None
    self._httpTimeout = timeout
    self._addresses = []
    B.__init__(self, driverPaths, options)


def http_refresh_options(self, options):
    options = options or {}
    if "httpTimeout" in options:
        self._httpTimeout = options["httpTimeout"]
    if options.get("interfaces"):
        netmask = options.get("netmask", "/24")
        items = options["interfaces"]
        if not isinstance(items, (list, tuple)):
            items = [items]
        found = []
        for item in items:
            entry = {"addr": item, "netmask": netmask} if isinstance(item, str) else dict(item)
            entry["broadcast"] = H._getBroadcastIP(entry["addr"], entry["netmask"])
            found.append(entry)
    else:
        found = H.exist()[0]
        if not found:
            raise M.DriverException("RUZ-IP: failed to get interfaces (not connected to network)")
    self._addresses = found


def http_init_http(self, maxsize=3):
    if self._http is None:
        self._http = K.urllib3.PoolManager(maxsize=maxsize, timeout=self._httpTimeout, block=True)


def http_driver_info(self):
    return {"name": self.driverName(), "version": self._version, "build": self._build, "date": self._datum}


def http_has_connection_error(self, address=None):
    if address:
        return self._hasConnErr.get(address, False)
    return self._hasConnErr


def http_exist(searchPaths=None):
    found = []
    for records in K.psutil.net_if_addrs().values():
        for rec in records:
            if rec.family == K.socket.AF_INET and rec.address != "127.0.0.1":
                found.append({"addr": rec.address, "netmask": rec.netmask,
                              "broadcast": rec.broadcast or H._getBroadcastIP(rec.address, rec.netmask)})
    return (found,)


def http_broadcast_ip(ipAddr, netmask):
    if netmask and not netmask.startswith("/"):
        netmask = "/" + netmask
    return ipaddress.IPv4Network(ipAddr + netmask, strict=False).broadcast_address


def http_mac_thread(addr, macs):
    mac = K.getmac.get_mac_address(ip=addr)
    if mac and mac != "00:00:00:00:00:00":
        macs[addr] = mac


def http_check_macs(ipaddr, rng, blacklist=None):
    """One look-up thread per address; all waits together bounded; a thread that cannot be started
    counts as an address without a MAC."""
    macs = {}
    threads = []
    for i in rng:
        addr = str(ipaddr + i)
        if blacklist and addr in blacklist:
            continue
        t = threading.Thread(target=H._macThreadId, args=(addr, macs))
        try:
            t.start()
        except RuntimeError:
            continue
        threads.append(t)
    deadline = time.monotonic() + 10.0
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    return dict(macs)


# --- SerialBaseDriver -------------------------------------------------------------------------------

def serial_init(self, driverPaths=None, options=None):
    self._active = False
    if B.commonDrivers.checkBaseDriverActive(type(self)):
        raise M.DriverException("%s already active." % self.driverName())
    self._version = self._build = self._datum = None
    B.__init__(self, driverPaths, options)


def serial_get_master(self, target, options=None, connect=False):
    address = B._targetToAddress(target)
    return self.getMasterDriverType()(self, address, options, connect)


def serial_get_master_info(self, address):
    return self._getMasterInfo(address)[0]


def serial__get_master_info(self, address, serialNumber=None, special=None, noLock=False):
    options = {"serial": serialNumber, "special": special}
    reg = B.commonDrivers
    if reg.checkMasterDriver(address):
        drv = reg.getMasterDriver(address)
        if not drv.connected():
            drv.connect(options, check=True)
            info = drv._masterInfo
            drv.disconnect()
        else:
            info = drv.getUsbMasterInfo(serialNumber, special, noLock)
    else:
        drv = self.getMaster(address, options)
        info = drv._masterInfo
    return info, drv


def serial_get_serial_masters(self, usbvid, usbpid, address=None, match=None, info=None, noLock=False):
    t0 = time.time()
    serial = match.get("serial", 0) if match else 0
    if usbpid == 0 and match:
        usbpid = match.get("usbpid", 0)
    found = []
    with self._threadLock:
        for p in K.serial.tools.list_ports.comports():
            if p.vid != usbvid or (usbpid and p.pid != usbpid) or (serial and p.serial_number != serial):
                continue
            if address and p.device.lower() != address.lower():
                continue
            manufacturer = p.manufacturer.strip()
            special = {"USB VID": p.vid, "USB PID": p.pid, "USB Manufacturer": manufacturer}
            if not address or not info:
                info, drv = self._getMasterInfo(p.device, p.serial_number, special, noLock)
            else:
                drv = None
            if info:
                has_ids = "Vendor ID" in info
                bridge = (p.device, None, info["Vendor ID"] if has_ids else p.vid,
                          info["Device ID"] if has_ids else p.pid, p.name, info["Vendor"], info["Product Name"],
                          info["Product Code"], info["Firmware Version"])
            else:
                bridge = (p.device, None, p.vid, p.pid, p.name, manufacturer, p.description, p.product, None)
            found.append(self._genMasterBridge(*bridge, p.serial_number, special, drv))
            self._getStat(p.device).discoveryAllDuration.add(time.time() - t0)
    if address and len(found) == 1:
        return found[0]
    return found


# --- UsbSerialMasterDriver --------------------------------------------------------------------------

def usb_init(self, baseDrv, address, options=None, connect=False):
    self.handle = None
    self._eventCheckDisabled = 0
    self.minEventcheckTime = 1.0
    self._lastEventCheckTime = time.time()
    self._pdStreamBuffer = []
    self._hasConnErr = False
    self._timeout = 1.5
    self._recvRetries = 3
    self.refreshOptions(options)


def usb_refresh_options(self, options):
    if not options:
        return
    if "timeout" in options:
        self._timeout = options["timeout"]
    if "receiveRetries" in options:
        self._recvRetries = max(int(options["receiveRetries"]), 1)


def usb_connected(self):
    return self._connected and self.handle and self.handle.isOpen()


def usb_connect(self, options=None, check=False, activatePorts=True):
    if self.connected():
        raise M.DriverException("Master %s already connected." % self.address)
    options = {} if options is None else options
    t = time.time()
    self.handle = K.serial.Serial(self.address, 115200, timeout=self._timeout)
    self.nextdata = b""
    for _ in range(10):
        self._masterInfo = self.getUsbMasterInfo(options.get("serial"), options.get("special"))
        if self._masterInfo:
            break
        time.sleep(0.1)
    if not self._masterInfo:
        self.handle.close()
        self.handle = None
        raise M.DriverException("Failed to connect to %s" % self.address)
    try:
        if not self.numPorts:
            self._getNumPorts(options)
            self._readPortModes()
        if activatePorts and not check:
            self._activatePorts(None, options)
        if not self._connected:
            B.commonDrivers.addActiveMasterDriver(self.address, self)
        self._connectStat(time.time() - t)
        self._connected = True
    except Exception:
        self._disconnectDefault(None, options, None, D.Mode.SIO_OUTPUT)
        raise
    if not check:
        with self._threadLock:
            self._setupEventTimer()


def usb_disconnect(self, options=None, force=False, removeDriverOrigin=False):
    if not self.connected():
        raise M.DriverException("Master %s already disconnected." % self.address)
    D._disconnectMaster(self, options, force, checkOnly=True)
    self._disconnectDefault(None, options, None)
    self._connected = False
    D._disconnectMaster(self, options, force, removeDriverOrigin)
    if self.handle is not None:
        try:
            self.handle.close()
        except Exception as e:
            if M.CommonDriverManager.zoru is not None:
                M.CommonDriverManager.zoru._logger.debug("RUZ-USB: failed to disconnect: %s", e.args[0])
        self.handle = None


def usb_master_info(self, serialNumber=None, special=None, noLock=False):
    if self.handle is None:
        return None
    info = self.getMasterInfo(noLock)
    if not serialNumber or not special:
        bridge = self.baseDrv.discover(self.address, None, info)
        serialNumber, special = bridge.serial, bridge.special
    info["Serial Number"] = serialNumber
    if special:
        info.update(special)
    return info


def usb_disable_events(self):
    self._eventCheckDisabled += 1


def usb_enable_events(self):
    self._eventCheckDisabled -= 1


# --- UsbSerial --------------------------------------------------------------------------------------

def dev_init(self, master, port, zoru):
    self._devIdent = None
    K.Kestrine.__init__(self, master, port, zoru)


def dev_connected(self):
    return bool(self._connected and self.master.handle is not None)


def dev_connect(self, options=None, zoru=None):
    options = {} if options is None else options
    if self.connected():
        self.disconnect(options)
    t = time.time()
    if options.get("activatePorts", "on") == "on":
        mode = D.Mode.fromStr(options.get("portMode", "operate"))
        if self.master.getPortMode(self.port) != mode:
            self.master.setPortConfig(self.port, mode)
            time.sleep(0.1)
    page, self.pdInByteLength, self.pdOutByteLength = self.master.readPage1(self.port, zoru)
    self.vendorId = page["Vendor ID"]
    self.deviceId = page["Device ID"]
    B.commonDrivers.addPort(self.master.address, self.port, self)
    self._connectedzoru = zoru
    with self.master._threadLock:
        self.stat.drvConnectDuration.add(time.time() - t)
    self._connected = True
    return self.connected()


def dev_disconnect(self, options=None, zoru=None):
    if not self.connected():
        return
    self.master._disconnectDefault(self.port, options, zoru)
    B.commonDrivers.removePort(self.master.address, self.port, force=None)
    self._connectedzoru = None
    self._connected = False


def dev_read(self, index, subIdx=0, simAccessRightsCheck=True, data=None):
    if not self.connected():
        raise M.NotConnectedException()
    return self.master.read(self.port, index, subIdx, self.stat, self.zoru)


def dev_write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True):
    if not self.connected():
        raise M.NotConnectedException()
    return self.master.write(self.port, index, subIdx, data, self.stat, self.zoru)


def dev_read_pd(self):
    if self.pdInByteLength is None or self.pdInByteLength <= 0:
        raise M.DriverException("Process data in is not available.")
    return self.master.readProcessData(self.port, self.stat)


def dev_write_pd(self, pdOut):
    if self.pdOutByteLength is None or self.pdOutByteLength <= 0:
        raise M.DriverException("Process data out is not available.")
    return self.master.writeProcessData(self.port, pdOut, self.stat)


STANDINS = [
    (H, "__init__", http_init),
    (H, "refreshOptions", http_refresh_options),
    (H, "initHttp", http_init_http),
    (H, "getDriverInfo", http_driver_info),
    (H, "hasConnectionError", http_has_connection_error),
    (H, "exist", staticmethod(http_exist)),
    (H, "_getBroadcastIP", staticmethod(http_broadcast_ip)),
    (H, "_macThreadId", staticmethod(http_mac_thread)),
    (H, "_checkMacs", staticmethod(http_check_macs)),
    (K.SerialBaseDriver, "__init__", serial_init),
    (K.SerialBaseDriver, "getDriverInfo", http_driver_info),
    (K.SerialBaseDriver, "getMaster", serial_get_master),
    (K.SerialBaseDriver, "getMasterInfo", serial_get_master_info),
    (K.SerialBaseDriver, "_getMasterInfo", serial__get_master_info),
    (K.SerialBaseDriver, "_getSerialMasters", serial_get_serial_masters),
    (K.SerialBaseDriver, "exist", staticmethod(lambda searchPaths=None: (True,))),
    (K.UsbSerialMasterDriver, "__init__", usb_init),
    (K.UsbSerialMasterDriver, "connect", usb_connect),
    (K.UsbSerialMasterDriver, "connected", usb_connected),
    (K.UsbSerialMasterDriver, "disconnect", usb_disconnect),
    (K.UsbSerialMasterDriver, "refreshOptions", usb_refresh_options),
    (K.UsbSerialMasterDriver, "getUsbMasterInfo", usb_master_info),
    (K.UsbSerialMasterDriver, "disableEventChecking", usb_disable_events),
    (K.UsbSerialMasterDriver, "enableEventChecking", usb_enable_events),
    (K.UsbSerial, "__init__", dev_init),
    (K.UsbSerial, "connected", dev_connected),
    (K.UsbSerial, "connect", dev_connect),
    (K.UsbSerial, "disconnect", dev_disconnect),
    (K.UsbSerial, "read", dev_read),
    (K.UsbSerial, "write", dev_write),
    (K.UsbSerial, "readProcessData", dev_read_pd),
    (K.UsbSerial, "writeProcessData", dev_write_pd),
]


def supply(monkeypatch):
    """Stands in for the members above (and the framework's) that are not built yet; returns their
    qualified names."""
    supplied = supply_unbuilt(monkeypatch)
    for cls, name, standin in STANDINS:
        qual = cls.__qualname__ + "." + name
        if not built(qual):
            monkeypatch.setattr(cls, name, standin)
            supplied.append(qual)
    return supplied
