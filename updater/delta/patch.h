// Binary patches: the bytes that rebuild a new version of a file (the target) from the
// version a device has installed (the reference).
//
// Two formats: the prefix format, for data, and the approximate format, for programs
// (approximate_patch.h); ApplyPatch tells them apart by the tag that ends every patch.
//
// A patch of the prefix format is a zstd frame compressed with the reference as its prefix (long-range matching
// on, a window that spans the reference and the target), written with the target's size
// and a checksum of the target, then a skippable frame that records the reference's size. `zstd -d --patch-from=REFERENCE` rebuilds the target from it too.
//
// Making a patch holds both files in memory. Applying one of the prefix format holds the
// reference (mapped by the caller) and, as the codec's history, the most recent part of the
// rebuilt bytes: at most the target's size, never more than the window, whatever the patch
// says. Applying one of the approximate format holds the reference and a few of the codec's
// windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace delta {

// The window of a patch must span the reference and the target together; the decoder
// allows at most 2^kLargestWindowLog bytes (1 GiB). A file whose old and new versions
// together are larger travels whole.
inline constexpr int kLargestWindowLog = 30;
inline constexpr std::uint64_t kLargestSpan = std::uint64_t{1} << kLargestWindowLog;

// The smallest window log whose window spans `bytes` (at least the codec's minimum).
int WindowLogFor(std::uint64_t bytes);

// Level 19: on builds of a real program each level up to 19 makes the patch smaller
// (a stripped updater.exe: 61 KB at level 3, 59 KB at 9, 52 KB at 19), and nothing above
// it does; the time is the publisher's, once per file. Where the changes are incompressible
// the level makes no difference, and long-range matching does the work.
// The largest new file for which MakePatch tries the approximate format besides the
// prefix one: programs are far smaller; a larger file is data.
inline constexpr std::uint64_t kLargestApproximateTarget = std::uint64_t{256} << 20;

enum class PatchFormat {
  Smallest,     // both formats are made and the smaller kept
  Prefix,       // the reference as the codec's prefix: exact matches
  Approximate,  // approximate matches and byte-wise differences
};

struct PatchSettings {
  int level = 19;
  bool longDistanceMatching = true;  // the prefix format's
  PatchFormat format = PatchFormat::Smallest;
};

platform::Result<std::string> MakePatch(std::string_view reference, std::string_view target,
                               const PatchSettings& settings = {});

// Receives the rebuilt bytes in order, a block at a time; false stops the rebuild.
using Sink = std::function<bool(std::string_view bytes)>;

// Rebuilds the target from `reference` and `patch` into `sink` and returns its size.
// Never gives the sink more than `largestOutput` bytes in all; a patch that would
// rebuild more fails with OutputTooLarge. A reference of another size than the patch
// was made from fails before any output. One of the same size but other bytes rebuilds
// wrong bytes, which the target's checksum rejects at the end, after the sink has had
// them (BadChecksum): the caller writes the output where it can be thrown away, and
// still checks the result against the digest it trusts, since the checksum guards
// against accidents, not against an attacker.
platform::Result<std::uint64_t> ApplyPatch(std::string_view reference, std::string_view patch, std::uint64_t largestOutput,
                                  const Sink& sink);

}  // namespace delta
