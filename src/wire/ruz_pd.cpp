/*
 * Locates process data within a payload without copying it: results are offsets and sizes into the
 * caller's bytes, plus the status value. splitSample removes the USB prefix, then relies on
 * splitSingle.
 */
#include "wire/ruz_pd.hpp"

namespace wire::ruz {

PdSplit splitSingle(View payload, bool withStatus, PdBlock& out) noexcept {
  out = PdBlock{};
  if (!withStatus) {
    out.size = payload.size();
    return PdSplit::Ok;
  }
  if (payload.empty()) return PdSplit::Empty;
  out.size = payload.size() - 1;
  out.status = payload.back();
  return PdSplit::Ok;
}

PdSplit splitAll(View payload, std::size_t maxPorts, bool withStatus, std::vector<PdBlock>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < payload.size() && out.size() < maxPorts) {
    const std::size_t n = payload[i++];
    if (n > payload.size() - i) return PdSplit::Truncated;
    PdBlock b;
    b.offset = i;
    // With status, 03 AA BB 01 gives offset 1, size 2 and status 1.
    if (withStatus && n > 0) {
      b.size = n - 1;
      b.status = payload[i + n - 1];
    } else if (!withStatus) {
      b.size = n;
    }
    out.push_back(b);
    i += n;
  }
  return PdSplit::Ok;
}

std::optional<PdBlock> splitSample(View payload, SampleLayout layout) noexcept {
  View pd = payload;
  std::size_t base = 0;
  if (layout == SampleLayout::Usb) {
    if (payload.size() < 2) return std::nullopt;
    const std::size_t n = payload[1];
    if (n > payload.size() - 2) return std::nullopt;
    base = 2;
    pd = payload.subspan(2, n);
  }
  PdBlock b;
  if (splitSingle(pd, true, b) != PdSplit::Ok) return std::nullopt;
  // splitSingle counts from the start of pd, so the prefix is added to make the offset relative to
  // the payload.
  b.offset += base;
  return b;
}

}  // namespace wire::ruz
