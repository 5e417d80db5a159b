/*
 * Checks two line-based lists of staged files. The copy list pairs a name line with a folder line
 * after dropping blank lines, while the digest list has four-line records in which an empty line
 * carries meaning. Both are tested from text to records and from records to text, and the digest
 * index is then searched with other spellings of one place.
 */
#include "updater/formats/post_reset_copy_list.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "updater/formats/staged_digests.h"

namespace {

// Flattens the records to one string, a "name -> folder" line for each, so a case is a single
// comparison and a dropped record shows as a missing line.
std::string Parse(std::string_view text) {
  std::string out;
  for (const formats::StagedFile& r : formats::ParsePostResetCopyList(text))
    out += platform::Narrow(r.name) + " -> " + platform::Narrow(r.folder) + "\n";
  return out;
}

TEST(PostResetCopyList, PairsTheNonEmptyLines) {
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
  // A line ends at LF alone. With "a\r" the CR makes the name unacceptable and the record goes,
  // while a CR in the folder is kept. A refused name takes its folder line with it, so the pairing
  // stays in step: after three bad names, "ok" still gets "\w\".
  const Case cases[] = {
      {"two records", "app.exe\n\\Program Files\\App\\\nmain.db\n\\Program Files\\App\\data\\\n",
       "app.exe -> \\Program Files\\App\\\nmain.db -> \\Program Files\\App\\data\\\n"},
      {"no LF after the last line", "a\n\\x\\", "a -> \\x\\\n"},
      {"blank lines between and inside records", "\n\na\n\n\\x\\\n\n\nb\n\\y\\\n\n", "a -> \\x\\\nb -> \\y\\\n"},
      {"odd number of lines", "a\n\\x\\\nb\n", "a -> \\x\\\n"},
      {"a CR stays part of its line", "a\r\n\\x\\\r\n", ""},
      {"CR in the folder only", "a\n\\x\\\r\n", "a -> \\x\\\r\n"},
      {"names that are paths are dropped", "..\n\\x\\\nsub\\a\n\\y\\\n../a\n\\z\\\nok\n\\w\\\n", "ok -> \\w\\\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.what;
}

TEST(PostResetCopyList, FormatIsNameLfFolderLf) {
  // The folder is written as it stands, doubled backslash included; nothing is tidied on the way
  // out.
  EXPECT_EQ(formats::FormatPostResetCopyList({{u"app.exe", u"\\Program Files\\App\\"}, {u"x", u"\\a\\\\"}}),
            "app.exe\n\\Program Files\\App\\\nx\n\\a\\\\\n");
  // U+00E9 becomes the single byte E9, not the two bytes of UTF-8.
  EXPECT_EQ(formats::FormatStagedFile({u"\u00e9", u"\\"}), "\xe9\n\\\n");
}

// The client's record of its staged files: what does not read as a record is never
// taken for one, and a damaged record does not take the next one with it.
TEST(StagedDigests, ReadsOnlyWholeRecords) {
  const std::string hex(64, 'a');
  // The three lines that follow the "SIZE DIGEST" line: name, folder, and the path of the record
  // of versions.
  const std::string place = "\napp.exe\n\\App\\\n\\App\\version.info\n";
  const std::string good = "7 " + hex + place;
  struct Case {
    const char* what;
    std::string text;
    std::vector<formats::StagedDigest> records;
  };
  const formats::StagedDigest app{u"app.exe", u"\\App\\", 7, hex, u"\\App\\version.info"};
  // A "-" stands for no digest, and an empty fourth line for no record of versions. After a line
  // that cannot start a record the reader looks further, so "x -" and its three lines are passed
  // over and the good record behind them is still found.
  const Case cases[] = {
      {"a digest", good, {app}},
      {"a size alone", "7 -" + place, {{u"app.exe", u"\\App\\", 7, "", u"\\App\\version.info"}}},
      {"no record of versions", "7 " + hex + "\napp.exe\n\\App\\\n\n", {{u"app.exe", u"\\App\\", 7, hex, u""}}},
      {"no LF at the end", good.substr(0, good.size() - 1), {app}},
      {"a digest in capitals", "7 " + std::string(64, 'A') + place, {}},
      {"a short digest", "7 " + hex.substr(1) + place, {}},
      {"a negative size", "-7 " + hex + place, {}},
      {"a size with a sign", "+7 " + hex + place, {}},
      {"a size past its range", "99999999999999999999 -" + place, {}},
      {"a record cut short", "7 -\napp.exe\n\\App\\\n", {}},
      {"a stray line before a record", "junk\n" + good, {app}},
      {"a damaged record before a good one", "x -" + place + good, {app}},
  };
  for (const Case& c : cases) EXPECT_EQ(formats::ParseStagedDigests(c.text), c.records) << c.what;
  // The second record covers spaces in both names, size 0 and both optional texts empty at once.
  const std::vector<formats::StagedDigest> records = {app, {u"b c.dll", u"\\Program Files\\B C\\", 0, "", u""}};
  EXPECT_EQ(formats::ParseStagedDigests(formats::FormatStagedDigests(records)), records);
}

TEST(StagedDigests, AreFoundByNameAndFolderAsTheDeviceComparesThem) {
  // Letter case, a doubled separator and a missing last separator do not count in a search. A
  // parent folder or a shortened name must still miss.
  const formats::StagedDigestIndex index({{u"App.exe", u"\\Program Files\\App\\", 7, "", u""}});
  EXPECT_NE(index.Find(u"app.EXE", u"\\program files\\\\APP\\"), nullptr);
  EXPECT_NE(index.Find(u"app.exe", u"\\Program Files\\App"), nullptr);
  EXPECT_EQ(index.Find(u"app.exe", u"\\Program Files\\"), nullptr);
  EXPECT_EQ(index.Find(u"app.ex", u"\\Program Files\\App\\"), nullptr);
}

}  // namespace
