// The share of the fleet a phased release is offered to: its manifest lines read and
// written, the share at a time of its schedule, and which places a share holds.
#include "updater/formats/rollout.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/text.h"
#include "updater/formats/fleet_place.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication_stamp.h"

namespace {

using formats::kWholeFleet;
using formats::Rollout;
using formats::RolloutStep;

// value() throws when the text is not a valid time, so a mistyped date in a test fails that test
// instead of passing as some other time.
std::int64_t At(const char* utc) { return formats::ParseUtcTime(utc).value(); }

// Sets the steps alone; the halt and the draw round keep their defaults.
Rollout Steps(std::vector<RolloutStep> steps) {
  Rollout rollout;
  rollout.steps = std::move(steps);
  return rollout;
}

// Places as the devices of a fleet draw them: random, from a fixed seed so that a figure
// is the same at every run.
std::vector<std::uint64_t> SimulatedPlaces(size_t count) {
  std::vector<std::uint64_t> places(count);
  // The bytes after the five letters are zero, so the whole seed is fixed. Changing it changes the
  // draw, and with it the counts the share test compares.
  unsigned char seed[randombytes_SEEDBYTES] = {'f', 'l', 'e', 'e', 't'};
  randombytes_buf_deterministic(places.data(), places.size() * sizeof(std::uint64_t), seed);
  return places;
}

TEST(FleetShare, AShareTakesItsFractionOfTheFleet) {
  // Shares are in hundredths of a percent, so 1250 is 12.5 %. With 100,000 places, the count
  // divided by 1000 is a percentage too: 12,500 places inside give 12.5, to compare with 1250 /
  // 100.
  const std::vector<std::uint64_t> places = SimulatedPlaces(100'000);
  // Within 0.2 of a percentage point (4 standard deviations of the draw at 50 %); the
  // places spread evenly over the range take the share exactly.
  for (const std::uint32_t share : {1u, 100u, 1000u, 1250u, 5000u, 9999u}) {
    SCOPED_TRACE(formats::PercentText(share));
    size_t in = 0;
    for (const std::uint64_t place : places) in += formats::InShare(place, share) ? 1 : 0;
    EXPECT_NEAR(static_cast<double>(in) / 1000.0, share / 100.0, 0.2);
    size_t even = 0;
    // The places lie one hundred-thousandth of the range apart, and i stays below 100,000, so the
    // product cannot overflow. A share of 1250 should hold 1250 * 10 = 12,500 of them; the
    // tolerance of 1 leaves room for rounding at the share's edge.
    for (std::uint64_t i = 0; i < 100'000; ++i) even += formats::InShare(i * (UINT64_MAX / 100'000), share) ? 1 : 0;
    EXPECT_NEAR(static_cast<double>(even), share * 10.0, 1.0);
  }
}

// A device offered a release at 1 % must still be offered it at 2 %, or it would lose the offer
// while the rollout widens. Comparing neighbouring steps is enough, since being inside carries on
// from one step to the next.
TEST(FleetShare, TheSameDevicesAreFirstAsTheShareGrows) {
  const std::vector<std::uint64_t> places = SimulatedPlaces(10'000);
  const std::uint32_t steps[] = {0, 100, 200, 500, 1000, 2000, 5000, kWholeFleet};
  for (const std::uint64_t place : places)
    for (size_t i = 1; i < std::size(steps); ++i)
      ASSERT_TRUE(!formats::InShare(place, steps[i - 1]) || formats::InShare(place, steps[i]))
          << place << " is in " << steps[i - 1] << " but not in " << steps[i];
  // The two ends of the range are where a comparison goes wrong by one: place 0 must stay out of
  // an empty share, and the largest place must be in the whole fleet.
  for (const std::uint64_t edge : {std::uint64_t{0}, UINT64_MAX}) {
    EXPECT_FALSE(formats::InShare(edge, 0)) << edge;
    EXPECT_TRUE(formats::InShare(edge, kWholeFleet)) << edge;
  }
}

TEST(FleetShare, AScheduleOffersTheStepWhoseTimeCameLast) {
  // The step in force is the last one whose time is not after now. On 11 January at 13:00 the
  // steps of the 10th and the 11th have come, so the share is 200; at exactly midnight on the 12th
  // it is already 500.
  const Rollout schedule = Steps({{At("2027-01-10T00:00:00Z"), 100},
                                  {At("2027-01-11T00:00:00Z"), 200},
                                  {At("2027-01-12T00:00:00Z"), 500},
                                  {At("2027-01-15T00:00:00Z"), kWholeFleet}});
  // Having no steps means the whole fleet, unlike a schedule that has not started yet, which
  // offers the release to nobody.
  const Rollout none;
  const Rollout fromTheStart = Steps({{std::nullopt, 1000}, {At("2027-01-12T00:00:00Z"), 5000}});
  // The cases hold references, so the schedules must be named variables that outlive the array.
  const struct {
    const char* name;
    const Rollout& rollout;
    std::int64_t now;
    std::uint32_t share;
  } cases[] = {
      {"before the start", schedule, At("2027-01-09T23:59:59Z"), 0},
      {"at the start", schedule, At("2027-01-10T00:00:00Z"), 100},
      {"between steps", schedule, At("2027-01-11T13:00:00Z"), 200},
      {"at a step", schedule, At("2027-01-12T00:00:00Z"), 500},
      {"past the end", schedule, At("2030-06-01T00:00:00Z"), kWholeFleet},
      {"a clock earlier than the start (1970)", schedule, 0, 0},
      {"a clock before the epoch", schedule, -86400, 0},
      {"a share without a time holds before the first step", fromTheStart, 0, 1000},
      {"and gives way at it", fromTheStart, At("2027-01-12T00:00:00Z"), 5000},
      {"no steps: the whole fleet", none, 0, kWholeFleet},
  };
  for (const auto& c : cases) EXPECT_EQ(formats::ShareAt(c.rollout, c.now), c.share) << c.name;
}

TEST(RolloutLines, AreReadAsTheManifestWritesThem) {
  formats::ManifestDraft draft;
  draft.clientVersion = "0.01";
  draft.serial = 7;
  draft.product = "Viewer";
  // Covers the ways a share is written: 1 becomes 0.01, 1250 becomes 12.5 without a trailing zero,
  // and 10000 becomes 100 without a point. The first step has no time, so its line holds the share
  // alone.
  draft.rollout = Rollout{{{std::nullopt, 1}, {At("2027-01-10T00:00:00Z"), 1250}, {At("2027-01-12T06:30:00Z"), 10000}},
                          At("2027-01-11T00:00:00Z"),
                          3};
  const std::string text = formats::FormatManifestText(draft);
  EXPECT_NE(text.find("<rollout>0.01\r\n<rollout>12.5 2027-01-10T00:00:00Z\r\n<rollout>100 2027-01-12T06:30:00Z\r\n"
                      "<rollout-halted>2027-01-11T00:00:00Z\r\n<rollout-draw>3\r\n"),
            std::string::npos)
      << text;
  const formats::ManifestContent content = formats::ParseManifestText(text);
  // Reading takes two stages: ParseManifestText gathers the rollout lines, and ReadRollout then
  // makes sense of them and reports what is wrong.
  const platform::Result<Rollout> read = formats::ReadRollout(content.rollout);
  ASSERT_TRUE(read.ok()) << read.error().Describe();
  EXPECT_EQ(*read, draft.rollout);
  // Lines in any order and case of their tags, steps out of the order of their times.
  const formats::ManifestContent shuffled = formats::ParseManifestText(
      "<ROLLOUT>50 2027-01-12T00:00:00Z\r\n<bin>a.exe 1.00\r\n<Rollout>5 2027-01-10T00:00:00Z\r\n");
  // The steps come back sorted by time, so the 5 % of the 10th precedes the 50 % of the 12th
  // although its line comes later. The file line between them must still be read as a file.
  const platform::Result<Rollout> sorted = formats::ReadRollout(shuffled.rollout);
  ASSERT_TRUE(sorted.ok()) << sorted.error().Describe();
  EXPECT_EQ(sorted->steps, (std::vector<RolloutStep>{{At("2027-01-10T00:00:00Z"), 500}, {At("2027-01-12T00:00:00Z"), 5000}}));
  EXPECT_EQ(shuffled.bin.GetCount(), 1);
}

TEST(RolloutLines, ADamagedLineSaysWhatIsWrong) {
  // Each text to look for is only a fragment of the message. 100.01 would be 10001 hundredths,
  // over the whole fleet, and 12.125 would be 1212.5, which no whole number of hundredths can
  // hold. Two steps at one time are refused, since nothing would say which share holds.
  const struct {
    const char* name;
    std::string manifest;
    const char* says;
  } cases[] = {
      {"no share", "<rollout>\r\n", "not PERCENT"},
      {"a word too many", "<rollout>10 2027-01-10T00:00:00Z later\r\n", "not PERCENT"},
      {"over 100", "<rollout>100.01\r\n", "percentage"},
      {"a sign", "<rollout>-5\r\n", "percentage"},
      {"three decimals", "<rollout>12.125\r\n", "percentage"},
      {"a point without decimals", "<rollout>12.\r\n", "percentage"},
      {"a percent sign", "<rollout>10%\r\n", "percentage"},
      {"a time in seconds", "<rollout>10 1794268800\r\n", "YYYY"},
      {"a time in lower case", "<rollout>10 2027-01-10t00:00:00z\r\n", "YYYY"},
      {"two shares at one time", "<rollout>10 2027-01-10T00:00:00Z\r\n<rollout>20 2027-01-10T00:00:00Z\r\n",
       "a second step"},
      {"two shares without a time", "<rollout>10\r\n<rollout>20\r\n", "a second share"},
      {"a halt without a time", "<rollout-halted>\r\n", "YYYY"},
      {"two halts", "<rollout-halted>2027-01-10T00:00:00Z\r\n<rollout-halted>2027-01-11T00:00:00Z\r\n", "a second halt"},
      {"a round that is no number", "<rollout-draw>two\r\n", "whole number"},
      {"two rounds", "<rollout-draw>1\r\n<rollout-draw>2\r\n", "a second round"},
  };
  // A damaged rollout line does not stop the manifest from being parsed; the error comes from
  // ReadRollout, with kind Malformed.
  for (const auto& c : cases) {
    const platform::Result<Rollout> read = formats::ReadRollout(formats::ParseManifestText(c.manifest).rollout);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.kind(), platform::ErrorKind::Malformed) << c.name;
    EXPECT_NE(read.error().message().find(c.says), std::string::npos) << c.name << ": " << read.error().message();
  }
}

// The writer refuses with Invalid what the reader could not give back unchanged. Steps of the 12th
// and then the 10th would return sorted, and so differ from what was written; 10001 would be
// written as 100.01, which the reader rejects. INT64_MAX seconds lies far beyond any four-digit
// year.
TEST(RolloutLines, OnlyWhatReadsBackIsWritten) {
  const struct {
    const char* name;
    Rollout rollout;
  } cases[] = {
      {"a share over the fleet", Steps({{std::nullopt, kWholeFleet + 1}})},
      {"steps out of order", Steps({{At("2027-01-12T00:00:00Z"), 10}, {At("2027-01-10T00:00:00Z"), 20}})},
      {"a step without a time after one with", Steps({{At("2027-01-12T00:00:00Z"), 10}, {std::nullopt, 20}})},
      {"a time out of reach", Steps({{INT64_MAX, 10}})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formats::FormatRolloutLines(c.rollout).kind(), platform::ErrorKind::Invalid) << c.name;
}

TEST(FleetPlaceRecord, IsReadAsWrittenAndADamagedOneIsNamed) {
  // The place {0, 0} needs its leading zeros written, because the reader insists on 16 hex digits.
  // The largest values show that place and round both use the full 64 bits.
  for (const formats::FleetPlace place : {formats::FleetPlace{0, 0}, formats::FleetPlace{0x9f3a64c2d0e1b857, 4},
                                          formats::FleetPlace{UINT64_MAX, UINT64_MAX}}) {
    const platform::Result<formats::FleetPlace> read = formats::ParseFleetPlace(formats::FormatFleetPlace(place));
    ASSERT_TRUE(read.ok()) << read.error().Describe();
    EXPECT_EQ(*read, place);
  }
  EXPECT_EQ(formats::FormatFleetPlace({0x9f3a64c2d0e1b857, 4}), "updater-fleet-place 1\nplace 9f3a64c2d0e1b857\nround 4\n");
  // A record that is cut off or of another version is refused as a whole, while a missing or badly
  // written field is named. Lower-case hex is the only form accepted, so a place has one spelling.
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty", "", "kept place"},
      {"cut short", "updater-fleet-place 1\nplace 9f3a64c2d0e1b857\nround", "kept place"},
      {"no place", "updater-fleet-place 1\nround 0\n", "no place"},
      {"no round", "updater-fleet-place 1\nplace 9f3a64c2d0e1b857\n", "no round"},
      {"a short place", "updater-fleet-place 1\nplace 9f3a64\nround 0\n", "16 hex digits"},
      {"upper-case hex", "updater-fleet-place 1\nplace 9F3A64C2D0E1B857\nround 0\n", "16 hex digits"},
      {"a round that is no number", "updater-fleet-place 1\nplace 9f3a64c2d0e1b857\nround -1\n", "whole number"},
      {"a later version", "updater-fleet-place 2\nplace 9f3a64c2d0e1b857\nround 0\n", "kept place"},
  };
  for (const auto& c : cases) {
    const platform::Result<formats::FleetPlace> read = formats::ParseFleetPlace(c.bytes);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.kind(), platform::ErrorKind::Malformed) << c.name;
    EXPECT_NE(read.error().message().find(c.says), std::string::npos) << c.name << ": " << read.error().message();
  }
}

}  // namespace
