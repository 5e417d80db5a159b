/*
 * Turns the steps of an approximate match into a patch, and a patch back into the target. Making
 * encodes the steps as bytes, compresses steps, differences and inserted bytes into a frame each,
 * and appends a record of fixed size. Applying starts from that record: its sizes locate the
 * frames, then Rebuild takes steps from the first frame and lets each one draw its bytes from the
 * other two. The output gathers in one block that is hashed as it is handed to the sink, so the
 * digest can be compared only once the sink has received everything.
 */
#include "updater/delta/approximate_patch.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "updater/delta/approximate_match.h"
#include "updater/delta/frame_reader.h"
#include "updater/delta/little_endian.h"
#include "updater/verify/digest.h"

namespace delta {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;

namespace {

constexpr std::uint32_t kSkippableMagic = ZSTD_MAGIC_SKIPPABLE_START;
constexpr std::uint32_t kTag = 0x32504455;  // "UDP2"
constexpr std::size_t kStreams = 3;
constexpr std::size_t kDigestSize = std::tuple_size_v<verify::Sha256Digest>;
// With a 32-byte digest this is 8 + 48 + 32 + 4 + 8 = 100 bytes. The terms stand in the order
// EncodeRecord writes them; a change to the fields has to be made there, here and in DecodeRecord
// together.
constexpr std::size_t kRecordPayload = 8 + kStreams * 16 + kDigestSize + 4 + 8;
// The 8 bytes on top are the skippable frame's own magic and payload size, which makes 108 in all.
constexpr std::size_t kRecordSize = 8 + kRecordPayload;
constexpr std::size_t kStepBuffer = 4096;

// A stream's window spans at most 8 MiB, which bounds what applying holds for each stream
// whatever the size of the file: on a 46 MB program with debug information a window
// spanning each whole stream made the patch 0.05 % smaller, level 22 0.1 %.
constexpr int kLargestStreamWindowLog = 23;
// The rebuilt bytes go to the sink in blocks of this size.
constexpr std::size_t kOutputBlock = 256 * 1024;

// The order is part of the format: these values index the sizes in the record, the names below and
// the open readers, and the frames lie in the patch in the same order.
enum Stream { kSteps, kDifferences, kInserted };
const char* const kStreamNames[kStreams] = {"the patch's steps", "the patch's differences", "the patch's inserted bytes"};

struct StreamSize {
  std::uint64_t packed = 0;  // its frame's size in the patch
  std::uint64_t bytes = 0;   // decoded
};

struct Record {
  std::uint64_t targetSize = 0;
  std::array<StreamSize, kStreams> streams{};
  verify::Sha256Digest digest{};
  std::uint64_t referenceSize = 0;
};

// Compress and ApplyApproximatePatch both derive the window from the decoded size through this
// function. If applying came to use a smaller limit than making, the decoder would refuse frames
// whose window exceeds it.
int StreamWindowLog(std::uint64_t bytes) { return std::min(WindowLogFor(bytes), kLargestStreamWindowLog); }

// --- Making ---------------------------------------------------------------------------

struct CompressorFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

Result<std::string> Compress(std::string_view bytes, int level, bool longDistanceMatching) {
  std::unique_ptr<ZSTD_CCtx, CompressorFree> context(ZSTD_createCCtx());
  if (!context) return Error(ErrorKind::OutOfMemory, "not enough memory to start making a patch");
  // Two of these are needed by FrameReader: Open refuses a frame that does not declare its content
  // size, and the checksum lets the decoder notice damage in a single stream before the digest of
  // the whole output is compared.
  const std::array<std::pair<ZSTD_cParameter, int>, 5> parameters{{
      {ZSTD_c_compressionLevel, level},
      {ZSTD_c_windowLog, StreamWindowLog(bytes.size())},
      {ZSTD_c_enableLongDistanceMatching, longDistanceMatching ? 1 : 0},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_contentSizeFlag, 1},
  }};
  for (const auto& [parameter, value] : parameters) {
    const std::size_t rc = ZSTD_CCtx_setParameter(context.get(), parameter, value);
    if (ZSTD_isError(rc))
      return Error(ErrorKind::DamagedPatch, std::string("setting up the patch's compressor: ") + ZSTD_getErrorName(rc));
  }
  // The bound is the worst case for this many bytes, so the one call below cannot run out of room;
  // the string is cut to the real size afterwards.
  std::string packed(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t written = ZSTD_compress2(context.get(), packed.data(), packed.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(written)) {
    if (ZSTD_getErrorCode(written) == ZSTD_error_memory_allocation)
      return Error(ErrorKind::OutOfMemory, "not enough memory to make the patch");
    return Error(ErrorKind::DamagedPatch, std::string("making the patch: ") + ZSTD_getErrorName(written));
  }
  packed.resize(written);
  return packed;
}

// Each step as three variable-length numbers, seven bits a byte, low bits first, the move
// in the reference with its sign in the lowest bit: most steps are short and most moves
// small, and the codec finds more repeats in the short forms than in fixed-width ones.
void PutNumber(std::string& out, std::uint64_t value) {
  // A set top bit says that more bytes follow. 300 leaves as 0xAC (its low seven bits, 44, with
  // the top bit set) and then 0x02; zero still takes one byte.
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  out.push_back(static_cast<char>(value));
}

// Small moves in either direction become small numbers: 3 gives 6, -3 gives 5 and -1 gives 1.
// Working on the unsigned bits keeps the shift defined for negative values and for the lowest one.
std::uint64_t SignInLowestBit(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  return value < 0 ? ~(bits << 1) : bits << 1;
}

// Undoes SignInLowestBit: 6 is even and gives 3, while 5 is odd, so 5 >> 1 = 2 is inverted to -3.
std::int64_t SignFromLowestBit(std::uint64_t value) {
  return (value & 1) != 0 ? static_cast<std::int64_t>(~(value >> 1)) : static_cast<std::int64_t>(value >> 1);
}

// No count of steps is stored: StepReader stops when the recorded size of the stream is used up.
// The order add, insert, seek has to match StepReader::Next.
std::string EncodeSteps(const std::vector<Step>& steps) {
  std::string encoded;
  for (const Step& step : steps) {
    PutNumber(encoded, step.add);
    PutNumber(encoded, step.insert);
    PutNumber(encoded, SignInLowestBit(step.seek));
  }
  return encoded;
}

// Appends to `out`, which must already hold the three frames and nothing else, because
// DecodeRecord finds the frames by counting from the start of the patch and the record by counting
// from its end.
void EncodeRecord(std::string& out, const Record& record) {
  PutLittleEndian(out, kSkippableMagic, 4);
  PutLittleEndian(out, kRecordPayload, 4);
  PutLittleEndian(out, record.targetSize, 8);
  for (const StreamSize& stream : record.streams) {
    PutLittleEndian(out, stream.packed, 8);
    PutLittleEndian(out, stream.bytes, 8);
  }
  out.append(reinterpret_cast<const char*>(record.digest.data()), record.digest.size());
  PutLittleEndian(out, kTag, 4);
  PutLittleEndian(out, record.referenceSize, 8);
}

// --- Applying -------------------------------------------------------------------------

Error Damaged(const std::string& how) { return Error(ErrorKind::DamagedPatch, "the patch is damaged: " + how); }

// The record, and that the frames before it fill the patch exactly.
Result<Record> DecodeRecord(std::string_view patch) {
  if (patch.size() < kRecordSize) return Damaged("it is too short for its record");
  // Both the record's offset and the number of bytes the three frames have to fill.
  const std::size_t at = patch.size() - kRecordSize;
  if (GetLittleEndian(patch, at, 4) != kSkippableMagic || GetLittleEndian(patch, at + 4, 4) != kRecordPayload)
    return Damaged("its record is not where it belongs");
  Record record;
  std::size_t field = at + 8;
  record.targetSize = GetLittleEndian(patch, field, 8);
  field += 8;
  std::uint64_t frames = 0;
  for (StreamSize& stream : record.streams) {
    stream.packed = GetLittleEndian(patch, field, 8);
    stream.bytes = GetLittleEndian(patch, field + 8, 8);
    field += 16;
    // `frames` never exceeds `at`, so the subtraction cannot wrap, and neither can the sum below,
    // even when the record gives a size close to 2^64.
    if (stream.packed > at - frames) return Damaged("its record gives its streams more bytes than it holds");
    frames += stream.packed;
  }
  if (frames != at) return Damaged("its streams do not fill it as its record says");
  // After the loop `field` is at + 64, where the digest starts; the reference size is the last
  // field, so it is read from the end.
  std::copy_n(reinterpret_cast<const unsigned char*>(patch.data() + field), kDigestSize, record.digest.begin());
  record.referenceSize = GetLittleEndian(patch, patch.size() - 8, 8);
  return record;
}

// Collects the rebuilt bytes into blocks for the sink and takes their digest on the way.
class RebuiltOutput {
 public:
  // Keeps a reference to the sink, which therefore has to outlive this object.
  explicit RebuiltOutput(const Sink& sink) : sink_(sink), block_(kOutputBlock) {}

