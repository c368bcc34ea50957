/*
 * Checks images of indexed values and the chunks that carry them. Two literal images, one per
 * layout, hold the same three entries: the builder must produce them and the parser must read them
 * back. The failure cases damage copies of these or freshly built images, renewing size and CRC
 * where the damage under test lies behind those checks. The chunk tests cover parsing, splitting
 * and the finished telegram.
 */
#include "wire/ruz_ds.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ruz = wire::ruz;

namespace {

const Bytes kV01 = B({0x01, 0x02});
const Bytes kV05 = B({0x05});
const Bytes kV63 = B({0x61, 0x62, 0x63});

std::vector<ruz::DsEntry> example() {
  return {{0x40, 0, kV01}, {0x41, 1, kV05}, {0x41, 2, kV63}};
}

// CRC, then size 1F 00 = 31, the 33 bytes less the CRC's two; checksum, vendor ID and device ID
// follow high byte first. Entries start at byte 15, each with its index low byte first, sub-index,
// length and value: 40 00, 00, 02, 01 02.
const Bytes kClassic = B({0x15, 0x19, 0x1F, 0x00, 0x11, 0x22, 0x33, 0x44, 0x12, 0x34, 0x0A, 0x0B, 0x0C, 0x00, 0x00,
                          0x40, 0x00, 0x00, 0x02, 0x01, 0x02, 0x41, 0x00, 0x01, 0x01, 0x05, 0x41, 0x00, 0x02, 0x03,
                          0x61, 0x62, 0x63});
// Four CRC bytes and the header byte 01 come first. Size 12 00 = 18 counts the entries alone,
// which start at byte 19, and their index is high byte first: 00 40.
const Bytes kV3 = B({0x8B, 0x0E, 0x41, 0x1F, 0x01, 0x12, 0x00, 0x11, 0x22, 0x33, 0x44, 0x12, 0x34, 0x0A, 0x0B,
                     0x0C, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x02, 0x01, 0x02, 0x00, 0x41, 0x01, 0x01, 0x05,
                     0x00, 0x41, 0x02, 0x03, 0x61, 0x62, 0x63});

TEST(RuzCrc, CheckValues) {
  EXPECT_EQ(ruz::crc16(text("123456789"), 0), 0x31C3);
  EXPECT_EQ(ruz::crc16(text("123456789")), 0x29B1);
  EXPECT_EQ(ruz::crc16({}), 0xFFFF);
  EXPECT_EQ(ruz::crc32(text("123456789")), 0xCBF43926u);
  EXPECT_EQ(ruz::crc32({}), 0u);
  // continued over two parts, as zlib.crc32(b, crc) does
  EXPECT_EQ(ruz::crc32(text("56789"), ruz::crc32(text("1234"))), 0xCBF43926u);
}

TEST(RuzImage, WorkedExamples) {
  for (bool v3 : {false, true}) {
    const Bytes& expect = v3 ? kV3 : kClassic;
    const auto img = ruz::buildImage(0x1234, 0x0A0B0C, 0x11223344, example(), v3);
    ASSERT_TRUE(img);
    EXPECT_EQ(*img, expect) << "v3 " << v3;
    const ruz::ImageResult r = ruz::parseImage(expect, v3);
    ASSERT_EQ(r.error, ruz::ImageError::None);
    EXPECT_FALSE(r.image.empty);
    EXPECT_EQ(r.image.vendorId, 0x1234u);
    EXPECT_EQ(r.image.deviceId, 0x0A0B0Cu);
    EXPECT_EQ(r.image.checksum, 0x11223344u);
    ASSERT_EQ(r.image.entries.size(), 3u);
    const auto want = example();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.image.entries[i].index, want[i].index);
      EXPECT_EQ(r.image.entries[i].subIndex, want[i].subIndex);
      EXPECT_EQ(Bytes(r.image.entries[i].value.begin(), r.image.entries[i].value.end()),
                Bytes(want[i].value.begin(), want[i].value.end()));
    }
  }
  // the device ID is cut to 24 bits; a vendor ID of more than 16 bits or a value of more than
  // 255 bytes is refused
  EXPECT_EQ(*ruz::buildImage(0x1234, 0xFF0A0B0C, 0x11223344, example(), false), kClassic);
  EXPECT_FALSE(ruz::buildImage(0x10000, 1, 1, {}, false));
  const Bytes big(256);
  EXPECT_FALSE(ruz::buildImage(1, 1, 1, {{1, 0, big}}, true));
}

