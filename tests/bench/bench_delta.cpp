// Prints, for pairs of an old and a new version of a file, what a patch costs: its size,
// the time to make it and to apply it, beside Debian's bsdiff, xdelta3 and zstd
// --patch-from on the same pair, the peak memory of applying it (each in a process of its
// own), the bytes the update carries and the time the whole file takes to download at
// 50 Mbit/s.
//
//   bench_delta [--level N] [--format smallest|prefix|approximate] [OLD_UPDATER_EXE NEW_UPDATER_EXE]...
//
// Ours is MakePatch as the publisher calls it, which keeps the smaller of its two formats;
// --format makes one of them only.
//
// The first pair is generated: a 32 MiB program of which 16 blocks of 4 KiB changed. The
// others are builds of this project's updater.exe from different commits, given on the
// command line in pairs (without them the benchmark prints how to produce them). Goals, as figures
// to read rather than tests: the generated case's patch at most 5% of the file, ours
// within 1.1 times the smallest of the three tools', applying faster than downloading.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/delta/generated_files.h"
#include "tests/support/run_program.h"
#include "updater/delta/mapped_file.h"
#include "updater/delta/patch.h"

namespace fs = std::filesystem;

namespace {

constexpr double kLinkBitsPerSecond = 50e6;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs `command` under this program's --measure, which starts it from a process that holds
// almost nothing: a process started straight from this one counts, as its peak, the memory
// of this one that it shared until it became the program.
ProgramRun Measured(const std::vector<std::string>& command, long& peakKb) {
  std::vector<std::string> arguments{"--measure"};
  arguments.insert(arguments.end(), command.begin(), command.end());
  ProgramRun run = RunProgram(Self(), arguments);
  const std::size_t mark = run.output.rfind("peak-kb ");
  peakKb = mark == std::string::npos ? 0 : std::atol(run.output.c_str() + mark + 8);
  return run;
}

// --measure PROGRAM ARGUMENTS...: runs the program, then prints its peak resident size;
// exits with its status.
int MeasureOnly(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 3, argv + argc);
  const ProgramRun run = RunProgram(argv[2], arguments);
  std::printf("%speak-kb %ld\n", run.output.c_str(), run.peakMemoryKb);
  return run.status;
}

struct Figures {
  std::string name;
  std::uint64_t patchBytes = 0;
  double makeSeconds = 0;
  double applySeconds = 0;
  long applyPeakKb = 0;  // the applying process's largest resident size, mapped files included
  bool exact = false;
  std::string problem;
};

// Ours, as the client will use it: the old file mapped, the patch mapped, the rebuilt
// bytes written to a file through the sink.
Figures Ours(const fs::path& folder, const fs::path& oldFile, const fs::path& newFile, int level,
             delta::PatchFormat format) {
  Figures f;
  const std::string oldBytes = ReadFile(oldFile);
  const std::string newBytes = ReadFile(newFile);
  auto start = std::chrono::steady_clock::now();
  platform::Result<std::string> patch = delta::MakePatch(oldBytes, newBytes, {.level = level, .format = format});
  f.makeSeconds = Seconds(start);
  if (!patch.ok()) {
    f.problem = patch.error().Describe();
    return f;
  }
  f.patchBytes = patch->size();
  // The tag that ends a patch names its format (the chooser keeps the smaller).
  const bool approximate = patch->size() >= 12 && patch->substr(patch->size() - 12, 4) == "UDP2";
  f.name = approximate ? "ours, approximate" : "ours, prefix";
  const fs::path patchFile = folder / "ours.patch";
  const fs::path rebuilt = folder / "ours.new";
  WriteFile(patchFile, *patch);

  // Applied in a process of its own, so that its peak memory is the patch's alone.
  start = std::chrono::steady_clock::now();
  const ProgramRun applied = Measured({Self(), "--apply", oldFile.string(), patchFile.string(), rebuilt.string(),
                                       std::to_string(newBytes.size())},
                                      f.applyPeakKb);
  f.applySeconds = Seconds(start);
  if (applied.status != 0) f.problem = applied.output;
  f.exact = applied.status == 0 && ReadFile(rebuilt) == newBytes;
  return f;
}

