// The publisher's phased releases: the share a publication is offered to, from its
// options; halting and resuming a rollout, which publishes the served release again
// under a new serial and the same version; the round of the devices' draw. Runs the real
// updater-publish on temporary folders, and the option readings in process, as tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"
#include "tools/publish.h"
#include "tools/rollout.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication_stamp.h"
#include "updater/verify/keys.h"
#include "updater/verify/signature.h"

namespace {

using formats::Rollout;
using formats::RolloutStep;

// PROGRAMS_DIR is defined outside this source, and the fixture joins updater-publish to it, so the
// tests run the program found in that folder.
const std::filesystem::path kPrograms = PROGRAMS_DIR;
// A fixed clock for the option table, so the expected steps can be written as sums: an offset of
// 30m lands on kNow + 1800, one of 2d on kNow + 172800.
constexpr std::time_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// The parsed value is taken without a check, so pass only well-formed UTC times such as
// 2027-02-01T00:00:00Z.
std::int64_t At(const char* utc) { return formats::ParseUtcTime(utc).value(); }

// Shares are counted in hundredths of a percent: 12.5 is read as 1250 and 100 as 10000. Offsets
// are compared as times and not as text, which is why 10@1d followed by 50@24h is refused: both
// fall 86400 seconds after the start.
TEST(RolloutOptions, AreReadIntoTheRolloutOrRefusedSayingWhy) {
  const struct {
    const char* name;
    std::string percent, schedule, start;
    // A plain percentage gives a single step without a time (nullopt), while each step of a
    // schedule carries the start plus its offset. No options at all give no steps.
    std::vector<RolloutStep> steps;  // when read
    // A part of the expected message. Null marks a row that must be read, so this field alone
    // decides which half of the loop checks the row.
    const char* refusal;             // when refused
  } cases[] = {
      {"none", "", "", "", {}, nullptr},
      {"a percentage", "12.5", "", "", {{std::nullopt, 1250}}, nullptr},
      {"the whole fleet", "100", "", "", {{std::nullopt, 10000}}, nullptr},
      {"a schedule from the publication",
       "",
       "1@0,10@30m,50@12h,100@2d",
       "",
       {{kNow, 100}, {kNow + 1800, 1000}, {kNow + 43200, 5000}, {kNow + 172800, 10000}},
       nullptr},
      {"a schedule from a given start",
       "",
       "5@0,100@1d",
       "2027-02-01T00:00:00Z",
       {{At("2027-02-01T00:00:00Z"), 500}, {At("2027-02-02T00:00:00Z"), 10000}},
       nullptr},
      {"a share over 100", "101", "", "", {}, "percentage"},
      {"a share with a sign", "10%", "", "", {}, "percentage"},
      {"both", "10", "10@0", "", {}, "exclude each other"},
      {"a start without a schedule", "10", "", "2027-02-01T00:00:00Z", {}, "--rollout-start"},
      {"a start that is no time", "", "10@0", "tomorrow", {}, "UTC time"},
      {"a step without an offset", "", "10", "", {}, "PERCENT@OFFSET"},
      {"an offset without a unit", "", "10@5", "", {}, "PERCENT@OFFSET"},
      {"an empty step", "", "10@0,,100@1d", "", {}, "PERCENT@OFFSET"},
      {"steps out of order", "", "10@2d,50@1d", "", {}, "does not come after"},
      {"two steps at one time", "", "10@1d,50@24h", "", {}, "does not come after"},
      {"a share that shrinks", "", "50@0,10@1d", "", {}, "fewer devices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is passed in. It is the start of a schedule only when no start is given: 5@0 with
    // a start of 2027-02-01 begins on that day, whatever kNow says.
    const platform::Result<Rollout> read = tools::RolloutFromOptions(c.percent, c.schedule, c.start, kNow);
    if (c.refusal) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.kind(), platform::ErrorKind::Usage);
      EXPECT_NE(read.error().message().find(c.refusal), std::string::npos) << read.error().message();
      // A refused reading holds no rollout, so the checks below, which look into the value, must
      // not be reached.
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().Describe();
    EXPECT_EQ(read->steps, c.steps);
    EXPECT_FALSE(read->haltedAt);
  }
}

// Gives each test its own temporary folder with a release, a layout and a fresh key pair, but
// nothing published yet. Publish fills the server folder, Change halts or resumes what it serves,
// and the readers below look at the resulting files. The members are public because the table of
// refusals reaches them through a RolloutPublisher reference, which protected access would not
// allow from a derived test.
class RolloutPublisher : public ::testing::Test {
 public:
  void SetUp() override {
    work.Write("release/viewer.exe", "viewer, version 1");
    work.Write("viewer.layout", "group bin Program files\nbin viewer.exe\n");
    // The keys must exist before any publication can be signed. A failed ASSERT in SetUp keeps the
    // test's body from running, so a missing key shows up here and not as a puzzling refusal
    // later.
    ASSERT_EQ(Tool({"keygen", "--secret-key", work.Host("key.sec").string(), "--public-key", work.Host("key.pub").string()})
                  .status,
              0);
  }
  ProgramRun Tool(const std::vector<std::string>& args) { return RunProgram(kPrograms / "updater-publish", args); }
  // Signs with the fixture's key and publishes whatever release/ holds at that moment, so a test
  // rewrites viewer.exe before the call to get a new version's content.
  ProgramRun Publish(const std::string& version, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--release", work.Host("release").string(), "--layout", work.Host("viewer.layout").string(),
                                  "--product", "Viewer", "--version", version, "--server-root", work.Host("server").string(),
                                  "--secret-key", work.Host("key.sec").string()};
    // The extra options go last, so a test can also repeat one given above: with --product
    // Viewer~beta the program sees two products, and the test expects the refusal of the later
    // one.
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
  // The command comes first, then its options. No release, layout or version is passed, since a
  // halt or a resume works from what is already published.
  ProgramRun Change(const std::string& command, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{command, "--server-root", work.Host("server").string(), "--product", "Viewer",
                                  "--secret-key", work.Host("key.sec").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
  std::string Manifest() { return work.Read("server/auto_update/Viewer/update.info"); }
  Rollout ServedRollout() {
    const platform::Result<Rollout> read = formats::ReadRollout(formats::ParseManifestText(Manifest()).rollout);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. On a failed
    // reading the test is marked failed and goes on with an empty rollout.
    EXPECT_TRUE(read.ok()) << read.error().Describe();
    return read.ok() ? *read : Rollout();
  }
  // The manifest without its serial and rollout lines: what the devices install.
  std::string Release() {
    // Cuts the manifest at each CR LF and keeps the line end with its line, so two results are
    // equal only if the kept lines match byte for byte. It relies on the last line ending with CR
    // LF too.
    std::string kept;
    for (size_t at = 0; at < Manifest().size();) {
      const size_t end = Manifest().find("\r\n", at);
      const std::string line = Manifest().substr(at, end - at + 2);
      // The tag is left open on purpose: "<rollout" matches the <rollout> line as well as
      // <rollout-halted>, which a halt adds and a resume takes away.
      if (!line.starts_with("<serial>") && !line.starts_with("<rollout")) kept += line;
      at = end + 2;
    }
    return kept;
  }
  // Checks the manifest as it is now against the signature file beside it, so it fails if one was
  // written without the other. The key is used only after it has been parsed.
  bool SignatureHolds() {
    const platform::Result<verify::PublicKey> key = verify::ParsePublicKeyFile(work.Read("key.pub"));
    return key.ok() &&
           verify::Verify(*key, work.Read("server/auto_update/Viewer/update.info.minisig"), Manifest()).ok();
  }
  size_t KeptPublications() {
    // Counts the folders directly inside, one for each kept publication, and passes over plain
    // files. The folder must exist, so call this only after a first publication.
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             work.Host("server/published_versions/Viewer/update.patch.publications")))
      count += entry.is_directory() ? 1 : 0;
    return count;
  }

