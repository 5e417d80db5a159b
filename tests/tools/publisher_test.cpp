// The publisher's verified side: digest, serial and expiry lines in update.info, its
// signature, key generation, the names and versions it refuses, what it keeps from the
// publication before and what it reports. Runs the real updater-publish on temporary
// folders, and its refusals in process, as a table; no server is needed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include "platform/text.h"
#include "tests/delta/generated_files.h"
#include "tests/support/odd_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"
#include "tools/file_patches.h"
#include "tools/publish.h"
#include "updater/resources/byte_size.h"
#include "updater/delta/patch.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication_stamp.h"
#include "updater/verify/digest.h"
#include "updater/verify/keys.h"
#include "updater/verify/serial.h"
#include "updater/verify/signature.h"

namespace {

// The build has to define PROGRAMS_DIR as a string that names the folder of the built programs.
// The tests append updater-publish to it, so they run whatever binary lies there: after a change
// to the publisher, that program must be built again before these results mean anything.
const std::filesystem::path kPrograms = PROGRAMS_DIR;

// The tests of this fixture run the program as a child process and judge it by its exit status,
// its output and the files it leaves. GoogleTest makes a new fixture object for each test, so each
// has its own `work` folder and starts with no server folder and no keys. The helpers build on
// each other: Publish and KeyGen go through Tool, and the readers below them take the result from
// disk.
class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    work.Write("release/Viewer.exe", "viewer program");
    work.Write("release/viewer.hlp", "help");
    // The size is a round number on purpose of the checks: 70000 is looked for as text in the
    // manifest's digest line, and the download reports are compared with sums that leave these
    // bytes out.
    work.Write("release/viewerhlp.cab", std::string(70000, 'c'));
    // The release folder is flat while the layout gives device paths: the entry help\viewer.hlp is
    // read from release/viewer.hlp. The second name on the cvr line, viewerhlp.cab, is a file of
    // its own that the release must hold too, so this layout of two entries publishes three files.
    work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\ngroup int Help\ncvr help\\viewer.hlp viewerhlp.cab\n");
  }
  ProgramRun Tool(const std::vector<std::string>& args) { return RunProgram(kPrograms / "updater-publish", args); }
  // The extra arguments go after the defaults, so an option can be given twice:
  // Publish({"--version", "1.10"}) passes --version 1.00 and then --version 1.10. PublishVersion
  // and several tests rely on the later value winning, so an option parser that kept the first one
  // or refused repeats would break them.
  ProgramRun Publish(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--release", work.Host("release").string(), "--layout",  work.Host("viewer.layout").string(),
                                  "--product", "Viewer", "--version", "1.00", "--server-root", work.Host("server").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
  // Runs only the key generation. The default names key.sec and key.pub matter, because Key()
  // reads key.pub and the signing tests pass key.sec by name.
  ProgramRun KeyGen(const std::string& secret = "key.sec", const std::string& pub = "key.pub") {
    return Tool({"keygen", "--secret-key", work.Host(secret).string(), "--public-key", work.Host(pub).string()});
  }
  // Reads the file anew on each call. A test that compares the state before and after a
  // publication has to keep a copy first, as two calls after it would compare the file with
  // itself.
  std::string Manifest() { return work.Read("server/auto_update/Viewer/update.info"); }
  // Lists one level only, folders included, so update.by-hash shows up as a single name whatever
  // it holds. The iterator throws when the product's folder does not exist, so this is for use
  // after a publication that succeeded.
  std::set<std::string> ServerFiles() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work.Host("server/auto_update/Viewer")))
      names.insert(entry.path().filename().string());
    return names;
  }
  ProgramRun PublishVersion(const std::string& version) { return Publish({"--version", version}); }
  // Makes every kept publication of Viewer look `by` older: its folder, named by its
  // serial, renamed to the serial of that earlier time.
  void AgeKeptPublications(std::chrono::seconds by) {
    const std::filesystem::path kept = tools::KeptPublicationsFolder(work.Host("server"), "Viewer");
    // Before the first publication the folder does not exist. With the error code given, the
    // iterator then starts at its end and nothing is aged, where the form without it would throw.
    // The test that ages before each publication needs this for its first round.
    std::error_code ec;
    // The paths are gathered before the first rename. Renaming while the directory is still being
    // read leaves open whether the new name is met as well, and a folder met twice would be aged
    // twice.
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(kept, ec)) folders.push_back(entry.path());
    for (const std::filesystem::path& folder : folders) {
      // std::stoull throws on a name that does not begin with a number, and the assertion catches
      // a number that is no time. ASSERT_TRUE leaves only this helper, not the test that called
      // it; the failure is recorded all the same.
      const std::optional<std::time_t> time = verify::SerialTime(std::stoull(folder.filename().string()));
      ASSERT_TRUE(time) << folder;
      // The arithmetic is done on seconds and not on the serial, whose digits are a calendar time:
      // 20991231235959 aged by 48 hours becomes 20991229235959. All folders move by the same
      // amount, so their order stays as it was.
      std::filesystem::rename(folder, kept / std::to_string(verify::UtcSerial(*time - by.count())));
    }
  }
  std::string Signature() { return work.Read("server/auto_update/Viewer/update.info.minisig"); }
  // A GoogleTest ASSERT cannot stand in a function that returns a value, so a key file that does
  // not parse is recorded by EXPECT and an empty key is returned. The verification that follows
  // then works with that empty key, so the first failure in the log is the one to read.
  verify::PublicKey Key() {
    const platform::Result<verify::PublicKey> key = verify::ParsePublicKeyFile(work.Read("key.pub"));
    EXPECT_TRUE(key.ok()) << key.error().message();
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
    std::string serverName = name;
    // Digest lines carry the name that clients ask the server for, which is in lower case, while
    // `name` keeps the release's spelling because the file is read by it. Viewer.exe is looked for
    // as viewer.exe.
    std::transform(serverName.begin(), serverName.end(), serverName.begin(), ::tolower);
    // The whole line is compared, with its line end, so neither a longer size nor text after the
    // digest can pass. For Viewer.exe it starts with "<sha256>viewer.exe 14 ", as "viewer program"
    // has 14 bytes.
    const std::string line = "<sha256>" + serverName + " " + std::to_string(bytes.size()) + " " + verify::Sha256Hex(bytes) + "\r\n";
    EXPECT_NE(manifest.find(line), std::string::npos) << line << manifest;
  }
  EXPECT_NE(manifest.find("<sha256>viewerhlp.cab 70000 "), std::string::npos) << manifest;
  // A serial is 14 digits, a UTC time from the year down to the second: the pattern fixes the
  // century as 20 and leaves 12 digits open.
  EXPECT_TRUE(std::regex_search(manifest, std::regex("<serial>20[0-9]{12}\r\n"))) << manifest;
  // The product goes into the bytes a signature covers, signed or not.
  EXPECT_NE(manifest.find("\r\n<product>Viewer\r\n"), std::string::npos) << manifest;
  // Expiry and signature are both opt-in. Without --expires there is no such line, and without
  // --secret-key there is no signature file beside the manifest.
  EXPECT_EQ(manifest.find("<expires>"), std::string::npos) << manifest;
  EXPECT_FALSE(work.Exists("server/auto_update/Viewer/update.info.minisig"));
}

// The manifest says it changed at the time of its serial: two publications in one second
// of manifests of one size differ in the validators a web server makes of time and size.
TEST_F(Publisher, TheSerialGrowsWithEveryPublicationEvenInOneSecond) {
  // Takes whole seconds, which is the precision of a serial. The structure is zeroed first, so a
  // failed stat gives 0 as well as a recorded failure.
  auto modified = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(work.Host("server/auto_update/Viewer/" + name).c_str(), &st), 0) << name;
    return st.st_mtime;
  };
  ASSERT_EQ(Publish().status, 0);
  const std::optional<uint64_t> first = formats::ManifestSerial(Manifest());
  const std::time_t firstModified = modified("update.info");
  // This second run usually falls in the same second as the first, where the clock alone would
  // give the same serial again. The check below passes only if the publisher also looks at the
  // serial it published last.
  ASSERT_EQ(Publish().status, 0);
  const std::optional<uint64_t> second = formats::ManifestSerial(Manifest());
  ASSERT_TRUE(first && second) << Manifest();
  EXPECT_GT(*second, *first);
  EXPECT_GE(*first, verify::UtcSerial(std::time(nullptr)) - 10000);  // the UTC time, within the hour
  EXPECT_EQ(firstModified, verify::SerialTime(*first));
  EXPECT_EQ(modified("update.info"), verify::SerialTime(*second));
  EXPECT_GT(modified("update.info"), firstModified);

  // A serial from a clock that ran ahead is never gone back on.
  std::string manifest = Manifest();
  // The 8 skips the tag "<serial>" and the 14 covers the digits after it, so the manifest keeps
  // its size and its other lines. The publisher then finds a last serial far ahead of the present
  // clock.
  manifest.replace(manifest.find("<serial>") + 8, 14, "20991231235959");
  work.Write("server/auto_update/Viewer/update.info", manifest);
  ASSERT_EQ(Publish().status, 0);
  // The next serial is the last one plus one, counted as a plain number: 20991231235959 gives
  // 20991231235960, whose seconds read 60. That is no clock time, but it is still greater, which
  // is what devices need; only the conversion to a file time carries it into the next minute.
  EXPECT_EQ(formats::ManifestSerial(Manifest()), 20991231235960u);
  EXPECT_EQ(modified("update.info"), 4102444800);  // 2100-01-01T00:00:00Z, the second past 59 carried
}

TEST_F(Publisher, ExpiresTheGivenNumberOfDaysAhead) {
  // The clock is read on both sides of the run because the program takes its own time somewhere
  // between them. The run may cross into another second, so the expiry counted from either reading
  // is accepted. With 30 days, that is 30 * 86400 = 2592000 seconds ahead.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(Publish({"--expires", "30"}).status, 0);
  const std::time_t after = std::time(nullptr);
  const std::string manifest = Manifest();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(manifest, match, std::regex("<expires>([0-9T:Z-]+)\r\n"))) << manifest;
  const std::string expires = match[1];
  EXPECT_TRUE(expires == formats::UtcTimestamp(before + 30 * 86400) || expires == formats::UtcTimestamp(after + 30 * 86400))
      << expires;
  // The values probe the edges: 0 and -1 lie below the range, 36501 is one past the largest number
  // taken, x is no number, and 3d begins as one, so a parser that stops at the first odd character
  // would wrongly take it as 3.
  for (const std::string bad : {"0", "-1", "x", "3d", "36501"}) {
    const ProgramRun run = Publish({"--expires", bad});
    EXPECT_NE(run.status, 0) << bad;
    EXPECT_NE(run.output.find("--expires takes a number of days"), std::string::npos) << run.output;
  }
}

