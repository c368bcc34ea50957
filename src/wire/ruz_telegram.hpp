// RUZ telegrams: the frame every RUZ master speaks (over UDP and over USB serial), the requests
// the master driver sends, the check and split of answers, and the small records carried in them
// (port configuration, actual mode, master information). Plain C++, no I/O.
//
// Frame: total length (16 bit, little-endian, header included), 0x02, command or confirmation
// code, port, data. No start byte, checksum or end mark: the length alone delimits a telegram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire::ruz {

using View = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFrame = 0x02;
inline constexpr std::size_t kHeader = 5;          // length (2), frame byte, code, port
inline constexpr std::size_t kMaxTelegram = 0xFFFF;  // what the length field can say
inline constexpr std::uint8_t kAllPorts = 0xFF;

// Command and confirmation codes.
namespace code {
inline constexpr std::uint8_t kPortCommand = 0x01;
inline constexpr std::uint8_t kIsduRead = 0x02;
inline constexpr std::uint8_t kIsduWrite = 0x03;
inline constexpr std::uint8_t kEvent = 0x04;
inline constexpr std::uint8_t kIsduWriteConf = 0x08;
inline constexpr std::uint8_t kIsduReadConf = 0x09;
inline constexpr std::uint8_t kPdIn = 0x0A;
inline constexpr std::uint8_t kPdOut = 0x0B;
inline constexpr std::uint8_t kPdExchange = 0x0C;
inline constexpr std::uint8_t kPdOutRead = 0x0D;
inline constexpr std::uint8_t kMode = 0x0E;
inline constexpr std::uint8_t kSetPortConfig = 0x0F;
inline constexpr std::uint8_t kGetPortConfig = 0x10;
inline constexpr std::uint8_t kDsCommand = 0x15;
inline constexpr std::uint8_t kDsRead = 0x16;
inline constexpr std::uint8_t kDsChunk = 0x17;
inline constexpr std::uint8_t kDsWriteStart = 0x18;
inline constexpr std::uint8_t kStreamStart = 0x1E;  // also the stop on Ethernet masters
inline constexpr std::uint8_t kStreamStopUsb = 0x1F;
inline constexpr std::uint8_t kStreamSample = 0x20;
inline constexpr std::uint8_t kMasterInfo = 0x67;
}  // namespace code

// --- building ---------------------------------------------------------------------------------

// A telegram of `code` for `port` carrying `data`; nullopt when it would be longer than the length
// field can say.
std::optional<Bytes> telegram(std::uint8_t code, std::uint8_t port, View data);
// Appends the same to `out`; false (nothing appended) when too long.
bool appendTelegram(Bytes& out, std::uint8_t code, std::uint8_t port, View data);

// A request without data (0x0A, 0x0D, 0x0E, 0x10, 0x16, 0x18, stream stop, ...).
std::array<std::uint8_t, 5> request(std::uint8_t code, std::uint8_t port) noexcept;
// ISDU read: index low byte first, then the subindex.
std::array<std::uint8_t, 8> isduRead(std::uint8_t port, std::uint16_t index, std::uint8_t subIdx) noexcept;
// ISDU write; at most kMaxIsduData bytes (nullopt beyond).
inline constexpr std::size_t kMaxIsduData = 255;
std::optional<Bytes> isduWrite(std::uint8_t port, std::uint16_t index, std::uint8_t subIdx, View data);
std::array<std::uint8_t, 7> portCommand(std::uint8_t port, std::uint8_t cmd) noexcept;
std::array<std::uint8_t, 6> dsCommand(std::uint8_t port, std::uint8_t cmd) noexcept;
// Stream start with the sample time byte (units of the master's scale).
std::array<std::uint8_t, 9> streamStart(std::uint8_t port, std::uint8_t dt) noexcept;
// Process data write (0x0B) or write-and-read (0x0C); at most kMaxPdData bytes (nullopt beyond).
inline constexpr std::size_t kMaxPdData = 32;
std::optional<Bytes> pdWrite(std::uint8_t code, std::uint8_t port, View data);

// --- hexadecimal text (requests travel to the transports as text) -----------------------------

