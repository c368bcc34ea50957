#include "wire/usb_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace uf = wire::usbframe;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A port whose reads return what has arrived, in the pieces it arrived in: a read takes at most
// the front piece (and at most what it asks for); an empty queue reads nothing.
struct ScriptedPort {
  std::deque<Bytes> pieces;
  std::vector<std::size_t> asked;

  std::size_t waiting() const { return pieces.empty() ? 0 : pieces.front().size(); }

  Bytes read(std::size_t n) {
    asked.push_back(n);
    if (pieces.empty() || n == 0) return {};
    Bytes& front = pieces.front();
    const std::size_t take = std::min(n, front.size());
    Bytes got(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(take));
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(take));
    if (front.empty()) pieces.pop_front();
    return got;
  }
};

struct Received {
  uf::Deframer::Status status;
  Bytes telegram;
  Bytes rest;
  int reads;  // reads that brought bytes
};

// One receive as the link runs it: reads until the telegram is complete or `retries` reads in a
// row bring nothing.
Received receive(ScriptedPort& port, const Bytes& carried, int retries = 3) {
  uf::Deframer d;
  d.begin(carried);
  int empty = 0, reads = 0;
  while (!d.complete()) {
    const Bytes got = port.read(d.want(port.waiting()));
    if (got.empty()) {
      if (++empty >= retries) break;
      continue;
    }
    ++reads;
    d.feed(got);
  }
  const auto st = d.finish();
  Received r{st, {}, {}, reads};
  if (st == uf::Deframer::Status::Whole) {
    r.telegram.assign(d.telegram().begin(), d.telegram().end());
    r.rest.assign(d.rest().begin(), d.rest().end());
  }
  return r;
}

TEST(UsbFrame, Classify) {
  const std::pair<Bytes, uf::Kind> cases[] = {
      {{}, uf::Kind::TooShort},
      {{0x03, 0x0a, 0x02}, uf::Kind::TooShort},
      {{0x0C, 0x00, 0x02, 0x04, 0x01, 0x00, 0xC0, 0x20, 0x00, 0x01, 0x10, 0x00}, uf::Kind::Event},
      {{0x0B, 0x00, 0x02, 0x20, 0x01, 0x07, 0x03, 0x11, 0x22, 0x08, 0xFF}, uf::Kind::Stream},
      {{0x06, 0x00, 0x02, 0x02, 0x01, 0x03}, uf::Kind::Answer},
      {{0x04, 0x00, 0x02, 0x09}, uf::Kind::Answer},
      // routing looks at the frame byte too: without 0x02 an event or stream code is an answer
      {{0x05, 0x00, 0x03, 0x04, 0x00}, uf::Kind::Answer},
      {{0x05, 0x00, 0x01, 0x20, 0x00}, uf::Kind::Answer},
  };
  for (const auto& [t, kind] : cases) EXPECT_EQ(uf::classify(t), kind) << uf::toHex(t, '.', false);
}

TEST(UsbFrame, AnnouncedLengthIsTheFirstByte) {
  EXPECT_EQ(uf::announcedLength(0x14), 20u);
  EXPECT_EQ(uf::announcedLength(0xFF), 255u);
  // a length byte of 0 still consumes that byte
  EXPECT_EQ(uf::announcedLength(0x00), 1u);
}

struct FrameCase {
  const char* what;
  Bytes carried;
  std::vector<Bytes> arrives;
  uf::Deframer::Status status;
  Bytes telegram;
  Bytes rest;
  int reads;
};

