#include "platform/crash_seam.h"

#ifdef UPDATER_CRASH_SEAM
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

namespace {

// UPDATER_CRASH_IN, when set, names the one program (by file name) that crashes:
// every program that a run starts inherits the variables and counts from one.
long CrashAt() {
  static const long at = [] {
    const char* value = std::getenv("UPDATER_CRASH_AT");
    if (value == nullptr) return 0L;
    if (const char* only = std::getenv("UPDATER_CRASH_IN"); only && *only) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/self/exe", ec).filename() != only) return 0L;
    }
    return std::strtol(value, nullptr, 10);
  }();
  return at;
}

// The power-cut log of this process, opened at its first line: -1 when none is asked.
class PowerCutLog {
 public:
  static PowerCutLog& Get() {
    static PowerCutLog log;
    return log;
  }
  bool on() const { return fd_ >= 0; }
  void Line(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    if (!introduced_) {
      introduced_ = true;
      std::error_code ec;
      Append("P " + std::to_string(::getpid()) + " " +
             std::filesystem::read_symlink("/proc/self/exe", ec).filename().string() + "\n");
    }
    Append(line + "\n");
  }
  // Keeps the bytes under the name of their hash, once: the name.
  std::string Keep(const std::string& bytes) {
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "%016llx-%zu", static_cast<unsigned long long>(hash), bytes.size());
    const std::string path = contents_ + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
      const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) {
        size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        ::close(out);
        ::rename(temp.c_str(), path.c_str());
      }
    }
    return name;
  }

 private:
  PowerCutLog() {
    const char* path = std::getenv("UPDATER_POWERCUT_LOG");
    if (path == nullptr || *path == '\0') return;
    contents_ = std::string(path) + ".d";
    ::mkdir(contents_.c_str(), 0755);
    fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  void Append(const std::string& line) {
    // One write a line: lines of programs that log at once never mix.
    if (::write(fd_, line.data(), line.size()) < 0) return;
  }

  std::mutex mutex_;
  int fd_ = -1;
  bool introduced_ = false;
  std::string contents_;
};

std::string Hex(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : name) {
    hex += digits[static_cast<unsigned char>(c) >> 4];
    hex += digits[static_cast<unsigned char>(c) & 15];
  }
  return hex.empty() ? "-" : hex;
}

std::string InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? std::to_string(st.st_ino) : "0";
}

std::string InodeAt(int folder, const std::string& name, char* type) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "0";
  if (type != nullptr) *type = S_ISDIR(st.st_mode) ? 'd' : 'f';
  return std::to_string(st.st_ino);
}

}  // namespace

void NoteEntryMade(int folder, const std::string& name) {
  PowerCutLog& log = PowerCutLog::Get();
  if (!log.on()) return;
  char type = 'f';
  const std::string inode = InodeAt(folder, name, &type);
  log.Line("M " + InodeOf(folder) + " " + Hex(name) + " " + inode + " " + type);
}

void NoteRenamed(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  PowerCutLog& log = PowerCutLog::Get();
  if (!log.on()) return;
  log.Line("R " + InodeOf(fromFolder) + " " + Hex(from) + " " + InodeOf(toFolder) + " " + Hex(to) + " " +
           InodeAt(toFolder, to, nullptr));
}

void NoteRemoved(int folder, const std::string& name) {
  PowerCutLog& log = PowerCutLog::Get();
  if (!log.on()) return;
  log.Line("U " + InodeOf(folder) + " " + Hex(name));
}

void NoteLinked(int folder, const std::string& name) {
  PowerCutLog& log = PowerCutLog::Get();
  if (!log.on()) return;
  log.Line("L " + InodeOf(folder) + " " + Hex(name) + " " + InodeAt(folder, name, nullptr));
}

void NoteSynced(int fd) {
  PowerCutLog& log = PowerCutLog::Get();
  if (!log.on()) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    log.Line("D " + std::to_string(st.st_ino));
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  // Read through a descriptor of its own: the one synced may be open for writing only.
  const int in = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  std::string bytes;
  char block[65536];
  for (ssize_t n; (n = ::read(in, block, sizeof block)) > 0;) bytes.append(block, static_cast<size_t>(n));
  ::close(in);
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  log.Line("F " + std::to_string(st.st_ino) + " " + log.Keep(bytes) + " " + mode);
}

void CrashPoint() {
  static std::atomic<long> reached{0};
  const long at = CrashAt();
  if (at > 0 && reached.fetch_add(1) + 1 == at) ::kill(::getpid(), SIGKILL);
}

bool SyncFailureInjected(int fd) {
  const char* which = std::getenv("UPDATER_FAIL_SYNC");
  if (which == nullptr || *which == '\0') return false;
  const std::string_view kind(which);
  if (kind == "all") return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return kind == (S_ISDIR(st.st_mode) ? "folders" : "files");
}

}  // namespace platform
#endif
