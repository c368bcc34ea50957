/*
 * Computes a checksum, an index list and two number codings, each in an independent function
 * without changing state. The checksum works from tables built at compile time; the other
 * functions reject unusable input by throwing before they produce a result.
 */
#include "wire/sim_codes.hpp"

#include <array>
#include <cfenv>
#include <cmath>

namespace wire::simcodes {
namespace {

// Slicing by 4: four table lookups per four bytes.
struct CrcTables {
  // t[0][i] is the remainder of byte i alone, and t[s][i] that of byte i followed by s zero bytes.
  // The second pass needs t[0] complete, because it looks up arbitrary entries of it.
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  constexpr CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr CrcTables kCrc;

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
  const auto& t = kCrc.t;
  // Undoes the final inversion of an earlier result, so a buffer can be fed in pieces, in order,
  // with the same outcome.
  std::uint32_t c = ~crc;
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    c ^= static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
         static_cast<std::uint32_t>(data[i + 2]) << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24;
    // The first of the four bytes sits lowest in c and has three more behind it, hence t[3]; the
    // last one uses t[0].
    c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^ t[0][c >> 24];
  }
  for (; i < data.size(); ++i) c = (c >> 8) ^ t[0][(c ^ data[i]) & 0xFF];
  return ~c;
}

std::vector<std::uint8_t> index_list(std::span<const std::pair<std::int64_t, std::int64_t>> pairs) {
  // All pairs are checked before the first byte is written. The pair (0x12, 3) encodes as 00 12
  // 03, and an empty list gives just the two closing zeros.
  for (const auto& [index, sub] : pairs)
    if (index < 0 || index > 0xFFFF || sub < 0 || sub > 0xFF)
      throw std::out_of_range("data storage index or sub-index out of range");
  std::vector<std::uint8_t> out;
  out.reserve(pairs.size() * 3 + 2);
  for (const auto& [index, sub] : pairs) {
    out.push_back(static_cast<std::uint8_t>(index >> 8));
    out.push_back(static_cast<std::uint8_t>(index & 0xFF));
    out.push_back(static_cast<std::uint8_t>(sub));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::uint8_t cycle_time(double ms) {
  if (!std::isfinite(ms)) throw std::invalid_argument("cycle time is not a finite number");
  // the same divisions as the decimal coding rules, so float results match them exactly
  const double m[3] = {ms / 0.1, (ms - 6.4) / 0.4, (ms - 32) / 1.6};
  for (int base = 0; base < 3; ++base) {
    // nearbyint rounds ties to even in the default rounding mode
    double r = std::nearbyint(m[base]);
    // For 20 ms, base 0 gives 200 and is passed over, and base 1 gives 34, so the byte is 0x62.
    // Base 2 is accepted whatever its multiplier, so the loop always returns.
    if (r <= 63 || base == 2) {
      if (r > 63) r = 63;
      if (r < 0) r = 0;
      return static_cast<std::uint8_t>(base << 6 | static_cast<int>(r));
    }
  }
  return 0;  // not reached
}

std::int64_t revision_id(double revision) {
  if (!std::isfinite(revision)) throw std::invalid_argument("revision is not a finite number");
  const double t = std::trunc(revision * 10);
  // Below this limit there are at most 15 digits of 4 bits each, so neither out nor place
  // overflows.
  if (std::fabs(t) >= 1e15) throw std::overflow_error("revision too large");
  std::int64_t v = static_cast<std::int64_t>(t);
  const bool neg = v < 0;
  if (neg) v = -v;
  std::int64_t out = 0, place = 1;
  // Moves each decimal digit to its hexadecimal place, lowest first: 12.3 becomes 123 and then
  // 0x123. The sign is put back afterwards.
  for (; v; v /= 10, place *= 16) out += (v % 10) * place;
  return neg ? -out : out;
}

}  // namespace wire::simcodes
