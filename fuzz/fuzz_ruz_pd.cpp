// Splits arbitrary bytes as process data answers of one port and of all ports: every block must
// lie inside the payload, and an answer is either split whole or refused.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/ruz_pd.hpp"
#include "fuzz_support.hpp"

namespace ruz = wire::ruz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t maxPorts = data[0] % 20;
  const ruz::View p(data + 1, size - 1);
  std::vector<ruz::PdBlock> blocks;
  for (bool withStatus : {false, true}) {
    const ruz::PdSplit s = ruz::splitAll(p, maxPorts, withStatus, blocks);
    require(blocks.size() <= maxPorts);
    std::size_t end = 0;
    for (const ruz::PdBlock& b : blocks) {
      require(b.offset >= end + 1 && b.offset + b.size <= p.size());
      require(b.status < 0 || (withStatus && std::size_t(b.status) == p[b.offset + b.size]));
      end = b.offset + b.size + (b.status >= 0 ? 1 : 0);
    }
    if (s == ruz::PdSplit::Ok && blocks.size() < maxPorts) require(end == p.size());
    ruz::PdBlock one;
    const ruz::PdSplit single = ruz::splitSingle(p, withStatus, one);
    require(single == ruz::PdSplit::Ok || (withStatus && p.empty()));
    if (single == ruz::PdSplit::Ok) require(one.size + (withStatus ? 1 : 0) == p.size());
  }
  return 0;
}
