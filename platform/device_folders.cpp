#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/device.h"
#include "platform/device_path.h"
#include "platform/device_place.h"
#include "platform/file_io.h"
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
  const Result<Place> place = Reach(DevicePathParent(pattern));
  if (!place.ok()) return place.error();
  const fs::path folder = place->Host();
  Result<int> opened = OpenBeneath(*place, O_RDONLY | O_DIRECTORY);
  if (!opened.ok())
    return Status::Fail(ErrorKind::NotFound, "cannot list " + folder.string() + ": " + opened.error().message());
  DIR* dir = ::fdopendir(*opened);
  if (dir == nullptr) {
    const int err = errno;
    ::close(*opened);
    return Status::Fail(ErrorKind::Io, "cannot list " + folder.string() + ": " + std::strerror(err));
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !MatchesWildcard(name, wildcard)) continue;
    struct stat st {};
    const bool isFolder = ::fstatat(::dirfd(dir), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.push_back({Widen(name), isFolder});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Status::Fail(ErrorKind::Io, "cannot list " + folder.string() + ": " + std::strerror(err));
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

Status MakeFolderIn(const auto& place, FolderNames& names) {
  const fs::path host = place.Host();
  if (!place.folder.valid())
    return Status::Fail(ErrorKind::NotFound, "cannot create the folder " + host.string() + ": " +
                                                 std::strerror(place.missing));
  const int folder = place.folder.get();
  const FolderNames::Stamp before = FolderNames::StampOf(folder);
  const int rc = file_io::MakeFolderAt(folder, place.leaf);
  const int err = errno;
  names.Changed(folder, before, rc == 0 ? place.leaf : std::string());
  // A folder made is reached only once its parent's entry for it is on the disk.
  if (rc == 0) return file_io::SyncFolder(folder, place.hostFolder);
  return Status::Fail(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                      "cannot create the folder " + host.string() + ": " + std::strerror(err));
}

}  // namespace

Status Device::CreateFolder(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return place.error();
  if (IsFolder(path)) return Status::Ok();
  if (place->leaf.empty()) return Status::Ok();  // the root
  return MakeFolderIn(*place, *names_);
}

Status Device::CreateFolders(std::u16string_view path) const {
  // One walk that makes what is missing on its way: each folder is made in the one
  // before it, held open, so the cost grows with the path's length and no more.
  const Result<Place> place = Reach(path, true);
  if (!place.ok()) return place.error();
  if (place->leaf.empty()) return Status::Ok();
  // A folder that is there already (the common case: one per file installed) is opened
  // from the place just reached, as IsFolder would open it after reaching it again.
  if (const Result<int> opened = OpenBeneath(*place, O_PATH | O_DIRECTORY); opened.ok()) {
    ::close(*opened);
    return Status::Ok();
  }
  return MakeFolderIn(*place, *names_);
}

}  // namespace platform
