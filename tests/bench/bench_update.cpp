// Times the real unattended client (`updater.exe --console --yes`) updating a product
// from nginx on loopback, end to end, beside the floor for the same work in the same
// run: curl fetching the same files over one connection, then the same safe batched
// write (each file written beside its target, synced, renamed, the folder synced
// once). Prints the median of several runs of each and their ratio, the client's time
// per file and its peak memory; for the cases of many files, how their time per file
// compares with the 1,000-file case's (1.0: linear). Last, the checks of a product of 20,000 and of
// 100,000 files that find nothing new, warm and cold: their CPU time and peak memory. Each case also
// prints what the SHA-256 of its files costs alone (the client checks every file against
// the digest its manifest lists; the floor checks nothing), and the client's time against
// the floor with that added. Then the bytes an
// update of a 32 MiB program of which 16 blocks of 4 KiB changed carries with its patch,
// against those it carries whole (the installed file changed, so no patch applies).
//
//   bench_update [--runs N] [--many] [--very-many] [--patches] [--check] [--check-files N]
//                [--memory [--files N] [--heaptrack DIR]] [--fleet N [--files N]] [--programs DIR]
//     --patches     only the update with and without its patch
//     --check       only the checks that find nothing new
//     --check-files only those, of a product of N files
//     --memory      only the peak memory of the update of 1,000, 10,000 and 100,000 files of
//                   100 bytes and of the check that follows it and finds nothing new, one
//                   run each, and their growth per file between them (--files: only N
//                   files); with --heaptrack, each client runs under heaptrack, its record
//                   in DIR (update.N and check.N)
//     --fleet       only N clients up to date with a product of 20,000 files (--files: N)
//                   checking at once against one nginx, warm: requests, bytes and CPU per
//                   check
//     --programs    updater.exe, the publisher and the device tool from DIR (another build;
//                   the patches case aside)
//     --many        adds 10,000 files of 100 bytes
//     --very-many   adds 100,000 files of 100 bytes (long; not part of scripts/test)
//
// The machine may be shared: compare the ratios within one run, not the seconds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench/bench_road.h"
#include "tests/support/link_proxy.h"
#include "updater/verify/digest.h"
#include "tests/support/nginx_server.h"
#include "tests/support/run_program.h"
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
  double cpuSeconds = 0;
};

ClientRun RunClient(const TempDevice& device, const NginxServer& nginx) {
  const bench::ClientRun run = bench::RunClient(device, nginx.address());
  if (!run.ok) {
    std::printf("updater.exe failed (%d): %s\n", run.status, run.output.c_str());
    std::exit(1);
  }
  return {run.seconds, run.peakMemoryKb, run.cpuSeconds};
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

// The time the digests of a case's files take, as the client computes them,
// from files the page cache holds.
double TimeDigests(const TempDevice& work, int files) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < files; ++i)
    if (!verify::Sha256HexOfFile(work.Host("release2/" + FileName(i))).ok()) std::exit(1);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  const double hashing = TimeDigests(work, files);
  const double perFile = a / files;
  if (files == 1000) g_perFileOfThousand = perFile;
  std::printf("%6d files of %9zu bytes: updater.exe %8.3f s, curl + safe write %8.3f s, ratio %5.2f; "
              "%.3f ms a file, peak memory %ld KiB (median of %d)\n",
              files, size, a, b, a / b, perFile * 1000, peakKb, runs);
  std::printf("%6d files: their SHA-256 alone %.3f s; updater.exe against the floor plus that: ratio %5.2f\n", files,
              hashing, a / (b + hashing));
  if (files > 1000 && g_perFileOfThousand > 0)
    std::printf("%6d files: time per file %.2f times the 1,000-file case's\n", files, perFile / g_perFileOfThousand);
  std::fflush(stdout);
}