TEST_F(Publisher, SignsUpdateInfoWithItsKey) {
  ProgramRun run = KeyGen();
  ASSERT_EQ(run.status, 0) << run.output;
  // The secret key must be readable and writable by its owner and by nobody else, whatever umask
  // the test runs under. The mask leaves the nine permission bits and drops special bits such as
  // setgid, which a folder could pass on.
  EXPECT_EQ(std::filesystem::status(work.Host("key.sec")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  run = Publish({"--secret-key", work.Host("key.sec").string(), "--expires", "7"});
  ASSERT_EQ(run.status, 0) << run.output;
  // The signature is checked against the bytes of the manifest as they lie on disk. Anything that
  // rewrote the file after signing, even a line end or the expiry line, would fail here.
  const platform::Status problem = verify::Verify(Key(), Signature(), Manifest());
  EXPECT_TRUE(problem.ok()) << problem.message();
  const platform::Result<verify::SignatureFile> s = verify::ParseSignatureFile(Signature());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->algorithm, verify::SignatureAlgorithm::Prehashed);
  // The trusted comment is itself covered by a minisign signature, so its form is part of what is
  // published: a time in digits, one tab, then the name of the signed file. regex_match takes the
  // whole text, so nothing may follow.
  EXPECT_TRUE(std::regex_match(s->trustedComment, std::regex("timestamp:[0-9]+\tfile:update\\.info"))) << s->trustedComment;
  // The first line of a secret key file is a comment, so the search starts after its line feed.
  // Forty characters from well inside the key's own line are taken: they are enough to recognise
  // the key, and they do not depend on the rest being printed with them.
  const std::string secretText = work.Read("key.sec");
  EXPECT_EQ(run.output.find(secretText.substr(secretText.find('\n') + 1 + 84, 40)), std::string::npos) << "the secret key was shown";

  // Published again without the key: refused, since devices holding the key would
  // refuse the product; the signed publication stays whole.
  const std::string signedManifest = Manifest(), signature = Signature();
  run = Publish();
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("the last publication of Viewer is signed (" +
                            work.Host("server/auto_update/Viewer/update.info.minisig").string() +
                            "), and devices that hold its public key refuse an unsigned manifest: give --secret-key, "
                            "or --drop-signature"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Manifest(), signedManifest);
  EXPECT_EQ(Signature(), signature);
  run = Publish({"--drop-signature", "--secret-key", work.Host("key.sec").string()});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("--drop-signature and --secret-key exclude each other"), std::string::npos) << run.output;

  // A previous manifest taken from elsewhere tells with its signature beside it.
  std::filesystem::copy_file(work.Host("server/auto_update/Viewer/update.info"), work.Host("live.info"));
  // The signature is looked for under the previous manifest's own name with .minisig added, here
  // live.info.minisig. Copying the manifest alone would make the last publication look unsigned,
  // and the check below would find nothing to refuse.
  std::filesystem::copy_file(work.Host("server/auto_update/Viewer/update.info.minisig"), work.Host("live.info.minisig"));
  // The arguments are spelled out because this run needs a server root that holds nothing. In the
  // usual server folder the signed manifest there would cause the refusal by itself, and the part
  // played by --previous would go untested.
  run = Tool({"--release", work.Host("release").string(), "--layout", work.Host("viewer.layout").string(), "--product",
              "Viewer", "--version", "1.00", "--server-root", work.Host("fresh").string(), "--previous",
              work.Host("live.info").string()});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("is signed (" + work.Host("live.info.minisig").string() + ")"), std::string::npos) << run.output;
  EXPECT_FALSE(work.Exists("fresh/auto_update/Viewer/update.info"));

  // Asked for: the signature of the earlier manifest goes.
  run = Publish({"--drop-signature"});
  // Dropping the signature has to delete the old file and not only skip writing a new one: a
  // signature left beside a changed manifest would no longer match it.
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(work.Exists("server/auto_update/Viewer/update.info.minisig"));
  // The choice holds from then on. With no signature file left, the next run has nothing to tell
  // it that the product was ever signed, so it needs neither a key nor --drop-signature.
  EXPECT_EQ(Publish().status, 0) << "unsigned stays publishable without a key";
}

TEST_F(Publisher, RefusesKeysItCannotUseAndWritesNothing) {
  ASSERT_EQ(KeyGen().status, 0);
  std::string damaged = work.Read("key.sec");
  // One character is exchanged for another of the same alphabet, so the file still has its length
  // and still decodes; only the key's contents no longer agree with each other. An A becomes B and
  // anything else becomes A, so the character differs whatever key was made.
  damaged[damaged.find('\n') + 1 + 100] = damaged[damaged.find('\n') + 1 + 100] == 'A' ? 'B' : 'A';  // inside the seed
  work.Write("damaged.sec", damaged);
  struct Case {
    const char* file;
    const char* message;
  };
  // The three ways a key can be unusable: no file at all, a file of the wrong kind, and a file of
  // the right kind whose contents are damaged. The messages are matched by a part only, as the
  // rest names paths of the temporary folder.
  const Case cases[] = {{"missing.sec", "cannot read the secret key"},
                        {"key.pub", "secret key file"},
                        {"damaged.sec", "secret key file"}};
  for (const Case& c : cases) {
    const ProgramRun run = Publish({"--secret-key", work.Host(c.file).string()});
    EXPECT_NE(run.status, 0) << c.file;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.file << "\n" << run.output;
    // The key has to be read before the first file is put in place. Otherwise a bad key would
    // leave an unsigned manifest on the server.
    EXPECT_FALSE(work.Exists("server/auto_update/Viewer/update.info")) << c.file;
  }
}

TEST_F(Publisher, KeyGenNeverReplacesAKey) {
  ASSERT_EQ(KeyGen().status, 0);
  const std::string secret = work.Read("key.sec");
  // One of the two files exists in each pair, first the secret half and then the public one. Both
  // paths must be checked before either is written: else the second pair would leave a new
  // other.sec with no public key to match it.
  for (const auto& [sec, pub] : {std::pair{"key.sec", "other.pub"}, std::pair{"other.sec", "key.pub"}}) {
    const ProgramRun run = KeyGen(sec, pub);
    EXPECT_NE(run.status, 0) << sec << " " << pub;
    EXPECT_NE(run.output.find("exists already"), std::string::npos) << run.output;
    EXPECT_FALSE(work.Exists("other.sec"));
    EXPECT_FALSE(work.Exists("other.pub"));
  }
  // The refusals must not have touched the old key either, for instance by opening the file for
  // writing before looking at it.
  EXPECT_EQ(work.Read("key.sec"), secret);
}

TEST_F(Publisher, RefusesFileNamesThatTheClientKeepsForItself) {
  // In \windows\temp, then in the client's folder and a product's (a release file
  // "version.info" would be installed over the product's record of its versions).
  for (const std::string name : {"update.info", "UPDATE.INFO.MINISIG", "PostResetCopy.ini", "self.TMP", "Version.Info",
                                 "update.pub", "accepted.serials", "staged.digests", "Update.By-Hash"}) {
    work.Write("release/" + name, "x");
    // A name can reach the server in two places, as the layout entry's own file and as the second
    // name on a cvr line, so both are tried. The mixed spellings in the list above show that
    // letter case does not get a name past the check.
    for (const std::string& layout :
         {"group bin Programs\nbin " + name + "\n", "group int Help\ncvr help\\viewer.hlp " + name + "\n"}) {
      work.Write("viewer.layout", layout);
      const ProgramRun run = Publish();
      EXPECT_NE(run.status, 0) << layout;
      EXPECT_NE(run.output.find("\"" + name + "\" has a name that the client itself uses"), std::string::npos)
          << layout << run.output;
      // Not even the product's folder may appear. The server folder is never cleared in this loop,
      // so this also proves that none of the earlier refusals left anything behind.
      EXPECT_FALSE(work.Exists("server/auto_update/Viewer")) << layout;
    }
  }
  work.Write("release/update.info.txt", "x");  // only the names themselves
  work.Write("viewer.layout", "group bin Program files\nbin update.info.txt\n");
  EXPECT_EQ(Publish().status, 0);
}

// Clients ask for every server file in lower case, and nginx matches names exactly.
TEST_F(Publisher, StoresEachServerFileUnderTheNameClientsAskFor) {
  work.Write("release/ReadMe.TXT", "notes");
  work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\nbin ReadMe.TXT\n"
                              "group int Help\ncvr help\\viewer.hlp ViewerHlp.CAB\n");
  // The rename changes only letter case, so the test needs a file system that tells names apart by
  // case. The layout above already uses the new spelling, and the file is looked up in the release
  // exactly as written.
  std::filesystem::rename(work.Host("release/viewerhlp.cab"), work.Host("release/ViewerHlp.CAB"));
  // An earlier publication stored the capitalised spellings, some of them twice.
  ASSERT_EQ(Publish().status, 0);
  // This builds the server folder as an earlier publisher could have left it: the program under
  // two capitalised names and the notes under one. VIEWER.EXE has no file of that spelling in the
  // release, so it takes the bytes of Viewer.exe.
  for (const std::string name : {"Viewer.exe", "VIEWER.EXE", "ReadMe.TXT"})
    work.Write("server/auto_update/Viewer/" + name, work.Read("release/" + std::string(name == "VIEWER.EXE" ? "Viewer.exe" : name)));
  // With the two lower-case files gone, only the capitalised spellings are left for them. The next
  // publication has to make the lower-case names again and clear the others away.
  std::filesystem::remove(work.Host("server/auto_update/Viewer/readme.txt"));
  std::filesystem::remove(work.Host("server/auto_update/Viewer/viewer.exe"));

  const ProgramRun run = PublishVersion("1.10");
  ASSERT_EQ(run.status, 0) << run.output;
  // The set is compared as a whole, so a capitalised leftover fails as surely as a missing
  // lower-case name. On a server that matches names exactly, such a leftover would be a file no
  // client asks for.
  EXPECT_EQ(ServerFiles(), (std::set<std::string>{"readme.txt", "update.by-hash", "update.info", "viewer.exe", "viewer.hlp",
                                                  "viewerhlp.cab"}));
  EXPECT_EQ(work.Read("server/auto_update/Viewer/readme.txt"), "notes");
  const std::string manifest = Manifest();
  // The <bin> line keeps the layout's spelling, which is the name on the device, while the
  // <sha256> line has the server's. The version stays 1.00 although 1.10 is being published: bytes
  // that did not change keep their version even when the file had to be stored again.
  EXPECT_NE(manifest.find("<bin>ReadMe.TXT 1.00\r\n"), std::string::npos) << "unchanged, so kept\n" << manifest;
  EXPECT_NE(manifest.find("<sha256>viewerhlp.cab 70000 "), std::string::npos) << manifest;

  // Two release files that clients would ask for by one name.
  work.Write("release/readme.txt", "other notes");
  // On a device these two would lie in different folders and could live side by side. On the
  // server both would be readme.txt, and one would overwrite the other.
  work.Write("viewer.layout", "group bin Program files\nbin ReadMe.TXT\ngroup user Forms\nusr forms\\readme.txt\n");
  const ProgramRun clash = PublishVersion("1.20");
  EXPECT_NE(clash.status, 0);
  EXPECT_NE(clash.output.find("the release files ReadMe.TXT and readme.txt differ only in letter case; clients ask the "
                              "server for both as readme.txt"),
            std::string::npos)
      << clash.output;
  EXPECT_EQ(Manifest(), manifest);
}

// Devices compare versions character by character and take only one that comes after theirs.
TEST_F(Publisher, RefusesAVersionThatDevicesWouldNotTake) {
  struct Case {
    const char* published;
    const char* next;
    bool changed;  // the release's bytes differ from the published ones
    const char* message;  // empty: published
    std::vector<std::string> extra = {};
  };
  // The order is that of characters, not numbers: 10.0 comes before 9.99 because 1 is less than 9
  // in the first place. A trap is the opposite: v1.1 does come after 1.00, but then 1.01 and its
  // followers would not come after v1.1. Going from 1.0a to 1.1a is no trap, as a digit follows a
  // digit in the place that changed.
  const Case cases[] = {
      {"9.99", "10.0", true, "the version 10.0 comes before the published 9.99: devices compare versions character by character"},
      {"1.20", "1.10", true, "the version 1.10 comes before the published 1.20"},
      {"1.20", "1.20", true, "the version 1.20 is the one already published, and files changed"},
      {"1.20", "1.10", false, "the version 1.10 comes before the published 1.20"},
      {"1.20", "1.20", false, ""},  // the same release again
      {"1.0a", "1.0B", true, ""},  // devices read versions in lower case: 1.0b comes after 1.0a
      {"1.20", "1.21", true, ""},
      // A version of another form would trap every later one of the published form.
      {"1.00", "v1.1", true, "the version v1.1 would trap later releases: every later 1.xx would come before v1.1"},
      {"1.00", "10.0", true, "every later 1.xx would come before 10.0"},
      {"1.00", "1.0a", true, "every later 1.0x would come before 1.0a"},
      {"9.99", "a.00", true, "the version a.00 would trap later releases"},
      {"9.99", "a.00", true, "", {"--new-version-form"}},  // the only way on after 9.99, taken on purpose
      {"1.0a", "1.1a", true, ""},
  };
  for (const Case& c : cases) {
    // Each row starts from an empty server, so the only version a row is compared with is the one
    // it publishes first. The program's bytes are put back too, since the row before may have
    // changed them.
    std::filesystem::remove_all(work.Host("server"));
    work.Write("release/Viewer.exe", "viewer program");
    ASSERT_EQ(PublishVersion(c.published).status, 0) << c.published;
    // Whether bytes changed decides the rows that publish 1.20 twice: the same release again is
    // harmless, but other bytes under the same version would never reach a device that already
    // holds 1.20.
    if (c.changed) work.Write("release/Viewer.exe", "viewer program, changed");
    const std::string before = Manifest();
    std::vector<std::string> args{"--version", c.next};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProgramRun run = Publish(args);
    const std::string what = std::string(c.published) + " then " + c.next + (c.changed ? ", changed" : "");
    // An empty message stands for a row that must succeed. Such a row ends here, since there is
    // neither a refusal text nor an untouched manifest to look for.
    if (!*c.message) {
      EXPECT_EQ(run.status, 0) << what << "\n" << run.output;
      continue;
    }
    EXPECT_NE(run.status, 0) << what;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << what << "\n" << run.output;
    // Each refusal also tells the way out, and there are two of them. Rows about a trap are told
    // by the word trap, or by beginning with "every" where only the later part of the message is
    // given; they must advise keeping the form. The others must ask for a later version.
    const std::string why = std::string(c.message).find("trap") != std::string::npos || std::string(c.message).starts_with("every")
                                ? "keep the form of " + std::string(c.published) + ", or give --new-version-form"
                                : "give a version that comes after " + std::string(c.published);
    EXPECT_NE(run.output.find(why), std::string::npos) << run.output;
    EXPECT_EQ(Manifest(), before) << what;
  }
}

