// Any bytes parse into installed entries, and what the writer makes of them reads
// back to the same entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/formats/installed_versions.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const formats::InstalledVersions first = formats::ParseInstalledVersions(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string written = formats::FormatInstalledVersions(u"0.01", nullptr, &first.files);
  const formats::InstalledVersions second = formats::ParseInstalledVersions(written);
  Check(second.writerVersion == u"0.01");
  Check(first.files.GetCount() == second.files.GetCount());
  for (size_t i = 0; i < first.files.GetCount(); ++i) {
    const CFileRecord& a = first.files.GetAt(i);
    const CFileRecord& b = second.files.GetAt(i);
    Check(a.m_strDir == b.m_strDir && a.m_strName == b.m_strName && a.m_strVersion == b.m_strVersion);
  }
  return 0;
}
