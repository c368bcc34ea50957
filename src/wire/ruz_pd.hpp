// Process data in RUZ answers: the PD-in of one port or of all ports (each with the port's sensor
// status byte), the PD-out read back, and the samples a streaming master sends. Plain C++, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "wire/ruz_telegram.hpp"

namespace wire::ruz {

// One port's data within an answer payload.
struct PdBlock {
  std::size_t offset = 0;  // into the payload
  std::size_t size = 0;    // data bytes (status byte not included)
  int status = -1;         // the sensor status byte, -1 when the block carries none
};

enum class PdSplit : std::uint8_t {
  Ok,
  Empty,      // a single-port answer with status but without a byte
  Truncated,  // an all-ports block runs past the end of the payload
};

// A single-port answer: all of it is data, or (withStatus) data then the status byte.
PdSplit splitSingle(View payload, bool withStatus, PdBlock& out) noexcept;

// An all-ports answer: one block per port from port 0 on, each a length byte n and n bytes (with
// status: n - 1 data bytes and the status byte last). Stops after `maxPorts` blocks or at the end
// of the payload. A block of length 0 with status carries neither data nor a status. `out` is
// cleared first and holds the blocks found before any error.
PdSplit splitAll(View payload, std::size_t maxPorts, bool withStatus, std::vector<PdBlock>& out);

// Stream samples (0x20), the payload after the port byte.
enum class SampleLayout : std::uint8_t {
  Ethernet,  // PD-in, then the status byte
  Usb,       // one unused byte, a length byte n, then n bytes (PD-in, then the status byte)
};
// The sample's PD-in and status; nullopt when the payload is too short for its layout.
std::optional<PdBlock> splitSample(View payload, SampleLayout layout) noexcept;

}  // namespace wire::ruz