  // Where the next bytes go: at least one byte.
  char* Room() { return block_.data() + used_; }
  // Never zero between calls, since Commit empties the block as soon as it is full. The loops in
  // Rebuild rely on this to make progress.
  std::size_t RoomSize() const { return block_.size() - used_; }

  // Call it after writing at Room(), with at most RoomSize() bytes. It may flush, after which
  // Room() points to the start of the block again.
  Status Commit(std::size_t bytes) {
    used_ += bytes;
    return used_ == block_.size() ? Flush() : Status::Ok();
  }

  // The view handed to the sink points into the block, which the next bytes overwrite, so the sink
  // has to be done with it when it returns.
  Status Flush() {
    if (used_ == 0) return Status::Ok();
    const std::string_view bytes(block_.data(), used_);
    digest_.Add(bytes);
    used_ = 0;
    if (!sink_(bytes)) return Error(ErrorKind::SinkFailed, "the rebuilt bytes could not be written");
    return Status::Ok();
  }

  // Covers flushed bytes only: call Flush first, or the tail of the output is missing from the
  // digest.
  std::optional<verify::Sha256Digest> Final() { return digest_.Finish(); }

 private:
  const Sink& sink_;
  std::vector<char> block_;
  std::size_t used_ = 0;
  verify::Sha256Stream digest_;
};

// The steps, a number at a time, decoded from a small buffer.
class StepReader {
 public:
  StepReader(FrameReader& frame, std::uint64_t bytes) : frame_(frame), left_(bytes) {}