  // Googletest builds a new fixture for each test, so no files, keys or serials pass from one test
  // to the next.
  TempDevice work;
};

TEST_F(RolloutPublisher, AHaltAndAResumePublishTheServedReleaseAgainWithItsRollout) {
  ASSERT_EQ(Publish("1.00").status, 0);
  work.Write("release/viewer.exe", "viewer, version 2");
  const ProgramRun phased = Publish("1.10", {"--rollout-schedule", "1@0,10@1d,100@3d"});
  ASSERT_EQ(phased.status, 0) << phased.output;
  // The rollout, release, serial and count of kept publications are taken before the halt, because
  // the halt replaces the manifest they are compared with.
  const Rollout before = ServedRollout();
  ASSERT_EQ(before.steps.size(), 3u);
  const std::string release = Release();
  const std::optional<std::uint64_t> serial = formats::ManifestSerial(Manifest());
  const size_t kept = KeptPublications();

  const ProgramRun halt = Change("halt");
  ASSERT_EQ(halt.status, 0) << halt.output;
  EXPECT_NE(halt.output.find("halted the rollout of Viewer 1.10"), std::string::npos) << halt.output;
  const Rollout halted = ServedRollout();
  ASSERT_TRUE(halted.haltedAt) << Manifest();
  // The halt only adds its time. The steps stay as published, which lets the resume work out the
  // new times from them.
  EXPECT_EQ(halted.steps, before.steps);
  // The same release and files, under a serial that devices take, signed; not kept again.
  EXPECT_EQ(Release(), release);
  // An empty optional orders below every value, so a new manifest without a serial fails here too.
  EXPECT_GT(formats::ManifestSerial(Manifest()), serial);
  EXPECT_TRUE(SignatureHolds());
  EXPECT_EQ(KeptPublications(), kept);

  // A second halt must be refused: it would otherwise replace the time of the first, from which
  // the resume measures how long the rollout stood still.
  const ProgramRun again = Change("halt");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("halted already"), std::string::npos) << again.output;

