// A program that runs beside the test: the test types into its standard input as it
// goes, waits for a text in its output (standard output and standard error together),
// and then for its end. Every wait is for an event of the program (its output, its end),
// never for a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_program.h"

class LiveProgram {
 public:
  LiveProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::vector<std::pair<std::string, std::string>>& environment = {});
  LiveProgram(const LiveProgram&) = delete;
  LiveProgram& operator=(const LiveProgram&) = delete;
  // A program still running is ended (SIGKILL) and waited for.
  ~LiveProgram();

  bool started() const { return pid_ > 0; }
  void Type(const std::string& text);
  void CloseInput();
  // Reads the output until it holds `text` after what earlier waits consumed; false when
  // the program's output ends first.
  bool WaitFor(const std::string& text);
  // The same for the first of several texts to show: its index, or none.
  std::optional<std::size_t> WaitForAny(const std::vector<std::string>& texts);
  // Closes the input, reads the output to its end and waits for the program's exit.
  ProgramRun Finish();
  const std::string& output() const { return output_; }

 private:
  bool ReadSome();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
  std::size_t seen_ = 0;  // where the next WaitFor starts looking
};