// A product of `files` files published as the publisher writes it (signed, each file
// with its size and digest), installed whole; then the checks that find nothing new.
// Warm: the kept manifests are asked about and every answer is 304, beside curl asking
// the same four URLs conditionally. Cold: the kept copies are gone, the manifests come
// whole, beside curl fetching the same four files and sha256sum of the product's
// manifest. CPU time (user and system) and peak memory of each, the median of `runs`.
void MeasureNothingNew(int files, int runs) {
  TempDevice work;
  TempDevice server;
  if (!bench::PublishProduct(work, server, files, 16, true)) std::exit(1);
  NginxServer nginx(server.root());
  if (!nginx.running()) {
    std::printf("nginx: %s\n", nginx.problem().c_str());
    std::exit(1);
  }
  TempDevice device;
  if (!bench::PrepareDevice(device, work)) std::exit(1);
  (void)RunClient(device, nginx);
  if (!bench::Installed(device, work, files)) {
    std::printf("updater.exe did not install %s\n", FileName(files - 1).c_str());
    std::exit(1);
  }
  const std::string base = "http://" + nginx.address() + "/auto_update/";
  const std::vector<std::string> served{"DI2003_vudazid_Ode_300/update.info", "DI2003_vudazid_Ode_300/update.info.minisig",
                                        "Bench/update.info", "Bench/update.info.minisig"};
  // Each URL asked on its file's own time on the server: nginx answers 304.
  auto curl = [&](bool conditional) {
    std::vector<std::string> args{"-s", "-S"};
    for (const std::string& path : served) {
      args.insert(args.end(), {base + path, "-o", work.Host("fetched-" + std::to_string(args.size())).string()});
      if (conditional) args.insert(args.end(), {"-z", server.Host("auto_update/" + path).string()});
    }
    const ProgramRun run = RunProgram("/usr/bin/curl", args);
    if (run.status != 0) {
      std::printf("curl failed (%d): %s\n", run.status, run.output.c_str());
      std::exit(1);
    }
    return run;
  };
  auto measure = [&](bool warm) {
    std::vector<double> cpu, wall, floorCpu;
    long peakKb = 0;
    for (int run = 0; run < runs; ++run) {
      if (!warm) std::filesystem::remove_all(device.Host("Program Files/Updater/updater.cache/manifests"));
      const ClientRun client = RunClient(device, nginx);
      cpu.push_back(client.cpuSeconds);
      wall.push_back(client.seconds);
      peakKb = std::max(peakKb, client.peakMemoryKb);
      double floor = curl(warm).cpuSeconds;
      if (!warm) floor += RunProgram("/usr/bin/sha256sum", {server.Host("auto_update/Bench/update.info").string()}).cpuSeconds;
      floorCpu.push_back(floor);
    }
    std::printf("check of %d files, nothing new, %s: updater.exe %.3f s CPU (%.3f s), peak memory %ld KiB; %s %.3f s CPU; "
                "ratio %.1f (median of %d)\n",
                files, warm ? "warm (all 304)" : "cold (manifests whole)", Median(cpu), Median(wall), peakKb,
                warm ? "curl asking conditionally" : "curl fetching + sha256sum", Median(floorCpu),
                Median(cpu) / std::max(Median(floorCpu), 1e-6), runs);
    std::fflush(stdout);
  };
  std::printf("manifest of %d files: %ju bytes\n", files,
              static_cast<std::uintmax_t>(std::filesystem::file_size(server.Host("auto_update/Bench/update.info"))));
  measure(true);
  measure(false);
}


// The body bytes nginx's access log (the combined format) says it sent.
long long BodyBytesSent(const std::filesystem::path& log) {
  std::ifstream in(log);
  long long total = 0;
  for (std::string line; std::getline(in, line);) {
    // ... "GET /path HTTP/1.1" STATUS BYTES "referer" "agent"
    const size_t request = line.find('"');
    const size_t requestEnd = request == std::string::npos ? request : line.find('"', request + 1);
    if (requestEnd == std::string::npos) continue;
    int status = 0;
    long long bytes = 0;
    if (std::sscanf(line.c_str() + requestEnd + 1, " %d %lld", &status, &bytes) == 2) total += bytes;
  }
  return total;
}

bool PublishRelease(const TempDevice& work, const TempDevice& server, const std::string& product,
                    const std::string& release, const std::string& layout, const std::string& version, bool image) {
  std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layout).string(),
                                "--product", product, "--version", version, "--server-root", server.root().string()};
  if (image) args.insert(args.end(), {"--image", work.Host("image").string(), "--folder", "\\Program Files\\Bench"});
  const ProgramRun run = RunProgram(std::filesystem::path(PROGRAMS_DIR) / "updater-publish", args);
  if (run.status != 0) std::printf("publishing %s %s failed: %s\n", product.c_str(), version.c_str(), run.output.c_str());
  return run.status == 0;
}

