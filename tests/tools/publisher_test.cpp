// The publisher's verified side: digest, serial and expiry lines in update.info, its
// signature, key generation, and the names it refuses. Runs the real updater-publish
// on temporary folders; no server is needed.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"
#include "updater/verify/digest.h"
#include "updater/verify/keys.h"
#include "updater/verify/serial.h"
#include "updater/verify/signature.h"

namespace {

const std::filesystem::path kPrograms = PROGRAMS_DIR;

class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    work.Write("release/Viewer.exe", "viewer program");
    work.Write("release/viewer.hlp", "help");
    work.Write("release/viewerhlp.cab", std::string(70000, 'c'));
    work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\ngroup int Help\ncvr help\\viewer.hlp viewerhlp.cab\n");
  }
  ProgramRun Tool(const std::vector<std::string>& args) { return RunProgram(kPrograms / "updater-publish", args); }
  ProgramRun Publish(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--release", work.Host("release").string(), "--layout",  work.Host("viewer.layout").string(),
                                  "--product", "Viewer", "--version", "1.00", "--server-root", work.Host("server").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
  ProgramRun KeyGen(const std::string& secret = "key.sec", const std::string& pub = "key.pub") {
    return Tool({"keygen", "--secret-key", work.Host(secret).string(), "--public-key", work.Host(pub).string()});
  }
  std::string Manifest() { return work.Read("server/auto_update/Viewer/update.info"); }
  std::string Signature() { return work.Read("server/auto_update/Viewer/update.info.minisig"); }
  verify::PublicKey Key() {
    const verify::Outcome<verify::PublicKey> key = verify::ParsePublicKeyFile(work.Read("key.pub"));
    EXPECT_TRUE(key.ok()) << key.problem().message();
    return key.ok() ? *key : verify::PublicKey();
  }

  TempDevice work;
};

TEST_F(Publisher, ListsEveryPublishedFileWithItsSizeAndDigest) {
  const ProgramRun run = Publish();
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string manifest = Manifest();
  // The cvr entry's own file and the server file it names are both published and listed.
  for (const std::string name : {"Viewer.exe", "viewer.hlp", "viewerhlp.cab"}) {
    const std::string bytes = work.Read("release/" + name);
    const std::string line = "<sha256>" + name + " " + std::to_string(bytes.size()) + " " + verify::Sha256Hex(bytes) + "\r\n";
    EXPECT_NE(manifest.find(line), std::string::npos) << line << manifest;
  }
  EXPECT_NE(manifest.find("<sha256>viewerhlp.cab 70000 "), std::string::npos) << manifest;
  EXPECT_TRUE(std::regex_search(manifest, std::regex("<serial>20[0-9]{12}\r\n"))) << manifest;
  EXPECT_EQ(manifest.find("<expires>"), std::string::npos) << manifest;
  EXPECT_FALSE(work.Exists("server/auto_update/Viewer/update.info.minisig"));
}

TEST_F(Publisher, TheSerialGrowsWithEveryPublicationEvenInOneSecond) {
  ASSERT_EQ(Publish().status, 0);
  const std::optional<uint64_t> first = verify::ManifestSerial(Manifest());
  ASSERT_EQ(Publish().status, 0);
  const std::optional<uint64_t> second = verify::ManifestSerial(Manifest());
  ASSERT_TRUE(first && second) << Manifest();
  EXPECT_GT(*second, *first);
  EXPECT_GE(*first, verify::UtcSerial(std::time(nullptr)) - 10000);  // the UTC time, within the hour

  // A serial from a clock that ran ahead is never gone back on.
  std::string manifest = Manifest();
  manifest.replace(manifest.find("<serial>") + 8, 14, "20991231235959");
  work.Write("server/auto_update/Viewer/update.info", manifest);
  ASSERT_EQ(Publish().status, 0);
  EXPECT_EQ(verify::ManifestSerial(Manifest()), 20991231235960u);
}

TEST_F(Publisher, ExpiresTheGivenNumberOfDaysAhead) {
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(Publish({"--expires", "30"}).status, 0);
  const std::time_t after = std::time(nullptr);
  const std::string manifest = Manifest();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(manifest, match, std::regex("<expires>([0-9T:Z-]+)\r\n"))) << manifest;
  const std::string expires = match[1];
  EXPECT_TRUE(expires == verify::UtcTimestamp(before + 30 * 86400) || expires == verify::UtcTimestamp(after + 30 * 86400))
      << expires;
  for (const std::string bad : {"0", "-1", "x", "3d", "36501"}) {
    const ProgramRun run = Publish({"--expires", bad});
    EXPECT_NE(run.status, 0) << bad;
    EXPECT_NE(run.output.find("--expires takes a number of days"), std::string::npos) << run.output;
  }
}

