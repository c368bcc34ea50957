/*
 * Feeds hand-written payloads to the PD splitters and hand-written telegrams to the event decoder,
 * then compares the results with literal bytes and codes. A PdBlock holds an offset and a size
 * rather than the bytes, so data() needs the same payload the block was cut from. A status of -1
 * stands for a block without a status byte. Blocks and vectors are reused between calls, so each
 * expectation refers to the latest call before it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/ruz_event.hpp"
#include "wire/ruz_pd.hpp"
#include "test_bytes.hpp"

namespace ruz = wire::ruz;

namespace {

// Nothing here checks the range: offset + size must lie within the payload.
Bytes data(const Bytes& payload, const ruz::PdBlock& b) {
  return Bytes(payload.begin() + static_cast<long>(b.offset), payload.begin() + static_cast<long>(b.offset + b.size));
}

TEST(RuzPd, SinglePort) {
  ruz::PdBlock b;
  const Bytes p = B({0x11, 0x22, 0x09});
  ASSERT_EQ(ruz::splitSingle(p, true, b), ruz::PdSplit::Ok);
  EXPECT_EQ(data(p, b), B({0x11, 0x22}));
  EXPECT_EQ(b.status, 9);
  ASSERT_EQ(ruz::splitSingle(p, false, b), ruz::PdSplit::Ok);
  EXPECT_EQ(data(p, b), p);
  EXPECT_EQ(b.status, -1);
  // Empty input is refused when a status byte is due; without one, the next call accepts it as
  // zero data bytes.
  EXPECT_EQ(ruz::splitSingle({}, true, b), ruz::PdSplit::Empty);
  ASSERT_EQ(ruz::splitSingle({}, false, b), ruz::PdSplit::Ok);
  EXPECT_EQ(b.size, 0u);
  const Bytes status_only = B({0x01});
  ASSERT_EQ(ruz::splitSingle(status_only, true, b), ruz::PdSplit::Ok);
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.status, 1);
}

TEST(RuzPd, AllPorts) {
  std::vector<ruz::PdBlock> out;
  // The length byte counts the status byte too: 03 covers AA BB 08, which gives two data bytes and
  // status 8, and 02 covers CC 01.
  const Bytes p = B({0x03, 0xAA, 0xBB, 0x08, 0x02, 0xCC, 0x01});
  ASSERT_EQ(ruz::splitAll(p, 2, true, out), ruz::PdSplit::Ok);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(data(p, out[0]), B({0xAA, 0xBB}));
  EXPECT_EQ(out[0].status, 8);
  EXPECT_EQ(data(p, out[1]), B({0xCC}));
  EXPECT_EQ(out[1].status, 1);

  // blocks beyond the port count are ignored; an answer that ends early gives fewer blocks
  ASSERT_EQ(ruz::splitAll(p, 1, true, out), ruz::PdSplit::Ok);
  // The call before left two blocks in out, so a size of 1 shows that the result replaces them.
  EXPECT_EQ(out.size(), 1u);
  ASSERT_EQ(ruz::splitAll(p, 16, true, out), ruz::PdSplit::Ok);
  EXPECT_EQ(out.size(), 2u);
  // status only, and a block without even a status byte
  const Bytes q = B({0x01, 0x05, 0x00, 0x02, 0x07, 0x09});
  ASSERT_EQ(ruz::splitAll(q, 3, true, out), ruz::PdSplit::Ok);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size, 0u);
  EXPECT_EQ(out[0].status, 5);
  EXPECT_EQ(out[1].size, 0u);
  EXPECT_EQ(out[1].status, -1);
  EXPECT_EQ(data(q, out[2]), B({0x07}));
  // PD-out read back: no status byte
  ASSERT_EQ(ruz::splitAll(p, 2, false, out), ruz::PdSplit::Ok);
  EXPECT_EQ(data(p, out[0]), B({0xAA, 0xBB, 0x08}));
  EXPECT_EQ(data(p, out[1]), B({0xCC, 0x01}));
  // a block that runs past the end
  EXPECT_EQ(ruz::splitAll(B({0x03, 0xAA, 0xBB, 0x08, 0x04, 0xCC}), 2, true, out), ruz::PdSplit::Truncated);
  // The first block was complete before the second announced 4 bytes with one left, and it stays
  // in out despite the error.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(ruz::splitAll(B({0x01}), 2, true, out), ruz::PdSplit::Truncated);
  ASSERT_EQ(ruz::splitAll({}, 2, true, out), ruz::PdSplit::Ok);
  EXPECT_TRUE(out.empty());
}

TEST(RuzPd, StreamSamples) {
  // USB: 0B 00 02 20 01 | 07 03 11 22 08 FF
  const Bytes usb = B({0x07, 0x03, 0x11, 0x22, 0x08, 0xFF});
  auto b = ruz::splitSample(usb, ruz::SampleLayout::Usb);
  ASSERT_TRUE(b);
  // The length 03 covers 11 22 08, so the FF behind them belongs to neither data nor status.
  EXPECT_EQ(data(usb, *b), B({0x11, 0x22}));
  EXPECT_EQ(b->status, 8);
  // Ethernet: 07 00 02 20 02 | AB 09
  const Bytes eth = B({0xAB, 0x09});
  b = ruz::splitSample(eth, ruz::SampleLayout::Ethernet);
  ASSERT_TRUE(b);
  // This layout has no length field: the last byte is the status and what precedes it is data.
  EXPECT_EQ(data(eth, *b), B({0xAB}));
  EXPECT_EQ(b->status, 9);

  EXPECT_FALSE(ruz::splitSample({}, ruz::SampleLayout::Ethernet));
  EXPECT_FALSE(ruz::splitSample(B({7}), ruz::SampleLayout::Usb));
  EXPECT_FALSE(ruz::splitSample(B({7, 0}), ruz::SampleLayout::Usb));     // no status byte
  EXPECT_FALSE(ruz::splitSample(B({7, 3, 1, 2}), ruz::SampleLayout::Usb));  // cut short
  // The payload is a temporary that is gone after this statement, so b's size and status may be
  // checked but its data may not be read.
  b = ruz::splitSample(B({7, 1, 4}), ruz::SampleLayout::Usb);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 0u);
  EXPECT_EQ(b->status, 4);
}

TEST(RuzEvent, Decode) {
  const Bytes t = B({0x0C, 0x00, 0x02, 0x04, 0x03, 0x00, 0xC0, 0x30, 0x00, 0x01, 0x44, 0x00});
  const auto e = ruz::decodeEvent(t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, 3);
  EXPECT_EQ(e->mode, ruz::kModeAppeared);
  EXPECT_EQ(e->type, ruz::kTypeError);
  EXPECT_TRUE(e->master);
  // The code is sent low byte first: 44 00 is 0x0044, or 68, and 10 18 below is 0x1810.
  EXPECT_EQ(e->code, 68);
  // bytes between the source and the code are not read; the code is the last two bytes
  Bytes longer = t;
  longer.insert(longer.begin() + 10, {0xEE, 0xEE});
  EXPECT_EQ(ruz::decodeEvent(longer)->code, 68);
  Bytes device = t;
  device[9] = 0;
  device[10] = 0x10;
  device[11] = 0x18;
  EXPECT_FALSE(ruz::decodeEvent(device)->master);
  EXPECT_EQ(ruz::decodeEvent(device)->code, 0x1810);
  EXPECT_FALSE(ruz::decodeEvent(Bytes(t.begin(), t.end() - 1)));
  EXPECT_FALSE(ruz::decodeEvent({}));

  EXPECT_TRUE(ruz::isWrongDeviceCode(26) && ruz::isWrongDeviceCode(64) && ruz::isWrongDeviceCode(72));
  // 63 and 73 lie just outside the accepted 64 and 72, and 16 belongs to the lost-device check
  // instead.
  EXPECT_FALSE(ruz::isWrongDeviceCode(63) || ruz::isWrongDeviceCode(73) || ruz::isWrongDeviceCode(16));
  EXPECT_TRUE(ruz::isLostDeviceCode(16));
}

}  // namespace
