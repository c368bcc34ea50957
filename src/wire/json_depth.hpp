// How deeply a JSON text nests, found without decoding it. A decoder recurses once per level, so a
// reply nested thousands deep runs the host's interpreter up to its recursion limit; this scan
// lets such a reply be refused before anything decodes it.
// Plain C++, no I/O. Works on code units of any width: bytes of UTF-8 (every unit of a multi-byte
// sequence is above 0x7F, so none is taken for a bracket or a quote) and the 1-, 2- or 4-byte units
// of a decoded text.
#pragma once

#include <cstddef>
#include <span>

namespace wire::json {

// Whether some point of `text` is inside more than `bound` arrays and objects at once. '[' and '{'
// open a level, ']' and '}' close one; nothing inside a string counts (a string runs from '"' to
// the next '"' that no backslash escapes). The text need not be valid JSON: where it is, the
// levels counted are the ones a decoder enters, and where it is not, a decoder stops at the first
// fault, having entered no more levels than counted up to there.
template <class Unit>
bool nestsDeeperThan(std::span<const Unit> text, std::size_t bound) {
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (const Unit u : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (u == Unit('\\'))
        escaped = true;
      else if (u == Unit('"'))
        inString = false;
      continue;
    }
    if (u == Unit('"')) {
      inString = true;
    } else if (u == Unit('[') || u == Unit('{')) {
      if (++depth > bound) return true;
    } else if ((u == Unit(']') || u == Unit('}')) && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace wire::json
