// Prints what a publication costs beside copying and syncing the same files, the floor
// of any publication that writes them durably:
//
//   bench_publish [--runs N] [--folder DIR] [--publisher PROGRAM]
//
// 1. A changed 64 MiB file that no patch can help, published over an unrelated earlier
//    version and over one of 4 bytes: the time and the peak memory of updater-publish (a
//    process of its own), beside copying the new file into a fresh folder and syncing
//    the file and the folder. The publication also keeps the earlier version for later
//    patches.
// 2. 10,000 files of 4 KiB published into an empty server folder, beside copying each
//    into a fresh folder, syncing each file and the folder once.
//
// Each figure is the median of the runs. Goals, as figures to read rather than tests:
// case 1 within 3 times the copy and 100 MB; case 2 within 1.2 times the copy. The files
// lie in DIR (default: a folder under /var/tmp, a disk rather than memory); --publisher
// measures another build of updater-publish.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/delta/generated_files.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

fs::path publisher = fs::path(PROGRAMS_DIR) / "updater-publish";

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_publish: %s\n", what.c_str());
  std::exit(1);
}

// Random bytes written a MiB at a time, so that this process stays small: the
// publisher's peak memory is read from its own process.
void WriteRandom(const fs::path& path, std::size_t size, std::uint64_t seed) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) Fail("cannot write " + path.string());
  for (std::size_t done = 0; done < size; done += 1 << 20) {
    const std::string block = RandomBytes(std::min<std::size_t>(1 << 20, size - done), seed * 1000003 + done);
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) Fail("cannot write " + path.string());
  }
  if (std::fclose(file) != 0) Fail("cannot write " + path.string());
}

void SyncPath(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Fail("cannot sync " + path.string());
  ::close(fd);
}

// The floor: each file copied in blocks into `to`, each synced, then the folder once.
double CopyAndSync(const std::vector<fs::path>& files, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> block(1 << 20);
  for (const fs::path& from : files) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const fs::path target = to / from.filename();
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) Fail("cannot copy " + from.string());
    for (ssize_t n; (n = ::read(in, block.data(), block.size())) > 0;)
      if (::write(out, block.data(), static_cast<size_t>(n)) != n) Fail("cannot write " + target.string());
    if (::fsync(out) != 0) Fail("cannot sync " + target.string());
    ::close(in);
    ::close(out);
  }
  SyncPath(to);
  return Seconds(start);
}

ProgramRun Publish(const fs::path& release, const fs::path& layout, const std::string& version, const fs::path& server) {
  ProgramRun run = RunProgram(publisher, {"--release", release.string(), "--layout", layout.string(), "--product",
                                           "Bench", "--version", version, "--server-root", server.string()});
  if (run.status != 0) Fail("updater-publish failed:\n" + run.output);
  return run;
}

std::string Line(const std::string& output, const std::string& start) {
  const size_t at = output.find(start);
  return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

void ChangedLargeFile(const fs::path& folder, int runs) {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  const fs::path release = folder / "release", layout = folder / "big.layout", server = folder / "server";
  fs::create_directories(release);
  std::FILE* l = std::fopen(layout.c_str(), "w");
  std::fputs("group bin Data\nbin big.dat\n", l);
  std::fclose(l);
  WriteRandom(folder / "new.dat", kSize, 2);
  std::vector<double> copies;
  for (int i = 0; i < runs; ++i) copies.push_back(CopyAndSync({folder / "new.dat"}, folder / "copy"));
  const double copy = Median(copies);
  std::printf("| Case | updater-publish | peak memory | copying and syncing the file | ratio |\n|---|---|---|---|---|\n");
  for (const auto& [name, earlierSize] : {std::pair{"over an unrelated 64 MiB version", kSize},
                                          std::pair{"over a 4-byte version", std::size_t{4}}}) {
    std::vector<double> times;
    long peak = 0;
    std::string patches;
    for (int i = 0; i < runs; ++i) {
      fs::remove_all(server);
      WriteRandom(release / "big.dat", earlierSize, 1);
      Publish(release, layout, "1.00", server);
      fs::copy_file(folder / "new.dat", release / "big.dat", fs::copy_options::overwrite_existing);
      const auto start = std::chrono::steady_clock::now();
      const ProgramRun run = Publish(release, layout, "1.10", server);
      times.push_back(Seconds(start));
      peak = std::max(peak, run.peakMemoryKb);
      patches = Line(run.output, "patches:");
    }
    const double t = Median(times);
    std::printf("| a changed 64 MiB file %s | %.2f s | %.1f MB | %.2f s | %.2f × |\n", name, t, static_cast<double>(peak) * 1024 / 1e6, copy,
                t / copy);
    std::fprintf(stderr, "  (%s)\n", patches.c_str());
  }
}

void ManyFiles(const fs::path& folder, int runs) {
  constexpr int kFiles = 10000;
  const fs::path release = folder / "many", layout = folder / "many.layout", server = folder / "many-server";
  fs::create_directories(release);
  std::string text = "group bin Data\n";
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "file" + std::to_string(i) + ".dat";
    WriteRandom(release / name, 4096, static_cast<std::uint64_t>(i) + 10);
    text += "bin " + name + "\n";
    files.push_back(release / name);
  }
  std::FILE* l = std::fopen(layout.c_str(), "w");
  std::fputs(text.c_str(), l);
  std::fclose(l);
  std::vector<double> times, copies;
  for (int i = 0; i < runs; ++i) {
    copies.push_back(CopyAndSync(files, folder / "many-copy"));
    fs::remove_all(server);
    const auto start = std::chrono::steady_clock::now();
    Publish(release, layout, "1.00", server);
    times.push_back(Seconds(start));
  }
  const double t = Median(times), copy = Median(copies);
  std::printf("| 10,000 files of 4 KiB, a first publication | %.2f s | | %.2f s | %.2f × |\n", t, copy, t / copy);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  fs::path folder = fs::path("/var/tmp") / ("bench_publish-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (arg == "--publisher" && i + 1 < argc) publisher = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_publish [--runs N] [--folder DIR] [--publisher PROGRAM]\n");
      return 2;
    }
  }
  fs::create_directories(folder);
  std::printf("bench_publish: %s, %d runs each, in %s\n\n", publisher.c_str(), runs, folder.c_str());
  ChangedLargeFile(folder, runs);
  ManyFiles(folder, runs);
  fs::remove_all(folder);
  return 0;
}
