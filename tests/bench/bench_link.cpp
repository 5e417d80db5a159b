// The real unattended client (`updater.exe --console --yes`) over a wide-area link:
// a loopback proxy that holds each direction for half of a 50 ms round trip and paces
// it to 50 Mbit/s (the kernel here has no traffic shaping). Each case is timed beside
// curl on the same link followed by the same safe write (each file written beside its
// target, synced, renamed, the folder synced once), and beside the link's floor: the
// files' bytes at the link's bandwidth plus four round trips (connection, TLS, manifest,
// files). On http curl uses up to 6 connections; on https (nginx with TLS and http2) it
// multiplexes its requests over HTTP/2.
//
// Then, one unattended run each: a 64 MiB file over a link that drops every connection
// after 24 MiB (does it arrive, and how much did the link carry for it), and the check
// of a device that is up to date with a product of 20,000 files (what the check carried).
//
//   bench_link [--runs N] [--transfer-set-only] [--small-files-only] [--serve N]
//
// --small-files-only runs only the 300 small files over both links, the client and curl.
// --serve N sets up those files behind both links and N devices holding the old version,
// prints how to run the client on each by hand (under strace or perf, say), and keeps
// the servers until its standard input ends.
//
// Last, the transfer layer alone (the transfer set writing into device files, no
// installation): the same 300 files over each link, and the 64 MiB file over the link
// that drops, to see what the client can reach once it drives its downloads through it.
//
// These are figures, not tests: a case the client fails is reported and the run goes on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/bench/bench_road.h"
#include "tests/support/link_proxy.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_device.h"
#include "tests/support/test_certificate.h"
#include "updater/transfer/sink.h"
#include "updater/transfer/transfer_set.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRoundTrip = 50ms;
constexpr std::int64_t kBitsPerSecond = 50'000'000;
constexpr double kMiB = 1024.0 * 1024.0;

LinkOptions Link(int upstreamPort, std::int64_t dropAfter = 0) {
  return LinkOptions{upstreamPort, kRoundTrip, kBitsPerSecond, dropAfter};
}

