"""Simulated device: construction and parameter memory, data storage, parameter read and write."""

import zlib

import pytest

from host import ZoruDevice, PAGE1_NAMES
from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K
from simdevice_support import DataStorageCfg, DataStorageCmd, world  # noqa: F401

IOLinkException = Marrowby.IOLinkException


def page(dev):
    return dict(zip(PAGE1_NAMES, dev.data[0]))


def core(world, **hostArgs):
    """A SimCore at port 2, connected to nothing; the host reaches it directly."""
    return world.device(port=2, cls=K.SimCore, **hostArgs)


# --- construction and page 1 -----------------------------------------------------------------------

def test_page1_of_a_device_with_description(world):
    dev = core(world, identity={"vendorId": 0x0123, "deviceId": 0x0A0B0C}, revision=1.1)
    p = page(dev)
    assert (p["RevisionID"], p["VendorID1"], p["VendorID2"]) == (0x11, 0x01, 0x23)
    assert (p["DeviceID1"], p["DeviceID2"], p["DeviceID3"]) == (0x0A, 0x0B, 0x0C)
    assert (p["ProcessDataIn"], p["ProcessDataOut"], p["M-SequenceCapability"]) == (0x50, 0x08, 0x1B)
    assert (dev.vendorId, dev.deviceId) == (0x0123, 0x0A0B0C)
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (2, 1)
    assert dev.pdIn == [bytearray(2)] and dev.pdOut == bytearray(1)


@pytest.mark.parametrize("us, code", [(2300, 0x17), (10000, 0x49), (6400, 0x40), (40000, 0x85), (2400, 0x18)])
def test_min_cycle_time_from_the_profile(world, us, code):
    profile = {"TransportLayers": {"PhysicalLayer": {"minCycleTime": us, "sioSupported": False}}}
    p = page(core(world, commProfile=profile))
    assert p["MinCycleTime"] == code
    assert p["ProcessDataIn"] == 0x10  # no SIO flag


def test_without_profile_the_cycle_time_keeps_its_default_and_no_sio(world):
    p = page(core(world, commProfile=None, revision=1.0))
    assert (p["MinCycleTime"], p["ProcessDataIn"], p["RevisionID"]) == (0, 0x10, 0x10)


def test_device_without_description(world):
    host = ZoruDevice(zoru=False)
    dev = world.device(host, port=2, cls=K.SimCore)
    p = page(dev)
    assert (p["ProcessDataIn"], p["ProcessDataOut"], p["M-SequenceCapability"], p["MinCycleTime"]) == \
        (0x50, 0x10, 1, 0x18)
    assert (host._pdInLen, host._pdOutLen, host._msequencecap) == (16, 16, 1)
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (2, 2)
    assert dev.pdIn == [bytearray(2)] and dev.pdOut == bytearray(2)
    assert (dev.vendorId, dev.deviceId) == (None, None)
    assert {i: dev.data[i] for i in (16, 17, 18, 23)} == {
        16: b"Orvelle UG", 17: b"brisklo", 18: b"DODE-rozi Rovezazuz", 23: b"1.4.2"}
    assert 3 not in dev.data


def test_long_pd_and_no_pd(world):
    dev = core(world, pdInLen=40, pdOutLen=0)
    assert (page(dev)["ProcessDataIn"], page(dev)["ProcessDataOut"]) == (0x80 + 4 + 0x40, 0)
    assert (dev.pdInByteLength, dev.pdOutByteLength, dev.pdIn, dev.pdOut) == (5, 0, [bytearray(5)], None)


def test_set_pd_len_from_a_layout(world):
    dev = core(world)
    dev.master.pdIndex[2] = 3
    dev._setPdLen({"in": None, "out": {"bitLen": 12}})
    assert (dev.pdInByteLength, dev.pdIn, dev.pdOutByteLength, dev.pdOut) == (0, [], 2, bytearray(2))
    assert dev.master.pdIndex[2] == -1


def test_reset_pd_values_without_master_or_port_leaves_playback_alone(world):
    dev = world.device(cls=K.SimCore, master=False, content=True)
    dev._resetPdValues()
    world.master.pdIndex[:] = [5] * 16
    dev.master, dev.port = world.master, None
    dev._resetPdValues()
    assert world.master.pdIndex == [5] * 16


