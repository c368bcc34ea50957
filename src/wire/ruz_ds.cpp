/*
 * Converts data storage images to and from records, and handles the chunks that carry them.
 * planChunks computes how an image is cut, chunkTelegram frames one piece, and parseChunk reads
 * the framing of an answer. parseImage takes its offsets from a Layout, while buildImage writes
 * the same field order by hand and uses the Layout just for the CRC, so a layout change must be
 * made in both. Parsed entries are views, so the image bytes must outlive the result.
 */
#include "wire/ruz_ds.hpp"

#include <array>

namespace wire::ruz {

namespace {

constexpr std::uint8_t kV3Header[3] = {0x41, 0x1F, 0x01};

// What differs between the two layouts when parsing. The common fields sit at fixed distances from
// base: size at +2, checksum at +4, vendor ID at +8, device ID at +10. The CRC range also starts
// at base + 2.
struct Layout {
  std::size_t base;        // where the size field starts, less 2
  std::size_t headerLen;   // bytes not counted by the size field
  std::uint16_t crcInit;
  std::size_t firstEntry;
  bool indexBigEndian;
};
// With no entries the size field is 13 in the classic layout, which counts its header after the
// CRC, but 0 in V3, which counts entries alone.
constexpr Layout kClassic{0, 2, 0xFFFF, 15, false};
constexpr Layout kV3{3, 19, 0, 19, true};

// Entry i is the CRC register after byte i has passed through it from the top, bit by bit; entry 1
// is 0x1021.
constexpr std::array<std::uint16_t, 256> makeCrc16Table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrc16 = makeCrc16Table();

// The reflected form shifts right and tests the low bit, hence the bit-reversed polynomial.
constexpr std::array<std::uint32_t, 256> makeCrc32Table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrc32 = makeCrc32Table();

// Goes from the last byte down, so 34 12 gives 0x1234. Bytes past the end are skipped and count as
// zero, which lets parseImage read the size field before any length check.
std::size_t littleEndian(View d, std::size_t offset, std::size_t size) noexcept {
  std::size_t v = 0;
  for (std::size_t i = offset + size; i-- > offset;)
    if (i < d.size()) v = v << 8 | d[i];
  return v;
}

void putBE(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::uint16_t crc16(View data, std::uint16_t init) noexcept {
  std::uint16_t crc = init;
  for (std::uint8_t b : data) crc = static_cast<std::uint16_t>(crc << 8) ^ kCrc16[(crc >> 8) ^ b];
  return crc;
}

std::uint32_t crc32(View data, std::uint32_t init) noexcept {
  // The inversion here undoes the final one of an earlier call, so crc32(b, crc32(a)) equals the
  // CRC of a followed by b.
  std::uint32_t c = ~init;
  for (std::uint8_t b : data) c = kCrc32[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

// --- chunks ---------------------------------------------------------------------------------------

ChunkStatus parseChunk(View data, Chunk& out) noexcept {
  out = Chunk{};
  if (data.size() <= 1) return ChunkStatus::Empty;
  const std::uint8_t cnt = data[0];
  out.length = littleEndian(data, 1, 2);
  out.last = (cnt & kLastChunk) != 0;
  out.counter = cnt & 0x7F;
  // Signed on purpose: two data bytes give -1, which the caller gets to see as a cut header.
  const long present = static_cast<long>(data.size()) - static_cast<long>(kChunkHeader);
  if (present < static_cast<long>(out.length) || data.size() < kChunkHeader) {
    out.present = present;
    return ChunkStatus::Short;
  }
  out.present = present;
  return ChunkStatus::Ok;
}

PlanStatus planChunks(std::size_t n, std::size_t s, ChunkPlan& out) noexcept {
  out = ChunkPlan{};
  if (s == 0) return PlanStatus::ZeroChunkSize;
  // Rounds up without the overflow that n + s - 1 could cause; n = 0 is set apart because n - 1
  // would wrap. For n = 10 and s = 4 there are 3 chunks, the last of 2 bytes; for n = 8 there are
  // 2, the last a full 4.
  const std::size_t count = n == 0 ? 1 : (n - 1) / s + 1;
  if (count > kMaxChunks) return PlanStatus::TooManyChunks;
  out.count = count;
  out.size = s;
  out.lastSize = n - (count - 1) * s;
  return PlanStatus::Ok;
}

std::optional<Bytes> chunkTelegram(std::uint8_t port, std::uint8_t counter, View data) {
  if (data.size() > kMaxChunkData) return std::nullopt;
  // The total counts all eight leading bytes, its own two included: 3 data bytes give 11, sent as
  // 0B 00.
  const std::size_t total = data.size() + 8;
  Bytes t;
  t.reserve(total);
  t.push_back(static_cast<std::uint8_t>(total & 0xFF));
  t.push_back(static_cast<std::uint8_t>(total >> 8));
  t.push_back(kFrame);
  t.push_back(code::kDsChunk);
  t.push_back(port);
  // Written as given, so the caller must already have set kLastChunk on the final chunk.
  t.push_back(counter);
  t.push_back(static_cast<std::uint8_t>(data.size() & 0xFF));
  t.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

// --- image ----------------------------------------------------------------------------------------

ImageResult parseImage(View img, bool v3) {
  const Layout& lay = v3 ? kV3 : kClassic;
  ImageResult r;
  const long len = static_cast<long>(img.size());
  const std::size_t size = littleEndian(img, lay.base + 2, 2);
  // Signed again, so an image shorter than its header gives a negative found: no bytes at all in
  // the classic layout report -2 against 0.
  if (len - static_cast<long>(lay.headerLen) != static_cast<long>(size)) {
    r.error = ImageError::WrongSize;
    r.found = len - static_cast<long>(lay.headerLen);
    r.expected = static_cast<long>(size);
    return r;
  }
  // Only the classic layout can fail here, for example with 10 bytes and a size of 8. In V3 a
  // matching size already implies the 19 header bytes.
  if (size != 0 && img.size() < lay.firstEntry) {
    // the header fields would be read from bytes that are not there
    r.error = ImageError::HeaderShort;
    r.found = len - 3;
    r.expected = static_cast<long>(lay.firstEntry);
    return r;
  }
  DsImage& d = r.image;
  const std::uint32_t checksum = static_cast<std::uint32_t>(bigEndian(img, lay.base + 4, 4));
  const std::uint32_t vendorId = static_cast<std::uint32_t>(bigEndian(img, lay.base + 8, 2));
  const std::uint32_t deviceId = static_cast<std::uint32_t>(bigEndian(img, lay.base + 10, 3));
  // Returns with no error and image.empty still true. A V3 image without entries has size 0, so it
  // ends here whatever its vendor ID.
  if (size == 0 || vendorId == 0) return r;  // empty, the CRC is not looked at

  const std::uint16_t stored = static_cast<std::uint16_t>(littleEndian(img, 0, 2));
  if (stored != crc16(img.subspan(lay.base + 2), lay.crcInit)) {
    r.error = ImageError::CheckFailed;
    return r;
  }
  // These three bytes lie before the range the V3 CRC covers, so the CRC check says nothing about
  // them.
  if (v3 && !(img[2] == kV3Header[0] && img[3] == kV3Header[1] && img[4] == kV3Header[2])) {
    r.error = ImageError::UnknownHeader;
    return r;
  }
  d.empty = false;
  d.checksum = checksum;
  d.vendorId = vendorId;
  d.deviceId = deviceId;
  std::size_t pos = lay.firstEntry;
  while (pos < img.size()) {
    const std::uint16_t index = static_cast<std::uint16_t>(
        lay.indexBigEndian ? bigEndian(img, pos, 2) : littleEndian(img, pos, 2));
    if (index == 0) break;
    // index, subindex and length must all be there before the value is looked for
    const std::size_t end = pos + 4 + (pos + 3 < img.size() ? img[pos + 3] : 0);
    // A missing length byte was taken as 0 above, so nothing is read out of bounds before this
    // test. In a 20-byte classic image, a first entry with length 4 would end at 23: expected is
    // 23, found 17.
    if (pos + 4 > img.size() || end > img.size()) {
      r.error = ImageError::EntryShort;
      r.found = len - 3;
      r.expected = static_cast<long>(pos + 4 > img.size() ? pos + 4 : end);
      // Drops the entries gathered so far, so an error never comes with a partial image.
      d = DsImage{};
      return r;
    }
    d.entries.push_back(DsEntry{index, img[pos + 2], img.subspan(pos + 4, end - pos - 4)});
    pos = end;
  }
  return r;
}

std::optional<Bytes> buildImage(std::uint32_t vendorId, std::uint32_t deviceId, std::uint32_t checksum,
                                const std::vector<DsEntry>& entries, bool v3) {
  std::size_t area = 0;
  for (const DsEntry& e : entries) {
    if (e.value.size() > 255) return std::nullopt;
    area += 4 + e.value.size();
  }
  const std::size_t size = v3 ? area : area + 13;
  // A larger vendor ID would lose its upper bits in the two-byte field, so it is refused; the
  // device ID is cut to 24 bits instead.
  if (size > 0xFFFF || vendorId > 0xFFFF) return std::nullopt;
  Bytes out;
  out.reserve(2 + (v3 ? 17 : 13) + area);
  out.push_back(0);
  out.push_back(0);  // CRC, filled in last
  if (v3) out.insert(out.end(), std::begin(kV3Header), std::end(kV3Header));
  out.push_back(static_cast<std::uint8_t>(size & 0xFF));
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  putBE(out, checksum, 4);
  putBE(out, vendorId, 2);
  putBE(out, deviceId & 0xFFFFFF, 3);
  // Reserved bytes, needed to bring the first entry to offset 15, or 19 with the third one in V3.
  out.push_back(0);
  out.push_back(0);
  if (v3) out.push_back(0);
  for (const DsEntry& e : entries) {
    if (v3) {
      out.push_back(static_cast<std::uint8_t>(e.index >> 8));
      out.push_back(static_cast<std::uint8_t>(e.index & 0xFF));
    } else {
      out.push_back(static_cast<std::uint8_t>(e.index & 0xFF));
      out.push_back(static_cast<std::uint8_t>(e.index >> 8));
    }
    out.push_back(e.subIndex);
    out.push_back(static_cast<std::uint8_t>(e.value.size()));
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  const Layout& lay = v3 ? kV3 : kClassic;
  // Has to come last, since the CRC covers everything from the size field on. Its own two bytes
  // lie outside that range.
  const std::uint16_t crc = crc16(View(out).subspan(lay.base + 2), lay.crcInit);
  out[0] = static_cast<std::uint8_t>(crc & 0xFF);
  out[1] = static_cast<std::uint8_t>(crc >> 8);
  return out;
}

}  // namespace wire::ruz
