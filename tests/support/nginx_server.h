// Debian's nginx as an ordinary process serving a folder on 127.0.0.1 and a free
// port, with its configuration, pid, logs and temporary files in a folder of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

class NginxServer {
 public:
  explicit NginxServer(const std::filesystem::path& root);
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer();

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
