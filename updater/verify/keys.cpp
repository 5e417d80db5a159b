/*
 * Turns Ed25519 keys into minisign's text files and back, and makes new pairs. Reading finds the
 * key line, decodes it into a buffer of fixed size, checks the header bytes, then copies out the
 * fields; writing fills the same layout and encodes it. A secret key must also match its checksum,
 * unless that is zero, and its own seed before it is handed out. Generating a pair and reading a
 * secret key start libsodium first and fail when that fails.
 */
#include "updater/verify/keys.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "updater/verify/file_text.h"

namespace verify {

using detail::Base64;
using detail::FromBase64;
using detail::kUntrustedPrefix;
using detail::Lines;

namespace {

// 42 bytes; the error text in ParsePublicKeyLine names this number too.
constexpr size_t kPublicBytes = 2 + 8 + 32;
// sig alg, kdf alg, checksum alg, salt, opslimit, memlimit, key id, secret key, checksum
constexpr size_t kSecretBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// Offsets follow the field order above: key id at 54, secret key at 62, checksum at 126, and 126 +
// 32 gives the 158 of kSecretBytes.
constexpr size_t kKeyIdAt = 2 + 2 + 2 + 32 + 8 + 8;
constexpr size_t kSecretAt = kKeyIdAt + 8;
constexpr size_t kChecksumAt = kSecretAt + 64;

// Wipes a buffer of secret bytes when it ends.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t size) : bytes_(size) {}
  // A copy would be a second buffer of secret bytes. The vector is also not resized after
  // construction, so no reallocation leaves old bytes behind.
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { sodium_memzero(bytes_.data(), bytes_.size()); }
  uint8_t* data() { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The first line is the untrusted comment, the second the key; nothing else but an
// empty line may follow.
platform::Result<std::string_view> KeyLine(std::string_view text, const char* what) {
  // The result is a view and owns no characters, so the caller keeps the text alive while using
  // it.
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.empty()) return platform::Error(platform::ErrorKind::Malformed, std::string(what) + " is empty");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return platform::Error(platform::ErrorKind::Malformed, std::string(what) + " does not start with \"untrusted comment: \"");
  if (lines.size() < 2) return platform::Error(platform::ErrorKind::Malformed, std::string(what) + " has no key line");
  for (size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) return platform::Error(platform::ErrorKind::Malformed, std::string(what) + " has text after its key line");
  return lines[1];
}

// A comment with a line break would push the key off the second line, where KeyLine looks for it,
// so such a comment gives way to the fallback just as an empty one does.
std::string CommentOr(std::string_view comment, std::string_view fallback) {
  return std::string(kUntrustedPrefix) + std::string(comment.empty() || !detail::IsOneLine(comment) ? fallback : comment);
}

// Covers 2 + 8 + 64 = 74 bytes; the kdf, salt and limits are not part of it. The hash state has
// absorbed the secret key, hence the wipe at the end.
void Checksum(const uint8_t* sigAlg, const KeyId& keyId, const std::array<uint8_t, 64>& key, uint8_t out[32]) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, sigAlg, 2);
  crypto_generichash_update(&state, keyId.data(), keyId.size());
  crypto_generichash_update(&state, key.data(), key.size());
  crypto_generichash_final(&state, out, 32);
  sodium_memzero(&state, sizeof state);
}

}  // namespace

// The static is set once, even with several threads calling, and a failure is remembered, not
// retried. sodium_init returns 1 when libsodium was already started, so 0 and 1 both count as
// ready.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// sodium_memzero is used because a compiler may drop a plain memset of memory that is about to go
// away.
SecretKey::~SecretKey() { sodium_memzero(key_.data(), key_.size()); }

// Bytes 32 to 63 already are the public key, so nothing is computed. This relies on both halves
// belonging together, which ParseSecretKeyFile checks for keys read from a file.
PublicKey SecretKey::Public() const {
  PublicKey key;
  key.keyId = keyId_;
  std::memcpy(key.key.data(), key_.data() + 32, 32);
  return key;
}

std::string KeyIdText(const KeyId& keyId) {
  std::string text;
  char digits[3];
  // Goes from the last byte to the first: 01 02 03 04 05 06 07 08 prints as 0807060504030201.
  // Testing before the decrement lets the unsigned index stop at 0 without wrapping.
  for (size_t i = keyId.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", keyId[i]);
    text += digits;
  }
  return text;
}

platform::Result<KeyPair> GenerateKeyPair() {
  if (!SodiumReady()) return platform::Error(platform::ErrorKind::Crypto, "libsodium could not be started");
  KeyPair pair;
  std::array<uint8_t, 64> secret{};
  KeyId keyId{};
  // The id is random and not derived from the key, so only storing both together links them.
  randombytes_buf(keyId.data(), keyId.size());
  crypto_sign_keypair(pair.publicKey.key.data(), secret.data());
  pair.publicKey.keyId = keyId;
  pair.secretKey = SecretKey(keyId, secret);
  // The pair holds its own copy by now; this local array has no destructor that would wipe it.
  sodium_memzero(secret.data(), secret.size());
  return pair;
}

platform::Result<PublicKey> ParsePublicKeyLine(std::string_view line) {
  uint8_t bytes[kPublicBytes];
  if (!FromBase64(line, bytes, sizeof bytes))
    return platform::Error(platform::ErrorKind::Malformed, "the public key's key line is not the base64 of 42 bytes");
  if (std::memcmp(bytes, "Ed", 2) != 0)
    return platform::Error(platform::ErrorKind::Unsupported, "the public key is not an Ed25519 key (\"Ed\")");
  PublicKey key;
  std::memcpy(key.keyId.data(), bytes + 2, 8);
  std::memcpy(key.key.data(), bytes + 10, 32);
  return key;
}

