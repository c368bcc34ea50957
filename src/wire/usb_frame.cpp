#include "wire/usb_frame.hpp"

#include <algorithm>
#include <array>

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

namespace {

// plausibleHead, and a stream sample's two lengths alike where both are known.
bool headBehindCut(std::span<const std::uint8_t> b) noexcept {
  if (!plausibleHead(b)) return false;
  if (b.size() < kSampleHead || b[3] != kStreamCode) return true;
  return b[0] == kSampleHead + b[kSampleHead - 1];
}

}  // namespace

std::size_t cutAt(std::span<const std::uint8_t> sample, std::span<const std::uint8_t> after) noexcept {
  if (plausibleHead(after)) return 0;
  after = after.first(std::min(after.size(), kSampleHead));
  for (std::size_t i = 1; i < sample.size(); ++i) {
    // a telegram that would end inside the sample is data of it
    if (sample[i] < kMinTelegram || i + sample[i] <= sample.size()) continue;
    std::array<std::uint8_t, kSampleHead> head{};
    std::size_t n = 0;
    for (std::size_t j = i; j < sample.size() && n < kSampleHead; ++j) head[n++] = sample[j];
    for (std::size_t j = 0; j < after.size() && n < kSampleHead; ++j) head[n++] = after[j];
    if (headBehindCut(std::span<const std::uint8_t>(head).first(n))) return i;
  }
  return 0;
}

bool cutToHead(std::span<const std::uint8_t> t) noexcept {
  if (t.size() < 2 * kHeadBytes || !plausibleHead(t)) return false;
  const auto head = t.subspan(kHeadBytes);
  return head[0] + kHeadBytes > t.size() && plausibleHead(head);
}

std::size_t cutAhead(std::span<const std::uint8_t> t, std::span<const std::uint8_t> after) noexcept {
  if (!cutToHead(t) || plausibleHead(after)) return 0;
  std::array<std::uint8_t, kSampleHead> head{};
  std::size_t n = 0;
  for (std::size_t j = kHeadBytes; j < t.size() && n < kSampleHead; ++j) head[n++] = t[j];
  for (std::size_t j = 0; j < after.size() && n < kSampleHead; ++j) head[n++] = after[j];
  return headBehindCut(std::span<const std::uint8_t>(head).first(n)) ? kHeadBytes : 0;
}

std::size_t telegramAtEnd(std::span<const std::uint8_t> sample) noexcept {
  for (std::size_t i = 1; i + kHeadBytes <= sample.size(); ++i)
    if (i + sample[i] == sample.size() && plausibleHead(sample.subspan(i))) return i;
  return 0;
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

std::vector<std::uint8_t> Deframer::dropUntilHead() {
  std::size_t skip = 0;
  const std::span<const std::uint8_t> all(held_);
  while (skip < held_.size() && !plausibleHead(all.subspan(skip))) ++skip;
  std::vector<std::uint8_t> dropped(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(skip));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(skip));
  expected_ = held_.empty() ? 0 : announcedLength(held_[0]);
  cut_ = 0;
  return dropped;
}

namespace {

// One look-up per character: the value of a hexadecimal digit of either case, kBlank for ASCII
// white space, kBad for anything else.
constexpr std::uint8_t kBlank = 0x40, kBad = 0x80;

constexpr std::array<std::uint8_t, 256> kHexTable = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::uint8_t>(10 + c);
  for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[static_cast<unsigned char>(c)] = kBlank;
  return t;
}();

}  // namespace

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  // One result object, sized once for the most bytes the text can hold and cut to what it held.
  std::optional<std::vector<std::uint8_t>> result(std::in_place, text.size() / 2);
  std::uint8_t* o = result->data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (true) {
    while (p != end && kHexTable[*p] == kBlank) ++p;
    if (p == end) break;
    if (end - p < 2) {
      result.reset();
      return result;
    }
    const unsigned hi = kHexTable[p[0]], lo = kHexTable[p[1]];
    if ((hi | lo) & (kBlank | kBad)) {
      result.reset();
      return result;
    }
    *o++ = static_cast<std::uint8_t>(hi << 4 | lo);
    p += 2;
  }
  result->resize(static_cast<std::size_t>(o - result->data()));
  return result;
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