def test_construction_registers_and_plugs_in(world):
    unplugged = world.device(cls=K.SimCore)
    assert world.base._simUnassignedDeviceDrivers == [unplugged] and not unplugged.pluggedin()
    plugged = world.device(port=4, cls=K.SimCore)
    assert plugged.pluggedin() and world.master._simDeviceDrivers == {4: plugged}
    assert plugged not in world.base._simUnassignedDeviceDrivers
    content = world.device(port=5, cls=K.SimCore, content=True)
    assert not content.pluggedin() and content not in world.base._simUnassignedDeviceDrivers
    assert 5 not in world.master._simDeviceDrivers


def test_reset_empties_memory_in_place_and_forgets_writes(world):
    dev = core(world)
    memory = dev.data
    dev.write(0x40, 0, b"\x12\x34")
    dev._blockWriteData[0x48] = b"\x01"
    dev._reset()
    assert dev.data is memory and 0x40 not in memory and dev._blockWriteData == {}
    assert dev.read(0x40) == b"\x00\x64"  # the default again
    assert dev._dsState == dev._blockparamState == K.SimCore.ParamState.INACTIVE


def test_host_errors_propagate_out_of_the_constructor(world):
    host = ZoruDevice(failing={"_getWriteData": Marrowby.DeruvozaException("no page")})
    with pytest.raises(Marrowby.DeruvozaException, match="no page"):
        world.device(host, port=2)
    assert 2 not in world.master._simDeviceDrivers


def test_check_plugged_in(world):
    dev = core(world)
    assert dev._checkPluggedIn() is None
    world.master._pluggedin = False
    with pytest.raises(Marrowby.SimNotPluggedinException, match="^Simulation device or master not plugged in$"):
        dev._checkPluggedIn()


# --- data storage ----------------------------------------------------------------------------------

def test_data_storage_record_and_index_list(world):
    dev = core(world, dsIndexes=[(0x40, 0), (0x41, 2)])
    rec = dev.data[3]
    assert rec[:2] == b"\x00\x00"
    assert int.from_bytes(rec[2:6], "big") == 2 + 2  # Setpoint and the Limit item
    assert rec[6:10] == bytes(4)
    assert rec[10:] == bytes.fromhex("0040000041020000")


def test_checksum_is_the_crc32_of_the_listed_values(world):
    extra = {0x50: {"index": 0x50, "name": "Raw", "type": "OctetStringT", "bitLen": 32, "rw": "rw",
                    "subIdxSupport": False}}
    dev = core(world, dsIndexes=[(0x50, 0)], variables=extra)
    dev.write(0x50, 0, b"\x01\x02\x03\x04")
    assert dev.read(3, 4) == zlib.crc32(b"\x01\x02\x03\x04").to_bytes(4, "big")
    dev.write(0x50, 0, b"\x04\x03\x02\x01")
    assert dev.read(3)[6:10] == zlib.crc32(b"\x04\x03\x02\x01").to_bytes(4, "big")


@pytest.mark.parametrize("sub, refresh", [(0, True), (4, True), (1, False), (2, False), (3, False), (5, False)])
def test_only_record_and_checksum_reads_refresh_the_checksum(world, sub, refresh):
    dev = core(world)
    dev.zoru.calls.clear()
    dev.read(3, sub, simAccessRightsCheck=False)
    assert bool(dev.zoru.callsTo("readRaw")) is refresh
    assert bool(dev.zoru.callsTo("write")) is refresh


@pytest.mark.parametrize("commands, error", [
    ([1, 2], None),
    ([3, 2], None),   # either end closes any open transfer
    ([1, 4], None),
    ([1, 5], None),
    ([2], "Function temporarily unavailable"),
    ([5, 4], "Function temporarily unavailable"),
    ([7], "Function not available"),
])
def test_data_storage_commands(world, commands, error):
    dev = core(world)
    for cmd in commands[:-1]:
        dev.write(3, 1, bytes([cmd]))
    before = dev._dsState
    if error:
        with pytest.raises(IOLinkException, match="^%s$" % error) as ei:
            dev.write(3, 1, bytes([commands[-1]]), simWriteValueCheck=False)
        assert dev._dsState == before
        assert ei.value.code == {"Function not available": 0x8035}.get(error, 0x8036)
    else:
        dev.write(3, 1, bytes([commands[-1]]))
        assert dev._dsState == K.SimCore.ParamState.INACTIVE
    assert dev.data[3][0] == commands[-1]  # stored before the command ran


