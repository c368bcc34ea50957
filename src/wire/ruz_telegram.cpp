/*
 * Builds request telegrams, converts bytes to hexadecimal text and back, and takes received
 * telegrams apart. Every builder gets its first five bytes from putHeader and then fills in its
 * own fields. For an answer, check judges length and code and reports where the payload starts;
 * when the code is another one, the bytes from that offset on are in the form classify takes.
 * Nothing is kept between calls, and refused input is reported through nullopt, false or a status
 * value.
 */
#include "wire/ruz_telegram.hpp"

#include <algorithm>

namespace wire::ruz {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// The -1 lies outside 0..15, so unhex can recognise a bad character by its sign before it combines
// two digits.
int digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// p needs room for five bytes, and total must already be within 0xFFFF because higher bits are cut
// off here. A total of 264 is written as 08 01.
void putHeader(std::uint8_t* p, std::size_t total, std::uint8_t code, std::uint8_t port) noexcept {
  p[0] = static_cast<std::uint8_t>(total & 0xFF);
  p[1] = static_cast<std::uint8_t>(total >> 8);
  p[2] = kFrame;
  p[3] = code;
  p[4] = port;
}

}  // namespace

// --- building ---------------------------------------------------------------------------------

bool appendTelegram(Bytes& out, std::uint8_t code, std::uint8_t port, View data) {
  // Tested before out grows, so a refusal leaves it as it was. At most 65530 data bytes fit beside
  // the header.
  if (data.size() > kMaxTelegram - kHeader) return false;
  const std::size_t total = kHeader + data.size();
  const std::size_t at = out.size();
  // The telegram goes behind whatever out already holds. data must not view out's own storage,
  // because resize may move it and leave the view dangling.
  out.resize(at + total);
  putHeader(out.data() + at, total, code, port);
  std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(at + kHeader));
  return true;
}

std::optional<Bytes> telegram(std::uint8_t code, std::uint8_t port, View data) {
  Bytes out;
  out.reserve(kHeader + data.size());
  if (!appendTelegram(out, code, port, data)) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 5> request(std::uint8_t code, std::uint8_t port) noexcept {
  std::array<std::uint8_t, 5> t{};
  putHeader(t.data(), t.size(), code, port);
  return t;
}

// Laid out with the other code of every request (.text.hot; see PYRT_HOT in the Python layer).
[[gnu::hot]] std::array<std::uint8_t, 8> isduRead(std::uint8_t port, std::uint16_t index,
                                                 std::uint8_t subIdx) noexcept {
  std::array<std::uint8_t, 8> t{};
  putHeader(t.data(), t.size(), code::kIsduRead, port);
  t[5] = static_cast<std::uint8_t>(index & 0xFF);
  t[6] = static_cast<std::uint8_t>(index >> 8);
  t[7] = subIdx;
  return t;
}

std::optional<Bytes> isduWrite(std::uint8_t port, std::uint16_t index, std::uint8_t subIdx, View data) {
  if (data.size() > kMaxIsduData) return std::nullopt;
  // Nine bytes precede the data: the header, two for the index, one for the subindex and one for
  // the data count. That count is a single byte, which is why more than 255 data bytes are refused
  // first.
  const std::size_t total = 9 + data.size();
  Bytes t(total);
  putHeader(t.data(), total, code::kIsduWrite, port);
  t[5] = static_cast<std::uint8_t>(index & 0xFF);
  t[6] = static_cast<std::uint8_t>(index >> 8);
  t[7] = subIdx;
  t[8] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), t.begin() + 9);
  return t;
}

std::array<std::uint8_t, 7> portCommand(std::uint8_t port, std::uint8_t cmd) noexcept {
  std::array<std::uint8_t, 7> t{};
  putHeader(t.data(), t.size(), code::kPortCommand, port);
  t[5] = 0;
  t[6] = cmd;
  return t;
}

std::array<std::uint8_t, 6> dsCommand(std::uint8_t port, std::uint8_t cmd) noexcept {
  std::array<std::uint8_t, 6> t{};
  putHeader(t.data(), t.size(), code::kDsCommand, port);
  t[5] = cmd;
  return t;
}

