// Runs the RUZ USB deframer over an arbitrary byte stream that arrives in arbitrary pieces, as the
// link does, and checks what must hold for any stream: every receive either ends without a
// telegram or consumes at least one byte, telegrams are exactly as long as their first byte says,
// nothing is lost or duplicated between telegrams and held bytes, and what is held stays bounded.
// With bit 2 of byte 0 it runs as a link out of step does: after every step it drops what cannot
// begin a telegram up to the next head; the dropped bytes are then accounted for as well.
//
// Input: byte 0 seeds the piece sizes, the rest is the stream.
#include "wire/usb_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <string_view>
#include <span>
#include <vector>

namespace uf = wire::usbframe;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  std::size_t pos = 0;  // next byte of the stream that the port delivers
  std::size_t arrived = 0;  // bytes "waiting" at the port: the current piece
  auto nextPiece = [&] {
    seed = seed * 1103515245u + 12345u;
    arrived = std::min<std::size_t>(stream.size() - pos, 1 + (seed >> 16) % 300);
  };
  nextPiece();

  std::vector<std::uint8_t> carried, consumed;
  std::size_t dropped = 0;  // bytes of a telegram cut short, which the link drops
  uf::Deframer d;
  // the surplus goes out and back in (begin), or stays where it lies (next), as byte 0 picks
  const bool in_place = (data[0] & 2) != 0;
  // out of step: what is dropped up to the next head goes in order between the telegrams
  const bool out_of_step = (data[0] & 4) != 0;
  auto find_head = [&] {
    if (!out_of_step || !d.started() || uf::plausibleHead(d.heldBytes())) return;
    const std::vector<std::uint8_t> before(d.heldBytes().begin(), d.heldBytes().end());
    const auto skipped = d.dropUntilHead();
    require(!skipped.empty() && skipped.size() + d.held() == before.size());
    require(std::equal(skipped.begin(), skipped.end(), before.begin()));
    require(std::equal(d.heldBytes().begin(), d.heldBytes().end(), before.begin() + static_cast<std::ptrdiff_t>(skipped.size())));
    require(!d.started() || uf::plausibleHead(d.heldBytes()));
    require(d.expected() == (d.started() ? uf::announcedLength(d.heldBytes()[0]) : 0));
    consumed.insert(consumed.end(), skipped.begin(), skipped.end());
  };
  for (int receives = 0; receives < 100000; ++receives) {
    if (in_place && receives > 0) {
      d.next();
      require(d.held() == carried.size() && std::equal(carried.begin(), carried.end(), d.rest().begin()));
      require(d.expected() == (carried.empty() ? 0 : uf::announcedLength(carried[0])));
    } else {
      d.begin(carried);
    }
    find_head();
    int empty = 0;
    while (!d.complete()) {
      const std::size_t want = d.want(arrived);
      require(want > 0 && want <= uf::kMaxBulkRead);
      const std::size_t take = std::min(want, arrived);
      if (take == 0) {
        if (++empty >= 3) break;
        if (pos < stream.size()) nextPiece();
        continue;
      }
      d.feed(stream.subspan(pos, take));
      pos += take;
      find_head();
      arrived -= take;
      if (arrived == 0 && pos < stream.size()) nextPiece();
      require(d.held() <= uf::kMaxBulkRead + 255);
    }
    const auto st = d.finish();
    if (st == uf::Deframer::Status::Nothing) {
      // out of step, what was carried may have been dropped (and counted) on the way
      require((out_of_step || carried.empty()) && pos == stream.size());
      carried.clear();
      break;
    }
    if (st == uf::Deframer::Status::Incomplete) {
      require(d.held() < d.expected() && pos == stream.size());
      dropped = d.held();
      carried.clear();
      break;
    }
    const auto t = d.telegram();
    require(!t.empty() && t.size() == uf::announcedLength(t[0]));
    require(d.rest().size() < d.held() && d.rest().size() <= uf::kMaxBulkRead + 255);
    (void)uf::classify(t);
    (void)uf::startsWithMasterInfoAnswer(d.rest());
    (void)uf::plausibleHead(d.rest());
    // a sample cut short: the telegram behind it begins inside it, and runs on past its end; the
    // bytes after it begin none (a quiet line: one or two of them may look as if they did)
    const bool short_after = !d.rest().empty() && d.rest().size() < uf::kHeadBytes;
    for (const bool quiet : {false, true}) {
      if (const std::size_t at = uf::cutAt(t, d.rest(), quiet)) {
        require(at < t.size() && at + uf::announcedLength(t[at]) > t.size());
        require(!uf::plausibleHead(d.rest()) || (quiet && short_after));
      }
      // one cut to its head: the next sample's head begins at 3
      if (const std::size_t at = uf::cutAhead(t, d.rest(), quiet)) {
        require(at == uf::kHeadBytes && (!uf::plausibleHead(d.rest()) || (quiet && short_after)));
      }
    }
    // the rule waits for more bytes only while fewer than kHeadBytes follow
    if (uf::undecided(t, d.rest())) require(d.rest().size() < uf::kHeadBytes);
    // a sample cut to its head with a whole telegram behind it that ends where the bytes end
    if (uf::headAtEnd(t) || uf::headAtEnd(d.heldBytes())) {
      const auto h = uf::headAtEnd(t) ? t : d.heldBytes();
      require(h.size() > uf::kHeadBytes && h[uf::kHeadBytes] == h.size() - uf::kHeadBytes);
    }
    // a sample longer than its data, judged on its own bytes: the cut lies inside them
    if (uf::classify(t) == uf::Kind::Stream && t.size() >= uf::kSampleHead) {
      const std::size_t own = uf::kSampleHead + t[uf::kSampleHead - 1];
      if (own < t.size()) {
        std::vector<std::uint8_t> after(t.begin() + static_cast<std::ptrdiff_t>(own), t.end());
        after.insert(after.end(), d.rest().begin(), d.rest().end());
        if (const std::size_t at = uf::cutAt(t.first(own), after)) require(at < own);
      }
    }
    // each telegram judged as the answer to a request that is the stream's head
    if (const auto awaited = uf::awaitedBy(stream)) (void)uf::fits(t, *awaited);
    consumed.insert(consumed.end(), t.begin(), t.end());
    carried.assign(d.rest().begin(), d.rest().end());
  }
  // the telegrams, then what is held or dropped, are exactly the bytes read so far, in order
  require(consumed.size() + carried.size() + dropped == pos);
  require(std::equal(consumed.begin(), consumed.end(), stream.begin()));
  require(std::equal(carried.begin(), carried.end(), stream.begin() + static_cast<std::ptrdiff_t>(consumed.size())));

  // hex round trip of the same bytes
  const std::string hex = uf::toHex(stream, 0, (data[0] & 1) != 0);
  const auto back = uf::fromHex(hex);
  require(back.has_value() && back->size() == stream.size() &&
          std::equal(back->begin(), back->end(), stream.begin()));
  (void)uf::fromHex(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
  return 0;
}
