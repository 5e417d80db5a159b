/*
 * Starts a program, hands it the given input, gathers what it prints until the output ends, then
 * reaps it and turns its wait status into one number. RunProgram connects it through two pipes and
 * feeds the input from a second thread; RunInTerminal gives it a pseudo-terminal and writes the
 * input before reading. Both take their vectors from a CommandLine, which must live until the
 * program has started. When the pipes, the spawn or the fork fail, the result keeps its default
 * status of -1.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <csignal>
#include <thread>

extern char** environ;

namespace {

// The argument and environment vectors of a program to start, the environment being
// this process's with the given variables set.
class CommandLine {
 public:
  CommandLine(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::vector<std::pair<std::string, std::string>>& environment) {
    args_.push_back(program.string());
    args_.insert(args_.end(), arguments.begin(), arguments.end());
    for (char** e = environ; *e; ++e) {
      // The '=' must follow the name directly, which keeps longer names apart: setting PATH does
      // not drop PATHS=x, whose character at index 4 is 'S'.
      bool replaced = false;
      for (const auto& [name, value] : environment)
        replaced = replaced || (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
      if (!replaced) env_.emplace_back(*e);
    }
    for (const auto& [name, value] : environment) env_.push_back(name + "=" + value);
    // Pointers are taken only once args_ is complete: a later push_back could move the strings and
    // leave argv_ dangling. The same holds for env_ and envp_.
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    for (std::string& entry : env_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

}  // namespace

ProgramRun RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::string& input, const std::vector<std::pair<std::string, std::string>>& environment) {
  ProgramRun run;
  int in[2], out[2];
  // Close-on-exec leaves the program only the copies that dup2 makes. If it inherited in[1], it
  // would hold its own input open and never read end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);

  CommandLine command(program, arguments, environment);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, command.argv(), command.envp());
  // With out[1] still open in this process, the read loop below would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return run;
  }
  // A program may end without reading all its input: the write then fails with EPIPE
  // instead of killing the test with SIGPIPE.
  static const bool pipeSignalIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipeSignalIgnored;
  // Writing beside the reading avoids a deadlock: a program that fills the output pipe before
  // taking all its input would otherwise leave both sides blocked.
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + sent, input.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(in[1]);
  });
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  writer.join();
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // A program killed by signal 9 gives 128 + 9 = 137, the number a shell reports.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peakMemoryKb = usage.ru_maxrss;
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

ProgramRun RunInTerminal(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::string& input,
                         const std::vector<std::pair<std::string, std::string>>& environment) {
  ProgramRun run;
  // Built before the fork, so that the child has nothing to allocate before execve.
  CommandLine command(program, arguments, environment);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  // The child reaches _exit only if execve failed; 127 is the shell's status for a command not
  // found, and _exit skips the exit handlers inherited from the parent.
  if (pid == 0) {
    ::execve(program.c_str(), command.argv(), command.envp());
    ::_exit(127);
  }
  // Typed ahead: the terminal hands the program one line per read, as a person types.
  for (size_t sent = 0; sent < input.size();) {
    const ssize_t n = ::write(master, input.data() + sent, input.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buffer[4096];
  // The terminal reads EIO once every program of the run has closed it.
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<size_t>(n));
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}
