/*
 * Reads and replaces bit fields at arbitrary bit positions in byte buffers. The public operations
 * turn an item into a start and end position with window and check the end against the buffers
 * before they touch a byte. Reading goes through byte_at, which supplies zeros outside the buffer;
 * writing goes through clipped_copy, which drops what lies above position 0, and then copy_bits.
 * Position arithmetic that could leave 64 bits throws instead of wrapping.
 */
#include "wire/sim_bits.hpp"

#include <algorithm>

namespace wire::simbits {
namespace {

std::int64_t sub_checked(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw std::overflow_error("bit position out of range");
  return r;
}

std::int64_t bit_size(std::span<const std::uint8_t> s) {
  if (s.size() > static_cast<std::size_t>(INT64_MAX / 8)) throw std::overflow_error("buffer too large");
  return static_cast<std::int64_t>(s.size()) * 8;
}

// [start, end) of the item; bits >= 0.
struct Window {
  std::int64_t start, end;
};

// With varBits 16, offset 4 and 3 bits the result is [9, 12). The start, and even the end, may be
// negative when the item reaches above the variable.
Window window(std::int64_t varBits, Item item) {
  if (item.bits < 0) throw std::invalid_argument("negative item bit length");
  const std::int64_t end = sub_checked(varBits, item.offset);
  return {sub_checked(end, item.bits), end};
}

// Rounds towards minus infinity, where plain division rounds towards zero: -1 and -8 give -1, -9
// gives -2. That keeps the shift in byte_at within 0..7 for negative positions too.
std::int64_t floor_div8(std::int64_t p) { return p >= 0 ? p / 8 : -((-p + 7) / 8); }

// The 8 bits starting at position `pos`; positions outside the buffer read as zeros.
std::uint8_t byte_at(std::span<const std::uint8_t> v, std::int64_t pos) {
  const std::int64_t q = floor_div8(pos);
  const int s = static_cast<int>(pos - q * 8);
  const auto n = static_cast<std::int64_t>(v.size());
  const unsigned b0 = (q >= 0 && q < n) ? v[static_cast<std::size_t>(q)] : 0u;
  if (s == 0) return static_cast<std::uint8_t>(b0);
  // Each neighbour is tested on its own, so a window across the buffer's edge mixes real bits with
  // zeros: position -3 gives the first byte shifted right by 3.
  const unsigned b1 = (q + 1 >= 0 && q + 1 < n) ? v[static_cast<std::size_t>(q + 1)] : 0u;
  return static_cast<std::uint8_t>((b0 << s) | (b1 >> (8 - s)));
}

// Copies `count` bits from src[spos...] to dst[dpos...]; every position is inside its buffer.
void copy_bits(std::span<std::uint8_t> dst, std::int64_t dpos, std::span<const std::uint8_t> src,
               std::int64_t spos, std::int64_t count) {
  while (count > 0) {
    const int doff = static_cast<int>(dpos % 8);
    // A chunk ends at the next destination byte boundary, so each pass changes one byte. Copying 5
    // bits to position 6 takes 2 bits under mask 0x03, then 3 bits under mask 0xE0.
    const int chunk = static_cast<int>(std::min<std::int64_t>(count, 8 - doff));
    // the chunk's bits, at the top of a byte
    const unsigned bits = byte_at(src, spos) & (0xFFu << (8 - chunk)) & 0xFFu;
    const unsigned mask = ((0xFFu << (8 - chunk)) & 0xFFu) >> doff;
    std::uint8_t& d = dst[static_cast<std::size_t>(dpos / 8)];
    d = static_cast<std::uint8_t>((d & ~mask) | ((bits >> doff) & mask));
    dpos += chunk;
    spos += chunk;
    count -= chunk;
  }
}

// Drops the part of a copy that falls above position 0 of the destination.
void clipped_copy(std::span<std::uint8_t> dst, std::int64_t dpos, std::span<const std::uint8_t> src,
                  std::int64_t spos, std::int64_t count) {
  if (dpos < 0) {
    const std::int64_t skip = -dpos;
    if (skip >= count) return;
    dpos = 0;
    // The source moves on by the same amount, so the low bits keep their places: 8 bits aimed at
    // -3 become the last 5, written at 0.
    spos += skip;
    count -= skip;
  }
  copy_bits(dst, dpos, src, spos, count);
}

}  // namespace

bool array_item(std::int64_t count, std::int64_t sub, std::int64_t bits, Item& out) {
  if (bits < 0) throw std::invalid_argument("negative element bit length");
  std::int64_t k, o;
  if (__builtin_sub_overflow(count, sub, &k) || __builtin_mul_overflow(k, bits, &o))
    throw std::overflow_error("array element offset out of range");
  // For 4 elements of 8 bits, sub 1 gives offset 24 and sub 5 gives -8, which is refused with out
  // untouched.
  if (o < 0) return false;
  out = {o, bits};
  return true;
}

Bytes extract(std::span<const std::uint8_t> value, std::int64_t varBits, Item item) {
  const Window w = window(varBits, item);
  if (w.end > bit_size(value)) throw RangeError("item ends past the end of the value");
  // Rounds up to whole bytes without adding to bits first, which could overflow for huge lengths.
  const std::int64_t n = (item.bits / 8 + (item.bits % 8 != 0)) * 8;
  const std::int64_t first = w.end - n;  // cannot overflow: w.end - item.bits did not, n < bits + 8
  Bytes out(static_cast<std::size_t>(n / 8));
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = byte_at(value, first + 8 * static_cast<std::int64_t>(j));
  // Clears the neighbouring bits read in front of the item. For AB CD with varBits 16, offset 2
  // and 3 bits, the byte read at position 6 is F3, and mask 07 leaves 3. An item of 0 bits skips
  // this, as out is empty.
  if (n > item.bits) out[0] &= static_cast<std::uint8_t>(0xFFu >> (n - item.bits));
  return out;
}

void merge_value(Bytes& record, std::int64_t varBits, Item item, std::span<const std::uint8_t> itemValue) {
  const Window w = window(varBits, item);
  if (w.end > bit_size(record)) throw RangeError("item ends past the end of the record");
  const std::int64_t have = bit_size(itemValue);
  if (have < item.bits) throw RangeError("item value is shorter than the item");
  // Starts at the item's lowest bits: for a 12-bit item in two bytes, the copy begins at source
  // bit 4.
  clipped_copy(record, w.start, itemValue, have - item.bits, item.bits);
}

void merge_from(Bytes& record, std::int64_t varBits, Item item, std::span<const std::uint8_t> source) {
  const Window w = window(varBits, item);
  if (w.end > bit_size(record) || w.end > bit_size(source))
    throw RangeError("item ends past the end of the record");
  clipped_copy(record, w.start, source, w.start, item.bits);
}

}  // namespace wire::simbits
