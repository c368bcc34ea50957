// Timings of the RUZ wire codec for bench_ruz.py, which times its Python reference in turns with
// them: this program prints "image_bytes <n>", then answers each line read from stdin,
//   "cal <name> <ns>"   -> the number of calls of <name> that fill about <ns>
//   "run <name> <n>"    -> "<wall ns> <cpu ns>" per call over one round of n calls
// until stdin closes. Each round is short, so that a round of ours and one of the reference are
// taken a moment apart, under the same state of the machine.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "benchkit.hpp"
#include "wire/ruz_ds.hpp"
#include "wire/ruz_pd.hpp"
#include "wire/ruz_telegram.hpp"

namespace ruz = wire::ruz;

namespace {

volatile std::size_t g_sink;

}  // namespace

int main() {
  // request build: ISDU read telegram and its text
  std::string text;
  text.reserve(64);
  auto request_build = [&](int i) {
    text.clear();
    ruz::appendHex(text, ruz::isduRead(static_cast<std::uint8_t>(i & 15), 0x0118, 0));
    g_sink = text.size();
  };

  // a 64-byte answer checked and split
  std::vector<std::uint8_t> answer(64, 0x5A);
  answer[0] = 64;
  answer[1] = 0;
  answer[2] = 2;
  answer[3] = 9;
  answer[4] = 1;
  auto check_split_64 = [&](int i) {
    const ruz::Answer a = ruz::check(answer, static_cast<std::uint8_t>(9 + (i & 1) * 0), true);
    g_sink = a.offset;
  };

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
  auto pd_split_16 = [&](int) {
    ruz::splitAll(pd, 16, true, blocks);
    g_sink = blocks.size();
  };

  // a USB stream sample
  const std::vector<std::uint8_t> sample = {0x07, 0x03, 0x11, 0x22, 0x08, 0xFF};
  auto sample_parse = [&](int) {
    const auto b = ruz::splitSample(sample, ruz::SampleLayout::Usb);
    g_sink = b ? b->size : 0;
  };

  // a 2 KB data storage image: generated, then parsed, with the CRC both ways
  std::vector<std::vector<std::uint8_t>> values;
  std::vector<ruz::DsEntry> entries;
  for (int i = 0; i < 16; ++i) values.emplace_back(124, static_cast<std::uint8_t>(i));
  for (int i = 0; i < 16; ++i) entries.push_back({static_cast<std::uint16_t>(0x40 + i), 0, values[i]});
  std::vector<std::uint8_t> image = *ruz::buildImage(0x1234, 0x0A0B0C, 0x11223344, entries, false);
  auto image_generate_2k = [&](int) {
    image = *ruz::buildImage(0x1234, 0x0A0B0C, 0x11223344, entries, false);
    g_sink = image.size();
  };
  auto image_parse_2k = [&](int) {
    const ruz::ImageResult r = ruz::parseImage(image, false);
    g_sink = r.image.entries.size();
  };
  std::printf("image_bytes %zu\n", image.size());
  std::fflush(stdout);

  // each operation timed through its own instance of the round loop, the call inlined
  auto serve = [](auto& op, const std::string& cmd, double arg) {
    if (cmd == "cal") {
      std::printf("%ld\n", benchkit::calls_for(op, arg));
    } else {
      const benchkit::Round r = benchkit::round(op, static_cast<long>(arg));
      std::printf("%.3f %.3f\n", r.wall, r.cpu);
    }
  };
  char cmd[16], name[64];
  double arg;
  while (std::scanf("%15s %63s %lf", cmd, name, &arg) == 3) {
    const std::string n = name;
    if (n == "request_build") serve(request_build, cmd, arg);
    else if (n == "check_split_64") serve(check_split_64, cmd, arg);
    else if (n == "pd_split_16") serve(pd_split_16, cmd, arg);
    else if (n == "sample_parse") serve(sample_parse, cmd, arg);
    else if (n == "image_generate_2k") serve(image_generate_2k, cmd, arg);
    else if (n == "image_parse_2k") serve(image_parse_2k, cmd, arg);
    else return 2;
    std::fflush(stdout);
  }
  return 0;
}
