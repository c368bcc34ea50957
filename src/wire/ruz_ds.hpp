// Data storage of a RUZ master port: the chunks in which the buffer travels (0x16 answers of a
// read, 0x17 requests of a write), the plan that cuts an image into chunks, the byte image itself
// in its two layouts, and the CRCs. Plain C++, no I/O.
//
// Image layouts (offsets in bytes):
//   classic: CRC-16 (LE, over 2..end, initial 0xFFFF), size (LE, bytes from 2 on), checksum (BE 4),
//            vendor ID (BE 2), device ID (BE 3), 2 reserved, entries from 15 (index LE 2)
//   V3:      CRC-16 (LE, over 5..end, initial 0), header 41 1F 01, size (LE, entry area bytes),
//            checksum, vendor ID, device ID as above, 3 reserved, entries from 19 (index BE 2)
//   entry:   index, subindex (1), length n (1), n value bytes; an index 0 ends the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "wire/ruz_telegram.hpp"

namespace wire::ruz {

// CRC-16 with polynomial 0x1021, most significant bit first, no reflection, no final XOR: with the
// initial value 0 CRC-16/XMODEM, with 0xFFFF CRC-16/CCITT-FALSE.
std::uint16_t crc16(View data, std::uint16_t init = 0xFFFF) noexcept;
// CRC-32 of zlib (reflected 0x04C11DB7); `init` continues an earlier result.
std::uint32_t crc32(View data, std::uint32_t init = 0) noexcept;

// --- chunks ---------------------------------------------------------------------------------------

inline constexpr std::uint8_t kLastChunk = 0x80;
inline constexpr std::size_t kMaxChunks = 128;  // a 7-bit counter
inline constexpr std::size_t kChunkHeader = 3;  // counter, length (LE 2)

enum class ChunkStatus : std::uint8_t {
  Ok,
  Empty,  // the answer carries no chunk (at most one data byte): the transfer has ended
  Short,  // fewer image bytes than the length field says
};

struct Chunk {
  std::uint8_t counter = 0;  // without the last-chunk bit
  bool last = false;
  std::size_t length = 0;    // image bytes, from kChunkHeader on in the data
  long present = 0;          // Short: the image bytes present (negative when the header is cut)
};

// `data` is a 0x16 answer from byte 5 on: counter, length, image bytes (more bytes are ignored).
ChunkStatus parseChunk(View data, Chunk& out) noexcept;

struct ChunkPlan {
  std::size_t count = 0;     // chunks, the last one marked
  std::size_t size = 0;      // bytes of each chunk but the last
  std::size_t lastSize = 0;  // bytes of the last chunk
};
enum class PlanStatus : std::uint8_t { Ok, ZeroChunkSize, TooManyChunks };
// Cuts `imageSize` bytes into chunks of at most `chunkSize` bytes (an empty image is one empty
// chunk). More than kMaxChunks chunks cannot be numbered.
PlanStatus planChunks(std::size_t imageSize, std::size_t chunkSize, ChunkPlan& out) noexcept;

// A 0x17 chunk request: total length, 02 17, port, counter (bit 7 = last), data length (LE 2),
// data. nullopt when the data does not fit the length field.
inline constexpr std::size_t kMaxChunkData = kMaxTelegram - 8;
std::optional<Bytes> chunkTelegram(std::uint8_t port, std::uint8_t counter, View data);

// --- image ----------------------------------------------------------------------------------------

struct DsEntry {
  std::uint16_t index = 0;
  std::uint8_t subIndex = 0;
  View value;  // at most 255 bytes
};

enum class ImageError : std::uint8_t {
  None,
  WrongSize,      // the size field does not match the length: found / expected
  HeaderShort,    // a non-empty image too short for its header: found (length - 3) / expected
  CheckFailed,    // CRC mismatch
  UnknownHeader,  // V3 without 41 1F 01
  EntryShort,     // an entry runs past the end: found (length - 3) / expected (entry end)
};

struct DsImage {
  bool empty = true;  // no content (size 0 or vendor ID 0): the empty record
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::uint32_t checksum = 0;
  std::vector<DsEntry> entries;  // views into the parsed image, in image order
};

struct ImageResult {
  ImageError error = ImageError::None;
  long found = 0;
  long expected = 0;
  DsImage image;
};

ImageResult parseImage(View image, bool v3);

// The image of a record. Returns nullopt when an entry's value is longer than 255 bytes or the
// entry area does not fit the size field.
std::optional<Bytes> buildImage(std::uint32_t vendorId, std::uint32_t deviceId, std::uint32_t checksum,
                                const std::vector<DsEntry>& entries, bool v3);

}  // namespace wire::ruz
