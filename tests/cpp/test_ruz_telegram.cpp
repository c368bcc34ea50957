/*
 * Compares built request telegrams with their exact bytes, and reads answers, refusals and records
 * back from literal ones. A telegram starts with its total length, low byte first, then the frame
 * byte 02 and the code, usually followed by a port and a payload. For an answer, check() tests
 * this head and tells where to read on; with another code that is the code byte itself, which is
 * where the input of classify() begins. Builders that can be given too much data return an empty
 * result instead of a cut telegram.
 */
#include "wire/ruz_telegram.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ruz = wire::ruz;

namespace {

TEST(RuzTelegram, Requests) {
  // The index goes out low byte first, so 0x0118 becomes 18 01.
  EXPECT_EQ(bytes(ruz::isduRead(1, 0x0118, 0)), B({0x08, 0x00, 0x02, 0x02, 0x01, 0x18, 0x01, 0x00}));
  // The mask is applied here, before the call, so the builder receives 0x0118 and not the larger
  // number.
  EXPECT_EQ(bytes(ruz::isduRead(0, 0x10118 & 0xFFFF, 7)), B({8, 0, 2, 2, 0, 0x18, 0x01, 7}));
  EXPECT_EQ(bytes(ruz::portCommand(2, 6)), B({0x07, 0x00, 0x02, 0x01, 0x02, 0x00, 0x06}));
  EXPECT_EQ(bytes(ruz::dsCommand(2, 3)), B({0x06, 0x00, 0x02, 0x15, 0x02, 0x03}));
  EXPECT_EQ(bytes(ruz::request(0x0A, 0xFF)), B({0x05, 0x00, 0x02, 0x0A, 0xFF}));
  EXPECT_EQ(bytes(ruz::streamStart(3, 10)), B({0x09, 0x00, 0x02, 0x1E, 0x03, 0x0A, 0, 0, 0}));

  // 255 is the most that the one-byte data count (FF) can hold. With the 9 bytes before the data
  // the telegram has 264 bytes, 0x0108, sent as 08 01.
  const auto w = ruz::isduWrite(2, 24, 0, Bytes(255, 0xAB));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 264u);
  EXPECT_EQ(Bytes(w->begin(), w->begin() + 9), B({0x08, 0x01, 0x02, 0x03, 0x02, 0x18, 0x00, 0x00, 0xFF}));
  EXPECT_FALSE(ruz::isduWrite(2, 24, 0, Bytes(256)));
  EXPECT_EQ(*ruz::isduWrite(1, 0x1234, 5, {}), B({9, 0, 2, 3, 1, 0x34, 0x12, 5, 0}));

  EXPECT_EQ(*ruz::pdWrite(0x0B, 1, {}), B({5, 0, 2, 0x0B, 1}));
  EXPECT_EQ(*ruz::pdWrite(0x0B, 1, B({2, 3})), B({7, 0, 2, 0x0B, 1, 2, 3}));
  // 32 bytes is the longest PD accepted: 5 + 32 = 37, or 0x25.
  const auto full = ruz::pdWrite(0x0C, 0, Bytes(32, 1));
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[0], 0x25);
  EXPECT_FALSE(ruz::pdWrite(0x0B, 0, Bytes(33)));
  // Length, frame byte, code and port take 5 bytes, so a payload of kMaxTelegram - 4 is one byte
  // too long.
  EXPECT_FALSE(ruz::telegram(0x17, 0, Bytes(ruz::kMaxTelegram - 4)));
  EXPECT_TRUE(ruz::telegram(0x17, 0, Bytes(ruz::kMaxTelegram - 5)));
}

TEST(RuzTelegram, Hex) {
  EXPECT_EQ(ruz::hex(B({0x08, 0x00, 0xAB, 0x1e})), "0800AB1E");
  EXPECT_EQ(ruz::hex({}), "");
  EXPECT_EQ(*ruz::unhex("0900021e01"), B({9, 0, 2, 0x1E, 1}));
  EXPECT_FALSE(ruz::unhex("123"));
  EXPECT_FALSE(ruz::unhex("0G"));
  EXPECT_EQ(*ruz::unhex(""), Bytes{});
}

// One row of the check() table. The offset is compared just for Ok and OtherCode, and the two byte
// counts just for BadLength, so other rows can leave the counts at 0.
struct CheckCase {
  Bytes tlg;
  int conf;
  bool retPort;
  ruz::Check status;
  std::size_t offset;
  int port;  // -1: none
  std::size_t received = 0, required = 0;
};

