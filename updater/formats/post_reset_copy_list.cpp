#include "updater/formats/post_reset_copy_list.h"

#include <unordered_set>

#include "platform/device_path.h"
#include "platform/text.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/text_lines.h"

namespace formats {

static_assert(kPostResetCopyListPath.ends_with(kPostResetCopyListName));

std::vector<StagedFile> ParsePostResetCopyList(std::string_view bytes) {
  std::vector<StagedFile> records;
  std::u16string name;
  bool haveName = false;
  ForEachLfLine(bytes, [&](std::string_view line) {
    if (line.empty()) return;
    if (!haveName) {
      name = platform::Widen(line);
      haveName = true;
      return;
    }
    haveName = false;
    if (!IsPlainFileName(name)) return;
    records.push_back({std::move(name), platform::Widen(line)});
  });
  return records;
}

std::string FormatStagedFile(const StagedFile& record) {
  return platform::Narrow(record.name) + "\n" + platform::Narrow(record.folder) + "\n";
}

std::string FormatPostResetCopyList(const std::vector<StagedFile>& records) {
  std::string out;
  for (const StagedFile& record : records) out += FormatStagedFile(record);
  return out;
}

}  // namespace formats