TEST(UsbFrame, FramingTable) {
  const Bytes answer = {0x06, 0x00, 0x02, 0x09, 0x01, 0x00};
  const Bytes event = {0x0C, 0x00, 0x02, 0x04, 0x01, 0x00, 0xC0, 0x20, 0x00, 0x01, 0x10, 0x00};
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const FrameCase cases[] = {
      {"whole answer in one read", {}, {answer}, uf::Deframer::Status::Whole, answer, {}, 1},
      {"answer in two pieces", {}, {{0x06, 0x00}, {0x02, 0x09, 0x01, 0x00}}, uf::Deframer::Status::Whole, answer, {}, 2},
      {"event then answer in one read", {}, {cat(event, answer)}, uf::Deframer::Status::Whole, event, answer, 1},
      {"answer then event in one read", {}, {cat(answer, event)}, uf::Deframer::Status::Whole, answer, event, 1},
      {"held bytes finish the telegram", {0x06, 0x00, 0x02}, {{0x09, 0x01, 0x00}}, uf::Deframer::Status::Whole, answer, {}, 1},
      {"held bytes hold it all", cat(answer, {0x05}), {}, uf::Deframer::Status::Whole, answer, {0x05}, 0},
      {"silence", {}, {}, uf::Deframer::Status::Nothing, {}, {}, 0},
      {"cut short", {}, {{0x08, 0x00, 0x02, 0x09, 0x01}}, uf::Deframer::Status::Incomplete, {}, {}, 1},
      {"length byte 3", {}, {{0x03, 0x0a, 0x02, 0x06}}, uf::Deframer::Status::Whole, {0x03, 0x0a, 0x02}, {0x06}, 1},
      {"length byte 0 consumes one byte", {}, {cat({0x00}, answer)}, uf::Deframer::Status::Whole, {0x00}, answer, 1},
      {"held length byte 0", {0x00, 0x06}, {}, uf::Deframer::Status::Whole, {0x00}, {0x06}, 0},
      // a stray byte read as a long length waits for bytes that never come
      {"stray long length", {}, {{0xBB, 0x06, 0x00}}, uf::Deframer::Status::Incomplete, {}, {}, 1},
  };
  for (const auto& c : cases) {
    ScriptedPort port;
    for (const Bytes& p : c.arrives) port.pieces.push_back(p);
    const Received r = receive(port, c.carried);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.telegram, c.telegram) << c.what;
    EXPECT_EQ(r.rest, c.rest) << c.what;
    EXPECT_EQ(r.reads, c.reads) << c.what;
  }
}

TEST(UsbFrame, SecondReadAsksForExactlyTheMissingBytes) {
  ScriptedPort port;
  port.pieces = {{0x08, 0x00, 0x02}, {0x09, 0x01, 0x02, 0xAA, 0xBB}};
  const Received r = receive(port, {});
  ASSERT_EQ(r.status, uf::Deframer::Status::Whole);
  ASSERT_EQ(port.asked.size(), 2u);
  EXPECT_EQ(port.asked[0], 3u);  // what was waiting
  EXPECT_EQ(port.asked[1], 5u);  // 8 announced, 3 held
}

TEST(UsbFrame, BulkReadIsCapped) {
  uf::Deframer d;
  d.begin({});
  EXPECT_EQ(d.want(0), 1u);
  EXPECT_EQ(d.want(100), 100u);
  EXPECT_EQ(d.want(1 << 20), uf::kMaxBulkRead);
}

TEST(UsbFrame, NoiseResynchronises) {
  // zeros and a short length before a real answer: every receive consumes at least one byte, so
  // the answer is reached and what is held never grows
  const Bytes noise = {0x00, 0x00, 0x02, 0xAA, 0x00};
  const Bytes answer = {0x06, 0x00, 0x02, 0x09, 0x01, 0x00};
  Bytes stream = noise;
  stream.insert(stream.end(), answer.begin(), answer.end());
  ScriptedPort port;
  port.pieces.push_back(stream);
  Bytes carried;
  std::vector<Bytes> telegrams;
  for (int i = 0; i < 10; ++i) {
    const Received r = receive(port, carried);
    if (r.status != uf::Deframer::Status::Whole) break;
    telegrams.push_back(r.telegram);
    carried = r.rest;
    EXPECT_LT(carried.size(), stream.size());
    if (uf::classify(r.telegram) == uf::Kind::Answer) break;
  }
  ASSERT_FALSE(telegrams.empty());
  EXPECT_EQ(telegrams.back(), answer);
  const std::vector<Bytes> expected = {{0x00}, {0x00}, {0x02, 0xAA}, {0x00}, answer};
  EXPECT_EQ(telegrams, expected);
}