  const ProgramRun resume = Change("resume");
  ASSERT_EQ(resume.status, 0) << resume.output;
  const Rollout resumed = ServedRollout();
  EXPECT_FALSE(resumed.haltedAt) << Manifest();
  ASSERT_EQ(resumed.steps.size(), 3u);
  // Moved on by as long as the halt lasted: a second or two here, never back.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(*resumed.steps[i].from, *before.steps[i].from);
    // The programs run on the real clock, so the shift is not known exactly. A minute leaves room
    // for a slow machine and still catches a shift that is far off.
    EXPECT_LE(*resumed.steps[i].from, *before.steps[i].from + 60);
    EXPECT_EQ(resumed.steps[i].share, before.steps[i].share);
  }
  EXPECT_EQ(Release(), release);
  EXPECT_TRUE(SignatureHolds());

  const ProgramRun notHalted = Change("resume");
  EXPECT_EQ(notHalted.status, 1);
  EXPECT_NE(notHalted.output.find("is not halted"), std::string::npos) << notHalted.output;
}

// Works in process with times of its own choosing, so a halt of ten days needs no waiting. The
// schedule gives 1 % from January 15, 10 % from the 16th and everyone from the 18th, each at
// midnight.
TEST_F(RolloutPublisher, AResumedScheduleGoesOnWhereItWas) {
  ASSERT_EQ(Publish("1.00", {"--rollout-schedule", "1@0,10@1d,100@3d", "--rollout-start", "2027-01-15T00:00:00Z"}).status,
            0);
  tools::PublishOptions given;
  given.serverRoot = work.Host("server");
  given.product = "Viewer";
  given.secretKey = work.Host("key.sec");
  // Halted on the second day, at 10 %, and resumed ten days later: still 10 %, and the
  // whole fleet two days after.
  const std::time_t haltedAt = At("2027-01-16T12:00:00Z");
  // This only prepares the options and takes the version from what is published, as none was
  // given. Nothing is served until Publish is called with them.
  const platform::Result<tools::PublishOptions> halt = tools::RolloutChangeOptions(given, tools::RolloutChange::Halt, haltedAt);
  ASSERT_TRUE(halt.ok()) << halt.error().Describe();
  EXPECT_EQ(halt->version, "1.00");
  EXPECT_TRUE(halt->rolloutChangeOnly);
  EXPECT_EQ(formats::ShareAt(halt->rollout, haltedAt), 1000u);
  EXPECT_EQ(halt->rollout.haltedAt, haltedAt);
  // The halt has to be published before the resume is prepared, because the resume finds the
  // halt's time in the served manifest and not in the options given.
  const platform::Result<tools::Publication> published = tools::Publish(*halt);
  ASSERT_TRUE(published.ok()) << published.error().Describe();
  const std::time_t resumedAt = haltedAt + 10 * 86400;
  const platform::Result<tools::PublishOptions> resume =
      tools::RolloutChangeOptions(given, tools::RolloutChange::Resume, resumedAt);
  ASSERT_TRUE(resume.ok()) << resume.error().Describe();
  EXPECT_FALSE(resume->rollout.haltedAt);
  EXPECT_EQ(formats::ShareAt(resume->rollout, resumedAt), 1000u);
  // The halt came at noon on the 16th, 36 hours before the last step. Moved on by ten days, that
  // step falls 36 hours after the resume, at midnight on the 28th; one second earlier the share is
  // still 10 %.
  EXPECT_EQ(formats::ShareAt(resume->rollout, resumedAt + 36 * 3600 - 1), 1000u);
  EXPECT_EQ(formats::ShareAt(resume->rollout, resumedAt + 36 * 3600), 10000u);
}

TEST_F(RolloutPublisher, TheRoundOfTheDrawCarriesOverAndGrowsOnlyWhenAsked) {
  const struct {
    const char* version;
    std::vector<std::string> options;
    // The round the manifest must carry after this publication. It grows by one with --new-draw
    // and otherwise stays, with or without a rollout: 0, 1, 1, 2.
    std::uint64_t round;
  } steps[] = {
      {"1.00", {"--rollout", "10"}, 0},
      {"1.10", {"--rollout", "10", "--new-draw"}, 1},
      {"1.20", {}, 1},
      {"1.30", {"--new-draw"}, 2},
  };
  // The steps publish into the same server folder, each building on the round left by the one
  // before, so their order matters.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.version);
    work.Write("release/viewer.exe", std::string("viewer ") + step.version);
    const ProgramRun run = Publish(step.version, step.options);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ServedRollout().drawRound, step.round) << Manifest();
  }
  // Without --rollout, the release is offered to the whole fleet at once.
  EXPECT_TRUE(ServedRollout().steps.empty()) << Manifest();
}

