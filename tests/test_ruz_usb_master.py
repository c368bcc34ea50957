"""The RUZ USB master driver and its command set, over a fake master on a pseudo-terminal:
construction, the refused and checked port configuration, events in their order of arrival, master
information, data storage in both image layouts, process data streaming, the text form."""

import collections
import json
import queue
import threading
import time

import pytest
import serial

from host import Host
from orvelle.base import Marrowby as M
from orvelle.base import _Kestrine as K
from peers.ruz_usb_master import FakeDevice, image_classic, image_v3, telegram
from ruz_eth_support import wait_until
from usb_setup import QUICK, REG, SETUP, base, make_fake, port_released, ruz, sent_codes  # noqa: F401 (fixtures)

D = K.DavaVodoriDadizi
Mode = D.Mode
E = K.Kestrine
OFF = dict(SETUP, activatePorts="off")


@pytest.fixture
def fake(make_fake):
    return make_fake(ports=4, devices={0: FakeDevice(), 1: FakeDevice(), 2: FakeDevice()})


@pytest.fixture
def master(base, fake):
    m = base.connect(fake.device, OFF)
    yield m
    if m.connected():
        m.disconnect(force=True)


def test_construction(base, fake):
    assert K.RuzUsbSerialMasterDriver.__mro__[1:6] == (K.UsbSerialMasterDriver, K.RuzMasterDriver,
                                                       K.CommonMasterDriver, D, K.RuzCommDriver)
    m = base.getMaster(fake.device, SETUP)
    assert REG.getMasterDriver(fake.device) is m and not m.connected()
    assert m.nextdata == b"" and isinstance(m.eventOrder, collections.deque) and len(m.eventOrder) == 0
    assert isinstance(m.commands, K.RuzUsbSerialMasterDriver.RuzUsbMasterCommands) and m.commands._master is m
    assert m.commands.getNames() == ("setTransparentMode",) and not m.commands.has("discoveryBlink")
    assert m._retries == 5 and m._checkDevSetPortRepeats == 21
    with pytest.raises(M.DriverException, match='^RUZ-USB master already active for "%s"$' % fake.device):
        K.RuzUsbSerialMasterDriver(base, fake.device, SETUP)
    assert m.driverName() == "RUZ-USB" and m.getDriverType() is K.RuzUsbSerial
    assert m.getBaseDriverType() is K.RuzUsbSerialBaseDriver


def test_constructor_failure_shows_its_cause(base, fake):
    # made without a connection, a master that cannot be read reports why, not "already disconnected"
    fake.answers[0x67] = lambda req: bytes([6, 0, 2, 2, 0, 9])
    with pytest.raises(M.DriverException, match="^Unexpected master error code %s: 9$" % fake.device):
        base.getMaster(fake.device, SETUP)
    with pytest.raises(M.DriverException, match="^Unexpected master error code"):
        base.connect(fake.device, SETUP)
    assert port_released(fake) and not REG.checkMasterDriver(fake.device)


@pytest.mark.parametrize("error, undone_on_the_wire", [(KeyboardInterrupt, False), (M.DriverException, True)])
def test_connect_failing_after_the_identity_is_undone(base, fake, monkeypatch, error, undone_on_the_wire):
    # a failure puts the ports' modes back over the wire; an interrupt ends the connect at once,
    # not after those requests and their time-outs
    m = base.getMaster(fake.device, SETUP)
    sent = []

    def failing(self, *args, **kw):
        sent.append(len(fake.requests))
        raise error("stopped")
    monkeypatch.setattr(K.RuzUsbSerialMasterDriver, "_activatePorts", failing)
    with pytest.raises(error):
        m.connect(SETUP)
    assert (len(fake.requests) > sent[0]) is undone_on_the_wire
    assert not m.connected() and port_released(fake)


def test_commands(master):
    with pytest.raises(M.DriverException, match="^Transparent-Mode yet not supported.$"):
        master.commands.setTransparentMode()
    with pytest.raises(M.DriverException, match="^Transparent-Mode yet not supported.$"):
        master.commands.setTransparentMode(1, 2, True, 3, 0, 115200)
    with pytest.raises(TypeError):
        master.commands.setTransparentMode(*range(12))
    with pytest.raises(TypeError):
        master.commands.setTransparentMode(speed=1)
    assert master.connected()
    assert master.commands.setTransparentMode.__doc__.startswith("Activates the transparent mode.")


