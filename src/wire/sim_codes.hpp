// Codes a simulated device computes for its parameter memory (plain C++, no Python): the data
// storage checksum and index list, and the coding of page-1 items.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace wire::simcodes {

// CRC-32 (ISO-HDLC: reflected polynomial 0x04C11DB7, start and final value 0xFFFFFFFF), the one
// zlib's crc32 computes; `crc` continues an earlier result (0 to start).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// Data storage index list: per (index, sub-index) pair the index as 16 bits big-endian and the
// sub-index as one byte, then two zero bytes. Throws std::out_of_range for an index outside
// 0..65535 or a sub-index outside 0..255 (nothing is encoded then).
std::vector<std::uint8_t> index_list(std::span<const std::pair<std::int64_t, std::int64_t>> pairs);

// IO-Link cycle time byte of a time in ms: time base in bits 7-6, multiplier in bits 5-0; the
// bases 0 (0.1 ms steps), 1 (6.4 ms + 0.4 ms steps) and 2 (32 ms + 1.6 ms steps) are tried in this
// order and the first whose multiplier (rounded to nearest, ties to even) is at most 63 is taken.
// Times beyond base 2 (above 132.8 ms) are clipped to its longest time (0xBF), negative
// multipliers to 0. Throws std::invalid_argument for a time that is not finite.
std::uint8_t cycle_time(double ms);

// RevisionID byte of a revision number: revision x 10, truncated, its decimal digits read as
// hexadecimal digits (1.1 -> 0x11, 1.0 -> 0x10). Throws std::invalid_argument for a revision
// that is not finite, std::overflow_error when the result does not fit 64 bits.
std::int64_t revision_id(double revision);

}  // namespace wire::simcodes
