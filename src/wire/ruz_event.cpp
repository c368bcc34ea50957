/*
 * Reads an event's fields at fixed offsets and its code from the end, after one length check.
 */
#include "wire/ruz_event.hpp"

namespace wire::ruz {

std::optional<Event> decodeEvent(View t) noexcept {
  if (t.size() < kEventMin) return std::nullopt;
  Event e;
  e.port = t[4];
  e.mode = t[6];
  e.type = t[7];
  e.master = t[9] > 0;
  e.code = static_cast<std::uint16_t>(t[t.size() - 2] | t[t.size() - 1] << 8);
  return e;
}

}  // namespace wire::ruz
