/*
 * Checks how a release's serial number and UTC time are read and written, and the two records a
 * device keeps about what it has accepted: the highest serial per folder and the earliest time it
 * believes. The serial and time parsers answer bad text with an empty optional, while the record
 * parsers return a problem text that is empty when the record is sound. Valid values are written
 * and read back, and damaged ones must give an exact answer.
 */
#include "updater/formats/publication_stamp.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "updater/formats/accepted_serials.h"

namespace {

TEST(Serial, IsAWholeNumberThatFits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> serial;
  };
  // The limit is 2^64 - 1: one more must be refused, not wrapped round to 0. Signs, spaces and a
  // 0x prefix are listed because the C library's strtoull can accept them, and a serial is digits
  // alone.
  const Case cases[] = {
      {"20240101120000", 20240101120000u},
      {"0", 0u},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+7", std::nullopt},
      {"-7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(formats::ParseSerial(c.text), c.serial) << '"' << c.text << '"';
}

TEST(Serial, IsReadFromAManifest) {
  EXPECT_EQ(formats::ManifestSerial("<ver>0.01\r\n<bin>a.exe 1.00\r\n"), std::nullopt);
  EXPECT_EQ(formats::ManifestSerial("<ver>0.01\r\n<SERIAL>20240101120000\r\n<bin>a.exe 1.00"), 20240101120000u);
  // The largest serial counts, not the first or the last: 7, 9, 8 gives 9.
  EXPECT_EQ(formats::ManifestSerial("<serial>7\r\n<serial>9\r\n<serial>8"), 9u);
  // Lines whose serial cannot be read give no value, so a manifest with only such lines has no
  // serial, rather than 0.
  EXPECT_EQ(formats::ManifestSerial("<serial>x\r\n<serial>\r\n<serial>18446744073709551616"), std::nullopt);
}

TEST(UtcTime, IsWrittenAsItIsRead) {
  constexpr std::time_t kTime = 1700000000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(formats::UtcTimestamp(kTime), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formats::UtcTimestamp(0), "1970-01-01T00:00:00Z");
  for (std::time_t time : {std::time_t{0}, kTime, std::time_t{951782400} /* 2000-02-29 */})
    EXPECT_EQ(formats::ParseUtcTime(formats::UtcTimestamp(time)), time) << formats::UtcTimestamp(time);
  // Dates that do not exist must be refused, not normalised as timegm would do: 30 February 2023
  // would otherwise become 2 March.
  for (const char* text : {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
                           "2023-02-30T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z",
                           "2023-11-00T00:00:00Z", "+023-11-14T22:13:20Z", ""})
    EXPECT_EQ(formats::ParseUtcTime(text), std::nullopt) << text;
}

TEST(AcceptedSerials, AreReadAsWritten) {
  // The map sorts its keys, which fixes the order of the expected lines. The folder with a space
  // shows that only the first space of a line separates serial from folder.
  const std::map<std::u16string, std::uint64_t> serials = {{u"app", 20240101120000u}, {u"other product", 7u}};
  const std::string bytes = formats::FormatAcceptedSerials(serials);
  EXPECT_EQ(bytes, "20240101120000 app\n7 other product\n");
  const formats::AcceptedSerials read = formats::ParseAcceptedSerials(bytes);
  EXPECT_EQ(read.problem, u"");
  EXPECT_EQ(read.serials, serials);
  // The record a device starts with, before it accepted any manifest: one empty line,
  // which no cut of a longer record can leave.
  EXPECT_EQ(formats::FormatAcceptedSerials({}), "\n");
  const formats::AcceptedSerials started = formats::ParseAcceptedSerials("\n");
  EXPECT_EQ(started.problem, u"");
  EXPECT_TRUE(started.serials.empty());
}

// Damage is never read as a shorter record: a lost line would let its folder's older
// manifests back in.
TEST(AcceptedSerials, DamageIsNamedNotGuessedAt) {
  struct Case {
    const char* bytes;
    const char* problem;
  };
  // Lines are counted from 1. A folder named twice is refused instead of choosing between 7 and 9,
  // and the empty line is accepted only when it is the whole record.
  const Case cases[] = {
      {"", "is empty"},
      {"7 app\n8 oth", "ends in the middle of a line"},
      {"7 app\napp\n", "line 2 is not \"SERIAL FOLDER\""},
      {"7 \n", "line 1 is not \"SERIAL FOLDER\""},
      {"18446744073709551616 app\n", "line 1 is not \"SERIAL FOLDER\""},
      {"7 app\n9 app\n", "line 2 names a folder a second time"},
      {"\n\n", "line 1 is not \"SERIAL FOLDER\""},
      {"\n7 app\n", "line 1 is not \"SERIAL FOLDER\""},
  };
  for (const Case& c : cases) {
    const formats::AcceptedSerials read = formats::ParseAcceptedSerials(c.bytes);
    EXPECT_EQ(platform::Narrow(read.problem), c.problem) << c.bytes;
  }
}

// The earliest time the device believes: read back as written, and any damage named.
TEST(AcceptedTime, IsReadAsWrittenAndDamageIsNamed) {
  const std::string bytes = formats::FormatAcceptedTime(1797422400);
  EXPECT_EQ(bytes, "published 2026-12-16T12:00:00Z\n");
  const formats::AcceptedTime read = formats::ParseAcceptedTime(bytes);
  EXPECT_EQ(read.problem, u"");
  EXPECT_EQ(read.publishedAt, 1797422400);
  struct Case {
    const char* bytes;
    const char* problem;
  };
  // The two-line record starts with the right word and ends in a newline, so the complaint is
  // about its time.
  const Case cases[] = {
      {"", "is not \"published TIME\" on one line"},
      {"published 2026-12-16T12:00:00Z", "is not \"published TIME\" on one line"},
      {"published 2026-12-16T12:00:00Z\npublished 2027-01-01T00:00:00Z\n", "does not hold a UTC time"},
      {"published 2026-02-30T12:00:00Z\n", "does not hold a UTC time"},
      {"1797422400\n", "is not \"published TIME\" on one line"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::Narrow(formats::ParseAcceptedTime(c.bytes).problem), c.problem) << c.bytes;
}

}  // namespace
