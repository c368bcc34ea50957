// Parses arbitrary bytes as a data storage chunk answer, and plans and builds the chunks of a
// write from sizes taken from the input.
#include <cstddef>
#include <cstdint>

#include "wire/ruz_ds.hpp"
#include "fuzz_support.hpp"

namespace ruz = wire::ruz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ruz::View d(data, size);
  ruz::Chunk c;
  switch (ruz::parseChunk(d, c)) {
    case ruz::ChunkStatus::Empty:
      require(size <= 1);
      break;
    case ruz::ChunkStatus::Ok:
      require(size >= ruz::kChunkHeader && ruz::kChunkHeader + c.length <= size);
      // The top bit of the first byte is the last-chunk flag, which leaves the counter seven bits:
      // 0x83 has the flag set.
      require(c.counter < 128 && c.last == ((data[0] & 0x80) != 0));
      break;
    case ruz::ChunkStatus::Short:
      require(c.present < static_cast<long>(c.length) || size < ruz::kChunkHeader);
      break;
  }
  if (size >= 4) {
    // The image size is a multiple of 4, up to 262140, while the chunk size can be 0 to reach the
    // refusal.
    const std::size_t image = (std::size_t(data[0]) << 8 | data[1]) * 4;
    const std::size_t chunk = std::size_t(data[2]) << 8 | data[3];
    ruz::ChunkPlan plan;
    const ruz::PlanStatus s = ruz::planChunks(image, chunk, plan);
    if (s == ruz::PlanStatus::Ok) {
      require(plan.count >= 1 && plan.count <= ruz::kMaxChunks);
      // All chunks but the last are plan.size long: 1000 bytes in chunks of 300 fit as 3 * 300 +
      // 100, a count of 4.
      require(plan.lastSize <= chunk && (plan.count - 1) * plan.size + plan.lastSize == image);
      require(image == 0 || plan.lastSize > 0);
    } else {
      // Testing for zero first keeps the rounded-up division from dividing by zero.
      require(chunk == 0 || (image + chunk - 1) / chunk > ruz::kMaxChunks);
    }
    const auto t = ruz::chunkTelegram(data[0], data[1], d.subspan(4));
    // Eight bytes precede the payload and the total stands little-endian in front: 10 input bytes
    // give 6 of payload and a length of 14.
    require(t && t->size() == size - 4 + 8 && static_cast<std::size_t>((*t)[0] | (*t)[1] << 8) == t->size());
  }
  return 0;
}