std::array<std::uint8_t, 9> streamStart(std::uint8_t port, std::uint8_t dt) noexcept {
  // The zero fill matters: bytes 6 to 8 are not set below and go out as zero.
  std::array<std::uint8_t, 9> t{};
  putHeader(t.data(), t.size(), code::kStreamStart, port);
  t[5] = dt;
  return t;
}

std::optional<Bytes> pdWrite(std::uint8_t code, std::uint8_t port, View data) {
  // Only the size is tested; code is passed on as given. The longest result is 37 bytes.
  if (data.size() > kMaxPdData) return std::nullopt;
  return telegram(code, port, data);
}

// --- hexadecimal text ---------------------------------------------------------------------------

void appendHex(std::string& out, View data) {
  const std::size_t at = out.size();
  // Grows once to the exact size, since the loop writes through a raw pointer and needs two
  // characters for each byte: 0x1E becomes "1E".
  out.resize(at + 2 * data.size());
  char* p = out.data() + at;
  for (std::uint8_t b : data) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
  }
}

std::string hex(View data) {
  std::string s;
  appendHex(s, data);
  return s;
}

std::optional<Bytes> unhex(std::string_view text) {
  // Empty text has an even length, so it yields an empty vector and not nullopt.
  if (text.size() % 2) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// --- checking -----------------------------------------------------------------------------------

// Every answer passes here: laid out with the other code of every request (.text.hot).
[[gnu::hot]] Answer check(View tlg, std::uint8_t confCode, bool retPort) noexcept {
  Answer a;
  const std::size_t n = tlg.size();
  if (n < 3 || tlg[2] != kFrame) return a;  // BadFormat
  const std::size_t declared = std::size_t(tlg[1]) << 8 | tlg[0];
  // Reports the larger of the declared length and the length needed at this point. Five bytes that
  // declare 8 give received 5 and required 8; three bytes that declare 3 give required 4.
  auto tooShort = [&](std::size_t need) {
    a.status = Check::BadLength;
    a.received = n;
    a.required = std::max(declared, need);
    return a;
  };
  // Even a telegram that says it is shorter must reach its code byte.
  if (n < std::max<std::size_t>(declared, 4)) return tooShort(4);
  a.code = tlg[3];
  if (a.code != confCode) {
    a.status = Check::OtherCode;
    // The code byte stays in the payload because classify expects it first.
    a.offset = 3;
    return a;
  }
  if (!retPort) {
    a.status = Check::Ok;
    // The port byte stays as the first payload byte and hasPort remains false.
    a.offset = 4;
    return a;
  }
  // A four-byte telegram can get this far, and byte 4 would then be read past its end.
  if (n < kHeader) return tooShort(kHeader);
  a.status = Check::Ok;
  a.hasPort = true;
  a.port = tlg[4];
  a.offset = kHeader;
  return a;
}

RefusalInfo classify(View fromCode, std::uint8_t requestPort) noexcept {
  RefusalInfo r;
  // Adds back the three bytes in front of the code, so the tests work on the whole length. The
  // answer 06 00 02 02 01 33 has total 6: for a request to port 1 it is a MasterError with value
  // 0x33, for port 2 it is Unexpected. The length is compared first, which keeps the index reads
  // within the view.
  const std::size_t total = fromCode.size() + 3;
  if (total == 6 && fromCode[0] == code::kIsduRead && fromCode[1] == requestPort) {
    r.kind = Refusal::MasterError;
    r.value = fromCode[2];
  } else if (total <= 6) {
    r.kind = Refusal::Unexpected;
  } else {
    // Here total is at least 7, so fromCode has the four bytes needed.
    r.kind = Refusal::Device;
    r.value = fromCode[2];
    r.additional = fromCode[3];
  }
  return r;
}

// --- port configuration -------------------------------------------------------------------------

ConfigField oversizedField(const PortConfig& c) noexcept {
  // When several fields are too large, the order of these tests decides which one is reported.
  if (c.dio > 15) return ConfigField::Dio;
  if (c.cq > 15) return ConfigField::Cq;
  if (c.vendorId > 0xFFFF) return ConfigField::VendorId;
  if (c.deviceId > 0xFFFFFF) return ConfigField::DeviceId;
  return ConfigField::None;
}

std::optional<std::array<std::uint8_t, 36>> setPortConfig(const PortConfig& c) noexcept {
  // Must come before the packing: a dio of 16 would vanish in the shift, and a cq of 16 would
  // spill into the nibble of dio.
  if (oversizedField(c) != ConfigField::None) return std::nullopt;
  std::array<std::uint8_t, 36> t{};
  putHeader(t.data(), t.size(), code::kSetPortConfig, c.port);  // the record starts at byte 4
  // Record byte 0 is the port, already written by putHeader as telegram byte 4. Record bytes not
  // assigned below stay zero.
  std::uint8_t* r = t.data() + 4;
  r[1] = c.detail;
  r[2] = static_cast<std::uint8_t>(c.dio << 4 | c.cq);
  r[3] = c.revision;
  r[4] = c.dataStorage;
  r[8] = c.inspection;
  r[9] = static_cast<std::uint8_t>(c.vendorId >> 8);
  r[10] = static_cast<std::uint8_t>(c.vendorId);
  r[11] = static_cast<std::uint8_t>(c.deviceId >> 16);
  r[12] = static_cast<std::uint8_t>(c.deviceId >> 8);
  r[13] = static_cast<std::uint8_t>(c.deviceId);
  r[30] = c.inBytes;
  r[31] = c.outBytes;
  return t;
}

std::optional<PortConfig> decodePortConfig(View r) noexcept {
  if (r.size() < kPortConfigSize) return std::nullopt;
  PortConfig c;
  c.port = r[0];
  c.detail = r[1];
  c.dio = r[2] >> 4;
  c.cq = r[2] & 15;
  c.revision = r[3];
  c.dataStorage = r[4];
  c.inspection = r[8];
  c.vendorId = static_cast<std::uint32_t>(bigEndian(r, 9, 2));
  c.deviceId = static_cast<std::uint32_t>(bigEndian(r, 11, 3));
  // Counted from the end; in a record of exactly 32 bytes these are bytes 30 and 31, where
  // setPortConfig puts them.
  c.inBytes = r[r.size() - 2];
  c.outBytes = r[r.size() - 1];
  return c;
}

// --- helpers ------------------------------------------------------------------------------------

std::uint64_t bigEndian(View data, std::size_t offset, std::size_t size) noexcept {
  std::uint64_t v = 0;
  // With offset known to be inside data, end cannot fall before it. Three bytes read at offset 1
  // with size 4 give the value of the last two.
  if (offset >= data.size()) return 0;
  const std::size_t end = std::min(data.size(), offset + std::min<std::size_t>(size, 8));
  for (std::size_t i = offset; i < end; ++i) v = v << 8 | data[i];
  return v;
}

std::optional<MasterInfo> decodeMasterInfo(View p) noexcept {
  if (p.size() <= kMasterInfoMin) return std::nullopt;
  MasterInfo m;
  // Both spans point into p and copy nothing, so the caller must keep those bytes alive while the
  // result is in use.
  m.firmware = p.subspan(0, 3);
  m.stack = p.subspan(11, 3);
  m.vendorId = static_cast<std::uint32_t>(bigEndian(p, 6, 2));
  m.deviceId = static_cast<std::uint32_t>(bigEndian(p, 8, 3));
  return m;
}

std::optional<std::uint8_t> cycleTimeByte(unsigned tenths) noexcept {
  // time base 0: m x 0.1 ms; 1: 6.4 ms + m x 0.4 ms; 2: 32 ms + m x 1.6 ms (m = 0..63)
  if (tenths <= 63) return static_cast<std::uint8_t>(tenths);
  // Adding 3 before dividing by 4 rounds up: 65 tenths give multiplier 1 and byte 0x41, which is
  // 6.8 ms.
  if (tenths <= 64 + 4 * 63) return static_cast<std::uint8_t>(0x40 | (tenths - 64 + 3) / 4);
  if (tenths <= 320) return std::uint8_t{0x80};  // 31.7 to 32 ms: the first time of base 2
  // Rounds up in the same way: 321 gives 0x81 (33.6 ms), and 1328 gives the last code, 0xBF.
  if (tenths <= 320 + 16 * 63) return static_cast<std::uint8_t>(0x80 | (tenths - 320 + 15) / 16);
  return std::nullopt;
}

}  // namespace wire::ruz
