#include "updater/ui/files_text.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

// What a group's row and the total say: what the download brings, with the files'
// size beside it where patches make it smaller, and a size nobody said as unknown.
TEST(FilesText, SizesSayWhatTravelsAndWhatIsUnknown) {
  const struct {
    const char* what;
    SizeTally size;
    const char* group;
    const char* total;
  } cases[] = {
      {"whole files", {2100, 2100, true, false, false}, "2.1 KB", "2.1 KB"},
      {"nothing to bring", {0, 0, true, false, false}, "0 B", "0 B"},
      {"a patch", {401, 4000000, true, false, true}, "401 B (patched, files 4.0 MB)", "401 B"},
      {"no size known", {0, 0, false, true, false}, "unknown", "unknown"},
      {"some sizes known", {4000000, 4000000, true, true, false}, "4.0 MB + unknown", "4.0 MB + unknown"},
      {"a patch and a size not known", {401, 4000000, true, true, true}, "401 B + unknown (patched, files 4.0 MB)",
       "401 B + unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupSizeText(c.size), c.group) << c.what;
    EXPECT_EQ(SizeText(c.size), c.total) << c.what;
  }
}

}  // namespace
}  // namespace ui
