/*
 * Converts version.info between its bytes and file records. The reader collects the "file" lines
 * in order and the last "ver" value, and passes over other lines. The writer merges an update list
 * with the records installed before, matching them by file name alone, without the folder.
 */
#include "updater/formats/installed_versions.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/text.h"
#include "updater/formats/text_lines.h"

namespace formats {

InstalledVersions ParseInstalledVersions(std::string_view bytes) {
  InstalledVersions result;
  // Read in place: each line's fields are widened, lower-cased, as the records keep them.
  ForEachCrLine(bytes, [&](std::string_view raw) {
    const std::string_view line = NormalisedLine(raw);
    if (line.empty() || line[0] != '<') return true;
    const size_t close = line.find('>');
    // Without a ">" the whole line after "<" is the tag and its value is empty, so "<ver" still
    // sets an empty writer version.
    const size_t g = close == std::string_view::npos ? line.size() : close;
    const std::string_view tag = line.substr(1, g - 1);
    const std::string_view rest = g < line.size() ? line.substr(g + 1) : std::string_view();
    if (platform::EqualsIgnoringAsciiCase(tag, "file")) {
      // A path that nothing follows is still a record, with an empty version, so that
      // rewriting the file keeps it.
      const size_t e = FindBlank(rest, 0);
      const std::string_view path = rest.substr(0, e);
      const size_t slash = path.rfind('\\');
      const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      if (!IsPlainFileName(name)) return true;
      auto record = std::make_unique<CFileRecord>();
      // The folder keeps its last backslash: "\Apps\Viewer.exe" gives "\apps\" and "viewer.exe".
      // AppendFileLine relies on this, as it joins the two with nothing between.
      record->m_strDir = WidenLowered(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
      record->m_strName = WidenLowered(name);
      record->m_strVersion = WidenLowered(rest.substr(FindNonBlank(rest, e)));
      result.files.AddTail(std::move(record));
    } else if (platform::EqualsIgnoringAsciiCase(tag, "ver")) {
      result.writerVersion = WidenLowered(rest);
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

// With a, b and c installed in version 1 and an update list of a and b in version 2, only a
// selected, the lines are a 2, b 1, c 1.
std::string FormatInstalledVersions(std::u16string_view writerVersion, const CUpdateList* updateList,
                                    const CFileList* installed,
                                    const std::unordered_set<const CUpdateItem*>* notInstalled) {
  std::string out = "<VER>" + platform::Narrow(writerVersion) + "\r\n";

  // The map points into `installed` and copies no record, so that list must outlive it unchanged.
  std::unordered_map<std::u16string, const CFileRecord*> firstInstalled;
  if (installed)
    for (const CFileRecord& record : *installed) firstInstalled.emplace(record.m_strName, &record);

  std::unordered_set<std::u16string> itemNames;
  if (updateList) {
    for (const CUpdateItem& item : *updateList) {
      // Names of unselected items go in as well; otherwise the last loop would write their old
      // lines a second time.
      itemNames.insert(item.m_strName);
      const auto found = firstInstalled.find(item.m_strName);
      // A selected item that was not installed falls back to its old line, and gets no line at all
      // if it had none.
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