double FloorSeconds(std::int64_t bytes) {
  return static_cast<double>(bytes) * 8 / kBitsPerSecond + 4 * std::chrono::duration<double>(kRoundTrip).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The two servers of one product: nginx over plain http, and nginx over https with
// HTTP/2 offered; a link in front of each.
struct Servers {
  explicit Servers(const TempDevice& work, const TempDevice& server)
      : certificate(MakeTestCertificate(work.Host("tls"))),
        http(server.root()),
        https(server.root(), NginxOptions{certificate.certificate, certificate.key, "", true}),
        httpLink(Link(http.port())),
        httpsLink(Link(https.port())) {}
  bool ready() const {
    for (const std::string& problem : {certificate.problem, http.problem(), https.problem(), httpLink.problem(),
                                       httpsLink.problem()})
      if (!problem.empty()) {
        std::printf("cannot set up the link: %s\n", problem.c_str());
        return false;
      }
    return true;
  }
  TestCertificate certificate;
  NginxServer http;
  NginxServer https;
  LinkProxy httpLink;
  LinkProxy httpsLink;
};

struct Figures {
  std::vector<double> seconds;
  std::int64_t carried = 0;  // by the last run, both ways
  int connections = 0;       // that the last run opened
  bool failed = false;
};

void Print(const char* what, const Figures& figures, double floor, std::int64_t fileBytes) {
  if (figures.failed) {
    std::printf("  %-40s failed\n", what);
    return;
  }
  const double seconds = Median(figures.seconds);
  std::printf("  %-40s %8.2f s  %6.2f x the link's floor  link carried %.2f x the files over %d connection%s\n",
              what, seconds, seconds / floor, static_cast<double>(figures.carried) / static_cast<double>(fileBytes),
              figures.connections, figures.connections == 1 ? "" : "s");
}

void MeasureFiles(int files, std::int64_t size, int runs) {
  TempDevice work;
  TempDevice server;
  if (!bench::PublishProduct(work, server, files, size)) std::exit(1);
  Servers servers(work, server);
  if (!servers.ready()) std::exit(1);

  const std::int64_t fileBytes = files * size;
  const double floor = FloorSeconds(fileBytes);
  Figures client[2], curl[2];  // [0] http, [1] https
  for (int run = 0; run < runs; ++run) {  // interleaved, so that a change of load hits all alike
    for (int secure = 0; secure < 2; ++secure) {
      LinkProxy& link = secure ? servers.httpsLink : servers.httpLink;
      const std::string url = (secure ? "https://" : "http://") + link.address();
      std::vector<std::pair<std::string, std::string>> environment;
      if (secure) environment.emplace_back("UPDATER_CA_FILE", servers.certificate.certificate.string());

      TempDevice device;
      if (!bench::PrepareDevice(device, work)) std::exit(1);
      link.ResetCounts();
      const bench::ClientRun ours = bench::RunClient(device, url, environment);
      client[secure].failed |= !ours.ok || !bench::Installed(device, work, files);
      if (!ours.ok) std::printf("updater.exe over %s failed: %s\n", url.c_str(), ours.output.c_str());
      client[secure].seconds.push_back(ours.seconds);
      client[secure].carried = link.bytesToClient() + link.bytesToServer();
      client[secure].connections = link.connectionsAccepted();

      std::vector<std::string> options = {"--parallel", "--parallel-max", "6"};
      if (secure) options = {"--http2", "--parallel", "--cacert", servers.certificate.certificate.string()};
      link.ResetCounts();
      const std::optional<double> theirs = bench::TimeCurlAndSafeWrite(work, url, files, options);
      curl[secure].failed |= !theirs;
      curl[secure].seconds.push_back(theirs.value_or(0));
      curl[secure].carried = link.bytesToClient() + link.bytesToServer();
      curl[secure].connections = link.connectionsAccepted();
    }
  }
  std::printf("%d files of %lld bytes over a %lld ms round trip at %lld Mbit/s (median of %d):\n", files,
              static_cast<long long>(size), static_cast<long long>(kRoundTrip.count()),
              static_cast<long long>(kBitsPerSecond / 1'000'000), runs);
  std::printf("  %-40s %8.2f s\n", "link's floor", floor);
  Print("http:  updater.exe", client[0], floor, fileBytes);
  Print("http:  curl, up to 6 connections + write", curl[0], floor, fileBytes);
  Print("https: updater.exe", client[1], floor, fileBytes);
  Print("https: curl, HTTP/2 + write", curl[1], floor, fileBytes);
  if (!client[0].failed && !curl[0].failed && !client[1].failed && !curl[1].failed)
    std::printf("  updater.exe / curl: http %.2f, https %.2f\n", Median(client[0].seconds) / Median(curl[0].seconds),
                Median(client[1].seconds) / Median(curl[1].seconds));
  std::fflush(stdout);
}

// One unattended run of a 64 MiB update over a link that drops every connection after
// 24 MiB.
void MeasureDroppingLink() {
  const std::int64_t size = 64 * 1024 * 1024;
  TempDevice work;
  TempDevice server;
  if (!bench::PublishProduct(work, server, 1, size)) std::exit(1);
  NginxServer nginx(server.root());
  LinkProxy link(Link(nginx.port(), 24 * 1024 * 1024));
  if (!nginx.running() || !link.running()) {
    std::printf("cannot set up the link: %s%s\n", nginx.problem().c_str(), link.problem().c_str());
    std::exit(1);
  }
  TempDevice device;
  if (!bench::PrepareDevice(device, work)) std::exit(1);
  const bench::ClientRun run = bench::RunClient(device, "http://" + link.address());
  const bool arrived = run.ok && bench::Installed(device, work, 1);
  const std::int64_t carried = link.bytesToClient() + link.bytesToServer();
  std::printf("64 MiB over a link that drops every connection after 24 MiB (http, one unattended run):\n"
              "  arrived: %s (exit status %d, %.2f s); link carried %.1f MiB = %.2f x the file; connections: %d opened, "
              "%d dropped\n",
              arrived ? "yes" : "no", run.status, run.seconds, static_cast<double>(carried) / kMiB,
              static_cast<double>(carried) / static_cast<double>(size), link.connectionsAccepted(),
              link.connectionsDropped());
  if (!arrived) std::printf("  the client said: %s\n", bench::LastLine(run.output).c_str());
  std::fflush(stdout);
}

// A device that holds every file of a 20,000-file product at the version its server
// offers (installed straight from nginx), checked again through the link.
void MeasureUpToDateCheck() {
  const int files = 20'000;
  TempDevice work;
  TempDevice server;
  if (!bench::PublishProduct(work, server, files, 16)) std::exit(1);
  NginxServer nginx(server.root());
  LinkProxy link(Link(nginx.port()));
  if (!nginx.running() || !link.running()) {
    std::printf("cannot set up the link: %s%s\n", nginx.problem().c_str(), link.problem().c_str());
    std::exit(1);
  }
  TempDevice device;
  if (!bench::PrepareDevice(device, work)) std::exit(1);
  const bench::ClientRun install = bench::RunClient(device, "http://" + nginx.address());
  if (!install.ok || !bench::Installed(device, work, files)) {
    std::printf("installing the 20,000-file product failed: %s\n", bench::LastLine(install.output).c_str());
    std::exit(1);
  }
  // The first check over the link brings the manifests whole and keeps them; the
  // device checks again as it does every day, asking whether they changed.
  for (const char* which : {"first check", "check"}) {
    const std::int64_t toClient = link.bytesToClient();
    const std::int64_t toServer = link.bytesToServer();
    const bench::ClientRun check = bench::RunClient(device, "http://" + link.address());
    std::printf("%s of an up-to-date device, 20,000-file product, over the link: %s, %.2f s; link carried "
                "%lld bytes to the client, %lld to the server\n",
                which, check.ok ? "ok" : "failed", check.seconds, static_cast<long long>(link.bytesToClient() - toClient),
                static_cast<long long>(link.bytesToServer() - toServer));
    if (!check.ok) std::printf("  the client said: %s\n", bench::LastLine(check.output).c_str());
  }
  std::fflush(stdout);
}


// The transfer set alone fetching `files` files of `size` bytes from `baseUrl` into device
// files: seconds, whether every file arrived whole, the tries it took.
struct SetRun {
  double seconds = 0;
  bool whole = false;
  int tries = 0;
};
SetRun FetchWithTransferSet(const std::string& baseUrl, int files, std::int64_t size, const std::string& caFile,
                            std::int64_t maxBytesPerSecond = 0) {
  TempDevice device;
  device.MakeFolder("tmp");
  std::atomic<int> cancel{0};
  transfer::TransferOptions options;
  options.caFile = caFile;
  options.maxBytesPerSecond = maxBytesPerSecond;
  transfer::TransferSet set(cancel, options);
  std::vector<transfer::DeviceFileSink> sinks;
  sinks.reserve(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i);
    sinks.push_back(transfer::DeviceFileSink::Fresh(device.device(), u"\\tmp\\" + std::u16string(name.begin(), name.end())));
    transfer::TransferRequest request;
    request.url = baseUrl + "/set/" + name;
    request.sink = &sinks.back();
    request.expectedSize = size;
    set.Add(request);
  }
  SetRun run;
  run.whole = true;
  const auto start = std::chrono::steady_clock::now();
  (void)set.Run([&](size_t, platform::Result<transfer::TransferAnswer> outcome) {
    if (!outcome.ok()) {
      std::printf("  transfer failed: %s\n", outcome.error().Describe().c_str());
      run.whole = false;
      return;
    }
    run.tries += outcome->tries;
  });
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < files && run.whole; ++i)
    run.whole = fs::file_size(device.Host("tmp/f" + std::to_string(i))) == static_cast<std::uintmax_t>(size);
  return run;
}

