// Any bytes either are refused as a key file or read into a key that writes back to
// itself; a secret key that is read signs what its own public half verifies; a key set
// that is read writes back to a file that reads as the same set.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/verify/key_set.h"
#include "updater/verify/keys.h"
#include "updater/verify/signature.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const platform::Result<verify::PublicKey> publicKey = verify::ParsePublicKeyFile(text);
  if (publicKey.ok()) {
    const platform::Result<verify::PublicKey> again = verify::ParsePublicKeyFile(verify::WritePublicKeyFile(*publicKey));
    Check(again.ok() && again->keyId == publicKey->keyId && again->key == publicKey->key);
  } else {
    Check(!publicKey.error().message().empty());
  }

  const platform::Result<verify::KeySet> set = verify::ParseKeySet(text);
  if (set.ok()) {
    const std::string written = verify::FormatKeySet(*set);
    const platform::Result<verify::KeySet> read = verify::ParseKeySet(written);
    Check(read.ok() && verify::FormatKeySet(*read) == written);
  } else {
    Check(!set.error().message().empty());
  }

  const platform::Result<verify::SecretKey> secretKey = verify::ParseSecretKeyFile(text);
  if (!secretKey.ok()) {
    Check(!secretKey.error().message().empty());
    return 0;
  }
  const platform::Result<verify::SecretKey> again = verify::ParseSecretKeyFile(verify::WriteSecretKeyFile(*secretKey));
  Check(again.ok() && again->keyId() == secretKey->keyId() && again->bytes() == secretKey->bytes());
  const platform::Result<verify::SignatureFile> signature = verify::Sign(*secretKey, text, "fuzz");
  Check(signature.ok());
  Check(verify::Verify(secretKey->Public(), *signature, text).ok());
  return 0;
}
