// ifm USB frame encode and decode (wire/ifm_frame) against a plain reference written the obvious
// way (printf-style length field, strtoull on the digits), measured in the same run, in turns of
// short rounds (benchkit.hpp). Built and run by bench_ifm_frame.py.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchkit.hpp"
#include "wire/ifm_frame.hpp"

namespace {

volatile std::size_t sink;

std::vector<std::uint8_t> refEncode(const std::string& body) {
  char field[16];
  std::snprintf(field, sizeof field, "%llX",
                static_cast<unsigned long long>(body.size() ^ (std::uint64_t{1} << 36)));
  std::string out = std::string("\x01\x01") + field + body;
  return {out.begin(), out.end()};
}

std::size_t refDecode(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < 12 || frame[0] != 1 || frame[1] != 1) return 0;
  std::string digits(frame.begin() + 2, frame.begin() + 12);
  const std::uint64_t n = std::strtoull(digits.c_str(), nullptr, 16) ^ (std::uint64_t{1} << 36);
  if (n > frame.size() - 12) return 0;
  std::string body(frame.begin() + 12, frame.begin() + 12 + static_cast<long>(n));
  return body.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string body =
      R"({"code":"request","cid":-1,"adr":"/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic",)"
      R"("data":{"index":16,"subindex":0}})";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const std::vector<std::uint8_t> frame = wire::ifm::encode(bytes);
  const int rounds = benchkit::rounds_arg(argc, argv, 2001);

  const auto enc = benchkit::pair([&](int) { sink = wire::ifm::encode(bytes).size(); },
                                  [&](int) { sink = refEncode(body).size(); }, rounds);
  // decode: check the header and hand out the body (a copy, as the driver makes one)
  const auto dec = benchkit::pair(
      [&](int) {
        const auto f = wire::ifm::readFrame(frame);
        std::vector<std::uint8_t> out(f.body.begin(), f.body.end());
        sink = out.size();
      },
      [&](int) { sink = refDecode(frame); }, rounds);

  std::printf("frame of a %zu-byte request (medians of %d rounds in turns; ratio: median of per-round ratios)\n",
              body.size(), rounds);
  std::printf("encode  wire::ifm  %7.1f ns   reference %7.1f ns   ratio %.2f (cpu %.2f)\n", enc.ours, enc.ref, enc.ratio,
              enc.cpu_ratio);
  std::printf("decode  wire::ifm  %7.1f ns   reference %7.1f ns   ratio %.2f (cpu %.2f)\n", dec.ours, dec.ref, dec.ratio,
              dec.cpu_ratio);
  return 0;
}
