// Times the real unattended client (`updater.exe --console --yes`) updating a product
// from nginx on loopback, end to end, beside the floor for the same work in the same
// run: curl fetching the same files over one connection, then the same safe batched
// write (each file written beside its target, synced, renamed, the folder synced
// once). Prints the median of several runs of each and their ratio, the client's time
// per file and its peak memory; for the cases of many files, how their time per file
// compares with the 1,000-file case's (1.0: linear). Last, the check of a product whose
// 100,000-line manifest holds nothing new: its time and peak memory.
//
//   bench_update [--runs N] [--many] [--very-many]
//     --many        adds 10,000 files of 100 bytes
//     --very-many   adds 100,000 files of 100 bytes (long; not part of scripts/test)
//
// The machine may be shared: compare the ratios within one run, not the seconds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;

namespace {

const fs::path kPrograms = PROGRAMS_DIR;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string FileName(int i) { return "file" + std::to_string(i) + ".bin"; }

bool Check(const ProgramRun& run, const char* what) {
  if (run.status == 0) return true;
  std::printf("%s failed (%d): %s\n", what, run.status, run.output.c_str());
  return false;
}

// The server folder: version 1.00 of product Bench (one file, also as a device
// image) and version 1.10 with `files` files of `size` bytes.
bool Publish(const TempDevice& work, const TempDevice& server, int files, size_t size) {
  work.Write("release1/file0.bin", "old");
  work.Write("v1.layout", "group bin Files\nbin file0.bin\n");
  std::string layout = "group bin Files\n";
  // Written a block at a time: a program's peak memory counts that of the bench which
  // started it (posix_spawn shares the bench's memory until the exec), so the bench
  // stays small.
  const std::string block(std::min<size_t>(size, 1 << 20), 'x');
  fs::create_directories(work.Host("release2"));
  for (int i = 0; i < files; ++i) {
    std::ofstream out(work.Host("release2/" + FileName(i)), std::ios::binary);
    for (size_t written = 0; written < size; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    layout += "bin " + FileName(i) + "\n";
  }
  work.Write("v2.layout", layout);
  auto publish = [&](const char* release, const char* layoutFile, const char* version, bool image) {
    std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layoutFile).string(),
                                  "--product", "Bench", "--version", version, "--server-root", server.root().string()};
    if (image) args.insert(args.end(), {"--image", work.Host("image").string(), "--folder", "\\Program Files\\Bench"});
    return RunProgram(kPrograms / "updater-publish", args);
  };
  // The client's own folder, as the device has it: every run asks for it first.
  fs::create_directories(work.Host("client"));
  for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
    fs::copy_file(kPrograms / program, work.Host(std::string("client/") + program), fs::copy_options::overwrite_existing);
  work.Write("client.layout", "group bin Updater\nbin updater.exe\nbin copy.exe\nbin SelfUpdate.exe\n");
  const ProgramRun client =
      RunProgram(kPrograms / "updater-publish", {"--release", work.Host("client").string(), "--layout",
                                                 work.Host("client.layout").string(), "--product",
                                                 "DI2003_vudazid_Ode_300", "--version", "0.01", "--server-root",
                                                 server.root().string()});
  return Check(client, "publishing the client") && Check(publish("release1", "v1.layout", "1.00", true), "publishing 1.00") &&
         Check(publish("release2", "v2.layout", "1.10", false), "publishing 1.10");
}

// A device with the client and version 1.00 of the product.
bool PrepareDevice(const TempDevice& device, const TempDevice& work) {
  const std::string root = device.root().string();
  return Check(RunProgram(kPrograms / "updater-device", {"--device-root", root, "install-client"}), "install-client") &&
         Check(RunProgram(kPrograms / "updater-device", {"--device-root", root, "install-image", work.Host("image").string()}),
               "install-image");
}

struct ClientRun {
  double seconds = 0;
  long peakMemoryKb = 0;
};

ClientRun RunClient(const TempDevice& device, const NginxServer& nginx) {
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = RunProgram(device.Host("Program Files/Updater/updater.exe"),
                                    {"--yes", "--console", "--server", nginx.address(), "-app=Bench",
                                     "-path=\\Program Files\\Bench"},
                                    "", {{"UPDATER_DEVICE_ROOT", device.root().string()}, {"UPDATER_UI", ""},
                                         {"UPDATER_UNATTENDED", ""}});
  const double seconds = Seconds(start);
  if (!Check(run, "updater.exe")) std::exit(1);
  return {seconds, run.peakMemoryKb};
}

ClientRun TimeClient(const TempDevice& work, const NginxServer& nginx, int files) {
  TempDevice device;
  if (!PrepareDevice(device, work)) std::exit(1);
  const ClientRun run = RunClient(device, nginx);
  const fs::path last = device.Host("Program Files/Bench/" + FileName(files - 1));
  if (!fs::exists(last) || fs::file_size(last) != fs::file_size(work.Host("release2/" + FileName(files - 1)))) {
    std::printf("updater.exe did not install %s\n", last.c_str());
    std::exit(1);
  }
  return run;
}

