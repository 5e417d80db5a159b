/*
 * Holds the writer and the reader of the unfinished-download record to one set of rules. Valid
 * records go through FormatPartialDownload and back through ParsePartialDownload and must come out
 * equal, and the written bytes are pinned as well. The damaged texts are edits of one good text
 * made by the writer, so a row fails for the edit and not for an unrelated mistake. The last test
 * turns to the writer, which must refuse what the reader could not take back.
 */
#include "updater/formats/partial_download.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::ErrorKind;

// A SHA-256 digest is 64 hex digits, and the letter matters: the upper-case row below changes
// nothing but its case.
const std::string kDigest(64, 'a');

// The held count, 24 MiB, lies strictly between zero and the 64 MiB size, so the record is valid
// until a test spoils a field.
formats::PartialDownload Record() {
  return formats::PartialDownload{"http://server/auto_update/Viewer/big.bin", 67108864, kDigest, "\"5f3a-4000000\"", 25165824};
}

TEST(PartialDownloadRecord, IsReadBackAsItWasWritten) {
  // Size and digest may be absent one at a time; a record with neither is refused further down.
  formats::PartialDownload sizeOnly = Record();
  sizeOnly.sha256.clear();
  formats::PartialDownload digestOnly = Record();
  digestOnly.size.reset();
  formats::PartialDownload dated = Record();
  dated.validator = "Wed, 01 Jan 2025 00:00:00 GMT";  // a Last-Modified, spaces and all
  for (const formats::PartialDownload& record : {Record(), sizeOnly, digestOnly, dated}) {
    const auto text = formats::FormatPartialDownload(record);
    ASSERT_TRUE(text.ok()) << text.error().Describe();
    const auto read = formats::ParsePartialDownload(*text);
    ASSERT_TRUE(read.ok()) << read.error().Describe() << "\n" << *text;
    EXPECT_EQ(*read, record) << *text;
  }
  // A round trip would still pass if writer and reader changed together, so the exact text and
  // field order are fixed here.
  EXPECT_EQ(*formats::FormatPartialDownload(Record()), "updater-partial 1\n"
                                              "url http://server/auto_update/Viewer/big.bin\n"
                                              "size 67108864\n"
                                              "sha256 " + kDigest + "\n"
                                              "validator \"5f3a-4000000\"\n"
                                              "held 25165824\n");
}

TEST(PartialDownloadRecord, ADamagedRecordIsNoRecord) {
  const std::string good = *formats::FormatPartialDownload(Record());
  // Edits a fresh copy of the good text. The searched text must occur in it, as replace throws
  // std::out_of_range when given npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    const char* name;
    std::string text;
  };
  // The held count must be above 0 and below the size, so 67108864 of 67108864 is refused. The
  // missing last LF matters because a number cut short, such as "held 2516", would still look like
  // a number.
  const Row rows[] = {
      {"empty", ""},
      {"another format", replaced("updater-partial 1", "updater-partial 2")},
      {"cut off before the last LF", good.substr(0, good.size() - 1)},
      {"cut off before the held count", good.substr(0, good.find("held"))},
      {"a field twice", good + "held 1\n"},
      {"an unknown field", good + "owner me\n"},
      {"a CR in a value", replaced("validator \"5f3a-4000000\"", "validator \"5f3a\"\r")},
      {"no URL", replaced("url http://server/auto_update/Viewer/big.bin\n", "")},
      {"no validator", replaced("validator \"5f3a-4000000\"\n", "")},
      {"neither size nor digest", replaced("size 67108864\nsha256 " + kDigest + "\n", "")},
      {"a short digest", replaced(kDigest, "abc")},
      {"an upper-case digest", replaced(kDigest, std::string(64, 'A'))},
      {"a negative held count", replaced("held 25165824", "held -5")},
      {"nothing held", replaced("held 25165824", "held 0")},
      {"the whole file held", replaced("held 25165824", "held 67108864")},
      {"a size past 64 bits", replaced("size 67108864", "size 99999999999999999999")},
      {"a size with a sign", replaced("size 67108864", "size +67108864")},
  };
  for (const Row& row : rows) {
    const auto read = formats::ParsePartialDownload(row.text);
    EXPECT_EQ(read.kind(), ErrorKind::Malformed) << row.name;
  }
}

TEST(PartialDownloadRecord, ARecordThatCouldNotBeReadBackIsNotWritten) {
  formats::PartialDownload broken = Record();
  // The LF would end the validator's line early and leave a stray empty line in the record. The
  // writer reports Invalid, where the reader reports Malformed.
  broken.validator = "\"a\"\n";
  EXPECT_EQ(formats::FormatPartialDownload(broken).kind(), ErrorKind::Invalid);
  formats::PartialDownload nothing = Record();
  nothing.size.reset();
  nothing.sha256.clear();
  EXPECT_EQ(formats::FormatPartialDownload(nothing).kind(), ErrorKind::Invalid);
}

}  // namespace