TEST(RuzImage, Failures) {
  // size field against the length
  Bytes shortImg(kClassic.begin(), kClassic.end() - 1);
  auto r = ruz::parseImage(shortImg, false);
  // The size test compares the length less the CRC: 32 - 2 = 30 against 31. For an empty input
  // that makes found -2, so it has to be signed.
  EXPECT_EQ(r.error, ruz::ImageError::WrongSize);
  EXPECT_EQ(r.found, 30);
  EXPECT_EQ(r.expected, 31);
  r = ruz::parseImage({}, false);
  EXPECT_EQ(r.error, ruz::ImageError::WrongSize);
  EXPECT_EQ(r.found, -2);
  r = ruz::parseImage(kClassic, true);  // the wrong layout
  EXPECT_EQ(r.error, ruz::ImageError::WrongSize);

  // a checksum byte changed without renewing the CRC
  Bytes bad = kClassic;
  bad[5] ^= 1;
  EXPECT_EQ(ruz::parseImage(bad, false).error, ruz::ImageError::CheckFailed);
  bad = kV3;
  bad[36] ^= 1;
  EXPECT_EQ(ruz::parseImage(bad, true).error, ruz::ImageError::CheckFailed);
  // a V3 header byte is outside the CRC: only the header test sees it
  bad = kV3;
  bad[4] = 0x02;
  EXPECT_EQ(ruz::parseImage(bad, true).error, ruz::ImageError::UnknownHeader);

  // vendor ID 0 or size 0: empty, whatever the CRC
  bad = kClassic;
  bad[8] = bad[9] = 0;
  // Bytes 8 and 9 are the vendor ID. The CRC is left stale and no error comes back, so emptiness
  // is decided ahead of the CRC test.
  r = ruz::parseImage(bad, false);
  EXPECT_EQ(r.error, ruz::ImageError::None);
  EXPECT_TRUE(r.image.empty);
  const auto v3Empty = ruz::buildImage(5, 6, 7, {}, true);
  ASSERT_EQ(v3Empty->size(), 19u);
  r = ruz::parseImage(*v3Empty, true);
  EXPECT_EQ(r.error, ruz::ImageError::None);
  EXPECT_TRUE(r.image.empty);
  EXPECT_EQ(r.image.vendorId, 0u);
  r = ruz::parseImage(B({0xAA, 0xBB}), false);  // classic, size 0
  EXPECT_TRUE(r.image.empty);
  EXPECT_EQ(r.error, ruz::ImageError::None);
  // a classic image whose size field is too small for the header
  const Bytes cut = B({0, 0, 4, 0, 1, 2, 3, 4});
  // Size 8 agrees with 10 - 2 and the vendor ID is not 0, so it is the 15-byte header that falls
  // short. In cut, 8 - 2 = 6 differs from the size field 4, and that is reported first.
  r = ruz::parseImage(B({0, 0, 8, 0, 1, 2, 3, 4, 0x12, 0x34}), false);
  EXPECT_EQ(r.error, ruz::ImageError::HeaderShort);
  EXPECT_EQ(r.expected, 15);
  EXPECT_EQ(ruz::parseImage(cut, false).error, ruz::ImageError::WrongSize);

  // an entry that runs past the end (a valid CRC over it)
  Bytes img = *ruz::buildImage(1, 2, 3, {{0x40, 0, kV63}}, false);
  // Byte 18 is the entry's length, behind 15 header bytes, a two-byte index and the sub-index. The
  // value would now end at 15 + 4 + 9 = 28 in an image of 22 bytes.
  img[18] = 9;  // length 9, three bytes present
  img[2] = static_cast<std::uint8_t>(img.size() - 2);
  // The CRC covers the size field and all behind it, so it is computed after those edits and
  // stored low byte first. Left stale, it would give CheckFailed before the entries are read.
  const std::uint16_t crc = ruz::crc16(ruz::View(img).subspan(2));
  img[0] = crc & 0xFF;
  img[1] = crc >> 8;
  r = ruz::parseImage(img, false);
  EXPECT_EQ(r.error, ruz::ImageError::EntryShort);
  EXPECT_EQ(r.found, static_cast<long>(img.size()) - 3);
  EXPECT_EQ(r.expected, 15 + 4 + 9);
  // an entry header cut after its index
  img = *ruz::buildImage(1, 2, 3, {}, false);
  // Index 0x40 does not end the list, so the parser needs a full four-byte entry header: 15 + 4 =
  // 19 bytes, where 17 are present.
  img.push_back(0x40);
  img.push_back(0x00);
  img[2] = static_cast<std::uint8_t>(img.size() - 2);
  const std::uint16_t crc2 = ruz::crc16(ruz::View(img).subspan(2));
  img[0] = crc2 & 0xFF;
  img[1] = crc2 >> 8;
  r = ruz::parseImage(img, false);
  EXPECT_EQ(r.error, ruz::ImageError::EntryShort);
  EXPECT_EQ(r.expected, 19);
}