void SyncPath(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// curl over one connection into temporary names beside the targets, then every file
// synced, renamed, and the folder synced once.
double TimeFloor(const TempDevice& work, const NginxServer& nginx, int files) {
  TempDevice device;
  const fs::path folder = device.Host("Program Files/Bench");
  fs::create_directories(folder);
  {
    std::ofstream config(work.Host("curl.conf"));
    for (int i = 0; i < files; ++i)
      config << "url = \"http://" << nginx.address() << "/auto_update/Bench/" << FileName(i) << "\"\noutput = \""
             << (folder / (".~" + FileName(i) + ".tmp")).string() << "\"\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string command = "curl -s -f -K '" + work.Host("curl.conf").string() + "'";
  if (const int rc = std::system(command.c_str()); rc != 0) {
    std::printf("curl failed: %d\n", rc);
    std::exit(1);
  }
  for (int i = 0; i < files; ++i) SyncPath(folder / (".~" + FileName(i) + ".tmp"), O_RDONLY);
  for (int i = 0; i < files; ++i) fs::rename(folder / (".~" + FileName(i) + ".tmp"), folder / FileName(i));
  SyncPath(folder, O_RDONLY | O_DIRECTORY);
  return Seconds(start);
}

// The client's time per file in the 1,000-file case, which the larger cases compare with.
double g_perFileOfThousand = 0;

void Measure(int files, size_t size, int runs) {
  TempDevice work;
  TempDevice server;
  if (!Publish(work, server, files, size)) std::exit(1);
  NginxServer nginx(server.root());
  if (!nginx.running()) {
    std::printf("nginx: %s\n", nginx.problem().c_str());
    std::exit(1);
  }
  std::vector<double> ours, floor;
  long peakKb = 0;
  for (int run = 0; run < runs; ++run) {  // interleaved, so that a change of load hits both
    const ClientRun client = TimeClient(work, nginx, files);
    ours.push_back(client.seconds);
    peakKb = std::max(peakKb, client.peakMemoryKb);
    floor.push_back(TimeFloor(work, nginx, files));
  }
  const double a = Median(ours), b = Median(floor);
  const double perFile = a / files;
  if (files == 1000) g_perFileOfThousand = perFile;
  std::printf("%6d files of %9zu bytes: updater.exe %8.3f s, curl + safe write %8.3f s, ratio %5.2f; "
              "%.3f ms a file, peak memory %ld KiB (median of %d)\n",
              files, size, a, b, a / b, perFile * 1000, peakKb, runs);
  if (files > 1000 && g_perFileOfThousand > 0)
    std::printf("%6d files: time per file %.2f times the 1,000-file case's\n", files, perFile / g_perFileOfThousand);
  std::fflush(stdout);
}

// A product of `lines` files, all installed at the versions its manifest offers: the
// check reads both in full and finds nothing new.
void MeasureNothingNew(int lines, int runs) {
  TempDevice work;
  TempDevice server;
  if (!Publish(work, server, 1, 1)) std::exit(1);
  std::string manifest = "<group_bin>\r\n<label>Files\r\n";
  std::string installed = "<VER>0.01\r\n";
  for (int i = 0; i < lines; ++i) {
    manifest += "<bin>" + FileName(i) + " 1.10\r\n";
    installed += "<FILE>" + FileName(i) + "\t1.10\r\n";
  }
  server.Write("auto_update/Bench/update.info", manifest);
  NginxServer nginx(server.root());
  if (!nginx.running()) {
    std::printf("nginx: %s\n", nginx.problem().c_str());
    std::exit(1);
  }
  std::vector<double> times;
  long peakKb = 0;
  for (int run = 0; run < runs; ++run) {
    TempDevice device;
    if (!PrepareDevice(device, work)) std::exit(1);
    device.Write("Program Files/Bench/version.info", installed);
    const ClientRun client = RunClient(device, nginx);
    times.push_back(client.seconds);
    peakKb = std::max(peakKb, client.peakMemoryKb);
  }
  std::printf("check of a %d-line manifest with nothing new: updater.exe %.3f s, peak memory %ld KiB (median of %d)\n",
              lines, Median(times), peakKb, runs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool many = false, veryMany = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--many") == 0) many = true;
    else if (std::strcmp(argv[i], "--very-many") == 0) veryMany = true;
    else {
      std::printf("usage: bench_update [--runs N] [--many] [--very-many]\n");
      return 2;
    }
  }
  Measure(1000, 10 * 1024, runs);
  Measure(10, 10 * 1024 * 1024, runs);
  Measure(1, 500 * 1024 * 1024, runs);
  if (many) Measure(10000, 100, runs);
  if (veryMany) Measure(100000, 100, runs);
  MeasureNothingNew(100000, runs);
  return 0;
}
