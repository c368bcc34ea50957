"""A small stand-in for the host package's objects, enough to drive the drivers without it.

The drivers log through the `_logger` of the object the host puts into
`Marrowby.CommonDriverManager.zoru`, and report errors through an `ErrorHandler`. `HostObject`
carries both; `HostMain` is the host's main object; `use` installs one as the process-wide host.

`HostDevice` is the host's object of one simulated device: it holds a small device description
(identification, direct parameter page 1, system commands, a few parameters, the process data
layout) as plain dictionaries and offers the services the device drivers ask of it: variable
descriptions, default values, value encoding and decoding, IO-Link error texts, the device's
identification. The tests build their host objects on these classes too.
"""

import bitstring

from orvelle.base import Marrowby


class HostObject:
    """An object with the host's logger and error handler."""

    def __init__(self, logger=None, errorHandler=None, logLevel=0):
        self._logger = logger if logger is not None else Marrowby.Logger(logLevel)
        self._errorHandler = (errorHandler if errorHandler is not None
                              else Marrowby.ErrorHandler("raise", self._logger))


class HostMain(HostObject):
    """The host's main object: what `CommonDriverManager.zoru` holds."""


def use(host):
    """Makes `host` the object every driver logs through; returns it."""
    Marrowby.CommonDriverManager.zoru = host
    return host


# --- the device description -----------------------------------------------------------------------

# Standard IO-Link ISDU error codes (high byte 0x80) and their names.
IOLINK_ERRORS = {
    0x8000: "Device application error - no details",
    0x8011: "Index not available",
    0x8012: "Subindex not available",
    0x8020: "Service temporarily not available",
    0x8021: "Service temporarily not available - local control",
    0x8022: "Service temporarily not available - device control",
    0x8023: "Access denied",
    0x8030: "Parameter value out of range",
    0x8031: "Parameter value above limit",
    0x8032: "Parameter value below limit",
    0x8033: "Parameter length overrun",
    0x8034: "Parameter length underrun",
    0x8035: "Function not available",
    0x8036: "Function temporarily unavailable",
    0x8040: "Invalid parameter set",
    0x8041: "Inconsistent parameter set",
    0x8082: "Application not ready",
}

def _var(index, name, type_, bitLen, rw="rw", default=None, values=None, **more):
    v = {"index": index, "name": name, "type": type_, "bitLen": bitLen, "rw": rw,
         "subIdxSupport": type_ in ("RecordT", "ArrayT")}
    if default is not None:
        v["default"] = default
    if values is not None:
        v["values"] = dict(values)
    v.update(more)
    return v


def _record(index, name, items, bitLen, rw="rw"):
    """items: (name, subIdx, bitOffs, bitLen, type, rw or None, default)"""
    rec = {}
    for n, sub, offs, bits, type_, right, default in items:
        it = {"name": n, "subIdx": sub, "bitOffs": offs, "bitLen": bits, "type": type_, "default": default}
        if right is not None:
            it["rw"] = right
        rec[n] = it
    return _var(index, name, "RecordT", bitLen, rw, record=rec)


def _array(index, name, elemType, elemBits, count, rw="rw", default=0):
    return _var(index, name, "ArrayT", elemBits * count, rw,
                array={"type": elemType, "bitLen": elemBits, "count": count, "default": default})


PAGE1_NAMES = ["MasterCommand", "MasterCycleTime", "MinCycleTime", "M-SequenceCapability", "RevisionID",
               "ProcessDataIn", "ProcessDataOut", "VendorID1", "VendorID2", "DeviceID1", "DeviceID2",
               "DeviceID3", "FunctionID1", "FunctionID2", "Reserved", "SystemCommand"]

# IO-Link system commands (index 2) of the description: value -> name.
DEVICE_COMMANDS = {1: "ParamUploadStart", 2: "ParamUploadEnd", 3: "ParamDownloadStart",
                   4: "ParamDownloadEnd", 5: "ParamDownloadStore", 6: "ParamBreak",
                   128: "Device reset", 129: "Application reset", 130: "Restore factory settings"}

IDENT_TEXTS = [(16, "Vendor Name", 64), (17, "Vendor Text", 64), (18, "Product Name", 64),
               (19, "Product ID", 64), (20, "Product Text", 64), (21, "Serial Number", 16),
               (22, "Hardware Revision", 64), (23, "Firmware Revision", 64),
               (24, "Application Specific Tag", 32)]


