#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/device.h"
#include "platform/device_path.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

bool MatchesWildcard(std::string_view name, std::string_view pattern) {
  if (pattern == "*.*") pattern = "*";  // the device's way: every name, with or without a dot
  // Iterative matching with one backtrack point for the last `*`.
  size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++n, ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<std::vector<FolderEntry>> Device::ListFolder(std::u16string_view pattern) const {
  const std::string wildcard = Narrow(DevicePathLeaf(pattern));
  const Result<fs::path> resolved = ContainedHostPath(DevicePathParent(pattern));
  if (!resolved.ok()) return resolved.status();
  const fs::path& folder = *resolved;
  std::error_code ec;
  std::vector<FolderEntry> entries;
  fs::directory_iterator it(folder, ec);
  if (ec) return Status::Fail(ErrorKind::NotFound, "cannot list " + folder.string() + ": " + ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Status::Fail(ErrorKind::Io, "cannot list " + folder.string() + ": " + ec.message());
    const std::string name = it->path().filename().string();
    if (!MatchesWildcard(name, wildcard)) continue;
    std::error_code typeError;
    entries.push_back({Widen(name), it->is_directory(typeError)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Status Device::CreateFolder(std::u16string_view path) const {
  const Result<fs::path> resolved = ContainedHostPath(path);
  if (!resolved.ok()) return resolved.status();
  const fs::path& host = *resolved;
  const FolderNames::Stamp before = FolderNames::StampOf(host.parent_path());
  const int rc = ::mkdir(host.c_str(), 0755);
  const int err = errno;
  names_->Changed(host.parent_path(), before, rc == 0 ? host.filename().string() : std::string());
  if (rc == 0) return Status::Ok();
  std::error_code ec;
  if (err == EEXIST && fs::is_directory(host, ec)) return Status::Ok();
  return Status::Fail(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                      "cannot create the folder " + host.string() + ": " + std::strerror(err));
}

Status Device::CreateFolders(std::u16string_view path) const {
  std::u16string prefix;
  for (const std::string& part : DevicePathComponents(path)) {
    prefix += u'\\';
    prefix += Widen(part);
    Status status = CreateFolder(prefix);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace platform
