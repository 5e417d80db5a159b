// The approximate patch format, for programs: the steps of an approximate match (see
// approximate_match.h) as three zstd frames, the steps, the byte-wise differences and the
// inserted bytes, each compressed on its own, since each has its own statistics. A record
// at the end, a skippable frame, gives what applying checks before trusting anything:
//
//   magic, payload size (4 bytes each)
//   target size (8), then for the steps, the differences and the inserted bytes in turn:
//     compressed size (8), size (8)
//   SHA-256 of the target (32)
//   tag "UDP2" (4), reference size (8)
//
// The last twelve bytes are laid out as in the prefix format, so the tag tells the two apart.
// A client that knows only the prefix format finds no record of its own there and refuses
// the patch as damaged.
//
// Applying streams: the reference is the caller's mapped view, each frame is decoded a
// block at a time with a window no larger than its recorded size needs and never above
// 8 MiB, and the output goes to the sink block by block, so memory stays three windows of
// the codec whatever the size of the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "updater/delta/patch.h"

namespace delta {

bool IsApproximatePatch(std::string_view patch);

platform::Result<std::string> MakeApproximatePatch(std::string_view reference, std::string_view target, int level);

// As ApplyPatch, for a patch of this format.
platform::Result<std::uint64_t> ApplyApproximatePatch(std::string_view reference, std::string_view patch,
                                                      std::uint64_t largestOutput, const Sink& sink);

}  // namespace delta