void MeasureTransferSet(int files, std::int64_t size) {
  TempDevice work;
  TempDevice server;
  const std::string body(static_cast<size_t>(size), 'x');
  for (int i = 0; i < files; ++i) server.Write("set/f" + std::to_string(i), body);
  Servers servers(work, server);
  if (!servers.ready()) std::exit(1);
  const double floor = FloorSeconds(files * size);
  std::printf("the transfer set alone, %d files of %lld bytes into device files (no installation):\n", files,
              static_cast<long long>(size));
  for (int secure = 0; secure < 2; ++secure) {
    LinkProxy& link = secure ? servers.httpsLink : servers.httpLink;
    link.ResetCounts();
    const SetRun run = FetchWithTransferSet(std::string(secure ? "https://" : "http://") + link.address(), files, size,
                                            secure ? servers.certificate.certificate.string() : "");
    std::printf("  %-40s %8.2f s  %6.2f x the link's floor  %s, %d connection%s\n",
                secure ? "https: transfer set" : "http:  transfer set", run.seconds, run.seconds / floor,
                run.whole ? "whole" : "FAILED", link.connectionsAccepted(), link.connectionsAccepted() == 1 ? "" : "s");
  }
  std::fflush(stdout);
}

// Eight files of 1 MiB under a cap of a quarter of the link: the rate the whole run keeps.
void MeasureRateCap() {
  const int files = 8;
  const std::int64_t size = 1024 * 1024;
  TempDevice server;
  for (int i = 0; i < files; ++i) server.Write("set/f" + std::to_string(i), std::string(static_cast<size_t>(size), 'z'));
  NginxServer nginx(server.root());
  LinkProxy link(Link(nginx.port()));
  if (!nginx.running() || !link.running()) std::exit(1);
  const std::int64_t cap = kBitsPerSecond / 8 / 4;
  const SetRun run = FetchWithTransferSet("http://" + link.address(), files, size, "", cap);
  std::printf("the transfer set alone, 8 MiB in 8 files under a cap of %.2f MB/s (a quarter of the link):\n"
              "  %.2f s, %.2f MB/s, %s\n",
              static_cast<double>(cap) / 1e6, run.seconds, static_cast<double>(files * size) / run.seconds / 1e6,
              run.whole ? "whole" : "FAILED");
  std::fflush(stdout);
}