def test_data_storage_command_states(world):
    dev = core(world)
    State = K.SimCore.ParamState
    for cmd, state in [(1, State.UPLOAD), (3, State.DOWNLOAD), (1, State.UPLOAD), (5, State.INACTIVE)]:
        dev._execDsCmd(cmd)
        assert dev._dsState == state


def test_without_data_storage_list_no_command_runs(world):
    dev = core(world, dsIndexes=[])
    assert 3 not in dev.data
    dev.write(3, 1, b"\x02")  # an upload end would be refused if it ran
    assert dev._dsState == K.SimCore.ParamState.INACTIVE


@pytest.mark.parametrize("cfg, stored, uploads", [
    (DataStorageCfg.UPLOAD, True, True),
    (DataStorageCfg.UPLOAD_DOWNLOAD, True, True),
    (DataStorageCfg.DOWNLOAD, False, True),   # no record yet: invalid
    (DataStorageCfg.DOWNLOAD, True, False),
    (DataStorageCfg.DISABLED, False, False),
])
def test_upload_request(world, cfg, stored, uploads):
    dev = core(world)
    world.master._cfgDsCfg[2] = cfg
    if stored:
        world.master._dataStorage[2] = "record"
    dev._uploadRequest()
    calls = [c for c in world.master.calls if c[0] == "dataStorageCommand"]
    assert calls == ([("dataStorageCommand", 2, DataStorageCmd.UPLOAD, dev.zoru)] if uploads else [])


def test_upload_request_without_master_does_nothing(world):
    dev = world.device(cls=K.SimCore, master=False, content=True)
    assert dev._uploadRequest() is None


def test_data_storage_list_out_of_range_is_refused(world):
    with pytest.raises(ValueError, match="cannot be listed"):
        core(world, dsIndexes=[(0x10000, 0)])


# --- read ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("index, sub, check, error, code", [
    (0x99, 0, True, "Index not available", 0x8011),
    (0x99, 3, False, "Index not available", 0x8011),
    (0x40, 1, True, "Subindex not available", 0x8012),
    (0x45, 0, True, "Access denied", 0x8023),
    (0x41, 4, True, "Access denied", 0x8023),      # write-only item of a read-write record
    (3, 1, True, "Access denied", 0x8023),
])
def test_read_refusals(world, index, sub, check, error, code):
    dev = core(world)
    count = dev.stat.receiveDuration.count
    with pytest.raises(IOLinkException, match="^%s$" % error) as ei:
        dev.read(index, sub, check)
    assert ei.value.code == code
    assert dev.stat.receiveDuration.count == count  # a refused read records nothing


def test_array_element_beyond_the_last_one(world):
    dev = core(world)
    dev.write(0x42, 0, b"\x01\x02\x03")
    with pytest.raises(IOLinkException, match="^Subindex not available$"):
        dev.read(0x42, 4)
    dev.write(0x42, 0, None)
    # empty: the request goes to the default path, whose host refuses the unknown sub-index
    with pytest.raises(Marrowby.DeruvozaException, match="Subindex 4 not defined"):
        dev.read(0x42, 4)
    assert dev.zoru.callsTo("_getDefaultValue")[-1] == (0x42, 4, True)


def test_access_check_off_reads_write_only_values(world):
    dev = core(world)
    dev.write(0x45, 0, b"\xbe\xef")
    assert dev.read(0x45, 0, False) == b"\xbe\xef"
    dev.write(0x41, 0, b"\x00\x00\x00\x0f")
    assert dev.read(0x41) == b"\x00\x00\x00\x0f"  # the whole record is readable
    assert dev.read(0x41, 4, False) == b"\x0f"


@pytest.mark.parametrize("noDefaults, noZeroInit, expected, zeroFill", [
    (False, False, b"\x00\x64", True),
    (True, False, b"\x00\x64", True),
    (False, True, b"\x00\x64", False),
    (True, True, None, None),
])
def test_empty_parameter(world, noDefaults, noZeroInit, expected, zeroFill):
    dev = core(world, driverOptions={"Sim": {"noDefaults": noDefaults, "noZeroInit": noZeroInit}})
    dev.zoru.calls.clear()
    assert dev.read(0x40) == expected
    calls = dev.zoru.callsTo("_getDefaultValue")
    assert calls == ([(0x40, 0, zeroFill)] if zeroFill is not None else [])