// The client's road: the old file and the patch mapped, the rebuilt bytes written to a
// file through the sink.
int ApplyOnly(const char* oldFile, const char* patchFile, const char* rebuiltFile, std::uint64_t size) {
  platform::Result<delta::MappedFile> reference = delta::MappedFile::Open(oldFile);
  platform::Result<delta::MappedFile> patch = delta::MappedFile::Open(patchFile);
  if (!reference.ok() || !patch.ok()) {
    std::printf("%s\n", (reference.ok() ? patch : reference).error().Describe().c_str());
    return 1;
  }
  const int out = ::open(rebuiltFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    std::perror(rebuiltFile);
    return 1;
  }
  const platform::Result<std::uint64_t> applied =
      delta::ApplyPatch(reference->bytes(), patch->bytes(), size, [&](std::string_view bytes) {
        return ::write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      });
  ::close(out);
  if (!applied.ok()) std::printf("%s\n", applied.error().Describe().c_str());
  return applied.ok() ? 0 : 1;
}

struct Tool {
  const char* name;
  const char* program;
  std::vector<std::string> (*make)(const std::string& oldFile, const std::string& newFile, const std::string& patch);
  std::vector<std::string> (*apply)(const std::string& oldFile, const std::string& patch, const std::string& rebuilt);
};

const Tool kTools[] = {
    {"bsdiff", "/usr/bin/bsdiff", [](const std::string& o, const std::string& n, const std::string& p) {
       return std::vector<std::string>{o, n, p};
     },
     [](const std::string& o, const std::string& p, const std::string& r) {
       return std::vector<std::string>{"/usr/bin/bspatch", o, r, p};
     }},
    {"xdelta3 -9", "/usr/bin/xdelta3", [](const std::string& o, const std::string& n, const std::string& p) {
       return std::vector<std::string>{"-e", "-9", "-f", "-s", o, n, p};
     },
     [](const std::string& o, const std::string& p, const std::string& r) {
       return std::vector<std::string>{"/usr/bin/xdelta3", "-d", "-f", "-s", o, p, r};
     }},
    {"zstd -19 --patch-from", "/usr/bin/zstd",
     [](const std::string& o, const std::string& n, const std::string& p) {
       return std::vector<std::string>{"-q", "-f", "-19", "--single-thread", "--patch-from=" + o, n, "-o", p};
     },
     [](const std::string& o, const std::string& p, const std::string& r) {
       return std::vector<std::string>{"/usr/bin/zstd", "-q", "-f", "-d", "--memory=2048MB", "--patch-from=" + o, p,
                                       "-o", r};
     }},
};

Figures RunTool(const Tool& tool, const fs::path& folder, const fs::path& oldFile, const fs::path& newFile,
                const std::string& newBytes) {
  Figures f;
  f.name = tool.name;
  const std::string patch = (folder / "tool.patch").string();
  const std::string rebuilt = (folder / "tool.new").string();
  auto start = std::chrono::steady_clock::now();
  const ProgramRun made = RunProgram(tool.program, tool.make(oldFile.string(), newFile.string(), patch));
  f.makeSeconds = Seconds(start);
  if (made.status != 0) {
    f.problem = "making failed: " + made.output;
    return f;
  }
  f.patchBytes = fs::file_size(patch);
  const std::vector<std::string> apply = tool.apply(oldFile.string(), patch, rebuilt);
  start = std::chrono::steady_clock::now();
  const ProgramRun applied = Measured(apply, f.applyPeakKb);
  f.applySeconds = Seconds(start);
  if (applied.status != 0) f.problem = "applying failed: " + applied.output;
  f.exact = applied.status == 0 && ReadFile(rebuilt) == newBytes;
  return f;
}

