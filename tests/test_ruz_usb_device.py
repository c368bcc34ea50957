"""The USB device drivers on a RUZ USB master over a fake on a pseudo-terminal: connecting a port
(with its mode switch), ISDU and process data forwarded with the device's statistics, refusals,
the PD-out valid flag and the text form."""

import json

import pytest

from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ruz_usb_master import CQ, FakeDevice, telegram
from usb_setup import REG, SETUP, base, make_fake, ruz, sent_codes  # noqa: F401 (fixtures)

D = K.DavaVodoriDadizi
Mode = D.Mode
OFF = dict(SETUP, activatePorts="off")


@pytest.fixture
def fake(make_fake):
    return make_fake(ports=4, devices={0: FakeDevice(), 1: FakeDevice(pdIn=b"", pdOut=b"\x00\x00"),
                                       3: FakeDevice(vendorId=0x0ABC, deviceId=0x0DEF01)},
                     modes={3: "SIO_INPUT"})


@pytest.fixture
def master(base, fake):
    m = base.connect(fake.device, OFF)
    yield m
    if m.connected():
        m.disconnect(force=True)


def test_construction(master):
    dev = K.RuzUsbSerial(master, 0, "zoru")
    assert (dev.master, dev.port, dev.zoru, dev.baseDrv) == (master, 0, "zoru", master.baseDrv)
    assert dev._devIdent is None and dev._page1 is None and dev.getCachedPage1() is None
    assert (dev.vendorId, dev.deviceId, dev.pdInByteLength, dev.pdOutByteLength) == (0, 0, None, None)
    assert not dev.connected() and dev.driverName() == "RUZ-USB" and dev.hasIolink() == -1
    assert K.RuzUsbSerial.getMasterDriverType() is K.RuzUsbSerialMasterDriver
    assert K.RuzUsbSerial in K.driverlist
    # nothing to forward before the device has been reached
    for op, args in (("readProcessData", ()), ("writeProcessData", (b"\x01",)), ("getWriteProcessData", ()),
                     ("transferProcessData", (b"\x01",)), ("read", (16,)), ("write", (16, 0, b"x"))):
        with pytest.raises(M.NotConnectedException):
            getattr(dev, op)(*args)


def test_connect_switches_the_port_into_operate(ruz, master, fake):
    dev = K.RuzUsbSerial(master, 3, None)
    zoru = Host()
    ruz.clock.sleeps.clear()
    fake.requests.clear()
    assert dev.connect(None, zoru) is True
    assert fake.mode_of(3) == "OPERATE" and 0x0F in sent_codes(fake) and 0.1 in ruz.clock.sleeps
    assert (dev.vendorId, dev.deviceId, dev.pdInByteLength, dev.pdOutByteLength) == (0x0ABC, 0x0DEF01, 2, 1)
    assert dev._connectedzoru is zoru and REG.getPorts(master.address) == {3: dev} and dev.hasIolink() == 2
    assert dev.stat.drvConnectDuration.count == 1
    # connected again: first disconnected, then the port is already in operate: no write, no pause
    ruz.clock.sleeps.clear()
    fake.requests.clear()
    assert dev.connect() is True
    assert 0x0F not in sent_codes(fake) and 0.1 not in ruz.clock.sleeps
    assert dev._connectedzoru is None and dev.stat.drvConnectDuration.count == 2
    dev.disconnect()
    assert not dev.connected() and REG.getPorts(master.address) == {}
    assert dev.pdInByteLength == 2  # kept
    dev.disconnect()  # not connected: nothing


@pytest.mark.parametrize("options", [{"activatePorts": "On"}, {"activatePorts": "off"}, {"activatePorts": True}])
def test_connect_without_activation(master, fake, options):
    dev = K.RuzUsbSerial(master, 3, None)
    fake.requests.clear()
    assert dev.connect(options) is True
    assert fake.mode_of(3) == "SIO_INPUT" and 0x0F not in sent_codes(fake) and 0x10 not in sent_codes(fake)
    assert dev.vendorId == 0x0ABC
    dev.disconnect()


