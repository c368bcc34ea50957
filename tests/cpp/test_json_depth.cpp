#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/json_depth.hpp"

namespace {

bool deeper(std::string_view text, std::size_t bound) {
  return wire::json::nestsDeeperThan(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), bound);
}

std::string nested(std::size_t n, char open = '[', char close = ']') {
  return std::string(n, open) + std::string(n, close);
}

TEST(JsonDepth, BoundEdges) {
  EXPECT_FALSE(deeper(nested(3), 3));
  EXPECT_TRUE(deeper(nested(4), 3));
  EXPECT_FALSE(deeper("", 0));
  EXPECT_FALSE(deeper("1", 0));
  EXPECT_TRUE(deeper("[]", 0));
  // siblings do not add up; objects and arrays both count
  EXPECT_FALSE(deeper("[[1],[2],{\"a\":[3]}]", 3));
  EXPECT_TRUE(deeper("{\"a\":{\"b\":[{}]}}", 3));
  EXPECT_FALSE(deeper("{\"a\":{\"b\":[{}]}}", 4));
  // only the open count matters: an unclosed text is as deep as it opened
  EXPECT_TRUE(deeper(std::string(4, '['), 3));
  // extra closers do not buy depth for later openers
  EXPECT_TRUE(deeper("]]]]" + nested(4), 3));
}

TEST(JsonDepth, StringsDoNotCount) {
  EXPECT_FALSE(deeper("[\"[[[[{{{{\"]", 1));
  EXPECT_FALSE(deeper("[\"a\\\"[[[[\"]", 1));   // an escaped quote does not end the string
  EXPECT_TRUE(deeper("[\"a\\\\\"[[[]]]]", 3));  // an escaped backslash does not escape the quote
  EXPECT_FALSE(deeper("[\"]]]]\"" + nested(2) + "]", 3));  // closers in a string close nothing
  EXPECT_TRUE(deeper("[\"]]]]\"" + nested(3) + "]", 3));
}

TEST(JsonDepth, WideUnits) {
  const std::u32string text = U"[\"\u5b5b[\",[[\U0001F600]]]";
  EXPECT_FALSE(wire::json::nestsDeeperThan(std::span<const char32_t>(text.data(), text.size()), 3));
  EXPECT_TRUE(wire::json::nestsDeeperThan(std::span<const char32_t>(text.data(), text.size()), 2));
  const std::u16string wide = u"[[\u7b7b]]";  // a unit whose bytes are '{' is not a '{'
  EXPECT_FALSE(wire::json::nestsDeeperThan(std::span<const char16_t>(wide.data(), wide.size()), 2));
}

}  // namespace
