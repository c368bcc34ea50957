/*
 * Checks how the bytes of a parameter page are coded: process data lengths in both directions,
 * cycle times, the revision, then whole and shortened pages. A length byte keeps the SIO flag in
 * 0x40; with 0x80 clear its low five bits count bits, with 0x80 set they count octets less one.
 */
#include "wire/page1.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace p1 = wire::page1;

namespace {

struct EncodeCase {
  unsigned bits;
  bool sio;
  int byte;  // -1: no coding
};

TEST(Page1, EncodePdLength) {
  // Up to 16 bits the count is the code itself; above that, 20 bits need 3 octets and give 0x80 +
  // 2 = 0x82. SIO adds 0x40, turning 16 into 80. 256 bits are 32 octets, the most five bits can
  // hold, so 257 has no coding.
  const EncodeCase cases[] = {
      {0, false, 0},     {0, true, 0},      {1, false, 1},     {8, false, 8},   {16, false, 16},
      {16, true, 80},    {17, false, 0x82}, {20, false, 0x82}, {24, false, 0x82}, {32, false, 0x83},
      {32, true, 0xC3},  {256, false, 0x9F}, {256, true, 0xDF}, {257, false, -1}, {100000, true, -1},
  };
  for (const auto& c : cases) {
    const auto b = p1::encodePdLength(c.bits, c.sio);
    if (c.byte < 0) {
      EXPECT_FALSE(b.has_value()) << c.bits;
    } else {
      ASSERT_TRUE(b.has_value()) << c.bits;
      EXPECT_EQ(*b, c.byte) << c.bits << " sio " << c.sio;
    }
  }
}

struct DecodeCase {
  std::uint8_t byte;
  const char* text;
  unsigned byteLength;
  unsigned bitLength;
  bool sio;
};

TEST(Page1, DecodePdLength) {
  // Byte lengths round up: 0x1F is 31 bits in 4 bytes. The two forms overlap: 0x80 is one octet,
  // though the encoder writes 8 bits as 0x08.
  const DecodeCase cases[] = {
      {0x83, "4 octets", 4, 32, false}, {0xC3, "4 octets", 4, 32, true}, {0x40, "none", 0, 0, true},
      {0x0A, "10 bits", 2, 10, false},  {0x80, "1 octets", 1, 8, false}, {0x00, "none", 0, 0, false},
      {0x9F, "32 octets", 32, 256, false}, {0x1F, "31 bits", 4, 31, false}, {0x42, "2 bits", 1, 2, true},
  };
  for (const auto& c : cases) {
    const p1::PdLength pd = p1::decodePdLength(c.byte);
    EXPECT_EQ(p1::pdTypeText(pd), c.text) << int(c.byte);
    EXPECT_EQ(pd.byteLength, c.byteLength) << int(c.byte);
    EXPECT_EQ(pd.bitLength, c.bitLength) << int(c.byte);
    EXPECT_EQ(pd.sio, c.sio) << int(c.byte);
  }
  // bit 5 does not count towards the length
  EXPECT_EQ(p1::decodePdLength(0xA3), p1::decodePdLength(0x83));
}

TEST(Page1, PdLengthRoundTrips) {
  // Holds just lengths with an exact coding; 17 to 23 bits, for example, would come back as 24.
  std::vector<unsigned> lengths;
  for (unsigned n = 1; n <= 16; ++n) lengths.push_back(n);
  for (unsigned n = 24; n <= 256; n += 8) lengths.push_back(n);
  for (unsigned n : lengths) {
    for (bool sio : {false, true}) {
      const auto b = p1::encodePdLength(n, sio);
      ASSERT_TRUE(b.has_value()) << n;
      const p1::PdLength pd = p1::decodePdLength(*b);
      EXPECT_EQ(pd.bitLength, n);
      EXPECT_EQ(pd.sio, sio) << n;
      EXPECT_EQ(pd.byteLength, (n + 7) / 8) << n;
    }
  }
  // any other length is rounded up to whole octets
  EXPECT_EQ(p1::decodePdLength(*p1::encodePdLength(20)).bitLength, 24u);
}

TEST(Page1, CycleTime) {
  // The top two bits choose base and step, in tenths of a millisecond: 0x41 is 64 + 1 * 4 = 68,
  // 0xBF is 320 + 63 * 16 = 1328. With both bits set the byte is invalid.
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x00, "none"},   {0x01, "0.1ms"},  {0x3F, "6.3ms"},         {0x40, "6.4ms"},
      {0x7F, "31.6ms"}, {0x80, "32.0ms"}, {0xBF, "132.8ms"},       {0x28, "4.0ms"},
      {0x41, "6.8ms"},  {0xC0, "invalid (192)"}, {0xFF, "invalid (255)"},
  };
  for (const auto& [b, text] : cases) EXPECT_EQ(p1::cycleTimeText(b), text) << int(b);
  EXPECT_EQ(p1::cycleTimeTenths(0), 0u);
  EXPECT_FALSE(p1::cycleTimeTenths(0xC5).has_value());
}

