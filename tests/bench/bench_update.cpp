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
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/bench/bench_road.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_device.h"


namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string FileName(int i) { return "file" + std::to_string(i) + ".bin"; }

struct ClientRun {
  double seconds = 0;
  long peakMemoryKb = 0;
};

ClientRun RunClient(const TempDevice& device, const NginxServer& nginx) {
  const bench::ClientRun run = bench::RunClient(device, nginx.address());
  if (!run.ok) {
    std::printf("updater.exe failed (%d): %s\n", run.status, run.output.c_str());
    std::exit(1);
  }
  return {run.seconds, run.peakMemoryKb};
}

ClientRun TimeClient(const TempDevice& work, const NginxServer& nginx, int files) {
  TempDevice device;
  if (!bench::PrepareDevice(device, work)) std::exit(1);
  const ClientRun run = RunClient(device, nginx);
  if (!bench::Installed(device, work, files)) {
    std::printf("updater.exe did not install %s\n", FileName(files - 1).c_str());
    std::exit(1);
  }
  return run;
}

// curl over one connection into temporary names beside the targets, then every file
// synced, renamed, and the folder synced once.
double TimeFloor(const TempDevice& work, const NginxServer& nginx, int files) {
  const std::optional<double> seconds = bench::TimeCurlAndSafeWrite(work, "http://" + nginx.address(), files, {});
  if (!seconds) std::exit(1);
  return *seconds;
}

// The client's time per file in the 1,000-file case, which the larger cases compare with.
double g_perFileOfThousand = 0;

void Measure(int files, size_t size, int runs) {
  TempDevice work;
  TempDevice server;
  if (!bench::PublishProduct(work, server, files, static_cast<std::int64_t>(size))) std::exit(1);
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
  if (!bench::PublishProduct(work, server, 1, 1)) std::exit(1);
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
    if (!bench::PrepareDevice(device, work)) std::exit(1);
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