// next() keeps the surplus where it lies: the telegrams it cuts, and what it asks the port for, are
// those of begin() with the surplus handed back in.
TEST(UsbFrame, NextContinuesWithTheSurplus) {
  const Bytes answer = {0x06, 0x00, 0x02, 0x09, 0x01, 0x00};
  const Bytes event = {0x05, 0x00, 0x02, 0x04, 0x01};
  const Bytes head = {0x0B, 0x00, 0x02, 0x20};  // a sample, cut after its head
  Bytes first = answer;
  first.insert(first.end(), event.begin(), event.end());
  first.push_back(0x00);  // a zero length byte: a telegram of one byte
  first.insert(first.end(), head.begin(), head.end());
  const Bytes tail = {0x01, 0x07, 0x03, 0x11, 0x22, 0x08, 0xFF};
  uf::Deframer d;
  d.begin({});
  d.feed(first);
  std::vector<Bytes> telegrams;
  for (int i = 0; i < 4 && d.finish() == uf::Deframer::Status::Whole; ++i) {
    telegrams.emplace_back(d.telegram().begin(), d.telegram().end());
    d.next();
  }
  const std::vector<Bytes> expected = {answer, event, {0x00}};
  EXPECT_EQ(telegrams, expected);
  EXPECT_EQ(d.held(), head.size());
  EXPECT_EQ(d.expected(), 11u);
  EXPECT_EQ(d.want(100), tail.size());
  d.feed(tail);
  ASSERT_EQ(d.finish(), uf::Deframer::Status::Whole);
  EXPECT_EQ(d.telegram().size(), 11u);
  d.next();
  EXPECT_FALSE(d.started());
  EXPECT_EQ(d.finish(), uf::Deframer::Status::Nothing);
}

TEST(UsbFrame, MasterInfoHead) {
  EXPECT_TRUE(uf::startsWithMasterInfoAnswer(Bytes{0x14, 0x00, 0x02, 0x67, 0x00}));
  EXPECT_TRUE(uf::startsWithMasterInfoAnswer(Bytes{0x14, 0x00, 0x02, 0x67}));
  EXPECT_FALSE(uf::startsWithMasterInfoAnswer(Bytes{0x14, 0x00, 0x02}));
  EXPECT_FALSE(uf::startsWithMasterInfoAnswer(Bytes{0x15, 0x00, 0x02, 0x67}));
}

TEST(UsbFrame, PlausibleHead) {
  for (const Bytes& ok : {Bytes{}, Bytes{0x05}, Bytes{0x0C, 0x00}, Bytes{0x0C, 0x00, 0x02, 0x04}})
    EXPECT_TRUE(uf::plausibleHead(ok));
  // a length below a telegram's, a high byte, no frame byte: the middle of something
  for (const Bytes& bad : {Bytes{0x03}, Bytes{0x41, 0x42}, Bytes{0x05, 0x00, 0x09}, Bytes{0x00, 0x06}})
    EXPECT_FALSE(uf::plausibleHead(bad));
}

TEST(UsbFrame, DropUntilHead) {
  struct Case {
    Bytes held, dropped, kept;
  };
  const Case cases[] = {
      // a status byte left by a length field one short, then the next telegram
      {{0x09, 0x0A, 0x00, 0x02, 0x20}, {0x09}, {0x0A, 0x00, 0x02, 0x20}},
      // the middle of a telegram: everything up to the next head
      {{0x00, 0x02, 0x20, 0x01, 0x0A, 0x00, 0x02}, {0x00, 0x02, 0x20, 0x01}, {0x0A, 0x00, 0x02}},
      // a head is kept, also one that has only begun
      {{0x0A, 0x00, 0x02, 0x20}, {}, {0x0A, 0x00, 0x02, 0x20}},
      {{0x01, 0x00, 0x0A}, {0x01, 0x00}, {0x0A}},
      // nothing that can begin one
      {{0x00, 0x01, 0x02}, {0x00, 0x01, 0x02}, {}},
  };
  for (const Case& c : cases) {
    uf::Deframer d;
    d.begin(c.held);
    EXPECT_EQ(d.dropUntilHead(), c.dropped);
    EXPECT_EQ(Bytes(d.heldBytes().begin(), d.heldBytes().end()), c.kept);
    EXPECT_EQ(d.expected(), c.kept.empty() ? 0u : c.kept[0]);
  }
}

