#include "updater/delta/patch.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "updater/delta/approximate_patch.h"
#include "updater/delta/little_endian.h"

namespace delta {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

namespace {

// The codec's smallest window log; its header keeps the constant for static linking only.
constexpr int kSmallestWindowLog = 10;
// The chain log of levels 17 to 19 for large inputs, and the largest one a patch uses.
constexpr int kLevelChainLog = 24;
constexpr int kLargestChainLog = 26;

// The skippable frame after the codec's frame: its magic, the size of what follows, a tag
// that says the patch is ours, and the reference's size (all little-endian). It goes last
// because the codec lets a reference serve only the first frame it meets, skippable or not.
constexpr std::uint32_t kSkippableMagic = ZSTD_MAGIC_SKIPPABLE_START;
constexpr std::uint32_t kTag = 0x31504455;  // "UDP1"
constexpr std::size_t kRecordPayload = 12;
constexpr std::size_t kRecordSize = 8 + kRecordPayload;

struct CompressorFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecompressorFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

bool IsMemoryError(std::size_t code) { return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation; }

Error CodecError(const char* doing, std::size_t code) {
  if (IsMemoryError(code)) return Error(ErrorKind::OutOfMemory, std::string("not enough memory ") + doing);
  return Error(ErrorKind::DamagedPatch, std::string(doing) + ": " + ZSTD_getErrorName(code));
}

Error ApplyError(std::size_t code) {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_memory_allocation:
      return Error(ErrorKind::OutOfMemory, "not enough memory to apply the patch");
    case ZSTD_error_checksum_wrong:
      return Error(ErrorKind::RebuiltChecksum,
                     "the rebuilt file fails the patch's checksum: the reference is not the file the patch was "
                     "made from, or the patch is damaged");
    case ZSTD_error_frameParameter_windowTooLarge:
      return Error(ErrorKind::DamagedPatch, "the patch is damaged: it asks for a window larger than the reference "
                                            "and the expected output");
    default:
      return Error(ErrorKind::DamagedPatch, std::string("the patch is damaged: ") + ZSTD_getErrorName(code));
  }
}

}  // namespace