// Two upper-case digits per byte, no separator.
std::string hex(View data);
void appendHex(std::string& out, View data);
// Digits in either case, two per byte; nullopt for an odd count or a non-digit.
std::optional<Bytes> unhex(std::string_view text);

// --- checking an answer -----------------------------------------------------------------------

enum class Check : std::uint8_t {
  Ok,         // the expected code; payload after the port byte (or from it, port kept)
  OtherCode,  // another code; payload = the telegram from its code byte on
  BadFormat,  // no frame byte 0x02 at byte 2 (or too short to have one)
  BadLength,  // fewer bytes than the length field (or than the header needs)
};

struct Answer {
  Check status = Check::BadFormat;
  std::uint8_t code = 0;
  bool hasPort = false;
  std::uint8_t port = 0;
  std::size_t offset = 0;    // where the payload starts: 5, 4 (port kept) or 3 (other code)
  std::size_t received = 0;  // BadLength: bytes present
  std::size_t required = 0;  // BadLength: bytes the length field (or the header) asks for
};

// Checks one received telegram against the expected confirmation code. With `retPort` the port is
// split off. Bytes beyond the length field stay at the end of the payload. Every index read is
// within `tlg`.
Answer check(View tlg, std::uint8_t confCode, bool retPort) noexcept;

// What an answer with another code means (the caller has dealt with its own error text first).
enum class Refusal : std::uint8_t {
  MasterError,  // the master refused the request itself: value = its error code
  Unexpected,   // a short answer of no known kind
  Device,       // the device refused: value = ISDU error code, additional = additional code
};
struct RefusalInfo {
  Refusal kind = Refusal::Unexpected;
  std::uint8_t value = 0;
  std::uint8_t additional = 0;
};
// `fromCode` is the answer from its code byte on (byte 3); `requestPort` the port of the request.
RefusalInfo classify(View fromCode, std::uint8_t requestPort) noexcept;

// --- port configuration record (0x0F payload, 0x10 answer) -------------------------------------

inline constexpr std::size_t kPortConfigSize = 32;

struct PortConfig {
  std::uint8_t port = 0;
  std::uint8_t detail = 0;      // C/Q mode detail
  std::uint8_t dio = 0;         // pin 2 code, 0..15
  std::uint8_t cq = 0;          // C/Q code, 0..15
  std::uint8_t revision = 0x11; // major in the high nibble
  std::uint8_t dataStorage = 0;
  std::uint8_t inspection = 0;
  std::uint32_t vendorId = 0;   // 16 bit
  std::uint32_t deviceId = 0;   // 24 bit
  std::uint8_t inBytes = 32;
  std::uint8_t outBytes = 32;
};

enum class ConfigField : std::uint8_t { None, Dio, Cq, VendorId, DeviceId };
// The first field whose value does not fit its width in the record (None: all fit).
ConfigField oversizedField(const PortConfig& cfg) noexcept;
// The 36-byte 0x0F request; nullopt when a field does not fit.
std::optional<std::array<std::uint8_t, 36>> setPortConfig(const PortConfig& cfg) noexcept;
// Decodes a record of at least kPortConfigSize bytes (the PD lengths are its last two bytes);
// nullopt for a shorter one. Byte 0 is not read.
std::optional<PortConfig> decodePortConfig(View record) noexcept;

// --- small helpers of the answers ---------------------------------------------------------------

// Unsigned big-endian value of the bytes of `data` in [offset, offset + size) that exist, as the
// interpreter reads a cut slice (no bytes: 0). size at most 8.
std::uint64_t bigEndian(View data, std::size_t offset, std::size_t size) noexcept;

// Master information (0x67 answer after the port byte): more than kMasterInfoMin bytes.
inline constexpr std::size_t kMasterInfoMin = 14;
struct MasterInfo {
  View firmware;  // three characters
  View stack;     // three characters
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
};
std::optional<MasterInfo> decodeMasterInfo(View payload) noexcept;

// IO-Link cycle time byte of a time in tenths of a millisecond: the smallest coded time that is
// not below it (a minimum cycle time must not be undercut). nullopt above the largest (132.8 ms).
std::optional<std::uint8_t> cycleTimeByte(unsigned tenths) noexcept;

}  // namespace wire::ruz