# --- port configuration ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kw, text", [
    ((Mode.OPERATE_FALLBACK,), {}, 'Setting mode "OPERATE_FALLBACK" not supported by this master.'),
    ((Mode.PREOPERATE_FALLBACK,), {}, 'Setting mode "PREOPERATE_FALLBACK" not supported by this master.'),
    ((Mode.FALLBACK,), {}, 'Setting mode "FALLBACK" not supported by this master.'),
    ((None, D.DioMode.INPUT), {}, "Setting DIO mode not supported by this master."),
    ((Mode.OPERATE,), {"dsCfg": D.DataStorageCfg.UPLOAD},
     'Setting data storage config "UPLOAD" not supported by this master.'),
    ((Mode.OPERATE,), {"dsCfg": D.DataStorageCfg.UPLOAD_DOWNLOAD},
     'Setting data storage config "UPLOAD_DOWNLOAD" not supported by this master.'),
])
def test_port_configurations_refused(master, fake, args, kw, text):
    fake.requests.clear()
    with pytest.raises(M.NotSupportedError) as ei:
        master.setPortConfig(0, *args, **kw)
    assert str(ei.value) == text and fake.requests == []


def test_port_configuration_written_and_checked(ruz, master, fake):
    ruz.clock.sleeps.clear()
    fake.requests.clear()
    assert master.setPortConfig(1, Mode.SIO_OUTPUT, None, dsCfg=D.DataStorageCfg.ENABLED) is None
    assert fake.mode_of(1) == "SIO_OUTPUT" and master._portModes[1] == Mode.SIO_OUTPUT
    assert 0.25 in ruz.clock.sleeps and sent_codes(fake)[-1] == 0x10  # read back
    # without a mode: written, the pause, no read back
    fake.requests.clear()
    master.setPortConfig(1, None, dsCfg=None)
    assert sent_codes(fake).count(0x0F) == 1 and sent_codes(fake)[-1] == 0x0F
    # a master that keeps another mode
    fake.answers[0x0F] = lambda req: telegram(0x0F, req[4])
    with pytest.raises(M.DriverException, match="^Could not set mode SIO_OUTPUT to OPERATE$"):
        master.setPortConfig(1, Mode.OPERATE)


# --- events ---------------------------------------------------------------------------------------

def pump(master):
    """An exchange, so that the events the fake has pending arrive."""
    master._sendRUZ(b"\x05\x00\x02\x67\x00", None)


def test_events_in_their_order_of_arrival(master, fake):
    assert master.readEvent() == (None, None)
    assert master.getStatusEventAvailable() == [False] * 4 and master.getStatusEventAvailable(1) is False
    for port, code in ((2, 0x1801), (0, 0x1802), (2, 0x1803)):
        fake.queue_event(port, code)
    pump(master)
    assert master.getStatusEventAvailable() == [True, False, True, False]
    got = [master.readEvent() for _ in range(4)]
    assert [(p, ev[0] if ev else None) for p, ev in got] == [(2, 0x1801), (0, 0x1802), (2, 0x1803), (None, None)]
    assert got[0][1][1:5] == (E.EventType.NOTIFICATION, E.EventMode.APPEARED, E.EventSource.DEVICE, 1)
    # one port's events, the others kept
    fake.queue_event(1, 0x1804)
    pump(master)
    assert master.readEvent(3) == (None, None) and master.getStatusEventAvailable(1) is True
    assert master.readEvent(1)[1][0] == 0x1804


def test_events_beyond_a_full_queue(master, fake):
    for i in range(11):
        fake.queue_event(1, 0x1900 + i)
    fake.queue_event(2, 0x2000)
    pump(master)
    codes = [master.readEvent()[1][0] for _ in range(10)]
    assert codes == [0x1900 + i for i in range(1, 11)]
    # an order entry whose event the full queue dropped is consumed without an event
    master.eventOrder.appendleft(1)
    assert master.readEvent() == (None, None)
    assert master.readEvent()[0] == 2 and master.readEvent() == (None, None)


def test_events_arrive_through_the_idle_poll(master, fake):
    fake.queue_event(3, 0x4000, source=1)
    master._lastEventCheckTime -= 2
    fake.requests.clear()
    assert master.getStatusEventAvailable(3) is True
    assert fake.requests == [b"\x05\x00\x02\x67\x00"]
    assert master.readEvent()[1][3] == E.EventSource.MASTER


def test_events_through_the_event_timer(base, fake):
    # the master's event timer reads the events; an idle master is polled for them
    m = base.connect(fake.device, dict(OFF, eventCollectionSize=5, eventCheckPeriod=0.1))
    assert m._eventTimer is not None
    m.minEventcheckTime = 0.05
    fake.queue_event(2, 0x1800)
    fake.queue_event(1, 0x1801)
    deadline = time.monotonic() + 10
    while not (m.getEventCollection(2) and m.getEventCollection(1)) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [ev[0] for ev in m.getEventCollection(2)] == [0x1800]
    assert [ev[0] for ev in m.getEventCollection(1)] == [0x1801]
    m.disconnect()
    assert m._eventTimer is None