TEST(Page1, Revision) {
  EXPECT_EQ(p1::revisionText(0x11), "1.1");
  EXPECT_EQ(p1::revisionText(0x10), "1.0");
  EXPECT_EQ(p1::revisionText(0xFF), "15.15");
}

TEST(Page1, DecodeWholePage) {
  // The fields checked start at byte 1. Byte 5, C3, is 4 octets with SIO; the identifiers are
  // stored high byte first, 01 2C = 300 from byte 7 and 00 01 02 = 258 from byte 9.
  const std::array<std::uint8_t, 16> page = {0x00, 0x28, 0x41, 0x1B, 0x11, 0xC3, 0x0A, 0x01,
                                             0x2C, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0xCC, 0xDD};
  const auto p = p1::decode(page);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->masterCycleTime, 0x28);
  EXPECT_EQ(p->minCycleTime, 0x41);
  EXPECT_EQ(p->mseqCapability, 0x1B);
  EXPECT_EQ(p->revisionId, 0x11);
  EXPECT_EQ(p->pdIn.bitLength, 32u);
  EXPECT_TRUE(p->pdIn.sio);
  EXPECT_EQ(p->pdOut.bitLength, 10u);
  EXPECT_EQ(p->vendorId, 300u);
  EXPECT_EQ(p->deviceId, 258u);
}

TEST(Page1, ShortPages) {
  const std::array<std::uint8_t, 12> full = {0, 0, 0, 0, 0x10, 0x02, 0x00, 0x01, 0x36, 0x12, 0x34, 0x56};
  EXPECT_FALSE(p1::decode(std::span(full).first(0)).has_value());
  EXPECT_FALSE(p1::decode(std::span(full).first(6)).has_value());
  // the identifiers come from the bytes present
  const struct {
    std::size_t size;
    std::uint32_t vid, did;
  } cases[] = {{7, 0, 0}, {8, 0x01, 0}, {9, 0x0136, 0}, {10, 0x0136, 0x12}, {11, 0x0136, 0x1234}, {12, 0x0136, 0x123456}};
  // Seven bytes, up to and including pdOut, are the least that decodes. A cut identifier is not
  // shifted up for its lost bytes: with 8 bytes the vendor ID is 0x01, not 0x0100.
  for (const auto& c : cases) {
    const auto p = p1::decode(std::span(full).first(c.size));
    ASSERT_TRUE(p.has_value()) << c.size;
    EXPECT_EQ(p->vendorId, c.vid) << c.size;
    EXPECT_EQ(p->deviceId, c.did) << c.size;
    EXPECT_EQ(p->pdIn.bitLength, 2u);
  }
  // An offset past the end gives 0; three bytes asked for at the last one give that byte alone.
  EXPECT_EQ(p1::bigEndian(full, 40, 3), 0u);
  EXPECT_EQ(p1::bigEndian(full, 11, 3), 0x56u);
}

}  // namespace
