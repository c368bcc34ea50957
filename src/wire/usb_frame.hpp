// RUZ telegrams on the byte stream of a USB virtual serial port. A serial port has no datagrams:
// the first byte of a telegram says how long it is, and the link cuts the stream there, keeps the
// surplus for the next telegram and sorts the telegrams the master sends on its own (events,
// stream samples) from the answers. Plain C++, no I/O: the driver reads the port and feeds the
// bytes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire::usbframe {

// Header: total length (2 bytes, little-endian), the frame byte 0x02, the code.
inline constexpr std::size_t kMinTelegram = 4;
inline constexpr std::uint8_t kFrameByte = 0x02;
inline constexpr std::uint8_t kEventCode = 0x04;
inline constexpr std::uint8_t kStreamCode = 0x20;
inline constexpr std::uint8_t kMasterInfoCode = 0x67;
inline constexpr std::uint8_t kRefusalCode = 0x02;
inline constexpr std::uint8_t kIsduReadCode = 0x02;
inline constexpr std::uint8_t kIsduReadConf = 0x09;
inline constexpr std::uint8_t kIsduWriteCode = 0x03;
inline constexpr std::uint8_t kIsduWriteConf = 0x08;
inline constexpr std::uint8_t kStreamStopCode = 0x1F;

// Most bytes one read asks for while the length of the next telegram is not known yet (what is
// waiting at the port, in the bulk). Whatever it brings beyond the telegram is held for the next
// one, so this bounds what the link ever holds: kMaxBulkRead + the longest telegram.
inline constexpr std::size_t kMaxBulkRead = 4096;

enum class Kind : std::uint8_t {
  TooShort,  // fewer than kMinTelegram bytes
  Event,     // 02 04: an event of a port or of the master
  Stream,    // 02 20: a process data stream sample
  Answer,    // anything else: the answer to a request
};

Kind classify(std::span<const std::uint8_t> telegram) noexcept;

// The length a telegram announces in its first byte. The master's telegrams stay below 256 bytes,
// so the link reads byte 0 alone. A length byte of 0 announces nothing that could ever be complete:
// it counts as a one-byte telegram, so the byte is consumed (and reported as too short) and the
// link finds the next telegram behind it.
inline std::size_t announcedLength(std::uint8_t first) noexcept { return first ? first : 1; }

// The head of the 20-byte answer to the master-information request: 14 00 02 67.
bool startsWithMasterInfoAnswer(std::span<const std::uint8_t> bytes) noexcept;

// Whether `bytes` can begin a telegram, as far as they go: a length byte of at least kMinTelegram,
// a zero high byte, the frame byte. Bytes left behind a cut that fail this show that the cut was
// made at a wrong length byte: the link is out of step.
bool plausibleHead(std::span<const std::uint8_t> bytes) noexcept;

// The codes of the telegrams a master sends: answers (a request's own code, the ISDU
// confirmations, the refusal 0x02), events and stream samples.
bool masterCode(std::uint8_t code) noexcept;

// How many bytes plausibleHead reads.
inline constexpr std::size_t kHeadBytes = 3;
// How many bytes of a stream sample give its length twice: its length field, and the inner length
// byte behind the head and the port.
inline constexpr std::size_t kSampleHead = 7;

// A stream sample cut short on the line (bytes of it lost) takes the first bytes of the telegram
// behind it for its own last ones; its length and inner length may still agree, so it looks whole.
// It shows by the bytes after it (`after`, up to kSampleHead of them), which begin no telegram, and
// by a head that begins inside it and runs on past its end into them: where the telegram behind it
// begins. A head found so is one a master sends (a port byte, a code of masterCode), and a sample
// head gives its length twice alike, as far as the bytes go (a whole sample's last bytes followed by one that
// lost its first bytes read as a head too, one whose code no master sends or whose two lengths
// differ). Returns that offset in `sample`, or 0 when the sample was not cut so: the bytes after it
// begin a telegram, none follow, or no head inside it runs on into them (a whole sample with stray
// bytes behind it). With `quiet` (nothing came after `after` for a while), one or two bytes after
// it begin no telegram: a telegram's bytes come together. A sample found broken (its lengths
// differ) is judged so too: where the telegram behind a cut falls on its length fields, it is the
// cut that broke it.
std::size_t cutAt(std::span<const std::uint8_t> sample, std::span<const std::uint8_t> after, bool quiet = false) noexcept;

// Whether cutAt needs more bytes after the sample than `after` to tell a cut: fewer than kHeadBytes
// of them, which may begin a telegram, and a head inside the sample that runs on past its end (with
// nothing after it, one with two of its bytes in the sample at least: a whole sample's last byte
// alone often reads as a length).
bool undecided(std::span<const std::uint8_t> sample, std::span<const std::uint8_t> after) noexcept;

// A stream sample cut to its first kHeadBytes takes the telegram behind it (a sample, an answer)
// for the rest of its length, read as an answer (that telegram's length byte at the code). Such a
// telegram holds a head from kHeadBytes on that runs past its end: cutToHead() tells it by the
// telegram's own bytes (before more are read), cutAhead() judges it as cutAt() does, the bytes after
// it beginning no telegram and a sample head's two lengths alike. Returns kHeadBytes, or 0.
bool cutToHead(std::span<const std::uint8_t> telegram) noexcept;
std::size_t cutAhead(std::span<const std::uint8_t> telegram, std::span<const std::uint8_t> after,
                     bool quiet = false) noexcept;

