// Timings of the RUZ wire codec, printed as "<name> <ns per operation>" lines for bench_ruz.py.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wire/ruz_ds.hpp"
#include "wire/ruz_pd.hpp"
#include "wire/ruz_telegram.hpp"

namespace ruz = wire::ruz;

namespace {

volatile std::size_t g_sink;

template <class F>
double best_ns(F&& f, int n = 200000, int rounds = 7) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f(i);
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
    if (ns < best) best = ns;
  }
  return best;
}

}  // namespace

int main() {
  // request build: ISDU read telegram and its text
  std::string text;
  text.reserve(64);
  std::printf("request_build %.1f\n", best_ns([&](int i) {
                text.clear();
                ruz::appendHex(text, ruz::isduRead(static_cast<std::uint8_t>(i & 15), 0x0118, 0));
                g_sink = text.size();
              }));

  // a 64-byte answer checked and split
  std::vector<std::uint8_t> answer(64, 0x5A);
  answer[0] = 64;
  answer[1] = 0;
  answer[2] = 2;
  answer[3] = 9;
  answer[4] = 1;
  std::printf("check_split_64 %.1f\n", best_ns([&](int i) {
                const ruz::Answer a = ruz::check(answer, static_cast<std::uint8_t>(9 + (i & 1) * 0), true);
                g_sink = a.offset;
              }));

  // all-ports PD-in of 16 ports, 2 bytes each plus the status byte
  std::vector<std::uint8_t> pd;
  for (int p = 0; p < 16; ++p) {
    pd.push_back(3);
    pd.push_back(static_cast<std::uint8_t>(p));
    pd.push_back(0xAA);
    pd.push_back(0x09);
  }
  std::vector<ruz::PdBlock> blocks;
  blocks.reserve(16);
  std::printf("pd_split_16 %.1f\n", best_ns([&](int) {
                ruz::splitAll(pd, 16, true, blocks);
                g_sink = blocks.size();
              }));

  // a USB stream sample
  const std::vector<std::uint8_t> sample = {0x07, 0x03, 0x11, 0x22, 0x08, 0xFF};
  std::printf("sample_parse %.1f\n", best_ns([&](int) {
                const auto b = ruz::splitSample(sample, ruz::SampleLayout::Usb);
                g_sink = b ? b->size : 0;
              }));

  // a 2 KB data storage image: generated, then parsed, with the CRC both ways
  std::vector<std::vector<std::uint8_t>> values;
  std::vector<ruz::DsEntry> entries;
  for (int i = 0; i < 16; ++i) values.emplace_back(124, static_cast<std::uint8_t>(i));
  for (int i = 0; i < 16; ++i) entries.push_back({static_cast<std::uint16_t>(0x40 + i), 0, values[i]});
  std::vector<std::uint8_t> image;
  std::printf("image_generate_2k %.1f\n", best_ns([&](int) {
                image = *ruz::buildImage(0x1234, 0x0A0B0C, 0x11223344, entries, false);
                g_sink = image.size();
              }, 20000));
  std::printf("image_parse_2k %.1f\n", best_ns([&](int) {
                const ruz::ImageResult r = ruz::parseImage(image, false);
                g_sink = r.image.entries.size();
              }, 20000));
  std::printf("image_bytes %zu\n", image.size());
  return 0;
}