TEST(RuzTelegram, CheckAndSplit) {
  const Bytes a = B({0x0B, 0x00, 0x02, 0x09, 0x01, 0x02, 0xAA, 0xBB, 0xC1, 0xC2, 0xC3});
  const Bytes longer = B({0x09, 0x00, 0x02, 0x09, 0x01, 1, 2, 3, 4, 0xEE});
  // The announced length is a minimum: 10 bytes pass where 9 are announced, while 7 bytes give
  // BadLength. A wrong frame byte is reported ahead of a wrong length. Four bytes with the
  // expected code still fail if a port byte is due (5 required), but with another code they give
  // OtherCode.
  const CheckCase cases[] = {
      {a, 0x09, true, ruz::Check::Ok, 5, 1},
      {a, 0x09, false, ruz::Check::Ok, 4, -1},
      {a, 0x08, true, ruz::Check::OtherCode, 3, -1},
      {B({0x0A, 0x00, 0x03, 0x09, 0x01}), 0x09, true, ruz::Check::BadFormat, 0, -1},
      {B({0x09, 0x00, 0x02, 0x09, 1, 2, 3}), 0x09, true, ruz::Check::BadLength, 0, -1, 7, 9},
      {longer, 0x09, true, ruz::Check::Ok, 5, 1},
      // too short to read: no frame byte, no code, no port
      {B({}), 0x09, true, ruz::Check::BadFormat, 0, -1},
      {B({0x02, 0x00}), 0x09, true, ruz::Check::BadFormat, 0, -1},
      {B({0x03, 0x00, 0x02}), 0x09, false, ruz::Check::BadLength, 0, -1, 3, 4},
      {B({0x04, 0x00, 0x02, 0x09}), 0x09, true, ruz::Check::BadLength, 0, -1, 4, 5},
      {B({0x04, 0x00, 0x02, 0x09}), 0x09, false, ruz::Check::Ok, 4, -1},
      {B({0x04, 0x00, 0x02, 0x08}), 0x09, true, ruz::Check::OtherCode, 3, -1},
      {B({0x00, 0x00, 0x02, 0x09, 0x07}), 0x09, true, ruz::Check::Ok, 5, 7},
  };
  for (const auto& c : cases) {
    const ruz::Answer r = ruz::check(c.tlg, static_cast<std::uint8_t>(c.conf), c.retPort);
    // The rows have no names, so a failure is identified by the hex of its telegram.
    SCOPED_TRACE(ruz::hex(c.tlg));
    EXPECT_EQ(r.status, c.status);
    if (c.status == ruz::Check::Ok || c.status == ruz::Check::OtherCode) {
      EXPECT_EQ(r.offset, c.offset);
    }
    EXPECT_EQ(r.hasPort, c.port >= 0);
    if (c.port >= 0) {
      EXPECT_EQ(r.port, c.port);
    }
    if (c.status == ruz::Check::BadLength) {
      EXPECT_EQ(r.received, c.received);
      EXPECT_EQ(r.required, c.required);
    }
  }
  // the surplus byte ends the payload
  const ruz::Answer r = ruz::check(longer, 0x09, true);
  EXPECT_EQ(Bytes(longer.begin() + static_cast<long>(r.offset), longer.end()), B({1, 2, 3, 4, 0xEE}));
}

TEST(RuzTelegram, RefusalRules) {
  // 06 00 02 02 03 05 to a request for port 3: the master's own error code 5
  const Bytes six = B({0x02, 0x03, 0x05});
  auto r = ruz::classify(six, 3);
  EXPECT_EQ(r.kind, ruz::Refusal::MasterError);
  EXPECT_EQ(r.value, 5);
  // The port in the refusal has to match the requested one; the same three bytes mean nothing for
  // port 4.
  EXPECT_EQ(ruz::classify(six, 4).kind, ruz::Refusal::Unexpected);
  EXPECT_EQ(ruz::classify(B({0x0A, 0x03, 0x05}), 3).kind, ruz::Refusal::Unexpected);
  EXPECT_EQ(ruz::classify(B({0x0A, 0x03}), 3).kind, ruz::Refusal::Unexpected);
  EXPECT_EQ(ruz::classify(B({}), 3).kind, ruz::Refusal::Unexpected);
  r = ruz::classify(B({0x08, 0x03, 0x80, 0x11}), 3);
  EXPECT_EQ(r.kind, ruz::Refusal::Device);
  EXPECT_EQ(r.value, 0x80);
  EXPECT_EQ(r.additional, 0x11);
}