// A 32 MiB program, then its next build with 16 blocks of 4 KiB changed, published with
// the publisher's patches; one device updates through the patch, one whose installed
// file was changed takes the whole file.
void MeasurePatchedUpdate() {
  constexpr size_t kSize = size_t{32} << 20;
  TempDevice work;
  TempDevice server;
  std::string program(kSize, '\0');
  std::mt19937_64 random(1);
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&program[i], &word, 8);
  }
  std::filesystem::create_directories(work.Host("client"));
  for (const char* name : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
    std::filesystem::copy_file(std::filesystem::path(PROGRAMS_DIR) / name, work.Host(std::string("client/") + name),
                               std::filesystem::copy_options::overwrite_existing);
  work.Write("client.layout", "group bin Updater\nbin updater.exe\nbin copy.exe\nbin SelfUpdate.exe\n");
  work.Write("program.layout", "group bin Files\nbin program.bin\n");
  work.Write("release1/program.bin", program);
  // New bytes that do not compress, as a rebuilt function's are.
  for (size_t block = 0; block < 16; ++block)
    for (size_t i = 0; i < 4096; i += 8) {
      const std::uint64_t word = random();
      std::memcpy(&program[block * (size_t{2} << 20) + i], &word, 8);
    }
  work.Write("release2/program.bin", program);
  if (!PublishRelease(work, server, "DI2003_vudazid_Ode_300", "client", "client.layout", "0.01", false) ||
      !PublishRelease(work, server, "Bench", "release1", "program.layout", "1.00", true))
    std::exit(1);
  const auto made = std::chrono::steady_clock::now();
  if (!PublishRelease(work, server, "Bench", "release2", "program.layout", "1.10", false)) std::exit(1);
  const double publishing = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();

  const std::filesystem::path log = work.Host("access.log");
  NginxOptions options;
  options.serverConfiguration = "access_log " + log.string() + ";";
  NginxServer nginx(server.root(), options);
  if (!nginx.running()) {
    std::printf("nginx: %s\n", nginx.problem().c_str());
    std::exit(1);
  }
  auto update = [&](bool changedLocally, const char* road) {
    TempDevice device;
    if (!bench::PrepareDevice(device, work)) std::exit(1);
    if (changedLocally) device.Write("Program Files/Bench/program.bin", work.Read("release1/program.bin") + "!");
    std::filesystem::resize_file(log, 0);
    const ClientRun run = RunClient(device, nginx);
    if (device.Read("Program Files/Bench/program.bin") != program) {
      std::printf("updater.exe did not install program.bin\n");
      std::exit(1);
    }
    const long long carried = BodyBytesSent(log);
    std::printf("  %-38s %12lld bytes (%.2f %% of the file), updater.exe %.2f s\n", road, carried,
                100.0 * static_cast<double>(carried) / static_cast<double>(kSize), run.seconds);
    return carried;
  };
  std::printf("32 MiB program, 16 x 4 KiB changed (publishing with patches: %.1f s); the update carries:\n", publishing);
  const long long patched = update(false, "with its patch");
  const long long whole = update(true, "whole (installed file changed)");
  std::printf("  with the patch: %.4f of the bytes without\n", static_cast<double>(patched) / static_cast<double>(whole));
  std::fflush(stdout);
}

// One unattended run of the client on `device`, under heaptrack (its record written to
// `heaptrackDir/NAME`) where a folder is named: its peak resident size in KiB.
long PeakKb(const TempDevice& device, const NginxServer& nginx, const std::string& heaptrackDir, const std::string& name) {
  if (heaptrackDir.empty()) return RunClient(device, nginx).peakMemoryKb;
  const ProgramRun run = RunProgram(
      "/usr/bin/env",
      {"UPDATER_DEVICE_ROOT=" + device.root().string(), "UPDATER_UI=", "UPDATER_UNATTENDED=", "heaptrack", "-o",
       heaptrackDir + "/" + name, device.Host("Program Files/Updater/updater.exe").string(), "--yes", "--console",
       "--server", nginx.address(), "-app=Bench", "-path=\\Program Files\\Bench"});
  if (run.status != 0) {
    std::printf("updater.exe under heaptrack failed (%d): %s\n", run.status, run.output.c_str());
    std::exit(1);
  }
  return run.peakMemoryKb;
}