  // Both conditions are needed: `left_` counts bytes not yet taken from the frame, and it reaches
  // zero while the last buffer may still hold whole steps.
  bool AtEnd() const { return left_ == 0 && at_ == filled_; }

  Status Next(Step& step) {
    std::uint64_t seek = 0;
    for (std::uint64_t* field : {&step.add, &step.insert, &seek})
      if (Status read = Number(*field); !read.ok()) return read;
    step.seek = SignFromLowestBit(seek);
    return Status::Ok();
  }

 private:
  Status Number(std::uint64_t& value) {
    value = 0;
    for (int shift = 0;; shift += 7) {
      unsigned char byte = 0;
      if (Status read = Byte(byte); !read.ok()) return read;
      // Nine bytes carry 63 bits, so the tenth may add just one. The test also refuses a tenth
      // byte with its top bit set, which ends the loop before a shift of 70.
      if (shift == 63 && byte > 1) return Damaged("a step holds a number too large for 64 bits");
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return Status::Ok();
    }
  }

  Status Byte(unsigned char& byte) {
    if (at_ == filled_) {
      if (left_ == 0) return Damaged("its steps end in the middle of a step");
      // Capped by the recorded size, so filling the buffer ahead never asks the frame for more
      // than the record gives it.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
      if (Status read = frame_.Read(buffer_.data(), n); !read.ok()) return read;
      left_ -= n;
      filled_ = n;
      at_ = 0;
    }
    byte = static_cast<unsigned char>(buffer_[at_++]);
    return Status::Ok();
  }

  FrameReader& frame_;
  std::uint64_t left_;
  std::array<char, kStepBuffer> buffer_{};
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

// Replays the steps against the reference. `position_` never exceeds the reference's size and
// `written_` never exceeds the target size; the subtractions in Take depend on both. It holds
// references to the record, the readers and the sink, and is meant for a single Run.
class Rebuild {
 public:
  Rebuild(std::string_view reference, const Record& record, std::vector<FrameReader>& streams, const Sink& sink)
      : reference_(reference), record_(record), streams_(streams), output_(sink) {}

