#include "updater/verify/digest.h"

#include <sodium.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace verify {

namespace {

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return Hex(digest, sizeof digest);
}

platform::Result<std::string> Sha256HexOfFile(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return platform::Error(platform::ErrorKind::Io, "cannot open " + path.string() + " to take its SHA-256");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<uint8_t> block(64 * 1024);
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), file.get());
    crypto_hash_sha256_update(&state, block.data(), n);
    if (n < block.size()) break;
  }
  if (std::ferror(file.get())) return platform::Error(platform::ErrorKind::Io, "cannot read " + path.string() + " to take its SHA-256");
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return Hex(digest, sizeof digest);
}

Sha256Stream::Sha256Stream() { crypto_hash_sha256_init(&state_); }

void Sha256Stream::Add(std::string_view bytes) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Sha256Stream::FinishHex() {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  crypto_hash_sha256_init(&state_);
  return Hex(digest, sizeof digest);
}

}  // namespace verify
