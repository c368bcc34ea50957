/*
 * Takes the page apart with masks and shifts in functions that share no state. decode checks the
 * length once, reads the single bytes at fixed offsets, and leaves the lengths to decodePdLength
 * and the identifiers to bigEndian. Times stay whole tenths until tenthsText formats them, so
 * nothing is rounded.
 */
#include "wire/page1.hpp"

#include <algorithm>

namespace wire::page1 {

// The octet form stores the length less one: 0x83 is 4 octets, 32 bits. The bit form stores it as
// is: 0x0A is 10 bits in 2 bytes.
PdLength decodePdLength(std::uint8_t b) noexcept {
  PdLength pd;
  const unsigned len = b & 0x1Fu;
  pd.sio = (b & 0x40u) != 0;
  if (b & 0x80u) {
    pd.unit = PdUnit::Octets;
    pd.count = len + 1;
    pd.byteLength = len + 1;
    pd.bitLength = (len + 1) * 8;
  } else if (len > 0) {
    // 17 to 31 bits are not valid IO-Link codings, but they decode the same way.
    pd.unit = PdUnit::Bits;
    pd.count = len;
    pd.byteLength = (len + 7) / 8;
    pd.bitLength = len;
  }
  return pd;
}

std::optional<std::uint8_t> encodePdLength(unsigned bits, bool sio) noexcept {
  if (bits == 0) return 0;  // no process data: no SIO flag either
  if (bits > kMaxPdBits) return std::nullopt;
  // Above 16 bits the length is rounded up to octets, so 17 bits become 0x82, which decodes as 24
  // bits.
  unsigned b = bits <= 16 ? bits : 0x80u + (bits + 7) / 8 - 1;
  if (sio) b += 0x40u;
  return static_cast<std::uint8_t>(b);
}

std::string pdTypeText(const PdLength& pd) {
  switch (pd.unit) {
    case PdUnit::Octets:
      return std::to_string(pd.count) + " octets";
    case PdUnit::Bits:
      return std::to_string(pd.count) + " bits";
    case PdUnit::None:
      break;
  }
  return "none";
}

std::optional<unsigned> cycleTimeTenths(std::uint8_t b) noexcept {
  const unsigned m = b & 0x3Fu;
  switch (b >> 6) {
    case 0:
      return m;            // m x 0.1 ms
    case 1:
      return 64 + 4 * m;   // 6.4 ms + m x 0.4 ms
    case 2:
      return 320 + 16 * m;  // 32 ms + m x 1.6 ms
    default:
      return std::nullopt;  // reserved
  }
}

std::string tenthsText(unsigned tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "ms";
}

std::string cycleTimeText(std::uint8_t b) {
  // Must come before the decoding, which would turn 0 into "0.0ms".
  if (b == 0) return "none";
  const std::optional<unsigned> t = cycleTimeTenths(b);
  if (!t) return "invalid (" + std::to_string(b) + ")";
  return tenthsText(*t);
}

std::string revisionText(std::uint8_t b) { return std::to_string(b >> 4) + "." + std::to_string(b & 0x0Fu); }

std::uint32_t bigEndian(std::span<const std::uint8_t> page, std::size_t offset, std::size_t size) noexcept {
  // subspan needs an offset within the page, so this test has to come first. Missing bytes are not
  // padded: if only 0x12 of two bytes exists, the value is 0x12, not 0x1200.
  if (offset >= page.size()) return 0;
  const std::span<const std::uint8_t> bytes = page.subspan(offset, std::min(size, page.size() - offset));
  std::uint32_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

std::optional<Page1> decode(std::span<const std::uint8_t> page) noexcept {
  if (page.size() < kMinPageSize) return std::nullopt;
  Page1 p;
  p.masterCommand = page[kMasterCommand];
  p.masterCycleTime = page[kMasterCycleTime];
  p.minCycleTime = page[kMinCycleTime];
  p.mseqCapability = page[kMseqCapability];
  p.revisionId = page[kRevisionId];
  p.pdIn = decodePdLength(page[kProcessDataIn]);
  p.pdOut = decodePdLength(page[kProcessDataOut]);
  p.vendorId = bigEndian(page, kVendorId, 2);
  p.deviceId = bigEndian(page, kDeviceId, 3);
  return p;
}

}  // namespace wire::page1