def test_master_events_and_flags(master, fake):
    assert master.getMasterEventDef() is K.RuzIpBaseDriver._masterEvents
    assert master.isMasterEventCode(16) is True and master.isMasterEventCode(0x1800) is False
    assert master.getMasterEventName(16, E.EventMode.DISAPPEARED) == "Device has been disconnected: device is in operate"
    assert master.getLostDeviceInfo(1) is False and master._getWrongDeviceInfo(1) is None
    fake.queue_event(1, 16, mode=0xC0, source=1)
    fake.queue_event(2, 68, mode=0xC0, source=1)
    pump(master)
    assert master.getLostDeviceInfo(1) is True and master._getWrongDeviceInfo(2) is True
    assert master.hasConnectionError() is False


# --- master information -------------------------------------------------------------------------

def test_master_information(master, fake):
    info = master.getMasterInfo()
    assert list(info) == ["Address", "Vendor ID", "Device ID", "Vendor", "Product Name", "Product Code",
                          "Firmware Version", "Stack Version"]
    assert (info["Address"], info["Vendor ID"], info["Device ID"], info["Firmware Version"]) == (
        fake.device, 1, 1, "3.0.1")
    with master._threadLock:
        assert master.getMasterInfo(noLock=True)["Stack Version"] == "1.2.3"
    master.disconnect()
    fake.requests.clear()
    assert master.getMasterInfo() is None and fake.requests == []
    # a short answer is the master's error
    master.connect(OFF)
    fake.answers[0x67] = lambda req: telegram(0x67, 0, b"301")
    with pytest.raises(M.MasterException, match=r"^Master Error \(%s\): 33.30.31$" % fake.device):
        master.getMasterInfo()


# --- data storage ---------------------------------------------------------------------------------

RECORD = (0x1234, 0x0A0B0C, 0x11223344, [(0x40, 0), (0x41, 1), (0x41, 2)],
          {0x40: {0: b"\x01\x02"}, 0x41: {1: b"\x05", 2: b"abc"}})


@pytest.mark.parametrize("firmware, layout", [("3.1.0", image_v3), ("2.5.2", image_classic)])
def test_data_storage(ruz, make_fake, base, firmware, layout):
    fake = make_fake(firmware=firmware)
    m = base.connect(fake.device, OFF)
    entries = [(i, s, RECORD[4][i][s]) for i, s in RECORD[3]]
    image = layout(RECORD[0], RECORD[1], RECORD[2], entries)
    fake.dataStorage[0] = image
    assert m.getDataStorage(0) == RECORD + (None,)
    assert m._eventCheckDisabled == 0 and not m._threadLock.locked()
    # an empty buffer
    assert m.getDataStorage(1) == (0, 0, 0, [], {}, 0)
    # writing: the image in chunks of the master's size, only the last one confirmed
    fake.requests.clear()
    ruz.clock.sleeps.clear()
    assert m.setDataStorage(2, *RECORD, None) is None
    assert fake.dataStorage[2] == image
    chunks = fake.requests_with(0x17)
    assert [c[5] for c in chunks] == [0, 1, 2, 3, 0x84] and len(image) == 33 + 4 * (layout is image_v3)
    assert 1 in ruz.clock.sleeps and m._eventCheckDisabled == 0
    assert m.getDataStorage(2) == RECORD + (None,)
    m.disconnect()


def test_data_storage_failures(master, fake, monkeypatch):
    def broken(*a):
        assert master._eventCheckDisabled == 1 and master._threadLock.locked()
        raise M.DriverException("chunk lost")

    monkeypatch.setattr(master, "_readDataStorage", broken)
    with pytest.raises(M.DriverException, match="chunk lost"):
        master.getDataStorage(0)
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()
    monkeypatch.setattr(master, "_writeDataStorage", broken)
    with pytest.raises(M.DriverException, match="chunk lost"):
        master.setDataStorage(0, *RECORD, None)
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()
    master.disconnect()
    with pytest.raises(M.MasterNotConnectedException):
        master.getDataStorage(0)
    with pytest.raises(M.MasterNotConnectedException):
        master.setDataStorage(0, *RECORD, None)