// A CI job publishes into a fresh folder and uploads it: the live manifest keeps the history.
TEST_F(Publisher, AFreshFolderKeepsTheVersionsOfThePreviousManifest) {
  ASSERT_EQ(Publish().status, 0);
  // Only the manifest is copied, not the files it lists. The publisher must therefore tell changed
  // files from unchanged ones by what the manifest says of them.
  std::filesystem::copy_file(work.Host("server/auto_update/Viewer/update.info"), work.Host("live.info"));
  const std::optional<uint64_t> liveSerial = formats::ManifestSerial(work.Read("live.info"));
  // Only the help changes. The merged history must therefore show both outcomes in one manifest:
  // Viewer.exe still at 1.00, and viewer.hlp at the new 1.10.
  work.Write("release/viewer.hlp", "new help");
  // Each call names another folder, because a folder once published into holds its own manifest
  // and would no longer be fresh. As in Publish, the extra arguments come last, so the 0.99 given
  // below overrides the 1.10 here.
  auto publishFresh = [&](const std::string& folder, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--release", work.Host("release").string(), "--layout", work.Host("viewer.layout").string(),
                                  "--product", "Viewer", "--version", "1.10", "--server-root", work.Host(folder).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  };

  ProgramRun run = publishFresh("ci", {"--previous", work.Host("live.info").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output;
  const std::string manifest = work.Read("ci/auto_update/Viewer/update.info");
  EXPECT_NE(manifest.find("<bin>Viewer.exe 1.00\r\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("<cvr>help\\viewer.hlp 1.10 viewerhlp.cab\r\n"), std::string::npos) << manifest;
  ASSERT_TRUE(liveSerial);
  // The folder is empty, so the greater serial can only come from the previous manifest or a later
  // clock. A manifest without a serial counts as 0 and fails the comparison.
  EXPECT_GT(formats::ManifestSerial(manifest).value_or(0), *liveSerial);

  // The previous manifest's version order holds as it does in the folder.
  run = publishFresh("ci2", {"--previous", work.Host("live.info").string(), "--version", "0.99"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("comes before the published 1.00"), std::string::npos) << run.output;

  run = publishFresh("ci3", {"--previous", work.Host("missing.info").string()});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("cannot read the previous manifest " + work.Host("missing.info").string()), std::string::npos)
      << run.output;
  // A previous manifest that was asked for and cannot be read must stop the run before anything is
  // written. Going on would give all files the new version, which is what the option is there to
  // prevent.
  EXPECT_FALSE(work.Exists("ci3/auto_update"));

  // Without it, every file is new, and the publisher says so loudly.
  run = publishFresh("blind", {});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("WARNING: " + work.Host("blind/auto_update/Viewer").string() +
                            " holds no update.info and no --previous was given: every file gets version 1.10"),
            std::string::npos)
      << run.output;
  EXPECT_NE(work.Read("blind/auto_update/Viewer/update.info").find("<bin>Viewer.exe 1.10\r\n"), std::string::npos);
}

TEST_F(Publisher, SaysWhatChangedAndWhatADeviceDownloads) {
  ProgramRun run = Publish();
  ASSERT_EQ(run.status, 0) << run.output;
  // viewerhlp.cab only stands for the help's size: devices never download it.
  const size_t first = work.Read("release/Viewer.exe").size() + work.Read("release/viewer.hlp").size();
  EXPECT_NE(run.output.find("files: 3 new, 0 changed, 0 kept; a device without Viewer downloads " +
                            HumanBytes(first) + " (2 files)\n"),
            std::string::npos)
      << run.output;

  work.Write("release/Viewer.exe", "viewer program, 1.10");
  work.Write("release/viewerhlp.cab", "smaller stand-in");
  work.Write("release/viewer.cfg", "settings");
  work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\ngroup db Settings\ncfg viewer.cfg\n"
                              "group int Help\ncvr help\\viewer.hlp viewerhlp.cab\n");
  run = PublishVersion("1.10");
  ASSERT_EQ(run.status, 0) << run.output;
  const size_t second = work.Read("release/Viewer.exe").size() + work.Read("release/viewer.cfg").size();
  EXPECT_NE(run.output.find("files: 1 new, 2 changed, 1 kept; a device on 1.00 downloads " + HumanBytes(second) +
                            " (2 files)\n"),
            std::string::npos)
      << run.output;

  run = PublishVersion("1.10");
  ASSERT_EQ(run.status, 0) << run.output;
  // Publishing the same release again makes 1.10 the version that devices are on, so the report
  // compares 1.10 with itself and must come to zero files.
  EXPECT_NE(run.output.find("files: 0 new, 0 changed, 4 kept; a device on 1.10 downloads 0 B (0 files)\n"),
            std::string::npos)
      << run.output;
}

// --- Patches -------------------------------------------------------------------------

// Versions of a program: each of 0 to 4 changes a few blocks of the one before; 5 is
// unrelated to them all.
const std::vector<std::string>& ProgramVersions() {
  // The list is built once and then shared. The seeds are fixed, so the versions have the same
  // bytes in each run and their digests can be used to tell them apart.
  static const std::vector<std::string> versions = [] {
    std::vector<std::string> v{RandomBytes(256 * 1024, 1)};
    // Each version starts from the one before it, so the differences add up along the row. A step
    // changes 4 blocks of 4096 bytes, 16 KiB of 256 KiB or one sixteenth, which leaves a patch far
    // below half the file. Version 5 shares nothing with the others, so no patch to it pays.
    for (std::uint64_t seed = 2; seed <= 5; ++seed) v.push_back(WithChangedBlocks(v.back(), 4, 4096, seed));
    v.push_back(RandomBytes(256 * 1024, 9));
    return v;
  }();
  return versions;
}

// Applies a patch as a device would and gathers the pieces handed to the callback. If the patch
// does not apply, the failure is recorded and the bytes gathered so far are returned, so the
// comparison in the caller fails as well.
std::string Rebuilt(const std::string& reference, const std::string& patch, std::uint64_t size) {
  std::string out;
  const platform::Result<std::uint64_t> applied = delta::ApplyPatch(reference, patch, size, [&](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  EXPECT_TRUE(applied.ok()) << applied.error().Describe();
  return out;
}

struct PatchCase {
  const char* name;
  std::vector<int> published;    // the program's version in each publication, in order
  std::set<int> patchedFrom;     // the versions the last publication's patches start from
  size_t written;                // patches the last publication wrote
  size_t keptVersions;           // old versions kept beside the server folder
  bool isSigned = false;
};

TEST_F(Publisher, WritesPatchesFromTheLastVersionsOfAChangedFile) {
  // The column `written` counts the patches of the last publication alone, while `patchedFrom`
  // holds what its manifest lists. They differ in the row {0, 1, 1}: nothing is written the last
  // time, yet the patch from version 0 is still listed, because a device on version 0 can still
  // use it.
  const PatchCase cases[] = {
      {"one changed file: a patch from the previous version", {0, 1}, {0}, 1, 1},
      {"three publications: patches from both earlier versions", {0, 1, 2}, {0, 1}, 2, 2},
      {"five publications: patches from the last three versions only", {0, 1, 2, 3, 4}, {1, 2, 3}, 3, 2},
      {"a patch not smaller than half the new file is dropped", {0, 5}, {}, 0, 1},
      {"unchanged: no new patch, the earlier one listed again", {0, 1, 1}, {0}, 0, 1},
      {"back to an earlier version: no patch from itself", {0, 1, 0}, {1}, 1, 2},
      {"signed: the signature covers the patch lines", {0, 1, 2}, {0, 1}, 2, 2, true},
  };
  ASSERT_EQ(KeyGen().status, 0);
  const std::vector<std::string>& versions = ProgramVersions();
  // With a single file in the layout, the counts of patches and of kept versions belong to
  // Viewer.exe alone.
  work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\n");
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Old versions kept by one case would give patches in the next. The keys lie outside the
    // server folder, so the pair made before the loop serves the signed case.
    std::filesystem::remove_all(work.Host("server"));
    ProgramRun run;
    for (size_t i = 0; i < c.published.size(); ++i) {
      work.Write("release/Viewer.exe", versions[c.published[i]]);
      std::vector<std::string> extra{"--version", "1.0" + std::to_string(i)};
      if (c.isSigned) extra.insert(extra.end(), {"--secret-key", work.Host("key.sec").string()});
      run = Publish(extra);
      ASSERT_EQ(run.status, 0) << run.output;
    }
    const std::string& target = versions[c.published.back()];
    // The version that devices hold just before the last publication. In {0, 1, 1} it is the
    // target itself, and in {0, 1, 0} it is version 1 although version 0 was served before that.
    // The table therefore needs at least two publications in a row.
    const std::string& last = versions[c.published[c.published.size() - 2]];
    EXPECT_NE(run.output.find("patches: " + std::to_string(c.written) + (c.written == 1 ? " patch" : " patches") +
                              " written"),
              std::string::npos)
        << run.output;

    const std::string manifest = Manifest();
    const formats::ManifestContent content = formats::ParseManifestText(manifest);
    std::set<int> patchedFrom;
    std::set<std::string> patchFiles;
    // Stays 0 when no patch starts from the last version, and 0 then means that a device has to
    // take the whole file.
    size_t fromLast = 0;  // what a device on the last version downloads
    for (const formats::FilePatch& line : content.patches) {
      EXPECT_EQ(line.serverFile, u"viewer.exe");
      const std::string name = platform::Narrow(line.patchFile);
      patchFiles.insert(name);
      const std::string bytes = work.Read("server/auto_update/Viewer/" + name);
      EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), line.size) << name;
      EXPECT_EQ(verify::Sha256Hex(bytes), line.sha256) << name;
      // The rule that a patch must be smaller than half of the new file, written without a
      // division: for the 262144 bytes here, a patch may hold at most 131071.
      EXPECT_LT(bytes.size() * 2, target.size()) << name;
      for (int v = 0; v < static_cast<int>(versions.size()); ++v) {
        // A patch line names its start by digest only, so the digests of the known versions are
        // tried to find its number. The versions all differ, so at most one fits.
        if (verify::Sha256Hex(versions[v]) != line.fromSha256) continue;
        patchedFrom.insert(v);
        // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both sides on
        // a failure, here 256 KiB of binary data each.
        EXPECT_TRUE(Rebuilt(versions[v], bytes, target.size()) == target) << name << " does not rebuild the new version";
      }
      if (line.fromSha256 == verify::Sha256Hex(last)) fromLast = bytes.size();
    }
    EXPECT_EQ(patchedFrom, c.patchedFrom) << manifest;
    // The same choice a device makes: nothing when it already holds the bytes, the patch from its
    // version when one is listed, else the whole file. For {0, 5} no patch is worth keeping, so
    // the full 256 KiB must be reported.
    const size_t downloads = last == target ? 0 : fromLast != 0 ? fromLast : target.size();
    EXPECT_NE(run.output.find("downloads " + HumanBytes(downloads) + " ("), std::string::npos) << run.output;
    if (c.isSigned) {
      const platform::Status verified = verify::Verify(Key(), Signature(), manifest);
      EXPECT_TRUE(verified.ok()) << verified.message();
    }

    // Where clients ask for product files lie only the product's files, the manifest,
    // its patches and their immutable names; the old versions lie elsewhere, or under
    // immutable names while a kept publication lists them.
    std::set<std::string> expected{"viewer.exe", "update.info", "update.by-hash"};
    if (c.isSigned) expected.insert("update.info.minisig");
    // The patch names come from the manifest, so comparing the two sets works both ways: a listed
    // patch must exist, and a patch file that is no longer listed must be gone.
    expected.insert(patchFiles.begin(), patchFiles.end());
    EXPECT_EQ(ServerFiles(), expected);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.Host("server/auto_update"))) {
      // The folder of immutable names is left out because an old version may rightly lie there
      // while a kept publication still lists it.
      if (!entry.is_regular_file() || entry.path().parent_path().filename() == "update.by-hash") continue;
      const std::string bytes = work.Read(std::filesystem::relative(entry.path(), work.Host("")).string());
      // The target is excepted by its bytes and not by its number, since in {0, 1, 0} the served
      // file is also the oldest version.
      for (const std::string& version : versions)
        EXPECT_TRUE(bytes == target || bytes != version) << entry.path() << " holds an old version";
    }
    // The kept publications, for a rollback, are second names of served files and kept versions.
    size_t keptVersions = 0;
    const std::string publications = tools::KeptPublicationsFolder(work.Host("server"), "Viewer").string();
    // What counts is a regular file that is neither served nor part of a kept publication. The two
    // exclusions are plain prefixes of the path, so they hold only as long as both folders are
    // spelled here as the iterator spells them.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.Host("server")))
      if (entry.is_regular_file() && !entry.path().string().starts_with(work.Host("server/auto_update").string()) &&
          !entry.path().string().starts_with(publications))
        ++keptVersions;
    EXPECT_EQ(keptVersions, c.keptVersions);
  }
}