TEST(UsbFrame, CutSample) {
  // a sample of port 1 (PD 00 05, status 09) and the one behind it
  const Bytes a{0x0A, 0x00, 0x02, 0x20, 0x01, 0x00, 0x03, 0x00, 0x05, 0x09};
  const Bytes b{0x0A, 0x00, 0x02, 0x20, 0x01, 0x00, 0x03, 0x00, 0x06, 0x09};
  auto cut = [&](std::size_t n) {
    Bytes bytes(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
    bytes.insert(bytes.end(), b.begin(), b.end());
    return bytes;
  };
  struct Case {
    Bytes stream;      // the sample is its first 10 bytes, the rest comes after it
    std::size_t at;
  };
  const Case cases[] = {
      // 8 or 7 of its bytes: the next one begins inside it, and runs on past its end
      {cut(9), 9},
      {cut(8), 8},
      {cut(7), 7},
      // 6, 5 or 4: the head behind it falls on its length fields (its lengths differ)
      {cut(6), 6},
      {cut(5), 5},
      {cut(4), 4},
      // whole, and the next whole behind it, or nothing (yet) behind it
      {cut(10), 0},
      {a, 0},
      // whole, with a stray byte or a broken telegram behind it: no head inside runs on into them
      {[&] { Bytes s = a; s.push_back(0xAA); return s; }(), 0},
      {[&] { Bytes s = a; s.insert(s.end(), {0x00, 0x00, 0x02, 0x20}); return s; }(), 0},
      // one or two bytes after it, as far as they go
      {[&] { Bytes s = cut(8); s.resize(11); return s; }(), 8},
      {[&] { Bytes s = a; s.push_back(0x0A); return s; }(), 0},
      // whole, and the next lost its first byte: its last byte (09) and their head read as a head,
      // whose lengths differ; as far as they go, it cannot be told from a cut
      {[&] { Bytes s = a; s.insert(s.end(), b.begin() + 1, b.end()); return s; }(), 0},
      {[&] { Bytes s = a; s.back() = 0x04; s.insert(s.end(), b.begin() + 1, b.end()); return s; }(), 0},
      {[&] { Bytes s = a; s.back() = 0xFF; s.insert(s.end(), b.begin() + 1, b.end()); return s; }(), 0},
      {[&] { Bytes s = a; s.insert(s.end(), b.begin() + 1, b.begin() + 3); return s; }(), 9},
      // whole with PD 04 00 and status 02, the next without its first bytes: the head 04 00 02 at
      // 7 has no port byte, and its code (00, 02) would begin none a master sends
      {[&] { Bytes s = a; s[7] = 0x04, s[8] = 0x00, s[9] = 0x02; s.insert(s.end(), b.begin() + 1, b.end()); return s; }(), 0},
      {[&] { Bytes s = a; s[7] = 0x04, s[8] = 0x00, s[9] = 0x02; s.insert(s.end(), b.begin() + 2, b.end()); return s; }(), 0},
      // two cuts in a row: cut to 7 or 8, the next cut to 4 or 5 (its head at 7 or 8, its lengths
      // differing), the third whole behind them
      {[&] { Bytes s = cut(7); s.resize(11); s.insert(s.end(), b.begin(), b.end()); return s; }(), 7},
      {[&] { Bytes s = cut(8); s.resize(13); s.insert(s.end(), b.begin(), b.end()); return s; }(), 8},
      // cut to 7, the next to 3: the bytes are those of two whole samples (PD 0A 00, status 02)
      {[&] { Bytes s = cut(7); s.resize(10); s.insert(s.end(), b.begin(), b.end()); return s; }(), 0},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> all(c.stream);
    const auto sample = all.first(10), after = all.subspan(10);
    EXPECT_EQ(uf::cutAt(sample, after.first(std::min<std::size_t>(after.size(), uf::kSampleHead))), c.at);
    // more bytes after it change nothing: the rule reads kSampleHead of them
    EXPECT_EQ(uf::cutAt(sample, after), c.at);
  }
  // a sample longer than its data (cut to 5 or 4) is judged on its own bytes, the rest after it
  for (const std::size_t n : {5u, 4u}) {
    const Bytes s = cut(n);
    const std::size_t own = uf::kSampleHead + s[uf::kSampleHead - 1];
    ASSERT_LT(own, s[0]);
    EXPECT_EQ(uf::cutAt(std::span<const std::uint8_t>(s).first(own), std::span<const std::uint8_t>(s).subspan(own)), n);
  }
  // Fewer than three bytes after it may begin a telegram: undecided while a head inside runs on
  // past its end (two of its bytes inside, when none follow); on a quiet line they begin none.
  const Bytes err_answer{0x07, 0x00, 0x02, 0x02, 0x00, 0x80, 0x00};  // a device refuses (8000)
  Bytes ahead_of_err(a.begin(), a.begin() + 5);
  ahead_of_err.insert(ahead_of_err.end(), err_answer.begin(), err_answer.end());
  const auto cut5 = std::span<const std::uint8_t>(ahead_of_err).first(10), tail = std::span<const std::uint8_t>(ahead_of_err).subspan(10);
  EXPECT_TRUE(uf::undecided(cut5, tail));
  EXPECT_EQ(uf::cutAt(cut5, tail), 0u);
  EXPECT_EQ(uf::cutAt(cut5, tail, true), 5u);
  const Bytes seven_three = cut(7);  // cut to 7, the next sample's head behind it in its place
  EXPECT_TRUE(uf::undecided(std::span<const std::uint8_t>(seven_three).first(10), {}));
  EXPECT_TRUE(uf::undecided(std::span<const std::uint8_t>(seven_three).first(10), std::span<const std::uint8_t>(seven_three).subspan(10, 1)));
  EXPECT_FALSE(uf::undecided(std::span<const std::uint8_t>(seven_three).first(10), std::span<const std::uint8_t>(seven_three).subspan(10, 3)));
  EXPECT_FALSE(uf::undecided(a, {}));  // a whole one: its status byte alone is no head to wait for
  EXPECT_FALSE(uf::undecided(a, Bytes{0x0A}));
  EXPECT_EQ(uf::cutAt(a, Bytes{0x0A}, true), 0u);
  // a sample cut to its head and a short answer ending the bytes: the stop's confirmation (fewer
  // bytes than the head's length announces) or the device's refusal (a whole telegram whose code,
  // 07, no master sends)
  for (const Bytes& answer : {Bytes{0x05, 0x00, 0x02, 0x1F, 0x01}, err_answer}) {
    Bytes held(a.begin(), a.begin() + 3);
    held.insert(held.end(), answer.begin(), answer.end());
    EXPECT_EQ(uf::headAtEnd(held), uf::kHeadBytes);
    held.push_back(0x00);
    EXPECT_EQ(uf::headAtEnd(held), 0u);
  }
  EXPECT_EQ(uf::headAtEnd(a), 0u);
  EXPECT_FALSE(uf::masterCode(0x07));
  EXPECT_TRUE(uf::masterCode(uf::kStreamCode));
  // a head in the sample's data that would end inside it is data
  const Bytes short_head{0x09, 0x00, 0x02, 0x20, 0x04, 0x00, 0x02, 0x11, 0x09};
  EXPECT_EQ(uf::cutAt(short_head, Bytes{0xAA, 0xBB}), 0u);
  // cut to its head (3 bytes): read as an answer whose bytes from 3 on are the next sample's head
  const Bytes ahead = cut(3);
  const auto t = std::span<const std::uint8_t>(ahead).first(10), after = std::span<const std::uint8_t>(ahead).subspan(10);
  EXPECT_EQ(uf::classify(t), uf::Kind::Answer);
  EXPECT_TRUE(uf::cutToHead(t));
  EXPECT_EQ(uf::cutAhead(t, after), uf::kHeadBytes);
  // the line quiet behind it, or a telegram beginning there: not judged cut
  EXPECT_EQ(uf::cutAhead(t, {}), 0u);
  EXPECT_EQ(uf::cutAhead(t, a), 0u);
  // cut to its head ahead of an answer (the ISDU read confirmation of port 0, 4 bytes of value)
  const Bytes conf{0x0A, 0x00, 0x02, 0x09, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44};
  Bytes before_conf{0x0A, 0x00, 0x02};
  before_conf.insert(before_conf.end(), conf.begin(), conf.end());
  EXPECT_EQ(uf::cutAhead(std::span<const std::uint8_t>(before_conf).first(10), std::span<const std::uint8_t>(before_conf).subspan(10)),
            uf::kHeadBytes);
  // an answer with no head at 3, or a sample head there whose lengths differ
  const Bytes answer{0x0A, 0x00, 0x02, 0x09, 0x00, 0x00, 0x02, 0x20, 0x01, 0x03};
  EXPECT_FALSE(uf::cutToHead(answer));
  Bytes differ = ahead;
  differ[9] = 0x04;
  EXPECT_EQ(uf::cutAhead(std::span<const std::uint8_t>(differ).first(10), after), 0u);
}

TEST(UsbFrame, Hex) {
  EXPECT_EQ(uf::fromHex("0500026700"), (Bytes{0x05, 0x00, 0x02, 0x67, 0x00}));
  EXPECT_EQ(uf::fromHex("0900021e01"), (Bytes{0x09, 0x00, 0x02, 0x1E, 0x01}));
  EXPECT_EQ(uf::fromHex(" 05 00\t0A\n"), (Bytes{0x05, 0x00, 0x0A}));
  EXPECT_EQ(uf::fromHex(""), Bytes{});
  EXPECT_EQ(uf::fromHex("aBcD09 "), (Bytes{0xAB, 0xCD, 0x09}));
  for (const char* bad : {"0", "0g", "0 5", "05x", "zz", "\xff" "0", "0\x80", "0:", "@1", "G0", "`a"}) EXPECT_FALSE(uf::fromHex(bad).has_value()) << bad;
  EXPECT_EQ(uf::toHex(Bytes{0x03, 0x0a, 0x02}, '.', false), "03.0a.02");
  EXPECT_EQ(uf::toHex(Bytes{0x02, 0xAB, 0x05}, '.', true), "02.AB.05");
  EXPECT_EQ(uf::toHex(Bytes{0x02, 0xAB}, 0, true), "02AB");
  EXPECT_EQ(uf::toHex(Bytes{}, '.', true), "");
}

}  // namespace

