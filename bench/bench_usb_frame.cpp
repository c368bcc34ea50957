// The RUZ USB framing in C++: cutting telegrams from a byte stream that arrives in 64-byte reads,
// and turning request texts into bytes, each against a plain reference doing the same work,
// measured in the same run: a straightforward deframer (append each read to a buffer, cut every
// whole telegram off its front by its length byte, classify it), and a hex decoder on std::from_chars.
// The copy of the same reads is printed as the floor of any deframer, not as a reference.
// Built and run by bench_usb_frame.py.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchkit.hpp"
#include "wire/usb_frame.hpp"

namespace uf = wire::usbframe;

static volatile std::size_t sink;

int main(int argc, char** argv) {
  // a stream of answers, events and stream samples as a master sends them
  std::vector<std::uint8_t> stream;
  std::size_t telegrams = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::size_t n = (i % 3 == 0) ? 12 : (i % 3 == 1) ? 11 : 6 + (i % 40);
    std::vector<std::uint8_t> t(n, 0xAB);
    t[0] = static_cast<std::uint8_t>(n);
    t[1] = 0;
    t[2] = 0x02;
    t[3] = (i % 3 == 0) ? 0x04 : (i % 3 == 1) ? 0x20 : 0x09;
    stream.insert(stream.end(), t.begin(), t.end());
    ++telegrams;
  }
  constexpr std::size_t kRead = 64;

  auto deframe_fn = [&](int) {
    uf::Deframer d;
    std::vector<std::uint8_t> carried;
    std::size_t pos = 0, count = 0, kinds = 0;
    while (pos < stream.size() || !carried.empty()) {
      d.begin(carried);
      while (!d.complete() && pos < stream.size()) {
        const std::size_t take = std::min<std::size_t>({d.want(kRead), kRead, stream.size() - pos});
        d.feed(std::span<const std::uint8_t>(stream).subspan(pos, take));
        pos += take;
      }
      if (d.finish() != uf::Deframer::Status::Whole) break;
      kinds += static_cast<std::size_t>(uf::classify(d.telegram()));
      carried.assign(d.rest().begin(), d.rest().end());
      ++count;
    }
    sink = count + kinds;
  };
  auto plain_fn = [&](int) {
    std::vector<std::uint8_t> buf;
    std::size_t pos = 0, count = 0, kinds = 0;
    for (;;) {
      while (!buf.empty()) {
        const std::size_t n = uf::announcedLength(buf[0]);
        if (buf.size() < n) break;
        kinds += static_cast<std::size_t>(uf::classify(std::span<const std::uint8_t>(buf.data(), n)));
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        ++count;
      }
      if (pos >= stream.size()) break;
      const std::size_t take = std::min(kRead, stream.size() - pos);
      buf.insert(buf.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                 stream.begin() + static_cast<std::ptrdiff_t>(pos + take));
      pos += take;
    }
    sink = count + kinds;
  };
  auto copy_fn = [&](int) {
    std::vector<std::uint8_t> out;
    out.reserve(kRead);
    std::size_t pos = 0, total = 0;
    while (pos < stream.size()) {
      const std::size_t take = std::min(kRead, stream.size() - pos);
      out.assign(stream.begin() + static_cast<std::ptrdiff_t>(pos), stream.begin() + static_cast<std::ptrdiff_t>(pos + take));
      total += out[0];
      pos += take;
    }
    sink = total;
  };

  const std::string request = "0800020201180100";
  auto encode_fn = [&](int) { sink = uf::fromHex(request)->size(); };
  // the same work in plain C++: every pair checked and converted, the bytes in a vector of their size
  auto plain_hex_fn = [&](int) {
    std::vector<std::uint8_t> out;
    out.reserve(request.size() / 2);
    bool ok = request.size() % 2 == 0;
    for (std::size_t k = 0; ok && k < request.size(); k += 2) {
      unsigned v = 0;
      const char* end = request.data() + k + 2;
      const auto r = std::from_chars(request.data() + k, end, v, 16);
      ok = r.ec == std::errc() && r.ptr == end;
      out.push_back(static_cast<std::uint8_t>(v));
    }
    sink = ok ? out.size() : 0;
  };

  // the candidates in turns, in short rounds; a ratio is the median of the per-round ratios
  const int rounds = benchkit::rounds_arg(argc, argv, 801);
  const auto df = benchkit::pair(deframe_fn, plain_fn, rounds, 1e6);
  const auto cp = benchkit::pair(copy_fn, plain_fn, rounds / 4 + 1, 1e6);
  const auto en = benchkit::pair(encode_fn, plain_hex_fn, rounds);
  const double n = static_cast<double>(telegrams);

  std::printf("deframe + route, 64-byte reads:  %7.1f ns per telegram (%zu telegrams)\n", df.ours / n, telegrams);
  std::printf("reference: plain deframer:       %7.1f ns per telegram (buffer, cut by length, classify)\n",
              df.ref / n);
  std::printf("floor: copying the same reads:   %7.1f ns per telegram\n", cp.ours / n);
  std::printf("request text to bytes (8 bytes): %7.1f ns\n", en.ours);
  std::printf("reference: from_chars decoder:   %7.1f ns (each pair checked, bytes in a vector)\n", en.ref);
  std::printf("deframe / plain deframer: %.2f (cpu %.2f)    encode / from_chars: %.2f (cpu %.2f)    (time ratios,"
              " ours / reference, medians of the per-round ratios of %d rounds in turns)\n",
              df.ratio, df.cpu_ratio, en.ratio, en.cpu_ratio, rounds);
  return 0;
}