// Every file and patch a publication lists is served under the SHA-256 of its bytes too,
// a second name of the very file (no copy), never rewritten; the signature under the
// manifest's digest; and the names of the last publications kept, no others, once the
// earlier ones are older than the grace (each aged by two days before the next).
TEST_F(Publisher, ServesEveryFileAndPatchUnderItsDigestForTheLastPublications) {
  ASSERT_EQ(KeyGen().status, 0);
  const std::vector<std::string>& versions = ProgramVersions();
  const std::string folder = "server/auto_update/Viewer/";
  // Two names with one inode are one file, so comparing inode numbers proves that an immutable
  // name is a hard link. Equal bytes alone could not tell it from a copy.
  auto inode = [&](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(work.Host(path).c_str(), &st), 0) << path;
    return st.st_ino;
  };
  std::vector<std::set<std::string>> named;  // by each publication: its immutable names
  ino_t helpInode = 0;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE("publication " + std::to_string(i));
    AgeKeptPublications(std::chrono::hours(48));
    // Versions 0 to 4 go out in turn, and the rounds 5 and 6 publish version 4 again. The folder
    // is thus also checked when a publication brings no new program, only a new manifest and
    // signature.
    work.Write("release/Viewer.exe", versions[std::min(i, 4)]);
    const ProgramRun run = Publish({"--version", "1.0" + std::to_string(i), "--secret-key", work.Host("key.sec").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string manifest = Manifest();
    const formats::ManifestContent content = formats::ParseManifestText(manifest);
    EXPECT_TRUE(content.immutableNames) << manifest;
    // The reference points into the vector and is valid only until the next emplace_back, which
    // may move the elements. It is used within this round alone.
    std::set<std::string>& names = named.emplace_back();
    for (const formats::FileDigest& file : content.digests) {
      const std::string plain = folder + file.serverFile, immutable = folder + "update.by-hash/" + file.sha256.Hex();
      EXPECT_EQ(verify::Sha256Hex(work.Read(immutable)), file.sha256.Hex()) << immutable;
      names.insert(file.sha256.Hex());
      EXPECT_EQ(inode(immutable), inode(plain)) << plain;
    }
    for (const formats::FilePatch& patch : content.patches) {
      const std::string immutable = folder + "update.by-hash/" + patch.sha256;
      EXPECT_EQ(verify::Sha256Hex(work.Read(immutable)), patch.sha256) << immutable;
      EXPECT_EQ(inode(immutable), inode(folder + platform::Narrow(patch.patchFile)));
      names.insert(patch.sha256);
    }
    // The signature cannot go by its own digest, since a client that has just fetched a manifest
    // does not know it. It goes by the digest of the manifest, which the client can work out from
    // the bytes it holds.
    const std::string signatureCopy = verify::Sha256Hex(manifest) + ".minisig";
    EXPECT_EQ(work.Read(folder + "update.by-hash/" + signatureCopy), Signature());
    names.insert(signatureCopy);
    // The help file never changes: its immutable name is the first one, left alone.
    const std::string help = folder + "update.by-hash/" + verify::Sha256Hex(work.Read("release/viewer.hlp"));
    if (i == 0) helpInode = inode(help);
    // An inode that stays the same through all the rounds shows that the name was neither removed
    // and linked again nor replaced by a fresh file.
    EXPECT_EQ(inode(help), helpInode);

    // What the folder holds: the names of this publication and of the 4 before it.
    std::set<std::string> kept;
    // In the last round i is 6, so j runs from 2 to 6 and the names of five publications remain;
    // max keeps the early rounds from reaching before the first one. The names are merged as sets,
    // so a file that several publications share stays as long as one of them is kept.
    for (int j = std::max(0, i - 4); j <= i; ++j) kept.insert(named[j].begin(), named[j].end());
    std::set<std::string> held;
    for (const auto& entry : std::filesystem::directory_iterator(work.Host(folder + "update.by-hash")))
      held.insert(entry.path().filename().string());
    EXPECT_EQ(held, kept);
  }
}

// The publications of the last day keep their immutable names beyond the last five (a
// cache may hold a manifest through a burst of publications), only their manifest kept
// beside the folder: none of them is one to roll back to.
TEST_F(Publisher, ThePublicationsOfTheGraceKeepTheirImmutableNames) {
  const std::vector<std::string>& versions = ProgramVersions();
  const std::string folder = "server/auto_update/Viewer/";
  auto held = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work.Host(folder + "update.by-hash")))
      names.insert(entry.path().filename().string());
    return names;
  };
  // The names each publication's manifest lists.
  std::vector<std::set<std::string>> listed;
  // Publishes `bytes` under the version 1.0i and notes the digests that its manifest lists.
  // Nothing is signed in this test, so these digests are all the names that update.by-hash should
  // hold.
  auto publish = [&](int i, const std::string& bytes) {
    work.Write("release/Viewer.exe", bytes);
    ASSERT_EQ(PublishVersion("1.0" + std::to_string(i)).status, 0);
    const formats::ManifestContent content = formats::ParseManifestText(Manifest());
    std::set<std::string>& names = listed.emplace_back();
    for (const formats::FileDigest& file : content.digests) names.insert(file.sha256.Hex());
    for (const formats::FilePatch& patch : content.patches) names.insert(patch.sha256);
  };
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE("publication " + std::to_string(i));
    // The appended x characters make the bytes unique in each round: round 5 goes back to version
    // 0, but with five x after it, so its digest is new. A repeated digest would stay for the sake
    // of the later publication and hide that the earlier one was dropped.
    publish(i, versions[static_cast<size_t>(i) % 5] + std::string(static_cast<size_t>(i), 'x'));
    const std::set<std::string> now = held();
    // Nothing is aged here, so all publications so far fall within the grace. The names of the
    // first one must still be there in the seventh round, beyond the five that are kept by number.
    for (const std::set<std::string>& earlier : listed)
      for (const std::string& name : earlier) EXPECT_TRUE(now.count(name)) << name;
  }
  const std::string publications = tools::KeptPublicationsFolder(work.Host("server"), "Viewer").string();
  // Whether a kept folder holds a file named version tells the two kinds apart: with it the
  // publication can be rolled back to, without it only the manifest was kept. Seven publications
  // give five of the first kind and two of the second.
  std::size_t whole = 0, manifestsAlone = 0;
  for (const auto& entry : std::filesystem::directory_iterator(publications)) {
    EXPECT_TRUE(std::filesystem::exists(entry.path() / "update.info")) << entry.path();
    (std::filesystem::exists(entry.path() / "version") ? whole : manifestsAlone) += 1;
  }
  EXPECT_EQ(whole, tools::kKeptPublications);
  EXPECT_EQ(manifestsAlone, 2u);

  // Past the grace, only the names of the last five publications stay, and their folders.
  AgeKeptPublications(std::chrono::hours(48));
  publish(7, versions[2] + "y");
  std::set<std::string> lastFive;
  // The list now has 8 entries, so the names are taken from the entries 3 to 7. The aged
  // publications among them stay because they are among the last five, not because of their age.
  for (size_t i = listed.size() - tools::kKeptPublications; i < listed.size(); ++i)
    lastFive.insert(listed[i].begin(), listed[i].end());
  EXPECT_EQ(held(), lastFive);
  std::size_t folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(publications)) folders += entry.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, tools::kKeptPublications);
}