def test_connect_failures(master, fake):
    dev = K.RuzUsbSerial(master, 0, None)
    fake.requests.clear()
    with pytest.raises(ValueError, match="not defined"):
        dev.connect({"portMode": "warp"})
    assert fake.requests == [] and not dev.connected()
    # no device: page 1 cannot be read
    empty = K.RuzUsbSerial(master, 2, None)
    with pytest.raises(M.DriverException, match="^Device not found: "):
        empty.connect({"activatePorts": "off"})
    assert REG.getPorts(master.address) == {} and empty.pdInByteLength is None
    # the port is held by another driver object: no connect duration is recorded for the refused one
    dev.connect({"activatePorts": "off"})
    other = K.RuzUsbSerial(master, 0, None)
    counted = other.stat.drvConnectDuration.count or 0
    with pytest.raises(M.DriverException, match="has already active port 0"):
        other.connect({"activatePorts": "off"})
    assert other.pdInByteLength == 2 and not other.connected()
    assert (other.stat.drvConnectDuration.count or 0) == counted
    dev.disconnect()


def test_requests_are_forwarded(master, fake):
    zoru = Host()
    dev = K.RuzUsbSerial(master, 0, zoru)
    dev.connect({"activatePorts": "off"})
    exchanges = dev.stat.sendReceiveDuration.count
    assert dev.read(16) == b"ident16" and dev.read(0)[:1] == b"\x00"
    assert dev.write(0x40, 0, b"\x01\x02") == 0 and fake.devices[0].params[(0x40, 0)] == b"\x01\x02"
    with pytest.raises(M.IOLinkException) as ei:
        dev.read(0x99)
    assert str(ei.value) == "Index not available"  # worded by the device's own object
    assert dev.readProcessData() == bytearray(b"\x11\x22") and master._status[0] == 0x09
    assert dev.writeProcessData(b"\x07") == 0 and fake.devices[0].pdOut == b"\x07"
    assert dev.getWriteProcessData() == bytearray(b"\x07")
    assert dev.transferProcessData(b"\x08") == bytearray(b"\x11\x22")
    # every request went to the master with this device's statistics
    assert dev.stat.sendReceiveDuration.count == exchanges + 8
    dev.disconnect()


def test_process_data_lengths(master, fake):
    dev = K.RuzUsbSerial(master, 1, None)  # no PD in, two bytes PD out
    dev.connect({"activatePorts": "off"})
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (0, 2)
    with pytest.raises(M.DriverException, match=r"^Process data in is not available\.$"):
        dev.readProcessData()
    with pytest.raises(M.DriverException, match=r"^Process data in/out is not available\.$"):
        dev.transferProcessData(b"\x01\x02")
    # the master holds what was written, also fewer bytes than announced
    assert dev.writeProcessData(b"\x05") == 1 and dev.getWriteProcessData() == bytearray(b"\x05")
    assert dev.writeProcessData(b"\x01\x02") == 1 and dev.getWriteProcessData() == bytearray(b"\x01\x02")
    dev.disconnect()
    # the lengths stay, so process data keeps being forwarded
    assert dev.getWriteProcessData() == bytearray(b"\x01\x02")


def cut(short, answer):
    """An answer whose length field says `short` bytes fewer than it carries."""
    return (int.from_bytes(answer[:2], "little") - short).to_bytes(2, "little") + answer[2:]


def once(fake, code, make):
    def answer(req):
        del fake.answers[code]
        return make(req)
    fake.answers[code] = answer


def write_and_read_back(d1):
    d1.writeProcessData(b"\x03\x04")
    return d1.getWriteProcessData()


# (call, port read, code answered short, how the short answer is made, the value read after it)
SHORT_READS = {
    "device": (lambda d0, d1: d0.readProcessData(), 0x0A, cut, b"\x11\x22"),
    "master": (lambda d0, d1: d0.master.readProcessData(0, None), 0x0A, cut, b"\x11\x22"),
    # judged by what was written; cut by one only: an empty read-back is a master that holds no
    # PD-out (yet, or again)
    "read back": (lambda d0, d1: write_and_read_back(d1), 0x0D, lambda short, a: cut(1, a), b"\x03\x04"),
    "transfer": (lambda d0, d1: d0.transferProcessData(b"\x05"), 0x0C, cut, b"\x11\x22"),
    # all ports, cut twice as short: by two, port 3's block is cut; by four, it is gone whole
    "all ports": (lambda d0, d1: d0.master.readProcessData(None, None), 0x0A, lambda short, a: cut(2 * short, a),
                  [b"\x11\x22", b"", b"", b"\x11\x22"]),
}


