/*
 * Reads, writes, makes and checks four-line detached signatures. Signing and verifying build their
 * two messages with the same helpers: first the file's bytes or their hash, then the raw signature
 * followed by the trusted comment. The second message needs the first signature, so signing fills
 * that in before it builds the global one. Parsing checks only the layout; whether the signatures
 * hold is decided in Verify, whose text overload parses first and then calls the other.
 */
#include "updater/verify/signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "updater/verify/file_text.h"

namespace verify {

using detail::Base64;
using detail::FromBase64;
using detail::kTrustedPrefix;
using detail::kUntrustedPrefix;

namespace {

// minisign's own limit on a trusted comment.
constexpr size_t kTrustedCommentMax = 8192;

// The text follows "the signature file" directly, so each reason brings its own leading space or
// "'s".
platform::Error Malformed(const std::string& why) { return platform::Error(platform::ErrorKind::Malformed, "the signature file" + why); }

std::array<uint8_t, 64> Prehash(std::string_view bytes) {
  std::array<uint8_t, 64> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr, 0);
  return hash;
}

// What the signature itself covers: the file, or its BLAKE2b-512.
std::string_view Signed(SignatureAlgorithm algorithm, std::string_view bytes, std::array<uint8_t, 64>& hash) {
  // The returned view points into either `bytes` or `hash`, so both must outlive it. That is why
  // callers declare the hash beside the message. For Legacy the hash is left untouched.
  if (algorithm == SignatureAlgorithm::Legacy) return bytes;
  hash = Prehash(bytes);
  return std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
}

// The comment goes in without its prefix or line end, so the message is 64 bytes plus the
// comment's length: 74 bytes for a comment of 10.
std::string GlobalMessage(const SignatureFile& s) {
  std::string message(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  return message + s.trustedComment;
}

const uint8_t* Bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

}  // namespace

platform::Result<SignatureFile> ParseSignatureFile(std::string_view text) {
  if (text.empty()) return Malformed(" is empty");
  const std::vector<std::string_view> lines = detail::Lines(text);
  if (!lines[0].starts_with(kUntrustedPrefix)) return Malformed(" does not start with \"untrusted comment: \"");
  if (lines.size() < 4) return Malformed(" has " + std::to_string(lines.size()) + " of its 4 lines");
  // Empty lines after the fourth are tolerated; anything else there is refused, because no
  // signature would cover it.
  for (size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return Malformed(" has text after its global signature");

  SignatureFile s;
  s.untrustedComment = std::string(lines[0].substr(kUntrustedPrefix.size()));
  // The 74 bytes hold the algorithm at offset 0, the key id at 2 and the signature at 10.
  uint8_t signature[2 + 8 + 64];
  if (!FromBase64(lines[1], signature, sizeof signature))
    return Malformed("'s signature line is not the base64 of 74 bytes");
  // The two marks differ only in the case of the second letter, so the comparison must be exact.
  if (std::memcmp(signature, "ED", 2) == 0) s.algorithm = SignatureAlgorithm::Prehashed;
  else if (std::memcmp(signature, "Ed", 2) == 0) s.algorithm = SignatureAlgorithm::Legacy;
  else return platform::Error(platform::ErrorKind::Unsupported, "the signature file's algorithm is neither \"ED\" nor \"Ed\"");
  std::memcpy(s.keyId.data(), signature + 2, 8);
  std::memcpy(s.signature.data(), signature + 10, 64);

  if (!lines[2].starts_with(kTrustedPrefix)) return Malformed("'s third line does not start with \"trusted comment: \"");
  s.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!detail::IsOneLine(s.trustedComment)) return Malformed("'s trusted comment holds a CR or a zero byte");
  // The limit counts the text after the prefix; exactly 8192 bytes still pass.
  if (s.trustedComment.size() > kTrustedCommentMax) return Malformed("'s trusted comment is longer than 8192 bytes");
  if (!FromBase64(lines[3], s.globalSignature.data(), s.globalSignature.size()))
    return Malformed("'s global signature line is not the base64 of 64 bytes");
  return s;
}

std::string WriteSignatureFile(const SignatureFile& s) {
  uint8_t signature[2 + 8 + 64];
  // Copies two characters and leaves out the literal's terminating zero.
  std::memcpy(signature, s.algorithm == SignatureAlgorithm::Prehashed ? "ED" : "Ed", 2);
  std::memcpy(signature + 2, s.keyId.data(), 8);
  std::memcpy(signature + 10, s.signature.data(), 64);
  // An unusable untrusted comment can be replaced because no signature covers it. The trusted
  // comment is written as it stands, since any change would break the global signature; it must
  // already be one line, as Sign and ParseSignatureFile ensure.
  const std::string untrusted = s.untrustedComment.empty() || !detail::IsOneLine(s.untrustedComment)
                                    ? "signature from minisign secret key"
                                    : s.untrustedComment;
  return std::string(kUntrustedPrefix) + untrusted + "\n" + Base64(signature, sizeof signature) + "\n" +
         std::string(kTrustedPrefix) + s.trustedComment + "\n" +
         Base64(s.globalSignature.data(), s.globalSignature.size()) + "\n";
}

platform::Result<SignatureFile> Sign(const SecretKey& key, std::string_view bytes, std::string_view trustedComment,
                            SignatureAlgorithm algorithm) {
  if (!SodiumReady()) return platform::Error(platform::ErrorKind::Crypto, "libsodium could not be started");
  if (!detail::IsOneLine(trustedComment))
    return platform::Error(platform::ErrorKind::Malformed, "a trusted comment must be one line without a zero byte");
  if (trustedComment.size() > kTrustedCommentMax)
    return platform::Error(platform::ErrorKind::Malformed, "a trusted comment may not be longer than 8192 bytes");
  // The untrusted comment stays empty here, so WriteSignatureFile puts in its default text.
  SignatureFile s;
  s.algorithm = algorithm;
  s.keyId = key.keyId();
  s.trustedComment = std::string(trustedComment);
  std::array<uint8_t, 64> hash;
  const std::string_view message = Signed(algorithm, bytes, hash);
  crypto_sign_detached(s.signature.data(), nullptr, Bytes(message), message.size(), key.bytes().data());
  const std::string global = GlobalMessage(s);
  crypto_sign_detached(s.globalSignature.data(), nullptr, Bytes(global), global.size(), key.bytes().data());
  return s;
}

platform::Status Verify(const PublicKey& key, const SignatureFile& s, std::string_view bytes) {
  if (!SodiumReady()) return platform::Error(platform::ErrorKind::Crypto, "libsodium could not be started");
  // Comparing ids first tells a wrong key apart from changed bytes. A matching id proves nothing
  // by itself; the checks below decide.
  if (s.keyId != key.keyId)
    return platform::Error(platform::ErrorKind::KeyIdMismatch, "the signature is by key " + KeyIdText(s.keyId) + ", not by the trusted key " +
                                               KeyIdText(key.keyId));
  std::array<uint8_t, 64> hash;
  const std::string_view message = Signed(s.algorithm, bytes, hash);
  if (crypto_sign_verify_detached(s.signature.data(), Bytes(message), message.size(), key.key.data()) != 0)
    return platform::Error(platform::ErrorKind::BadSignature, "the signature does not match the file and the trusted key");
  // The comment counts as genuine only after this second check, which uses the signature just
  // verified.
  const std::string global = GlobalMessage(s);
  if (crypto_sign_verify_detached(s.globalSignature.data(), Bytes(global), global.size(), key.key.data()) != 0)
    return platform::Error(platform::ErrorKind::BadGlobalSignature, "the global signature does not match the trusted comment");
  return {};
}

platform::Status Verify(const PublicKey& key, std::string_view signatureFile, std::string_view bytes) {
  const platform::Result<SignatureFile> parsed = ParseSignatureFile(signatureFile);
  if (!parsed.ok()) return parsed.error();
  return Verify(key, *parsed, bytes);
}

}  // namespace verify