// A kept version whose bytes changed since would give a patch that rebuilds the wrong
// file: it gives none, and the served version still gives its own.
TEST_F(Publisher, AKeptVersionThatChangedGivesNoPatch) {
  const std::vector<std::string>& versions = ProgramVersions();
  work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\n");
  // After the second round version 1 is served and version 0 has moved to the kept versions, which
  // gives one old version to damage and one sound start for a patch.
  for (int v : {0, 1}) {
    work.Write("release/Viewer.exe", versions[v]);
    ASSERT_EQ(PublishVersion("1.0" + std::to_string(v)).status, 0);
  }
  std::vector<std::filesystem::path> kept;
  const std::string publications = tools::KeptPublicationsFolder(work.Host("server"), "Viewer").string();
  // The kept publications lie under the same folder, so they have to be left out by their prefix.
  // What remains is the one file from which the next patches would be made.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work.Host("server/published_versions")))
    if (entry.is_regular_file() && !entry.path().string().starts_with(publications)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  std::string damaged = versions[0];
  // A single bit is flipped, so the size stays the same and only the digest can show the change.
  damaged[1000] ^= 1;
  std::ofstream(kept[0], std::ios::binary | std::ios::trunc) << damaged;

  work.Write("release/Viewer.exe", versions[2]);
  const ProgramRun run = PublishVersion("1.02");
  ASSERT_EQ(run.status, 0) << run.output;
  const formats::ManifestContent content = formats::ParseManifestText(Manifest());
  ASSERT_EQ(content.patches.size(), 1u) << Manifest();
  // Exactly one patch is left and it starts from version 1. The publication goes on without the
  // damaged start and does not fail because of it.
  EXPECT_EQ(content.patches[0].fromSha256, verify::Sha256Hex(versions[1]));
}

// Patches share the server folder with the product's files: a release file named as a
// patch could be served in place of one, or one in its place.
TEST_F(Publisher, RefusesAFileNamedAsPatchesAre) {
  // The first name has the full form of a patch's name, and the second only its beginning, in
  // other letter case. Both are refused, so the beginning alone decides, whatever its spelling.
  for (const std::string name : {"update.patch.viewer.exe.0123456789abcdef.fedcba9876543210", "Update.Patch.x"}) {
    work.Write("release/" + name, "x");
    for (const std::string& layout :
         {"group bin Programs\nbin " + name + "\n", "group int Help\ncvr help\\viewer.hlp " + name + "\n"}) {
      work.Write("viewer.layout", layout);
      const ProgramRun run = Publish();
      EXPECT_NE(run.status, 0) << layout;
      EXPECT_NE(run.output.find("\"" + name + "\" has a name that begins as the names of patches do"), std::string::npos)
          << layout << run.output;
      EXPECT_FALSE(work.Exists("server/auto_update/Viewer")) << layout;
    }
  }
}

// --- What a release holds --------------------------------------------------------

// The SHA-256 of `size` zero bytes, taken a block at a time.
std::string ZerosSha256(std::uint64_t size) {
  // One block of 1 MiB is fed to the hash again and again, so the digest of 64 MiB needs no 64 MiB
  // in memory. The last piece is cut to what is left, and a size of 0 gives the digest of no
  // bytes.
  const std::string block(1 << 20, '\0');
  verify::Sha256Stream stream;
  for (std::uint64_t left = size; left > 0; left -= std::min<std::uint64_t>(left, block.size()))
    stream.Add(std::string_view(block).substr(0, static_cast<size_t>(std::min<std::uint64_t>(left, block.size()))));
  return stream.FinishHex();
}

// A release file larger than the publisher's whole address space is published whole:
// it is read in blocks, never held in memory, and every read is checked.
TEST_F(Publisher, PublishesAFileLargerThanItsAddressSpaceWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  // The size must stay above the address space that the command below allows, 64 MiB against 48
  // MiB. If the limit has to be raised one day, this has to grow with it, or the test would pass
  // even for a publisher that loads files whole.
  constexpr std::uint64_t kSize = std::uint64_t{64} << 20;
  work.Write("release/big.dat", "");
  std::filesystem::resize_file(work.Host("release/big.dat"), kSize);  // sparse: no disk taken
  work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\nbin big.dat\n");
  // The limit is counted in KiB, so 49152 is 48 MiB. The shell sets it for itself and then becomes
  // the publisher through exec, which keeps the limit. The argument after the script is $0, here
  // the program, and "$@" passes on the rest unchanged.
  std::vector<std::string> args{"-c", "ulimit -v 49152 && exec \"$0\" \"$@\"", (kPrograms / "updater-publish").string(),
                                "--release", work.Host("release").string(), "--layout", work.Host("viewer.layout").string(),
                                "--product", "Viewer", "--version", "1.00", "--server-root", work.Host("server").string()};
  ProgramRun run = RunProgram("/bin/sh", args);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(Manifest().find("<sha256>big.dat " + std::to_string(kSize) + " " + ZerosSha256(kSize) + "\r\n"),
            std::string::npos)
      << Manifest();
  EXPECT_EQ(std::filesystem::file_size(work.Host("server/auto_update/Viewer/big.dat")), kSize);
  // Published again, it is compared with the file the server folder holds the same way.
  run = RunProgram("/bin/sh", args);
  ASSERT_EQ(run.status, 0) << run.output;
  // Two files are kept, so the comparison of the large file with the served one also ran within
  // the limit.
  EXPECT_NE(run.output.find("files: 0 new, 0 changed, 2 kept"), std::string::npos) << run.output;
  // Changed into bytes that no patch from the zeros can help: a trial says so from a
  // sample, and neither version is read into memory.
  work.Write("release/big.dat", RandomBytes(kSize, 7));
  // Counted from the end, the arguments are the server folder, --server-root and then the value of
  // --version. The version has to grow because the bytes changed, so an argument added to the end
  // of the list means changing this index too.
  args[args.size() - 3] = "1.10";
  run = RunProgram("/bin/sh", args);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("files: 0 new, 1 changed, 1 kept"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("patches: 0 patches written, 1 left out"), std::string::npos) << run.output;
}

// The trial that decides whether a patch is worth making, against what patches of
// these pairs hold.
TEST(PatchTrial, EstimatesWhatAPatchWouldHold) {
  constexpr std::size_t kSize = 4 << 20;
  const std::string base = RandomBytes(kSize, 1);
  std::string text;
  // The line numbers repeat after 1000 lines, so the text compresses very well, and the resize
  // that follows cuts it to exactly kSize. It gives a target for which a patch pays even without a
  // useful reference.
  for (int line = 0; text.size() < kSize; ++line) text += "line " + std::to_string(line % 1000) + " of a log\n";
  text.resize(kSize);
  struct Case {
    const char* name;
    std::string reference, target;
    double atLeast, atMost;  // the estimate, as a part of the target
  };
  // The bounds follow from how the pairs are made. Sixteen blocks of 4 KiB are 64 KiB of 4 MiB,
  // about 1.6 percent, which is below 0.05. Moving the bytes by 3 leaves no block at its old
  // offset, so a trial that compared equal offsets only would fail that row. Half the target new
  // gives a value near 0.5.
  const Case cases[] = {
      {"16 blocks of 4 KiB changed", base, WithChangedBlocks(base, 16, 4096, 2), 0.0, 0.05},
      {"the same bytes moved by 3 bytes", base, "abc" + base.substr(0, kSize - 3), 0.0, 0.05},
      {"unrelated bytes", base, RandomBytes(kSize, 3), 0.9, 1.1},
      {"a reference far smaller", "tiny", base, 0.9, 1.1},
      {"a reference far smaller, a target that compresses well", "tiny", text, 0.0, 0.2},
      {"half the target new", base, base.substr(0, kSize / 2) + RandomBytes(kSize / 2, 4), 0.4, 0.6},
  };
  TempDevice work;
  const platform::Device device(work.Host(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work.Write("old", c.reference);
    work.Write("new", c.target);
    // A reference is described by its digest, its size, a host folder and a device path within it.
    // The digest and size are worked out from the same bytes that were just written, so they
    // always match the file.
    const tools::FileVersion reference{verify::Sha256Hex(c.reference), static_cast<std::int64_t>(c.reference.size()),
                                       work.Host(""), u"\\old"};
    const tools::PatchTarget target{&device, u"\\new", static_cast<std::int64_t>(c.target.size()),
                                    verify::Sha256Hex(c.target)};
    const platform::Result<std::int64_t> estimate = tools::EstimatePatchSize(reference, target);
    ASSERT_TRUE(estimate.ok()) << estimate.error().Describe();
    // The estimate is in bytes, so it is divided by the size of the target to fit the bounds of
    // the table. It can pass 1, as unrelated bytes do not shrink and the patch has an overhead of
    // its own; hence the limit of 1.1.
    const double part = static_cast<double>(*estimate) / static_cast<double>(c.target.size());
    EXPECT_GE(part, c.atLeast);
    EXPECT_LE(part, c.atMost);
  }
}

// The publication in process: its refusals, each a row, and what a release may hold.
class Publication : public ::testing::Test {
 protected:
  // A new secret key, written at `path`.
  static verify::SecretKey NewKey(TempDevice& w, const std::string& path) {
    // A new pair is made on each call, so key ids differ between runs and a test can learn them
    // only from the returned key. Writing the file and returning the key lets a test sign by path
    // and verify with the public half.
    const platform::Result<verify::KeyPair> pair = verify::GenerateKeyPair();
    EXPECT_TRUE(pair.ok());
    w.Write(path, verify::WriteSecretKeyFile(pair->secretKey));
    return pair->secretKey;
  }
  // The refusal test calls this again for each of its cases after deleting the release and the
  // layout. It therefore has to write everything a case may have removed, and must not rely on a
  // new fixture object.
  void SetUp() override {
    work.Write("release/Viewer.exe", "viewer program");
    work.Write("release/viewer.hlp", "help");
    work.Write("release/viewerhlp.cab", std::string(70000, 'c'));
    work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\ngroup int Help\ncvr help\\viewer.hlp viewerhlp.cab\n");
    work.Write("outside.txt", "a file outside the release folder");
  }
  // A complete and valid set of options, from which a test changes just what it is about. The
  // default version 1.00 is the baseline that the tests later publish over.
  tools::PublishOptions Options(const std::string& version = "1.00") {
    tools::PublishOptions o;
    o.release = work.Host("release");
    o.layout = work.Host("viewer.layout");
    o.product = "Viewer";
    o.version = version;
    o.serverRoot = work.Host("server");
    return o;
  }
  // Everything under the server root: each entry's path, with a file's bytes.
  std::map<std::string, std::string> ServerTree(const std::string& folder = "server") {
    // Folders are entered too, with a fixed text in place of bytes, so two trees differ even when
    // a run leaves nothing but an empty folder behind.
    std::map<std::string, std::string> tree;
    // A missing folder counts as an empty tree, because the recursive iterator would throw.
    // Comparisons before and after a run thus work even when there is no server folder yet.
    if (!work.Exists(folder)) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.Host(folder))) {
      const std::string relative = std::filesystem::relative(entry.path(), work.Host("")).string();
      tree[relative] = entry.is_regular_file() ? work.Read(relative) : "<folder>";
    }
    return tree;
  }

  TempDevice work;
};

