// Ed25519 key files in minisign's formats.
//
//   public key file:  "untrusted comment: TEXT\n" base64("Ed" || key id[8] || public key[32]) "\n"
//   secret key file:  "untrusted comment: TEXT\n" base64(
//                        "Ed" || kdf "\0\0" || "B2" || salt[32] || opslimit[8] || memlimit[8] ||
//                        key id[8] || secret key[64] || checksum[32]) "\n"
//
// Only unencrypted secret keys (kdf "\0\0", what `minisign -G -W` writes) are read and
// written. The checksum is BLAKE2b-256 over "Ed" || key id || secret key; minisign 0.11
// leaves it zero in unencrypted keys, so zero is accepted too, and then the secret key's
// public half must still be the one its seed gives.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/verify/sodium.h"

namespace verify {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId keyId{};
  std::array<uint8_t, 32> key{};
};

// Holds secret bytes: wiped when it ends, never printed. Copying is allowed so that it can
// travel in a platform::Result; every copy wipes itself.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const KeyId& keyId, const std::array<uint8_t, 64>& key) : keyId_(keyId), key_(key) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const KeyId& keyId() const { return keyId_; }
  const std::array<uint8_t, 64>& bytes() const { return key_; }  // seed[32] || public key[32]
  PublicKey Public() const;

 private:
  KeyId keyId_{};
  std::array<uint8_t, 64> key_{};
};

struct KeyPair {
  PublicKey publicKey;
  SecretKey secretKey;
};

// A new key pair with a random key id.
platform::Result<KeyPair> GenerateKeyPair();

platform::Result<PublicKey> ParsePublicKeyFile(std::string_view text);
std::string WritePublicKeyFile(const PublicKey& key, std::string_view untrustedComment = {});

// The key line alone: base64("Ed" || key id || public key).
platform::Result<PublicKey> ParsePublicKeyLine(std::string_view line);
std::string PublicKeyLine(const PublicKey& key);

platform::Result<SecretKey> ParseSecretKeyFile(std::string_view text);
std::string WriteSecretKeyFile(const SecretKey& key, std::string_view untrustedComment = {});

// The key id as minisign prints it: 16 upper-case hex digits of the id read little-endian.
std::string KeyIdText(const KeyId& keyId);

}  // namespace verify
