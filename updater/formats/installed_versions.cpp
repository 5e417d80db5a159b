#include "updater/formats/installed_versions.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/text.h"
#include "updater/formats/text_lines.h"

namespace formats {

InstalledVersions ParseInstalledVersions(std::string_view bytes) {
  InstalledVersions result;
  std::u16string line;  // its room is used again for every line
  ForEachCrLine(bytes, [&](std::string_view raw) {
    NormaliseLineInto(raw, line);
    platform::AsciiLowerInPlace(line);
    if (line.empty() || line[0] != u'<') return true;
    const size_t close = line.find(u'>');
    const size_t g = close == std::u16string::npos ? line.size() : close;
    const std::u16string_view tag = std::u16string_view(line).substr(1, g - 1);
    const std::u16string_view rest = g < line.size() ? std::u16string_view(line).substr(g + 1) : std::u16string_view();
    if (tag == u"file") {
      // A path that nothing follows is still a record, with an empty version, so that
      // rewriting the file keeps it.
      const size_t e = FindBlank(rest, 0);
      const std::u16string_view path = rest.substr(0, e);
      auto record = std::make_unique<CFileRecord>();
      SplitPath(path, *record);
      record->m_strVersion = rest.substr(FindNonBlank(rest, e));
      if (IsPlainFileName(record->m_strName)) result.files.AddTail(std::move(record));
    } else if (tag == u"ver") {
      result.writerVersion = std::u16string(rest);
    }
    return true;
  });
  return result;
}

namespace {

void AppendFileLine(std::string& out, const std::u16string& dir, const std::u16string& name,
                    const std::u16string& version) {
  out += "<FILE>";
  out += platform::Narrow(dir);
  out += platform::Narrow(name);
  out += '\t';
  out += platform::Narrow(version);
  out += "\r\n";
}

}  // namespace

std::string FormatInstalledVersions(std::u16string_view writerVersion, const CUpdateList* updateList,
                                    const CFileList* installed,
                                    const std::unordered_set<const CUpdateItem*>* notInstalled) {
  std::string out = "<VER>" + platform::Narrow(writerVersion) + "\r\n";

  std::unordered_map<std::u16string, const CFileRecord*> firstInstalled;
  if (installed)
    for (const CFileRecord& record : *installed) firstInstalled.emplace(record.m_strName, &record);

  std::unordered_set<std::u16string> itemNames;
  if (updateList) {
    for (const CUpdateItem& item : *updateList) {
      itemNames.insert(item.m_strName);
      const auto found = firstInstalled.find(item.m_strName);
      const bool selected = item.m_bSelected && !(notInstalled && notInstalled->contains(&item));
      if (selected)
        AppendFileLine(out, item.m_strDir, item.m_strName, item.m_strVersion);
      else if (found != firstInstalled.end())
        AppendFileLine(out, found->second->m_strDir, found->second->m_strName, found->second->m_strVersion);
    }
  }
  if (installed)
    for (const CFileRecord& record : *installed)
      if (!itemNames.contains(record.m_strName))
        AppendFileLine(out, record.m_strDir, record.m_strName, record.m_strVersion);
  return out;
}

}  // namespace formats
