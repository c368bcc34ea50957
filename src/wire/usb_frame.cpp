#include "wire/usb_frame.hpp"

#include <algorithm>

namespace wire::usbframe {

Kind classify(std::span<const std::uint8_t> t) noexcept {
  if (t.size() < kMinTelegram) return Kind::TooShort;
  if (t[2] == kFrameByte && t[3] == kEventCode) return Kind::Event;
  if (t[2] == kFrameByte && t[3] == kStreamCode) return Kind::Stream;
  return Kind::Answer;
}

bool startsWithMasterInfoAnswer(std::span<const std::uint8_t> b) noexcept {
  return b.size() >= 4 && b[0] == 0x14 && b[1] == 0x00 && b[2] == kFrameByte && b[3] == kMasterInfoCode;
}

bool plausibleHead(std::span<const std::uint8_t> b) noexcept {
  if (b.size() >= 1 && b[0] < kMinTelegram) return false;
  if (b.size() >= 2 && b[1] != 0) return false;
  if (b.size() >= 3 && b[2] != kFrameByte) return false;
  return true;
}

std::optional<Awaited> awaitedBy(std::span<const std::uint8_t> r) noexcept {
  if (r.size() < kMinTelegram) return std::nullopt;
  Awaited a;
  a.code = r[3];
  a.hasPort = r.size() > 4;
  if (a.hasPort) a.port = r[4];
  return a;
}

bool fits(std::span<const std::uint8_t> t, const Awaited& a) noexcept {
  if (t.size() < kMinTelegram) return false;
  if (a.hasPort && t.size() > 4 && t[4] != a.port) return false;
  const std::uint8_t c = t[3];
  if (c == a.code || c == kRefusalCode) return true;
  if (a.confirmation >= 0 && c == a.confirmation) return true;
  return (a.code == kIsduReadCode && c == kIsduReadConf) || (a.code == kIsduWriteCode && c == kIsduWriteConf);
}

void Deframer::begin(std::span<const std::uint8_t> carried) {
  held_.assign(carried.begin(), carried.end());
  expected_ = held_.empty() ? 0 : announcedLength(held_[0]);
  cut_ = 0;
}

std::size_t Deframer::want(std::size_t waiting) const noexcept {
  if (expected_ == 0) return std::clamp<std::size_t>(waiting, 1, kMaxBulkRead);
  return held_.size() >= expected_ ? 0 : expected_ - held_.size();
}

void Deframer::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  if (expected_ == 0) expected_ = announcedLength(held_[0]);
  cut_ = 0;
}

Deframer::Status Deframer::finish() noexcept {
  if (held_.empty()) return Status::Nothing;
  if (held_.size() < expected_) return Status::Incomplete;
  cut_ = expected_;
  return Status::Whole;
}

std::span<const std::uint8_t> Deframer::telegram() const noexcept {
  return std::span<const std::uint8_t>(held_).first(cut_);
}

std::span<const std::uint8_t> Deframer::rest() const noexcept {
  return std::span<const std::uint8_t>(held_).subspan(cut_);
}

namespace {

int digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) return out;
    if (i + 1 == text.size()) return std::nullopt;
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    i += 2;
  }
}

std::string toHex(std::span<const std::uint8_t> bytes, char delim, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i && delim) s.push_back(delim);
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

}  // namespace wire::usbframe