void Compare(const char* title, const fs::path& folder, const fs::path& oldFile, const fs::path& newFile, int level,
             delta::PatchFormat format, bool fivePercentGoal) {
  const std::string newBytes = ReadFile(newFile);
  const double fileBytes = static_cast<double>(newBytes.size());
  std::printf("\n%s\n  old %ju bytes, new %ju bytes\n", title, static_cast<std::uintmax_t>(fs::file_size(oldFile)),
              static_cast<std::uintmax_t>(newBytes.size()));
  std::printf("  %-24s %12s %9s %9s %9s %9s  %s\n", "", "patch bytes", "of file", "make s", "apply s", "apply MB",
              "rebuilt");
  std::vector<Figures> rows{Ours(folder, oldFile, newFile, level, format)};
  for (const Tool& tool : kTools) rows.push_back(RunTool(tool, folder, oldFile, newFile, newBytes));
  for (const Figures& f : rows) {
    std::printf("  %-24s %12ju %8.2f%% %9.2f %9.2f %9.1f  %s\n", f.name.c_str(),
                static_cast<std::uintmax_t>(f.patchBytes), 100.0 * static_cast<double>(f.patchBytes) / fileBytes,
                f.makeSeconds, f.applySeconds, static_cast<double>(f.applyPeakKb) / 1024,
                f.exact ? "exact" : ("WRONG " + f.problem).c_str());
  }
  const Figures& ours = rows.front();
  std::uint64_t smallest = 0;
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i].exact && (smallest == 0 || rows[i].patchBytes < smallest)) smallest = rows[i].patchBytes;
  const double download = fileBytes * 8 / kLinkBitsPerSecond;
  std::printf("  the update carries %ju bytes (%.2f%% of the file); the whole file takes %.2f s at 50 Mbit/s\n",
              static_cast<std::uintmax_t>(ours.patchBytes), 100.0 * static_cast<double>(ours.patchBytes) / fileBytes,
              download);
  if (fivePercentGoal)
    std::printf("  goal: patch at most 5%% of the file: %s\n",
                ours.exact && static_cast<double>(ours.patchBytes) <= static_cast<double>(fileBytes) * 0.05 ? "met" : "MISSED");
  if (smallest != 0)
    std::printf("  goal: within 1.1 x the smallest tool's patch: %.3f x, %s\n",
                static_cast<double>(ours.patchBytes) / static_cast<double>(smallest),
                static_cast<double>(ours.patchBytes) <= 1.1 * static_cast<double>(smallest) ? "met" : "MISSED");
  std::printf("  goal: applying faster than downloading: %.2f s < %.2f s, %s\n", ours.applySeconds, download,
              ours.exact && ours.applySeconds < download ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) return MeasureOnly(argc, argv);
  if (argc == 6 && std::strcmp(argv[1], "--apply") == 0)
    return ApplyOnly(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
  int level = delta::PatchSettings{}.level;
  delta::PatchFormat format = delta::PatchSettings{}.format;
  bool usage = false;
  std::vector<fs::path> builds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--level") == 0 && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--format") == 0 && i + 1 < argc) {
      const std::string name = argv[++i];
      if (name == "prefix") format = delta::PatchFormat::Prefix;
      else if (name == "approximate") format = delta::PatchFormat::Approximate;
      else if (name == "smallest") format = delta::PatchFormat::Smallest;
      else usage = true;
    } else {
      builds.emplace_back(argv[i]);
    }
  }
  if (usage || builds.size() % 2 != 0) {
    std::fprintf(stderr,
                 "usage: bench_delta [--level N] [--format smallest|prefix|approximate] [OLD_UPDATER_EXE "
                 "NEW_UPDATER_EXE]...\n");
    return 2;
  }
  char pattern[] = "/tmp/bench-delta-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("bench_delta: cannot make a temporary folder");
    return 1;
  }
  const fs::path folder = pattern;

  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string program = RandomBytes(32 * kMiB, 1);
  WriteFile(folder / "program.old", program);
  WriteFile(folder / "program.new", WithChangedBlocks(program, 16, 4096, 2));
  Compare("A generated 32 MiB program, 16 blocks of 4 KiB changed", folder, folder / "program.old",
          folder / "program.new", level, format, true);

  if (builds.empty()) {
    std::printf(
        "\nTo compare two builds of updater.exe, build it from two commits outside the repository and\n"
        "pass both files, old first:\n"
        "  git -C REPO archive main~10 | (mkdir -p /tmp/old && tar -x -C /tmp/old)\n"
        "  cmake -S /tmp/old -B /tmp/old/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF\n"
        "  cmake --build /tmp/old/build --target updater    # the same for main into /tmp/new\n"
        "  strip -o /tmp/old.stripped.exe /tmp/old/build/bin/updater.exe   # as the package ships it\n"
        "  bench_delta /tmp/old/build/bin/updater.exe /tmp/new/build/bin/updater.exe \\\n"
        "              /tmp/old.stripped.exe /tmp/new.stripped.exe\n");
  }
  for (std::size_t i = 0; i < builds.size(); i += 2) {
    const std::string title = "Two builds of updater.exe: " + builds[i].string() + " -> " + builds[i + 1].string();
    Compare(title.c_str(), folder, builds[i], builds[i + 1], level, format, false);
  }
  fs::remove_all(folder);
  return 0;
}