TEST_F(Publication, RefusesWhatDevicesCouldNotTakeAndLeavesTheServerAsItWas) {
  using platform::ErrorKind;
  // `make` changes the release, the server or the options for one case, and may do so by
  // publishing first. `message` is a part of the expected text and may hold $LAST and $OTHER,
  // which stand for key ids that are not known until `make` has run.
  struct Case {
    const char* name;
    std::function<bool(TempDevice&, tools::PublishOptions&)> make;  // false: cannot be made here
    ErrorKind kind;
    std::string message;
  };
  const std::string release = work.Host("release").string();
  auto replaceViewer = [](TempDevice& w) { std::filesystem::remove_all(w.Host("release/Viewer.exe")); };
  auto layout = [](const std::string& text) {
    return [text](TempDevice& w, tools::PublishOptions&) {
      w.Write("viewer.layout", text);
      return true;
    };
  };
  auto option = [](std::function<void(tools::PublishOptions&)> set) {
    return [set](TempDevice&, tools::PublishOptions& o) {
      set(o);
      return true;
    };
  };
  // A rollback to the kept publication `to` under `version`, after `before`.
  auto rollback = [](std::string to, std::string version, std::function<bool(TempDevice&)> before) {
    // The values are captured by copy, since the returned function runs long after this call has
    // ended; the same holds for the two helpers above.
    return [to, version, before](TempDevice& w, tools::PublishOptions& o) {
      o.rollbackTo = to;
      o.version = version;
      // A rollback takes its files and layout from the kept publication, so both options are
      // emptied. Left in place, they would bring the refusal that the last row of the table is
      // about, and the others would never reach theirs.
      o.release.clear();
      o.layout.clear();
      return before(w);
    };
  };
  // Owned out here, so that the object that made the socket is still alive when the publisher
  // meets the file, after `make` has returned.
  std::unique_ptr<OddFileMade> socket;
  // The lambdas that set these capture them by reference, so they must be declared before the
  // table and outlive it. A case that signs fills them in before the expected message is
  // completed.
  std::string lastKey, otherKey;  // the key ids of a case, known once it is made
  const Case cases[] = {
      // What a release file is: a regular file, or a link that stays inside the release.
      {"a FIFO, which would never end",
       [&](TempDevice& w, tools::PublishOptions&) {
         replaceViewer(w);
         return OddFileMade(OddFile::Fifo, w.Host("release/Viewer.exe")).ok();
       },
       ErrorKind::Io, "it is a FIFO, not a regular file"},
      {"a socket",
       [&](TempDevice& w, tools::PublishOptions&) {
         replaceViewer(w);
         socket = std::make_unique<OddFileMade>(OddFile::Socket, w.Host("release/Viewer.exe"));
         return socket->ok();
       },
       ErrorKind::Io, "it is a socket, not a regular file"},
      {"a device node",
       [&](TempDevice& w, tools::PublishOptions&) {
         replaceViewer(w);
         // Making a device node takes a privilege on Linux. Where the test lacks it, mknod fails,
         // the case returns false, and the loop below reports a failure instead of passing over
         // the row.
         return ::mknod(w.Host("release/Viewer.exe").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;  // as /dev/zero
       },
       ErrorKind::Io, "it is a device, not a regular file"},
      {"a link to a device",
       [&](TempDevice& w, tools::PublishOptions&) {
         replaceViewer(w);
         std::filesystem::create_symlink("/dev/zero", w.Host("release/Viewer.exe"));
         return true;
       },
       ErrorKind::OutsideDevice, release + "/Viewer.exe is a link that leads out of the release folder"},
      {"a link out of the release folder",
       [&](TempDevice& w, tools::PublishOptions&) {
         replaceViewer(w);
         // The target of a relative link is taken from the folder the link lies in, so this leads
         // from release/ to outside.txt, which SetUp wrote beside it. The file exists and could be
         // read; it is refused only for where it lies.
         std::filesystem::create_symlink("../outside.txt", w.Host("release/Viewer.exe"));
         return true;
       },
       ErrorKind::OutsideDevice, "the publisher follows only links that stay inside the release folder"},
      {"a link that points nowhere",
       [&](TempDevice& w, tools::PublishOptions&) {
         replaceViewer(w);
         // The target would lie inside the release but does not exist, so there is no place to
         // check. The message covers both possibilities, out of the folder or nowhere.
         std::filesystem::create_symlink("gone.exe", w.Host("release/Viewer.exe"));
         return true;
       },
       ErrorKind::OutsideDevice, "leads out of the release folder or nowhere"},
      {"a folder",
       [&](TempDevice& w, tools::PublishOptions&) {
         replaceViewer(w);
         w.MakeFolder("release/Viewer.exe");
         return true;
       },
       ErrorKind::IsFolder, "the release file Viewer.exe cannot be published"},
      {"a missing file",
       [&](TempDevice& w, tools::PublishOptions&) {
         replaceViewer(w);
         return true;
       },
       ErrorKind::NotFound, "the release has no file " + release + "/Viewer.exe"},
      {"a file of another letter case than the layout's",
       [&](TempDevice& w, tools::PublishOptions&) {
         // Names in the release are matched exactly, so the file counts as missing, although
         // clients would ask the server for it under the same lower-case name.
         std::filesystem::rename(w.Host("release/Viewer.exe"), w.Host("release/viewer.EXE"));
         return true;
       },
       ErrorKind::NotFound, "the release has no file " + release + "/Viewer.exe"},
      {"a missing release folder", option([&](tools::PublishOptions& o) { o.release = work.Host("missing"); }),
       ErrorKind::NotFound, "the release folder " + work.Host("missing").string() + " is not an existing folder"},
      {"a file that grows while it is read",
       [&](TempDevice& w, tools::PublishOptions& o) {
         w.Write("release/viewerhlp.cab", std::string(1 << 20, 'c'));
         // The hook is called while a file is being read, which lets the test change it at a fixed
         // point and not by a race. The file holds 1 MiB, so that there is still something to read
         // after the first call.
         o.whileReading = [&w](const std::string& name, std::int64_t) {
           if (name == "viewerhlp.cab") std::ofstream(w.Host("release/viewerhlp.cab"), std::ios::app) << "more";
         };
         return true;
       },
       ErrorKind::ReadFailed, "/viewerhlp.cab changed while it was read"},
      {"a file cut short while it is read",
       [&](TempDevice& w, tools::PublishOptions& o) {
         w.Write("release/viewerhlp.cab", std::string(1 << 20, 'c'));
         o.whileReading = [&w](const std::string& name, std::int64_t) {
           // The file is cut to 10 bytes after its first block. The numbers in the message follow:
           // 1048576 bytes when it was opened, and 65536 read before the end came too early.
           if (name == "viewerhlp.cab") std::filesystem::resize_file(w.Host("release/viewerhlp.cab"), 10);
         };
         return true;
       },
       ErrorKind::ReadFailed, "it held 1048576 bytes when it was opened and 65536 were read"},
      // Names that no device could take.
      {"a name the client keeps for itself", layout("group bin Program files\nbin version.info\n"), ErrorKind::Usage,
       "\"version.info\" has a name that the client itself uses"},
      {"a patch's name", layout("group bin Program files\nbin update.patch.x\n"), ErrorKind::Usage,
       "\"update.patch.x\" has a name that begins as the names of patches do"},
      {"two names that differ only in letter case",
       [&](TempDevice& w, tools::PublishOptions&) {
         w.Write("release/viewer.exe", "other");
         w.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\ngroup user Forms\nusr forms\\viewer.exe\n");
         return true;
       },
       ErrorKind::Usage, "the release files Viewer.exe and viewer.exe differ only in letter case"},
      {"a need the layout does not list", layout("group bin P\nbin Viewer.exe\ngroup db S\ncfg viewer.hlp needs x.dll\n"),
       ErrorKind::Usage, "viewer.hlp needs x.dll, which the layout does not list"},
      {"a layout line the client cannot read", layout("group bin P\nbin my viewer.exe\n"), ErrorKind::Usage,
       "viewer.layout: line 2: the path \"my viewer.exe...\" holds a blank"},
      {"a missing layout", option([&](tools::PublishOptions& o) { o.layout = work.Host("missing.layout"); }),
       ErrorKind::NotFound, "cannot read the layout " + work.Host("missing.layout").string()},
      {"a layout that is a FIFO",
       [&](TempDevice& w, tools::PublishOptions&) {
         return OddFileMade(OddFile::Fifo, w.Host("viewer.layout")).ok();
       },
       ErrorKind::Io, "viewer.layout is not a regular file"},
      {"a published manifest that cannot be read",
       [&](TempDevice& w, tools::PublishOptions&) {
         return OddFileMade(OddFile::Fifo, w.Host("server/auto_update/Viewer/update.info")).ok();
       },
       ErrorKind::Io, "cannot read the published manifest"},
      // The options.
      {"an option missing", option([](tools::PublishOptions& o) { o.product.clear(); }), ErrorKind::Usage,
       "--release, --layout, --product, --version and --server-root are needed"},
      {"a product that is not a plain name", option([](tools::PublishOptions& o) { o.product = "a/b"; }),
       ErrorKind::Usage, "the product \"a/b\" is not a plain file name"},
      {"a version of 3 characters", option([](tools::PublishOptions& o) { o.version = "1.1"; }), ErrorKind::Usage,
       "the version \"1.1\" is not 4 characters"},
      {"an image without its folder", option([&](tools::PublishOptions& o) { o.image = work.Host("image"); }),
       ErrorKind::Usage, "--image needs --folder"},
      {"a signature both asked for and dropped",
       option([&](tools::PublishOptions& o) {
         o.secretKey = work.Host("key.sec");
         o.dropSignature = true;
       }),
       ErrorKind::Usage, "--drop-signature and --secret-key exclude each other"},
      {"an expiry past a hundred years", option([](tools::PublishOptions& o) { o.expiresDays = 36501; }),
       ErrorKind::Usage, "--expires takes a number of days from 1 to 36500, not \"36501\""},
      {"a missing secret key", option([&](tools::PublishOptions& o) { o.secretKey = work.Host("missing.sec"); }),
       ErrorKind::NotFound, "cannot read the secret key " + work.Host("missing.sec").string() + ": No such file or directory"},
      {"a public key given as the secret key",
       [&](TempDevice& w, tools::PublishOptions& o) {
         // The public key is a well-formed file of the wrong kind, so the message can name the
         // mistake. The secret key is written to another path and not used.
         w.Write("keys/p.pub", verify::WritePublicKeyFile(NewKey(w, "keys/p.key").Public()));
         o.secretKey = w.Host("keys/p.pub");
         return true;
       },
       ErrorKind::Usage, work.Host("keys/p.pub").string() + " holds a public key, not a secret key"},
      {"a key other than the last publication's",
       [&](TempDevice& w, tools::PublishOptions& o) {
         // A publication signed with the first key goes out as 1.05, between the 1.00 of the loop
         // and the 1.10 of the case, so the version order raises no objection and the key is the
         // only thing wrong.
         tools::PublishOptions last = Options("1.05");
         last.secretKey = w.Host("keys/last.key");
         // The key file has to exist before Publish(last) reads it, so the keys are made first.
         // The case runs twice and makes new keys both times, which is why the ids are stored here
         // and put into the message only afterwards.
         lastKey = verify::KeyIdText(NewKey(w, "keys/last.key").keyId());
         otherKey = verify::KeyIdText(NewKey(w, "keys/other.key").keyId());
         o.secretKey = w.Host("keys/other.key");
         return tools::Publish(last).ok();
       },
       ErrorKind::Usage, "(" + work.Host("server/auto_update/Viewer/update.info.minisig").string() +
                             ") is signed with the key $LAST, and " + work.Host("keys/other.key").string() +
                             " is the key $OTHER: devices that hold the public key $LAST would refuse every manifest "
                             "signed with $OTHER. Sign with the key $LAST, or give --new-key"},
      {"a last signature that names no key",
       [&](TempDevice& w, tools::PublishOptions& o) {
         NewKey(w, "keys/p.key");
         o.secretKey = w.Host("keys/p.key");
         // The text is no signature, so the publisher knows that the last publication was signed
         // but not by which key. It cannot tell whether devices would take the new one, and
         // refuses.
         w.Write("server/auto_update/Viewer/update.info.minisig", "a signature");
         return true;
       },
       ErrorKind::Usage, "cannot tell which key signed the last publication of Viewer"},
      {"a missing previous manifest", option([&](tools::PublishOptions& o) { o.previous = work.Host("live.info"); }),
       ErrorKind::NotFound, "cannot read the previous manifest " + work.Host("live.info").string()},
      // What devices holding the last publication would not take.
      {"a version before the published one", option([](tools::PublishOptions& o) { o.version = "0.99"; }),
       ErrorKind::Usage, "the version 0.99 comes before the published 1.00"},
      {"a version of a form that every later one would come before",
       option([](tools::PublishOptions& o) { o.version = "v1.1"; }), ErrorKind::Usage,
       "the version v1.1 would trap later releases: every later 1.xx would come before v1.1 (devices compare versions "
       "character by character, and its v comes after the 1 in that place of 1.00)"},
      {"a previous manifest of another product",
       [&](TempDevice& w, tools::PublishOptions& o) {
         std::string manifest = w.Read("server/auto_update/Viewer/update.info");
         // The 15 characters replaced are "<product>Viewer". Both product names have six letters,
         // but the manifest would be valid with any length. The message gives the product as
         // editor, in lower case, while Viewer appears as the option spelled it.
         manifest.replace(manifest.find("<product>Viewer"), 15, "<product>Editor");
         w.Write("live.info", manifest);
         o.previous = w.Host("live.info");
         return true;
       },
       ErrorKind::Usage, "--previous " + work.Host("live.info").string() + " is a publication of editor, not of Viewer"},
      {"an unsigned publication over a signed one",
       [&](TempDevice& w, tools::PublishOptions&) {
         // The content does not matter here: a signature file beside the last manifest is enough
         // to make an unsigned publication a refusal.
         w.Write("server/auto_update/Viewer/update.info.minisig", "a signature");
         return true;
       },
       ErrorKind::Usage, "the last publication of Viewer is signed"},
      // A rollback: a kept publication published again, as devices would take it.
      {"a rollback to a publication not kept",
       rollback("0.50", "1.10", [](TempDevice&) { return true; }), ErrorKind::Usage,
       "no publication of Viewer 0.50 is kept in " +
           tools::KeptPublicationsFolder(work.Host("server"), "Viewer").string() + ": the kept ones are 1.00"},
      {"a rollback under a version before the published one",
       rollback("1.00", "1.05", [&](TempDevice&) { return tools::Publish(Options("1.10")).ok(); }), ErrorKind::Usage,
       "the version 1.05 comes before the published 1.10"},
      {"an unsigned rollback over a signed publication",
       rollback("1.00", "1.10",
                [&](TempDevice& w) {
                  tools::PublishOptions last = Options("1.05");
                  last.secretKey = w.Host("keys/last.key");
                  NewKey(w, "keys/last.key");
                  return tools::Publish(last).ok();
                }),
       ErrorKind::Usage, "the last publication of Viewer is signed"},
      {"a rollback signed with another key than the last publication's",
       [&](TempDevice& w, tools::PublishOptions& o) {
         tools::PublishOptions last = Options("1.05");
         last.secretKey = w.Host("keys/last.key");
         // The keys are made anew here, as in the case without a rollback, so that the message can
         // be completed with the ids of this run.
         lastKey = verify::KeyIdText(NewKey(w, "keys/last.key").keyId());
         otherKey = verify::KeyIdText(NewKey(w, "keys/other.key").keyId());
         o.secretKey = w.Host("keys/other.key");
         o.rollbackTo = "1.00";
         o.release.clear();
         o.layout.clear();
         return tools::Publish(last).ok();
       },
       ErrorKind::Usage, "is signed with the key $LAST, and " + work.Host("keys/other.key").string() + " is the key $OTHER"},
      {"a rollback to a kept file that changed since",
       rollback("1.00", "1.10",
                [&](TempDevice& w) {
                  const std::filesystem::path kept = tools::KeptPublicationsFolder(w.Host("server"), "Viewer");
                  // At this point only the first publication of the loop is kept, so the one
                  // folder visited is that of 1.00, the target of the rollback.
                  for (const auto& entry : std::filesystem::directory_iterator(kept)) {
                    // A new file, not a write through the second name, which would change the served one.
                    std::filesystem::remove(entry.path() / "files" / "Viewer.exe");
                    std::ofstream(entry.path() / "files" / "Viewer.exe") << "tampered";
                  }
                  return true;
                }),
       ErrorKind::Invalid, "Viewer.exe of Viewer 1.00 no longer holds the bytes that publication listed"},
      {"a rollback given a release", option([](tools::PublishOptions& o) { o.rollbackTo = "1.00"; }), ErrorKind::Usage,
       "a rollback publishes the release and layout it kept: --release and --layout are not taken"},
  };
  // Each case as a dry run, which finds the same refusal, then as a publication.
  for (const Case& c : cases)
    for (const bool dry : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (dry ? ", a dry run" : ""));
      // A case may have damaged any of the three, and some leave a FIFO or a link where a file
      // belongs. Deleting them before SetUp writes again keeps it from writing through such a
      // leftover, which could block or change a file elsewhere.
      std::filesystem::remove_all(work.Host("server"));
      std::filesystem::remove_all(work.Host("release"));
      std::filesystem::remove(work.Host("viewer.layout"));
      SetUp();
      // The baseline 1.00. Without it the rows about an earlier version, a kept publication or a
      // damaged published manifest would have nothing to work on.
      ASSERT_TRUE(tools::Publish(Options()).ok());
      work.Write("release/viewer.hlp", "help, changed");  // a publication that would change a file
      tools::PublishOptions options = Options("1.10");
      if (!c.make(work, options)) {
        ADD_FAILURE() << "cannot make the case here";
        continue;
      }
      // Set after `make`, and before the tree is recorded below, since `make` may itself publish
      // and must do so for real even in the round of the dry run.
      options.dryRun = dry;
      const std::map<std::string, std::string> before = ServerTree();
      const platform::Result<tools::Publication> published = tools::Publish(options);
      // The placeholders are replaced until none is left, which ends because an id does not
      // contain them. The cases without a placeholder pass through unchanged, whatever ids an
      // earlier case stored.
      std::string message = c.message;
      for (const auto& [name, id] : {std::pair{"$LAST", lastKey}, std::pair{"$OTHER", otherKey}})
        for (size_t at; (at = message.find(name)) != std::string::npos;) message.replace(at, std::string(name).size(), id);
      EXPECT_EQ(ServerTree(), before);
      // A dry run goes on past a refusal that leaves the rest to be taken, and lists it.
      if (dry && published.ok()) {
        // A dry run that succeeds must still have found exactly one refusal, the one of the row.
        // More would mean that the row breaks a second rule, and the real run might then stop at
        // the other one.
        ASSERT_EQ(published->refusals.size(), 1u);
        // Only refusals of what was asked for may be gathered this way. A file that cannot be read
        // leaves the publisher without the data for the further steps, so it ends a dry run too.
        EXPECT_EQ(c.kind, ErrorKind::Usage);
        EXPECT_NE(published->refusals[0].find(message), std::string::npos) << published->refusals[0];
        continue;
      }
      ASSERT_FALSE(published.ok());
      EXPECT_EQ(published.kind(), c.kind) << published.error().Describe();
      EXPECT_NE(published.error().Describe().find(message), std::string::npos) << published.error().Describe();
    }
  // A first publication refused leaves no server folder behind.
  std::filesystem::remove_all(work.Host("server"));
  replaceViewer(work);
  ASSERT_TRUE(OddFileMade(OddFile::Fifo, work.Host("release/Viewer.exe")).ok());
  EXPECT_FALSE(tools::Publish(Options()).ok());
  EXPECT_FALSE(work.Exists("server"));
}

