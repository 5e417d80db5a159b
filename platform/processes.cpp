/*
 * Starts host programs, waits for their end and lists what runs, through the POSIX process calls
 * and Linux's /proc. StartProcess makes a child whose id the caller hands to WaitForProcess, which
 * also reaps it; ReplaceProcess gives up the calling process instead. Failures of these come back
 * as a Status or Result, while the listing leaves out a process it finds no name for.
 */
#include "platform/processes.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/text.h"

extern char** environ;

namespace fs = std::filesystem;

namespace platform {

Result<pid_t> StartProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const EnvironmentOverrides& overrides) {
  std::vector<std::string> argvStrings;
  argvStrings.push_back(program.string());
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings themselves, so argvStrings must be complete before this
  // loop: a later push_back could move them and leave argv dangling.
  for (std::string& arg : argvStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool overridden = false;
    // The '=' has to follow directly, so an override of PATH drops PATH=/bin but keeps PATHEXT=x.
    // The size test keeps the index inside the text.
    for (const auto& [name, value] : overrides)
      overridden = overridden || (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=');
    if (!overridden) environmentStrings.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) environmentStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : environmentStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. It does not search PATH: a
  // program without a slash is looked for in the working directory.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0)
    return Status::Fail(rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                        "cannot start " + program.string() + ": " + std::strerror(rc));
  return pid;
}

Status ReplaceProcess(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argvStrings{program.string()};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return Status::Fail(errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                      "cannot start " + program.string() + ": " + std::strerror(errno));
}

Result<int> WaitForProcess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return Status::Fail(ErrorKind::Io, "cannot wait for process " + std::to_string(pid) + ": " +
                                             std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137, as a shell reports it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

namespace {

std::string ExecutableNameOf(const fs::path& processFolder) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(processFolder / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    // Linux adds this mark when the file was removed under the running program: "app (deleted)"
    // gives "app" again.
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
  }
  std::ifstream cmdline(processFolder / "cmdline", std::ios::binary);
  std::string first;
  // Arguments in cmdline end in a zero byte, so the read stops after the first. A kernel thread
  // has none: the name is then empty and the caller skips it.
  std::getline(cmdline, first, '\0');
  return fs::path(first).filename().string();
}

}  // namespace

std::vector<std::u16string> ListProcessNames() {
  std::vector<std::u16string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    // Only numbered folders are processes: 1234 passes, self and meminfo do not.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string name = ExecutableNameOf(it->path());
    if (!name.empty()) names.push_back(Widen(name));
  }
  return names;
}

}  // namespace platform