@pytest.mark.parametrize("short", [1, 2])
@pytest.mark.parametrize("how", SHORT_READS)
def test_process_data_shorter_than_announced_is_refused(master, fake, how, short):
    # a length field one or two bytes short cuts the PD (or its status byte, or a port's block) off
    # the answer: where what the answer must hold is known (the length the device connected on the
    # port announced, the PD-out written, a block for every port), that is an error, never shorter data
    call, code, make, after = SHORT_READS[how]
    d0, d1 = K.RuzUsbSerial(master, 0, None), K.RuzUsbSerial(master, 1, None)
    d0.connect({"activatePorts": "off"})
    d1.connect({"activatePorts": "off"})
    real = fake._answer
    once(fake, code, lambda req: make(short, real(req[3], req[4], req[5:], req)))
    with pytest.raises(M.DriverException, match="^Invalid data length$"):
        call(d0, d1)
    # what the cut left on the line is not taken for the next answer
    assert call(d0, d1) == after
    d0.disconnect()
    d1.disconnect()


def test_process_data_of_a_lost_device_is_empty(master, fake):
    # the device is unplugged while its driver stays connected: the master answers its status
    # byte alone ("connection lost"): a whole answer, no cut one; the other ports' data still comes
    d0, d1 = K.RuzUsbSerial(master, 0, None), K.RuzUsbSerial(master, 1, None)
    d0.connect({"activatePorts": "off"})
    d1.connect({"activatePorts": "off"})
    fake.devices.pop(0)
    assert d0.readProcessData() == bytearray() and master._status[0] == 0
    assert master.readProcessData(None, None)[::3] == [bytearray(), bytearray(b"\x11\x22")]
    assert d0.transferProcessData(b"\x05") == bytearray()
    d0.disconnect()
    d1.disconnect()


def test_process_data_of_unknown_length_is_taken_as_it_comes(master, fake):
    # no device driver connected on the port: nothing announced a length
    real = fake._answer
    once(fake, 0x0A, lambda req: cut(1, real(req[3], req[4], req[5:], req)))
    assert master.readProcessData(0, None) == bytearray(b"\x11")


def test_master_closed_its_line(master):
    dev = K.RuzUsbSerial(master, 0, None)
    dev.connect({"activatePorts": "off"})
    master.disconnect(force=True)
    assert not dev.connected()
    handle_gone = K.RuzUsbSerial(master, 0, None)
    handle_gone._connected = True
    assert not handle_gone.connected()
    with pytest.raises(M.NotConnectedException, match="^not connected$"):
        handle_gone.read(16)
    handle_gone.disconnect()  # not connected: nothing, no registry call


def test_pd_out_valid_flag(master, fake):
    dev = K.RuzUsbSerial(master, 2, None)
    fake.requests.clear()
    assert dev.setWriteProcessDataValid(0) == 7
    assert dev.setWriteProcessDataValid(1) == 6
    assert fake.requests == [bytes.fromhex("07000201020007"), bytes.fromhex("07000201020006")]


def test_text_form(base, master, fake):
    dev = K.RuzUsbSerial(master, 0, None)
    dev.connect({"activatePorts": "off"})
    master.getDeviceInfo = lambda ports=None, *a: {"productName": "ident18"}
    text = repr(dev)
    shown = json.loads(text)["RuviDurira"]
    assert list(shown) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert (shown["address"], shown["port"], shown["mode"], shown["connected"]) == (fake.device, 0, "OPERATE", True)
    assert shown["masterInfo"]["Firmware Version"] == "3.0.1" and shown["driverInfo"]["name"] == "RUZ-USB"
    assert shown["deviceInfo"] == {"productName": "ident18"}
    assert text.startswith('{\n    "RuviDurira": {\n        "address"')

    def fails(noLock=False):
        raise M.DriverException("Master ä fehlt")

    master.getMasterInfo = fails
    master.getDeviceInfo = lambda ports=None, *a: {"productName": "Gerät"}
    text = repr(dev)
    shown = json.loads(text)["RuviDurira"]
    assert shown["masterInfo"] == "Master ä fehlt" and shown["deviceInfo"] == {"productName": "Gerät"}
    assert "ä" in text and "Gerät" in text
    master.getDeviceInfo = lambda ports=None, *a: (_ for _ in ()).throw(M.DriverException("only this one counts"))
    with pytest.raises(M.DriverException, match="only this one counts"):
        repr(dev)
    del master.getMasterInfo, master.getDeviceInfo
    dev.disconnect()
    base.close()
    assert repr(dev) == '{\n    "RuviDurira": "invalid"\n}'


@pytest.mark.parametrize("options, streaming", [
    ({"activatePorts": "off"}, False),
    ({"activatePorts": "off"}, True),
    ({"activatePorts": "on", "disconnectPortMode": "inactive"}, False),
    ({"activatePorts": "on", "disconnectPortMode": "inactive"}, True)])