def standard_variables(dsIndexCount=0, identDefaults=None):
    """The IO-Link standard variables every description has."""
    page = _record(0, "Direct Parameters 1",
                   [(n, i + 1, 128 - 8 * (i + 1), 8, "UIntegerT", "ro", 0) for i, n in enumerate(PAGE1_NAMES)],
                   128, rw="ro")
    variables = {0: page, 2: _var(2, "System Command", "UIntegerT", 8, "wo", values=DEVICE_COMMANDS)}
    for index, name, size in IDENT_TEXTS:
        variables[index] = _var(index, name, "StringT", 8 * size, "rw" if index == 24 else "ro",
                                default=(identDefaults or {}).get(index, ""))
    listBits = 8 * (3 * dsIndexCount + 2)
    variables[3] = _record(3, "Data Storage Index", [
        ("DS Command", 1, 72 + listBits, 8, "UIntegerT", "wo", 0),
        ("State Property", 2, 64 + listBits, 8, "UIntegerT", "ro", 0),
        ("Data Storage Size", 3, 32 + listBits, 32, "UIntegerT", "ro", 0),
        ("Parameter Checksum", 4, listBits, 32, "UIntegerT", "ro", 0),
        ("Index List", 5, 0, listBits, "OctetStringT", "ro", b""),
    ], 80 + listBits)
    variables[3]["record"]["DS Command"]["values"] = {0: "Reserved", 1: "Upload start", 2: "Upload end",
                                                      3: "Download start", 4: "Download end", 5: "Break"}
    return variables


def demo_variables():
    """The device-specific part of the demo description."""
    return {
        0x40: _var(0x40, "Setpoint", "UIntegerT", 16, default=100),
        # A: read-write, B: read-only, C: no right of its own, D: write-only; bit 7 belongs to no item
        0x41: _record(0x41, "Config", [
            ("Mode", 1, 24, 8, "UIntegerT", "rw", 1),
            ("Limit", 2, 8, 16, "UIntegerT", "ro", 500),
            ("Filter", 3, 4, 3, "UIntegerT", None, 2),
            ("Code", 4, 0, 4, "UIntegerT", "wo", 0),
        ], 32),
        0x42: _array(0x42, "Levels", "UIntegerT", 8, 3, default=7),
        0x43: _array(0x43, "Nibbles", "UIntegerT", 4, 4),
        0x44: _var(0x44, "Location", "StringT", 64, default=""),
        0x45: _var(0x45, "Unlock Code", "UIntegerT", 16, "wo"),
        0x46: _var(0x46, "PD Selection", "UIntegerT", 8, default=0, values={0: "Basic", 1: "Extended"}),
        0x47: _var(0x47, "Operating Hours", "UIntegerT", 32, "ro", default=0),
        0x48: _var(0x48, "Temperature Offset", "IntegerT", 8, default=0),
    }


# Identification of the demo device (index -> default text).
DEMO_IDENTITY = {16: "Orvelle UG", 17: "brisklo sensors", 18: "DS-100 Distance Sensor", 19: "DS-100-A",
                 20: "Distance sensor, 0.1-4 m", 21: "A1B2C3D4", 22: "HW 2", 23: "FW 1.0.7"}

# Process data layouts by PD Selection value: (PD-in bits, PD-out bits).
PD_LAYOUTS = {0: (16, 8), 1: (32, 8)}


