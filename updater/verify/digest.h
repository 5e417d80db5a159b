// SHA-256 digests, of bytes in memory, of a file read in blocks, or of bytes as they pass by.
// Taken with OpenSSL's EVP interface, which uses the processor's SHA instructions where it
// has them: every downloaded file is checked against its digest, and libsodium's portable
// SHA-256 ran at a fifth of that speed, slower than the transfer and the disk together.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

struct evp_md_ctx_st;

namespace verify {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hex; an empty string where OpenSSL could not take the digest, which equals
// no digest a manifest or a record lists, so nothing unchecked passes for checked.
std::string Sha256Hex(std::string_view bytes);
// Never holds more than one block of the file in memory.
platform::Result<std::string> Sha256HexOfFile(const std::filesystem::path& path);

// A digest taken piece by piece, as the bytes pass by (a download's body on its way to
// the disk), so that the file is never read a second time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void Add(std::string_view bytes);
  // The digest of everything added, or nothing where OpenSSL failed; the stream starts afresh.
  std::optional<Sha256Digest> Finish();
  // The same as hex, empty where it failed (see Sha256Hex).
  std::string FinishHex();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  bool Start();

  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
  bool failed_ = false;
};

}  // namespace verify
