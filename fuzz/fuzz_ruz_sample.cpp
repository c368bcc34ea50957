// Splits arbitrary bytes as the payload of a stream sample, in the Ethernet and the USB layout.
#include <cstddef>
#include <cstdint>

#include "wire/ruz_pd.hpp"
#include "fuzz_support.hpp"

namespace ruz = wire::ruz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ruz::View p(data, size);
  if (const auto b = ruz::splitSample(p, ruz::SampleLayout::Ethernet)) {
    require(b->offset == 0 && b->size + 1 == size && b->status == data[size - 1]);
  } else {
    require(size == 0);
  }
  if (const auto b = ruz::splitSample(p, ruz::SampleLayout::Usb)) {
    require(size >= 3 && b->offset == 2 && b->size + 1 == data[1] && b->offset + b->size < size);
    require(b->status == data[2 + b->size]);
  } else {
    require(size < 2 || data[1] == 0 || std::size_t(data[1]) > size - 2);
  }
  return 0;
}