TEST_F(RolloutPublisher, WhatCannotBeHaltedOrResumedIsRefusedSayingWhy) {
  const struct {
    const char* name;
    // Brings the server folder into the state the row needs. An ASSERT that fails inside it leaves
    // only this function; the failure is recorded and the row is still run.
    std::function<void(RolloutPublisher&)> before;
    std::string command;
    std::vector<std::string> options;
    const char* says;
  } cases[] = {
      {"nothing published", [](RolloutPublisher&) {}, "halt", {}, "cannot read the published manifest"},
      {"a release given", [](RolloutPublisher& t) { ASSERT_EQ(t.Publish("1.00").status, 0); }, "halt",
       {"--release", "elsewhere"}, "publishes the served release again as it is"},
      {"a rollout given", [](RolloutPublisher& t) { ASSERT_EQ(t.Publish("1.00").status, 0); }, "halt",
       {"--rollout", "50"}, "keeps the rollout as it is"},
      {"no kept publication",
       [](RolloutPublisher& t) {
         ASSERT_EQ(t.Publish("1.00").status, 0);
         std::filesystem::remove_all(t.work.Host("server/published_versions"));
       },
       "halt", {}, "no publication of Viewer is kept"},
      {"the folder serves another release than the one kept",
       [](RolloutPublisher& t) {
         ASSERT_EQ(t.Publish("1.00").status, 0);
         const std::string manifest = t.Manifest();
         t.work.Write("server/auto_update/Viewer/update.info",
                      std::regex_replace(manifest, std::regex("viewer.exe 1.00"), "viewer.exe 1.01"));
       },
       "halt", {}, "does not serve the newest kept publication"},
      {"unsigned over signed", [](RolloutPublisher& t) { ASSERT_EQ(t.Publish("1.00").status, 0); }, "halt-unsigned",
       {}, "is signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a server folder, so no publication of the row before can change the
    // refusal. Removing a folder that does not exist is no error, as in the first row.
    std::filesystem::remove_all(work.Host("server"));
    c.before(*this);
    const std::string before = work.Read("server/auto_update/Viewer/update.info");
    const ProgramRun run =
        c.command == "halt-unsigned"
            ? Tool({"halt", "--server-root", work.Host("server").string(), "--product", "Viewer"})
            : Change(c.command, c.options);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    // A refusal must leave the served manifest byte for byte as the row's preparation left it.
    EXPECT_EQ(work.Read("server/auto_update/Viewer/update.info"), before);
  }
}

}  // namespace

namespace {

TEST_F(RolloutPublisher, AChannelIsAPublicationOfItsOwnBesideTheProducts) {
  ASSERT_EQ(Publish("1.00").status, 0);
  work.Write("release/viewer.exe", "viewer, beta");
  const ProgramRun beta = Publish("1.10", {"--channel", "beta", "--rollout", "50"});
  ASSERT_EQ(beta.status, 0) << beta.output;
  const std::string channel = work.Read("server/auto_update/Viewer~beta/update.info");
  // Signed for its own folder, so that it can serve no device of the default one.
  EXPECT_NE(channel.find("<product>Viewer~beta\r\n"), std::string::npos) << channel;
  EXPECT_NE(channel.find("<bin>viewer.exe 1.10\r\n"), std::string::npos) << channel;
  EXPECT_NE(Manifest().find("<bin>viewer.exe 1.00\r\n"), std::string::npos) << Manifest();
  const ProgramRun halt = Change("halt", {"--channel", "beta"});
  ASSERT_EQ(halt.status, 0) << halt.output;
  EXPECT_NE(work.Read("server/auto_update/Viewer~beta/update.info").find("<rollout-halted>"), std::string::npos);
  // The product itself was published without a rollout, so any rollout line here would mean that
  // the channel's halt had touched the default manifest.
  EXPECT_EQ(Manifest().find("<rollout"), std::string::npos) << Manifest();

  // The pairs' types are deduced, and the texts of different length decay to const char*, so all
  // three have the one type that the list needs.
  for (const auto& [options, says] :
       {std::pair{std::vector<std::string>{"--channel", "Beta"}, "is not a channel's name"},
        std::pair{std::vector<std::string>{"--channel", "a/b"}, "is not a channel's name"},
        std::pair{std::vector<std::string>{"--product", "Viewer~beta"}, "give --product NAME --channel CHANNEL"}}) {
    const ProgramRun run = Publish("1.20", options);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
  }
}

}  // namespace