  Result<std::uint64_t> Run() {
    StepReader steps(streams_[kSteps], record_.streams[kSteps].bytes);
    // Every step but the first rebuilds a byte at least: more steps only spend time.
    for (std::uint64_t taken = 0; !steps.AtEnd(); ++taken) {
      // `taken` counts the steps before this one, so targetSize + 1 steps can pass: one that
      // rebuilds nothing and one for each byte.
      if (taken > record_.targetSize) return Damaged("it has more steps than bytes to rebuild");
      Step step;
      if (Status read = steps.Next(step); !read.ok()) return read.error();
      if (Status done = Take(step); !done.ok()) return done.error();
    }
    if (written_ != record_.targetSize)
      return Damaged("its steps rebuild " + std::to_string(written_) + " bytes of the " +
                     std::to_string(record_.targetSize) + " it declares");
    // Reading the expected bytes does not prove that a frame ends there. Finish reaches the end of
    // each frame, where its checksum is verified, and refuses surplus data.
    for (FrameReader& stream : streams_)
      if (Status finished = stream.Finish(); !finished.ok()) return finished.error();
    if (Status flushed = output_.Flush(); !flushed.ok()) return flushed.error();
    const std::optional<verify::Sha256Digest> digest = output_.Final();
    if (!digest) return Error(ErrorKind::Crypto, "OpenSSL could not take the rebuilt file's SHA-256");
    // By now the sink has been given the whole output, so its bytes count as the target only once
    // Run returns successfully.
    if (*digest != record_.digest)
      return Error(ErrorKind::RebuiltChecksum,
                   "the rebuilt file fails the patch's checksum: the reference is not the file the patch was "
                   "made from, or the patch is damaged");
    return written_;
  }

 private:
  // Every value is checked against the reference and the declared size before it is used.
  Status Take(const Step& step) {
    const std::uint64_t left = record_.targetSize - written_;
    // Compared by subtraction, because add + insert could wrap for huge values. With 10 bytes left
    // and an add of 7, an insert of 4 is refused since 4 > 10 - 7.
    if (step.add > left || step.insert > left - step.add)
      return Damaged("a step rebuilds more than the " + std::to_string(record_.targetSize) + " bytes it declares");
    if (step.add > reference_.size() - position_) return Damaged("a step reads past the end of the reference");
    if (Status added = Add(step.add); !added.ok()) return added;
    if (Status inserted = Insert(step.insert); !inserted.ok()) return inserted;
    // Negating in unsigned arithmetic also gives the right distance for the lowest 64-bit value,
    // which has no positive counterpart. The move is checked after Add, because it counts from
    // where the added bytes end.
    const std::uint64_t distance =
        step.seek < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(step.seek) : static_cast<std::uint64_t>(step.seek);
    if (step.seek < 0 ? distance > position_ : distance > reference_.size() - position_)
      return Damaged("a step moves outside the reference");
    position_ = step.seek < 0 ? position_ - distance : position_ + distance;
    return Status::Ok();
  }

  Status Add(std::uint64_t count) {
    while (count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, output_.RoomSize()));
      auto* room = reinterpret_cast<unsigned char*>(output_.Room());
      // The differences are decoded straight into the output block, and the old bytes are then
      // added in place, so no second buffer is needed.
      if (Status read = streams_[kDifferences].Read(output_.Room(), n); !read.ok()) return read;
      const auto* old = reinterpret_cast<const unsigned char*>(reference_.data()) + position_;
      // The sum wraps at 256, just as the subtraction did in making: old 0xF0 and new 0x10 give
      // the difference 0x20, and 0xF0 + 0x20 = 0x110 is cut to 0x10.
      for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<unsigned char>(room[i] + old[i]);
      position_ += n;
      written_ += n;
      count -= n;
      if (Status committed = output_.Commit(n); !committed.ok()) return committed;
    }
    return Status::Ok();
  }

