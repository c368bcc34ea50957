// Text pieces of the ifm JSON data-point requests and replies: escaping a data point address into
// a JSON string, Base64 of the credentials, and the hex text of ISDU and process data values.
// Plain C++, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire::ifm {

// Appends the code point as it stands inside a JSON string: '"' and '\\' escaped, control
// characters as \b \f \n \r \t or \u00XX, everything beyond ASCII as \uXXXX (a surrogate pair
// above U+FFFF), so the result is plain ASCII, as json.dumps writes it.
void appendJsonEscaped(std::string& out, char32_t cp);
std::string jsonEscape(std::u32string_view text);

// Standard Base64 (RFC 4648 alphabet, '=' padding).
std::string base64(std::span<const std::uint8_t> data);

// Two lower-case hex digits per byte.
std::string hexLower(std::span<const std::uint8_t> data);

// Hex text to bytes: two digits per byte, either letter case, nothing else; nullopt otherwise.
// `bad` (when given) gets the position of the first character that does not fit.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text, std::size_t* bad = nullptr);

}  // namespace wire::ifm
