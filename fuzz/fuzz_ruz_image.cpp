// Parses arbitrary bytes as a data storage image in both layouts; what parses must build again
// into an image that parses to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/ruz_ds.hpp"
#include "fuzz_support.hpp"

namespace ruz = wire::ruz;

namespace {

bool sameEntries(const std::vector<ruz::DsEntry>& a, const std::vector<ruz::DsEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].index != b[i].index || a[i].subIndex != b[i].subIndex || a[i].value.size() != b[i].value.size())
      return false;
    if (!std::equal(a[i].value.begin(), a[i].value.end(), b[i].value.begin())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ruz::View img(data, size);
  for (bool v3 : {false, true}) {
    const ruz::ImageResult r = ruz::parseImage(img, v3);
    if (r.error != ruz::ImageError::None || r.image.empty) continue;
    for (const ruz::DsEntry& e : r.image.entries) {
      require(e.index != 0 && e.value.data() >= data && e.value.data() + e.value.size() <= data + size);
    }
    const auto again = ruz::buildImage(r.image.vendorId, r.image.deviceId, r.image.checksum, r.image.entries, v3);
    require(again.has_value());
    const ruz::ImageResult r2 = ruz::parseImage(*again, v3);
    require(r2.error == ruz::ImageError::None);
    if (v3 && r.image.entries.empty()) {
      require(r2.image.empty);  // a V3 image without entries reads as empty
      continue;
    }
    require(!r2.image.empty);
    require(r2.image.vendorId == r.image.vendorId && r2.image.deviceId == r.image.deviceId &&
            r2.image.checksum == r.image.checksum && sameEntries(r.image.entries, r2.image.entries));
  }
  // the CRCs over any input
  (void)ruz::crc16(img, 0);
  (void)ruz::crc32(img);
  return 0;
}