// The last publications are kept, and a rollback's dry run says what each device would
// download and writes nothing; the rollback then serves the kept bytes again, with a
// patch from them to themselves.
TEST_F(Publication, KeepsTheLastPublicationsAndRollsBackToOne) {
  work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\n");
  for (int v = 0; v < 7; ++v) {
    // Seeds 1 to 7 give unrelated contents, so patches between the versions do not pay and the
    // only useful one is that of a file to itself. Version 1.03 has the bytes of seed 4, which the
    // checks further down make again.
    work.Write("release/Viewer.exe", RandomBytes(64 * 1024, static_cast<unsigned>(v + 1)));
    ASSERT_TRUE(tools::Publish(Options("1.0" + std::to_string(v))).ok()) << v;
  }
  const std::filesystem::path keptFolder = tools::KeptPublicationsFolder(work.Host("server"), "Viewer");
  std::set<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(keptFolder)) {
    // The two before them are kept for the grace of their immutable names: their manifests alone.
    if (!std::filesystem::exists(entry.path() / "version")) {
      EXPECT_FALSE(std::filesystem::exists(entry.path() / "files")) << entry.path();
      continue;
    }
    kept.insert(work.Read(std::filesystem::relative(entry.path() / "version", work.Host("")).string()));
  }
  // Seven publications leave the last five whole, 1.02 to 1.06. The versions are read from the
  // kept folders, as the folder names are serials and say nothing of the version.
  EXPECT_EQ(kept, (std::set<std::string>{"1.02", "1.03", "1.04", "1.05", "1.06"}));

  // A rollback is a publication of its own: old bytes under a new version, here 1.10, because
  // devices on 1.06 would not take anything that comes before it.
  tools::PublishOptions rollback = Options("1.10");
  rollback.release.clear();
  rollback.layout.clear();
  rollback.rollbackTo = "1.01";
  EXPECT_FALSE(tools::Publish(rollback).ok()) << "1.01 is no longer kept";
  rollback.rollbackTo = "1.03";
  rollback.dryRun = true;
  const auto before = ServerTree();
  const platform::Result<tools::Publication> planned = tools::Publish(rollback);
  ASSERT_TRUE(planned.ok()) << planned.error().Describe();
  EXPECT_EQ(ServerTree(), before);
  EXPECT_EQ(planned->rolledBackTo, "1.03");
  // A device still on 1.03 already holds these bytes, but the rollback gives the file the new
  // version 1.10, so the device fetches it once more. The patch of the file to itself makes that
  // cost less than 200 bytes instead of 64 KiB.
  EXPECT_EQ(planned->rolledBackDownloadFiles, 1u);
  EXPECT_LT(planned->rolledBackDownloadBytes, 200u) << "a patch of the file to itself";
  EXPECT_EQ(planned->downloadBytes, 64u * 1024) << "a device on 1.06 downloads the file, no patch winning";
  std::string said;
  for (const std::string& line : tools::Report(rollback, *planned).lines) said += line + "\n";
  EXPECT_NE(said.find("rollback to 1.03: a device on 1.03 downloads "), std::string::npos) << said;

  rollback.dryRun = false;
  const platform::Result<tools::Publication> done = tools::Publish(rollback);
  ASSERT_TRUE(done.ok()) << done.error().Describe();
  // Seed 4 is version 1.03, as the seed is the last digit plus one. The strings are compared
  // inside EXPECT_TRUE to keep their bytes out of a failure message.
  EXPECT_TRUE(work.Read("server/auto_update/Viewer/viewer.exe") == RandomBytes(64 * 1024, 4));
  const formats::ManifestContent manifest =
      formats::ParseManifestText(work.Read("server/auto_update/Viewer/update.info"));
  const std::string sha = verify::Sha256Hex(RandomBytes(64 * 1024, 4));
  std::size_t samePatches = 0;
  // Looks for the patch that starts from the very bytes being published. Exactly one is expected,
  // and rebuilding from it has to give the same 64 KiB back.
  for (const formats::FilePatch& patch : manifest.patches)
    if (patch.fromSha256 == sha) {
      ++samePatches;
      const std::string bytes = work.Read("server/auto_update/Viewer/" + platform::Narrow(patch.patchFile));
      EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), patch.size);
      EXPECT_TRUE(Rebuilt(RandomBytes(64 * 1024, 4), bytes, 64 * 1024) == RandomBytes(64 * 1024, 4));
    }
  EXPECT_EQ(samePatches, 1u);
}

// A link that stays inside the release folder is followed: the release may name a
// build's file under the name devices know.
TEST_F(Publication, FollowsALinkThatStaysInsideTheRelease) {
  work.Write("release/builds/viewer-1.00.exe", "viewer program, build 1.00");
  std::filesystem::remove(work.Host("release/Viewer.exe"));
  // The target is relative to the release folder, so the link still resolves inside it if the
  // whole folder is moved.
  std::filesystem::create_symlink("builds/viewer-1.00.exe", work.Host("release/Viewer.exe"));
  const platform::Result<tools::Publication> published = tools::Publish(Options());
  ASSERT_TRUE(published.ok()) << published.error().Describe();
  EXPECT_EQ(work.Read("server/auto_update/Viewer/viewer.exe"), "viewer program, build 1.00");
  const std::string manifest = work.Read("server/auto_update/Viewer/update.info");
  // The size and digest must be those of the file the link leads to: the text has 26 bytes, while
  // the link itself holds only a path.
  EXPECT_NE(manifest.find("<sha256>viewer.exe 26 " + verify::Sha256Hex("viewer program, build 1.00") + "\r\n"),
            std::string::npos)
      << manifest;
  EXPECT_EQ(published->newFiles, 3u);
  // The 26 bytes of the program and the 4 of the help. The 70000 bytes of viewerhlp.cab count as a
  // new file but not as a download.
  EXPECT_EQ(published->downloadBytes, 26u + 4u);
}

// The folder of a kept publication is named by its serial, which is the time it was made.
std::string WithoutSerials(std::string text) {
  // Only the digits after the folder's name are replaced, so two texts that differ in anything
  // besides the serial still differ. The expression is static because compiling one is slow, and
  // this runs for each line.
  static const std::regex kKeptPublication("update\\.patch\\.publications/[0-9]+");
  return std::regex_replace(text, kKeptPublication, "update.patch.publications/SERIAL");
}
std::vector<std::string> WithoutSerials(std::vector<std::string> lines) {
  for (std::string& line : lines) line = WithoutSerials(std::move(line));
  return lines;
}

