// The differences between two versions of a program as a sequence of approximate matches.
//
// A new build of a program is mostly the old one with its addresses changed: a function that
// grew moves everything after it, and every call or pointer that crosses it changes by the
// same few bytes. Exact matching sees a difference every few bytes; matching regions where
// most bytes agree, and storing new minus old byte by byte for them, turns those changes into
// a stream of mostly zeros with the same small values repeated, which compresses far better.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace delta {

// One step of the rebuild: `add` bytes of the reference, each plus the next byte of the
// differences; then `insert` new bytes; then the reference's position moves by `seek`.
struct Step {
  std::uint64_t add = 0;
  std::uint64_t insert = 0;
  std::int64_t seek = 0;
};

struct ApproximateDiff {
  std::vector<Step> steps;
  std::string differences;  // one byte per byte added from the reference: new minus old
  std::string inserted;     // the bytes the reference does not hold
};

// The steps that rebuild `target` from `reference`. Holds a suffix array of the reference
// (four bytes a byte), so the reference must be shorter than 2^31 bytes; every step but
// possibly the first rebuilds at least one byte.
platform::Result<ApproximateDiff> FindApproximateMatches(std::string_view reference, std::string_view target);

}  // namespace delta