TEST(RuzTelegram, PortConfigRecord) {
  ruz::PortConfig c;
  c.port = 0;
  c.dio = 1;
  c.cq = 12;
  const auto t = ruz::setPortConfig(c);
  ASSERT_TRUE(t);
  // The length 0x24 is 36: a head of 4 bytes and a record of 32. Byte 6 packs dio 1 and cq 12 as
  // 1C. The 0x11 and the two closing 0x20 come from fields the test leaves at their defaults.
  Bytes expect = B({0x24, 0x00, 0x02, 0x0F, 0x00, 0x00, 0x1C, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00});
  expect.resize(34, 0);
  expect.push_back(0x20);
  expect.push_back(0x20);
  EXPECT_EQ(bytes(*t), expect);

  c.port = 5;
  c.detail = 2;
  c.dio = 2;
  c.cq = 3;
  c.revision = 0x10;
  c.dataStorage = 131;
  c.inspection = 2;
  c.vendorId = 0x0123;
  c.deviceId = 0x0A0B0C;
  c.inBytes = 4;
  c.outBytes = 1;
  const auto t2 = ruz::setPortConfig(c);
  ASSERT_TRUE(t2);
  const Bytes rec(t2->begin() + 4, t2->end());
  // The vendor and device ids are stored high byte first, unlike the index of an ISDU request.
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 14), B({5, 2, 0x23, 0x10, 131, 0, 0, 0, 2, 0x01, 0x23, 0x0A, 0x0B, 0x0C}));
  // The decoder takes the record from the port byte on, without the 4-byte head.
  const auto back = ruz::decodePortConfig(rec);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->detail, 2);
  EXPECT_EQ(back->dio, 2);
  EXPECT_EQ(back->cq, 3);
  EXPECT_EQ(back->revision, 0x10);
  EXPECT_EQ(back->dataStorage, 131);
  EXPECT_EQ(back->inspection, 2);
  EXPECT_EQ(back->vendorId, 0x0123u);
  EXPECT_EQ(back->deviceId, 0x0A0B0Cu);
  EXPECT_EQ(back->inBytes, 4);
  EXPECT_EQ(back->outBytes, 1);
  EXPECT_FALSE(ruz::decodePortConfig(ruz::View(rec).first(31)));
  // a longer record: the PD lengths are its last two bytes
  Bytes longer = rec;
  longer.push_back(9);
  // The record ended in 04 01; with 09 appended its last two bytes are 01 09, so the input length
  // becomes 1.
  EXPECT_EQ(ruz::decodePortConfig(longer)->inBytes, 1);
  EXPECT_EQ(ruz::decodePortConfig(longer)->outBytes, 9);

  // Each value is one above what its field can hold: 4 bits for dio and cq, 16 for the vendor id,
  // 24 for the device id.
  const std::pair<void (*)(ruz::PortConfig&), ruz::ConfigField> oversized[] = {
      {[](ruz::PortConfig& x) { x.dio = 16; }, ruz::ConfigField::Dio},
      {[](ruz::PortConfig& x) { x.cq = 16; }, ruz::ConfigField::Cq},
      {[](ruz::PortConfig& x) { x.vendorId = 0x10000; }, ruz::ConfigField::VendorId},
      {[](ruz::PortConfig& x) { x.deviceId = 0x1000000; }, ruz::ConfigField::DeviceId},
  };
  for (const auto& [spoil, field] : oversized) {
    // A fresh config per row keeps a single field oversized, so the reported field is unambiguous.
    ruz::PortConfig x;
    spoil(x);
    EXPECT_EQ(ruz::oversizedField(x), field);
    EXPECT_FALSE(ruz::setPortConfig(x));
  }
}

TEST(RuzTelegram, MasterInfoAndHelpers) {
  // Six bytes of firmware text, two of vendor id (0x0378 = 888), three of device id (0x515342 =
  // 5329730), then the stack text. The zero padding must not show up in the decoded texts.
  Bytes p = B({'1', '2', '3', 0, 0, 0, 0x03, 0x78, 0x51, 0x53, 0x42, '4', '5', '6'});
  EXPECT_FALSE(ruz::decodeMasterInfo(p));  // 14 bytes: too short
  p.push_back(0);
  const auto m = ruz::decodeMasterInfo(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->vendorId, 888u);
  EXPECT_EQ(m->deviceId, 5329730u);
  EXPECT_EQ(Bytes(m->firmware.begin(), m->firmware.end()), B({'1', '2', '3'}));
  EXPECT_EQ(Bytes(m->stack.begin(), m->stack.end()), B({'4', '5', '6'}));

  const Bytes d = B({1, 2, 3});
  EXPECT_EQ(ruz::bigEndian(d, 0, 2), 0x0102u);
  EXPECT_EQ(ruz::bigEndian(d, 2, 2), 3u);  // cut as a slice is
  // An offset past the end reads as 0 instead of failing.
  EXPECT_EQ(ruz::bigEndian(d, 5, 2), 0u);
  EXPECT_EQ(ruz::bigEndian(d, 0, 0), 0u);
}

TEST(RuzTelegram, CycleTimeByte) {
  // Up to 63 the byte equals the tenths. From 64 it is 0x40 plus steps of 4, and from 317 it is
  // 0x80 plus steps of 16 counted from 320. Values between steps round up: 65 gives 0x41, and 317
  // gives 0x80. Above 1328 there is no byte, written here as -1.
  const std::pair<unsigned, int> cases[] = {
      {0, 0},       {10, 10},     {63, 63},     {64, 0x40},  {65, 0x41},  {68, 0x41},  {316, 0x7F},
      {317, 0x80},  {320, 0x80},  {321, 0x81},  {336, 0x81}, {1328, 0xBF}, {1329, -1},
  };
  for (const auto& [tenths, byte] : cases) {
    const auto b = ruz::cycleTimeByte(tenths);
    if (byte < 0) {
      EXPECT_FALSE(b) << tenths;
    } else {
      ASSERT_TRUE(b) << tenths;
      EXPECT_EQ(*b, byte) << tenths;
    }
  }
}

}  // namespace