// A dry run takes every step of a publication but writes nothing: the server folder,
// the versions kept for patches and the image stay byte for byte as they were, and
// what it says it would write is what the publication then writes, in that order.
TEST_F(Publication, ADryRunWritesNothingAndSaysWhatThePublicationThenWrites) {
  // Each version starts from the one before, with 16 KiB of 256 KiB changed, so patches from both
  // earlier versions are worth writing for the third.
  const std::string v0 = RandomBytes(256 * 1024, 1), v1 = WithChangedBlocks(v0, 4, 4096, 2),
                    v2 = WithChangedBlocks(v1, 4, 4096, 3);
  NewKey(work, "keys/p.key");
  auto options = [&](const std::string& version) {
    tools::PublishOptions o = Options(version);
    o.secretKey = work.Host("keys/p.key");
    o.image = work.Host("image");
    o.imageFolder = "\\Program Files\\Viewer";
    return o;
  };
  for (const auto& [version, bytes] : {std::pair{"1.00", v0}, std::pair{"1.01", v1}}) {
    work.Write("release/Viewer.exe", bytes);
    ASSERT_TRUE(tools::Publish(options(version)).ok()) << version;
  }
  // The next release: the program changed, the help file new in the layout, the
  // stand-in gone; a patch file of the server folder no longer listed; a file of
  // the release left out of the layout.
  work.Write("release/Viewer.exe", v2);
  work.Write("release/viewer.cfg", "settings");
  work.Write("release/notes.txt", "not published");
  for (const char* gone : {"release/viewer.hlp", "release/viewerhlp.cab"}) std::filesystem::remove(work.Host(gone));
  work.Write("viewer.layout", "group bin Program files\nbin Viewer.exe\ngroup db Settings\ncfg viewer.cfg\n");
  // The name has the form of a patch, but no manifest lists it. The publication is expected to
  // remove it and to say so, and the dry run must leave it in place.
  work.Write("server/auto_update/Viewer/update.patch.viewer.exe.0000000000000000.1111111111111111", "stale");
  // Taken after all preparations and before the first dry run. Both dry runs are compared with
  // these two trees, and the server's is later the base for what the real publication changed.
  const auto server = ServerTree(), image = ServerTree("image");

  tools::PublishOptions dry = options("1.02");
  dry.dryRun = true;
  const platform::Result<tools::Publication> planned = tools::Publish(dry);
  ASSERT_TRUE(planned.ok()) << planned.error().Describe();
  EXPECT_EQ(ServerTree(), server);
  EXPECT_EQ(ServerTree("image"), image);
  // A file in the release that the layout does not name is not refused, only reported, since it
  // may have been forgotten.
  EXPECT_EQ(planned->unlistedFiles, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(planned->patchesMade.size(), 2u) << "from 1.00 and 1.01";
  const tools::PublicationReport report = tools::Report(dry, *planned);
  std::string said;
  for (const std::string& line : report.lines) said += line + "\n";
  for (const std::string& line :
       {std::string("dry run: nothing was written"), std::string("would publish Viewer 1.02 (serial "),
        "file viewer.exe: changed, 1.01 to 1.02, " + HumanBytes(256 * 1024) + " to " + HumanBytes(256 * 1024),
        std::string("file viewer.cfg: new, 1.02, 8 B"), std::string("patch update.patch.viewer.exe."),
        "it would write, in this order:\n  1. copy the release files beside their places in " +
            work.Host("server/auto_update/Viewer").string()})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  EXPECT_NE(report.warnings.back().find("left out of the publication: notes.txt"), std::string::npos);

  // The program's --dry-run says the same, and writes nothing either.
  const ProgramRun run = RunProgram(kPrograms / "updater-publish",
                                    {"--release", work.Host("release").string(), "--layout", work.Host("viewer.layout").string(),
                                     "--product", "Viewer", "--version", "1.02", "--server-root", work.Host("server").string(),
                                     "--secret-key", work.Host("keys/p.key").string(), "--image", work.Host("image").string(),
                                     "--folder", "\\Program Files\\Viewer", "--dry-run"});
  ASSERT_EQ(run.status, 0) << run.output;
  // A publication's serial is the time it is made: runs a second apart keep it under
  // another folder name.
  const std::vector<std::string> plannedWrites = WithoutSerials(planned->writes);
  const std::string output = WithoutSerials(run.output);
  // The program prints the planned writes as a numbered list, so finding each line with its own
  // number checks the order as well as the text.
  for (size_t i = 0; i < plannedWrites.size(); ++i)
    EXPECT_NE(output.find("  " + std::to_string(i + 1) + ". " + plannedWrites[i] + "\n"), std::string::npos)
        << plannedWrites[i] << "\n" << output;
  EXPECT_EQ(ServerTree(), server);
  EXPECT_EQ(ServerTree("image"), image);

  // The publication itself writes what the dry run said, in its order, and only that.
  const platform::Result<tools::Publication> done = tools::Publish(options("1.02"));
  ASSERT_TRUE(done.ok()) << done.error().Describe();
  // The vectors are compared as a whole: the same steps, in the same order, with nothing added.
  EXPECT_EQ(WithoutSerials(done->writes), plannedWrites);
  ASSERT_EQ(done->patchesMade.size(), planned->patchesMade.size());
  // The names and sizes must agree as well, so a dry run has to make the patches in full and
  // cannot simply estimate them.
  for (size_t i = 0; i < done->patchesMade.size(); ++i) {
    EXPECT_EQ(done->patchesMade[i].patchFile, planned->patchesMade[i].patchFile);
    EXPECT_EQ(done->patchesMade[i].size, planned->patchesMade[i].size);
  }
  EXPECT_EQ(done->downloadBytes, planned->downloadBytes);
  std::string writes;
  for (const std::string& line : done->writes) writes += line + "\n";
  const auto after = ServerTree();
  // The paths that are new, that hold other bytes or that are gone, found by comparing the tree
  // with the one from before in both directions. Deletions matter as much as writes, or the
  // removal of the stale patch could go unsaid.
  std::set<std::string> changed;
  for (const auto& [path, bytes] : after)
    if (!server.count(path) || server.at(path) != bytes) changed.insert(path);
  for (const auto& [path, bytes] : server)
    if (!after.count(path)) changed.insert(path);
  for (const std::string& path : changed) {
    // A kept version lies in a folder of the file's own, named in the line; a kept
    // publication in a folder of its own.
    const std::filesystem::path publications =
        std::filesystem::relative(tools::KeptPublicationsFolder(work.Host("server"), "Viewer"), work.Host(""));
    // Turns a changed path into the one a line would name. Inside a kept publication that is the
    // folder with the serial, so .../SERIAL/files/Viewer.exe becomes .../SERIAL; for a version
    // kept for patches it is the folder around the file; elsewhere it is the path itself. The
    // first test must come before the second, as the publications also lie under
    // published_versions.
    const std::string named = path.starts_with(publications.string())
                                  ? (publications / *std::filesystem::relative(path, publications).begin()).string()
                              : path.find("published_versions") != std::string::npos
                                  ? std::filesystem::path(path).parent_path().string()
                                  : path;
    EXPECT_NE(writes.find(work.Host(named).string()), std::string::npos) << path << " was written unsaid\n" << writes;
  }
  // The other direction: a path that a line claims to write must really have changed. Lines about
  // the image are passed over, because `changed` was built from the server's tree alone.
  for (const std::string& line : done->writes)
    if (line.starts_with("write ") && line.find("image") == std::string::npos) {
      // The path begins after the six characters of "write " and ends before the first " (", or
      // runs to the end of the line when there is no such part.
      const std::string path = line.substr(6, line.find(" (") == std::string::npos ? std::string::npos : line.find(" (") - 6);
      EXPECT_TRUE(changed.count(std::filesystem::relative(path, work.Host("")).string())) << line << " was not written";
    }
  EXPECT_NE(ServerTree("image"), image);
}

// Signing with another key than the last publication's is refused (a row of the table
// above) unless asked for: then the new key signs.
TEST_F(Publication, SignsWithAnotherKeyOnlyOnPurpose) {
  NewKey(work, "keys/last.key");
  const verify::SecretKey next = NewKey(work, "keys/next.key");
  tools::PublishOptions o = Options("1.00");
  o.secretKey = work.Host("keys/last.key");
  ASSERT_TRUE(tools::Publish(o).ok());
  // The release is unchanged and the version is still 1.00, which would be taken with the old key.
  // The key is thus the only reason for the refusal.
  o.secretKey = work.Host("keys/next.key");
  ASSERT_FALSE(tools::Publish(o).ok());
  // A dry run names every refusal that leaves the rest to be taken, at once.
  work.Write("release/Viewer.exe", "viewer program, changed");
  tools::PublishOptions dry = o;
  dry.version = "0.99";
  dry.dryRun = true;
  const platform::Result<tools::Publication> planned = tools::Publish(dry);
  // The dry run itself succeeds although the publication would not. A caller has to look at
  // `refusals`, since ok() says only that the plan could be completed.
  ASSERT_TRUE(planned.ok()) << planned.error().Describe();
  ASSERT_EQ(planned->refusals.size(), 2u);
  EXPECT_NE(planned->refusals[0].find("is signed with the key"), std::string::npos) << planned->refusals[0];
  EXPECT_NE(planned->refusals[1].find("the version 0.99 comes before the published 1.00"), std::string::npos)
      << planned->refusals[1];
  const ProgramRun run = RunProgram(kPrograms / "updater-publish",
                                    {"--release", work.Host("release").string(), "--layout", work.Host("viewer.layout").string(),
                                     "--product", "Viewer", "--version", "0.99", "--server-root", work.Host("server").string(),
                                     "--secret-key", work.Host("keys/next.key").string(), "--dry-run"});
  // In the program the same outcome is a failure: a dry run that found refusals exits with 1, so a
  // script can test a publication before making it.
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("updater-publish: the publication would be refused: " + planned->refusals[1]), std::string::npos)
      << run.output;
  // Puts the published bytes back. 1.00 goes out a second time here, and with changed files the
  // version would be refused, whatever the key.
  work.Write("release/Viewer.exe", "viewer program");
  o.newKey = true;
  const platform::Result<tools::Publication> published = tools::Publish(o);
  ASSERT_TRUE(published.ok()) << published.error().Describe();
  const platform::Status verified = verify::Verify(next.Public(), work.Read("server/auto_update/Viewer/update.info.minisig"),
                                                   work.Read("server/auto_update/Viewer/update.info"));
  EXPECT_TRUE(verified.ok()) << verified.message();
}

// A file whose step lasts is told of while the step goes on, with its name and size.
TEST_F(Publication, TellsOfAStepThatLasts) {
  work.Write("release/viewerhlp.cab", std::string(1 << 20, 'c'));
  // The slow-step callback may run on another thread than the publication, so the list is locked
  // both where it is filled and where it is read.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::promise<void> heard;
  tools::PublishOptions o = Options();
  o.slowAfter = std::chrono::milliseconds(10);
  o.onSlowStep = [&](const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    // This wakes the read that waits below. A promise takes a single value and throws on a second
    // one, so the test also relies on the line for this file being told once.
    if (line.starts_with("viewerhlp.cab")) heard.set_value();
  };
  // The read waits, once, until the line is told.
  std::future<void> told = heard.get_future();
  bool waited = false;
  // The hook holds the copy of the file open until its line has been told, which makes the step
  // last as long as needed without a guess at a sleep. The flag lets the later reads of the same
  // file pass. If no line came, the wait would end after 60 seconds with a failure instead of
  // hanging.
  o.whileReading = [&](const std::string& name, std::int64_t) {
    if (name != "viewerhlp.cab" || waited) return;
    waited = true;
    EXPECT_EQ(told.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  };
  ASSERT_TRUE(tools::Publish(o).ok());
  const std::lock_guard<std::mutex> lock(mutex);
  // The line must give the step as well as the file's name and size. It is searched for in the
  // list, because on a slow machine other steps may pass the 10 milliseconds and be told of too.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "viewerhlp.cab (" + HumanBytes(1 << 20) + "): copying it to the server folder"),
            lines.end());
}

}  // namespace


namespace {

// The road of a rotation on the publisher's side: keys made several at once, the set
// signed key by key (each key could sit on its own machine), published only once both
// thresholds hold, and releases signed by the set's release key, with today's key
// beside it for the clients that hold only update.pub.
TEST_F(Publisher, AKeySetIsSignedKeyByKeyAndPublishedOnlyWhenDevicesWouldTakeIt) {
  ASSERT_EQ(KeyGen().status, 0);
  // The product is signed with today's key before a key set exists, so there are devices to carry
  // over: from here on, a release without that key's signature needs a decision.
  ASSERT_EQ(Publish({"--secret-key", work.Host("key.sec").string()}).status, 0);
  ProgramRun run = Tool({"keygen", "--folder", work.Host("keys").string(), "root1", "root2", "root3", "release"});
  ASSERT_EQ(run.status, 0) << run.output;
  // One line of output for each of the four keys, so none is made without being named.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 4) << run.output;
  EXPECT_EQ(std::filesystem::status(work.Host("keys/root2.key")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(Tool({"keygen", "--folder", work.Host("keys").string(), "root1"}).status, 0) << "never over a key";

  const std::string set = work.Host("set2").string(), server = work.Host("server").string();
  // The set starts from the single public key that devices hold now. That key counts as version 1
  // with a threshold of one, so the new set becomes version 2. It names three root keys, of which
  // two must sign, and one release key.
  run = Tool({"keyset", "make", "--previous", work.Host("key.pub").string(), "--threshold", "2", "--root",
              work.Host("keys/root1.pub").string(), "--root", work.Host("keys/root2.pub").string(), "--root",
              work.Host("keys/root3.pub").string(), "--release", work.Host("keys/release.pub").string(), "--folder", set});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("key set version 2 in"), std::string::npos) << run.output;
  auto sign = [&](const std::string& key) { return Tool({"keyset", "sign", "--folder", set, "--secret-key", work.Host(key).string()}); };
  // Checks the set against what a device holds now, given by --previous, and against the set's own
  // root keys. It can be called again after each signature, as a refusal leaves the set as it was.
  auto publishSet = [&] {
    return Tool({"keyset", "publish", "--folder", set, "--server-root", server, "--previous", work.Host("key.pub").string()});
  };
  struct Step {
    const char* signer;  // signs before the set is published again; null: none
    const char* says;
    int status;
  };
  // The signatures add up from step to step. Today's key meets the threshold of version 1 but is
  // no root key of the new set, so its count there stays 0 of 2. root1 and root3 then bring it to
  // 2; root2 never signs, which shows that any two of the three are enough.
  const Step steps[] = {
      {nullptr, "version 2 is signed by 0 of the root keys of the device's version 1, which asks for 1", 1},
      {"key.sec", "version 2 is signed by 0 of the root keys of its own, which asks for 2", 1},
      {"keys/root1.key", "version 2 is signed by 1 of the root keys of its own, which asks for 2", 1},
      {"keys/root3.key", "key set version 2 published in", 0},
  };
  for (const Step& step : steps) {
    if (step.signer) {
      ASSERT_EQ(sign(step.signer).status, 0) << step.signer;
    }
    run = publishSet();
    EXPECT_EQ(run.status, step.status) << run.output;
    EXPECT_NE(run.output.find(step.says), std::string::npos) << run.output;
    // The set must appear on the server in the last step and not before. Devices that fetched a
    // set short of a threshold would refuse it.
    EXPECT_EQ(work.Exists("server/auto_update/key_sets/2/update.keys"), step.status == 0) << run.output;
  }
  const platform::Result<verify::PublicKey> releaseKey = verify::ParsePublicKeyFile(work.Read("keys/release.pub"));
  ASSERT_TRUE(releaseKey.ok());
  const std::string releaseId = verify::KeyIdText(releaseKey->keyId), todayId = verify::KeyIdText(Key().keyId);

  // Releases: today's key alone is no release key of set 2; the release key alone would
  // leave today's clients without a signature they take; both, or --new-key, serve.
  work.Write("release/Viewer.exe", "viewer program, 1.01");
  run = Publish({"--version", "1.01", "--secret-key", work.Host("key.sec").string()});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("is the key " + todayId + ", which the published key set version 2 does not name as a "
                            "release key (its release keys: " + releaseId + ")"),
            std::string::npos)
      << run.output;
  run = Publish({"--version", "1.01", "--secret-key", work.Host("keys/release.key").string()});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("give --old-key with the key " + todayId), std::string::npos) << run.output;
  // The refused run must not leave a second signature behind either, or the server would hold one
  // that does not belong to its manifest.
  EXPECT_FALSE(work.Exists("server/auto_update/Viewer/update.info.release.minisig"));
  run = Publish({"--version", "1.01", "--secret-key", work.Host("keys/release.key").string(), "--old-key",
                 work.Host("key.sec").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  // During the transition one manifest has two signatures: update.info.minisig by the old key, for
  // clients that know only that one, and update.info.release.minisig by the release key. Both
  // cover the same bytes.
  EXPECT_TRUE(verify::Verify(Key(), Signature(), Manifest()).ok());
  EXPECT_TRUE(verify::Verify(*releaseKey, work.Read("server/auto_update/Viewer/update.info.release.minisig"), Manifest()).ok());
  work.Write("release/Viewer.exe", "viewer program, 1.02");
  run = Publish({"--version", "1.02", "--secret-key", work.Host("keys/release.key").string(), "--new-key"});
  ASSERT_EQ(run.status, 0) << run.output;
  // With --new-key the release key signs update.info.minisig itself, the place that was kept for
  // the old key. Clients that hold only the old key no longer find a signature they can take, so
  // the step has to be asked for.
  EXPECT_TRUE(verify::Verify(*releaseKey, Signature(), Manifest()).ok()) << "the transition ended on purpose";
}

}  // namespace
