#include "wire/ifm_text.hpp"

namespace wire::ifm {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLower[(v >> shift) & 15]);
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void appendJsonEscaped(std::string& out, char32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
    appendU(out, static_cast<unsigned>(cp));
  } else if (cp > 0xFFFF) {
    const unsigned v = static_cast<unsigned>(cp) - 0x10000;
    appendU(out, 0xD800 | (v >> 10 & 0x3FF));
    appendU(out, 0xDC00 | (v & 0x3FF));
  } else {
    out.push_back(static_cast<char>(cp));
  }
}

std::string jsonEscape(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) appendJsonEscaped(out, cp);
  return out;
}

std::string base64(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest) {
    // One or two bytes remain, and the missing ones count as zero bits: 4D alone gives "TQ==", 4D
    // 61 gives "TWE=".
    const unsigned v = unsigned(data[i]) << 16 | (rest == 2 ? unsigned(data[i + 1]) << 8 : 0u);
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(rest == 2 ? kB64[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string hexLower(std::span<const std::uint8_t> data) {
  std::string out(data.size() * 2, '0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kLower[data[i] >> 4];
    out[2 * i + 1] = kLower[data[i] & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text, std::size_t* bad) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    if (hi < 0) {
      if (bad) *bad = i;
      return std::nullopt;
    }
    // An odd digit count shows up here, after the last digit itself was accepted, so the position
    // reported is the text's length: "abc" gives 3. Empty text never enters the loop and yields an
    // empty vector, not nullopt.
    if (i + 1 >= text.size()) {
      if (bad) *bad = i + 1;
      return std::nullopt;
    }
    const int lo = hexValue(text[i + 1]);
    if (lo < 0) {
      if (bad) *bad = i + 1;
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace wire::ifm
