/*
 * Writes two small text records, a kept update and a list of refused versions, and reads them
 * back. A sound record must come out byte for byte as the test spells it and parse to an equal
 * value. Bytes that are damaged must be refused by the parser as Malformed, while values that the
 * text could not carry must be refused by the formatter as Invalid. The two directions together
 * keep a written record from turning into something else when it is read.
 */
#include "updater/formats/kept_update.h"

#include <gtest/gtest.h>

#include "updater/formats/refused_versions.h"

namespace {

using formats::KeptUpdate;
using formats::ReplacedFile;

// A digest field takes exactly 64 hex digits; the damaged cases below show a short one such as
// "abc" being refused.
const std::string kDigest(64, 'a');

KeptUpdate AnUpdate() {
  KeptUpdate update;
  update.versionFile = u"\\Program Files\\My Viewer\\version.info";
  update.versionsSize = 412;
  update.versionsSha256 = kDigest;
  update.staged = true;
  // The three files cover the shapes of a file line: one with a kept name and size, one with no
  // kept name, which is written as "-" without size or digest, and one of size 0 whose path has a
  // character above ASCII.
  update.files = {ReplacedFile{u"\\Program Files\\My Viewer\\viewer.exe", u"1", 18, std::string(64, 'b')},
                  ReplacedFile{u"\\Program Files\\My Viewer\\guide\\en\\guide.hlp", std::nullopt, 0, ""},
                  ReplacedFile{u"\\windows\\caf\xe9.dll", u"3", 0, std::string(64, 'c')}};
  return update;
}

TEST(KeptUpdateRecord, IsReadAsWritten) {
  const platform::Result<std::string> text = formats::FormatKeptUpdate(AnUpdate());
  ASSERT_TRUE(text.ok()) << text.error().Describe();
  // The path comes last on each line, so the blanks in "My Viewer" need no quoting. U+00E9 is
  // written as the single byte E9, not as UTF-8.
  EXPECT_EQ(*text, "updater-kept-update 1\nversions 412 " + kDigest +
                       " \\Program Files\\My Viewer\\version.info\nstaged 1\n"
                       "file 1 18 " + std::string(64, 'b') + " \\Program Files\\My Viewer\\viewer.exe\n"
                       "file - \\Program Files\\My Viewer\\guide\\en\\guide.hlp\n"
                       "file 3 0 " + std::string(64, 'c') + " \\windows\\caf\xe9.dll\nend\n");
  const platform::Result<KeptUpdate> read = formats::ParseKeptUpdate(*text);
  ASSERT_TRUE(read.ok()) << read.error().Describe();
  EXPECT_EQ(*read, AnUpdate());
}

TEST(KeptUpdateRecord, ADamagedRecordSaysWhatIsWrong) {
  // Sound up to its last line, so a case built on it can fail only for what it appends.
  const std::string head = "updater-kept-update 1\nversions 4 " + kDigest + " \\p\\version.info\nstaged 0\n";
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty", "", "empty"},
      {"another format", "updater-server-wait 1\nend\n", "not a record"},
      {"cut short before its end", head + "file - \\p\\a.exe\n", "no end line"},
      {"cut inside a line", head + "file 1 4 " + kDigest.substr(0, 10), "cut short"},
      {"a line after the end", head + "end\nfile - \\p\\a.exe\n", "after its end"},
      {"no versions line", "updater-kept-update 1\nstaged 0\nend\n", "no installed-versions"},
      {"no staged line", "updater-kept-update 1\nversions 4 " + kDigest + " \\p\\version.info\nend\n", "staged"},
      {"a kept name that is a path", head + "file ..\\x 4 " + kDigest + " \\p\\a.exe\nend\n", "kept name"},
      {"a negative size", head + "file 1 -4 " + kDigest + " \\p\\a.exe\nend\n", "kept name"},
      {"a short digest", head + "file 1 4 abc \\p\\a.exe\nend\n", "kept name"},
      {"no path", head + "file -\nend\n", "device path"},
      {"a versions line twice", head + "versions 4 " + kDigest + " \\q\\version.info\nend\n", "unknown or repeated"},
      {"an unknown line", head + "keep everything\nend\n", "unknown or repeated"},
  };
  for (const auto& c : cases) {
    const platform::Result<KeptUpdate> read = formats::ParseKeptUpdate(c.bytes);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.kind(), platform::ErrorKind::Malformed) << c.name;
    // All the cases share one error kind, so the phrase in the message is what shows that the
    // parser stopped at the intended fault and not at another.
    EXPECT_NE(read.error().message().find(c.says), std::string::npos) << c.name << ": " << read.error().message();
  }
}