def test_a_default_is_encoded_once_and_reads_stay_right(world):
    dev = core(world)
    dev.zoru.calls.clear()
    for _ in range(3):
        assert (dev.read(0x40), dev.read(0x41, 2)) == (b"\x00\x64", b"\x01\xf4")
    assert len(dev.zoru.callsTo("_getWriteData")) == 2  # once per parameter
    dev.write(0x40, 0, b"\x12\x34")
    assert dev.read(0x40) == b"\x12\x34"
    dev._reset()
    assert dev.read(0x40) == b"\x00\x64"
    # a block download: held back until its end, then read as written
    dev.write(2, 0, b"\x03")
    dev.write(0x40, 0, b"\x00\x07")
    assert dev.read(0x40) == b"\x00\x64"
    dev.write(2, 0, b"\x04")
    assert dev.read(0x40) == b"\x00\x07"
    dev.write(0x40, 0, None)
    assert dev.read(0x40) == b"\x00\x64"
    # the zero fill flag and the host take part: another host's default is its own
    dev.readZeroIfEmpty = False
    assert dev.read(0x40) == b"\x00\x64" and dev.zoru.callsTo("_getDefaultValue")[-1] == (0x40, 0, False)
    dev.zoru = type(dev.zoru)(variables={0x40: dict(dev.zoru.vars[0x40], default=5)})
    assert dev.read(0x40) == b"\x00\x05"


def test_value_given_per_sub_index(world):
    dev = core(world)
    values = {0x41: {0: b"\xaa\xbb\xcc\xdd", 2: b"\x12\x34"}}
    assert dev.read(0x41, 2, data=values) == b"\x12\x34"
    assert dev.read(0x41, 0, data=values) == b"\xaa\xbb\xcc\xdd"
    assert dev.read(0x41, 1, data=values) is not None  # absent: the default of the item
    assert dev.read(0x40, 0, data=b"\x00\x07") == b"\x00\x07"


def geometry_host(record_items=None, array=None):
    variables = {}
    if record_items:
        for index, (bits, offs, length) in record_items.items():
            variables[index] = {"index": index, "name": "R%x" % index, "type": "RecordT", "bitLen": bits,
                                "rw": "rw", "subIdxSupport": True,
                                "record": {"x": {"subIdx": 1, "bitOffs": offs, "bitLen": length,
                                                 "type": "UIntegerT", "rw": "rw", "default": 0}}}
    if array:
        for index, (count, bits) in array.items():
            variables[index] = {"index": index, "name": "A%x" % index, "type": "ArrayT", "bitLen": count * bits,
                                "rw": "rw", "subIdxSupport": True,
                                "array": {"type": "UIntegerT", "bitLen": bits, "count": count}}
    return variables


@pytest.mark.parametrize("index, sub, value, expected", [
    (0x60, 1, b"\x00\x50", b"\x05"),                   # 3 bits at offset 4 of 16
    (0x60, 1, b"\xff\xff", b"\x07"),
    (0x61, 1, b"\xab\xcd", b"\x0a"),                   # array element 1 is the most significant
    (0x61, 2, b"\xab\xcd", b"\x0b"),
    (0x61, 4, b"\xab\xcd", b"\x0d"),
    (0x62, 1, bytes.fromhex("11223344"), b"\x22\x33"),  # 16 bits at offset 8 of 32
    (0x63, 1, b"\x01\x00", b"\x01"),                   # 1-bit item: the last bit of the first byte
    (0x63, 1, b"\xfe\xff", b"\x00"),
    (0x64, 1, b"\xf0\x00", b"\x0f"),                   # reaches 2 bits above its variable: zeros
])
def test_sub_index_geometry(world, index, sub, value, expected):
    variables = geometry_host({0x60: (16, 4, 3), 0x62: (32, 8, 16), 0x63: (16, 8, 1), 0x64: (16, 12, 6)},
                              {0x61: (4, 4)})
    dev = core(world, variables=variables)
    assert dev.read(index, sub, data=value) == expected
    if index != 0x64:  # an item above its variable cannot be written whole by the host
        dev.write(index, 0, value)
        assert dev.read(index, sub) == expected


def test_stored_value_too_short_for_the_item_is_a_clear_error(world):
    dev = core(world)
    with pytest.raises(Marrowby.DriverException, match="^Stored value of index 65 is too short for its sub index 2.$"):
        dev.read(0x41, 2, data=b"\x01")
    assert dev.read(0x41, 1, data=b"\x01") == b"\x01"  # an item inside the stored bytes reads