TEST_F(Publisher, SignsUpdateInfoWithItsKey) {
  ProgramRun run = KeyGen();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(std::filesystem::status(work.Host("key.sec")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  run = Publish({"--secret-key", work.Host("key.sec").string(), "--expires", "7"});
  ASSERT_EQ(run.status, 0) << run.output;
  const verify::Problem problem = verify::Verify(Key(), Signature(), Manifest());
  EXPECT_TRUE(problem.ok()) << problem.message();
  const verify::Outcome<verify::SignatureFile> s = verify::ParseSignatureFile(Signature());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->algorithm, verify::SignatureAlgorithm::Prehashed);
  EXPECT_TRUE(std::regex_match(s->trustedComment, std::regex("timestamp:[0-9]+\tfile:update\\.info"))) << s->trustedComment;
  const std::string secretText = work.Read("key.sec");
  EXPECT_EQ(run.output.find(secretText.substr(secretText.find('\n') + 1 + 84, 40)), std::string::npos) << "the secret key was shown";

  // Published again without the key: the signature of the earlier manifest goes.
  run = Publish();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(work.Exists("server/auto_update/Viewer/update.info.minisig"));
}

TEST_F(Publisher, RefusesKeysItCannotUseAndWritesNothing) {
  ASSERT_EQ(KeyGen().status, 0);
  std::string damaged = work.Read("key.sec");
  damaged[damaged.find('\n') + 1 + 100] = damaged[damaged.find('\n') + 1 + 100] == 'A' ? 'B' : 'A';  // inside the seed
  work.Write("damaged.sec", damaged);
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {{"missing.sec", "cannot read the secret key"},
                        {"key.pub", "secret key file"},
                        {"damaged.sec", "secret key file"}};
  for (const Case& c : cases) {
    const ProgramRun run = Publish({"--secret-key", work.Host(c.file).string()});
    EXPECT_NE(run.status, 0) << c.file;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.file << "\n" << run.output;
    EXPECT_FALSE(work.Exists("server/auto_update/Viewer/update.info")) << c.file;
  }
}

TEST_F(Publisher, KeyGenNeverReplacesAKey) {
  ASSERT_EQ(KeyGen().status, 0);
  const std::string secret = work.Read("key.sec");
  for (const auto& [sec, pub] : {std::pair{"key.sec", "other.pub"}, std::pair{"other.sec", "key.pub"}}) {
    const ProgramRun run = KeyGen(sec, pub);
    EXPECT_NE(run.status, 0) << sec << " " << pub;
    EXPECT_NE(run.output.find("exists already"), std::string::npos) << run.output;
    EXPECT_FALSE(work.Exists("other.sec"));
    EXPECT_FALSE(work.Exists("other.pub"));
  }
  EXPECT_EQ(work.Read("key.sec"), secret);
}

TEST_F(Publisher, RefusesFileNamesThatTheClientKeepsForItself) {
  // In \windows\temp, then in the client's folder and a product's (a release file
  // "version.info" would be installed over the product's record of its versions).
  for (const std::string name : {"update.info", "UPDATE.INFO.MINISIG", "PostResetCopy.ini", "self.TMP", "Version.Info",
                                 "update.pub", "accepted.serials", "staged.digests"}) {
    work.Write("release/" + name, "x");
    for (const std::string& layout : {"bin " + name + "\n", "cvr help\\viewer.hlp " + name + "\n"}) {
      work.Write("viewer.layout", layout);
      const ProgramRun run = Publish();
      EXPECT_NE(run.status, 0) << layout;
      EXPECT_NE(run.output.find("\"" + name + "\" has a name that the client itself uses"), std::string::npos)
          << layout << run.output;
      EXPECT_FALSE(work.Exists("server/auto_update/Viewer")) << layout;
    }
  }
  work.Write("release/update.info.txt", "x");  // only the names themselves
  work.Write("viewer.layout", "bin update.info.txt\n");
  EXPECT_EQ(Publish().status, 0);
}

}  // namespace
