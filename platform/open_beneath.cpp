#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "platform/file_io.h"

namespace platform {

namespace {

using file_io::FileDescriptor;

// As the kernel counts links on one path.
constexpr int kMaxLinks = 40;

// Splits a path into its components, to be walked in order.
void Prepend(std::deque<std::string>& todo, const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The target of the link `name` in `folder`; false when it is no link.
bool ReadLink(int folder, const std::string& name, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlinkat(folder, name.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

// What a link found on the way does: an absolute target leaves the folder, as it does
// for RESOLVE_BENEATH; a relative one is walked from where the link lies.
bool Follow(std::deque<std::string>& todo, const std::string& target, int& links) {
  if (++links > kMaxLinks) {
    errno = ELOOP;
    return false;
  }
  if (!target.empty() && target.front() == '/') {
    errno = EXDEV;
    return false;
  }
  Prepend(todo, target);
  return true;
}

// Whether the kernel offers openat2 is learnt once: ENOSYS does not change in a run.
std::atomic<bool> kernelCannot{false};

int OpenAt2(int folder, const std::string& path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = resolve;
  const char* relative = path.empty() ? "." : path.c_str();
  // EAGAIN: a rename ran while the kernel walked "..": try again.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno != EAGAIN && errno != EINTR) || attempt == 100) return -1;
  }
}

}  // namespace

int OpenBeneathByKernel(int folder, const std::string& path, int flags, mode_t mode) {
  return OpenAt2(folder, path, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

int OpenBeneathWithoutLinks(int folder, const std::string& path, int flags) {
  if (kernelCannot.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  const int fd = OpenAt2(folder, path, flags, 0, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd < 0 && errno == ENOSYS) kernelCannot.store(true, std::memory_order_relaxed);
  return fd;
}

int OpenBeneathByWalk(int folder, const std::string& path, int flags, mode_t mode) {
  std::vector<FileDescriptor> walked;  // every folder gone through; the first is `folder`
  walked.emplace_back(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!walked.back().valid()) return -1;
  std::deque<std::string> todo;
  Prepend(todo, path);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (walked.size() == 1) {
        errno = EXDEV;
        return -1;
      }
      walked.pop_back();
      continue;
    }
    const int here = walked.back().get();
    if (!todo.empty()) {
      FileDescriptor next(::openat(here, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return -1;
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return -1;
      if (S_ISDIR(st.st_mode)) {
        walked.push_back(std::move(next));
        continue;
      }
      std::string target;
      if (!S_ISLNK(st.st_mode) || !ReadLink(here, name, target)) {
        errno = ENOTDIR;
        return -1;
      }
      if (!Follow(todo, target, links)) return -1;
      continue;
    }
    // The last component: opened without following a link, which is then walked
    // like one on the way, so that what it leads to is reached beneath the folder too.
    const int fd = ::openat(here, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      struct stat st {};
      if ((flags & O_PATH) == 0 || (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode))) return fd;
      ::close(fd);
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return -1;
    }
    const int err = errno;
    std::string target;
    if (!ReadLink(here, name, target)) {
      errno = fd >= 0 ? ELOOP : err;
      return -1;
    }
    if (!Follow(todo, target, links)) return -1;
  }
  // The path named the folder itself, or led back to a folder walked.
  return ::openat(walked.back().get(), ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC, mode);
}

int OpenBeneath(int folder, const std::string& path, int flags, mode_t mode) {
  if (!kernelCannot.load(std::memory_order_relaxed)) {
    const int fd = OpenBeneathByKernel(folder, path, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    kernelCannot.store(true, std::memory_order_relaxed);
  }
  return OpenBeneathByWalk(folder, path, flags, mode);
}

}  // namespace platform