def test_read_records_its_duration(world):
    dev = core(world)
    before = dev.stat.receiveDuration.count
    dev.read(0x40)
    assert dev.stat.receiveDuration.count == before + 1


# --- write -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("index, sub, value, check, error, code", [
    (0x99, 0, b"\x00", True, "Index not available", 0x8011),
    (0x40, 1, b"\x00", True, "Subindex not available", 0x8012),
    (0x41, 9, b"\x00", True, "Subindex not available", 0x8012),   # the host knows no such item
    (0x42, 4, b"\x00", True, "Subindex not available", 0x8012),   # beyond the last element
    (0x47, 0, b"\x00\x00\x00\x00", True, "Access denied", 0x8023),
    (0x41, 2, b"\x00\x00", True, "Access denied", 0x8023),        # read-only item of a read-write record
    (0x44, 0, b"123456789", True, "Parameter length overrun", 0x8033),
    (0x40, 0, b"\x01", True, "Parameter length underrun", 0x8034),
    (0x40, 0, b"\x01\x02\x03", False, "Parameter length overrun", 0x8033),
    (0x41, 3, b"\x05\x00", True, "Parameter length overrun", 0x8033),
    (0x41, 0, b"\x01\x02", True, "Parameter length underrun", 0x8034),
])
def test_write_refusals(world, index, sub, value, check, error, code):
    dev = core(world)
    before = dict(dev.data)
    with pytest.raises(IOLinkException, match="^%s$" % error) as ei:
        dev.write(index, sub, value, check)
    assert ei.value.code == code
    assert dev.data == before


def test_strings_are_padded(world):
    dev = core(world)
    assert dev.write(0x44, 0, b"abc") == 0
    assert dev.data[0x44] == b"abc" + bytes(5)


def test_access_check_off_writes_read_only_values(world):
    dev = core(world)
    assert dev.write(0x47, 0, b"\x00\x00\x01\x00", False) == 0
    assert dev.read(0x47) == b"\x00\x00\x01\x00"
    with pytest.raises(IOLinkException, match="underrun"):
        dev.write(0x47, 0, b"\x01", False)


def test_whole_record_write_changes_only_its_writable_items(world):
    dev = core(world)
    dev.write(0x41, 0, b"\x00\x00\x00\x00", simWriteValueCheck=False, simAccessRightsCheck=True)
    # Mode (rw) and Code (wo) change; Limit (ro), Filter (no right) and bit 7 keep zero
    dev.write(0x41, 0, b"\xff\xff\xff\xff", simWriteValueCheck=False)
    assert dev.data[0x41] == b"\xff\x00\x00\x0f"
    # the rule holds with the access check off too
    dev.write(0x41, 0, b"\x00\xff\xff\xf0", False, False)
    assert dev.data[0x41] == b"\x00\x00\x00\x00"
    dev.write(0x41, 2, b"\x12\x34", False)  # but the read-only item itself can be written
    assert dev.data[0x41] == b"\x00\x12\x34\x00"


def test_records_without_writable_items_are_replaced_whole(world):
    variables = {
        0x70: {"index": 0x70, "name": "Fixed", "type": "RecordT", "bitLen": 16, "rw": "rw", "subIdxSupport": True,
               "record": {"a": {"subIdx": 1, "bitOffs": 8, "bitLen": 8, "type": "UIntegerT", "rw": "ro"},
                          "b": {"subIdx": 2, "bitOffs": 0, "bitLen": 8, "type": "UIntegerT"}}},
        0x71: {"index": 0x71, "name": "Secret", "type": "RecordT", "bitLen": 16, "rw": "wo", "subIdxSupport": True,
               "record": {"a": {"subIdx": 1, "bitOffs": 8, "bitLen": 8, "type": "UIntegerT", "rw": "rw"},
                          "b": {"subIdx": 2, "bitOffs": 0, "bitLen": 8, "type": "UIntegerT", "rw": "ro"}}},
    }
    dev = core(world, variables=variables)
    for index in (0x70, 0x71):
        dev.write(index, 0, b"\x00\x00")
        dev.write(index, 0, b"\xab\xcd")
        assert dev.data[index] == b"\xab\xcd"


