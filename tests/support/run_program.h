// Runs a program to its end with the given standard input; its output and exit status.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct ProgramRun {
  int status = -1;
  std::string output;  // standard output and standard error together
  long peakMemoryKb = 0;  // the program's largest resident size (RunProgram only)
  double cpuSeconds = 0;  // the program's user and system time (RunProgram only)
};

ProgramRun RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::string& input = "",
                      const std::vector<std::pair<std::string, std::string>>& environment = {});

// The same in a terminal of its own (a pseudo-terminal, as an interactive shell gives):
// the program is in the terminal's foreground, `input` is typed ahead, and the output
// is what the terminal shows (the typed lines echoed, CR LF line ends).
ProgramRun RunInTerminal(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::string& input = "",
                         const std::vector<std::pair<std::string, std::string>>& environment = {});
