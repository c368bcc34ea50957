// Direct parameter page 1 of an IO-Link device (ISDU index 0): decoding of the page and of its
// single bytes, and the coding of process data lengths. Plain C++, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace wire::page1 {

// Byte offsets within the page.
inline constexpr std::size_t kMasterCommand = 0;
inline constexpr std::size_t kMasterCycleTime = 1;
inline constexpr std::size_t kMinCycleTime = 2;
inline constexpr std::size_t kMseqCapability = 3;
inline constexpr std::size_t kRevisionId = 4;
inline constexpr std::size_t kProcessDataIn = 5;
inline constexpr std::size_t kProcessDataOut = 6;
inline constexpr std::size_t kVendorId = 7;  // 2 bytes, most significant first
inline constexpr std::size_t kDeviceId = 9;  // 3 bytes, most significant first
inline constexpr std::size_t kPageSize = 16;
// A page must reach the process data output length; the identifiers are taken from the bytes
// that exist.
inline constexpr std::size_t kMinPageSize = kProcessDataOut + 1;

// Longest process data the length byte can describe: 32 octets.
inline constexpr unsigned kMaxPdBits = 256;

enum class PdUnit : std::uint8_t { None, Bits, Octets };

struct PdLength {
  PdUnit unit = PdUnit::None;
  unsigned count = 0;       // bits (Bits) or octets (Octets); 0 for None
  unsigned byteLength = 0;  // octets the process data occupies
  unsigned bitLength = 0;
  bool sio = false;         // the device supports SIO mode (meaningful for PD in)
  bool operator==(const PdLength&) const = default;
};

// Bit 7: length in octets (else bits); bit 6: SIO; bit 5: unused; bits 0-4: length.
PdLength decodePdLength(std::uint8_t b) noexcept;
// The length byte for `bits` bits of process data (0: none). Up to 16 bits the length is given in
// bits, above in whole octets. nullopt beyond kMaxPdBits, which the byte cannot describe.
std::optional<std::uint8_t> encodePdLength(unsigned bits, bool sio = false) noexcept;
// "4 octets", "10 bits" or "none".
std::string pdTypeText(const PdLength& pd);

// Cycle time byte: bits 6-7 time base, bits 0-5 multiplier. The time in tenths of a millisecond
// (exact in every time base); nullopt for the reserved time base 3. The byte 0 (no cycle time
// given) yields 0.
std::optional<unsigned> cycleTimeTenths(std::uint8_t b) noexcept;
// "none" for 0, "invalid (<byte>)" for the reserved time base, else "<ms>.<tenth>ms".
std::string cycleTimeText(std::uint8_t b);
// The time text of a time in tenths of a millisecond: "6.8ms".
std::string tenthsText(unsigned tenths);

// Revision byte: major in bits 4-7, minor in bits 0-3, as "1.1".
std::string revisionText(std::uint8_t b);

struct Page1 {
  std::uint8_t masterCommand = 0;
  std::uint8_t masterCycleTime = 0;
  std::uint8_t minCycleTime = 0;
  std::uint8_t mseqCapability = 0;
  std::uint8_t revisionId = 0;
  PdLength pdIn;
  PdLength pdOut;  // its SIO bit carries no meaning
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
};

// Decodes a page of at least kMinPageSize bytes (nullopt for a shorter one). Bytes beyond the
// page are ignored; a page cut short within the identifiers yields them from the bytes present
// (none present: 0).
std::optional<Page1> decode(std::span<const std::uint8_t> page) noexcept;

// Unsigned big-endian value of the bytes of `page` in [offset, offset + size) that exist
// (size at most 4).
std::uint32_t bigEndian(std::span<const std::uint8_t> page, std::size_t offset, std::size_t size) noexcept;

}  // namespace wire::page1
