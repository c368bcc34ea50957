// Reads arbitrary bytes as an item geometry, a stored value and an item value, and checks what
// must hold for any input: no access outside the buffers, refusals that change nothing, and a
// merged item that reads back as itself with every other bit kept.
#include "wire/sim_bits.hpp"
#include "wire/sim_codes.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace sb = wire::simbits;
namespace sc = wire::simcodes;

namespace {

std::int64_t take(std::span<const std::uint8_t>& in, int bytes) {
  std::int64_t v = 0;
  for (int i = 0; i < bytes && !in.empty(); ++i) {
    v = v << 8 | in.front();
    in = in.subspan(1);
  }
  return v;
}

int bit(const sb::Bytes& v, std::int64_t p) { return (v[static_cast<std::size_t>(p / 8)] >> (7 - p % 8)) & 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  // signed geometry of modest range, so that both clipping sides and overflow checks are reached
  const std::int64_t varBits = static_cast<std::int16_t>(take(in, 2));
  const std::int64_t offset = static_cast<std::int16_t>(take(in, 2));
  const std::int64_t bits = static_cast<std::int16_t>(take(in, 2));
  const std::size_t split = in.empty() ? 0 : in.front() % (in.size());
  const sb::Bytes value(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(split));
  const sb::Bytes itemValue(in.begin() + static_cast<std::ptrdiff_t>(split), in.end());
  const sb::Item item{offset, bits};

  try {
    const sb::Bytes out = sb::extract(value, varBits, item);
    require(bits >= 0 && static_cast<std::int64_t>(out.size()) == (bits + 7) / 8);
    if (bits % 8 && !out.empty()) require((out[0] >> (bits % 8)) == 0);  // zero-extended
  } catch (const sb::RangeError&) {
    require(varBits - offset > static_cast<std::int64_t>(value.size()) * 8);
  } catch (const std::invalid_argument&) {
    require(bits < 0);
  }

  sb::Bytes record = value;
  try {
    sb::merge_value(record, varBits, item, itemValue);
    // what lies inside the record reads back; everything else is untouched
    const std::int64_t start = varBits - offset - bits, end = varBits - offset;
    for (std::int64_t p = 0; p < static_cast<std::int64_t>(record.size()) * 8; ++p)
      if (p < start || p >= end) require(bit(record, p) == bit(value, p));
    if (start >= 0) {
      sb::Bytes expect = sb::extract(itemValue, static_cast<std::int64_t>(itemValue.size()) * 8, {0, bits});
      require(sb::extract(record, varBits, item) == expect);
    }
  } catch (const sb::RangeError&) {
    require(record == value);
  } catch (const std::invalid_argument&) {
    require(bits < 0 && record == value);
  }

  record = value;
  try {
    sb::merge_from(record, varBits, item, itemValue);
  } catch (const sb::RangeError&) {
    require(record == value);
  } catch (const std::invalid_argument&) {
    require(record == value);
  }

  sb::Item element{};
  try {
    if (sb::array_item(varBits, offset, bits, element)) require(element.offset >= 0 && element.bits == bits);
  } catch (const std::invalid_argument&) {
    require(bits < 0);
  }

  require(sc::crc32(itemValue, sc::crc32(value)) == sc::crc32(std::span<const std::uint8_t>(data + size - in.size(), in.size())));
  double ms;
  static_assert(sizeof ms == 8);
  if (size >= 8) {
    std::memcpy(&ms, data, 8);
    try {
      const std::uint8_t code = sc::cycle_time(ms);
      require((code >> 6) <= 2);
    } catch (const std::invalid_argument&) {
      require(!(ms == ms) || ms - ms != 0);  // NaN or infinite
    }
  }
  return 0;
}