// The bytes of a sample cut to its head followed by a shorter telegram that ends where they end
// (a master's last answer): one a master sends at kHeadBytes, whose length reaches to the end of
// `held`. Returns kHeadBytes, or 0. Held bytes fewer than their first byte announces, the line
// quiet behind them, are cut so; a whole telegram only when its code (that telegram's length byte)
// is none a master sends.
std::size_t headAtEnd(std::span<const std::uint8_t> held) noexcept;

// A sample longer than its data (its length field more than its inner length gives it) with the
// line quiet behind its own bytes: cut short, with a whole telegram behind the cut that ends where
// those bytes end (the answer the master sent last). Returns where that telegram begins, or 0.
std::size_t telegramAtEnd(std::span<const std::uint8_t> sample) noexcept;

// What a request waits for. An answer belongs to it when it names the request's port and carries
// the confirmation asked for, the request's own code, the usual confirmation of that code (ISDU
// read 0x09, ISDU write 0x08) or 0x02, the refusal of the master or of the device. An answer of a
// request that was given up (it came late) names another port or code, and is not taken.
struct Awaited {
  std::uint8_t code = 0;
  bool hasPort = false;
  std::uint8_t port = 0;
  int confirmation = -1;  // -1: none asked for beyond the request's own and usual ones
};

// The awaited answer of a request telegram (its code at byte 3, its port at byte 4); nullopt for
// fewer than 4 bytes.
std::optional<Awaited> awaitedBy(std::span<const std::uint8_t> request) noexcept;
// Whether `answer` (a telegram of at least kMinTelegram bytes) fits. An answer without a port
// byte is judged by its code alone.
bool fits(std::span<const std::uint8_t> answer, const Awaited& awaited) noexcept;

// Assembles one telegram from the bytes held over from the last one and what the port brings.
//
//   begin(held);                       // the surplus of the last cut, possibly empty
//   while (!complete()) { n = want(waiting); read up to n bytes; feed(them); }
//   finish() -> Whole: telegram() / rest(); Incomplete; Nothing
//   next();                            // or begin(held) again: the surplus starts the next one
class Deframer {
 public:
  enum class Status : std::uint8_t {
    Nothing,     // no byte arrived
    Incomplete,  // fewer bytes than the first byte announced
    Whole,       // telegram() holds it, rest() what came after it
  };

  void begin(std::span<const std::uint8_t> carried);
  // Begins the next telegram with rest(), where it lies: begin(rest()) without handing the bytes
  // out and back in (a loop that cuts several telegrams from what it has read).
  void next() {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(cut_));
    expected_ = held_.empty() ? 0 : announcedLength(held_[0]);
    cut_ = 0;
  }
  // Whether a first byte (and so the telegram's length) is known.
  bool started() const noexcept { return !held_.empty(); }
  // The announced length, 0 while nothing is held.
  std::size_t expected() const noexcept { return expected_; }
  std::size_t held() const noexcept { return held_.size(); }
  // Every byte held, from the telegram begun on (before finish() cuts it).
  std::span<const std::uint8_t> heldBytes() const noexcept { return held_; }
  bool complete() const noexcept { return expected_ != 0 && held_.size() >= expected_; }
  // How many bytes to ask the port for: the missing part of the telegram, or, before its first
  // byte, what waits at the port (at least 1, at most kMaxBulkRead). 0 once complete.
  std::size_t want(std::size_t waiting) const noexcept {
    if (expected_ == 0) return waiting < 1 ? 1 : waiting > kMaxBulkRead ? kMaxBulkRead : waiting;
    return held_.size() >= expected_ ? 0 : expected_ - held_.size();
  }
  void feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    if (expected_ == 0) expected_ = announcedLength(held_[0]);
    cut_ = 0;
  }
  // Ends the telegram. The cut is made here; telegram() and rest() stay valid until the next
  // begin(), next() or feed().
  Status finish() noexcept {
    if (held_.empty()) return Status::Nothing;
    if (held_.size() < expected_) return Status::Incomplete;
    cut_ = expected_;
    return Status::Whole;
  }
  // Drops the bytes held in front of the first place where a telegram can begin (plausibleHead, as
  // far as the bytes go) and returns them: a link out of step finds the next telegram so, instead
  // of taking a data byte for a length. Before finish() only.
  std::vector<std::uint8_t> dropUntilHead();
  std::span<const std::uint8_t> telegram() const noexcept { return std::span<const std::uint8_t>(held_).first(cut_); }
  std::span<const std::uint8_t> rest() const noexcept { return std::span<const std::uint8_t>(held_).subspan(cut_); }

 private:
  std::vector<std::uint8_t> held_;
  std::size_t expected_ = 0;
  std::size_t cut_ = 0;
};

// Request text to bytes: pairs of hexadecimal digits of either case, with ASCII white space
// allowed before each pair (as bytes.fromhex takes it). nullopt for anything else.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);
// Bytes as two-digit hexadecimal joined by `delim` (none when delim is 0).
std::string toHex(std::span<const std::uint8_t> bytes, char delim, bool upper);

}  // namespace wire::usbframe