TEST(KeptUpdateRecord, OnlyWhatReadsBackIsWritten) {
  KeptUpdate lineEnd = AnUpdate();
  // Written as it stands, this line break would add an "end" line of its own to the record.
  lineEnd.files[0].target = u"\\p\\a.exe\nend";
  KeptUpdate pathName = AnUpdate();
  pathName.files[0].keptName = u"..\\version.info";
  KeptUpdate wide = AnUpdate();
  // U+4E2D does not fit the one byte that a character gets in the record.
  wide.versionFile = u"\\p\\\x4e2d.info";
  KeptUpdate noDigest = AnUpdate();
  noDigest.versionsSha256.clear();
  for (const KeptUpdate& update : {lineEnd, pathName, wide, noDigest})
    EXPECT_EQ(formats::FormatKeptUpdate(update).kind(), platform::ErrorKind::Invalid);
}

TEST(RefusedVersionsRecord, IsReadAsWrittenAndKeepsTheNewest) {
  const std::vector<formats::RefusedVersion> refused = {{u"\\program files\\my viewer\\viewer.exe", u"1.10"},
                                                        {u"\\windows\\viewer.dll", u"2 beta"}};
  const platform::Result<std::string> text = formats::FormatRefusedVersions(refused);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "updater-refused-versions 1\n1.10\t\\program files\\my viewer\\viewer.exe\n2 beta\t\\windows\\viewer.dll\n");
  EXPECT_EQ(*formats::ParseRefusedVersions(*text), refused);

  std::vector<formats::RefusedVersion> many;
  // Each version is different, so the checks on front and back can tell the entries apart: i = 3
  // gives "1.3" and i = 13 gives "1.3x".
  for (size_t i = 0; i < formats::kMostRefusedVersions + 3; ++i) many.push_back({u"\\p\\f", std::u16string(u"1.") + static_cast<char16_t>(u'0' + i % 10) + std::u16string(i / 10, u'x')});
  const platform::Result<std::vector<formats::RefusedVersion>> kept =
      formats::ParseRefusedVersions(*formats::FormatRefusedVersions(many));
  ASSERT_TRUE(kept.ok());
  // Three more than the limit were written, so many[0] to many[2] are gone.
  ASSERT_EQ(kept->size(), formats::kMostRefusedVersions);
  EXPECT_EQ(kept->front(), many[3]);  // the oldest went
  EXPECT_EQ(kept->back(), many.back());

  // In turn: no bytes, another record's header, a blank where the tab belongs, an empty version,
  // and a last line without its line end.
  for (const char* damaged : {"", "updater-kept-update 1\n", "updater-refused-versions 1\n1.10 \\p\\a\n",
                              "updater-refused-versions 1\n\t\\p\\a\n", "updater-refused-versions 1\n1.10\t\\p"})
    EXPECT_EQ(formats::ParseRefusedVersions(damaged).kind(), platform::ErrorKind::Malformed) << damaged;
  // The tab parts the version from the path, so a path holding one is refused on writing.
  EXPECT_EQ(formats::FormatRefusedVersions({{u"\\p\\a\tb", u"1"}}).kind(), platform::ErrorKind::Invalid);
}

}  // namespace
