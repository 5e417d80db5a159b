// Phased releases on the device: the place it draws once and keeps, what a damaged or
// missing record becomes, and what a check finds in a release that is or is not offered
// to this device.
#include "updater/engine/phasing.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"
#include "tests/support/temp_device.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/fleet_place.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication_stamp.h"

namespace {

const std::u16string kAppDir = u"\\Program Files\\Updater\\";
// Lies in the folder that kAppDir names, spelled relative to the test device's root; the two
// constants must change together.
constexpr const char* kPlaceFile = "Program Files/Updater/updater.cache/fleet.place";
constexpr std::uint64_t kFirst = 0x0100000000000000;  // at 0.39 % of the fleet
constexpr std::uint64_t kLast = 0xff00000000000000;   // at 99.6 %

// Round 0 is what the tests ask for when the manifest calls for no new draw. The result is the
// whole content of the kept file, so tests can plant it and later compare it byte for byte.
std::string PlaceRecord(std::uint64_t place, std::uint64_t round = 0) { return formats::FormatFleetPlace({place, round}); }

// Only the rollout part of the parsed manifest reaches the verdict. Text without rollout lines
// gives a release that is not phased.
engine::Phasing PhasingOf(const std::string& manifest) {
  engine::Phasing phasing;
  phasing.TakeManifest(formats::ParseManifestText(manifest).rollout);
  return phasing;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The draw is not known beforehand, so the expected verdict is computed from it. A place at 7 %
// must be offered all twenty releases at 10 %, a place at 40 % none of them.
TEST(FleetPlace, IsDrawnOnceAndKeptForEveryRelease) {
  TempDevice t;
  std::u16string notes;
  // Collects every complaint across the calls; the test ends by requiring that there was none.
  auto note = [&](const std::u16string& line) { notes += line; };
  const std::optional<std::uint64_t> first = engine::PlaceInFleet(t.device(), kAppDir, 0, note);
  ASSERT_TRUE(first.has_value()) << platform::Narrow(notes);
  const std::string kept = t.Read(kPlaceFile);
  ASSERT_TRUE(formats::ParseFleetPlace(kept).ok()) << kept;
  // The same place, and the same answer, release after release: a place is no function
  // of the release.
  const bool inTenPercent = formats::InShare(*first, 1000);
  for (int release = 0; release < 20; ++release) {
    // Asks for round 0 again, as the first draw did; a higher round would call for a new place.
    EXPECT_EQ(engine::PlaceInFleet(t.device(), kAppDir, 0, note), first);
    const engine::PhasingVerdict verdict =
        PhasingOf("<rollout>10\r\n<serial>" + std::to_string(100 + release) + "\r\n").Judge(t.device(), kAppDir, Now(), false);
    EXPECT_EQ(verdict.offered, inTenPercent) << platform::Narrow(verdict.why);
  }
  EXPECT_EQ(t.Read(kPlaceFile), kept);
  EXPECT_TRUE(notes.empty()) << platform::Narrow(notes);
}

// A record counts while its round is not below the round asked for: 5 stays when 3 is asked, 2 is
// drawn anew. Damage is never a failure, it only costs the device its old place.
TEST(FleetPlace, AKeptRecordCountsOnlyWhereItIsWholeAndOfTheRound) {
  const struct {
    const char* name;
    std::function<void(TempDevice&)> leave;  // what the kept-state folder holds
    std::uint64_t round;                     // the round the manifest asks for
    bool kept;                               // the place kFirst stays
  } cases[] = {
      {"kept", [](TempDevice& t) { t.Write(kPlaceFile, PlaceRecord(kFirst)); }, 0, true},
      {"kept in a later round", [](TempDevice& t) { t.Write(kPlaceFile, PlaceRecord(kFirst, 5)); }, 3, true},
      {"an earlier round: the maker asked for a new draw",
       [](TempDevice& t) { t.Write(kPlaceFile, PlaceRecord(kFirst, 2)); }, 3, false},
      {"nothing kept", [](TempDevice&) {}, 0, false},
      {"cut short", [](TempDevice& t) { t.Write(kPlaceFile, PlaceRecord(kFirst).substr(0, 30)); }, 0, false},
      {"garbage", [](TempDevice& t) { t.Write(kPlaceFile, std::string("\x7f" "ELF\x01", 5)); }, 0, false},
      {"too large to be ours", [](TempDevice& t) { t.Write(kPlaceFile, PlaceRecord(kFirst) + std::string(4096, ' ')); },
       0, false},
      {"a folder in its place", [](TempDevice& t) { t.MakeFolder(std::string(kPlaceFile) + "/inside"); }, 0, false},
      {"a link to a record elsewhere",
       [](TempDevice& t) {
         // The target is a valid record of kFirst, so following the link would return kFirst and
         // fail the case.
         t.Write("elsewhere.place", PlaceRecord(kFirst));
         // Creating a symlink does not create its parent folders.
         t.MakeFolder("Program Files/Updater/updater.cache");
         std::filesystem::create_symlink(t.Host("elsewhere.place"), t.Host(kPlaceFile));
       },
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDevice t;
    c.leave(t);
    std::u16string notes;
    const std::optional<std::uint64_t> place =
        engine::PlaceInFleet(t.device(), kAppDir, c.round, [&](const std::u16string& line) { notes += line; });
    ASSERT_TRUE(place.has_value()) << platform::Narrow(notes);
    // Where a new draw is expected, this could fail by chance only if the draw hit the very same
    // 64-bit value.
    EXPECT_EQ(*place == kFirst, c.kept);
    // Whatever was there is replaced by the record of the place that counts, of its round.
    EXPECT_EQ(std::filesystem::is_symlink(t.Host(kPlaceFile)), false);
    const platform::Result<formats::FleetPlace> now = formats::ParseFleetPlace(t.Read(kPlaceFile));
    ASSERT_TRUE(now.ok()) << t.Read(kPlaceFile);
    EXPECT_EQ(now->place, *place);
    // Not equality, because a kept record of round 5 stays when 3 is asked. A new record below the
    // asked round would be drawn again on the next run.
    EXPECT_GE(now->round, c.round);
    // Only the link case makes this file. Its content must survive, which shows that the link was
    // replaced and not written through.
    if (std::filesystem::exists(t.Host("elsewhere.place"))) {
      EXPECT_EQ(t.Read("elsewhere.place"), PlaceRecord(kFirst));
    }
  }
}

TEST(FleetPlace, ADeviceThatCannotKeepItsPlaceWaitsForTheWholeFleet) {
  TempDevice t;
  // A file under the folder's name keeps the folder from being made, so no record can be stored.
  t.Write("Program Files/Updater/updater.cache", "a file where the kept-state folder belongs");
  std::u16string notes;
  // No place is returned rather than an unkept one, which would differ from run to run and sooner
  // or later fall inside a small share.
  EXPECT_FALSE(engine::PlaceInFleet(t.device(), kAppDir, 0, [&](const std::u16string& line) { notes += line; }));
  EXPECT_NE(notes.find(u"cannot be kept"), std::u16string::npos) << platform::Narrow(notes);
  // Even 99.99 % leaves such a device out; 100 % needs no place at all.
  for (const auto& [manifest, offered] : {std::pair{"<rollout>99.99\r\n", false}, std::pair{"<rollout>100\r\n", true}})
    EXPECT_EQ(PhasingOf(manifest).Judge(t.device(), kAppDir, Now(), false).offered, offered) << manifest;
}

TEST(Phasing, WhatIsOfferedToWhom) {
  // An hour either way keeps the running clock from crossing these times during the test.
  const std::string past = formats::UtcTimestamp(static_cast<std::time_t>(Now() - 3600));
  const std::string future = formats::UtcTimestamp(static_cast<std::time_t>(Now() + 3600));
  const struct {
    const char* name;
    std::string lines;
    std::uint64_t place;
    // A person's request overrides the share, even an unreadable one, but not a halt.
    bool personAsks;
    bool offered;
  } cases[] = {
      {"not phased", "", kLast, false, true},
      {"inside the share", "<rollout>10\r\n", kFirst, false, true},
      {"outside the share", "<rollout>10\r\n", kLast, false, false},
      {"outside, but a person asks", "<rollout>10\r\n", kLast, true, true},
      {"the whole fleet", "<rollout>100\r\n", kLast, false, true},
      {"none yet: the first step is to come", "<rollout>50 " + future + "\r\n", kFirst, false, false},
      {"a step that came", "<rollout>1 " + past + "\r\n", kFirst, false, true},
      {"halted", "<rollout>100\r\n<rollout-halted>" + past + "\r\n", kFirst, false, false},
      {"halted, and a person asks", "<rollout>100\r\n<rollout-halted>" + past + "\r\n", kFirst, true, false},
      {"a halt that cannot be read still halts", "<rollout-halted>soon\r\n", kFirst, true, false},
      {"a share that cannot be read", "<rollout>ten\r\n", kFirst, false, false},
      {"a share that cannot be read, and a person asks", "<rollout>ten\r\n", kFirst, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDevice t;
    // A planted place makes the verdict depend on the manifest lines alone: kFirst, at 0.39 %, is
    // inside even a 1 % share.
    t.Write(kPlaceFile, PlaceRecord(c.place));
    const engine::PhasingVerdict verdict = PhasingOf(c.lines).Judge(t.device(), kAppDir, Now(), c.personAsks);
    EXPECT_EQ(verdict.offered, c.offered) << platform::Narrow(verdict.why);
    // Judging leaves the kept record as it is, whatever the verdict.
    EXPECT_EQ(t.Read(kPlaceFile), PlaceRecord(c.place));
  }
}

// A check of a phased manifest: outside the share, nothing new, as for an up-to-date
// product; inside, or when the person asks, the update as ever.
class PhasedCheck : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The client's installed version equals the one served, so the check finds nothing to update
    // in the client itself and goes on to the product.
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    Serve("DI2003_vudazid_Ode_300", "update.info", "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
    // 1.20 is newer than the installed 1.10, so only the 10 % share can keep the update from being
    // found.
    Serve("Viewer", "update.info", "<ver>0.01\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<rollout>10\r\n");
    Serve("Viewer", "viewer.exe", std::string(3000, 'v'));
  }
};

TEST_F(PhasedCheck, OnlyTheDevicesInsideTheShareFindTheRelease) {
  const struct {
    const char* name;
    std::uint64_t place;
    bool personAsks;
    bool found;
  } cases[] = {
      {"inside", kFirst, false, true},
      {"outside", kLast, false, false},
      {"outside, and a person asks", kLast, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.Write(kPlaceFile, PlaceRecord(c.place));
    engine::DocumentOptions with = TestOptions();
    with.takePhasedNow = c.personAsks;
    // The person's request is part of the options, so each case needs a new document; device and
    // server stay the same.
    MakeDocument(std::move(with));
    // The counter outlives the document and would otherwise carry over from the case before.
    ui.noUpdates = 0;
    EXPECT_EQ(RunCheckWorker(*doc), c.found ? 1 : 2) << Error();
    // A check that ends in an error can return 2 as well, so the error flag has to show that
    // nothing new was really the answer.
    EXPECT_EQ(doc->m_bError, 0) << Error();
    EXPECT_EQ(ui.noUpdates, c.found ? 0 : 1);
    // A missing list and an empty one both count as nothing found.
    EXPECT_EQ(doc->m_pUpdateList && doc->m_pUpdateList->GetCount() == 1, c.found);
    const std::string log = formats::LogAsUtf8(t.Read("updater.log"));
    // Each case looks for a phrase of its own, so lines left in the log by an earlier case cannot
    // satisfy a later one.
    EXPECT_NE(log.find(c.personAsks ? "as the person asked" : c.found ? ": taken" : ": not yet"), std::string::npos)
        << log;
  }
}

}  // namespace
