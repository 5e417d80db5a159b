// Any bytes either are refused as a signature file or read into one that writes back
// to the same signature, and verifying them against a key never goes wrong.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/verify/signature.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::Result<verify::SignatureFile> parsed = verify::ParseSignatureFile(text);
  const verify::PublicKey key{};
  const platform::Status problem = verify::Verify(key, text, "body");
  if (!parsed.ok()) {
    Check(!parsed.error().message().empty());
    Check(problem.kind() == parsed.kind());
    return 0;
  }
  // No key signs both a fuzzed body and its comment: anything read is refused, for a reason.
  Check(!problem.ok() && !problem.message().empty());
  const platform::Result<verify::SignatureFile> again = verify::ParseSignatureFile(verify::WriteSignatureFile(*parsed));
  Check(again.ok());
  Check(again->algorithm == parsed->algorithm && again->keyId == parsed->keyId && again->signature == parsed->signature &&
        again->trustedComment == parsed->trustedComment && again->globalSignature == parsed->globalSignature);
  return 0;
}
