// Data storage checksum and index list, page-1 cycle time and revision codes.
#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

#include "wire/sim_codes.hpp"
#include "test_bytes.hpp"

namespace sc = wire::simcodes;

namespace {

TEST(Crc32, KnownValues) {
  // The usual check value of the standard CRC-32.
  EXPECT_EQ(sc::crc32(text("123456789")), 0xCBF43926u);
  EXPECT_EQ(sc::crc32(std::vector<std::uint8_t>{1, 2, 3, 4}), 0xB63CFBCDu);
  EXPECT_EQ(sc::crc32({}), 0u);
}

TEST(Crc32, ContinuesAcrossPieces) {
  const auto all = text("The quick brown fox jumps over the lazy dog");
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    const std::span<const std::uint8_t> s(all);
    // The second argument is the checksum so far, which lets a value be processed in pieces. The
    // cuts at both ends make one piece empty.
    EXPECT_EQ(sc::crc32(s.subspan(cut), sc::crc32(s.first(cut))), sc::crc32(all)) << cut;
  }
}

TEST(IndexList, Layout) {
  const std::pair<std::int64_t, std::int64_t> two[] = {{0x40, 0}, {0x41, 2}};
  // Each pair takes three bytes, the index high byte first and then the sub-index; two zero bytes
  // close the list.
  EXPECT_EQ(sc::index_list(two), (std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0x00, 0x41, 0x02, 0x00, 0x00}));
  EXPECT_EQ(sc::index_list({}), (std::vector<std::uint8_t>{0x00, 0x00}));
  const std::pair<std::int64_t, std::int64_t> edge[] = {{0xFFFF, 0xFF}};
  EXPECT_EQ(sc::index_list(edge), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0x00}));
}

TEST(IndexList, OutOfRangeRefused) {
  // Each pair puts one number just outside its range, 0 to 0xFFFF for the index and 0 to 0xFF for
  // the sub-index.
  for (auto p : {std::pair<std::int64_t, std::int64_t>{0x10000, 0}, {-1, 0}, {1, 256}, {1, -1}}) {
    const std::pair<std::int64_t, std::int64_t> one[] = {p};
    EXPECT_THROW(sc::index_list(one), std::out_of_range);
  }
}

TEST(CycleTime, Table) {
  // The code counts 0.1 ms steps below 6.4 ms, then 0.4 ms steps from 0x40: 10 ms is 9 steps above
  // 6.4, or 0x49. From 0x80 the steps are 1.6 ms above 32 ms, so 40 ms gives 0x85.
  const struct {
    double ms;
    int code;
  } cases[] = {
      {2.4, 0x18}, {2.3, 0x17}, {6.4, 0x40}, {10, 0x49}, {40, 0x85}, {6.3, 0x3F},
      {0.05, 0x00},  // 0.5 rounds to the even 0
      {0.25, 0x02},  // 2.5 rounds to the even 2
      {132.8, 0xBF}, {133.6, 0xBF},
      {500, 0xBF},   // beyond the longest time: clipped
      {-3, 0x00},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::cycle_time(c.ms), c.code) << c.ms;
  EXPECT_THROW(sc::cycle_time(NAN), std::invalid_argument);
  EXPECT_THROW(sc::cycle_time(INFINITY), std::invalid_argument);
}

TEST(RevisionId, DecimalDigitsAsHex) {
  EXPECT_EQ(sc::revision_id(1.1), 0x11);
  EXPECT_EQ(sc::revision_id(1.0), 0x10);
  // The second decimal is cut off, not rounded, or this would be 0x26.
  EXPECT_EQ(sc::revision_id(2.59), 0x25);
  EXPECT_EQ(sc::revision_id(0.0), 0);
  EXPECT_THROW(sc::revision_id(NAN), std::invalid_argument);
  EXPECT_THROW(sc::revision_id(1e20), std::overflow_error);
}

}  // namespace