void MeasureTransferSetOnDroppingLink() {
  const std::int64_t size = 64 * 1024 * 1024;
  TempDevice server;
  server.Write("set/f0", std::string(static_cast<size_t>(size), 'y'));
  NginxServer nginx(server.root());
  LinkProxy link(Link(nginx.port(), 24 * 1024 * 1024));
  if (!nginx.running() || !link.running()) std::exit(1);
  const SetRun run = FetchWithTransferSet("http://" + link.address(), 1, size, "");
  const std::int64_t carried = link.bytesToClient() + link.bytesToServer();
  std::printf("the transfer set alone, 64 MiB over the link that drops after 24 MiB:\n"
              "  arrived: %s in %.2f s after %d tries; link carried %.2f x the file\n",
              run.whole ? "yes" : "no", run.seconds, run.tries, static_cast<double>(carried) / static_cast<double>(size));
  std::fflush(stdout);
}

// The 300 small files behind both links, and `devices` devices ready for a client run
// by hand, until standard input ends.
void Serve(int devices) {
  TempDevice work;
  TempDevice server;
  if (!bench::PublishProduct(work, server, 300, 10 * 1024)) std::exit(1);
  Servers servers(work, server);
  if (!servers.ready()) std::exit(1);
  std::vector<std::unique_ptr<TempDevice>> prepared;
  for (int i = 0; i < devices; ++i) {
    prepared.push_back(std::make_unique<TempDevice>());
    if (!bench::PrepareDevice(*prepared.back(), work)) std::exit(1);
  }
  std::printf("http:  http://%s\nhttps: https://%s (UPDATER_CA_FILE=%s)\n", servers.httpLink.address().c_str(),
              servers.httpsLink.address().c_str(), servers.certificate.certificate.string().c_str());
  for (const auto& device : prepared)
    std::printf("UPDATER_CA_FILE=%s UPDATER_DEVICE_ROOT=%s UPDATER_UI= '%s' --yes --console --server https://%s "
                "-app=Bench '-path=\\Program Files\\Bench'\n",
                servers.certificate.certificate.string().c_str(), device->root().string().c_str(),
                device->Host("Program Files/Updater/updater.exe").string().c_str(), servers.httpsLink.address().c_str());
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  bool transferSetOnly = false;
  bool smallFilesOnly = false;
  int serve = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--transfer-set-only") == 0) transferSetOnly = true;
    else if (std::strcmp(argv[i], "--small-files-only") == 0) smallFilesOnly = true;
    else if (std::strcmp(argv[i], "--serve") == 0 && i + 1 < argc) serve = std::max(1, std::atoi(argv[++i]));
    else {
      std::printf("usage: bench_link [--runs N] [--transfer-set-only] [--small-files-only] [--serve N]\n");
      return 2;
    }
  }
  if (serve > 0) {
    Serve(serve);
    return 0;
  }
  if (smallFilesOnly) {
    MeasureFiles(300, 10 * 1024, runs);
    return 0;
  }
  if (!transferSetOnly) {
    MeasureFiles(300, 10 * 1024, runs);
    MeasureFiles(1, 64 * 1024 * 1024, runs);
    MeasureDroppingLink();
    MeasureUpToDateCheck();
  }
  MeasureTransferSet(300, 10 * 1024);
  MeasureRateCap();
  MeasureTransferSetOnDroppingLink();
  return 0;
}
