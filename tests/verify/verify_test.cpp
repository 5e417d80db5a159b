/*
 * Checks the signing library against itself and against fixed values: key files, signature files,
 * SHA-256 digests and serial numbers. The key and signature tests start from a freshly generated
 * pair, write it or a signature as text, damage one line or one decoded byte, and expect a
 * particular error kind from the parser or from Verify. The text helpers below do that damage:
 * Line and ReplaceLine work on whole lines, Decoded and Encoded on the bytes behind a base64 line.
 * Most checks sit in tables whose first field names the case in a failure message.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

#include "tests/support/temp_device.h"
#include "updater/verify/digest.h"
#include "updater/verify/keys.h"
#include "updater/verify/serial.h"
#include "updater/verify/signature.h"

namespace verify {
namespace {

// Uses EXPECT because a fatal ASSERT can only be used in a function that returns void. The pair is
// moved out of the result, not copied.
KeyPair NewPair() {
  platform::Result<KeyPair> pair = GenerateKeyPair();
  EXPECT_TRUE(pair.ok()) << pair.error().message();
  return std::move(pair).value();
}

// Counts lines from 0 and returns the line without its '\n'; a '\r' before it would stay. For
// "a\nb\n" and index 1, start becomes 2 and the next '\n' is at 3, so the result is "b". The line
// must exist: a search that finds no '\n' wraps start back to 0 and would return the wrong line.
std::string Line(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// The old line's '\n' is kept, so the replacement must come without one; a replacement ending in
// '\r' therefore gives a CR LF line. The replaced line has to end in '\n', otherwise the last
// substr throws.
std::string ReplaceLine(const std::string& text, size_t index, const std::string& line) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(0, start) + line + text.substr(text.find('\n', start));
}

// The raw bytes of a key file's base64 line, to damage them on purpose.
std::string Decoded(const std::string& line) {
  // Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the text is large
  // enough. It is cut to the real size afterwards.
  std::string bytes(line.size(), '\0');
  size_t size = 0;
  // With no end pointer passed, libsodium reports an error if any of the line is left undecoded,
  // so a stray character fails the test here.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), line.data(), line.size(),
                              nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes.resize(size);
  return bytes;
}

std::string Encoded(const std::string& bytes) {
  // The length macro counts the terminating NUL, which is why one character is popped below: 3
  // bytes need 5 places and give 4 characters.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

// --- Keys -------------------------------------------------------------------------

TEST(Keys, PublicAndSecretKeyFilesRoundTrip) {
  const KeyPair pair = NewPair();
  const std::string publicText = WritePublicKeyFile(pair.publicKey);
  EXPECT_EQ(Line(publicText, 0), "untrusted comment: minisign public key " + KeyIdText(pair.publicKey.keyId));
  const platform::Result<PublicKey> publicKey = ParsePublicKeyFile(publicText);
  ASSERT_TRUE(publicKey.ok()) << publicKey.error().message();
  EXPECT_EQ(publicKey->keyId, pair.publicKey.keyId);
  EXPECT_EQ(publicKey->key, pair.publicKey.key);

  // The secret key is written and parsed in one go. Comparing the derived public key as well shows
  // that the parsed secret key still belongs to the same pair.
  const platform::Result<SecretKey> secretKey = ParseSecretKeyFile(WriteSecretKeyFile(pair.secretKey));
  ASSERT_TRUE(secretKey.ok()) << secretKey.error().message();
  EXPECT_EQ(secretKey->keyId(), pair.secretKey.keyId());
  EXPECT_EQ(secretKey->bytes(), pair.secretKey.bytes());
  EXPECT_EQ(secretKey->Public().key, pair.publicKey.key);
}

TEST(Keys, KeyIdIsPrintedAsMinisignDoes) {
  // minisign prints the id's 8 bytes as one little-endian number.
  EXPECT_EQ(KeyIdText({0x17, 0xe1, 0xcc, 0xff, 0xc4, 0xf9, 0x6e, 0xb3}), "B36EF9C4FFCCE117");
}

// One way to damage a secret key file. Each damage function receives the intact bytes, so the
// cases do not build on one another.
struct KeyCase {
  const char* what;
  std::function<std::string(const std::string& keyBytes)> damage;  // the 158 bytes, changed
  platform::ErrorKind expected;
};

TEST(Keys, SecretKeyFilesThatCannotBeUsedAreRefused) {
  const KeyPair pair = NewPair();
  const std::string good = WriteSecretKeyFile(pair.secretKey);
  const std::string bytes = Decoded(Line(good, 1));
  ASSERT_EQ(bytes.size(), 158u);
  // Overwrites part of a copy: b is taken by value, and the lambda returns a new string although
  // replace gives a reference. The length stays the same, so a case built with it fails for its
  // content and not for its size.
  auto with = [](std::string b, size_t at, const std::string& part) { return b.replace(at, part.size(), part); };
  // The checksum is the last 32 of the 158 bytes, from 126 to 157. A checksum of all zeros is
  // accepted, so damage beneath it has to be noticed by other means.
  const std::string zeroChecksum = with(bytes, 126, std::string(32, '\0'));
  // The two-letter fields at 0, 2 and 4 name the algorithm, the key derivation and the checksum.
  // An unknown value there must give Unsupported, while a wrong length gives Malformed. In the
  // zero-checksum case the changed byte 100 lies in the public half of the key, and is still
  // reported as BadChecksum.
  const KeyCase cases[] = {
      {"as written", [](const std::string& b) { return b; }, platform::ErrorKind::None},
      {"checksum left zero, as minisign 0.11 writes it", [&](const std::string&) { return zeroChecksum; },
       platform::ErrorKind::None},
      {"checksum of another key", [&](const std::string& b) { return with(b, 126, std::string(32, '\x01')); },
       platform::ErrorKind::BadChecksum},
      {"secret byte changed under a checksum",
       [&](const std::string& b) { return with(b, 62, std::string(1, static_cast<char>(b[62] ^ 1))); },
       platform::ErrorKind::BadChecksum},
      {"public half changed under a zero checksum",
       [&](const std::string&) { return with(zeroChecksum, 100, std::string(1, static_cast<char>(zeroChecksum[100] ^ 1))); },
       platform::ErrorKind::BadChecksum},
      {"encrypted with a password", [&](const std::string& b) { return with(b, 2, "Sc"); }, platform::ErrorKind::Unsupported},
      {"unknown key derivation", [&](const std::string& b) { return with(b, 2, "Xy"); }, platform::ErrorKind::Unsupported},
      {"unknown checksum", [&](const std::string& b) { return with(b, 4, "B3"); }, platform::ErrorKind::Unsupported},
      {"not Ed25519", [&](const std::string& b) { return with(b, 0, "Xx"); }, platform::ErrorKind::Unsupported},
      {"one byte short", [](const std::string& b) { return b.substr(0, 157); }, platform::ErrorKind::Malformed},
      {"one byte long", [](const std::string& b) { return b + "x"; }, platform::ErrorKind::Malformed},
  };
  for (const KeyCase& c : cases) {
    // Only the base64 line is swapped. The comment line stays valid, so the result depends on the
    // key bytes alone.
    const std::string text = ReplaceLine(good, 1, Encoded(c.damage(bytes)));
    const platform::Result<SecretKey> key = ParseSecretKeyFile(text);
    EXPECT_EQ(key.kind(), c.expected) << c.what << ": " << key.error().message();
    // EXPECT does not stop the loop, so key.ok() is asked again before the key is used. A key that
    // is accepted must also carry the original bytes, including the one with a zero checksum.
    if (c.expected == platform::ErrorKind::None && key.ok()) {
      EXPECT_EQ(key->bytes(), pair.secretKey.bytes()) << c.what;
    }
    // The message has to say which kind of file was at fault.
    if (!key.ok()) {
      EXPECT_NE(key.error().message().find("secret key file"), std::string::npos) << c.what;
    }
  }
}

TEST(Keys, KeyFileLayoutIsChecked) {
  const KeyPair pair = NewPair();
  const std::string good = WritePublicKeyFile(pair.publicKey);
  struct TextCase {
    const char* what;
    std::string text;
    platform::ErrorKind expected;
  };
  // Dropping the last character removes just the final '\n', which is allowed. The "not base64"
  // case replaces the first character and keeps the length, so the character itself must cause the
  // refusal. The secret key line is valid base64, but too long for a public key.
  const TextCase cases[] = {
      {"CR LF line ends", ReplaceLine(ReplaceLine(good, 0, Line(good, 0) + "\r"), 1, Line(good, 1) + "\r"), platform::ErrorKind::None},
      {"no line end at all", good.substr(0, good.size() - 1), platform::ErrorKind::None},
      {"empty", "", platform::ErrorKind::Malformed},
      {"comment only", Line(good, 0) + "\n", platform::ErrorKind::Malformed},
      {"no comment prefix", "minisign public key\n" + Line(good, 1) + "\n", platform::ErrorKind::Malformed},
      {"text after the key", good + "more\n", platform::ErrorKind::Malformed},
      {"base64 of a secret key", ReplaceLine(good, 1, Line(WriteSecretKeyFile(pair.secretKey), 1)), platform::ErrorKind::Malformed},
      {"not base64", ReplaceLine(good, 1, "!" + Line(good, 1).substr(1)), platform::ErrorKind::Malformed},
      {"key of another algorithm", ReplaceLine(good, 1, Encoded("Xx" + Decoded(Line(good, 1)).substr(2))),
       platform::ErrorKind::Unsupported},
  };
  for (const TextCase& c : cases) {
    const platform::Result<PublicKey> key = ParsePublicKeyFile(c.text);
    EXPECT_EQ(key.kind(), c.expected) << c.what << ": " << key.error().message();
  }
}

// --- Signatures -------------------------------------------------------------------

class Signatures : public ::testing::Test {
 protected:
  // The trusted comment is fixed, so that tests can compare or replace it. If signing fails, the
  // test is marked as failed and an empty string is returned, which keeps the following steps from
  // using a missing result.
  std::string SignText(const KeyPair& pair, const std::string& bytes,
                       SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed) {
    const platform::Result<SignatureFile> s = Sign(pair.secretKey, bytes, "timestamp:1\tfile:update.info", algorithm);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? WriteSignatureFile(*s) : std::string();
  }
  // Parses a signature file, changes a field and writes it again without signing anew. The text is
  // therefore well formed, and only the cryptographic check can refuse it.
  std::string Edited(const std::string& text, const std::function<void(SignatureFile&)>& edit) {
    platform::Result<SignatureFile> s = ParseSignatureFile(text);
    EXPECT_TRUE(s.ok()) << s.error().message();
    SignatureFile copy = s.ok() ? *s : SignatureFile();
    edit(copy);
    return WriteSignatureFile(copy);
  }

  // GoogleTest builds a new fixture for each test, so both pairs are fresh every time.
  const KeyPair signer = NewPair();
  const KeyPair other = NewPair();
  const std::string body = "<ver>0.01\r\n<bin>viewer.exe 1.10\r\n<serial>20240101120000\r\n";
};

TEST_F(Signatures, EveryChangeIsRefusedWithItsReason) {
  // A key of the signer's id but another key, as a mix-up of key files would give.
  KeyPair sameId = NewPair();
  // Only the public key's id is copied. The id comparison then passes, and the refusal has to come
  // from the signature itself.
  sameId.publicKey.keyId = signer.publicKey.keyId;

  const std::string good = SignText(signer, body);
  std::string changedBody = body;
  // Index 5 is the first character after "<ver>". Flipping its lowest bit turns '0' into '1', so
  // the body reads 1.01 and keeps its length.
  changedBody[5] ^= 1;
  // The key is held by reference, so signer, other and sameId have to outlive the table.
  struct Case {
    const char* what;
    const PublicKey& key;
    std::string signature;
    std::string bytes;
    platform::ErrorKind expected;
  };
  // The expected kinds also fix the order of the checks. Corrupting the signature bytes spoils the
  // global signature too, since that covers them, yet BadSignature is expected: the body's
  // signature is judged first. The first truncation finds the '\n' before the last line and keeps
  // everything up to it. Cutting the 100-character signature line to 99 removes just its single
  // '='.
  const Case cases[] = {
      {"good, prehashed ED", signer.publicKey, good, body, platform::ErrorKind::None},
      {"good, legacy Ed", signer.publicKey, SignText(signer, body, SignatureAlgorithm::Legacy), body, platform::ErrorKind::None},
      {"good, empty body", signer.publicKey, SignText(signer, ""), "", platform::ErrorKind::None},
      {"good, untrusted comment changed", signer.publicKey, ReplaceLine(good, 0, "untrusted comment: anything"), body,
       platform::ErrorKind::None},
      {"good, CR LF line ends", signer.publicKey,
       ReplaceLine(ReplaceLine(good, 1, Line(good, 1) + "\r"), 3, Line(good, 3) + "\r"), body, platform::ErrorKind::None},
      {"other key", other.publicKey, good, body, platform::ErrorKind::KeyIdMismatch},
      {"same key id, other key", sameId.publicKey, good, body, platform::ErrorKind::BadSignature},
      {"body changed by one byte", signer.publicKey, good, changedBody, platform::ErrorKind::BadSignature},
      {"body one byte longer", signer.publicKey, good, body + " ", platform::ErrorKind::BadSignature},
      {"signature bytes corrupted", signer.publicKey, Edited(good, [](SignatureFile& s) { s.signature[10] ^= 0x40; }),
       body, platform::ErrorKind::BadSignature},
      {"ED turned into Ed", signer.publicKey,
       Edited(good, [](SignatureFile& s) { s.algorithm = SignatureAlgorithm::Legacy; }), body, platform::ErrorKind::BadSignature},
      {"trusted comment changed", signer.publicKey,
       ReplaceLine(good, 2, "trusted comment: timestamp:2\tfile:update.info"), body, platform::ErrorKind::BadGlobalSignature},
      {"global signature corrupted", signer.publicKey,
       Edited(good, [](SignatureFile& s) { s.globalSignature[0] ^= 1; }), body, platform::ErrorKind::BadGlobalSignature},
      {"truncated after the trusted comment", signer.publicKey, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       body, platform::ErrorKind::Malformed},
      {"truncated inside the global signature", signer.publicKey, good.substr(0, good.size() - 10), body,
       platform::ErrorKind::Malformed},
      {"empty file", signer.publicKey, "", body, platform::ErrorKind::Malformed},
      {"malformed base64", signer.publicKey, ReplaceLine(good, 1, "*" + Line(good, 1).substr(1)), body,
       platform::ErrorKind::Malformed},
      {"base64 without its padding", signer.publicKey, ReplaceLine(good, 1, Line(good, 1).substr(0, 99)), body,
       platform::ErrorKind::Malformed},
      {"trusted comment line missing its prefix", signer.publicKey,
       ReplaceLine(good, 2, "timestamp:1\tfile:update.info"), body, platform::ErrorKind::Malformed},
      {"text after the global signature", signer.publicKey, good + "x\n", body, platform::ErrorKind::Malformed},
      {"unknown algorithm", signer.publicKey,
       ReplaceLine(good, 1, Encoded("XD" + Decoded(Line(good, 1)).substr(2))), body, platform::ErrorKind::Unsupported},
  };
  for (const Case& c : cases) {
    const platform::Status problem = Verify(c.key, c.signature, c.bytes);
    EXPECT_EQ(problem.kind(), c.expected) << c.what << ": " << problem.message();
    // Success must have an empty message and each refusal a non-empty one.
    EXPECT_EQ(problem.message().empty(), c.expected == platform::ErrorKind::None) << c.what;
  }
}

TEST_F(Signatures, WrittenFilesHaveMinisignsLayout) {
  const std::string text = SignText(signer, body);
  EXPECT_EQ(Line(text, 0), "untrusted comment: signature from minisign secret key");
  EXPECT_EQ(Decoded(Line(text, 1)).substr(0, 2), "ED");
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74. The global signature on the
  // last line is a bare 64 bytes.
  EXPECT_EQ(Decoded(Line(text, 1)).size(), 74u);
  EXPECT_EQ(Line(text, 2), "trusted comment: timestamp:1\tfile:update.info");
  EXPECT_EQ(Decoded(Line(text, 3)).size(), 64u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(Decoded(Line(SignText(signer, body, SignatureAlgorithm::Legacy), 1)).substr(0, 2), "Ed");
}

TEST_F(Signatures, ATrustedCommentIsOneLine) {
  // The third string needs its explicit length, because a plain literal would end at the NUL and
  // leave a harmless "a". The last one has no forbidden character and is refused for its length
  // alone.
  for (const std::string& comment : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                    std::string(8193, 'c')}) {
    const platform::Result<SignatureFile> s = Sign(signer.secretKey, body, comment);
    EXPECT_EQ(s.kind(), platform::ErrorKind::Malformed) << comment.size();
  }
}

// --- Digests ----------------------------------------------------------------------

TEST(Digest, KnownValues) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A download's digest is taken piece by piece, and its stream starts afresh for the next file.
TEST(Digest, AStreamTakesPiecesAndStartsAfreshAfterEachDigest) {
  Sha256Stream stream;
  // The pieces join to "abc", and the empty one in the middle must change nothing.
  for (std::string_view piece : {"a", "", "bc"}) stream.Add(piece);
  EXPECT_EQ(stream.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing was added since the last digest, so this must be the digest of empty input. Any state
  // left over from "abc" would show here.
  EXPECT_EQ(stream.FinishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A stream that was moved into must be as usable as a new one.
  Sha256Stream moved = std::move(stream);
  moved.Add("abc");
  EXPECT_EQ(moved.FinishHex(), Sha256Hex("abc"));
}

TEST(Digest, FilesAreReadInBlocksToTheSameDigest) {
  TempDevice folder;
  // Sizes around the 64 KiB block: empty, one short block, exactly one, one and a byte, many.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    std::string bytes(size, '\0');
    // Gives bytes that vary with their position, starting 0, 16, 32, 49, so that a shifted or
    // dropped stretch is likely to change the digest. The largest size is four full blocks and a
    // short one of 37856 bytes.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    folder.Write("file", bytes);
    const platform::Result<std::string> digest = Sha256HexOfFile(folder.Host("file"));
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    // The digest of the same bytes in memory is the reference, so a mistake at a block boundary
    // shows as a difference.
    EXPECT_EQ(*digest, Sha256Hex(bytes)) << size;
  }
}

TEST(Digest, AFileThatCannotBeReadIsAnError) {
  TempDevice folder;
  // A folder is a case of its own: on Linux, opening one for reading can succeed and only the read
  // fails, so checking the open alone would miss it.
  folder.MakeFolder("folder");
  for (const char* name : {"missing", "folder"}) {
    const platform::Result<std::string> digest = Sha256HexOfFile(folder.Host(name));
    EXPECT_EQ(digest.kind(), platform::ErrorKind::Io) << name;
    EXPECT_NE(digest.error().message().find(folder.Host(name).string()), std::string::npos)
        << digest.error().message();
  }
}

// --- Serials and times ----------------------------------------------------------

TEST(Serial, IsTheUtcTimeButAlwaysGrows) {
  constexpr std::time_t kTime = 1700000000;  // 2023-11-14 22:13:20 UTC
  // The serial is the date and time written as decimal digits, year first, so comparing two
  // serials as numbers compares their times.
  EXPECT_EQ(UtcSerial(kTime), 20231114221320u);
  struct Case {
    std::optional<uint64_t> previous;
    uint64_t expected;
  };
  // The result is the time's serial or the previous one plus one, whichever is larger. Adding one
  // is plain arithmetic: 20991231235959 becomes 20991231235960, which is no longer a valid time
  // but still larger.
  const Case cases[] = {
      {std::nullopt, 20231114221320u},
      {20231114221319u, 20231114221320u},
      {20231114221320u, 20231114221321u},       // the same second
      {20991231235959u, 20991231235960u},       // a clock that went back
  };
  for (const Case& c : cases) {
    const platform::Result<uint64_t> next = NextSerial(c.previous, kTime);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, c.expected) << c.previous.value_or(0);
  }
  // The largest value has no successor, so this must be an error and not wrap round to 0.
  EXPECT_FALSE(NextSerial(UINT64_MAX, kTime).ok());
}

}  // namespace
}  // namespace verify
