// Decodes arbitrary bytes as direct parameter page 1 and checks what must hold for any page.
#include "wire/page1.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace p1 = wire::page1;

namespace {

void checkPdLength(std::uint8_t b) {
  const p1::PdLength pd = p1::decodePdLength(b);
  require(pd.byteLength <= 32 && pd.bitLength <= p1::kMaxPdBits);
  // Together the two bounds pin byteLength to the bit length rounded up to whole octets: 12 bits
  // must give 2, as 16 >= 12 and 16 < 20, while 1 or 3 would fail.
  require(pd.byteLength * 8 >= pd.bitLength && pd.byteLength * 8 < pd.bitLength + 8);
  require(!p1::pdTypeText(pd).empty());
  // a valid coding (up to 16 bits, or whole octets) encodes back to the same length
  if (pd.bitLength <= 16 || pd.bitLength % 8 == 0) {
    const auto e = p1::encodePdLength(pd.bitLength, pd.sio);
    require(e.has_value());
    const p1::PdLength back = p1::decodePdLength(*e);
    require(back.bitLength == pd.bitLength && back.byteLength == pd.byteLength);
    // At length 0 the sio flag may be lost in the round trip, so it is compared only for other
    // lengths.
    require(pd.bitLength == 0 || back.sio == pd.sio);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> page(data, size);
  const auto p = p1::decode(page);
  require(p.has_value() == (size >= p1::kMinPageSize));
  if (p) {
    require(p->vendorId <= 0xFFFF && p->deviceId <= 0xFFFFFF);
    require(p->pdIn == p1::decodePdLength(page[p1::kProcessDataIn]));
    if (size >= 12) {
      // Both ids are big-endian, so bytes 01 02 at 7 and 8 make vendor 0x0102. The guard of 12
      // bytes keeps page[11] in range.
      require(p->vendorId == (std::uint32_t(page[7]) << 8 | page[8]));
      require(p->deviceId == (std::uint32_t(page[9]) << 16 | std::uint32_t(page[10]) << 8 | page[11]));
    }
  }
  for (std::uint8_t b : page.first(size < 16 ? size : 16)) {
    checkPdLength(b);
    require(!p1::cycleTimeText(b).empty() && !p1::revisionText(b).empty());
  }
  if (size >= 2) {
    const unsigned bits = (unsigned(data[0]) << 8 | data[1]) % 300;
    const auto e = p1::encodePdLength(bits, data[0] & 1);
    require(e.has_value() == (bits <= p1::kMaxPdBits));
    // Only the octet count is compared, because a length above 16 bits that is not whole octets
    // may be rounded: 17 bits must come back as 3 octets.
    if (e) require(p1::decodePdLength(*e).byteLength == (bits + 7) / 8);
  }
  return 0;
}
