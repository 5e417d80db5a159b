// Cross-checks with Debian's minisign program, both ways: what one signs, the other
// verifies, and each signs with a secret key that the other wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"
#include "updater/verify/key_set.h"
#include "updater/verify/keys.h"
#include "updater/verify/signature.h"

namespace verify {
namespace {

// Tries the PATH entries from left to right and returns the first candidate the process may
// execute. An empty entry stands for the current folder, so "/a::/b" tries /a, then ".", then /b.
// With PATH unset the loop does not run, and the empty path returned means not found.
std::filesystem::path FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Each test gets its own temporary folder, so the fixed file names used below cannot clash between
// tests. Within one test, later writes replace earlier files of the same name.
class Minisign : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use program
  // without checking it again.
  void SetUp() override {
    program = FindOnPath("minisign");
    ASSERT_FALSE(program.empty()) << "minisign is not on PATH: these tests check against Debian's minisign, "
                                     "which scripts/install-deps installs";
    folder.Write("update.info", body);
  }
  ProgramRun Run(const std::vector<std::string>& args) { return RunProgram(program, args); }
  // minisign runs as a separate process and needs the real path on the host, not the name inside
  // the TempDevice.
  std::string Path(const char* name) { return folder.Host(name).string(); }

  std::filesystem::path program;
  TempDevice folder;
  // Our functions sign and verify this string, while minisign reads update.info from disk. Both
  // must see the same bytes, including the CR LF line ends.
  const std::string body = "<ver>0.01\r\n<bin>viewer.exe 1.10\r\n<serial>20240101120000\r\n";
};

TEST_F(Minisign, VerifiesWhatWeSignWithOurKeys) {
  const platform::Result<KeyPair> pair = GenerateKeyPair();
  ASSERT_TRUE(pair.ok());
  folder.Write("ours.pub", WritePublicKeyFile(pair->publicKey));
  // Both passes write to update.info.minisig, the name minisign derives from the -m argument when
  // no -x is given, so the second signature replaces the first.
  for (SignatureAlgorithm algorithm : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
    const platform::Result<SignatureFile> s = Sign(pair->secretKey, body, "timestamp:1700000000\tfile:update.info", algorithm);
    ASSERT_TRUE(s.ok()) << s.error().message();
    folder.Write("update.info.minisig", WriteSignatureFile(*s));
    const ProgramRun run = Run({"-V", "-m", Path("update.info"), "-p", Path("ours.pub")});
    EXPECT_EQ(run.status, 0) << run.output;
    // minisign prints the trusted comment when verification succeeds. Finding it unchanged, tab
    // included, shows that the comment and the signature covering it were written in the form
    // minisign expects.
    EXPECT_NE(run.output.find("Trusted comment: timestamp:1700000000\tfile:update.info"), std::string::npos)
        << run.output;
  }
  // minisign refuses it too once the body changes: the check is real.
  folder.Write("update.info", body + "x");
  // The signature file still holds the legacy signature from the last pass of the loop; only the
  // body differs from what was signed.
  EXPECT_NE(Run({"-V", "-m", Path("update.info"), "-p", Path("ours.pub")}).status, 0);
}

TEST_F(Minisign, WeVerifyWhatMinisignSignsAndReadItsKeys) {
  // -G creates a key pair and -W leaves the secret key without a password, so the program does not
  // stop to ask for one and the key file can be parsed without one.
  ProgramRun run = Run({"-G", "-W", "-p", Path("theirs.pub"), "-s", Path("theirs.key")});
  ASSERT_EQ(run.status, 0) << run.output;
  const platform::Result<PublicKey> publicKey = ParsePublicKeyFile(folder.Read("theirs.pub"));
  ASSERT_TRUE(publicKey.ok()) << publicKey.error().message();
  const platform::Result<SecretKey> secretKey = ParseSecretKeyFile(folder.Read("theirs.key"));
  ASSERT_TRUE(secretKey.ok()) << secretKey.error().message();
  EXPECT_EQ(secretKey->keyId(), publicKey->keyId);
  // The public key obtained from the secret key file must match the one in the separate public key
  // file, which ties the two parsers together.
  EXPECT_EQ(secretKey->Public().key, publicKey->key);

  // Prehashed by default, legacy with -l.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-l"}}) {
    std::vector<std::string> args{"-S", "-s", Path("theirs.key"), "-m", Path("update.info"), "-t", "from minisign"};
    // For the first pass extra is empty and nothing is added, which leaves minisign at its default
    // algorithm.
    args.insert(args.end(), extra.begin(), extra.end());
    run = Run(args);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string signature = folder.Read("update.info.minisig");
    EXPECT_TRUE(Verify(*publicKey, signature, body).ok()) << Verify(*publicKey, signature, body).message();
    // The kind is checked as well as the failure: a changed body must count as a bad signature,
    // not as a signature file that could not be read.
    EXPECT_EQ(Verify(*publicKey, signature, body + "x").kind(), platform::ErrorKind::BadSignature);
    const platform::Result<SignatureFile> parsed = ParseSignatureFile(signature);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->algorithm, extra.empty() ? SignatureAlgorithm::Prehashed : SignatureAlgorithm::Legacy);
    EXPECT_EQ(parsed->trustedComment, "from minisign");
  }

  // What we sign with minisign's secret key, minisign verifies.
  const platform::Result<SignatureFile> ours = Sign(*secretKey, body, "signed by us");
  ASSERT_TRUE(ours.ok());
  // Replaces the signature that minisign left here in the last pass of the loop. Without this
  // write the run below would check minisign's own work instead of ours.
  folder.Write("update.info.minisig", WriteSignatureFile(*ours));
  run = Run({"-V", "-m", Path("update.info"), "-p", Path("theirs.pub")});
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(Minisign, SignsWithOurSecretKeyFile) {
  const platform::Result<KeyPair> pair = GenerateKeyPair();
  ASSERT_TRUE(pair.ok());
  // Both halves are written by our code, so minisign has to accept our secret key format to sign,
  // and our public key format to verify.
  folder.Write("ours.key", WriteSecretKeyFile(pair->secretKey));
  folder.Write("ours.pub", WritePublicKeyFile(pair->publicKey));
  // No password: minisign must not wait for one.
  ProgramRun run = Run({"-S", "-s", Path("ours.key"), "-m", Path("update.info"), "-t", "by minisign"});
  ASSERT_EQ(run.status, 0) << run.output;
  // Our code checks minisign's signature against the key in memory; the run after it has minisign
  // check the same file against ours.pub.
  EXPECT_TRUE(Verify(pair->publicKey, folder.Read("update.info.minisig"), body).ok());
  run = Run({"-V", "-m", Path("update.info"), "-p", Path("ours.pub")});
  EXPECT_EQ(run.status, 0) << run.output;
  // minisign recreates our public key file from our secret key file, byte for byte in its key line.
  run = Run({"-R", "-s", Path("ours.key"), "-p", Path("again.pub")});
  ASSERT_EQ(run.status, 0) << run.output;
  const platform::Result<PublicKey> again = ParsePublicKeyFile(folder.Read("again.pub"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->keyId, pair->publicKey.keyId);
  EXPECT_EQ(again->key, pair->publicKey.key);
}

// A key set's signatures are one minisign signature file per key: stock minisign checks
// each against that key's public key file, and refuses it against another key's.
TEST_F(Minisign, ChecksEachSignatureOfAKeySet) {
  std::vector<KeyPair> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(*GenerateKeyPair());
  KeySet set;
  set.version = 2;
  // The threshold is part of the signed text but plays no part in these checks, as minisign looks
  // at one signature and one key at a time.
  set.threshold = 2;
  for (const KeyPair& key : keys) set.roots.push_back(key.publicKey);
  set.releases.push_back(keys[0].publicKey);
  const std::string text = FormatKeySet(set);
  folder.Write("update.keys", text);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string id = KeyIdText(keys[i].publicKey.keyId);
    // The files are named after the key id, so the .pub and .minisig of one key share a stem and
    // the loop below can find them from the key alone.
    folder.Write(id + ".pub", WritePublicKeyFile(keys[i].publicKey));
    const platform::Result<std::string> signature = SignKeySet(keys[i].secretKey, text, 1700000000);
    ASSERT_TRUE(signature.ok());
    folder.Write(id + ".minisig", *signature);
  }
  // A second loop is needed because each key is also tried against its neighbour's public key
  // file, and all three must be on disk by then.
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string id = KeyIdText(keys[i].publicKey.keyId);
    // The remainder wraps the last index round: with three keys, 0 is paired with 1, 1 with 2 and
    // 2 with 0, so a key is not compared with itself.
    const std::string other = KeyIdText(keys[(i + 1) % keys.size()].publicKey.keyId);
    // -x names the signature file explicitly, since the default would be update.keys.minisig and
    // there are three signatures for the one file.
    const ProgramRun run = Run({"-V", "-m", Path("update.keys"), "-x", folder.Host(id + ".minisig").string(), "-p",
                                folder.Host(id + ".pub").string()});
    EXPECT_EQ(run.status, 0) << run.output;
    // SignKeySet was given no comment to use, so this text shows that it records the file name and
    // the set's version, here 2, in the trusted comment.
    EXPECT_NE(run.output.find("file:update.keys\tversion:2"), std::string::npos) << run.output;
    EXPECT_NE(RunProgram(program, {"-V", "-m", Path("update.keys"), "-x", folder.Host(id + ".minisig").string(), "-p",
                                   folder.Host(other + ".pub").string()})
                  .status,
              0);
  }
}

}  // namespace
}  // namespace verify
