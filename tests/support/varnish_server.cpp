/*
 * Runs varnishd on a free loopback port with a configuration filled in from a template, and stops
 * it when the object ends. The constructor returns once the port accepts connections or it has
 * given up; pid_ is set only in the first case, so running() means that it serves. Failures it
 * detects leave their reason in problem_.
 */
#include "tests/support/varnish_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>
#include <thread>

#include "platform/processes.h"
#include "tests/support/loopback_port.h"

namespace fs = std::filesystem;

VarnishServer::VarnishServer(const fs::path& vcl, int backendPort) {
  const fs::path program = "/usr/sbin/varnishd";
  if (::access(program.c_str(), X_OK) != 0) {
    problem_ = "varnish is not installed (scripts/install-deps installs it)";
    return;
  }
  std::ifstream in(vcl);
  if (!in) {
    problem_ = "cannot read " + vcl.string();
    return;
  }
  std::string text{std::istreambuf_iterator<char>(in), {}};
  const std::string placeholder = "@BACKEND_PORT@";
  for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
    text.replace(at, placeholder.size(), std::to_string(backendPort));
  // mkdtemp writes the folder's final name over the X's, so it needs a string it may change.
  std::string pattern = (fs::temp_directory_path() / "updater-varnish-XXXXXX").string();
  work_ = ::mkdtemp(pattern.data());
  // The unnamed stream closes at the end of the statement, so the file is complete before varnishd
  // reads it.
  std::ofstream(work_ / "cache.vcl") << text;
  // Another process can take the port before varnishd binds it, so each new attempt asks for
  // another one.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = test_support::FreePort();
    // In the foreground, its state in its own folder, its cache in memory, as the test's
    // own user (no jail), no management port.
    std::vector<std::string> args{"-F", "-a", "127.0.0.1:" + std::to_string(port_), "-f", (work_ / "cache.vcl").string(),
                                  "-n", (work_ / "state").string(), "-s", "malloc,32m", "-T", "none"};
    args.insert(args.end(), {"-j", "none"});
    platform::Result<pid_t> pid = platform::StartProcess(program, args);
    if (!pid.ok()) {
      problem_ = pid.error().message();
      return;
    }
    // varnishd compiles the VCL first: its port accepting is the sign that it serves.
    for (int i = 0; i < 3000; ++i) {
      // 3000 rounds with pauses of 10 ms allow about 30 seconds per attempt.
      if (test_support::Accepts(port_)) {
        pid_ = *pid;
        break;
      }
      int status = 0;
      // A program that has already ended will not open the port, so the attempt stops early.
      if (::waitpid(*pid, &status, WNOHANG) == *pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
    }
  }
  if (pid_ < 0 && problem_.empty()) problem_ = "varnishd did not start on 127.0.0.1:" + std::to_string(port_);
}

VarnishServer::~VarnishServer() {
  // Waits for the end of varnishd before its working folder is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    (void)platform::WaitForProcess(pid_);
  }
  // With an error code, remove_all reports a file system failure without throwing out of the
  // destructor.
  std::error_code ec;
  if (!work_.empty()) fs::remove_all(work_, ec);
}
