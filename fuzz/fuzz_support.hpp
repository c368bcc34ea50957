// What every fuzz target shares: a property that does not hold stops the run, so libFuzzer keeps
// the input that broke it.
#pragma once

#include <cstdlib>

namespace {

inline void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace
