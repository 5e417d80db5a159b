// Any bytes parse into staged records whose names stay inside the temporary folder,
// and the list written from them reads back to the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/formats/post_reset_copy_list.h"
#include "updater/formats/text_lines.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<formats::StagedFile> records =
      formats::ParsePostResetCopyList(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const formats::StagedFile& r : records) {
    Check(formats::IsPlainFileName(r.name) && !r.name.empty());
    Check(r.name.find(u'\\') == std::u16string::npos);
  }
  Check(formats::ParsePostResetCopyList(formats::FormatPostResetCopyList(records)) == records);
  return 0;
}
