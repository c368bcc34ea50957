// Checks arbitrary bytes as a RUZ answer (with every expected code, port split or not) and as the
// records answers carry; every offset must stay inside the telegram and the codecs must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "wire/ruz_telegram.hpp"
#include "fuzz_support.hpp"

namespace ruz = wire::ruz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ruz::View t(data, size);
  // An even size expects the very code the telegram carries, an odd size that code with its low
  // bit flipped, so both the match and the mismatch are reached: 0x09 stays 0x09 at size 6 and
  // becomes 0x08 at size 7.
  const std::uint8_t conf = size > 3 ? static_cast<std::uint8_t>(data[3] ^ (size & 1)) : 0x09;
  for (bool retPort : {false, true}) {
    const ruz::Answer a = ruz::check(t, conf, retPort);
    switch (a.status) {
      case ruz::Check::Ok:
        require(a.offset == (retPort ? 5u : 4u) && a.offset <= size && a.code == conf);
        require(a.hasPort == retPort);
        // The length field is little-endian and may be smaller than the input, so 06 00 is
        // accepted with 8 bytes received.
        require(size >= (std::size_t(data[1]) << 8 | data[0]));
        break;
      case ruz::Check::OtherCode: {
        require(a.offset == 3 && size >= 4 && a.code != conf);
        // Offset 3 keeps the code byte in the view handed to classify, so a Device refusal needs
        // at least four bytes from there, which is size > 6.
        const ruz::RefusalInfo r = ruz::classify(t.subspan(a.offset), size > 4 ? data[4] : 0);
        require(r.kind != ruz::Refusal::Device || size > 6);
        break;
      }
      case ruz::Check::BadFormat:
        require(size < 3 || data[2] != ruz::kFrame);
        break;
      case ruz::Check::BadLength:
        require(a.received == size && a.required > size);
        break;
    }
  }
  // text form round trip
  const std::string text = ruz::hex(t);
  const auto back = ruz::unhex(text);
  require(back && back->size() == size && std::equal(back->begin(), back->end(), data));
  // records
  if (const auto cfg = ruz::decodePortConfig(t)) {
    require(ruz::oversizedField(*cfg) == ruz::ConfigField::None);
    const auto req = ruz::setPortConfig(*cfg);
    require(req.has_value());
    // setPortConfig puts four bytes ahead of the record; they are dropped because decodePortConfig
    // expects the record alone.
    const auto again = ruz::decodePortConfig(std::span(*req).subspan(4));
    require(again && again->vendorId == cfg->vendorId && again->deviceId == cfg->deviceId &&
            again->cq == cfg->cq && again->dio == cfg->dio && again->inBytes == cfg->inBytes &&
            again->outBytes == cfg->outBytes);
  }
  if (const auto m = ruz::decodeMasterInfo(t)) require(m->vendorId <= 0xFFFF && m->deviceId <= 0xFFFFFF);
  return 0;
}