struct PeakPair {
  long updateKb = 0;
  long checkKb = 0;
};

// The peak memory of one update of `files` files of 100 bytes, then of the check that
// follows it on the same device and finds nothing new (the kept manifests asked about,
// every answer 304), in KiB.
PeakPair PeaksKb(int files, const std::string& heaptrackDir) {
  TempDevice work;
  TempDevice server;
  if (!bench::PublishProduct(work, server, files, 100, true)) std::exit(1);
  NginxServer nginx(server.root());
  if (!nginx.running()) {
    std::printf("nginx: %s\n", nginx.problem().c_str());
    std::exit(1);
  }
  TempDevice device;
  if (!bench::PrepareDevice(device, work)) std::exit(1);
  PeakPair peaks;
  peaks.updateKb = PeakKb(device, nginx, heaptrackDir, "update." + std::to_string(files));
  if (!bench::Installed(device, work, files)) {
    std::printf("updater.exe did not install %s\n", FileName(files - 1).c_str());
    std::exit(1);
  }
  peaks.checkKb = PeakKb(device, nginx, heaptrackDir, "check." + std::to_string(files));
  return peaks;
}

void MeasureMemory(const std::vector<int>& counts, const std::string& heaptrackDir) {
  std::optional<std::pair<int, PeakPair>> last;
  auto growth = [&](int files, long kb, long lastKb) {
    if (last)
      std::printf(", %.0f bytes a file more than at %d files",
                  1024.0 * static_cast<double>(kb - lastKb) / static_cast<double>(files - last->first), last->first);
    std::printf("\n");
  };
  for (const int files : counts) {
    const PeakPair peaks = PeaksKb(files, heaptrackDir);
    std::printf("update of %6d files of 100 bytes: peak memory %ld KiB", files, peaks.updateKb);
    growth(files, peaks.updateKb, last ? last->second.updateKb : 0);
    std::printf("check of  %6d files, nothing new:  peak memory %ld KiB", files, peaks.checkKb);
    growth(files, peaks.checkKb, last ? last->second.checkKb : 0);
    std::fflush(stdout);
    last = std::pair{files, peaks};
  }
}

