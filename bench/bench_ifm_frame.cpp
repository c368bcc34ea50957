// ifm USB frame encode and decode (wire/ifm_frame) against a plain reference written the obvious
// way (printf-style length field, strtoull on the digits), measured in the same run. Built and run
// by bench_ifm_frame.py.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

template <class F>
double nsPerOp(F&& f, int n) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
  }
  return best;
}

}  // namespace

int main() {
  const std::string body =
      R"({"code":"request","cid":-1,"adr":"/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic",)"
      R"("data":{"index":16,"subindex":0}})";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const std::vector<std::uint8_t> frame = wire::ifm::encode(bytes);
  const int n = 2'000'000;

  const double enc = nsPerOp([&] { sink = wire::ifm::encode(bytes).size(); }, n);
  const double encRef = nsPerOp([&] { sink = refEncode(body).size(); }, n);
  // decode: check the header and hand out the body (a copy, as the driver makes one)
  const double dec = nsPerOp(
      [&] {
        const auto f = wire::ifm::readFrame(frame);
        std::vector<std::uint8_t> out(f.body.begin(), f.body.end());
        sink = out.size();
      },
      n);
  const double decRef = nsPerOp([&] { sink = refDecode(frame); }, n);

  std::printf("frame of a %zu-byte request\n", body.size());
  std::printf("encode  wire::ifm  %7.1f ns   reference %7.1f ns   ratio %.2f\n", enc, encRef, enc / encRef);
  std::printf("decode  wire::ifm  %7.1f ns   reference %7.1f ns   ratio %.2f\n", dec, decRef, dec / decRef);
  return 0;
}
