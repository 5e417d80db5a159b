// Debian's varnishd as an ordinary process in the foreground: an HTTP cache on 127.0.0.1
// and a free port in front of a server of the test (nginx), with the test's VCL, in a
// working folder of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

class VarnishServer {
 public:
  // `vcl` is read, every "@BACKEND_PORT@" in it replaced by `backendPort`.
  VarnishServer(const std::filesystem::path& vcl, int backendPort);
  VarnishServer(const VarnishServer&) = delete;
  VarnishServer& operator=(const VarnishServer&) = delete;
  ~VarnishServer();

  bool running() const { return pid_ > 0; }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path work_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string problem_;
};
