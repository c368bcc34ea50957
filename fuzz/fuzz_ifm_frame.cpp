// Reads arbitrary bytes as ifm USB frames, as a reply stream from the port, and checks what must
// hold for any input: no read beyond the input, no body beyond the cap, and that every frame
// found encodes back to a frame that reads the same. The same bytes as a reply body go through the
// nesting scan that guards the JSON decoder.
#include "wire/ifm_frame.hpp"
#include "wire/ifm_text.hpp"
#include "wire/json_depth.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ifm = wire::ifm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    const ifm::Frame f = ifm::readFrame(rest);
    const ifm::Header h = ifm::parseHeader(rest.first(rest.size() < ifm::kHeaderSize ? rest.size() : ifm::kHeaderSize));
    require(h.status == f.header.status && h.length == f.header.length);
    if (h.status == ifm::HeaderStatus::Ok) require(h.length < ifm::kMaxBody);
    if (!f.complete) {
      require(f.consumed == 0 && f.body.empty());
      // the error text shows what arrived
      const auto shown = ifm::dottedHex(rest.first(rest.size() < ifm::kHeaderSize ? rest.size() : ifm::kHeaderSize));
      require(shown.size() == (rest.size() < ifm::kHeaderSize ? rest.size() : ifm::kHeaderSize) * 3 - 1 ||
              rest.empty());
      break;
    }
    require(f.consumed == ifm::kHeaderSize + f.body.size() && f.consumed <= rest.size());
    const std::vector<std::uint8_t> again = ifm::encode(f.body);
    const ifm::Frame g = ifm::readFrame(again);
    require(g.complete && g.consumed == again.size() && g.body.size() == f.body.size());
    for (std::size_t i = 0; i < f.body.size(); ++i) require(g.body[i] == f.body[i]);
    rest = rest.subspan(f.consumed);
  }
  // the value codecs on the same bytes
  const std::string hex = ifm::hexLower(std::span<const std::uint8_t>(data, size));
  const auto back = ifm::fromHex(hex);
  require(back && back->size() == size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t bad = 0;
  if (!ifm::fromHex(text, &bad)) require(bad <= size);
  require(ifm::base64(std::span<const std::uint8_t>(data, size)).size() == (size + 2) / 3 * 4);
  // the nesting scan: a larger bound never refuses what a smaller one accepts, and no text is
  // deeper than it is long
  const std::span<const std::uint8_t> body(data, size);
  const bool deep3 = wire::json::nestsDeeperThan(body, 3), deep4 = wire::json::nestsDeeperThan(body, 4);
  require(deep3 || !deep4);
  require(!wire::json::nestsDeeperThan(body, size));
  return 0;
}
