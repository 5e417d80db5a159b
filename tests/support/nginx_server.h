// Debian's nginx as an ordinary process serving a folder on 127.0.0.1 and a free
// port, with its configuration, pid, logs and temporary files in a folder of its own.
// Plain http unless the test gives a certificate and its key; a test may add its own
// configuration to the server block (a `location` that redirects, say).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

struct NginxOptions {
  // Both given: the server speaks https only, with this certificate (PEM) and key.
  std::filesystem::path certificate;
  std::filesystem::path key;
  // Written as is inside the server block, after `listen` and `root`.
  std::string serverConfiguration;
  // With a certificate: HTTP/2 offered by ALPN beside HTTP/1.1.
  bool http2 = false;
};

class NginxServer {
 public:
  explicit NginxServer(const std::filesystem::path& root, const NginxOptions& options = {});
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer();

  bool running() const { return pid_ > 0; }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The address with its scheme: "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const { return (tls_ ? "https://" : "http://") + address(); }

 private:
  std::filesystem::path work_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string problem_;
};
