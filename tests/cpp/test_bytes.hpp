// Byte strings for the C++ tests: written out as lists of numbers, or taken from any range or text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

template <class T>
Bytes bytes(const T& t) {
  return Bytes(t.begin(), t.end());
}

inline Bytes text(std::string_view s) { return bytes(s); }