int WindowLogFor(std::uint64_t bytes) {
  int log = kSmallestWindowLog;
  while (log < 63 && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

namespace {

Result<std::string> MakePrefixPatch(std::string_view reference, std::string_view target, const PatchSettings& settings) {
  const std::uint64_t span = std::uint64_t{reference.size()} + target.size();
  std::unique_ptr<ZSTD_CCtx, CompressorFree> context(ZSTD_createCCtx());
  if (!context) return Error(ErrorKind::OutOfMemory, "not enough memory to start making a patch");
  ZSTD_CCtx* cctx = context.get();

  const std::array<std::pair<ZSTD_cParameter, int>, 5> parameters{{
      {ZSTD_c_compressionLevel, settings.level},
      {ZSTD_c_windowLog, WindowLogFor(span)},
      {ZSTD_c_enableLongDistanceMatching, settings.longDistanceMatching ? 1 : 0},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_contentSizeFlag, 1},
  }};
  for (const auto& [parameter, value] : parameters) {
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx, parameter, value);
    if (ZSTD_isError(rc)) return CodecError("setting up the patch's compressor", rc);
  }
  // The level's match finder remembers the last 2^chainLog positions or so (16 MiB at
  // level 19): a wider window leaves the start of a large reference to long-range
  // matching alone, which takes only long matches. Tables that reach across the window
  // make a program's build with debug information 2.4 % smaller (3.29 MB to 3.21 MB) for a
  // third more time; capped, so that the tables take at most 384 MB (80 MB at the level's
  // own sizes) when making a patch of the largest files. Applying is not affected.
  if (const int windowLog = WindowLogFor(span); windowLog > kLevelChainLog) {
    for (const auto& [parameter, value] : {std::pair{ZSTD_c_chainLog, std::min(windowLog, kLargestChainLog)},
                                           std::pair{ZSTD_c_hashLog, std::min(windowLog - 1, kLargestChainLog - 1)}}) {
      const std::size_t rc = ZSTD_CCtx_setParameter(cctx, parameter, value);
      if (ZSTD_isError(rc)) return CodecError("setting up the patch's compressor", rc);
    }
  }
  const std::size_t prefixed = ZSTD_CCtx_refPrefix(cctx, reference.data(), reference.size());
  if (ZSTD_isError(prefixed)) return CodecError("taking the old file as the patch's reference", prefixed);

  std::string patch(ZSTD_compressBound(target.size()), '\0');
  const std::size_t written = ZSTD_compress2(cctx, patch.data(), patch.size(), target.data(), target.size());
  if (ZSTD_isError(written)) return CodecError("making the patch", written);
  patch.resize(written);
  PutLittleEndian(patch, kSkippableMagic, 4);
  PutLittleEndian(patch, kRecordPayload, 4);
  PutLittleEndian(patch, kTag, 4);
  PutLittleEndian(patch, reference.size(), 8);
  return patch;
}

Result<std::uint64_t> ApplyPrefixPatch(std::string_view reference, std::string_view patch, std::uint64_t largestOutput,
                                  const Sink& sink) {
  const std::size_t record = patch.size() < kRecordSize ? 0 : patch.size() - kRecordSize;
  if (patch.size() < kRecordSize || GetLittleEndian(patch, record, 4) != kSkippableMagic ||
      GetLittleEndian(patch, record + 4, 4) != kRecordPayload || GetLittleEndian(patch, record + 8, 4) != kTag)
    return Error(ErrorKind::DamagedPatch, "the patch is damaged or cut short: it does not end with a patch's record");
  const std::uint64_t referenceSize = GetLittleEndian(patch, record + 12, 8);
  if (referenceSize != reference.size())
    return Error(ErrorKind::WrongReference, "the patch was made from a file of " + std::to_string(referenceSize) +
                                                " bytes, not from the " + std::to_string(reference.size()) +
                                                " bytes given as its reference");
  if (reference.size() > kLargestSpan || largestOutput > kLargestSpan - reference.size())
    return Error(ErrorKind::PatchTooLarge, "the old and the new file together exceed the " + std::to_string(kLargestSpan) +
                                          " bytes a patch may span");
  const std::string_view frame = patch.substr(0, record);
  // Only a frame of compressed data rebuilds anything; a skippable one would "apply" as
  // an empty file.
  if (frame.size() < 4 || GetLittleEndian(frame, 0, 4) != ZSTD_MAGICNUMBER)
    return Error(ErrorKind::DamagedPatch, "the patch is damaged: it does not start with compressed data");
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR)
    return Error(ErrorKind::DamagedPatch, "the patch is damaged: its frame header cannot be read");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > largestOutput)
    return Error(ErrorKind::OutputTooLarge, "the patch rebuilds " + std::to_string(declared) +
                                                " bytes, more than the " + std::to_string(largestOutput) + " expected");

  std::unique_ptr<ZSTD_DCtx, DecompressorFree> context(ZSTD_createDCtx());
  if (!context) return Error(ErrorKind::OutOfMemory, "not enough memory to start applying a patch");
  ZSTD_DCtx* dctx = context.get();
  // The window a damaged patch may ask for is only what the reference and the expected
  // output need, so that it cannot make the decoder take more memory than a true one.
  std::size_t rc = ZSTD_DCtx_setParameter(
      dctx, ZSTD_d_windowLogMax, WindowLogFor(std::uint64_t{reference.size()} + largestOutput));
  if (ZSTD_isError(rc)) return CodecError("setting up the patch's decoder", rc);
  rc = ZSTD_DCtx_refPrefix(dctx, reference.data(), reference.size());
  if (ZSTD_isError(rc)) return CodecError("taking the installed file as the patch's reference", rc);

  std::vector<char> block(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::uint64_t total = 0;
  for (;;) {
    ZSTD_outBuffer out{block.data(), block.size(), 0};
    const std::size_t left = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(left)) return ApplyError(left);
    if (out.pos > largestOutput - total)
      return Error(ErrorKind::OutputTooLarge,
                     "the patch rebuilds more than the " + std::to_string(largestOutput) + " bytes expected");
    if (out.pos > 0 && !sink(std::string_view(block.data(), out.pos)))
      return Error(ErrorKind::SinkFailed, "the rebuilt bytes could not be written");
    total += out.pos;
    if (left == 0) break;  // the frame is whole and its checksum held
    // Input used up and nothing more came out: the decoder waits for bytes that never come.
    if (in.pos == in.size && out.pos < out.size)
      return Error(ErrorKind::DamagedPatch, "the patch is damaged: it ends before the file is whole");
  }
  if (in.pos != in.size) return Error(ErrorKind::DamagedPatch, "the patch is damaged: bytes follow its end");
  return total;
}

}  // namespace

Result<std::string> MakePatch(std::string_view reference, std::string_view target, const PatchSettings& settings) {
  const std::uint64_t span = std::uint64_t{reference.size()} + target.size();
  if (span > kLargestSpan)
    return Error(ErrorKind::PatchTooLarge, "the old and the new file together (" + std::to_string(span) +
                                          " bytes) exceed the " + std::to_string(kLargestSpan) +
                                          " bytes a patch may span");
  if (settings.format == PatchFormat::Prefix) return MakePrefixPatch(reference, target, settings);
  if (settings.format == PatchFormat::Approximate) return MakeApproximatePatch(reference, target, settings.level);
  // Neither format wins everywhere. On programs the approximate one does: a new build
  // moves code, which changes addresses all over, and its byte-wise differences turn those
  // into runs the codec packs well (updater.exe three commits apart, with debug
  // information: 0.88 MB, where zstd's exact matching takes 2.67 MB). On text and data
  // whose changes are exact copies, the prefix format finds the same matches, codes them
  // in fewer bytes and compresses the new bytes with their context. Making both costs the
  // publisher time once per file; the client only applies.
  Result<std::string> prefix = MakePrefixPatch(reference, target, settings);
  if (!prefix.ok()) return prefix;
  // Above a program's size the approximate format is not tried: it holds a suffix array
  // of four bytes a byte of the old file and streams as large as the new one, and its
  // level-19 pass over a large file of data takes minutes for nothing the prefix format
  // misses.
  if (target.size() > kLargestApproximateTarget) return prefix;
  Result<std::string> approximate = MakeApproximatePatch(reference, target, settings.level);
  if (!approximate.ok() || approximate->size() >= prefix->size()) return prefix;
  return approximate;
}

Result<std::uint64_t> ApplyPatch(std::string_view reference, std::string_view patch, std::uint64_t largestOutput,
                                  const Sink& sink) {
  if (IsApproximatePatch(patch)) return ApplyApproximatePatch(reference, patch, largestOutput, sink);
  return ApplyPrefixPatch(reference, patch, largestOutput, sink);
}

}  // namespace delta
