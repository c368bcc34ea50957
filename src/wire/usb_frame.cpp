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

bool masterCode(std::uint8_t code) noexcept {
  static constexpr std::array<bool, 256> kCodes = [] {
    std::array<bool, 256> t{};
    for (int c : {0x01, 0x02, 0x03, 0x04, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x15, 0x16,
                           0x17, 0x18, 0x1E, 0x1F, 0x20, 0x67})
      t[c] = true;
    return t;
  }();
  return kCodes[code];
}

bool plausibleHead(std::span<const std::uint8_t> b) noexcept {
  if (b.size() >= 1 && b[0] < kMinTelegram) return false;
  if (b.size() >= 2 && b[1] != 0) return false;
  if (b.size() >= 3 && b[2] != kFrameByte) return false;
  return true;
}

namespace {

// plausibleHead, a length that holds a port byte and a code that a master sends, and a stream
// sample's two lengths alike, where the bytes go that far.
bool headBehindCut(std::span<const std::uint8_t> b) noexcept {
  if (!plausibleHead(b) || (!b.empty() && b[0] < kMinTelegram + 1)) return false;
  if (b.size() < kMinTelegram) return true;
  if (!masterCode(b[3])) return false;
  if (b.size() < kSampleHead || b[3] != kStreamCode) return true;
  return b[0] == kSampleHead + b[kSampleHead - 1];
}

}  // namespace

namespace {

// The bytes from `i` of the sample on, and then those after it: up to kSampleHead of a head.
std::size_t headAt(std::span<const std::uint8_t> sample, std::size_t i, std::span<const std::uint8_t> after,
                   std::array<std::uint8_t, kSampleHead>& head) noexcept {
  std::size_t n = 0;
  for (std::size_t j = i; j < sample.size() && n < kSampleHead; ++j) head[n++] = sample[j];
  for (std::size_t j = 0; j < after.size() && n < kSampleHead; ++j) head[n++] = after[j];
  return n;
}

// The first place inside the sample where a head begins that runs on past its end, with at least
// `inside` of its bytes in the sample, judged with the bytes after it; 0 for none.
std::size_t headRunningOn(std::span<const std::uint8_t> sample, std::span<const std::uint8_t> after,
                          std::size_t inside) noexcept {
  for (std::size_t i = 1; i + inside <= sample.size(); ++i) {
    // a telegram that would end inside the sample is data of it
    if (sample[i] <= kMinTelegram || i + sample[i] <= sample.size()) continue;
    std::array<std::uint8_t, kSampleHead> head{};
    const std::size_t n = headAt(sample, i, after, head);
    if (headBehindCut(std::span<const std::uint8_t>(head).first(n))) return i;
  }
  return 0;
}

// Two cuts in a row: a head of the master inside the sample that runs on past its end (its first
// kMinTelegram bytes, as the sample's bytes and those after it give them), whose own telegram is
// cut short as well: a telegram of the master begins inside it, among the bytes after the sample.
// Its lengths differ, as those of the next sample's head fall on them; 0 for none.
std::size_t cutTwiceAt(std::span<const std::uint8_t> sample, std::span<const std::uint8_t> after) noexcept {
  for (std::size_t i = 1; i < sample.size(); ++i) {
    if (sample[i] <= kMinTelegram || i + sample[i] <= sample.size()) continue;
    std::array<std::uint8_t, kSampleHead> head{};
    const std::size_t n = headAt(sample, i, after, head);
    if (n < kMinTelegram || !headBehindCut(std::span<const std::uint8_t>(head).first(kMinTelegram))) continue;
    const std::size_t own = sample.size() - i;
    for (std::size_t j = 1; j + kHeadBytes <= after.size() && own + j < sample[i]; ++j)
      if (own + j >= kMinTelegram && headBehindCut(after.subspan(j, std::min(after.size() - j, kSampleHead)))) return i;
  }
  return 0;
}

}  // namespace

std::size_t cutAt(std::span<const std::uint8_t> sample, std::span<const std::uint8_t> after, bool quiet) noexcept {
  // one or two bytes on a quiet line begin no telegram: its bytes come together
  if (plausibleHead(after) && !(quiet && !after.empty() && after.size() < kHeadBytes)) return 0;
  after = after.first(std::min(after.size(), kSampleHead));
  if (const std::size_t at = headRunningOn(sample, after, 1)) return at;
  return cutTwiceAt(sample, after);
}

bool undecided(std::span<const std::uint8_t> sample, std::span<const std::uint8_t> after) noexcept {
  if (after.size() >= kHeadBytes || !plausibleHead(after)) return false;
  return headRunningOn(sample, after, after.empty() ? 2 : 1) != 0;
}

bool cutToHead(std::span<const std::uint8_t> t) noexcept {
  if (t.size() < 2 * kHeadBytes || !plausibleHead(t)) return false;
  const auto head = t.subspan(kHeadBytes);
  return head[0] + kHeadBytes > t.size() && plausibleHead(head);
}

std::size_t cutAhead(std::span<const std::uint8_t> t, std::span<const std::uint8_t> after, bool quiet) noexcept {
  if (!cutToHead(t)) return 0;
  if (plausibleHead(after) && !(quiet && !after.empty() && after.size() < kHeadBytes)) return 0;
  std::array<std::uint8_t, kSampleHead> head{};
  const std::size_t n = headAt(t, kHeadBytes, after, head);
  return headBehindCut(std::span<const std::uint8_t>(head).first(n)) ? kHeadBytes : 0;
}

std::size_t headAtEnd(std::span<const std::uint8_t> held) noexcept {
  if (held.size() <= kHeadBytes + kMinTelegram || !plausibleHead(held)) return 0;
  const auto head = held.subspan(kHeadBytes);
  if (head[0] != head.size()) return 0;
  return headBehindCut(head.first(std::min(head.size(), kSampleHead))) ? kHeadBytes : 0;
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
