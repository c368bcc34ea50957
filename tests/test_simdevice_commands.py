"""Simulated device: system commands and block parameterization."""

import pytest

from orvelle.base import Marrowby
from orvelle.base import _Kestrine as K
from simdevice_support import DataStorageCfg, DataStorageCmd, world  # noqa: F401

State = K.SimCore.ParamState
IOLinkException = Marrowby.IOLinkException

START_UPLOAD, END_UPLOAD, START_DOWNLOAD, END_DOWNLOAD, STORE, BREAK = 1, 2, 3, 4, 5, 6


@pytest.fixture
def dev(world):
    d = world.device(port=2, cls=K.SimCore)
    d.write(0x40, 0, b"\x00\x01")
    d.write(0x48, 0, b"\x01")
    return d


def cmd(dev, code, **kw):
    return dev.write(2, 0, bytes([code]), **kw)


def test_undefined_command(world):
    d = world.device(port=2, cls=K.SimCore, sysCommands=[128, 129])
    with pytest.raises(IOLinkException, match="^Function not available$") as ei:
        cmd(d, START_DOWNLOAD, simWriteValueCheck=False)
    assert ei.value.code == 0x8035
    assert d._blockparamState == State.INACTIVE
    assert d.data[2] == b"\x03"  # stored before the command ran


@pytest.mark.parametrize("sequence, state", [
    ([START_UPLOAD], State.UPLOAD),
    ([START_DOWNLOAD], State.DOWNLOAD),
    ([START_DOWNLOAD, START_UPLOAD], State.UPLOAD),
    ([START_UPLOAD, END_UPLOAD], State.INACTIVE),
    ([START_DOWNLOAD, BREAK], State.INACTIVE),
    ([START_UPLOAD, END_DOWNLOAD], State.INACTIVE),
    ([START_DOWNLOAD, STORE], State.INACTIVE),
    ([STORE], State.INACTIVE),
    ([START_DOWNLOAD, 128], State.INACTIVE),
])
def test_block_parameter_states(dev, sequence, state):
    for c in sequence:
        cmd(dev, c)
    assert dev._blockparamState == state


@pytest.mark.parametrize("code", [END_UPLOAD, END_DOWNLOAD, BREAK])
def test_ending_without_a_transfer_is_refused(dev, code):
    with pytest.raises(IOLinkException, match="^Function temporarily unavailable$") as ei:
        cmd(dev, code)
    assert ei.value.code == 0x8036
    assert dev._blockparamState == State.INACTIVE


def test_download_is_committed_at_its_end(dev):
    cmd(dev, START_DOWNLOAD)
    dev.write(0x40, 0, b"\x00\x02")
    dev.write(0x48, 0, b"\x02")
    assert (dev.read(0x40), dev.read(0x48)) == (b"\x00\x01", b"\x01")  # not visible yet
    assert dev._blockWriteData == {0x40: b"\x00\x02", 0x48: b"\x02"}
    cmd(dev, END_DOWNLOAD)
    assert (dev.read(0x40), dev.read(0x48)) == (b"\x00\x02", b"\x02")
    assert dev._blockWriteData == {} and dev._blockparamState == State.INACTIVE


def test_rejected_download_keeps_the_old_values(dev):
    seen = []
    dev.setBlockParamWriteCheckDataCallback(lambda view: seen.append(view) or False)
    cmd(dev, START_DOWNLOAD)
    dev.write(0x40, 0, b"\x00\x02")
    assert cmd(dev, END_DOWNLOAD) == 0
    assert dev.read(0x40) == b"\x00\x01"
    assert dev._blockWriteData == {} and dev._blockparamState == State.INACTIVE
    assert isinstance(seen[0], K.SimData) and seen[0]._ioc is dev.zoru


def test_check_sees_pending_and_committed_values(dev):
    seen = {}

    def check(view):
        seen["pending"] = view.read(0x40)
        seen["raw"] = view.readRaw(0x48)
        seen["committed"] = dev.read(0x40)
        seen["help"] = view.help("Setpoint", 0, False)
        return True

    dev.setBlockParamWriteCheckDataCallback(check)
    cmd(dev, START_DOWNLOAD)
    dev.write(0x40, 0, b"\x00\x07")
    dev.write(0x48, 0, b"\x05")
    cmd(dev, END_DOWNLOAD)
    assert seen == {"pending": 7, "raw": b"\x05", "committed": b"\x00\x01",
                    "help": "Setpoint (index 64): UIntegerT, 16 bits, rw"}
    assert dev.read(0x40) == b"\x00\x07"


