#include "updater/formats/post_reset_copy_list.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

std::string Parse(std::string_view text) {
  std::string out;
  for (const StagedFile& r : ParsePostResetCopyList(text))
    out += platform::Narrow(r.name) + " -> " + platform::Narrow(r.folder) + "\n";
  return out;
}

TEST(PostResetCopyList, PairsTheNonEmptyLines) {
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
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
  EXPECT_EQ(FormatPostResetCopyList({{u"app.exe", u"\\Program Files\\App\\"}, {u"x", u"\\a\\\\"}}),
            "app.exe\n\\Program Files\\App\\\nx\n\\a\\\\\n");
  EXPECT_EQ(FormatStagedFile({u"\u00e9", u"\\"}), "\xe9\n\\\n");
}

}  // namespace