std::string PublicKeyLine(const PublicKey& key) {
  uint8_t bytes[kPublicBytes];
  std::memcpy(bytes, "Ed", 2);
  std::memcpy(bytes + 2, key.keyId.data(), 8);
  std::memcpy(bytes + 10, key.key.data(), 32);
  return Base64(bytes, sizeof bytes);
}

platform::Result<PublicKey> ParsePublicKeyFile(std::string_view text) {
  const platform::Result<std::string_view> line = KeyLine(text, "the public key file");
  if (!line.ok()) return line.error();
  platform::Result<PublicKey> key = ParsePublicKeyLine(*line);
  if (!key.ok()) {
    std::string message = key.error().message();
    // Relies on each message of ParsePublicKeyLine starting with "the public key": "the public
    // key's key line" becomes "the public key file's key line". Rewording those messages must keep
    // that start.
    message.replace(0, std::string_view("the public key").size(), "the public key file");
    return platform::Error(key.kind(), message);
  }
  return key;
}

std::string WritePublicKeyFile(const PublicKey& key, std::string_view untrustedComment) {
  return CommentOr(untrustedComment, "minisign public key " + KeyIdText(key.keyId)) + "\n" + PublicKeyLine(key) + "\n";
}

platform::Result<SecretKey> ParseSecretKeyFile(std::string_view text) {
  if (!SodiumReady()) return platform::Error(platform::ErrorKind::Crypto, "libsodium could not be started");
  const platform::Result<std::string_view> line = KeyLine(text, "the secret key file");
  if (!line.ok()) return line.error();
  SecretBuffer bytes(kSecretBytes);
  if (!FromBase64(*line, bytes.data(), kSecretBytes))
    return platform::Error(platform::ErrorKind::Malformed, "the secret key file's key line is not the base64 of 158 bytes");
  const uint8_t* b = bytes.data();
  if (std::memcmp(b, "Ed", 2) != 0)
    return platform::Error(platform::ErrorKind::Unsupported, "the secret key file is not of an Ed25519 key (\"Ed\")");
  // Tested ahead of the general kdf check so that a password-protected key gets advice instead of
  // "unknown key derivation".
  if (std::memcmp(b + 2, "Sc", 2) == 0)
    return platform::Error(platform::ErrorKind::Unsupported,
                   "the secret key file is encrypted with a password; use a key without one (minisign -G -W)");
  if (std::memcmp(b + 2, "\0\0", 2) != 0)
    return platform::Error(platform::ErrorKind::Unsupported, "the secret key file names an unknown key derivation");
  if (std::memcmp(b + 4, "B2", 2) != 0)
    return platform::Error(platform::ErrorKind::Unsupported, "the secret key file names an unknown checksum (not \"B2\")");

  KeyId keyId;
  std::memcpy(keyId.data(), b + kKeyIdAt, 8);
  std::array<uint8_t, 64> secret;
  std::memcpy(secret.data(), b + kSecretAt, 64);
  SecretKey key(keyId, secret);
  sodium_memzero(secret.data(), secret.size());

  uint8_t expected[32];
  Checksum(b, keyId, key.bytes(), expected);
  static constexpr uint8_t kZero[32] = {};
  const bool checksumMatches = sodium_memcmp(expected, b + kChecksumAt, 32) == 0;
  const bool checksumLeftZero = sodium_memcmp(kZero, b + kChecksumAt, 32) == 0;
  sodium_memzero(expected, sizeof expected);
  if (!checksumMatches && !checksumLeftZero)
    return platform::Error(platform::ErrorKind::BadChecksum, "the secret key file's checksum does not match its key");

  // The public half must be the one the seed gives, whatever the checksum said.
  uint8_t publicKey[32];
  // The seed is bytes 0 to 31 of the secret key. libsodium needs room for the derived secret key
  // as well, though only the public half is compared.
  SecretBuffer derived(64);
  crypto_sign_seed_keypair(publicKey, derived.data(), key.bytes().data());
  if (std::memcmp(publicKey, key.bytes().data() + 32, 32) != 0)
    return platform::Error(platform::ErrorKind::BadChecksum, "the secret key file's key halves do not belong together");
  return key;
}

std::string WriteSecretKeyFile(const SecretKey& key, std::string_view untrustedComment) {
  SecretBuffer bytes(kSecretBytes);
  uint8_t* b = bytes.data();
  std::memset(b, 0, kSecretBytes);
  std::memcpy(b, "Ed", 2);
  std::memcpy(b + 4, "B2", 2);  // kdf stays "\0\0": not encrypted; salt and limits stay zero
  std::memcpy(b + kKeyIdAt, key.keyId().data(), 8);
  std::memcpy(b + kSecretAt, key.bytes().data(), 64);
  // Must come after the copies above, as it hashes the "Ed" already in the buffer.
  Checksum(b, key.keyId(), key.bytes(), b + kChecksumAt);
  std::string line = Base64(b, kSecretBytes);
  std::string text = CommentOr(untrustedComment, "minisign secret key " + KeyIdText(key.keyId())) + "\n" + line + "\n";
  sodium_memzero(line.data(), line.size());
  return text;
}

}  // namespace verify
