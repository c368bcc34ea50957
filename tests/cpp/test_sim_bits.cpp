// Sub-index extraction and merge of simulated device values.
#include <gtest/gtest.h>

#include <random>

#include "wire/sim_bits.hpp"

namespace sb = wire::simbits;
using Bytes = sb::Bytes;

namespace {

// The item is given as offset, then length in bits. The name appears in failure messages, because
// the generated test names carry just the row number.
struct ExtractCase {
  const char* name;
  Bytes value;
  // Declared length of the variable in bits. It fixes where offset 0 lies, even if the stored
  // value is longer.
  std::int64_t varBits;
  sb::Item item;
  Bytes expected;
};

class Extract : public ::testing::TestWithParam<ExtractCase> {};

// The result is right-aligned in as few bytes as the item needs. For 12 bits at offset 2 of ABCD,
// shifting right by 2 gives 2AF3, and the low 12 bits are 0A F3.
TEST_P(Extract, Geometry) {
  const ExtractCase& c = GetParam();
  EXPECT_EQ(sb::extract(c.value, c.varBits, c.item), c.expected) << c.name;
}

// offsets count from the least significant end, positions from the most significant bit
INSTANTIATE_TEST_SUITE_P(
    Table, Extract,
    ::testing::Values(
        ExtractCase{"3-bit item at offset 4 of a 16-bit record", {0x00, 0x50}, 16, {4, 3}, {0x05}},
        ExtractCase{"neighbouring bits stay out", {0xFF, 0xFF}, 16, {4, 3}, {0x07}},
        ExtractCase{"array element 1 is the most significant", {0xAB, 0xCD}, 16, {12, 4}, {0x0A}},
        ExtractCase{"array element 2", {0xAB, 0xCD}, 16, {8, 4}, {0x0B}},
        ExtractCase{"array element 4 ends at the last bit", {0xAB, 0xCD}, 16, {0, 4}, {0x0D}},
        ExtractCase{"whole bytes unchanged", {0x11, 0x22, 0x33, 0x44}, 32, {8, 16}, {0x22, 0x33}},
        ExtractCase{"1-bit item set", {0x00, 0x80}, 16, {7, 1}, {0x01}},
        ExtractCase{"1-bit item clear", {0xFF, 0x7F}, 16, {7, 1}, {0x00}},
        ExtractCase{"12-bit item across bytes", {0xAB, 0xCD}, 16, {2, 12}, {0x0A, 0xF3}},
        ExtractCase{"signed item is not sign-extended", {0xF0}, 8, {4, 4}, {0x0F}},
        ExtractCase{"item above the variable reads zeros there", {0xF0, 0x00}, 16, {12, 6}, {0x0F}},
        ExtractCase{"whole-byte item above the variable", {0xAB, 0xCD}, 16, {8, 16}, {0x00, 0xAB}},
        ExtractCase{"declared length, not stored length, places the item", {0xAB, 0xCD}, 12, {0, 4}, {0x0C}},
        ExtractCase{"longer stored value: bits past the declared end unused", {0xAB, 0xCD, 0xEF}, 16, {0, 8},
                    {0xCD}},
        ExtractCase{"empty item", {0xAB}, 8, {0, 0}, {}},
        ExtractCase{"9-bit item", {0x01, 0xFF}, 16, {0, 9}, {0x01, 0xFF}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ExtractErrors, PastTheEndOfTheValue) {
  const Bytes two{0xAB, 0xCD};
  // In a 32-bit variable the last 8 bits are in the fourth byte, and the value has two.
  EXPECT_THROW(sb::extract(two, 32, {0, 8}), sb::RangeError);
  // An offset of -1 would end the item one bit behind the variable.
  EXPECT_THROW(sb::extract(two, 16, {-1, 8}), sb::RangeError);
  EXPECT_THROW(sb::extract({}, 8, {0, 1}), sb::RangeError);
  EXPECT_THROW(sb::extract(two, 16, {0, -1}), std::invalid_argument);
  // The position is computed from varBits minus offset, which does not fit 64 bits here; it has to
  // throw, since signed overflow is undefined in C++.
  EXPECT_THROW(sb::extract(two, INT64_MIN, {INT64_MAX, 8}), std::overflow_error);
}

TEST(ArrayItem, OffsetsAndLimits) {
  sb::Item it{};
  ASSERT_TRUE(sb::array_item(4, 1, 4, it));
  // Element 1 lies highest: (4 - 1) * 4 = 12, and element 4 ends at offset 0.
  EXPECT_EQ(it.offset, 12);
  ASSERT_TRUE(sb::array_item(4, 4, 4, it));
  EXPECT_EQ(it.offset, 0);
  EXPECT_FALSE(sb::array_item(3, 4, 8, it));  // beyond the last element
  EXPECT_THROW(sb::array_item(INT64_MAX, -2, 8, it), std::overflow_error);
  EXPECT_THROW(sb::array_item(4, 1, -1, it), std::invalid_argument);
}

TEST(Merge, ItemValueReplacesOnlyItsBits) {
  Bytes rec{0xFF, 0xFF};
  sb::merge_value(rec, 16, {4, 3}, Bytes{0x05});  // 101 at bits 6..4
  // Bit 5 is the zero in 101, so FF turns into DF: a merge has to clear bits as well as set them.
  EXPECT_EQ(rec, (Bytes{0xFF, 0xDF}));
  Bytes zero{0x00, 0x00};
  sb::merge_value(zero, 16, {4, 3}, Bytes{0xFD});  // only the 3 low bits count
  EXPECT_EQ(zero, (Bytes{0x00, 0x50}));
}

TEST(Merge, ArrayElements) {
  Bytes rec{0x00, 0x00};
  for (std::int64_t s = 1; s <= 4; ++s) {
    sb::Item it{};
    ASSERT_TRUE(sb::array_item(4, s, 4, it));
    // The values 0A to 0D land at offsets 12, 8, 4 and 0, and each merge must leave the earlier
    // nibbles alone.
    sb::merge_value(rec, 16, it, Bytes{static_cast<std::uint8_t>(0x0A + s - 1)});
  }
  EXPECT_EQ(rec, (Bytes{0xAB, 0xCD}));
}

TEST(Merge, HighBitsAboveTheVariableAreDropped) {
  Bytes rec{0x00, 0x00};
  // The item covers bits 12 to 17, but the variable ends at bit 15, so four of the six ones are
  // written.
  sb::merge_value(rec, 16, {12, 6}, Bytes{0x3F});
  EXPECT_EQ(rec, (Bytes{0xF0, 0x00}));
  Bytes whole{0x00, 0x00};
  sb::merge_value(whole, 16, {20, 4}, Bytes{0x0F});  // entirely above: nothing written
  EXPECT_EQ(whole, (Bytes{0x00, 0x00}));
}

TEST(Merge, FromAWholeValue) {
  Bytes rec{0x12, 0x34};
  // The source is read at the same position as the target: bits 11 to 4 of ABCD are BC, which
  // replace 23 in 1234.
  sb::merge_from(rec, 16, {4, 8}, Bytes{0xAB, 0xCD});
  EXPECT_EQ(rec, (Bytes{0x1B, 0xC4}));
}

TEST(Merge, RangeErrorsChangeNothing) {
  Bytes rec{0x12, 0x34};
  EXPECT_THROW(sb::merge_value(rec, 24, {0, 8}, Bytes{0xFF}), sb::RangeError);
  // Nine bits need two bytes of item value, and one is given.
  EXPECT_THROW(sb::merge_value(rec, 16, {0, 9}, Bytes{0xFF}), sb::RangeError);
  EXPECT_THROW(sb::merge_from(rec, 16, {0, 8}, Bytes{0xFF}), sb::RangeError);
  // Here the source is long enough for 24 bits and the record is not, so both lengths have to be
  // checked.
  EXPECT_THROW(sb::merge_from(rec, 24, {0, 8}, Bytes{0xFF, 0xFF, 0xFF}), sb::RangeError);
  // One comparison serves the four failed calls, so the range checks must come before the first
  // write.
  EXPECT_EQ(rec, (Bytes{0x12, 0x34}));
}

// Whatever the geometry, an item merged into a record reads back as that item, and every other
// bit of the record keeps its value.
TEST(Merge, MergeThenExtractReturnsTheItem) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    const std::int64_t bytes = 1 + static_cast<std::int64_t>(rng() % 12);
    // Up to 7 bits at the end of the last byte may be undeclared. At least 1 bit remains, so the
    // bounds below cannot be zero.
    const std::int64_t varBits = bytes * 8 - static_cast<std::int64_t>(rng() % 8);
    const std::int64_t bits = static_cast<std::int64_t>(rng() % (varBits + 1));
    const std::int64_t offset = static_cast<std::int64_t>(rng() % (varBits - bits + 1));
    Bytes rec(static_cast<std::size_t>(bytes)), item(static_cast<std::size_t>((bits + 7) / 8));
    for (auto& b : rec) b = static_cast<std::uint8_t>(rng());
    for (auto& b : item) b = static_cast<std::uint8_t>(rng());
    // Extract returns zeros above the item, so the random item must have them too: for 11 bits the
    // mask is 0xFF >> 5 = 07. Whole-byte lengths need no mask, and for 0 bits item[0] does not
    // exist.
    if (bits % 8) item[0] &= static_cast<std::uint8_t>(0xFF >> (8 - bits % 8));
    const Bytes before = rec;
    sb::merge_value(rec, varBits, {offset, bits}, item);
    ASSERT_EQ(sb::extract(rec, varBits, {offset, bits}), item)
        << "varBits " << varBits << " offset " << offset << " bits " << bits;
    // Offsets count from the low end, while p counts from the first bit: 16 declared bits with 3
    // bits at offset 4 give positions 9 to 11.
    const std::int64_t start = varBits - offset - bits, end = varBits - offset;
    // Running to bytes * 8 also covers the undeclared bits behind varBits.
    for (std::int64_t p = 0; p < bytes * 8; ++p) {
      if (p >= start && p < end) continue;
      const auto bit = [p](const Bytes& v) { return (v[static_cast<std::size_t>(p / 8)] >> (7 - p % 8)) & 1; };
      ASSERT_EQ(bit(rec), bit(before)) << "bit " << p << " changed";
    }
  }
}

}  // namespace