def test_chunk_sending(master, fake):
    stat = master._getStat(0)
    with master._threadLock:
        assert master._setDataStorageChunk(0, 0, b"\x01\x02", stat) is None
        fake.answers[0x17] = lambda req: telegram(0x17, 0, b"\x00\x2A")
        assert master._setDataStorageChunk(0, 0x81, b"\x03", stat) == b"\x00\x2A"
    assert fake.requests_with(0x17) == [bytes.fromhex("0A00021700000200" "0102"), bytes.fromhex("0900021700810100" "03")]


# --- streaming ------------------------------------------------------------------------------------

def test_streaming(master, fake):
    assert master.getStreamingSpec() == (10, 1, 255, 0.5)
    assert master.getStreamBuffer() == []
    master.clearStreamBuffer()
    assert isinstance(master.getStreamBuffer(), queue.SimpleQueue)
    master._pdPort = 1
    master._pdTimer = object()
    with master._threadLock:
        answer = master._processRUZ("0900021e010A000000", master._getStat(1), retPort=True, noLock=True)
    assert answer == (b"\x00\x0a", 0x1E, 1)
    samples = []
    while len(samples) < 5:
        with master._threadLock:
            available, data = master._hasData()
            if available:
                samples.append(master.parseStreamProcessDataCmd(data, False))
    assert samples == [bytearray(b"\x11\x22")] * 5 and master._status[1] == 0x09
    # samples that arrive during another exchange wait in the buffer
    master.read(0, 16)
    with master._threadLock:
        master.streamProcessDataStopCmd()
        tail = []
        while True:
            got = master.parseStreamProcessDataCmd(None, True)
            if got is None:
                break
            tail.append(got)
    assert fake.requests[-1] == b"\x05\x00\x02\x1f\x01"
    assert fake.streaming is None and all(t == bytearray(b"\x11\x22") for t in tail)
    master._pdTimer = None


@pytest.mark.parametrize("sample_ms, hardware", [(10, True), (5, False)])
def test_stream_through_the_stream_layer(master, fake, sample_ms, hardware):
    # 10 ms: the master sends the samples itself; 5 ms: below its 10 ms, read on a timer
    fake.devices[1].pdIn = b"\x12\x34"
    fake.requests.clear()
    master.streamProcessDataStart(1, sampleTimeMs=sample_ms)
    assert master._eventCheckDisabled == 1 and master.isStreamingActive(1)
    time.sleep(0.15)
    assert master.read(0, 16) == b"ident16"  # samples that come meanwhile are kept
    assert wait_until(lambda: len(master._pdTable.rows) >= 5, 10)
    table = master.streamProcessDataStop(1)
    values = [row[1] for row in table.rows]
    assert len(values) >= 5 and set(map(bytes, values)) == {b"\x12\x34"}
    assert master._eventCheckDisabled == 0 and master._pdTimer is None and fake.streaming is None
    assert (0x1E in sent_codes(fake), 0x1F in sent_codes(fake)) == (hardware, hardware)
    assert master.read(0, 17) == b"ident17"


@pytest.mark.parametrize("master_does", ["streams on", "falls silent"])
def test_stop_the_master_does_not_confirm(ruz, base, fake, master_does):
    # a lost stop telegram (the master streams on), or a lost confirmation; the stop waits out the
    # master's short time-outs
    master = base.connect(fake.device, dict(QUICK, activatePorts="off"))
    fake.answers[0x1F] = (lambda req: None) if master_does == "streams on" else (
        lambda req: setattr(fake, "streaming", None))
    master.streamProcessDataStart(1, sampleTimeMs=10)
    time.sleep(0.1)
    result = {}
    stopper = threading.Thread(target=lambda: result.update(table=master.streamProcessDataStop(1)), daemon=True)
    stopper.start()
    deadline = time.monotonic() + 5
    while not fake.requests_with(0x1F) and time.monotonic() < deadline:
        time.sleep(0.005)
    # a close from another thread waits for the stop, and no longer than the stop is bounded
    closer = threading.Thread(target=base.close, daemon=True)
    closer.start()
    stopper.join(10)
    closer.join(10)
    hung = stopper.is_alive() or closer.is_alive()
    fake.streaming = None  # so that a stop that hangs ends, and the test with it
    stopper.join()
    closer.join()
    assert not hung
    assert len(result["table"].rows) >= 3 and master._pdTimer is None and master._eventCheckDisabled == 0
    # the close waits for the stop's answer that is still owed before it lets the port go
    assert ruz.host._logger.texts("warning")[0] == ("RUZ-USB %s: stream stop of port 1 not confirmed, the stream "
                                                    "ends here" % fake.device)
    assert [t.split(":")[0] for t in ruz.host._logger.texts("warning")[1:]] == ["Serial port %s" % fake.device]
    assert not master.connected() and port_released(fake)


