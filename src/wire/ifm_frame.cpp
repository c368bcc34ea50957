/*
 * Builds and parses frames made of two start bytes, a fixed-width hex length XORed with a
 * constant, and the raw body. encode writes the length through lengthField; readFrame passes the
 * head of its input to parseHeader, which undoes the same XOR. Parsing reports problems as a
 * status, and the body it returns is a view into the caller's bytes, valid only as long as they
 * are.
 */
#include "wire/ifm_frame.hpp"

#include <stdexcept>

namespace wire::ifm {
namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

int hexValue(std::uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string lengthField(std::uint64_t n) {
  if (n >= kLengthXor) throw std::length_error("ifm frame body too long for its length field");
  std::uint64_t v = n ^ kLengthXor;
  std::string out(kDigits, '0');
  // Fills from the last digit back, lowest nibble first, so leading zeros stay.
  for (std::size_t i = kDigits; i-- > 0; v >>= 4) out[i] = kUpper[v & 15];
  return out;
}

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> body) {
  const std::string field = lengthField(body.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(kHeaderSize + body.size());
  frame.push_back(kStart);
  frame.push_back(kStart);
  frame.insert(frame.end(), field.begin(), field.end());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Header parseHeader(std::span<const std::uint8_t> head) noexcept {
  Header h;
  // Start bytes are checked before the size, so a wrong first byte gives BadStart even when the
  // header is still incomplete.
  if (head.size() >= 1 && head[0] != kStart) {
    h.status = HeaderStatus::BadStart;
    return h;
  }
  if (head.size() >= 2 && head[1] != kStart) {
    h.status = HeaderStatus::BadStart;
    return h;
  }
  if (head.size() < kHeaderSize) {
    h.status = HeaderStatus::Short;
    return h;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 2; i < kHeaderSize; ++i) {
    const int d = hexValue(head[i]);
    if (d < 0) {
      h.status = HeaderStatus::BadDigits;
      return h;
    }
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  const std::uint64_t n = v ^ kLengthXor;
  if (n >= kMaxBody) {
    h.status = HeaderStatus::TooLong;
    return h;
  }
  h.status = HeaderStatus::Ok;
  h.length = n;
  return h;
}

Frame readFrame(std::span<const std::uint8_t> data) noexcept {
  Frame f;
  f.header = parseHeader(data.first(data.size() < kHeaderSize ? data.size() : kHeaderSize));
  if (f.header.status != HeaderStatus::Ok) return f;
  const std::size_t rest = data.size() - kHeaderSize;
  // The header stays Ok with its length while the body is still arriving; comparing before the
  // cast keeps an oversized length from being narrowed.
  if (f.header.length > rest) return f;
  const auto n = static_cast<std::size_t>(f.header.length);
  f.body = data.subspan(kHeaderSize, n);
  f.consumed = kHeaderSize + n;
  f.complete = true;
  return f;
}

std::string dottedHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  if (bytes.empty()) return out;
  // Three bytes take 8 characters, as in 0a.ff.10; with no bytes the subtraction would wrap, hence
  // the earlier return.
  out.reserve(bytes.size() * 3 - 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back('.');
    out.push_back(kLower[bytes[i] >> 4]);
    out.push_back(kLower[bytes[i] & 15]);
  }
  return out;
}

}  // namespace wire::ifm
