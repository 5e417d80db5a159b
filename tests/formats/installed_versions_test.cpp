/*
 * Tests the reader and the writer of the list of installed file versions. Parsed text is turned
 * into one line per record and compared whole, while written output is compared byte for byte. The
 * writer merges an update list with an installed list, which Lists builds in call order because
 * that order shows in the output. The last test feeds written bytes back to the reader.
 */
#include "updater/formats/installed_versions.h"

#include <gtest/gtest.h>

#include "tests/formats/describe.h"

namespace {

// The version goes last wherever its line stood: in the first case below "<VER>0.01" opens the
// text, yet "ver [0.01]" ends the expected result.
std::string Parse(std::string_view text) {
  const formats::InstalledVersions v = formats::ParseInstalledVersions(text);
  std::string out;
  for (const CFileRecord& r : v.files) out += Describe(r) + "\n";
  if (v.writerVersion) out += "ver [" + Show(*v.writerVersion) + "]\n";
  return out;
}

struct Case {
  const char* what;
  std::string text;
  const char* expected;
};

TEST(InstalledVersions, ReaderIsLenient) {
  // The path is split after its last backslash, and path and version come out in lower case.
  // Blanks between the two are skipped, but those at the end stay in the version, so "1.20 Beta  "
  // reads as "1.20 beta  ".
  const Case cases[] = {
      {"as the writer writes it", "<VER>0.01\r\n<FILE>\\windows\\viewer.dll\t1.20\r\n<FILE>viewer.exe\t1.20\r\n",
       "\\windows\\|viewer.dll|1.20\n|viewer.exe|1.20\nver [0.01]\n"},
      {"spaces instead of the tab, any case", "<file>Viewer.EXE   1.20", "|viewer.exe|1.20\n"},
      {"the version is the rest of the line", "<FILE>a.exe 1.20 Beta  ", "|a.exe|1.20 beta  \n"},
      {"ver tag in upper case", "<VER>0.02", "ver [0.02]\n"},
      {"a longer tag is not ver", "<version>0.02", ""},
      {"a path alone keeps its entry with no version", "<file>a.exe", "|a.exe|\n"},
      {"only blanks after the path", "<file>a.exe   ", "|a.exe|\n"},
      {"leading blanks, last line without CR LF", "  <file>a.exe 1\r\n\t<file>b.exe 2", "|a.exe|1\n|b.exe|2\n"},
      {"no test for ! and no duplicate rule", "<!x>\r\n<file>a\\x 1\r\n<file>b\\x 2",
       "a\\|x|1\nb\\|x|2\n"},
      {"non-tag lines and other tags", "hello\r\n<foo>bar 1\r\n", ""},
      {"names that are not plain files are dropped", "<file>..\\.. 1\r\n<file>a/b 1\r\n<file>ok 1", "|ok|1\n"},
      {"empty file", "", ""},
      {"ver without >", "<ver", "ver []\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.what;
}

// An update list and an installed list built from short descriptions.
struct Lists {
  CUpdateList items;
  CFileList installed;

  // The list takes over the item. Items are appended, so the order of calls is the order in which
  // the writer meets them.
  void Item(const char16_t* dir, const char16_t* name, const char16_t* version, bool selected) {
    auto item = std::make_unique<CUpdateItem>();
    item->m_strDir = dir;
    item->m_strName = name;
    item->m_strVersion = version;
    item->m_bSelected = selected ? 1 : 0;
    items.AddTail(std::move(item));
  }
  void Installed(const char16_t* dir, const char16_t* name, const char16_t* version) {
    auto record = std::make_unique<CFileRecord>();
    record->m_strDir = dir;
    record->m_strName = name;
    record->m_strVersion = version;
    installed.AddTail(std::move(record));
  }
};

// The writer goes through the items first. A selected one gets its new version, an unselected one
// keeps the line of the installed record, or gets none if there is no such record. Installed
// records that no item named follow in their own order. Items match by name without the folder:
// c\twice.txt brings out a\twice.txt at 1.00, and b\twice.txt is then not written at all.
TEST(InstalledVersions, WriterOrderAndChoiceOfLines) {
  Lists l;
  l.Installed(u"", u"keep.dat", u"0.50");
  l.Installed(u"\\windows\\", u"viewer.dll", u"1.10");
  l.Installed(u"", u"viewer.exe", u"1.10");
  l.Installed(u"a\\", u"twice.txt", u"1.00");
  l.Installed(u"b\\", u"twice.txt", u"2.00");
  l.Item(u"", u"viewer.exe", u"1.20", true);     // newer, selected: new version
  l.Item(u"\\windows\\", u"viewer.dll", u"1.20", false);  // newer, not selected: old line
  l.Item(u"", u"new.cfg", u"0.01", true);        // new, selected
  l.Item(u"", u"skipped.cfg", u"0.01", false);   // new, not selected: nothing
  l.Item(u"c\\", u"twice.txt", u"3.00", false);  // first installed record only
  EXPECT_EQ(formats::FormatInstalledVersions(u"0.01", &l.items, &l.installed),
            "<VER>0.01\r\n"
            "<FILE>viewer.exe\t1.20\r\n"
            "<FILE>\\windows\\viewer.dll\t1.10\r\n"
            "<FILE>new.cfg\t0.01\r\n"
            "<FILE>a\\twice.txt\t1.00\r\n"
            "<FILE>keep.dat\t0.50\r\n");
}

TEST(InstalledVersions, WriterWithoutListsWritesTheVersionLineAndCopiesTheRest) {
  Lists l;
  l.Installed(u"", u"a.exe", u"1.00");
  // No item names a.exe, so both records are copied. A second record of the same name is left out
  // only when an item has matched that name.
  l.Installed(u"", u"a.exe", u"2.00");
  EXPECT_EQ(formats::FormatInstalledVersions(u"0.01", nullptr, nullptr), "<VER>0.01\r\n");
  EXPECT_EQ(formats::FormatInstalledVersions(u"0.01", &l.items, &l.installed),
            "<VER>0.01\r\n<FILE>a.exe\t1.00\r\n<FILE>a.exe\t2.00\r\n");
}

TEST(InstalledVersions, WhatTheWriterWritesReadsBack) {
  Lists l;
  l.Installed(u"\\windows\\", u"viewer.dll", u"1.10");
  // Each character holds one byte, here the two UTF-8 bytes of an accented e. They must pass
  // through writer and reader unchanged to give "caf\xc3\xa9" below.
  l.Installed(u"data\\", u"caf\u00c3\u00a9.cfg", u"0.01");
  l.Item(u"", u"viewer.exe", u"1.20", true);
  const std::string bytes = formats::FormatInstalledVersions(u"0.01", &l.items, &l.installed);
  EXPECT_EQ(Parse(bytes), "|viewer.exe|1.20\n\\windows\\|viewer.dll|1.10\ndata\\|caf\xc3\xa9.cfg|0.01\nver [0.01]\n");
}

}  // namespace
