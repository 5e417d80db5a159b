// Any bytes parse into records that keep the manifest's promises: plain file names,
// directories that are empty or end in a backslash, versions of at most 4 units,
// groups of a known kind, patches of a plain name with whole digests.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/formats/manifest.h"
#include "updater/formats/text_lines.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckFile(const CFileRecord& r) {
  Check(formats::IsPlainFileName(r.m_strName));
  Check(r.m_strDir.empty() || r.m_strDir.back() == u'\\');
  Check(r.m_strVersion.size() <= 4);
  Check(r.m_strName.find(u'\\') == std::u16string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const formats::ManifestContent m = formats::ParseManifestText(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const CFileRecord& r : m.bin) CheckFile(r);
  for (const CDepFileRecord& r : m.cfg) CheckFile(r.m_file);
  for (const CDepFileRecord& r : m.usr) CheckFile(r.m_file);
  for (const CCvrFileRecord& r : m.cvr) CheckFile(r.m_file);
  for (const CUpdateGroup& g : m.groups) Check(g.m_nKind >= formats::kindBin && g.m_nKind <= formats::kindCvr && g.m_bSelected == 1);
  if (m.serverVersion) Check(m.serverVersion->size() <= 4);
  for (const formats::FilePatch& p : m.patches) {
    Check(formats::IsPlainFileName(p.patchFile) && !p.patchFile.empty());
    Check(p.fromSha256.size() == 64 && p.sha256.size() == 64 && p.size >= 0);
  }
  return 0;
}