// `clients` devices up to date with a product of `files` files check at once against one
// nginx, warm (each holds the kept manifests, every answer 304): the requests and body
// bytes nginx's log shows, and the client's CPU time, per check; the wall time of the round.
void MeasureFleet(int clients, int files) {
  TempDevice work;
  TempDevice server;
  if (!bench::PublishProduct(work, server, files, 16, true)) std::exit(1);
  const std::filesystem::path log = work.Host("access.log");
  NginxOptions options;
  options.serverConfiguration = "access_log " + log.string() + ";";
  NginxServer nginx(server.root(), options);
  if (!nginx.running()) {
    std::printf("nginx: %s\n", nginx.problem().c_str());
    std::exit(1);
  }
  // What the clients send and receive, counted on the way: a proxy without delay.
  // Every run goes through it, as the kept copies name the URL they came from.
  LinkOptions through;
  through.upstreamPort = nginx.port();
  LinkProxy proxy(through);
  if (!proxy.running()) {
    std::printf("link proxy: %s\n", proxy.problem().c_str());
    std::exit(1);
  }
  // One device brought up to date, then copied: the product's files as links to its own
  // (a check that finds nothing new only reads them), everything else copied.
  TempDevice first;
  if (!bench::PrepareDevice(first, work)) std::exit(1);
  for (const char* run : {"the update", "the first check"}) {
    const bench::ClientRun made = bench::RunClient(first, proxy.address());
    if (!made.ok) {
      std::printf("%s failed (%d): %s\n", run, made.status, made.output.c_str());
      std::exit(1);
    }
  }
  if (!bench::Installed(first, work, files)) {
    std::printf("updater.exe did not install %s\n", FileName(files - 1).c_str());
    std::exit(1);
  }
  std::vector<std::unique_ptr<TempDevice>> devices;
  for (int i = 0; i < clients; ++i) {
    auto device = std::make_unique<TempDevice>();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(first.root())) {
      const std::filesystem::path relative = std::filesystem::relative(entry.path(), first.root());
      const std::filesystem::path target = device->root() / relative;
      if (entry.is_directory()) {
        std::filesystem::create_directories(target);
      } else if (relative.string().starts_with("Program Files/Bench/")) {
        std::filesystem::create_hard_link(entry.path(), target);
      } else {
        std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing);
      }
    }
    devices.push_back(std::move(device));
  }
  std::filesystem::resize_file(log, 0);
  proxy.ResetCounts();
  std::vector<bench::ClientRun> runs(static_cast<size_t>(clients));
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> started;
    for (int i = 0; i < clients; ++i)
      started.emplace_back(
          [&, i] { runs[static_cast<size_t>(i)] = bench::RunClient(*devices[static_cast<size_t>(i)], proxy.address()); });
    for (std::thread& thread : started) thread.join();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long requests = 0;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) ++requests;
  }
  std::vector<double> cpu;
  long peakKb = 0;
  for (const bench::ClientRun& run : runs) {
    if (!run.ok) {
      std::printf("updater.exe failed (%d): %s\n", run.status, run.output.c_str());
      std::exit(1);
    }
    cpu.push_back(run.cpuSeconds);
    peakKb = std::max(peakKb, run.peakMemoryKb);
  }
  const double perClient = 1.0 / clients;
  std::printf("fleet of %d clients, %d files each, warm, at once: per check %.1f requests, %.0f bytes to the server "
              "and %.0f to the client, %.3f s CPU (median; largest %.3f s), peak memory %ld KiB; the round took %.2f s\n",
              clients, files, static_cast<double>(requests) * perClient,
              static_cast<double>(proxy.bytesToServer()) * perClient, static_cast<double>(proxy.bytesToClient()) * perClient,
              Median(cpu), *std::max_element(cpu.begin(), cpu.end()), peakKb, wall);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool many = false, veryMany = false, patchesOnly = false, checkOnly = false, memoryOnly = false;
  int checkFiles = 0;
  int fleet = 0;
  int fleetFiles = 20000;
  std::string heaptrackDir;
  std::vector<int> counts{1000, 10000, 100000};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--many") == 0) many = true;
    else if (std::strcmp(argv[i], "--very-many") == 0) veryMany = true;
    else if (std::strcmp(argv[i], "--patches") == 0) patchesOnly = true;
    else if (std::strcmp(argv[i], "--check") == 0) checkOnly = true;
    else if (std::strcmp(argv[i], "--check-files") == 0 && i + 1 < argc) {
      checkOnly = true;
      checkFiles = std::max(1, std::atoi(argv[++i]));
    }
    else if (std::strcmp(argv[i], "--memory") == 0) memoryOnly = true;
    else if (std::strcmp(argv[i], "--heaptrack") == 0 && i + 1 < argc) heaptrackDir = argv[++i];
    else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      counts = {std::max(1, std::atoi(argv[++i]))};
      fleetFiles = counts.front();
    }
    else if (std::strcmp(argv[i], "--fleet") == 0 && i + 1 < argc) fleet = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--programs") == 0 && i + 1 < argc) bench::UsePrograms(argv[++i]);
    else {
      std::printf("usage: bench_update [--runs N] [--many] [--very-many] [--patches] [--check] [--check-files N] "
                  "[--memory [--files N] [--heaptrack DIR]] [--fleet N [--files N]] [--programs DIR]\n");
      return 2;
    }
  }
  if (patchesOnly) {
    MeasurePatchedUpdate();
    return 0;
  }
  if (checkOnly) {
    if (checkFiles > 0) {
      MeasureNothingNew(checkFiles, runs);
      return 0;
    }
    MeasureNothingNew(20000, runs);
    MeasureNothingNew(100000, runs);
    return 0;
  }
  if (fleet > 0) {
    MeasureFleet(fleet, fleetFiles);
    return 0;
  }
  if (memoryOnly) {
    MeasureMemory(counts, heaptrackDir);
    return 0;
  }
  Measure(1000, 10 * 1024, runs);
  Measure(10, 10 * 1024 * 1024, runs);
  Measure(1, 500 * 1024 * 1024, runs);
  if (many) Measure(10000, 100, runs);
  if (veryMany) Measure(100000, 100, runs);
  MeasureNothingNew(20000, runs);
  MeasureNothingNew(100000, runs);
  MeasurePatchedUpdate();
  return 0;
}
