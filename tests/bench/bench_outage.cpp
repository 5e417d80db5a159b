// N clients started together against a server that is down: it answers every request
// 503 with "Retry-After: 10". Each client is the real program (updater.exe --console
// --yes) on a device of its own. Prints when the requests came, second by second, the
// largest number in any 1 s window against the average over the outage, the same for the
// comebacks alone (after the first second, when the clients' own retries decide), and how
// the runs ended.
//   bench_outage [CLIENTS [UPDATER_EXE]]   (100 clients of the client built beside it by default)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Answers every request 503 with Retry-After: 10 and notes when it came.
class DownServer {
 public:
  DownServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1024) != 0) {
      std::perror("bench_outage: listen");
      std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~DownServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Clock::time_point> Arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string head;
    char buffer[4096];
    while (true) {
      const size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        {
          std::lock_guard lock(mutex_);
          arrivals_.push_back(Clock::now());
        }
        head.erase(0, end + 4);
        static constexpr char kAnswer[] =
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nbusy\n";
        if (::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) break;
        continue;
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The largest number of arrivals in any window of a second that starts at one of them.
size_t LargestSecond(const std::vector<double>& times) {
  size_t largest = 0;
  for (size_t i = 0, j = 0; i < times.size(); ++i) {
    while (j < times.size() && times[j] < times[i] + 1.0) ++j;
    largest = std::max(largest, j - i);
  }
  return largest;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 100;
  if (clients <= 0) {
    std::fprintf(stderr, "usage: bench_outage [CLIENTS [UPDATER_EXE]]\n");
    return 2;
  }
  const fs::path program = argc > 2 ? fs::path(argv[2]) : fs::path(UPDATER_EXE);
  DownServer server;
  std::vector<std::unique_ptr<TempDevice>> devices;
  for (int i = 0; i < clients; ++i) {
    auto device = std::make_unique<TempDevice>();
    device->MakeFolder("Windows/Temp");
    device->MakeFolder("Windows/StartUp");
    fs::create_directories(device->Host("Program Files/Updater"));
    fs::copy_file(program, device->Host("Program Files/Updater/updater.exe"));
    device->Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    device->Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
    devices.push_back(std::move(device));
  }
  std::vector<int> statuses(static_cast<size_t>(clients), -1);
  std::vector<std::thread> runs;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < clients; ++i)
    runs.emplace_back([&, i] {
      const TempDevice& device = *devices[static_cast<size_t>(i)];
      const ProgramRun run = RunProgram(device.Host("Program Files/Updater/updater.exe"),
                                        {"--device-root", device.root().string(), "--server", server.address(),
                                         "--console", "--yes", "-app=Viewer", "-path=\\Program Files\\Viewer"});
      statuses[static_cast<size_t>(i)] = run.status;
    });
  for (std::thread& run : runs) run.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> times;
  for (Clock::time_point at : server.Arrivals()) times.push_back(std::chrono::duration<double>(at - start).count());
  std::sort(times.begin(), times.end());
  if (times.empty()) {
    std::printf("no request arrived\n");
    return 1;
  }
  std::map<int, int> bySecond;
  for (double t : times) ++bySecond[static_cast<int>(t)];
  std::printf("%d clients, server down (503, Retry-After: 10); %zu requests over %.1f s, the runs took %.1f s\n",
              clients, times.size(), times.back() - times.front(), took);
  std::printf("requests a second:");
  for (const auto& [second, count] : bySecond) std::printf(" %d:%d", second, count);
  std::printf("\n");
  const double span = std::max(1.0, times.back() - times.front());
  std::printf("largest in any 1 s window: %zu, average per second: %.1f\n", LargestSecond(times),
              static_cast<double>(times.size()) / span);
  const double first = times.front();
  std::vector<double> comebacks;
  for (double t : times)
    if (t >= first + 1.0) comebacks.push_back(t);
  if (!comebacks.empty()) {
    const double comebackSpan = std::max(1.0, comebacks.back() - first - 1.0);
    std::printf("comebacks (after the first second): %zu requests, largest in any 1 s window: %zu, average per second: %.1f\n",
                comebacks.size(), LargestSecond(comebacks), static_cast<double>(comebacks.size()) / comebackSpan);
  }
  std::map<int, int> ended;
  for (int status : statuses) ++ended[status];
  std::printf("exit statuses:");
  for (const auto& [status, count] : ended) std::printf(" %d x%d", status, count);
  std::printf("\n");
  return 0;
}
