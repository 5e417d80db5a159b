// Any bytes, applied as a patch to a fixed reference, either rebuild at most the bytes
// allowed or are refused with a message; nothing reads outside the reference (the
// sanitizers watch) and nothing crashes. The seeds are patches of the approximate format
// made against this reference, so the search starts from inside that format.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/delta/patch.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::size_t kLargestOutput = 64 * 1024;

// The reference the seeds were made from: 8 KiB of 32-bit words, a counter times a
// multiplier.
const std::string& Reference() {
  static const std::string reference = [] {
    std::string bytes;
    for (std::uint32_t i = 0; i < 2048; ++i) {
      const std::uint32_t word = i * 2654435761u;
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(word >> (8 * b)));
    }
    return bytes;
  }();
  return reference;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view patch(reinterpret_cast<const char*>(data), size);
  std::uint64_t received = 0;
  const platform::Result<std::uint64_t> applied =
      delta::ApplyPatch(Reference(), patch, kLargestOutput, [&](std::string_view bytes) {
        received += bytes.size();
        return received <= kLargestOutput;
      });
  Check(received <= kLargestOutput);
  if (applied.ok()) Check(*applied == received);
  else Check(!applied.error().message().empty());
  return 0;
}