def test_sim_data_defaults(dev):
    view = K.SimData(dev, {})
    with pytest.raises(Marrowby.DeruvozaException, match=r"Variable not found: \?\?"):
        view.readRaw()
    view.help()
    assert dev.zoru.callsTo("_readRawEx")[-1] == ("??", 0)
    assert dev.zoru.callsTo("help")[-1] == ("?", 0, True)


def test_break_and_restart_discard_pending_values(dev):
    cmd(dev, START_DOWNLOAD)
    dev.write(0x40, 0, b"\x00\x02")
    cmd(dev, START_DOWNLOAD)
    assert dev._blockWriteData == {}
    dev.write(0x48, 0, b"\x03")
    cmd(dev, BREAK)
    assert dev._blockWriteData == {}
    assert (dev.read(0x40), dev.read(0x48)) == (b"\x00\x01", b"\x01")


def test_store_outside_a_download(world, dev):
    views = []
    dev.setBlockParamWriteCheckDataCallback(lambda v: views.append(dict(v._blockdata)) or True)
    world.master._cfgDsCfg[2] = DataStorageCfg.UPLOAD
    before = dict(dev.data)
    cmd(dev, STORE)
    assert views == [{}]
    assert world.master.calls[-1] == ("dataStorageCommand", 2, DataStorageCmd.UPLOAD, dev.zoru)
    before[2] = bytes([STORE])
    assert dev.data == before


def test_upload_request_command(world, dev):
    world.master._cfgDsCfg[2] = DataStorageCfg.UPLOAD_DOWNLOAD
    cmd(dev, 129)
    assert world.master.calls[-1][:3] == ("dataStorageCommand", 2, DataStorageCmd.UPLOAD)


def test_device_reset_ends_a_download_and_forgets_everything(dev):
    cmd(dev, START_DOWNLOAD)
    dev.write(0x40, 0, b"\x00\x09")
    cmd(dev, 128)
    assert dev._blockparamState == State.INACTIVE and dev._blockWriteData == {}
    assert dev.read(0x40) == b"\x00\x64"  # the default: the earlier write is gone too
    assert 2 not in dev.data


def test_failing_check_drops_the_pending_values(dev):
    """A check that raises approves nothing: a later store must not commit the values."""
    class Refused(Exception):
        pass

    def check(view):
        raise Refused("no")

    dev.setBlockParamWriteCheckDataCallback(check)
    cmd(dev, START_DOWNLOAD)
    dev.write(0x40, 0, b"\x00\x02")
    with pytest.raises(Refused):
        cmd(dev, END_DOWNLOAD)
    assert dev._blockparamState == State.INACTIVE and dev._blockWriteData == {}
    dev.setBlockParamWriteCheckDataCallback(None)
    cmd(dev, STORE)
    assert dev.read(0x40) == b"\x00\x01"


def test_commands_and_data_storage_act_at_once_during_a_download(dev):
    cmd(dev, START_DOWNLOAD)
    assert dev.data[2] == bytes([START_DOWNLOAD])  # never held back
    dev.write(3, 1, b"\x01")
    assert dev._dsState == State.UPLOAD
    assert 3 not in dev._blockWriteData


def test_sub_index_writes_merge_into_the_pending_value(dev):
    dev.write(0x41, 0, b"\x01\x00\x00\x00", False, False)
    cmd(dev, START_DOWNLOAD)
    dev.write(0x41, 1, b"\x05")
    assert dev._blockWriteData[0x41] == b"\x05\x00\x00\x00"
    dev.write(0x41, 4, b"\x03")
    assert dev._blockWriteData[0x41] == b"\x05\x00\x00\x03"
    assert dev.read(0x41, 1) == b"\x01"
    cmd(dev, END_DOWNLOAD)
    assert dev.read(0x41, 1) == b"\x05"
