// Times a rollback (`updater.exe --rollback`, the whole program) of an update that
// replaced N files, beside the floor for writing the same files safely in the same run:
// each written to a temporary file beside its target, synced, renamed over it, and the
// folder synced once. Each round updates the device from nginx on loopback (not timed),
// rolls it back (timed), then writes the old files safely into a folder of the same
// file system (timed). Prints the median of the rounds and the ratio of the two.
//
//   bench_rollback [--runs N] [--files N]
//
// The machine may be shared: compare the ratios within one run, not the seconds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;

namespace {

const fs::path kPrograms = PROGRAMS_DIR;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string FileName(int i) { return "file" + std::to_string(i) + ".bin"; }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_rollback: %s\n", what.c_str());
  std::exit(1);
}

void Check(const ProgramRun& run, const std::string& what) {
  if (run.status != 0) Fail(what + " failed (" + std::to_string(run.status) + "): " + run.output);
}

std::string RandomBytes(std::mt19937_64& random, size_t size) {
  std::string bytes(size / 8 * 8 + 8, '\0');
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, 8);
  }
  bytes.resize(size);
  return bytes;
}

// Version 1.00 of product Bench on the device and version 1.10 on the server: `files`
// files of `size` bytes, each changed.
void Publish(const TempDevice& work, const TempDevice& server, const TempDevice& device, int files, size_t size) {
  std::mt19937_64 random(20270104);
  std::string layout = "group bin Files\n";
  for (int i = 0; i < files; ++i) {
    work.Write("release1/" + FileName(i), RandomBytes(random, size));
    work.Write("release2/" + FileName(i), RandomBytes(random, size));
    layout += "bin " + FileName(i) + "\n";
  }
  work.Write("bench.layout", layout);
  fs::create_directories(work.Host("client"));
  for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
    fs::copy_file(kPrograms / program, work.Host(std::string("client/") + program), fs::copy_options::overwrite_existing);
  work.Write("client.layout", "group bin Updater\nbin updater.exe\nbin copy.exe\nbin SelfUpdate.exe\n");
  auto publish = [&](const std::string& release, const std::string& layoutFile, const std::string& product,
                     const std::string& version, bool image) {
    std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layoutFile).string(),
                                  "--product", product, "--version", version, "--server-root", server.root().string()};
    if (image) args.insert(args.end(), {"--image", work.Host("image").string(), "--folder", "\\Program Files\\Bench"});
    Check(RunProgram(kPrograms / "updater-publish", args), "publishing " + product + " " + version);
  };
  publish("client", "client.layout", "DI2003_vudazid_Ode_300", "0.01", false);
  publish("release1", "bench.layout", "Bench", "1.00", true);
  publish("release2", "bench.layout", "Bench", "1.10", false);
  const std::string root = device.root().string();
  Check(RunProgram(kPrograms / "updater-device", {"--device-root", root, "install-client"}), "install-client");
  Check(RunProgram(kPrograms / "updater-device", {"--device-root", root, "install-image", work.Host("image").string()}),
        "install-image");
}

double RunClient(const TempDevice& device, const std::vector<std::string>& options) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-app=Bench", "-path=\\Program Files\\Bench"});
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = RunProgram(device.Host("Program Files/Updater/updater.exe"), args, "",
                                    {{"UPDATER_DEVICE_ROOT", device.root().string()}, {"UPDATER_UI", ""},
                                     {"UPDATER_UNATTENDED", ""}, {"UPDATER_KEEP_UPDATES", "1"}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Check(run, "updater.exe " + options.front());
  return seconds;
}

void SyncPath(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Fail("cannot sync " + path.string());
  ::close(fd);
}

// The old files written safely into `folder`, which holds files of their names: the seconds.
double TimeSafeWrite(const TempDevice& work, const fs::path& folder, int files) {
  std::vector<std::string> contents;
  for (int i = 0; i < files; ++i) contents.push_back(work.Read("release1/" + FileName(i)));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < files; ++i) {
    const fs::path target = folder / FileName(i);
    const fs::path temp = folder / (".tmp-" + FileName(i));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot write " + temp.string());
    const std::string& bytes = contents[static_cast<size_t>(i)];
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      Fail("cannot write " + temp.string());
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) Fail("cannot rename " + temp.string());
  }
  SyncPath(folder, O_RDONLY | O_DIRECTORY);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<int> fileCounts{100};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--files" && i + 1 < argc) {
      fileCounts = {std::max(1, std::atoi(argv[++i]))};
    } else {
      std::fprintf(stderr, "usage: bench_rollback [--runs N] [--files N]\n");
      return 2;
    }
  }
  std::printf("| files | size | rollback (s) | safe write (s) | rollback / safe write |\n|---:|---:|---:|---:|---:|\n");
  for (const int files : fileCounts)
    for (const size_t size : {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20}) {
      TempDevice work, server, device;
      Publish(work, server, device, files, size);
      NginxServer nginx(server.root());
      if (!nginx.running()) Fail("nginx: " + nginx.problem());
      // The same file system as the product's, files of the same names in place.
      const fs::path scratch = device.Host("Program Files/Scratch");
      fs::create_directories(scratch);
      for (int i = 0; i < files; ++i) fs::copy_file(work.Host("release2/" + FileName(i)), scratch / FileName(i));
      std::vector<double> rollbacks, writes;
      for (int run = 0; run < runs; ++run) {
        // The rollback refused the release it took back: each round offers it again.
        fs::remove(device.Host("Program Files/Updater/updater.cache/refused.versions"));
        RunClient(device, {"--yes", "--console", "--server", nginx.address()});
        rollbacks.push_back(RunClient(device, {"--rollback"}));
        if (work.Read("release1/" + FileName(files - 1)) != device.Read("Program Files/Bench/" + FileName(files - 1)))
          Fail("the rollback did not put back the old files");
        writes.push_back(TimeSafeWrite(work, scratch, files));
      }
      const double rollback = Median(rollbacks), write = Median(writes);
      std::printf("| %d | %zu KiB | %.4f | %.4f | %.2f |\n", files, size >> 10, rollback, write, rollback / write);
      std::fflush(stdout);
    }
  return 0;
}
