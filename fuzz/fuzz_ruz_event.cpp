// Decodes arbitrary bytes as a RUZ event telegram.
#include <cstddef>
#include <cstdint>

#include "wire/ruz_event.hpp"
#include "fuzz_support.hpp"

namespace ruz = wire::ruz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto e = ruz::decodeEvent(ruz::View(data, size));
  require(e.has_value() == (size >= ruz::kEventMin));
  if (e) {
    require(e->port == data[4] && e->mode == data[6] && e->type == data[7]);
    require(e->master == (data[9] > 0));
    // The code is read from the end, low byte first, so its place moves with the telegram's size:
    // a tail of 34 12 gives 0x1234.
    require(e->code == (data[size - 2] | data[size - 1] << 8));
  }
  return 0;
}
