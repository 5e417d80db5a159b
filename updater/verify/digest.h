// SHA-256 digests as lower-case hex, of bytes in memory or of a file read in blocks.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "updater/verify/sodium.h"

namespace verify {

std::string Sha256Hex(std::string_view bytes);
// Never holds more than one block of the file in memory.
platform::Result<std::string> Sha256HexOfFile(const std::filesystem::path& path);

// A digest taken piece by piece, as the bytes pass by (a download's body on its way to
// the disk), so that the file is never read a second time.
class Sha256Stream {
 public:
  Sha256Stream();
  void Add(std::string_view bytes);
  // The digest of everything added; the stream starts afresh.
  std::string FinishHex();

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace verify
