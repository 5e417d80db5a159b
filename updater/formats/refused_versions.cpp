#include "updater/formats/refused_versions.h"

#include "platform/text.h"

namespace formats {

namespace {

constexpr std::string_view kFirstLine = "updater-refused-versions 1";

bool IsClean(std::u16string_view text) {
  if (text.empty()) return false;
  for (const char16_t c : text)
    if (c == u'\t' || c == u'\r' || c == u'\n' || c > 0xff) return false;
  return true;
}

platform::Error Malformed(const std::string& what) {
  return platform::Error(platform::ErrorKind::Malformed, "refused versions: " + what);
}

}  // namespace

platform::Result<std::vector<RefusedVersion>> ParseRefusedVersions(std::string_view bytes) {
  std::vector<RefusedVersion> refused;
  size_t lineNumber = 0;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return Malformed("its last line is cut short");
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (++lineNumber == 1) {
      if (line != kFirstLine) return Malformed("not a record of refused versions");
      continue;
    }
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return Malformed("line " + std::to_string(lineNumber) + " has no tab");
    RefusedVersion entry{platform::Widen(line.substr(tab + 1)), platform::Widen(line.substr(0, tab))};
    if (!IsClean(entry.target) || !IsClean(entry.version))
      return Malformed("line " + std::to_string(lineNumber) + " is not a version and a path");
    refused.push_back(std::move(entry));
  }
  if (lineNumber == 0) return Malformed("it is empty");
  return refused;
}

platform::Result<std::string> FormatRefusedVersions(const std::vector<RefusedVersion>& refused) {
  std::string out(kFirstLine);
  out += '\n';
  const size_t first = refused.size() > kMostRefusedVersions ? refused.size() - kMostRefusedVersions : 0;
  for (size_t i = first; i < refused.size(); ++i) {
    const RefusedVersion& entry = refused[i];
    if (!IsClean(entry.target) || !IsClean(entry.version))
      return platform::Error(platform::ErrorKind::Invalid,
                             "refused version that cannot be written: " + platform::Narrow(entry.target));
    out += platform::Narrow(entry.version) + "\t" + platform::Narrow(entry.target) + "\n";
  }
  return out;
}

}  // namespace formats