def _zeros(n):
    return bitstring.BitArray(bytes((n + 7) // 8))[:n]


def _zero(desc):
    return {"StringT": "", "OctetStringT": b"", "BooleanT": False}.get(desc["type"], 0)


class HostDevice(HostObject):
    """The host's object of one simulated device, with a device description (`zoru=True`) or
    without one.

    The device driver reaches its memory back through `_dev` (the driver the host uses) for
    `readRaw`, `write`, `_readEx` and `_readRawEx`: hand the driver to `useDriver` once it exists.
    `encode` and `decode` turn a parameter's value into the bytes the driver reads and writes, and
    back.
    """

    errorTexts = IOLINK_ERRORS

    def __init__(self, logger=None, errorHandler=None, logLevel=0, *, zoru=True, identity=None,
                 revision=1.1, commProfile=True, dsIndexes=None, pdInLen=16, pdOutLen=8,
                 msequencecap=0x1B, variables=None, sysCommands=None, driverOptions=None,
                 isSimDevice=True, pdSelection=True):
        HostObject.__init__(self, logger, errorHandler, logLevel)
        self._revision = revision
        self.driverOptions = driverOptions if driverOptions is not None else {}
        self._isSimDevice = isSimDevice
        self._dev = self._simdrv = None
        self.pdSelections = []
        if zoru:
            self.zoruFile = "orvelle-demo-20240101-IODD1.1.xml"
            self._identity = identity if identity is not None else {"vendorId": 0x0123, "deviceId": 0x0A0B0C}
            self._commnetprofile = ({"TransportLayers": {"PhysicalLayer": {"minCycleTime": 2300,
                                                                           "sioSupported": True}}}
                                    if commProfile is True else commProfile)
            self._dsIndexes = list(dsIndexes) if dsIndexes is not None else [(0x40, 0), (0x41, 0)]
            self._pdInLen, self._pdOutLen, self._msequencecap = pdInLen, pdOutLen, msequencecap
        else:
            self.zoruFile = ""
            self._identity = None
            self._commnetprofile = None
            self._dsIndexes = list(dsIndexes) if dsIndexes is not None else []
            self._pdInLen = self._pdOutLen = self._msequencecap = None
        self.vars = standard_variables(len(self._dsIndexes), DEMO_IDENTITY if zoru else None)
        if zoru:
            self.vars.update(demo_variables())
        if variables:
            self.vars.update(variables)
        if sysCommands is not None:
            self.vars[2]["values"] = {c: DEVICE_COMMANDS.get(c, "Command %d" % c) for c in sysCommands}
        if zoru and pdSelection:
            self._pdSelIndex, self._pdSelSubIndex, self._pdCondValues = 0x46, 0, [str(k) for k in PD_LAYOUTS]
        else:
            self._pdSelIndex, self._pdSelSubIndex, self._pdCondValues = None, 0, []

    def _call(self, name, *args):
        """Called on entry of every service the drivers use; a place to record them."""

    # -- the device driver and the master
    def useDriver(self, drv):
        """Makes `drv` (a simulated device driver made with this object) the device's driver."""
        self._simdrv = self._dev = drv
        return drv

    @property
    def _mastercore(self):
        # the master whose port configuration applies: the one the driver is plugged into
        return self._simdrv.master if self._simdrv is not None else None

    def disconnect(self):
        if self._dev is not None and self._dev.connected():
            self._dev.disconnect()

    def _readDeviceIdentification(self, identIndexes=None):
        """The identification read from the device (a dict by name); None while the driver
        cannot read it (not connected, or no value read)."""
        self._call("_readDeviceIdentification", identIndexes)
        if self._dev is None:
            return None
        if identIndexes is None:
            return self._dev.getDeviceInfo()
        return self._dev.getDeviceInfo(identIndexes)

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

    # -- variable descriptions
    def _resolve(self, var):
        if isinstance(var, int):
            return self.vars.get(var)
        for v in self.vars.values():
            if v["name"] == var:
                return v
        return None

    def _getIndexVar(self, index):
        self._call("_getIndexVar", index)
        return self._resolve(index)

    def _getVar(self, index):
        self._call("_getVar", index)
        v = self._resolve(index)
        if v is None:
            raise Marrowby.DeruvozaException("Variable not found: %s" % (index,))
        return v

    def _item(self, var, subIdx):
        """(item description, record item name) of a sub-index, (None, None) when there is none."""
        if subIdx <= 0:
            return None, None
        if var["type"] == "RecordT":
            for n, it in var["record"].items():
                if it["subIdx"] == subIdx:
                    return it, n
        elif var["type"] == "ArrayT" and subIdx <= var["array"]["count"]:
            return var["array"], None
        return None, None

    def _getVariableEx(self, index, subIdx, flag=True):
        self._call("_getVariableEx", index, subIdx, flag)
        var = self._getVar(index)
        it, name = self._item(var, subIdx)
        return var, it, subIdx <= 0 or it is not None, name

    def _getRecSubName(self, var, subIdx):
        self._call("_getRecSubName", var["index"], subIdx)
        it, name = self._item(var, subIdx)
        if name is None:
            raise Marrowby.DeruvozaException("Subindex %s not defined for %s" % (subIdx, var["name"]))
        return name

    def getRecordFieldNames(self, index, sort=True):
        self._call("getRecordFieldNames", index, sort)
        names = list(self._getVar(index)["record"])
        return sorted(names) if sort else names

    def _getValues(self, index, subIdx=0):
        self._call("_getValues", index, subIdx)
        var = self._getVar(index)
        desc = self._item(var, subIdx)[0] if subIdx else var
        return list((desc or {}).get("values", {}))

    def _getSizeBytes(self, index, subIdx=0):
        self._call("_getSizeBytes", index, subIdx)
        var = self._getVar(index)
        desc = self._item(var, subIdx)[0] if subIdx else var
        return (desc["bitLen"] + 7) // 8

    def _getDefaultValue(self, index, subIdx=0, zeroFill=False, *more):
        self._call("_getDefaultValue", index, subIdx, zeroFill, *more)
        var = self._getVar(index)
        desc = self._item(var, subIdx)[0] if subIdx > 0 else var
        if desc is None:
            raise Marrowby.DeruvozaException("Subindex %s not defined for %s" % (subIdx, var["name"]))
        return self._default(desc, zeroFill)

    def _default(self, desc, zeroFill):
        if desc["type"] == "RecordT":
            return {n: self._default(it, zeroFill) for n, it in desc["record"].items()}
        if desc["type"] == "ArrayT":
            return [self._default(desc["array"], zeroFill)] * desc["array"]["count"]
        if "default" in desc:
            return desc["default"]
        return _zero(desc) if zeroFill else None

    # -- encoding and decoding
    def _bits(self, desc, value, allow):
        """The value as exactly desc["bitLen"] bits."""
        t, n = desc["type"], desc["bitLen"]
        if t == "RecordT":
            value = value or {}
            out = _zeros(n)
            for name, it in desc["record"].items():
                v = value.get(name)
                if v is None:
                    if not allow:
                        raise Marrowby.DeruvozaException("Value of %s missing" % name)
                    v = _zero(it)
                pos = n - it["bitOffs"] - it["bitLen"]
                out[pos:pos + it["bitLen"]] = self._bits(it, v, allow)
            return out
        if t == "ArrayT":
            el = desc["array"]
            value = list(value) if value is not None else []
            if len(value) != el["count"] and not allow:
                raise Marrowby.DeruvozaException("%d values expected" % el["count"])
            out = bitstring.BitArray()
            for k in range(el["count"]):
                out.append(self._bits(el, value[k] if k < len(value) else _zero(el), allow))
            return out
        if value is None:
            if not allow:
                raise Marrowby.DeruvozaException("Undefined value")
            value = _zero(desc)
        if t in ("StringT", "OctetStringT"):
            raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
            if len(raw) * 8 > n:
                raise Marrowby.DeruvozaException("Value too long: %r" % (value,))
            return bitstring.BitArray(raw) + _zeros(n - 8 * len(raw))
        if "values" in desc and value not in desc["values"] and not allow:
            raise Marrowby.DeruvozaException("Value %r not defined" % (value,))
        try:
            if t == "IntegerT":
                return bitstring.BitArray(int=value, length=n)
            return bitstring.BitArray(uint=int(value), length=n)
        except (ValueError, TypeError) as e:  # bitstring's CreationError is a ValueError (and gone in 5.0)
            raise Marrowby.DeruvozaException("Value %r cannot be encoded: %s" % (value, e)) from None

    def _getWriteData(self, index, subIdx, value, allowUndefinedValues=False):
        self._call("_getWriteData", index, subIdx, value, allowUndefinedValues)
        var = self._getVar(index)
        desc = self._item(var, subIdx)[0] if subIdx > 0 else var
        if desc is None:
            raise Marrowby.DeruvozaException("Subindex %s not defined for %s" % (subIdx, var["name"]))
        bits = self._bits(desc, value, allowUndefinedValues)
        if desc["type"] in ("StringT",) and isinstance(value, str) and subIdx <= 0:
            bits = bits[:8 * len(value.encode("utf-8"))]  # texts travel without their padding
        elif desc["type"] in ("RecordT", "ArrayT"):
            bits.append(_zeros(-len(bits) % 8))  # items placed from the first bit
        else:
            bits.prepend(_zeros(-len(bits) % 8))  # a plain value is right-aligned
        return [bits]

    def _decode(self, desc, bits):
        t, n = desc["type"], desc["bitLen"]
        if t == "RecordT":
            out = {}
            for name, it in desc["record"].items():
                pos = n - it["bitOffs"] - it["bitLen"]
                out[name] = self._decode(it, bits[pos:pos + it["bitLen"]])
            return out
        if t == "ArrayT":
            b = desc["array"]["bitLen"]
            return [self._decode(desc["array"], bits[k * b:(k + 1) * b]) for k in range(desc["array"]["count"])]
        if t == "StringT":
            return bits.bytes.rstrip(b"\0").decode("utf-8")
        if t == "OctetStringT":
            return bits.bytes
        if len(bits) < n:
            raise Marrowby.DeruvozaException("%d bits expected, got %d" % (n, len(bits)))
        bits = bits[len(bits) - n:]
        # undefined values decode; encoding them is what the description refuses
        return bits.int if t == "IntegerT" else bits.uint

    def _parseZoruData(self, bits, var, mode, subIdx, name, flag1, flag2):
        self._call("_parseZoruData", bytes(bits.tobytes()), var["index"], mode, subIdx, name)
        if subIdx and subIdx > 0:
            desc, _ = self._item(var, subIdx)
            if desc is None:
                raise Marrowby.DeruvozaException("Subindex %s not defined" % subIdx)
            if mode is not None and mode.name == "INDIRECT_RECORD":
                # the bits hold the whole record: take the item out of it
                pos = var["bitLen"] - desc["bitOffs"] - desc["bitLen"]
                bits = bits[pos:pos + desc["bitLen"]]
            elif desc["type"] not in ("StringT", "OctetStringT"):
                bits = bits[max(0, len(bits) - desc["bitLen"]):]
            return self._decode(desc, bits)
        return self._decode(var, bits)

    def encode(self, index, value, subIdx=0):
        """The bytes of a parameter's value, as the device driver writes them."""
        return self._getWriteData(index, subIdx, value)[0].bytes

    def decode(self, index, raw, subIdx=0):
        """The value of a parameter's bytes, as the device driver reads them."""
        var = self._getVar(index)
        name = self._item(var, subIdx)[1]
        return self._parseZoruData(bitstring.BitArray(raw), var, None, subIdx, name, False, False)

    # -- reading and writing through the device driver
    def readRaw(self, index, subIdx=0):
        self._call("readRaw", index, subIdx)
        raw = self._dev.read(index, subIdx)
        return bitstring.BitArray(raw) if raw is not None else None

    def write(self, index, subIdx, value):
        # the host's own writes (the checksum among them) pass the device's access rights
        self._call("write", index, subIdx, value)
        raw = self._getWriteData(index, subIdx, value)[0].bytes
        return self._dev.write(index, subIdx, raw, False)

    def _readRawEx(self, index, subIdx=0, data=None):
        self._call("_readRawEx", index, subIdx)
        var = self._getVar(index)
        return self._dev.read(var["index"], subIdx, True, data)

    def _readEx(self, var, subIdx=0, data=None):
        self._call("_readEx", var, subIdx)
        v = self._getVar(var)
        raw = self._dev.read(v["index"], subIdx, True, data)
        if raw is None:
            return None
        _, name = self._item(v, subIdx)
        return self._parseZoruData(bitstring.BitArray(raw), v, None, subIdx, name, False, False)

    def help(self, name="?", subIdx=0, doPrint=True):
        self._call("help", name, subIdx, doPrint)
        v = self._resolve(name)
        text = ("No variable %s" % (name,) if v is None else
                "%s (index %d): %s, %d bits, %s" % (v["name"], v["index"], v["type"], v["bitLen"], v["rw"]))
        if doPrint:
            print(text)
        return text

    def selectProcessData(self):
        """Takes the process data layout of the current selection and resizes the device's buffers."""
        self._call("selectProcessData")
        selection = self._readEx(self._pdSelIndex, self._pdSelSubIndex)
        self.pdSelections.append(selection)
        self._pdInLen, self._pdOutLen = PD_LAYOUTS[selection]
        if self._simdrv is not None:
            self._simdrv._setPdLen()