RECORDING = b"time\tPD (hex)\r\n12:00:00\t01\r\n"


def test_stream_file_refusals_touch_no_file(master, fake, tmp_path):
    dev = K.RuzUsbSerial(master, 1, Host())
    fake.devices[1].pdIn = b"\x12\x34"
    # a sample time where the file name goes: open() would take the number for a descriptor
    with pytest.raises(TypeError, match="^filename must be str, bytes or os.PathLike, not int$"):
        dev.streamProcessDataStart(master.handle.fileno())
    rec = tmp_path / "rec.txt"
    rec.write_bytes(RECORDING)
    for ms, timed, text in [(0.3, None, "Too low sample time (min. is 10 ms, hw=True): "),
                            (300, False, "Too high sample time (max. is 255 ms, hw=True): "),
                            (70000, None, "Too high sample time (max. is 60000.0 ms, hw=False): ")]:
        with pytest.raises(M.DriverException) as ei:
            dev.streamProcessDataStart(str(rec), ms, timed)
        assert str(ei.value) == text + fake.device
    assert rec.read_bytes() == RECORDING
    assert master.isStreamingActive() is None and master._eventCheckDisabled == 0 and master._pdFile is None
    assert master.read(0, 16) == b"ident16"  # the master's own port still serves
    # then a stream appends to the recording: one line per row of the table
    dev.streamProcessDataStart(str(rec), 10, append=True)
    assert wait_until(lambda: len(master._pdTable.rows) >= 5, 10)
    table = dev.streamProcessDataStop()
    lines = rec.read_bytes()[len(RECORDING):].decode().split("\r\n")
    assert len(table.rows) >= 5 and lines == ["\t12 34"] * len(table.rows) + [""]
    assert master.read(0, 17) == b"ident17"


def test_stream_stop_telegram(make_fake, base):
    fake = make_fake(ports=12)
    m = base.connect(fake.device, dict(QUICK, activatePorts="off"))  # a stop that is not confirmed: short
    m._pdPort = 10
    with m._threadLock:
        m.streamProcessDataStopCmd()
        assert m._recvRUZ(None) == telegram(0x1F, 10)
    assert fake.requests[-1] == bytes([0x05, 0x00, 0x02, 0x1F, 0x0A])
    m._pdPort = 256
    with pytest.raises(ValueError):
        m.streamProcessDataStopCmd()
    m.disconnect()


# --- the rest -------------------------------------------------------------------------------------

def test_activation_default(master, monkeypatch):
    calls = []
    monkeypatch.setattr(master, "_activatePortsEx", lambda *a: calls.append(a) or [1])
    assert master._activatePorts() == [1]
    assert master._activatePorts([2], {"x": 1}, True) == [1]
    assert calls == [(None, None, "auto", False), ([2], {"x": 1}, "auto", True)]


def test_text_form(base, master, fake):
    shown = json.loads(repr(master))["DavaVodoriDadizi"]
    assert list(shown) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert shown["address"] == fake.device and shown["driverInfo"]["name"] == "RUZ-USB"
    assert shown["masterInfo"]["Firmware Version"] == "3.0.1" and shown["connected"] is True
    assert shown["portInfo"] == ["OPERATE", "OPERATE", "OPERATE", "INACTIVE"]
    assert repr(master).startswith('{\n    "DavaVodoriDadizi": {\n        "address"')

    def fails(noLock=False):
        raise M.DriverException("kein Master ä")

    master.getMasterInfo = fails
    text = repr(master)
    assert json.loads(text)["DavaVodoriDadizi"]["masterInfo"] == "kein Master ä" and "ä" in text
    master.getMasterInfo = lambda noLock=False: (_ for _ in ()).throw(KeyError())
    assert json.loads(repr(master))["DavaVodoriDadizi"]["masterInfo"] == "KeyError"
    del master.getMasterInfo
    master.disconnect()
    shown = json.loads(repr(master))["DavaVodoriDadizi"]
    assert shown["masterInfo"] == "undefined" and shown["connected"] is False
    base.close()
    assert json.loads(repr(master)) == {"DavaVodoriDadizi": "invalid"}


def test_closed_port_means_not_connected(master, fake):
    # a port closed under the master is no failure of the master's link: there is no link
    master.handle.close()
    with pytest.raises(M.MasterNotConnectedException) as ei:
        master.read(0, 16)
    # the port's own error (of the first operation that met it) stays as the context
    assert ei.value.__context__ is not None and not isinstance(ei.value.__context__, M.DeruvozaException)
    assert master.hasConnectionError() is False
