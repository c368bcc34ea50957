// JSON replies of masters (ifm data-point replies, Balluff JSON files): a reply nested deeper than
// any master's is refused before the decoder sees it, and a reply the decoder cannot read becomes
// the library's "Unexpected reply from <address>" error.
#pragma once

#include <cstddef>

#include "pyrt/pyrt.hpp"

namespace kestrine::replies {

// The decoder recurses once per level of arrays and objects; a reply nested thousands deep would
// run the caller's interpreter to its recursion limit, where even the finalizers of what the
// collector frees then fail. No master's reply comes near this bound, which is far below the
// interpreter's default limit.
inline constexpr std::size_t kMaxDepth = 200;

// Whether `doc` (str, bytes or bytearray, as json.loads takes it) nests deeper than kMaxDepth.
// Bytes are read as json.loads reads them: UTF-8 as they are, UTF-16 and UTF-32 decoded first
// (a decoding error is raised as json.loads would raise it). Any other object: false, the decoder
// refuses it itself.
bool too_deep(PyObject* doc);

// Raises ValueError "JSON text nested deeper than 200 levels".
[[noreturn]] void raise_too_deep();

// Raises DriverException "Unexpected reply from <address>: <type of cause>: <cause>", with `cause`
// as its cause and context. A caller's exception being handled stays where it is.
[[noreturn]] void raise_unexpected(pyrt::Borrowed address, pyrt::Borrowed cause);

}  // namespace kestrine::replies
