// Reads one zstd frame of a patch a block at a time, holding no more than the window its
// recorded size needs, and tells a frame that ends early or holds more than recorded from
// a whole one.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace delta {

class FrameReader {
 public:
  // `what` names the frame's contents in messages ("the patch's steps"); `bytes` is the
  // size the patch's record gives it, and its frame must declare the same; `largestWindowLog`
  // caps the window a frame may ask for.
  static platform::Result<FrameReader> Open(std::string what, std::string_view frame, std::uint64_t bytes,
                                            int largestWindowLog);

  // The next `size` bytes; fewer is an error.
  platform::Status Read(char* out, std::size_t size);
  // Succeeds when the frame is whole, its checksum holds and nothing is left: to be called
  // once all recorded bytes were read.
  platform::Status Finish();

 private:
  struct DecoderFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };

  FrameReader(std::string what, std::unique_ptr<ZSTD_DCtx, DecoderFree> context, std::string_view frame)
      : what_(std::move(what)), context_(std::move(context)), in_{frame.data(), frame.size(), 0} {}

  platform::Error Damaged(const std::string& how) const;
  platform::Error CodecError(std::size_t code) const;

  std::string what_;
  std::unique_ptr<ZSTD_DCtx, DecoderFree> context_;
  ZSTD_inBuffer in_;
  bool ended_ = false;
};

}  // namespace delta
