#include "platform/device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/device_path.h"
#include "platform/device_place.h"
#include "platform/folder_hold.h"
#include "platform/open_beneath.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

using file_io::FileDescriptor;

namespace {

// The path below a folder's path (both relative to the root, "" for the root).
std::string Below(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The part of an absolute, normal path below `root`, if it lies there.
std::optional<std::string> PartBelow(const fs::path& path, const fs::path& root) {
  auto it = path.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string below;
  for (; it != path.end(); ++it)
    if (!it->empty()) below = Below(below, it->string());
  return below;
}

// A path past what the file system takes would fail somewhere in the middle of an
// operation; it is refused before anything is done. The message shows its start only.
Status FitsTheFileSystem(const std::vector<std::string>& parts, std::u16string_view path) {
  size_t length = 0;
  for (const std::string& part : parts) {
    length += part.size() + 1;
    if (part.size() > NAME_MAX)
      return Status::Fail(ErrorKind::Invalid, "the name " + part.substr(0, 40) + "... in a device path is longer than " +
                                                  std::to_string(NAME_MAX) + " bytes");
  }
  if (length >= PATH_MAX)
    return Status::Fail(ErrorKind::Invalid, "the device path " + Narrow(path.substr(0, 60)) + "... is longer than " +
                                                std::to_string(PATH_MAX - 1) + " bytes");
  return Status::Ok();
}

Error LeadsOut(const fs::path& host, const fs::path& root) {
  return Status::Fail(ErrorKind::OutsideDevice,
                      host.string() + " leads through a link out of the device root " + root.string());
}

Error LeadsNowhere(const fs::path& host) {
  return Status::Fail(ErrorKind::OutsideDevice, host.string() + " leads through a link that points nowhere");
}

// Opens the folders `given` (the path's folder names, `parts[0..folders)`) as the last walk
// of that spelling found them on disk, when that walk followed no link: the descriptor and
// the names on disk, or -1. The walk takes a name of the exact spelling first, else the
// entry of another case that it found before, so its choice holds while no entry of a
// changed name's own spelling has appeared and the names chosen are still folders, not
// links; anything else forgets the spelling and the caller walks again.
int OpenAsSpelledBefore(FolderNames& names, int root, const std::vector<std::string>& parts, size_t folders,
                        const std::string& given, std::string& onDisk) {
  const std::optional<std::string> remembered = names.SpellingOf(given);
  if (!remembered) return -1;
  FileDescriptor folder(OpenBeneathWithoutLinks(root, *remembered, O_PATH | O_DIRECTORY));
  std::string above;
  size_t start = 0;
  for (size_t i = 0; i < folders && folder.valid(); ++i) {
    const size_t end = std::min(remembered->find('/', start), remembered->size());
    const std::string chosen = remembered->substr(start, end - start);
    start = end + 1;
    if (chosen != parts[i]) {
      struct stat st {};
      const std::string exact = Below(above, parts[i]);
      if (::fstatat(root, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) folder.Reset(-1);
    }
    above = Below(above, chosen);
  }
  if (!folder.valid() || above != *remembered) {
    names.ForgetSpelling(given);
    return -1;
  }
  onDisk = *remembered;
  return folder.Take();
}

}  // namespace

std::string DescribeByteCount(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes > 0 && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes > 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes > 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Device::RootHandle::~RootHandle() {
  if (fd >= 0) ::close(fd);
}

Device::Device(fs::path hostRoot, fs::path ownExecutable)
    : root_(std::move(hostRoot)), ownExecutable_(std::move(ownExecutable)),
      rootHandle_(std::make_shared<RootHandle>()) {
  if (ownExecutable_.empty()) ownExecutable_ = "/proc/self/exe";
  // Absolute first: a root that does not exist yet would stay relative, and no resolved
  // path would ever lie under it.
  std::error_code ec;
  absoluteRoot_ = fs::absolute(root_, ec).lexically_normal();
  canonicalRoot_ = fs::weakly_canonical(absoluteRoot_, ec);
  if (ec) canonicalRoot_ = absoluteRoot_;
}

Result<Device> Device::Open(const std::string& hostRoot) {
  if (hostRoot.empty())
    return Status::Fail(ErrorKind::Invalid,
                        "no device root: set UPDATER_DEVICE_ROOT or pass --device-root DIR");
  std::error_code ec;
  if (!fs::is_directory(hostRoot, ec))
    return Status::Fail(ErrorKind::NotFound, "the device root " + hostRoot +
                                                 " (UPDATER_DEVICE_ROOT) is not an existing folder");
  fs::path root = fs::absolute(hostRoot, ec);
  return Device(root.lexically_normal());
}

Result<int> Device::RootDescriptor() const {
  std::lock_guard lock(rootHandle_->mutex);
  if (rootHandle_->fd < 0) {
    // Opened when first needed: a root may be made after its device (a publisher's image).
    rootHandle_->fd = ::open(absoluteRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootHandle_->fd < 0) return file_io::Failure("cannot open the device root", root_, errno);
  }
  return rootHandle_->fd;
}

fs::path Device::HostPath(std::u16string_view devicePath) const {
  fs::path host = root_;
  const Result<int> root = RootDescriptor();
  FileDescriptor folder(root.ok() ? ::openat(*root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
  for (const std::string& part : DevicePathComponents(devicePath)) {
    const std::string name = folder.valid() ? names_->Resolve(folder.get(), part) : part;
    host /= name;
    if (folder.valid()) folder.Reset(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return host;
}

Result<std::string> Device::LinkTarget(int folder, const std::string& name, const std::string& spelled,
                                       const struct stat* known) const {
  struct stat st {};
  if (known != nullptr) {
    st = *known;
  } else if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::string();
  }
  if (!S_ISLNK(st.st_mode)) return std::string();
  char text[PATH_MAX];
  const ssize_t n = ::readlinkat(folder, name.c_str(), text, sizeof text);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return spelled;
  const fs::path target = fs::path(std::string(text, static_cast<size_t>(n)));
  // A relative link is followed by the kernel, which keeps it beneath the root.
  if (!target.is_absolute()) return spelled;
  // An absolute one names a host path: one inside the device is followed as the path
  // below the root it names.
  const fs::path normal = target.lexically_normal();
  for (const fs::path& root : {absoluteRoot_, canonicalRoot_})
    if (std::optional<std::string> below = PartBelow(normal, root)) return below->empty() ? "." : *below;
  return LeadsOut(root_ / spelled, canonicalRoot_);
}

Result<Device::Place> Device::Reach(std::u16string_view path, bool makeFolders) const {
  const std::vector<std::string> parts = DevicePathComponents(path);
  if (Status fits = FitsTheFileSystem(parts, path); !fits.ok()) return fits.error();
  const Result<int> root = RootDescriptor();
  if (!root.ok()) return root.error();
  auto hostOf = [&](const std::string& below) { return below.empty() ? root_ : root_ / below; };

  // The walk chooses names (letter case, where an absolute link inside the device
  // leads), one component at a time from the folder before, so its cost grows with the
  // path's length and no more. It follows no link but through openat2 beneath the
  // root, so the folders it makes lie inside; the folder every operation then works in
  // is opened by the kernel from the root in one step, whatever changed meanwhile.
  std::string prefix;
  int missing = 0;
  const size_t folders = parts.empty() ? 0 : parts.size() - 1;
  // Most paths name folders that exist as spelled, through no link: then the walk would
  // keep every name as given, and the kernel reaches the same folder in one step.
  std::string spelledFolders;
  for (size_t i = 0; i < folders; ++i) spelledFolders = Below(spelledFolders, parts[i]);
  Place place;
  FolderHold* hold = FolderHold::For(names_.get());
  if (const FolderHold::Held* held = hold != nullptr ? hold->Find(spelledFolders) : nullptr) {
    place.folder.Borrow(held->folder.get());
    place.hostFolder = held->hostFolder;
    return ReachLeaf(std::move(place), held->prefix, parts, *root);
  }
  FileDescriptor direct(platform::OpenBeneathWithoutLinks(*root, spelledFolders, O_PATH | O_DIRECTORY));
  if (direct.valid()) {
    prefix = spelledFolders;
  } else if (errno == ENOENT && folders > 0) {
    direct.Reset(OpenAsSpelledBefore(*names_, *root, parts, folders, spelledFolders, prefix));
  }
  FileDescriptor walk(direct.valid() ? -1 : ::openat(*root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!direct.valid() && !walk.valid()) return file_io::Failure("cannot open the device root", root_, errno);
  bool followedLink = false;
  for (size_t i = 0; i < folders && !direct.valid(); ++i) {
    const std::string name = missing != 0 ? parts[i] : names_->Resolve(walk.get(), parts[i]);
    const std::string spelled = Below(prefix, name);
    if (missing != 0) {
      prefix = spelled;
      continue;
    }
    constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(walk.get(), name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && makeFolders) {
      const FolderNames::Stamp before = FolderNames::StampOf(walk.get());
      const int made = file_io::MakeFolderAt(walk.get(), name);
      const int err = errno;
      names_->Changed(walk.get(), before, made == 0 ? name : std::string());
      if (made != 0 && err != EEXIST)
        return Status::Fail(ErrorKind::Io, "cannot create the folder " + hostOf(spelled).string() + ": " +
                                               std::strerror(err));
      // A folder made is reached only once its parent's entry for it is on the disk.
      if (made == 0) {
        if (Status synced = file_io::SyncFolder(walk.get(), hostOf(prefix)); !synced.ok()) return synced.error();
      }
      fd = ::openat(walk.get(), name.c_str(), kFolderFlags);
    }
    if (fd >= 0) {
      walk.Reset(fd);
      prefix = spelled;
      continue;
    }
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) {  // a link, or a file
      const Result<std::string> target = LinkTarget(walk.get(), name, spelled);
      if (!target.ok()) return target.error();
      if (!target->empty()) {
        fd = platform::OpenBeneath(*root, *target, O_PATH | O_DIRECTORY, 0);
        if (fd >= 0) {
          walk.Reset(fd);
          prefix = *target;
          followedLink = true;
          continue;
        }
        if (errno == EXDEV) return LeadsOut(hostOf(spelled), canonicalRoot_);
        if (errno == ENOENT) return LeadsNowhere(hostOf(spelled));
      }
      err = ENOTDIR;
    }
    missing = err;
    prefix = spelled;
  }
  if (!direct.valid() && missing == 0 && !followedLink && prefix != spelledFolders)
    names_->RememberSpelling(spelledFolders, prefix);

  place.hostFolder = hostOf(prefix);
  place.missing = missing;
  if (direct.valid()) {
    place.folder.Own(direct.Take());
  } else if (missing == 0) {
    // The folder that every operation works in, opened by the kernel in one step.
    const int fd = platform::OpenBeneath(*root, prefix, O_PATH | O_DIRECTORY, 0);
    if (fd < 0) {
      if (errno == EXDEV) return LeadsOut(place.hostFolder, canonicalRoot_);
      if (errno != ENOENT && errno != ENOTDIR) return file_io::Failure("cannot open", place.hostFolder, errno);
      place.missing = errno;
    }
    place.folder.Own(fd);
  }
  if (hold != nullptr && place.folder.valid()) {
    if (const FolderHold::Held* held = hold->Keep(spelledFolders, place.folder.owned(), prefix, place.hostFolder))
      place.folder.Borrow(held->folder.get());
  }
  return ReachLeaf(std::move(place), prefix, parts, *root);
}

Result<Device::Place> Device::ReachLeaf(Place place, const std::string& prefix, const std::vector<std::string>& parts,
                                        int root) const {
  if (parts.empty()) return place;
  struct stat leaf {};
  place.leaf = place.folder.valid() ? names_->Resolve(place.folder.get(), parts.back(), &leaf)
                                    : parts.back();
  place.leafMode = leaf.st_mode;
  place.followed = Below(prefix, place.leaf);
  if (place.folder.valid()) {
    const Result<std::string> target = LinkTarget(place.folder.get(), place.leaf, place.followed, &leaf);
    if (!target.ok()) return target.error();
    if (!target->empty()) {
      // The entry is a link: one that leads out, or nowhere, is refused as a folder
      // on the way is; what it reaches is opened beneath the root all the same.
      FileDescriptor reached(platform::OpenBeneath(root, *target, O_PATH, 0));
      if (!reached.valid() && errno == EXDEV) return LeadsOut(place.Host(), canonicalRoot_);
      if (!reached.valid() && errno == ENOENT) return LeadsNowhere(place.Host());
      place.followed = *target;
    }
  }
  return place;
}

Result<int> Device::OpenBeneath(const Place& place, int flags, mode_t mode) const {
  if (!place.folder.valid() && !place.leaf.empty()) return file_io::Failure("cannot open", place.Host(), place.missing);
  const Result<int> root = RootDescriptor();
  if (!root.ok()) return root.error();
  const int fd = platform::OpenBeneath(*root, place.followed, flags, mode);
  if (fd >= 0) return fd;
  if (errno == EXDEV) return LeadsOut(place.Host(), canonicalRoot_);
  const int err = errno;
  // A FIFO that nobody reads refuses a non-blocking writer, and a socket every opener:
  // say what the entry is.
  if (err == ENXIO) {
    const FileDescriptor entry(platform::OpenBeneath(*root, place.followed, O_PATH, 0));
    struct stat st {};
    if (entry.valid() && ::fstat(entry.get(), &st) == 0) {
      if (Status odd = file_io::RefuseOddFile(st, place.Host(), false); !odd.ok()) return odd.error();
    }
  }
  return file_io::Failure("cannot open", place.Host(), err);
}

Result<fs::path> Device::ContainedHostPath(std::u16string_view devicePath) const {
  Result<Place> place = Reach(devicePath);
  if (!place.ok()) return place.error();
  return place->Host();
}

Result<std::u16string> Device::ResolvedDevicePath(std::u16string_view path) const {
  const std::vector<std::string> parts = DevicePathComponents(path);
  // The longest part that exists decides; what lies beyond it is taken as given.
  for (size_t existing = parts.size();; --existing) {
    std::u16string head;
    for (size_t i = 0; i < existing; ++i) head += u"\\" + Widen(parts[i]);
    Result<Place> place = Reach(head);
    if (!place.ok()) return place.error();
    Result<int> opened = OpenBeneath(*place, O_PATH);
    if (opened.ok()) {
      const FileDescriptor fd(*opened);
      // Where the kernel reached, as it names it.
      char where[PATH_MAX];
      const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
      const ssize_t n = ::readlink(link.c_str(), where, sizeof where);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof where)
        return file_io::Failure("cannot resolve", place->Host(), n < 0 ? errno : ENAMETOOLONG);
      std::optional<std::string> below = PartBelow(fs::path(std::string(where, static_cast<size_t>(n))), canonicalRoot_);
      if (!below) return LeadsOut(place->Host(), canonicalRoot_);
      std::u16string resolved;
      for (const fs::path& part : fs::path(*below))
        if (!part.empty()) resolved += u"\\" + Widen(part.string());
      for (size_t i = existing; i < parts.size(); ++i) resolved += u"\\" + Widen(parts[i]);
      return resolved.empty() ? std::u16string(u"\\") : resolved;
    }
    if (opened.error().kind() != ErrorKind::NotFound || existing == 0) return opened.error();
  }
}

Result<std::u16string> Device::DevicePathOf(const fs::path& hostPath) const {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(root_, ec);
  const fs::path target = fs::weakly_canonical(hostPath, ec);
  if (ec) return Status::Fail(ErrorKind::Io, "cannot resolve " + hostPath.string() + ": " + ec.message());
  auto rootIt = root.begin();
  auto targetIt = target.begin();
  for (; rootIt != root.end(); ++rootIt, ++targetIt) {
    if (rootIt->empty()) continue;  // trailing separator of the root
    if (targetIt == target.end() || *rootIt != *targetIt)
      return Status::Fail(ErrorKind::OutsideDevice, target.string() + " lies outside the device root " +
                                                        root.string() + " (UPDATER_DEVICE_ROOT)");
  }
  std::u16string out;
  for (; targetIt != target.end(); ++targetIt) {
    if (targetIt->empty()) continue;
    out += u'\\';
    out += Widen(targetIt->string());
  }
  return out.empty() ? std::u16string(u"\\") : out;
}

Result<std::u16string> Device::OwnExecutablePath() const {
  Result<std::u16string> path = DevicePathOf(ownExecutable_);
  if (!path.ok())
    return Status::Fail(path.error().kind(), "the program is not installed on the device: " +
                                                  path.error().message());
  return path;
}

}  // namespace platform