  // Leaves `position_` alone, since inserted bytes have no counterpart in the reference.
  Status Insert(std::uint64_t count) {
    while (count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, output_.RoomSize()));
      if (Status read = streams_[kInserted].Read(output_.Room(), n); !read.ok()) return read;
      written_ += n;
      count -= n;
      if (Status committed = output_.Commit(n); !committed.ok()) return committed;
    }
    return Status::Ok();
  }

  std::string_view reference_;
  const Record& record_;
  std::vector<FrameReader>& streams_;
  RebuiltOutput output_;
  std::uint64_t position_ = 0;  // in the reference
  std::uint64_t written_ = 0;
};

}  // namespace

// The tag and the 8-byte reference size after it form the last 12 bytes. This tells the formats
// apart and checks nothing else; DecodeRecord does the rest.
bool IsApproximatePatch(std::string_view patch) {
  return patch.size() >= 12 && GetLittleEndian(patch, patch.size() - 12, 4) == kTag;
}

Result<std::string> MakeApproximatePatch(std::string_view reference, std::string_view target, int level) {
  Result<ApproximateDiff> diff = FindApproximateMatches(reference, target);
  if (!diff.ok()) return diff.error();
  const std::string steps = EncodeSteps(diff->steps);
  // These are views into `steps` and `diff`, which have to live until the last stream is
  // compressed. Their order is that of the Stream enum.
  const std::array<std::string_view, kStreams> streams{steps, diff->differences, diff->inserted};
  const std::array<bool, kStreams> longDistance{false, true, true};

  std::string patch;
  Record record;
  record.targetSize = target.size();
  record.referenceSize = reference.size();
  for (std::size_t s = 0; s < kStreams; ++s) {
    Result<std::string> packed = Compress(streams[s], level, longDistance[s]);
    if (!packed.ok()) return packed.error();
    record.streams[s] = {packed->size(), streams[s].size()};
    patch += *packed;
  }
  verify::Sha256Stream digest;
  digest.Add(target);
  const std::optional<verify::Sha256Digest> taken = digest.Finish();
  if (!taken) return Error(ErrorKind::Crypto, "OpenSSL could not take the new file's SHA-256");
  record.digest = *taken;
  EncodeRecord(patch, record);
  return patch;
}

Result<std::uint64_t> ApplyApproximatePatch(std::string_view reference, std::string_view patch,
                                            std::uint64_t largestOutput, const Sink& sink) {
  Result<Record> record = DecodeRecord(patch);
  if (!record.ok()) return record.error();
  if (record->referenceSize != reference.size())
    return Error(ErrorKind::WrongReference, "the patch was made from a file of " + std::to_string(record->referenceSize) +
                                                " bytes, not from the " + std::to_string(reference.size()) +
                                                " bytes given as its reference");
  // The first test keeps the subtraction in the second from wrapping.
  if (reference.size() > kLargestSpan || largestOutput > kLargestSpan - reference.size())
    return Error(ErrorKind::PatchTooLarge, "the old and the new file together exceed the " +
                                               std::to_string(kLargestSpan) + " bytes a patch may span");
  if (record->targetSize > largestOutput)
    return Error(ErrorKind::OutputTooLarge, "the patch rebuilds " + std::to_string(record->targetSize) +
                                                " bytes, more than the " + std::to_string(largestOutput) + " expected");
  const std::array<StreamSize, kStreams>& sizes = record->streams;
  // Each added byte uses one difference and each other byte is inserted, so the two sizes must sum
  // to the target size: 100 bytes with 70 differences need exactly 30 inserted. The first
  // comparison keeps the subtraction from wrapping.
  if (sizes[kDifferences].bytes > record->targetSize ||
      sizes[kInserted].bytes != record->targetSize - sizes[kDifferences].bytes)
    return Damaged("its differences and inserted bytes do not add up to the size it declares");

  std::vector<FrameReader> streams;
  std::size_t at = 0;
  for (std::size_t s = 0; s < kStreams; ++s) {
    // DecodeRecord has made sure that the packed sizes add up to the record's offset, so each
    // slice lies within the frames.
    Result<FrameReader> reader = FrameReader::Open(kStreamNames[s], patch.substr(at, sizes[s].packed), sizes[s].bytes,
                                                   StreamWindowLog(sizes[s].bytes));
    if (!reader.ok()) return reader.error();
    streams.push_back(std::move(*reader));
    at += sizes[s].packed;
  }
  return Rebuild(reference, *record, streams, sink).Run();
}

}  // namespace delta
