/*
 * Decodes one zstd frame in pieces of whatever size the caller asks for, and holds it to the size
 * that the patch's record gives. Open checks the header and limits the window before anything is
 * decoded, Read is then called for the expected bytes, and Finish comes last to confirm that the
 * frame ends there. Read and Finish share the input position and `ended_`, which is set once the
 * decoder reports the frame complete.
 */
#include "updater/delta/frame_reader.h"

#include <zstd_errors.h>

#include "updater/delta/little_endian.h"

namespace delta {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;

Result<FrameReader> FrameReader::Open(std::string what, std::string_view frame, std::uint64_t bytes,
                                      int largestWindowLog) {
  // A skippable frame decodes as nothing and would pass for an empty stream.
  if (frame.size() < 4 || GetLittleEndian(frame, 0, 4) != ZSTD_MAGICNUMBER)
    return Error(ErrorKind::DamagedPatch, "the patch is damaged: " + what + " are not compressed data");
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // The two special results are very large numbers, so they are refused by name: a record giving
  // the same number would otherwise match.
  if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN || declared != bytes)
    return Error(ErrorKind::DamagedPatch, "the patch is damaged: " + what +
                                              " do not declare the size its record gives them (" +
                                              std::to_string(bytes) + " bytes)");
  std::unique_ptr<ZSTD_DCtx, DecoderFree> context(ZSTD_createDCtx());
  if (!context) return Error(ErrorKind::OutOfMemory, "not enough memory to start applying a patch");
  // A frame that asks for a larger window fails in decoding, which bounds the decoder's memory by
  // the recorded size rather than by the frame's own header.
  const std::size_t rc = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, largestWindowLog);
  if (ZSTD_isError(rc))
    return Error(ErrorKind::DamagedPatch, std::string("setting up the patch's decoder: ") + ZSTD_getErrorName(rc));
  return FrameReader(std::move(what), std::move(context), frame);
}

Error FrameReader::Damaged(const std::string& how) const {
  return Error(ErrorKind::DamagedPatch, "the patch is damaged: " + what_ + " " + how);
}

// Running out of memory is kept apart from damage, since it says nothing about the patch.
Error FrameReader::CodecError(std::size_t code) const {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_memory_allocation:
      return Error(ErrorKind::OutOfMemory, "not enough memory to apply the patch");
    case ZSTD_error_checksum_wrong:
      return Damaged("fail their checksum");
    case ZSTD_error_frameParameter_windowTooLarge:
      return Damaged("ask for a window larger than their size needs");
    default:
      return Damaged(std::string("cannot be decoded: ") + ZSTD_getErrorName(code));
  }
}

Status FrameReader::Read(char* out, std::size_t size) {
  ZSTD_outBuffer buffer{out, size, 0};
  while (buffer.pos < buffer.size) {
    // Without this, another call to the decoder would take whatever follows as the start of a new
    // frame.
    if (ended_) return Damaged("end before the bytes their record gives them");
    const std::size_t left = ZSTD_decompressStream(context_.get(), &buffer, &in_);
    if (ZSTD_isError(left)) return CodecError(left);
    // Zero means that the frame is fully decoded and flushed, its checksum included.
    if (left == 0) ended_ = true;
    else if (in_.pos == in_.size && buffer.pos < buffer.size) return Damaged("are cut short");
  }
  return Status::Ok();
}

Status FrameReader::Finish() {
  if (!ended_) {
    // The last Read can fill its buffer before the decoder has reached the frame's end, and an
    // empty stream may not have been read at all. One spare byte of room lets the decoder go on
    // and shows whether more data comes out.
    char spare = 0;
    ZSTD_outBuffer buffer{&spare, 1, 0};
    const std::size_t left = ZSTD_decompressStream(context_.get(), &buffer, &in_);
    if (ZSTD_isError(left)) return CodecError(left);
    if (buffer.pos > 0) return Damaged("hold more bytes than their record gives them");
    if (left != 0) return Damaged("are cut short");
    ended_ = true;
  }
  if (in_.pos != in_.size) return Damaged("are followed by stray bytes");
  return Status::Ok();
}

}  // namespace delta
