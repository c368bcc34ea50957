// RUZ event telegrams (code 0x04): an IO-Link event of a port's device, or an event of the master
// itself about a port, sent by the master without being asked. Plain C++, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "wire/ruz_telegram.hpp"

namespace wire::ruz {

// Byte 4 port, 6 mode, 7 type, 9 source (above 0: the master's own), the last two bytes the code
// (little-endian); the code follows the source byte, so a telegram has at least kEventMin bytes.
inline constexpr std::size_t kEventMin = 12;

// Raw mode and type bytes of the known kinds.
inline constexpr std::uint8_t kModeAppeared = 0xC0;
inline constexpr std::uint8_t kModeDisappeared = 0x80;
inline constexpr std::uint8_t kModeSingleShot = 0x40;
inline constexpr std::uint8_t kTypeNotification = 0x10;
inline constexpr std::uint8_t kTypeWarning = 0x20;
inline constexpr std::uint8_t kTypeError = 0x30;

struct Event {
  std::uint8_t port = 0;
  std::uint8_t mode = 0;  // raw byte
  std::uint8_t type = 0;  // raw byte
  bool master = false;
  std::uint16_t code = 0;
};

// nullopt for a telegram too short to hold the code after the source byte.
std::optional<Event> decodeEvent(View tlg) noexcept;

// A master's own event that reports a wrong device (codes 26 and 64 to 72) or the loss of the
// device (code 16).
inline constexpr bool isWrongDeviceCode(unsigned code) noexcept { return code == 26 || (code >= 64 && code <= 72); }
inline constexpr bool isLostDeviceCode(unsigned code) noexcept { return code == 16; }

}  // namespace wire::ruz
