// Bit-level access to the items of a simulated device's parameter values (plain C++, no Python).
//
// A parameter value is a byte string; bit positions count from 0 at the most significant bit of its
// first byte. An item of a record or array is given by its offset (`offset`: the position of its
// least significant bit, counted from the least significant end of the variable) and its length
// (`bits`), both relative to the variable's declared bit length (`varBits`), not to the length of
// the stored bytes. The item therefore occupies positions [varBits - offset - bits, varBits - offset).
//
// Clipping, decided once for every operation here:
//  - positions above the variable (below 0) do not exist: they read as zeros and writes to them are
//    dropped (an item that reaches above its variable keeps only its low bits);
//  - positions past the end of a buffer are never touched: an operation that would read or write
//    them throws RangeError and changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace wire::simbits {

using Bytes = std::vector<std::uint8_t>;

// An item's bits lie (partly) past the end of the buffer that should hold them.
struct RangeError : std::out_of_range {
  using std::out_of_range::out_of_range;
};

struct Item {
  std::int64_t offset;  // least significant bit, counted from the variable's least significant end
  std::int64_t bits;    // length in bits (>= 0)
};

// Element `sub` (1 = the most significant) of an array of `count` elements of `bits` each: offset
// (count - sub) * bits. Returns false when the element lies beyond the last one (negative offset).
// Throws std::overflow_error when the offset does not fit, std::invalid_argument for bits < 0.
bool array_item(std::int64_t count, std::int64_t sub, std::int64_t bits, Item& out);

// The item's bits, right-aligned and zero-extended in ceil(bits / 8) bytes, most significant byte
// first. Throws RangeError when the item ends past the end of `value`.
Bytes extract(std::span<const std::uint8_t> value, std::int64_t varBits, Item item);

// Replaces the item's bits in `record` with the `item.bits` least significant bits of `itemValue`
// (an item value as `extract` returns it). Throws RangeError, leaving `record` unchanged, when the
// item ends past the end of `record` or `itemValue` holds fewer bits than the item.
void merge_value(Bytes& record, std::int64_t varBits, Item item, std::span<const std::uint8_t> itemValue);

// Copies the item's bits from `source` (a whole value of the same variable) into the same positions
// of `record`. Throws RangeError, leaving `record` unchanged, when the item ends past the end of
// either buffer.
void merge_from(Bytes& record, std::int64_t varBits, Item item, std::span<const std::uint8_t> source);

}  // namespace wire::simbits