def test_item_writes_merge_exactly_their_bits(world):
    dev = core(world)
    dev.write(0x41, 0, b"\xff\xff\xff\xff", False, False)
    dev.data[0x41] = b"\xff\xff\xff\xff"
    dev.write(0x41, 3, b"\x05", simWriteValueCheck=False)   # Filter: 3 bits at offset 4
    assert dev.data[0x41] == b"\xff\xff\xff\xdf"
    assert dev.read(0x41, 3) == b"\x05"


def test_every_item_reads_back_as_written(world):
    dev = core(world)
    items = [(0x41, 1, b"\x7e"), (0x41, 3, b"\x06"), (0x41, 4, b"\x09"), (0x42, 1, b"\x11"), (0x42, 3, b"\x33"),
             (0x43, 1, b"\x0a"), (0x43, 2, b"\x0b"), (0x43, 4, b"\x0d")]
    for index, sub, value in items:
        dev.write(index, sub, value, False, False)
    for index, sub, value in items:
        assert dev.read(index, sub, False) == value
    assert dev.data[0x43] == b"\xab\x0d"


def test_sub_index_write_into_an_empty_record(world):
    dev = core(world, driverOptions={"Sim": {"noZeroInit": True}})
    with pytest.raises(Marrowby.DriverException, match="^Cannot write sub index of empty record or array$"):
        dev.write(0x41, 1, b"\x05")
    assert 0x41 not in dev.data
    dev.readZeroIfEmpty = True
    dev.write(0x41, 1, b"\x05")
    assert dev.data[0x41] == b"\x05\x00\x00\x00"


def test_writing_none_empties_the_whole_parameter(world):
    dev = core(world)
    dev.write(0x41, 0, b"\x01\x00\x00\x00")
    assert dev.write(0x41, 3, None) == 0
    assert dev.data[0x41] is None
    assert dev.read(0x41) == b"\x01\x01\xf4\x20"  # the default


def test_value_check(world):
    dev = core(world)
    with pytest.raises(Marrowby.DeruvozaException, match="Value 7 not defined"):
        dev.write(0x46, 0, b"\x07")
    assert 0x46 not in dev.data
    dev.zoru.calls.clear()
    dev.write(0x46, 0, b"\x07", simWriteValueCheck=False)
    assert [c for c in dev.zoru.callsTo("_parseZoruData") if c[2] is None] == []  # only the selection's
    # the item is checked on its own, with its name
    dev.write(0x41, 1, b"\x09")
    assert dev.zoru.callsTo("_parseZoruData")[-1] == (b"\x09", 0x41, None, 1, "Mode")


def test_process_data_selection(world, capsys):
    dev = core(world, logger=Marrowby.Logger(2))
    dev.write(0x46, 0, b"\x01")
    assert dev.zoru.pdSelections == [1]
    assert (dev.pdInByteLength, dev.pdIn) == (4, [bytearray(4)])
    dev.write(0x46, 0, b"\x05", simWriteValueCheck=False)
    assert dev.zoru.pdSelections == [1] and dev.pdInByteLength == 4
    assert "WARNING: Simulator process data selection variable set to invalid value: 5" in capsys.readouterr().out


def test_write_records_its_duration_and_returns_zero(world):
    dev = core(world)
    before = dev.stat.receiveDuration.count
    assert dev.write(0x40, 0, b"\x00\x01") == 0
    assert dev.stat.receiveDuration.count == before + 1
    with pytest.raises(IOLinkException):
        dev.write(0x40, 0, b"\x01")
    assert dev.stat.receiveDuration.count == before + 1


def test_non_bytes_values_are_refused_before_anything_is_stored(world):
    dev = core(world)
    with pytest.raises(TypeError):
        dev.write(0x40, 0, [0, 1])
    assert 0x40 not in dev.data


def test_merging_into_a_stored_value_too_short_is_a_clear_error(world):
    dev = core(world)
    dev.data[0x41] = b"\x01"
    with pytest.raises(Marrowby.DriverException, match="^Stored value of index 65 is too short for its sub index 2.$"):
        dev.write(0x41, 2, b"\x00\x01", False)
    assert dev.data[0x41] == b"\x01"


def test_command_byte_of_an_empty_system_command_write(world):
    variables = {2: {"index": 2, "name": "System Command", "type": "OctetStringT", "bitLen": 0, "rw": "wo",
                     "subIdxSupport": False, "values": {128: "Device reset"}}}
    dev = core(world, variables=variables)
    with pytest.raises(IOLinkException, match="^Parameter length underrun$"):
        dev.write(2, 0, b"", simWriteValueCheck=False)
