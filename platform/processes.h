// Programs on the host: starting them, waiting for them and listing what runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// Starts a program with the given arguments (not counting its own name); the child
// inherits the environment, with the overrides set. Returns its process id.
Result<pid_t> StartProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const EnvironmentOverrides& overrides = {});

// Runs a program in this process's place (same process id, terminal and standard
// streams, the environment as it is); returns only when it cannot be started.
Status ReplaceProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Waits for a started program to end; its exit status, or 128 + signal number.
Result<int> WaitForProcess(pid_t pid);

// The executable file name, without folder, of every process of the host: from the
// process's executable link, else from the first word of its command line.
std::vector<std::u16string> ListProcessNames();

}  // namespace platform