def test_a_connected_device_connects_again(master, fake, tmp_path, options, streaming):
    # a reconnect ends connected, its port in operate, and a stream on the port stopped as by a
    # disconnect
    dev = K.RuzUsbSerial(master, 0, None)
    assert dev.connect(dict(options)) is True and fake.mode_of(0) == "OPERATE"
    if streaming:
        master.streamProcessDataStart(0, str(tmp_path / "pd.csv"), 100)
    assert dev.connect(dict(options)) is True
    assert dev.connected() and REG.getPorts(master.address) == {0: dev} and fake.mode_of(0) == "OPERATE"
    assert not master.isStreamingActive(0) and dev.stat.drvConnectDuration.count == 2
    assert dev.readProcessData() == bytearray(b"\x11\x22")
    dev.disconnect()


def modes_written(fake, port):
    return [next(name for name, c in CQ.items() if c == r[6] & 15) for r in fake.requests if r[3] == 0x0F and r[4] == port]


@pytest.mark.parametrize("options, modes", [
    ({"disconnectPortMode": "inactive"}, ["INACTIVE", "OPERATE"]),
    ({"disconnectPortMode": "inactive", "activatePorts": "off"}, ["INACTIVE"]),
    ({"disconnectPortMode": "warp"}, []),  # a mode the release cannot set is logged, as by disconnect()
    ({}, []),
])
def test_a_reconnect_releases_the_port_as_disconnect_and_connect_do(master, fake, options, modes):
    dev = K.RuzUsbSerial(master, 0, None)
    for reconnect in (lambda: dev.connect(dict(options)),
                      lambda: (dev.disconnect(dict(options)), dev.connect(dict(options)))[1]):
        dev.connect()
        fake.requests.clear()
        assert reconnect() is True
        assert modes_written(fake, 0) == modes
        assert REG.getPorts(master.address) == {0: dev}
    dev.disconnect()


def test_a_refused_reconnect_changes_nothing(master, fake):
    # a port mode that names none is refused before the release of the connected port
    dev = K.RuzUsbSerial(master, 0, None)
    dev.connect()
    fake.requests.clear()
    counted = dev.stat.drvConnectDuration.count
    with pytest.raises(ValueError, match="not defined"):
        dev.connect({"portMode": "warp", "disconnectPortMode": "inactive"})
    assert fake.requests == [] and fake.mode_of(0) == "OPERATE" and dev.stat.drvConnectDuration.count == counted
    assert dev.connected() and REG.getPorts(master.address) == {0: dev}
    dev.disconnect()


@pytest.mark.parametrize("options, streaming", [
    ({"portMode": "operate_fallback"}, False),
    ({"portMode": "operate_fallback", "disconnectPortMode": "inactive"}, False),
    ({"portMode": "preoperate_fallback", "disconnectPortMode": "operate"}, False),
    ({"portMode": "fallback", "disconnectPortMode": "inactive"}, True),  # the port's stream goes on
])
def test_a_mode_the_master_cannot_set_is_refused_before_the_release(master, fake, tmp_path, options, streaming):
    dev = K.RuzUsbSerial(master, 0, None)
    dev.connect()
    if streaming:
        master.streamProcessDataStart(0, str(tmp_path / "pd.csv"), 100)
    fake.requests.clear()
    name = D.Mode.fromStr(options["portMode"]).name
    with pytest.raises(M.NotSupportedError, match='^Setting mode "%s" not supported by this master.$' % name):
        dev.connect(options)
    assert modes_written(fake, 0) == [] and fake.mode_of(0) == "OPERATE"
    assert dev.connected() and REG.getPorts(master.address) == {0: dev}
    assert bool(master.isStreamingActive(0)) is streaming
    if streaming:
        master.streamProcessDataStop(0)
    dev.disconnect()


@pytest.mark.parametrize("anew", [
    lambda m: m.setPortConfig(1, D.Mode.OPERATE),                       # the port configured anew
    lambda m: (m.disconnect(), m.connect(OFF)),                          # the master perhaps restarted
])
def test_a_read_back_after_the_port_was_set_up_anew_is_not_judged_by_an_earlier_write(master, fake, anew):
    # eight bytes were written; afterwards the master holds the two the device announced
    dev = K.RuzUsbSerial(master, 1, None)
    dev.connect({"activatePorts": "off"})
    dev.writeProcessData(bytes(range(1, 9)))
    dev.disconnect()  # the lengths stay: the read-back is still forwarded
    anew(master)
    for _ in range(2):
        once(fake, 0x0D, lambda req: telegram(0x0D, 1, b"\x00\x00"))
        assert dev.getWriteProcessData() == bytearray(2)
