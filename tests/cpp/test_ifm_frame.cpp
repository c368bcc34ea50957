/*
 * Checks message framing and the text helpers beside it against literal bytes and strings. A frame
 * is 01 01, ten hexadecimal digits and the body; the digits are a leading 1 and the body length in
 * nine digits. The encoder is first held to fixed bytes, then its output feeds the reader in the
 * round trip.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire/ifm_frame.hpp"
#include "wire/ifm_text.hpp"

namespace ifm = wire::ifm;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Sets the digits behind the start bytes unchecked, so a case can pass characters that form no
// valid length.
std::vector<std::uint8_t> header(const std::string& digits) {
  std::vector<std::uint8_t> h{1, 1};
  h.insert(h.end(), digits.begin(), digits.end());
  return h;
}

TEST(IfmFrame, EncodeAbc) {
  const auto frame = ifm::encode(bytes("abc"));
  const std::vector<std::uint8_t> want{0x01, 0x01, 0x31, 0x30, 0x30, 0x30, 0x30, 0x30,
                                       0x30, 0x30, 0x30, 0x33, 0x61, 0x62, 0x63};
  EXPECT_EQ(frame, want);
}

TEST(IfmFrame, LengthFields) {
  EXPECT_EQ(ifm::lengthField(300), "100000012C");
  EXPECT_EQ(ifm::lengthField(0), "1000000000");
  // 2^36 - 1 fills all nine digits under the leading 1; a length of kLengthXor throws instead of
  // being cut to fit.
  EXPECT_EQ(ifm::lengthField(0xFFFFFFFFFull), "1FFFFFFFFF");
  EXPECT_THROW(ifm::lengthField(ifm::kLengthXor), std::length_error);
}

TEST(IfmFrame, HeaderCases) {
  struct Case {
    std::vector<std::uint8_t> head;
    ifm::HeaderStatus status;
    std::uint64_t length;
  };
  // Lengths up to 0xFFFFFF parse, 0x1000000 is refused. A wrong start byte is reported even when
  // the header is incomplete: 01 02 is BadStart, while 01 01 31 is merely Short.
  const Case cases[] = {
      {header("1000000011"), ifm::HeaderStatus::Ok, 17},
      {header("100000012c"), ifm::HeaderStatus::Ok, 300},  // lower-case digits
      {header("100000012C"), ifm::HeaderStatus::Ok, 300},
      {header("1000000000"), ifm::HeaderStatus::Ok, 0},
      {header("1000FFFFFF"), ifm::HeaderStatus::Ok, 0xFFFFFF},
      {header("1001000000"), ifm::HeaderStatus::TooLong, 0},  // exactly the cap
      {header("1FFFFFFFFF"), ifm::HeaderStatus::TooLong, 0},
      {header("0000000003"), ifm::HeaderStatus::TooLong, 0},  // bit 36 clear: 2^36 + 3
      {header("10000000 3"), ifm::HeaderStatus::BadDigits, 0},
      {header("+100000003"), ifm::HeaderStatus::BadDigits, 0},
      {header("10000000x3"), ifm::HeaderStatus::BadDigits, 0},
      {{0x02, 0x30, 0x30}, ifm::HeaderStatus::BadStart, 0},
      {{0x01, 0x02}, ifm::HeaderStatus::BadStart, 0},
      {{0x01, 0x01, 0x31}, ifm::HeaderStatus::Short, 0},
      {{}, ifm::HeaderStatus::Short, 0},
  };
  for (const auto& c : cases) {
    const auto h = ifm::parseHeader(c.head);
    EXPECT_EQ(h.status, c.status) << ifm::dottedHex(c.head);
    if (c.status == ifm::HeaderStatus::Ok) {
      EXPECT_EQ(h.length, c.length);
    }
  }
}

TEST(IfmFrame, ReadFrameRoundTripAndPartial) {
  const auto body = bytes(R"({"code":200,"data":{"value":"0a"}})");
  auto frame = ifm::encode(body);
  auto f = ifm::readFrame(frame);
  ASSERT_TRUE(f.complete);
  EXPECT_EQ(std::vector<std::uint8_t>(f.body.begin(), f.body.end()), body);
  EXPECT_EQ(f.consumed, frame.size());
  // trailing bytes stay for the next frame
  frame.push_back(0x01);
  EXPECT_EQ(ifm::readFrame(frame).consumed, frame.size() - 1);
  // a body that has not fully arrived gives no frame
  const std::vector<std::uint8_t> partial(frame.begin(), frame.begin() + 20);
  // The first 20 bytes hold the 12-byte header and 8 of the 34 body bytes. The header parses, yet
  // consumed stays 0, so nothing is dropped before the rest arrives.
  const auto p = ifm::readFrame(partial);
  EXPECT_FALSE(p.complete);
  EXPECT_EQ(p.header.status, ifm::HeaderStatus::Ok);
  EXPECT_EQ(p.consumed, 0u);
}

TEST(IfmFrame, DottedHex) {
  EXPECT_EQ(ifm::dottedHex(std::vector<std::uint8_t>{0x02, 0x00, 0x0f}), "02.00.0f");
  EXPECT_EQ(ifm::dottedHex(std::vector<std::uint8_t>{}), "");
}

TEST(IfmText, JsonEscape) {
  EXPECT_EQ(ifm::jsonEscape(U"/iolinkmaster/port[1]/mode/getdata"), "/iolinkmaster/port[1]/mode/getdata");
  EXPECT_EQ(ifm::jsonEscape(U"a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(ifm::jsonEscape(U"\n\t\x01\x7f"), "\\n\\t\\u0001\\u007f");
  // U+1F600 takes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give
  // D83D and whose lower ten 0x200 give DE00.
  EXPECT_EQ(ifm::jsonEscape(U"\u00e4\U0001F600"), "\\u00e4\\ud83d\\ude00");
}

TEST(IfmText, Base64Vectors) {
  // RFC 4648 test vectors
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ifm::base64(bytes(in)), out) << in;
  // FF FE splits into 63, 63 and 56, which pins the slash of the standard alphabet.
  EXPECT_EQ(ifm::base64(std::vector<std::uint8_t>{0xFF, 0xFE}), "//4=");
}

TEST(IfmText, Hex) {
  EXPECT_EQ(ifm::hexLower(std::vector<std::uint8_t>{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(*ifm::fromHex("0AfF"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
  EXPECT_TRUE(ifm::fromHex("")->empty());
  // 99 is no position these texts could give, so an unwritten result shows. Reported is the first
  // character that is no digit, or the text's length when a digit is missing: 3 for "abc".
  std::size_t bad = 99;
  EXPECT_FALSE(ifm::fromHex("0a f", &bad));
  EXPECT_EQ(bad, 2u);
  EXPECT_FALSE(ifm::fromHex("abc", &bad));
  EXPECT_EQ(bad, 3u);
  EXPECT_FALSE(ifm::fromHex("0x", &bad));
  EXPECT_EQ(bad, 1u);
}

}  // namespace
