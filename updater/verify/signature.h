// Detached signatures in minisign's format (".minisig"):
//
//   untrusted comment: TEXT
//   base64(algorithm[2] || key id[8] || signature[64])
//   trusted comment: TEXT
//   base64(global signature[64])
//
// The algorithm "ED" signs BLAKE2b-512 of the file (prehashed), the legacy "Ed" the file
// itself. The global signature signs signature[64] || the trusted comment's text, so
// neither can be changed alone.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/verify/keys.h"
#include "updater/verify/sodium.h"

namespace verify {

enum class SignatureAlgorithm { Prehashed /* "ED" */, Legacy /* "Ed" */ };

struct SignatureFile {
  std::string untrustedComment;
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId keyId{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};
};

platform::Result<SignatureFile> ParseSignatureFile(std::string_view text);
std::string WriteSignatureFile(const SignatureFile& signature);

// Signs `bytes`; a trusted comment must be one line.
platform::Result<SignatureFile> Sign(const SecretKey& key, std::string_view bytes, std::string_view trustedComment,
                            SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed);

// Ok when `signatureFile` is a signature of `bytes` by `key`, its trusted comment included.
platform::Status Verify(const PublicKey& key, std::string_view signatureFile, std::string_view bytes);
platform::Status Verify(const PublicKey& key, const SignatureFile& signature, std::string_view bytes);

}  // namespace verify
