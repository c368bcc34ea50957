// The frame of the ifm USB master: 0x01 0x01, ten ASCII hex digits holding the body length XOR
// 2^36, then the body (the JSON text). The same frame in both directions; no checksum. Plain C++,
// no I/O: the driver reads the 12-byte header, checks it here, then reads the body it announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wire::ifm {

inline constexpr std::uint8_t kStart = 0x01;
inline constexpr std::size_t kHeaderSize = 12;  // two start bytes and ten length digits
inline constexpr std::size_t kDigits = 10;
inline constexpr std::uint64_t kLengthXor = std::uint64_t{1} << 36;
// Longest body a reply may announce. A damaged or hostile header must not make the driver ask
// the port for gigabytes; no reply of the data-point protocol comes near this.
inline constexpr std::uint64_t kMaxBody = std::uint64_t{16} << 20;

// The ten length digits for a body of n bytes: "%X" of n XOR 2^36, always ten digits for
// n < 2^36. Throws std::length_error for longer bodies, which ten digits cannot describe.
std::string lengthField(std::uint64_t n);

// The whole frame of a body.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> body);

enum class HeaderStatus : std::uint8_t {
  Ok,
  Short,      // fewer than 12 bytes arrived
  BadStart,   // does not begin with 0x01 0x01
  BadDigits,  // the ten length characters are not all hex digits
  TooLong,    // announces kMaxBody bytes or more (a field not of the sender's form lands here too)
};

struct Header {
  HeaderStatus status = HeaderStatus::Short;
  std::uint64_t length = 0;  // body length, valid when status is Ok
};

// Checks a received header (exactly the bytes that arrived, at most kHeaderSize are looked at).
// Length digits may be of either letter case.
Header parseHeader(std::span<const std::uint8_t> head) noexcept;

// A complete frame at the start of `data`: its body and the number of bytes the frame takes.
struct Frame {
  Header header;
  std::span<const std::uint8_t> body;  // empty unless header.status is Ok and the body is complete
  std::size_t consumed = 0;            // header plus body when complete, else 0
  bool complete = false;
};
Frame readFrame(std::span<const std::uint8_t> data) noexcept;

// The bytes as two lower-case hex digits each, joined by '.' ("02.00.0f"): how a bad header is
// shown in the error text.
std::string dottedHex(std::span<const std::uint8_t> bytes);

}  // namespace wire::ifm