TEST(UsbFrame, AnswerFitsItsRequest) {
  const Bytes isduRead = {0x08, 0x00, 0x02, 0x02, 0x03, 0x18, 0x00, 0x00};
  const auto awaited = uf::awaitedBy(isduRead);
  ASSERT_TRUE(awaited.has_value());
  struct Case {
    Bytes answer;
    bool fits;
  };
  const Case cases[] = {
      {{0x07, 0x00, 0x02, 0x09, 0x03, 0x01, 0x41}, true},   // its confirmation
      {{0x07, 0x00, 0x02, 0x02, 0x03, 0x80, 0x11}, true},   // the device refuses
      {{0x07, 0x00, 0x02, 0x09, 0x00, 0x01, 0x41}, false},  // another port's
      {{0x06, 0x00, 0x02, 0x0A, 0x03, 0x00}, false},        // another request's
      {{0x04, 0x00, 0x02, 0x09}, true},                     // no port byte: the code decides
      {{0x03, 0x00, 0x02}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(uf::fits(c.answer, *awaited), c.fits) << uf::toHex(c.answer, '.', true);
  // a confirmation asked for by the caller
  auto asked = *uf::awaitedBy(Bytes{0x05, 0x00, 0x02, 0x10, 0x01});
  EXPECT_FALSE(uf::fits(Bytes{0x05, 0x00, 0x02, 0x11, 0x01}, asked));
  asked.confirmation = 0x11;
  EXPECT_TRUE(uf::fits(Bytes{0x05, 0x00, 0x02, 0x11, 0x01}, asked));
  EXPECT_FALSE(uf::awaitedBy(Bytes{0x03, 0x00, 0x02}).has_value());
}