TEST(RuzImage, IndexZeroEndsTheList) {
  const Bytes z = B({0});
  // The builder accepts an entry with index 0; the parser stops there without an error and never
  // reports the 0x41 behind it.
  const auto img = ruz::buildImage(1, 2, 3, {{0x40, 0, kV01}, {0, 0, z}, {0x41, 0, kV05}}, true);
  const auto r = ruz::parseImage(*img, true);
  ASSERT_EQ(r.error, ruz::ImageError::None);
  ASSERT_EQ(r.image.entries.size(), 1u);
  EXPECT_EQ(r.image.entries[0].index, 0x40);
}

TEST(RuzChunks, Parse) {
  ruz::Chunk c;
  // 0x83 is counter 3 with the last-chunk flag 0x80. The length 02 00 covers AA BB, and the
  // surplus CC is no error.
  const Bytes ok = B({0x83, 0x02, 0x00, 0xAA, 0xBB, 0xCC});
  ASSERT_EQ(ruz::parseChunk(ok, c), ruz::ChunkStatus::Ok);
  EXPECT_EQ(c.counter, 3);
  EXPECT_TRUE(c.last);
  EXPECT_EQ(c.length, 2u);
  EXPECT_EQ(ruz::parseChunk(B({}), c), ruz::ChunkStatus::Empty);
  EXPECT_EQ(ruz::parseChunk(B({0x00}), c), ruz::ChunkStatus::Empty);
  ASSERT_EQ(ruz::parseChunk(B({0x00, 0x08, 0x00, 1, 2, 3, 4, 5}), c), ruz::ChunkStatus::Short);
  EXPECT_EQ(c.present, 5);
  EXPECT_EQ(c.length, 8u);
  // What is present counts from behind the three header bytes: 2 - 3 = -1. A single byte or none
  // is Empty instead.
  ASSERT_EQ(ruz::parseChunk(B({0x00, 0x00}), c), ruz::ChunkStatus::Short);
  EXPECT_EQ(c.present, -1);
  ASSERT_EQ(ruz::parseChunk(B({0x80, 0x00, 0x00}), c), ruz::ChunkStatus::Ok);
  EXPECT_EQ(c.length, 0u);
  EXPECT_TRUE(c.last);
}

TEST(RuzChunks, Plan) {
  ruz::ChunkPlan p;
  // 33 = 4 * 8 + 1. An exact multiple ends in a full chunk, not an extra empty one, while 0 bytes
  // still take one empty chunk.
  ASSERT_EQ(ruz::planChunks(33, 8, p), ruz::PlanStatus::Ok);
  EXPECT_EQ(p.count, 5u);
  EXPECT_EQ(p.lastSize, 1u);
  ASSERT_EQ(ruz::planChunks(32, 8, p), ruz::PlanStatus::Ok);
  EXPECT_EQ(p.count, 4u);
  EXPECT_EQ(p.lastSize, 8u);
  ASSERT_EQ(ruz::planChunks(5, 8, p), ruz::PlanStatus::Ok);
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.lastSize, 5u);
  ASSERT_EQ(ruz::planChunks(0, 8, p), ruz::PlanStatus::Ok);
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.lastSize, 0u);
  EXPECT_EQ(ruz::planChunks(33, 0, p), ruz::PlanStatus::ZeroChunkSize);
  // Beside the flag 0x80, seven bits are left for the counter, 0 to 127; 1025 bytes would need a
  // 129th chunk.
  ASSERT_EQ(ruz::planChunks(128 * 8, 8, p), ruz::PlanStatus::Ok);
  EXPECT_EQ(p.count, 128u);
  EXPECT_EQ(ruz::planChunks(128 * 8 + 1, 8, p), ruz::PlanStatus::TooManyChunks);

  // 0A 00 is the length of the whole telegram, 10 bytes; the 02 00 behind the chunk byte 83 counts
  // the data alone.
  EXPECT_EQ(*ruz::chunkTelegram(1, 0x83, B({1, 2})), B({0x0A, 0x00, 0x02, 0x17, 0x01, 0x83, 0x02, 0x00, 0x01, 0x02}));
  EXPECT_TRUE(ruz::chunkTelegram(1, 0, Bytes(ruz::kMaxChunkData)));
  EXPECT_FALSE(ruz::chunkTelegram(1, 0, Bytes(ruz::kMaxChunkData + 1)));
}

}  // namespace
