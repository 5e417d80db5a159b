/*
 * Computes SHA-256 through OpenSSL and gives it as raw bytes or lower-case hex. The stream does
 * the work: it is started on construction, fed by Add, and closed and restarted by Finish. The
 * functions for memory and for files each feed a stream of their own. An OpenSSL failure is
 * remembered until Finish, so a caller needs to check only the final result.
 */
#include "updater/verify/digest.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <vector>

namespace verify {

namespace {

std::string Hex(const Sha256Digest& digest) {
  // 32 bytes make 64 digits, and sodium_bin2hex also writes a terminating zero, so 65 characters
  // are reserved and the last is dropped.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

// Fetched once: the legacy EVP_sha256() would look the implementation up again at every
// start, and a run starts a digest for each of thousands of small files.
const EVP_MD* Sha256Method() {
  // A failed fetch leaves null here for the rest of the run; Start tests for it.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

void Sha256Stream::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) { failed_ = !Start(); }
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

bool Sha256Stream::Start() {
  return context_ && Sha256Method() && EVP_DigestInit_ex(context_.get(), Sha256Method(), nullptr) == 1;
}

void Sha256Stream::Add(std::string_view bytes) {
  // Empty input returns early, so the possibly null pointer of an empty view never reaches
  // OpenSSL.
  if (failed_ || bytes.empty()) return;
  failed_ = EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1;
}

std::optional<Sha256Digest> Sha256Stream::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  const bool ok = !failed_ && EVP_DigestFinal_ex(context_.get(), digest.data(), &size) == 1 && size == digest.size();
  // A finished context must be initialised again before it takes more bytes. This has to follow
  // the computation of ok, because it overwrites the failure that ok reports.
  failed_ = !Start();
  if (!ok) return std::nullopt;
  return digest;
}

std::string Sha256Stream::FinishHex() {
  const std::optional<Sha256Digest> digest = Finish();
  return digest ? Hex(*digest) : std::string();
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256Stream stream;
  stream.Add(bytes);
  return stream.FinishHex();
}

platform::Result<std::string> Sha256HexOfFile(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return platform::Error(platform::ErrorKind::Io, "cannot open " + path.string() + " to take its SHA-256");
  Sha256Stream stream;
  std::vector<char> block(64 * 1024);
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), file.get());
    stream.Add(std::string_view(block.data(), n));
    // A short block means the end or an error, and ferror below tells which. A file of exactly 128
    // KiB takes three reads, the last giving 0 bytes.
    if (n < block.size()) break;
  }
  if (std::ferror(file.get())) return platform::Error(platform::ErrorKind::Io, "cannot read " + path.string() + " to take its SHA-256");
  std::string hex = stream.FinishHex();
  if (hex.empty()) return platform::Error(platform::ErrorKind::Crypto, "OpenSSL could not take the SHA-256 of " + path.string());
  return hex;
}

}  // namespace verify
